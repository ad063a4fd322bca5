// What the host backend runs on, for the start-up report of the host build (device_host.cc;
// the CUDA build has no such report and does not define these).
#pragma once

#include <string>

namespace device {

struct HostInfo {
  std::string model;       // the processor's model name, "host processor" when unknown
  unsigned processors = 0; // processors this process may run on
  unsigned workers = 0;    // worker threads that run the kernels' blocks
  unsigned workers_started = 0;  // of those, the threads the system let start (the first
                                 // call starts them); fewer than workers when one was refused
  int refused_error = 0;   // the error number of the refused thread, else 0
  const char* source = ""; // where that count came from: "ZARN_HOST_THREADS", "the BOINC
                           // client's CPUs", "HostThreads in zarn.ini" or "one per processor"
  bool env_ignored = false; // ZARN_HOST_THREADS is set but not 1 to 4096, and was ignored
  std::string bad_env;      // its value then
  int clock_khz = 0;       // 0 when unknown
  bool emulates_cuda = false;  // the test seam ZARN_DEVICE_SEAM plays a CUDA runtime or device
                               // (runtime=, driver=, cc=, threads=): report as the CUDA build
};

/// The worker count asked for by HostThreads in zarn.ini (0 = none). Takes effect only before
/// the first launch; ZARN_HOST_THREADS, when valid, wins over it.
void host_set_ini_workers(unsigned n);

/// The CPUs a BOINC client gave the BOINC build (0 = none): wins over HostThreads, not over
/// ZARN_HOST_THREADS. Takes effect only before the first launch.
void host_set_client_workers(unsigned n);

/// Fixes the worker count (when no launch has yet), starts the workers and describes the host.
HostInfo host_info();

}  // namespace device
