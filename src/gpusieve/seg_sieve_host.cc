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

/// The sieve indices s .. e - 1 a chunk owns and the bit array they live in.
struct Chunk {
  uint32_t* bits;
  uint32_t s, e;

  /// Clears every index x of the chunk with x = c (mod p); recip is one of the reciprocals of
  /// the tables (ceil(2^32/p) or floor(2^32/p - 1/2)), good for a quotient within one or two.
  ZARN_INLINE void clear(uint32_t p, uint32_t recip, uint32_t c) const {
    const int64_t d = int64_t{c} - int64_t{s};
    int64_t y = d - ((d * int64_t{recip}) >> 32) * int64_t{p};
    while (y < 0) y += p;
    while (y >= p) y -= p;
    for (uint32_t x = s + static_cast<uint32_t>(y); x < e; x += p) bits[x >> 5] &= ~(1u << (x & 31));
  }
};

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
    // Small primes and group A: SegSieve itself, one block at a time in this worker's memory.
    void* sh = &blk.shared<SegSieveShared>();
    for (unsigned b = b0; b < b1; ++b) {
      device::HostBlock one(b, blocks, THREADS, sh, nullptr, 0);
      SegSieve{}(one, reinterpret_cast<uint8_t*>(bits), pinfo, min_u(rows, ROW_B));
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
