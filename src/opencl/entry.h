// The entry of a kernel in an OpenCL program: a __kernel function, named as the kernel's
// KernelName says, that reads the arguments from their slots (device/kernel_args.h) and runs the
// kernel with an OclBlock over its work-group. Empty but for C++ for OpenCL.
#pragma once

#include "device/block.h"
#include "device/hd.h"
#include "device/kernel_args.h"
#include "device/kernel_name.h"

#if ZARN_OPENCL_DEVICE

namespace device {

template <class K>
void run_entry(__global const unsigned char* args, __local unsigned char* static_shared,
               __local unsigned char* dynamic) {
  OclBlock blk{static_shared, dynamic};
  call_with_slots<K>(blk, args, std::make_integer_sequence<unsigned, kernel_arity<K, OclBlock>()>{});
}

}  // namespace device

// Each entry takes the argument slots, the static and the dynamic local memory of its
// work-group; the host sets both local sizes at the launch. (Local memory declared in the
// entry itself would do for the static part, but a driver may keep such variables of C++
// names once per program instead of once per work-group.)
#define ZARN_OCL_KERNEL(NAME, ...)                                                              \
  __kernel void NAME(__global const unsigned char* args, __local unsigned char* static_shared, \
                     __local unsigned char* dynamic) {                                          \
    device::run_entry<__VA_ARGS__>(args, static_shared, dynamic);                              \
  }

#endif  // ZARN_OPENCL_DEVICE
