#include "common/k_bounds.h"

#include <cstdio>
#include <cstdlib>

#include "common/forms.h"
#include "common/run_state.h"

namespace {

/// 2^x as a 64-bit value; 0 for x outside 0..63.
uint64_t pow2(int x) { return (x >= 0 && x <= 63) ? (uint64_t{1} << x) : 0; }

/// The sum whose value is k_min (and k_max + 1) of a double Mersenne bit level (the k terms of
/// the table of forms); false for an unsupported exponent.
bool mm_bound(uint32_t p, int b, uint64_t* sum) {
  const forms::MersenneExponent* m = forms::mersenne(p);
  if (!m) return false;
  uint64_t s = 0;
  for (int t : m->k_terms)
    if (t != 0) s += pow2(b - t);
  *sum = s;
  return true;
}

/// floor(log2 k) for k >= 1.
int floor_log2(uint64_t k) { return 63 - __builtin_clzll(k); }
/// ceil(log2 k) for k >= 1.
int ceil_log2(uint64_t k) { return k == 1 ? 0 : floor_log2(k - 1) + 1; }

bool supported_mm(uint32_t p) { return forms::mersenne(p) != nullptr; }

}  // namespace

int64_t bit_level_of_k_min(Form form, uint32_t exponent, uint64_t k) {
  const int64_t e = exponent;
  if (form == Form::FERMAT) return floor_log2(k) + e;
  const int64_t b = floor_log2(k) + e + 1;
  if (!supported_mm(exponent)) return b;
  // calculate_k_min(b) = 2^f + 2^(f-p) + ... with f = floor(log2 k) <= 63: no wrap.
  return calculate_k_min(Form::MM, exponent, static_cast<int>(b)) > k ? b - 1 : b;
}

int64_t bit_level_of_k_max(Form form, uint32_t exponent, uint64_t k) {
  const int64_t e = exponent;
  const int c = ceil_log2(k);
  if (form == Form::FERMAT) return c + e;
  const int64_t b = c + e + 1;
  if (!supported_mm(exponent)) return b;
  if (c == 64)  // p + 65 is never admitted, but p + 64 may still reach k
    return calculate_k_max(Form::MM, exponent, static_cast<int>(b - 1)) >= k ? b - 1 : b;
  // calculate_k_max(b) = 2^c + 2^(c-p) + ... - 1: no wrap. Below 2^p the correction terms
  // vanish, so a bound k = 2^c lies in the level above.
  return calculate_k_max(Form::MM, exponent, static_cast<int>(b)) < k ? b + 1 : b;
}

uint64_t calculate_k_min(Form form, uint32_t exponent, int bit_min) {
  if (form == Form::FERMAT) {
    const int x = bit_min - static_cast<int>(exponent);
    return x == 64 ? UINT64_MAX : pow2(x);
  }
  uint64_t sum;
  if (!mm_bound(exponent, bit_min, &sum)) {
    std::printf("Bad calculate_k_min call\n");
    std::exit(1);
  }
  return sum;
}

uint64_t calculate_k_max(Form form, uint32_t exponent, int bit_max) {
  if (form == Form::FERMAT) {
    const int x = bit_max - static_cast<int>(exponent);
    return x == 64 ? UINT64_MAX : pow2(x) - 1;
  }
  uint64_t sum;
  if (!mm_bound(exponent, bit_max, &sum)) {
    std::printf("Bad calculate_k_max call\n");
    std::exit(1);
  }
  return sum - 1;
}

uint64_t effective_k_min(Form form, uint32_t exponent, int bit_min, uint64_t k_min_bound) {
  const uint64_t k = calculate_k_min(form, exponent, bit_min);
  return k_min_bound > k ? k_min_bound : k;
}

uint64_t effective_k_max(Form form, uint32_t exponent, int bit_max, uint64_t k_max_bound) {
  const uint64_t k = calculate_k_max(form, exponent, bit_max);
  return (k_max_bound != 0 && k_max_bound < k) ? k_max_bound : k;
}

StageKey stage_key(Form form, uint32_t exponent, int bit_min, int bit_max, uint64_t k_min_bound,
                   uint64_t k_max_bound) {
  StageKey key{form, exponent, bit_min, bit_max, 0, 0};
  key.k_min = effective_k_min(form, exponent, bit_min, k_min_bound);
  key.k_max = effective_k_max(form, exponent, bit_max, k_max_bound);
  return key;
}

StageKey stage_key(const RunState& rs) {
  return stage_key(rs.work.form, rs.work.exponent, rs.stage.bit_min, rs.stage.step_bit_max,
                   rs.work.k_min, rs.work.k_max);
}
