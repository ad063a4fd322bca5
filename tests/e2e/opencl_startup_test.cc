// The OpenCL build's start-up through the real binary: the report names the platform and the
// device, and a missing driver, a device number beyond the list and a failed allocation each
// end zarn with status 1 and its own error line. (Built in the OpenCL build only.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

using e2e::has;

struct StartupCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  int status;
  std::vector<const char*> lines;  // texts the output must hold
};
void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

const StartupCase kCases[] = {
    {"report_names_platform_and_device", {"-st"}, {}, 0,
     {"\nOpenCL device info\n", "  platform                  ", "  device                    0 of ",
      "  maximum threads per block ", "self-test: 37 of 37 passed\n"}},
    {"device_beyond_the_list", {"-st", "-d", "7"}, {}, 1, {"ERROR: there is no OpenCL device 7: "}},
    // The ICD loader finds no driver in an empty vendors folder.
    {"no_driver", {"-st"}, {{"OCL_ICD_VENDORS", "/nonexistent"}}, 1,
     {"ERROR: no OpenCL device found (an OpenCL driver and its ICD file must be installed)\n"}},
    {"result_buffer_not_allocated", {"-st"}, {{"ZARN_DEVICE_SEAM", "fail=malloc:1"}}, 1,
     {"ERROR: cudaMalloc(d_RES) failed\n", "returned 2: out of memory\n"}},
};

class OpenclStartupTest : public ::testing::TestWithParam<StartupCase> {};

TEST_P(OpenclStartupTest, ReportsTheDeviceOrItsOwnError) {
  const StartupCase& c = GetParam();
  e2e::RunOptions opt;
  opt.unset = {"ZARN_DEVICE_SEAM", "ZARN_DISK_SEAM"};
  opt.env = c.env;
  opt.timeout_s = 120;
  const e2e::RunAll r = e2e::run_zarn({}, c.args, opt);
  EXPECT_EQ(r.result.status, c.status) << r.result.out;
  for (const char* line : c.lines) EXPECT_TRUE(has(r.result.out, line)) << line << "\n" << r.result.out;
}

INSTANTIATE_TEST_SUITE_P(Opencl, OpenclStartupTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
