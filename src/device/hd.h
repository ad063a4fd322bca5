// Where code runs. This is the only header that looks at the compiler: under a plain C++
// compiler every macro expands to host-only code, under nvcc to __host__ __device__ code.
#pragma once

#include "common/constants.h"  // ZARN_THREADS_PER_BLOCK

// ZARN_OPENCL_DEVICE is 1 while clang compiles the kernels as C++ for OpenCL
// (device/opencl_kernels.clcpp); ZARN_OPENCL_BACKEND is defined in the host build whose
// device layer is OpenCL (CMake option ZARN_ENABLE_OPENCL).
#if defined(__OPENCL_CPP_VERSION__)
#define ZARN_OPENCL_DEVICE 1
#else
#define ZARN_OPENCL_DEVICE 0
#endif
// A table of constants inside a kernel function: in OpenCL's constant address space, which
// clang would otherwise reach from the global one by a cast that SPIR-V does not allow.
#if ZARN_OPENCL_DEVICE
#define ZARN_CONSTANT_TABLE __constant
#else
#define ZARN_CONSTANT_TABLE
#endif

#if defined(__CUDACC__)
#define ZARN_HD __host__ __device__
#define ZARN_DEVICE __device__
#define ZARN_INLINE __forceinline__
#define ZARN_CUDA_BUILD 1
#else
#define ZARN_HD
#define ZARN_DEVICE
#define ZARN_INLINE inline __attribute__((always_inline))
#define ZARN_CUDA_BUILD 0
#endif

// ZARN_EMULATION is 1 in the build that runs the GPU kernels on the host's CPU (CMake option
// ZARN_CUDA_EMULATION): the host backend's API with an emulated block of one flow of control
// per thread (device/emulation.h). ZARN_GPU_KERNELS is 1 where the GPU kernel path runs: the
// CUDA build, the emulation and the OpenCL build (its host code and its kernels).
#if defined(ZARN_CUDA_EMULATION) && !defined(__CUDACC__)
#define ZARN_EMULATION 1
#else
#define ZARN_EMULATION 0
#endif
#if ZARN_CUDA_BUILD || ZARN_EMULATION || ZARN_OPENCL_DEVICE || defined(ZARN_OPENCL_BACKEND)
#define ZARN_GPU_KERNELS 1
#else
#define ZARN_GPU_KERNELS 0
#endif

// ZARN_DEVICE_PASS is 1 only while nvcc compiles device code.
#if defined(__CUDA_ARCH__)
#define ZARN_DEVICE_PASS 1
#else
#define ZARN_DEVICE_PASS 0
#endif

#define ZARN_PRAGMA(x) _Pragma(#x)
#if defined(__CUDA_ARCH__) || defined(__clang__)
#define ZARN_UNROLL ZARN_PRAGMA(unroll)
#elif defined(__GNUC__) && !defined(__CUDACC__)
#define ZARN_UNROLL ZARN_PRAGMA(GCC unroll 16)  // nvcc's host pass warns on this pragma
#else
#define ZARN_UNROLL
#endif

#if defined(ZARN_ENABLE_ASSERT) && !ZARN_DEVICE_PASS && !ZARN_OPENCL_DEVICE
#include <cassert>
#define ZARN_ASSERT(x) assert(x)
#else
#define ZARN_ASSERT(x) ((void)0)
#endif
