// Host power test 2^(2^E) mod q: ns per candidate for each form and size range the program
// runs, against GMP's mpz_powm on the same candidates in the same run, and the cost of one
// squaring in cycles next to the multiplier's own throughput.
//
// Counters of BM_HostPow/<case>:
//   ns_per_cand      host_pow2pow2_batch on the scalar path (IFMA off), one thread
//   inv_ns_per_cand  host_pow2pow2_inverse_batch (w = 2^(-2^E) mod q, what the host frame
//                    tests where the IFMA path is not in use), one thread
//   ifma_ns_per_cand the same on the IFMA path (0 where the processor lacks it)
//   ifma_speedup     ns_per_cand / ifma_ns_per_cand
//   ifma_cyc_per_sqr one more squaring on the IFMA path, per candidate, as cyc_per_sqr
//   ifma_per_sqr     vpmadd52 instructions of one squaring of 8 candidates at the candidates'
//                    digit count and shape (mean over the groups)
//   ifma_vs_bound    ifma_cyc_per_sqr / (ifma_per_sqr / 8 / vpmadd52 per cycle)
//   gmp_ns_per_cand  mpz_powm(2, 2^E, q) on the same candidates
//   ratio            gmp_ns_per_cand / ns_per_cand
//   cyc_per_cand     ns_per_cand * clock
//   cyc_per_sqr      one more squaring: the growth of cyc_per_cand from E to E + 64, / 64
//   mul_per_sqr      64x64->128 multiplies of one squaring at the candidates' word count and
//                    shape (mean over the candidates)
//   vs_mul_bound     cyc_per_sqr / (mul_per_sqr / multiplies per cycle)
// The clock is measured, not read: a chain of dependent 1-cycle adds (BM_Clock). The multiplier
// throughput comes from a loop of independent 64x64->128 multiplies, the IFMA issue rate from
// one of independent 512-bit vpmadd52luq (BM_Clock's ifma_per_cycle).
// BM_IfmaVectors/<digits>/<vectors>/<shape>: cycles per squaring and candidate of IFMA groups of
// moduli of that width and shape (0 general, 1 q = 1 mod 2^52, 2 q = 1 mod 2^104) with 1 .. 4
// vectors interleaved (what VECTORS in host_power_avx512.cc was chosen from), and that over the
// multiply bound.
#include <benchmark/benchmark.h>
#include <gmp.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tf_barrett96_gs/host_power.h"
#include "tf_barrett96_gs/host_power_avx512.h"
#include "bench_util.h"

namespace {

using bench::seconds_now;

/// Core clock in GHz from a chain of dependent adds (one cycle each).
double measure_ghz() {
  constexpr long CHAIN = 200000000;
  uint64_t x = 1;
  double best = 1e30;
  for (int rep = 0; rep < 3; ++rep) {
    const double t0 = seconds_now();
    for (long i = 0; i < CHAIN; i += 10) {
      asm volatile(
          "add %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\t"
          "add %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\t"
          : "+r"(x));
    }
    const double t = seconds_now() - t0;
    best = t < best ? t : best;
  }
  benchmark::DoNotOptimize(x);
  return double(CHAIN) / best * 1e-9;
}

/// Independent 64x64->128 multiplies per ns: mulx where the processor has it, else the
/// one-operand mul, eight per round with no dependency between them.
double measure_mul_per_ns() {
  constexpr long ROUNDS = 50000000;
  const bool bmi2 = __builtin_cpu_supports("bmi2");
  uint64_t a = 0x9E3779B97F4A7C15ull, b = 0xD1B54A32D192ED03ull;
  double best = 1e30;
  for (int rep = 0; rep < 3; ++rep) {
    const double t0 = seconds_now();
    if (bmi2) {
      for (long r = 0; r < ROUNDS; ++r)
        asm volatile(
            "mulx %[a], %%r8, %%r9\n\tmulx %[b], %%r10, %%r11\n\t"
            "mulx %[a], %%r8, %%r9\n\tmulx %[b], %%r10, %%r11\n\t"
            "mulx %[a], %%r8, %%r9\n\tmulx %[b], %%r10, %%r11\n\t"
            "mulx %[a], %%r8, %%r9\n\tmulx %[b], %%r10, %%r11\n\t"
            :
            : "d"(b), [a] "r"(a), [b] "r"(b)
            : "r8", "r9", "r10", "r11");
    } else {
      for (long r = 0; r < ROUNDS; ++r)
        asm volatile(
            "mov %[a], %%rax\n\tmul %[b]\n\tmov %[a], %%rax\n\tmul %[b]\n\t"
            "mov %[a], %%rax\n\tmul %[b]\n\tmov %[a], %%rax\n\tmul %[b]\n\t"
            "mov %[a], %%rax\n\tmul %[b]\n\tmov %[a], %%rax\n\tmul %[b]\n\t"
            "mov %[a], %%rax\n\tmul %[b]\n\tmov %[a], %%rax\n\tmul %[b]\n\t"
            :
            : [a] "r"(a), [b] "r"(b)
            : "rax", "rdx");
    }
    const double t = seconds_now() - t0;
    best = t < best ? t : best;
  }
  return double(ROUNDS) * 8 / best * 1e-9;
}

/// Independent 512-bit vpmadd52luq per ns (0 without IFMA): twelve accumulators, so that
/// their latency does not limit the rate.
__attribute__((target("avx512f,avx512ifma"))) double measure_ifma_per_ns_on() {
  constexpr long ROUNDS = 20000000;
  double best = 1e30;
  for (int rep = 0; rep < 3; ++rep) {
    const double t0 = seconds_now();
    for (long r = 0; r < ROUNDS; ++r)
      asm volatile(
          "vpmadd52luq %%zmm14, %%zmm15, %%zmm0\n\tvpmadd52luq %%zmm14, %%zmm15, %%zmm1\n\t"
          "vpmadd52luq %%zmm14, %%zmm15, %%zmm2\n\tvpmadd52luq %%zmm14, %%zmm15, %%zmm3\n\t"
          "vpmadd52luq %%zmm14, %%zmm15, %%zmm4\n\tvpmadd52luq %%zmm14, %%zmm15, %%zmm5\n\t"
          "vpmadd52luq %%zmm14, %%zmm15, %%zmm6\n\tvpmadd52luq %%zmm14, %%zmm15, %%zmm7\n\t"
          "vpmadd52luq %%zmm14, %%zmm15, %%zmm8\n\tvpmadd52luq %%zmm14, %%zmm15, %%zmm9\n\t"
          "vpmadd52luq %%zmm14, %%zmm15, %%zmm10\n\tvpmadd52luq %%zmm14, %%zmm15, %%zmm11\n\t"
          :
          :
          : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
            "xmm10", "xmm11");
    const double t = seconds_now() - t0;
    best = t < best ? t : best;
  }
  return double(ROUNDS) * 12 / best * 1e-9;
}

double measure_ifma_per_ns() {
  return host_power_avx512::cpu_has_ifma() ? measure_ifma_per_ns_on() : 0;
}

double g_ghz = 0;
double g_mul_per_ns = 0;
double g_ifma_per_ns = 0;

struct BenchCase {
  const char* name;
  bool fermat;
  unsigned exponent;  // p, or n
  unsigned bits_lo, bits_hi;
};

const BenchCase kCases[] = {
    {"MM31", false, 31, 68, 96},     {"MM61", false, 61, 100, 125},
    {"MM89", false, 89, 128, 153},   {"MM107", false, 107, 150, 171},
    {"MM127", false, 127, 170, 188}, {"F_n32", true, 32, 70, 96},
    {"F_n64", true, 64, 100, 128},   {"F_n96", true, 96, 130, 160},
    {"F_n128", true, 128, 160, 188},
    // one size each: MM31 at 70 bits (2 words), F150 (n = 152) at 180 bits (3 words, q_1 == 0)
    {"MM31_70b", false, 31, 70, 70},  {"F150_180b", true, 152, 180, 180},
};

constexpr size_t CANDIDATES = 240;

struct Candidates {
  int limbs = 0;
  unsigned E = 0;
  std::vector<uint64_t> q;  // CANDIDATES x limbs
  double mul_per_sqr = 0;
  double ifma_per_sqr = 0;
};

/// vpmadd52 of one squaring of a vector of 8 candidates: the group of 8 takes the digit count
/// of its widest q and the shape all of them share.
double ifma_per_squaring_of(const uint64_t* q4, size_t n) {
  using host_power_avx512::Shape;
  double sum = 0;
  for (size_t g = 0; g < n; g += 8) {
    int d = 2;
    bool one = true, one_zero = true;
    for (size_t i = g; i < g + 8 && i < n; ++i) {
      const uint64_t* q = q4 + 4 * i;
      int bits = 0;
      for (int w = 3; w >= 0; --w)
        if (q[w] != 0) {
          bits = 64 * w + 64 - __builtin_clzll(q[w]);
          break;
        }
      const int di = bits <= 102 ? 2 : bits <= 154 ? 3 : 4;
      d = di > d ? di : d;
      const uint64_t d0 = q[0] & ((uint64_t(1) << 52) - 1);
      const uint64_t d1 = ((q[0] >> 52) | (q[1] << 12)) & ((uint64_t(1) << 52) - 1);
      one = one && d0 == 1;
      one_zero = one_zero && d0 == 1 && d1 == 0;
    }
    const Shape s = d >= 3 && one_zero ? Shape::low_one_zero : one ? Shape::low_one : Shape::general;
    sum += host_power_avx512::ifma_per_squaring(d, s);
  }
  return sum / double((n + 7) / 8);
}

/// Multiplies of one squaring: the square, m = t_i * qinv, and m * q_j for the unknown q_j
/// (q_0 == 1, q_1 == 0 and, in 3 words, q_1 == 2^64 - 1 take none).
int muls_per_squaring(const uint64_t* q, int words) {
  const int L = words;
  const int square = L * (L + 1) / 2;
  if (q[0] != 1) return square + L + L * L - (L == 3 && q[1] == ~uint64_t(0) ? L : 0);
  if (L >= 3 && q[1] == 0) return square + L * (L - 2);
  return square + L * (L - 1);
}

int words_needed(const uint64_t* q) {
  int bits = 0;
  for (int i = 3; i >= 0; --i)
    if (q[i] != 0) {
      bits = 64 * i + 64 - __builtin_clzll(q[i]);
      break;
    }
  return bits <= 126 ? 2 : bits <= 190 ? 3 : 4;
}

Candidates make_candidates(const BenchCase& c) {
  std::mt19937_64 gen(12345 + c.exponent);
  std::vector<uint64_t> all(CANDIDATES * 4);
  Candidates out;
  out.E = c.fermat ? c.exponent - 2 : c.exponent;
  int limbs = 1;
  double muls = 0;
  for (size_t i = 0; i < CANDIDATES; ++i) {
    const unsigned bits = c.bits_lo + unsigned(gen() % (c.bits_hi - c.bits_lo + 1));
    const unsigned k_bits = bits - (c.fermat ? c.exponent : c.exponent + 1);
    uint64_t k = (k_bits >= 64 ? gen() : gen() & ((uint64_t(1) << k_bits) - 1)) |
                 (uint64_t(1) << (k_bits - 1));
    uint64_t* q = &all[i * 4];
    const int w = c.fermat ? make_q_fermat(k, c.exponent, q) : make_q_mm(k, c.exponent, q);
    limbs = w > limbs ? w : limbs;
    muls += muls_per_squaring(q, words_needed(q));
  }
  out.limbs = limbs;
  out.mul_per_sqr = muls / CANDIDATES;
  out.ifma_per_sqr = ifma_per_squaring_of(all.data(), CANDIDATES);
  for (size_t i = 0; i < CANDIDATES; ++i)
    for (int j = 0; j < limbs; ++j) out.q.push_back(all[i * 4 + size_t(j)]);
  return out;
}

double gmp_ns_per_candidate(const Candidates& cs) {
  mpz_t zq, ze, zb, zv;
  mpz_inits(zq, ze, zb, zv, nullptr);
  mpz_set_ui(zb, 2);
  mpz_setbit(ze, cs.E);
  double best = 1e30;
  for (int rep = 0; rep < 5; ++rep) {
    const double t0 = seconds_now();
    for (size_t i = 0; i < CANDIDATES; ++i) {
      mpz_import(zq, size_t(cs.limbs), -1, 8, 0, 0, &cs.q[i * size_t(cs.limbs)]);
      mpz_powm(zv, zb, ze, zq);
    }
    const double t = seconds_now() - t0;
    best = t < best ? t : best;
  }
  benchmark::DoNotOptimize(mpz_get_ui(zv));
  mpz_clears(zq, ze, zb, zv, nullptr);
  return best * 1e9 / CANDIDATES;
}

void BM_HostPow(benchmark::State& state, const BenchCase& c) {
  const Candidates cs = make_candidates(c);
  std::vector<uint64_t> v(cs.q.size());
  const bool ifma = host_power_ifma();
  host_power_use_ifma(false);
  for (auto _ : state) {
    host_pow2pow2_batch(cs.limbs, cs.q.data(), CANDIDATES, cs.E, v.data());
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(CANDIDATES));
  // Timed again here (best of 5) so that the counters can be derived from it, and once more
  // with EXTRA more squarings for the cost of one squaring alone.
  constexpr unsigned EXTRA = 64;
  auto host_ns_at = [&](unsigned E, bool inverse = false) {
    double best = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
      const double t0 = seconds_now();
      if (inverse)
        host_pow2pow2_inverse_batch(cs.limbs, cs.q.data(), CANDIDATES, E, v.data());
      else
        host_pow2pow2_batch(cs.limbs, cs.q.data(), CANDIDATES, E, v.data());
      const double t = seconds_now() - t0;
      best = t < best ? t : best;
    }
    return best * 1e9 / CANDIDATES;
  };
  const double host_ns = host_ns_at(cs.E);
  const double inv_ns = host_ns_at(cs.E, true);
  const double sqr_ns = (host_ns_at(cs.E + EXTRA) - host_ns) / EXTRA;
  double ifma_ns = 0, ifma_sqr_ns = 0;
  if (ifma) {
    host_power_use_ifma(true);
    ifma_ns = host_ns_at(cs.E);
    ifma_sqr_ns = (host_ns_at(cs.E + EXTRA) - ifma_ns) / EXTRA;
  }
  const double gmp_ns = gmp_ns_per_candidate(cs);
  const double cyc_per_sqr = sqr_ns * g_ghz;
  const double mul_per_cycle = g_mul_per_ns / g_ghz;
  state.counters["ns_per_cand"] = host_ns;
  state.counters["inv_ns_per_cand"] = inv_ns;
  state.counters["gmp_ns_per_cand"] = gmp_ns;
  state.counters["ratio"] = gmp_ns / host_ns;
  state.counters["cyc_per_cand"] = host_ns * g_ghz;
  state.counters["cyc_per_sqr"] = cyc_per_sqr;
  state.counters["mul_per_sqr"] = cs.mul_per_sqr;
  state.counters["vs_mul_bound"] = cyc_per_sqr / (cs.mul_per_sqr / mul_per_cycle);
  if (ifma) {
    const double ifma_cyc = ifma_sqr_ns * g_ghz;
    state.counters["ifma_ns_per_cand"] = ifma_ns;
    state.counters["ifma_speedup"] = host_ns / ifma_ns;
    state.counters["ifma_cyc_per_sqr"] = ifma_cyc;
    state.counters["ifma_per_sqr"] = cs.ifma_per_sqr;
    state.counters["ifma_vs_bound"] = ifma_cyc / (cs.ifma_per_sqr / 8 / (g_ifma_per_ns / g_ghz));
  }
}

/// Cycles per squaring and candidate of IFMA groups of `digits` digits with `vectors` vectors.
void BM_IfmaVectors(benchmark::State& state) {
  using host_power_avx512::Shape;
  const int d = int(state.range(0)), nv = int(state.range(1));
  const Shape shape = Shape(state.range(2));
  if (!host_power_avx512::cpu_has_ifma()) {
    state.SkipWithError("the processor has no AVX-512 IFMA");
    return;
  }
  if (shape == Shape::low_one_zero && d < 3) {
    state.SkipWithError("q = 1 mod 2^104 takes 3 digits or more");
    return;
  }
  std::mt19937_64 gen(777);
  const size_t n = size_t(8 * nv);
  std::vector<uint64_t> q(4 * n), v(4 * n);
  for (size_t i = 0; i < n; ++i) {
    for (int w = 0; w < 4; ++w) q[4 * i + size_t(w)] = gen();
    const unsigned bits = unsigned(52 * d - 3);
    for (unsigned b = bits; b < 256; ++b) q[4 * i + b / 64] &= ~(uint64_t(1) << (b % 64));
    q[4 * i + (bits - 1) / 64] |= uint64_t(1) << ((bits - 1) % 64);
    q[4 * i] |= 1;
    if (shape != Shape::general) q[4 * i] = (q[4 * i] & ~((uint64_t(1) << 52) - 1)) | 1;
    if (shape == Shape::low_one_zero) {
      q[4 * i] = 1;
      q[4 * i + 1] &= ~((uint64_t(1) << 40) - 1);
    }
  }
  auto run = [&](unsigned E) {
    host_power_avx512::pow2pow2_group(d, shape, nv, 4, q.data(), n, E, v.data());
  };
  for (auto _ : state) run(128);
  auto ns_at = [&](unsigned E) {
    double best = 1e30;
    for (int rep = 0; rep < 20; ++rep) {
      const double t0 = seconds_now();
      run(E);
      const double t = seconds_now() - t0;
      best = t < best ? t : best;
    }
    return best * 1e9;
  };
  const double per_sqr = (ns_at(1024 + 64) - ns_at(64)) / 1024 / double(n);
  state.counters["cyc_per_sqr_cand"] = per_sqr * g_ghz;
  state.counters["vs_bound"] = per_sqr * g_ghz /
      (host_power_avx512::ifma_per_squaring(d, shape) / 8.0 / (g_ifma_per_ns / g_ghz));
}

void BM_Clock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_ghz);
  state.counters["GHz"] = g_ghz;
  state.counters["mul_per_ns"] = g_mul_per_ns;
  state.counters["mul_per_cycle"] = g_mul_per_ns / g_ghz;
  state.counters["ifma_per_cycle"] = g_ifma_per_ns / g_ghz;
}

}  // namespace

int main(int argc, char** argv) {
  g_ghz = measure_ghz();
  g_mul_per_ns = measure_mul_per_ns();
  g_ifma_per_ns = measure_ifma_per_ns();
  benchmark::RegisterBenchmark("BM_Clock", BM_Clock)->Iterations(1);
  for (const BenchCase& c : kCases)
    benchmark::RegisterBenchmark((std::string("BM_HostPow/") + c.name).c_str(), BM_HostPow, c)
        ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_IfmaVectors", BM_IfmaVectors)
      ->ArgsProduct({{2, 3, 4}, {1, 2, 3, 4}, {0, 1, 2}})
      ->ArgsProduct({{2}, {5, 6, 7, 8}, {0, 1}})
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
