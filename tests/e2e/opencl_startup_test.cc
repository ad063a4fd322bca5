// The OpenCL build's start-up through the real binary: the report names the platform, the
// device and the form the kernels are loaded in (PoCL takes SPIR, and the self-test passing
// shows that path runs); a missing driver, a device number beyond the list, a failed
// allocation, and a device that reports (through the seam) no way to load the kernels, too
// small a work-group or local memory, or a kernel's work-group limit below 256, each end zarn
// with status 1 and its own error line. (Built in the OpenCL build only.)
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
  int status;                      // -1: either (the driver decides)
  std::vector<const char*> lines;  // texts the output must hold
};
void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

const StartupCase kCases[] = {
    {"report_names_platform_and_device", {"-st"}, {}, 0,
     {"\nOpenCL device info\n", "  platform                  ", "  device                    0 of ",
      "  kernels loaded as         SPIR 1.2 bitcode (clCreateProgramWithBinary)\n", "  maximum threads per block ",
      "self-test: 37 of 37 passed\n"}},
    // A device that reports a SPIR-V version gets the SPIR-V; whether PoCL takes it depends on
    // how it was built (Debian's 3.1 has no SPIR-V intake and refuses it).
    {"spirv_where_an_il_version_is_reported", {"-st"}, {{"ZARN_DEVICE_SEAM", "il=SPIR-V_1.0"}}, -1,
     {"  kernels loaded as         SPIR-V 1.0 (clCreateProgramWithIL)\n"}},
    {"no_intake", {"-st"}, {{"ZARN_DEVICE_SEAM", "extensions=cl_khr_fp64 cl_khr_global_int32_base_atomics"}}, 1,
     {"  kernels loaded as         none\n",
      ") lacks an intake for zarn's kernels: it takes neither SPIR-V (an IL version or cl_khr_il_program) nor SPIR "
      "(cl_khr_spir)\n"}},
    {"work_group_below_the_kernels", {"-st"}, {{"ZARN_DEVICE_SEAM", "work_group=128"}}, 1,
     {") runs work-groups of at most 128 work-items, zarn's kernels need 256\n"}},
    // The trial-factoring launch of GPUSieveProcessSize=8 (the default) holds 2 bytes per sieve
    // bit of its 8192 and 4 per work-item: 17408 bytes.
    {"local_memory_below_the_launch", {"-st"}, {{"ZARN_DEVICE_SEAM", "local_mem=16384"}}, 1,
     {"  local memory              16384 bytes\n",
      "ERROR: GPUSieveProcessSize=8 needs 17408 bytes of shared memory per block, more than the 16384 bytes this "
      "device allows\n"}},
    {"kernel_work_group_below_256", {"-st"}, {{"ZARN_DEVICE_SEAM", "kernel_work_group=128"}}, 1,
     {"device error -54: this device runs kernel tf_", " in work-groups of at most 128 work-items, zarn's kernels need 256\n",
      "self-test: 0 of 37 passed\n"}},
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
  if (c.status >= 0) {
    EXPECT_EQ(r.result.status, c.status) << r.result.out;
  }
  for (const char* line : c.lines) EXPECT_TRUE(has(r.result.out, line)) << line << "\n" << r.result.out;
}

INSTANTIATE_TEST_SUITE_P(Opencl, OpenclStartupTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The SPIR-V built into zarn, translated back to SPIR bitcode and loaded by PoCL in place of
// the SPIR made by clang: its kernels pass the self-test, so the SPIR-V holds the kernels
// whole although no driver here takes SPIR-V itself.
TEST(OpenclSpirv, RoundTrippedKernelsPassTheSelfTest) {
  e2e::RunOptions opt;
  opt.unset = {"ZARN_DEVICE_SEAM", "ZARN_DISK_SEAM"};
  opt.program = ZARN_SPIRV_ROUNDTRIP_BINARY;
  opt.timeout_s = 300;
  const e2e::RunAll r = e2e::run_zarn({}, {"-st"}, opt);
  EXPECT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_TRUE(has(r.result.out, "  kernels loaded as         SPIR 1.2 bitcode (clCreateProgramWithBinary)\n")) << r.result.out;
  EXPECT_TRUE(has(r.result.out, "self-test: 37 of 37 passed\n")) << r.result.out;
}

}  // namespace
