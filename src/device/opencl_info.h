// What the OpenCL backend (device_opencl.cc) tells the start-up report: the platform and the
// device that -d selects, and OpenCL's names of its error codes.
#pragma once

#include <cstddef>
#include <string>

namespace device {

struct OpenclInfo {
  int devices = 0;               // OpenCL devices over all platforms
  std::string platform;          // of the selected device: its platform's name and version
  std::string platform_version;
  std::string device;            // the device's name, OpenCL version and driver version
  std::string device_version;
  std::string driver;
  std::string missing;           // what the kernels need and the device lacks, as a clause; empty when none
  std::string build_log;         // the program's build log after a failed build
  std::string intake;            // how the kernels reach it (opencl_program.h's intake_text)
  size_t work_group = 0;         // work-items per work-group it allows
};

/// The platform and device of device number dev (its counts only when there is none).
OpenclInfo opencl_info(int dev);

/// OpenCL's name of an error code ("CL_OUT_OF_RESOURCES"), "unknown error" for another code.
const char* opencl_error_name(int code);

}  // namespace device
