// The Montgomery verdict of the portable kernels against GMP: every oracle row's q, Montgomery
// value x = v^-1 * 2^(32W) mod q and verdict; the factor test at the edges of its range for
// every word count and word part of the cut; the squaring, the word step, the chain's start,
// -q^-1 mod 2^32 and the multiply-add row with a carry in and out, on carry-heavy values.
#include "tf_barrett96_gs/montgomery.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tf_barrett96_gs/form_power.h"
#include "tf_barrett96_gs/oracle_rows.h"
#include "tf_barrett96_gs/tf_barrett96_gs.h"

namespace {

using Words = std::vector<uint32_t>;

/// An mpz_t that clears itself.
struct Z {
  mpz_t v;
  Z() { mpz_init(v); }
  Z(const Z&) = delete;
  Z& operator=(const Z&) = delete;
  ~Z() { mpz_clear(v); }
  operator mpz_ptr() { return v; }
  operator mpz_srcptr() const { return v; }
};

/// GMP's random numbers, seeded by ZARN_TEST_SEED (default 1).
struct Rng {
  gmp_randstate_t s;
  Rng() {
    const char* seed = std::getenv("ZARN_TEST_SEED");
    gmp_randinit_default(s);
    gmp_randseed_ui(s, seed ? std::strtoul(seed, nullptr, 10) : 1);
  }
  Rng(const Rng&) = delete;
  Rng& operator=(const Rng&) = delete;
  ~Rng() { gmp_randclear(s); }
  unsigned long below(unsigned long n) { return gmp_urandomm_ui(s, n); }
  /// A random value of exactly `bits` bits.
  void bits(mpz_ptr z, unsigned bits) {
    mpz_urandomb(z, s, bits);
    mpz_setbit(z, bits - 1);
  }
};

void set_words(mpz_ptr z, const uint32_t* w, int n) { mpz_import(z, size_t(n), -1, 4, 0, 0, w); }

/// z's n low words (z must fit).
Words words(mpz_srcptr z, int n) {
  Words w(size_t(n), 0);
  if (mpz_sizeinbase(z, 2) > size_t(32 * n)) {
    ADD_FAILURE() << "a value beyond " << n << " words";
    return w;
  }
  mpz_export(w.data(), nullptr, -1, 4, 0, 0, z);
  return w;
}
template <int W>
Words words(const factoring::Uint<W>& a) { return Words(a.w, a.w + W); }
Words words(const int192& x) { return {x.d0, x.d1, x.d2, x.d3, x.d4, x.d5}; }

template <int W>
factoring::Uint<W> to_uint(mpz_srcptr z) {
  const Words w = words(z, W);
  factoring::Uint<W> r;
  for (int i = 0; i < W; ++i) r.w[i] = w[size_t(i)];
  return r;
}

std::string hex(mpz_srcptr z) {
  char* s = mpz_get_str(nullptr, 16, z);
  std::string r = std::string("0x") + s;
  void (*release)(void*, size_t);
  mp_get_memory_functions(nullptr, nullptr, &release);
  release(s, std::strlen(s) + 1);
  return r;
}

/// -q^-1 mod 2^32.
uint32_t neg_inverse(mpz_srcptr q) {
  Z m, inv;
  mpz_setbit(m, 32);
  mpz_invert(inv, q, m);
  mpz_sub(inv, m, inv);
  return uint32_t(mpz_get_ui(inv));
}

/// z = z * 2^e mod q for e of either sign.
void times_power_of_two(mpz_ptr z, long e, mpz_srcptr q) {
  Z t;
  mpz_setbit(t, static_cast<mp_bitcnt_t>(e < 0 ? -e : e));
  if (e < 0) mpz_invert(t, t, q);
  mpz_mul(z, z, t);
  mpz_mod(z, z, q);
}

/// Whether x stands for the value of a factor at W words: x / 2^(32W) mod q is 1/2 (double
/// Mersenne) or +-1 (Fermat).
bool is_factor_value(bool fermat, mpz_srcptr x, mpz_srcptr q, int w) {
  Z v;
  mpz_set(v, x);
  times_power_of_two(v, fermat ? -32L * w : 1 - 32L * w, q);
  if (mpz_cmp_ui(v.v, 1) == 0) return true;
  mpz_add_ui(v, v, 1);
  return fermat && mpz_cmp(v, q) == 0;
}

const TfKernel& kernel_named(const char* name) {
  for (const TfKernel& k : factoring::KERNELS)
    if (std::strcmp(k.name, name) == 0) return k;
  ADD_FAILURE() << "no kernel " << name;
  return factoring::KERNELS[0];
}

// Every oracle row (the labelled ones and the first and last k of every admitted stage) through
// the verdict of its kernel's instantiation for the stage's cut.
TEST(MontgomeryVerdict, EveryOracleRowGivesItsQInverseAndFactor) {
  Z q, x;
  int factors = 0;
  for (const OracleRow& r : kOracleRows) {
    const TfKernel& k = kernel_named(r.kernel);
    int192 got_q, got_x;
    bool factor = !r.factor;
    tf_verdict_candidate(k, r.exponent, r.bit_min, r.k, &got_q, &got_x, &factor);
    set_words(q, r.q, 6);
    set_words(x, r.v, 6);
    ASSERT_NE(mpz_invert(x, x, q), 0) << r.label;
    times_power_of_two(x, 32L * k.words, q);
    // A Fermat n outside the word part of the kernel's range, or below the Montgomery chain's
    // start, is decided by v (x reported as 0).
    if (k.form == Form::FERMAT &&
        (r.exponent / 32 != uint32_t(k.n_lo) / 32 ||
         int(r.exponent) - 2 < std::max(factoring::montgomery_e0(k.words), k.e0)))
      mpz_set_ui(x, 0);
    EXPECT_EQ(words(got_q), words(q, 6)) << r.label;
    EXPECT_EQ(words(got_x), words(x, 6)) << r.label;
    EXPECT_EQ(factor, r.factor) << r.label;
    factors += r.factor;
  }
  EXPECT_GE(factors, 20);
}

struct Modulus {
  std::string label;
  Words q;
};

/// Odd moduli 2^(32D) < q < 2^(32W): the ends of the range, random ones, and the shapes of the
/// two forms, k*2^n + 1 and 2k(2^p - 1) + 1.
std::vector<Modulus> moduli(int W, int D, Rng& rng) {
  std::vector<Modulus> out;
  Z q, k, low, high;
  mpz_setbit(low, 32 * D);
  mpz_setbit(high, 32 * W);
  auto add = [&](const std::string& label) {
    ASSERT_TRUE(mpz_odd_p(q.v) && mpz_cmp(q, low) > 0 && mpz_cmp(q, high) < 0) << label;
    out.push_back({label + " q=" + hex(q), words(q, W)});
  };
  auto bits_above_cut = [&](unsigned from) {  // a bit length in from .. 32W
    return from + unsigned(rng.below(32 * W - from + 1));
  };
  mpz_add_ui(q, low, D == 0 ? 2 : 1);
  add("bottom");
  mpz_add_ui(q, q, 2);
  add("bottom+2");
  mpz_sub_ui(q, high, 1);
  add("top");
  mpz_sub_ui(q, q, 2);
  add("top-2");
  for (int i = 0; i < 4; ++i) {
    rng.bits(q, bits_above_cut(D == 0 ? 2 : 32 * D + 1));
    mpz_setbit(q, 0);
    add("random");
  }
  const unsigned n0 = D == 0 ? 1 : 32 * D;  // k*2^n + 1 with n at the cut, small k and large k
  mpz_set_ui(q, 3);
  mpz_mul_2exp(q, q, n0);
  mpz_add_ui(q, q, 1);
  add("fermat_small_k");
  mpz_set_ui(q, 0);
  mpz_setbit(q, 32 * W - 1);
  mpz_add_ui(q, q, 1);
  add("fermat_k1");
  for (int i = 0; i < 2; ++i) {
    const unsigned n = n0 + unsigned(rng.below(32 * W - n0 - 1));
    rng.bits(k, bits_above_cut(n + 1) - n);
    mpz_mul_2exp(q, k, n);
    mpz_add_ui(q, q, 1);
    add("fermat_random");
  }
  for (const int p : {31, 61, 89, 107, 127}) {
    if (p + 2 > 32 * W) continue;
    const unsigned b = bits_above_cut(unsigned(std::max(32 * D + 2, p + 2)));  // q > 2^(b-2)
    rng.bits(k, b - p - 1);
    mpz_set_ui(q, 0);
    mpz_setbit(q, mp_bitcnt_t(p));
    mpz_sub_ui(q, q, 1);
    mpz_mul(q, q, k);
    mpz_mul_2exp(q, q, 1);
    mpz_add_ui(q, q, 1);
    add("mm" + std::to_string(p));
  }
  return out;
}

/// stands_for_factor<FERMAT, W, D> for the Montgomery values of 1/2, 1 and -1, each of them
/// +-1, and 0, 1, 2, q - 1, q - 2 and 1/2 itself, against GMP's verdict on what x stands for.
template <bool FERMAT, int W, int D>
void expect_factor_values(const Modulus& m) {
  Z q, x;
  set_words(q, m.q.data(), W);
  std::vector<std::pair<std::string, Words>> probes;
  auto probe = [&](const std::string& label) {
    mpz_mod(x, x, q);
    probes.push_back({label, words(x, W)});
  };
  Z half;
  mpz_add_ui(half, q, 1);
  mpz_tdiv_q_2exp(half, half, 1);
  mpz_set(x, half);
  probe("half_itself");
  for (const long value : {0L, 1L, -1L}) {  // 0: the half
    mpz_set_si(x, value);
    if (value == 0) mpz_set(x, half);
    if (value < 0) mpz_add(x, x, q);
    times_power_of_two(x, 32L * W, q);
    const std::string name = value == 0 ? "half" : value == 1 ? "one" : "minus_one";
    probe(name);
    mpz_add_ui(x, x, 1);
    probe(name + "+1");
    mpz_add(x, x, q);
    mpz_sub_ui(x, x, 2);
    probe(name + "-1");
  }
  for (const long small : {0L, 1L, 2L, -1L, -2L}) {
    mpz_set_si(x, small);
    if (small < 0) mpz_add(x, x, q);
    probe("x=" + std::to_string(small));
  }
  const factoring::Uint<W> qw = to_uint<W>(q);
  const uint32_t qinv = neg_inverse(q);
  int factor_values = 0;
  for (const auto& [label, xw] : probes) {
    set_words(x, xw.data(), W);
    const bool want = is_factor_value(FERMAT, x, q, W);
    factoring::Uint<W> xu;
    for (int i = 0; i < W; ++i) xu.w[i] = xw[size_t(i)];
    EXPECT_EQ((factoring::stands_for_factor<FERMAT, W, D>(xu, qw, qinv)), want)
        << (FERMAT ? "Fermat" : "MM") << " W=" << W << " D=" << D << " " << m.label << " x "
        << label << "=" << hex(x);
    factor_values += want;
  }
  EXPECT_GE(factor_values, FERMAT ? 2 : 1) << m.label;
}

template <int W, int... D>
void expect_factor_values_at_cuts(std::integer_sequence<int, D...>) {
  Rng rng;
  auto both_forms = [&](auto cut) {
    constexpr int C = decltype(cut)::value;
    for (const Modulus& m : moduli(W, C, rng)) {
      expect_factor_values<false, W, C>(m);
      expect_factor_values<true, W, C>(m);
    }
  };
  (both_forms(std::integral_constant<int, D>{}), ...);
}

// Every word part D < W of the cut: the kernels' verdict must be exact for every q above
// 2^(32D).
TEST(Montgomery, FactorTestIsExactAtEveryCut) {
  expect_factor_values_at_cuts<3>(std::make_integer_sequence<int, 3>{});
  expect_factor_values_at_cuts<4>(std::make_integer_sequence<int, 4>{});
  expect_factor_values_at_cuts<5>(std::make_integer_sequence<int, 5>{});
  expect_factor_values_at_cuts<6>(std::make_integer_sequence<int, 6>{});
}

/// mont_square (a^2 / R), word_step (a / 2^32) and mont_start (2^(32W - 2^E0), E0 the
/// kernels' start at W words) modulo every q of moduli(W, 0), for a = 0, 1, q - 1, q - 2 and
/// random a < q.
template <int W>
void expect_montgomery_steps() {
  constexpr int E0 = factoring::FormTest<0, 31, W, 7, 0>::MONT_E0;
  Rng rng;
  Z q, a, want;
  for (const Modulus& m : moduli(W, 0, rng)) {
    set_words(q, m.q.data(), W);
    const factoring::Uint<W> qw = to_uint<W>(q);
    const uint32_t qinv = neg_inverse(q);
    mpz_set_ui(want, 1);
    times_power_of_two(want, 32L * W - (1L << E0), q);
    EXPECT_EQ(words((factoring::mont_start<W, E0>(qw, qinv))), words(want, W)) << m.label;
    for (int pick = 0; pick < 7; ++pick) {  // 0, 1, q - 1, q - 2, then random ones
      if (pick < 4) {
        mpz_set_si(a, pick < 2 ? pick : 1 - pick);
        if (pick >= 2) mpz_add(a, a, q);
        mpz_mod(a, a, q);  // q = 3: q - 2 = 1
      } else {
        mpz_urandomm(a, rng.s, q);
      }
      const factoring::Uint<W> au = to_uint<W>(a);
      mpz_mul(want, a, a);
      times_power_of_two(want, -32L * W, q);
      EXPECT_EQ(words(factoring::mont_square<W>(au, qw, qinv)), words(want, W))
          << "square " << m.label << " a=" << hex(a);
      factoring::Uint<W> x = au;
      factoring::word_step<W>(x, qw, qinv);
      mpz_set(want, a);
      times_power_of_two(want, -32, q);
      EXPECT_EQ(words(x), words(want, W)) << "word step " << m.label << " a=" << hex(a);
    }
  }
}

TEST(Montgomery, SquareWordStepAndStartMatchGmp) {
  expect_montgomery_steps<3>();
  expect_montgomery_steps<4>();
  expect_montgomery_steps<5>();
  expect_montgomery_steps<6>();
}

TEST(Montgomery, NegInverseWord) {
  Rng rng;
  std::vector<uint32_t> q0s = {1, 3, 5, 7, 0xffffffffu, 0xfffffffdu, 0x80000001u, 0x7fffffffu,
                               0x00010001u, 0xaaaaaaabu};
  for (int i = 0; i < 64; ++i) q0s.push_back(uint32_t(rng.below(1ul << 32)) | 1u);
  Z q;
  for (const uint32_t q0 : q0s) {
    mpz_set_ui(q, q0);
    EXPECT_EQ(factoring::neg_inverse_word(q0), neg_inverse(q)) << std::hex << q0;
  }
}

/// mad_row_acc<N>: r[0..N] + a*b[0..N-1] + c*2^(32N), its N+1 low words and the carry out, on
/// all-ones words (the carry out) and random ones, c = 0 and 1.
template <int N>
void expect_mad_row_acc(Rng& rng) {
  Z want, t;
  for (int trial = 0; trial < 4; ++trial) {
    for (uint32_t c = 0; c <= 1; ++c) {
      uint32_t r[N + 1], b[N];
      auto word = [&] { return trial == 0 ? 0xffffffffu : uint32_t(rng.below(1ul << 32)); };
      for (uint32_t& w : r) w = word();
      for (uint32_t& w : b) w = word();
      const uint32_t a = word();
      set_words(want, r, N + 1);
      set_words(t, b, N);
      mpz_addmul_ui(want, t, a);
      if (c) {
        mpz_set_ui(t, 0);
        mpz_setbit(t, 32 * N);
        mpz_add(want, want, t);
      }
      const uint32_t carry = device::mad_row_acc<N>(r, a, b, c);
      mpz_tdiv_q_2exp(t, want, 32 * (N + 1));
      EXPECT_EQ(carry, mpz_get_ui(t)) << "N=" << N << " trial " << trial << " c=" << c;
      mpz_tdiv_r_2exp(want, want, 32 * (N + 1));
      EXPECT_EQ(Words(r, r + N + 1), words(want, N + 1))
          << "N=" << N << " trial " << trial << " c=" << c;
      if (trial == 0) {
        EXPECT_EQ(carry, 1u) << "N=" << N;
      }
    }
  }
}

TEST(Montgomery, MadRowAccCarriesInAndOut) {
  Rng rng;
  expect_mad_row_acc<1>(rng);
  expect_mad_row_acc<2>(rng);
  expect_mad_row_acc<3>(rng);
  expect_mad_row_acc<4>(rng);
  expect_mad_row_acc<5>(rng);
  expect_mad_row_acc<6>(rng);
  expect_mad_row_acc<7>(rng);
}

}  // namespace
