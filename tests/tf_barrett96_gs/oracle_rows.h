// The kernels' oracle values (tools/make_tf_oracle.py, Python's integers): for a kernel, an
// exponent, the stage's bit_min and k, the candidate q and v = 2^(2^e) mod q as the kernel
// reports them, least significant word first, and whether q is a factor.
#pragma once

#include <cstdint>
#include <ostream>

struct OracleRow {
  const char* label;
  const char* kernel;
  uint32_t exponent;
  int bit_min;
  uint64_t k;
  uint32_t q[6], v[6];
  bool factor;
};
/// A row in test names and failure reports: its label.
inline void PrintTo(const OracleRow& r, std::ostream* os) { *os << r.label; }

inline const OracleRow kOracleRows[] = {
#include "tf_barrett96_gs/tf_oracle.inc"
};
