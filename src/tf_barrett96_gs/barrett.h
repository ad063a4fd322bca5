// Fixed-width multiword arithmetic and Barrett reduction for the trial-factoring kernels.
//
// Every form test computes v = 2^(2^E) mod q for one candidate q by squaring modulo q. Values
// are W words of 32 bits (W = 3..6), least significant word first. The reduction is Barrett's
// with a cut T chosen by the kernel (fixed, or the stage's lower bit level):
//
//   u  = floor(2^(T + 32(W+1)) / q)           W+1 words, exact (long division, once per q)
//   t  = floor(b / 2^T)                       W+1 words
//   qq = floor(t * u / 2^(32(W+1)))           full product, so floor(b/q) - 2 <= qq <= floor(b/q)
//   r  = b - qq * q  (mod 2^(32(W+1)))        0 <= r < 3q, then at most two subtractions of q
//
// Preconditions of one reduction (checked by the kernel table for every admitted stage):
// 2^T < q < 2^(32W) and b < 2^(T + 32(W+1)). Under them the result is exact and fully reduced,
// so the running value a < q always fits W words and a*a fits 2W words.
#pragma once

#include <cstdint>

#include "device/hd.h"
#include "device/primitives.h"

namespace tf {

/// Unsigned integer of WORDS words, w[0] least significant.
template <int WORDS>
struct Uint {
  uint32_t w[WORDS];
};

/// How a kernel cuts the square before the multiplication by u.
enum class Variant : int {
  SHIFT,     // cut at the stage's lower bit level (bit_min)
  CUT16,     // fixed cut 16 bits into a word
  CUT_WORD,  // fixed cut on a word boundary
  GUARD,     // cut 4 bits below bit_min
  FULL,      // cut at bit_min; the value is fully reduced after every squaring
};

template <int N>
ZARN_HD ZARN_INLINE void set_zero(Uint<N>& a) {
  ZARN_UNROLL
  for (int i = 0; i < N; ++i) a.w[i] = 0;
}

/// a >= b.
template <int N>
ZARN_HD ZARN_INLINE bool greater_equal(const Uint<N>& a, const Uint<N>& b) {
  ZARN_UNROLL
  for (int i = N - 1; i >= 0; --i)
    if (a.w[i] != b.w[i]) return a.w[i] > b.w[i];
  return true;
}

/// r = a - b mod 2^(32N); returns the borrow. r may alias a or b.
template <int N>
ZARN_HD ZARN_INLINE uint32_t sub(Uint<N>& r, const Uint<N>& a, const Uint<N>& b) {
  uint32_t borrow = 0;
  ZARN_UNROLL
  for (int i = 0; i < N; ++i) borrow = device::sub_borrow(r.w[i], a.w[i], b.w[i], borrow);
  return borrow;
}

/// r = a * b, full product of A and B words (r has A + B words). r must not alias a or b.
template <int A, int B>
ZARN_HD ZARN_INLINE void mul(Uint<A + B>& r, const Uint<A>& a, const Uint<B>& b) {
  set_zero(r);
  ZARN_UNROLL
  for (int i = 0; i < A; ++i) {
    uint32_t carry = 0;
    ZARN_UNROLL
    for (int j = 0; j < B; ++j) {
      const uint64_t p = device::mul_wide(a.w[i], b.w[j]) + r.w[i + j] + carry;
      r.w[i + j] = static_cast<uint32_t>(p);
      carry = static_cast<uint32_t>(p >> 32);
    }
    r.w[i + B] = carry;
  }
}

/// r = a * b mod 2^(32N). r must not alias a or b.
template <int N>
ZARN_HD ZARN_INLINE void mul_low(Uint<N>& r, const Uint<N>& a, const Uint<N>& b) {
  set_zero(r);
  ZARN_UNROLL
  for (int i = 0; i < N; ++i) {
    uint32_t carry = 0;
    ZARN_UNROLL
    for (int j = 0; i + j < N; ++j) {
      const uint64_t p = device::mul_wide(a.w[i], b.w[j]) + r.w[i + j] + carry;
      r.w[i + j] = static_cast<uint32_t>(p);
      carry = static_cast<uint32_t>(p >> 32);
    }
  }
}

/// r = a * a: each cross product once, doubled, plus the squares. r must not alias a.
template <int W>
ZARN_HD ZARN_INLINE void square(Uint<2 * W>& r, const Uint<W>& a) {
  set_zero(r);
  ZARN_UNROLL
  for (int i = 0; i < W; ++i) {  // cross products a_i * a_j, i < j
    uint32_t carry = 0;
    ZARN_UNROLL
    for (int j = i + 1; j < W; ++j) {
      const uint64_t p = device::mul_wide(a.w[i], a.w[j]) + r.w[i + j] + carry;
      r.w[i + j] = static_cast<uint32_t>(p);
      carry = static_cast<uint32_t>(p >> 32);
    }
    r.w[i + W] = carry;
  }
  uint32_t top = 0;  // double
  ZARN_UNROLL
  for (int i = 0; i < 2 * W; ++i) {
    const uint32_t x = r.w[i];
    r.w[i] = (x << 1) | top;
    top = x >> 31;
  }
  uint32_t carry = 0;  // add the squares a_i * a_i
  ZARN_UNROLL
  for (int i = 0; i < W; ++i) {
    const uint64_t p = device::mul_wide(a.w[i], a.w[i]);
    carry = device::add_carry(r.w[2 * i], r.w[2 * i], static_cast<uint32_t>(p), carry);
    carry = device::add_carry(r.w[2 * i + 1], r.w[2 * i + 1], static_cast<uint32_t>(p >> 32), carry);
  }
}

/// Low OUT words of floor(a / 2^shift), 0 <= shift < 32*IN.
template <int OUT, int IN>
ZARN_HD ZARN_INLINE void shift_right(Uint<OUT>& r, const Uint<IN>& a, uint32_t shift) {
  const uint32_t words = shift >> 5, bits = shift & 31;
  ZARN_UNROLL
  for (int i = 0; i < OUT; ++i) {
    const uint32_t lo_idx = words + i, hi_idx = lo_idx + 1;
    const uint32_t lo = lo_idx < uint32_t(IN) ? a.w[lo_idx] : 0;
    const uint32_t hi = hi_idx < uint32_t(IN) ? a.w[hi_idx] : 0;
    r.w[i] = bits ? (lo >> bits) | (hi << (32 - bits)) : lo;
  }
}

/// Barrett data of one candidate: q, the cut T and u = floor(2^(T + 32(W+1)) / q).
template <int W>
struct Modulus {
  Uint<W> q;
  Uint<W + 1> u;
  uint32_t cut;
};

/// Exact u = floor(2^n / q) in W+1 words by long division of 2^n (word digits, each estimated
/// from a 64-by-32-bit division and corrected). Requires q >= 2, q < 2^(32W), and a quotient
/// below 2^(32(W+1)); n < 64W + 32.
template <int W>
ZARN_HD inline Uint<W + 1> barrett_constant(const Uint<W>& q, uint32_t n) {
  constexpr int UW = 2 * W + 3;  // words of the normalised dividend 2^(n + s)
  int len = W;                   // significant words of q
  while (len > 1 && q.w[len - 1] == 0) --len;
  const int s = device::clz(q.w[len - 1]);
  uint32_t v[W];  // q << s
  ZARN_UNROLL
  for (int i = W - 1; i > 0; --i)
    v[i] = s ? (q.w[i] << s) | (q.w[i - 1] >> (32 - s)) : q.w[i];
  v[0] = q.w[0] << s;
  uint32_t r[UW];
  ZARN_UNROLL
  for (int i = 0; i < UW; ++i) r[i] = 0;
  const uint32_t top_bit = n + s;
  r[top_bit >> 5] = 1u << (top_bit & 31);
  const int m = int(top_bit >> 5) + 1;  // words of the dividend
  Uint<W + 1> u;
  set_zero(u);
  const uint64_t b = uint64_t(1) << 32;
  const uint32_t v1 = v[len - 1], v2 = len >= 2 ? v[len - 2] : 0;
  for (int j = m - len; j >= 0; --j) {
    const uint64_t top = (uint64_t(r[j + len]) << 32) | r[j + len - 1];
    uint64_t qhat = top / v1, rhat = top - qhat * v1;
    const uint32_t r2 = j + len - 2 >= 0 ? r[j + len - 2] : 0;
    while (qhat >= b || qhat * v2 > ((rhat << 32) | r2)) {
      --qhat;
      rhat += v1;
      if (rhat >= b) break;
    }
    int64_t borrow = 0;  // r[j .. j+len] -= qhat * v
    for (int i = 0; i < len; ++i) {
      const uint64_t p = qhat * v[i];
      const int64_t t = int64_t(r[i + j]) - borrow - int64_t(p & 0xffffffffu);
      r[i + j] = static_cast<uint32_t>(t);
      borrow = int64_t(p >> 32) - (t >> 32);
    }
    const int64_t t = int64_t(r[j + len]) - borrow;
    r[j + len] = static_cast<uint32_t>(t);
    if (t < 0) {  // qhat was one too large: add v back
      --qhat;
      uint64_t carry = 0;
      for (int i = 0; i < len; ++i) {
        const uint64_t sum = uint64_t(r[i + j]) + v[i] + carry;
        r[i + j] = static_cast<uint32_t>(sum);
        carry = sum >> 32;
      }
      r[j + len] += static_cast<uint32_t>(carry);
    }
    if (j < W + 1) u.w[j] = static_cast<uint32_t>(qhat);
  }
  return u;
}

/// Barrett data for q with the cut T. Requires 2^T < q < 2^(32W).
template <int W>
ZARN_HD ZARN_INLINE Modulus<W> make_modulus(const Uint<W>& q, uint32_t cut) {
  Modulus<W> m;
  m.q = q;
  m.cut = cut;
  m.u = barrett_constant<W>(q, cut + 32 * (W + 1));
  return m;
}

/// b mod q for b < 2^(T + 32(W+1)); the result is below q.
template <int W, int B>
ZARN_HD ZARN_INLINE Uint<W> reduce(const Uint<B>& b, const Modulus<W>& m) {
  Uint<W + 1> t, qq, r, b_low, q1;
  shift_right(t, b, m.cut);                 // t = floor(b / 2^T)
  Uint<2 * W + 2> p;
  mul(p, t, m.u);                           // t * u
  shift_right(qq, p, 32 * (W + 1));         // qq = floor(t*u / 2^(32(W+1)))
  ZARN_UNROLL
  for (int i = 0; i < W; ++i) q1.w[i] = m.q.w[i];
  q1.w[W] = 0;
  Uint<W + 1> prod;
  mul_low(prod, qq, q1);                    // qq * q mod 2^(32(W+1))
  ZARN_UNROLL
  for (int i = 0; i <= W; ++i) b_low.w[i] = i < B ? b.w[i] : 0;
  sub(r, b_low, prod);                      // r = b - qq*q, 0 <= r < 3q
  ZARN_UNROLL
  for (int pass = 0; pass < 2; ++pass)
    if (greater_equal(r, q1)) sub(r, r, q1);
  ZARN_ASSERT(!greater_equal(r, q1));
  Uint<W> a;
  ZARN_UNROLL
  for (int i = 0; i < W; ++i) a.w[i] = r.w[i];
  return a;
}

/// a' = a^2 mod q for a < q (fully reduced, so every variant keeps a < q).
template <int W>
ZARN_HD ZARN_INLINE Uint<W> square_step(const Uint<W>& a, const Modulus<W>& m) {
  Uint<2 * W> b;
  square(b, a);
  return reduce(b, m);
}

/// 2^(2^e0) mod q, e0 = 7 or 8: 2^128 reduced exactly, squared once more for e0 = 8.
template <int W>
ZARN_HD ZARN_INLINE Uint<W> start_value(const Modulus<W>& m, int e0) {
  static_assert(W >= 3, "2^128 must fit the square's 2W words");
  Uint<2 * W> b;
  set_zero(b);
  b.w[4] = 1;
  Uint<W> a = reduce(b, m);
  if (e0 == 8) a = square_step(a, m);
  return a;
}

/// v = a mod q with 0 <= v < q, for any a of W words that is below 4q.
template <int W>
ZARN_HD ZARN_INLINE Uint<W> final_reduce(Uint<W> a, const Modulus<W>& m) {
  ZARN_UNROLL
  for (int pass = 0; pass < 3; ++pass)
    if (greater_equal(a, m.q)) sub(a, a, m.q);
  return a;
}

}  // namespace tf
