// The trial-factoring kernels: their rows live in the table of forms (common/forms.h); here
// what the arithmetic derives from a row, the cut of each stage and the cuts a row may run.
#pragma once

#include <cstdint>

#include "common/forms.h"

namespace factoring {

/// The cut T for a stage that starts at bit_min: the arithmetic needs 2^T < q for every q of
/// the stage. A Fermat stage starts at q = 2^bit_min + 1; the first k of a double Mersenne bit
/// level rounds down (calculate_k_min), so its q lies just below 2^bit_min, above
/// 2^(bit_min - 1). The FIRST_Q kernels cut right below the stage's first q, the GUARD ones 4
/// bits below bit_min; a FIXED cut is lowered to right below the first q for the stages at and
/// below the bottom of the kernel's range.
constexpr uint32_t cut_for_stage(const TfKernel& k, int bit_min) {
  const int below_first_q = k.form == Form::FERMAT ? bit_min : bit_min - 1;
  const int t = k.cut_rule == CutRule::GUARD     ? bit_min - 4
                : k.cut_rule == CutRule::FIRST_Q ? below_first_q
                : below_first_q < k.cut          ? below_first_q
                                                 : k.cut;
  return t < 1 ? 1u : uint32_t(t);
}

/// The lowest and highest bit_min of a stage the kernel may be run for. The kernel choice
/// gives a kernel its stages; tf_power_candidate and tf_launch also run it below them, down
/// to the bit level of the smallest q of its form: 2(2^p - 1) + 1 = 2^(p+1) - 1 for MM_p; for
/// Fermat, whose n is a run-time value, any q from 2^1 on. Up to the bit level below its last
/// stage.
constexpr int lowest_bit_min(const TfKernel& k) { return k.form == Form::FERMAT ? 1 : k.n_lo; }
constexpr int highest_bit_min(const TfKernel& k) { return k.stage_hi - 1; }

/// Bit i is set when some stage of the kernel cuts in word i (cut_for_stage / 32): the
/// instantiations of the kernel's arithmetic, one per word part of the cut.
constexpr uint32_t cut_word_mask(const TfKernel& k) {
  uint32_t mask = 0;
  for (int bit_min = lowest_bit_min(k); bit_min <= highest_bit_min(k); ++bit_min)
    mask |= 1u << (cut_for_stage(k, bit_min) >> 5);
  return mask;
}

}  // namespace factoring
