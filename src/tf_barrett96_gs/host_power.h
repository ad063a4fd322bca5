// @brief Host-only fast path for the power test: v = 2^(2^E) mod q on 64-bit words.
//
// On the host backend the candidate test runs on a CPU, whose 64x64->128-bit multiplier does
// four times the work of a 32x32 one. This unit computes v = 2^(2^E) mod q, 0 <= v < q, for
// odd q of up to 254 bits with Montgomery arithmetic on L = 2, 3 or 4 words of 64 bits
// (R = 2^(64L), chosen so that 4q < R; q in [2^126, 2^128) takes 2 words with the values kept
// below R instead of 2q, WIDE below):
//   1. x = 2^(64L + 2^e0) mod q, e0 <= E (START_EXPONENT, or up to START_EXPONENT_MAX where
//      the start is then one step), from an exact power of two below q by steps that multiply
//      in 2^(50-L) at a time, the quotient of each step estimated in double precision and
//      corrected exactly (x is 2^(2^e0) in Montgomery form); the first step multiplies the
//      power of two itself, and a last step may leave x below 2q;
//   2. E - e0 Montgomery squarings, lazily reduced: values stay below 2q, which 4q < R allows
//      (WIDE: below R, with one conditional subtraction of q a squaring);
//   3. one reduction out of Montgomery form and a final conditional subtraction.
// The inverse power w = 2^(-2^E) mod q (INVERSE; host_pow2pow2_inverse_batch) starts instead
// from the raw value 2^(64L - 2^e0) with the largest e0 that leaves it an integer (2^e0 <= 64L):
// a raw value y stands for y/R, so it is 2^(-2^e0) in Montgomery form, below q as it is (1 at 2
// and 4 words, 2^64 at 3 words, where the dispatch puts only q > 2^128), with no reduction;
// the squarings then give 2^(-2^E). (For E < e0, or q below the start, the steps of 1. reduce
// 2^(64L - 2^E).) v = 2^(2^E) is 1 / w, so a test of v against 1, q - 1 or 2 is a test of w
// against 1, q - 1 or (q + 1) / 2.
// The square takes each cross product once and doubles it (the 2- and 3-word mulx squarings
// multiply by a doubled word instead, as the values below 2q leave the top bit free). The reduction removes one word a
// round with m = t_i * (-q^-1 mod 2^64). Fermat-form q = k*2^n + 1 with n >= 64 have low word
// 1, so -q^-1 = -1 mod 2^64 and m = -t_i costs no multiply, nor does m * q_0; with n >= 128
// the second word is 0 too and m * q_1 goes as well (QShape below).
// Several candidates run in lock step (LANES) so the multiplier is kept busy while each
// candidate waits for its own carries. On processors with BMI2 and ADX (checked once at
// start-up, host_power_adx) the 2- and 3-word squarings run as mulx/adcx/adox code in
// host_power.cc, with the carry chains in the flags; the portable C++ squarings are always
// built and serve the other processors, 4 words, and host_power_use_adx(false).
//
// How to call it for a candidate (limbs are least significant first):
//   double Mersenne MM_p:  uint64_t q[4]; int w = make_q_mm(k, p, q);       // q = 2k(2^p-1)+1
//                          host_pow2pow2(q, w, p, v);         // q divides MM_p iff v == 2
//   Fermat form, n:        uint64_t q[4]; int w = make_q_fermat(k, n, q);   // q = k*2^n+1
//                          host_pow2pow2(q, w, n - 2, v);     // q divides F_m, m = n-2,
//                                                             // iff v == q - 1
//   many candidates of one width w: host_pow2pow2_batch(w, q_words, count, E, v_words), with
//   candidate i in q_words[i*w .. i*w+w-1] and its result in v_words[i*w .. i*w+w-1].
//   the inverse powers 1 / v of the same: host_pow2pow2_inverse_batch(w, q_words, count, E,
//   w_words).
//   which of them are factors, by whatever power the path chosen at start-up computes:
//   count = host_factor_batch(HostForm::fermat, w, q_words, count, E, scratch, found).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "device/hd.h"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace host_power {

__extension__ typedef unsigned __int128 u128;

/// The largest exponent of the exact start power 2^(2^e0); the rest of E is done by squaring.
/// Each step of e0 adds 2^e0 bits to the start (about one shift step of 48 bits per 48) and
/// saves one squaring; 4, 5 and 6 measured the same on an AMD EPYC (Zen 3) at 2 and 3 words,
/// 7 slower.
constexpr unsigned START_EXPONENT = 4;

/// The largest start exponent taken when the start then needs a single shift step; from
/// START_EXPONENT - 1 up (one squaring more for one step less pays off; two do not).
constexpr unsigned START_EXPONENT_MAX = 5;

/// What is known of the low words of q: nothing; q_0 == 1 (Fermat form, n >= 64);
/// q_0 == 1 and q_1 == 0 (Fermat form, n >= 128); q_1 == 2^64 - 1 in 3 words (MM127:
/// q = 2k(2^127 - 1) + 1 = k 2^128 - (2k - 1) with 2k - 1 < 2^64).
enum class QShape { general, low_one, low_one_zero, mid_ones };

/// True when q_0 == 1, so that -q^-1 == -1 mod 2^64.
constexpr bool low_is_one(QShape s) { return s == QShape::low_one || s == QShape::low_one_zero; }

#include "tf_barrett96_gs/static_for.inc"

// Word primitives. GCC keeps 128-bit sums of zero-extended words in memory, so carries go
// through the add-with-carry intrinsics where the processor has them.

/// r = a + b + c_in (c_in 0 or 1); returns the carry.
ZARN_INLINE unsigned char addc(unsigned char c_in, uint64_t a, uint64_t b, uint64_t& r) {
#if defined(__x86_64__)
  unsigned long long out;
  const unsigned char c = _addcarry_u64(c_in, a, b, &out);
  r = out;
  return c;
#else
  const u128 s = u128(a) + b + c_in;
  r = uint64_t(s);
  return (unsigned char)(s >> 64);
#endif
}

/// r = a - b - b_in (b_in 0 or 1); returns the borrow.
ZARN_INLINE unsigned char subb(unsigned char b_in, uint64_t a, uint64_t b, uint64_t& r) {
#if defined(__x86_64__)
  unsigned long long out;
  const unsigned char c = _subborrow_u64(b_in, a, b, &out);
  r = out;
  return c;
#else
  const u128 d = u128(a) - b - b_in;
  r = uint64_t(d);
  return (unsigned char)(d >> 64) & 1;
#endif
}

/// (hi, lo) = a * b.
ZARN_INLINE uint64_t mul_full(uint64_t a, uint64_t b, uint64_t& hi) {
  const u128 p = u128(a) * b;
  hi = uint64_t(p >> 64);
  return uint64_t(p);
}

/// -q0^-1 mod 2^64 for odd q0.
ZARN_INLINE uint64_t neg_inverse(uint64_t q0) {
  // q0 = 1 + d with d = 0 mod 2^22 (Fermat form, n >= 22): d^3 = 0 mod 2^64, so
  // q0^-1 = 1 - d + d^2 and no Newton steps are needed
  const uint64_t d = q0 - 1;
  if ((d & 0x3fffff) == 0) return d - 1 - d * d;
  uint64_t inv = (3 * q0) ^ 2;  // right to 5 bits
  inv *= 2 - q0 * inv;          // 10
  inv *= 2 - q0 * inv;          // 20
  inv *= 2 - q0 * inv;          // 40
  inv *= 2 - q0 * inv;          // 80
  return 0 - inv;
}

/// Number of significant bits of the L-word value a (0 for a == 0).
template <int L>
ZARN_INLINE unsigned bit_length(const uint64_t* a) {
  for (int i = L - 1; i >= 0; --i)
    if (a[i] != 0) return unsigned(64 * i + 64 - __builtin_clzll(a[i]));
  return 0;
}

/// r = a - b mod 2^(64L); returns the borrow. r may alias a or b.
template <int L>
ZARN_INLINE uint64_t sub_words(uint64_t* r, const uint64_t* a, const uint64_t* b) {
  unsigned char borrow = 0;
  static_for<0, L>(ZARN_STATIC_BODY(i) { borrow = subb(borrow, a[i], b[i], r[i]); });
  return borrow;
}

/// a = a - q when a >= q. Needs a < 2q.
template <int L>
ZARN_INLINE void reduce_once(uint64_t* a, const uint64_t* q) {
  uint64_t d[L];
  const uint64_t borrow = sub_words<L>(d, a, q);
  const uint64_t keep = 0 - borrow;  // all ones when a < q
  static_for<0, L>(ZARN_STATIC_BODY(i) { a[i] = (a[i] & keep) | (d[i] & ~keep); });
}

/// r + c*R = t / R mod q for the 2L-word t (Montgomery reduction, one word a round), with
/// qinv = -q^-1 mod 2^64; returns the carry c: r + c*R < t/R + q, so t = a*a with a < 2q gives
/// r < 2q and c = 0 when 4q < R (asserted unless WIDE), and a < R gives r + c*R < R + q.
/// t is overwritten.
template <int L, QShape S, bool WIDE = false>
ZARN_INLINE unsigned mont_redc(uint64_t* r, uint64_t* t, const uint64_t* q, uint64_t qinv) {
  unsigned char extra = 0;  // carry out of word i + L of the previous round
  static_for<0, L>(ZARN_STATIC_BODY(i) {
    // t += m * q * 2^(64i) with m = t_i * qinv, which clears word i
    uint64_t m, lo[L], hi[L];
    if constexpr (!low_is_one(S)) {
      m = t[i] * qinv;
      lo[0] = mul_full(m, q[0], hi[0]);
    } else {
      m = 0 - t[i];  // q_0 == 1, -q^-1 == -1
      lo[0] = m;
      hi[0] = 0;
    }
    static_for<1, L>(ZARN_STATIC_BODY(j) {
      if constexpr (S == QShape::low_one_zero && j == 1) {
        lo[j] = 0;  // q_1 == 0
        hi[j] = 0;
      } else if constexpr (S == QShape::mid_ones && j == 1) {
        lo[j] = 0 - m;  // m (2^64 - 1) = (m - 1) 2^64 + (2^64 - m) for m > 0
        hi[j] = m - (m != 0);
      } else {
        lo[j] = mul_full(m, q[j], hi[j]);
      }
    });
    // low halves at words i .., high halves at i + 1 ..
    unsigned char c = 0;
    static_for<0, L>(ZARN_STATIC_BODY(j) { c = addc(c, t[i + j], lo[j], t[i + j]); });
    c = addc(c, t[i + L], 0, t[i + L]);
    unsigned char c2 = 0;
    static_for<0, L>(ZARN_STATIC_BODY(j) { c2 = addc(c2, t[i + j + 1], hi[j], t[i + j + 1]); });
    // the carries of this round land on word i + L + 1, together with the previous extra
    if constexpr (i + 1 < L) {
      uint64_t w;
      const unsigned char c3 = addc(c, t[i + L + 1], uint64_t(c2) + extra, w);
      t[i + L + 1] = w;
      extra = c3;
    } else {
      extra = (unsigned char)(extra + c + c2);
    }
  });
  ZARN_ASSERT(WIDE || extra == 0);
  static_for<0, L>(ZARN_STATIC_BODY(i) { r[i] = t[L + i]; });
  return extra;
}

/// a = a + c*R - q when c (0 or 1) is set, for a + c*R < R + q: the result is below R.
template <int L>
ZARN_INLINE void drop_carry(uint64_t* a, unsigned c, const uint64_t* q) {
  const uint64_t mask = 0 - uint64_t(c);
  unsigned char b = 0;
  static_for<0, L>(ZARN_STATIC_BODY(i) { b = subb(b, a[i], q[i] & mask, a[i]); });
}

/// t = a * a, 2L words; the cross products are formed once and doubled.
template <int L>
ZARN_INLINE void square_words(uint64_t* t, const uint64_t* a) {
  // cross products a_i * a_j, i < j, at words 1 .. 2L-2
  static_for<0, 2 * L>(ZARN_STATIC_BODY(k) { t[k] = 0; });
  static_for<0, L - 1>(ZARN_STATIC_BODY(i) {
    uint64_t lo[L], hi[L];
    static_for<i + 1, L>(ZARN_STATIC_BODY(j) { lo[j] = mul_full(a[i], a[j], hi[j]); });
    unsigned char c = 0;
    static_for<i + 1, L>(ZARN_STATIC_BODY(j) { c = addc(c, t[i + j], lo[j], t[i + j]); });
    if constexpr (i + L < 2 * L - 1) c = addc(c, t[i + L], 0, t[i + L]);
    unsigned char c2 = 0;
    static_for<i + 1, L>(ZARN_STATIC_BODY(j) { c2 = addc(c2, t[i + j + 1], hi[j], t[i + j + 1]); });
    if constexpr (i + L + 1 < 2 * L - 1) addc(c2, t[i + L + 1], c, t[i + L + 1]);
  });
  // doubled
  unsigned char c = 0;
  static_for<1, 2 * L>(ZARN_STATIC_BODY(k) { c = addc(c, t[k], t[k], t[k]); });
  // plus the squares a_i^2
  c = 0;
  static_for<0, L>(ZARN_STATIC_BODY(i) {
    uint64_t hi;
    const uint64_t lo = mul_full(a[i], a[i], hi);
    c = addc(c, t[2 * i], lo, t[2 * i]);
    c = addc(c, t[2 * i + 1], hi, t[2 * i + 1]);
  });
}

/// r = a^2 / R mod q, lazily reduced: a < 2q gives r < 2q (needs 4q < R); WIDE: a < R gives
/// r < R (any q < R). r may alias a.
template <int L, QShape S, bool WIDE = false>
ZARN_INLINE void mont_sqr(uint64_t* r, const uint64_t* a, const uint64_t* q, uint64_t qinv) {
  uint64_t t[2 * L];
  square_words<L>(t, a);
  const unsigned c = mont_redc<L, S, WIDE>(r, t, q, qinv);
  if constexpr (WIDE) drop_carry<L>(r, c, q);
}

/// The squaring the power loop uses: the portable one above, written in C++.
struct PortableSqr {
  template <int L, QShape S, bool WIDE>
  static ZARN_INLINE void sqr(uint64_t* r, const uint64_t* a, const uint64_t* q, uint64_t qinv) {
    mont_sqr<L, S, WIDE>(r, a, q, qinv);
  }
};

/// True when q fits the L-word arithmetic: odd, q >= 3 and 4q < 2^(64L) (any q < 2^(64L) when
/// WIDE).
template <int L, bool WIDE = false>
ZARN_INLINE bool fits_words(const uint64_t* q) {
  return (q[0] & 1) != 0 && (WIDE || (q[L - 1] >> 62) == 0) && bit_length<L>(q) >= 2;
}

/// 2^n as a double, n < 1024 (for constants: a loop at run time).
constexpr double pow2_double(unsigned n) {
  double r = 1;
  for (unsigned i = 0; i < n; ++i) r *= 2;
  return r;
}

/// 2^e as a double for a run-time -1023 < e < 1024, from its bits.
ZARN_INLINE double pow2_exp(int e) {
  const uint64_t bits = uint64_t(1023 + e) << 52;
  double d;
  __builtin_memcpy(&d, &bits, sizeof d);
  return d;
}

/// a as a double: 32-bit pieces, each exact, summed from the top, one rounding per sum
/// (relative error below 2L * 2^-53).
template <int L>
ZARN_INLINE double to_double(const uint64_t* a) {
  double d = 0;
  static_for<0, L>(ZARN_STATIC_BODY(j) {
    constexpr int i = L - 1 - j;
    d += double(int64_t(a[i] >> 32)) * pow2_double(64 * i + 32);
    d += double(int64_t(a[i] & 0xffffffffu)) * pow2_double(64 * i);
  });
  return d;
}

/// Bits one step of the start multiplies in at L words (see shift_mod).
template <int L>
constexpr unsigned start_shift() {
  return 50 - L;
}

/// y = n - qhat * q for the (L + 1)-word n, when that lies in [0, 2q) (a start step's
/// remainder); LAZY keeps it as it is (when 2q < 2^(64L)), else one subtraction of q makes it
/// exact. n is overwritten.
template <int L, bool LAZY>
ZARN_INLINE void remove_multiple(uint64_t* y, uint64_t* n, const uint64_t* q, uint64_t qhat) {
  uint64_t p[L + 1], hi[L];
  static_for<0, L>(ZARN_STATIC_BODY(j) { p[j] = mul_full(qhat, q[j], hi[j]); });
  p[L] = 0;
  unsigned char c = 0;
  static_for<1, L + 1>(ZARN_STATIC_BODY(j) { c = addc(c, p[j], hi[j - 1], p[j]); });
  sub_words<L + 1>(n, n, p);
  if constexpr (LAZY) {
    static_for<0, L>(ZARN_STATIC_BODY(j) { y[j] = n[j]; });
  } else {
    uint64_t qx[L + 1], d[L + 1];
    static_for<0, L>(ZARN_STATIC_BODY(j) { qx[j] = q[j]; });
    qx[L] = 0;
    const uint64_t keep = 0 - sub_words<L + 1>(d, n, qx);  // all ones when r < q
    static_for<0, L>(ZARN_STATIC_BODY(j) { y[j] = (n[j] & keep) | (d[j] & ~keep); });
  }
}

/// y = y * 2^k mod q for y < q and 0 < k <= K, with scale = 2^k / to_double(q).
/// The quotient Q = y * 2^k / q (< 2^k) is estimated as d = to_double(y) * scale: 4L + 1
/// roundings of relative 2^-53 each, so |d - Q| < (4L + 1) * 2^(K - 53), below 0.31 for
/// K = 50 - L, L <= 4, and the rounding of d - 1/2 adds at most 2^(K - 54). Then
/// Q - 1 < d - 1/2 < Q, and its truncation toward zero is floor(Q) or floor(Q) - 1 (0 when
/// d - 1/2 is in (-1, 0)): r = y * 2^K - qhat * q is in [0, 2q), one subtraction of q makes it
/// exact. r takes L + 1 words (2q may exceed 2^(64L)).
template <int L, unsigned K>
ZARN_INLINE void shift_mod(uint64_t* y, const uint64_t* q, unsigned k, double scale) {
  static_assert(K > 0 && K < 64, "one word of shift");
  ZARN_ASSERT(k > 0 && k <= K);
  const uint64_t qhat = uint64_t(int64_t(to_double<L>(y) * scale - 0.5));
  uint64_t n[L + 1];
  n[0] = y[0] << k;
  static_for<1, L>(ZARN_STATIC_BODY(i) { n[i] = (y[i] << k) | (y[i - 1] >> (64 - k)); });
  n[L] = y[L - 1] >> (64 - k);
  remove_multiple<L, false>(y, n, q, qhat);
}

/// y = 2^b mod q for 2^(b-K) < q, b < 64L + 64, with scale = 2^K / to_double(q): one step of
/// shift_mod from a power of two, whose quotient Q = 2^b / q < 2^K is estimated as
/// d = 2^(b-K) * scale with 2L + 1 roundings (closer than shift_mod's). r = 2^b - qhat * q is
/// in [0, 2q); LAZY keeps it (when 2q < 2^(64L)), else one subtraction of q makes it exact.
template <int L, unsigned K, bool LAZY>
ZARN_INLINE void pow2_mod(uint64_t* y, const uint64_t* q, unsigned b, double scale) {
  const uint64_t qhat = uint64_t(int64_t(pow2_exp(int(b) - int(K)) * scale - 0.5));
  uint64_t n[L + 1];
  static_for<0, L + 1>(ZARN_STATIC_BODY(i) {
    n[i] = int(b / 64) == i ? uint64_t(1) << (b % 64) : 0;
  });
  remove_multiple<L, LAZY>(y, n, q, qhat);
}

/// The shape all LANES moduli share (general when they differ).
template <int L, int LANES>
ZARN_INLINE QShape common_shape(const uint64_t (*q)[L]) {
  bool one = true, one_zero = true, ones = true;
  for (int l = 0; l < LANES; ++l) {
    one = one && q[l][0] == 1;
    one_zero = one_zero && q[l][0] == 1 && q[l][1] == 0;
    ones = ones && q[l][1] == ~uint64_t(0);
  }
  return L >= 3 && one_zero ? QShape::low_one_zero : one ? QShape::low_one
         : L == 3 && ones   ? QShape::mid_ones : QShape::general;
}

/// The start exponent of the inverse power: the largest e0 with 2^e0 <= 64L, whose start
/// 2^(64L - 2^e0) (1 at 2 and 4 words, 2^64 at 3) represents 2^(-2^e0) in Montgomery form.
template <int L>
constexpr unsigned inverse_start_exponent() {
  unsigned e = 0;
  while ((2u << e) <= 64u * L) ++e;
  return e;
}

/// v[l] = 2^(2^E) mod q[l] for LANES moduli in lock step, assuming shape S holds for each;
/// Sqr::sqr<L, S, WIDE> does the squarings. WIDE keeps the values below R instead of 2q, with
/// a conditional subtraction per squaring, for q up to R. INVERSE gives 2^(-2^E) mod q[l]
/// instead: its start 2^(64L - 2^e0) needs no reduction once it is below q, and a larger e0
/// (fewer squarings).
/// @pre fits_words<L, WIDE>(q[l]) for every lane.
template <int L, int LANES, QShape S, class Sqr = PortableSqr, bool WIDE = false,
          bool INVERSE = false>
void powmod_2_2E_shaped(const uint64_t (*q)[L], unsigned E, uint64_t (*v)[L]) {
  constexpr unsigned K = start_shift<L>();
  uint64_t qinv[LANES];
  uint64_t qw[LANES][L];
  uint64_t x[LANES][L];
  unsigned bits_min = 64 * L;
  for (int l = 0; l < LANES; ++l) {
    ZARN_ASSERT((fits_words<L, WIDE>(q[l])));
    for (int i = 0; i < L; ++i) qw[l][i] = q[l][i];
    qinv[l] = low_is_one(S) ? ~uint64_t(0) : neg_inverse(q[l][0]);
    const unsigned b = bit_length<L>(q[l]);
    bits_min = b < bits_min ? b : bits_min;
  }
  unsigned e0;
  if constexpr (INVERSE) {
    e0 = inverse_start_exponent<L>();
  } else {
    // START_EXPONENT, or the largest one from START_EXPONENT - 1 up to START_EXPONENT_MAX
    // whose start is a single step from 2^(bits_min - 1)
    e0 = START_EXPONENT;
    if (bits_min - 1 + K > 64 * L) {
      const unsigned room = bits_min - 1 + K - 64 * L;  // 2^e0 <= room: one step
      const unsigned e_one = unsigned(63 - __builtin_clzll(room));
      if (e_one + 1 >= START_EXPONENT) e0 = e_one < START_EXPONENT_MAX ? e_one : START_EXPONENT_MAX;
    }
  }
  e0 = E < e0 ? E : e0;
  // x = 2^target mod q is 2^(2^e0) * R (2^(-2^e0) * R when INVERSE)
  const unsigned target = INVERSE ? 64 * L - (1u << e0) : 64 * L + (1u << e0);
  // exact start 2^a < q in every lane (a <= bits - 1), then one step of the remainder and
  // steps of K bits up to target
  const unsigned a = target < bits_min ? target : bits_min - 1;
  if (target == a) {
    static_for<0, LANES>(ZARN_STATIC_BODY(l) {
      static_for<0, L>(ZARN_STATIC_BODY(i) {
        x[l][i] = int(a / 64) == i ? uint64_t(1) << (a % 64) : 0;
      });
    });
  } else {
    // the first step from 2^a takes 1 .. K bits, the others K each; the squarings take x < 2q
    // (not WIDE), so only a step that is followed by another needs its result below q
    double scale[LANES];
    static_for<0, LANES>(ZARN_STATIC_BODY(l) { scale[l] = pow2_double(K) / to_double<L>(qw[l]); });
    const unsigned steps = (target - a - 1) / K;
    const unsigned first_to = target - steps * K;
    if (steps == 0 && !WIDE) {
      static_for<0, LANES>(ZARN_STATIC_BODY(l) { pow2_mod<L, K, true>(x[l], qw[l], first_to, scale[l]); });
    } else {
      static_for<0, LANES>(ZARN_STATIC_BODY(l) { pow2_mod<L, K, false>(x[l], qw[l], first_to, scale[l]); });
    }
    for (unsigned s = 0; s < steps; ++s) {
      static_for<0, LANES>(ZARN_STATIC_BODY(l) { shift_mod<L, K>(x[l], qw[l], K, scale[l]); });
    }
  }
  // squarings in Montgomery form
  for (unsigned s = e0; s < E; ++s) {
    static_for<0, LANES>(ZARN_STATIC_BODY(l) {
      Sqr::template sqr<L, S, WIDE>(x[l], x[l], qw[l], qinv[l]);
    });
  }
  // out of Montgomery form: x < R gives x / R < q + 1, then fully reduced
  static_for<0, LANES>(ZARN_STATIC_BODY(l) {
    uint64_t t[2 * L];
    static_for<0, L>(ZARN_STATIC_BODY(i) {
      t[i] = x[l][i];
      t[L + i] = 0;
    });
    uint64_t r[L];
    mont_redc<L, S>(r, t, qw[l], qinv[l]);
    reduce_once<L>(r, qw[l]);
    static_for<0, L>(ZARN_STATIC_BODY(i) { v[l][i] = r[i]; });
  });
}

/// v[l] = 2^(2^E) mod q[l] (INVERSE: 2^(-2^E)) for LANES moduli in lock step; the shape is
/// detected.
/// @pre fits_words<L, WIDE>(q[l]) for every lane. v may not alias q.
template <int L, int LANES, class Sqr = PortableSqr, bool WIDE = false, bool INVERSE = false>
void powmod_2_2E(const uint64_t (*q)[L], unsigned E, uint64_t (*v)[L]) {
  switch (common_shape<L, LANES>(q)) {
    case QShape::low_one_zero:
      if constexpr (L >= 3) {
        powmod_2_2E_shaped<L, LANES, QShape::low_one_zero, Sqr, WIDE, INVERSE>(q, E, v);
        return;
      }
      [[fallthrough]];
    case QShape::low_one:
      powmod_2_2E_shaped<L, LANES, QShape::low_one, Sqr, WIDE, INVERSE>(q, E, v);
      return;
    case QShape::mid_ones:
      if constexpr (L == 3) {
        powmod_2_2E_shaped<L, LANES, QShape::mid_ones, Sqr, WIDE, INVERSE>(q, E, v);
        return;
      }
      break;
    case QShape::general:
      break;
  }
  powmod_2_2E_shaped<L, LANES, QShape::general, Sqr, WIDE, INVERSE>(q, E, v);
}

}  // namespace host_power

/// v = 2^(2^E) mod q, 0 <= v < q, for odd q >= 3 given in `limbs` words (1..4, least
/// significant first) with q < 2^254. v has `limbs` words and may not alias q.
void host_pow2pow2(const uint64_t* q, int limbs, unsigned E, uint64_t* v);

/// The same for n candidates of `limbs` words each: candidate i is q_limbs[i*limbs ..], its
/// result goes to v_limbs[i*limbs ..]. Runs several candidates in lock step; candidates whose
/// size or shape differs from their neighbours' and the tail go one by one.
void host_pow2pow2_batch(int limbs, const uint64_t* q_limbs, size_t n, unsigned E,
                         uint64_t* v_limbs);

/// The same with w = 2^(-2^E) mod q (the inverse of v) in place of v, for a test that needs
/// only whether v has a given value: v == 1 iff w == 1, v == q - 1 iff w == q - 1, v == 2 iff
/// w == (q + 1) / 2. Its start needs no reduction, and it takes fewer squarings.
void host_pow2pow2_inverse_batch(int limbs, const uint64_t* q_limbs, size_t n, unsigned E,
                                 uint64_t* w_limbs);

/// The number whose factors a batch of candidates is tested for: MM_p, where q is a factor
/// when v = 2^(2^E) mod q (E = p) is 2, or a Fermat number, where q is one when v (E = n - 2)
/// is 1 or q - 1.
enum class HostForm { double_mersenne, fermat };

/// Batch of v = 2^(2^E) mod q (or of its inverse) as host_pow2pow2_batch takes it.
using HostPowBatch = void (*)(int limbs, const uint64_t* q_limbs, size_t n, unsigned E,
                              uint64_t* v_limbs);

/// One way of running the power test on this processor: the squarings (portable C++ or
/// mulx/adcx/adox), the IFMA batch or not, and the power that decides (v or its inverse).
/// Each path compares the power it computed itself, so its caller gets verdicts only.
struct HostPowerPath {
  const char* name;  // "portable", "adx", "ifma", ...; for tests and benchmarks
  bool by_inverse;   // decides by w = 2^(-2^E) mod q (w == (q + 1) / 2, 1 or q - 1)
  /// The indices, in increasing order, of the candidates (q_limbs[i*limbs ..], each odd with
  /// 3 <= q < 2^254) that divide the form's number for E, into found[0 .. count - 1]; returns
  /// count. scratch takes n * limbs words; found takes n entries.
  size_t (*factors)(HostForm form, int limbs, const uint64_t* q_limbs, size_t n, unsigned E,
                    uint64_t* scratch, uint32_t* found);
  HostPowBatch v_batch;        // host_pow2pow2_batch on this path
  HostPowBatch inverse_batch;  // host_pow2pow2_inverse_batch on this path
};

/// The path the calls below take: chosen once at start-up for the processor (IFMA where it has
/// AVX-512 IFMA, else the inverse power on mulx/adcx/adox where it has BMI2 and ADX, else on the
/// portable squarings); only host_power_use_adx, host_power_use_ifma and host_power_use_inverse
/// choose again.
const HostPowerPath& host_power_path();

/// host_power_path().factors: the factors among n candidates of `limbs` words.
size_t host_factor_batch(HostForm form, int limbs, const uint64_t* q_limbs, size_t n, unsigned E,
                         uint64_t* scratch, uint32_t* found);

/// True when the path decides by the inverse power (host_pow2pow2_inverse_batch), the default
/// of the scalar paths; false: by v (host_pow2pow2_batch), as the IFMA path always does.
bool host_power_inverse();

/// Chooses, for the scalar paths, the inverse power (true) or v for the calls that follow. Not
/// for use during a launch.
void host_power_use_inverse(bool on);

/// True when the squarings run the mulx/adcx/adox code for 2 and 3 words: the processor has
/// BMI2 and ADX (checked once) and host_power_use_adx(false) has not been called.
bool host_power_adx();

/// Chooses the mulx/adcx/adox squarings (when the processor has them) or the portable ones for
/// the calls that follow; the portable code is always built. Not for use during a launch.
void host_power_use_adx(bool on);

/// q = 2k(2^p - 1) + 1 in 4 words (least significant first) for p <= 189; returns the number of
/// significant words (at least 1).
int make_q_mm(uint64_t k, unsigned p, uint64_t* q);

/// q = k*2^n + 1 in 4 words (least significant first) for n <= 192; returns the number of
/// significant words (at least 1).
int make_q_fermat(uint64_t k, unsigned n, uint64_t* q);
