// Integer types the host and the trial-factoring kernels exchange. A k is a uint64_t
// everywhere: the sieve's segments, the kernels' k_base and the candidates they test.
#pragma once

#include <cstdint>

/// 192-bit unsigned integer, least significant word first: the widest factor-sized value.
struct int192 {
  uint32_t d0, d1, d2, d3, d4, d5;
};
