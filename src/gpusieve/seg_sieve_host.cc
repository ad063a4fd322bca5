// The host segment sieve (see seg_sieve_host.h). Built only with the host backend; the CUDA
// build launches SegSieve.
#include "gpusieve/seg_sieve_host.h"

#include "device/hd.h"

#if !ZARN_CUDA_BUILD

#include "device/block.h"
#include "device/device.h"
#include "device/launch.h"
#include "gpusieve/seg_sieve.h"
#include "gpusieve/sieve_layout.h"

namespace gpusieve {
namespace {

/// x mod p for |x| < 2^32, from a reciprocal of the tables (ceil(2^32/p) or
/// floor(2^32/p - 1/2)): the quotient is exact within one or two.
ZARN_INLINE uint32_t mod_with(int64_t x, uint32_t p, uint32_t recip) {
  int64_t y = x - ((x * int64_t{recip}) >> 32) * int64_t{p};
  while (y < 0) y += p;
  while (y >= p) y -= p;
  return static_cast<uint32_t>(y);
}

/// The sieve indices s .. e - 1 a chunk owns and the bit array they live in.
struct Chunk {
  uint32_t* bits;
  uint32_t s, e;

  /// Clears every index x of the chunk with x = c (mod p); recip is the table's reciprocal.
  ZARN_INLINE void clear(uint32_t p, uint32_t recip, uint32_t c) const {
    for (uint32_t x = s + mod_with(int64_t{c} - s, p, recip); x < e; x += p) bits[x >> 5] &= ~(1u << (x & 31));
  }
};

/// The small primes as periodic bit strings: prime i's string has a 1 at every multiple of p,
/// held in p + 1 words from word start[i] (the period is p words; the last word repeats the
/// first, so that two neighbouring words can always be read).
struct SmallPatterns {
  static constexpr unsigned WORDS = 6102;  // the sum of p + 1 over 13 .. 251
  uint32_t start[SMALL_COUNT];
  uint32_t w[WORDS];
};

constexpr SmallPatterns make_small_patterns() {
  constexpr SmallPrimeTable SMALL = make_small_prime_table();
  SmallPatterns pat{};
  unsigned pos = 0;
  for (unsigned i = 0; i < SMALL_COUNT; ++i) {
    const uint32_t p = SMALL.p[i];
    pat.start[i] = pos;
    for (uint32_t x = 0; x < 32 * (p + 1); x += p) pat.w[pos + x / 32] |= 1u << (x % 32);
    pos += p + 1;
  }
  return pat;
}

constexpr SmallPatterns SMALL_PATTERNS = make_small_patterns();
static_assert(SMALL_PATTERNS.start[SMALL_COUNT - 1] + 252 == SmallPatterns::WORDS, "patterns fill the table");

/// Sets in sh (one 65536-bit block from sieve index f) the hits of every small prime: each
/// prime's bit string shifted to its first hit, ORed in word by word.
void mark_small(uint32_t* sh, uint32_t f, const uint16_t* small_btc) {
  static constexpr SmallPrimeTable SMALL = make_small_prime_table();
  for (unsigned j = 0; j < BLOCK_WORDS; ++j) sh[j] = 0;
  for (unsigned i = 0; i < SMALL_COUNT; ++i) {
    const uint32_t p = SMALL.p[i];
    const uint32_t o = mod_with(int64_t{small_btc[SMALL_FIRST + i]} - f, p, SMALL.recip[i]);
    const uint32_t skip = o == 0 ? 0 : p - o;  // word 0 of the block is the string from bit skip
    const uint32_t shift = skip % 32;
    const uint32_t* base = SMALL_PATTERNS.w + SMALL_PATTERNS.start[i];
    unsigned k = skip / 32;
    for (unsigned j = 0; j < BLOCK_WORDS;) {
      const unsigned n = p - k < BLOCK_WORDS - j ? p - k : BLOCK_WORDS - j;  // words before the wrap
      const uint32_t* b = base + k;
      uint32_t* out = sh + j;
      for (unsigned u = 0; u < n; ++u)
        out[u] |= static_cast<uint32_t>((uint64_t{b[u + 1]} << 32 | b[u]) >> shift);
      j += n;
      k = 0;
    }
  }
}

/// What a worker keeps while it sieves a chunk: the block being built (1 = hit) and the
/// offset of every group A prime's next hit from the start of that block.
struct ChunkShared {
  uint32_t sh[BLOCK_WORDS];
  uint32_t next[ROW_B * THREADS];
};
static_assert(sizeof(ChunkShared) <= device::HostBlock::STATIC_SHARED_BYTES, "worker memory");

/// Sets in cs.sh, the block from sieve index f, every hit of the group A rows 0 .. rows - 1;
/// the first block of a chunk (first) finds each prime's offset, later ones continue from
/// cs.next.
void mark_group_a(ChunkShared& cs, uint32_t f, bool first, const uint8_t* pinfo, unsigned rows) {
  constexpr unsigned W = THREADS;
  const uint32_t* row = reinterpret_cast<const uint32_t*>(pinfo + PINFO_ROWS_BYTE);
  uint32_t* next = cs.next;
  uint32_t* sh = cs.sh;
  for (unsigned r = 0; r < rows; ++r, row += 2 * W, next += W) {
    for (unsigned t = 0; t < W; ++t) {
      const uint32_t word = row[t], p = word >> 16;
      uint32_t x = first ? mod_with(int64_t{word & 0xffff} - f, p, row[W + t]) : next[t];
      for (; x < BLOCK_BITS; x += p) sh[x >> 5] |= 1u << (x & 31);
      next[t] = x - BLOCK_BITS;
    }
  }
}

/// Row 25: bit_to_clear, reciprocal and prime in three arrays.
void clear_row_b(const Chunk& ch, const uint8_t* pinfo) {
  constexpr unsigned W = THREADS;
  const uint32_t* row = reinterpret_cast<const uint32_t*>(pinfo + row_byte(ROW_B));
  for (unsigned t = 0; t < W; ++t) ch.clear(row[2 * W + t], row[W + t], row[t]);
}

/// Rows first .. end - 1 of group C, D or E: a full first row, then packed rows whose anchor
/// moves on to every STEP-th row of the group.
template <unsigned SHIFT, unsigned DR_SHIFT, unsigned STEP>
void clear_group(const Chunk& ch, const uint8_t* pinfo, unsigned first, unsigned end) {
  if (first >= end) return;
  constexpr unsigned W = THREADS;
  constexpr uint32_t LOW = (1u << SHIFT) - 1;
  const uint32_t* row = reinterpret_cast<const uint32_t*>(pinfo + row_byte(first));
  uint32_t ap[W], ar[W];
  for (unsigned t = 0; t < W; ++t) {
    ap[t] = row[2 * W + t];
    ar[t] = row[W + t];
    ch.clear(ap[t], ar[t], row[t]);
  }
  row += 3 * W;
  for (unsigned j = 1; first + j < end; ++j, row += W) {
    const bool anchor = j % STEP == 0;
    for (unsigned t = 0; t < W; ++t) {
      const uint32_t word = row[t];
      const uint32_t p = packed_p<SHIFT>(word, ap[t]), r = packed_recip<DR_SHIFT>(word, ar[t]);
      ch.clear(p, r, word & LOW);
      if (anchor) {
        ap[t] = p;
        ar[t] = r;
      }
    }
  }
}

unsigned min_u(unsigned a, unsigned b) { return a < b ? a : b; }

/// One chunk of blocks per launch block.
struct SegSieveChunk {
  void operator()(device::HostBlock& blk, uint32_t* bits, const uint8_t* pinfo, unsigned rows,
                  unsigned blocks, unsigned per_chunk) const {
    const unsigned b0 = blk.block_idx() * per_chunk, b1 = min_u(b0 + per_chunk, blocks);
    // Small primes and group A, one block at a time in this worker's memory, written out
    // complemented.
    ChunkShared& cs = blk.shared<ChunkShared>();
    const uint16_t* small_btc = reinterpret_cast<const uint16_t*>(pinfo);
    for (unsigned b = b0; b < b1; ++b) {
      const uint32_t f = b * BLOCK_BITS;
      mark_small(cs.sh, f, small_btc);
      mark_group_a(cs, f, b == b0, pinfo, min_u(rows, ROW_B));
      uint32_t* out = bits + b * BLOCK_WORDS;
      for (unsigned j = 0; j < BLOCK_WORDS; ++j) out[j] = ~cs.sh[j];
    }
    if (rows <= ROW_B) return;
    const Chunk ch{bits, b0 * BLOCK_BITS, b1 * BLOCK_BITS};
    clear_row_b(ch, pinfo);
    clear_group<SHIFT_C, DR_SHIFT_C, 3>(ch, pinfo, ROW_C, min_u(rows, ROW_D));
    clear_group<SHIFT_D, DR_SHIFT_D, 4>(ch, pinfo, ROW_D, min_u(rows, ROW_E));
    clear_group<SHIFT_E, DR_SHIFT_E, 4>(ch, pinfo, ROW_E, rows);
  }
};

unsigned workers() {
  static const unsigned n = [] {
    device::Properties prop;
    device::get_device_properties(&prop, 0);
    return prop.multi_processor_count > 0 ? static_cast<unsigned>(prop.multi_processor_count) : 1u;
  }();
  return n;
}

}  // namespace

void seg_sieve_host(uint32_t* bitarray, const uint8_t* pinfo, unsigned rows, unsigned blocks,
                    unsigned blocks_per_chunk) {
  if (blocks == 0) return;
  unsigned per = blocks_per_chunk;
  if (per == 0) per = (blocks + workers() - 1) / workers();
  const unsigned chunks = (blocks + per - 1) / per;
  device::launch<SegSieveChunk>(device::Grid{chunks, THREADS, 0}, bitarray, pinfo, rows, blocks, per);
  device::synchronize();
}

}  // namespace gpusieve

#endif  // !ZARN_CUDA_BUILD
