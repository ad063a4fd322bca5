// The identity of a stage: the number's form and exponent, its bit levels and its k bounds.
// Whatever belongs to one stage (its k bounds, its classes, its checkpoint, its results and
// JSON lines, its sieve) is keyed by this record. The run driver makes it once per stage
// (stage_key in common/k_bounds.h); everything after reads the bounds from it.
#pragma once

#include <cstdint>

/// The two forms zarn searches; the values are those checkpoints and tables store (0, 1).
enum class Form : int {
  MM = 0,      // double Mersenne MM_p: q = 2k(2^p - 1) + 1
  FERMAT = 1,  // q = k*2^n + 1, odd k
};

struct StageKey {
  Form form = Form::MM;
  uint32_t exponent = 0;           // p of MM_p, n of k*2^n + 1
  int bit_min = -1, bit_max = -1;  // the stage's bit levels (bit_max: its step_bit_max)
  uint64_t k_min = 0, k_max = 0;   // its effective k bounds, inclusive
};
