// The host backend runs the blocks of a grid on several workers at once; every backend keeps
// the phases of a block in order and atomic_inc's wrap semantics under contention, and refuses
// a configuration the device does not take (the OpenCL build runs the kernels of
// launch_kernels.h as entries of a program of the tests' own).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "device/device.h"
#include "device/launch.h"
#include "device/primitives.h"
#include "launch_kernels.h"
#include "opencl_skip.h"

namespace {

using launch_test::IncKernel;
using launch_test::MirrorKernel;

std::mutex g_mu;
std::set<std::thread::id> g_workers;

/// Thread 0 of each block counts the blocks running at once (on a GPU every thread runs the
/// kernel: the other threads do nothing).
struct WhoRunsKernel {
  template <class Block>
  void operator()(Block& blk, std::atomic<int>* running, std::atomic<int>* peak) const {
    blk.each_thread([&](unsigned t) {
      if (t != 0) return;
      const int now = ++*running;
      int p = peak->load();
      while (now > p && !peak->compare_exchange_weak(p, now)) {}
      {
        std::lock_guard<std::mutex> lk(g_mu);
        g_workers.insert(std::this_thread::get_id());
      }
      // Enough work per block that the others get a chance to start.
      volatile uint64_t x = blk.block_idx();
      for (int i = 0; i < 200000; ++i) x = x * 6364136223846793005ull + 1;
      --*running;
    });
  }
};

TEST(Launch, PhasesOfABlockStayInOrder) {
  const unsigned blocks = 300;
  std::vector<uint32_t> out(blocks * 256, 0xffffffffu);
  device::launch<MirrorKernel>(device::Grid{blocks, 256, 0}, out.data());
  ASSERT_EQ(device::synchronize(), device::SUCCESS);
  for (unsigned b = 0; b < blocks; ++b)
    for (unsigned t = 0; t < 256; ++t) ASSERT_EQ(out[b * 256 + t], 255 - t + b) << b << " " << t;
}

TEST(Launch, BlocksRunOnSeveralWorkersAtOnce) {
  ZARN_SKIP_IN_OPENCL_BUILD(ZARN_HOST_KERNEL_REASON);  // it counts the host's workers
  device::Properties prop;
  device::get_device_properties(&prop, 0);
  if (prop.multi_processor_count < 2) GTEST_SKIP() << "one worker";
  std::atomic<int> running{0}, peak{0};
  device::launch<WhoRunsKernel>(device::Grid{256, 256, 0}, &running, &peak);
  EXPECT_GT(peak.load(), 1);
  EXPECT_GT(g_workers.size(), 1u);
}

TEST(Launch, AtomicIncWrapsUnderContention) {
  // 1000 blocks of 256 increments = 256000; with limit 9999 the counter wraps every 10000.
  uint32_t counter = 0;
  device::launch<IncKernel>(device::Grid{1000, 256, 0}, &counter, 9999u);
  ASSERT_EQ(device::synchronize(), device::SUCCESS);
  EXPECT_EQ(counter, 256000u % 10000u);
  uint32_t c = 10000;  // at or above the limit the next value is 0
  EXPECT_EQ(device::atomic_inc(&c, 10000), 10000u);
  EXPECT_EQ(c, 0u);
}

TEST(Launch, RefusedConfigurationReachesOnlyTheLastError) {
  EXPECT_EQ(device::get_last_error(), device::SUCCESS);
  uint32_t counter = 0;
  device::launch<IncKernel>(device::Grid{0, 256, 0}, &counter, 100u);
  device::launch<IncKernel>(device::Grid{1, 256, size_t(1) << 30}, &counter, 100u);
  ASSERT_EQ(device::synchronize(), device::SUCCESS);
  EXPECT_EQ(counter, 0u);
  EXPECT_EQ(device::get_last_error(), device::ERROR_INVALID_CONFIGURATION);
  EXPECT_EQ(device::get_last_error(), device::SUCCESS);  // the query clears it
}

}  // namespace
