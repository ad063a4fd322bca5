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
#if ZARN_EMULATION
#include "device/emulation.h"
#endif

namespace device {

#if ZARN_CUDA_BUILD

template <class K, class... A>
__global__ void __launch_bounds__(ZARN_THREADS_PER_BLOCK) global_entry(A... args) {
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

#if ZARN_EMULATION
// The emulation takes the host backend's launch (its checks, its workers); each block the
// pool hands out runs as an emulated block of grid.threads threads.
template <class K, class... A>
void launch(Grid grid, A... args) {
  auto closure = [=](EmuBlock& blk) { K{}(blk, args...); };
  using Closure = decltype(closure);
  host_launch(
      grid,
      [](HostBlock& blk, const void* ctx) {
        emu::run_block(
            blk, [](EmuBlock& t, const void* c) { (*static_cast<const Closure*>(c))(t); }, ctx);
      },
      &closure);
}
#else
template <class K, class... A>
void launch(Grid grid, A... args) {
  auto closure = [=](HostBlock& blk) { K{}(blk, args...); };
  using Closure = decltype(closure);
  host_launch(
      grid, [](HostBlock& blk, const void* ctx) { (*static_cast<const Closure*>(ctx))(blk); },
      &closure);
}
#endif

#endif

}  // namespace device
