// Per-exponent and per-class sieve setup kernels, one thread per sieve prime p. The double
// Mersenne ones are instantiated for every exponent of the table of forms (gpusieve.cc).
//
// Sieve index i of a segment stands for k = k_start + 4620*i, that is the candidate
//   q(i) = 2*k*(2^e - 1) + 1   (double Mersenne MM_e), step s = 9240*(2^e - 1)
//   q(i) = k*2^e + 1           (Fermat form),          step s = 4620*2^e
// CalcModularInverses* store step_inverse = (s mod p)^-1 mod p in the pair table of rowinfo;
// CalcBitToClear* store bit_to_clear = ((p - q(0) mod p) * step_inverse) mod p, the index of
// the first candidate p divides: p | q(i) exactly when i = bit_to_clear (mod p).
//
// Grid: rows + 1 blocks of 256 threads (see prime_slot in sieve_layout.h for the mapping).
#pragma once

#include <cstdint>

#include "device/hd.h"
#include "device/kernel_name.h"
#include "gpusieve/sieve_layout.h"

namespace gpusieve {

/// (2^E - 1) mod p, by Horner's rule over the 32-bit words of 2^E - 1, most significant first.
template <uint32_t E>
ZARN_HD ZARN_INLINE uint32_t mersenne_mod(uint32_t p) {
  constexpr uint32_t TOP = E % 32 == 0 ? 0xffffffffu : (1u << (E % 32)) - 1;
  constexpr unsigned FURTHER = (E - 1) / 32;  // words below the top one, each 0xffffffff
  uint64_t m = TOP % p;
  for (unsigned w = FURTHER; w != 0; --w) m = ((m << 32) | 0xffffffffu) % p;
  return static_cast<uint32_t>(m);
}

/// 2^e mod p for e >= 0.
ZARN_HD ZARN_INLINE uint32_t pow2_mod(int e, uint32_t p) {
  uint64_t m = 1;
  while (e > 31) {
    m = (m << 32) % p;
    e -= 32;
  }
  return static_cast<uint32_t>((m << e) % p);
}

/// a^-1 mod p by the extended Euclidean algorithm (a in 1..p-1, p prime, p < 2^31).
ZARN_HD ZARN_INLINE uint32_t inverse_mod(uint32_t a, uint32_t p) {
  int32_t u = static_cast<int32_t>(p), v = static_cast<int32_t>(a);
  int32_t x0 = 0, x1 = 1;  // u = x0*a, v = x1*a (mod p)
  while (v != 0) {
    const int32_t q = u / v;
    const int32_t r = u - q * v;
    u = v;
    v = r;
    const int32_t x = x0 - q * x1;
    x0 = x1;
    x1 = x;
  }
  return static_cast<uint32_t>(x0 < 0 ? x0 + static_cast<int32_t>(p) : x0);
}

/// Prime index of an inverse-kernel thread: block 0 threads 5..53, then all row primes in
/// index order. False for the idle threads of block 0.
ZARN_HD ZARN_INLINE bool inverse_index(unsigned b, unsigned t, uint32_t* index) {
  if (b == 0) {
    *index = t;
    return t >= SMALL_FIRST && t < ROW_FIRST;
  }
  *index = ROW_FIRST + THREADS * (b - 1) + t;
  return true;
}

/// bit_to_clear from q(0) mod p.
ZARN_HD ZARN_INLINE uint32_t bit_to_clear_of(uint32_t q0_mod_p, uint32_t step_inverse, uint32_t p) {
  return static_cast<uint32_t>(static_cast<uint64_t>(p - q0_mod_p) * step_inverse % p);
}

/// Step inverses for MM_E.
template <uint32_t E>
struct CalcModularInversesMersenne {
  template <class Block>
  ZARN_HD void operator()(Block& blk, int32_t* rowinfo) const {
    const unsigned b = blk.block_idx();
    blk.each_thread([&](unsigned t) {
      uint32_t i;
      if (!inverse_index(b, t, &i)) return;
      int32_t* pair = rowinfo + PAIR_TABLE_WORD + 2 * i;
      const uint32_t p = static_cast<uint32_t>(pair[0]);
      const uint32_t a = static_cast<uint32_t>(uint64_t{mersenne_mod<E>(p)} * (2 * CLASSES) % p);
      pair[1] = static_cast<int32_t>(inverse_mod(a, p));
    });
  }
};

/// Step inverses for the Fermat form with exponent e.
struct CalcModularInversesFermat {
  template <class Block>
  ZARN_HD void operator()(Block& blk, int32_t e, int32_t* rowinfo) const {
    const unsigned b = blk.block_idx();
    blk.each_thread([&](unsigned t) {
      uint32_t i;
      if (!inverse_index(b, t, &i)) return;
      int32_t* pair = rowinfo + PAIR_TABLE_WORD + 2 * i;
      const uint32_t p = static_cast<uint32_t>(pair[0]);
      const uint32_t a = static_cast<uint32_t>(uint64_t{pow2_mod(e, p)} * CLASSES % p);
      pair[1] = static_cast<int32_t>(inverse_mod(a, p));
    });
  }
};

/// The class table, in rowinfo behind the pair table (its word offset at CLASS_TABLE_AT): two
/// words per setup-kernel thread, w = 4620^-1 mod p and p, written with the tables and only
/// read after; block b has 512 words from word 512*b, the w of its threads in order, then
/// their p (each block reads its own stretch, the host's rows in vectors). From
/// one class to a later one whose k_start is delta higher every first index moves by
/// -delta * w (mod p), whatever the form and exponent: k_start + delta holds the candidates of
/// k_start moved on by delta / 4620 sieve indices. The class set up last keeps its first
/// indices in the slots themselves (moved on by the segments advanced since, `moved` bits).
constexpr unsigned CLASS_TABLE_WORDS = 2;
/// A class set-up's delta that asks for the first indices from the form itself.
constexpr uint64_t CLASS_AFRESH = ~uint64_t{0};
/// Deltas up to this one move each first index by repeated subtraction of w; larger ones by
/// one product reduced modulo p.
constexpr uint64_t CLASS_STEP_ADDITIONS = 32;

/// The class table entry of block b, thread t: w at [0], p at [THREADS].
ZARN_HD ZARN_INLINE uint32_t* class_entry(int32_t* rowinfo, unsigned b, unsigned t) {
  return reinterpret_cast<uint32_t*>(rowinfo + rowinfo[CLASS_TABLE_AT]) + CLASS_TABLE_WORDS * THREADS * b + t;
}

/// The first index c of the class set up last, read from a slot that the segments since have
/// moved on by `moved` bits, moved on by delta classes' worth of k (e: the class table entry).
ZARN_HD ZARN_INLINE uint32_t class_step(uint32_t c, const uint32_t* e, uint64_t delta, uint64_t moved) {
  const uint32_t w = e[0], p = e[THREADS];
  if (moved != 0) {
    c += static_cast<uint32_t>(moved % p);
    if (c >= p) c -= p;
  }
  if (delta <= CLASS_STEP_ADDITIONS) {
    for (uint32_t j = 0; j < delta; ++j) c = c >= w ? c - w : c + (p - w);
    return c;
  }
  const uint32_t m = static_cast<uint32_t>((delta % p) * w % p);
  return c >= m ? c - m : c + (p - m);
}

/// Calls f(b) for the set-up blocks b (prime_slot's, `setup_blocks` of them) that launch block
/// blk serves: `per_block` consecutive ones from block_idx * per_block (the CUDA build launches
/// one per block; the host backend a few long runs per worker, so that each reads its rows and
/// class table entries in one stream and takes fewer blocks from the pool).
template <class Block, class F>
ZARN_HD ZARN_INLINE void each_setup_block(Block& blk, unsigned setup_blocks, unsigned per_block, F&& f) {
  const unsigned b0 = blk.block_idx() * per_block;
  const unsigned b1 = setup_blocks - b0 < per_block ? setup_blocks : b0 + per_block;
  for (unsigned b = b0; b < b1; ++b) f(b);
}

/// The class step of one set-up block (slots and class table entries as in class_step) on the
/// host backend: a row's 256 first indices stepped together, additions in vectors (every
/// value is below 2^31); block 0 (the small primes' 16-bit slots) one by one.
inline void class_step_block(unsigned b, int32_t* rowinfo, uint8_t* pinfo, uint64_t delta, uint64_t moved) {
  if (b == 0) {
    for (unsigned t = SMALL_FIRST; t < ROW_FIRST; ++t) {
      PrimeSlot slot;
      prime_slot(0, t, rowinfo, pinfo, &slot);
      slot_set(slot, class_step(slot_get(slot), class_entry(rowinfo, 0, t), delta, moved));
    }
    return;
  }
  const unsigned r = b - 1;
  uint32_t* word = reinterpret_cast<uint32_t*>(pinfo + rowinfo[ROWINFO_OFFSET + r]);
  const uint32_t mask = static_cast<uint32_t>(rowinfo[ROWINFO_MASK + r]);
  const uint32_t* e = class_entry(rowinfo, b, 0);
  const int32_t* w = reinterpret_cast<const int32_t*>(e);
  const int32_t* p = reinterpret_cast<const int32_t*>(e + THREADS);
  int32_t c[THREADS];
  for (unsigned t = 0; t < THREADS; ++t) c[t] = static_cast<int32_t>(word[t] & ~mask);
  if (moved != 0 || delta > CLASS_STEP_ADDITIONS) {
    for (unsigned t = 0; t < THREADS; ++t)
      c[t] = static_cast<int32_t>(class_step(static_cast<uint32_t>(c[t]), e + t, delta, moved));
  } else {
    for (uint64_t j = 0; j < delta; ++j)
      for (unsigned t = 0; t < THREADS; ++t) {
        const int32_t d = c[t] - w[t];
        c[t] = d + (p[t] & (d >> 31));
      }
  }
  for (unsigned t = 0; t < THREADS; ++t) word[t] = (word[t] & mask) + static_cast<uint32_t>(c[t]);
}

/// bit_to_clear of every prime for a segment starting at k_start: from the slots' values when
/// delta is k_start less the k_start of the class set up last (its slots moved on by `moved`
/// bits since), else (CLASS_AFRESH) from q(0) mod p = ((k_start mod p) * mult(p) + 1) mod p,
/// mult(p) the form's multiplier of k modulo p; blocks as in each_setup_block.
template <class Block, class Mult>
ZARN_HD void set_bit_to_clear(Block& blk, uint64_t k_start, int32_t* rowinfo, uint8_t* pinfo, uint64_t delta,
                              uint64_t moved, unsigned setup_blocks, unsigned per_block, Mult mult) {
  const uint64_t k = k_start;
  each_setup_block(blk, setup_blocks, per_block, [&](unsigned b) {
    blk.each_thread([&](unsigned t) {
      PrimeSlot slot;
      if (!prime_slot(b, t, rowinfo, pinfo, &slot)) return;
      uint32_t c;
      if (delta != CLASS_AFRESH) {
        c = class_step(slot_get(slot), class_entry(rowinfo, b, t), delta, moved);
      } else {
        const int32_t* pair = rowinfo + PAIR_TABLE_WORD + 2 * slot.index;
        const uint32_t p = static_cast<uint32_t>(pair[0]);
        const uint64_t kr = k % p;
        const uint32_t q0 = static_cast<uint32_t>((kr * mult(p) + 1) % p);
        c = bit_to_clear_of(q0, static_cast<uint32_t>(pair[1]), p);
      }
      slot_set(slot, c);
    });
  });
}

/// bit_to_clear of every prime for a segment starting at k_start, MM_E: q = 2k(2^E - 1) + 1.
template <uint32_t E>
struct CalcBitToClearMersenne {
  template <class Block>
  ZARN_HD void operator()(Block& blk, uint64_t k_start, int32_t* rowinfo, uint8_t* pinfo,
                          uint64_t delta, uint64_t moved, unsigned setup_blocks, unsigned per_block) const {
    set_bit_to_clear(blk, k_start, rowinfo, pinfo, delta, moved, setup_blocks, per_block,
                     [](uint32_t p) { return 2 * static_cast<uint64_t>(mersenne_mod<E>(p)); });
  }
};

/// bit_to_clear of every prime for a segment starting at k_start, Fermat form: q = k 2^e + 1.
struct CalcBitToClearFermat {
  template <class Block>
  ZARN_HD void operator()(Block& blk, int32_t e, uint64_t k_start, int32_t* rowinfo,
                          uint8_t* pinfo, uint64_t delta, uint64_t moved, unsigned setup_blocks,
                          unsigned per_block) const {
    set_bit_to_clear(blk, k_start, rowinfo, pinfo, delta, moved, setup_blocks, per_block,
                     [e](uint32_t p) { return static_cast<uint64_t>(pow2_mod(e, p)); });
  }
};

}  // namespace gpusieve

/// The OpenCL program's entries of the set-up kernels: CalcModularInversesM31, CalcBitToClearM31, ...
template <uint32_t E>
struct device::KernelName<gpusieve::CalcModularInversesMersenne<E>> {
  static constexpr device::NumberedName NAME = device::numbered_name("CalcModularInversesM", int(E));
  static constexpr const char* text = NAME.text;
};
template <uint32_t E>
struct device::KernelName<gpusieve::CalcBitToClearMersenne<E>> {
  static constexpr device::NumberedName NAME = device::numbered_name("CalcBitToClearM", int(E));
  static constexpr const char* text = NAME.text;
};
ZARN_KERNEL_NAME(gpusieve::CalcModularInversesFermat, "CalcModularInversesFermat");
ZARN_KERNEL_NAME(gpusieve::CalcBitToClearFermat, "CalcBitToClearFermat");
