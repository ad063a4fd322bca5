// Montgomery arithmetic for the kernels' power test: values are W words of 32 bits modulo an
// odd q < R = 2^(32W), a value x standing for x / R mod q.
//
// The chain squares in this form and starts from a power of two that needs no reduction: x_0
// = 2^(32W - 2^E0) stands for 2^(-2^E0), and each squaring doubles the exponent, so after
// E - E0 squarings x stands for w = 2^(-2^E) mod q, the inverse of v = 2^(2^E) mod q. A factor
// is a q where v is 2 (double Mersenne) or +-1 (Fermat), so where w is 1/2 or +-1. No constant
// of q is formed but -q^-1 mod 2^32 (three Newton steps), and the verdict compares after a few
// word steps x -> x / 2^32 mod q instead of a division (stands_for_factor).
#pragma once

#include <cstdint>

#include "device/hd.h"
#include "device/primitives.h"
#include "tf_barrett96_gs/barrett.h"

namespace factoring {

/// -q0^-1 mod 2^32 for odd q0: 3 q0 xor 2 is q0's inverse modulo 2^5, and each Newton step y
/// <- y (2 - q0 y) doubles the bits that are right (10, 20, 40); the last one gives -y as
/// y (q0 y - 2).
ZARN_HD ZARN_INLINE uint32_t neg_inverse_word(uint32_t q0) {
  uint32_t y = (3u * q0) ^ 2u;
  y *= 2u - q0 * y;
  y *= 2u - q0 * y;
  return y * (q0 * y - 2u);
}

/// x = x / 2^32 mod q for x < q, with qinv = -q^-1 mod 2^32: m = x_0 * qinv makes x + m*q a
/// multiple of 2^32, and x + m*q <= (q - 1) + (2^32 - 1) q < 2^32 q, so the quotient is below
/// q again: exact and fully reduced, no correction.
template <int W>
ZARN_HD ZARN_INLINE void word_step(Uint<W>& x, const Uint<W>& q, uint32_t qinv) {
  uint32_t t[W + 1];
  ZARN_UNROLL
  for (int i = 0; i < W; ++i) t[i] = x.w[i];
  device::mad_row<W>(t, x.w[0] * qinv, q.w);  // t[0] becomes 0; t[W] only written
  ZARN_UNROLL
  for (int i = 0; i < W; ++i) x.w[i] = t[i + 1];
}

/// a' = a^2 / R mod q for a < q, fully reduced. The square t < q^2 takes W rows t += m_i q
/// 2^(32i), m_i = t_i qinv, each clearing word i; the carry out of a row's top word goes into
/// the next row's. (t + m q) / R < (q^2 + R q) / R < 2q, so one subtraction of q ends it; the
/// value of W words and a carry bit.
template <int W>
ZARN_HD ZARN_INLINE Uint<W> mont_square(const Uint<W>& a, const Uint<W>& q, uint32_t qinv) {
  Uint<2 * W> t;
  square(t, a);
  uint32_t carry = 0;
  static_for<0, W>([&](auto i) {
    constexpr int I = decltype(i)::value;
    carry = device::mad_row_acc<W>(t.w + I, t.w[I] * qinv, q.w, carry);
  });
  Uint<W> r, d;
  ZARN_UNROLL
  for (int i = 0; i < W; ++i) r.w[i] = d.w[i] = t.w[W + i];
  const uint32_t borrow = device::sub_chain<W>(d.w, q.w);
  const bool subtract = carry != 0 || borrow == 0;
  ZARN_UNROLL
  for (int i = 0; i < W; ++i) r.w[i] = subtract ? d.w[i] : r.w[i];
  return r;
}

/// The chain's start: 2^(32W - 2^E0) mod q, which stands for 2^(-2^E0). 32W - 2^E0 is 0 (the
/// start is 1) or a negative multiple of 32 (1 taken down by word steps), so it suits any q.
template <int W, int E0>
ZARN_HD ZARN_INLINE Uint<W> mont_start(const Uint<W>& q, uint32_t qinv) {
  constexpr int E = 32 * W - (1 << E0);
  static_assert(E <= 0 && E % 32 == 0, "the start is 1, or 1 divided by whole words");
  Uint<W> x;
  if constexpr (E == 0) {
    set_zero(x);
    x.w[0] = 1;
  } else {
    // the first step: 1 + qinv * q, whose low word is 0, over 2^32
    uint32_t t[W + 1];
    device::mul_row<W, true>(t, qinv, q.w);
    ZARN_UNROLL
    for (int i = 0; i < W; ++i) x.w[i] = t[i + 1];
    static_for<0, -E / 32 - 1>([&](auto) { word_step(x, q, qinv); });
  }
  return x;
}

/// Whether x (< q) stands for the value of a factor: 1/2 (FERMAT false) or +-1 (FERMAT true).
/// D = CUT_WORDS, and q > 2^(32D) (as the Barrett data of the same kernel needs). W - D word
/// steps take x to y = x / 2^(32(W - D)) mod q, below q and standing for the same value times
/// 2^(32D): so the test is y == 2^(32D - 1), or y == 2^(32D) or q - 2^(32D), each of them a
/// value below q. At D = 0 (y the value itself) the half is (q + 1) / 2.
template <bool FERMAT, int W, int D>
ZARN_HD ZARN_INLINE bool stands_for_factor(const Uint<W>& x, const Uint<W>& q, uint32_t qinv) {
  static_assert(D >= 0 && D < W, "q > 2^(32D) with q < 2^(32W)");
  Uint<W> y = x;
  static_for<0, W - D>([&](auto) { word_step(y, q, qinv); });
  Uint<W> c;  // the value y must have (FERMAT: its +1)
  set_zero(c);
  if constexpr (FERMAT || D > 0) {
    c.w[FERMAT ? D : D - 1] = FERMAT ? 1u : 0x80000000u;
  } else {
    ZARN_UNROLL
    for (int i = 0; i < W; ++i)
      c.w[i] = device::funnel_shift_right(q.w[i], i + 1 < W ? q.w[i + 1] : 0, 1);
    const Uint<W> one = {{1}};
    device::add_low<W>(c.w, one.w);  // (q + 1) / 2 = floor(q / 2) + 1
  }
  bool plus = true;
  ZARN_UNROLL
  for (int i = 0; i < W; ++i) plus = plus && y.w[i] == c.w[i];
  if constexpr (!FERMAT) {
    return plus;
  } else {
    Uint<W> s = y;  // y == q - c when y + c == q
    device::add_low<W>(s.w, c.w);
    bool minus = true;
    ZARN_UNROLL
    for (int i = 0; i < W; ++i) minus = minus && s.w[i] == q.w[i];
    return plus || minus;
  }
}

}  // namespace factoring
