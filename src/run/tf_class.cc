#include "run/tf_class.h"

#include <vector>

#include "bignum/bignum.h"
#include "bignum/verify.h"
#include "common/result_buffer.h"
#include "common/run_state.h"
#include "device/check.h"
#include "device/device.h"
#include "device/primitives.h"
#include "gpusieve/gpusieve.h"
#include "run/progress.h"
#include "run/results.h"
#include "run/timer.h"
#include "tf_barrett96_gs/tf_barrett96_gs.h"

namespace {

/// True when no bit of the first bits_per_block bits of the segment survived the sieve, that
/// is, when block 0 of the launch has no candidate and leaves an empty sample.
bool block0_empty(const RunState& rs, const uint32_t* bits) {
  const size_t words = static_cast<size_t>(rs.settings.gpu_sieve_process_size) / 32;
  std::vector<uint32_t> h(words);
  device::check(device::memcpy_to_host(h.data(), bits, words * 4), "memcpy_to_host(d_bitarray)");
  for (uint32_t w : h)
    if (w) return false;
  return true;
}

}  // namespace

int tf_class_search(RunState& rs, const Stage& stage, int c, uint64_t* blocks_run) {
  const TfKernel& kernel = *stage.kernel;
  int verify_countdown = rs.settings.verbosity >= 3 ? 10 : 2;
  uint64_t block_total = 0;
  const uint32_t ps = static_cast<uint32_t>(rs.settings.gpu_sieve_process_size);

  device::check(device::memset(rs.dev.d_RES + tf::RES_COUNT, 0, sizeof(uint32_t)), "memset(d_RES)");

  Sieve& sieve = *stage.sieve;
  sieve.start_class(stage.k_min + static_cast<uint64_t>(c));

  const size_t shared_bytes = tf_shared_bytes(rs.settings.gpu_sieve_primes, ps);

  SieveSegment segment;
  while (sieve.next(&segment)) {
    device::check(tf_launch(kernel, segment.blocks, shared_bytes, rs.work.exponent, rs.stage.bit_min, segment.k_start,
                            sieve.bits(), ps, rs.dev.d_RES),
                  "launch of %s", tf_kernel_name(kernel));
    device::check(device::synchronize(), "synchronize() after %s", tf_kernel_name(kernel));
    block_total += segment.blocks;

    if (verify_countdown != 0) {
      --verify_countdown;
      verify_sample(rs, segment.numk, block0_empty(rs, sieve.bits()));
      if (verify_countdown == 0 && rs.settings.verbosity == 88) break;
    }
  }

  device::check(device::memcpy_to_host(rs.dev.h_RES, rs.dev.d_RES, tf::RES_FACTORS_END * sizeof(uint32_t)), "memcpy_to_host(d_RES)");
  *blocks_run = block_total;
  return static_cast<int>(rs.dev.h_RES[tf::RES_COUNT]);
}

int tf_class(RunState& rs, const Stage& stage, int c) {
  timer_stamp start;
  timer_now(&start);
  uint64_t block_total = 0;
  const int count = tf_class_search(rs, stage, c, &block_total);

  rs.progress.class_blocks = static_cast<int>(block_total);
  const int64_t elapsed_us = timer_elapsed_us(&start);
  rs.progress.class_time_ms = elapsed_us > 0 ? static_cast<uint64_t>(elapsed_us) / 1000 : 0;
  if (rs.progress.class_time_ms == 0) rs.progress.class_time_ms = 1;
  rs.progress.class_time_us = elapsed_us > 0 ? static_cast<uint64_t>(elapsed_us) : 1;
  rs.progress.wait_percent = WAIT_PERCENT_NONE;

  print_status_line(rs);

  const int kept = static_cast<int>(tf::RES_MAX_FACTORS);
  for (int i = 0; i < count && i < kept; ++i) {
    char text[64];
    int192_to_decimal(&rs.dev.h_RES[tf::res_factor(static_cast<unsigned>(i))], text);
    print_factor(rs, i, text);
  }
  if (count >= kept) print_factor(rs, count, nullptr);
  return count;
}
