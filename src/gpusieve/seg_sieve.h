// Segment sieve kernels.
//
// SegSieve fills whole sieve blocks of 65536 bits, one per thread block: bit i of the segment
// is 1 exactly when no sieve prime divides q(i). A thread block builds its block in 8 KB of
// shared memory, where a 1 marks a candidate some prime divides, and writes it out
// complemented. Three phases:
//   1. small primes 13..251: each thread ORs word patterns into its own eight words
//      (this also initialises the whole shared block);
//   2. row primes: every multiple in the block is marked; group A primes mark many bits
//      (row 0 with eight threads per prime), from group B on a prime marks at most two
//      (B) or one (C, D, E) bit, read from packed rows relative to an anchor row;
//   3. output, coalesced: thread t writes words t + 256*j.
// ClrSieve zeroes the tail of a short last segment; AdvanceBitToClear moves every prime's
// bit_to_clear on by one segment.
#pragma once

#include <cstdint>

#include "device/block.h"
#include "device/hd.h"
#include "device/primitives.h"
#include "gpusieve/sieve_layout.h"

namespace gpusieve {

/// The shared memory of a SegSieve block.
struct SegSieveShared {
  uint32_t w[BLOCK_WORDS];
};

/// Sets bit x of the shared block unless it is set already (saves the store for primes that
/// mark many bits).
ZARN_HD ZARN_INLINE void mark_once(uint32_t* sh, uint32_t x) {
  uint32_t* w = sh + (x >> 5);
  const uint32_t bit = 1u << (x & 31);
  if (!(*w & bit)) device::shared_or(w, bit);
}

ZARN_HD ZARN_INLINE void mark(uint32_t* sh, uint32_t x) {
  device::shared_or(sh + (x >> 5), 1u << (x & 31));
}

/// (c - f) mod p for d = c - f with |d| < 2^31, from R = ceil(2^32/p) (groups A, B, C and the
/// small primes): the signed multiply-high quotient is exact or one too small.
ZARN_HD ZARN_INLINE uint32_t offset_ceil(int32_t d, uint32_t p, uint32_t r) {
  const int32_t q = device::mul_hi_signed(d, static_cast<int32_t>(r));
  uint32_t x = static_cast<uint32_t>(d) - static_cast<uint32_t>(q) * p;
  if (x >= p) x -= p;
  return x;
}

/// (c - f) mod p when that is below 65536, from R = floor(2^32/p - 0.5) (groups D, E); any
/// other result (at least 65536) means the prime does not hit the block.
ZARN_HD ZARN_INLINE uint32_t offset_floor(int32_t d, uint32_t p, uint32_t r) {
  const int32_t q = device::mul_hi_signed(d, static_cast<int32_t>(r));
  return static_cast<uint32_t>(d) - static_cast<uint32_t>(q) * p;
}

/// Marks x, x + step, x + 2*step, ... below the block end.
ZARN_HD ZARN_INLINE void mark_run(uint32_t* sh, uint32_t x, uint32_t step) {
  for (; x < BLOCK_BITS; x += step) mark_once(sh, x);
}

/// True when p[] lists the primes 13..251 with r[] = ceil(2^32/p), pattern[] the bits 0, p,
/// 2p, ... below 32 and wrap[] = p*ceil(32/p) - 32.
constexpr bool small_table_ok(const uint32_t (&p)[SMALL_COUNT], const uint32_t (&r)[SMALL_COUNT],
                              const uint32_t (&pattern)[SMALL_COUNT],
                              const uint32_t (&wrap)[SMALL_COUNT]) {
  uint32_t prev = 11;
  for (unsigned i = 0; i < SMALL_COUNT; ++i) {
    for (uint32_t n = prev + 1; n < p[i]; ++n) {  // no prime skipped
      bool composite = false;
      for (uint32_t d = 2; d * d <= n; ++d) composite = composite || n % d == 0;
      if (!composite) return false;
    }
    for (uint32_t d = 2; d * d <= p[i]; ++d)
      if (p[i] % d == 0) return false;
    if (r[i] != 0xffffffffu / p[i] + 1) return false;
    uint32_t bits = 0;
    for (uint32_t x = 0; x < 32; x += p[i]) bits |= 1u << x;
    if (pattern[i] != bits) return false;
    if (wrap[i] != (32 + p[i] - 1) / p[i] * p[i] - 32) return false;
    prev = p[i];
  }
  return prev == 251;
}

struct SegSieve {
  template <class Block>
  ZARN_HD void operator()(Block& blk, uint8_t* bitarray, const uint8_t* pinfo,
                          unsigned rows) const {
    // p, ceil(2^32/p) and the bits 0, p, 2p, ... below 32 of the small primes 13..251.
    static constexpr uint32_t SMALL_P[SMALL_COUNT] = {
        13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,  61,  67,  71,  73,  79,
        83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151, 157, 163, 167,
        173, 179, 181, 191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251};
    static constexpr uint32_t SMALL_R[SMALL_COUNT] = {
        0x13b13b14, 0x0f0f0f10, 0x0d79435f, 0x0b21642d, 0x08d3dcb1, 0x08421085, 0x06eb3e46,
        0x063e7064, 0x05f417d1, 0x0572620b, 0x04d4873f, 0x0456c798, 0x04325c54, 0x03d22636,
        0x039b0ad2, 0x0381c0e1, 0x033d91d3, 0x03159722, 0x02e05c0c, 0x02a3a0fe, 0x0288df0d,
        0x027c4598, 0x02647c6a, 0x02593f6a, 0x0243f6f1, 0x02040811, 0x01f4465a, 0x01de5d6f,
        0x01d77b66, 0x01b7d6c4, 0x01b20365, 0x01a16d40, 0x01920fb5, 0x01886e60, 0x017ad221,
        0x016e1f77, 0x016a13ce, 0x01571ed4, 0x01539095, 0x014cab89, 0x0149539f, 0x013698e0,
        0x0125e228, 0x0120b471, 0x011e2ef4, 0x01194539, 0x0112358f, 0x010fef02, 0x01051980};
    static constexpr uint32_t SMALL_PATTERN[SMALL_COUNT] = {
        0x04002001, 0x00020001, 0x00080001, 0x00800001, 0x20000001, 0x80000001, 1, 1, 1, 1,
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    // (off - 32) mod p for off < 32 is off + SMALL_WRAP, less p when that reaches p.
    static constexpr uint32_t SMALL_WRAP[SMALL_COUNT] = {
        7, 2, 6, 14, 26, 30, 5, 9, 11, 15, 21, 27, 29, 35, 39, 41, 47,
        51, 57, 65, 69, 71, 75, 77, 81, 95, 99, 105, 107, 117, 119, 125, 131, 135,
        141, 147, 149, 159, 161, 165, 167, 179, 191, 195, 197, 201, 207, 209, 219};
    static_assert(small_table_ok(SMALL_P, SMALL_R, SMALL_PATTERN, SMALL_WRAP), "small prime table");

    uint32_t* sh = blk.template shared<SegSieveShared>().w;
    const uint32_t f = BLOCK_BITS * blk.block_idx();  // segment index of the block's first bit
    const uint16_t* small_btc = reinterpret_cast<const uint16_t*>(pinfo);

    // Phase 1: small primes on the thread's 256 bits (shared words 8t..8t+7).
    blk.each_thread([&](unsigned t) {
      const uint32_t s = f + 256 * t;
      uint32_t acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      for (unsigned i = 0; i < SMALL_COUNT; ++i) {
        const uint32_t p = SMALL_P[i], pattern = SMALL_PATTERN[i], wrap = SMALL_WRAP[i];
        const int32_t d = static_cast<int32_t>(small_btc[SMALL_FIRST + i] - s);
        uint32_t off = offset_ceil(d, p, SMALL_R[i]);  // first multiple at or after s
        ZARN_UNROLL
        for (unsigned j = 0; j < 8; ++j) {
          if (off < 32) {
            acc[j] |= pattern << off;
            off += wrap;  // (off - 32) mod p
            if (off >= p) off -= p;
          } else {
            off -= 32;
          }
        }
      }
      ZARN_UNROLL
      for (unsigned j = 0; j < 8; ++j) sh[8 * t + j] = acc[j];
    });
    blk.sync();

    // Phase 2: row primes.
    if (rows > 0) {
      const uint32_t* row = reinterpret_cast<const uint32_t*>(pinfo + PINFO_ROWS_BYTE);
      constexpr unsigned W = THREADS;  // words per array of a row

      // Row 0: eight threads per prime, lane l marks x + l*p, x + (l+8)*p, ...
      blk.each_thread([&](unsigned t) {
        const unsigned lane = t % 8;
        for (unsigned j = 0; j < 8; ++j) {
          const unsigned col = 32 * j + t / 8;
          const uint32_t word = row[col], p = word >> 16;
          const uint32_t x = offset_ceil(static_cast<int32_t>((word & 0xffff) - f), p, row[W + col]);
          mark_run(sh, x + lane * p, 8 * p);
        }
      });
      row += 2 * W;
      unsigned r = 1;

      // Rows 1..24: one prime per thread, three rows per batch.
      for (; r < ROW_B && r < rows; r += 3, row += 3 * 2 * W) {
        blk.each_thread([&](unsigned t) {
          ZARN_UNROLL
          for (unsigned k = 0; k < 3; ++k) {
            const uint32_t* rk = row + k * 2 * W;
            const uint32_t word = rk[t], p = word >> 16;
            mark_run(sh, offset_ceil(static_cast<int32_t>((word & 0xffff) - f), p, rk[W + t]), p);
          }
        });
      }

      device::PerThread<uint32_t> anchor_p, anchor_r;
      if (r < rows) {
        // Row 25 (group B, a prime hits at most twice) and row 26 (first of group C).
        blk.each_thread([&](unsigned t) {
          const uint32_t p = row[2 * W + t];
          const uint32_t x = offset_ceil(static_cast<int32_t>(row[t] - f), p, row[W + t]);
          if (x < BLOCK_BITS) {
            mark(sh, x);
            if (x + p < BLOCK_BITS) mark(sh, x + p);
          }
          const uint32_t* r26 = row + 3 * W;
          const uint32_t p26 = r26[2 * W + t], r26_r = r26[W + t];
          const uint32_t x26 = offset_ceil(static_cast<int32_t>(r26[t] - f), p26, r26_r);
          if (x26 < BLOCK_BITS) mark(sh, x26);
          anchor_p[t] = p26;
          anchor_r[t] = r26_r;
        });
        row += 6 * W;
        r = ROW_C + 1;
      }

      // Rows 27..47: packed group C rows, three per batch; the third becomes the anchor.
      for (; r < ROW_D && r < rows; r += 3, row += 3 * W) {
        blk.each_thread([&](unsigned t) {
          const uint32_t ap = anchor_p[t], ar = anchor_r[t];
          uint32_t p = 0, rr = 0;
          ZARN_UNROLL
          for (unsigned k = 0; k < 3; ++k) {
            const uint32_t word = row[k * W + t];
            p = ap + 2 * ((word >> SHIFT_C) & 0x7f);
            rr = ar - (word >> DR_SHIFT_C);
            const uint32_t x = offset_ceil(static_cast<int32_t>((word & ~MASK_C) - f), p, rr);
            if (x < BLOCK_BITS) mark(sh, x);
          }
          anchor_p[t] = p;
          anchor_r[t] = rr;
        });
      }

      // Groups D (rows 48..316) and E (317..): a full first row, then packed rows in fours.
      sieve_group<SHIFT_D, DR_SHIFT_D, ROW_E>(blk, sh, f, ROW_D, rows, r, row, anchor_p, anchor_r);
      sieve_group<SHIFT_E, DR_SHIFT_E, ROWINFO_CAPACITY>(blk, sh, f, ROW_E, rows, r, row, anchor_p,
                                                         anchor_r);
    }
    blk.sync();

    // Phase 3: write the block out complemented (1 = no sieve prime divides the candidate).
    uint32_t* out = reinterpret_cast<uint32_t*>(bitarray) + BLOCK_WORDS * blk.block_idx();
    blk.each_thread([&](unsigned t) {
      ZARN_UNROLL
      for (unsigned j = 0; j < 8; ++j) out[t + THREADS * j] = ~sh[t + THREADS * j];
    });
  }

 private:
  /// One of groups D and E: the full row `first` (if present) and the packed rows after it up
  /// to row `end` (exclusive), four per batch.
  template <unsigned SHIFT, unsigned DR_SHIFT, unsigned END, class Block>
  ZARN_HD static void sieve_group(Block& blk, uint32_t* sh, uint32_t f, unsigned first,
                                  unsigned rows, unsigned& r, const uint32_t*& row,
                                  device::PerThread<uint32_t>& anchor_p,
                                  device::PerThread<uint32_t>& anchor_r) {
    constexpr unsigned W = THREADS;
    constexpr uint32_t LOW = (1u << SHIFT) - 1;
    if (!(r == first && r < rows)) return;
    blk.each_thread([&](unsigned t) {
      const uint32_t p = row[2 * W + t], rr = row[W + t];
      const uint32_t x = offset_floor(static_cast<int32_t>(row[t] - f), p, rr);
      if (x < BLOCK_BITS) mark(sh, x);
      anchor_p[t] = p;
      anchor_r[t] = rr;
    });
    row += 3 * W;
    for (++r; r < END && r < rows; r += 4, row += 4 * W) {
      blk.each_thread([&](unsigned t) {
        const uint32_t ap = anchor_p[t], ar = anchor_r[t];
        uint32_t p = 0, rr = 0;
        ZARN_UNROLL
        for (unsigned k = 0; k < 4; ++k) {
          const uint32_t word = row[k * W + t];
          p = ap + 2 * ((word >> SHIFT) & 0x7f);
          rr = ar - (word >> DR_SHIFT);
          const uint32_t x = offset_floor(static_cast<int32_t>((word & LOW) - f), p, rr);
          if (x < BLOCK_BITS) mark(sh, x);
        }
        anchor_p[t] = p;
        anchor_r[t] = rr;
      });
    }
  }
};

/// Zeroes indices first .. 32*floor(last/32) - 1 of the bit array (one block; first < last).
struct ClrSieve {
  template <class Block>
  ZARN_HD void operator()(Block& blk, uint32_t* bitarray, int32_t first, int32_t last) const {
    const int32_t lo = first / 32, hi = last / 32;
    blk.each_thread([&](unsigned t) {
      int32_t w = hi - 1 - static_cast<int32_t>(t);
      for (; w > lo; w -= static_cast<int32_t>(THREADS)) bitarray[w] = 0;
      if (w == lo) bitarray[lo] &= (1u << (first % 32)) - 1;
    });
  }
};

/// Moves every bit_to_clear on by `bits` sieve indices (the segment length): c <- (c - bits)
/// mod p. Grid as the setup kernels: rows + 1 blocks.
struct AdvanceBitToClear {
  template <class Block>
  ZARN_HD void operator()(Block& blk, int32_t bits, int32_t* rowinfo, uint8_t* pinfo) const {
    const unsigned b = blk.block_idx();
    blk.each_thread([&](unsigned t) {
      PrimeSlot slot;
      if (!prime_slot(b, t, rowinfo, pinfo, &slot)) return;
      const int32_t p = rowinfo[PAIR_TABLE_WORD + 2 * slot.index];
      int32_t c = static_cast<int32_t>(slot_get(slot)) - bits % p;
      if (c < 0) c += p;
      slot_set(slot, static_cast<uint32_t>(c));
    });
  }
};

}  // namespace gpusieve
