// The form tests: for one k, the candidate q, the factor verdict and v = 2^(2^E) mod q.
//   double Mersenne MM_p: q = 2k(2^p - 1) + 1, E = p,     factor when v = 2
//   Fermat, n given:      q = k*2^n + 1,       E = n - 2, factor when v = 1 or v = q - 1
#pragma once

#include <cstdint>

#include "device/hd.h"
#include "device/kernel_name.h"
#include "tf_barrett96_gs/barrett.h"
#include "tf_barrett96_gs/kernel_table.h"
#include "tf_barrett96_gs/montgomery.h"
#include "tf_barrett96_gs/tf_types.h"

namespace factoring {

/// Low W words of k * 2^shift (k 64-bit, 0 <= shift < 32W). Each word is chosen from k's
/// two words by comparisons, not by indexing, so the values stay in registers.
template <int W>
ZARN_HD ZARN_INLINE Uint<W> shift_k(uint64_t k, uint32_t shift) {
  const int words = int(shift >> 5);
  const uint32_t bits = shift & 31, k0 = uint32_t(k), k1 = uint32_t(k >> 32);
  Uint<W> r;
  ZARN_UNROLL
  for (int i = 0; i < W; ++i) {
    const int src = i - words;  // word of k that lands in word i
    const uint32_t lo = src == 0 ? k0 : src == 1 ? k1 : 0;
    const uint32_t below = src == 1 ? k0 : src == 2 ? k1 : 0;
    r.w[i] = device::funnel_shift_left(below, lo, bits);
  }
  return r;
}

template <int W>
ZARN_HD ZARN_INLINE void to_int192(int192& out, const Uint<W>& a) {
  uint32_t w[6] = {0, 0, 0, 0, 0, 0};
  ZARN_UNROLL
  for (int i = 0; i < W; ++i) w[i] = a.w[i];
  out = int192{w[0], w[1], w[2], w[3], w[4], w[5]};
}

/// The squaring chain of the Montgomery test starts from 2^(2^E0) (in the inverse: see
/// montgomery.h): 2^(32W - 2^E0) is 1 at 4 words (E0 = 7), 2^-160 at 3 words, 2^-96 at 5 and
/// 2^-64 at 6 (E0 = 8), one word step per 32 bits. A word step costs about a sixth of a
/// squaring at 3 words and an eighth at 5 or 6, so from 2^-160 instead of 2^-32 at 3 words saves
/// a squaring for four steps; at 4 words 2^-128 would cost four steps, more than the work outside
/// the loop may grow.
constexpr int montgomery_e0(int words) { return words == 4 ? 7 : 8; }

/// The form test of one kernel row: W words. P is the exponent of MM_P, or for the Fermat form
/// the kernel's smallest n (n, the run-time exponent, has the word part of P). Two ways to the
/// same verdict:
///   test  every candidate of a launch: Montgomery squaring of w = 2^(-2^E) mod q (montgomery.h)
///   run   v = 2^(2^E) mod q itself by Barrett reduction with the cut T of word part
///         CUT_WORDS, chained from 2^(2^E0): for the launch's sample and tf_power_candidate.
template <int IS_FERMAT, int P, int W, int E0, int CUT_WORDS>
struct FormTest {
  static constexpr int MONT_E0 = montgomery_e0(W);

  /// Whether test() and sample() take the exponent: their chains need E >= MONT_E0 and E >=
  /// E0, and a Fermat n the word part of P (every n of the kernel's range has both; launches
  /// with another n go through run()).
  static ZARN_HD constexpr bool takes(uint32_t exponent) {
    return !IS_FERMAT || (exponent / 32 == uint32_t(P) / 32 &&
                          exponent >= uint32_t(MONT_E0 > E0 ? MONT_E0 : E0) + 2);
  }

  /// q for any exponent: 2k(2^P - 1) + 1, or k * 2^n + 1 with the shift a run-time value.
  static ZARN_HD ZARN_INLINE Uint<W> candidate_any(uint64_t k, uint32_t exponent) {
    if constexpr (!IS_FERMAT) return candidate(k, exponent);
    Uint<W> q = shift_k<W>(k, exponent), one;
    set_zero(one);
    one.w[0] = 1;
    device::add_low<W>(q.w, one.w);
    return q;
  }

  /// q = 2k(2^P - 1) + 1, or k * 2^n + 1 (Fermat, n = exponent, which takes(exponent)).
  static ZARN_HD ZARN_INLINE Uint<W> candidate(uint64_t k, uint32_t exponent) {
    const uint32_t kw[2] = {uint32_t(k), uint32_t(k >> 32)};
    Uint<W> q;
    if constexpr (IS_FERMAT) {
      // k * 2^n: words n/32 .. n/32 + 2, the word part a constant of the code
      constexpr int N_WORDS = P / 32;
      const uint32_t bits = exponent & 31;
      ZARN_UNROLL
      for (int i = 0; i < W; ++i) {
        const int j = i - N_WORDS;  // word of k that lands in word i
        const uint32_t hi = j == 0 ? kw[0] : j == 1 ? kw[1] : 0;
        const uint32_t lo = j == 1 ? kw[0] : j == 2 ? kw[1] : 0;
        q.w[i] = j < 0 || j > 2 ? 0 : device::funnel_shift_left(lo, hi, bits);
      }
      if constexpr (N_WORDS > 0) {
        q.w[0] = 1;  // + 1 on a zero word
      } else {
        Uint<W> one;
        set_zero(one);
        one.w[0] = 1;
        device::add_low<W>(q.w, one.w);
      }
    } else {
      // k * 2^(p+1) - 2k, with every shift a constant of the code; even, so + 1 is the low bit
      constexpr int S_WORDS = (P + 1) / 32, S_BITS = (P + 1) % 32;
      ZARN_UNROLL
      for (int i = 0; i < W; ++i) {
        const int j = i - S_WORDS;
        const uint32_t hi = j == 0 ? kw[0] : j == 1 ? kw[1] : 0;
        const uint32_t lo = j == 1 ? kw[0] : j == 2 ? kw[1] : 0;
        q.w[i] = S_BITS == 0 ? hi : (hi << S_BITS) | (lo >> ((32 - S_BITS) & 31));
      }
      Uint<W> two_k;
      set_zero(two_k);
      two_k.w[0] = kw[0] << 1;
      two_k.w[1] = (kw[1] << 1) | (kw[0] >> 31);
      two_k.w[2] = kw[1] >> 31;
      device::sub_low<W>(q.w, two_k.w);
      q.w[0] |= 1;
    }
    return q;
  }

  /// -q^-1 mod 2^32: -1 for a Fermat n of 32 and more, whose q has the low word 1.
  static ZARN_HD ZARN_INLINE uint32_t neg_inverse(const Uint<W>& q) {
    return IS_FERMAT && P >= 32 ? 0xffffffffu : neg_inverse_word(q.w[0]);
  }

  /// The Barrett data of q for the cut: from 5 words on, qq*q by way of k saves more multiplies
  /// than its shifts and chains cost instructions.
  static ZARN_HD ZARN_INLINE auto barrett_data(const Uint<W>& q, uint32_t cut, uint64_t k) {
    constexpr int FORM_P = IS_FERMAT || W < 5 ? 0 : P;
    return make_modulus<W, CUT_WORDS, FORM_P>(q, cut, k);
  }

  /// The Montgomery value x of w = 2^(-2^E) mod q (x = w * 2^(32W) mod q) and qinv = -q^-1 mod
  /// 2^32, for q = candidate(k, exponent).
  static ZARN_HD ZARN_INLINE Uint<W> inverse_power(const Uint<W>& q, uint32_t exponent,
                                                   uint32_t& qinv) {
    qinv = neg_inverse(q);
    Uint<W> x = mont_start<W, MONT_E0>(q, qinv);
    const int steps = (IS_FERMAT ? int(exponent) - 2 : P) - MONT_E0;
    for (int i = 0; i < steps; ++i) {
      ZARN_PTX_MARK("square-loop");
      x = mont_square(x, q, qinv);
    }
    return x;
  }

  /// The verdict for one k, with q; exact for every q above 2^(32 CUT_WORDS). Needs
  /// takes(exponent).
  static ZARN_HD bool test(uint64_t k, uint32_t exponent, int192& q_out) {
    ZARN_PTX_MARK("candidate");
    ZARN_PTX_VALUE("chain-e0", MONT_E0);
    const Uint<W> q = candidate(k, exponent);
    uint32_t qinv;
    const Uint<W> x = inverse_power(q, exponent, qinv);
    to_int192(q_out, q);
    return stands_for_factor<IS_FERMAT != 0, W, CUT_WORDS>(x, q, qinv);
  }

#if ZARN_PTX_RESIDUES
  /// test() that also gives the final residue x (inverse_power): the PTX check's own build
  /// (nvcc -DZARN_PTX_RESIDUES), whose frame stores x of every candidate. plants: a count, then
  /// per plant its k (two words) and a residue (six words, least significant first); for a k
  /// among them the verdict decides on the plant's residue instead of x, so that the check can
  /// give every kernel's verdict the residue of a factor, and values next to it, where no
  /// factor of the form is known.
  static ZARN_HD bool test_residue(uint64_t k, uint32_t exponent, int192& q_out, int192& x_out,
                                   const uint32_t* plants) {
    const Uint<W> q = candidate(k, exponent);
    uint32_t qinv;
    const Uint<W> x = inverse_power(q, exponent, qinv);
    to_int192(q_out, q);
    to_int192(x_out, x);
    Uint<W> y = x;
    for (uint32_t j = 0; j < plants[0]; ++j) {
      const uint32_t* p = plants + 1 + 8 * j;
      if (p[0] == uint32_t(k) && p[1] == uint32_t(k >> 32)) {
        ZARN_UNROLL
        for (int i = 0; i < W; ++i) y.w[i] = p[2 + i];
      }
    }
    return stands_for_factor<IS_FERMAT != 0, W, CUT_WORDS>(y, q, qinv);
  }
#endif

  /// q and v = 2^(2^E) mod q of the launch's sample, by the squaring of test(): 2^(2^E0) mod q
  /// from the Barrett data, taken to its Montgomery form 2^(2^E0) * R mod q by W reductions of
  /// one word each, E - E0 Montgomery squarings, then W word steps back. So the host's check of
  /// the sample checks the squaring that decides every candidate. Needs takes(exponent) and
  /// the cut as run() does.
  static ZARN_HD void sample(uint64_t k, uint32_t exponent, uint32_t cut, int192& q_out,
                             int192& v_out) {
    const Uint<W> q = candidate(k, exponent);
    const auto m = barrett_data(q, cut, k);
    Uint<W> y = start_value<E0>(m);
    for (int i = 0; i < W; ++i) {  // y * 2^32 < 2^(32(W+1)) <= 2^(T + 32(W+1))
      Uint<W + 1> b;
      b.w[0] = 0;
      ZARN_UNROLL
      for (int j = 0; j < W; ++j) b.w[j + 1] = y.w[j];
      y = reduce(b, m);
    }
    const uint32_t qinv = neg_inverse(q);
    const int steps = (IS_FERMAT ? int(exponent) - 2 : P) - E0;
    for (int i = 0; i < steps; ++i) y = mont_square(y, q, qinv);
    for (int i = 0; i < W; ++i) word_step(y, q, qinv);
    to_int192(q_out, q);
    to_int192(v_out, y);
  }

  /// cut is the Barrett cut T of the stage (cut_for_stage); it needs 2^cut < q, and only its
  /// bits below 32 are read: its word part is CUT_WORDS.
  static ZARN_HD void run(uint64_t k, uint32_t exponent, uint32_t cut, int192& q_out,
                          int192& v_out, bool& factor) {
    const Uint<W> q = candidate_any(k, exponent);
    const int steps = IS_FERMAT ? int(exponent) - 2 - E0 : P - E0;
    const auto m = barrett_data(q, cut, k);
    Uint<W> a = start_value<E0>(m);
    for (int i = 0; i < steps; ++i) a = square_step(a, m);
    const Uint<W> v = a;  // every step leaves its value fully reduced

    bool is_factor;
    if (IS_FERMAT) {
      bool one = v.w[0] == 1, minus_one = v.w[0] == q.w[0] - 1;
      ZARN_UNROLL
      for (int i = 1; i < W; ++i) {
        one = one && v.w[i] == 0;
        minus_one = minus_one && v.w[i] == q.w[i];
      }
      is_factor = one || minus_one;
    } else {
      bool two = v.w[0] == 2;
      ZARN_UNROLL
      for (int i = 1; i < W; ++i) two = two && v.w[i] == 0;
      is_factor = two;
    }
    to_int192(q_out, q);
    to_int192(v_out, v);
    factor = is_factor;
  }
};

/// The form test of row I of KERNELS for the cuts of word part CUT_WORDS. The OpenCL program
/// names each entry by its row and cut, so there it is a type of its own per row and cut; the
/// CUDA build (and its emulation) keeps one kernel per distinct form test, which rows of the same
/// form, words and start share.
#if ZARN_OPENCL_DEVICE || defined(ZARN_OPENCL_BACKEND)
template <int I, int CUT_WORDS>
struct RowForm : FormTest<static_cast<int>(KERNELS[I].form), KERNELS[I].n_lo, KERNELS[I].words, KERNELS[I].e0, CUT_WORDS> {};
#else
template <int I, int CUT_WORDS>
using RowForm = FormTest<static_cast<int>(KERNELS[I].form), KERNELS[I].n_lo, KERNELS[I].words, KERNELS[I].e0, CUT_WORDS>;
#endif

/// Word parts of a cut: 0 .. 5, as T < 32W with W <= 6.
constexpr int CUT_WORD_SLOTS = 6;

/// The instantiation of row I that runs a cut of word part w: w where a stage of the row cuts
/// there (cut_word_mask), else the nearest one that is instantiated. Only a bit_min outside
/// the row's stages (lowest_bit_min .. highest_bit_min) meets the second case; its cut then
/// moves by whole words, and the result is exact where 2^T < q and q^2 < 2^(T + 32(W+1))
/// hold for the moved T.
template <int I>
constexpr int cut_words_for(int w) {
  constexpr uint32_t mask = cut_word_mask(KERNELS[I]);
  static_assert(mask != 0 && mask < (1u << KERNELS[I].words), "cuts below 2^(32W)");
  for (int d = 0; d < CUT_WORD_SLOTS; ++d) {
    if (w - d >= 0 && ((mask >> (w - d)) & 1)) return w - d;
    if (w + d < CUT_WORD_SLOTS && ((mask >> (w + d)) & 1)) return w + d;
  }
  return 0;
}

template <class Form>
struct TfFrame;

/// The n of a Fermat kernel share their word part (FormTest's q).
constexpr bool fermat_ranges_keep_their_word() {
  for (const TfKernel& k : KERNELS)
    if (k.form == Form::FERMAT && k.n_lo / 32 != k.n_hi / 32) return false;
  return true;
}
static_assert(fermat_ranges_keep_their_word(), "a Fermat kernel whose n cross a multiple of 32");

}  // namespace factoring

#if ZARN_OPENCL_DEVICE || defined(ZARN_OPENCL_BACKEND)
/// The OpenCL program's entry of the frame of row I, cut word part C: "tf_I_C".
template <int I, int C>
struct device::KernelName<factoring::TfFrame<factoring::RowForm<I, C>>> {
  static constexpr device::NumberedName NAME = device::numbered_name("tf_", I, C);
  static constexpr const char* text = NAME.text;
};
#endif
