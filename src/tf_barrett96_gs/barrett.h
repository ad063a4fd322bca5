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

namespace factoring {

/// Unsigned integer of WORDS words, w[0] least significant.
template <int WORDS>
struct Uint {
  uint32_t w[WORDS];
};

#define ZARN_STATIC_FOR_HD ZARN_HD
#include "tf_barrett96_gs/static_for.inc"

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

/// r = a - b mod 2^(32N). r may alias a or b.
template <int N>
ZARN_HD ZARN_INLINE void sub(Uint<N>& r, const Uint<N>& a, const Uint<N>& b) {
  Uint<N> d = a;
  device::sub_low<N>(d.w, b.w);
  r = d;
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
/// Row 0 writes words 0 .. B, row i > 0 adds a_i * b into words i .. i+B in one carry chain
/// (word i+B only written).
template <int A, int B>
ZARN_HD ZARN_INLINE void mul(Uint<A + B>& r, const Uint<A>& a, const Uint<B>& b) {
  device::mul_row<B>(r.w, a.w[0], b.w);
  ZARN_UNROLL
  for (int i = 1; i < A; ++i) device::mad_row<B>(r.w + i, a.w[i], b.w);
}

/// r = a * b mod 2^(32N), a of N words and b of M <= N words. r must not alias a or b.
template <int N, int M>
ZARN_HD ZARN_INLINE void mul_low(Uint<N>& r, const Uint<N>& a, const Uint<M>& b) {
  static_assert(M <= N, "b has at most N words");
  if constexpr (M == N) set_zero(r);  // else row 0 writes words 0 .. M, row I word I+M
  static_for<0, N>([&](auto i) {
    constexpr int I = decltype(i)::value;
    if constexpr (I == 0 && M < N) device::mul_row<M>(r.w, a.w[0], b.w);   // words 0 .. M
    else if constexpr (I + M < N) device::mad_row<M>(r.w + I, a.w[I], b.w);  // words I .. I+M
    else device::mad_row_low<N - I>(r.w + I, a.w[I], b.w);              // words I .. N-1
  });
}

/// r = a * a: each cross product once, doubled, plus the squares. r must not alias a.
template <int W>
ZARN_HD ZARN_INLINE void square(Uint<2 * W>& r, const Uint<W>& a) {
  r.w[0] = 0;
  r.w[2 * W - 1] = 0;
  static_for<0, W - 1>([&](auto i) {  // cross products a_i * a_j, i < j: words 2i+1 .. i+W
    constexpr int I = decltype(i)::value;
    if constexpr (I == 0) device::mul_row<W - 1>(r.w + 1, a.w[0], a.w + 1);  // only written
    else device::mad_row<W - 1 - I>(r.w + 2 * I + 1, a.w[I], a.w + I + 1);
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
    device::sub_low<W + 1>(prod.w, two_x.w);
    device::add_low<W + 1>(prod.w, qq.w);
  }
  return prod;
}

/// floor((2^64 - 1) / d) - 2^32 for d >= 2^31: the word whose product by the top word of a
/// two-word value gives its quotient by d with two corrections (divide_by_word). From the
/// rounded single-precision 1/d (the same on the host and the device: relative error below
/// 2^-23, so 2^32 + v0 lies within 2^11 of 2^64/d), one Newton step in integers, which leaves
/// v at most three below the result and never above it, and a fix-up by the remainder
/// (2^64 - 1) - d(2^32 + v), which must end below d. A run over every d >= 2^31 found v at most
/// two below, so two steps of the fix-up.
ZARN_HD ZARN_INLINE uint32_t reciprocal_word(uint32_t d) {
  const float x = device::reciprocal_rn(float(d)) * 18446744073709551616.0f - 4294967296.0f;
  const uint32_t v0 = x < 4294967296.0f ? uint32_t(x) : 0xffffffffu;  // 2^32 at d = 2^31 only
  const uint32_t dv_lo = d * v0, dv_hi = device::mul_hi(d, v0);
  const int32_t e_hi = int32_t(0u - d - dv_hi - (dv_lo != 0u ? 1u : 0u));  // |e| < 2^43
  // e = 2^64 - d(2^32 + v0); v0 += floor((2^32 + v0) e_hi / 2^32), in words
  const uint32_t v0_e_hi = device::mul_hi(v0, uint32_t(e_hi)) - (e_hi < 0 ? v0 : 0u);
  uint32_t v = v0 + uint32_t(e_hi) + v0_e_hi;
  uint64_t rem = ~(uint64_t(d) << 32) - device::mul_wide(d, v);
  ZARN_UNROLL
  for (int pass = 0; pass < 2; ++pass) {
    const bool up = rem >= d;
    v += up ? 1u : 0u;
    rem -= up ? d : 0u;
  }
  return v;
}

/// hi:lo / d and its remainder for d >= 2^31, hi < d, v = reciprocal_word(d): one product and
/// two corrections (Moller and Granlund's division by an invariant word).
ZARN_HD ZARN_INLINE uint32_t divide_by_word(uint32_t hi, uint32_t lo, uint32_t d, uint32_t v,
                                            uint32_t& rem) {
  uint32_t p[2] = {v * hi, device::mul_hi(v, hi)};
  const uint32_t add[2] = {lo, hi + 1};
  device::add_low<2>(p, add);  // v*hi + (hi + 1):lo mod 2^64
  uint32_t q1 = p[1];
  uint32_t r = lo - q1 * d;
  const bool over = r > p[0];
  q1 -= over ? 1u : 0u;
  r += over ? d : 0u;
  const bool under = r >= d;
  q1 += under ? 1u : 0u;
  r -= under ? d : 0u;
  rem = r;
  return q1;
}

/// Exact u = floor(2^(T + 32(W+1)) / q) in W+1 words for T = 32*CUT_WORDS + cut_bits, 0 <=
/// cut_bits < 32. Requires 2^T < q < 2^(32W), so q's top word that is not 0 is word CUT_WORDS
/// or above. The divisor is q * 2^s, s the leading zero bits of q in W words, so that it has W
/// words with its top bit set. With h = 64W + 31 - (T + 32(W+1) + s), which lies in 0 ..
/// 32(W - CUT_WORDS) - 1 as 32W - s, the bits of q, lie above T, u = floor(2^(T + 32(W+1) +
/// s) / (q * 2^s)) = floor(z / 2^(h mod 32)) with z = floor(2^(64W + 31 - 32 floor(h/32)) /
/// (q * 2^s)) (a floor of a floor by a power of two): the dividend's one bit is bit 31 of one
/// of its top W - CUT_WORDS words, all words below them are constants of the code (0). Every
/// loop has a fixed length and every word index is a constant of the code, whatever the size
/// of q. Each digit is estimated from the top two words of the remainder by the divisor's top
/// word, with that word's reciprocal (no division instruction), which makes it at most two too
/// large (Knuth's algorithm D); each time the remainder goes below 0, the divisor is added
/// back.
template <int W, int CUT_WORDS>
ZARN_HD inline Uint<W + 1> barrett_constant(const Uint<W>& q, uint32_t cut_bits) {
  static_assert(CUT_WORDS >= 0 && CUT_WORDS < W, "2^T < q < 2^(32W) needs T < 32W");
  constexpr int WORD_STEPS = W - 1 - CUT_WORDS;  // the zero words above q's top word, at most
  constexpr int RW = 2 * W + 1;                   // words of the dividend
  Uint<W> v = q;                                  // q << s
  uint32_t s = 0;
  ZARN_UNROLL
  for (int step = 0; step < WORD_STEPS; ++step) {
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

  // h = 64W + 31 - (T + 32(W+1) + s): its whole words (at most WORD_STEPS) come off the
  // dividend, its bits off the quotient z.
  const uint32_t h = 32u * uint32_t(W - CUT_WORDS) - 1u - cut_bits - s;
  const uint32_t top_word = uint32_t(RW - 1) - (h >> 5);
  uint32_t r[RW];
  ZARN_UNROLL
  for (int i = 0; i < RW; ++i)
    r[i] = i >= RW - 1 - WORD_STEPS && uint32_t(i) == top_word ? 1u << 31 : 0;
  Uint<W + 1> z;
  const uint32_t v1 = v.w[W - 1];
  const uint32_t v1_inverse = reciprocal_word(v1);
  ZARN_UNROLL
  for (int j = W; j >= 0; --j) {  // digit j from r[j .. j+W]; the digits above W are 0
    // qhat = min(floor(r[j+W]:r[j+W-1] / v1), 2^32 - 1), the digit or up to two above it as
    // v1 >= 2^31; r[j+W] <= v1, and at r[j+W] = v1 the minimum is 2^32 - 1.
    const bool full = r[j + W] >= v1;
    uint32_t rhat;
    uint32_t qhat = divide_by_word(full ? 0 : r[j + W], r[j + W - 1], v1, v1_inverse, rhat);
    qhat = full ? 0xffffffffu : qhat;
    Uint<W + 1> prod;  // qhat * v
    device::mul_row<W>(prod.w, qhat, v.w);
    // The difference lies in [-2v, v), so its top word says its sign: 0 when it is not
    // negative, else all ones (or 2^32 - 2).
    device::sub_low<W + 1>(r + j, prod.w);
    ZARN_UNROLL
    for (int pass = 0; pass < 2; ++pass) {  // qhat was one or two too large: add v back
      if (int32_t(r[j + W]) < 0) {
        --qhat;
        device::add_low_into<W>(r + j, v.w);
      }
    }
    z.w[j] = qhat;
  }

  Uint<W + 1> u;
  shift_right<0>(u, z, h & 31);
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
  m.u = barrett_constant<W, CUT_WORDS>(q, m.cut_bits);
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

}  // namespace factoring
