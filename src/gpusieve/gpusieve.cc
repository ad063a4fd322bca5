// Host side of the GPU sieve: the prime tables, the device buffers and the kernel launchers.
#include "gpusieve/gpusieve.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "common/forms.h"
#include "common/k_bounds.h"
#include "common/memory_limit.h"
#include "common/run_state.h"
#include "device/check.h"
#include "device/device.h"
#include "device/launch.h"
#include "gpusieve/seg_sieve.h"
#include "gpusieve/setup_kernels.h"
#include "gpusieve/sieve_impl.h"
#include "gpusieve/sieve_layout.h"

using namespace gpusieve;

/// The set-up kernels of one form and exponent, with their names for the checks: the step
/// inverses (once per stage) and every prime's first index (once per class).
struct SieveForm {
  void (*inverses)(device::Grid grid, uint32_t exponent, int32_t* rowinfo);
  void (*bit_to_clear)(device::Grid grid, uint32_t exponent, uint64_t k_start, int32_t* rowinfo,
                       uint8_t* pinfo, uint64_t delta, uint64_t moved, unsigned setup_blocks,
                       unsigned per_block);
  const char* inverses_name;
  const char* bit_to_clear_name;
};

namespace {

/// Stages from this bit level on have a deep sieve: their candidates are above 2^33, so no
/// deep prime (at most 2^32) is a candidate itself.
constexpr int DEEP_BIT_MIN = 34;
/// The automatic deep bound: DEEP_AUTO_BOUND for classes of DEEP_AUTO_K_PER_CLASS k or more
/// at stages from DEEP_AUTO_BIT_MAX bits on: the six-word kernels, whose candidates cost the
/// most to test. Measured with stage_bench on classes of 2^30 k, seven workers: 0.85..0.96 of
/// the wall-clock time per k without it and 0.88 of the CPU time; on the five-word kernels
/// 0.96..1.03 by the wall clock, so not reliably faster, and slower on cheaper ones.
constexpr int DEEP_AUTO_BIT_MAX = 161;
constexpr uint64_t DEEP_AUTO_K_PER_CLASS = uint64_t{1} << 30;
constexpr uint64_t DEEP_AUTO_BOUND = uint64_t{1} << 30;
/// Later classes up to this far above the kept one are derived from it.
constexpr uint64_t CLASS_STEP_MAX = uint64_t{1} << 32;

/// Ends the process after a failed device call: with status -1, or, for memory it could not
/// get, with status 1 after zarn's own "ERROR: out of memory" line.
void check_device(int err, int line) {
  if (err == device::SUCCESS) return;
  std::fprintf(stderr, "%s(%i) : CUDA Runtime API error %d: %s.\n", "gpusieve", line, err,
               device::error_string(err));
  if (err == device::ERROR_MEMORY_ALLOCATION) out_of_memory("the sieve's buffers");
  std::exit(-1);
}
#define ZARN_GPUSIEVE_CHECK(call) check_device((call), __LINE__)

void* host_alloc_or_exit(size_t bytes, const char* what) {
  void* p = std::calloc(bytes, 1);
  if (!p) out_of_memory(what);
  return p;
}

/// R_c(p) = ceil(2^32 / p), the reciprocal of groups A, B and C.
uint32_t recip_ceil(uint32_t p) { return 0xffffffffu / p + 1; }
/// R_f(p) = floor(2^32/p - 0.5), the reciprocal of groups D and E.
uint32_t recip_floor(uint32_t p) { return static_cast<uint32_t>(4294967296.0 / p - 0.5); }

/// Builds the tables for n primes into host arrays.
class TableBuilder {
 public:
  TableBuilder(const uint32_t* primes, uint32_t* pinfo, int32_t* rowinfo)
      : primes_(primes), pinfo_(pinfo), rowinfo_(rowinfo) {}

  /// Group A rows and the group B row, in order from the current position.
  void add_plain_row(unsigned r) {
    const bool a = r < ROW_B;
    describe(r, index_, 1, a ? MASK_A : 0);
    for (unsigned t = 0; t < THREADS; ++t) {
      const uint32_t p = primes_[index_ + t];
      word(pos_ + 4 * t) = a ? p << 16 : 0;
      word(pos_ + 4 * (THREADS + t)) = recip_ceil(p);
      if (!a) word(pos_ + 4 * (2 * THREADS + t)) = p;
    }
    pos_ += a ? ROW_A_BYTES : ROW_FULL_BYTES;
    index_ += THREADS;
  }

  /// A group of g rows from row `first`, laid out column-wise: a full first row, then packed
  /// rows relative to an anchor row every `anchor_step` rows.
  void add_group(unsigned first, unsigned g, bool floor_recip, unsigned shift, unsigned dr_shift,
                 uint32_t mask, unsigned anchor_step, uint32_t dr_max) {
    const uint32_t h = index_;
    auto recip = [&](uint32_t p) { return floor_recip ? recip_floor(p) : recip_ceil(p); };
    for (unsigned j = 0; j < g; ++j) {
      describe(first + j, h + j, g, j == 0 ? 0 : mask);
      if (j == 0) {
        for (unsigned t = 0; t < THREADS; ++t) {
          const uint32_t p = primes_[h + t * g];
          word(pos_ + 4 * t) = 0;
          word(pos_ + 4 * (THREADS + t)) = recip(p);
          word(pos_ + 4 * (2 * THREADS + t)) = p;
        }
        pos_ += ROW_FULL_BYTES;
        continue;
      }
      const unsigned a = anchor_step * ((j - 1) / anchor_step);
      for (unsigned t = 0; t < THREADS; ++t) {
        const uint32_t pj = primes_[h + t * g + j], pa = primes_[h + t * g + a];
        const uint32_t dp = (pj - pa) / 2, dr = recip(pa) - recip(pj);
        if (dp > 127 || dr > dr_max)
          std::printf("Bad compress: %d, %d, %d\n", static_cast<int>(pj), static_cast<int>(dp),
                      static_cast<int>(dr));
        word(pos_ + 4 * t) = (dr << dr_shift) + (dp << shift);
      }
      pos_ += ROW_PACKED_BYTES;
    }
    index_ += THREADS * g;
  }

  uint32_t pinfo_bytes() const { return pos_; }

 private:
  uint32_t& word(uint32_t byte) { return pinfo_[byte / 4]; }
  void describe(unsigned r, uint32_t index, uint32_t stride, uint32_t mask) {
    rowinfo_[ROWINFO_OFFSET + r] = static_cast<int32_t>(pos_);
    rowinfo_[ROWINFO_INDEX + r] = static_cast<int32_t>(index);
    rowinfo_[ROWINFO_STRIDE + r] = static_cast<int32_t>(stride);
    rowinfo_[ROWINFO_MASK + r] = static_cast<int32_t>(mask);
  }

  const uint32_t* primes_;
  uint32_t* pinfo_;
  int32_t* rowinfo_;
  uint32_t pos_ = PINFO_ROWS_BYTE;
  uint32_t index_ = ROW_FIRST;
};

unsigned positive(int x) { return x > 0 ? static_cast<unsigned>(x) : 0; }

/// A kernel's name with a decimal exponent appended ("CalcBitToClearM" + 31).
struct KernelName {
  char text[32];
};
template <size_t N>
constexpr KernelName kernel_name(const char (&prefix)[N], uint32_t e) {
  static_assert(N + 10 <= sizeof(KernelName::text), "room for the exponent");
  KernelName r{};
  size_t i = 0;
  for (; i + 1 < N; ++i) r.text[i] = prefix[i];
  char digits[10] = {};
  int d = 0;
  do {
    digits[d++] = static_cast<char>('0' + e % 10);
    e /= 10;
  } while (e != 0);
  while (d != 0) r.text[i++] = digits[--d];
  return r;
}

/// The set-up kernels of double Mersenne row ROW of the table of forms.
template <int ROW>
struct MersenneSetup {
  static constexpr uint32_t P = forms::MERSENNE[ROW].p;
  static constexpr KernelName INVERSES = kernel_name("CalcModularInversesM", P);
  static constexpr KernelName BIT_TO_CLEAR = kernel_name("CalcBitToClearM", P);
  static void inverses(device::Grid grid, uint32_t, int32_t* rowinfo) {
    device::launch<CalcModularInversesMersenne<P>>(grid, rowinfo);
  }
  static void bit_to_clear(device::Grid grid, uint32_t, uint64_t k, int32_t* rowinfo, uint8_t* pinfo,
                           uint64_t delta, uint64_t moved, unsigned setup_blocks, unsigned per_block) {
    device::launch<CalcBitToClearMersenne<P>>(grid, k, rowinfo, pinfo, delta, moved, setup_blocks, per_block);
  }
};

void fermat_inverses(device::Grid grid, uint32_t n, int32_t* rowinfo) {
  device::launch<CalcModularInversesFermat>(grid, static_cast<int32_t>(n), rowinfo);
}
void fermat_bit_to_clear(device::Grid grid, uint32_t n, uint64_t k, int32_t* rowinfo, uint8_t* pinfo,
                         uint64_t delta, uint64_t moved, unsigned setup_blocks, unsigned per_block) {
  device::launch<CalcBitToClearFermat>(grid, static_cast<int32_t>(n), k, rowinfo, pinfo, delta, moved,
                                       setup_blocks, per_block);
}

template <int... ROW>
constexpr std::array<SieveForm, sizeof...(ROW)> mersenne_setups(
    std::integer_sequence<int, ROW...>) {
  return {{SieveForm{&MersenneSetup<ROW>::inverses, &MersenneSetup<ROW>::bit_to_clear,
                     MersenneSetup<ROW>::INVERSES.text, MersenneSetup<ROW>::BIT_TO_CLEAR.text}...}};
}

constexpr std::array<SieveForm, forms::MERSENNE_COUNT> MERSENNE_SETUPS =
    mersenne_setups(std::make_integer_sequence<int, forms::MERSENNE_COUNT>{});
constexpr SieveForm FERMAT_SETUP{&fermat_inverses, &fermat_bit_to_clear,
                                 "CalcModularInversesFermat", "CalcBitToClearFermat"};

/// The set-up kernels of a form and exponent; nullptr for a double Mersenne exponent the table
/// does not hold (the work file admits none).
const SieveForm* sieve_form(Form form, uint32_t exponent) {
  if (form == Form::FERMAT) return &FERMAT_SETUP;
  const int row = forms::mersenne_row(exponent);
  return row < 0 ? nullptr : &MERSENNE_SETUPS[static_cast<size_t>(row)];
}

}  // namespace


void tiny_soe(uint32_t count, uint32_t* primes) {
  if (count == 0) return;
  const uint64_t nflags = uint64_t{20} * count;  // flag j stands for the odd number 2j + 1
  uint8_t* flags = static_cast<uint8_t*>(std::malloc(nflags));
  if (!flags) out_of_memory("the small primes' sieve");
  std::memset(flags, 1, nflags);
  uint64_t limit = static_cast<uint64_t>(std::sqrt(40.0 * count));
  while (limit * limit > 40ull * count) --limit;
  while ((limit + 1) * (limit + 1) <= 40ull * count) ++limit;

  primes[0] = 2;
  uint32_t found = 1;
  uint64_t j = 1;
  for (; j < limit && found < count; ++j) {
    if (!flags[j]) continue;
    const uint64_t p = 2 * j + 1;
    primes[found++] = static_cast<uint32_t>(p);
    for (uint64_t m = (p * p - 1) / 2; m < nflags; m += p) flags[m] = 0;  // odd multiples from p^2
  }
  for (; found < count && j < nflags; ++j)
    if (flags[j]) primes[found++] = static_cast<uint32_t>(2 * j + 1);
  std::free(flags);
}

uint32_t gpusieve_auto_primes(int step_bit_max, uint32_t exponent) {
  if (step_bit_max <= 89) return 90000;
  if (step_bit_max <= 120) {
    if (exponent <= 40) return 200000;
    if (exponent <= 48) return 210000;
    if (exponent <= 54) return 240000;
    if (exponent <= 63) return 270000;
    return 300000;
  }
  if (step_bit_max <= 152) return exponent <= 80 ? 600000 : 650000;
  return 810000;
}

uint32_t gpusieve_fit_primes(uint32_t stage_count, uint64_t k_per_class) {
  if (k_per_class == 0 || k_per_class >= (uint64_t{1} << 40)) return stage_count;
  uint64_t bound = 1;
  while (bound < 4 * k_per_class) bound <<= 1;
  // about the primes below the bound: x / (ln x - 1.08)
  const double x = static_cast<double>(bound);
  const double fit = x / (std::log(x) - 1.08);
  return fit < stage_count ? std::max<uint32_t>(static_cast<uint32_t>(fit), ROW_FIRST) : stage_count;
}

namespace gpusieve {

uint64_t stage_k_per_class(const RunState& rs) {
  if (rs.stage.bit_min < 0) return 0;
  const StageKey key = stage_key(rs);
  const uint64_t lo = key.k_min, hi = key.k_max;
  return hi < lo ? 0 : (hi - lo) / CLASSES + 1;
}

unsigned device_workers() {
  device::Properties prop;
  std::memset(&prop, 0, sizeof prop);
  device::get_device_properties(&prop, 0);
  return prop.multi_processor_count > 0 ? static_cast<unsigned>(prop.multi_processor_count) : 1u;
}

void check_kernel(const char* kernel) {
  device::check(device::get_last_error(), "launch of %s", kernel);
  device::check(device::synchronize(), "synchronize() after %s", kernel);
}

}  // namespace gpusieve

uint32_t gpusieve_round_primes(uint32_t requested) {
  // Unsigned 32-bit throughout: a request below 54 wraps round to 54.
  uint32_t n = ROW_FIRST + THREADS * ((requested - ROW_FIRST) / THREADS);
  while (!row_count_admitted((n - ROW_FIRST) / THREADS)) n += THREADS;
  return n;
}

void SieveTables::prepare(RunState& rs) {
  if (rs.settings.sieve_primes_auto) {
    const uint32_t c = fit_primes(gpusieve_auto_primes(rs.stage.step_bit_max, rs.work.exponent), rs);
    if (built_ && c == last_auto_) return;
    last_auto_ = c;
    release();
    rs.settings.gpu_sieve_primes = static_cast<int>(c);
  } else if (built_) {
    return;
  }
  built_ = true;
  have_inverses_ = false;
  device::set_cache_config(1);  // prefer shared memory; the result does not matter,
  device::get_last_error();     // so it is not left for the next launch's check

  ZARN_GPUSIEVE_CHECK(device::malloc(reinterpret_cast<void**>(&bits_), gpusieve_segment_size(rs).bytes));
  const uint32_t n = gpusieve_round_primes(static_cast<uint32_t>(rs.settings.gpu_sieve_primes));
  rs.settings.gpu_sieve_primes = static_cast<int>(n);
  build(n);
}

void SieveTables::build(uint32_t n) {
  const unsigned rows = (n - ROW_FIRST) / THREADS;
  ZARN_ASSERT(rows <= ROWINFO_CAPACITY);
  rows_ = rows;

  auto* primes = static_cast<uint32_t*>(host_alloc_or_exit(4 * size_t{n}, "the sieve's primes"));
  tiny_soe(n, primes);
  last_prime_ = primes[n - 1];
  // 12 bytes per prime bound every table with rows; without rows the small-prime block alone
  // (1024 bytes) is larger than 12 * 54.
  const size_t pinfo_alloc = std::max<size_t>(12 * size_t{n}, PINFO_ROWS_BYTE);
  auto* pinfo = static_cast<uint32_t*>(host_alloc_or_exit(pinfo_alloc, "the sieve's prime table"));
  const size_t class_table_word = PAIR_TABLE_WORD + 2 * size_t{n};
  const size_t rowinfo_bytes = 4 * class_table_word + 4 * CLASS_TABLE_WORDS * THREADS * (size_t{rows} + 1);
  auto* rowinfo = static_cast<int32_t*>(host_alloc_or_exit(rowinfo_bytes, "the sieve's row table"));

  TableBuilder tb(primes, pinfo, rowinfo);
  for (unsigned r = 0; r < rows && r <= ROW_B; ++r) tb.add_plain_row(r);
  const unsigned g_c = positive(static_cast<int>(rows < ROW_D ? rows : ROW_D) - static_cast<int>(ROW_C));
  const unsigned g_d = positive(static_cast<int>(rows < ROW_E ? rows : ROW_E) - static_cast<int>(ROW_D));
  const unsigned g_e = positive(static_cast<int>(rows) - static_cast<int>(ROW_E));
  if (g_c) tb.add_group(ROW_C, g_c, false, SHIFT_C, DR_SHIFT_C, MASK_C, 3, 127);
  if (g_d) tb.add_group(ROW_D, g_d, true, SHIFT_D, DR_SHIFT_D, MASK_D, 4, 31);
  if (g_e) tb.add_group(ROW_E, g_e, true, SHIFT_E, DR_SHIFT_E, MASK_E, 4, 1);
  for (uint32_t i = SMALL_FIRST; i < n; ++i)
    rowinfo[PAIR_TABLE_WORD + 2 * i] = static_cast<int32_t>(primes[i]);
  rowinfo[CLASS_TABLE_AT] = static_cast<int32_t>(class_table_word);
  for (unsigned b = 0; b <= rows; ++b) {
    for (unsigned t = 0; t < THREADS; ++t) {
      PrimeSlot slot;
      if (!prime_slot(b, t, rowinfo, reinterpret_cast<uint8_t*>(pinfo), &slot)) continue;
      const uint32_t p = primes[slot.index];
      uint32_t* e = class_entry(rowinfo, b, t);
      e[0] = inverse_mod(CLASSES % p, p);
      e[THREADS] = p;
    }
  }

  const uint32_t pinfo_bytes = tb.pinfo_bytes();
  ZARN_GPUSIEVE_CHECK(device::malloc(reinterpret_cast<void**>(&pinfo_), pinfo_bytes));
  ZARN_GPUSIEVE_CHECK(device::memcpy_to_device(pinfo_, pinfo, pinfo_bytes));
  ZARN_GPUSIEVE_CHECK(device::malloc(reinterpret_cast<void**>(&rowinfo_), rowinfo_bytes));
  ZARN_GPUSIEVE_CHECK(device::memcpy_to_device(rowinfo_, rowinfo, rowinfo_bytes));
  std::free(primes);
  std::free(pinfo);
  std::free(rowinfo);
}

namespace {

/// About the primes up to x: x / (ln x - 1.08) (0 below 2).
double primes_below(uint64_t x) {
  if (x < 3) return 0;
  const double d = static_cast<double>(x);
  return d / (std::log(d) - 1.08);
}

constexpr uint64_t MB = 1000000;

}  // namespace

uint64_t gpusieve_deep_bytes(uint64_t after, uint64_t bound, unsigned workers) {
  if (bound > (uint64_t{1} << 32)) bound = uint64_t{1} << 32;
  if (bound <= after) return 0;
  const double primes = primes_below(bound) - primes_below(after);
  // 16 bytes a prime (its value, its step inverse, its entry in a bucket) and a byte for the
  // blocks not yet full; per worker the marks of a segment of up to 2^27 bits, a 4 KB block
  // for each span of 2^21 bits up to the bound (and those of a segment) and a chunk of blocks.
  const double per_worker = (1u << 24) + (static_cast<double>(bound >> 21) + 66) * 4096 + 262144;
  return static_cast<uint64_t>(primes * 17.0 + per_worker * workers);
}

uint64_t gpusieve_fit_deep_bound(uint64_t after, uint64_t bound, unsigned workers, uint64_t share) {
  while (bound > after && gpusieve_deep_bytes(after, bound, workers) > share) bound /= 2;
  return bound > after ? bound : 0;
}

uint64_t gpusieve_deep_bound(const RunState& rs, uint32_t after, uint64_t* told) {
  if (rs.stage.bit_min < DEEP_BIT_MIN) return 0;
  if (rs.settings.host_sieve_bound >= 0) return static_cast<uint64_t>(rs.settings.host_sieve_bound);
  if (rs.stage.step_bit_max < DEEP_AUTO_BIT_MAX || stage_k_per_class(rs) < DEEP_AUTO_K_PER_CLASS) return 0;
  const MemoryAllowed allowed = memory_allowed();
  const uint64_t bound = gpusieve_fit_deep_bound(after, DEEP_AUTO_BOUND, device_workers(), allowed.bytes / 2);
  if (bound != DEEP_AUTO_BOUND && (!told || bound != *told) && rs.settings.verbosity >= 1)
    std::printf("deep sieve bound lowered from %" PRIu64 " to %" PRIu64 ": its memory fits half of the %" PRIu64
                " MB zarn may use (%s)\n",
                DEEP_AUTO_BOUND, bound, allowed.bytes / MB, allowed.source.c_str());
  if (told) *told = bound;
  return bound;
}

void SieveTables::step_inverses(const StageKey& key) {
  if (have_inverses_ && key.exponent == inverses_key_.exponent && key.form == inverses_key_.form &&
      key.bit_max == inverses_key_.bit_max)
    return;
  have_inverses_ = true;
  inverses_key_ = key;
  const SieveForm* form = sieve_form(key.form, key.exponent);
  ZARN_ASSERT(form);
  if (!form) return;
  form->inverses(device::Grid{rows_ + 1, THREADS, 0}, key.exponent, rowinfo_);
  check_kernel(form->inverses_name);
}

void SieveTables::release() {
  device::free(bits_);
  device::free(pinfo_);
  device::free(rowinfo_);
  bits_ = nullptr;
  pinfo_ = nullptr;
  rowinfo_ = nullptr;
  built_ = false;
  have_inverses_ = false;
}

SieveTables::~SieveTables() { release(); }

SegmentSize gpusieve_segment_size(const RunState& rs) {
  const uint64_t bits = static_cast<uint64_t>(rs.settings.gpu_sieve_size);
  return SegmentSize{bits, static_cast<size_t>(bits / 8), bits * CLASSES};
}

StageKey gpusieve_stage_key(const RunState& rs) {
  if (rs.stage.bit_min >= 0) return stage_key(rs);
  StageKey key;
  key.form = rs.work.form;
  key.exponent = rs.work.exponent;
  key.bit_min = rs.stage.bit_min;
  key.bit_max = rs.stage.step_bit_max;
  return key;
}

Sieve::Sieve(SieveTables& tables, RunState& rs, const StageKey& key)
    : tables_(tables),
      key_(key),
      size_(gpusieve_segment_size(rs)),
      process_bits_(static_cast<uint32_t>(rs.settings.gpu_sieve_process_size)),
      form_(sieve_form(key.form, key.exponent)),
      impl_(make_sieve_impl()) {
  tables_.prepare(rs);
  impl_->init_stage(rs, key_, tables_);
  tables_.step_inverses(key_);
}

Sieve::~Sieve() = default;

void Sieve::set_up_class(uint64_t k_start) {
  ZARN_ASSERT(form_);
  if (!form_) return;
  const unsigned rows = tables_.rows();
  // From the class the tables hold when k_start is not below it and not too far above it,
  // else from the form itself.
  const uint64_t delta =
      class_kept_ && k_start >= class_k_ && k_start - class_k_ < CLASS_STEP_MAX ? k_start - class_k_ : CLASS_AFRESH;
  const unsigned per = impl_->setup_per_block(rows);
  const device::Grid grid{(rows + 1 + per - 1) / per, THREADS, 0};
  if (delta == CLASS_AFRESH || !impl_->step_class(grid, tables_, delta, class_moved_, rows + 1, per))
    form_->bit_to_clear(grid, key_.exponent, k_start, tables_.rowinfo(), tables_.pinfo(), delta, class_moved_, rows + 1, per);
  check_kernel(form_->bit_to_clear_name);  // a failed launch has ended the program
  class_kept_ = true;
  class_k_ = k_start;
  class_moved_ = 0;
  impl_->init_class(k_start, static_cast<uint32_t>(size_.bits));
}

/// Sieves the segment of next() that starts at k_start (false when no k of the class is left).
bool Sieve::sieve_next(uint64_t k_start, SieveSegment* segment) {
  // k values of the class left from k_start up to k_max; 0 once k_start is above it.
  const uint64_t numk = k_start <= key_.k_max ? (key_.k_max - k_start) / CLASSES + 1 : 0;
  if (numk == 0) {
    walk_done_ = true;
    return false;
  }
  const uint32_t ps = process_bits_;
  SieveSegment s;
  s.k_start = k_start;
  s.numk = numk;
  s.blocks = static_cast<unsigned>(numk >= size_.bits ? size_.bits / ps : (numk + ps - 1) / ps);
  s.bits = numk >= size_.bits ? size_.bits : static_cast<uint64_t>(s.blocks) * ps;
  this->segment(s.bits);
  if (s.numk < s.bits) clear_tail(s.numk, s.bits);
  *segment = s;
  return true;
}

void Sieve::start_class(uint64_t k_start) {
  set_up_class(k_start);
  walk_started_ = false;
  walk_done_ = false;
}

bool Sieve::next(SieveSegment* segment) {
  if (walk_done_) return false;
  const uint64_t k = class_k_ + class_moved_ * CLASSES;  // the current segment's first k
  if (walk_started_) {
    // The next segment; a k beyond 2^64 - 1 ends the class like one beyond k_max.
    walk_done_ = k > UINT64_MAX - size_.k_span || k + size_.k_span > key_.k_max;
    if (walk_done_) return false;
    advance();
    return sieve_next(k + size_.k_span, segment);
  }
  walk_started_ = true;
  return sieve_next(k, segment);
}

void Sieve::segment(uint64_t bits) {
  const uint64_t m = bits < size_.bits ? bits : size_.bits;
  const unsigned blocks = static_cast<unsigned>((m + BLOCK_BITS - 1) / BLOCK_BITS);
  impl_->segment(tables_, blocks, class_moved_ / size_.bits);
  check_kernel("SegSieve");
}

void Sieve::clear_tail(uint64_t numk, uint64_t bits) {
  device::launch<ClrSieve>(device::Grid{1, THREADS, 0}, tables_.bits(),
                           static_cast<int32_t>(static_cast<uint32_t>(numk)),
                           static_cast<int32_t>(static_cast<uint32_t>(bits)));
  check_kernel("ClrSieve");
}

void Sieve::advance() {
  device::launch<AdvanceBitToClear>(device::Grid{tables_.rows() + 1, THREADS, 0}, static_cast<int32_t>(size_.bits),
                                    tables_.rowinfo(), tables_.pinfo());
  check_kernel("AdvanceBitToClear");
  class_moved_ += size_.bits;
}
