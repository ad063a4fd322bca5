// The host frame's compaction on the vector units (see host_survivors.h).
//
// AVX-512: 16 words at a time have their bits reversed (GFNI within each byte, a byte shuffle
// within each word), so that the reversed word's bit i says whether position 32m + 31 - i
// survives; vpcompressw then packs the lanes of a vector holding 32m + 31 .. 32m + 0 under that
// mask, and a whole 32-lane store writes them. AVX2: byte by byte from the highest, a table of
// each byte value's set bits from the highest down, widened to 16 bits and offset.
//
// The q of eight candidates at a time (AVX-512): k from the list, the shifted k and, for a double
// Mersenne q, 2k subtracted with the borrows as masks, then the three words of the eight
// interleaved into the frame's layout (q of candidate i at words 3i .. 3i + 2) by permutations.
#include "tf_barrett96_gs/host_survivors.h"

#include <array>

#include "device/hd.h"

#if defined(__x86_64__) && !defined(__CUDACC__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZARN_HOST_SURVIVORS_X86 1
#else
#define ZARN_HOST_SURVIVORS_X86 0
#endif

namespace tf {
namespace {

/// The word taken j-th: runs of `per` words from the last run down, each run's words upwards.
inline uint32_t word_at(uint32_t j, uint32_t n, uint32_t per) {
  return n - per - j / per * per + j % per;
}

uint32_t survivors_portable(const uint32_t* words, uint32_t n, uint32_t per, uint16_t* list) {
  uint32_t pos = 0;
  for (uint32_t j = 0; j < n; ++j) {
    const uint32_t m = word_at(j, n, per);
    uint32_t word = words[m];
    while (word) {
      const int b = 31 - __builtin_clz(word);
      list[pos++] = static_cast<uint16_t>(32 * m + uint32_t(b));
      word &= ~(1u << b);
    }
  }
  return pos;
}

#if ZARN_HOST_SURVIVORS_X86

// GCC 12 takes the undefined vectors inside some AVX-512 intrinsics, inlined into a function
// of another target, for uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

/// For each byte value, its set bits from the highest down (then zeros).
constexpr std::array<std::array<uint8_t, 8>, 256> make_byte_bits() {
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned c = 0;
    for (int j = 7; j >= 0; --j)
      if (b >> j & 1) t[b][c++] = static_cast<uint8_t>(j);
  }
  return t;
}
alignas(64) constexpr std::array<std::array<uint8_t, 8>, 256> BYTE_BITS = make_byte_bits();

__attribute__((target("avx2,popcnt"))) uint32_t survivors_avx2(const uint32_t* words, uint32_t n,
                                                               uint32_t per, uint16_t* list) {
  uint32_t pos = 0;
  for (uint32_t j = 0; j < n; ++j) {
    const uint32_t m = word_at(j, n, per);
    const uint32_t word = words[m];
    if (word == 0) continue;
    for (int i = 3; i >= 0; --i) {
      const uint32_t b = word >> (8 * i) & 0xff;
      const __m128i bits = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(BYTE_BITS[b].data()));
      const __m128i at = _mm_add_epi16(_mm_cvtepu8_epi16(bits), _mm_set1_epi16(short(32 * m + 8 * i)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(list + pos), at);
      pos += uint32_t(__builtin_popcount(b));
    }
  }
  return pos;
}

/// Words reversed per load: runs of up to 16 words lie within one load.
constexpr uint32_t LOAD_WORDS = 16;

__attribute__((target("avx512f,avx512bw,avx512vbmi2,gfni,popcnt"))) uint32_t survivors_avx512(
    const uint32_t* words, uint32_t n, uint32_t per, uint16_t* list) {
  // lane i: 31 - i
  const __m512i down = _mm512_set_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                        19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
  const __m512i reverse_bits = _mm512_set1_epi64(0x8040201008040201ll);
  const __m512i reverse_bytes = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
  alignas(64) uint32_t rev[LOAD_WORDS];
  uint32_t pos = 0;
  for (uint32_t j0 = 0; j0 < n; j0 += LOAD_WORDS) {
    // the load holding the words taken j0 .. j0 + 15: whole runs, the last load first
    const uint32_t m0 = n - LOAD_WORDS - j0;
    const __m512i v = _mm512_gf2p8affine_epi64_epi8(_mm512_loadu_si512(words + m0), reverse_bits, 0);
    _mm512_store_si512(rev, _mm512_shuffle_epi8(v, reverse_bytes));
    for (uint32_t j = 0; j < LOAD_WORDS; ++j) {
      const uint32_t i = word_at(j, LOAD_WORDS, per), r = rev[i];
      const __m512i at = _mm512_add_epi16(down, _mm512_set1_epi16(short(32 * (m0 + i))));
      _mm512_storeu_si512(list + pos, _mm512_maskz_compress_epi16(__mmask32(r), at));
      pos += uint32_t(__builtin_popcount(r));
    }
  }
  return pos;
}

/// Lanes of (a, b) and then of c that make the three output vectors of the interleave: lane l
/// of output j is word (8j + l) % 3 of candidate (8j + l) / 3.
struct Interleave {
  alignas(64) int64_t ab[3][8];
  alignas(64) int64_t c[3][8];
  __mmask8 from_c[3];
};
constexpr Interleave make_interleave() {
  Interleave t{};
  for (int j = 0; j < 3; ++j)
    for (int l = 0; l < 8; ++l) {
      const int at = 8 * j + l, cand = at / 3, word = at % 3;
      t.ab[j][l] = word == 0 ? cand : word == 1 ? 8 + cand : 0;
      t.c[j][l] = cand;
      if (word == 2) t.from_c[j] = __mmask8(t.from_c[j] | (1u << l));
    }
  return t;
}
constexpr Interleave INTERLEAVE = make_interleave();

/// The q of eight candidates (the lanes of k) in three words, k shifted into words W and W + 1.
template <unsigned W>
__attribute__((target("avx512f,avx512bw,avx512vl"))) ZARN_INLINE void q_of_eight(
    bool fermat, __m512i k, __m128i left, __m128i right, bool whole_word, __m512i* q0, __m512i* q1,
    __m512i* q2) {
  const __m512i zero = _mm512_setzero_si512(), one = _mm512_set1_epi64(1);
  const __m512i lo = _mm512_sll_epi64(k, left), hi = whole_word ? zero : _mm512_srl_epi64(k, right);
  const __m512i s0 = W == 0 ? lo : zero;
  const __m512i s1 = W == 0 ? hi : W == 1 ? lo : zero;
  const __m512i s2 = W == 1 ? hi : W == 2 ? lo : zero;
  if (fermat) {
    *q0 = _mm512_or_si512(s0, one);
    *q1 = s1;
    *q2 = s2;
    return;
  }
  // - 2k, the borrows as masks
  const __m512i t0 = _mm512_slli_epi64(k, 1), t1 = _mm512_srli_epi64(k, 63);
  const __mmask8 b0 = _mm512_cmplt_epu64_mask(s0, t0);
  const __m512i d1 = _mm512_sub_epi64(s1, t1);
  const __mmask8 b1 = __mmask8(_mm512_cmplt_epu64_mask(s1, t1) | (_mm512_cmpeq_epi64_mask(d1, zero) & b0));
  *q0 = _mm512_or_si512(_mm512_sub_epi64(s0, t0), one);
  *q1 = _mm512_mask_sub_epi64(d1, b0, d1, one);
  *q2 = _mm512_mask_sub_epi64(s2, b1, s2, one);
}

/// Output vector j of the interleave of the words q0, q1, q2 of eight candidates.
__attribute__((target("avx512f,avx512bw,avx512vl"))) ZARN_INLINE __m512i interleave(const __m512i* ab, const __m512i* c,
                                                                                 int j, __m512i q0, __m512i q1,
                                                                                 __m512i q2) {
  return _mm512_mask_permutexvar_epi64(_mm512_permutex2var_epi64(q0, ab[j], q1), INTERLEAVE.from_c[j], c[j], q2);
}

template <unsigned W>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void block_q_avx512(bool fermat, unsigned b, uint64_t k_block,
                                                                         const uint16_t* list, uint32_t n,
                                                                         uint64_t* q) {
  const __m128i left = _mm_cvtsi32_si128(int(b)), right = _mm_cvtsi32_si128(int(64 - b));
  const __m512i base = _mm512_set1_epi64(int64_t(k_block)), step = _mm512_set1_epi64(4620);
  __m512i ab[3], c[3];
  for (int j = 0; j < 3; ++j) {
    ab[j] = _mm512_load_si512(INTERLEAVE.ab[j]);
    c[j] = _mm512_load_si512(INTERLEAVE.c[j]);
  }
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i at = _mm512_cvtepu16_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(list + i)));
    __m512i q0, q1, q2;
    q_of_eight<W>(fermat, _mm512_add_epi64(base, _mm512_mul_epu32(at, step)), left, right, b == 0, &q0, &q1, &q2);
    uint64_t* out = q + 3 * size_t(i);
    for (int j = 0; j < 3; ++j) _mm512_storeu_si512(out + 8 * j, interleave(ab, c, j, q0, q1, q2));
  }
  if (i == n) return;
  const uint32_t here = n - i;
  const __m512i at = _mm512_cvtepu16_epi64(_mm_maskz_loadu_epi16(__mmask8((1u << here) - 1), list + i));
  __m512i q0, q1, q2;
  q_of_eight<W>(fermat, _mm512_add_epi64(base, _mm512_mul_epu32(at, step)), left, right, b == 0, &q0, &q1, &q2);
  const int words = int(3 * here);
  for (int j = 0; j < 3 && words > 8 * j; ++j) {
    const int count = words - 8 * j >= 8 ? 8 : words - 8 * j;
    _mm512_mask_storeu_epi64(q + 3 * size_t(i) + size_t(8 * j), __mmask8((1u << count) - 1), interleave(ab, c, j, q0, q1, q2));
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

}  // namespace

bool host_block_q(device::HostVector path, bool fermat, unsigned shift, uint64_t k_block, const uint16_t* list,
                  uint32_t n, uint64_t* q) {
#if ZARN_HOST_SURVIVORS_X86
  if (path == device::HostVector::avx512 && shift >= 1 && shift < 192) {
    const unsigned b = shift % 64;
    if (shift < 64)
      block_q_avx512<0>(fermat, b, k_block, list, n, q);
    else if (shift < 128)
      block_q_avx512<1>(fermat, b, k_block, list, n, q);
    else
      block_q_avx512<2>(fermat, b, k_block, list, n, q);
    return true;
  }
#else
  (void)path, (void)fermat, (void)shift, (void)k_block, (void)list, (void)n, (void)q;
#endif
  return false;
}

uint32_t host_survivors(device::HostVector path, const uint32_t* words, uint32_t n, uint32_t per_thread,
                        uint16_t* list) {
#if ZARN_HOST_SURVIVORS_X86
  if (path == device::HostVector::avx512 && n % LOAD_WORDS == 0 && LOAD_WORDS % per_thread == 0)
    return survivors_avx512(words, n, per_thread, list);
  if (path != device::HostVector::portable) return survivors_avx2(words, n, per_thread, list);
#else
  (void)path;
#endif
  return survivors_portable(words, n, per_thread, list);
}

}  // namespace tf
