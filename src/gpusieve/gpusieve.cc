// Host side of the GPU sieve: the prime tables, the device buffers and the kernel launchers.
#include "gpusieve/gpusieve.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/run_state.h"
#include "device/check.h"
#include "device/device.h"
#include "device/launch.h"
#include "gpusieve/seg_sieve.h"
#include "gpusieve/seg_sieve_host.h"
#include "gpusieve/setup_kernels.h"
#include "gpusieve/sieve_layout.h"

using namespace gpusieve;

namespace {

bool g_initialised = false;
uint32_t g_last_auto = 0;  // the automatic count of the tables built last
unsigned g_rows = 0;

/// The stage the step inverses were computed for.
struct ExponentKey {
  uint32_t exponent;
  int is_fermat;
  int step_bit_max;
};
ExponentKey g_key = {0, 0, 0};

/// Ends the process with status -1 after a failed device call.
void check_device(int err, int line) {
  if (err == device::SUCCESS) return;
  std::fprintf(stderr, "%s(%i) : CUDA Runtime API error %d: %s.\n", "gpusieve", line, err,
               device::error_string(err));
  std::exit(-1);
}
#define ZARN_GPUSIEVE_CHECK(call) check_device((call), __LINE__)

void* host_alloc_or_exit(size_t bytes, const char* message) {
  void* p = std::calloc(bytes, 1);
  if (!p) {
    std::printf("%s", message);
    std::exit(1);
  }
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

/// After a launch of the named kernel: the launch, then its run, each ends the program when
/// it failed.
void check_kernel(const char* kernel) {
  device::check(device::get_last_error(), "launch of %s", kernel);
  device::check(device::synchronize(), "synchronize() after %s", kernel);
}

}  // namespace

void tiny_soe(uint32_t count, uint32_t* primes) {
  if (count == 0) return;
  const uint64_t nflags = uint64_t{20} * count;  // flag j stands for the odd number 2j + 1
  uint8_t* flags = static_cast<uint8_t*>(std::malloc(nflags));
  if (!flags) {
    std::printf("error allocating tiny_soe flags\n");
    std::exit(1);
  }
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

uint32_t gpusieve_round_primes(uint32_t requested) {
  // Unsigned 32-bit throughout: a request below 54 wraps round to 54.
  uint32_t n = ROW_FIRST + THREADS * ((requested - ROW_FIRST) / THREADS);
  while (!row_count_admitted((n - ROW_FIRST) / THREADS)) n += THREADS;
  return n;
}

unsigned gpusieve_rows() { return g_rows; }

void gpusieve_init(RunState& rs) {
  if (rs.settings.sieve_primes_auto) {
    const uint32_t c = gpusieve_auto_primes(rs.stage.step_bit_max, rs.work.exponent);
    if (g_initialised && c == g_last_auto) return;
    g_last_auto = c;
    if (g_initialised) gpusieve_release(rs);
    rs.settings.gpu_sieve_primes = static_cast<int>(c);
  } else if (g_initialised) {
    return;
  }
  g_initialised = true;
  device::set_cache_config(1);  // prefer shared memory; the result does not matter,
  device::get_last_error();     // so it is not left for the next launch's check

  ZARN_GPUSIEVE_CHECK(device::malloc(reinterpret_cast<void**>(&rs.dev.d_bitarray),
                                     static_cast<size_t>(rs.settings.gpu_sieve_size) / 8));

  const uint32_t n = gpusieve_round_primes(static_cast<uint32_t>(rs.settings.gpu_sieve_primes));
  const unsigned rows = (n - ROW_FIRST) / THREADS;
  ZARN_ASSERT(rows <= ROWINFO_CAPACITY);
  rs.settings.gpu_sieve_primes = static_cast<int>(n);
  g_rows = rows;

  auto* primes = static_cast<uint32_t*>(host_alloc_or_exit(4 * size_t{n}, "error in malloc primes\n"));
  tiny_soe(n, primes);
  // 12 bytes per prime bound every table with rows; without rows the small-prime block alone
  // (1024 bytes) is larger than 12 * 54.
  const size_t pinfo_alloc = std::max<size_t>(12 * size_t{n}, PINFO_ROWS_BYTE);
  auto* pinfo = static_cast<uint32_t*>(host_alloc_or_exit(pinfo_alloc, "error in malloc pinfo\n"));
  const size_t rowinfo_bytes = PAIR_TABLE_BYTE + 8 * size_t{n};
  auto* rowinfo = static_cast<int32_t*>(host_alloc_or_exit(rowinfo_bytes, "error in malloc rowinfo\n"));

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

  const uint32_t pinfo_bytes = tb.pinfo_bytes();
  ZARN_GPUSIEVE_CHECK(device::malloc(reinterpret_cast<void**>(&rs.dev.d_pinfo), pinfo_bytes));
  ZARN_GPUSIEVE_CHECK(device::memcpy_to_device(rs.dev.d_pinfo, pinfo, pinfo_bytes));
  ZARN_GPUSIEVE_CHECK(device::malloc(reinterpret_cast<void**>(&rs.dev.d_rowinfo), rowinfo_bytes));
  ZARN_GPUSIEVE_CHECK(device::memcpy_to_device(rs.dev.d_rowinfo, rowinfo, rowinfo_bytes));
  std::free(primes);
  std::free(pinfo);
  std::free(rowinfo);
}

void gpusieve_init_exponent(RunState& rs) {
  if (rs.work.exponent == g_key.exponent && rs.work.is_fermat == g_key.is_fermat &&
      rs.stage.step_bit_max == g_key.step_bit_max)
    return;
  g_key = ExponentKey{rs.work.exponent, rs.work.is_fermat, rs.stage.step_bit_max};
  const device::Grid grid{g_rows + 1, THREADS, 0};
  int32_t* rowinfo = rs.dev.d_rowinfo;
  if (rs.work.is_fermat) {
    device::launch<CalcModularInversesFermat>(grid, static_cast<int32_t>(rs.work.exponent), rowinfo);
    check_kernel("CalcModularInversesFermat");
    return;
  }
  switch (rs.work.exponent) {
    case 31: device::launch<CalcModularInversesM31>(grid, rowinfo); return check_kernel("CalcModularInversesM31");
    case 61: device::launch<CalcModularInversesM61>(grid, rowinfo); return check_kernel("CalcModularInversesM61");
    case 89: device::launch<CalcModularInversesM89>(grid, rowinfo); return check_kernel("CalcModularInversesM89");
    case 107: device::launch<CalcModularInversesM107>(grid, rowinfo); return check_kernel("CalcModularInversesM107");
    case 127: device::launch<CalcModularInversesM127>(grid, rowinfo); return check_kernel("CalcModularInversesM127");
    default: break;  // no double Mersenne form for this exponent
  }
}

void gpusieve_init_class(RunState& rs, uint64_t k_start) {
  const device::Grid grid{g_rows + 1, THREADS, 0};
  const int96 k{static_cast<uint32_t>(k_start), static_cast<uint32_t>(k_start >> 32), 0};
  int32_t* rowinfo = rs.dev.d_rowinfo;
  uint8_t* pinfo = rs.dev.d_pinfo;
  if (rs.work.is_fermat) {
    device::launch<CalcBitToClearFermat>(grid, static_cast<int32_t>(rs.work.exponent), k, rowinfo, pinfo);
    check_kernel("CalcBitToClearFermat");
    return;
  }
  switch (rs.work.exponent) {
    case 31: device::launch<CalcBitToClearM31>(grid, k, rowinfo, pinfo); return check_kernel("CalcBitToClearM31");
    case 61: device::launch<CalcBitToClearM61>(grid, k, rowinfo, pinfo); return check_kernel("CalcBitToClearM61");
    case 89: device::launch<CalcBitToClearM89>(grid, k, rowinfo, pinfo); return check_kernel("CalcBitToClearM89");
    case 107: device::launch<CalcBitToClearM107>(grid, k, rowinfo, pinfo); return check_kernel("CalcBitToClearM107");
    case 127: device::launch<CalcBitToClearM127>(grid, k, rowinfo, pinfo); return check_kernel("CalcBitToClearM127");
    default: break;
  }
}

void gpusieve_segment(RunState& rs, uint64_t bits) {
  const uint64_t size = static_cast<uint64_t>(rs.settings.gpu_sieve_size);
  const uint64_t m = bits < size ? bits : size;
  const unsigned blocks = static_cast<unsigned>((m + BLOCK_BITS - 1) / BLOCK_BITS);
#if ZARN_GPU_KERNELS
  device::launch<SegSieve>(device::Grid{blocks, THREADS, 0}, reinterpret_cast<uint8_t*>(rs.dev.d_bitarray),
                           static_cast<const uint8_t*>(rs.dev.d_pinfo), g_rows);
#else
  seg_sieve_host(rs.dev.d_bitarray, rs.dev.d_pinfo, g_rows, blocks);  // the same bits, chunked by worker
#endif
  check_kernel("SegSieve");
}

void gpusieve_clear_tail(RunState& rs, uint64_t numk, uint64_t bits) {
  device::launch<ClrSieve>(device::Grid{1, THREADS, 0}, rs.dev.d_bitarray,
                           static_cast<int32_t>(static_cast<uint32_t>(numk)),
                           static_cast<int32_t>(static_cast<uint32_t>(bits)));
  check_kernel("ClrSieve");
}

void gpusieve_advance(RunState& rs) {
  device::launch<AdvanceBitToClear>(device::Grid{g_rows + 1, THREADS, 0},
                                    static_cast<int32_t>(rs.settings.gpu_sieve_size), rs.dev.d_rowinfo,
                                    rs.dev.d_pinfo);
  check_kernel("AdvanceBitToClear");
}

void gpusieve_release(RunState& rs) {
  device::free(rs.dev.d_bitarray);
  device::free(rs.dev.d_pinfo);
  device::free(rs.dev.d_rowinfo);
  rs.dev.d_bitarray = nullptr;
  rs.dev.d_pinfo = nullptr;
  rs.dev.d_rowinfo = nullptr;
}

void gpusieve_reset() {
  g_initialised = false;
  g_last_auto = 0;
  g_rows = 0;
  g_key = ExponentKey{0, 0, 0};
}
