// How the OpenCL program reaches a device, from what the device reports: SPIR-V where it takes
// an intermediate language, SPIR where it lists cl_khr_spir, none otherwise. Extensions are
// matched as whole names. (Plain code: every build runs this.)
#include <gtest/gtest.h>

#include <string>

#include "device/opencl_program.h"

namespace {

using device::OpenclIntake;

struct IntakeCase {
  const char* name;
  const char* il_versions;  // CL_DEVICE_IL_VERSION
  const char* extensions;   // CL_DEVICE_EXTENSIONS
  OpenclIntake want;
};
void PrintTo(const IntakeCase& c, std::ostream* os) { *os << c.name; }

const IntakeCase kCases[] = {
    // PoCL 3.1 as Debian builds it: SPIR only, no IL version.
    {"spir_only", "", "cl_khr_byte_addressable_store cl_khr_global_int32_base_atomics cl_khr_spir cl_khr_fp64",
     OpenclIntake::SPIR},
    {"spir_first_and_last", "", "cl_khr_spir", OpenclIntake::SPIR},
    {"il_version_alone", "SPIR-V_1.0 SPIR-V_1.1 SPIR-V_1.2", "cl_khr_fp64", OpenclIntake::SPIRV},
    {"newer_il_version_alone", "SPIR-V_1.5", "", OpenclIntake::SPIRV},
    {"il_extension_alone", "", "cl_khr_fp64 cl_khr_il_program", OpenclIntake::SPIRV},
    {"both_take_spirv", "SPIR-V_1.2", "cl_khr_spir cl_khr_il_program", OpenclIntake::SPIRV},
    {"no_intake", "", "cl_khr_fp64 cl_khr_global_int32_base_atomics", OpenclIntake::NONE},
    {"nothing_reported", "", "", OpenclIntake::NONE},
    // Names that begin like the ones that count are other extensions.
    {"spirv_extensions_are_not_spir", "", "cl_khr_spirv_linkonce_odr cl_khr_spirv_no_integer_wrap_decoration",
     OpenclIntake::NONE},
    {"longer_il_name", "", "cl_khr_il_program_extra", OpenclIntake::NONE},
    {"prefixed_spir_name", "", "xcl_khr_spir", OpenclIntake::NONE},
    {"other_il_only", "LLVM_IR_1.0", "", OpenclIntake::NONE},
    {"spirv_without_version", "SPIR-V_", "", OpenclIntake::NONE},
    {"extra_spaces", "  SPIR-V_1.0  ", "  cl_khr_spir  ", OpenclIntake::SPIRV},
};

class IntakeTest : public ::testing::TestWithParam<IntakeCase> {};

TEST_P(IntakeTest, ChoosesFromWhatTheDeviceReports) {
  const IntakeCase& c = GetParam();
  EXPECT_EQ(device::choose_intake(c.il_versions, c.extensions), c.want);
}

INSTANTIATE_TEST_SUITE_P(Opencl, IntakeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IntakeText, NamesTheCallEachFormIsLoadedWith) {
  EXPECT_STREQ(device::intake_text(OpenclIntake::SPIRV), "SPIR-V 1.0 (clCreateProgramWithIL)");
  EXPECT_STREQ(device::intake_text(OpenclIntake::SPIR), "SPIR 1.2 bitcode (clCreateProgramWithBinary)");
  EXPECT_STREQ(device::intake_text(OpenclIntake::NONE), "none");
}

}  // namespace
