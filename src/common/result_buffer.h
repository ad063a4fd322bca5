// The result buffer: the words every trial-factoring launch leaves for the host.
//
//   word 0         the count of factors found, wrapping to 0 after RES_COUNT_LIMIT;
//   words 1..60    factors 0..9, factor i in words 1 + 6i .. 6 + 6i, most significant first
//                  (a count above 10 keeps only the first 10);
//   words 84..89   the sample candidate q of thread 0 of block 0, most significant first;
//   words 94..99   the value v = 2^(2^e) mod q it computed, most significant first.
//
// The kernels write it; the start-up allocates it, the class step reads the factors and the
// sample check reads the sample window (words 80..99).
#pragma once

#include <cstddef>
#include <cstdint>

namespace factoring {

/// Words of the result buffer and the positions within it.
constexpr unsigned RES_WORDS = 100, RES_COUNT = 0, RES_FACTORS = 1, RES_FACTOR_WORDS = 6,
                   RES_MAX_FACTORS = 10, RES_SAMPLE_Q = 84, RES_SAMPLE_V = 94;
/// The count word wraps to 0 after this many factors.
constexpr uint32_t RES_COUNT_LIMIT = 10000;
/// The words the host reads after a class: the count and the factors it keeps.
constexpr unsigned RES_FACTORS_END = RES_FACTORS + RES_FACTOR_WORDS * RES_MAX_FACTORS;
/// The window the sample check copies: from RES_SAMPLE_WINDOW to the buffer's end.
constexpr unsigned RES_SAMPLE_WINDOW = 80, RES_SAMPLE_WINDOW_WORDS = RES_WORDS - RES_SAMPLE_WINDOW;
/// Bytes of the whole buffer.
constexpr size_t RES_BYTES = RES_WORDS * sizeof(uint32_t);

/// The first word of factor i (i < RES_MAX_FACTORS).
constexpr unsigned res_factor(unsigned i) { return RES_FACTORS + RES_FACTOR_WORDS * i; }

static_assert(RES_FACTORS_END == 61, "the count and ten factors of six words");
static_assert(RES_FACTORS_END <= RES_SAMPLE_WINDOW && RES_SAMPLE_WINDOW <= RES_SAMPLE_Q &&
                  RES_SAMPLE_Q + RES_FACTOR_WORDS <= RES_SAMPLE_V &&
                  RES_SAMPLE_V + RES_FACTOR_WORDS == RES_WORDS,
              "the parts of the result buffer do not overlap");

}  // namespace factoring
