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
#include "device/kernel_name.h"
#include "device/primitives.h"
#include "gpusieve/sieve_layout.h"

namespace gpusieve {

/// The shared memory of a SegSieve block.
struct SegSieveShared {
  uint32_t w[BLOCK_WORDS];
};

/// Sets bit x of the shared block; the device skips the write when the bit is set already
/// (group A primes mark many bits, most of them set by smaller primes).
ZARN_HD ZARN_INLINE void mark_once(uint32_t* sh, uint32_t x) {
  device::shared_or_unless_set(sh + (x >> 5), 1u << (x & 31));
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

/// The small primes 13..251 and what the first sieve phase needs of each.
struct SmallPrimeTable {
  uint32_t p[SMALL_COUNT];
  uint32_t recip[SMALL_COUNT];    // ceil(2^32 / p)
  uint32_t pattern[SMALL_COUNT];  // bits 0, p, 2p, ... below 32
  uint32_t back[SMALL_COUNT][8];  // (-32*j) mod p: first hit in word j = (off + back) mod p
};

constexpr SmallPrimeTable make_small_prime_table() {
  SmallPrimeTable tab{};
  unsigned i = 0;
  for (uint32_t n = 13; n < 256; n += 2) {
    bool prime = true;
    for (uint32_t d = 3; d * d <= n; d += 2) prime = prime && n % d != 0;
    if (!prime) continue;
    tab.p[i] = n;
    tab.recip[i] = 0xffffffffu / n + 1;
    for (uint32_t x = 0; x < 32; x += n) tab.pattern[i] |= 1u << x;
    for (uint32_t j = 0; j < 8; ++j) tab.back[i][j] = (n - (32 * j) % n) % n;
    ++i;
  }
  return tab;
}

constexpr SmallPrimeTable SMALL_PRIME_TABLE_CHECK = make_small_prime_table();
static_assert(SMALL_PRIME_TABLE_CHECK.p[SMALL_COUNT - 1] == 251, "49 small primes 13..251");
static_assert(SMALL_PRIME_TABLE_CHECK.recip[0] == 0x13b13b14 && SMALL_PRIME_TABLE_CHECK.recip[1] == 0x0f0f0f10 &&
                  SMALL_PRIME_TABLE_CHECK.recip[SMALL_COUNT - 1] == 0x01051980,
              "ceil(2^32/p) for 13, 17 and 251");
static_assert(SMALL_PRIME_TABLE_CHECK.pattern[0] == 0x04002001 && SMALL_PRIME_TABLE_CHECK.pattern[1] == 0x00020001 &&
                  SMALL_PRIME_TABLE_CHECK.pattern[2] == 0x00080001 && SMALL_PRIME_TABLE_CHECK.pattern[3] == 0x00800001 &&
                  SMALL_PRIME_TABLE_CHECK.pattern[4] == 0x20000001 && SMALL_PRIME_TABLE_CHECK.pattern[5] == 0x80000001 &&
                  SMALL_PRIME_TABLE_CHECK.pattern[6] == 1,
              "word patterns of 13..37");

struct SegSieve {
  using Shared = SegSieveShared;
  template <class Block>
  ZARN_HD void operator()(Block& blk, uint8_t* bitarray, const uint8_t* pinfo,
                          unsigned rows) const {
    uint32_t* sh = blk.template shared<SegSieveShared>().w;
    const uint32_t f = BLOCK_BITS * blk.block_idx();  // segment index of the block's first bit
    mark_small_primes(blk, sh, f, reinterpret_cast<const uint16_t*>(pinfo));
    blk.sync();
    if (rows > 0) {
      const uint32_t* row = reinterpret_cast<const uint32_t*>(pinfo + PINFO_ROWS_BYTE);
      unsigned r = 0;
      device::PerThread<uint32_t> anchor_p, anchor_r;
      mark_group_a(blk, sh, f, rows, r, row);
      mark_row_b_and_first_c(blk, sh, f, rows, r, row, anchor_p, anchor_r);
      mark_group_c(blk, sh, f, rows, r, row, anchor_p, anchor_r);
      sieve_group<SHIFT_D, DR_SHIFT_D, ROW_E>(blk, sh, f, ROW_D, rows, r, row, anchor_p, anchor_r);
      sieve_group<SHIFT_E, DR_SHIFT_E, ROWINFO_CAPACITY>(blk, sh, f, ROW_E, rows, r, row, anchor_p,
                                                         anchor_r);
    }
    blk.sync();
    write_complemented(blk, sh, reinterpret_cast<uint32_t*>(bitarray) + BLOCK_WORDS * blk.block_idx());
  }

 private:
  static constexpr unsigned W = THREADS;  // words per array of a row

  /// Phase 1: the small primes on each thread's 256 bits (shared words 8t..8t+7); this also
  /// initialises the whole shared block.
  template <class Block>
  ZARN_HD static void mark_small_primes(Block& blk, uint32_t* sh, uint32_t f, const uint16_t* small_btc) {
    static constexpr ZARN_CONSTANT_TABLE SmallPrimeTable SMALL = make_small_prime_table();
    blk.each_thread([&](unsigned t) {
      const uint32_t s = f + 256 * t;
      uint32_t acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      for (unsigned i = 0; i < SMALL_COUNT; ++i) {
        const uint32_t p = SMALL.p[i];
        const int32_t d = static_cast<int32_t>(small_btc[SMALL_FIRST + i] - s);
        const uint32_t off = offset_ceil(d, p, SMALL.recip[i]);  // first multiple at or after s
        ZARN_UNROLL
        for (unsigned j = 0; j < 8; ++j) {  // the words are independent of each other
          uint32_t o = off + SMALL.back[i][j];
          o = o >= p ? o - p : o;  // first multiple in word j
          acc[j] |= (SMALL.pattern[i] << (o & 31)) & (0u - (o < 32));  // no branch: hits are random
        }
      }
      ZARN_UNROLL
      for (unsigned j = 0; j < 8; ++j) sh[8 * t + j] = acc[j];
    });
  }

  /// Group A: row 0 with eight threads per prime (lane l marks x + l*p, x + (l+8)*p, ...),
  /// then rows 1..24 with one prime per thread, three rows per batch.
  template <class Block>
  ZARN_HD static void mark_group_a(Block& blk, uint32_t* sh, uint32_t f, unsigned rows, unsigned& r,
                                   const uint32_t*& row) {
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
    r = 1;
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
  }

  /// Row 25 (group B, a prime hits at most twice) and row 26 (the full first row of group C,
  /// each column's first anchor).
  template <class Block>
  ZARN_HD static void mark_row_b_and_first_c(Block& blk, uint32_t* sh, uint32_t f, unsigned rows,
                                             unsigned& r, const uint32_t*& row,
                                             device::PerThread<uint32_t>& anchor_p,
                                             device::PerThread<uint32_t>& anchor_r) {
    if (r >= rows) return;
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

  /// Rows 27..47: packed group C rows, three per batch; the third becomes the anchor.
  template <class Block>
  ZARN_HD static void mark_group_c(Block& blk, uint32_t* sh, uint32_t f, unsigned rows, unsigned& r,
                                   const uint32_t*& row, device::PerThread<uint32_t>& anchor_p,
                                   device::PerThread<uint32_t>& anchor_r) {
    for (; r < ROW_D && r < rows; r += 3, row += 3 * W) {
      blk.each_thread([&](unsigned t) {
        uint32_t ap = anchor_p[t], ar = anchor_r[t];
        ZARN_UNROLL
        for (unsigned k = 0; k < 3; ++k) {
          uint32_t p, rr;
          decode_packed<SHIFT_C, DR_SHIFT_C>(row[k * W + t], k == 2, ap, ar, &p, &rr);
          const uint32_t x = offset_ceil(static_cast<int32_t>((row[k * W + t] & ~MASK_C) - f), p, rr);
          if (x < BLOCK_BITS) mark(sh, x);
        }
        anchor_p[t] = ap;
        anchor_r[t] = ar;
      });
    }
  }

  /// One of groups D and E: the full row `first` (if present) and the packed rows after it up
  /// to row `end` (exclusive), four per batch.
  template <unsigned SHIFT, unsigned DR_SHIFT, unsigned END, class Block>
  ZARN_HD static void sieve_group(Block& blk, uint32_t* sh, uint32_t f, unsigned first,
                                  unsigned rows, unsigned& r, const uint32_t*& row,
                                  device::PerThread<uint32_t>& anchor_p,
                                  device::PerThread<uint32_t>& anchor_r) {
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
        uint32_t ap = anchor_p[t], ar = anchor_r[t];
        ZARN_UNROLL
        for (unsigned k = 0; k < 4; ++k) {
          uint32_t p, rr;
          decode_packed<SHIFT, DR_SHIFT>(row[k * W + t], k == 3, ap, ar, &p, &rr);
          const uint32_t x = offset_floor(static_cast<int32_t>((row[k * W + t] & LOW) - f), p, rr);
          if (x < BLOCK_BITS) mark(sh, x);
        }
        anchor_p[t] = ap;
        anchor_r[t] = ar;
      });
    }
  }

  /// Phase 3: the block written out complemented (1 = no sieve prime divides the candidate),
  /// coalesced: thread t writes words t + 256*j.
  template <class Block>
  ZARN_HD static void write_complemented(Block& blk, const uint32_t* sh, uint32_t* out) {
    blk.each_thread([&](unsigned t) {
      ZARN_UNROLL
      for (unsigned j = 0; j < 8; ++j) out[t + THREADS * j] = ~sh[t + THREADS * j];
    });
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

ZARN_KERNEL_NAME(gpusieve::SegSieve, "SegSieve");
ZARN_KERNEL_NAME(gpusieve::ClrSieve, "ClrSieve");
ZARN_KERNEL_NAME(gpusieve::AdvanceBitToClear, "AdvanceBitToClear");
