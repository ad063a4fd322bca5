// The frame of the trial-factoring kernels on the host backend.
//
// Phases 1-3 (count, prefix sum, compaction) are the portable frame's own code, or on the
// vector units one pass that builds the same list (host_survivors.h). The test phase
// runs the whole survivor list of the block through the 64-bit Montgomery power test
// (host_power.h), several candidates in lock step, instead of one 32-bit Montgomery chain per
// entry. Which power decides (v = 2^(2^E) mod q, or its inverse, whose start needs no
// reduction) is the business of the path chosen at start-up, which returns the factors; v
// itself is computed once more for the sample. What reaches the result buffer is what the
// portable frame writes:
//   - every factor takes an index from res[0] (atomic, wraps after 10000); indices 0..9 keep q;
//   - block 0 writes the sample: the entry thread 0 would test last, list position
//     256 * floor((total - 1) / 256), with its q and fully reduced v (zeros for an empty list).
// The Montgomery values are exact for every q the arithmetic holds (odd, 3 <= q < 2^254), so
// the stages below a kernel's range need no separate cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/primitives.h"
#include "tf_barrett96_gs/host_power.h"
#include "tf_barrett96_gs/host_survivors.h"
#include "tf_barrett96_gs/tf_frame.h"
#include "tf_barrett96_gs/tf_types.h"

namespace factoring {

/// Words of one candidate in the host frame's buffers (q < 2^192 for a 64-bit k).
constexpr int HOST_Q_LIMBS = 3;

/// A host-frame value (three 64-bit words) as an int192.
inline int192 int192_of_limbs(const uint64_t* x) {
  return int192{uint32_t(x[0]), uint32_t(x[0] >> 32), uint32_t(x[1]),
                uint32_t(x[1] >> 32), uint32_t(x[2]),  uint32_t(x[2] >> 32)};
}

/// q = 2k(2^P - 1) + 1 = k*2^(P+1) - 2k + 1 in three words, for P + 1 + bits(k) <= 192
/// (make_q_mm with the shift known at compile time). k*2^(P+1) - 2k is even, so the + 1 is
/// the low bit.
template <int P>
inline void host_q_mm(uint64_t k, uint64_t* q) {
  static_assert(P >= 1 && P + 1 < 192, "shift within three words");
  constexpr int W = (P + 1) / 64, B = (P + 1) % 64;
  uint64_t s[3] = {0, 0, 0};
  s[W] = k << B;
  if constexpr (B != 0 && W + 1 < 3) s[W + 1] = k >> (64 - B);
  const uint64_t two_k[3] = {k << 1, k >> 63, 0};
  host_power::sub_words<3>(q, s, two_k);
  q[0] |= 1;
}

/// q = k*2^n + 1 in three words, for n + bits(k) <= 192 (make_q_fermat without the call and
/// the fourth word).
inline void host_q_fermat(uint64_t k, unsigned n, uint64_t* q) {
  const unsigned w = n / 64, b = n % 64;
  q[0] = q[1] = q[2] = 0;
  if (w < 3) q[w] = k << b;
  if (b != 0 && w + 1 < 3) q[w + 1] = k >> (64 - b);
  if (n != 0) {
    q[0] |= 1;
  } else {
    unsigned char c = host_power::addc(0, q[0], 1, q[0]);
    c = host_power::addc(c, q[1], 0, q[1]);
    host_power::addc(c, q[2], 0, q[2]);
  }
}

/// Per-worker buffers of the test phase, kept between blocks.
struct HostFrameBuffers {
  std::vector<uint64_t> q, scratch;
  std::vector<uint32_t> found;
  static HostFrameBuffers& of_this_thread() {
    static thread_local HostFrameBuffers b;
    return b;
  }
};

/// The test phase of a host block over its survivor list: q = 2k(2^P - 1) + 1, a factor of
/// MM_P (IS_FERMAT 0), or q = k*2^n + 1, a factor of F_(n-2) or a smaller Fermat number
/// (IS_FERMAT 1, n = exponent). The path of the power test chosen at start-up decides
/// (host_factor_batch); the sample's v is computed on its own.
template <int IS_FERMAT, int P>
void host_test_list(const uint16_t* list, uint32_t total, uint64_t k_block, uint32_t exponent,
                    bool sample, uint32_t* res) {
  constexpr int L = HOST_Q_LIMBS;
  HostFrameBuffers& buf = HostFrameBuffers::of_this_thread();
  if (buf.q.size() < size_t(total) * L) {
    buf.q.resize(size_t(total) * L);
    buf.scratch.resize(size_t(total) * L);
    buf.found.resize(total);
  }
  uint64_t* q = buf.q.data();
  if (!host_block_q(device::host_vector(), IS_FERMAT != 0, IS_FERMAT ? exponent : unsigned(P + 1), k_block, list,
                    total, q)) {
    for (uint32_t i = 0; i < total; ++i) {
      const uint64_t k = k_block + list[i] * CLASS_STEP;
      uint64_t* qi = q + size_t(i) * L;
      if constexpr (IS_FERMAT != 0)
        host_q_fermat(k, exponent, qi);
      else
        host_q_mm<P>(k, qi);
    }
  }
  const unsigned e = IS_FERMAT ? (exponent >= 2 ? exponent - 2 : 0) : unsigned(P);
  const HostForm form = IS_FERMAT ? HostForm::fermat : HostForm::double_mersenne;
  const size_t factors = host_factor_batch(form, L, q, total, e, buf.scratch.data(), buf.found.data());
  for (size_t f = 0; f < factors; ++f) {
    const uint32_t idx = device::atomic_inc(&res[RES_COUNT], RES_COUNT_LIMIT);
    if (idx < RES_MAX_FACTORS)
      store_msw_first(res + res_factor(idx), int192_of_limbs(q + size_t(buf.found[f]) * L));
  }
  if (sample) {
    const int192 zero = {0, 0, 0, 0, 0, 0};
    const uint32_t last = total == 0 ? 0 : (total - 1) / ZARN_THREADS_PER_BLOCK * ZARN_THREADS_PER_BLOCK;
    uint64_t v[L] = {0, 0, 0};
    if (total != 0) host_pow2pow2(q + size_t(last) * L, L, e, v);
    store_msw_first(res + RES_SAMPLE_Q, total ? int192_of_limbs(q + size_t(last) * L) : zero);
    store_msw_first(res + RES_SAMPLE_V, int192_of_limbs(v));
  }
}

/// The host kernel of a form: the same launch arguments as TfFrame (cut is not needed).
template <int IS_FERMAT, int P>
struct TfHostFrame {
  using Shared = FrameShared;
  template <class Block>
  void operator()(Block& blk, uint32_t exponent, uint64_t k_base, const uint32_t* bit_array,
                  uint32_t bits_per_block, uint32_t* res, uint32_t /*cut*/) const {
    auto& sh = blk.template shared<FrameShared>();
    uint32_t* count = sh.thread_bit_count;
    uint16_t* list = static_cast<uint16_t*>(blk.dynamic_shared());
    const unsigned b = blk.block_idx();
    const uint32_t* block_bits = bit_array + size_t(b) * (bits_per_block >> 5);
    const device::HostVector path = device::host_vector();
    uint32_t total;
    if (path == device::HostVector::portable) {
      build_list(blk, block_bits, bits_per_block >> 13, count, list);
      total = count[ZARN_THREADS_PER_BLOCK - 1];
    } else {
      total = host_survivors(path, block_bits, bits_per_block >> 5, bits_per_block >> 13, list);
    }
    const uint64_t k_block = k_base +
                             uint64_t(b) * bits_per_block * CLASS_STEP;
    host_test_list<IS_FERMAT, P>(list, total, k_block, exponent, b == 0, res);
  }
};

}  // namespace factoring
