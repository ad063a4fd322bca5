// Dispatch of the host power test to a word count and a lane count, and the candidate helpers.
#include "tf_barrett96_gs/host_fast.h"

#include <cstring>

namespace {

using namespace host_fast;

/// Candidates run in lock step per word count. They trade register pressure for the latency
/// of the carry chains; measured on an AMD EPYC (Zen 3), bench/host_fast_bench.cc.
template <int L>
constexpr int lanes_for() {
  return L == 2 ? 4 : L == 3 ? 2 : 2;
}

/// The smallest word count 2..4 whose arithmetic holds q (given in `limbs` words); 0 when none.
int words_for(const uint64_t* q, int limbs) {
  unsigned bits = 0;
  for (int i = limbs - 1; i >= 0; --i)
    if (q[i] != 0) {
      bits = unsigned(64 * i + 64 - __builtin_clzll(q[i]));
      break;
    }
  if (bits < 2 || (q[0] & 1) == 0) return 0;
  for (int L = 2; L <= 4; ++L)
    if (bits <= unsigned(64 * L - 2)) return L;
  return 0;
}

template <int L>
void one_candidate(const uint64_t* q, int limbs, unsigned E, uint64_t* v) {
  const size_t copied = sizeof(uint64_t) * size_t(limbs < L ? limbs : L);
  uint64_t qw[1][L] = {};
  uint64_t vw[1][L];
  std::memcpy(qw[0], q, copied);
  powmod_2_2E<L, 1>(qw, E, vw);
  std::memcpy(v, vw[0], copied);
  for (int i = L; i < limbs; ++i) v[i] = 0;
}

/// Runs the lanes_for<L>() candidates at q together on L words when each fits them; returns
/// false otherwise.
template <int L>
bool lane_group(const uint64_t* q, int limbs, unsigned E, uint64_t* v) {
  constexpr int LANES = lanes_for<L>();
  const size_t copied = sizeof(uint64_t) * size_t(limbs < L ? limbs : L);
  uint64_t qw[LANES][L] = {};
  for (int l = 0; l < LANES; ++l) {
    const int words = words_for(q + size_t(l) * size_t(limbs), limbs);
    if (words == 0 || words > L) return false;
    std::memcpy(qw[l], q + size_t(l) * size_t(limbs), copied);
  }
  uint64_t vw[LANES][L];
  powmod_2_2E<L, LANES>(qw, E, vw);
  for (int l = 0; l < LANES; ++l) {
    uint64_t* out = v + size_t(l) * size_t(limbs);
    std::memcpy(out, vw[l], copied);
    for (int i = L; i < limbs; ++i) out[i] = 0;
  }
  return true;
}

int lanes_at(int L) { return L == 2 ? lanes_for<2>() : L == 3 ? lanes_for<3>() : lanes_for<4>(); }

}  // namespace

void host_pow2pow2(const uint64_t* q, int limbs, unsigned E, uint64_t* v) {
  switch (words_for(q, limbs)) {
    case 2: return one_candidate<2>(q, limbs, E, v);
    case 3: return one_candidate<3>(q, limbs, E, v);
    case 4: return one_candidate<4>(q, limbs, E, v);
    default: ZARN_ASSERT(false); break;  // even, 1, or too wide
  }
  for (int i = 0; i < limbs; ++i) v[i] = 0;
}

void host_pow2pow2_batch(int limbs, const uint64_t* q_limbs, size_t n, unsigned E,
                         uint64_t* v_limbs) {
  const size_t w = size_t(limbs);
  size_t i = 0;
  while (i < n) {
    // the group takes the word count of its widest candidate
    const int first = words_for(q_limbs + i * w, limbs);
    size_t group = first == 0 ? 1 : size_t(lanes_at(first));
    int L = first;
    for (size_t l = 1; l < group && i + l < n && L != 0; ++l) {
      const int words = words_for(q_limbs + (i + l) * w, limbs);
      L = words == 0 ? 0 : words > L ? words : L;
    }
    bool grouped = false;
    if (L != 0 && i + size_t(lanes_at(L)) <= n) {
      group = size_t(lanes_at(L));
      const uint64_t* q = q_limbs + i * w;
      uint64_t* v = v_limbs + i * w;
      grouped = L == 2   ? lane_group<2>(q, limbs, E, v)
                : L == 3 ? lane_group<3>(q, limbs, E, v)
                         : lane_group<4>(q, limbs, E, v);
    }
    if (grouped) {
      i += group;
    } else {
      host_pow2pow2(q_limbs + i * w, limbs, E, v_limbs + i * w);
      ++i;
    }
  }
}

namespace {

/// q = a + 1 for a 4-word a, returns the significant word count.
int finish_q(uint64_t* q) {
  for (int i = 0; i < 4; ++i)
    if (++q[i] != 0) break;
  int w = 4;
  while (w > 1 && q[w - 1] == 0) --w;
  return w;
}

/// q = k * 2^s in 4 words (bits beyond 256 are dropped).
void shifted(uint64_t k, unsigned s, uint64_t* q) {
  for (int i = 0; i < 4; ++i) q[i] = 0;
  const unsigned w = s / 64, b = s % 64;
  if (w < 4) q[w] = k << b;
  if (b != 0 && w + 1 < 4) q[w + 1] = k >> (64 - b);
}

}  // namespace

int make_q_mm(uint64_t k, unsigned p, uint64_t* q) {
  // 2k(2^p - 1) = k*2^(p+1) - 2k
  shifted(k, p + 1, q);
  uint64_t two_k[4] = {k << 1, k >> 63, 0, 0};
  sub_words<4>(q, q, two_k);
  return finish_q(q);
}

int make_q_fermat(uint64_t k, unsigned n, uint64_t* q) {
  shifted(k, n, q);
  return finish_q(q);
}
