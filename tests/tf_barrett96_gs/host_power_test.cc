// The host power test v = 2^(2^E) mod q against values made with Python integers
// (tools/make_host_fast_oracle.py) and against GMP on random carry-heavy moduli; every word
// count, shape and lane count, and every squaring path (portable, mulx/adcx/adox, AVX-512 IFMA
// with each digit count, shape and interleave), must give the same v. The inverse power
// w = 2^(-2^E) mod q must be the inverse of that v (by GMP).
#include "tf_barrett96_gs/host_power.h"
#include "tf_barrett96_gs/host_power_avx512.h"
#include "tf_barrett96_gs/tf_frame_host.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace host_power;

struct PowCase {
  const char* name;
  char form;  // 'm': q = 2k(2^p-1)+1, 'f': q = k*2^n+1, '-': bare modulus
  uint64_t k;
  unsigned exponent;
  unsigned E;
  uint64_t q[4];
  uint64_t v[4];
};

void PrintTo(const PowCase& c, std::ostream* os) { *os << c.name; }

const PowCase kPowCases[] = {
#include "tf_barrett96_gs/host_power_cases.inc"
};

constexpr uint64_t ONES = ~uint64_t(0);

int significant_words(const uint64_t* a, int n) {
  while (n > 1 && a[n - 1] == 0) --n;
  return n;
}

std::string hex_words(const uint64_t* a, int n) {
  std::string s = "0x";
  char buf[20];
  for (int i = n - 1; i >= 0; --i) {
    snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(a[i]));
    s += buf;
  }
  return s;
}

/// v = 2^(2^E) mod q (INVERSE: 2^(-2^E)) on L words with the given shape and LANES copies of q
/// in lock step, values kept below 2q or (WIDE) below R; every lane must agree. Returns lane 0.
template <int L, int LANES, QShape S, bool WIDE = false, bool INVERSE = false>
std::vector<uint64_t> run_lanes(const uint64_t* q, unsigned E) {
  uint64_t qw[LANES][L] = {};
  uint64_t vw[LANES][L];
  for (int l = 0; l < LANES; ++l)
    for (int i = 0; i < L; ++i) qw[l][i] = q[i];
  powmod_2_2E_shaped<L, LANES, S, PortableSqr, WIDE, INVERSE>(qw, E, vw);
  for (int l = 1; l < LANES; ++l)
    for (int i = 0; i < L; ++i) EXPECT_EQ(vw[l][i], vw[0][i]) << "lane " << l << " word " << i;
  return std::vector<uint64_t>(vw[0], vw[0] + L);
}

/// Every (word count, lane count, shape, bound of the values) that holds q, each compared
/// with want (INVERSE: the inverse power, want is then w).
template <int L, bool INVERSE = false>
void expect_variants(const uint64_t* q, unsigned E, const uint64_t* want) {
  for (int i = L; i < 4; ++i)
    if (q[i] != 0) return;
  if (!fits_words<L, true>(q)) return;
  const std::vector<uint64_t> want_words(want, want + L);
  SCOPED_TRACE("L=" + std::to_string(L) + (INVERSE ? " inverse" : ""));
  EXPECT_EQ((run_lanes<L, 2, QShape::general, true, INVERSE>(q, E)), want_words) << "wide";
  if (q[0] == 1) {
    EXPECT_EQ((run_lanes<L, 1, QShape::low_one, true, INVERSE>(q, E)), want_words) << "wide";
  }
  if (!fits_words<L>(q)) return;
  EXPECT_EQ((run_lanes<L, 1, QShape::general, false, INVERSE>(q, E)), want_words);
  EXPECT_EQ((run_lanes<L, 3, QShape::general, false, INVERSE>(q, E)), want_words);
  if (q[0] == 1) {
    EXPECT_EQ((run_lanes<L, 2, QShape::low_one, false, INVERSE>(q, E)), want_words);
  }
  if constexpr (L >= 3) {
    if (q[0] == 1 && q[1] == 0) {
      EXPECT_EQ((run_lanes<L, 4, QShape::low_one_zero, false, INVERSE>(q, E)), want_words);
    }
  }
  if constexpr (L == 3) {
    if (q[1] == ONES) {
      EXPECT_EQ((run_lanes<L, 2, QShape::mid_ones, false, INVERSE>(q, E)), want_words);
    }
  }
}

std::vector<uint64_t> gmp_inverse(const uint64_t* v, const uint64_t* q, int n);

/// v = want and w = 1/want mod q (the inverse power) in every variant of every word count.
void expect_every_variant(const uint64_t* q, unsigned E, const uint64_t* want) {
  expect_variants<2>(q, E, want);
  expect_variants<3>(q, E, want);
  expect_variants<4>(q, E, want);
  const std::vector<uint64_t> w = gmp_inverse(want, q, 4);
  expect_variants<2, true>(q, E, w.data());
  expect_variants<3, true>(q, E, w.data());
  expect_variants<4, true>(q, E, w.data());
}

class HostPowOracleTest : public ::testing::TestWithParam<PowCase> {};

/// Runs body with the portable squarings, with mulx/adcx/adox and with the IFMA batch, each
/// where the processor has it, then restores the start-up choice.
template <class F>
void for_each_squaring_path(F&& body) {
  struct Path {
    const char* name;
    bool adx, ifma;
  };
  for (const Path& p : {Path{"portable", false, false}, Path{"adx", true, false},
                        Path{"ifma", true, true}}) {
    host_power_use_adx(p.adx);
    host_power_use_ifma(p.ifma);
    if ((p.adx && !host_power_adx()) || (p.ifma && !host_power_ifma())) continue;
    SCOPED_TRACE(p.name);
    body();
  }
  host_power_use_adx(true);
  host_power_use_ifma(true);
}

/// Every IFMA group (digit count, shape, vectors interleaved) that holds q, run on `copies`
/// lanes of it (the rest of the group repeats it too), each compared with want.
void expect_every_ifma_variant(const uint64_t* q, unsigned E, const uint64_t* want) {
  using host_power_avx512::Shape;
  const std::string want_hex = hex_words(want, 4);
  for (int d = 2; d <= 4; ++d)
    for (const Shape s : {Shape::general, Shape::low_one, Shape::low_one_zero})
      for (int nv = 1; nv <= (d == 2 ? host_power_avx512::MAX_VECTORS_2 : 4); ++nv) {
        const size_t n = size_t(8 * nv - (nv == 1 ? 0 : 5));
        std::vector<uint64_t> qs(4 * n), vs(4 * n, ~uint64_t(0));
        for (size_t l = 0; l < n; ++l)
          for (int i = 0; i < 4; ++i) qs[4 * l + size_t(i)] = q[i];
        if (!host_power_avx512::pow2pow2_group(d, s, nv, 4, qs.data(), n, E, vs.data())) continue;
        for (size_t l = 0; l < n; ++l)
          ASSERT_EQ(hex_words(&vs[4 * l], 4), want_hex)
              << "digits " << d << " shape " << int(s) << " vectors " << nv << " lane " << l;
      }
}

TEST_P(HostPowOracleTest, MatchesOracle) {
  const PowCase& c = GetParam();
  const int w = significant_words(c.q, 4);
  for_each_squaring_path([&] {
    uint64_t v[5] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
    host_pow2pow2(c.q, w, c.E, v);
    EXPECT_EQ(hex_words(v, w), hex_words(c.v, w));
    EXPECT_EQ(v[w], ~0ull) << "wrote past the candidate";
    // The same q given in more words than it needs.
    uint64_t wide[4] = {};
    host_pow2pow2(c.q, 4, c.E, wide);
    EXPECT_EQ(hex_words(wide, 4), hex_words(c.v, 4));
    // a batch of copies: whole groups and a tail
    std::vector<uint64_t> qs, vs(21 * size_t(w));
    for (int l = 0; l < 21; ++l) qs.insert(qs.end(), c.q, c.q + w);
    host_pow2pow2_batch(w, qs.data(), 21, c.E, vs.data());
    for (int l = 0; l < 21; ++l) EXPECT_EQ(hex_words(&vs[size_t(l * w)], w), hex_words(c.v, w)) << l;
    uint64_t inv[5] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
    host_pow2pow2_inverse_batch(w, c.q, 1, c.E, inv);
    EXPECT_EQ(hex_words(inv, w), hex_words(gmp_inverse(c.v, c.q, w).data(), w)) << "inverse";
    EXPECT_EQ(inv[w], ~0ull) << "wrote past the candidate";
  });
  expect_every_variant(c.q, c.E, c.v);
  if (c.form != '-') {
    uint64_t q[4];
    const int words = c.form == 'm' ? make_q_mm(c.k, c.exponent, q) : make_q_fermat(c.k, c.exponent, q);
    EXPECT_EQ(hex_words(q, 4), hex_words(c.q, 4));
    EXPECT_EQ(words, w);
  }
}

TEST_P(HostPowOracleTest, IfmaGroupsMatchOracle) {
  if (!host_power_avx512::cpu_has_ifma()) GTEST_SKIP() << "the processor has no AVX-512 IFMA";
  expect_every_ifma_variant(GetParam().q, GetParam().E, GetParam().v);
}

INSTANTIATE_TEST_SUITE_P(Fixture, HostPowOracleTest, ::testing::ValuesIn(kPowCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- edges of the arithmetics and of the start, against GMP ----

unsigned long env_or(const char* name, unsigned long fallback);
std::vector<uint64_t> gmp_pow2pow2(const uint64_t* q, int n, unsigned E);
std::vector<uint64_t> gmp_pow2pow2_inverse(const uint64_t* q, int n, unsigned E);

struct EdgeCase {
  const char* name;
  uint64_t q[4];
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

const EdgeCase kEdgeCases[] = {
    // the lazy 2-word arithmetic ends at 126 bits, the one kept below R at 128
    {"2e126_m1", {ONES, ONES >> 2, 0, 0}},
    {"bits126_mixed", {0x165667b19e3779f9u, 0x27d4eb2f165667c5u, 0, 0}},
    {"2e126_p1", {1, uint64_t(1) << 62, 0, 0}},
    {"2e127_p1", {1, uint64_t(1) << 63, 0, 0}},
    {"bits127_mixed", {0x2545f4914f6cdd1du, 0x5851f42d4c957f2du, 0, 0}},
    {"bits128_mixed", {0x9e3779b97f4a7c15u, 0xd1b54a32d192ed03u, 0, 0}},
    {"bits128_low_one", {1, 0xc2b2ae3d27d4eb4fu, 0, 0}},  // k * 2^64 + 1
    {"2e128_m2e64_p1", {1, ONES, 0, 0}},
    {"2e128_m159", {ONES - 158, ONES, 0, 0}},
    {"2e128_p1", {1, 0, 1, 0}},
    // 97 bits: the start shift is a whole number of steps (no partial step)
    {"2e96_p3", {3, uint64_t(1) << 32, 0, 0}},
    {"bits97_mixed", {0x94d049bb133111ebu, 0x18476d1ceu, 0, 0}},
    // moduli below the step of the start shift, and of one word
    {"2e40_p1", {(uint64_t(1) << 40) + 1, 0, 0, 0}},
    {"bits64_mixed", {0xbf58476d1ce4e5b9u, 0, 0, 0}},
    // the IFMA widths in 52-bit digits end at 2^102, 2^154 and 2^206; q = 1 mod 2^52 and
    // mod 2^104 take its Fermat shapes
    {"2e52_p1", {(uint64_t(1) << 52) + 1, 0, 0, 0}},
    {"2e102_m1", {ONES, (uint64_t(1) << 38) - 1, 0, 0}},
    {"2e102_p1", {1, uint64_t(1) << 38, 0, 0}},
    {"bits109_low_one", {0x7b10000000000001u, 0x1d4eb2f16566u, 0, 0}},  // k * 2^52 + 1
    {"2e154_m1", {ONES, ONES, (uint64_t(1) << 26) - 1, 0}},
    {"bits154_low_one_zero", {1, 0x1656670000000000u, 0x2d4eb2fu, 0}},  // k * 2^104 + 1
    {"2e206_m1", {ONES, ONES, ONES, (uint64_t(1) << 14) - 1}},
    {"2e206_p1", {1, 0, 0, uint64_t(1) << 14}},
};

class HostPowEdgeTest : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(HostPowEdgeTest, MatchesGmpAroundStartAndWidth) {
  const uint64_t* q = GetParam().q;
  const int w = significant_words(q, 4);
  // E below, at and above the exponent of the exact start (of the inverse power: 7 and 8), and
  // in use
  for (const unsigned E : {0u, 1u, 3u, START_EXPONENT - 1, START_EXPONENT, START_EXPONENT + 1,
                           START_EXPONENT_MAX + 1, 7u, 8u, 9u,
                           31u, 62u, 126u}) {
    SCOPED_TRACE("E=" + std::to_string(E));
    const std::vector<uint64_t> want = gmp_pow2pow2(q, 4, E);
    for_each_squaring_path([&] {
      std::vector<uint64_t> v(4, ~uint64_t(0));
      host_pow2pow2(q, w, E, v.data());
      for (int i = w; i < 4; ++i) v[size_t(i)] = 0;
      EXPECT_EQ(v, want);
      // in a group with a 2-word lazy candidate: the group runs the wider arithmetic
      uint64_t batch[8] = {};
      const uint64_t small[2] = {0xfffffffffffffff1ull, 0x3fffffffffffffffull};  // < 2^126
      for (int l = 0; l < 4; ++l)
        for (int i = 0; i < 2; ++i) batch[2 * l + i] = l == 1 ? small[i] : q[i];
      if (w <= 2) {
        uint64_t out[8];
        host_pow2pow2_batch(2, batch, 4, E, out);
        EXPECT_EQ(std::vector<uint64_t>(out, out + 2), std::vector<uint64_t>(want.begin(), want.begin() + 2));
        EXPECT_EQ(std::vector<uint64_t>(out + 6, out + 8), std::vector<uint64_t>(want.begin(), want.begin() + 2));
        EXPECT_EQ(std::vector<uint64_t>(out + 2, out + 4), gmp_pow2pow2(small, 2, E));
        const std::vector<uint64_t> want_w = gmp_pow2pow2_inverse(q, 2, E);
        host_pow2pow2_inverse_batch(2, batch, 4, E, out);
        EXPECT_EQ(std::vector<uint64_t>(out, out + 2), want_w) << "inverse";
        EXPECT_EQ(std::vector<uint64_t>(out + 6, out + 8), want_w) << "inverse";
        EXPECT_EQ(std::vector<uint64_t>(out + 2, out + 4), gmp_pow2pow2_inverse(small, 2, E))
            << "inverse";
      }
    });
    expect_every_variant(q, E, want.data());
    expect_every_ifma_variant(q, E, want.data());
  }
}

INSTANTIATE_TEST_SUITE_P(Edges, HostPowEdgeTest, ::testing::ValuesIn(kEdgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- randomized comparison with GMP ----

unsigned long env_or(const char* name, unsigned long fallback) {
  const char* s = std::getenv(name);
  return s != nullptr && *s != '\0' ? std::strtoul(s, nullptr, 0) : fallback;
}

struct Rng {
  std::mt19937_64 gen;
  explicit Rng(uint64_t seed) : gen(seed) {}
  /// Words biased toward carries: 0, 1, 2^63, 2^64 - 1, runs of ones, or uniform.
  uint64_t word() {
    switch (gen() % 8) {
      case 0: return 0;
      case 1: return 1;
      case 2: return uint64_t(1) << 63;
      case 3: return ~uint64_t(0);
      case 4: {
        const unsigned lo = unsigned(gen() % 64), len = 1 + unsigned(gen() % 64);
        const uint64_t run = len >= 64 ? ~uint64_t(0) : (uint64_t(1) << len) - 1;
        return run << lo;
      }
      default: return gen();
    }
  }
};

void to_mpz(mpz_t z, const uint64_t* a, int n) { mpz_import(z, size_t(n), -1, 8, 0, 0, a); }

/// 2^(2^E) mod q by GMP, in n words.
std::vector<uint64_t> gmp_pow2pow2(const uint64_t* q, int n, unsigned E) {
  mpz_t zq, ze, zb, zv;
  mpz_inits(zq, ze, zb, zv, nullptr);
  to_mpz(zq, q, n);
  mpz_set_ui(zb, 2);
  mpz_setbit(ze, E);
  mpz_powm(zv, zb, ze, zq);
  std::vector<uint64_t> v(size_t(n), 0);
  mpz_export(v.data(), nullptr, -1, 8, 0, 0, zv);
  mpz_clears(zq, ze, zb, zv, nullptr);
  return v;
}

/// 1/v mod q by GMP, in n words.
std::vector<uint64_t> gmp_inverse(const uint64_t* v, const uint64_t* q, int n) {
  mpz_t zq, zv;
  mpz_inits(zq, zv, nullptr);
  to_mpz(zq, q, n);
  to_mpz(zv, v, n);
  std::vector<uint64_t> w(size_t(n), 0);
  if (mpz_invert(zv, zv, zq) != 0) mpz_export(w.data(), nullptr, -1, 8, 0, 0, zv);
  mpz_clears(zq, zv, nullptr);
  return w;
}

/// 2^(-2^E) mod q by GMP, in n words.
std::vector<uint64_t> gmp_pow2pow2_inverse(const uint64_t* q, int n, unsigned E) {
  return gmp_inverse(gmp_pow2pow2(q, n, E).data(), q, n);
}

const unsigned kExponentsInUse[] = {31, 61, 89, 107, 127, 26, 29, 30, 61, 62, 93, 94, 125, 126, 157};

/// A random odd modulus of `bits` bits (>= 65), optionally of Fermat shape with low n bits 0..01.
void random_q(Rng& rng, unsigned bits, unsigned fermat_n, uint64_t* q) {
  for (int i = 0; i < 4; ++i) q[i] = rng.word();
  for (unsigned b = bits; b < 256; ++b) q[b / 64] &= ~(uint64_t(1) << (b % 64));
  q[(bits - 1) / 64] |= uint64_t(1) << ((bits - 1) % 64);
  for (unsigned b = 0; b < fermat_n && b < bits - 1; ++b) q[b / 64] &= ~(uint64_t(1) << (b % 64));
  q[0] |= 1;
}

TEST(HostPowRandomTest, MatchesGmpSingleAndBatch) {
  const unsigned long seed = env_or("ZARN_TEST_SEED", 1);
  const unsigned long iters = 300 * env_or("ZARN_TEST_MULTIPLIER", 1);
  SCOPED_TRACE("seed=" + std::to_string(seed));
  for_each_squaring_path([&] {
    Rng rng(seed);
    for (unsigned long it = 0; it < iters; ++it) {
      // A batch of mixed widths and shapes in one storage width, so lane groups, width changes
      // inside a group and the tail are all taken.
      const int limbs = 2 + int(it % 3);
      const size_t n = 1 + size_t(rng.gen() % 11);
      const unsigned E = kExponentsInUse[rng.gen() % (sizeof kExponentsInUse / sizeof(unsigned))];
      std::vector<uint64_t> q(n * size_t(limbs)), v(n * size_t(limbs), ~uint64_t(0));
      const bool same_shape = rng.gen() % 2 == 0;
      const unsigned fermat_n = same_shape ? unsigned(rng.gen() % 160) : 0;
      for (size_t i = 0; i < n; ++i) {
        const unsigned max_bits = unsigned(limbs == 4 ? 254 : 64 * limbs);
        const unsigned bits = 65 + unsigned(rng.gen() % (max_bits - 64));
        uint64_t w[4];
        random_q(rng, bits, same_shape ? fermat_n : unsigned(rng.gen() % 160), w);
        for (int j = 0; j < limbs; ++j) q[i * size_t(limbs) + size_t(j)] = w[j];
      }
      host_pow2pow2_batch(limbs, q.data(), n, E, v.data());
      std::vector<uint64_t> w(n * size_t(limbs), ~uint64_t(0));
      host_pow2pow2_inverse_batch(limbs, q.data(), n, E, w.data());
      for (size_t i = 0; i < n; ++i) {
        const uint64_t* qi = &q[i * size_t(limbs)];
        const std::vector<uint64_t> want = gmp_pow2pow2(qi, limbs, E);
        const std::vector<uint64_t> got(v.begin() + long(i * size_t(limbs)),
                                        v.begin() + long((i + 1) * size_t(limbs)));
        ASSERT_EQ(got, want) << "q=" << hex_words(qi, limbs) << " E=" << E << " i=" << i;
        const std::vector<uint64_t> got_w(w.begin() + long(i * size_t(limbs)),
                                          w.begin() + long((i + 1) * size_t(limbs)));
        ASSERT_EQ(got_w, gmp_inverse(want.data(), qi, limbs))
            << "inverse: q=" << hex_words(qi, limbs) << " E=" << E << " i=" << i;
        std::vector<uint64_t> single(static_cast<size_t>(limbs), 0);
        host_pow2pow2(qi, limbs, E, single.data());
        ASSERT_EQ(single, want) << "q=" << hex_words(qi, limbs) << " E=" << E;
      }
    }
  });
}

// Groups of different moduli on the IFMA path: each digit count, shape and interleave, the
// moduli of a group of any size up to the digit count's limit (so that lanes of one vector are
// of different widths), against GMP lane by lane.
TEST(HostPowRandomTest, IfmaGroupsOfDistinctModuliMatchGmp) {
  using host_power_avx512::Shape;
  if (!host_power_avx512::cpu_has_ifma()) GTEST_SKIP() << "the processor has no AVX-512 IFMA";
  const unsigned long seed = env_or("ZARN_TEST_SEED", 1);
  const unsigned long iters = 120 * env_or("ZARN_TEST_MULTIPLIER", 1);
  SCOPED_TRACE("seed=" + std::to_string(seed));
  Rng rng(seed);
  for (unsigned long it = 0; it < iters; ++it) {
    const int d = 2 + int(it % 3);
    const int nv = 1 + int((it / 3) % (d == 2 ? host_power_avx512::MAX_VECTORS_2 : 4));
    const Shape s = Shape(rng.gen() % (d >= 3 ? 3 : 2));
    const unsigned fermat_n = s == Shape::general ? unsigned(rng.gen() % 52)
                              : s == Shape::low_one ? 52 + unsigned(rng.gen() % 52)
                                                    : 104 + unsigned(rng.gen() % 40);
    const unsigned max_bits = unsigned(52 * d - 2);
    const unsigned min_bits = s == Shape::low_one_zero ? 106 : s == Shape::low_one ? 54 : 2;
    const size_t n = 1 + size_t(rng.gen() % size_t(8 * nv));
    const unsigned E = kExponentsInUse[rng.gen() % (sizeof kExponentsInUse / sizeof(unsigned))];
    std::vector<uint64_t> q(4 * n), v(4 * n, ~uint64_t(0));
    for (size_t l = 0; l < n; ++l) {
      const unsigned bits = rng.gen() % 2 ? max_bits - unsigned(rng.gen() % 8)
                                          : min_bits + unsigned(rng.gen() % (max_bits - min_bits + 1));
      random_q(rng, bits, fermat_n, &q[4 * l]);
    }
    ASSERT_TRUE(host_power_avx512::pow2pow2_group(d, s, nv, 4, q.data(), n, E, v.data()))
        << "digits " << d << " shape " << int(s);
    for (size_t l = 0; l < n; ++l) {
      const std::vector<uint64_t> want = gmp_pow2pow2(&q[4 * l], 4, E);
      ASSERT_EQ(std::vector<uint64_t>(v.begin() + long(4 * l), v.begin() + long(4 * l + 4)), want)
          << "q=" << hex_words(&q[4 * l], 4) << " E=" << E << " digits " << d << " shape "
          << int(s) << " vectors " << nv << " lane " << l;
    }
  }
}

// Long batches of 2- and 3-word q on the IFMA path: runs of 2-digit q (the longest groups) with one
// q of 3 digits (or, in 3 words, 3 or 4) at a random place or none, and the tails after them. Up to
// a random lane the q are wide and of Fermat shape (q = 1 mod 2^52), after it narrow and general,
// so that a group joins q of both kinds.
TEST(HostPowRandomTest, IfmaLongBatchesMatchGmp) {
  if (!host_power_ifma()) GTEST_SKIP() << "the processor has no AVX-512 IFMA";
  const unsigned long seed = env_or("ZARN_TEST_SEED", 1);
  SCOPED_TRACE("seed=" + std::to_string(seed));
  Rng rng(seed);
  for (const int limbs : {2, 3})
    for (const size_t n :
         {size_t(36), size_t(63), size_t(64), size_t(66), size_t(101), size_t(130)}) {
      for (const bool one_wide : {false, true}) {
        const size_t L = size_t(limbs);
        const unsigned E = kExponentsInUse[rng.gen() % (sizeof kExponentsInUse / sizeof(unsigned))];
        const size_t at = size_t(rng.gen() % n), split = size_t(rng.gen() % n);
        std::vector<uint64_t> q(L * n), v(L * n, ~uint64_t(0));
        for (size_t l = 0; l < n; ++l) {
          uint64_t w[4];
          const bool wide = one_wide && l == at, first = l < split;
          random_q(rng,
                   wide    ? 103 + unsigned(rng.gen() % (limbs == 3 ? 78 : 26))
                   : first ? 95 + unsigned(rng.gen() % 8)
                           : 65 + unsigned(rng.gen() % 8),
                   first ? 52 + unsigned(rng.gen() % 12) : 0, w);
          for (size_t i = 0; i < L; ++i) q[L * l + i] = w[i];
        }
        host_pow2pow2_batch(limbs, q.data(), n, E, v.data());
        for (size_t l = 0; l < n; ++l) {
          ASSERT_EQ(std::vector<uint64_t>(v.begin() + long(L * l), v.begin() + long(L * l + L)),
                    gmp_pow2pow2(&q[L * l], limbs, E))
              << "q=" << hex_words(&q[L * l], limbs) << " E=" << E << " n=" << n << " lane " << l;
        }
      }
    }
}

TEST(HostPowRandomTest, CandidateHelpersMatchGmp) {
  const unsigned long seed = env_or("ZARN_TEST_SEED", 1);
  SCOPED_TRACE("seed=" + std::to_string(seed));
  Rng rng(seed);
  mpz_t want, got;
  mpz_inits(want, got, nullptr);
  for (int it = 0; it < 400; ++it) {
    const uint64_t k = rng.word();
    const bool mm = it % 2 == 0;
    const unsigned e = mm ? 1 + unsigned(rng.gen() % 189) : unsigned(rng.gen() % 193);
    uint64_t q[4];
    const int w = mm ? make_q_mm(k, e, q) : make_q_fermat(k, e, q);
    mpz_set_ui(want, 1);
    mpz_mul_2exp(want, want, e);
    if (mm) mpz_sub_ui(want, want, 1);
    mpz_t zk;
    mpz_init(zk);
    to_mpz(zk, &k, 1);
    mpz_mul(want, want, zk);
    if (mm) mpz_mul_2exp(want, want, 1);
    mpz_add_ui(want, want, 1);
    mpz_clear(zk);
    to_mpz(got, q, 4);
    ASSERT_EQ(mpz_cmp(got, want), 0) << (mm ? "mm" : "fermat") << " k=" << k << " e=" << e;
    EXPECT_EQ(w, int(mpz_sizeinbase(want, 2) + 63) / 64);
  }
  mpz_clears(want, got, nullptr);
}

/// q = 2k(2^e - 1) + 1 (mm) or k*2^e + 1 from GMP, in three words.
void gmp_q3(bool mm, uint64_t k, unsigned e, uint64_t* q) {
  mpz_t z, zk;
  mpz_inits(z, zk, nullptr);
  mpz_set_ui(z, 1);
  mpz_mul_2exp(z, z, e);
  if (mm) mpz_sub_ui(z, z, 1);
  to_mpz(zk, &k, 1);
  mpz_mul(z, z, zk);
  if (mm) mpz_mul_2exp(z, z, 1);
  mpz_add_ui(z, z, 1);
  q[0] = q[1] = q[2] = 0;
  ASSERT_LE(mpz_sizeinbase(z, 2), 192u);
  mpz_export(q, nullptr, -1, 8, 0, 0, z);
  mpz_clears(z, zk, nullptr);
}

template <int P>
void check_frame_q_mm(Rng& rng) {
  constexpr int KBITS = 64 < 191 - P ? 64 : 191 - P;
  const uint64_t mask = KBITS == 64 ? ~uint64_t(0) : (uint64_t(1) << KBITS) - 1;
  const uint64_t ks[] = {1, 2, mask, mask >> 1, rng.word() & mask, rng.word() & mask};
  for (uint64_t k : ks) {
    uint64_t want[3], got[3];
    gmp_q3(true, k, P, want);
    factoring::host_q_mm<P>(k, got);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(got[i], want[i]) << "P=" << P << " k=" << k;
  }
}

/// The frame's test phase on a list around the candidate k_factor (a known factor), with the
/// frame testing the inverse power or v; the result buffer.
template <int IS_FERMAT, int P>
std::vector<uint32_t> frame_result(bool inverse, uint64_t k_factor, uint32_t exponent) {
  std::vector<uint16_t> list;
  for (uint16_t i = 0; i < 600; ++i) list.push_back(uint16_t(7 * i));
  const uint64_t k_block = k_factor - 7 * 300 * factoring::CLASS_STEP;  // the factor is entry 300
  std::vector<uint32_t> res(factoring::RES_WORDS, 0);
  host_power_use_inverse(inverse);
  host_power_use_ifma(!inverse);  // the frame tests by v wherever the IFMA path is in use
  EXPECT_EQ(host_power_inverse(), inverse);
  factoring::host_test_list<IS_FERMAT, P>(list.data(), uint32_t(list.size()), k_block, exponent, true,
                                   res.data());
  host_power_use_inverse(true);
  host_power_use_ifma(true);
  return res;
}

// Both tests of the frame give the same buffer: the known factor (MM31's, F28's) once, and the
// sample's q and v.
TEST(HostFrameTest, InversePowerAndVRecordTheSame) {
  const std::vector<uint32_t> mm = frame_result<0, 31>(true, 0xd2629c268u, 31);
  EXPECT_EQ(mm[factoring::RES_COUNT], 1u);
  EXPECT_EQ(mm, (frame_result<0, 31>(false, 0xd2629c268u, 31)));
  const std::vector<uint32_t> f = frame_result<1, 0>(true, 25709319373u, 36);
  EXPECT_EQ(f[factoring::RES_COUNT], 1u);
  EXPECT_EQ(f, (frame_result<1, 0>(false, 25709319373u, 36)));
}

/// Whether the oracle's v says q divides the number of `form`: v == 2, or v == 1 or q - 1.
bool oracle_verdict(HostForm form, const uint64_t* q, const uint64_t* v) {
  const bool high_zero = v[1] == 0 && v[2] == 0 && v[3] == 0;
  if (form == HostForm::double_mersenne) return high_zero && v[0] == 2;
  return (high_zero && v[0] == 1) ||
         (v[0] == q[0] - 1 && v[1] == q[1] && v[2] == q[2] && v[3] == q[3]);
}

// Every path the start-up may choose (portable or mulx/adcx/adox squarings, by v or by the
// inverse power, IFMA), where the processor has it, finds exactly the factors that the oracle's
// v gives, for both forms, in batches of 3 words (the frame's) and 4: the fixture's moduli of
// one E together, three times over, so that factors and others share groups of lanes and
// vectors.
TEST(HostPowerPathTest, EveryPathDecidesAsTheOracle) {
  constexpr int COPIES = 3;
  std::map<unsigned, std::vector<const PowCase*>> by_exponent;  // one E per batch
  for (const PowCase& c : kPowCases)
    if ((c.q[0] & 1) != 0) by_exponent[c.E].push_back(&c);
  struct Toggles {
    bool adx, ifma, inverse;
  };
  for (const Toggles t : {Toggles{false, false, true}, Toggles{true, false, true},
                          Toggles{false, false, false}, Toggles{true, false, false},
                          Toggles{false, true, false}, Toggles{true, true, false}}) {
    host_power_use_adx(t.adx);
    host_power_use_ifma(t.ifma);
    host_power_use_inverse(t.inverse);
    if ((t.adx && !host_power_adx()) || (t.ifma && !host_power_ifma())) continue;
    SCOPED_TRACE(host_power_path().name);
    EXPECT_EQ(host_power_inverse(), t.inverse && !t.ifma);
    for (int limbs : {3, 4}) {
      for (HostForm form : {HostForm::double_mersenne, HostForm::fermat}) {
        for (const auto& [E, cases] : by_exponent) {
          std::vector<uint64_t> q;
          std::vector<uint32_t> want;
          for (int copy = 0; copy < COPIES; ++copy)
            for (const PowCase* c : cases) {
              if (limbs == 3 && c->q[3] != 0) continue;
              if (oracle_verdict(form, c->q, c->v)) want.push_back(uint32_t(q.size() / limbs));
              q.insert(q.end(), c->q, c->q + limbs);
            }
          const size_t n = q.size() / size_t(limbs);
          std::vector<uint64_t> scratch(q.size());
          std::vector<uint32_t> found(n);
          found.resize(host_factor_batch(form, limbs, q.data(), n, E, scratch.data(), found.data()));
          EXPECT_EQ(found, want) << "E=" << E << " limbs=" << limbs
                                 << " fermat=" << (form == HostForm::fermat);
        }
      }
    }
  }
  host_power_use_adx(true);
  host_power_use_ifma(true);
  host_power_use_inverse(true);
}

// The host frame builds its 3-word candidates inline; carries across words and k at the top
// of its range.
TEST(HostPowRandomTest, FrameCandidatesMatchGmp) {
  Rng rng(env_or("ZARN_TEST_SEED", 1));
  check_frame_q_mm<31>(rng);
  check_frame_q_mm<61>(rng);
  check_frame_q_mm<63>(rng);
  check_frame_q_mm<89>(rng);
  check_frame_q_mm<107>(rng);
  check_frame_q_mm<127>(rng);
  for (unsigned n = 0; n <= 128; ++n) {
    const uint64_t ks[] = {1, ~uint64_t(0), uint64_t(1) << 63, rng.word()};
    for (uint64_t k : ks) {
      uint64_t want[3], got[3];
      gmp_q3(false, k, n, want);
      factoring::host_q_fermat(k, n, got);
      for (int i = 0; i < 3; ++i) ASSERT_EQ(got[i], want[i]) << "n=" << n << " k=" << k;
    }
  }
}

}  // namespace
