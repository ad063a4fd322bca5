// How the OpenCL program reaches a device. The binary holds the kernels twice, from one
// compilation: as SPIR 1.2 bitcode (clCreateProgramWithBinary, "-x spir") for drivers that
// list cl_khr_spir, and as SPIR-V 1.0 (clCreateProgramWithIL) for drivers that take an
// intermediate language. The choice reads only what the device reports, so it is plain code
// that every build compiles and tests.
#pragma once

#include <string>

namespace device {

enum class OpenclIntake { SPIRV, SPIR, NONE };

/// SPIR-V when the device reports a SPIR-V version (il_versions: CL_DEVICE_IL_VERSION, such as
/// "SPIR-V_1.0 SPIR-V_1.1") or lists cl_khr_il_program among its extensions (a space-separated
/// list, CL_DEVICE_EXTENSIONS); else SPIR when it lists cl_khr_spir; else NONE. Extensions are
/// whole names: cl_khr_spirv_linkonce_odr is not cl_khr_spir.
OpenclIntake choose_intake(const std::string& il_versions, const std::string& extensions);

/// True when the space-separated list holds the name as one of its items.
bool lists_name(const std::string& list, const std::string& name);

/// For the start-up report: "SPIR-V 1.0 (clCreateProgramWithIL)", "SPIR 1.2 bitcode
/// (clCreateProgramWithBinary)", "none".
const char* intake_text(OpenclIntake intake);

}  // namespace device
