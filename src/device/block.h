// The block context of a portable kernel.
//
// A kernel is written once as a functor over a block context, its phases separated by
// barriers:
//
//   struct MyKernel {
//     template <class Block>
//     ZARN_HD void operator()(Block& blk, uint32_t* out) const {
//       auto& sh = blk.template shared<MyShared>();          // static shared memory
//       blk.each_thread([&](unsigned t) { sh.v[t] = t; });    // phase 1
//       blk.sync();
//       blk.each_thread([&](unsigned t) { out[t] = sh.v[255 - t]; });
//     }
//   };
//
// On the GPU each_thread calls its body once with threadIdx.x and sync is the block barrier.
// On the host each_thread loops over the block's threads and sync does nothing, because the
// loop has already finished every thread of the phase. So a value a thread keeps across a
// barrier must live in shared memory or in a PerThread<T> of the kernel, never in a local of
// the lambda. The CUDA emulation (emulation.h) runs a kernel as the GPU does, once per thread
// with a real barrier, so a kernel that only works because of the host's loop fails there.
//
// shared<T>() returns the block's one static shared object; a kernel calls it once (put every
// static shared array into one struct, and name it in the kernel: `using Shared = T;`, see
// launch.h). dynamic_shared() is the launch's dynamic shared memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/hd.h"
#if !ZARN_OPENCL_DEVICE
#include <cstdio>
#include <cstdlib>
#endif

namespace device {

/// A value per thread that survives barriers: one register on the GPU (and in the emulation,
/// where every thread runs the kernel on its own stack), 256 slots on the host.
#if ZARN_DEVICE_PASS || ZARN_EMULATION || ZARN_OPENCL_DEVICE
template <class T>
struct PerThread {
  T v;
  ZARN_DEVICE T& operator[](unsigned) { return v; }
};
#else
template <class T>
struct PerThread {
  T v[ZARN_THREADS_PER_BLOCK];
  T& operator[](unsigned t) { return v[t]; }
};
#endif

#if !ZARN_OPENCL_DEVICE
/// Block context of the host backend: one per running block, owned by a worker thread.
class HostBlock {
 public:
  HostBlock(unsigned block_idx, unsigned grid_dim, unsigned block_dim, void* static_shared,
            size_t static_bytes, void* dynamic_shared, size_t dynamic_bytes)
      : block_idx_(block_idx), grid_dim_(grid_dim), block_dim_(block_dim),
        static_shared_(static_shared), static_bytes_(static_bytes),
        dynamic_shared_(dynamic_shared), dynamic_bytes_(dynamic_bytes) {}

  unsigned block_idx() const { return block_idx_; }
  unsigned grid_dim() const { return grid_dim_; }
  unsigned block_dim() const { return block_dim_; }

  template <class F>
  void each_thread(F&& body) {
    for (unsigned t = 0; t < block_dim_; ++t) body(t);
  }
  void sync() {}

  /// The block's static shared object (zero-filled bytes are not promised: initialise it).
  /// T must fit the kernel's static shared type (its `Shared`), the static shared memory the
  /// launch counted.
  template <class T>
  T& shared() {
    static_assert(sizeof(T) <= STATIC_SHARED_BYTES, "static shared memory exceeds the block limit");
    if (sizeof(T) > static_bytes_) {
      std::fprintf(stderr, "zarn: a kernel uses %zu bytes of static shared memory but names %zu\n",
                   sizeof(T), static_bytes_);
      std::abort();
    }
    return *static_cast<T*>(static_shared_);
  }
  void* dynamic_shared() { return dynamic_shared_; }
  size_t dynamic_shared_bytes() const { return dynamic_bytes_; }
  /// The worker's static shared memory as bytes (the emulation hands it to its threads).
  void* static_shared() { return static_shared_; }
  size_t static_shared_bytes() const { return static_bytes_; }

  /// Static shared memory each host worker owns (the GPU's limit is 48 KiB).
  static constexpr size_t STATIC_SHARED_BYTES = 48 * 1024;

 private:
  unsigned block_idx_, grid_dim_, block_dim_;
  void* static_shared_;
  size_t static_bytes_;
  void* dynamic_shared_;
  size_t dynamic_bytes_;
};
#endif

#if ZARN_CUDA_BUILD
/// Block context on the GPU of a kernel with STATIC_BYTES of static shared memory (its Shared).
template <size_t STATIC_BYTES>
struct CudaBlock {
  __device__ unsigned block_idx() const { return blockIdx.x; }
  __device__ unsigned grid_dim() const { return gridDim.x; }
  __device__ unsigned block_dim() const { return blockDim.x; }
  template <class F>
  __device__ void each_thread(F&& body) {
    body(threadIdx.x);
  }
  __device__ void sync() { __syncthreads(); }
  template <class T>
  __device__ T& shared() {
    static_assert(sizeof(T) <= STATIC_BYTES, "the kernel's static shared memory is its Shared type");
    __shared__ alignas(16) unsigned char buf[sizeof(T)];
    return *reinterpret_cast<T*>(buf);
  }
  __device__ void* dynamic_shared() {
    extern __shared__ uint4 zarn_dynamic_shared[];
    return zarn_dynamic_shared;
  }
};
#endif

#if ZARN_OPENCL_DEVICE
/// Block context of an OpenCL work-group: a block is a work-group of the launch's threads, its
/// shared memory local memory (the static part declared by the kernel's entry, the dynamic
/// part a local-memory argument of the launch).
struct OclBlock {
  __local unsigned char* static_shared;
  __local unsigned char* dynamic;
  unsigned block_idx() const { return static_cast<unsigned>(get_group_id(0)); }
  unsigned grid_dim() const { return static_cast<unsigned>(get_num_groups(0)); }
  unsigned block_dim() const { return static_cast<unsigned>(get_local_size(0)); }
  template <class F>
  void each_thread(F&& body) {
    body(static_cast<unsigned>(get_local_id(0)));
  }
  void sync() { barrier(CLK_LOCAL_MEM_FENCE | CLK_GLOBAL_MEM_FENCE); }
  template <class T>
  T& shared() {
    return *reinterpret_cast<__local T*>(static_shared);
  }
  void* dynamic_shared() { return dynamic; }
};
#endif

}  // namespace device
