// Host backend of the device layer: kernels run on a pool of worker threads, device memory is
// host memory, copies are memcpy.
//
// Environment:
//   ZARN_HOST_THREADS  number of workers, 1 to 4096 (before HostThreads of zarn.ini; default:
//                      every processor this process may run on)
//   ZARN_DEVICE_SEAM   test seam, read by this backend only: a comma-separated list of
//                      runtime=N, driver=N, cc=MAJOR.MINOR, threads=N (max threads per block),
//                      and fail=CALL[:K] with CALL one of set_device, host_alloc, malloc, launch,
//                      sync, copy (memcpy_to_host and memcpy_to_device, counted together) and
//                      memset (the K-th call of that kind fails, default the first). A launch
//                      fails as a refused configuration, a synchronisation or a copy as a kernel
//                      that failed while it ran.
//
// Launches are refused as a device of the reported compute capability refuses them
// (launch_limits.h): threads per block, grid size, static and dynamic shared memory.
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "common/fault_seam.h"
#include "device/device.h"
#include "device/host_info.h"
#include "device/launch.h"
#include "device/launch_limits.h"

namespace device {
namespace {

constexpr unsigned MAX_THREADS_PER_BLOCK = 1024;

enum Call {
  CALL_SET_DEVICE, CALL_HOST_ALLOC, CALL_MALLOC, CALL_LAUNCH, CALL_SYNC, CALL_COPY, CALL_MEMSET,
  CALL_SET_DEVICE_FLAGS, CALL_COUNT
};

constexpr const char* CALL_NAMES[CALL_COUNT] = {"set_device", "host_alloc", "malloc", "launch",
                                                "sync",       "copy",       "memset", "set_device_flags"};

struct Seam {
  int runtime = 4020;
  int driver = 4020;
  int major = 2;
  int minor = 0;
  bool cc_stated = false;  // cc=... given: the launch limits are that capability's
  bool plays_cuda = false;  // runtime, driver, cc or threads given
  int max_threads = static_cast<int>(MAX_THREADS_PER_BLOCK);
  fault_seam::Failures<CALL_COUNT> failures{CALL_NAMES};
};

Seam& seam() {
  static Seam s = [] {
    Seam r;
    const char* env = std::getenv("ZARN_DEVICE_SEAM");
    if (!env) return r;
    fault_seam::for_each_item(env, [&r](const std::string& item) {
      const size_t eq = item.find('=');
      if (eq == std::string::npos) return;
      const std::string key = item.substr(0, eq), val = item.substr(eq + 1);
      if (key == "runtime") r.runtime = std::atoi(val.c_str());
      else if (key == "driver") r.driver = std::atoi(val.c_str());
      else if (key == "threads") r.max_threads = std::atoi(val.c_str());
      else if (key == "cc") r.cc_stated = std::sscanf(val.c_str(), "%d.%d", &r.major, &r.minor) == 2;
      else if (key == "fail") r.failures.add(val);
      if (key == "runtime" || key == "driver" || key == "cc" || key == "threads") r.plays_cuda = true;
    });
    return r;
  }();
  return s;
}

static_assert(CALL_COUNT <= sizeof(SpeculativeCalls::calls) / sizeof(long), "a tally for every kind of call");

/// The guessed calls of this thread while it speculates (host_speculate_begin), else null.
thread_local SpeculativeCalls* t_speculation = nullptr;

/// Guards the seam's counts: several threads may launch at once.
std::mutex g_seam_mu;

/// True when the seam makes this call fail; a guessed call is only tallied.
bool seam_fails(Call c) {
  if (t_speculation) {
    ++t_speculation->calls[c];
    return false;
  }
  std::lock_guard<std::mutex> lk(g_seam_mu);
  return seam().failures.fails(c);
}

std::atomic<int> g_last_error{SUCCESS};

int record(int err) {
  if (err != SUCCESS && t_speculation) {
    if (t_speculation->error == SUCCESS) t_speculation->error = err;
    return err;
  }
  if (err != SUCCESS) {
    int expected = SUCCESS;
    g_last_error.compare_exchange_strong(expected, err);
  }
  return err;
}

/// The processors this process may run on (taskset, cgroup cpusets), not all of the machine's.
unsigned processor_count() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int allowed = CPU_COUNT(&set);
    if (allowed >= 1) return static_cast<unsigned>(allowed);
  }
#endif
  const unsigned hw = std::thread::hardware_concurrency();
  return hw ? hw : 1u;
}

/// Workers asked for in zarn.ini (0 = none), and where the pool's count came from.
unsigned g_ini_workers = 0;
unsigned g_client_workers = 0;  // the BOINC client's CPUs (the BOINC build)
const char* g_workers_source = "";
std::string g_bad_env;
bool g_env_ignored = false;

/// True when ZARN_DEVICE_SEAM gives runtime, driver, cc or threads: the seam plays a CUDA
/// device, and the start-up report is then the CUDA build's, with the seam's values.
bool seam_plays_cuda() { return seam().plays_cuda; }

/// A whole decimal number from 1 to 4096 filling the text.
bool parse_workers(const char* text, unsigned* n) {
  char* end;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > 4096 || !std::isdigit(static_cast<unsigned char>(text[0])))
    return false;
  *n = static_cast<unsigned>(v);
  return true;
}

/// ZARN_HOST_THREADS first, then the BOINC client's CPUs, then HostThreads from zarn.ini, else
/// one per processor.
unsigned worker_count() {
  static const unsigned n = [] {
    unsigned v;
    if (const char* env = std::getenv("ZARN_HOST_THREADS")) {
      if (parse_workers(env, &v)) {
        g_workers_source = "ZARN_HOST_THREADS";
        return v;
      }
      g_bad_env = env;
      g_env_ignored = true;
    }
    if (g_client_workers) {
      g_workers_source = "the BOINC client's CPUs";
      return g_client_workers;
    }
    if (g_ini_workers) {
      g_workers_source = "HostThreads in zarn.ini";
      return g_ini_workers;
    }
    g_workers_source = "one per processor";
    return processor_count();
  }();
  return n;
}

/// Shared memory of one thread that runs blocks: the static block plus a dynamic area that
/// grows on demand. Each thread has its own (a block runs to its end on the thread that took it).
struct WorkerMemory {
  alignas(64) unsigned char static_shared[HostBlock::STATIC_SHARED_BYTES];
  std::vector<uint64_t> dynamic_shared;
  void* dynamic(size_t bytes) {
    const size_t words = (bytes + 7) / 8;
    if (dynamic_shared.size() < words) dynamic_shared.resize(words);
    return dynamic_shared.data();
  }
};

WorkerMemory& thread_memory() {
  static thread_local std::unique_ptr<WorkerMemory> mem(new WorkerMemory);
  return *mem;
}

/// Spins a little before a thread sleeps: a launch follows the previous one within
/// microseconds while a class runs (sieve, test, advance), and waking a sleeping thread costs
/// tens of microseconds per worker. Between classes and assignments the workers sleep.
constexpr std::chrono::microseconds SPIN_TIME{200};

/// Waits until done() holds: spins for SPIN_TIME, then returns false (the caller sleeps).
/// Every few spins it yields, so that with more workers than free cores a spinning thread does
/// not hold up the one whose block is still running.
template <class Done>
bool spin_until(Done done) {
  const auto end = std::chrono::steady_clock::now() + SPIN_TIME;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::yield();
  }
}

/// The pool: workers take blocks from every launch in flight, each launch's blocks from its own
/// counter, so that launches made at once by several threads share the workers and no worker
/// waits while any launch has a block left. The launching thread takes its own launch's blocks
/// first, then helps the others' until its own have all finished, and returns then.
///
/// A launch is a Job on its launcher's stack, published in one of SLOTS slots. A thread that
/// takes a block from a slot counts itself in the slot's users first; the launcher empties the
/// slot once its blocks are done and returns when no user is left, so no thread reads a Job
/// that has gone. Every new launch or task bumps generation_ under the mutex, which wakes the
/// threads that wait for work; the thread that finishes a launch's last block (or the task)
/// wakes the threads that wait for that.
///
/// One task at a time may be handed to the pool (spawn): a worker runs it as its own flow,
/// launching as any thread does, while the thread that handed it over goes on; join waits for
/// it, helping with blocks meanwhile (or runs it itself if no worker has taken it yet).
class Pool {
 public:
  /// Starts n - 1 workers (the launching thread is the n-th); a thread the system refuses
  /// (a process or memory limit) ends the starting, and the pool runs with those it has.
  explicit Pool(unsigned n) {
    for (unsigned i = 1; i < n; ++i) {
      try {
        threads_.emplace_back([this] { worker(); });
      } catch (const std::system_error& e) {
        refused_ = e.code().value();
        break;
      }
    }
  }
  /// Threads that run blocks, the launching one included.
  unsigned size() const { return static_cast<unsigned>(threads_.size()) + 1; }
  /// The error number of the refused thread, 0 when every worker started.
  int refused() const { return refused_; }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_.store(true, std::memory_order_release);
    }
    cv_work_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void run(Grid grid, size_t static_bytes, BlockFn fn, const void* ctx) {
    Job job;
    job.grid = grid;
    job.static_bytes = static_bytes;
    job.fn = fn;
    job.ctx = ctx;
    job.left.store(grid.blocks, std::memory_order_relaxed);
    if (threads_.empty()) {  // no worker: the launching thread runs every block
      while (run_block(job)) {}
      return;
    }
    const unsigned s = claim_slot(&job);
    announce();
    while (run_block(job)) {}
    const auto done = [&job] { return job.left.load(std::memory_order_acquire) == 0; };
    wait_helping(done, false);
    slot_[s].store(nullptr, std::memory_order_seq_cst);
    while (users_[s].load(std::memory_order_seq_cst) != 0) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }

  /// Hands fn(arg) to a worker; without workers runs it at once. One task at a time.
  void spawn(void (*fn)(void*), void* arg) {
    task_fn_ = fn;
    task_arg_ = arg;
    if (threads_.empty()) {
      fn(arg);
      task_.store(TASK_DONE, std::memory_order_release);
      return;
    }
    task_.store(TASK_PENDING, std::memory_order_seq_cst);
    announce();
  }

  bool task_done() const { return task_.load(std::memory_order_acquire) == TASK_DONE; }

  /// Waits for the task spawn handed over (nothing when there is none).
  void join() {
    if (task_.load(std::memory_order_acquire) == TASK_NONE) return;
    const auto done = [this] { return task_.load(std::memory_order_acquire) == TASK_DONE; };
    wait_helping(done, true);
    task_.store(TASK_NONE, std::memory_order_relaxed);
  }

 private:
  static constexpr unsigned SLOTS = 8;
  enum { TASK_NONE, TASK_PENDING, TASK_RUNNING, TASK_DONE };

  struct Job {
    Grid grid{};
    size_t static_bytes = 0;
    BlockFn fn = nullptr;
    const void* ctx = nullptr;
    std::atomic<unsigned> next{0};  // the next block to hand out
    std::atomic<unsigned> left{0};  // blocks not finished
  };

  unsigned claim_slot(Job* job) {
    for (;;) {
      for (unsigned s = 0; s < SLOTS; ++s) {
        Job* none = nullptr;
        if (slot_[s].compare_exchange_strong(none, job, std::memory_order_seq_cst)) return s;
      }
      std::this_thread::yield();  // more launches at once than slots: wait for one to end
    }
  }

  /// New work for the threads that wait: a launch or a task.
  void announce() {
    bool wake;
    {
      std::lock_guard<std::mutex> lk(mu_);
      generation_.fetch_add(1, std::memory_order_release);
      wake = sleeping_ != 0;
    }
    if (wake) cv_work_.notify_all();
  }

  /// Wakes the threads waiting for a launch or the task to finish.
  void finished() {
    std::lock_guard<std::mutex> lk(mu_);
    if (waiting_ != 0) cv_done_.notify_all();
  }

  /// Runs the next block of job, if it has one left to hand out. Only for a Job the caller
  /// keeps alive (its own launch, or one it counts itself a user of).
  bool run_block(Job& job) {
    const unsigned b = job.next.fetch_add(1, std::memory_order_relaxed);
    if (b >= job.grid.blocks) return false;
    WorkerMemory& mem = thread_memory();
    HostBlock blk(b, job.grid.blocks, job.grid.threads, mem.static_shared, job.static_bytes,
                  mem.dynamic(job.grid.shared_bytes), job.grid.shared_bytes);
    job.fn(blk, job.ctx);
    if (job.left.fetch_sub(1, std::memory_order_acq_rel) == 1) finished();
    return true;
  }

  /// Runs one block of any launch in flight, or (take_task) the pending task. False when there
  /// was nothing to do.
  bool help(bool take_task) {
    if (take_task && task_.load(std::memory_order_acquire) == TASK_PENDING) {
      int pending = TASK_PENDING;
      if (task_.compare_exchange_strong(pending, TASK_RUNNING, std::memory_order_acq_rel)) {
        task_fn_(task_arg_);
        task_.store(TASK_DONE, std::memory_order_release);
        finished();
        return true;
      }
    }
    for (unsigned s = 0; s < SLOTS; ++s) {
      if (slot_[s].load(std::memory_order_relaxed) == nullptr) continue;
      users_[s].fetch_add(1, std::memory_order_seq_cst);
      Job* job = slot_[s].load(std::memory_order_seq_cst);
      const bool ran = job && run_block(*job);
      users_[s].fetch_sub(1, std::memory_order_seq_cst);
      if (ran) return true;
    }
    return false;
  }

  /// Until done() holds: runs blocks of any launch in flight (and, for join, the task if no
  /// worker has taken it); with nothing to run, spins for SPIN_TIME, then sleeps until done()
  /// holds or new work comes.
  template <class Done>
  void wait_helping(Done done, bool take_task) {
    while (!done()) {
      const unsigned long seen = generation_.load(std::memory_order_acquire);
      if (help(take_task)) continue;
      const auto woken = [&] { return done() || generation_.load(std::memory_order_acquire) != seen; };
      if (spin_until(woken)) continue;
      std::unique_lock<std::mutex> lk(mu_);
      ++waiting_;
      cv_done_.wait(lk, woken);
      --waiting_;
    }
  }

  void worker() {
    for (;;) {
      const unsigned long seen = generation_.load(std::memory_order_acquire);
      if (stop_.load(std::memory_order_acquire)) return;
      if (help(true)) continue;
      const auto launched = [&] {
        return stop_.load(std::memory_order_acquire) || generation_.load(std::memory_order_acquire) != seen;
      };
      if (!spin_until(launched)) {
        std::unique_lock<std::mutex> lk(mu_);
        ++sleeping_;
        cv_work_.wait(lk, launched);
        --sleeping_;
      }
    }
  }

  std::vector<std::thread> threads_;
  int refused_ = 0;
  std::mutex mu_;
  std::condition_variable cv_work_, cv_done_;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned long> generation_{0};
  unsigned sleeping_ = 0;  // workers waiting on cv_work_ (under mu_)
  unsigned waiting_ = 0;   // launchers and joiners waiting on cv_done_ (under mu_)
  std::atomic<Job*> slot_[SLOTS] = {};
  std::atomic<unsigned> users_[SLOTS] = {};
  std::atomic<int> task_{TASK_NONE};
  void (*task_fn_)(void*) = nullptr;
  void* task_arg_ = nullptr;
};

Pool& pool() {
  static Pool p(worker_count());
  return p;
}

std::string cpu_name() {
  std::string name = "host processor";
  if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "model name", 10) == 0) {
        const char* colon = std::strchr(line, ':');
        if (colon) {
          name = colon + 1;
          while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.erase(0, 1);
          while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        }
        break;
      }
    }
    std::fclose(f);
  }
  return name;
}

int cpu_clock_khz() {
  int khz = 0;
  if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      double mhz;
      if (std::strncmp(line, "cpu MHz", 7) == 0 && std::sscanf(std::strchr(line, ':') + 1, "%lf", &mhz) == 1) {
        khz = static_cast<int>(mhz * 1000.0);
        break;
      }
    }
    std::fclose(f);
  }
  return khz;
}

/// The limits of the device this backend reports. The processor itself could hold any block;
/// without a stated capability it refuses what the newest GPU the CUDA build targets (9.0)
/// refuses, so that every setting zarn.ini admits runs on the host backend as it always did,
/// and a launch no GPU takes is still refused.
const LaunchLimits& limits() {
  static const LaunchLimits lim = seam().cc_stated
                                      ? launch_limits(seam().major, seam().minor, seam().max_threads)
                                      : launch_limits(9, 0, seam().max_threads);
  return lim;
}

}  // namespace

void host_launch(Grid grid, const KernelShared& kernel, BlockFn fn, const void* ctx) {
  if (seam_fails(CALL_LAUNCH)) {
    record(ERROR_INVALID_CONFIGURATION);
    return;
  }
  const int err = check_launch(limits(), grid, kernel.static_bytes, kernel.max_dynamic);
  if (err != SUCCESS) {
    record(err);
    return;
  }
  pool().run(grid, kernel.static_bytes, fn, ctx);
}

void host_spawn(void (*fn)(void*), void* arg) { pool().spawn(fn, arg); }

void host_speculate_begin() {
  static thread_local SpeculativeCalls tally;
  tally = SpeculativeCalls{};
  t_speculation = &tally;
}

SpeculativeCalls host_speculate_end() {
  const SpeculativeCalls tally = *t_speculation;
  t_speculation = nullptr;
  return tally;
}

bool host_speculation_commit(const SpeculativeCalls& calls) {
  if (calls.error != SUCCESS) return false;
  std::lock_guard<std::mutex> lk(g_seam_mu);
  for (int c = 0; c < CALL_COUNT; ++c)
    if (seam().failures.fails_within(c, calls.calls[c])) return false;
  for (int c = 0; c < CALL_COUNT; ++c) seam().failures.count(c, calls.calls[c]);
  return true;
}

void host_join() { pool().join(); }

bool host_task_done() { return pool().task_done(); }

int host_check_max_dynamic(size_t static_bytes, size_t bytes) {
  return record(check_max_dynamic(limits(), static_bytes, bytes));
}

void host_set_ini_workers(unsigned n) { g_ini_workers = n; }

void host_set_client_workers(unsigned n) { g_client_workers = n; }

HostInfo host_info() {
  HostInfo info;
  info.workers = worker_count();
  info.workers_started = pool().size();
  info.refused_error = pool().refused();
  info.source = g_workers_source;
  info.bad_env = g_bad_env;
  info.env_ignored = g_env_ignored;
  info.emulates_cuda = seam_plays_cuda();
  info.processors = processor_count();
  info.model = cpu_name();
  info.clock_khz = cpu_clock_khz();
  return info;
}

int compiled_version() { return 4020; }

int runtime_get_version(int* version) {
  *version = seam().runtime;
  return SUCCESS;
}

int driver_get_version(int* version) {
  *version = seam().driver;
  return SUCCESS;
}

int set_device(int dev) {
  if (seam_fails(CALL_SET_DEVICE) || dev != 0) return record(ERROR_INVALID_DEVICE);
  return SUCCESS;
}

int get_device_count(int* count) {
  *count = 1;
  return SUCCESS;
}

int get_device_properties(Properties* prop, int dev) {
  if (dev != 0) return record(ERROR_INVALID_DEVICE);
  std::memset(prop, 0, sizeof *prop);
  const std::string name = cpu_name();
  std::snprintf(prop->name, sizeof prop->name, "%s", name.c_str());
  prop->major = seam().major;
  prop->minor = seam().minor;
  prop->max_threads_per_block = seam().max_threads;
  prop->multi_processor_count = static_cast<int>(worker_count());
  prop->clock_rate_khz = cpu_clock_khz();
  prop->shared_mem_per_block = HostBlock::STATIC_SHARED_BYTES;
  prop->shared_mem_per_block_optin = limits().shared_optin;
  if (seam().cc_stated) {  // a played GPU: its multiprocessors' shared memory
    prop->shared_mem_per_multiprocessor = shared_per_multiprocessor(prop->major, prop->minor);
    prop->reserved_shared_mem_per_block = shared_reserved_per_block(prop->major, prop->minor);
  }
  return SUCCESS;
}

int set_device_flags(unsigned) {
  return seam_fails(CALL_SET_DEVICE_FLAGS) ? record(ERROR_INVALID_VALUE) : SUCCESS;
}
int set_cache_config(int) { return SUCCESS; }

int host_alloc(void** ptr, size_t bytes) {
  *ptr = nullptr;
  if (seam_fails(CALL_HOST_ALLOC)) return record(ERROR_MEMORY_ALLOCATION);
  *ptr = std::calloc(bytes ? bytes : 1, 1);
#if ZARN_EMULATION
  if (*ptr) emu::note_allocation(*ptr, bytes);
#endif
  return *ptr ? SUCCESS : record(ERROR_MEMORY_ALLOCATION);
}

int free_host(void* ptr) {
#if ZARN_EMULATION
  emu::note_free(ptr);
#endif
  std::free(ptr);
  return SUCCESS;
}

int malloc(void** ptr, size_t bytes) {
  *ptr = nullptr;
  if (seam_fails(CALL_MALLOC)) return record(ERROR_MEMORY_ALLOCATION);
  // Device memory is not cleared by the runtime; calloc only makes runs reproducible.
  *ptr = std::calloc(bytes ? bytes : 1, 1);
#if ZARN_EMULATION
  if (*ptr) emu::note_allocation(*ptr, bytes);
#endif
  return *ptr ? SUCCESS : record(ERROR_MEMORY_ALLOCATION);
}

int free(void* ptr) {
#if ZARN_EMULATION
  emu::note_free(ptr);
#endif
  std::free(ptr);
  return SUCCESS;
}

int memset(void* dev_ptr, int value, size_t bytes) {
  if (seam_fails(CALL_MEMSET)) return record(ERROR_LAUNCH_FAILURE);
  if (!dev_ptr) return record(ERROR_INVALID_VALUE);
  std::memset(dev_ptr, value, bytes);
  return SUCCESS;
}

int memcpy_to_host(void* host_dst, const void* dev_src, size_t bytes) {
  if (seam_fails(CALL_COPY)) return record(ERROR_LAUNCH_FAILURE);
  if (!host_dst || !dev_src) return record(ERROR_INVALID_VALUE);
  std::memcpy(host_dst, dev_src, bytes);
  return SUCCESS;
}

int memcpy_to_device(void* dev_dst, const void* host_src, size_t bytes) {
  if (seam_fails(CALL_COPY)) return record(ERROR_LAUNCH_FAILURE);
  if (!dev_dst || !host_src) return record(ERROR_INVALID_VALUE);
  std::memcpy(dev_dst, host_src, bytes);
  return SUCCESS;
}

// Every launch has finished when host_launch returns.
int synchronize() { return seam_fails(CALL_SYNC) ? record(ERROR_LAUNCH_FAILURE) : SUCCESS; }

// A speculating thread's errors stay in its tally: the others' last error is not its to clear.
int get_last_error() { return t_speculation ? SUCCESS : g_last_error.exchange(SUCCESS); }

const char* error_string(int error) {
  switch (error) {
    case SUCCESS: return "no error";
    case ERROR_INVALID_VALUE: return "invalid argument";
    case ERROR_MEMORY_ALLOCATION: return "out of memory";
    case ERROR_INITIALIZATION: return "initialization error";
    case ERROR_LAUNCH_FAILURE: return "unspecified launch failure";
    case ERROR_INVALID_CONFIGURATION: return "invalid configuration argument";
    case ERROR_INVALID_DEVICE: return "invalid device ordinal";
    case ERROR_INSUFFICIENT_DRIVER: return "CUDA driver version is insufficient for CUDA runtime version";
    case ERROR_NO_DEVICE: return "no CUDA-capable device is detected";
    default: return "unknown error";
  }
}

}  // namespace device
