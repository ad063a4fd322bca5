// Device calls that fail in the middle of a run (made to fail by the host backend's device
// seam): each is reported where it happens, as the device's error with its text and the call
// that failed, the run ends with status 1, and the class that was running writes nothing, no
// result and no checkpoint. Also the runtime-version check at start-up: the binary is built
// for 4.2, and a newer runtime of the same major version is accepted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "e2e_util.h"
#include "opencl_skip.h"

namespace {

const char kIni[] = "GPUSieveSize=4\nCheckpointDelay=30\n";
const char kEarlierResults[] = "no factor for MM31 in k range: 1 to 2 (57-bit factors) [an earlier run]\n";
const char kFactorResult[] = "MM31 has a factor: 87054709261955177 [TF:56:57:zarn 0.26 dravik_barrett89_M31gs]\n";

// One k, the factor k = 20269004 of MM31: the class that holds it runs first (class 0, one
// launch of each kernel); the other classes hold no k and are passed over.
const char kOneK[] = "MMFactor=31,20269004,20269004\n";
// One k in each class, the first of them the factor: the next needed class runs the same
// launches as the factor's.
const char kOneKPerClass[] = "MMFactor=31,20269004,20273623\n";
// The whole 57-bit level: the first class has 3631 candidates and its sample is re-checked.
const char kBitLevel[] = "MMFactor=31,56,57\n";

struct ErrorCase {
  const char* name;
  const char* work;
  const char* seam;
  const char* message;
  bool after_the_factor_class;  // the failing class follows the class of the factor
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

const char kBadConfig[] = " returned 9: invalid configuration argument\n";
const char kLaunchFailure[] = " returned 4: unspecified launch failure\n";

// The calls of the first class, in order: launches CalcModularInversesM31 (once per stage),
// CalcBitToClearM31, SegSieve, ClrSieve and the trial-factoring kernel, each followed by a
// synchronisation; copies (after the two of the sieve tables) of the sieve bits, the sample
// and the result buffer.
const ErrorCase kCases[] = {
    {"launch_of_the_inverses", kOneK, "fail=launch:1", "launch of CalcModularInversesM31", false},
    {"launch_of_the_class_setup", kOneK, "fail=launch:2", "launch of CalcBitToClearM31", false},
    {"launch_of_the_sieve", kOneK, "fail=launch:3", "launch of SegSieve", false},
    {"launch_of_the_tail_clearing", kOneK, "fail=launch:4", "launch of ClrSieve", false},
    {"launch_of_the_kernel", kOneK, "fail=launch:5", "launch of dravik_barrett89_M31gs", false},
    {"launch_of_the_kernel_with_a_sample", kBitLevel, "fail=launch:5", "launch of dravik_barrett89_M31gs", false},
    {"sync_after_the_inverses", kOneK, "fail=sync:1", "synchronize() after CalcModularInversesM31", false},
    {"sync_after_the_sieve", kOneK, "fail=sync:3", "synchronize() after SegSieve", false},
    {"sync_after_the_kernel", kOneK, "fail=sync:5", "synchronize() after dravik_barrett89_M31gs", false},
    {"sync_after_the_kernel_with_a_sample", kBitLevel, "fail=sync:5", "synchronize() after dravik_barrett89_M31gs", false},
    {"copy_of_the_sieve_bits", kOneK, "fail=copy:3", "memcpy_to_host(d_bitarray)", false},
    {"copy_of_the_sample", kBitLevel, "fail=copy:4", "memcpy_to_host(sample of d_RES)", false},
    {"copy_of_the_results", kOneK, "fail=copy:5", "memcpy_to_host(d_RES)", false},
    {"fill_of_the_count", kOneK, "fail=memset:1", "memset(d_RES)", false},
    // The next class (its copies: the sieve bits, the sample, then the result buffer).
    {"next_class_launch", kOneKPerClass, "fail=launch:6", "launch of CalcBitToClearM31", true},
    {"next_class_sync", kOneKPerClass, "fail=sync:6", "synchronize() after CalcBitToClearM31", true},
    {"next_class_fill", kOneKPerClass, "fail=memset:2", "memset(d_RES)", true},
    {"next_class_copy_of_the_results", kOneKPerClass, "fail=copy:8", "memcpy_to_host(d_RES)", true},
};

/// The last finished class of a checkpoint file ("... 0.26: <class> <factors> <CRC>").
int checkpoint_class(const std::string& ckp) {
  const size_t colon = ckp.find(": ");
  return colon == std::string::npos ? -1 : std::atoi(ckp.c_str() + colon + 2);
}

class DeviceErrorTest : public ::testing::TestWithParam<ErrorCase> {};
TEST_P(DeviceErrorTest, IsReportedWhereItHappensAndTheClassWritesNothing) {
  const ErrorCase& c = GetParam();
  e2e::Sandbox box;
  box.write({{"zarn.ini", kIni}, {"worktodo.txt", c.work}, {"results.txt", kEarlierResults}});
  e2e::RunOptions opt;
  opt.env = {{"ZARN_HOST_THREADS", "2"}, {"ZARN_DEVICE_SEAM", c.seam}};
  opt.timeout_s = 60;
  const e2e::Result r = box.run({}, opt);
  const std::string error = std::string("ERROR: ") + c.message + (std::string(c.seam).rfind("fail=launch", 0) == 0 ? kBadConfig : kLaunchFailure);
  EXPECT_EQ(r.status, 1) << r.out;
  // The error is the last line: nothing else is tried or reported after it.
  ASSERT_GE(r.out.size(), error.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - error.size()), error) << r.out;
  EXPECT_EQ(e2e::count_of(r.out, "ERROR"), 1u) << r.out;
  EXPECT_EQ(box.read("worktodo.txt"), c.work);
  if (c.after_the_factor_class) {
    // The factor class reported its factor and wrote its checkpoint (a factor makes one due).
    EXPECT_EQ(box.read("results.txt"), std::string(kEarlierResults) + kFactorResult);
    EXPECT_EQ(checkpoint_class(box.read("M31.ckp")), 0) << box.read("M31.ckp");
  } else {
    EXPECT_EQ(box.read("results.txt"), kEarlierResults);
    EXPECT_FALSE(box.exists("M31.ckp")) << box.read("M31.ckp");
  }
}
INSTANTIATE_TEST_SUITE_P(DeviceErrors, DeviceErrorTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused set-up call that the run can do without (the blocking synchronisation flag) is
// reported where it arises and its error cleared: the run goes on and finds the factor, and no
// later check reports the stale error as its own.
TEST(DeviceErrors, RefusedDeviceFlagsAreReportedAndLeaveNoStaleError) {
  e2e::Sandbox box;
  box.write({{"zarn.ini", kIni}, {"worktodo.txt", kOneK}, {"results.txt", kEarlierResults}});
  e2e::RunOptions opt;
  opt.env = {{"ZARN_HOST_THREADS", "2"}, {"ZARN_DEVICE_SEAM", "fail=set_device_flags"}};
  opt.timeout_s = 60;
  const e2e::Result r = box.run({}, opt);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(e2e::has(r.out, "WARNING: cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync) failed: invalid argument\n"))
      << r.out;
  EXPECT_FALSE(e2e::has(r.out, "cudaGetLastError")) << r.out;
  EXPECT_EQ(box.read("results.txt").substr(0, std::string(kEarlierResults).size()), kEarlierResults);
  EXPECT_TRUE(e2e::has(box.read("results.txt"), "MM31 has a factor: 87054709261955177")) << box.read("results.txt");
}

// The trial-factoring blocks are bound by shared memory: 2 bytes a sieve bit, the frame's 1 KB
// and the device's reserve of 1 KB a block from 8.0 on, of 64 KB (7.5), 100 KB (8.9) or 228 KB
// (9.0) per multiprocessor (12.0 as 8.6). Start-up warns where one block fits.
TEST(Occupancy, OneBlockPerMultiprocessorIsWarned) {
  ZARN_SKIP_IN_OPENCL_BUILD(ZARN_HOST_REPORT_REASON);
  struct Case {
    const char* cc;
    int size_k;
    bool warned;
  };
  const Case cases[] = {{"8.9", 8, false}, {"8.9", 16, false}, {"8.9", 32, true}, {"12.0", 32, true},
                        {"7.5", 8, false}, {"7.5", 16, true},  {"9.0", 32, false}, {"9.0", 64, true}};
  for (const Case& c : cases) {
    e2e::Sandbox box;
    box.write({{"zarn.ini", "GPUSieveProcessSize=" + std::to_string(c.size_k) + "\n"}, {"worktodo.txt", ""}});
    e2e::RunOptions opt;
    opt.env = {{"ZARN_HOST_THREADS", "2"}, {"ZARN_DEVICE_SEAM", std::string("cc=") + c.cc}};
    opt.timeout_s = 60;
    const e2e::Result r = box.run({}, opt);
    const std::string warning =
        "WARNING: room for one block per multiprocessor at GPUSieveProcessSize=" + std::to_string(c.size_k) + " (";
    EXPECT_EQ(r.status, 0) << c.cc << " " << c.size_k << "\n" << r.out;
    EXPECT_EQ(e2e::has(r.out, warning), c.warned) << c.cc << " " << c.size_k << "\n" << r.out;
  }
}

struct RuntimeCase {
  const char* runtime;
  const char* reported;
  bool accepted;
};
const RuntimeCase kRuntimeCases[] = {
    {"4020", "4.20", true},  {"4030", "4.30", true},   {"4990", "4.90", true},  {"4010", "4.10", false},
    {"4000", "4.0", false},  {"5000", "5.0", false},   {"5020", "5.20", false}, {"3020", "3.20", false},
};

TEST(RuntimeVersion, NewerMinorVersionOfTheSameMajorIsAccepted) {
  ZARN_SKIP_IN_OPENCL_BUILD(ZARN_HOST_REPORT_REASON);
  for (const RuntimeCase& c : kRuntimeCases) {
    e2e::Sandbox box;
    box.write({{"zarn.ini", kIni}, {"worktodo.txt", ""}});
    e2e::RunOptions opt;
    opt.env = {{"ZARN_HOST_THREADS", "2"}, {"ZARN_DEVICE_SEAM", std::string("runtime=") + c.runtime}};
    opt.timeout_s = 60;
    const e2e::Result r = box.run({}, opt);
    const std::string version_line = std::string("  CUDA runtime version      ") + c.reported + "\n";
    const char refused[] = "ERROR: CUDA runtime version must match the CUDA toolkit version used during compile!\n";
    EXPECT_TRUE(e2e::has(r.out, version_line)) << c.runtime << "\n" << r.out;
    EXPECT_EQ(r.status, c.accepted ? 0 : 1) << c.runtime << "\n" << r.out;
    EXPECT_EQ(e2e::has(r.out, refused), !c.accepted) << c.runtime << "\n" << r.out;
    EXPECT_EQ(e2e::has(r.out, "\nCUDA device info\n"), c.accepted) << c.runtime << "\n" << r.out;
  }
}

}  // namespace
