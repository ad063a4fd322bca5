// Layout of the sieve prime tables, shared by the host code that builds them and the kernels
// that read them.
//
// Prime index 0 is 2. Indices 0..4 (2, 3, 5, 7, 11) are never sieved: the 4620 classes already
// exclude them. Indices 5..53 (13..251) are the small primes, sieved with word patterns.
// Indices 54.. are the row primes, 256 to a row, one per device thread.
//
// pinfo (bytes; little-endian 32-bit words):
//   bytes 0..1023   16-bit bit_to_clear of small prime i at byte 2*i
//   from byte 1024  the rows in order:
//     group A, rows 0..24   2 KB: 256 words p<<16 | bit_to_clear, 256 reciprocals R_c(p)
//     group B, row 25       3 KB: 256 bit_to_clear words, 256 R_c(p), 256 p
//     group C, rows 26..47  first row 3 KB as B, then packed rows of 1 KB
//     group D, rows 48..316 first row 3 KB as B but with R_f(p), then packed rows of 1 KB
//     group E, rows 317..   as D
//   Within group C, D or E of g rows starting at prime index h, column t of the group's row j
//   holds prime index h + t*g + j. A packed word holds the bit_to_clear field in its low bits,
//   above it (p_j - p_a)/2 in 7 bits and above that R(p_a) - R(p_j), relative to the anchor
//   row a of the same column (C: a = 3*floor((j-1)/3); D, E: a = 4*floor((j-1)/4)).
//
// rowinfo (signed 32-bit words): four columns of ROWINFO_CAPACITY entries (byte offset of the
// row in pinfo, prime index of column 0, index stride between columns, mask of the bits that
// are not bit_to_clear), then from word PAIR_TABLE_WORD the pairs {p, step_inverse} of every
// prime index, then the class table of the setup kernels (setup_kernels.h).
//
// R_c(p) = ceil(2^32 / p) and R_f(p) = floor(2^32/p - 0.5) are the reciprocals the device
// reduces with (signed multiply-high).
#pragma once

#include <cstdint>

#include "common/constants.h"
#include "device/hd.h"

namespace gpusieve {

constexpr unsigned THREADS = ZARN_THREADS_PER_BLOCK;  // threads per sieve block, primes per row
constexpr unsigned SMALL_FIRST = 5;      // first small prime index (13)
constexpr unsigned ROW_FIRST = 54;       // first row prime index (257)
constexpr unsigned SMALL_COUNT = ROW_FIRST - SMALL_FIRST;  // 49 small primes

constexpr unsigned ROW_B = 25;  // first row of each group
constexpr unsigned ROW_C = 26;
constexpr unsigned ROW_D = 48;
constexpr unsigned ROW_E = 317;

constexpr uint32_t MASK_A = 0xffff0000u;  // bits of a group A word that hold p
constexpr uint32_t MASK_C = 0xfffc0000u;  // bits of a packed word that are not bit_to_clear
constexpr uint32_t MASK_D = 0xfff00000u;
constexpr uint32_t MASK_E = 0xff000000u;
constexpr unsigned SHIFT_C = 18;  // width of the bit_to_clear field of a packed word
constexpr unsigned SHIFT_D = 20;
constexpr unsigned SHIFT_E = 24;
constexpr unsigned DR_SHIFT_C = 25;  // position of the reciprocal difference
constexpr unsigned DR_SHIFT_D = 27;
constexpr unsigned DR_SHIFT_E = 31;

constexpr unsigned PINFO_ROWS_BYTE = 1024;       // first row in pinfo
constexpr unsigned ROW_A_BYTES = 2 * 4 * THREADS;   // 2 KB
constexpr unsigned ROW_FULL_BYTES = 3 * 4 * THREADS;  // 3 KB
constexpr unsigned ROW_PACKED_BYTES = 4 * THREADS;    // 1 KB

constexpr unsigned ROWINFO_CAPACITY = 4224;                    // rows rowinfo can describe
constexpr unsigned ROWINFO_OFFSET = 0 * ROWINFO_CAPACITY;      // column 0
constexpr unsigned ROWINFO_INDEX = 1 * ROWINFO_CAPACITY;       // column 1
constexpr unsigned ROWINFO_STRIDE = 2 * ROWINFO_CAPACITY;      // column 2
constexpr unsigned ROWINFO_MASK = 3 * ROWINFO_CAPACITY;        // column 3
constexpr unsigned PAIR_TABLE_WORD = 4 * ROWINFO_CAPACITY;     // 16896
constexpr unsigned PAIR_TABLE_BYTE = 4 * PAIR_TABLE_WORD;      // 67584
/// The word of rowinfo (the last of the mask column, never a row's: the tables have at most
/// 4202 rows) that holds the word offset of the class table (setup_kernels.h).
constexpr unsigned CLASS_TABLE_AT = ROWINFO_MASK + ROWINFO_CAPACITY - 1;

/// The largest prime count the tables hold.
constexpr unsigned MAX_PRIMES = ROW_FIRST + ROWINFO_CAPACITY * THREADS;

/// Sieve bits per SegSieve block (the 8 KB of shared memory of a thread block).
constexpr unsigned BLOCK_BITS = 65536;
constexpr unsigned BLOCK_WORDS = BLOCK_BITS / 32;

/// Candidate step between adjacent sieve bits, over the class count.
constexpr uint32_t CLASSES = ZARN_NUM_CLASSES;

static_assert(SMALL_COUNT == 49, "13..251 are 49 primes");
static_assert(PAIR_TABLE_BYTE == 67584, "rowinfo header size");
static_assert(BLOCK_WORDS == 8 * THREADS, "each thread owns eight words of a sieve block");

/// True when a table of this many rows can be sieved: the sieve consumes rows in fixed batches
/// (row 0 alone, then threes up to row 24, rows 25 and 26 together, threes up to row 47, row 48
/// alone, then fours).
constexpr bool row_count_admitted(unsigned rows) {
  if (rows <= 25) return rows == 0 || rows % 3 == 1;
  if (rows == 26) return false;
  if (rows <= 48) return (rows - 26) % 3 == 1;
  if (rows <= 317) return rows % 4 == 1;
  return (rows - 317) % 4 == 1;
}

/// Byte offset in pinfo of row r of a table with this layout (rows are laid out in order, so
/// the position follows from the row number alone).
constexpr unsigned row_byte(unsigned r) {
  unsigned pos = PINFO_ROWS_BYTE;
  pos += (r < ROW_B ? r : ROW_B) * ROW_A_BYTES;
  if (r > ROW_B) pos += ROW_FULL_BYTES;                                   // row 25
  if (r > ROW_C) pos += ROW_FULL_BYTES + ((r < ROW_D ? r : ROW_D) - ROW_C - 1) * ROW_PACKED_BYTES;
  if (r > ROW_D) pos += ROW_FULL_BYTES + ((r < ROW_E ? r : ROW_E) - ROW_D - 1) * ROW_PACKED_BYTES;
  if (r > ROW_E) pos += ROW_FULL_BYTES + (r - ROW_E - 1) * ROW_PACKED_BYTES;
  return pos;
}
static_assert(row_byte(322) == 364544, "82486 primes take 364544 bytes of pinfo");

/// A packed word of group C, D or E (bit_to_clear field SHIFT bits wide, reciprocal difference
/// from bit DR_SHIFT): the prime, from the anchor's prime ap.
template <unsigned SHIFT>
ZARN_HD ZARN_INLINE uint32_t packed_p(uint32_t word, uint32_t ap) {
  return ap + 2 * ((word >> SHIFT) & 0x7f);
}
/// The reciprocal of a packed word's prime, from the anchor's reciprocal ar.
template <unsigned DR_SHIFT>
ZARN_HD ZARN_INLINE uint32_t packed_recip(uint32_t word, uint32_t ar) {
  return ar - (word >> DR_SHIFT);
}

/// One packed word of group C, D or E decoded against its column's anchor (ap, ar): its prime
/// and reciprocal; a word of an anchor row (C: every third row of the group, D, E: every
/// fourth) then becomes the column's anchor. The device sieve and the host sieve both decode
/// the packed rows with it.
template <unsigned SHIFT, unsigned DR_SHIFT>
ZARN_HD ZARN_INLINE void decode_packed(uint32_t word, bool anchor_row, uint32_t& ap, uint32_t& ar,
                                       uint32_t* p, uint32_t* recip) {
  *p = packed_p<SHIFT>(word, ap);
  *recip = packed_recip<DR_SHIFT>(word, ar);
  if (anchor_row) {
    ap = *p;
    ar = *recip;
  }
}

/// The place a setup or advance kernel thread works on: prime index i and its bit_to_clear,
/// either a 16-bit small-prime slot or the low field of a row word (the bits in mask are kept).
struct PrimeSlot {
  uint32_t index;
  uint16_t* small;  // non-null for a small prime
  uint32_t* word;   // non-null for a row prime
  uint32_t mask;
};

/// Thread t of block b of a grid of rows + 1 blocks: block 0 serves the small primes (threads
/// 5..53; every other thread gets no slot), block b >= 1 row b - 1 through rowinfo.
ZARN_HD ZARN_INLINE bool prime_slot(unsigned b, unsigned t, const int32_t* rowinfo, uint8_t* pinfo,
                                    PrimeSlot* slot) {
  if (b == 0) {
    if (t < SMALL_FIRST || t >= ROW_FIRST) return false;
    *slot = PrimeSlot{t, reinterpret_cast<uint16_t*>(pinfo) + t, nullptr, 0};
    return true;
  }
  const unsigned r = b - 1;
  const uint32_t index = static_cast<uint32_t>(rowinfo[ROWINFO_INDEX + r]) +
                         static_cast<uint32_t>(rowinfo[ROWINFO_STRIDE + r]) * t;
  uint32_t* word = reinterpret_cast<uint32_t*>(pinfo + rowinfo[ROWINFO_OFFSET + r]) + t;
  *slot = PrimeSlot{index, nullptr, word, static_cast<uint32_t>(rowinfo[ROWINFO_MASK + r])};
  return true;
}

ZARN_HD ZARN_INLINE uint32_t slot_get(const PrimeSlot& s) {
  return s.small ? *s.small : (*s.word & ~s.mask);
}

ZARN_HD ZARN_INLINE void slot_set(const PrimeSlot& s, uint32_t bit_to_clear) {
  if (s.small)
    *s.small = static_cast<uint16_t>(bit_to_clear);
  else
    *s.word = (*s.word & s.mask) + bit_to_clear;
}

}  // namespace gpusieve
