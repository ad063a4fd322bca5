// Every GPUSieveProcessSize that zarn.ini accepts, on devices of every compute capability the
// launch limits know (stated through the host backend's device seam; in the OpenCL build, as the
// device's local memory through its seam): the trial-factoring
// launch either fits the device's shared memory, with the kernel opting in above 48 KB, and
// the run finds the factor; or start-up refuses the setting with its need and the device's
// limit before any work is done.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

constexpr size_t KB = 1024;

/// A device and the largest GPUSieveProcessSize whose launch fits it. A launch needs 2 bytes
/// of dynamic shared memory per sieve bit of its block (the list of candidates) and 1 KB of
/// static shared memory (a count per thread); a device allows 48 KB per block, or its opt-in
/// maximum as NVIDIA publishes it.
struct Device {
  const char* cc;
  size_t optin;
  int largest_process_size;
};
const Device kDevices[] = {
    {"2.0", 48 * KB, 16},  {"3.5", 48 * KB, 16},  {"6.1", 48 * KB, 16},  {"7.0", 96 * KB, 40},
    {"7.5", 64 * KB, 24},  {"8.0", 163 * KB, 64}, {"8.6", 99 * KB, 48},  {"8.9", 99 * KB, 48},
    {"9.0", 227 * KB, 64}, {"10.0", 227 * KB, 64}, {"12.0", 99 * KB, 48},
};

/// Every value zarn.ini accepts, with the smallest sieve (M bits) it divides.
struct ProcessSize {
  int kbits;
  int sieve;
};
const ProcessSize kProcessSizes[] = {{8, 4}, {16, 4}, {24, 6}, {32, 4}, {40, 5}, {48, 6}, {56, 7}, {64, 4}};

struct Case {
  Device device;
  ProcessSize size;
};
void PrintTo(const Case& c, std::ostream* os) { *os << "cc " << c.device.cc << ", " << c.size.kbits << "K"; }

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (const Device& d : kDevices)
    for (const ProcessSize& s : kProcessSizes) cases.push_back({d, s});
  return cases;
}

std::string case_name(const Case& c) {
  std::string cc = c.device.cc;
  for (char& ch : cc)
    if (ch == '.') ch = '_';
  return "cc_" + cc + "_process_size_" + std::to_string(c.size.kbits);
}

// One k, the factor k = 20269004 of MM31, so that each run is one launch of the kernel.
const char kWork[] = "MMFactor=31,20269004,20269004\n";
const char kFactor[] = "MM31 has a factor: 87054709261955177\n";

class ProcessSizeTest : public ::testing::TestWithParam<Case> {};
TEST_P(ProcessSizeTest, LaunchesWithinTheLimitsOrIsRefusedAtStartUp) {
  const Case& c = GetParam();
  const std::string ini = "GPUSieveSize=" + std::to_string(c.size.sieve) + "\nGPUSieveProcessSize=" +
                          std::to_string(c.size.kbits) + "\nGPUSievePrimes=54\nCheckpoints=0\n";
  e2e::Sandbox box;
  box.write({{"zarn.ini", ini}, {"worktodo.txt", kWork}});
  e2e::RunOptions opt;
#if defined(ZARN_OPENCL_BACKEND)
  // The OpenCL device's local memory stands for the capability's opt-in maximum.
  opt.env = {{"ZARN_DEVICE_SEAM", "local_mem=" + std::to_string(c.device.optin)}};
#else
  opt.env = {{"ZARN_HOST_THREADS", "2"}, {"ZARN_DEVICE_SEAM", std::string("cc=") + c.device.cc}};
#endif
  opt.timeout_s = 60;
  const e2e::Result r = box.run({"-v", "0"}, opt);
  ASSERT_FALSE(e2e::has(r.out, "WARNING: Read GPUSieveProcessSize") || e2e::has(r.out, "WARNING: GPUSieveProcessSize"))
      << "zarn.ini takes the setting as it is\n" << r.out;
  if (c.size.kbits <= c.device.largest_process_size) {
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(e2e::has(r.out, kFactor)) << r.out;
    EXPECT_FALSE(e2e::has(r.out, "ERROR: G")) << r.out;
    EXPECT_EQ(box.read("worktodo.txt"), "");
  } else {
    const size_t needed = 2 * KB * c.size.kbits + KB;
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(e2e::has(r.out, "ERROR: GPUSieveProcessSize=" + std::to_string(c.size.kbits) + " needs " +
                                    std::to_string(needed) + " bytes of shared memory per block, more than the " +
                                    std::to_string(c.device.optin) + " bytes this device allows\n"))
        << r.out;
    EXPECT_FALSE(e2e::has(r.out, "got assignment")) << "refused at start-up, not at a launch\n" << r.out;
    EXPECT_EQ(box.read("worktodo.txt"), kWork);
    EXPECT_FALSE(box.exists("results.txt"));
  }
}
INSTANTIATE_TEST_SUITE_P(DeviceLimits, ProcessSizeTest, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
