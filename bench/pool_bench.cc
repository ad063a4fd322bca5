// Every core busy: whole stages run by the zarn binary beside this benchmark, pinned with
// taskset to the same cores each time (ZARN_BENCH_CORES, default 1-7), three ways:
//   one_s     one worker (ZARN_HOST_THREADS=1)
//   pool_s    one process with a worker per core
//   procs_s   as many one-worker processes as cores at once, each pinned to a core of its own
//             and given an equal part of the stage's k range (what independent work on every
//             core gives, with each process's own set-up per class)
// and the ratios: speedup = one_s / pool_s, pool_vs_procs = procs_s / pool_s (1.0: the pool
// keeps every core as busy as separate processes do), cpu_pct = the pool's CPU time over
// pool_s * cores (its workers' spinning counts as CPU time).
// Workloads: MM89 at 130 bits over 6e9 k (1.3e6 k per class), and stages of 1e9 k (about 2e5 k
// per class, a few sieve blocks) of MM127 at 175, F100 at 150 and MM61 at 120 bits. Each is
// run ZARN_BENCH_ROUNDS times (default 3), the three ways alternating; the best of each is kept.
// `pool_bench NAME...` runs the workloads named. Writes the table as TSV to
// $ZARN_BENCH_POOL_TSV (default bench_pool.tsv); the processor heads it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

using bench::seconds_now;
using bench::processor;


struct Workload {
  const char* name;
  const char* line;  // the work-file line's start: form and exponent
  unsigned long long k_min, k_count;
};

/// The cores of a list like "1-7" or "0,2,4".
std::vector<int> cores_of(const std::string& list) {
  std::vector<int> cores;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(pos, end - pos);
    const size_t dash = item.find('-');
    const int a = std::atoi(item.c_str()), b = dash == std::string::npos ? a : std::atoi(item.c_str() + dash + 1);
    for (int c = a; c <= b; ++c) cores.push_back(c);
    pos = end + 1;
  }
  return cores;
}

/// A fresh folder with a zarn.ini and one work-file line over k_lo .. k_hi.
std::string make_folder(const std::string& base, const std::string& name, const Workload& w,
                        unsigned long long k_lo, unsigned long long k_hi) {
  const std::string dir = base + "/" + name;
  const std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) return "";
  if (FILE* f = std::fopen((dir + "/zarn.ini").c_str(), "w")) {
    std::fputs("Checkpoints=0\nStopAfterFactor=0\n", f);
    std::fclose(f);
  }
  if (FILE* f = std::fopen((dir + "/worktodo.txt").c_str(), "w")) {
    std::fprintf(f, "%s,%llu,%llu\n", w.line, k_lo, k_hi);
    std::fclose(f);
  }
  return dir;
}

/// Starts zarn in dir with `workers` workers pinned to `cores` (taskset's list).
pid_t start(const std::string& zarn, const std::string& dir, unsigned workers, const std::string& cores) {
  std::fflush(nullptr);  // else the child writes out this process's buffered lines again
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (chdir(dir.c_str()) != 0) _exit(127);
  if (!std::freopen("out.txt", "w", stdout)) _exit(127);
  setenv("ZARN_HOST_THREADS", std::to_string(workers).c_str(), 1);
  execlp("taskset", "taskset", "-c", cores.c_str(), zarn.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

struct Timing {
  double wall = 0, cpu = 0;
};

/// Runs the processes started by `launch` to their end: wall time and their CPU time.
template <class Launch>
Timing run_all(Launch launch) {
  rusage before, after;
  getrusage(RUSAGE_CHILDREN, &before);
  const double t0 = seconds_now();
  const std::vector<pid_t> pids = launch();
  for (pid_t p : pids) {
    int status;
    waitpid(p, &status, 0);
  }
  Timing t;
  t.wall = seconds_now() - t0;
  getrusage(RUSAGE_CHILDREN, &after);
  const auto secs = [](const timeval& v) { return double(v.tv_sec) + 1e-6 * double(v.tv_usec); };
  t.cpu = secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  const std::string here = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
  const char* zenv = std::getenv("ZARN_BIN");
  const std::string zarn = zenv && *zenv ? zenv : here + "/zarn";
  const char* cenv = std::getenv("ZARN_BENCH_CORES");
  const std::string core_list = cenv && *cenv ? cenv : "1-7";
  const std::vector<int> cores = cores_of(core_list);
  const unsigned n = static_cast<unsigned>(cores.size());
  const char* renv = std::getenv("ZARN_BENCH_ROUNDS");
  const int rounds = renv && *renv ? std::max(1, std::atoi(renv)) : 3;
  char tmpl[] = "/tmp/zarn_pool_bench_XXXXXX";
  const char* base_c = mkdtemp(tmpl);
  if (!base_c || n == 0) return 1;
  const std::string base = base_c;

  const Workload loads[] = {
      {"MM89_130_6e9", "MMFactor=89", 549755813888ull, 6000000000ull},
      {"MM127_175_1e9", "MMFactor=127", 140737488355328ull, 1000000000ull},
      {"F100_150_1e9", "FermatFactor=100", 562949953421312ull, 1000000000ull},
      {"MM61_120_1e9", "MMFactor=61", 288230376151711744ull, 1000000000ull},
  };
  const char* path = std::getenv("ZARN_BENCH_POOL_TSV");
  FILE* tsv = std::fopen(path && *path ? path : "bench_pool.tsv", "w");
  const std::string cpu = processor();
  std::printf("processor: %s; cores %s (%u); the best of %d rounds\n", cpu.c_str(), core_list.c_str(), n, rounds);
  if (tsv) std::fprintf(tsv, "# processor: %s; cores %s\n", cpu.c_str(), core_list.c_str());
  const char* head = "workload\tworkers\tone_s\tpool_s\tprocs_s\tspeedup\tpool_vs_procs\tcpu_pct\n";
  std::printf("%s", head);
  if (tsv) std::fputs(head, tsv);
  for (const Workload& w : loads) {
    bool chosen = argc < 2;
    for (int a = 1; a < argc; ++a) chosen = chosen || std::strcmp(argv[a], w.name) == 0;
    if (!chosen) continue;
    Timing one{1e30, 0}, pool{1e30, 0}, procs{1e30, 0};
    const unsigned long long k_max = w.k_min + w.k_count - 1;
    for (int r = 0; r < rounds; ++r) {
      const Timing a = run_all([&] {
        return std::vector<pid_t>{start(zarn, make_folder(base, "one", w, w.k_min, k_max), 1, core_list)};
      });
      const Timing b = run_all([&] {
        return std::vector<pid_t>{start(zarn, make_folder(base, "pool", w, w.k_min, k_max), n, core_list)};
      });
      const Timing c = run_all([&] {
        std::vector<std::string> dirs;
        for (unsigned i = 0; i < n; ++i) {
          const unsigned long long lo = w.k_min + w.k_count * i / n, hi = w.k_min + w.k_count * (i + 1) / n - 1;
          dirs.push_back(make_folder(base, "part" + std::to_string(i), w, lo, hi));
        }
        std::vector<pid_t> pids;
        for (unsigned i = 0; i < n; ++i) pids.push_back(start(zarn, dirs[i], 1, std::to_string(cores[i])));
        return pids;
      });
      if (a.wall < one.wall) one = a;
      if (b.wall < pool.wall) pool = b;
      if (c.wall < procs.wall) procs = c;
    }
    char line[256];
    std::snprintf(line, sizeof line, "%s\t%u\t%.3f\t%.3f\t%.3f\t%.2f\t%.3f\t%.0f\n", w.name, n, one.wall, pool.wall,
                  procs.wall, one.wall / pool.wall, procs.wall / pool.wall, 100 * pool.cpu / (pool.wall * n));
    std::printf("%s", line);
    std::fflush(stdout);
    if (tsv) std::fputs(line, tsv);
  }
  if (tsv) std::fclose(tsv);
  const std::string rm = "rm -rf '" + base + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
