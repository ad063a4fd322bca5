// Candidate forms, k ranges and classes.
//
// Double Mersenne MM_p: q = 2*k*(2^p - 1) + 1.  Fermat form with exponent n: q = k*2^n + 1.
// The multipliers k of a stage fall into 4620 classes (c = 0..4619 holds k_min + c + 4620*j);
// exactly 960 of them can hold factors. All k arithmetic is unsigned 64-bit and wraps. The k
// bounds of bit levels and stages are those of common/k_bounds.h, which the lower folders use.
#pragma once

#include <cstdint>

#include "common/k_bounds.h"

/// 1 when class c of the stage can hold factors, 0 when it is skipped: k = key.k_min + c (c
/// widened to 64 bits) gives q mod 8 in {1, 7} (double Mersenne) or is odd (Fermat), and q has
/// none of the factors 3, 5, 7, 11. The residues are those of the exact sum k_min + c, so
/// exactly 960 of the classes 0..4619 are needed for every k_min, also when k_min + c passes
/// 2^64 - 1. Only the key's form, exponent and k_min take part.
int class_needed(int c, const StageKey& key);

/// The needed classes among 0..last_class (none for last_class < 0).
int classes_needed_up_to(int last_class, const StageKey& key);

/// True when class c holds a k of the stage's k_min..k_max (k_min <= k_max): its first k,
/// k_min + c, is at most k_max (and so below 2^64). The classes above k_max - k_min hold none.
inline bool class_holds_k(int c, const StageKey& key) {
  return static_cast<uint64_t>(c) <= key.k_max - key.k_min;
}
