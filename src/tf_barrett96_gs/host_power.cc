// Dispatch of the host power test to a word count and a lane count, and the candidate helpers.
#include "tf_barrett96_gs/host_power.h"

#include "tf_barrett96_gs/host_power_avx512.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

using namespace host_power;

/// The arithmetics, in the order of the q they hold: 2 words lazily reduced (q < 2^126),
/// 2 words kept below R (q < 2^128), 3 words (q < 2^190), 4 words (q < 2^254); 0 for none.
/// The larger of two holds the q of both.
enum Arith : int { ARITH_NONE = 0, ARITH_2 = 1, ARITH_2_WIDE = 2, ARITH_3 = 3, ARITH_4 = 4 };

template <int A>
constexpr int words_of() {
  return A <= ARITH_2_WIDE ? 2 : A;
}

/// Candidates run in lock step per arithmetic. They trade register pressure for the latency
/// of the carry chains; measured on an AMD EPYC (Zen 3), bench/host_power_bench.cc, and again
/// on a Zen 5 for both powers (2 words: 4 lanes ahead of 3 and 5; 3 words: 2 ahead of 3).
template <int A>
constexpr int lanes_for() {
  return words_of<A>() == 2 ? 4 : 2;
}

/// The first arithmetic that holds q (given in `limbs` words); ARITH_NONE when none does.
int arith_for(const uint64_t* q, int limbs) {
  unsigned bits = 0;
  for (int i = limbs - 1; i >= 0; --i)
    if (q[i] != 0) {
      bits = unsigned(64 * i + 64 - __builtin_clzll(q[i]));
      break;
    }
  if (bits < 2 || (q[0] & 1) == 0) return ARITH_NONE;
  return bits <= 126 ? ARITH_2 : bits <= 128 ? ARITH_2_WIDE : bits <= 190 ? ARITH_3
         : bits <= 254 ? ARITH_4 : ARITH_NONE;
}

#if defined(__x86_64__) && !defined(ZARN_NO_INLINE_ASM)
// Squarings with mulx (BMI2: the product goes to any two registers and leaves the flags alone)
// and adcx/adox (ADX: two independent carry chains, one in CF for the low halves and one in OF
// for the high halves). The compiler keeps carries of the portable code in registers between
// add-with-carry steps; here each chain runs through the flags from start to end.
//
// Montgomery round on word i: m = t_i * qinv (or -t_i when q_0 == 1, whose product with q_0 is
// m itself); then t += m * q * 2^(64i), lows through CF, highs through OF, and the carries
// carried on to the top word. The carries out of the top word are zero (see mont_redc) except
// in the 2-word squaring kept below R, which catches them. The lazily reduced general and
// Fermat-shape rounds below (ZARN_ROUND2_MULX_ADC, ZARN_ROUND3_MULX_ADC, ZARN_M_NEG_MULX) take
// one chain instead: the low word of t_i + m * q_0 is 0, its carry is t_i != 0 (neg), and the
// rest of m * q is summed first, so fewer additions and no zero register; measured a few per
// cent faster on a Zen 5.
//
// Each macro is named after the instructions it emits; operands are the asm statement's named
// ones (%[t0] ..., x0, x1 products, z the zero register, c1, c2 spare words).

// The round's start, general q: m = t_i * qinv mod 2^64 (in rdx, mulx's implicit factor); z = 0.
#define ZARN_M_IMUL_QINV(ti) \
  "mov %[" ti "], %%rdx\n\timul %[qinv], %%rdx\n\txor %k[z], %k[z]\n\t"
// The round's start, q_0 == 1: m = -t_i; z = 0; t_i += m * q_0 = m, which leaves t_i = 0 and
// its carry in CF.
#define ZARN_M_NEG_ADCX(ti) \
  "mov %[" ti "], %%rdx\n\tneg %%rdx\n\txor %k[z], %k[z]\n\tadcx %%rdx, %[" ti "]\n\t"
// The round's start, q_1 == 2^64 - 1: m = t_i * qinv, and c2:c1 = m * q_1 = (m - 1) 2^64 +
// (2^64 - m) for m > 0, 0 for m == 0, formed by neg and sbb before the chains start (they
// change CF and OF); z = 0.
#define ZARN_M_IMUL_QINV_NEG_SBB(ti)                                                          \
  "mov %[" ti "], %%rdx\n\timul %[qinv], %%rdx\n\tmov %%rdx, %[c2]\n\tmov %%rdx, %[c1]\n\t" \
  "neg %[c1]\n\tsbb $0, %[c2]\n\txor %k[z], %k[z]\n\t"
// t_l += lo, t_h += hi of m * q_j (q_j a named operand): x1:x0 = m * q_j, the low half on the
// CF chain, the high half on the OF chain.
#define ZARN_MULX_ADCX_ADOX(qj, tl, th) \
  "mulx %[" qj "], %[x0], %[x1]\n\tadcx %[x0], %[" tl "]\n\tadox %[x1], %[" th "]\n\t"
// t_l += lo, t_h += hi of m * q_1 made by ZARN_M_IMUL_QINV_NEG_SBB (c1, c2), on the two chains.
#define ZARN_ADCX_ADOX_C12(tl, th) "adcx %[c1], %[" tl "]\n\tadox %[c2], %[" th "]\n\t"
// t += the carry of the CF chain (adcx of the zero register).
#define ZARN_ADCX_Z(t) "adcx %[z], %[" t "]\n\t"
// t += the carry of the OF chain (adox of the zero register).
#define ZARN_ADOX_Z(t) "adox %[z], %[" t "]\n\t"

// One chain (plain adc) from here on.
// t += s + CF.
#define ZARN_ADC(s, t) "adc %[" s "], %[" t "]\n\t"
// t += CF.
#define ZARN_ADC_0(t) "adc $0, %[" t "]\n\t"
// The round's start, q_0 == 1 and one more nonzero word q_j of q among the words the round
// adds to: m = -t_i, CF = (t_i != 0), the carry of t_i + m * q_0 (= 2^64 or 0) into word
// i + 1; x1:x0 = m * q_j (mulx leaves the flags alone); the caller adds x0, x1 to the words
// tl, th (tl = i + 1 when j = 1) through the same chain.
#define ZARN_M_NEG_MULX(ti, qj) \
  "mov %[" ti "], %%rdx\n\tneg %%rdx\n\tmulx %[" qj "], %[x0], %[x1]\n\t"
// A whole round, any q, 2 words: t += m * q * 2^(64i) with m = t_i * qinv. m * q = lo(m q_0) +
// (hi(m q_0) + lo(m q_1)) 2^64 + hi(m q_1) 2^128, the middle sum formed first in x0 with its
// carry taken into z = hi(m q_1) (< 2^64 - 1, so no carry out); lo(m q_0) = -t_i mod 2^64, so
// its carry into word i + 1 is t_i != 0, which neg leaves in CF; then x0 and z go to words
// i + 1 and i + 2 in one chain.
#define ZARN_ROUND2_MULX_ADC(ti, tl, th)                                            \
  "mov %[" ti "], %%rdx\n\timul %[qinv], %%rdx\n\tmulx %[q0], %[x0], %[x1]\n\t"       \
  "mulx %[q1], %[x0], %[z]\n\tadd %[x1], %[x0]\n\tadc $0, %[z]\n\tneg %[" ti "]\n\t" \
  ZARN_ADC("x0", tl) ZARN_ADC("z", th)
// A whole round, any q, 3 words: s1 = hi(m q_0) + lo(m q_1) in c1, s2 = hi(m q_1) + lo(m q_2) +
// carry in x0, s3 = hi(m q_2) + carry in x1 (c2 holds hi(m q_1)); mulx between the additions
// leaves the carry alone. Then s1, s2, s3 go to words i + 1 .. i + 3 in one chain.
#define ZARN_ROUND3_MULX_ADC(ti, ta, tb, tc)                                        \
  "mov %[" ti "], %%rdx\n\timul %[qinv], %%rdx\n\tmulx %[q0], %[x0], %[x1]\n\t"       \
  "mulx %[q1], %[c1], %[c2]\n\tadd %[x1], %[c1]\n\tmulx %[q2], %[x0], %[x1]\n\t"    \
  "adc %[c2], %[x0]\n\tadc $0, %[x1]\n\tneg %[" ti "]\n\t"                           \
  ZARN_ADC("c1", ta) ZARN_ADC("x0", tb) ZARN_ADC("x1", tc)

// t3:t2:t1:t0 = a^2, 2 words (below R^2 for a < R, so nothing leaves t3): the squares by mulx,
// the cross product a0 * a1 added twice, once on each chain.
#define ZARN_SQUARE2_MULX_ADX                                                                \
  "mov %[a0], %%rdx\n\tmulx %%rdx, %[t0], %[t1]\n\tmulx %[a1], %[x0], %[x1]\n\t"         \
  "mov %[a1], %%rdx\n\tmulx %%rdx, %[t2], %[t3]\n\txor %k[z], %k[z]\n\t"                 \
  "adcx %[x0], %[t1]\n\tadox %[x0], %[t1]\n\tadcx %[x1], %[t2]\n\tadox %[x1], %[t2]\n\t" \
  "adcx %[z], %[t3]\n\tadox %[z], %[t3]\n\t"

// t3:t2:t1:t0 = a^2 for a < 2^127: a1 < 2^63, so the doubled cross product is a0 * 2a1, one
// product and no doubling, added on one adc chain.
#define ZARN_SQUARE2_MULX_ADC                                  \
  "lea (%[a1],%[a1]), %%rdx\n\tmulx %[a0], %[x0], %[x1]\n\t" \
  "mov %[a0], %%rdx\n\tmulx %%rdx, %[t0], %[t1]\n\t"          \
  "mov %[a1], %%rdx\n\tmulx %%rdx, %[t2], %[t3]\n\t"          \
  "add %[x0], %[t1]\n\tadc %[x1], %[t2]\n\tadc $0, %[t3]\n\t"

/// r = a^2 / R mod q, 2 words, r < 2q for a < 2q; shape general or low_one.
template <QShape S>
ZARN_INLINE void mont_sqr_adx2(uint64_t* r, const uint64_t* a, const uint64_t* q,
                               const uint64_t& qinv) {
  uint64_t t0, t1, t2, t3, x0, x1, z;
  uint64_t a0 = a[0], a1 = a[1];
  ZARN_ASSERT((a1 >> 63) == 0);
  // The operands of the asm statement: t the product's words, x0, x1, z scratch.
#define ZARN_OPERANDS2                                                                       \
  : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [x0] "=&r"(x0),          \
    [x1] "=&r"(x1), [z] "=&r"(z)                                                               \
  : [a0] "r"(a0), [a1] "r"(a1), [q0] "m"(q[0]), [q1] "m"(q[1]), [qinv] "m"(qinv)              \
  : "rdx", "cc"
  if constexpr (S == QShape::general) {
    asm(ZARN_SQUARE2_MULX_ADC
        ZARN_ROUND2_MULX_ADC("t0", "t1", "t2") ZARN_ADC_0("t3")
        ZARN_ROUND2_MULX_ADC("t1", "t2", "t3")
        ZARN_OPERANDS2);
  } else {
    asm(ZARN_SQUARE2_MULX_ADC
        ZARN_M_NEG_MULX("t0", "q1") ZARN_ADC("x0", "t1") ZARN_ADC("x1", "t2") ZARN_ADC_0("t3")
        ZARN_M_NEG_MULX("t1", "q1") ZARN_ADC("x0", "t2") ZARN_ADC("x1", "t3")
        ZARN_OPERANDS2);
  }
#undef ZARN_OPERANDS2
  (void)x0;
  (void)x1;
  (void)z;
  r[0] = t2;
  r[1] = t3;
}

/// r = a^2 / R mod q, 2 words, r < R for a < R and any q < R; shape general or low_one.
/// The carries out of t3 of both rounds are caught in t4 (t4 <= 1: the sum stays below
/// R^2 + R*q), and t4 = 1 subtracts q once.
template <QShape S>
ZARN_INLINE void mont_sqr_adx2_wide(uint64_t* r, const uint64_t* a, const uint64_t* q,
                                    const uint64_t& qinv) {
  uint64_t t0, t1, t2, t3, t4, x0, x1, z;
  uint64_t a0 = a[0], a1 = a[1];
  // The operands of the asm statement: t the product's words, x0, x1, z scratch.
#define ZARN_OPERANDS2                                                                       \
  : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),          \
    [x0] "=&r"(x0), [x1] "=&r"(x1), [z] "=&r"(z)                                               \
  : [a0] "r"(a0), [a1] "r"(a1), [q0] "m"(q[0]), [q1] "m"(q[1]), [qinv] "m"(qinv)              \
  : "rdx", "cc"
  if constexpr (S == QShape::general) {
    asm(ZARN_SQUARE2_MULX_ADX
        ZARN_M_IMUL_QINV("t0") "mov %[z], %[t4]\n\t"
        ZARN_MULX_ADCX_ADOX("q0", "t0", "t1") ZARN_MULX_ADCX_ADOX("q1", "t1", "t2")
        ZARN_ADCX_Z("t2") ZARN_ADOX_Z("t3") ZARN_ADCX_Z("t3") ZARN_ADOX_Z("t4") ZARN_ADCX_Z("t4")
        ZARN_M_IMUL_QINV("t1") ZARN_MULX_ADCX_ADOX("q0", "t1", "t2") ZARN_MULX_ADCX_ADOX("q1", "t2", "t3")
        ZARN_ADCX_Z("t3") ZARN_ADOX_Z("t4") ZARN_ADCX_Z("t4")
        ZARN_OPERANDS2);
  } else {
    asm(ZARN_SQUARE2_MULX_ADX
        "xor %k[t4], %k[t4]\n\t" ZARN_M_NEG_ADCX("t0") ZARN_MULX_ADCX_ADOX("q1", "t1", "t2")
        ZARN_ADCX_Z("t2") ZARN_ADOX_Z("t3") ZARN_ADCX_Z("t3") ZARN_ADOX_Z("t4") ZARN_ADCX_Z("t4")
        ZARN_M_NEG_ADCX("t1") ZARN_MULX_ADCX_ADOX("q1", "t2", "t3")
        ZARN_ADCX_Z("t3") ZARN_ADOX_Z("t4") ZARN_ADCX_Z("t4")
        ZARN_OPERANDS2);
  }
#undef ZARN_OPERANDS2
  (void)t0;
  (void)t1;
  (void)x0;
  (void)x1;
  (void)z;
  r[0] = t2;
  r[1] = t3;
  drop_carry<2>(r, unsigned(t4), q);
}
#undef ZARN_SQUARE2_MULX_ADX
#undef ZARN_SQUARE2_MULX_ADC

/// r = a^2 / R mod q, 3 words, r < 2q for a < 2q; any shape.
template <QShape S>
ZARN_INLINE void mont_sqr_adx3(uint64_t* r, const uint64_t* a, const uint64_t* q,
                               const uint64_t& qinv) {
  uint64_t t0, t1, t2, t3, t4, t5, c1, c2, c3, c4;
  uint64_t a0 = a[0], a1 = a[1], a2 = a[2];
  // a < 2q < 2^191, so a2 < 2^63 and the doubled cross products come out of three products
  // without a doubling: with a1' = 2a1 mod 2^64 and h = a1 >> 63,
  //   2(a0a1 2^64 + a0a2 2^128 + a1a2 2^192) = a0a1' 2^64 + a0(2a2 + h) 2^128 + a1(2a2) 2^192,
  // 2a2 + h < 2^64. X = a0a1' in c1:c2, Y = a0(2a2 + h) in c3:c4, Z = a1(2a2) in z:x0 (the
  // names of a0, a1, a2 are z, x0, x1; the rounds after reuse them as the zero register and
  // the product registers), the squares in t0..t5, then t += X, Y, Z through both chains.
  ZARN_ASSERT((a2 >> 63) == 0);
  // t5..t0 = a^2, 3 words: the squares and X, Y, Z by mulx, summed on the two chains.
#define ZARN_SQUARE3_MULX_ADX                                                                \
  "mov %[z], %%rdx\n\tmulx %%rdx, %[t0], %[t1]\n\t"                                          \
  "lea (%[x0],%[x0]), %[c1]\n\tmulx %[c1], %[c1], %[c2]\n\t"                                 \
  "mov %[x0], %[c3]\n\tshr $63, %[c3]\n\tlea (%[c3],%[x1],2), %[c3]\n\t"                    \
  "mulx %[c3], %[c3], %[c4]\n\t"                                                              \
  "mov %[x0], %%rdx\n\tmulx %%rdx, %[t2], %[t3]\n\t"                                         \
  "lea (%[x1],%[x1]), %[z]\n\tmulx %[z], %[z], %[x0]\n\t"                                    \
  "mov %[x1], %%rdx\n\tmulx %%rdx, %[t4], %[t5]\n\txor %k[x1], %k[x1]\n\t"                  \
  "adcx %[c1], %[t1]\n\tadox %[c3], %[t2]\n\tadcx %[c2], %[t2]\n\tadox %[z], %[t3]\n\t"      \
  "adcx %[c4], %[t3]\n\tadox %[x1], %[t4]\n\tadcx %[x0], %[t4]\n\tadox %[x1], %[t5]\n\t"     \
  "adcx %[x1], %[t5]\n\t"
  // The operands of the asm statement: t the product's words, c1 .. c4 and a0 .. a2 (as z,
  // x0, x1) scratch.
#define ZARN_OPERANDS3                                                                       \
  : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),          \
    [t5] "=&r"(t5), [c1] "=&r"(c1), [c2] "=&r"(c2), [c3] "=&r"(c3), [c4] "=&r"(c4),           \
    [z] "+r"(a0), [x0] "+r"(a1), [x1] "+r"(a2)                                                \
  : [q0] "m"(q[0]), [q1] "m"(q[1]), [q2] "m"(q[2]), [qinv] "m"(qinv)                          \
  : "rdx", "cc"
  if constexpr (S == QShape::general) {
    asm(ZARN_SQUARE3_MULX_ADX
        ZARN_ROUND3_MULX_ADC("t0", "t1", "t2", "t3") ZARN_ADC_0("t4") ZARN_ADC_0("t5")
        ZARN_ROUND3_MULX_ADC("t1", "t2", "t3", "t4") ZARN_ADC_0("t5")
        ZARN_ROUND3_MULX_ADC("t2", "t3", "t4", "t5")
        ZARN_OPERANDS3);
  } else if constexpr (S == QShape::mid_ones) {
    asm(ZARN_SQUARE3_MULX_ADX
        ZARN_M_IMUL_QINV_NEG_SBB("t0") ZARN_MULX_ADCX_ADOX("q0", "t0", "t1") ZARN_ADCX_ADOX_C12("t1", "t2")
        ZARN_MULX_ADCX_ADOX("q2", "t2", "t3") ZARN_ADCX_Z("t3") ZARN_ADOX_Z("t4") ZARN_ADCX_Z("t4") ZARN_ADOX_Z("t5")
        ZARN_ADCX_Z("t5")
        ZARN_M_IMUL_QINV_NEG_SBB("t1") ZARN_MULX_ADCX_ADOX("q0", "t1", "t2") ZARN_ADCX_ADOX_C12("t2", "t3")
        ZARN_MULX_ADCX_ADOX("q2", "t3", "t4") ZARN_ADCX_Z("t4") ZARN_ADOX_Z("t5") ZARN_ADCX_Z("t5")
        ZARN_M_IMUL_QINV_NEG_SBB("t2") ZARN_MULX_ADCX_ADOX("q0", "t2", "t3") ZARN_ADCX_ADOX_C12("t3", "t4")
        ZARN_MULX_ADCX_ADOX("q2", "t4", "t5") ZARN_ADCX_Z("t5")
        ZARN_OPERANDS3);
  } else if constexpr (S == QShape::low_one) {
    asm(ZARN_SQUARE3_MULX_ADX
        ZARN_M_NEG_ADCX("t0") ZARN_MULX_ADCX_ADOX("q1", "t1", "t2")
        ZARN_MULX_ADCX_ADOX("q2", "t2", "t3") ZARN_ADCX_Z("t3") ZARN_ADOX_Z("t4") ZARN_ADCX_Z("t4") ZARN_ADOX_Z("t5")
        ZARN_ADCX_Z("t5")
        ZARN_M_NEG_ADCX("t1") ZARN_MULX_ADCX_ADOX("q1", "t2", "t3")
        ZARN_MULX_ADCX_ADOX("q2", "t3", "t4") ZARN_ADCX_Z("t4") ZARN_ADOX_Z("t5") ZARN_ADCX_Z("t5")
        ZARN_M_NEG_ADCX("t2") ZARN_MULX_ADCX_ADOX("q1", "t3", "t4")
        ZARN_MULX_ADCX_ADOX("q2", "t4", "t5") ZARN_ADCX_Z("t5")
        ZARN_OPERANDS3);
  } else {
    asm(ZARN_SQUARE3_MULX_ADX
        ZARN_M_NEG_MULX("t0", "q2") ZARN_ADC_0("t1") ZARN_ADC("x0", "t2") ZARN_ADC("x1", "t3")
        ZARN_ADC_0("t4") ZARN_ADC_0("t5")
        ZARN_M_NEG_MULX("t1", "q2") ZARN_ADC_0("t2") ZARN_ADC("x0", "t3") ZARN_ADC("x1", "t4")
        ZARN_ADC_0("t5")
        ZARN_M_NEG_MULX("t2", "q2") ZARN_ADC_0("t3") ZARN_ADC("x0", "t4") ZARN_ADC("x1", "t5")
        ZARN_OPERANDS3);
  }
#undef ZARN_SQUARE3_MULX_ADX
#undef ZARN_OPERANDS3
  (void)t0;
  (void)t1;
  (void)t2;
  (void)c1;
  (void)c2;
  (void)c3;
  (void)c4;
  r[0] = t3;
  r[1] = t4;
  r[2] = t5;
}

#undef ZARN_M_IMUL_QINV
#undef ZARN_M_NEG_ADCX
#undef ZARN_M_IMUL_QINV_NEG_SBB
#undef ZARN_ADCX_ADOX_C12
#undef ZARN_MULX_ADCX_ADOX
#undef ZARN_ADCX_Z
#undef ZARN_ADOX_Z
#undef ZARN_M_NEG_MULX
#undef ZARN_ROUND2_MULX_ADC
#undef ZARN_ROUND3_MULX_ADC
#undef ZARN_ADC
#undef ZARN_ADC_0

/// The squarings on mulx/adcx/adox for 2 and 3 words; 4 words keep the portable code.
struct AdxSqr {
  template <int L, QShape S, bool WIDE>
  static ZARN_INLINE void sqr(uint64_t* r, const uint64_t* a, const uint64_t* q,
                              const uint64_t& qinv) {
    if constexpr (L == 2 && WIDE)
      mont_sqr_adx2_wide<S>(r, a, q, qinv);
    else if constexpr (L == 2)
      mont_sqr_adx2<S>(r, a, q, qinv);
    else if constexpr (L == 3 && !WIDE)
      mont_sqr_adx3<S>(r, a, q, qinv);
    else
      mont_sqr<L, S, WIDE>(r, a, q, qinv);
  }
};

/// BMI2 (mulx) and ADX (adcx, adox), from cpuid leaf 7 (EBX bits 8 and 19): read directly,
/// as not every compiler's __builtin_cpu_supports knows "adx".
bool cpu_has_adx() {
  unsigned a, b, c, d;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & bit_BMI2) != 0 && (b & bit_ADX) != 0;
}
#else
using AdxSqr = PortableSqr;
bool cpu_has_adx() { return false; }
#endif

/// Runs the LANES candidates at q (`limbs` words each; LIMBS when it is not 0) together in
/// arithmetic A on the squarings Sqr. The word count of the frame's buffers is given at compile time, so the copies
/// take no length at run time.
/// @pre A holds each of them.
template <int A, int LANES, class Sqr, bool INV, int LIMBS = 0>
void lane_group(const uint64_t* q, int limbs, unsigned E, uint64_t* v) {
  constexpr int L = words_of<A>();
  if constexpr (LIMBS != 0) limbs = LIMBS;
  const int copied = limbs < L ? limbs : L;
  uint64_t qw[LANES][L] = {};
  for (int l = 0; l < LANES; ++l)
    for (int i = 0; i < copied; ++i) qw[l][i] = q[size_t(l) * size_t(limbs) + size_t(i)];
  uint64_t vw[LANES][L];
  powmod_2_2E<L, LANES, Sqr, A == ARITH_2_WIDE, INV>(qw, E, vw);
  for (int l = 0; l < LANES; ++l) {
    uint64_t* out = v + size_t(l) * size_t(limbs);
    for (int i = 0; i < copied; ++i) out[i] = vw[l][i];
    for (int i = L; i < limbs; ++i) out[i] = 0;
  }
}

/// lane_group in 3-word buffers (the host frame's) or any, with lanes_for<A>() lanes or one.
template <int A, class Sqr, bool INV>
void lane_group_any(bool one, const uint64_t* q, int limbs, unsigned E, uint64_t* v) {
  constexpr int LANES = lanes_for<A>();
  if (limbs == 3)
    return one ? lane_group<A, 1, Sqr, INV, 3>(q, limbs, E, v)
               : lane_group<A, LANES, Sqr, INV, 3>(q, limbs, E, v);
  one ? lane_group<A, 1, Sqr, INV>(q, limbs, E, v) : lane_group<A, LANES, Sqr, INV>(q, limbs, E, v);
}

/// lane_group in arithmetic a, with lanes_for<a>() lanes or one.
template <class Sqr, bool INV>
void run_group(int a, bool one, const uint64_t* q, int limbs, unsigned E, uint64_t* v) {
  switch (a) {
    case ARITH_2: return lane_group_any<ARITH_2, Sqr, INV>(one, q, limbs, E, v);
    case ARITH_2_WIDE: return lane_group_any<ARITH_2_WIDE, Sqr, INV>(one, q, limbs, E, v);
    case ARITH_3: return lane_group_any<ARITH_3, Sqr, INV>(one, q, limbs, E, v);
    case ARITH_4: return lane_group_any<ARITH_4, Sqr, INV>(one, q, limbs, E, v);
    default: break;
  }
  ZARN_ASSERT(false);  // even, 1, or too wide
  for (int i = 0; i < limbs; ++i) v[i] = 0;
}

int lanes_at(int a) {
  return a == ARITH_2 ? lanes_for<ARITH_2>() : a == ARITH_2_WIDE ? lanes_for<ARITH_2_WIDE>()
         : a == ARITH_3 ? lanes_for<ARITH_3>() : lanes_for<ARITH_4>();
}

/// v = 2^(2^E) mod q (INV: 2^(-2^E)) of n candidates on the scalar squarings Sqr: groups of
/// the lane count of their widest candidate's arithmetic, or one by one.
template <class Sqr, bool INV>
void pow_batch(int limbs, const uint64_t* q_limbs, size_t n, unsigned E, uint64_t* v_limbs) {
  const size_t w = size_t(limbs);
  size_t i = 0;
  while (i < n) {
    // the group takes the arithmetic of its widest candidate; its lane count is that
    // arithmetic's, or the first candidate goes alone
    const int first = arith_for(q_limbs + i * w, limbs);
    int a = first;
    size_t group = 1;
    if (first != ARITH_NONE) {
      size_t l = 1;
      for (; l < size_t(lanes_at(a)) && i + l < n; ++l) {
        const int al = arith_for(q_limbs + (i + l) * w, limbs);
        if (al == ARITH_NONE) break;
        a = al > a ? al : a;
      }
      if (l >= size_t(lanes_at(a))) group = size_t(lanes_at(a));
    }
    run_group<Sqr, INV>(group == 1 ? first : a, group == 1, q_limbs + i * w, limbs, E,
                        v_limbs + i * w);
    i += group;
  }
}

/// v of n candidates on AVX-512 IFMA, those it does not take on the scalar squarings Sqr.
template <class Sqr>
void ifma_batch(int limbs, const uint64_t* q_limbs, size_t n, unsigned E, uint64_t* v_limbs) {
  host_power_avx512::pow2pow2_batch(limbs, q_limbs, n, E, v_limbs, &pow_batch<Sqr, false>);
}

/// Whether the `limbs`-word r of candidate q says q is a factor: r is v (BY_INVERSE false),
/// a factor's v being 2 (double Mersenne) or 1 or q - 1 (Fermat), or r is w = 1/v, a factor's
/// w being (q + 1) / 2, or 1 or q - 1. LIMBS, when not 0, is `limbs` at compile time.
template <bool BY_INVERSE, int LIMBS>
ZARN_INLINE bool is_factor_value(HostForm form, int limbs, const uint64_t* q, const uint64_t* r) {
  if constexpr (LIMBS != 0) limbs = LIMBS;
  bool high_zero = true, minus_one = r[0] == q[0] - 1;  // q is odd: q - 1 borrows nothing
  for (int j = 1; j < limbs; ++j) {
    high_zero = high_zero && r[j] == 0;
    minus_one = minus_one && r[j] == q[j];
  }
  if (form == HostForm::fermat) return (high_zero && r[0] == 1) || minus_one;
  if (!BY_INVERSE) return high_zero && r[0] == 2;
  // (q + 1) / 2 = floor(q / 2) + 1 for odd q
  unsigned char c = 1;
  bool half = true;
  for (int j = 0; j < limbs; ++j) {
    uint64_t h;
    c = addc(c, (q[j] >> 1) | (j + 1 < limbs ? q[j + 1] << 63 : 0), 0, h);
    half = half && r[j] == h;
  }
  return half;
}

/// The indices of the factors among n candidates whose power (v, or w when BY_INVERSE) is r;
/// returns their count.
template <bool BY_INVERSE>
size_t factors_of(HostForm form, int limbs, const uint64_t* q, const uint64_t* r, size_t n,
                  uint32_t* found) {
  const size_t w = size_t(limbs);
  size_t count = 0;
  if (limbs == 3) {
    for (size_t i = 0; i < n; ++i)
      if (is_factor_value<BY_INVERSE, 3>(form, 3, q + 3 * i, r + 3 * i)) found[count++] = uint32_t(i);
  } else {
    for (size_t i = 0; i < n; ++i)
      if (is_factor_value<BY_INVERSE, 0>(form, limbs, q + w * i, r + w * i)) found[count++] = uint32_t(i);
  }
  return count;
}

/// The decision of a path: its power of every candidate (POWER, into scratch), then the
/// comparison that power needs.
template <void (*POWER)(int, const uint64_t*, size_t, unsigned, uint64_t*), bool BY_INVERSE>
size_t decide(HostForm form, int limbs, const uint64_t* q_limbs, size_t n, unsigned E,
              uint64_t* scratch, uint32_t* found) {
  POWER(limbs, q_limbs, n, E, scratch);
  return factors_of<BY_INVERSE>(form, limbs, q_limbs, scratch, n, found);
}

/// A path whose squarings are Sqr: by the inverse power (the default on the scalar paths:
/// its start needs no reduction, and it takes fewer squarings), by v, or by v on IFMA (which
/// computes v many times faster than the scalar squarings compute w).
enum class By { inverse, v, ifma };
template <class Sqr, By BY>
constexpr HostPowerPath path_of(const char* name) {
  constexpr auto v = BY == By::ifma ? &ifma_batch<Sqr> : &pow_batch<Sqr, false>;
  return HostPowerPath{name, BY == By::inverse,
                       BY == By::inverse ? &decide<&pow_batch<Sqr, true>, true> : &decide<v, false>,
                       v, &pow_batch<Sqr, true>};
}

/// The paths, by index (ifma ? 4 : inverse ? 0 : 2) + adx.
const HostPowerPath PATHS[] = {
    path_of<PortableSqr, By::inverse>("portable"),     path_of<AdxSqr, By::inverse>("adx"),
    path_of<PortableSqr, By::v>("portable, by v"),     path_of<AdxSqr, By::v>("adx, by v"),
    path_of<PortableSqr, By::ifma>("ifma, portable"), path_of<AdxSqr, By::ifma>("ifma"),
};

bool g_use_adx = cpu_has_adx();
bool g_use_inverse = true;
bool g_use_ifma = host_power_avx512::cpu_has_ifma();

const HostPowerPath* path_for(bool adx, bool ifma, bool inverse) {
  return &PATHS[(ifma ? 4 : inverse ? 0 : 2) + (adx ? 1 : 0)];
}

/// The path chosen at start-up for the processor; changed only by the host_power_use_ calls.
const HostPowerPath* g_path = path_for(g_use_adx, g_use_ifma, g_use_inverse);

void choose_path() { g_path = path_for(g_use_adx, g_use_ifma, g_use_inverse); }

}  // namespace

const HostPowerPath& host_power_path() { return *g_path; }

size_t host_factor_batch(HostForm form, int limbs, const uint64_t* q_limbs, size_t n, unsigned E,
                         uint64_t* scratch, uint32_t* found) {
  return g_path->factors(form, limbs, q_limbs, n, E, scratch, found);
}

bool host_power_inverse() { return g_path->by_inverse; }

void host_power_use_inverse(bool on) {
  g_use_inverse = on;
  choose_path();
}

bool host_power_adx() { return g_use_adx; }

void host_power_use_adx(bool on) {
  g_use_adx = on && cpu_has_adx();
  choose_path();
}

bool host_power_ifma() { return g_use_ifma; }

void host_power_use_ifma(bool on) {
  g_use_ifma = on && host_power_avx512::cpu_has_ifma();
  choose_path();
}

void host_pow2pow2(const uint64_t* q, int limbs, unsigned E, uint64_t* v) {
  g_path->v_batch(limbs, q, 1, E, v);
}

void host_pow2pow2_batch(int limbs, const uint64_t* q_limbs, size_t n, unsigned E,
                         uint64_t* v_limbs) {
  g_path->v_batch(limbs, q_limbs, n, E, v_limbs);
}

void host_pow2pow2_inverse_batch(int limbs, const uint64_t* q_limbs, size_t n, unsigned E,
                                 uint64_t* w_limbs) {
  g_path->inverse_batch(limbs, q_limbs, n, E, w_limbs);
}

namespace {

/// q = a + 1 for a 4-word a, returns the significant word count.
int finish_q(uint64_t* q) {
  for (int i = 0; i < 4; ++i)
    if (++q[i] != 0) break;
  int w = 4;
  while (w > 1 && q[w - 1] == 0) --w;
  return w;
}

/// q = k * 2^s in 4 words (bits beyond 256 are dropped).
void shifted(uint64_t k, unsigned s, uint64_t* q) {
  for (int i = 0; i < 4; ++i) q[i] = 0;
  const unsigned w = s / 64, b = s % 64;
  if (w < 4) q[w] = k << b;
  if (b != 0 && w + 1 < 4) q[w + 1] = k >> (64 - b);
}

}  // namespace

int make_q_mm(uint64_t k, unsigned p, uint64_t* q) {
  // 2k(2^p - 1) = k*2^(p+1) - 2k
  shifted(k, p + 1, q);
  uint64_t two_k[4] = {k << 1, k >> 63, 0, 0};
  sub_words<4>(q, q, two_k);
  return finish_q(q);
}

int make_q_fermat(uint64_t k, unsigned n, uint64_t* q) {
  shifted(k, n, q);
  return finish_q(q);
}
