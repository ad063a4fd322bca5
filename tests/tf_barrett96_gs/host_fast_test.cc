// The host power test v = 2^(2^E) mod q against values made with Python integers
// (tools/make_host_fast_oracle.py) and against GMP on random carry-heavy moduli; every word
// count, shape and lane count, and both squaring paths (portable, mulx/adcx/adox), must give the
// same v.
#include "tf_barrett96_gs/host_fast.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace host_fast;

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
#include "tf_barrett96_gs/host_fast_cases.inc"
};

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

/// v = 2^(2^E) mod q on L words with the given shape and LANES copies of q in lock step;
/// every lane must agree. Returns lane 0.
template <int L, int LANES, QShape S>
std::vector<uint64_t> run_lanes(const uint64_t* q, unsigned E) {
  uint64_t qw[LANES][L] = {};
  uint64_t vw[LANES][L];
  for (int l = 0; l < LANES; ++l)
    for (int i = 0; i < L; ++i) qw[l][i] = q[i];
  powmod_2_2E_shaped<L, LANES, S>(qw, E, vw);
  for (int l = 1; l < LANES; ++l)
    for (int i = 0; i < L; ++i) EXPECT_EQ(vw[l][i], vw[0][i]) << "lane " << l << " word " << i;
  return std::vector<uint64_t>(vw[0], vw[0] + L);
}

/// Every (word count, lane count, shape) that holds q, each compared with want.
template <int L>
void expect_every_variant(const uint64_t* q, unsigned E, const uint64_t* want) {
  for (int i = L; i < 4; ++i)
    if (q[i] != 0) return;
  if (!fits_words<L>(q)) return;
  const std::vector<uint64_t> want_words(want, want + L);
  SCOPED_TRACE("L=" + std::to_string(L));
  EXPECT_EQ((run_lanes<L, 1, QShape::general>(q, E)), want_words);
  EXPECT_EQ((run_lanes<L, 3, QShape::general>(q, E)), want_words);
  if (q[0] == 1) {
    EXPECT_EQ((run_lanes<L, 2, QShape::low_one>(q, E)), want_words);
  }
  if constexpr (L >= 3) {
    if (q[0] == 1 && q[1] == 0) {
      EXPECT_EQ((run_lanes<L, 4, QShape::low_one_zero>(q, E)), want_words);
    }
  }
}

class HostPowOracleTest : public ::testing::TestWithParam<PowCase> {};

/// Runs body once with the portable squarings and once with mulx/adcx/adox where the processor
/// has them, then restores the start-up choice.
template <class F>
void for_each_squaring_path(F&& body) {
  for (const bool adx : {false, true}) {
    host_fast_use_adx(adx);
    SCOPED_TRACE(host_fast_adx() ? "adx" : "portable");
    body();
    if (!host_fast_adx()) break;  // asked for adx, processor has none: one path only
  }
  host_fast_use_adx(true);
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
  });
  expect_every_variant<2>(c.q, c.E, c.v);
  expect_every_variant<3>(c.q, c.E, c.v);
  expect_every_variant<4>(c.q, c.E, c.v);
  if (c.form != '-') {
    uint64_t q[4];
    const int words = c.form == 'm' ? make_q_mm(c.k, c.exponent, q) : make_q_fermat(c.k, c.exponent, q);
    EXPECT_EQ(hex_words(q, 4), hex_words(c.q, 4));
    EXPECT_EQ(words, w);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixture, HostPowOracleTest, ::testing::ValuesIn(kPowCases),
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
      for (size_t i = 0; i < n; ++i) {
        const uint64_t* qi = &q[i * size_t(limbs)];
        const std::vector<uint64_t> want = gmp_pow2pow2(qi, limbs, E);
        const std::vector<uint64_t> got(v.begin() + long(i * size_t(limbs)),
                                        v.begin() + long((i + 1) * size_t(limbs)));
        ASSERT_EQ(got, want) << "q=" << hex_words(qi, limbs) << " E=" << E << " i=" << i;
        std::vector<uint64_t> single(static_cast<size_t>(limbs), 0);
        host_pow2pow2(qi, limbs, E, single.data());
        ASSERT_EQ(single, want) << "q=" << hex_words(qi, limbs) << " E=" << E;
      }
    }
  });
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

}  // namespace
