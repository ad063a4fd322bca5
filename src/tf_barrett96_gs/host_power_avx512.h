// @brief The power test v = 2^(2^E) mod q on AVX-512 IFMA: 8 candidates per 512-bit vector.
//
// vpmadd52luq/vpmadd52huq add the low or high 52 bits of a 52x52-bit product to each of eight
// 64-bit lanes, so the arithmetic is Montgomery in radix 2^52 with D = 2, 3 or 4 digits
// (R = 2^(52D), values kept below 2q, which needs 4q < R: q below 2^102, 2^154, 2^206), one
// candidate per lane, several vectors interleaved to cover the multiplier's latency. The code
// lives in host_power_avx512.cc, compiled for AVX-512F + IFMA there alone; it runs only where
// the processor has both and the operating system saves the 512-bit state (checked once).
// host_pow2pow2_batch hands its candidates here when host_power_ifma(); candidates wider than
// 2^206 and short tails go back to the scalar path. The v is the same as the scalar path's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host_power_avx512 {

/// What is known of the low digits of every q of a vector group: nothing; digit 0 == 1
/// (q = 1 mod 2^52: -q^-1 = -1, so m costs no product and m * q_0 = m); digits 0, 1 == 1, 0
/// (q = 1 mod 2^104: the products with q_1 go as well; D >= 3).
enum class Shape { general, low_one, low_one_zero };

/// The scalar batch, which takes what this path does not.
using ScalarBatch = void (*)(int limbs, const uint64_t* q_limbs, size_t n, unsigned E,
                             uint64_t* v_limbs);

/// True when the processor has AVX-512F and AVX-512 IFMA and the operating system saves the
/// opmask and ZMM registers (cpuid and XGETBV, checked once).
bool cpu_has_ifma();

/// host_pow2pow2_batch on this path: groups of up to 8 * MAX_VECTORS_2 candidates of 2 digits
/// (else of up to 32, the digit count of their widest q); a group holding
/// a q this path cannot take (even, below 3, 2^206 or more), and a tail of fewer than
/// MIN_GROUP candidates, go to `scalar`.
/// @pre cpu_has_ifma()
void pow2pow2_batch(int limbs, const uint64_t* q_limbs, size_t n, unsigned E, uint64_t* v_limbs,
                    ScalarBatch scalar);

/// Fewest candidates a vector group runs with (the rest of its lanes repeat one of them).
constexpr size_t MIN_GROUP = 4;

/// Most vectors a group of 2 digits can interleave (4 at 3 and 4 digits).
constexpr int MAX_VECTORS_2 = 8;

/// One group of n <= 8 * vectors candidates (vectors 1 .. 4, at 2 digits 1 .. MAX_VECTORS_2) in exactly `digits` digits and
/// shape s; false (nothing written) when the processor lacks IFMA or a q does not fit them.
/// For tests: every width, shape and interleave that holds a q must give the same v.
bool pow2pow2_group(int digits, Shape s, int vectors, int limbs, const uint64_t* q_limbs, size_t n,
                    unsigned E, uint64_t* v_limbs);

/// Vector instructions that multiply (vpmadd52luq/huq) in one squaring of one vector.
constexpr int ifma_per_squaring(int digits, Shape s) {
  const int d = digits;
  const int square = d * (d + 1);
  return s == Shape::general ? square + d * 2 * d
         : s == Shape::low_one ? square + d * (2 * d - 2)
                               : square + d * (2 * d - 4);
}

}  // namespace host_power_avx512

/// True when host_pow2pow2_batch runs its candidates on AVX-512 IFMA: the processor can
/// (host_power_avx512::cpu_has_ifma) and host_power_use_ifma(false) has not been called.
bool host_power_ifma();

/// Chooses the IFMA path (where the processor has it) or the scalar one for the calls that
/// follow. Not for use during a launch.
void host_power_use_ifma(bool on);
