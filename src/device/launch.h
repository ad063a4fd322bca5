// Kernel launches. A kernel is a functor type K with
//   template <class Block> ZARN_HD void operator()(Block&, Args...) const;
// and launch<K>(grid, args...) runs it over the grid: on the host backend its blocks are
// spread over the worker threads, in the CUDA build it is launched as a __global__ function.
// A refused configuration skips the launch; the error reaches the caller only through
// get_last_error(). A launch runs asynchronously as far as the caller may assume: call
// synchronize() before reading its results.
#pragma once

#include <cstddef>

#include "device/block.h"
#include "device/device.h"
#include "device/hd.h"

namespace device {

#if ZARN_CUDA_BUILD

/// Two blocks per multiprocessor at least: ptxas keeps every kernel within 128 registers per
/// thread (64K registers / (2 * 256 threads)); tools/cuda_resources.py checks what it uses.
constexpr int MIN_BLOCKS_PER_MULTIPROCESSOR = 2;

template <class K, class... A>
__global__ void __launch_bounds__(ZARN_THREADS_PER_BLOCK, MIN_BLOCKS_PER_MULTIPROCESSOR)
    global_entry(A... args) {
  CudaBlock blk;
  K{}(blk, args...);
}

template <class K, class... A>
void launch(Grid grid, A... args) {
  global_entry<K, A...><<<grid.blocks, grid.threads, grid.shared_bytes>>>(args...);
}

#else

/// Body of one block; ctx is the caller's closure.
using BlockFn = void (*)(HostBlock& blk, const void* ctx);
/// Runs the grid on the worker pool (device_host.cc). Returns once every block has run.
void host_launch(Grid grid, BlockFn fn, const void* ctx);

template <class K, class... A>
void launch(Grid grid, A... args) {
  auto closure = [=](HostBlock& blk) { K{}(blk, args...); };
  using Closure = decltype(closure);
  host_launch(
      grid, [](HostBlock& blk, const void* ctx) { (*static_cast<const Closure*>(ctx))(blk); },
      &closure);
}

#endif

}  // namespace device
