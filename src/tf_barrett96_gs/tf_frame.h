// The frame every trial-factoring kernel shares.
//
// Block b takes bits_per_block consecutive sieve bits (k = k_base + 4620*i for sieve index i):
//   1. count: each thread counts the surviving bits of its bits_per_block/8192 words;
//   2. prefix sum: inclusive, over the 256 counters, in eight levels;
//   3. compact: the positions of the survivors go into one list in dynamic shared memory,
//      thread 255's survivors first, thread 0's last, each word's bits from the top down;
//   4. test: thread t tests list entries t, t + 256, ... with the form test's verdict;
//   5. record: a factor takes an index from the count word (atomic, wraps to 0 after
//      RES_COUNT_LIMIT); indices below RES_MAX_FACTORS store q in their factor's words;
//   6. sample: thread 0 of block 0 computes v = 2^(2^E) mod q of its last candidate (the
//      verdict does not need v; v goes through the verdict's squaring, so the host's check of
//      it checks that) and writes q and v to the sample words (zeros when block 0 has no
//      survivor); the layout is in common/result_buffer.h.
//
// The list holds every survivor of the block: the launcher gives it room for bits_per_block
// 16-bit entries, so it can't be written past its end. The counters are 32-bit, so a block of
// 65536 surviving bits is counted correctly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/constants.h"
#include "common/result_buffer.h"
#include "device/block.h"
#include "device/hd.h"
#include "device/primitives.h"
#include "tf_barrett96_gs/tf_types.h"

namespace factoring {

/// Distance in k between consecutive sieve indices of one class.
constexpr uint64_t CLASS_STEP = ZARN_NUM_CLASSES;

/// The PTX check's build (nvcc -DZARN_PTX_RESIDUES) after the result buffer: a count of plants
/// and room for PTX_PLANTS of eight words (FormTest::test_residue), then at PTX_RESIDUES a count
/// of residues and eight words per candidate.
constexpr unsigned PTX_PLANTS = 16, PTX_RESIDUES = RES_WORDS + 1 + 8 * PTX_PLANTS;

struct FrameShared {
  uint32_t thread_bit_count[ZARN_THREADS_PER_BLOCK];
};

ZARN_HD ZARN_INLINE void store_msw_first(uint32_t* dst, const int192& x) {
  dst[0] = x.d5;
  dst[1] = x.d4;
  dst[2] = x.d3;
  dst[3] = x.d2;
  dst[4] = x.d1;
  dst[5] = x.d0;
}

/// Phases 1-3 for the block's bits: count[255] ends as the number of survivors and list[0 ..
/// count[255] - 1] holds their sieve positions. words is bits_per_block / 8192.
template <class Block>
ZARN_HD ZARN_INLINE void build_list(Block& blk, const uint32_t* block_bits, uint32_t words,
                                    uint32_t* count, uint16_t* list) {
  blk.each_thread([&](unsigned t) {  // 1. count
    uint32_t c = 0;
    for (uint32_t m = 0; m < words; ++m) c += device::popc(block_bits[t * words + m]);
    count[t] = c;
  });
  blk.sync();
  for (unsigned level = 0; level < 8; ++level) {  // 2. inclusive prefix sum
    const unsigned step = 1u << level;
    blk.each_thread([&](unsigned t) {
      if (t & step) count[t] += count[(t - step) | (step - 1)];
    });
    blk.sync();
  }
  blk.each_thread([&](unsigned t) {  // 3. compact
    uint32_t pos = count[ZARN_THREADS_PER_BLOCK - 1] - count[t];
    for (uint32_t m = 0; m < words; ++m) {
      uint32_t word = block_bits[t * words + m];
      while (word) {
        ZARN_PTX_MARK("survivor");
        const int j = device::highest_bit(word);
        list[pos++] = static_cast<uint16_t>(t * 32 * words + 32 * m + uint32_t(j));
        word &= ~(1u << j);
      }
    }
  });
  blk.sync();
}

/// Kernel over the frame with the form tests Form::test(k, exponent, q) (the verdict of every
/// candidate), Form::sample(k, exponent, cut, q, v) (the sample's v) and, for an exponent
/// Form::takes() not, Form::run(k, exponent, cut, q, v, factor) (both).
/// Launch: blocks x 256 threads, at least 2*bits_per_block bytes of dynamic shared memory;
/// bits_per_block a multiple of 8192 up to 65536.
template <class Form>
struct TfFrame {
  using Shared = FrameShared;
  template <class Block>
  ZARN_HD void operator()(Block& blk, uint32_t exponent, uint64_t k_base, const uint32_t* bit_array,
                          uint32_t bits_per_block, uint32_t* res, uint32_t cut) const {
    auto& sh = blk.template shared<FrameShared>();
    uint32_t* count = sh.thread_bit_count;
    uint16_t* list = static_cast<uint16_t*>(blk.dynamic_shared());
    const unsigned b = blk.block_idx();
    const uint32_t words = bits_per_block >> 13;
    const uint32_t* block_bits = bit_array + size_t(b) * (bits_per_block >> 5);

    build_list(blk, block_bits, words, count, list);
    blk.each_thread([&](unsigned t) {  // 4. test, 5. record, 6. sample
      const uint32_t total = count[ZARN_THREADS_PER_BLOCK - 1];
      const uint64_t k_block = k_base +
                               uint64_t(b) * bits_per_block * CLASS_STEP;
      uint64_t k_last = 0;
      auto record = [&](const int192& q) {  // once per factor, not per candidate
        ZARN_PTX_MARK("factor-begin");
        const uint32_t idx = device::atomic_inc(&res[RES_COUNT], RES_COUNT_LIMIT);
        if (idx < RES_MAX_FACTORS) store_msw_first(res + res_factor(idx), q);
        ZARN_PTX_MARK("factor-end");
      };
      if (Form::takes(exponent)) {
        for (uint32_t i = t; i < total; i += ZARN_THREADS_PER_BLOCK) {
          const uint64_t k = k_block + list[i] * CLASS_STEP;
          int192 q;
#if ZARN_PTX_RESIDUES
          // The PTX check's build: after the result buffer its plants (test_residue), then at
          // PTX_RESIDUES a count and per candidate its k (two words) and its final residue (six
          // words), for the check to compare word by word.
          int192 x;
          const bool f = Form::test_residue(k, exponent, q, x, res + RES_WORDS);
          const uint32_t at = PTX_RESIDUES + 1 + 8 * device::atomic_inc(&res[PTX_RESIDUES], 0xffffffffu);
          res[at] = uint32_t(k);
          res[at + 1] = uint32_t(k >> 32);
          store_msw_first(res + at + 2, int192{x.d5, x.d4, x.d3, x.d2, x.d1, x.d0});
          if (f) record(q);
#else
          if (Form::test(k, exponent, q)) record(q);
#endif
          k_last = k;
        }
      } else {  // an exponent outside the kernel's range (direct launches): v for each
        for (uint32_t i = t; i < total; i += ZARN_THREADS_PER_BLOCK) {
          k_last = k_block + list[i] * CLASS_STEP;
          int192 q, v;
          bool factor;
          Form::run(k_last, exponent, cut, q, v, factor);
          if (factor) record(q);
        }
      }
      if (b == 0 && t == 0) {  // once a launch: v of thread 0's last candidate
        int192 q = {0, 0, 0, 0, 0, 0}, v = {0, 0, 0, 0, 0, 0};
        bool factor;
        if (total != 0 && Form::takes(exponent))
          Form::sample(k_last, exponent, cut, q, v);
        else if (total != 0)
          Form::run(k_last, exponent, cut, q, v, factor);
        store_msw_first(res + RES_SAMPLE_Q, q);
        store_msw_first(res + RES_SAMPLE_V, v);
      }
    });
  }
};

}  // namespace factoring
