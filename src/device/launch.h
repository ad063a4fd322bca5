// Kernel launches. A kernel is a functor type K with
//   template <class Block> ZARN_HD void operator()(Block&, Args...) const;
// and launch<K>(grid, args...) runs it over the grid: on the host backend its blocks are
// spread over the worker threads, in the CUDA build it is launched as a __global__ function.
// A kernel that uses static shared memory names its one static shared type (`using Shared =
// FrameShared;`): its size is the kernel's static shared bytes, which the launch limits count,
// and blk.shared<T>() of a bigger T stops the program on the host.
//
// A refused configuration skips the launch; the error reaches the caller only through
// get_last_error(), which the caller asks right after the launch. A launch runs
// asynchronously as far as the caller may assume: call synchronize() before reading its
// results. Dynamic shared memory above DEFAULT_SHARED_BYTES less the static bytes needs the
// kernel to opt in first: set_max_dynamic_shared<K, Args...>(bytes), with the argument types
// exactly as launch<K> deduces them.
#pragma once

#include <cstddef>
#include <type_traits>

#include "device/block.h"
#include "device/device.h"
#include "device/hd.h"
#include "device/launch_limits.h"
#if ZARN_EMULATION
#include <cstring>
#include <typeinfo>
#include <vector>

#include "device/emulation.h"
#endif

namespace device {

template <class K, class = void>
struct StaticShared {
  static constexpr size_t bytes = 0;
};
template <class K>
struct StaticShared<K, std::void_t<typename K::Shared>> {
  static constexpr size_t bytes = sizeof(typename K::Shared);
};
/// The static shared bytes of kernel K: sizeof(K::Shared), or 0 when K names none.
template <class K>
constexpr size_t static_shared_bytes = StaticShared<K>::bytes;

#if ZARN_CUDA_BUILD

/// Two blocks per multiprocessor at least, as far as registers go: ptxas keeps every kernel
/// within 128 registers per thread (64K registers / (2 * 256 threads)); tools/cuda_resources.py
/// checks what it uses. How many trial-factoring blocks fit is set by their shared memory
/// (GPUSieveProcessSize): the resource check's occupancy table, and start-up's warning at one.
constexpr int MIN_BLOCKS_PER_MULTIPROCESSOR = 2;

template <class K, class... A>
__global__ void __launch_bounds__(ZARN_THREADS_PER_BLOCK, MIN_BLOCKS_PER_MULTIPROCESSOR)
    global_entry(A... args) {
  CudaBlock<static_shared_bytes<K>> blk;
  K{}(blk, args...);
}

template <class K, class... A>
void launch(Grid grid, A... args) {
  global_entry<K, A...><<<grid.blocks, grid.threads, grid.shared_bytes>>>(args...);
}

template <class K, class... A>
int set_max_dynamic_shared(size_t bytes) {
  return cudaFuncSetAttribute(global_entry<K, A...>, cudaFuncAttributeMaxDynamicSharedMemorySize,
                              static_cast<int>(bytes));
}

#else

/// Body of one block; ctx is the caller's closure.
using BlockFn = void (*)(HostBlock& blk, const void* ctx);

/// What a launch knows of its kernel: the static shared bytes and the maximum dynamic size.
struct KernelShared {
  size_t static_bytes;
  size_t max_dynamic;
};

/// Runs the grid on the worker pool (device_host.cc) when check_launch accepts it for the
/// device the backend reports; else records the error. Returns once every block has run.
void host_launch(Grid grid, const KernelShared& kernel, BlockFn fn, const void* ctx);

/// check_max_dynamic for the device the backend reports; records a refusal as the last error.
int host_check_max_dynamic(size_t static_bytes, size_t bytes);

/// The maximum dynamic size of kernel K launched with arguments A..., as on the device.
template <class K, class... A>
struct HostKernel {
  static inline size_t max_dynamic = default_max_dynamic(static_shared_bytes<K>);
};

#if ZARN_EMULATION
// The emulation takes the host backend's launch (its checks, its workers); each block the
// pool hands out runs as an emulated block of grid.threads threads.
template <class K, class... A>
void launch(Grid grid, A... args) {
  static_assert(static_shared_bytes<K> <= HostBlock::STATIC_SHARED_BYTES, "static shared memory exceeds the block limit");
  auto closure = [=](EmuBlock& blk) { K{}(blk, args...); };
  using Closure = decltype(closure);
  auto run = [&] {
    host_launch(
        grid, KernelShared{static_shared_bytes<K>, HostKernel<K, A...>::max_dynamic},
        [](HostBlock& blk, const void* ctx) {
          emu::run_block(
              blk, [](EmuBlock& t, const void* c) { (*static_cast<const Closure*>(c))(t); }, ctx);
        },
        &closure);
  };
  if (!emu::launch_observer) return run();
  const std::vector<std::vector<uint8_t>> bytes = {emu::bytes_of(args)...};
  const emu::LaunchView view{typeid(K).name(), grid.blocks, grid.threads, grid.shared_bytes, &bytes};
  emu::launch_observer(view, [](const void* c) { (*static_cast<const decltype(run)*>(c))(); }, &run);
}
#else
template <class K, class... A>
void launch(Grid grid, A... args) {
  static_assert(static_shared_bytes<K> <= HostBlock::STATIC_SHARED_BYTES, "static shared memory exceeds the block limit");
  auto closure = [=](HostBlock& blk) { K{}(blk, args...); };
  using Closure = decltype(closure);
  host_launch(
      grid, KernelShared{static_shared_bytes<K>, HostKernel<K, A...>::max_dynamic},
      [](HostBlock& blk, const void* ctx) { (*static_cast<const Closure*>(ctx))(blk); }, &closure);
}
#endif

template <class K, class... A>
int set_max_dynamic_shared(size_t bytes) {
  const int err = host_check_max_dynamic(static_shared_bytes<K>, bytes);
  if (err == SUCCESS) HostKernel<K, A...>::max_dynamic = bytes;
  return err;
}

#endif

}  // namespace device
