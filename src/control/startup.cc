// Start-up in order: the stop-signal handler, defaults, command line, banner, the folder lock
// and the removal of a killed run's temporary files, compile-time report, zarn.ini, runtime and
// driver versions, device selection and report, result buffers, then the assignment loop (or,
// with "-st", without zarn.ini and the folder lock, the kernels' self-test).
// Every failure prints its message and ends the program with status 1 (another zarn holding
// the folder: EXIT_FOLDER_LOCKED); nothing is retried.
#include "control/startup.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/boinc_app.h"
#include "common/memory_limit.h"
#include "common/result_buffer.h"
#include "common/run_state.h"
#include "common/version.h"
#include "config/config.h"
#include "config/disk.h"
#include "control/assignment_loop.h"
#include "control/exit_status.h"
#include "control/folder_lock.h"
#include "control/signals.h"
#include "device/device.h"
#include "device/host_info.h"
#if defined(ZARN_OPENCL_BACKEND)
#include "device/opencl_info.h"
#endif
#include "run/results.h"
#include "run/selftest.h"
#include "run/timer.h"
#include "tf_barrett96_gs/tf_barrett96_gs.h"

namespace {

/// The banner's "%dbit built": the pointer width this binary was built for.
constexpr int BUILT_BITS = static_cast<int>(sizeof(void*) * 8);

void print_version() { std::printf("zarn v%s (%dbit built)\n", ZARN_VERSION, BUILT_BITS); }

void print_banner() {
  print_version();
  std::printf("\n");
}

void print_usage(const char* program) {
  print_banner();
  std::printf("Usage: %s [options]\n", program);
  std::printf("  -h, --help             display this help and exit\n");
  std::printf("  --version              print the version line and exit\n");
  std::printf("  -d <device number>     specify the device number used by this program\n");
  std::printf("  -v <number>            set verbosity (min = 0, default = 1, max = 3)\n");
  std::printf("  -st, --selftest        check every kernel on the device and exit\n");
  std::printf("  -st2, --selftest2      the same, then the class of every known factor through the\n");
  std::printf("                         whole search (sieve, kernel, result) from a random start\n");
  std::printf("\n");
  std::printf("Exit status:\n");
  std::printf("  0  no valid assignment left in the work file, or stopped by a signal\n");
  std::printf("  1  an error of the options or the device, a failed check of the results or self-test\n");
  std::printf("  %d  the work file cannot be opened\n", EXIT_WORKFILE_UNREADABLE);
  std::printf("  %d  the work file could not be rewritten\n", EXIT_REWRITE_FAILED);
  std::printf("  %d  results could not be written to \"results.txt\"\n", EXIT_RESULTS_UNWRITABLE);
  std::printf("  %d  another zarn holds this folder\n", EXIT_FOLDER_LOCKED);
  std::printf("\n");
}

/// Base-10 integer that fills the whole argument and fits an int.
bool parse_int(const char* text, int* value) {
  char* end;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

/// What the command line sets, besides RunState.
struct CommandLine {
  RunState& rs;
  const char* program;
  int device = 0;
  int selftest = 0;  // -st (1), -st2 (2): the kernels' self-test instead of the work file
};

/// Handlers return CONTINUE, or the exit status when the program ends here.
constexpr int CONTINUE = -1;

int opt_help(CommandLine& cl, const char*) {
  print_usage(cl.program);
  return 0;
}

int opt_version(CommandLine&, const char*) {
  print_version();
  return 0;
}

int opt_device(CommandLine& cl, const char* value) {
  if (!parse_int(value, &cl.device)) {
    std::printf("ERROR: can't parse <device number> for option \"-d\"\n");
    return 1;
  }
  return CONTINUE;
}

int opt_verbosity(CommandLine& cl, const char* value) {
  int v;
  if (!parse_int(value, &v)) {
    std::printf("ERROR: can't parse verbosity level for option \"-v\"\n");
    return 1;
  }
  if (v > 3 && v != 88) {  // 88: test setting that shortens each stage
    std::printf("WARNING: maximum verbosity level is 3\n");
    v = 3;
  } else if (v < 0) {
    std::printf("WARNING: minumum verbosity level is 0\n");
    v = 0;
  }
  cl.rs.settings.verbosity = v;
  return CONTINUE;
}

int opt_nocheck(CommandLine& cl, const char*) {
  cl.rs.settings.nocheck = 1;
  return CONTINUE;
}

int opt_gpu_sieve(CommandLine&, const char*) { return CONTINUE; }  // GPU sieving is always on

int opt_selftest(CommandLine& cl, const char*) {
  cl.selftest = 1;
  return CONTINUE;
}

int opt_selftest2(CommandLine& cl, const char*) {
  cl.selftest = 2;
  return CONTINUE;
}

int opt_timertest(CommandLine& cl, const char*) {
  // The self-test holds no work: a stop signal ends it at once.
  default_stop_signals();
  if (cl.rs.control.quit != 0) return 0;
  timer_self_test();
  return 0;
}

// The command-line options. Arguments are compared exactly with `name`, from the first on;
// anything else is warned about and skipped, and start-up goes on. To add an option, add a row: its text, the
// message for a missing value when it consumes the next argument (nullptr otherwise), and a
// handler that takes that value (nullptr for options without one). Options users should know
// also get a line in print_usage and in README.md.
struct Option {
  const char* name;
  const char* missing_value;
  int (*handle)(CommandLine& cl, const char* value);
};

const Option OPTIONS[] = {
    {"-h", nullptr, opt_help},
    {"--help", nullptr, opt_help},
    {"--version", nullptr, opt_version},
    {"-d", "ERROR: no device number specified for option \"-d\"\n", opt_device},
    {"-v", "ERROR: no verbosity level specified for option \"-v\"\n", opt_verbosity},
    {"-nocheck", nullptr, opt_nocheck},
    {"-gs", nullptr, opt_gpu_sieve},
    {"--timertest", nullptr, opt_timertest},
    {"-st", nullptr, opt_selftest},
    {"--selftest", nullptr, opt_selftest},
    {"-st2", nullptr, opt_selftest2},
    {"--selftest2", nullptr, opt_selftest2},
};

/// CONTINUE when start-up goes on, else the exit status.
int parse_command_line(CommandLine& cl, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    bool known = false;
    for (const Option& opt : OPTIONS) {
      if (std::strcmp(argv[i], opt.name) != 0) continue;
      known = true;
      const char* value = nullptr;
      if (opt.missing_value) {
        if (i + 1 >= argc) {
          std::printf("%s", opt.missing_value);
          return 1;
        }
        value = argv[++i];
      }
      const int status = opt.handle(cl, value);
      if (status != CONTINUE) return status;
      break;
    }
    if (!known) std::printf("WARNING: ignoring unknown option \"%s\" (-h lists the options)\n", argv[i]);
  }
  return CONTINUE;
}

#if !defined(ZARN_OPENCL_BACKEND)
/// Shader cores per multiprocessor, 0 when unknown.
int cores_per_multiprocessor(int major, int minor) {
  if (major == 1) return 8;
  if (major == 2 && minor == 0) return 32;
  if (major == 2 && minor == 1) return 48;
  if (major == 3 && minor == 0) return 192;
  return 0;
}
#endif

#if defined(ZARN_OPENCL_BACKEND)
/// The OpenCL build's start-up: selects OpenCL device dev (numbered over every platform) and
/// reports its platform and device; on failure says why and returns false.
bool select_opencl_device(const RunState& rs, int dev, device::Properties* prop) {
  const bool report = rs.settings.verbosity >= 1;
  const device::OpenclInfo before = device::opencl_info(dev);
  if (before.devices == 0) {
    std::printf("ERROR: no OpenCL device found (an OpenCL driver and its ICD file must be installed)\n");
    return false;
  }
  if (dev >= before.devices) {
    std::printf("ERROR: there is no OpenCL device %d: %d found, numbered from 0\n", dev, before.devices);
    return false;
  }
  if (report) {
    std::printf("\nOpenCL device info\n");
    std::printf("  platform                  %s (%s)\n", before.platform.c_str(), before.platform_version.c_str());
    std::printf("  device                    %d of %d: %s\n", dev, before.devices, before.device.c_str());
    std::printf("  device version            %s\n", before.device_version.c_str());
    std::printf("  driver version            %s\n", before.driver.c_str());
    std::printf("  kernels loaded as         %s\n", before.intake.c_str());
  }
  if (!before.missing.empty()) {
    std::printf("ERROR: OpenCL device %d (%s) lacks %s\n", dev, before.device.c_str(),
                before.missing.c_str());
    return false;
  }
  if (before.work_group < ZARN_THREADS_PER_BLOCK) {
    std::printf("ERROR: OpenCL device %d (%s) runs work-groups of at most %zu work-items, zarn's kernels need %d\n",
                dev, before.device.c_str(), before.work_group, ZARN_THREADS_PER_BLOCK);
    return false;
  }
  if (device::set_device(dev) != device::SUCCESS) {
    const device::OpenclInfo after = device::opencl_info(dev);
    std::printf("ERROR: the OpenCL program does not load on device %d (%s)\n", dev, after.device.c_str());
    print_last_error();
    if (!after.build_log.empty()) std::printf("%s\n", after.build_log.c_str());
    return false;
  }
  std::memset(prop, 0, sizeof *prop);
  device::get_device_properties(prop, dev);
  prop->name[sizeof prop->name - 1] = '\0';
  if (report) {
    std::printf("  maximum threads per block %d\n", prop->max_threads_per_block);
    std::printf("  compute units             %d\n", prop->multi_processor_count);
    std::printf("  local memory              %zu bytes\n", prop->shared_mem_per_block);
    std::printf("  clock rate                %dMHz\n", prop->clock_rate_khz / 1000);
  }
  return true;
}
#endif

#if !defined(ZARN_CUDA_BACKEND) && !defined(ZARN_OPENCL_BACKEND)
/// The host build's report, in the places of the CUDA build's lines: what runs the kernels.
/// The worker-count warning appears at every verbosity.
void report_host(const RunState& rs, const device::HostInfo& host, const device::Properties& prop) {
  const bool report = rs.settings.verbosity >= 1 && !host.emulates_cuda;
  if (report) {
    std::printf("\nHost device info\n");
    std::printf("  name                      %s\n", host.model.c_str());
    std::printf("  processors available      %u\n", host.processors);
    std::printf("  maximum threads per block %d\n", prop.max_threads_per_block);
  }
  if (host.env_ignored)
    std::printf("WARNING: ZARN_HOST_THREADS=\"%s\" is not a whole number from 1 to 4096, ignored\n",
                host.bad_env.c_str());
  if (host.workers_started < host.workers)
    std::printf("WARNING: only %u of %u worker threads could be started (%s): zarn runs on with %u\n",
                host.workers_started, host.workers, std::strerror(host.refused_error), host.workers_started);
  if (report) {
    std::printf("  worker threads            %u (%s)\n", host.workers, host.source);
    if (host.clock_khz > 0)
      std::printf("  clock rate                %dMHz\n", host.clock_khz / 1000);
    else
      std::printf("  clock rate                unknown\n");
  }
}
#endif

/// CONTINUE when runtime, driver and device are usable and the result buffers are allocated.
/// The host build checks the same but reports the host, unless its test seam plays a CUDA
/// runtime or device (then the CUDA build's report shows what the seam says).
#if !defined(ZARN_OPENCL_BACKEND)
/// How many devices there are, for the message of a device that can't be selected.
std::string device_count_text(int count, const char* visible) {
  std::string t;
  char buf[64];
  if (count <= 0)
    t = "no device found";
  else if (count == 1)
    t = "there is 1 device, number 0";
  else
    std::snprintf(buf, sizeof buf, "there are %d devices, numbers 0 to %d", count, count - 1), t = buf;
  if (visible) t += std::string(" (those CUDA_VISIBLE_DEVICES=\"") + visible + "\" leaves, numbered from 0)";
  return t;
}

/// The device number for "-d dev": CUDA numbers the devices CUDA_VISIBLE_DEVICES leaves from 0,
/// in the list's order. A number that is no such device but stands in the list (as a plain
/// number) means that device: "-d 3" with CUDA_VISIBLE_DEVICES=2,3 is device 1 here, said in
/// a line. Every other number is kept as it is.
int visible_device(int dev, int count, const char* visible) {
  if (!visible || (dev >= 0 && dev < count)) return dev;
  int position = 0;
  for (const char* s = visible; *s;) {
    char* end;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (end != s && errno == 0 && (*end == ',' || *end == '\0')) {
      if (v == dev && position < count) {
        std::printf("-d %d: device %d of CUDA_VISIBLE_DEVICES=\"%s\" is number %d here\n", dev, dev, visible,
                    position);
        return position;
      }
    } else if (end == s) {
      return dev;  // a UUID or other name: the list can't be read as numbers
    }
    ++position;
    const char* comma = std::strchr(s, ',');
    if (!comma) break;
    s = comma + 1;
  }
  return dev;
}

#endif

int check_device(RunState& rs, int dev) {
  const bool report = rs.settings.verbosity >= 1;
#if defined(ZARN_OPENCL_BACKEND)
  device::Properties prop;
  if (!select_opencl_device(rs, dev, &prop)) return 1;
#else
  const int compiled = device::compiled_version();
#if defined(ZARN_CUDA_BACKEND)
  const bool cuda_report = report;
#else
  device::host_set_ini_workers(static_cast<unsigned>(rs.settings.host_threads));
  const device::HostInfo host = device::host_info();
  const bool cuda_report = report && host.emulates_cuda;
  if (report && !host.emulates_cuda) {
    std::printf("\nHost backend info\n");
    std::printf("  binary compiled for       host processor (no CUDA runtime or driver)\n");
  }
#endif
  if (cuda_report) {
    std::printf("\nCUDA version info\n");
    std::printf("  binary compiled for CUDA  %d.%d\n", compiled / 1000, compiled % 100);
  }
  int runtime = 0, driver = 0;
  device::runtime_get_version(&runtime);
  if (cuda_report) std::printf("  CUDA runtime version      %d.%d\n", runtime / 1000, runtime % 100);
  device::driver_get_version(&driver);
  if (cuda_report) std::printf("  CUDA driver version       %d.%d\n", driver / 1000, driver % 100);
  if (driver < compiled) {
    std::printf("ERROR: current CUDA driver version is lower than the CUDA toolkit version used during compile!\n");
    std::printf("       Please update your graphics driver.\n");
    return 1;
  }
  // A newer runtime of the same major version runs what was built for an older one (minor
  // version compatibility), as a newer driver does.
  if (runtime / 1000 != compiled / 1000 || runtime < compiled) {
    std::printf("ERROR: CUDA runtime version must match the CUDA toolkit version used during compile!\n");
    return 1;
  }

  int count = 0;
  if (device::get_device_count(&count) != device::SUCCESS) {
    count = 0;
    device::get_last_error();  // no device at all: set_device reports its own error below
  }
  const char* visible = std::getenv("CUDA_VISIBLE_DEVICES");
  dev = visible_device(dev, count, visible);
  if (device::set_device(dev) != device::SUCCESS) {
    std::printf("ERROR: cudaSetDevice(%d) failed: %s\n", dev, device_count_text(count, visible).c_str());
    print_last_error();
    return 1;
  }
  // A failed query leaves the record zeroed, which the threads-per-block check below refuses.
  device::Properties prop;
  std::memset(&prop, 0, sizeof prop);
  device::get_device_properties(&prop, dev);
  prop.name[sizeof prop.name - 1] = '\0';
  if (cuda_report) {
    std::printf("\nCUDA device info\n");
    std::printf("  name                      %s\n", prop.name);
    std::printf("  compute capability        %d.%d\n", prop.major, prop.minor);
  }
  if (prop.major == 1) {
    std::printf("Sorry, devices with compute capability 1.x are not supported!\n");
    return 1;
  }
#if !defined(ZARN_CUDA_BACKEND)
  report_host(rs, host, prop);
#endif
  if (cuda_report) {
    std::printf("  maximum threads per block %d\n", prop.max_threads_per_block);
    const int cores = cores_per_multiprocessor(prop.major, prop.minor);
    if (cores)
      std::printf("  number of multiprocessors %d (%d shader cores)\n", prop.multi_processor_count,
                  prop.multi_processor_count * cores);
    else
      std::printf("  number of mutliprocessors %d (unknown number of shader cores)\n", prop.multi_processor_count);
    std::printf("  clock rate                %dMHz\n", prop.clock_rate_khz / 1000);
  }
#endif  // ZARN_OPENCL_BACKEND
  if (prop.max_threads_per_block < ZARN_THREADS_PER_BLOCK) {
    std::printf("\nERROR: THREADS_PER_BLOCK > deviceinfo.maxThreadsPerBlock\n");
    return 1;
  }
  // The trial-factoring launches hold a list entry per sieve bit of their block in shared
  // memory; above 48 KB they opt in, up to what the device allows.
  const size_t shared_needed = tf_block_shared_bytes(static_cast<uint32_t>(rs.settings.gpu_sieve_process_size));
  if (shared_needed > prop.shared_mem_per_block_optin) {
    std::printf("ERROR: GPUSieveProcessSize=%d needs %zu bytes of shared memory per block, more than the %zu bytes "
                "this device allows\n",
                rs.settings.gpu_sieve_process_size / 1024, shared_needed, prop.shared_mem_per_block_optin);
    return 1;
  }

  // Occupancy: the trial-factoring blocks are bound by shared memory (the registers would allow
  // two or more). With room for one block per multiprocessor, each waits alone at its barriers.
  if (prop.shared_mem_per_multiprocessor > 0 &&
      prop.shared_mem_per_multiprocessor / (shared_needed + prop.reserved_shared_mem_per_block) <= 1)
    std::printf("WARNING: room for one block per multiprocessor at GPUSieveProcessSize=%d (%zu bytes of shared "
                "memory a block, %zu per multiprocessor): a smaller GPUSieveProcessSize keeps more blocks running\n",
                rs.settings.gpu_sieve_process_size / 1024, shared_needed + prop.reserved_shared_mem_per_block,
                prop.shared_mem_per_multiprocessor);

  // Blocking synchronisation: the host sleeps while it waits. A refusal costs only that; its
  // error is reported here and cleared, so that no later check takes it for its own.
  const int flags_err = device::set_device_flags(4);
  if (flags_err != device::SUCCESS) {
    std::printf("WARNING: cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync) failed: %s\n",
                device::error_string(flags_err));
    device::get_last_error();
  }
  if (report) std::printf("\n");

  void* p = nullptr;
  if (device::host_alloc(&p, tf::RES_BYTES) != device::SUCCESS) {
    std::printf("ERROR: cudaHostAlloc(h_RES) failed\n");
    print_last_error();
    return 1;
  }
  rs.dev.h_RES = static_cast<uint32_t*>(p);
  p = nullptr;
  if (device::malloc(&p, tf::RES_BYTES) != device::SUCCESS) {
    std::printf("ERROR: cudaMalloc(d_RES) failed\n");
    print_last_error();
    device::free_host(rs.dev.h_RES);
    rs.dev.h_RES = nullptr;
    return 1;
  }
  rs.dev.d_RES = static_cast<uint32_t*>(p);
  return CONTINUE;
}

}  // namespace

void print_last_error() {
  const int err = device::get_last_error();
  if (err != device::SUCCESS) std::printf("  cudaGetLastError() returned %d: %s\n", err, device::error_string(err));
}

int zarn_main(int argc, char** argv) {
  // The stop handler keeps a pointer to it, and a signal may come after zarn_main has returned
  // while the process ends (zarn_main runs on a thread of its own, whose stack then is gone):
  // the state lives as long as the process.
  static RunState rs;
  // The BOINC build's library first: the signal handlers below replace its own.
  boinc_app::start();
  // First of all, so that no stop signal ends the process unasked.
  install_stop_handler(rs);
  install_out_of_memory_handler();
  // Whole lines reach a pipe or file as they are printed, as they reach a console, so that
  // output and the stop-signal handler's own writes stay in order.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A file-size limit makes a write fail with EFBIG, which each file's writer reports, instead
  // of ending the process between a result and the work file's rewrite.
  std::signal(SIGXFSZ, SIG_IGN);
  CommandLine cl{rs, argc > 0 ? argv[0] : "zarn"};
  int status = parse_command_line(cl, argc, argv);
  if (status != CONTINUE) return boinc_app::finish(rs, status, false);

  print_banner();
  // Before any file of the folder is read or written (the self-test touches none).
  const FolderLock lock = cl.selftest ? FOLDER_NO_LOCK : lock_folder();
  if (lock == FOLDER_BUSY) {
    std::printf("ERROR: \"%s\" is locked: another zarn is running in this folder\n",
                FOLDER_LOCK_FILE);
    return boinc_app::finish(rs, EXIT_FOLDER_LOCKED, false);
  }
  if (lock == FOLDER_NO_LOCK && !cl.selftest)
    std::printf("WARNING: can't lock \"%s\", another zarn could take the same work\n",
                FOLDER_LOCK_FILE);
  if (lock == FOLDER_LOCKED) remove_leftover_temporaries();
  disk::seam_pause("startup");

  if (rs.settings.verbosity >= 1) {
    std::printf("Compiletime options\n");
    std::printf("  THREADS_PER_BLOCK         %d\n", ZARN_THREADS_PER_BLOCK);
    std::printf("  MORE_CLASSES              enabled\n");
  }
  // The self-test needs no zarn.ini and no work file, and writes no file.
  if (!cl.selftest) {
    read_config(rs);
    boinc_app::configure(rs, &cl.device);  // the BOINC client's CPUs, GPU and files
    // Work whose results could be recorded nowhere is not begun.
    if (const int err = results_unwritable(rs)) {
      std::printf("ERROR: can't write to \"%s\": %s\n", rs.settings.resultsfile, std::strerror(err));
      return boinc_app::finish(rs, EXIT_RESULTS_UNWRITABLE, false);
    }
  }

  status = check_device(rs, cl.device);
  if (status != CONTINUE) return boinc_app::finish(rs, status, false);
  if (cl.selftest) {
    // The long self-test's random offsets: ZARN_SELFTEST_SEED repeats a run's.
    const char* fixed = std::getenv("ZARN_SELFTEST_SEED");
    const uint64_t seed = fixed ? std::strtoull(fixed, nullptr, 10)
                                : uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    if (cl.selftest >= 2) std::printf("self-test path: random offsets from seed %llu\n", static_cast<unsigned long long>(seed));
    return boinc_app::finish(rs, selftest(rs, cl.selftest, seed), false);
  }
  return boinc_app::finish(rs, assignment_loop(rs), true);
}

namespace {

struct MainCall {
  int argc;
  char** argv;
  int status;
};

void* call_zarn_main(void* arg) {
  auto* call = static_cast<MainCall*>(arg);
  call->status = zarn_main(call->argc, call->argv);
  return nullptr;
}

}  // namespace

int run_on_own_stack(int argc, char** argv) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return zarn_main(argc, argv);
  pthread_attr_setstacksize(&attr, STACK_BYTES);
#if defined(__GLIBC__)
  pthread_setattr_default_np(&attr);  // the workers' stacks too (else the size of ulimit -s)
#endif
  MainCall call{argc, argv, 1};
  pthread_t thread;
  const bool started = pthread_create(&thread, &attr, call_zarn_main, &call) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return zarn_main(argc, argv);
  pthread_join(thread, nullptr);
  return call.status;
}
