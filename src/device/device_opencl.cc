// OpenCL backend of the device layer (ZARN_ENABLE_OPENCL): the devices of every OpenCL
// platform, numbered in the order the platforms and their devices are listed (-d picks one);
// device memory is coarse-grained shared virtual memory (OpenCL 2.0), so that the kernels'
// pointer arguments and the pointers inside their argument slots are the host's own values;
// kernels are the entries of the OpenCL program (opencl/kernels.clcpp), built into the binary
// as SPIR 1.2 bitcode and as SPIR-V 1.0; a device gets SPIR-V (clCreateProgramWithIL) when it
// takes an intermediate language, else SPIR (clCreateProgramWithBinary), as opencl_program.h
// chooses. The kernels use 32-bit atomics only (the build checks that the SPIR-V declares no
// 64-bit atomics), which every OpenCL 2.0 device has.
//
// Errors of OpenCL calls are returned as their OpenCL codes (negative) and named by
// error_string ("CL_OUT_OF_RESOURCES"); refusals of this backend's own checks are the device
// layer's errors (device.h).
//
// Environment:
//   ZARN_DEVICE_SEAM   test seam: fail=CALL[:K] with CALL one of set_device, host_alloc,
//                      malloc, launch, sync, copy, memset and set_device_flags, as in the host
//                      backend; and what
//                      the device reports, in place of its own answers: il=TEXT (its IL
//                      versions), extensions=TEXT (its extensions, space-separated),
//                      work_group=N (work-items per work-group), local_mem=N (bytes of local
//                      memory) and kernel_work_group=N (every kernel's work-group limit).
#define CL_TARGET_OPENCL_VERSION 210
#include <CL/cl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/fault_seam.h"
#include "device/device.h"
#include "device/launch.h"
#include "device/launch_limits.h"
#include "device/opencl_info.h"
#include "device/opencl_program.h"

extern const unsigned char zarn_opencl_program[];  // SPIR 1.2 bitcode
extern const size_t zarn_opencl_program_size;
extern const unsigned char zarn_opencl_spirv[];  // the same kernels as SPIR-V 1.0
extern const size_t zarn_opencl_spirv_size;
// A test program's kernels of its own, as SPIR bitcode, where the test binary links them in.
extern const unsigned char zarn_opencl_test_program[] __attribute__((weak));
extern const size_t zarn_opencl_test_program_size __attribute__((weak));

namespace device {
namespace {

enum Call {
  CALL_SET_DEVICE,
  CALL_HOST_ALLOC,
  CALL_MALLOC,
  CALL_LAUNCH,
  CALL_SYNC,
  CALL_COPY,
  CALL_MEMSET,
  CALL_SET_DEVICE_FLAGS,
  CALL_COUNT
};
constexpr const char* CALL_NAMES[CALL_COUNT] = {"set_device", "host_alloc", "malloc", "launch",
                                                "sync",       "copy",       "memset", "set_device_flags"};

struct Seam {
  fault_seam::Failures<CALL_COUNT> failures{CALL_NAMES};
  bool il_set = false, extensions_set = false;
  std::string il, extensions;
  size_t work_group = 0, local_mem = 0, kernel_work_group = 0;  // 0: the device's own
};

Seam& seam() {
  static Seam s = [] {
    Seam r;
    const char* env = std::getenv("ZARN_DEVICE_SEAM");
    if (!env) return r;
    fault_seam::for_each_item(env, [&r](const std::string& item) {
      const size_t eq = item.find('=');
      if (eq == std::string::npos) return;
      const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
      const size_t number = static_cast<size_t>(std::strtoull(value.c_str(), nullptr, 10));
      if (key == "fail") r.failures.add(value);
      else if (key == "il") r.il_set = true, r.il = value;
      else if (key == "extensions") r.extensions_set = true, r.extensions = value;
      else if (key == "work_group") r.work_group = number;
      else if (key == "local_mem") r.local_mem = number;
      else if (key == "kernel_work_group") r.kernel_work_group = number;
    });
    return r;
  }();
  return s;
}

bool seam_fails(Call c) { return seam().failures.fails(c); }

struct ClDevice {
  cl_platform_id platform;
  cl_device_id id;
};

struct State {
  std::vector<ClDevice> devices;
  bool listed = false;
  int selected = -1;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  cl_program program = nullptr;
  cl_program test_program = nullptr;  // the kernels of a test program's own, if it has any
  std::map<std::string, cl_kernel> kernels;
  std::vector<void*> allocations;  // every live shared virtual memory block
  size_t max_work_group = 0;
  size_t local_mem = 0;
  OpenclIntake intake = OpenclIntake::NONE;  // of the selected device
  int last_error = SUCCESS;
  std::string refusal;  // the kernel and its limit, of the first launch beyond a kernel's work-group limit
  std::string build_log;
  bool tried_default = false;  // device 0 selected (or tried) by the first call that needs one
};

State& state() {
  static State s;
  return s;
}

std::mutex g_mutex;

int record(int err) {
  if (err != SUCCESS && state().last_error == SUCCESS) state().last_error = err;
  return err;
}

void list_devices(State& s) {
  if (s.listed) return;
  s.listed = true;
  cl_uint platforms = 0;
  if (clGetPlatformIDs(0, nullptr, &platforms) != CL_SUCCESS || platforms == 0) return;
  std::vector<cl_platform_id> ids(platforms);
  if (clGetPlatformIDs(platforms, ids.data(), nullptr) != CL_SUCCESS) return;
  for (cl_platform_id p : ids) {
    cl_uint n = 0;
    if (clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, 0, nullptr, &n) != CL_SUCCESS || n == 0) continue;
    std::vector<cl_device_id> devs(n);
    if (clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, n, devs.data(), nullptr) != CL_SUCCESS) continue;
    for (cl_device_id d : devs) s.devices.push_back(ClDevice{p, d});
  }
}

std::string device_text(cl_device_id d, cl_device_info what) {
  size_t n = 0;
  if (clGetDeviceInfo(d, what, 0, nullptr, &n) != CL_SUCCESS || n == 0) return "";
  std::string r(n, '\0');
  clGetDeviceInfo(d, what, n, r.data(), nullptr);
  r.resize(std::strlen(r.c_str()));
  return r;
}

std::string platform_text(cl_platform_id p, cl_platform_info what) {
  size_t n = 0;
  if (clGetPlatformInfo(p, what, 0, nullptr, &n) != CL_SUCCESS || n == 0) return "";
  std::string r(n, '\0');
  clGetPlatformInfo(p, what, n, r.data(), nullptr);
  r.resize(std::strlen(r.c_str()));
  return r;
}

/// 1000*major + 10*minor of a version text "OpenCL 3.0 ..." (0 when it is not one).
int version_of(const std::string& text) {
  int major = 0, minor = 0;
  if (std::sscanf(text.c_str(), "OpenCL %d.%d", &major, &minor) != 2) return 0;
  return 1000 * major + 10 * minor;
}

// What the device reports, or what the test seam says in its place.
size_t device_work_group(cl_device_id d) {
  if (seam().work_group) return seam().work_group;
  size_t group = 0;
  clGetDeviceInfo(d, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof group, &group, nullptr);
  return group;
}

size_t device_local_mem(cl_device_id d) {
  if (seam().local_mem) return seam().local_mem;
  cl_ulong local = 0;
  clGetDeviceInfo(d, CL_DEVICE_LOCAL_MEM_SIZE, sizeof local, &local, nullptr);
  return static_cast<size_t>(local);
}

OpenclIntake device_intake(cl_device_id d) {
  // CL_DEVICE_IL_VERSION is also cl_khr_il_program's query; a device of neither has no answer.
  const std::string il = seam().il_set ? seam().il : device_text(d, CL_DEVICE_IL_VERSION);
  const std::string ext = seam().extensions_set ? seam().extensions : device_text(d, CL_DEVICE_EXTENSIONS);
  return choose_intake(il, ext);
}

/// What the kernels need of a device beyond its limits: shared virtual memory (OpenCL 2.0) and
/// one of the two forms of the program. Returns what is missing, or nullptr.
const char* missing_feature(cl_device_id d) {
  cl_device_svm_capabilities svm = 0;
  if (clGetDeviceInfo(d, CL_DEVICE_SVM_CAPABILITIES, sizeof svm, &svm, nullptr) != CL_SUCCESS ||
      !(svm & CL_DEVICE_SVM_COARSE_GRAIN_BUFFER))
    return "shared virtual memory (OpenCL 2.0), which zarn's kernels need";
  if (device_intake(d) == OpenclIntake::NONE)
    return "an intake for zarn's kernels: it takes neither SPIR-V (an IL version or cl_khr_il_program) nor SPIR "
           "(cl_khr_spir)";
  return nullptr;
}

using CreateWithIl = cl_program(CL_API_CALL*)(cl_context, const void*, size_t, cl_int*);

/// The program from its SPIR-V: clCreateProgramWithIL on an OpenCL 2.1 or later platform,
/// cl_khr_il_program's clCreateProgramWithILKHR on an older one.
cl_program create_with_il(cl_context context, cl_platform_id platform, cl_int* err) {
  if (version_of(platform_text(platform, CL_PLATFORM_VERSION)) < 2010) {
    auto khr = reinterpret_cast<CreateWithIl>(clGetExtensionFunctionAddressForPlatform(platform, "clCreateProgramWithILKHR"));
    if (!khr) {
      *err = CL_INVALID_OPERATION;
      return nullptr;
    }
    return khr(context, zarn_opencl_spirv, zarn_opencl_spirv_size, err);
  }
  return clCreateProgramWithIL(context, zarn_opencl_spirv, zarn_opencl_spirv_size, err);
}

int build_program(State& s, const ClDevice& device) {
  const cl_device_id d = device.id;
  cl_int err = CL_SUCCESS;
  const char* options = "";
  if (s.intake == OpenclIntake::SPIRV) {
    s.program = create_with_il(s.context, device.platform, &err);
  } else {
    const unsigned char* bin = zarn_opencl_program;
    const size_t len = zarn_opencl_program_size;
    cl_int status = CL_SUCCESS;
    s.program = clCreateProgramWithBinary(s.context, 1, &d, &len, &bin, &status, &err);
    options = "-x spir -spir-std=1.2";
  }
  if (err != CL_SUCCESS) return err;
  err = clBuildProgram(s.program, 1, &d, options, nullptr, nullptr);
  if (err != CL_SUCCESS) {
    size_t n = 0;
    clGetProgramBuildInfo(s.program, d, CL_PROGRAM_BUILD_LOG, 0, nullptr, &n);
    s.build_log.assign(n, '\0');
    if (n) clGetProgramBuildInfo(s.program, d, CL_PROGRAM_BUILD_LOG, n, s.build_log.data(), nullptr);
  }
  return err;
}

/// The test program's kernels, built beside the program (SPIR bitcode: the tests run on PoCL).
int build_test_program(State& s, cl_device_id d) {
  if (!zarn_opencl_test_program || s.intake != OpenclIntake::SPIR) return CL_SUCCESS;
  const unsigned char* bin = zarn_opencl_test_program;
  const size_t len = zarn_opencl_test_program_size;
  cl_int status = CL_SUCCESS, err = CL_SUCCESS;
  s.test_program = clCreateProgramWithBinary(s.context, 1, &d, &len, &bin, &status, &err);
  if (err != CL_SUCCESS) return err;
  return clBuildProgram(s.test_program, 1, &d, "-x spir -spir-std=1.2", nullptr, nullptr);
}

/// The kernel of an entry of the program (or of the test program), made once; nullptr when
/// neither holds one.
cl_kernel kernel_of(State& s, const char* name, cl_int* err) {
  auto it = s.kernels.find(name);
  if (it != s.kernels.end()) return it->second;
  cl_kernel k = clCreateKernel(s.program, name, err);
  if (*err == CL_INVALID_KERNEL_NAME && s.test_program) k = clCreateKernel(s.test_program, name, err);
  if (*err != CL_SUCCESS) return nullptr;
  s.kernels.emplace(name, k);
  return k;
}

LaunchLimits limits(const State& s, size_t kernel_work_group) {
  const size_t threads = kernel_work_group && kernel_work_group < s.max_work_group ? kernel_work_group : s.max_work_group;
  return LaunchLimits{static_cast<unsigned>(threads), 0x7fffffffu, s.local_mem};
}

/// Selects device dev: its context, queue and built program. The caller holds g_mutex.
int select_locked(State& s, int dev) {
  list_devices(s);
  if (s.devices.empty()) return record(ERROR_NO_DEVICE);
  if (dev < 0 || static_cast<size_t>(dev) >= s.devices.size()) return record(ERROR_INVALID_DEVICE);
  if (s.selected == dev) return SUCCESS;
  if (s.selected >= 0) return record(ERROR_INVALID_DEVICE);  // one device per process
  const ClDevice& device = s.devices[static_cast<size_t>(dev)];
  const cl_device_id d = device.id;
  if (missing_feature(d)) return record(ERROR_INVALID_DEVICE);
  s.intake = device_intake(d);
  cl_int err = CL_SUCCESS;
  s.context = clCreateContext(nullptr, 1, &d, nullptr, nullptr, &err);
  if (err != CL_SUCCESS) return record(err);
  s.queue = clCreateCommandQueueWithProperties(s.context, d, nullptr, &err);
  if (err != CL_SUCCESS) return record(err);
  s.max_work_group = device_work_group(d);
  s.local_mem = device_local_mem(d);
  err = build_program(s, device);
  if (err == CL_SUCCESS) err = build_test_program(s, d);
  if (err != CL_SUCCESS) return record(err);
  s.selected = dev;
  return SUCCESS;
}

/// As the CUDA runtime does, the first call that needs a device selects device 0 when none
/// has been selected. True when a device is ready.
bool ensure_device(State& s) {
  if (s.selected >= 0) return true;
  if (s.tried_default) return false;
  s.tried_default = true;
  return select_locked(s, 0) == SUCCESS;
}
}  // namespace

int opencl_check_max_dynamic(size_t static_bytes, size_t bytes) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!ensure_device(state())) return record(ERROR_INITIALIZATION);
  return record(check_max_dynamic(limits(state(), 0), static_bytes, bytes));
}

void opencl_launch(const char* name, Grid grid, size_t static_bytes, size_t max_dynamic, const ArgSlots& args) {
  std::lock_guard<std::mutex> lock(g_mutex);
  State& s = state();
  if (seam_fails(CALL_LAUNCH)) {
    record(ERROR_INVALID_CONFIGURATION);
    return;
  }
  if (!ensure_device(s)) {
    record(ERROR_INITIALIZATION);
    return;
  }
  if (!name) {  // a kernel the OpenCL program does not hold
    record(CL_INVALID_KERNEL_NAME);
    return;
  }
  cl_int err = CL_SUCCESS;
  cl_kernel k = kernel_of(s, name, &err);
  if (!k) {
    record(err);
    return;
  }
  const cl_device_id d = s.devices[static_cast<size_t>(s.selected)].id;
  size_t kernel_group = 0;
  cl_ulong kernel_local = 0;
  clGetKernelWorkGroupInfo(k, d, CL_KERNEL_WORK_GROUP_SIZE, sizeof kernel_group, &kernel_group, nullptr);
  clGetKernelWorkGroupInfo(k, d, CL_KERNEL_LOCAL_MEM_SIZE, sizeof kernel_local, &kernel_local, nullptr);
  if (seam().kernel_work_group) kernel_group = seam().kernel_work_group;
  const int refused = check_launch(limits(s, kernel_group), grid, static_bytes, max_dynamic);
  if (refused != SUCCESS) {
    // A driver may allow a kernel fewer work-items than the device (its registers): say so.
    const size_t allowed = limits(s, kernel_group).max_threads;
    if (grid.threads > allowed && s.last_error == SUCCESS) {
      char text[200];
      std::snprintf(text, sizeof text,
                    "this device runs kernel %s in work-groups of at most %zu work-items, zarn's kernels need %u",
                    name, allowed, grid.threads);
      s.refusal = text;
      record(CL_INVALID_WORK_GROUP_SIZE);
      return;
    }
    record(refused);
    return;
  }
  cl_mem slots = clCreateBuffer(s.context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                                ARG_SLOT_BYTES * (args.count ? args.count : 1), const_cast<unsigned char*>(args.bytes), &err);
  if (err != CL_SUCCESS) {
    record(err);
    return;
  }
  err = clSetKernelArg(k, 0, sizeof slots, &slots);
  if (err == CL_SUCCESS) err = clSetKernelArg(k, 1, static_bytes ? static_bytes : 16, nullptr);
  if (err == CL_SUCCESS) err = clSetKernelArg(k, 2, grid.shared_bytes ? grid.shared_bytes : 16, nullptr);
  if (err == CL_SUCCESS && !s.allocations.empty())
    err = clSetKernelExecInfo(k, CL_KERNEL_EXEC_INFO_SVM_PTRS, s.allocations.size() * sizeof(void*),
                              s.allocations.data());
  if (err == CL_SUCCESS) {
    const size_t global = size_t(grid.blocks) * grid.threads, local = grid.threads;
    err = clEnqueueNDRangeKernel(s.queue, k, 1, nullptr, &global, &local, 0, nullptr, nullptr);
  }
  clReleaseMemObject(slots);  // released once the launch has run
  if (err != CL_SUCCESS) record(err);
}

int compiled_version() { return 2000; }

int runtime_get_version(int* version) {
  std::lock_guard<std::mutex> lock(g_mutex);
  State& s = state();
  list_devices(s);
  *version = s.devices.empty() ? 0 : version_of(platform_text(s.devices[0].platform, CL_PLATFORM_VERSION));
  return SUCCESS;
}

int driver_get_version(int* version) { return runtime_get_version(version); }


int set_device(int dev) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (seam_fails(CALL_SET_DEVICE)) return record(ERROR_INVALID_DEVICE);
  return select_locked(state(), dev);
}

int get_device_count(int* count) {
  std::lock_guard<std::mutex> lock(g_mutex);
  State& s = state();
  list_devices(s);
  *count = static_cast<int>(s.devices.size());
  return SUCCESS;
}

int get_device_properties(Properties* prop, int dev) {
  std::lock_guard<std::mutex> lock(g_mutex);
  State& s = state();
  list_devices(s);
  std::memset(prop, 0, sizeof *prop);
  if (dev < 0 || static_cast<size_t>(dev) >= s.devices.size()) return record(ERROR_INVALID_DEVICE);
  const cl_device_id d = s.devices[static_cast<size_t>(dev)].id;
  std::snprintf(prop->name, sizeof prop->name, "%s", device_text(d, CL_DEVICE_NAME).c_str());
  const int version = version_of(device_text(d, CL_DEVICE_VERSION));
  prop->major = version / 1000;
  prop->minor = version % 1000 / 10;
  const size_t group = device_work_group(d), local = device_local_mem(d);
  cl_uint units = 0, clock = 0;
  clGetDeviceInfo(d, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof units, &units, nullptr);
  clGetDeviceInfo(d, CL_DEVICE_MAX_CLOCK_FREQUENCY, sizeof clock, &clock, nullptr);
  prop->max_threads_per_block = group > 0x7fffffff ? 0x7fffffff : static_cast<int>(group);
  prop->multi_processor_count = static_cast<int>(units);
  prop->clock_rate_khz = static_cast<int>(clock) * 1000;
  prop->shared_mem_per_block = static_cast<size_t>(local);
  prop->shared_mem_per_block_optin = static_cast<size_t>(local);
  return SUCCESS;
}

int set_device_flags(unsigned) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return seam_fails(CALL_SET_DEVICE_FLAGS) ? record(ERROR_INVALID_VALUE) : SUCCESS;
}
int set_cache_config(int) { return SUCCESS; }

int host_alloc(void** ptr, size_t bytes) {
  *ptr = nullptr;
  if (seam_fails(CALL_HOST_ALLOC)) return record(ERROR_MEMORY_ALLOCATION);
  *ptr = std::calloc(bytes ? bytes : 1, 1);
  return *ptr ? SUCCESS : record(ERROR_MEMORY_ALLOCATION);
}

int free_host(void* ptr) {
  std::free(ptr);
  return SUCCESS;
}

int malloc(void** ptr, size_t bytes) {
  std::lock_guard<std::mutex> lock(g_mutex);
  State& s = state();
  *ptr = nullptr;
  if (seam_fails(CALL_MALLOC)) return record(ERROR_MEMORY_ALLOCATION);
  if (!ensure_device(s)) return record(ERROR_INITIALIZATION);
  *ptr = clSVMAlloc(s.context, CL_MEM_READ_WRITE, bytes ? bytes : 1, 0);
  if (!*ptr) return record(ERROR_MEMORY_ALLOCATION);
  s.allocations.push_back(*ptr);
  // Cleared as the host backend clears its memory: not needed, but runs are reproducible.
  const unsigned char zero = 0;
  cl_int err = clEnqueueSVMMemFill(s.queue, *ptr, &zero, 1, bytes ? bytes : 1, 0, nullptr, nullptr);
  if (err == CL_SUCCESS) err = clFinish(s.queue);  // done before anything may touch the block
  return err == CL_SUCCESS ? SUCCESS : record(err);
}

int free(void* ptr) {
  std::lock_guard<std::mutex> lock(g_mutex);
  State& s = state();
  if (!ptr || !s.context) return SUCCESS;
  clFinish(s.queue);  // no launch still reads it
  for (size_t i = 0; i < s.allocations.size(); ++i)
    if (s.allocations[i] == ptr) {
      s.allocations.erase(s.allocations.begin() + static_cast<long>(i));
      clSVMFree(s.context, ptr);
      break;
    }
  return SUCCESS;
}

int memset(void* dev_ptr, int value, size_t bytes) {
  std::lock_guard<std::mutex> lock(g_mutex);
  State& s = state();
  if (seam_fails(CALL_MEMSET)) return record(ERROR_LAUNCH_FAILURE);
  if (!dev_ptr) return record(ERROR_INVALID_VALUE);
  if (!ensure_device(s)) return record(ERROR_INITIALIZATION);
  if (bytes == 0) return SUCCESS;
  const unsigned char pattern = static_cast<unsigned char>(value);
  const cl_int err = clEnqueueSVMMemFill(s.queue, dev_ptr, &pattern, 1, bytes, 0, nullptr, nullptr);
  return err == CL_SUCCESS ? SUCCESS : record(err);
}

namespace {
int copy(void* dst, const void* src, size_t bytes) {
  std::lock_guard<std::mutex> lock(g_mutex);
  State& s = state();
  if (seam_fails(CALL_COPY)) return record(ERROR_LAUNCH_FAILURE);
  if (!dst || !src) return record(ERROR_INVALID_VALUE);
  if (!ensure_device(s)) return record(ERROR_INITIALIZATION);
  if (bytes == 0) return SUCCESS;
  const cl_int err = clEnqueueSVMMemcpy(s.queue, CL_TRUE, dst, src, bytes, 0, nullptr, nullptr);
  return err == CL_SUCCESS ? SUCCESS : record(err);
}
}  // namespace

int memcpy_to_host(void* host_dst, const void* dev_src, size_t bytes) { return copy(host_dst, dev_src, bytes); }
int memcpy_to_device(void* dev_dst, const void* host_src, size_t bytes) { return copy(dev_dst, host_src, bytes); }

int synchronize() {
  std::lock_guard<std::mutex> lock(g_mutex);
  State& s = state();
  if (seam_fails(CALL_SYNC)) return record(ERROR_LAUNCH_FAILURE);
  if (!s.queue) return SUCCESS;
  const cl_int err = clFinish(s.queue);
  return err == CL_SUCCESS ? SUCCESS : record(err);
}

int get_last_error() {
  std::lock_guard<std::mutex> lock(g_mutex);
  const int err = state().last_error;
  state().last_error = SUCCESS;
  return err;
}

const char* error_string(int error) {
  // A launch beyond a kernel's work-group limit: which kernel, and its limit.
  if (error == CL_INVALID_WORK_GROUP_SIZE && !state().refusal.empty()) return state().refusal.c_str();
  switch (error) {
    case SUCCESS: return "no error";
    case ERROR_INVALID_VALUE: return "invalid argument";
    case ERROR_MEMORY_ALLOCATION: return "out of memory";
    case ERROR_INITIALIZATION: return "initialization error (no OpenCL device selected)";
    case ERROR_LAUNCH_FAILURE: return "unspecified launch failure";
    case ERROR_INVALID_CONFIGURATION: return "invalid configuration argument";
    case ERROR_INVALID_DEVICE: return "invalid device ordinal, or a device the kernels cannot run on";
    case ERROR_NO_DEVICE: return "no OpenCL device is detected";
    default: break;
  }
  return opencl_error_name(error);
}

// ----- opencl_info.h

const char* opencl_error_name(int code) {
  switch (code) {
#define ZARN_CL_NAME(c) \
  case c: return #c;
    ZARN_CL_NAME(CL_DEVICE_NOT_FOUND)
    ZARN_CL_NAME(CL_DEVICE_NOT_AVAILABLE)
    ZARN_CL_NAME(CL_COMPILER_NOT_AVAILABLE)
    ZARN_CL_NAME(CL_MEM_OBJECT_ALLOCATION_FAILURE)
    ZARN_CL_NAME(CL_OUT_OF_RESOURCES)
    ZARN_CL_NAME(CL_OUT_OF_HOST_MEMORY)
    ZARN_CL_NAME(CL_BUILD_PROGRAM_FAILURE)
    ZARN_CL_NAME(CL_INVALID_VALUE)
    ZARN_CL_NAME(CL_INVALID_DEVICE)
    ZARN_CL_NAME(CL_INVALID_CONTEXT)
    ZARN_CL_NAME(CL_INVALID_COMMAND_QUEUE)
    ZARN_CL_NAME(CL_INVALID_MEM_OBJECT)
    ZARN_CL_NAME(CL_INVALID_BINARY)
    ZARN_CL_NAME(CL_INVALID_BUILD_OPTIONS)
    ZARN_CL_NAME(CL_INVALID_PROGRAM)
    ZARN_CL_NAME(CL_INVALID_PROGRAM_EXECUTABLE)
    ZARN_CL_NAME(CL_INVALID_KERNEL_NAME)
    ZARN_CL_NAME(CL_INVALID_KERNEL)
    ZARN_CL_NAME(CL_INVALID_ARG_INDEX)
    ZARN_CL_NAME(CL_INVALID_ARG_VALUE)
    ZARN_CL_NAME(CL_INVALID_ARG_SIZE)
    ZARN_CL_NAME(CL_INVALID_KERNEL_ARGS)
    ZARN_CL_NAME(CL_INVALID_WORK_DIMENSION)
    ZARN_CL_NAME(CL_INVALID_WORK_GROUP_SIZE)
    ZARN_CL_NAME(CL_INVALID_WORK_ITEM_SIZE)
    ZARN_CL_NAME(CL_INVALID_GLOBAL_OFFSET)
    ZARN_CL_NAME(CL_INVALID_OPERATION)
    ZARN_CL_NAME(CL_INVALID_BUFFER_SIZE)
    ZARN_CL_NAME(CL_INVALID_GLOBAL_WORK_SIZE)
    ZARN_CL_NAME(CL_INVALID_PROPERTY)
    ZARN_CL_NAME(CL_INVALID_COMPILER_OPTIONS)
    ZARN_CL_NAME(CL_INVALID_LINKER_OPTIONS)
    ZARN_CL_NAME(CL_INVALID_DEVICE_PARTITION_COUNT)
    ZARN_CL_NAME(CL_INVALID_PLATFORM)
    ZARN_CL_NAME(CL_INVALID_DEVICE_TYPE)
    ZARN_CL_NAME(CL_INVALID_QUEUE_PROPERTIES)
    ZARN_CL_NAME(CL_INVALID_EVENT_WAIT_LIST)
    ZARN_CL_NAME(CL_INVALID_EVENT)
    ZARN_CL_NAME(CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST)
    ZARN_CL_NAME(CL_MISALIGNED_SUB_BUFFER_OFFSET)
    ZARN_CL_NAME(CL_LINK_PROGRAM_FAILURE)
#undef ZARN_CL_NAME
    default: return "unknown error";
  }
}

OpenclInfo opencl_info(int dev) {
  std::lock_guard<std::mutex> lock(g_mutex);
  State& s = state();
  list_devices(s);
  OpenclInfo info;
  info.devices = static_cast<int>(s.devices.size());
  if (dev < 0 || dev >= info.devices) return info;
  const ClDevice& d = s.devices[static_cast<size_t>(dev)];
  info.platform = platform_text(d.platform, CL_PLATFORM_NAME);
  info.platform_version = platform_text(d.platform, CL_PLATFORM_VERSION);
  info.device = device_text(d.id, CL_DEVICE_NAME);
  info.device_version = device_text(d.id, CL_DEVICE_VERSION);
  info.driver = device_text(d.id, CL_DRIVER_VERSION);
  const char* missing = missing_feature(d.id);
  info.missing = missing ? missing : "";
  info.build_log = s.build_log;
  info.intake = intake_text(device_intake(d.id));
  info.work_group = device_work_group(d.id);
  return info;
}

}  // namespace device
