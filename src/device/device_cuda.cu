// CUDA backend of the device layer: every call forwards to the CUDA runtime, and its error
// numbers and texts are the runtime's own. Kernels are launched by device::launch (launch.h)
// as __global__ functions.
#include <cuda_runtime.h>

#include <cstring>

#include "device/device.h"

namespace device {

static_assert(sizeof(cudaDeviceProp::name) == sizeof(Properties::name), "device name sizes differ");

int compiled_version() { return CUDART_VERSION; }

int runtime_get_version(int* version) { return cudaRuntimeGetVersion(version); }
int driver_get_version(int* version) { return cudaDriverGetVersion(version); }
int set_device(int dev) { return cudaSetDevice(dev); }
int get_device_count(int* count) {
  *count = 0;
  return cudaGetDeviceCount(count);
}

int get_device_properties(Properties* prop, int dev) {
  std::memset(prop, 0, sizeof *prop);
  cudaDeviceProp p;
  const cudaError_t err = cudaGetDeviceProperties(&p, dev);
  if (err != cudaSuccess) return err;
  std::memcpy(prop->name, p.name, sizeof prop->name);
  prop->name[sizeof prop->name - 1] = '\0';
  prop->major = p.major;
  prop->minor = p.minor;
  prop->max_threads_per_block = p.maxThreadsPerBlock;
  prop->multi_processor_count = p.multiProcessorCount;
  prop->shared_mem_per_block = p.sharedMemPerBlock;
  prop->shared_mem_per_multiprocessor = p.sharedMemPerMultiprocessor;
  prop->reserved_shared_mem_per_block = p.reservedSharedMemPerBlock;
  int optin = 0;
  prop->shared_mem_per_block_optin =
      cudaDeviceGetAttribute(&optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, dev) == cudaSuccess && optin > 0
          ? static_cast<size_t>(optin)
          : p.sharedMemPerBlock;
  // The clock rate left the property record in newer runtimes; the attribute has it in kHz.
  int khz = 0;
  if (cudaDeviceGetAttribute(&khz, cudaDevAttrClockRate, dev) == cudaSuccess) prop->clock_rate_khz = khz;
  // A refused attribute has its fallback above; its error must not stay the runtime's last one,
  // which the first launch check would report as its own.
  cudaGetLastError();
  return cudaSuccess;
}

int set_device_flags(unsigned flags) { return cudaSetDeviceFlags(flags); }
int set_cache_config(int config) { return cudaDeviceSetCacheConfig(static_cast<cudaFuncCache>(config)); }

int host_alloc(void** ptr, size_t bytes) { return cudaHostAlloc(ptr, bytes, 0); }
int free_host(void* ptr) { return cudaFreeHost(ptr); }
int malloc(void** ptr, size_t bytes) { return cudaMalloc(ptr, bytes); }
int free(void* ptr) { return cudaFree(ptr); }
int memset(void* dev_ptr, int value, size_t bytes) { return cudaMemset(dev_ptr, value, bytes); }

int memcpy_to_host(void* host_dst, const void* dev_src, size_t bytes) {
  return cudaMemcpy(host_dst, dev_src, bytes, cudaMemcpyDeviceToHost);
}

int memcpy_to_device(void* dev_dst, const void* host_src, size_t bytes) {
  return cudaMemcpy(dev_dst, host_src, bytes, cudaMemcpyHostToDevice);
}

int synchronize() { return cudaDeviceSynchronize(); }
int get_last_error() { return cudaGetLastError(); }
const char* error_string(int error) { return cudaGetErrorString(static_cast<cudaError_t>(error)); }

}  // namespace device
