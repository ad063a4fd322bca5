// The kernels' self-test ("-st", "--selftest") through the real binary: every kernel passes on
// this backend without zarn.ini or a work file, no file is written or changed, and a device
// fault makes the kernel it hits fail and the program end with status 1.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "opencl_skip.h"

namespace {

using e2e::count_of;
using e2e::has;

e2e::RunOptions options(const char* seam) {
  e2e::RunOptions opt;
  opt.unset = {"ZARN_DEVICE_SEAM", "ZARN_DISK_SEAM"};
  opt.env = {{"ZARN_HOST_THREADS", "2"}};
  if (seam) opt.env.push_back({"ZARN_DEVICE_SEAM", seam});
  opt.timeout_s = 120;
  return opt;
}

/// Lines of text that start with prefix.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    pos = end + 1;
  }
  return out;
}

struct SelftestCase {
  const char* name;
  std::vector<std::string> args;
  const char* seam;
  int status;
  int kernels_passed;   // -1: the self-test does not run
  const char* failed;   // the kernel whose line says FAILED, or nullptr
  const char* message;  // a line the output must hold, or nullptr
};
void PrintTo(const SelftestCase& c, std::ostream* os) { *os << c.name; }

const SelftestCase kCases[] = {
    {"all_pass", {"-st"}, nullptr, 0, 37, nullptr, nullptr},
    {"long_option_on_device_0", {"-d", "0", "--selftest", "-v", "0"}, nullptr, 0, 37, nullptr, nullptr},
    {"cases_listed_at_verbosity_2", {"-st", "-v", "2"}, nullptr, 0, 37, nullptr,
     "    n=36 k=25709319373 bit_min=70 (known factor): ok\n"},
    // The seam counts kernel launches: the first case of the first kernel, the last of the last.
    {"first_launch_fails", {"-st"}, "fail=launch:1", 1, 36, "dravik_barrett89_M31gs",
     "    k=20269004 bit_min=56 (known factor): device error 9: invalid configuration argument\n"},
    {"last_launch_fails", {"-st"}, "fail=launch:238", 1, 36, "dravik_barrett188_F128_159gs", nullptr},
    // d_RES is the first allocation, the self-test's bit array the second.
    {"bit_array_not_allocated", {"-st"}, "fail=malloc:2", 1, -1, nullptr,
     "ERROR: cudaMalloc(bit array) failed\n"},
    {"other_device_refused", {"-st", "-d", "1"}, nullptr, 1, -1, nullptr, "ERROR: cudaSetDevice(1) failed: there is 1 device, number 0\n"},
    // A refused device flag is reported where it arises; no launch check takes its error after.
    {"device_flags_refused", {"-st"}, "fail=set_device_flags", 0, 37, nullptr,
     "WARNING: cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync) failed: invalid argument\n"},
};

class SelftestTest : public ::testing::TestWithParam<SelftestCase> {};

TEST_P(SelftestTest, ReportsEveryKernelAndEndsWithItsVerdict) {
  const SelftestCase& c = GetParam();
  if (std::string(c.name) == "other_device_refused")
    ZARN_SKIP_IN_OPENCL_BUILD("the CUDA build's words for a device beyond the list; the OpenCL build's are tested "
                              "in tests/e2e/opencl_startup_test.cc");
  // A zarn.ini and a work file that the self-test must neither read nor change.
  const std::map<std::string, std::string> files = {{"zarn.ini", "GPUSieveSize=x\n"},
                                                    {"worktodo.txt", "MMFactor=31,56,57\n"}};
  const e2e::RunAll r = e2e::run_zarn(files, c.args, options(c.seam));
  EXPECT_EQ(r.result.status, c.status) << r.result.out;
  EXPECT_EQ(r.result.err, "");
  EXPECT_EQ(r.files_after, files) << "the self-test writes no file";
  EXPECT_FALSE(has(r.result.out, "GPUSieveSize")) << r.result.out;
  if (c.message) {
    EXPECT_TRUE(has(r.result.out, c.message)) << r.result.out;
  }
  const std::vector<std::string> kernels = lines_starting(r.result.out, "dravik_barrett");
  if (c.kernels_passed < 0) {
    EXPECT_TRUE(kernels.empty()) << r.result.out;
    EXPECT_FALSE(has(r.result.out, "self-test:")) << r.result.out;
    return;
  }
  ASSERT_EQ(kernels.size(), 37u) << r.result.out;
  for (const std::string& line : kernels) {
    const bool failed = c.failed && line.compare(0, std::string(c.failed).size() + 1, std::string(c.failed) + " ") == 0;
    EXPECT_TRUE(line.size() > 6 && line.compare(line.size() - 6, 6, failed ? "FAILED" : "passed") == 0) << line;
    EXPECT_TRUE(has(line, " cases  ")) << line;
  }
  const std::string last = "\nself-test: " + std::to_string(c.kernels_passed) + " of 37 passed\n";
  ASSERT_GE(r.result.out.size(), last.size());
  EXPECT_EQ(r.result.out.substr(r.result.out.size() - last.size()), last) << "the last line";
  EXPECT_EQ(count_of(r.result.out, "self-test:"), 1u);
}

// -st2: the kernel lines, then the class of every known factor through the whole search, from
// the random offsets of a given seed; the line of each names its kernel, factor and class.
TEST(SelftestPath, EveryKnownFactorFoundThroughTheWholeSearch) {
  const std::map<std::string, std::string> files = {{"worktodo.txt", "MMFactor=31,56,57\n"}};
  e2e::RunOptions opt = options(nullptr);
  opt.env.push_back({"ZARN_SELFTEST_SEED", "5"});
  const e2e::RunAll r = e2e::run_zarn(files, {"-st2"}, opt);
  EXPECT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_EQ(r.files_after, files) << "the self-test writes no file";
  EXPECT_TRUE(has(r.result.out, "self-test path: random offsets from seed 5\n")) << r.result.out;
  EXPECT_EQ(lines_starting(r.result.out, "dravik_barrett").size(), 37u) << r.result.out;
  const std::vector<std::string> paths = lines_starting(r.result.out, "path ");
  ASSERT_EQ(paths.size(), 7u) << r.result.out;
  for (const char* what : {"MM31 k=20269004 bit_min=56", "MM31 k=56474845800 bit_min=67",
                           "MM31 k=41448832329225 bit_min=77", "n=36 k=25709319373 bit_min=70",
                           "n=33 k=5463561471303 bit_min=75", "n=39 k=1275438465 bit_min=69",
                           "n=54 k=21626655 bit_min=78"})
    EXPECT_TRUE(has(r.result.out, what)) << what;
  for (const std::string& line : paths)
    EXPECT_TRUE(has(line, "the known one among them  passed")) << line;
  EXPECT_TRUE(has(r.result.out, "\nself-test: 44 of 44 passed\n")) << r.result.out;
}

INSTANTIATE_TEST_SUITE_P(Selftest, SelftestTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
