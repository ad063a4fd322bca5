// The host integers against GMP: edge cases of reduction, subtraction and squaring in place,
// decimal text, and randomized multiply / subtract / reduce with carry-heavy digits.
#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bignum/bignum.h"

namespace {

/// A bignum with the given digits, least significant first (leading zeros kept).
void make(uint32_t* x, const std::vector<uint32_t>& d) {
  // Word 0 holds the digit count and the digits follow from word 1. An empty list writes only the
  // count 0, which stands for zero; x must have room for d.size() + 1 words.
  x[0] = static_cast<uint32_t>(d.size());
  for (size_t i = 0; i < d.size(); ++i) x[i + 1] = d[i];
}

// Owns one mpz_t from constructor to destructor. Don't copy it: the implicit copy would share the
// digits and clear them twice. A temporary such as Mpz(x).v lives to the end of the full
// expression, long enough for a GMP call.
struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  explicit Mpz(const uint32_t* x) {
    mpz_init(v);
    // Order -1 takes the least significant word first, and x[0] is the number of words. Leading
    // zero digits vanish in the value.
    mpz_import(v, x[0], -1, sizeof(uint32_t), 0, 0, x + 1);
  }
  ~Mpz() { mpz_clear(v); }
  std::string str() const {
    // With a null buffer GMP allocates the string itself, so it must go back through GMP's own
    // free function, with its size including the terminator.
    char* s = mpz_get_str(nullptr, 16, v);
    std::string r(s);
    void (*freefunc)(void*, size_t);
    mp_get_memory_functions(nullptr, nullptr, &freefunc);
    freefunc(s, std::strlen(s) + 1);
    return r;
  }
};

// Compares by value only: {3} and {3, 0} give the same text, so tests that care about the digit
// count check word 0 separately.
std::string hex(const uint32_t* x) { return Mpz(x).str(); }

// A fixed default keeps runs repeatable; base 0 lets the variable be decimal or 0x-prefixed
// hexadecimal.
uint64_t seed() {
  const char* s = std::getenv("ZARN_TEST_SEED");
  return s ? std::strtoull(s, nullptr, 0) : 20240611u;
}

int iterations(int base) {
  const char* s = std::getenv("ZARN_TEST_MULTIPLIER");
  // atoi gives 0 for text that is no number, and the lower bound of 1 keeps the random loops from
  // running zero times.
  return base * (s ? std::max(1, std::atoi(s)) : 1);
}

/// Random digits biased toward carries: 0, 1, 2^31-1, 2^31, 2^32-1 and plain random words.
struct HardDigits {
  // The tests also draw their digit counts from this generator, so one seed fixes the whole
  // sequence of cases.
  std::mt19937_64 rng;
  explicit HardDigits(uint64_t s) : rng(s) {}
  uint32_t word() {
    static const uint32_t CARRY_HEAVY[] = {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu};
    const unsigned pick = rng() % 10;
    // Picks 0 to 5 index the table and 6 to 9 draw a plain word, so about six digits in ten are
    // carry-heavy.
    return pick < 6 ? CARRY_HEAVY[pick] : static_cast<uint32_t>(rng());
  }
  /// n digits with a non-zero top digit, optionally followed by leading zero digits.
  void fill(uint32_t* x, int n, int leading_zeros = 0) {
    for (int i = 1; i <= n; ++i) x[i] = word();
    // The remainder is at most 0xFFFFFFFE, so adding 1 gives 1 to 0xFFFFFFFF and can't wrap back
    // to zero.
    if (n > 0 && x[n] == 0) x[n] = 1 + static_cast<uint32_t>(rng() % 0xFFFFFFFFu);
    for (int i = 1; i <= leading_zeros; ++i) x[n + i] = 0;
    x[0] = static_cast<uint32_t>(n + leading_zeros);
  }
};

// --- reduction edge cases ---------------------------------------------------------------

struct ReduceCase {
  const char* name;
  std::vector<uint32_t> x, m;
};

// Digits are least significant first. In x_multiple_of_m, m is 2^64 - 1, so 2^64 counts as 1 and x
// folds to (2 + 2^32 - 3) * 2^32 + 2^32 - 1 = 2^64 - 1, which leaves 0. In one_digit_m_top_bit, x
// = 2^127 and 2^31 counts as -1, so the remainder is 2^3 = 8.
const ReduceCase kReduceCases[] = {
    {"x_below_m", {5, 7}, {6, 7}},
    {"x_equals_m", {0xFFFFFFFFu, 0x12345678u, 9}, {0xFFFFFFFFu, 0x12345678u, 9}},
    {"x_multiple_of_m", {0x00000000u, 0xFFFFFFFDu, 0xFFFFFFFFu, 0x2u}, {0xFFFFFFFFu, 0xFFFFFFFFu}},
    {"one_digit_m", {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, {7}},
    {"one_digit_m_top_bit", {0, 0, 0, 0x80000000u}, {0x80000001u}},
    {"m_one", {0x12345678u, 0x9u}, {1}},
    {"x_zero", {}, {0x1234u}},
    {"leading_zero_digits", {3, 0, 0, 0}, {0, 1, 0, 0}},
    {"top_digits_equal_lower_larger", {0xFFFFFFFFu, 0xFFFFFFFFu, 0x80000000u},
     {0xFFFFFFFEu, 0xFFFFFFFFu, 0x80000000u}},
    {"estimate_needs_correction", {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
     {0xFFFFFFFFu, 0x00000000u, 0x80000000u}},
};

// GoogleTest finds this overload by argument type and shows the case name in failures instead of
// the raw bytes.
void PrintTo(const ReduceCase& c, std::ostream* os) { *os << c.name; }

class ReduceEdgeTest : public ::testing::TestWithParam<ReduceCase> {};

TEST_P(ReduceEdgeTest, MatchesGmp) {
  const ReduceCase& c = GetParam();
  bignum x, m, out;
  make(x, c.x);
  make(m, c.m);
  Mpz want;
  mpz_mod(want.v, Mpz(x).v, Mpz(m).v);
  bignum_reduce(x, m, out);
  EXPECT_EQ(hex(out), want.str());
  // Normalised result: no leading zero digit, zero has count 0.
  EXPECT_TRUE(out[0] == 0 || out[out[0]] != 0);
  if (mpz_sgn(want.v) == 0) {
    EXPECT_EQ(out[0], 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Edges, ReduceEdgeTest, ::testing::ValuesIn(kReduceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Reduce, XBelowMComesBackUnchanged) {
  bignum x, m, out;
  make(x, {0xDEADBEEFu, 0x00C0FFEEu});
  // m is 2^64, one digit longer than x, so there is nothing to divide.
  make(m, {0, 0, 1});
  bignum_reduce(x, m, out);
  ASSERT_EQ(out[0], 2u);
  EXPECT_EQ(out[1], 0xDEADBEEFu);
  EXPECT_EQ(out[2], 0x00C0FFEEu);
}

TEST(Reduce, OutputMayBeXOrM) {
  bignum x, m;
  make(x, {0x89ABCDEFu, 0x01234567u, 0xFFFFFFFFu, 0x5u});
  make(m, {0x11111111u, 0x3u});
  Mpz want;
  mpz_mod(want.v, Mpz(x).v, Mpz(m).v);
  bignum x2, m2;
  bignum_copy(x, x2);
  bignum_copy(m, m2);
  // Each call overwrites a copy. The second needs the original x, because x2 already holds the
  // remainder by then.
  bignum_reduce(x2, m, x2);
  EXPECT_EQ(hex(x2), want.str());
  bignum_reduce(x, m2, m2);
  EXPECT_EQ(hex(m2), want.str());
}

// --- multiplication, subtraction, small remainder --------------------------------------

TEST(Multiply, SquaringInPlaceGivesTheSquare) {
  bignum x;
  make(x, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu});
  Mpz want;
  mpz_mul(want.v, Mpz(x).v, Mpz(x).v);
  bignum_mul(x, x, x);
  EXPECT_EQ(x[0], 12u);
  EXPECT_EQ(hex(x), want.str());
  bignum y;
  make(y, {3, 0, 0});  // leading zeros: count of the product is 1 + 1
  bignum_square(y, y);
  // The product is not normalised: 9 fits in one digit, yet the count stays 2 with a zero on top.
  EXPECT_EQ(y[0], 2u);
  EXPECT_EQ(y[1], 9u);
  EXPECT_EQ(y[2], 0u);
}

TEST(Subtract, EqualValuesGiveZeroDigitsWithTheCountOfQ) {
  bignum p, q, out;
  make(p, {0xFFFFFFFFu, 0x1u, 0xFFFFFFFFu});
  make(q, {0xFFFFFFFFu, 0x1u, 0xFFFFFFFFu, 0});
  // bignum_sub takes the smaller operand first and computes q - p. q is stored with four digits,
  // but its leading zero is not counted, hence the count of 3 below.
  bignum_sub(p, q, out);
  ASSERT_EQ(out[0], 3u);
  EXPECT_EQ(out[1] | out[2] | out[3], 0u);
  bignum_normalise(out);
  EXPECT_EQ(out[0], 0u);
  bignum zero;
  make(zero, {0, 0});
  bignum_sub(zero, zero, out);
  EXPECT_EQ(out[0], 0u);
}

TEST(SmallRemainder, OfZeroIsZero) {
  bignum z;
  make(z, {});
  EXPECT_EQ(bignum_mod_small(z, 7), 0u);
  make(z, {0, 0, 0});
  EXPECT_EQ(bignum_mod_small(z, 0xFFFFFFFFu), 0u);
}

TEST(Compare, LessOrEqualAndEqualIgnoreLeadingZeros) {
  bignum a, b;
  make(a, {5, 0, 0});
  make(b, {5});
  EXPECT_EQ(bignum_le(a, b), 1);
  EXPECT_EQ(bignum_le(b, a), 1);
  EXPECT_EQ(bignum_eq(a, b), 1);
  // b is now 2^32 + 4: its low digit is below a's 5, but the higher digit must decide.
  make(b, {4, 1});
  EXPECT_EQ(bignum_le(a, b), 1);
  EXPECT_EQ(bignum_le(b, a), 0);
  EXPECT_EQ(bignum_eq(a, b), 0);
  make(a, {6, 0});
  make(b, {5});
  EXPECT_EQ(bignum_le(a, b), 0);
}

TEST(Random, MultiplySubtractReduceMatchGmp) {
  const uint64_t s = seed();
  SCOPED_TRACE("seed=" + std::to_string(s));
  HardDigits gen(s);
  for (int it = 0; it < iterations(3000); ++it) {
    // Counts run from 0 to 12, so zero operands occur too, also written as nothing but zero
    // digits.
    const int na = static_cast<int>(gen.rng() % 13), nb = static_cast<int>(gen.rng() % 13);
    bignum a, b, prod, work;
    gen.fill(a, na, static_cast<int>(gen.rng() % 3));
    gen.fill(b, nb, static_cast<int>(gen.rng() % 3));
    const Mpz ma(a), mb(b);

    bignum_mul(a, b, prod);
    Mpz want;
    mpz_mul(want.v, ma.v, mb.v);
    // The expected count leaves out the operands' leading zeros but is not reduced for a zero
    // product: with na = 0 and nb = 5 it is still 5.
    ASSERT_EQ(prod[0], static_cast<uint32_t>(na + nb));
    ASSERT_EQ(hex(prod), want.str()) << "multiply it=" << it;

    // subtract: prod - a, with the output in place of the larger operand
    bignum_copy(prod, work);
    bignum_sub(a, work, work);
    mpz_sub(want.v, Mpz(prod).v, ma.v);
    // The product is below a only when b is zero and a is not; the difference would then be
    // negative, so the result is not compared.
    if (mpz_cmp(Mpz(prod).v, ma.v) >= 0) {
      ASSERT_EQ(hex(work), want.str()) << "subtract it=" << it;
    }

    // reduce: a * b mod m for a random m of 1..12 digits
    bignum m, r;
    // At least one digit with a non-zero top, so the modulus is never zero.
    gen.fill(m, 1 + static_cast<int>(gen.rng() % 12));
    bignum_reduce(prod, m, r);
    mpz_mod(want.v, Mpz(prod).v, Mpz(m).v);
    ASSERT_EQ(hex(r), want.str()) << "reduce it=" << it;
  }
}

TEST(Random, RepeatedSquaringModQMatchesGmpPowm) {
  // The pattern of the host re-check: T = 2^16, then T = T^2 mod q again and again.
  const uint64_t s = seed() + 1;
  SCOPED_TRACE("seed=" + std::to_string(s));
  HardDigits gen(s);
  for (int it = 0; it < iterations(40); ++it) {
    bignum q, t;
    gen.fill(q, 1 + static_cast<int>(gen.rng() % 6));
    q[1] |= 1;
    // 65536 is 2^(2^4), which is why the loop starts at j = 4. Each squaring doubles the exponent,
    // so e = 6 takes two passes, 2^16 to 2^32 to 2^64, each reduced mod q.
    bignum_set_word(t, 65536);
    const int e = 4 + static_cast<int>(gen.rng() % 124);
    for (int j = 4; j < e; ++j) {
      bignum_square(t, t);
      bignum_reduce(t, q, t);
    }
    Mpz want, two, exp;
    mpz_set_ui(two.v, 2);
    mpz_ui_pow_ui(exp.v, 2, static_cast<unsigned long>(e));
    mpz_powm(want.v, two.v, exp.v, Mpz(q).v);
    if (e == 4) mpz_set_ui(want.v, 65536);  // no squaring: T stays unreduced
    ASSERT_EQ(hex(t), want.str()) << "it=" << it << " e=" << e;
  }
}

// --- decimal text ---------------------------------------------------------------------------

struct DecimalCase {
  const char* name;
  uint32_t w[6];  // most significant first
};

const DecimalCase kDecimalCases[] = {
    {"zero", {0, 0, 0, 0, 0, 0}},
    {"one", {0, 0, 0, 0, 0, 1}},
    {"ten", {0, 0, 0, 0, 0, 10}},
    {"two_192_minus_1", {~0u, ~0u, ~0u, ~0u, ~0u, ~0u}},
    {"two_160", {1, 0, 0, 0, 0, 0}},
    {"f28_factor", {0, 0, 0, 0x5Fu, 0xC6514CD0u, 0x00000001u}},
    {"top_word_only", {0x80000000u, 0, 0, 0, 0, 0}},
};

void PrintTo(const DecimalCase& c, std::ostream* os) { *os << c.name; }

class DecimalTest : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalTest, MatchesGmp) {
  const DecimalCase& c = GetParam();
  Mpz v;
  // Order 1 reads the most significant word first, the opposite of the bignum digits above.
  mpz_import(v.v, 6, 1, sizeof(uint32_t), 0, 0, c.w);
  char want[80];
  gmp_snprintf(want, sizeof want, "%Zd", v.v);
  char got[64];
  // Filled with a non-zero character so that a missing terminator can't be hidden by a stray zero
  // byte.
  std::memset(got, 'x', sizeof got);
  int192_to_decimal(c.w, got);
  EXPECT_STREQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Values, DecimalTest, ::testing::ValuesIn(kDecimalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Decimal, FixedTexts) {
  const uint32_t max[6] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
  // Exactly the 58 digits of 2^192 - 1, the largest input, plus the terminator.
  char out[59];
  int192_to_decimal(max, out);
  EXPECT_STREQ(out, "6277101735386680763835789423207666416102355444464034512895");
  EXPECT_EQ(std::strlen(out), 58u);
  const uint32_t f28[6] = {0, 0, 0, 0x5Fu, 0xC6514CD0u, 0x00000001u};
  int192_to_decimal(f28, out);
  EXPECT_STREQ(out, "1766730974551267606529");
}

}  // namespace
