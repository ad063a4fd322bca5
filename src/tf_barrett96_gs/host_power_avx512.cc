// The power test on AVX-512 IFMA (see host_power_avx512.h).
//
// Radix 2^52, D digits in the low 52 bits of 64-bit lanes, one candidate per lane. A squaring
// of x < 2q (digits normalised, below 2^52) is
//   1. the square into 2D accumulators: the cross products x_i x_j (i < j) as low and high
//      halves, doubled (those with the top digit, below 2^51, as products with the top digit
//      doubled; the sums of the others), and the squares x_i^2;
//   2. D Montgomery rounds: m = t_i * (-q^-1) mod 2^52 (general) or m = -t_i mod 2^52 (q_0 == 1:
//      no product), t += m * q * 2^(52i) as low and high halves except the low half of m * q_0,
//      which only clears the low 52 bits of t_i: its carry on to t_(i+1) is ceil(t_i / 2^52);
//   3. the top D accumulators normalised into digits: x^2 / R mod q, below 2q when 4q < R.
// The accumulators hold 64 bits, so the halves of a round need no carries between them: the
// sums stay below 2^58. The start is x = 2^(2^e0) R mod q from an exact power of two by steps
// that multiply in 2^k (k <= START_STEP), the quotient estimated in double precision and the
// remainder kept below 2q; the end is one more round of reductions (x / R) and a conditional
// subtraction of q, so v is fully reduced.
#include "tf_barrett96_gs/host_power_avx512.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "device/hd.h"

#if defined(__x86_64__) && !defined(__CUDACC__) && (defined(__GNUC__) || defined(__clang__))
#define ZARN_HAVE_IFMA_CODE 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define ZARN_HAVE_IFMA_CODE 0
#endif

namespace host_power_avx512 {

#if ZARN_HAVE_IFMA_CODE

namespace {

__attribute__((target("xsave"))) uint64_t xcr0() { return _xgetbv(0); }

bool detect_ifma() {
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0) return false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  if ((b & bit_AVX512F) == 0 || (b & bit_AVX512IFMA) == 0) return false;
  // XCR0: SSE, AVX, opmask, upper halves of ZMM0-15, ZMM16-31 saved by the OS
  return (xcr0() & 0xe6) == 0xe6;
}

}  // namespace

bool cpu_has_ifma() {
  static const bool has = detect_ifma();
  return has;
}

#else

bool cpu_has_ifma() { return false; }

void pow2pow2_batch(int limbs, const uint64_t* q_limbs, size_t n, unsigned E, uint64_t* v_limbs,
                    ScalarBatch scalar) {
  scalar(limbs, q_limbs, n, E, v_limbs);
}

bool pow2pow2_group(int, Shape, int, int, const uint64_t*, size_t, unsigned, uint64_t*) {
  return false;
}

#endif

}  // namespace host_power_avx512

#if ZARN_HAVE_IFMA_CODE

// Everything below is compiled for AVX-512F + IFMA (and called only after cpu_has_ifma()).
// The standard headers are all included above, so that no inline function they define is
// emitted here with these instructions.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512ifma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512ifma")
#endif

namespace host_power_avx512 {

namespace {

using Vec = __m512i;
constexpr int LANES = 8;
constexpr uint64_t MASK52 = (uint64_t(1) << 52) - 1;

/// Largest shift of one start step. The quotient of a step from y < 2q is below 2^(k+1); its
/// estimate has 2D + 2 roundings of relative 2^-53, so it is off by less than 2^-5 at
/// k = 44, D = 4, well inside what the rounding below allows.
constexpr unsigned START_STEP = 44;

// The compile-time loop, built here for this file's target (its bodies are AVX-512 code).
#include "tf_barrett96_gs/static_for.inc"

ZARN_INLINE Vec madd_lo(Vec acc, Vec a, Vec b) { return _mm512_madd52lo_epu64(acc, a, b); }
ZARN_INLINE Vec madd_hi(Vec acc, Vec a, Vec b) { return _mm512_madd52hi_epu64(acc, a, b); }
ZARN_INLINE Vec add(Vec a, Vec b) { return _mm512_add_epi64(a, b); }
ZARN_INLINE Vec mask52(Vec a) { return _mm512_and_si512(a, _mm512_set1_epi64(int64_t(MASK52))); }
// (GCC 12's unmasked forms of the shifts and of max take an uninitialised source that -Wall
// reports; the zero-masked forms with every lane set are the same instructions.)
constexpr __mmask8 ALL = 0xff;
ZARN_INLINE Vec carry52(Vec a) { return _mm512_maskz_srli_epi64(ALL, a, 52); }
ZARN_INLINE Vec sra52(Vec a) { return _mm512_maskz_srai_epi64(ALL, a, 52); }

/// A value below 2^52 in each lane as a double (exact): the bits under the exponent of 2^52.
ZARN_INLINE __m512d to_pd(Vec a) {
  const Vec magic = _mm512_set1_epi64(0x4330000000000000);
  return _mm512_sub_pd(_mm512_castsi512_pd(_mm512_or_si512(a, magic)),
                       _mm512_castsi512_pd(magic));
}

/// The D-digit value as a double, summed from the top (D - 1 roundings).
template <int D>
ZARN_INLINE __m512d digits_to_pd(const Vec* a) {
  __m512d r = to_pd(a[D - 1]);
  static_for<1, D>(ZARN_STATIC_BODY(j) {
    r = _mm512_fmadd_pd(r, _mm512_set1_pd(double(uint64_t(1) << 52)), to_pd(a[D - 1 - j]));
  });
  return r;
}

/// t_i's share of round i of a reduction: m from t_i, t += m q 2^(52i), t_i's carry to t_(i+1).
/// The accumulators t_0 .. t_(D-1) hold t_i + 2^52 - 1 (they start from that), which is what
/// the carry needs; m's bits above 52 are left as they fall (the products read 52 bits).
template <int D, Shape S, int I>
ZARN_INLINE void redc_round(Vec* t, const Vec* q, Vec qinv) {
  // the low half of m q_0 is -t_i mod 2^52, so t_i + lo(m q_0) = 2^52 ceil(t_i / 2^52): the
  // carry needs neither m nor that product (and goes in first: it is ready before m)
  t[I + 1] = add(t[I + 1], carry52(t[I]));
  Vec m;
  if constexpr (S == Shape::general) {
    // qinv + lo(t_i' qinv) = qinv (t_i + 2^52) = qinv t_i mod 2^52
    m = madd_lo(qinv, t[I], qinv);
    t[I + 1] = madd_hi(t[I + 1], m, q[0]);
  } else {
    // q_0 == 1: m = -t_i mod 2^52 = (2^52 - 1) - t_i', and the high half of m * 1 is 0
    m = _mm512_sub_epi64(_mm512_set1_epi64(int64_t(MASK52)), t[I]);
  }
  static_for<1, D>(ZARN_STATIC_BODY(j) {
    if constexpr (!(S == Shape::low_one_zero && j == 1)) {
      t[I + j] = madd_lo(t[I + j], m, q[j]);
      t[I + j + 1] = madd_hi(t[I + j + 1], m, q[j]);
    }
  });
}

/// x = the top D accumulators of t as digits. The value is below 2q < R / 2, so the top digit
/// needs no mask.
template <int D>
ZARN_INLINE void normalise_top(Vec* x, const Vec* t) {
  Vec c = _mm512_setzero_si512();
  static_for<0, D - 1>(ZARN_STATIC_BODY(k) {
    const Vec s = k == 0 ? t[D] : add(t[D + k], c);
    x[k] = mask52(s);
    c = carry52(s);
  });
  x[D - 1] = add(t[2 * D - 1], c);
}

/// x = t / R mod q from the 2D accumulators t (D rounds), its digits normalised.
template <int D, Shape S>
ZARN_INLINE void redc(Vec* x, Vec* t, const Vec* q, Vec qinv) {
  static_for<0, D>(ZARN_STATIC_BODY(i) { redc_round<D, S, i>(t, q, qinv); });
  normalise_top<D>(x, t);
}

/// x = x^2 / R mod q for each of NV vectors, step by step across them (so that one vector's
/// products issue while another waits for its carries): x < 2q gives x < 2q (4q < R).
/// x < 2q < R / 2 puts the top digit below 2^51, so the cross products with it take the top
/// digit doubled (still one digit) and need no doubling of their sums.
template <int D, Shape S, int NV>
ZARN_INLINE void sqr(Vec (&x)[NV][D], const Vec (&q)[NV][D], const Vec (&qinv)[NV]) {
  Vec t[NV][2 * D], top2[NV];
  static_for<0, NV>(ZARN_STATIC_BODY(w) {
    static_for<0, 2 * D>(ZARN_STATIC_BODY(k) {
      // the reduced accumulators start from 2^52 - 1 (redc_round), those doubled below after
      t[w][k] = k < (D == 2 ? D : 1) ? _mm512_set1_epi64(int64_t(MASK52)) : _mm512_setzero_si512();
    });
    top2[w] = add(x[w][D - 1], x[w][D - 1]);
  });
  // the cross products below the top digit (D >= 3), doubled
  static_for<0, D - 2>(ZARN_STATIC_BODY(i) {
    static_for<i + 1, D - 1>(ZARN_STATIC_BODY(j) {
      static_for<0, NV>(ZARN_STATIC_BODY(w) {
        t[w][i + j] = madd_lo(t[w][i + j], x[w][i], x[w][j]);
        t[w][i + j + 1] = madd_hi(t[w][i + j + 1], x[w][i], x[w][j]);
      });
    });
  });
  if constexpr (D >= 3) {
    static_for<1, 2 * D - 2>(ZARN_STATIC_BODY(k) {
      static_for<0, NV>(ZARN_STATIC_BODY(w) {
        t[w][k] = add(t[w][k], t[w][k]);
        if constexpr (k < D) t[w][k] = add(t[w][k], _mm512_set1_epi64(int64_t(MASK52)));
      });
    });
  }
  // the squares (low digit first: round 0 waits on it) and the doubled cross products with the top
  static_for<0, D>(ZARN_STATIC_BODY(i) {
    static_for<0, NV>(ZARN_STATIC_BODY(w) {
      t[w][2 * i] = madd_lo(t[w][2 * i], x[w][i], x[w][i]);
      t[w][2 * i + 1] = madd_hi(t[w][2 * i + 1], x[w][i], x[w][i]);
      if constexpr (i < D - 1) {
        t[w][i + D - 1] = madd_lo(t[w][i + D - 1], x[w][i], top2[w]);
        t[w][i + D] = madd_hi(t[w][i + D], x[w][i], top2[w]);
      }
    });
  });
  static_for<0, D>(ZARN_STATIC_BODY(i) {
    static_for<0, NV>(ZARN_STATIC_BODY(w) { redc_round<D, S, i>(t[w], q[w], qinv[w]); });
  });
  static_for<0, NV>(ZARN_STATIC_BODY(w) { normalise_top<D>(x[w], t[w]); });
}

/// y = y 2^k mod q, lazily (the result below 2q), for y < 2q and 1 <= k <= START_STEP;
/// scale = 2^START_STEP / q as a double, qf = q as a double.
template <int D>
ZARN_INLINE void shift_step(Vec* y, const Vec* q, __m512d scale, unsigned k) {
  // quotient Q = y 2^k / q < 2^(k+1): d within 2^-5 of Q, so round(max(d - 1, 0)) is
  // floor(Q) or floor(Q) - 1 and the remainder y 2^k - qhat q lies in [0, 2q)
  const double to_k = double(uint64_t(1) << k) / double(uint64_t(1) << START_STEP);
  __m512d d = _mm512_mul_pd(_mm512_mul_pd(digits_to_pd<D>(y), scale), _mm512_set1_pd(to_k));
  d = _mm512_maskz_max_pd(ALL, _mm512_sub_pd(d, _mm512_set1_pd(1.0)), _mm512_setzero_pd());
  const __m512d magic = _mm512_set1_pd(double(uint64_t(1) << 52));
  const Vec qhat = mask52(_mm512_castpd_si512(_mm512_add_pd(d, magic)));  // rounded to nearest
  // n = y 2^k in D + 1 digits, minus qhat q, with signed carries
  const Vec up = _mm512_set1_epi64(int64_t(k)), down = _mm512_set1_epi64(int64_t(52 - k));
  Vec c = _mm512_setzero_si512();
  Vec r[D + 1];
  static_for<0, D + 1>(ZARN_STATIC_BODY(j) {
    Vec n = j < D ? mask52(_mm512_maskz_sllv_epi64(ALL, y[j < D ? j : 0], up)) : _mm512_setzero_si512();
    if constexpr (j > 0) n = _mm512_or_si512(n, _mm512_maskz_srlv_epi64(ALL, y[j - 1], down));
    Vec p = _mm512_setzero_si512();
    if constexpr (j < D) p = madd_lo(p, qhat, q[j < D ? j : 0]);
    if constexpr (j > 0) p = madd_hi(p, qhat, q[j - 1]);
    const Vec s = add(_mm512_sub_epi64(n, p), c);
    r[j] = mask52(s);
    c = sra52(s);
  });
  static_for<0, D>(ZARN_STATIC_BODY(j) { y[j] = r[j]; });  // r[D] == 0: the remainder is below 2q < R
}

/// Steps of the start: 2^a exact, then shifts up to 2^(52D + 2^e0).
inline unsigned start_steps(unsigned a, unsigned target) {
  return (target - a + START_STEP - 1) / START_STEP;
}

/// The start exponent e0 <= E: the one from 2 to 6 that saves the most squarings net of the
/// steps it takes (each step costs about one squaring), the larger on a tie.
inline unsigned start_exponent(int D, unsigned a, unsigned E) {
  unsigned best = 2;
  int best_gain = -1000;
  for (unsigned e = 2; e <= 6; ++e) {
    const int gain = int(e) - int(start_steps(a, 52 * unsigned(D) + (1u << e)));
    if (gain >= best_gain) {
      best_gain = gain;
      best = e;
    }
  }
  return E < best ? E : best;
}

/// Digits of one group: qd[j][lane], 64-byte aligned rows.
template <int D, int NV>
struct GroupDigits {
  alignas(64) uint64_t q[D][LANES * NV];
  alignas(64) uint64_t v[D][LANES * NV];
};

/// v = 2^(2^E) mod q for the NV vectors of the group; `a` = bits of the smallest q, less 1.
template <int D, int NV, Shape S>
void powmod_group(GroupDigits<D, NV>& g, unsigned a, unsigned E) {
  Vec q[NV][D], x[NV][D], qinv[NV];
  __m512d scale[NV];
  static_for<0, NV>(ZARN_STATIC_BODY(w) {
    static_for<0, D>(ZARN_STATIC_BODY(j) { q[w][j] = _mm512_load_si512(&g.q[j][LANES * w]); });
    // -q^-1 mod 2^52 by Newton steps from 3q ^ 2 (right to 5 bits): 10, 20, 40, 80
    if constexpr (S == Shape::general) {
      const Vec q0 = q[w][0];
      Vec inv = _mm512_xor_si512(mask52(add(add(q0, q0), q0)), _mm512_set1_epi64(2));
      const Vec two = _mm512_set1_epi64(2);
      for (int s = 0; s < 4; ++s) {
        const Vec e = mask52(_mm512_sub_epi64(two, madd_lo(_mm512_setzero_si512(), q0, inv)));
        inv = madd_lo(_mm512_setzero_si512(), inv, e);
      }
      qinv[w] = mask52(_mm512_sub_epi64(_mm512_setzero_si512(), inv));
    } else {
      qinv[w] = _mm512_set1_epi64(int64_t(MASK52));
    }
    scale[w] = _mm512_div_pd(_mm512_set1_pd(double(uint64_t(1) << START_STEP)),
                             digits_to_pd<D>(q[w]));
  });
  const unsigned e0 = start_exponent(D, a, E);
  const unsigned target = 52 * D + (1u << e0);  // x = 2^target mod q is 2^(2^e0) R
  const unsigned steps = start_steps(a, target);
  static_for<0, NV>(ZARN_STATIC_BODY(w) {
    static_for<0, D>(ZARN_STATIC_BODY(j) {
      x[w][j] = _mm512_set1_epi64(int(a / 52) == j ? int64_t(uint64_t(1) << (a % 52)) : 0);
    });
  });
  for (unsigned s = 0; s < steps; ++s) {
    const unsigned k = s == 0 ? target - a - (steps - 1) * START_STEP : START_STEP;
    static_for<0, NV>(ZARN_STATIC_BODY(w) { shift_step<D>(x[w], q[w], scale[w], k); });
  }
  for (unsigned s = e0; s < E; ++s) {
    sqr<D, S, NV>(x, q, qinv);
  }
  // out of Montgomery form: x / R < q + 1, then q subtracted where that leaves no borrow
  static_for<0, NV>(ZARN_STATIC_BODY(w) {
    Vec t[2 * D];
    static_for<0, D>(ZARN_STATIC_BODY(j) {
      t[j] = add(x[w][j], _mm512_set1_epi64(int64_t(MASK52)));
      t[D + j] = _mm512_setzero_si512();
    });
    Vec r[D], d[D];
    redc<D, S>(r, t, q[w], qinv[w]);
    Vec c = _mm512_setzero_si512();
    static_for<0, D>(ZARN_STATIC_BODY(j) {
      const Vec s = add(_mm512_sub_epi64(r[j], q[w][j]), c);
      d[j] = mask52(s);
      c = sra52(s);
    });
    const __mmask8 below = _mm512_cmplt_epi64_mask(c, _mm512_setzero_si512());  // r < q
    static_for<0, D>(ZARN_STATIC_BODY(j) {
      _mm512_store_si512(&g.v[j][LANES * w], _mm512_mask_blend_epi64(below, d[j], r[j]));
    });
  });
}

/// Vectors interleaved in a group: VECTORS at 3 and 4 digits, VECTORS_2 at 2. Measured on an
/// AMD EPYC (family 26) with BM_IfmaVectors (bench/host_power_bench.cc), cycles per squaring and
/// candidate for 1, 2, 3, 4 vectors before the vectors went step by step: 2 digits 4.8, 2.5,
/// 1.6, 1.34; 3 digits 6.6, 3.7, 2.5, 2.5; 4 digits 8.7, 4.6, 4.7, 4.3. One vector waits for its
/// own carries; four keep the multiplier busy at 3 and 4 digits. At 2 digits, step by step,
/// 4 vectors took 1.08 to 1.11 and 5 to 8 took 1.02, 0.98, 0.92 to 0.97, 0.89 to 0.91
/// (q = 1 mod 2^52: 0.87 to 0.91 at 4, 0.76 to 0.80 at 8).
constexpr int VECTORS = 4;
constexpr int VECTORS_2 = MAX_VECTORS_2;

/// A group's q as digits: row j holds digit j (52 bits from bit 52j) of each lane, lanes
/// beyond the group's count repeating its first q.
struct Staged {
  alignas(64) uint64_t q[4][LANES * MAX_VECTORS_2];
};

/// The group's digit count (0 when a q does not fit any), its shape and `a`.
struct GroupPlan {
  int digits = 0;
  Shape shape = Shape::general;
  unsigned a = 0;
};

/// Bits of a (0 for 0).
unsigned bits_of(const uint64_t (&a)[4]) {
  for (int i = 3; i >= 0; --i)
    if (a[i] != 0) return unsigned(64 * i + 64 - __builtin_clzll(a[i]));
  return 0;
}

/// Word i of eight consecutive candidates of `limbs` words (2 or 3) into w[i], lane l from
/// candidate l: the 8 limbs words loaded whole and picked apart.
ZARN_INLINE void words_of_eight(int limbs, const uint64_t* q, Vec* w) {
  const Vec a = _mm512_loadu_si512(q), b = _mm512_loadu_si512(q + 8);
  if (limbs == 2) {
    w[0] = _mm512_permutex2var_epi64(a, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), b);
    w[1] = _mm512_permutex2var_epi64(a, _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), b);
    return;
  }
  // word i of candidate l is at 3l + i: the first 16 from a and b, the rest from c
  const Vec c = _mm512_loadu_si512(q + 16);
  w[0] = _mm512_permutex2var_epi64(
      _mm512_permutex2var_epi64(a, _mm512_set_epi64(0, 0, 15, 12, 9, 6, 3, 0), b),
      _mm512_set_epi64(13, 10, 5, 4, 3, 2, 1, 0), c);
  w[1] = _mm512_permutex2var_epi64(
      _mm512_permutex2var_epi64(a, _mm512_set_epi64(0, 0, 0, 13, 10, 7, 4, 1), b),
      _mm512_set_epi64(14, 11, 8, 4, 3, 2, 1, 0), c);
  w[2] = _mm512_permutex2var_epi64(
      _mm512_permutex2var_epi64(a, _mm512_set_epi64(0, 0, 0, 14, 11, 8, 5, 2), b),
      _mm512_set_epi64(15, 12, 9, 4, 3, 2, 1, 0), c);
}

/// The inverse of words_of_eight: eight candidates' words w[i] stored as 8 limbs consecutive words.
ZARN_INLINE void store_eight(int limbs, const Vec* w, uint64_t* q) {
  if (limbs == 2) {
    _mm512_storeu_si512(q, _mm512_permutex2var_epi64(
                               w[0], _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0), w[1]));
    _mm512_storeu_si512(q + 8, _mm512_permutex2var_epi64(
                                   w[0], _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4), w[1]));
    return;
  }
  // word 3l + i from candidate l's word i: words 0 and 1 first, then word 2
  _mm512_storeu_si512(
      q, _mm512_permutex2var_epi64(
             _mm512_permutex2var_epi64(w[0], _mm512_set_epi64(10, 2, 0, 9, 1, 0, 8, 0), w[1]),
             _mm512_set_epi64(7, 6, 9, 4, 3, 8, 1, 0), w[2]));
  _mm512_storeu_si512(
      q + 8, _mm512_permutex2var_epi64(
                 _mm512_permutex2var_epi64(w[0], _mm512_set_epi64(5, 0, 12, 4, 0, 11, 3, 0), w[1]),
                 _mm512_set_epi64(7, 12, 5, 4, 11, 2, 1, 10), w[2]));
  _mm512_storeu_si512(
      q + 16, _mm512_permutex2var_epi64(
                  _mm512_permutex2var_epi64(w[0], _mm512_set_epi64(0, 15, 7, 0, 14, 6, 0, 13), w[1]),
                  _mm512_set_epi64(15, 6, 5, 14, 3, 2, 13, 0), w[2]));
}

/// Stages candidates q[0 .. n-1] of `limbs` words (1 .. 4) into columns `at` .. of st, eight
/// lanes at a time, and plans them: the digits of the widest, the shape all of them share, `a`
/// from the narrowest. Lanes up to the next multiple of 8 repeat `first`.
GroupPlan stage_group(int limbs, const uint64_t* q, size_t n, const uint64_t* first, Staged& st,
                      size_t at) {
  GroupPlan p;
  const int64_t L = limbs;
  const Vec lane = _mm512_set_epi64(7 * L, 6 * L, 5 * L, 4 * L, 3 * L, 2 * L, L, 0);
  const Vec one = _mm512_set1_epi64(1);
  Vec any[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                _mm512_setzero_si512()};
  __m512d lo = _mm512_set1_pd(1e9);
  __mmask8 odd = ALL, low_one = ALL, low_one_zero = ALL;
  for (size_t c = 0; c < n; c += LANES) {
    // a lane past n reads `first`: its offset from q, in words
    const __mmask8 in = __mmask8(n - c >= LANES ? 0xff : (1u << (n - c)) - 1);
    const Vec idx = _mm512_mask_blend_epi64(in, _mm512_set1_epi64(int64_t(first - q)),
                                            add(lane, _mm512_set1_epi64(int64_t(c) * L)));
    Vec w[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                _mm512_setzero_si512()};
    if (in == ALL && (limbs == 2 || limbs == 3)) {
      words_of_eight(limbs, q + c * size_t(limbs), w);
    } else {
      for (int i = 0; i < limbs; ++i)
        w[i] = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), ALL,
                                           add(idx, _mm512_set1_epi64(i)), q, 8);
    }
    static_for<0, 4>(ZARN_STATIC_BODY(i) { any[i] = _mm512_or_si512(any[i], w[i]); });
    Vec d[4];
    d[0] = mask52(w[0]);
    d[1] = mask52(_mm512_or_si512(_mm512_maskz_srli_epi64(ALL, w[0], 52),
                                  _mm512_maskz_slli_epi64(ALL, w[1], 12)));
    d[2] = mask52(_mm512_or_si512(_mm512_maskz_srli_epi64(ALL, w[1], 40),
                                  _mm512_maskz_slli_epi64(ALL, w[2], 24)));
    d[3] = mask52(_mm512_or_si512(_mm512_maskz_srli_epi64(ALL, w[2], 28),
                                  _mm512_maskz_slli_epi64(ALL, w[3], 36)));
    // bits of each lane's q below 2^208 (those above fall out by the widest q's bits): the top
    // nonzero digit's exponent, exact as a double
    __m512d bits = _mm512_setzero_pd();
    static_for<0, 4>(ZARN_STATIC_BODY(j) {
      const __mmask8 nz = _mm512_test_epi64_mask(d[j], d[j]);
      bits = _mm512_mask_add_pd(bits, nz, _mm512_maskz_getexp_pd(ALL, to_pd(d[j])),
                                _mm512_set1_pd(double(52 * j + 1)));
      _mm512_store_si512(&st.q[j][at + c], d[j]);
    });
    lo = _mm512_maskz_min_pd(ALL, lo, bits);
    odd &= _mm512_test_epi64_mask(w[0], one);
    const __mmask8 d0_one = _mm512_cmpeq_epi64_mask(d[0], one);
    low_one &= d0_one;
    low_one_zero &= d0_one & _mm512_cmpeq_epi64_mask(d[1], _mm512_setzero_si512());
  }
  alignas(64) uint64_t words[4][LANES];
  alignas(64) double least_bits[LANES];
  uint64_t all[4] = {0, 0, 0, 0};
  static_for<0, 4>(ZARN_STATIC_BODY(i) { _mm512_store_si512(words[i], any[i]); });
  _mm512_store_pd(least_bits, lo);
  double least_d = least_bits[0];
  for (int l = 0; l < LANES; ++l) {
    for (int i = 0; i < 4; ++i) all[i] |= words[i][l];
    least_d = least_bits[l] < least_d ? least_bits[l] : least_d;
  }
  const unsigned hi = bits_of(all);
  if (odd != ALL || hi > 206) return p;  // p.digits == 0
  const unsigned least = unsigned(least_d);
  if (least < 2) return p;
  p.digits = hi <= 102 ? 2 : hi <= 154 ? 3 : 4;
  p.shape = p.digits >= 3 && low_one_zero == ALL ? Shape::low_one_zero
            : low_one == ALL                     ? Shape::low_one
                                                 : Shape::general;
  p.a = least - 1;
  return p;
}

/// Runs the n <= 8 NV staged candidates in D digits and shape S, v in `limbs` words each;
/// `a` is one less than the bits of the smallest.
template <int D, int NV, Shape S>
void run_group(const Staged& st, size_t n, unsigned a, unsigned E, int limbs, uint64_t* v) {
  GroupDigits<D, NV> g;
  static_for<0, D>(ZARN_STATIC_BODY(j) {
    static_for<0, NV>(ZARN_STATIC_BODY(w) {
      _mm512_store_si512(&g.q[j][LANES * w], _mm512_load_si512(&st.q[j][LANES * w]));
    });
  });
  powmod_group<D, NV, S>(g, a, E);
  size_t l = 0;
  if (limbs == 2 || limbs == 3) {
    // whole vectors: v's digits joined into words in the registers
    for (; l + LANES <= n; l += LANES) {
      Vec d[4], o[3];
      static_for<0, 4>(ZARN_STATIC_BODY(j) {
        d[j] = j < D ? _mm512_load_si512(&g.v[j < D ? j : 0][l]) : _mm512_setzero_si512();
      });
      o[0] = _mm512_or_si512(d[0], _mm512_maskz_slli_epi64(ALL, d[1], 52));
      o[1] = _mm512_or_si512(_mm512_maskz_srli_epi64(ALL, d[1], 12),
                             _mm512_maskz_slli_epi64(ALL, d[2], 40));
      o[2] = _mm512_or_si512(_mm512_maskz_srli_epi64(ALL, d[2], 24),
                             _mm512_maskz_slli_epi64(ALL, d[3], 28));
      store_eight(limbs, o, v + l * size_t(limbs));
    }
  }
  for (; l < n; ++l) {
    uint64_t o[4] = {0, 0, 0, 0};  // whole words first: no store of a part of one
    static_for<0, D>(ZARN_STATIC_BODY(j) {
      constexpr int w = 52 * j / 64, b = 52 * j % 64;
      const uint64_t d = g.v[j][l];
      o[w] |= d << b;
      if constexpr (b > 12 && w + 1 < 4) o[w + 1] |= d >> (64 - b);
    });
    uint64_t* out = v + l * size_t(limbs);
    for (int i = 0; i < limbs; ++i) out[i] = i < 4 ? o[i] : 0;
  }
}

template <int D, int NV>
void run_shaped(Shape s, const Staged& q, size_t n, unsigned a, unsigned E, int limbs,
                uint64_t* v) {
  if constexpr (D >= 3) {
    if (s == Shape::low_one_zero) return run_group<D, NV, Shape::low_one_zero>(q, n, a, E, limbs, v);
  }
  if (s != Shape::general) return run_group<D, NV, Shape::low_one>(q, n, a, E, limbs, v);
  run_group<D, NV, Shape::general>(q, n, a, E, limbs, v);
}

template <int D>
void run_vectors(int nv, Shape s, const Staged& q, size_t n, unsigned a, unsigned E, int limbs,
                 uint64_t* v) {
  if constexpr (D == 2) {
    switch (nv) {
      case 5: return run_shaped<D, 5>(s, q, n, a, E, limbs, v);
      case 6: return run_shaped<D, 6>(s, q, n, a, E, limbs, v);
      case 7: return run_shaped<D, 7>(s, q, n, a, E, limbs, v);
      case 8: return run_shaped<D, 8>(s, q, n, a, E, limbs, v);
      default: break;
    }
  }
  switch (nv) {
    case 1: return run_shaped<D, 1>(s, q, n, a, E, limbs, v);
    case 2: return run_shaped<D, 2>(s, q, n, a, E, limbs, v);
    case 3: return run_shaped<D, 3>(s, q, n, a, E, limbs, v);
    default: return run_shaped<D, 4>(s, q, n, a, E, limbs, v);
  }
}

void run_digits(int d, int nv, Shape s, const Staged& q, size_t n, unsigned a, unsigned E,
                int limbs, uint64_t* v) {
  if (d == 2) return run_vectors<2>(nv, s, q, n, a, E, limbs, v);
  if (d == 3) return run_vectors<3>(nv, s, q, n, a, E, limbs, v);
  run_vectors<4>(nv, s, q, n, a, E, limbs, v);
}

}  // namespace

void pow2pow2_batch(int limbs, const uint64_t* q_limbs, size_t n, unsigned E, uint64_t* v_limbs,
                    ScalarBatch scalar) {
  if (limbs < 1 || limbs > 4) return scalar(limbs, q_limbs, n, E, v_limbs);
  const size_t w = size_t(limbs);
  size_t i = 0;
  while (i < n) {
    const size_t rest = n - i;
    if (rest < MIN_GROUP) return scalar(limbs, q_limbs + i * w, rest, E, v_limbs + i * w);
    // the group takes the digit count of its widest q
    // a group of VECTORS vectors, widened to VECTORS_2 when its q and the next ones all have
    // 2 digits
    size_t take = std::min(rest, size_t(LANES * VECTORS));
    Staged st;
    const uint64_t* qi = q_limbs + i * w;
    GroupPlan p = stage_group(limbs, qi, take, qi, st, 0);
    if (p.digits == 2 && rest > take) {
      const size_t more = std::min(rest, size_t(LANES * VECTORS_2)) - take;
      const GroupPlan p2 = stage_group(limbs, qi + take * w, more, qi, st, take);
      if (p2.digits == 2) {
        take += more;
        p.a = std::min(p.a, p2.a);
        if (p2.shape != p.shape) p.shape = Shape::general;
      }
    }
    if (p.digits == 0) {
      scalar(limbs, q_limbs + i * w, take, E, v_limbs + i * w);
    } else {
      const int nv = int((take + LANES - 1) / LANES);
      run_digits(p.digits, nv, p.shape, st, take, p.a, E, limbs, v_limbs + i * w);
    }
    i += take;
  }
}

bool pow2pow2_group(int digits, Shape s, int vectors, int limbs, const uint64_t* q_limbs, size_t n,
                    unsigned E, uint64_t* v_limbs) {
  if (!cpu_has_ifma() || digits < 2 || digits > 4 || vectors < 1 ||
      vectors > (digits == 2 ? MAX_VECTORS_2 : 4) || n == 0 || n > size_t(LANES * vectors) ||
      limbs < 1 || limbs > 4)
    return false;
  Staged st;
  const GroupPlan p = stage_group(limbs, q_limbs, n, q_limbs, st, 0);
  if (p.digits == 0 || p.digits > digits) return false;
  if (s == Shape::low_one_zero && (p.shape != Shape::low_one_zero || digits < 3)) return false;
  if (s == Shape::low_one && p.shape == Shape::general) return false;
  run_digits(digits, vectors, s, st, n, p.a, E, limbs, v_limbs);
  return true;
}

}  // namespace host_power_avx512

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // ZARN_HAVE_IFMA_CODE
