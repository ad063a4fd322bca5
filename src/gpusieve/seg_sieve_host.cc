// The host segment sieve (see seg_sieve_host.h). Built only with the host backend; the CUDA
// build and its emulation launch SegSieve.
#include "gpusieve/seg_sieve_host.h"

#include "device/hd.h"

#if !ZARN_GPU_KERNELS

#include <cstring>
#include <vector>

#if defined(__x86_64__) && !defined(__CUDACC__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZARN_SEG_SIEVE_X86 1
#else
#define ZARN_SEG_SIEVE_X86 0
#endif

#include "device/block.h"
#include "device/device.h"
#include "device/host_vector.h"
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

/// Words of a block the small primes are ORed into at a time, in registers: STRIP in the
/// portable code (eight SSE2 registers), WIDE_STRIP on the vector units (eight AVX2 or four
/// AVX-512 registers).
constexpr unsigned STRIP = 32;
constexpr unsigned WIDE_STRIP = 64;

/// Four words of a block as one SSE2 register (the compiler's vector extension: plain ORs,
/// unaligned loads and stores through memcpy).
typedef uint32_t Words4 __attribute__((vector_size(16)));

ZARN_INLINE Words4 load4(const uint32_t* p) {
  Words4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
ZARN_INLINE void store4(uint32_t* p, Words4 v) { std::memcpy(p, &v, sizeof v); }

/// The small primes' hits as word strings phased to the segment: string i has period p_i
/// words, and its word j (j mod p_i) holds the hits of prime i in sieve word j of the segment.
/// Each string is stored with WIDE_STRIP words more than its period (its first words repeated),
/// so that a strip can be read from any start below the period without a wrap.
/// Built once per segment from the bit_to_clear values; the workers only read it.
struct SmallStrings {
  uint32_t period[SMALL_COUNT];  // p_i
  uint32_t step[SMALL_COUNT];    // STRIP mod p_i: the move of the start from one strip to the next
  uint32_t wide_step[SMALL_COUNT];  // WIDE_STRIP mod p_i
  uint32_t start[SMALL_COUNT];   // first word of string i in w
  std::vector<uint32_t> w;

  explicit SmallStrings(const uint16_t* small_btc) {
    static constexpr SmallPrimeTable SMALL = make_small_prime_table();
    size_t words = 0;
    for (unsigned i = 0; i < SMALL_COUNT; ++i) words += SMALL.p[i] + WIDE_STRIP;
    w.assign(words, 0);
    uint32_t pos = 0;
    for (unsigned i = 0; i < SMALL_COUNT; ++i) {
      const uint32_t p = SMALL.p[i];
      period[i] = p;
      step[i] = STRIP % p;
      wide_step[i] = WIDE_STRIP % p;
      start[i] = pos;
      uint32_t* s = w.data() + pos;
      for (uint32_t x = small_btc[SMALL_FIRST + i] % p; x < 32 * (p + WIDE_STRIP); x += p) s[x >> 5] |= 1u << (x & 31);
      pos += p + WIDE_STRIP;
    }
  }

  /// The start in string i of sieve word `word` of the segment.
  uint32_t phase(unsigned i, uint32_t word) const { return word % period[i]; }
};

/// Writes to out (one 65536-bit block) the complement of every small prime's hits: strip by
/// strip, the strings ORed together in registers. pos holds each string's start for the
/// block's first word and is moved on to the next block's.
void mark_small(uint32_t* out, uint32_t* pos, const SmallStrings& ss) {
  constexpr unsigned V = STRIP / 4;
  const uint32_t* w = ss.w.data();
  for (unsigned j = 0; j < BLOCK_WORDS; j += STRIP) {
    Words4 acc[V] = {};
    for (unsigned i = 0; i < SMALL_COUNT; ++i) {
      const uint32_t* src = w + ss.start[i] + pos[i];
      for (unsigned v = 0; v < V; ++v) acc[v] |= load4(src + 4 * v);
      const uint32_t next = pos[i] + ss.step[i];
      pos[i] = next >= ss.period[i] ? next - ss.period[i] : next;
    }
    for (unsigned v = 0; v < V; ++v) store4(out + j + 4 * v, ~acc[v]);
  }
}

/// mark_small on one of the vector paths.
using MarkSmall = void (*)(uint32_t* out, uint32_t* pos, const SmallStrings& ss);

#if ZARN_SEG_SIEVE_X86
/// Moves string i's start on by a wide strip.
ZARN_INLINE void next_wide(uint32_t* pos, const SmallStrings& ss, unsigned i) {
  const uint32_t next = pos[i] + ss.wide_step[i];
  pos[i] = next >= ss.period[i] ? next - ss.period[i] : next;
}

__attribute__((target("avx2"))) void mark_small_avx2(uint32_t* out, uint32_t* pos, const SmallStrings& ss) {
  constexpr unsigned V = WIDE_STRIP / 8;
  const uint32_t* w = ss.w.data();
  for (unsigned j = 0; j < BLOCK_WORDS; j += WIDE_STRIP) {
    __m256i acc[V];
    for (unsigned v = 0; v < V; ++v) acc[v] = _mm256_setzero_si256();
    for (unsigned i = 0; i < SMALL_COUNT; ++i) {
      const __m256i* src = reinterpret_cast<const __m256i*>(w + ss.start[i] + pos[i]);
      for (unsigned v = 0; v < V; ++v) acc[v] = _mm256_or_si256(acc[v], _mm256_loadu_si256(src + v));
      next_wide(pos, ss, i);
    }
    const __m256i ones = _mm256_set1_epi32(-1);
    for (unsigned v = 0; v < V; ++v)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j) + v, _mm256_xor_si256(acc[v], ones));
  }
}

__attribute__((target("avx512f"))) void mark_small_avx512(uint32_t* out, uint32_t* pos,
                                                          const SmallStrings& ss) {
  constexpr unsigned V = WIDE_STRIP / 16;
  const uint32_t* w = ss.w.data();
  for (unsigned j = 0; j < BLOCK_WORDS; j += WIDE_STRIP) {
    __m512i acc[V];
    for (unsigned v = 0; v < V; ++v) acc[v] = _mm512_setzero_si512();
    for (unsigned i = 0; i < SMALL_COUNT; ++i) {
      const uint32_t* src = w + ss.start[i] + pos[i];
      for (unsigned v = 0; v < V; ++v) acc[v] = _mm512_or_si512(acc[v], _mm512_loadu_si512(src + 16 * v));
      next_wide(pos, ss, i);
    }
    for (unsigned v = 0; v < V; ++v)
      _mm512_storeu_si512(out + j + 16 * v, _mm512_ternarylogic_epi32(acc[v], acc[v], acc[v], 0x55));  // ~acc
  }
}
#endif

/// The small primes' marking on the chosen path.
MarkSmall mark_small_for(device::HostVector path) {
#if ZARN_SEG_SIEVE_X86
  if (path == device::HostVector::avx512) return &mark_small_avx512;
  if (path == device::HostVector::avx2) return &mark_small_avx2;
#else
  (void)path;
#endif
  return &mark_small;
}

/// The mask that clears bit x of its word: ~(1 << (x mod 32)), as one rotation of ~1.
ZARN_INLINE uint32_t clear_mask(uint32_t x) {
  const uint32_t s = x & 31;
  return (0xfffffffeu << s) | (0xfffffffeu >> ((32 - s) & 31));
}

/// Clears bit x of a bit array.
ZARN_INLINE void clear_bit(uint32_t* w, uint32_t x) { w[x >> 5] &= clear_mask(x); }

/// Clears bits x, x + p, ... below len of a window (four a loop while they last); returns the
/// offset of the next hit from the start of the window that follows.
ZARN_INLINE uint32_t clear_hits(uint32_t* w, uint32_t x, uint32_t p, uint32_t len) {
  if (len > 3 * p)
    for (const uint32_t end = len - 3 * p; x < end; x += 4 * p) {
      clear_bit(w, x);
      clear_bit(w, x + p);
      clear_bit(w, x + 2 * p);
      clear_bit(w, x + 3 * p);
    }
  for (; x < len; x += p) clear_bit(w, x);
  return x - len;
}

/// What a worker keeps while it sieves a chunk: the offset of every group A prime's next hit
/// from the start of the block being built, and each small prime string's start.
struct ChunkShared {
  uint32_t next[ROW_B * THREADS];
  uint32_t small_pos[SMALL_COUNT];
};
static_assert(sizeof(ChunkShared) <= device::HostBlock::STATIC_SHARED_BYTES, "worker memory");

/// Clears in out, the `len` bits from sieve index f (whole blocks, a window), every hit of the
/// group A rows 0 .. rows - 1; the first window of a chunk (first) finds each prime's offset,
/// later ones continue from cs.next.
void mark_group_a(uint32_t* out, ChunkShared& cs, uint32_t f, uint32_t len, bool first,
                  const uint8_t* pinfo, unsigned rows) {
  constexpr unsigned W = THREADS;
  const uint32_t* row = reinterpret_cast<const uint32_t*>(pinfo + PINFO_ROWS_BYTE);
  uint32_t* next = cs.next;
  for (unsigned r = 0; r < rows; ++r, row += 2 * W, next += W) {
    for (unsigned t = 0; t < W; ++t) {
      const uint32_t word = row[t], p = word >> 16;
      const uint32_t x = first ? mod_with(int64_t{word & 0xffff} - f, p, row[W + t]) : next[t];
      next[t] = clear_hits(out, x, p, len);
    }
  }
}

/// Calls f(p, recip, bit_to_clear) for every prime of rows first .. end - 1 of group C, D or E:
/// a full first row, then packed rows whose anchor moves on to every STEP-th row of the group
/// (columns t0 .. t1 - 1 only: each column is a chain of its own).
template <unsigned SHIFT, unsigned DR_SHIFT, unsigned STEP, class F>
ZARN_INLINE void each_group_prime(const uint8_t* pinfo, unsigned first, unsigned end, F& f,
                                  unsigned t0 = 0, unsigned t1 = THREADS) {
  if (first >= end) return;
  constexpr unsigned W = THREADS;
  constexpr uint32_t LOW = (1u << SHIFT) - 1;
  const uint32_t* row = reinterpret_cast<const uint32_t*>(pinfo + row_byte(first));
  uint32_t ap[W], ar[W];
  for (unsigned t = t0; t < t1; ++t) {
    ap[t] = row[2 * W + t];
    ar[t] = row[W + t];
    f(ap[t], ar[t], row[t]);
  }
  row += 3 * W;
  for (unsigned j = 1; first + j < end; ++j, row += W) {
    const bool anchor = j % STEP == 0;
    for (unsigned t = t0; t < t1; ++t) {
      uint32_t p, r;
      decode_packed<SHIFT, DR_SHIFT>(row[t], anchor, ap[t], ar[t], &p, &r);
      f(p, r, row[t] & LOW);
    }
  }
}

unsigned min_u(unsigned a, unsigned b) { return a < b ? a : b; }

/// Calls f(p, recip, bit_to_clear) for every prime of rows ROW_B .. rows - 1, always in the same
/// order: row 25 (bit_to_clear, reciprocal and prime in three arrays), then groups C, D and E.
template <class F>
ZARN_INLINE void each_late_prime(const uint8_t* pinfo, unsigned rows, F&& f, unsigned t0 = 0,
                                 unsigned t1 = THREADS) {
  if (rows <= ROW_B) return;
  constexpr unsigned W = THREADS;
  const uint32_t* row = reinterpret_cast<const uint32_t*>(pinfo + row_byte(ROW_B));
  for (unsigned t = t0; t < t1; ++t) f(row[2 * W + t], row[W + t], row[t]);
  each_group_prime<SHIFT_C, DR_SHIFT_C, 3>(pinfo, ROW_C, min_u(rows, ROW_D), f, t0, t1);
  each_group_prime<SHIFT_D, DR_SHIFT_D, 4>(pinfo, ROW_D, min_u(rows, ROW_E), f, t0, t1);
  each_group_prime<SHIFT_E, DR_SHIFT_E, 4>(pinfo, ROW_E, rows, f, t0, t1);
}

/// Blocks group A marks at a time (64 KB of bits, well inside the second-level cache): fewer
/// visits of each group A prime pay more than the first-level cache the window leaves.
constexpr unsigned WINDOW_BLOCKS = 8;

/// Blocks the primes of rows B..E below LATE_P_MAX clear at a time (512 KB of bits, inside
/// the second-level cache, where their hits land instead of the shared last-level cache;
/// measured on an AMD EPYC, family 26: the sieve of MM31 at 70 bits on one worker takes 0.8 of
/// the time it took with late windows of 128 KB, a whole segment on all workers 0.75 to 0.96;
/// 1 MB is slower at the larger tables).
constexpr unsigned LATE_WINDOW_BLOCKS = 64;
constexpr unsigned LATE_WINDOW_SHIFT = 22;
static_assert(LATE_WINDOW_BLOCKS * BLOCK_BITS == 1u << LATE_WINDOW_SHIFT, "late window bits");
/// The late-window primes: those below a late window's length. A larger one hits a late
/// window at most once, and listing its hits costs less than visiting it per late window.
/// The largest tables hold more primes below it (289493 of rows B..E) than fit LATE_CAPACITY:
/// those beyond it are sieved with the larger ones.
constexpr uint32_t LATE_P_MAX = 1u << LATE_WINDOW_SHIFT;

/// Blocks of a chunk whose hits of the rows B..E primes above LATE_P_MAX are listed at a time
/// (8 late windows, 2^25 bits: a chunk of a 2^27-bit segment on four workers or more is one
/// span; on fewer the lists stay a few MB long).
constexpr unsigned SPAN_BLOCKS = 8 * LATE_WINDOW_BLOCKS;

/// A prime of rows B..E below LATE_P_MAX and the offset of its next hit from the start of the
/// late window being cleared.
struct LatePrime {
  uint32_t p, next;
};

/// The worker memory for the late-window primes (each worker thread's own; a GPU's shared memory
/// could not hold it, so it is no launch's dynamic shared memory); a table with more such
/// primes than fit sieves the rest with the primes above LATE_P_MAX.
constexpr size_t LATE_BYTES = size_t{1} << 20;
constexpr uint32_t LATE_CAPACITY = LATE_BYTES / sizeof(LatePrime);

/// True when a prime of rows B..E joins the late-window primes, `kept` of which come before
/// it in the order of each_late_prime.
ZARN_INLINE bool keeps_late(uint32_t p, uint32_t kept) { return p < LATE_P_MAX && kept < LATE_CAPACITY; }

/// One chunk of blocks per launch block.
struct SegSieveChunk {
  using Shared = ChunkShared;
  void operator()(device::HostBlock& blk, uint32_t* bits, const uint8_t* pinfo, unsigned rows,
                  unsigned blocks, unsigned per_chunk, const SmallStrings* ss, MarkSmall mark) const {
    const unsigned b0 = blk.block_idx() * per_chunk, b1 = min_u(b0 + per_chunk, blocks);
    const uint32_t s = b0 * BLOCK_BITS;
    ChunkShared& cs = blk.shared<ChunkShared>();
    static thread_local std::vector<LatePrime> late_primes;
    if (rows > ROW_B && late_primes.size() < LATE_CAPACITY) late_primes.resize(LATE_CAPACITY);
    LatePrime* late = late_primes.data();
    uint32_t n_late = 0;
    // The hits of the other primes of rows B..E in a span, by late window (offsets from the
    // span's start).
    static thread_local std::vector<std::vector<uint32_t>> far;
    for (unsigned i = 0; i < SMALL_COUNT; ++i) cs.small_pos[i] = ss->phase(i, b0 * BLOCK_WORDS);
    for (unsigned sb = b0; sb < b1; sb += SPAN_BLOCKS) {
      const unsigned se = min_u(sb + SPAN_BLOCKS, b1);
      const uint32_t span_s = sb * BLOCK_BITS, span_len = (se - sb) * BLOCK_BITS;
      uint32_t* span_bits = bits + sb * BLOCK_WORDS;
      // lists the span's hits of a prime above LATE_P_MAX by late window
      const auto list_far = [&](uint32_t p, uint32_t r, uint32_t c) {
        for (uint32_t x = mod_with(int64_t{c} - span_s, p, r); x < span_len; x += p)
          far[x >> LATE_WINDOW_SHIFT].push_back(x);
      };
      if (rows > ROW_B) {
        const unsigned windows = (se - sb + LATE_WINDOW_BLOCKS - 1) / LATE_WINDOW_BLOCKS;
        if (far.size() < windows) far.resize(windows);
        for (unsigned w = 0; w < windows; ++w) far[w].clear();
        uint32_t kept = 0;
        if (sb != b0)  // the chunk's first late window lists the first span's
          each_late_prime(pinfo, rows, [&](uint32_t p, uint32_t r, uint32_t c) {
            if (keeps_late(p, kept))
              ++kept;
            else
              list_far(p, r, c);
          });
      }
      // Late window by late window: small primes and group A, then the rows B..E primes below
      // LATE_P_MAX and the hits of the others while the late window is in the second-level
      // cache.
      for (unsigned lb = sb; lb < se; lb += LATE_WINDOW_BLOCKS) {
        const unsigned le = min_u(lb + LATE_WINDOW_BLOCKS, se);
        // Small primes and group A, a window of a few blocks at a time while it is in the
        // first-level cache: the small primes block by block, then group A over the window
        // (each group A prime's offset is read and kept once per window, not per block).
        for (unsigned b = lb; b < le; b += WINDOW_BLOCKS) {
          const unsigned n = min_u(WINDOW_BLOCKS, le - b);
          uint32_t* out = bits + b * BLOCK_WORDS;
          for (unsigned k = 0; k < n; ++k) mark(out + k * BLOCK_WORDS, cs.small_pos, *ss);
          mark_group_a(out, cs, b * BLOCK_BITS, n * BLOCK_BITS, b == b0, pinfo, min_u(rows, ROW_B));
        }
        if (rows <= ROW_B) continue;
        uint32_t* out = bits + lb * BLOCK_WORDS;
        const uint32_t len = (le - lb) * BLOCK_BITS;
        if (lb == b0) {
          // The chunk's first late window finds each prime's offset and lists the primes it
          // keeps; it also lists the first span's hits of the others (later spans list theirs
          // before their first late window).
          each_late_prime(pinfo, rows, [&](uint32_t p, uint32_t r, uint32_t c) {
            if (!keeps_late(p, n_late)) {
              list_far(p, r, c);
              return;
            }
            late[n_late++] = LatePrime{p, clear_hits(out, mod_with(int64_t{c} - s, p, r), p, len)};
          });
        } else {
          for (uint32_t k = 0; k < n_late; ++k)
            late[k].next = clear_hits(out, late[k].next, late[k].p, len);
        }
        for (const uint32_t x : far[(lb - sb) / LATE_WINDOW_BLOCKS]) clear_bit(span_bits, x);
      }
    }
  }
};

/// A short segment's rows B..E split by columns over the workers instead of by blocks (a chunk
/// visits every such prime, so few chunks would leave most workers idle): every prime's hits
/// in the segment's len bits, cleared with atomic ANDs (another worker clears in the same words).
constexpr unsigned SPLIT_ROWS = 128;

struct SegSieveLateColumns {
  void operator()(device::HostBlock& blk, uint32_t* bits, const uint8_t* pinfo, unsigned rows,
                  uint32_t len, unsigned parts) const {
    const unsigned b = blk.block_idx();
    each_late_prime(
        pinfo, rows,
        [&](uint32_t p, uint32_t r, uint32_t c) {
          for (uint32_t x = mod_with(int64_t{c}, p, r); x < len; x += p)
            __atomic_fetch_and(bits + (x >> 5), ~(1u << (x & 31)), __ATOMIC_RELAXED);
        },
        THREADS * b / parts, THREADS * (b + 1) / parts);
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

/// The chunks of this thread's segments while a SegSieveChunks lives (0: chosen by the workers).
thread_local unsigned t_chunks = 0;

SegSieveChunks::SegSieveChunks(unsigned chunks) : saved_(t_chunks) { t_chunks = chunks; }
SegSieveChunks::~SegSieveChunks() { t_chunks = saved_; }

void seg_sieve_host(uint32_t* bitarray, const uint8_t* pinfo, unsigned rows, unsigned blocks,
                    unsigned blocks_per_chunk) {
  if (blocks == 0) return;
  if (blocks_per_chunk == 0 && t_chunks != 0) blocks_per_chunk = (blocks + t_chunks - 1) / t_chunks;
  unsigned per = blocks_per_chunk;
  if (per == 0) per = (blocks + workers() - 1) / workers();
  const unsigned chunks = (blocks + per - 1) / per;
  const SmallStrings ss(reinterpret_cast<const uint16_t*>(pinfo));
  // A segment of fewer blocks than twice the workers (and chunked by the workers' count) with
  // more than SPLIT_ROWS rows: the rows B..E over all workers by columns, after the chunks'
  // small primes and group A (with fewer rows the second launch costs more than it saves).
  const bool split = blocks_per_chunk == 0 && rows > SPLIT_ROWS && workers() > 1 && blocks < 2 * workers();
  device::launch<SegSieveChunk>(device::Grid{chunks, THREADS, 0}, bitarray, pinfo, split ? ROW_B : rows,
                                blocks, per, &ss, mark_small_for(device::host_vector()));
  if (split) {
    device::synchronize();
    const unsigned parts = workers();
    device::launch<SegSieveLateColumns>(device::Grid{parts, THREADS, 0}, bitarray, pinfo, rows,
                                        blocks * BLOCK_BITS, parts);
  }
}

}  // namespace gpusieve

#endif  // !ZARN_GPU_KERNELS
