// Whole stages on the host backend, class after class as the class step runs them, with the
// time of each part measured: the sieve's set-up per class (Sieve::start_class), the segment
// sieve (Sieve::next: segments, tail, advance) and the trial factoring.
//
// Workloads:
//   short   a stage of 10^8 or 10^9 k (about 10^5..10^6 k per class, one or a few blocks) at
//           the largest prime count of the tables (1075766 primes) and at the automatic count:
//           the set-up's share of the stage (ZARN_BENCH_SWEEP=1: at fixed counts instead)
//   long    per kernel word count, the first ZARN_BENCH_SEGMENTS (default 8: a class of 2^30 k,
//           the least that takes the automatic deep sieve) 2^27-bit segments of a class of more
//           than 10^9 k (after one segment of the class before, as in a stage) at the automatic
//           prime count, without the deep sieve
//           and with it up to 2^30 and 2^32: candidates tested, the sieve's share, the time per
//           k of the class (wall clock, and CPU seconds of every worker per k, which a busy
//           shared machine disturbs less) and the deep sieve's once-per-stage work (prime list,
//           inverses); ZARN_BENCH_LONG=W6 runs only the workloads whose name holds W6,
//           ZARN_BENCH_BOUNDS=0,536870912 other deep bounds (the first the row compared with)
//           (ZARN_BENCH_SHORT=MM127_175/1e+08/1075766 runs only the short rows it names)
// Prints one row per workload and writes the table as TSV to $ZARN_BENCH_STAGE_TSV (default
// bench_stage.tsv); the processor the figures were taken on heads the table. Columns:
//   workload   form, exponent and bit level; k the k of the stage; primes the sieve primes
//   classes    classes run (ZARN_BENCH_CLASSES limits it; default all 960)
//   tested     candidates left by the sieve (bits set), summed
//   setup_pct, sieve_pct, tf_pct   shares of the stage's time
//   stage_s    the time of the classes run, seconds
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/run_state.h"
#include "device/device.h"
#include "gpusieve/gpusieve.h"
#include "run/k_range.h"
#include "tf_barrett96_gs/tf_barrett96_gs.h"
#include "bench_util.h"

namespace {

/// CPU seconds of the whole process (every worker): a measure of the work that a machine shared
/// with other busy processes disturbs less than the wall clock.
double cpu_now() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

using bench::seconds_now;
using bench::processor;


struct Workload {
  const char* name;
  int fermat;
  uint32_t exponent;
  int bits;          // upper bit level of the stage
  uint64_t k_count;  // k of the stage from its first
  int primes;        // 0: the automatic count
};

struct StageFigures {
  int primes = 0;
  int classes = 0;
  uint64_t tested = 0;
  double setup_s = 0, sieve_s = 0, tf_s = 0;
};

uint64_t popcount_bits(const Sieve& sieve, uint64_t bits) {
  std::vector<uint32_t> h(bits / 32);
  device::memcpy_to_host(h.data(), sieve.bits(), h.size() * 4);
  uint64_t n = 0;
  for (uint32_t w : h) n += static_cast<uint64_t>(__builtin_popcount(w));
  return n;
}

StageFigures run_stage(const Workload& w, int max_classes) {
  RunState rs;
  rs.work.form = static_cast<Form>(w.fermat);
  rs.work.exponent = w.exponent;
  rs.stage.step_bit_max = w.bits;
  rs.stage.bit_min = w.bits - 1;
  rs.settings.gpu_sieve_size = 1 << 27;
  rs.settings.gpu_sieve_process_size = 8192;
  rs.settings.sieve_primes_auto = w.primes == 0;
  if (w.primes) rs.settings.gpu_sieve_primes = w.primes;
  device::malloc(reinterpret_cast<void**>(&rs.dev.d_RES), 400);
  const uint64_t k_min = stage_key(rs).k_min;
  const uint64_t k_max = k_min + w.k_count - 1;
  rs.work.k_max = k_max;

  StageFigures f;
  SieveTables tables;
  Sieve sieve(tables, rs, gpusieve_stage_key(rs));
  f.primes = rs.settings.gpu_sieve_primes;
  const char* message = nullptr;
  const TfKernel* kernel =
      tf_choose_kernel(rs.work.form, rs.work.exponent, rs.stage.step_bit_max, &message);
  const uint32_t ps = uint32_t(rs.settings.gpu_sieve_process_size);
  const size_t shared = tf_shared_bytes(rs.settings.gpu_sieve_primes, ps);
  for (int c = 0; c < ZARN_NUM_CLASSES && f.classes < max_classes; ++c) {
    if (!class_needed(c, StageKey{rs.work.form, rs.work.exponent, -1, -1, k_min})) continue;
    ++f.classes;
    double t0 = seconds_now();
    device::memset(rs.dev.d_RES, 0, 4);
    sieve.start_class(k_min + uint64_t(c));
    f.setup_s += seconds_now() - t0;
    SieveSegment seg;
    for (t0 = seconds_now(); sieve.next(&seg); t0 = seconds_now()) {
      const double t1 = seconds_now();
      f.tested += popcount_bits(sieve, seg.bits);
      const double t2 = seconds_now();
      tf_launch(*kernel, seg.blocks, shared, rs.work.exponent, rs.stage.bit_min,
                seg.k_start, sieve.bits(), ps, rs.dev.d_RES);
      device::synchronize();
      f.sieve_s += t1 - t0;
      f.tf_s += seconds_now() - t2;
    }
    f.sieve_s += seconds_now() - t0;  // the call that found the class done
  }
  device::free(rs.dev.d_RES);
  return f;
}

struct LongFigures {
  int primes = 0;
  uint64_t tested = 0, k = 0;
  double stage_init_s = 0, sieve_s = 0, tf_s = 0, cpu_s = 0;
};

LongFigures run_long(const Workload& w, int64_t bound, int segments) {
  RunState rs;
  rs.work.form = static_cast<Form>(w.fermat);
  rs.work.exponent = w.exponent;
  rs.stage.step_bit_max = w.bits;
  rs.stage.bit_min = w.bits - 1;
  rs.settings.gpu_sieve_size = 1 << 27;
  rs.settings.gpu_sieve_process_size = 8192;
  rs.settings.sieve_primes_auto = 1;
  rs.settings.host_sieve_bound = bound;
  device::malloc(reinterpret_cast<void**>(&rs.dev.d_RES), 400);
  const uint64_t k_min = stage_key(rs).k_min;
  LongFigures f;
  double t0 = seconds_now();
  SieveTables tables;
  Sieve sieve(tables, rs, gpusieve_stage_key(rs));
  f.stage_init_s = seconds_now() - t0;
  f.primes = rs.settings.gpu_sieve_primes;
  const char* message = nullptr;
  const TfKernel* kernel =
      tf_choose_kernel(rs.work.form, rs.work.exponent, rs.stage.step_bit_max, &message);
  const uint32_t ps = uint32_t(rs.settings.gpu_sieve_process_size);
  const size_t shared = tf_shared_bytes(rs.settings.gpu_sieve_primes, ps);
  const uint64_t size = uint64_t(rs.settings.gpu_sieve_size);
  int c = 0;
  while (!class_needed(c, StageKey{rs.work.form, rs.work.exponent, -1, -1, k_min})) ++c;
  // A class before the measured one, as in a stage: its first segment takes the memory that
  // the later classes use again (the deep sieve's blocks).
  sieve.set_up_class(k_min + uint64_t(c));
  sieve.segment(size);
  sieve.advance();
  do ++c;
  while (!class_needed(c, StageKey{rs.work.form, rs.work.exponent, -1, -1, k_min}));
  uint64_t k_start = k_min + uint64_t(c);
  const double cpu0 = cpu_now();
  t0 = seconds_now();
  device::memset(rs.dev.d_RES, 0, 4);
  sieve.set_up_class(k_start);
  f.sieve_s += seconds_now() - t0;
  for (int s = 0; s < segments; ++s) {
    t0 = seconds_now();
    sieve.segment(size);
    const double t1 = seconds_now();
    f.tested += popcount_bits(sieve, size);
    const double t2 = seconds_now();
    tf_launch(*kernel, unsigned(size / ps), shared, rs.work.exponent, rs.stage.bit_min,
              k_start, sieve.bits(), ps, rs.dev.d_RES);
    device::synchronize();
    const double t3 = seconds_now();
    sieve.advance();
    f.sieve_s += (t1 - t0) + (seconds_now() - t3);
    f.tf_s += t3 - t2;
    f.k += size;
    k_start += size * ZARN_NUM_CLASSES;
  }
  f.cpu_s = cpu_now() - cpu0;
  device::free(rs.dev.d_RES);
  return f;
}

/// True when `pick` ("MM127_175", "1e+08", "1075766" or "MM127_175/1e+08/0": fields separated by
/// '/') names the short workload: its name, k count or prime count (0 for the automatic one).
bool short_picked(const Workload& w, const char* pick) {
  char k[32], n[32];
  std::snprintf(k, sizeof k, "%.0e", double(w.k_count));
  std::snprintf(n, sizeof n, "%d", w.primes);
  std::string rest = pick;
  while (!rest.empty()) {
    const size_t cut = rest.find('/');
    const std::string f = rest.substr(0, cut);
    if (f != w.name && f != k && f != n) return false;
    rest = cut == std::string::npos ? "" : rest.substr(cut + 1);
  }
  return true;
}

}  // namespace

int main() {
  const char* only = std::getenv("ZARN_BENCH_ONLY");  // "short" or "long": that table alone
  const char* env = std::getenv("ZARN_BENCH_CLASSES");
  const int max_classes = env && *env ? std::max(1, std::atoi(env)) : 960;
  const Workload loads[] = {
      {"MM127_175", 0, 127, 175, 100000000, 1075766},
      {"MM127_175", 0, 127, 175, 100000000, 0},
      {"MM127_175", 0, 127, 175, 1000000000, 1075766},
      {"F100_150", 1, 100, 150, 100000000, 1075766},
      {"F100_150", 1, 100, 150, 1000000000, 1075766},
      {"F150_180", 1, 150, 180, 100000000, 1075766},
      {"MM61_120", 0, 61, 120, 1000000000, 1075766},
  };
  // ZARN_BENCH_SWEEP=1: each workload at a range of fixed prime counts instead
  std::vector<Workload> runs(std::begin(loads), std::end(loads));
  const char* sweep = std::getenv("ZARN_BENCH_SWEEP");
  if (sweep && *sweep == '1') {
    runs.clear();
    for (const Workload& w : loads) {
      if (w.primes == 0) continue;
      for (int n : {5686, 10294, 20278, 40246, 82486, 160822, 300598, 600630, 1075766}) {
        Workload x = w;
        x.primes = n;
        runs.push_back(x);
      }
    }
  }
  const char* path = std::getenv("ZARN_BENCH_STAGE_TSV");
  const std::string tsv_path = path && *path ? path : "bench_stage.tsv";
  FILE* tsv = std::fopen(tsv_path.c_str(), "w");
  const std::string cpu = processor();
  std::printf("processor: %s\n", cpu.c_str());
  if (tsv) std::fprintf(tsv, "# processor: %s\n", cpu.c_str());
  const char* head = "workload\tk\tprimes\tclasses\ttested\tsetup_pct\tsieve_pct\ttf_pct\tstage_s\n";
  std::printf("%s", head);
  if (tsv) std::fputs(head, tsv);
  const char* pick_short = std::getenv("ZARN_BENCH_SHORT");  // only the short rows whose k or primes it names
  for (const Workload& w : runs) {
    if (only && std::strcmp(only, "long") == 0) break;
    if (pick_short && *pick_short && !short_picked(w, pick_short)) continue;
    const StageFigures f = run_stage(w, max_classes);
    const double all = f.setup_s + f.sieve_s + f.tf_s;
    char line[256];
    std::snprintf(line, sizeof line, "%s\t%.0e\t%d\t%d\t%llu\t%.1f\t%.1f\t%.1f\t%.3f\n", w.name,
                  double(w.k_count), f.primes, f.classes, static_cast<unsigned long long>(f.tested),
                  100 * f.setup_s / all, 100 * f.sieve_s / all, 100 * f.tf_s / all, all);
    std::printf("%s", line);
    std::fflush(stdout);
    if (tsv) std::fputs(line, tsv);
  }
  const char* seg_env = std::getenv("ZARN_BENCH_SEGMENTS");
  const int segments = seg_env && *seg_env ? std::max(1, std::atoi(seg_env)) : 8;
  const char* pick = std::getenv("ZARN_BENCH_LONG");  // only the long workloads whose name holds it
  if (!(only && std::strcmp(only, "short") == 0)) {
    const Workload longs[] = {
        {"W3_MM31_89", 0, 31, 89, 0, 0},
        {"W4_MM61_120", 0, 61, 120, 0, 0},
        {"W5_MM89_150", 0, 89, 150, 0, 0},
        {"W6_MM127_175", 0, 127, 175, 0, 0},
    };
    // ZARN_BENCH_BOUNDS="0,268435456,...": the deep bounds of the long rows (the first one the
    // row the others are compared with; default 0, 2^30 and 2^32)
    std::vector<int64_t> bounds = {0, int64_t{1} << 30, int64_t{1} << 32};
    if (const char* b = std::getenv("ZARN_BENCH_BOUNDS"); b && *b) {
      bounds.clear();
      for (const char* s = b; *s;) {
        char* end = nullptr;
        bounds.push_back(std::strtoll(s, &end, 10));
        s = *end == ',' ? end + 1 : end + std::strlen(end);
      }
    }
    const char* lhead = "workload\tdeep_bound\tprimes\tsegments\ttested\tsieve_pct\tns_per_k\tvs_no_deep\tcpu_ns_per_k\tcpu_vs_no_deep\tstage_init_s\n";
    std::printf("\nlong classes (processor: %s)\n%s", cpu.c_str(), lhead);
    if (tsv) std::fprintf(tsv, "\n%s", lhead);
    for (const Workload& w : longs) {
      if (pick && *pick && !std::strstr(w.name, pick)) continue;
      double base = 0, cpu_base = 0;
      for (int64_t bound : bounds) {
        const LongFigures f = run_long(w, bound, segments);
        const double all = f.sieve_s + f.tf_s, ns = 1e9 * all / double(f.k), cpu = 1e9 * f.cpu_s / double(f.k);
        if (bound == 0) base = ns, cpu_base = cpu;
        char line[256];
        std::snprintf(line, sizeof line, "%s\t%lld\t%d\t%d\t%llu\t%.1f\t%.2f\t%.3f\t%.1f\t%.3f\t%.2f\n",
                      w.name, static_cast<long long>(bound), f.primes, segments,
                      static_cast<unsigned long long>(f.tested), 100 * f.sieve_s / all, ns, ns / base, cpu,
                      cpu / cpu_base, f.stage_init_s);
        std::printf("%s", line);
        std::fflush(stdout);
        if (tsv) std::fputs(line, tsv);
      }
    }
  }
  if (tsv) std::fclose(tsv);
  return 0;
}
