// The emulated block of the CUDA execution model (the build with ZARN_CUDA_EMULATION): the
// kernels of the CUDA build run on the host backend's workers, one emulated block at a time
// per worker, each thread of the block its own flow of control (a fiber with its own stack).
//
// A kernel runs once per thread, as on the GPU: each_thread calls its body once with the
// thread's index, sync is a barrier of the block's threads (a thread that reaches it waits
// until every thread of the block has), locals of the kernel and of the lambdas are per
// thread, shared<T>() and dynamic_shared() are the block's memory, filled with a pattern at
// the start of every block (the GPU leaves shared memory as the previous block left it).
// The threads of a block take turns between barriers, in thread order; under ThreadSanitizer
// each thread is a fiber of its own and only the barriers order them, so a missing barrier is
// reported as a data race.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "device/block.h"
#include "device/hd.h"

namespace device {

class EmuBlock;

namespace emu {

/// Body of one emulated thread; ctx is the launch's closure.
using ThreadFn = void (*)(EmuBlock& blk, const void* ctx);

/// Runs every thread of the host block `hb` (its index, dimensions and shared memory) with fn
/// and returns when all of them have ended. A block whose threads do not all reach the same
/// barriers ends the process with a message (on a GPU that kernel hangs or misbehaves).
void run_block(HostBlock& hb, ThreadFn fn, const void* ctx);

/// The calling emulated thread waits at its block's barrier.
void barrier();

/// Ends the process: a kernel uses more static shared memory than its Shared type names.
[[noreturn]] void static_shared_overflow(size_t used, size_t named);

/// A launch as a checker outside the program sees it (tests/ptx/ptx_check.cc runs the kernels'
/// compiled PTX beside the emulation): the kernel's type, its grid and each argument's bytes.
struct LaunchView {
  const char* kernel;  // typeid(K).name()
  unsigned blocks, threads;
  size_t shared_bytes;
  const std::vector<std::vector<uint8_t>>* args;
};
/// When set, every launch calls it instead of running; run(ctx) runs the launch in the emulation.
using LaunchObserver = void (*)(const LaunchView& launch, void (*run)(const void*), const void* ctx);
extern LaunchObserver launch_observer;
template <class T>
std::vector<uint8_t> bytes_of(const T& x) {
  std::vector<uint8_t> b(sizeof(T));
  std::memcpy(b.data(), &x, sizeof(T));
  return b;
}

/// The memory malloc and host_alloc hand out and free has not taken back yet, as (base, bytes).
std::vector<std::pair<const void*, size_t>> live_allocations();
void note_allocation(const void* base, size_t bytes);
void note_free(const void* base);

}  // namespace emu

/// Block context of the emulation: one per emulated thread.
class EmuBlock {
 public:
  unsigned block_idx() const { return block_idx_; }
  unsigned grid_dim() const { return grid_dim_; }
  unsigned block_dim() const { return block_dim_; }

  template <class F>
  void each_thread(F&& body) {
    body(thread_idx_);
  }
  void sync() { emu::barrier(); }

  template <class T>
  T& shared() {
    static_assert(sizeof(T) <= HostBlock::STATIC_SHARED_BYTES,
                  "static shared memory exceeds the block limit");
    if (sizeof(T) > static_bytes_) emu::static_shared_overflow(sizeof(T), static_bytes_);
    return *static_cast<T*>(static_shared_);
  }
  void* dynamic_shared() { return dynamic_shared_; }
  size_t dynamic_shared_bytes() const { return dynamic_bytes_; }

 private:
  friend class EmuRunner;
  unsigned thread_idx_ = 0, block_idx_ = 0, grid_dim_ = 0, block_dim_ = 0;
  void* static_shared_ = nullptr;
  size_t static_bytes_ = 0;
  void* dynamic_shared_ = nullptr;
  size_t dynamic_bytes_ = 0;
};

}  // namespace device
