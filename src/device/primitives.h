// Device primitives, each with its host definition beside it. Everything else in the program
// is written without #if and calls these.
#pragma once

#include <cstdint>

#include "device/hd.h"

// A comment in the device code's PTX and nothing else: no instruction, no register, no value
// it depends on. tools/ptx_table.py finds the loops of the trial-factoring kernels by these
// comments ("// zarn:square-loop" inside the squaring loop, "// zarn:candidate" once per
// candidate, "// zarn:survivor" once per surviving sieve bit in the compaction);
// ZARN_PTX_VALUE writes a constant of the code beside its name ("// zarn:chain-e0 7": the
// squaring chain starts from 2^(2^7)). The host and the emulation see nothing.
#if ZARN_DEVICE_PASS
#define ZARN_PTX_MARK(name) asm volatile("// zarn:" name)
#define ZARN_PTX_VALUE(name, value) asm volatile("// zarn:" name " %0" ::"n"(value))
#else
#define ZARN_PTX_MARK(name) ((void)0)
#define ZARN_PTX_VALUE(name, value) ((void)0)
#endif

namespace device {

/// Old value of *addr; stores old + 1, or 0 when old >= limit (atomicInc). Atomic across blocks.
ZARN_HD ZARN_INLINE uint32_t atomic_inc(uint32_t* addr, uint32_t limit) {
#if ZARN_DEVICE_PASS
  return atomicInc(addr, limit);
#elif ZARN_OPENCL_DEVICE
  // addr is global memory (the result buffer)
  volatile __global uint32_t* a = (volatile __global uint32_t*)addr;
  uint32_t old = *a;
  for (;;) {
    const uint32_t next = old >= limit ? 0u : old + 1u;
    const uint32_t seen = atomic_cmpxchg(a, old, next);
    if (seen == old) return old;
    old = seen;
  }
#else
  uint32_t old = __atomic_load_n(addr, __ATOMIC_RELAXED);
  for (;;) {
    const uint32_t next = old >= limit ? 0u : old + 1u;
    if (__atomic_compare_exchange_n(addr, &old, next, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      return old;
  }
#endif
}

/// *addr |= v on block shared memory; the union of concurrent ORs of one block is kept.
/// On the host a block runs on one worker, so a plain OR is enough there; the emulation's
/// threads of a block (and an OpenCL work-group's) are unordered between barriers, so there it
/// is an atomic as on the GPU.
ZARN_HD ZARN_INLINE void shared_or(uint32_t* addr, uint32_t v) {
#if ZARN_DEVICE_PASS
  atomicOr(addr, v);
#elif ZARN_OPENCL_DEVICE
  atomic_or((volatile __local uint32_t*)addr, v);  // addr is local memory (shared)
#elif ZARN_EMULATION
  __atomic_fetch_or(addr, v, __ATOMIC_RELAXED);
#else
  *addr |= v;
#endif
}

/// shared_or for marks that often find their bits set already: on the device the atomic is
/// skipped then (saving shared-memory traffic); on the host the plain OR is cheaper than a test.
ZARN_HD ZARN_INLINE void shared_or_unless_set(uint32_t* addr, uint32_t v) {
#if ZARN_DEVICE_PASS
  if ((*addr & v) != v) atomicOr(addr, v);
#elif ZARN_OPENCL_DEVICE
  if ((*addr & v) != v) shared_or(addr, v);
#elif ZARN_EMULATION
  if ((__atomic_load_n(addr, __ATOMIC_RELAXED) & v) != v) __atomic_fetch_or(addr, v, __ATOMIC_RELAXED);
#else
  *addr |= v;
#endif
}

ZARN_HD ZARN_INLINE int popc(uint32_t x) {
#if ZARN_DEVICE_PASS
  return __popc(x);
#else
  return __builtin_popcount(x);
#endif
}

/// Index of the highest set bit (0..31); -1 for x = 0.
ZARN_HD ZARN_INLINE int highest_bit(uint32_t x) {
#if ZARN_DEVICE_PASS
  return 31 - __clz(x);
#else
  return x ? 31 - __builtin_clz(x) : -1;
#endif
}

/// Number of leading zero bits; 32 for x = 0.
ZARN_HD ZARN_INLINE int clz(uint32_t x) {
#if ZARN_DEVICE_PASS
  return __clz(x);
#else
  return x ? __builtin_clz(x) : 32;
#endif
}

/// High 32 bits of the signed 64-bit product a*b.
ZARN_HD ZARN_INLINE int32_t mul_hi_signed(int32_t a, int32_t b) {
#if ZARN_DEVICE_PASS
  return __mulhi(a, b);
#else
  return static_cast<int32_t>((static_cast<int64_t>(a) * b) >> 32);
#endif
}

/// 1/x rounded to nearest (IEEE), the same on the host and the device.
ZARN_HD ZARN_INLINE float reciprocal_rn(float x) {
#if ZARN_DEVICE_PASS
  return __frcp_rn(x);
#else
  return 1.0f / x;
#endif
}

/// High word of the product of two words.
ZARN_HD ZARN_INLINE uint32_t mul_hi(uint32_t a, uint32_t b) {
#if ZARN_DEVICE_PASS
  return __umulhi(a, b);
#else
  return static_cast<uint32_t>((static_cast<uint64_t>(a) * b) >> 32);
#endif
}

/// Full 64-bit product of two words.
ZARN_HD ZARN_INLINE uint64_t mul_wide(uint32_t a, uint32_t b) {
  return static_cast<uint64_t>(a) * b;
}

/// r = a + b + carry_in; returns the carry out (0 or 1).
ZARN_HD ZARN_INLINE uint32_t add_carry(uint32_t& r, uint32_t a, uint32_t b, uint32_t carry_in) {
  const uint64_t s = static_cast<uint64_t>(a) + b + carry_in;
  r = static_cast<uint32_t>(s);
  return static_cast<uint32_t>(s >> 32);
}

/// r = a - b - borrow_in; returns the borrow out (0 or 1).
ZARN_HD ZARN_INLINE uint32_t sub_borrow(uint32_t& r, uint32_t a, uint32_t b, uint32_t borrow_in) {
  const uint64_t d = static_cast<uint64_t>(a) - b - borrow_in;
  r = static_cast<uint32_t>(d);
  return static_cast<uint32_t>(d >> 63);
}

/// Low word of the 64-bit value hi:lo shifted right by bits (0..31).
ZARN_HD ZARN_INLINE uint32_t funnel_shift_right(uint32_t lo, uint32_t hi, uint32_t bits) {
#if ZARN_DEVICE_PASS
  return __funnelshift_r(lo, hi, bits);
#else
  return static_cast<uint32_t>(((static_cast<uint64_t>(hi) << 32) | lo) >> (bits & 31));
#endif
}

/// High word of the 64-bit value hi:lo shifted left by bits (0..31).
ZARN_HD ZARN_INLINE uint32_t funnel_shift_left(uint32_t lo, uint32_t hi, uint32_t bits) {
#if ZARN_DEVICE_PASS
  return __funnelshift_l(lo, hi, bits);
#else
  return static_cast<uint32_t>(((static_cast<uint64_t>(hi) << 32) | lo) << (bits & 31) >> 32);
#endif
}

// Carry chains over a fixed number of words (N a constant of the code, word 0 least
// significant). On the device each is one asm statement of add-with-carry and multiply-add
// with carry instructions (add.cc/addc, sub.cc/subc, mad.lo.cc/madc.hi; carry_chains.inc,
// written by tools/make_carry_chains.py), so the carry flag never lives between statements;
// beside it the portable definition with 64-bit sums, which the host and the emulation run.
namespace chain {
#if ZARN_DEVICE_PASS
template <int N> struct MadRow;
template <int N> struct MadRowLow;
template <int N> struct MulRowHi;
template <int N> struct SquareDiag;
template <int N> struct AddChain;
template <int N> struct SubChain;
template <int N> struct AddLow;
template <int N> struct SubLow;
template <int N> struct AddLowInto;
template <int N> struct MulRowPlusOne;
template <int N> struct MadRowAcc;
#include "device/carry_chains.inc"
#else
/// r[0..N-1] += a * b[0..N-1]; returns the word carried out (the portable row of both forms).
template <int N>
ZARN_HD ZARN_INLINE uint32_t mad_row_carry(uint32_t* r, uint32_t a, const uint32_t* b) {
  uint32_t carry = 0;
  ZARN_UNROLL
  for (int j = 0; j < N; ++j) {
    const uint64_t p = static_cast<uint64_t>(a) * b[j] + r[j] + carry;
    r[j] = static_cast<uint32_t>(p);
    carry = static_cast<uint32_t>(p >> 32);
  }
  return carry;
}
#endif
}  // namespace chain

/// r[0..N] = r[0..N-1] + a * b[0..N-1] (r[N] is only written; the sum fits N+1 words).
template <int N>
ZARN_HD ZARN_INLINE void mad_row(uint32_t* r, uint32_t a, const uint32_t* b) {
#if ZARN_DEVICE_PASS
  r[N] = 0;
  chain::MadRow<N>::run(r, a, b);
#else
  r[N] = chain::mad_row_carry<N>(r, a, b);
#endif
}

/// r[0..N] = a * b[0..N-1], + 1 for PLUS_ONE (r is only written): the low words of the
/// products, then one chain adds the high words (the 1 as its carry in), with no accumulator to
/// clear.
template <int N, bool PLUS_ONE = false>
ZARN_HD ZARN_INLINE void mul_row(uint32_t* r, uint32_t a, const uint32_t* b) {
#if ZARN_DEVICE_PASS
  ZARN_UNROLL
  for (int j = 0; j < N; ++j) r[j] = a * b[j];
  if constexpr (PLUS_ONE)
    chain::MulRowPlusOne<N>::run(r, a, b);
  else
    chain::MulRowHi<N>::run(r, a, b);
#else
  ZARN_UNROLL
  for (int j = 0; j < N; ++j) r[j] = 0;
  r[0] = PLUS_ONE ? 1 : 0;
  r[N] = chain::mad_row_carry<N>(r, a, b);
#endif
}

/// r[0..N-1] += a * b[0..N-1] mod 2^(32N).
template <int N>
ZARN_HD ZARN_INLINE void mad_row_low(uint32_t* r, uint32_t a, const uint32_t* b) {
#if ZARN_DEVICE_PASS
  chain::MadRowLow<N>::run(r, a, b);
#else
  chain::mad_row_carry<N>(r, a, b);
#endif
}

/// r[0..2N-1] += a[i]^2 * 2^(64i) summed over i < N, mod 2^(64N).
template <int N>
ZARN_HD ZARN_INLINE void square_diag(uint32_t* r, const uint32_t* a) {
#if ZARN_DEVICE_PASS
  chain::SquareDiag<N>::run(r, a);
#else
  uint32_t carry = 0;
  ZARN_UNROLL
  for (int i = 0; i < N; ++i) {
    const uint64_t p = static_cast<uint64_t>(a[i]) * a[i];
    carry = add_carry(r[2 * i], r[2 * i], static_cast<uint32_t>(p), carry);
    carry = add_carry(r[2 * i + 1], r[2 * i + 1], static_cast<uint32_t>(p >> 32), carry);
  }
#endif
}

/// r[0..N-1] += b[0..N-1]; returns the carry out (0 or 1).
template <int N>
ZARN_HD ZARN_INLINE uint32_t add_chain(uint32_t* r, const uint32_t* b) {
#if ZARN_DEVICE_PASS
  return chain::AddChain<N>::run(r, b);
#else
  uint32_t carry = 0;
  ZARN_UNROLL
  for (int j = 0; j < N; ++j) carry = add_carry(r[j], r[j], b[j], carry);
  return carry;
#endif
}

/// r[0..N-1] -= b[0..N-1]; returns the borrow out (0 or 1).
template <int N>
ZARN_HD ZARN_INLINE uint32_t sub_chain(uint32_t* r, const uint32_t* b) {
#if ZARN_DEVICE_PASS
  return chain::SubChain<N>::run(r, b);
#else
  uint32_t borrow = 0;
  ZARN_UNROLL
  for (int j = 0; j < N; ++j) borrow = sub_borrow(r[j], r[j], b[j], borrow);
  return borrow;
#endif
}

/// r[0..N-1] += b[0..N-1] mod 2^(32N): add_chain where the carry out is not needed (on the
/// device one instruction less).
template <int N>
ZARN_HD ZARN_INLINE void add_low(uint32_t* r, const uint32_t* b) {
#if ZARN_DEVICE_PASS
  chain::AddLow<N>::run(r, b);
#else
  add_chain<N>(r, b);
#endif
}

/// r[0..N-1] -= b[0..N-1] mod 2^(32N): sub_chain where the borrow out is not needed.
template <int N>
ZARN_HD ZARN_INLINE void sub_low(uint32_t* r, const uint32_t* b) {
#if ZARN_DEVICE_PASS
  chain::SubLow<N>::run(r, b);
#else
  sub_chain<N>(r, b);
#endif
}

/// r[0..N] += b[0..N-1] mod 2^(32(N+1)): add_low of N+1 words whose top word of b is 0,
/// without a register holding that 0.
template <int N>
ZARN_HD ZARN_INLINE void add_low_into(uint32_t* r, const uint32_t* b) {
#if ZARN_DEVICE_PASS
  chain::AddLowInto<N>::run(r, b);
#else
  r[N] += add_chain<N>(r, b);
#endif
}

/// r[0..N] += a * b[0..N-1] + c * 2^(32N) for c 0 or 1; returns the carry out of word N (0
/// or 1). A row of a Montgomery reduction: the carry of one row goes into the top word of the
/// next.
template <int N>
ZARN_HD ZARN_INLINE uint32_t mad_row_acc(uint32_t* r, uint32_t a, const uint32_t* b, uint32_t c) {
#if ZARN_DEVICE_PASS
  return chain::MadRowAcc<N>::run(r, a, b, c);
#else
  const uint64_t top = uint64_t(r[N]) + chain::mad_row_carry<N>(r, a, b) + c;
  r[N] = static_cast<uint32_t>(top);
  return static_cast<uint32_t>(top >> 32);
#endif
}

}  // namespace device
