// Instantiates the frame and the form test for every row of the kernel table and dispatches
// to them by row. Launches on the host backend run the host frame (tf_frame_host.h); the CUDA
// build and its emulation run the portable frame.
#include "tf_barrett96_gs/tf_barrett96_gs.h"

#include <array>
#include <utility>

#include "device/check.h"
#include "device/launch.h"
#include "tf_barrett96_gs/form_power.h"
#include "tf_barrett96_gs/tf_frame.h"
#if !ZARN_GPU_KERNELS
#include "tf_barrett96_gs/tf_frame_host.h"
#endif

namespace factoring {
namespace {

using LaunchFn = int (*)(device::Grid, uint32_t, uint64_t, const uint32_t*, uint32_t, uint32_t*,
                          uint32_t);
using CandidateFn = void (*)(uint64_t, uint32_t, uint32_t, int192&, int192&, bool&);

/// Every stage of every row runs the instantiation of its own cut.
constexpr bool every_stage_has_its_cut() {
  for (const TfKernel& k : KERNELS) {
    const uint32_t mask = cut_word_mask(k);
    for (int bit_min = lowest_bit_min(k); bit_min <= highest_bit_min(k); ++bit_min)
      if (!((mask >> (cut_for_stage(k, bit_min) >> 5)) & 1)) return false;
  }
  return true;
}
static_assert(every_stage_has_its_cut(), "a stage's cut without an instantiation");

/// Makes kernel K allow `bytes` of dynamic shared memory when that is above what it allows
/// (once per size; rows that share K share what it allows). A refused opt-in ends the program.
template <class K>
void opt_in(const char* name, size_t bytes) {
  static size_t max_dynamic = device::default_max_dynamic(device::static_shared_bytes<K>);
  if (bytes <= max_dynamic) return;
  device::check(device::set_max_dynamic_shared<K, uint32_t, uint64_t, const uint32_t*, uint32_t,
                                               uint32_t*, uint32_t>(bytes),
                "set_max_dynamic_shared(%s, %zu)", name, bytes);
  max_dynamic = bytes;
}

/// Launches the frame of row I for cuts of word part CUT_WORDS over the grid, after opting in
/// to its dynamic shared memory. Returns the launch's error.
template <int I, int CUT_WORDS>
int launch_cut(device::Grid grid, uint32_t exponent, uint64_t k_base, const uint32_t* bit_array,
               uint32_t bits_per_block, uint32_t* res, uint32_t cut) {
  constexpr TfKernel row = KERNELS[I];
#if ZARN_GPU_KERNELS
  using K = TfFrame<RowForm<I, CUT_WORDS>>;
#else
  // The host backend tests with the 64-bit Montgomery path; the frame's output is the same.
  using K = TfHostFrame<static_cast<int>(row.form), row.form == Form::FERMAT ? 0 : row.n_lo>;
#endif
  opt_in<K>(row.name, grid.shared_bytes);
  device::launch<K>(grid, exponent, k_base, bit_array, bits_per_block, res, cut);
  return device::get_last_error();
}

template <int I, int CUT_WORDS>
void power_cut(uint64_t k, uint32_t exponent, uint32_t cut, int192& q, int192& v, bool& f) {
  RowForm<I, CUT_WORDS>::run(k, exponent, cut, q, v, f);
}

template <int I, int CUT_WORDS>
void verdict_cut(uint64_t k, uint32_t exponent, uint32_t cut, int192& q, int192& x, bool& f) {
  using Form = RowForm<I, CUT_WORDS>;
  if (!Form::takes(exponent)) {  // the frame decides by v instead; x is reported as 0
    Form::run(k, exponent, cut, q, x, f);
    x = int192{0, 0, 0, 0, 0, 0};
    return;
  }
  f = Form::test(k, exponent, q);
  uint32_t qinv;
  to_int192(x, Form::inverse_power(Form::candidate(k, exponent), exponent, qinv));
}

/// The functions of one row by the word part of the cut: ROWS[row].launch[cut_slot(cut)] is
/// the launch of a stage, one look-up and one call.
struct RowFns {
  LaunchFn launch[CUT_WORD_SLOTS];
  CandidateFn power[CUT_WORD_SLOTS];
  CandidateFn verdict[CUT_WORD_SLOTS];
  int words[CUT_WORD_SLOTS];  // the word part each slot runs
};

template <int I, int... C>
constexpr RowFns row_fns(std::integer_sequence<int, C...>) {
  return RowFns{{&launch_cut<I, cut_words_for<I>(C)>...},
                {&power_cut<I, cut_words_for<I>(C)>...},
                {&verdict_cut<I, cut_words_for<I>(C)>...},
                {cut_words_for<I>(C)...}};
}

template <int... I>
constexpr std::array<RowFns, sizeof...(I)> all_rows(std::integer_sequence<int, I...>) {
  return {{row_fns<I>(std::make_integer_sequence<int, CUT_WORD_SLOTS>{})...}};
}

constexpr std::array<RowFns, KERNEL_COUNT> ROWS =
    all_rows(std::make_integer_sequence<int, KERNEL_COUNT>{});

/// The slot of a cut's word part (the last one for a cut beyond every row's words).
constexpr uint32_t cut_slot(uint32_t cut) {
  return cut >> 5 < uint32_t(CUT_WORD_SLOTS) ? cut >> 5 : uint32_t(CUT_WORD_SLOTS - 1);
}

/// The row's functions for the cut of the stage that starts at bit_min, and that cut.
struct StageFns {
  const RowFns& fns;
  uint32_t cut;
  uint32_t slot() const { return cut_slot(cut); }
  /// The slot of the cut's word part runs that word part (the cut has its instantiation).
  bool runs_own_cut() const {
    return cut >> 5 < uint32_t(CUT_WORD_SLOTS) && fns.words[cut >> 5] == int(cut >> 5);
  }
};

StageFns stage_fns(const TfKernel& k, int bit_min) {
  return StageFns{ROWS[size_t(&k - KERNELS)], cut_for_stage(k, bit_min)};
}

}  // namespace
}  // namespace factoring

const TfKernel* tf_choose_kernel(Form form, uint32_t exponent, int step_bit_max,
                                 const char** message) {
  if (const TfKernel* k = factoring::kernel_for(form, exponent, step_bit_max)) return k;
  bool form_known = false;
  for (const TfKernel& k : factoring::KERNELS)
    form_known = form_known || (k.form == form && exponent >= uint32_t(k.n_lo) &&
                                exponent <= uint32_t(k.n_hi));
  if (message)
    *message = form_known ? "No kernel for that bit level\n"
               : form == Form::FERMAT ? "No kernel for that Fermat number\n"
                           : "No such kernel!\n";
  return nullptr;
}

const char* tf_kernel_name(const TfKernel& k) { return k.name; }

int tf_bit_min_rel(const TfKernel& k, int bit_min) {
  return k.cut_rule == factoring::CutRule::FIXED ? 0 : bit_min - (32 * k.words - 33);
}

size_t tf_shared_bytes(int gpu_sieve_primes, uint32_t bits_per_block) {
  const int p = gpu_sieve_primes;
  const uint32_t pct = p < 54 ? 100 : p < 310 ? 50 : p < 1846 ? 38 : p < 21814 ? 30 : p < 67894 ? 24 : 22;
  const size_t s = size_t((uint64_t(bits_per_block) * pct * 4) / 100);
  const size_t list = size_t(bits_per_block) * sizeof(uint16_t);
  return s > list ? s : list;
}

size_t tf_block_shared_bytes(uint32_t bits_per_block) {
  // SieveTables::prepare leaves at least 54 sieve primes, whose share is never above the list's
  return tf_shared_bytes(54, bits_per_block) + sizeof(factoring::FrameShared);
}

int tf_launch(const TfKernel& k, unsigned blocks, size_t shared_bytes, uint32_t exponent,
              int bit_min, uint64_t k_base, const uint32_t* bit_array, uint32_t bits_per_block,
              uint32_t* res) {
  const size_t list = size_t(bits_per_block) * sizeof(uint16_t);
  const device::Grid grid{blocks, ZARN_THREADS_PER_BLOCK, shared_bytes > list ? shared_bytes : list};
  const factoring::StageFns s = factoring::stage_fns(k, bit_min);
  return s.fns.launch[s.slot()](grid, exponent, k_base, bit_array, bits_per_block, res, s.cut);
}

void tf_power_candidate(const TfKernel& k, uint32_t exponent, int bit_min, uint64_t kval,
                       int192* q, int192* v, bool* is_factor) {
  const factoring::StageFns s = factoring::stage_fns(k, bit_min);
  s.fns.power[s.slot()](kval, exponent, s.cut, *q, *v, *is_factor);
}

void tf_verdict_candidate(const TfKernel& k, uint32_t exponent, int bit_min, uint64_t kval,
                          int192* q, int192* x, bool* is_factor) {
  const factoring::StageFns s = factoring::stage_fns(k, bit_min);
  s.fns.verdict[s.slot()](kval, exponent, s.cut, *q, *x, *is_factor);
}

bool tf_runs_stage_cut(const TfKernel& k, int bit_min) {
  return factoring::stage_fns(k, bit_min).runs_own_cut();
}
