// Tests whose subject the OpenCL build does not have (the host backend's own report and its
// seam playing a CUDA runtime or device, kernels written for the host alone) skip there,
// saying why; every other build runs them.
#pragma once

#include <gtest/gtest.h>

#if defined(ZARN_OPENCL_BACKEND)
#define ZARN_SKIP_IN_OPENCL_BUILD(why) GTEST_SKIP() << "not in the OpenCL build: " << (why)
#else
#define ZARN_SKIP_IN_OPENCL_BUILD(why) static_cast<void>(0)
#endif

/// The reasons, each worded once.
#define ZARN_HOST_REPORT_REASON                                                                  \
  "the host backend's start-up report and its seam playing a CUDA runtime or device "          \
  "(ZARN_DEVICE_SEAM runtime=, driver=, cc=, threads=); the OpenCL start-up, its report, errors " \
  "and limits are tested in tests/e2e/opencl_startup_test.cc"
#define ZARN_HOST_KERNEL_REASON \
  "a kernel of the test's own for the host backend, no entry of the OpenCL program"
