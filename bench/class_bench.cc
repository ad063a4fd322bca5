// One class end to end on the host backend, per kernel: the class step's own sequence of
// calls (sieve set-up for the class, then per segment: sieve, trial-factoring launch, advance),
// each timed. For each of the 37 kernels it takes the first needed class of the top stage the
// kernel serves (the automatic number of sieve primes for that stage) and runs at most
// SEGMENTS segments of it (`class_bench NAME...`: those kernels alone).
//
// Prints one row per kernel and writes them as TSV to $ZARN_BENCH_CLASS_TSV (default
// bench_class.tsv):
//   kernel        table row name
//   bits          the stage's upper bit level
//   primes        sieve primes of the stage
//   sieve_pct     share of the class time spent in the sieve (set-up, segments, advance)
//   raw_mcand_s   raw candidates (sieve bits) per second of the class on all workers, millions
//   one_mcand_s   the same with one worker (a child process with ZARN_HOST_THREADS=1)
//   scaling       raw_mcand_s / one_mcand_s
//   ceiling       what this machine gives to independent work on every core: as many one-worker
//                 children as workers, all at once, their rates summed, over one_mcand_s. On a
//                 machine whose cores are shared with other guests (or that slows its clock
//                 when every core is busy) this is below the worker count, and no scheduling
//                 can do better than it
//   pool_eff      raw_mcand_s over the children's summed rate: how much of that the pool's
//                 launches, barriers and block hand-out keep
//   workers       worker threads of the host backend
//   scalar_mcand_s  raw_mcand_s with the host test's IFMA path off (the scalar squarings),
//                 measured right after it; equal to it where the processor lacks IFMA
//   ifma_x        raw_mcand_s / scalar_mcand_s: the IFMA path's gain on the whole class
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/run_state.h"
#include "device/device.h"
#include "gpusieve/gpusieve.h"
#include "run/k_range.h"
#include "tf_barrett96_gs/host_power_avx512.h"
#include "tf_barrett96_gs/tf_barrett96_gs.h"
#include "bench_util.h"

namespace {

constexpr int SEGMENTS = 2;

using bench::seconds_now;

/// The top stage of a kernel that 63-bit k reach: (exponent, upper bit level).
void stage_of(const TfKernel& k, uint32_t* exponent, int* bits) {
  int level = k.stage_hi;
  uint32_t e = uint32_t(k.n_lo);
  if (k.form == Form::FERMAT) {
    e = uint32_t(std::max(k.n_lo, std::max(level - 63, 28)));
    if (int(e) > k.n_hi) e = uint32_t(k.n_hi);
  }
  const int shift = k.form == Form::FERMAT ? int(e) : int(e) + 1;
  if (level > shift + 63) level = shift + 63;
  *exponent = e;
  *bits = level;
}

struct ClassFigures {
  int bits = 0;
  int primes = 0;
  double sieve_s = 0, tf_s = 0, raw = 0;
};

ClassFigures run_class(const TfKernel& k, int sieve_bits) {
  RunState rs;
  stage_of(k, &rs.work.exponent, &rs.stage.step_bit_max);
  rs.work.form = k.form;
  rs.stage.bit_min = rs.stage.step_bit_max - 1;
  rs.settings.gpu_sieve_size = sieve_bits;
  rs.settings.gpu_sieve_process_size = 8192;
  rs.settings.sieve_primes_auto = 1;
  rs.settings.host_sieve_bound = 0;  // no deep sieve: its figures are stage_bench's (and its children would
                            // each hold its primes)
  device::malloc(reinterpret_cast<void**>(&rs.dev.d_RES), 400);

  const uint64_t k_min = stage_key(rs).k_min, k_max = stage_key(rs).k_max;
  int c = 0;
  while (!class_needed(c, StageKey{rs.work.form, rs.work.exponent, -1, -1, k_min})) ++c;
  uint64_t k_start = k_min + uint64_t(c);

  ClassFigures f;
  f.bits = rs.stage.step_bit_max;
  SieveTables tables;
  Sieve sieve(tables, rs, gpusieve_stage_key(rs));
  f.primes = rs.settings.gpu_sieve_primes;
  const char* message = nullptr;
  const TfKernel* kernel =
      tf_choose_kernel(rs.work.form, rs.work.exponent, rs.stage.step_bit_max, &message);
  const uint32_t ps = uint32_t(rs.settings.gpu_sieve_process_size);
  const size_t shared = tf_shared_bytes(rs.settings.gpu_sieve_primes, ps);

  double t0 = seconds_now();
  device::memset(rs.dev.d_RES, 0, 4);
  sieve.set_up_class(k_start);
  f.sieve_s += seconds_now() - t0;
  for (int s = 0; s < SEGMENTS && k_start <= k_max; ++s) {
    const uint64_t numk = (k_max - k_start) / 4620 + 1;
    const uint64_t size = uint64_t(rs.settings.gpu_sieve_size);
    const unsigned blocks = unsigned((numk >= size ? size : (numk + ps - 1) / ps * ps) / ps);
    t0 = seconds_now();
    sieve.segment(uint64_t(blocks) * ps);
    const double t1 = seconds_now();
    tf_launch(*kernel, blocks, shared, rs.work.exponent, rs.stage.bit_min,
              k_start, sieve.bits(), ps, rs.dev.d_RES);
    device::synchronize();
    const double t2 = seconds_now();
    sieve.advance();
    const double t3 = seconds_now();
    f.sieve_s += (t1 - t0) + (t3 - t2);
    f.tf_s += t2 - t1;
    f.raw += double(blocks) * ps;
    k_start += size * 4620;
  }
  device::free(rs.dev.d_RES);
  return f;
}

unsigned workers() {
  device::Properties p;
  device::get_device_properties(&p, 0);
  return unsigned(p.multi_processor_count);
}

/// The summed rate of `n` one-worker children run at the same time on kernel i.
double one_worker_rate(const char* self, int i, unsigned n) {
  const std::string cmd =
      std::string("ZARN_HOST_THREADS=1 '") + self + "' --one-worker " + std::to_string(i);
  std::vector<FILE*> children;
  for (unsigned c = 0; c < n; ++c)
    if (FILE* child = popen(cmd.c_str(), "r")) children.push_back(child);
  double sum = 0;
  for (FILE* child : children) {
    double rate;
    if (std::fscanf(child, "%lf", &rate) == 1) sum += rate;
    pclose(child);
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  // A child measures kernel i on one worker, on smaller segments, and prints its rate.
  if (argc > 2 && std::strcmp(argv[1], "--one-worker") == 0) {
    const int i = std::atoi(argv[2]);
    if (i < 0 || i >= factoring::KERNEL_COUNT) return 1;
    const ClassFigures f = run_class(factoring::KERNELS[i], 4 << 20);
    std::printf("%.4f\n", f.raw / (f.sieve_s + f.tf_s) * 1e-6);
    return 0;
  }
  const unsigned w = workers();

  const char* path = std::getenv("ZARN_BENCH_CLASS_TSV");
  const std::string tsv_path = path && *path ? path : "bench_class.tsv";
  FILE* tsv = std::fopen(tsv_path.c_str(), "w");
  const char* head =
      "kernel\tbits\tprimes\tsieve_pct\traw_mcand_s\tone_mcand_s\tscaling\tceiling\tpool_eff\tworkers\t"
      "scalar_mcand_s\tifma_x\n";
  std::printf("%s", head);
  if (tsv) std::fputs(head, tsv);
  for (int i = 0; i < factoring::KERNEL_COUNT; ++i) {
    const TfKernel& k = factoring::KERNELS[i];
    // kernel names on the command line choose those alone
    bool chosen = argc < 2;
    for (int a = 1; a < argc; ++a) chosen = chosen || std::strcmp(argv[a], k.name) == 0;
    if (!chosen) continue;
    // the three figures of a row are taken one right after the other
    const ClassFigures f = run_class(k, 64 << 20);
    const double all = f.raw / (f.sieve_s + f.tf_s) * 1e-6;
    const double together = one_worker_rate(argv[0], i, w);
    const double one = one_worker_rate(argv[0], i, 1);
    const bool ifma = host_power_ifma();
    host_power_use_ifma(false);
    const ClassFigures fs = run_class(k, 64 << 20);
    host_power_use_ifma(ifma);
    const double scalar = fs.raw / (fs.sieve_s + fs.tf_s) * 1e-6;
    char line[320];
    std::snprintf(line, sizeof line,
                  "%s\t%d\t%d\t%.1f\t%.2f\t%.3f\t%.2f\t%.2f\t%.2f\t%u\t%.2f\t%.2f\n", k.name,
                  f.bits, f.primes, 100.0 * f.sieve_s / (f.sieve_s + f.tf_s), all, one,
                  one > 0 ? all / one : 0.0, one > 0 ? together / one : 0.0,
                  together > 0 ? all / together : 0.0, w, scalar, scalar > 0 ? all / scalar : 0.0);
    std::printf("%s", line);
    if (tsv) std::fputs(line, tsv);
  }
  if (tsv) {
    std::fclose(tsv);
    std::printf("table written to %s\n", tsv_path.c_str());
  }
  return 0;
}
