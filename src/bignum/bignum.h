// Host multiprecision integers for factor-sized numbers.
//
// @brief A bignum is an array of 32-bit words: word 0 holds the digit count n (0 for the value
// zero), words 1..n the base-2^32 digits, least significant first. A value may carry leading
// zero digits; every operation ignores them in its inputs. The program's values stay within
// 12 digits (the square of a six-word factor); a bignum array has room for 31.
//
// Operations are plain loops over the digits (schoolbook multiplication, long division with a
// double-precision quotient estimate), fast enough for the few re-checks per class they serve.
#pragma once

#include <cstdint>

/// Words of a bignum array: the count and up to 31 digits.
constexpr int BIGNUM_WORDS = 32;
constexpr int BIGNUM_MAX_DIGITS = BIGNUM_WORDS - 1;

using bignum = uint32_t[BIGNUM_WORDS];

/// Removes leading zero digits: while n > 0 and digit n is 0, n decreases.
void bignum_normalise(uint32_t* x);
/// x = the single-word value v (count 0 for v = 0).
void bignum_set_word(uint32_t* x, uint32_t v);
/// x = the six-word value w (w[0] most significant, as factors are stored in the result buffer);
/// the result is normalised.
void bignum_from_words_msb_first(uint32_t* x, const uint32_t w[6]);

/// x mod d for d > 0.
uint32_t bignum_mod_small(const uint32_t* x, uint32_t d);
/// 1 when x <= y, else 0.
int bignum_le(const uint32_t* x, const uint32_t* y);
/// 1 when x = y, else 0.
int bignum_eq(const uint32_t* x, const uint32_t* y);
/// y = x, normalised (n + 1 words copied).
void bignum_copy(const uint32_t* x, uint32_t* y);

/// out = a * b with count n_a + n_b (not normalised). out may be the same array as a and/or b.
/// @pre n_a + n_b <= 31 after removing leading zeros.
void bignum_mul(const uint32_t* a, const uint32_t* b, uint32_t* out);
/// out = x * x; out may be x.
void bignum_square(const uint32_t* x, uint32_t* out);
/// out = q - p for q >= p, with the count of q (not normalised). out may be p or q.
void bignum_sub(const uint32_t* p, const uint32_t* q, uint32_t* out);
/// out = x mod m exactly (normalised), for m > 0. out may be the same array as x or m.
void bignum_reduce(const uint32_t* x, const uint32_t* m, uint32_t* out);

/// Decimal text of the 192-bit value w (w[0] most significant): no leading zeros, "0" for zero.
/// out must hold at least 59 bytes (58 digits and the terminating zero).
void int192_to_decimal(const uint32_t words_msb_first[6], char* out);
