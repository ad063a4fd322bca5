// The device layer: everything the program asks of the graphics processor, as our own small
// API. Two backends implement it: device_host.cc (always built; kernels run on a pool of CPU
// worker threads, "device memory" is host memory) and device_cuda.cu (ZARN_ENABLE_CUDA; the
// calls forward to the CUDA runtime).
//
// Every call returns an error number (SUCCESS = 0) and also records a failure as the last
// error, which get_last_error() hands out once and clears, as the CUDA runtime does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace device {

enum Error : int {
  SUCCESS = 0,
  ERROR_INVALID_VALUE = 1,
  ERROR_MEMORY_ALLOCATION = 2,
  ERROR_INITIALIZATION = 3,
  ERROR_LAUNCH_FAILURE = 4,
  ERROR_INVALID_CONFIGURATION = 9,
  ERROR_INVALID_DEVICE = 10,
  ERROR_INSUFFICIENT_DRIVER = 35,
  ERROR_NO_DEVICE = 100,
};

/// The properties the program reads.
struct Properties {
  char name[256];
  int major;
  int minor;
  int max_threads_per_block;
  int multi_processor_count;
  int clock_rate_khz;
  size_t shared_mem_per_block;
  size_t shared_mem_per_block_optin;  // static + dynamic shared bytes of a block after opting in
  size_t shared_mem_per_multiprocessor;  // what the blocks on one multiprocessor share (0: not known)
  size_t reserved_shared_mem_per_block;  // what the device keeps of that for each block
};

/// Grid of a launch: blocks x 1 x 1 of threads x 1 x 1, dynamic shared bytes, default stream.
struct Grid {
  unsigned blocks;
  unsigned threads;
  size_t shared_bytes;
};

/// The toolkit version this build is compiled for, 1000*major + 10*minor
/// (4020 for the host backend; CUDART_VERSION for the CUDA build).
int compiled_version();

int runtime_get_version(int* version);
int driver_get_version(int* version);
int set_device(int dev);
int get_device_count(int* count);          // the devices this process sees (host backend: 1)
int get_device_properties(Properties* prop, int dev);
int set_device_flags(unsigned flags);      // 4 = blocking synchronisation
int set_cache_config(int config);          // 1 = prefer shared memory

int host_alloc(void** ptr, size_t bytes);  // pinned host memory
int free_host(void* ptr);                  // null allowed
int malloc(void** ptr, size_t bytes);      // device memory
int free(void* ptr);                       // null allowed
int memset(void* dev_ptr, int value, size_t bytes);
int memcpy_to_host(void* host_dst, const void* dev_src, size_t bytes);
int memcpy_to_device(void* dev_dst, const void* host_src, size_t bytes);

/// Waits until every launched kernel has finished.
int synchronize();
/// The first error since the last query, then clears it.
int get_last_error();
const char* error_string(int error);

}  // namespace device
