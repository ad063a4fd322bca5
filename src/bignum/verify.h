// Host re-check of the trial-factoring kernels' sample.
//
// @brief Thread 0 of block 0 of every launch leaves one candidate q (result words 84..89) and
// the value v = 2^(2^e) mod q it computed (words 94..99), most significant word first; e is p
// for MM_p and n - 2 for k*2^n+1. The host checks that q belongs to a needed class (not
// divisible by 2, 3, 5, 7, 11), that it survived the sieve (no divisor 13..251), and recomputes v
// by e - 4 squarings of 2^16 modulo q. Any mismatch means the device arithmetic, the class
// set-up or the sieve is broken, and the program stops at once.
#pragma once

#include <cstdint>

struct RunState;

/// v = 2^(2^e) mod q for e >= 4 and q > 0, the value the kernels compute for q: e - 4 squarings
/// of 2^16, each reduced modulo q. v is normalised.
void verify_value(const uint32_t* q, int e, uint32_t* v);

/// Copies words 80..99 of rs.dev.d_RES into rs.dev.h_RES and checks the sample. Returns when it is
/// consistent; otherwise prints the error and ends the process with status 1.
///
/// The check is skipped when the launch left no sample: v = 0 with numk < 16 (few k values
/// were left in the class), or block0_empty, which the caller sets when block 0 of the launch
/// had no surviving candidate (its sampling thread then tested nothing and wrote v = 0).
/// @param numk the count of k values of the class left before the launch.
void verify_sample(RunState& rs, uint64_t numk, bool block0_empty = false);
