// The emulated block runs a kernel as a GPU runs it: one flow of control per thread, sync a
// barrier of the block, locals per thread, shared memory per block and not cleared between
// blocks. So kernels that are wrong on a GPU give wrong results here (and a data race under
// ThreadSanitizer), where the host backend's loop over the threads may hide them.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "device/device.h"
#include "device/launch.h"
#include "device/primitives.h"

#if defined(__SANITIZE_THREAD__)
#define EMU_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define EMU_TSAN 1
#endif
#endif

namespace {

struct Words {
  uint32_t v[256];
};

constexpr unsigned kBlocks = 8;

/// A value kept across the barrier in a local of the kernel: a register per thread on a GPU.
/// (The host backend's loop leaves every thread the last thread's value.)
struct LocalAcrossBarrier {
  template <class Block>
  void operator()(Block& blk, uint32_t* out) const {
    uint32_t mine = 0;
    blk.each_thread([&](unsigned t) { mine = 3 * t + blk.block_idx(); });
    blk.sync();
    blk.each_thread([&](unsigned t) { out[blk.block_idx() * 256 + t] = mine; });
  }
};

/// Thread t writes its word, then reads the mirrored thread's word: with the barrier every
/// thread reads the value, without it threads 0..127 read a word no thread has written yet.
template <bool Barrier>
struct Mirror {
  using Shared = Words;  // the kernel names its static shared type
  template <class Block>
  void operator()(Block& blk, uint32_t* out) const {
    auto& sh = blk.template shared<Words>();
    blk.each_thread([&](unsigned t) { sh.v[t] = 3 * (255 - t) + blk.block_idx(); });
    if (Barrier) blk.sync();
    blk.each_thread([&](unsigned t) { out[blk.block_idx() * 256 + t] = sh.v[255 - t]; });
  }
};

/// A barrier inside the thread's body, a value kept in the lambda's local across it.
struct BarrierInsideTheBody {
  using Shared = Words;  // the kernel names its static shared type
  template <class Block>
  void operator()(Block& blk, uint32_t* out) const {
    auto& sh = blk.template shared<Words>();
    blk.each_thread([&](unsigned t) {
      const uint32_t mine = 3 * t + blk.block_idx();
      sh.v[255 - t] = 0;
      blk.sync();
      out[blk.block_idx() * 256 + t] = mine + sh.v[t];
    });
  }
};

/// Reads shared memory before any thread of the block wrote it.
struct ReadsUnwrittenShared {
  using Shared = Words;  // the kernel names its static shared type
  template <class Block>
  void operator()(Block& blk, uint32_t* out) const {
    auto& sh = blk.template shared<Words>();
    blk.each_thread([&](unsigned t) { out[blk.block_idx() * 256 + t] = sh.v[t]; });
    blk.sync();
    blk.each_thread([&](unsigned t) { sh.v[t] = 3 * t + blk.block_idx(); });
  }
};

/// Every thread ORs its bit into a word of its warp-sized group: the union survives.
struct SharedOr {
  using Shared = Words;  // the kernel names its static shared type
  template <class Block>
  void operator()(Block& blk, uint32_t* out) const {
    auto& sh = blk.template shared<Words>();
    blk.each_thread([&](unsigned t) { sh.v[t] = 0; });
    blk.sync();
    blk.each_thread([&](unsigned t) { device::shared_or(&sh.v[t / 32], 1u << (t % 32)); });
    blk.sync();
    blk.each_thread([&](unsigned t) { out[blk.block_idx() * 256 + t] = sh.v[t / 32]; });
  }
};

using Launcher = void (*)(uint32_t*);
template <class K>
void launch_of(uint32_t* out) {
  device::launch<K>(device::Grid{kBlocks, 256, 0}, out);
}

struct KernelCase {
  const char* name;
  Launcher launch;
  uint32_t (*expected)(unsigned b, unsigned t);  // out[b * 256 + t]
};
void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

uint32_t own(unsigned b, unsigned t) { return 3 * t + b; }
uint32_t mirror_without_barrier(unsigned b, unsigned t) { return t < 128 ? 0xa5a5a5a5u : own(b, t); }
uint32_t pattern(unsigned, unsigned) { return 0xa5a5a5a5u; }
uint32_t all_bits(unsigned, unsigned) { return 0xffffffffu; }

const KernelCase kKernelCases[] = {
    {"local_across_barrier_is_per_thread", &launch_of<LocalAcrossBarrier>, &own},
    {"mirror_with_barrier", &launch_of<Mirror<true>>, &own},
    {"mirror_without_barrier_reads_unwritten_words", &launch_of<Mirror<false>>, &mirror_without_barrier},
    {"barrier_inside_the_body", &launch_of<BarrierInsideTheBody>, &own},
    {"unwritten_shared_memory_is_not_zero", &launch_of<ReadsUnwrittenShared>, &pattern},
    {"shared_or_keeps_the_union", &launch_of<SharedOr>, &all_bits},
};

class EmulatedBlockTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(EmulatedBlockTest, RunsTheKernelAsAGpuDoes) {
  const KernelCase& c = GetParam();
#if defined(EMU_TSAN)
  if (c.expected == &mirror_without_barrier) GTEST_SKIP() << "a data race: see MissingBarrierIsARace";
#endif
  std::vector<uint32_t> out(kBlocks * 256, 1);
  c.launch(out.data());
  ASSERT_EQ(device::synchronize(), device::SUCCESS);
  for (unsigned b = 0; b < kBlocks; ++b)
    for (unsigned t = 0; t < 256; ++t) ASSERT_EQ(out[b * 256 + t], c.expected(b, t)) << b << " " << t;
}

INSTANTIATE_TEST_SUITE_P(Kernels, EmulatedBlockTest, ::testing::ValuesIn(kKernelCases),
                         [](const auto& info) { return std::string(info.param.name); });

/// Every thread sees its own index and the block's dimensions.
struct Indices {
  template <class Block>
  void operator()(Block& blk, uint32_t* out) const {
    blk.each_thread([&](unsigned t) {
      uint32_t* o = out + 3 * (blk.block_idx() * blk.block_dim() + t);
      o[0] = t;
      o[1] = blk.block_idx();
      o[2] = blk.grid_dim() * 10000 + blk.block_dim();
    });
  }
};

TEST(EmulatedBlock, IndicesAndDimensionsArePerThreadForEveryBlockShape) {
  const unsigned shapes[][2] = {{1, 1}, {3, 32}, {5, 256}, {2, 1024}};
  for (const auto& s : shapes) {
    const unsigned blocks = s[0], threads = s[1];
    std::vector<uint32_t> out(3 * blocks * threads, 0);
    device::launch<Indices>(device::Grid{blocks, threads, 0}, out.data());
    ASSERT_EQ(device::synchronize(), device::SUCCESS);
    for (unsigned b = 0; b < blocks; ++b)
      for (unsigned t = 0; t < threads; ++t) {
        const uint32_t* o = &out[3 * (b * threads + t)];
        ASSERT_EQ(o[0], t);
        ASSERT_EQ(o[1], b);
        ASSERT_EQ(o[2], blocks * 10000 + threads);
      }
  }
}

/// Thread 0 leaves before the barrier the others wait at.
struct DivergentBarrier {
  template <class Block>
  void operator()(Block& blk, uint32_t* out) const {
    bool leave = false;
    blk.each_thread([&](unsigned t) { leave = t == 0; });
    if (leave) return;
    blk.sync();
    blk.each_thread([&](unsigned t) { out[t] = t; });
  }
};

TEST(EmulatedBlockDeathTest, BarrierNotReachedByEveryThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<uint32_t> out(256, 0);
  EXPECT_DEATH(launch_of<DivergentBarrier>(out.data()),
               "block [0-9]+: 1 of 256 threads ended while the others wait at barrier 1");
}

#if defined(EMU_TSAN)
TEST(EmulatedBlockDeathTest, MissingBarrierIsARace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<uint32_t> out(kBlocks * 256, 0);
  EXPECT_EXIT(
      {
        launch_of<Mirror<false>>(out.data());
        device::synchronize();
        std::exit(0);
      },
      ::testing::ExitedWithCode(66), "ThreadSanitizer: data race");
}
#endif

}  // namespace
