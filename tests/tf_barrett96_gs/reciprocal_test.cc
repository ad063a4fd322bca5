// The Barrett constant's division without a division instruction (tf_barrett96_gs/barrett.h)
// against values made with Python integers (tools/make_reciprocal_oracle.py): the word
// reciprocal, the division of two words by one with it, and u = floor(2^n / q) of every width,
// including the reciprocals the Newton step leaves two below and the moduli whose long division
// needs two add-backs in a digit.
#include "tf_barrett96_gs/barrett.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace {

struct WordCase {
  uint32_t d, v;
};
const WordCase kWordCases[] = {
#define RECIPROCAL_WORD_ROWS 1
#include "tf_barrett96_gs/reciprocal_cases.inc"
#undef RECIPROCAL_WORD_ROWS
};

struct DivideCase {
  uint32_t hi, lo, d, q, r;
};
const DivideCase kDivideCases[] = {
#define DIVIDE_ROWS 1
#include "tf_barrett96_gs/reciprocal_cases.inc"
#undef DIVIDE_ROWS
};

struct ConstantCase {
  const char* name;
  int words;
  uint32_t n;
  uint32_t q[6];
  uint32_t u[7];
};
const ConstantCase kConstantCases[] = {
#define CONSTANT_ROWS 1
#include "tf_barrett96_gs/reciprocal_cases.inc"
#undef CONSTANT_ROWS
};

TEST(Reciprocal, WordMatchesOracle) {
  for (const WordCase& c : kWordCases) EXPECT_EQ(factoring::reciprocal_word(c.d), c.v) << "d=" << c.d;
}

TEST(Reciprocal, DivideByWordMatchesOracle) {
  for (const DivideCase& c : kDivideCases) {
    uint32_t r = 0;
    const uint32_t q = factoring::divide_by_word(c.hi, c.lo, c.d, factoring::reciprocal_word(c.d), r);
    EXPECT_EQ(std::make_pair(q, r), std::make_pair(c.q, c.r))
        << "hi=" << c.hi << " lo=" << c.lo << " d=" << c.d;
  }
}

// u = floor(2^n / q) with n = T + 32(W+1), through the instantiation of T's word part C.
template <int W, int C = W - 1>
void expect_constant(const ConstantCase& c) {
  const uint32_t t = c.n - 32 * (W + 1);
  if (t / 32 != uint32_t(C)) {
    if constexpr (C > 0) expect_constant<W, C - 1>(c);
    else ADD_FAILURE() << c.name << ": the cut " << t << " is not below 32*" << W;
    return;
  }
  factoring::Uint<W> q;
  for (int i = 0; i < W; ++i) q.w[i] = c.q[i];
  const factoring::Uint<W + 1> u = factoring::barrett_constant<W, C>(q, t % 32);
  for (int i = 0; i <= W; ++i) EXPECT_EQ(u.w[i], c.u[i]) << c.name << " word " << i;
}

TEST(Reciprocal, BarrettConstantMatchesOracle) {
  for (const ConstantCase& c : kConstantCases) {
    switch (c.words) {
      case 3: expect_constant<3>(c); break;
      case 4: expect_constant<4>(c); break;
      case 5: expect_constant<5>(c); break;
      case 6: expect_constant<6>(c); break;
      default: ADD_FAILURE() << c.name << ": no kernel has " << c.words << " words";
    }
  }
}

}  // namespace
