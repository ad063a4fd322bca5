// Instantiates the frame and the form test for every row of the kernel table and dispatches
// to them by row. Launches on the host backend run the host frame (tf_frame_host.h); the CUDA
// build and its emulation run the portable frame.
#include "tf_barrett96_gs/tf_barrett96_gs.h"

#include <utility>

#include "device/launch.h"
#include "tf_barrett96_gs/form_test.h"
#include "tf_barrett96_gs/tf_frame.h"
#if !ZARN_GPU_KERNELS
#include "tf_barrett96_gs/tf_frame_host.h"
#endif

namespace tf {
namespace {

using LaunchFn = void (*)(device::Grid, uint32_t, int96, const uint32_t*, uint32_t, uint32_t*,
                          uint32_t);
using TestFn = void (*)(uint64_t, uint32_t, uint32_t, int192&, int192&, bool&);

template <int I>
void launch_row(device::Grid grid, uint32_t exponent, int96 k_base, const uint32_t* bit_array,
                uint32_t bits_per_block, uint32_t* res, uint32_t cut) {
#if ZARN_GPU_KERNELS
  device::launch<TfFrame<RowForm<I>>>(grid, exponent, k_base, bit_array, bits_per_block, res, cut);
#else
  // The host backend tests with the 64-bit Montgomery path; the frame's output is the same.
  constexpr TfKernel row = KERNELS[I];
  device::launch<TfHostFrame<row.is_fermat, row.is_fermat ? 0 : row.n_lo>>(
      grid, exponent, k_base, bit_array, bits_per_block, res, cut);
#endif
}

template <int I>
void test_row(uint64_t k, uint32_t exponent, uint32_t cut, int192& q, int192& v, bool& f) {
  RowForm<I>::run(k, exponent, cut, q, v, f);
}

template <int... I>
constexpr auto make_launchers(std::integer_sequence<int, I...>) {
  struct Fns {
    LaunchFn launch[sizeof...(I)];
    TestFn test[sizeof...(I)];
  };
  return Fns{{&launch_row<I>...}, {&test_row<I>...}};
}

const auto ROW_FNS = make_launchers(std::make_integer_sequence<int, KERNEL_COUNT>{});

int row_of(const TfKernel& k) { return int(&k - KERNELS); }

}  // namespace
}  // namespace tf

const TfKernel* tf_choose_kernel(int is_fermat, uint32_t exponent, int step_bit_max,
                                 const char** message) {
  bool form_known = false;
  for (const TfKernel& k : tf::KERNELS) {
    if (k.is_fermat != (is_fermat ? 1 : 0) || exponent < uint32_t(k.n_lo) ||
        exponent > uint32_t(k.n_hi))
      continue;
    form_known = true;
    if (step_bit_max >= k.stage_lo && step_bit_max <= k.stage_hi) return &k;
  }
  if (message)
    *message = form_known ? "No kernel for that bit level\n"
               : is_fermat ? "No kernel for that Fermat number\n"
                           : "No such kernel!\n";
  return nullptr;
}

const char* tf_kernel_name(const TfKernel& k) { return k.name; }

int tf_bit_min_rel(const TfKernel& k, int bit_min) {
  return k.takes_bit_min_rel ? bit_min - k.cut : 0;
}

size_t tf_shared_bytes(int gpu_sieve_primes, uint32_t bits_per_block) {
  const int p = gpu_sieve_primes;
  const uint32_t pct = p < 54 ? 100 : p < 310 ? 50 : p < 1846 ? 38 : p < 21814 ? 30 : p < 67894 ? 24 : 22;
  const size_t s = size_t((uint64_t(bits_per_block) * pct * 4) / 100);
  const size_t list = size_t(bits_per_block) * sizeof(uint16_t);
  return s > list ? s : list;
}

void tf_launch(const TfKernel& k, unsigned blocks, size_t shared_bytes, uint32_t exponent,
               int bit_min, int96 k_base, const uint32_t* bit_array, uint32_t bits_per_block,
               uint32_t* res) {
  const size_t list = size_t(bits_per_block) * sizeof(uint16_t);
  const device::Grid grid{blocks, ZARN_THREADS_PER_BLOCK, shared_bytes > list ? shared_bytes : list};
  tf::ROW_FNS.launch[tf::row_of(k)](grid, exponent, k_base, bit_array, bits_per_block, res,
                                    tf::cut_for_stage(k, bit_min));
}

void tf_test_candidate(const TfKernel& k, uint32_t exponent, int bit_min, uint64_t kval,
                       int192* q, int192* v, bool* is_factor) {
  tf::ROW_FNS.test[tf::row_of(k)](kval, exponent, tf::cut_for_stage(k, bit_min), *q, *v,
                                  *is_factor);
}
