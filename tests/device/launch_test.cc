// The host backend runs the blocks of a grid on several workers at once; every backend keeps
// the phases of a block in order and atomic_inc's wrap semantics under contention, and refuses
// a configuration the device does not take (the OpenCL build runs the kernels of
// launch_kernels.h as entries of a program of the tests' own); launches made at once from
// several threads (and from a task handed to the pool) each run every block once and return
// only when all of theirs have run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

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

#if !defined(ZARN_OPENCL_BACKEND)  // the host's atomics in a kernel, and its pool's tasks
/// Thread 0 of each block adds one to the block's count, after a little work that varies by
/// block, so that blocks of different launches interleave on the workers.
struct CountKernel {
  template <class Block>
  ZARN_HD void operator()(Block& blk, std::atomic<uint32_t>* counts, uint32_t spin) const {
    blk.each_thread([&](unsigned t) {
      if (t != 0) return;
      volatile uint64_t x = blk.block_idx();
      for (uint32_t i = 0; i < spin * (blk.block_idx() % 7 + 1); ++i) x = x * 6364136223846793005ull + 1;
      counts[blk.block_idx()].fetch_add(1, std::memory_order_relaxed);
    });
  }
};

/// Launches grids of the sizes in `sizes`, `rounds` times over; after each launch returns,
/// every block of it must have run exactly once. Returns the first wrong block (or -1).
long count_launches(const std::vector<unsigned>& sizes, int rounds, uint32_t spin) {
  for (int r = 0; r < rounds; ++r)
    for (unsigned blocks : sizes) {
      std::vector<std::atomic<uint32_t>> counts(blocks);
      device::launch<CountKernel>(device::Grid{blocks, 256, 0}, counts.data(), spin);
      for (unsigned b = 0; b < blocks; ++b)
        if (counts[b].load() != 1) return long(b);
    }
  return -1;
}
#endif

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

TEST(Launch, LaunchesFromSeveralThreadsAtOnceEachRunEveryBlockOnce) {
  ZARN_SKIP_IN_OPENCL_BUILD(ZARN_HOST_KERNEL_REASON);
#if !defined(ZARN_OPENCL_BACKEND)
  // grids smaller than, equal to and larger than the pool, from four threads at once
  const std::vector<unsigned> sizes = {1, 3, 7, 64, 2, 300};
  std::vector<long> wrong(4, -2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { wrong[size_t(i)] = count_launches(sizes, 6, 200 + 100 * uint32_t(i)); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(wrong[size_t(i)], -1) << "thread " << i;
#endif
}

struct TaskLaunches {
  long wrong = -2;
  std::atomic<bool> ran{false};
};

TEST(Launch, TaskHandedToThePoolLaunchesBesideTheCaller) {
  ZARN_SKIP_IN_OPENCL_BUILD("the host backend's worker pool and its tasks");
#if !defined(ZARN_OPENCL_BACKEND)
  TaskLaunches task;
  device::host_spawn(
      [](void* arg) {
        auto* t = static_cast<TaskLaunches*>(arg);
        t->wrong = count_launches({5, 40, 1}, 10, 300);
        t->ran = true;
      },
      &task);
  const long mine = count_launches({2, 90, 9}, 10, 200);
  device::host_join();
  EXPECT_TRUE(task.ran.load());
  EXPECT_EQ(task.wrong, -1);
  EXPECT_EQ(mine, -1);
  device::host_join();  // nothing handed over: returns at once
  // the pool takes the next task as it took the first
  task.ran = false;
  device::host_spawn([](void* arg) { static_cast<TaskLaunches*>(arg)->ran = true; }, &task);
  device::host_join();
  EXPECT_TRUE(task.ran.load());
#endif
}

}  // namespace
