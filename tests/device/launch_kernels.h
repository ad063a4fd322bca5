// Kernels of the launch tests, portable: the host backend runs them, and the OpenCL build
// compiles them into a program of the tests' own (launch_kernels.clcpp).
#pragma once

#include <cstdint>

#include "device/hd.h"
#include "device/kernel_name.h"
#include "device/primitives.h"

namespace launch_test {

struct PhaseShared {
  uint32_t v[256];
};

/// Phase 1 writes v[t] = t + block; phase 2 reads the value of the mirrored thread, which only
/// holds the right value when phase 1 finished for every thread before phase 2 began.
struct MirrorKernel {
  using Shared = PhaseShared;
  template <class Block>
  ZARN_HD void operator()(Block& blk, uint32_t* out) const {
    auto& sh = blk.template shared<PhaseShared>();
    const unsigned b = blk.block_idx();
    blk.each_thread([&](unsigned t) { sh.v[t] = t + b; });
    blk.sync();
    blk.each_thread([&](unsigned t) { out[b * 256 + t] = sh.v[255 - t]; });
  }
};

struct IncKernel {
  template <class Block>
  ZARN_HD void operator()(Block& blk, uint32_t* counter, uint32_t limit) const {
    blk.each_thread([&](unsigned) { device::atomic_inc(counter, limit); });
  }
};

}  // namespace launch_test

ZARN_KERNEL_NAME(launch_test::MirrorKernel, "MirrorKernel");
ZARN_KERNEL_NAME(launch_test::IncKernel, "IncKernel");
