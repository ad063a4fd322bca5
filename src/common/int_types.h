// Integer types the host, the sieve and the trial-factoring kernels exchange.
#pragma once

#include <cstdint>

/// 96-bit unsigned integer, least significant word first. The kernels take k_base in it and
/// use only d0 and d1 (k is 64-bit); d2 is ignored.
struct int96 {
  uint32_t d0, d1, d2;
};

/// 192-bit unsigned integer, least significant word first: the widest factor-sized value.
struct int192 {
  uint32_t d0, d1, d2, d3, d4, d5;
};
