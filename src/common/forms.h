// The forms zarn searches, the exponents and bit levels it admits, and the trial-factoring
// kernels that serve them: the one table of these facts. Who reads it:
//   MERSENNE, FERMAT  the work-file check (config/work_file.cc: which exponents, which bit
//                     levels), the k bounds of a bit level (run/k_range.cc: the k terms), the
//                     sieve's per-exponent set-up (gpusieve/gpusieve.cc: one pair of set-up
//                     kernels per MERSENNE row; the Fermat ones take n at run time)
//   factoring::KERNELS       the kernel choice and the names in reports (tf_barrett96_gs.cc), the
//                     arithmetic of the form test (form_power.h, kernel_table.h), by backend:
//                       name, form, n_lo, n_hi, stage_lo, stage_hi   both (host code)
//                       form, n_lo (the p of MM_p)                   both: the launch's form
//                       words, e0, cut rule, cut                     the portable form test:
//                         the CUDA build's kernels, and in both builds tf_power_candidate
// tools/forms_table.py reads this file for the oracle scripts: keep one row per line.
#pragma once

#include <cstdint>

#include "common/stage_key.h"
#include "common/text.h"

namespace forms {

/// A double Mersenne number MM_p = 2^(2^p - 1) - 1; its factors are q = 2k(2^p - 1) + 1.
struct MersenneExponent {
  uint32_t p;
  int bit_lo, bit_hi;  // admitted bit levels: bit_min >= bit_lo, bit_max <= bit_hi
  /// The first k of bit level b, floor(2^b / (2(2^p - 1))), is the sum of 2^(b - t) over these
  /// terms t ((j+1)p + 1 up to bit_hi; 0 = none), each power taken as 0 outside 2^0 .. 2^63.
  int k_terms[3];
};

/// Fermat factors q = k*2^n + 1 (odd k) for n_lo <= n <= n_hi.
struct FermatExponents {
  uint32_t n_lo, n_hi;
  int bit_lo, bit_hi;  // admitted bit levels: bit_min >= bit_lo, bit_max <= bit_hi, and
                       // bit_max - n <= FERMAT_K_BITS
};

// clang-format off
inline constexpr MersenneExponent MERSENNE[] = {
  //  p  bit_lo bit_hi  k terms
  {  31,   51,   95,  {32, 63, 94}},
  {  61,   81,  125,  {62, 123, 0}},
  {  89,  109,  153,  {90, 0, 0}},
  { 107,  127,  171,  {108, 0, 0}},
  { 127,  147,  191,  {128, 0, 0}},
};

inline constexpr FermatExponents FERMAT[] = {
  // n_lo n_hi bit_lo bit_hi
  {  28,  31,   64,   96},
  {  32,  63,   64,  128},
  {  64,  95,   96,  160},
  {  96, 127,  128,  183},
  { 128, 159,  160,  188},
};
// clang-format on

constexpr int MERSENNE_COUNT = int(sizeof(MERSENNE) / sizeof(MERSENNE[0]));
constexpr int FERMAT_COUNT = int(sizeof(FERMAT) / sizeof(FERMAT[0]));
/// A Fermat k has at most 64 bits: bit_max - n <= 64.
constexpr int FERMAT_K_BITS = 64;

/// The row of MM_p in MERSENNE; -1 for an exponent the table does not hold.
constexpr int mersenne_row(uint32_t p) {
  for (int i = 0; i < MERSENNE_COUNT; ++i)
    if (MERSENNE[i].p == p) return i;
  return -1;
}
constexpr const MersenneExponent* mersenne(uint32_t p) {
  return mersenne_row(p) < 0 ? nullptr : &MERSENNE[mersenne_row(p)];
}
/// The range that holds n; nullptr outside FERMAT[0].n_lo .. the last n_hi.
constexpr const FermatExponents* fermat(uint32_t n) {
  for (const FermatExponents& f : FERMAT)
    if (n >= f.n_lo && n <= f.n_hi) return &f;
  return nullptr;
}

}  // namespace forms

namespace factoring {

/// How a kernel's Barrett cut T follows the stage (cut_for_stage in tf_barrett96_gs).
enum class CutRule : int {
  FIXED,    // the row's cut, lowered to right below the stage's first q where that is lower
  FIRST_Q,  // right below the stage's first q (the kernel takes bit_min_rel)
  GUARD,    // 4 bits below bit_min (the kernel takes bit_min_rel)
};

}  // namespace factoring

/// One trial-factoring kernel.
struct TfKernel {
  ConstText name;
  Form form;               // MM: q = 2k(2^p - 1) + 1 for MM_p; FE: q = k*2^n + 1 for F_(n-2)
  int n_lo, n_hi;          // p (n_lo = n_hi) for MM_p; the range of n for Fermat kernels
  int words;               // W: the kernel computes modulo q < 2^(32W)
  int e0;                  // the squaring chain starts from 2^(2^e0)
  factoring::CutRule cut_rule;
  int cut;                 // the cut T of a FIXED row (0 for the others)
  int stage_lo, stage_hi;  // values of step_bit_max the kernel serves
};

namespace factoring {

constexpr CutRule FX = CutRule::FIXED, FQ = CutRule::FIRST_Q, G4 = CutRule::GUARD;
constexpr Form MM = Form::MM, FE = Form::FERMAT;

// clang-format off
inline constexpr TfKernel KERNELS[] = {
  // name                            form n_lo n_hi W e0 rule cut stages
  {"dravik_barrett89_M31gs",         MM,  31,  31, 3, 7, FQ,   0,   0,  89},
  {"dravik_barrett96_M31gs",         MM,  31,  31, 3, 7, FX,  80,  90,  96},
  {"dravik_barrett108_M61gs",        MM,  61,  61, 4, 7, FX,  96,   0, 108},
  {"dravik_barrett120_M61gs",        MM,  61,  61, 4, 7, FQ,   0, 109, 120},
  {"dravik_barrett128_M61gs",        MM,  61,  61, 4, 8, FX, 112, 121, 125},
  {"dravik_barrett128_M89gs",        MM,  89,  89, 4, 8, FX, 112,   0, 128},
  {"dravik_barrett140_M89gs",        MM,  89,  89, 5, 8, FX, 128, 129, 140},
  {"dravik_barrett152_M89gs",        MM,  89,  89, 5, 8, FQ,   0, 141, 152},
  {"dravik_barrett160_M89gs",        MM,  89,  89, 5, 8, FX, 144, 153, 153},
  {"dravik_barrett152_M107gs",       MM, 107, 107, 5, 8, FQ,   0,   0, 152},
  {"dravik_barrett160_M107gs",       MM, 107, 107, 5, 8, FX, 144, 153, 160},
  {"dravik_barrett172_M107gs",       MM, 107, 107, 6, 8, FX, 160, 161, 172},
  {"dravik_barrett183_M127gs",       MM, 127, 127, 6, 8, FQ,   0,   0, 183},
  {"dravik_barrett185_M127gs",       MM, 127, 127, 6, 8, G4,   0, 184, 185},
  {"dravik_barrett188_M127gs",       MM, 127, 127, 6, 8, FQ,   0, 186, 188},
  {"dravik_barrett89_F0_31gs",       FE,   0,  31, 3, 7, FQ,   0,   0,  89},
  {"dravik_barrett96_F0_31gs",       FE,   0,  31, 3, 7, FX,  80,  90,  96},
  {"dravik_barrett89_F32_63gs",      FE,  32,  63, 3, 7, FQ,   0,   0,  89},
  {"dravik_barrett96_F32_63gs",      FE,  32,  63, 3, 7, FX,  80,  90,  96},
  {"dravik_barrett108_F32_63gs",     FE,  32,  63, 4, 7, FX,  96,  97, 108},
  {"dravik_barrett120_F32_63gs",     FE,  32,  63, 4, 7, FQ,   0, 109, 120},
  {"dravik_barrett128_F32_63gs",     FE,  32,  63, 4, 8, FX, 112, 121, 128},
  {"dravik_barrett108_F64_95gs",     FE,  64,  95, 4, 7, FX,  96,   0, 108},
  {"dravik_barrett120_F64_95gs",     FE,  64,  95, 4, 7, FQ,   0, 109, 120},
  {"dravik_barrett128_F64_95gs",     FE,  64,  95, 4, 8, FX, 112, 121, 128},
  {"dravik_barrett140_F64_95gs",     FE,  64,  95, 5, 8, FX, 128, 129, 140},
  {"dravik_barrett152_F64_95gs",     FE,  64,  95, 5, 8, FQ,   0, 141, 152},
  {"dravik_barrett160_F64_95gs",     FE,  64,  95, 5, 8, FX, 144, 153, 160},
  {"dravik_barrett140_F96_127gs",    FE,  96, 127, 5, 8, FX, 128,   0, 140},
  {"dravik_barrett152_F96_127gs",    FE,  96, 127, 5, 8, FQ,   0, 141, 152},
  {"dravik_barrett160_F96_127gs",    FE,  96, 127, 5, 8, FX, 144, 153, 160},
  {"dravik_barrett172_F96_127gs",    FE,  96, 127, 6, 8, FX, 160, 161, 172},
  {"dravik_barrett183_F96_127gs",    FE,  96, 127, 6, 8, FQ,   0, 173, 183},
  {"dravik_barrett172_F128_159gs",   FE, 128, 159, 6, 8, FX, 160,   0, 172},
  {"dravik_barrett183_F128_159gs",   FE, 128, 159, 6, 8, FQ,   0, 173, 183},
  {"dravik_barrett185_F128_159gs",   FE, 128, 159, 6, 8, G4,   0, 184, 185},
  {"dravik_barrett188_F128_159gs",   FE, 128, 159, 6, 8, FQ,   0, 186, 188},
};
// clang-format on

constexpr int KERNEL_COUNT = int(sizeof(KERNELS) / sizeof(KERNELS[0]));
static_assert(KERNEL_COUNT == 37, "one row per kernel");

/// The first row that serves the stage ending at step_bit_max of the form and exponent, as the
/// kernel choice takes it; nullptr when none does.
constexpr const TfKernel* kernel_for(Form form, uint32_t exponent, int step_bit_max) {
  for (const TfKernel& k : KERNELS)
    if (k.form == form && exponent >= uint32_t(k.n_lo) && exponent <= uint32_t(k.n_hi) &&
        step_bit_max >= k.stage_lo && step_bit_max <= k.stage_hi)
      return &k;
  return nullptr;
}

}  // namespace factoring

namespace forms {

/// The checks of the table, at compile time (in the host compilations: C++ for OpenCL does not
/// evaluate their address-space conversions at compile time).
#if !defined(__OPENCL_CPP_VERSION__)
namespace check {

constexpr bool mersenne_rows_hold() {
  for (int i = 0; i < MERSENNE_COUNT; ++i) {
    const MersenneExponent& m = MERSENNE[i];
    if (i > 0 && m.p <= MERSENNE[i - 1].p) return false;  // one row per exponent
    if (m.bit_lo >= m.bit_hi) return false;
    // k terms: (j+1)p + 1 while it is at most bit_hi, and nothing after
    for (int j = 0; j < 3; ++j) {
      const int t = int((j + 1) * m.p + 1);
      if (m.k_terms[j] != (t <= m.bit_hi ? t : 0)) return false;
    }
    if (int(4 * m.p + 1) <= m.bit_hi) return false;  // a fourth term would be needed
  }
  return true;
}
static_assert(mersenne_rows_hold(), "MERSENNE: one row per p, k terms of 2^b / (2(2^p - 1))");

constexpr bool fermat_rows_hold() {
  for (int i = 0; i < FERMAT_COUNT; ++i) {
    const FermatExponents& f = FERMAT[i];
    if (f.n_lo > f.n_hi || f.bit_lo >= f.bit_hi) return false;
    if (i > 0 && f.n_lo != FERMAT[i - 1].n_hi + 1) return false;  // no gaps, no overlaps
  }
  return true;
}
static_assert(fermat_rows_hold(), "FERMAT: ranges of n in order, without gaps");

/// What the kernel rows give the stages the work file admits (single bit levels, step_bit_max
/// from bit_lo + 1 to bit_hi; Fermat also step_bit_max - n <= FERMAT_K_BITS).
struct StageKernels {
  int served = 0;                        // admitted stages with a kernel
  int without = 0;                       // admitted stages without one
  int without_mm127_top = 0;             // of those, MM127's above 188
  bool overlap = false;                  // a stage with two kernels
  bool idle_row[factoring::KERNEL_COUNT] = {};  // rows that serve no admitted stage
};

constexpr int max_of(int a, int b) { return a > b ? a : b; }
constexpr int min_of(int a, int b) { return a < b ? a : b; }

/// Adds the stages lo .. hi of one form and exponent.
constexpr void add_exponent(StageKernels& s, Form form, uint32_t e, int lo, int hi, bool* used) {
  int covered = 0;
  for (int i = 0; i < factoring::KERNEL_COUNT; ++i) {
    const TfKernel& k = factoring::KERNELS[i];
    if (k.form != form || e < uint32_t(k.n_lo) || e > uint32_t(k.n_hi)) continue;
    const int a = max_of(lo, k.stage_lo), b = min_of(hi, k.stage_hi);
    if (a > b) continue;
    used[i] = true;
    covered += b - a + 1;
    for (int j = 0; j < i; ++j) {  // an earlier row of the form on the same stages
      const TfKernel& o = factoring::KERNELS[j];
      if (o.form == form && e >= uint32_t(o.n_lo) && e <= uint32_t(o.n_hi) &&
          max_of(a, o.stage_lo) <= min_of(b, o.stage_hi))
        s.overlap = true;
    }
  }
  s.served += covered;
  s.without += hi - lo + 1 - covered;
  if (form == Form::MM && e == 127) s.without_mm127_top += max_of(0, hi - max_of(lo, 189) + 1);
}

constexpr StageKernels stage_kernels() {
  StageKernels s;
  bool used[factoring::KERNEL_COUNT] = {};
  for (const MersenneExponent& m : MERSENNE)
    add_exponent(s, Form::MM, m.p, m.bit_lo + 1, m.bit_hi, used);
  for (const FermatExponents& r : FERMAT)
    for (uint32_t n = r.n_lo; n <= r.n_hi; ++n)
      add_exponent(s, Form::FERMAT, n, r.bit_lo + 1, min_of(r.bit_hi, int(n) + FERMAT_K_BITS),
                   used);
  for (int i = 0; i < factoring::KERNEL_COUNT; ++i) s.idle_row[i] = !used[i];
  return s;
}

constexpr bool no_idle_row(const StageKernels& s) {
  for (bool idle : s.idle_row)
    if (idle) return false;
  return true;
}

constexpr StageKernels STAGE_KERNELS = stage_kernels();
static_assert(!STAGE_KERNELS.overlap, "an admitted stage with two kernels");
// Every admitted stage has a kernel but MM127's bit levels 189 .. 191, which the work file
// admits and the run refuses ("No kernel for that bit level").
static_assert(STAGE_KERNELS.without == 3 && STAGE_KERNELS.without_mm127_top == 3,
              "an admitted stage without a kernel");
static_assert(STAGE_KERNELS.served == 217 + 5538, "the admitted stages with a kernel");
static_assert(no_idle_row(STAGE_KERNELS), "a kernel row that serves no admitted stage");

}  // namespace check
#endif
}  // namespace forms
