#include "run/tf_class.h"

#include <vector>

#include "bignum/bignum.h"
#include "bignum/verify.h"
#include "common/result_buffer.h"
#include "common/run_state.h"
#include "device/check.h"
#include "device/device.h"
#include "device/launch.h"
#include "device/primitives.h"
#include "gpusieve/gpusieve.h"
#if !ZARN_GPU_KERNELS
#include "gpusieve/seg_sieve_host.h"
#endif
#include "run/k_range.h"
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

/// The class after c that the run driver runs (needed, and holding a k of the stage); -1 when
/// none is left.
int following_class(const Stage& stage, int c) {
  const StageKey& key = stage.sieve->key();  // the stage's key, which its sieve was built from
  for (int d = c + 1; d < ZARN_NUM_CLASSES; ++d)
    if (class_needed(d, key) && class_holds_k(d, key)) return d;
  return -1;
}

/// One trial-factoring launch over a sieved segment, and what its calls returned.
struct SegmentTest {
  const TfKernel* kernel;
  unsigned blocks;
  size_t shared_bytes;
  uint32_t exponent;
  int bit_min;
  uint64_t k_base;
  const uint32_t* bits;
  uint32_t process_size;
  uint32_t* d_res;
  int launch_error = device::SUCCESS, sync_error = device::SUCCESS;

  void run() {
    launch_error = tf_launch(*kernel, blocks, shared_bytes, exponent, bit_min, k_base, bits, process_size, d_res);
    if (launch_error == device::SUCCESS) sync_error = device::synchronize();
  }
};

#if !ZARN_GPU_KERNELS
/// Sieves the first segment of class d, as a guess, into the bit array that `tested` is not.
void sieve_ahead(const RunState& rs, const Stage& stage, int d, const uint32_t* tested) {
  ClassLookahead& ahead = *stage.ahead;
  Sieve& sieve = *stage.sieve;
  uint32_t* const own = sieve.bits();
  const size_t words = gpusieve_segment_size(rs).bytes / 4;
  if (ahead.spare.size() < words) ahead.spare.resize(words);
  uint32_t* const target = tested == own ? ahead.spare.data() : own;
  sieve.swap_bits(target);
  bool sieved;
  {
    const gpusieve::SegSieveChunks chunks(ahead.chunks);
    device::host_speculate_begin();
    sieve.start_class(stage.k_min + static_cast<uint64_t>(d));
    sieved = sieve.next(&ahead.segment);
    ahead.calls = device::host_speculate_end();
  }
  sieve.swap_bits(own);
  ahead.next = sieved ? d : -1;
  ahead.held = target;
  if (device::host_task_done())
    ahead.chunks = ahead.chunks < ahead.workers ? ahead.chunks + 1 : ahead.workers;
  else if (ahead.chunks > 1)
    --ahead.chunks;
}
#endif

}  // namespace

bool class_lookahead_available() { return !ZARN_GPU_KERNELS; }

int tf_class_search(RunState& rs, const Stage& stage, int c, uint64_t* blocks_run) {
  const TfKernel& kernel = *stage.kernel;
  int verify_countdown = rs.settings.verbosity >= 3 ? 10 : 2;
  uint64_t block_total = 0;
  const uint32_t ps = static_cast<uint32_t>(rs.settings.gpu_sieve_process_size);

  device::check(device::memset(rs.dev.d_RES + factoring::RES_COUNT, 0, sizeof(uint32_t)), "memset(d_RES)");

  Sieve& sieve = *stage.sieve;
  SieveSegment segment;
  const uint32_t* bits = sieve.bits();
  bool sieved;
  ClassLookahead* const ahead = stage.ahead;
#if !ZARN_GPU_KERNELS
  if (ahead && ahead->next == c && device::host_speculation_commit(ahead->calls)) {
    segment = ahead->segment;  // sieved while the class before was tested
    bits = ahead->held;
    sieved = true;
  } else
#endif
  {
    sieve.start_class(stage.k_min + static_cast<uint64_t>(c));
    sieved = sieve.next(&segment);
  }
  if (ahead) ahead->next = -1;

  const size_t shared_bytes = tf_shared_bytes(rs.settings.gpu_sieve_primes, ps);

  while (sieved) {
    SegmentTest test{&kernel, segment.blocks, shared_bytes, rs.work.exponent, rs.stage.bit_min, segment.k_start, bits, ps,
                     rs.dev.d_RES};
    // The class's last segment: the next class's first is sieved while this one is tested.
    const int d = ahead && segment.numk <= segment.bits ? following_class(stage, c) : -1;
#if !ZARN_GPU_KERNELS
    if (d >= 0) {
      device::host_spawn([](void* t) { static_cast<SegmentTest*>(t)->run(); }, &test);
      sieve_ahead(rs, stage, d, bits);
      device::host_join();
    } else
#endif
    {
      test.run();
    }
    device::check(test.launch_error, "launch of %s", tf_kernel_name(kernel));
    device::check(test.sync_error, "synchronize() after %s", tf_kernel_name(kernel));
    block_total += segment.blocks;

    if (verify_countdown != 0) {
      --verify_countdown;
      verify_sample(rs, segment.numk, block0_empty(rs, bits));
      if (verify_countdown == 0 && rs.settings.verbosity == 88) break;
    }
    if (d >= 0) break;  // the sieve walks the next class now; this one ends with this segment
    sieved = sieve.next(&segment);
    bits = sieve.bits();
  }

  device::check(device::memcpy_to_host(rs.dev.h_RES, rs.dev.d_RES, factoring::RES_FACTORS_END * sizeof(uint32_t)), "memcpy_to_host(d_RES)");
  *blocks_run = block_total;
  return static_cast<int>(rs.dev.h_RES[factoring::RES_COUNT]);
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

  const int kept = static_cast<int>(factoring::RES_MAX_FACTORS);
  for (int i = 0; i < count && i < kept; ++i) {
    char text[64];
    int192_to_decimal(&rs.dev.h_RES[factoring::res_factor(static_cast<unsigned>(i))], text);
    print_factor(rs, i, text);
  }
  if (count >= kept) print_factor(rs, count, nullptr);
  return count;
}
