// The k bounds of a bit level, of a stage and of a work-file line.
//
// Double Mersenne MM_p: q = 2*k*(2^p - 1) + 1.  Fermat form with exponent n: q = k*2^n + 1.
// The k terms of a double Mersenne bit level are those of the table of forms (common/forms.h).
// All k arithmetic is unsigned 64-bit and wraps.
#pragma once

#include <cstdint>

#include "common/stage_key.h"

struct RunState;

/// The first k of the stage that starts at bit level bit_min. Fermat: 2^(b-n), the first k whose
/// q reaches 2^b (2^64 - 1 when b - n = 64). MM_p: floor(2^b / (2*(2^p - 1))), summed as the
/// leading terms of 2^(b-p-1) * (1 + 2^-p + 2^-2p + ...); that is the last k whose q still lies
/// just below 2^b, so the candidate at the border is searched by the stage above it.
/// Powers 2^x outside x = 0..63 count as 0, sums wrap modulo 2^64 (exact for every bit level the
/// work file admits). Exits with status 1 after "Bad calculate_k_min call" for a double
/// Mersenne exponent other than 31, 61, 89, 107, 127.
uint64_t calculate_k_min(Form form, uint32_t exponent, int bit_min);
/// The last k of the stage that ends at bit level bit_max: calculate_k_min(bit_max) - 1, so
/// consecutive stages tile the k axis (Fermat: the last k whose q stays below 2^b; 2^64 - 1 when
/// b - n = 64). "Bad calculate_k_max call" as above.
uint64_t calculate_k_max(Form form, uint32_t exponent, int bit_max);
/// Effective bounds: the computed bound of the bit level, narrowed by the assignment's own k
/// bound (0 = none): k_min = max(computed, k_min_bound); k_max = k_max_bound when non-zero and
/// smaller than the computed one.
uint64_t effective_k_min(Form form, uint32_t exponent, int bit_min, uint64_t k_min_bound);
uint64_t effective_k_max(Form form, uint32_t exponent, int bit_max, uint64_t k_max_bound);

/// The bit levels a work-file line derives from its own k bounds (k >= 1, exact integer
/// arithmetic), chosen so that the stages from bit_min to bit_max hold every k of the line:
/// - lower bound k: the highest bit level b with calculate_k_min(b) <= k. Fermat: floor(log2 k)
///   + n. MM_p: floor(log2 k) + p + 1, or one less where the correction terms of MM31 and MM61
///   put calculate_k_min above k (k from 2^f up to the first k of bit level f + p + 1).
/// - upper bound k, with c = ceil(log2 k): Fermat c + n; calculate_k_max reaches k there, but
///   for a k that is a power of two, which is even and never a candidate. MM_p: c + p + 1, one
///   more for k = 2^c below 2^p (the correction terms vanish, so calculate_k_max(c + p + 1) =
///   k - 1), and p + 64 for k above 2^63 that calculate_k_max(p + 64) still reaches (MM31 up to
///   2^63 + 2^32 + 1). Where one level less would also reach k (MM31, MM61 with k just above a
///   power of two), c + p + 1 is kept, so that a work file rewritten up to that level reads as
///   before; that last stage holds no k of the line.
/// For a double Mersenne exponent other than 31, 61, 89, 107, 127 the plain logarithm formulas
/// (the work file rejects the line anyway). Results may exceed 255 (any 32-bit exponent).
int64_t bit_level_of_k_min(Form form, uint32_t exponent, uint64_t k);
int64_t bit_level_of_k_max(Form form, uint32_t exponent, uint64_t k);

/// The key of the stage bit_min .. bit_max of an assignment with its own k bounds k_min_bound
/// and k_max_bound (0 = none): its effective k bounds, effective_k_min and effective_k_max.
StageKey stage_key(Form form, uint32_t exponent, int bit_min, int bit_max, uint64_t k_min_bound,
                   uint64_t k_max_bound);
/// The key of the current stage of rs (rs.stage.bit_min .. rs.stage.step_bit_max of rs.work).
StageKey stage_key(const RunState& rs);
