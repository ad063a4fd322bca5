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
//
// The word part of T is a template parameter (CUT_WORDS) and only its bits 0..31 are a run-time
// value, so every array index is a constant of the code and nothing goes to local memory on
// the GPU; the kernel table instantiates each kernel for the word parts its stages cut at.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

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

/// f(std::integral_constant<int, I>{}) for I = 0 .. N-1: a loop whose index is a constant of
/// the code, for the carry chains whose length depends on it.
template <class F, int... I>
ZARN_HD ZARN_INLINE void static_for_each(F&& f, std::integer_sequence<int, I...>) {
  (f(std::integral_constant<int, I>{}), ...);
}
template <int N, class F>
ZARN_HD ZARN_INLINE void static_for(F&& f) {
  static_for_each(f, std::make_integer_sequence<int, N>{});
}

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
  Uint<N> d = a;
  const uint32_t borrow = device::sub_chain<N>(d.w, b.w);
  r = d;
  return borrow;
}

/// a mod b for a < 2b: a - b where that does not borrow, else a; without a branch.
template <int N>
ZARN_HD ZARN_INLINE void sub_if_not_below(Uint<N>& a, const Uint<N>& b) {
  Uint<N> d = a;
  const uint32_t borrow = device::sub_chain<N>(d.w, b.w);
  ZARN_UNROLL
  for (int i = 0; i < N; ++i) a.w[i] = borrow ? a.w[i] : d.w[i];
}

/// r = a * b, full product of A and B words (r has A + B words). r must not alias a or b.
/// Row i adds a_i * b into words i .. i+B in one carry chain.
template <int A, int B>
ZARN_HD ZARN_INLINE void mul(Uint<A + B>& r, const Uint<A>& a, const Uint<B>& b) {
  set_zero(r);
  ZARN_UNROLL
  for (int i = 0; i < A; ++i) device::mad_row<B>(r.w + i, a.w[i], b.w);
}

/// r = a * b mod 2^(32N), a of N words and b of M <= N words. r must not alias a or b.
template <int N, int M>
ZARN_HD ZARN_INLINE void mul_low(Uint<N>& r, const Uint<N>& a, const Uint<M>& b) {
  static_assert(M <= N, "b has at most N words");
  set_zero(r);
  static_for<N>([&](auto i) {
    constexpr int I = decltype(i)::value;
    if constexpr (I + M < N) device::mad_row<M>(r.w + I, a.w[I], b.w);  // words I .. I+M
    else device::mad_row_low<N - I>(r.w + I, a.w[I], b.w);              // words I .. N-1
  });
}

/// r = a * a: each cross product once, doubled, plus the squares. r must not alias a.
template <int W>
ZARN_HD ZARN_INLINE void square(Uint<2 * W>& r, const Uint<W>& a) {
  set_zero(r);
  static_for<W - 1>([&](auto i) {  // cross products a_i * a_j, i < j: words 2i+1 .. i+W
    constexpr int I = decltype(i)::value;
    device::mad_row<W - 1 - I>(r.w + 2 * I + 1, a.w[I], a.w + I + 1);
  });
  ZARN_UNROLL
  for (int i = 2 * W - 1; i > 0; --i) r.w[i] = device::funnel_shift_left(r.w[i - 1], r.w[i], 1);
  r.w[0] <<= 1;
  device::square_diag<W>(r.w, a.w);  // add the squares a_i * a_i
}

/// Low OUT words of floor(a / 2^(32*WORDS + bits)), 0 <= bits < 32. The word part is a
/// constant of the code, so every word index is one and the values stay in registers.
template <int WORDS, int OUT, int IN>
ZARN_HD ZARN_INLINE void shift_right(Uint<OUT>& r, const Uint<IN>& a, uint32_t bits) {
  ZARN_UNROLL
  for (int i = 0; i < OUT; ++i) {
    const uint32_t lo = WORDS + i < IN ? a.w[WORDS + i] : 0;
    const uint32_t hi = WORDS + i + 1 < IN ? a.w[WORDS + i + 1] : 0;
    r.w[i] = device::funnel_shift_right(lo, hi, bits);
  }
}

/// Barrett data of one candidate: q, the bit part of the cut T and u = floor(2^(T + 32(W+1)) /
/// q). The word part of T, CUT_WORDS, is a constant of the code: T = 32*CUT_WORDS + cut_bits.
/// P > 0 says q = 2k(2^P - 1) + 1 with k (two words) kept beside it, so that a multiple of q
/// takes two words' products instead of W (P = 0: any q).
template <int W, int CUT_WORDS, int P = 0>
struct Modulus {
  static_assert(CUT_WORDS >= 0 && CUT_WORDS < W, "2^T < q < 2^(32W) needs T < 32W");
  static_assert(P >= 0 && P + 1 < 32 * (W + 1), "k*2^(P+1) is cut at 32(W+1) bits");
  Uint<W> q;
  Uint<W + 1> u;
  uint32_t cut_bits;
  Uint<2> k;
};

/// Low N words of a * 2^S (S a constant of the code).
template <int S, int N>
ZARN_HD ZARN_INLINE Uint<N> shift_left(const Uint<N>& a) {
  constexpr int WORDS = S / 32;
  constexpr uint32_t BITS = S % 32;
  Uint<N> r;
  ZARN_UNROLL
  for (int i = 0; i < N; ++i) {
    const uint32_t hi = i - WORDS >= 0 ? a.w[i - WORDS] : 0;
    const uint32_t lo = i - WORDS - 1 >= 0 ? a.w[i - WORDS - 1] : 0;
    r.w[i] = BITS ? device::funnel_shift_left(lo, hi, BITS) : hi;
  }
  return r;
}

/// qq * q mod 2^(32(W+1)). For q = 2k(2^P - 1) + 1 = k*2^(P+1) - 2k + 1 it is
/// x*2^(P+1) - 2x + qq with x = qq*k: 4W multiplies instead of W(W+2).
template <int W, int CUT_WORDS, int P>
ZARN_HD ZARN_INLINE Uint<W + 1> times_q(const Uint<W + 1>& qq, const Modulus<W, CUT_WORDS, P>& m) {
  Uint<W + 1> prod;
  if constexpr (P == 0) {
    mul_low(prod, qq, m.q);
  } else {
    Uint<W + 1> x;
    mul_low(x, qq, m.k);
    prod = shift_left<P + 1>(x);
    const Uint<W + 1> two_x = shift_left<1>(x);
    device::sub_chain<W + 1>(prod.w, two_x.w);
    device::add_chain<W + 1>(prod.w, qq.w);
  }
  return prod;
}

/// Exact u = floor(2^n / q) in W+1 words. Requires q >= 2, q < 2^(32W), and a quotient below
/// 2^(32(W+1)). Long division by word digits (each estimated from a 64-by-32-bit division and
/// corrected) of 2^(n + s) by q * 2^s, s the leading zero bits of q in W words, so that the
/// divisor always has W words with its top bit set: every loop has a fixed length and every
/// word index is a constant of the code, whatever the size of q and n.
template <int W>
ZARN_HD inline Uint<W + 1> barrett_constant(const Uint<W>& q, uint32_t n) {
  constexpr int RW = 2 * W + 1;  // words of the dividend; below 2^(32*RW) by the quotient's bound
  Uint<W> v = q;                 // q << s
  uint32_t s = 0;
  ZARN_UNROLL
  for (int step = 0; step < W - 1; ++step) {  // whole words: q >= 2 has a word that is not 0
    const bool up = v.w[W - 1] == 0;
    ZARN_UNROLL
    for (int i = W - 1; i > 0; --i) v.w[i] = up ? v.w[i - 1] : v.w[i];
    v.w[0] = up ? 0 : v.w[0];
    s += up ? 32 : 0;
  }
  const uint32_t bits = uint32_t(device::clz(v.w[W - 1]));
  ZARN_UNROLL
  for (int i = W - 1; i > 0; --i) v.w[i] = device::funnel_shift_left(v.w[i - 1], v.w[i], bits);
  v.w[0] <<= bits;
  s += bits;

  const uint32_t top_bit = n + s;
  uint32_t r[RW];
  ZARN_UNROLL
  for (int i = 0; i < RW; ++i) r[i] = (top_bit >> 5) == uint32_t(i) ? 1u << (top_bit & 31) : 0;
  Uint<W + 1> u;
  const uint64_t b = uint64_t(1) << 32;
  const uint32_t v1 = v.w[W - 1], v2 = v.w[W - 2];
  ZARN_UNROLL
  for (int j = W; j >= 0; --j) {  // digit j from r[j .. j+W]; the digits above W are 0
    const uint64_t top = (uint64_t(r[j + W]) << 32) | r[j + W - 1];
    uint64_t qhat = top / v1, rhat = top - qhat * v1;
    while (qhat >= b || qhat * v2 > ((rhat << 32) | r[j + W - 2])) {
      --qhat;
      rhat += v1;
      if (rhat >= b) break;
    }
    int64_t borrow = 0;  // r[j .. j+W] -= qhat * v
    ZARN_UNROLL
    for (int i = 0; i < W; ++i) {
      const uint64_t p = qhat * v.w[i];
      const int64_t t = int64_t(r[i + j]) - borrow - int64_t(p & 0xffffffffu);
      r[i + j] = static_cast<uint32_t>(t);
      borrow = int64_t(p >> 32) - (t >> 32);
    }
    const int64_t t = int64_t(r[j + W]) - borrow;
    r[j + W] = static_cast<uint32_t>(t);
    if (t < 0) {  // qhat was one too large: add v back
      --qhat;
      uint64_t carry = 0;
      ZARN_UNROLL
      for (int i = 0; i < W; ++i) {
        const uint64_t sum = uint64_t(r[i + j]) + v.w[i] + carry;
        r[i + j] = static_cast<uint32_t>(sum);
        carry = sum >> 32;
      }
      r[j + W] += static_cast<uint32_t>(carry);
    }
    u.w[j] = static_cast<uint32_t>(qhat);
  }
  return u;
}

/// Barrett data for q with the cut T = 32*CUT_WORDS + (cut & 31). Requires 2^T < q < 2^(32W).
/// For P > 0, q = 2k(2^P - 1) + 1; k is ignored for P = 0.
template <int W, int CUT_WORDS, int P = 0>
ZARN_HD ZARN_INLINE Modulus<W, CUT_WORDS, P> make_modulus(const Uint<W>& q, uint32_t cut,
                                                          uint64_t k = 0) {
  Modulus<W, CUT_WORDS, P> m;
  m.q = q;
  m.k.w[0] = uint32_t(k);
  m.k.w[1] = uint32_t(k >> 32);
  m.cut_bits = cut & 31;
  m.u = barrett_constant<W>(q, 32 * CUT_WORDS + m.cut_bits + 32 * (W + 1));
  return m;
}

/// b mod q for b < 2^(T + 32(W+1)); the result is below q.
template <int W, int CUT_WORDS, int P, int B>
ZARN_HD ZARN_INLINE Uint<W> reduce(const Uint<B>& b, const Modulus<W, CUT_WORDS, P>& m) {
  Uint<W + 1> t, qq, r, b_low, q1;
  shift_right<CUT_WORDS>(t, b, m.cut_bits);  // t = floor(b / 2^T)
  Uint<2 * W + 2> p;
  mul(p, t, m.u);                            // t * u
  shift_right<W + 1>(qq, p, 0);              // qq = floor(t*u / 2^(32(W+1)))
  ZARN_UNROLL
  for (int i = 0; i < W; ++i) q1.w[i] = m.q.w[i];
  q1.w[W] = 0;
  const Uint<W + 1> prod = times_q(qq, m);  // qq * q mod 2^(32(W+1))
  ZARN_UNROLL
  for (int i = 0; i <= W; ++i) b_low.w[i] = i < B ? b.w[i] : 0;
  sub(r, b_low, prod);                       // r = b - qq*q, 0 <= r < 3q
  ZARN_UNROLL
  for (int pass = 0; pass < 2; ++pass) sub_if_not_below(r, q1);
  ZARN_ASSERT(!greater_equal(r, q1));
  Uint<W> a;
  ZARN_UNROLL
  for (int i = 0; i < W; ++i) a.w[i] = r.w[i];
  return a;
}

/// a' = a^2 mod q for a < q (fully reduced, so every variant keeps a < q).
template <int W, int CUT_WORDS, int P>
ZARN_HD ZARN_INLINE Uint<W> square_step(const Uint<W>& a, const Modulus<W, CUT_WORDS, P>& m) {
  Uint<2 * W> b;
  square(b, a);
  return reduce(b, m);
}

/// 2^M mod q for M a multiple of 32 with M <= T + 32(W+1), read off u: floor(u / 2^(T +
/// 32(W+1) - M)) = floor(2^M / q) exactly (a floor of a floor by a power of two), so 2^M - that
/// times q is the remainder, below q, without a correction.
template <int M, int W, int CUT_WORDS, int P>
ZARN_HD ZARN_INLINE Uint<W> power_of_two_mod(const Modulus<W, CUT_WORDS, P>& m) {
  constexpr int SHIFT_WORDS = CUT_WORDS + W + 1 - M / 32;  // T + 32(W+1) - M, its word part
  static_assert(M % 32 == 0 && SHIFT_WORDS >= 0, "2^M below 2^(T + 32(W+1))");
  Uint<W + 1> qq, r;
  shift_right<SHIFT_WORDS>(qq, m.u, m.cut_bits);  // low words of floor(2^M / q)
  const Uint<W + 1> prod = times_q(qq, m);        // their product by q, mod 2^(32(W+1))
  set_zero(r);
  if constexpr (M / 32 <= W) r.w[M / 32] = 1;     // 2^M mod 2^(32(W+1))
  sub(r, r, prod);
  Uint<W> a;
  ZARN_UNROLL
  for (int i = 0; i < W; ++i) a.w[i] = r.w[i];
  return a;
}

/// 2^(2^E0) mod q, E0 = 7 or 8: from u where 2^(2^E0) <= 2^(T + 32(W+1)) for every cut of the
/// word part (always for 2^128), else 2^128 from u and one squaring.
template <int E0, int W, int CUT_WORDS, int P>
ZARN_HD ZARN_INLINE Uint<W> start_value(const Modulus<W, CUT_WORDS, P>& m) {
  static_assert(E0 == 7 || E0 == 8, "the chain starts from 2^128 or 2^256");
  static_assert(W >= 3, "2^128 is below 2^(T + 32(W+1))");
  if constexpr (E0 == 8 && 32 * (CUT_WORDS + W + 1) >= 256) {
    return power_of_two_mod<256>(m);
  } else {
    Uint<W> a = power_of_two_mod<128>(m);
    if constexpr (E0 == 8) a = square_step(a, m);
    return a;
  }
}

/// v = a mod q with 0 <= v < q, for any a of W words that is below 4q.
template <int W, int CUT_WORDS, int P>
ZARN_HD ZARN_INLINE Uint<W> final_reduce(Uint<W> a, const Modulus<W, CUT_WORDS, P>& m) {
  ZARN_UNROLL
  for (int pass = 0; pass < 3; ++pass) sub_if_not_below(a, m.q);
  return a;
}

}  // namespace tf
