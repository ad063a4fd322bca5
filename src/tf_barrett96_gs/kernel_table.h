// The 37 trial-factoring kernels as rows of one table. Kernel choice, the names in reports and
// the instantiation of the arithmetic (tf_barrett96_gs.cc) all read this table.
#pragma once

#include <cstdint>

#include "tf_barrett96_gs/barrett.h"

/// One trial-factoring kernel.
struct TfKernel {
  const char* name;
  int is_fermat;      // 0: q = 2k(2^p - 1) + 1 for MM_p; 1: q = k*2^n + 1 for F_(n-2)
  int n_lo, n_hi;     // p (n_lo = n_hi) for MM_p; the range of n for Fermat kernels
  int bound;          // the kernel tests q < 2^bound
  int words;          // W
  int cut;            // fixed cut T; for the kernels that take bit_min_rel, 32W - 33 (T = cut + s)
  int e0;             // the squaring chain starts from 2^(2^e0)
  tf::Variant variant;
  int takes_bit_min_rel;  // bit_min_rel = bit_min - cut
  int stage_lo, stage_hi; // values of step_bit_max the kernel serves
};

namespace tf {

constexpr Variant SH = Variant::SHIFT, C16 = Variant::CUT16, CW = Variant::CUT_WORD,
                  GU = Variant::GUARD, FU = Variant::FULL;

// clang-format off
inline constexpr TfKernel KERNELS[] = {
  // name                            F  n_lo n_hi bound W  cut e0 variant rel stages
  {"dravik_barrett89_M31gs",         0,  31,  31,  89, 3,  63, 7, SH, 1,   0,  89},
  {"dravik_barrett96_M31gs",         0,  31,  31,  96, 3,  80, 7, C16, 0, 90,  96},
  {"dravik_barrett108_M61gs",        0,  61,  61, 108, 4,  96, 7, CW, 0,   0, 108},
  {"dravik_barrett120_M61gs",        0,  61,  61, 120, 4,  95, 7, SH, 1, 109, 120},
  {"dravik_barrett128_M61gs",        0,  61,  61, 128, 4, 112, 8, C16, 0, 121, 125},
  {"dravik_barrett128_M89gs",        0,  89,  89, 128, 4, 112, 8, C16, 0,  0, 128},
  {"dravik_barrett140_M89gs",        0,  89,  89, 140, 5, 128, 8, CW, 0, 129, 140},
  {"dravik_barrett152_M89gs",        0,  89,  89, 152, 5, 127, 8, SH, 1, 141, 152},
  {"dravik_barrett160_M89gs",        0,  89,  89, 160, 5, 144, 8, C16, 0, 153, 153},
  {"dravik_barrett152_M107gs",       0, 107, 107, 152, 5, 127, 8, SH, 1,   0, 152},
  {"dravik_barrett160_M107gs",       0, 107, 107, 160, 5, 144, 8, C16, 0, 153, 160},
  {"dravik_barrett172_M107gs",       0, 107, 107, 172, 6, 160, 8, CW, 0, 161, 172},
  {"dravik_barrett183_M127gs",       0, 127, 127, 183, 6, 159, 8, SH, 1,   0, 183},
  {"dravik_barrett185_M127gs",       0, 127, 127, 185, 6, 159, 8, GU, 1, 184, 185},
  {"dravik_barrett188_M127gs",       0, 127, 127, 188, 6, 159, 8, FU, 1, 186, 188},
  {"dravik_barrett89_F0_31gs",       1,   0,  31,  89, 3,  63, 7, SH, 1,   0,  89},
  {"dravik_barrett96_F0_31gs",       1,   0,  31,  96, 3,  80, 7, C16, 0, 90,  96},
  {"dravik_barrett89_F32_63gs",      1,  32,  63,  89, 3,  63, 7, SH, 1,   0,  89},
  {"dravik_barrett96_F32_63gs",      1,  32,  63,  96, 3,  80, 7, C16, 0, 90,  96},
  {"dravik_barrett108_F32_63gs",     1,  32,  63, 108, 4,  96, 7, CW, 0,  97, 108},
  {"dravik_barrett120_F32_63gs",     1,  32,  63, 120, 4,  95, 7, SH, 1, 109, 120},
  {"dravik_barrett128_F32_63gs",     1,  32,  63, 128, 4, 112, 8, C16, 0, 121, 128},
  {"dravik_barrett108_F64_95gs",     1,  64,  95, 108, 4,  96, 7, CW, 0,   0, 108},
  {"dravik_barrett120_F64_95gs",     1,  64,  95, 120, 4,  95, 7, SH, 1, 109, 120},
  {"dravik_barrett128_F64_95gs",     1,  64,  95, 128, 4, 112, 8, C16, 0, 121, 128},
  {"dravik_barrett140_F64_95gs",     1,  64,  95, 140, 5, 128, 8, CW, 0, 129, 140},
  {"dravik_barrett152_F64_95gs",     1,  64,  95, 152, 5, 127, 8, SH, 1, 141, 152},
  {"dravik_barrett160_F64_95gs",     1,  64,  95, 160, 5, 144, 8, C16, 0, 153, 160},
  {"dravik_barrett140_F96_127gs",    1,  96, 127, 140, 5, 128, 8, CW, 0,   0, 140},
  {"dravik_barrett152_F96_127gs",    1,  96, 127, 152, 5, 127, 8, SH, 1, 141, 152},
  {"dravik_barrett160_F96_127gs",    1,  96, 127, 160, 5, 144, 8, C16, 0, 153, 160},
  {"dravik_barrett172_F96_127gs",    1,  96, 127, 172, 6, 160, 8, CW, 0, 161, 172},
  {"dravik_barrett183_F96_127gs",    1,  96, 127, 183, 6, 159, 8, SH, 1, 173, 183},
  {"dravik_barrett172_F128_159gs",   1, 128, 159, 172, 6, 160, 8, CW, 0,   0, 172},
  {"dravik_barrett183_F128_159gs",   1, 128, 159, 183, 6, 159, 8, SH, 1, 173, 183},
  {"dravik_barrett185_F128_159gs",   1, 128, 159, 185, 6, 159, 8, GU, 1, 184, 185},
  {"dravik_barrett188_F128_159gs",   1, 128, 159, 188, 6, 159, 8, FU, 1, 186, 188},
};
// clang-format on

constexpr int KERNEL_COUNT = int(sizeof(KERNELS) / sizeof(KERNELS[0]));
static_assert(KERNEL_COUNT == 37, "one row per kernel");

/// The cut T for a stage that starts at bit_min: the arithmetic needs 2^T < q for every q of
/// the stage. A Fermat stage starts at q = 2^bit_min + 1; the first k of a double Mersenne bit
/// level rounds down (calculate_k_min), so its q lies just below 2^bit_min, above
/// 2^(bit_min - 1). The kernels that take bit_min_rel cut right below the stage's first q (4 bits
/// below bit_min with guard bits); a fixed cut is lowered to that level for the stages at and
/// below the bottom of the kernel's range.
constexpr uint32_t cut_for_stage(const TfKernel& k, int bit_min) {
  const int below_first_q = k.is_fermat ? bit_min : bit_min - 1;
  const int t = k.variant == Variant::GUARD ? bit_min - 4
                : k.takes_bit_min_rel       ? below_first_q
                : below_first_q < k.cut     ? below_first_q
                                            : k.cut;
  return t < 1 ? 1u : uint32_t(t);
}

/// The lowest and highest bit_min of a stage the kernel may be run for. The kernel choice
/// gives a kernel its stages; tf_test_candidate and tf_launch also run it below them, down
/// to the bit level of the smallest q of its form: 2(2^p - 1) + 1 = 2^(p+1) - 1 for MM_p; for
/// Fermat, whose n is a run-time value, any q from 2^1 on. Up to the bit level below its last
/// stage.
constexpr int lowest_bit_min(const TfKernel& k) { return k.is_fermat ? 1 : k.n_lo; }
constexpr int highest_bit_min(const TfKernel& k) { return k.stage_hi - 1; }

/// Bit i is set when some stage of the kernel cuts in word i (cut_for_stage / 32): the
/// instantiations of the kernel's arithmetic, one per word part of the cut.
constexpr uint32_t cut_word_mask(const TfKernel& k) {
  uint32_t mask = 0;
  for (int bit_min = lowest_bit_min(k); bit_min <= highest_bit_min(k); ++bit_min)
    mask |= 1u << (cut_for_stage(k, bit_min) >> 5);
  return mask;
}

}  // namespace tf
