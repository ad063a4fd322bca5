// Kernel launches. A kernel is a functor type K with
//   template <class Block> ZARN_HD void operator()(Block&, Args...) const;
// and launch<K>(grid, args...) runs it over the grid: on the host backend its blocks are
// spread over the worker threads, in the CUDA build it is launched as a __global__ function.
// A kernel that uses static shared memory names its one static shared type (`using Shared =
// FrameShared;`): its size is the kernel's static shared bytes, which the launch limits count,
// and blk.shared<T>() of a bigger T stops the program on the host.
//
// In the OpenCL build the kernel is the entry KernelName<K> of the OpenCL program, its
// arguments in slots of one buffer (kernel_args.h).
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
#include "device/kernel_args.h"
#include "device/kernel_name.h"
#include "device/launch_limits.h"
#if ZARN_EMULATION
#include <cstring>
#include <typeinfo>
#include <vector>

#include "device/emulation.h"
#endif

namespace device {

/// The device calls a thread made as a guess (host_speculate_begin .. host_speculate_end):
/// how many of each kind, and the first error one of them met.
struct SpeculativeCalls {
  long calls[8] = {};
  int error = SUCCESS;
};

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

#elif defined(ZARN_OPENCL_BACKEND)

/// The block context the host names to read a kernel's parameters (device_opencl.cc runs no
/// kernel on the host).
struct OclHostBlock {};

/// Launches entry `name` of the OpenCL program over the grid with the packed arguments and the
/// kernel's static local memory (device_opencl.cc); a null name (a kernel the program does
/// not hold) is refused. Records a failure as the last error.
void opencl_launch(const char* name, Grid grid, size_t static_bytes, size_t max_dynamic, const ArgSlots& args);

/// check_max_dynamic against the device's local memory; records a refusal as the last error.
int opencl_check_max_dynamic(size_t static_bytes, size_t bytes);

template <class K, class... A>
struct OclKernel {
  static inline size_t max_dynamic = default_max_dynamic(static_shared_bytes<K>);
};

template <class K, class... A>
void launch(Grid grid, A... args) {
  const ArgSlots slots = KernelParamsOf<K, OclHostBlock>::pack(args...);
  opencl_launch(KernelName<K>::text, grid, static_shared_bytes<K>, OclKernel<K, A...>::max_dynamic, slots);
}

template <class K, class... A>
int set_max_dynamic_shared(size_t bytes) {
  const int err = opencl_check_max_dynamic(static_shared_bytes<K>, bytes);
  if (err == SUCCESS) OclKernel<K, A...>::max_dynamic = bytes;
  return err;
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

/// Hands fn(arg) to a worker of the pool, which runs it beside the calling thread: its launches
/// and the caller's share the workers (with one worker, fn runs at once). At most one task at a
/// time: host_join waits for it to end, running blocks of the launches in flight meanwhile.
void host_spawn(void (*fn)(void*), void* arg);
void host_join();
/// True when the task host_spawn handed over has ended (host_join has not been called yet).
bool host_task_done();

/// From here on the calling thread's device calls are a guess that may be thrown away: the
/// test seam neither counts nor fails them, and their errors reach neither get_last_error nor
/// the other threads' last error, only the tally that host_speculate_end returns.
void host_speculate_begin();
SpeculativeCalls host_speculate_end();
/// Takes the guessed calls as made now, in the program's order: true when none of them met an
/// error and the seam would have failed none of them (they are then counted); false otherwise
/// (nothing is counted, and the caller makes the calls again for real).
bool host_speculation_commit(const SpeculativeCalls& calls);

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
