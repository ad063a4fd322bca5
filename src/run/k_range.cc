#include "run/k_range.h"

namespace {

/// 2^e mod m (m >= 2), by squaring.
unsigned pow2_mod(uint32_t e, unsigned m) {
  uint64_t r = 1, b = 2 % m;
  for (; e != 0; e >>= 1, b = b * b % m)
    if (e & 1) r = r * b % m;
  return static_cast<unsigned>(r % m);
}

}  // namespace

int class_needed(int c, const StageKey& key) {
  const uint32_t exponent = key.exponent;
  const uint64_t k_min = key.k_min;
  // k = k_min + c. The low three bits come from the 64-bit sum; the residues modulo 3, 5, 7, 11
  // from the exact sum, so a class that starts past 2^64 - 1 gets the answer of its true k
  // (a 64-bit wrap would shift those residues, since 2^64 is no multiple of 4620).
  const uint64_t k = k_min + static_cast<uint64_t>(static_cast<int64_t>(c));
  const auto k_mod = [&](unsigned m) {
    const int64_t r = static_cast<int64_t>(k_min % m) + static_cast<int64_t>(c) % m;
    return static_cast<unsigned>((r % m + m) % m);
  };
  static const unsigned MODULI[4] = {3, 5, 7, 11};
  if (key.form == Form::FERMAT) {
    if ((k & 1) == 0) return 0;
    const unsigned e[4] = {exponent % 2, exponent % 4, exponent % 6, exponent % 10};
    for (int i = 0; i < 4; ++i) {
      const unsigned m = MODULI[i];
      const unsigned t = (1u << e[i]) % m;
      if ((t * k_mod(m) + 1) % m == 0) return 0;
    }
    return 1;
  }
  const uint64_t r8 = (k * (UINT64_MAX - 1)) & 7;  // (-2k) mod 8
  if (r8 == 2 || r8 == 4) return 0;
  for (const unsigned m : MODULI) {
    const unsigned a = 2 * ((pow2_mod(exponent, m) + m - 1) % m);  // 2 * ((2^p - 1) mod m)
    if ((a * k_mod(m)) % m == m - 1) return 0;
  }
  return 1;
}

int classes_needed_up_to(int last_class, const StageKey& key) {
  int n = 0;
  for (int c = 0; c <= last_class; ++c) n += class_needed(c, key);
  return n;
}
