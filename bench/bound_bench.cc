// The host path against this machine's own multiply bound, on one worker.
//
// First the machine: its vpmadd52luq rate with 20 independent accumulators (each instruction's
// latency covered), in instructions per ns and per cycle (the clock from a chain of dependent
// adds, one cycle each). A squaring of 8 candidates of D digits of 52 bits takes D(D+1) + 2D^2
// of them (the square, then the D Montgomery rounds), so a candidate whose power takes E
// squarings has the multiply bound
//   bound_ns = E * (D(D+1) + 2D^2) / 8 / rate
// Then, per stage, one worker end to end: the class step's own calls (sieve set-up, segments,
// trial-factoring launches, advance) over a few classes or segments, the candidates being the
// sieve's survivors:
//   ns_cand      ns per candidate end to end;  x_bound  ns_cand / bound_ns
//   sieve_ns     the sieve's part of ns_cand (set-up, segments, advance)
//   frame_ns     the launches' part (the frame's list and q, the power test, the verdicts)
//   arith_ns     the power test alone (host_factor_batch on the first survivors' q, 3 words);
//                x_arith its ratio to bound_ns
// with the vector path of the sieve and frame (device/host_vector.h) and then the portable one
// on the same classes (`bound_bench NAME...`: those stages alone). Prints the processor first. Without AVX-512 IFMA there is no bound: the
// rows are printed without it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/k_bounds.h"
#include "common/run_state.h"
#include "device/device.h"
#include "device/host_vector.h"
#include "gpusieve/gpusieve.h"
#include "run/k_range.h"
#include "tf_barrett96_gs/host_power.h"
#include "tf_barrett96_gs/host_power_avx512.h"
#include "tf_barrett96_gs/tf_barrett96_gs.h"
#include "bench_util.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

#if defined(__x86_64__)
/// Cycles per ns: a chain of dependent adds (one cycle each), the best of a few runs.
double clock_ghz() {
  double best = 0;
  for (int run = 0; run < 5; ++run) {
    constexpr uint64_t N = 20000000;
    uint64_t x = 0;
    const double t0 = now();
    for (uint64_t i = 0; i < N; ++i)
      asm volatile(
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
          : "+r"(x));
    const double t = now() - t0;
    best = std::max(best, 10.0 * double(N) / t / 1e9);
  }
  return best;
}

constexpr int ACCUMULATORS = 20;

/// vpmadd52luq per ns with ACCUMULATORS independent accumulators (zmm0 .. zmm19, the sources in
/// zmm20 and zmm21), the best of a few runs.
__attribute__((target("avx512f,avx512ifma"))) double madd52_per_ns() {
  double best = 0;
  for (int run = 0; run < 5; ++run) {
    constexpr uint64_t N = 5000000;
    const double t0 = now();
    asm volatile(
        "vpxorq %%zmm20, %%zmm20, %%zmm20\n\t"
        "vpternlogq $0xff, %%zmm21, %%zmm21, %%zmm21\n\t"
        "mov %0, %%rcx\n\t"
        "1:\n\t"
        ".irp r, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19\n\t"
        "vpmadd52luq %%zmm20, %%zmm21, %%zmm\\r\n\t"
        ".endr\n\t"
        "dec %%rcx\n\t"
        "jnz 1b"
        :
        : "r"(N)
        : "rcx", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
          "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21",
          "cc");
    const double t = now() - t0;
    best = std::max(best, double(N) * ACCUMULATORS / t / 1e9);
  }
  return best;
}

#else
double clock_ghz() { return 0; }
double madd52_per_ns() { return 0; }
#endif

/// Digits of 52 bits the IFMA path runs q below 2^bits in (4q < 2^(52 D)).
int digits_for(int bits) { return (bits + 2 + 51) / 52; }

/// vpmadd52 per squaring of 8 candidates (no known low digits).
int per_squaring(int d) { return host_power_avx512::ifma_per_squaring(d, host_power_avx512::Shape::general); }

struct Stage {
  const char* name;
  bool fermat;
  uint32_t exponent;
  int bits;
  int classes;   // classes run (each to its end or `segments` segments)
  int segments;  // segments per class at most
};
const Stage kStages[] = {
    {"MM31_70", false, 31, 70, 6, 1},
    {"MM61_100", false, 61, 100, 1, 2},
    {"MM127_171", false, 127, 171, 1, 2},
    {"F150_180", true, 150, 180, 1, 2},
};

struct Figures {
  double sieve_s = 0, frame_s = 0, arith_s = 0;
  uint64_t survivors = 0, arith_n = 0;
};

/// The first survivors' q in the host frame's three words, for the power test alone.
void collect_q(const RunState& rs, uint64_t k_start, const std::vector<uint32_t>& words, size_t most,
               std::vector<uint64_t>* q) {
  for (size_t w = 0; w < words.size() && q->size() < 3 * most; ++w)
    for (uint32_t m = words[w]; m != 0 && q->size() < 3 * most; m &= m - 1) {
      const uint64_t k = k_start + (32 * uint64_t(w) + unsigned(__builtin_ctz(m))) * 4620;
      uint64_t q4[4];
      if (rs.work.form == Form::FERMAT)
        make_q_fermat(k, rs.work.exponent, q4);
      else
        make_q_mm(k, rs.work.exponent, q4);
      q->insert(q->end(), q4, q4 + 3);
    }
}

Figures run_stage(const Stage& st) {
  RunState rs;
  rs.work.form = static_cast<Form>(st.fermat);
  rs.work.exponent = st.exponent;
  rs.stage.step_bit_max = st.bits;
  rs.stage.bit_min = st.bits - 1;
  rs.settings.gpu_sieve_size = 1 << 27;
  rs.settings.gpu_sieve_process_size = 8192;
  rs.settings.sieve_primes_auto = 1;
  rs.settings.host_sieve_bound = 0;
  device::malloc(reinterpret_cast<void**>(&rs.dev.d_RES), 400);
  SieveTables tables;
  const StageKey key = stage_key(rs);
  Sieve sieve(tables, rs, key);
  const uint64_t k_min = key.k_min, k_max = key.k_max;
  const TfKernel* kernel = tf_choose_kernel(rs.work.form, rs.work.exponent, st.bits, nullptr);
  const uint32_t ps = uint32_t(rs.settings.gpu_sieve_process_size);
  const size_t shared = tf_shared_bytes(rs.settings.gpu_sieve_primes, ps);
  Figures f;
  std::vector<uint32_t> words;
  std::vector<uint64_t> q;
  int c = 0;
  for (int done = 0; done < st.classes; ++c) {
    if (!class_needed(c, key)) continue;
    ++done;
    uint64_t k_start = k_min + uint64_t(c);
    double t0 = now();
    sieve.set_up_class(k_start);
    f.sieve_s += now() - t0;
    for (int s = 0; s < st.segments && k_start <= k_max; ++s) {
      const uint64_t numk = (k_max - k_start) / 4620 + 1;
      const uint64_t size = uint64_t(rs.settings.gpu_sieve_size);
      const unsigned blocks = unsigned((numk >= size ? size : (numk + ps - 1) / ps * ps) / ps);
      t0 = now();
      sieve.segment(uint64_t(blocks) * ps);
      const double t1 = now();
      device::memset(rs.dev.d_RES, 0, 4);
      tf_launch(*kernel, blocks, shared, rs.work.exponent, rs.stage.bit_min,
                k_start, sieve.bits(), ps, rs.dev.d_RES);
      device::synchronize();
      const double t2 = now();
      words.resize(size_t(blocks) * ps / 32);
      device::memcpy_to_host(words.data(), sieve.bits(), 4 * words.size());
      for (uint32_t w : words) f.survivors += uint64_t(__builtin_popcount(w));
      collect_q(rs, k_start, words, 1 << 16, &q);
      const double t3 = now();
      sieve.advance();
      f.sieve_s += (t1 - t0) + (now() - t3);
      f.frame_s += t2 - t1;
      k_start += size * 4620;
    }
  }
  device::free(rs.dev.d_RES);
  const size_t n = q.size() / 3;
  std::vector<uint64_t> scratch(q.size());
  std::vector<uint32_t> found(n);
  const unsigned e = st.fermat ? st.exponent - 2 : st.exponent;
  const HostForm form = st.fermat ? HostForm::fermat : HostForm::double_mersenne;
  const double t0 = now();
  int rounds = 0;
  do {
    host_factor_batch(form, 3, q.data(), n, e, scratch.data(), found.data());
    ++rounds;
  } while (now() - t0 < 0.2);
  f.arith_s = now() - t0;
  f.arith_n = uint64_t(n) * uint64_t(rounds);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("ZARN_HOST_THREADS", "1", 1);  // one worker: the figures are per core
  std::printf("processor: %s\n", bench::processor().c_str());
  const bool ifma = host_power_avx512::cpu_has_ifma();
  const double ghz = clock_ghz();
  double rate = 0;  // vpmadd52 per ns
  if (ifma) {
    rate = madd52_per_ns();
    std::printf("vpmadd52luq (512-bit, %d independent accumulators): %.2f per ns, %.2f per cycle at %.2f GHz\n",
                ACCUMULATORS, rate, rate / ghz, ghz);
    for (int d = 2; d <= 4; ++d)
      std::printf("  %d digits (q below 2^%d): %d per squaring of 8 candidates, %.3f ns per squaring of one\n", d,
                  52 * d - 2, per_squaring(d), per_squaring(d) / 8.0 / rate);
  } else {
    std::printf("no AVX-512 IFMA: no multiply bound (clock %.2f GHz)\n", ghz);
  }
  std::printf("one worker; sieve and frame on %s, then portable\n", device::host_vector_name(device::host_vector_best()));
  std::printf("%-10s %-8s %6s %9s %8s %8s %8s %8s %8s %8s\n", "stage", "vector", "digits", "bound_ns", "ns_cand",
              "x_bound", "sieve_ns", "frame_ns", "arith_ns", "x_arith");
  for (const Stage& st : kStages) {
    bool chosen = argc < 2;
    for (int a = 1; a < argc; ++a) chosen = chosen || std::strcmp(argv[a], st.name) == 0;
    if (!chosen) continue;
    const int d = digits_for(st.bits);
    const unsigned e = st.fermat ? st.exponent - 2 : st.exponent;
    const double bound = ifma ? e * double(per_squaring(d)) / 8.0 / rate : 0;
    for (const device::HostVector path : {device::host_vector_best(), device::HostVector::portable}) {
      device::host_vector_use(path);
      const Figures f = run_stage(st);
      const double n = double(f.survivors);
      const double total = (f.sieve_s + f.frame_s) / n * 1e9, arith = f.arith_s / double(f.arith_n) * 1e9;
      std::printf("%-10s %-8s %6d %9.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f\n", st.name, device::host_vector_name(path), d,
                  bound, total, ifma ? total / bound : 0.0, f.sieve_s / n * 1e9, f.frame_s / n * 1e9, arith,
                  ifma ? arith / bound : 0.0);
      if (path == device::HostVector::portable) break;
    }
  }
  device::host_vector_use(device::host_vector_best());
  return 0;
}
