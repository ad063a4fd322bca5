// The launch limits a GPU enforces, by compute capability, and the host backend refusing what
// a GPU would refuse (this process sees the backend's default device, compute capability 2.0).
// The per-block opt-in maxima are those NVIDIA publishes per capability.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "device/device.h"
#include "device/launch.h"
#include "device/launch_limits.h"
#include "opencl_skip.h"

namespace {

// The device this program's tests run on: one of compute capability 2.0, stated before the
// first device call (the host backend reads its seam once), so that its limits are the
// smallest ones. Without a stated capability the host backend takes the newest target's.
const int kDevice = setenv("ZARN_DEVICE_SEAM", "cc=2.0", 0);

constexpr size_t KB = 1024;

// One compute capability with the limits expected of it. bytes is the opt-in ceiling for static
// and dynamic shared memory together, and grid_x is the largest accepted block count.
struct OptinCase {
  int major, minor;
  size_t bytes;
  unsigned grid_x;
};
// The grid bound steps from 65535 to 2^31 - 1 between major 2 and major 3. The shared memory
// ceiling does not grow steadily with the capability: 7.0 has 96 KB but 7.5 has 64 KB, so a new
// row cannot be interpolated from its neighbours.
const OptinCase kOptinCases[] = {
    {2, 0, 48 * KB, 65535},       {2, 1, 48 * KB, 65535},       {3, 0, 48 * KB, 2147483647u},
    {3, 5, 48 * KB, 2147483647u}, {5, 2, 48 * KB, 2147483647u}, {6, 1, 48 * KB, 2147483647u},
    {7, 0, 96 * KB, 2147483647u}, {7, 5, 64 * KB, 2147483647u}, {8, 0, 163 * KB, 2147483647u},
    {8, 6, 99 * KB, 2147483647u}, {8, 9, 99 * KB, 2147483647u}, {9, 0, 227 * KB, 2147483647u},
    {10, 0, 227 * KB, 2147483647u}, {12, 0, 99 * KB, 2147483647u},
};

// The opt-in maximum is read both from shared_optin_max and from the LaunchLimits field, so the
// two cannot drift apart. The thread limit is an input of launch_limits and has to come back
// unchanged.
TEST(LaunchLimits, OptinMaximumAndGridByComputeCapability) {
  for (const OptinCase& c : kOptinCases) {
    const device::LaunchLimits lim = device::launch_limits(c.major, c.minor, 1024);
    const std::string cc = std::to_string(c.major) + "." + std::to_string(c.minor);
    EXPECT_EQ(device::shared_optin_max(c.major, c.minor), c.bytes) << cc;
    EXPECT_EQ(lim.shared_optin, c.bytes) << cc;
    EXPECT_EQ(lim.max_grid_x, c.grid_x) << cc;
    EXPECT_EQ(lim.max_threads, 1024u) << cc;
  }
}

// One launch request and the code check_launch must give for it. The third member of grid is the
// dynamic shared memory in bytes, which is counted separately from static_bytes.
struct LaunchCase {
  const char* name;
  int major, minor, max_threads;
  device::Grid grid;
  size_t static_bytes;
  long max_dynamic;  // -1: not opted in
  int want;
};
const size_t kStatic = 1 * KB;
// Rows sit in pairs on both sides of a limit. By default, static and dynamic bytes share 48 KB:
// with 1 KB static, 48128 dynamic bytes pass and 48129 fail. An opt-in replaces that default in
// either direction, so 64 KB passes on 8.6 after opting in, while 16 KB + 1 fails once the kernel
// has opted in to just 16 KB.
const LaunchCase kLaunchCases[] = {
    {"plain", 2, 0, 1024, {1, 256, 0}, 0, -1, device::SUCCESS},
    {"no_blocks", 8, 0, 1024, {0, 256, 0}, 0, -1, device::ERROR_INVALID_CONFIGURATION},
    {"no_threads", 8, 0, 1024, {1, 0, 0}, 0, -1, device::ERROR_INVALID_CONFIGURATION},
    {"threads_at_limit", 8, 0, 512, {1, 512, 0}, 0, -1, device::SUCCESS},
    {"threads_above_limit", 8, 0, 512, {1, 513, 0}, 0, -1, device::ERROR_INVALID_CONFIGURATION},
    {"grid_65535_cc_2", 2, 1, 1024, {65535, 256, 0}, 0, -1, device::SUCCESS},
    {"grid_65536_cc_2", 2, 1, 1024, {65536, 256, 0}, 0, -1, device::ERROR_INVALID_CONFIGURATION},
    {"grid_65536_cc_3", 3, 0, 1024, {65536, 256, 0}, 0, -1, device::SUCCESS},
    {"grid_2e31_cc_9", 9, 0, 1024, {2147483648u, 256, 0}, 0, -1, device::ERROR_INVALID_CONFIGURATION},
    {"default_48k_with_static", 8, 6, 1024, {1, 256, 48 * KB - kStatic}, kStatic, -1, device::SUCCESS},
    {"default_48k_plus_one", 8, 6, 1024, {1, 256, 48 * KB - kStatic + 1}, kStatic, -1, device::ERROR_INVALID_VALUE},
    {"static_over_48k", 9, 0, 1024, {1, 256, 0}, 48 * KB + 4, -1, device::ERROR_INVALID_VALUE},
    {"opted_in_64k_on_cc_8_6", 8, 6, 1024, {1, 256, 64 * KB}, kStatic, 64 * KB, device::SUCCESS},
    {"above_the_opt_in", 8, 6, 1024, {1, 256, 64 * KB + 4}, kStatic, 64 * KB, device::ERROR_INVALID_VALUE},
    {"opted_in_below_the_default", 8, 0, 1024, {1, 256, 16 * KB + 1}, 0, 16 * KB, device::ERROR_INVALID_VALUE},
};

TEST(LaunchLimits, CheckLaunchRefusesWhatTheDeviceRefuses) {
  for (const LaunchCase& c : kLaunchCases) {
    const device::LaunchLimits lim = device::launch_limits(c.major, c.minor, c.max_threads);
    // The sign has to be tested before the cast, because -1 converted to size_t would become a
    // huge permitted size.
    const size_t max_dynamic =
        c.max_dynamic < 0 ? device::default_max_dynamic(c.static_bytes) : size_t(c.max_dynamic);
    EXPECT_EQ(device::check_launch(lim, c.grid, c.static_bytes, max_dynamic), c.want) << c.name;
  }
}

// A request to raise a kernel's dynamic maximum to bytes, given the static bytes it already uses.
struct OptinRequest {
  int major, minor;
  size_t static_bytes, bytes;
  int want;
};
// The static bytes come off the device's ceiling. On 8.9 that leaves 99 - 1 = 98 KB, so 98 KB is
// accepted and one byte more is refused; on 9.0 with no static memory the whole 227 KB can be
// requested.
const OptinRequest kOptinRequests[] = {
    {2, 0, kStatic, 48 * KB - kStatic, device::SUCCESS},
    {2, 0, kStatic, 48 * KB - kStatic + 1, device::ERROR_INVALID_VALUE},
    {7, 5, kStatic, 64 * KB - kStatic, device::SUCCESS},
    {7, 5, kStatic, 64 * KB, device::ERROR_INVALID_VALUE},
    {8, 0, kStatic, 128 * KB, device::SUCCESS},
    {8, 9, kStatic, 98 * KB, device::SUCCESS},
    {8, 9, kStatic, 98 * KB + 1, device::ERROR_INVALID_VALUE},
    {9, 0, 0, 227 * KB, device::SUCCESS},
    {9, 0, 0, 227 * KB + 1, device::ERROR_INVALID_VALUE},
};

TEST(LaunchLimits, OptInReachesTheDeviceMaximumLessTheStaticBytes) {
  for (const OptinRequest& c : kOptinRequests) {
    const device::LaunchLimits lim = device::launch_limits(c.major, c.minor, 1024);
    EXPECT_EQ(device::check_max_dynamic(lim, c.static_bytes, c.bytes), c.want)
        << c.major << "." << c.minor << " " << c.bytes;
  }
}

// 256 words of 4 bytes make 1024 bytes, the same as kStatic and the figure in the death test's
// expected message.
struct KiloShared {
  uint32_t w[256];
};

/// Writes its block's dynamic shared bytes into out[block].
struct SharedKernel {
  using Shared = KiloShared;
  template <class Block>
  ZARN_HD void operator()(Block& blk, uint32_t* out) const {
    auto& sh = blk.template shared<KiloShared>();
    blk.each_thread([&](unsigned t) { sh.w[t] = t; });
    blk.sync();
    // w[255] is written by thread 255 in the first phase, so w[255] - 255 is zero once that phase
    // is complete. Without the sync the stored value could be off. One thread does the store,
    // which gives a single write per block.
    blk.each_thread([&](unsigned t) {
      if (t == 0) out[blk.block_idx()] = uint32_t(blk.dynamic_shared_bytes()) + sh.w[255] - 255;
    });
  }
};

/// Uses static shared memory without naming it.
struct UnnamedSharedKernel {
  template <class Block>
  ZARN_HD void operator()(Block& blk, uint32_t* out) const {
    // Without a Shared alias in this kernel, the backend has 0 declared bytes to set against the
    // 1024 requested here.
    blk.template shared<KiloShared>().w[0] = 1;
    out[0] = 1;
  }
};

TEST(HostLaunchLimits, SharedMemoryAsOnADeviceOfComputeCapability2) {
  ZARN_SKIP_IN_OPENCL_BUILD(ZARN_HOST_KERNEL_REASON);
  device::Properties prop;
  ASSERT_EQ(device::get_device_properties(&prop, 0), device::SUCCESS);
  ASSERT_EQ(kDevice, 0);
  // setenv was called without overwrite, so it returns 0 even when a different seam was already in
  // the environment. The reported major version is what shows that the 2.0 limits apply.
  ASSERT_EQ(prop.major, 2) << "run with ZARN_DEVICE_SEAM=cc=2.0 or unset";
  EXPECT_EQ(prop.shared_mem_per_block_optin, 48 * KB);
  EXPECT_EQ(device::static_shared_bytes<SharedKernel>, sizeof(KiloShared));
  // Reading the last error also clears it, so the checks below start from SUCCESS.
  ASSERT_EQ(device::get_last_error(), device::SUCCESS);

  uint32_t out[2] = {0, 0};
  // 49152 - 1024 = 48128 bytes, the most dynamic memory that fits beside the kernel's static
  // kilobyte.
  const size_t fits = 48 * KB - sizeof(KiloShared);
  device::launch<SharedKernel>(device::Grid{2, 256, fits}, out);
  EXPECT_EQ(device::get_last_error(), device::SUCCESS);
  EXPECT_EQ(out[1], fits);

  // Clears the 48128 left by the accepted launch, so that a zero afterwards proves block 1 did not
  // run.
  out[1] = 0;
  device::launch<SharedKernel>(device::Grid{2, 256, fits + 1}, out);
  EXPECT_EQ(device::get_last_error(), device::ERROR_INVALID_VALUE);
  EXPECT_EQ(out[1], 0u) << "a refused launch runs no block";

  // A cc 2.0 device lets no kernel opt in beyond 48 KB in all; up to that it is accepted.
  const auto opt_in = [](size_t bytes) { return device::set_max_dynamic_shared<SharedKernel, uint32_t*>(bytes); };
  EXPECT_EQ(opt_in(fits + 1), device::ERROR_INVALID_VALUE);
  // The refusal is both returned and recorded; reading it here also clears it before the next
  // steps.
  EXPECT_EQ(device::get_last_error(), device::ERROR_INVALID_VALUE);
  EXPECT_EQ(opt_in(fits), device::SUCCESS);

  // One block above the 65535 that capability 2.0 takes. out has room for two blocks, so the
  // refusal must come before a block runs.
  device::launch<SharedKernel>(device::Grid{65536, 256, 0}, out);
  EXPECT_EQ(device::get_last_error(), device::ERROR_INVALID_CONFIGURATION);
}

TEST(HostLaunchLimitsDeathTest, StaticSharedMemoryMustBeNamedByTheKernel) {
  ZARN_SKIP_IN_OPENCL_BUILD(ZARN_HOST_KERNEL_REASON);
  // The threadsafe style runs the test binary afresh for the child process instead of continuing
  // from a bare fork, which matters when the parent may already have worker threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint32_t out[1] = {0};
  EXPECT_DEATH(device::launch<UnnamedSharedKernel>(device::Grid{1, 256, 0}, out),
               "uses 1024 bytes of static shared memory but names 0");
}

}  // namespace
