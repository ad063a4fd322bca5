// The self-test: every kernel, launched as a run launches it, against the host's integers.
//
// Cases of a kernel: the known factors (of MM31, and of F28, F31, F37, F52 written with the
// smallest and the largest n of the kernel's range that report them) whose stage the kernel
// serves, and the first and the last k of the lowest and the highest stage it serves that the
// work file admits (Fermat: each at the smallest and the largest n that admit it). Each case is
// one launch of one block whose only surviving bit is the case's k, so that the sample words of
// the result buffer hold its q and v.
#include "run/selftest.h"

#include <cstdio>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bignum/bignum.h"
#include "bignum/verify.h"
#include "common/forms.h"
#include "common/k_bounds.h"
#include "common/result_buffer.h"
#include "common/run_state.h"
#include "config/work_file.h"
#include "device/device.h"
#include "gpusieve/gpusieve.h"
#include "run/k_range.h"
#include "run/tf_class.h"
#include "tf_barrett96_gs/tf_barrett96_gs.h"
#include "tf_barrett96_gs/tf_frame.h"

namespace {

constexpr uint32_t BITS_PER_BLOCK = 8192;

struct Case {
  uint64_t k;
  uint32_t exponent;  // p or n
  int bit_min;        // the stage bit_min .. bit_min + 1 the launch is made for
  bool known_factor;
};

/// The stage (bit_min) whose k range holds k; -1 when none does.
int stage_of(Form form, uint32_t e, uint64_t k) {
  for (int b = int(e) + 1; b < int(e) + 66; ++b)
    if (calculate_k_min(form, e, b) <= k && k <= calculate_k_max(form, e, b + 1)) return b;
  return -1;
}

/// The kernel serves the stage bit_min .. bit_min + 1 of exponent e, and the work file admits it.
bool serves(const TfKernel& kern, uint32_t e, int bit_min) {
  return bit_min >= 0 && valid_assignment(kern.form, e, bit_min, bit_min + 1, 0) &&
         tf_choose_kernel(kern.form, e, bit_min + 1, nullptr) == &kern;
}

// Known factors: k of MM31's factors; Fermat factors as (m of F_m, the largest n, its odd k).
const uint64_t MM31_FACTOR_K[] = {20269004ull, 56474845800ull, 41448832329225ull};
struct FermatFactor {
  uint32_t m, n;
  uint64_t k;
};
const FermatFactor FERMAT_FACTORS[] = {
    {28, 36, 25709319373ull}, {31, 33, 5463561471303ull}, {37, 39, 1275438465ull}, {52, 54, 21626655ull}};

/// The smallest n admitted by the work file in the kernel's range.
uint32_t lowest_n(const TfKernel& kern) {
  const uint32_t admitted = forms::FERMAT[0].n_lo;
  return uint32_t(kern.n_lo) < admitted ? admitted : uint32_t(kern.n_lo);
}

std::vector<Case> cases_of(const TfKernel& kern) {
  std::vector<Case> cases;
  auto add = [&](uint64_t k, uint32_t e, int bit_min, bool known) {
    for (const Case& c : cases)
      if (c.k == k && c.exponent == e) return;
    cases.push_back(Case{k, e, bit_min, known});
  };
  if (kern.form == Form::MM) {
    if (kern.n_lo == 31)
      for (uint64_t k : MM31_FACTOR_K)
        if (serves(kern, 31, stage_of(Form::MM, 31, k)))
          add(k, 31, stage_of(Form::MM, 31, k), true);
  } else {
    // A factor of F_m is reported with n >= m + 2 (v = q - 1 for n = m + 2, v = 1 above).
    for (const FermatFactor& f : FERMAT_FACTORS) {
      const uint32_t lo = f.m + 2 > lowest_n(kern) ? f.m + 2 : lowest_n(kern);
      const uint32_t hi = f.n < uint32_t(kern.n_hi) ? f.n : uint32_t(kern.n_hi);
      if (lo > hi) continue;
      for (uint32_t n : {lo, hi}) {
        const uint64_t k = f.k << (f.n - n);
        if (serves(kern, n, stage_of(Form::FERMAT, n, k)))
          add(k, n, stage_of(Form::FERMAT, n, k), true);
      }
    }
  }
  // The lowest and the highest stage the kernel serves, each at the smallest and largest n.
  int b_lo = 1000, b_hi = -1;
  const uint32_t e_lo = kern.form == Form::FERMAT ? lowest_n(kern) : uint32_t(kern.n_lo);
  for (uint32_t e = e_lo; e <= uint32_t(kern.n_hi); ++e)
    for (int b = 0; b < 192; ++b)
      if (serves(kern, e, b)) {
        if (b < b_lo) b_lo = b;
        if (b > b_hi) b_hi = b;
      }
  for (int b : {b_lo, b_hi}) {
    uint32_t first_e = 0, last_e = 0;
    bool any = false;
    for (uint32_t e = e_lo; e <= uint32_t(kern.n_hi); ++e)
      if (serves(kern, e, b)) {
        if (!any) first_e = e;
        last_e = e;
        any = true;
      }
    if (!any) continue;
    for (uint32_t e : {first_e, last_e}) {
      add(calculate_k_min(kern.form, e, b), e, b, false);
      add(calculate_k_max(kern.form, e, b + 1), e, b, false);
    }
  }
  return cases;
}

/// q of the case with the host's integers: 2k(2^p - 1) + 1 or k*2^n + 1.
void candidate(Form form, uint32_t e, uint64_t k, uint32_t* q) {
  bignum a, b;
  if (form == Form::FERMAT) {  // a = k, b = 2^n
    a[0] = 2;
    a[1] = uint32_t(k);
    a[2] = uint32_t(k >> 32);
    b[0] = e / 32 + 1;
    for (uint32_t i = 1; i <= b[0]; ++i) b[i] = 0;
    b[b[0]] = 1u << (e % 32);
  } else {  // a = 2k (65 bits), b = 2^p - 1
    a[0] = 3;
    a[1] = uint32_t(k << 1);
    a[2] = uint32_t(k >> 31);
    a[3] = uint32_t(k >> 63);
    b[0] = (e + 31) / 32;
    for (uint32_t i = 1; i <= b[0]; ++i) {
      const uint32_t bits = e - 32 * (i - 1) < 32 ? e - 32 * (i - 1) : 32;
      b[i] = bits == 32 ? 0xffffffffu : (1u << bits) - 1;
    }
  }
  bignum_mul(a, b, q);
  q[1] |= 1;  // the product is even: + 1
  bignum_normalise(q);
}

/// Six words, most significant first, of a bignum of at most six digits.
void to_words_msb_first(const uint32_t* x, uint32_t w[6]) {
  for (int i = 0; i < 6; ++i) w[5 - i] = uint32_t(i) < x[0] ? x[i + 1] : 0;
}

/// Appends printf-style text to out.
template <class... Args>
void append(std::string& out, const char* format, Args... args) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, args...);
  out += buf;
}

void append_decimal(std::string& out, const char* what, const uint32_t w[6]) {
  char text[64];
  int192_to_decimal(w, text);
  append(out, " %s %s", what, text);
}

/// Launches the kernel on the case and checks the result buffer. Returns true when q, v and the
/// factor verdict match the host's; report gets the case and what differed.
bool run_case(RunState& rs, const TfKernel& kern, const Case& c, uint32_t* d_bits,
              std::vector<uint32_t>& bits, std::string& report) {
  const uint64_t pos = c.k / factoring::CLASS_STEP < BITS_PER_BLOCK - 1 ? c.k / factoring::CLASS_STEP : BITS_PER_BLOCK - 1;
  const uint64_t k_base = c.k - pos * factoring::CLASS_STEP;
  std::fill(bits.begin(), bits.end(), 0u);
  bits[pos / 32] = 1u << (pos % 32);

  bignum q, v, want_v, got;
  candidate(kern.form, c.exponent, c.k, q);
  verify_value(q, kern.form == Form::FERMAT ? int(c.exponent) - 2 : int(c.exponent), want_v);
  bool want_factor;
  if (kern.form == Form::FERMAT) {
    bignum one, q_minus_1;
    bignum_set_word(one, 1);
    bignum_sub(one, q, q_minus_1);
    want_factor = bignum_eq(want_v, one) || bignum_eq(want_v, q_minus_1);
  } else {
    bignum two;
    bignum_set_word(two, 2);
    want_factor = bignum_eq(want_v, two);
  }

  device::get_last_error();  // clear
  int err = device::memset(rs.dev.d_RES, 0xff, factoring::RES_BYTES);
  if (err == device::SUCCESS) err = device::memset(rs.dev.d_RES, 0, sizeof(uint32_t));
  if (err == device::SUCCESS) err = device::memcpy_to_device(d_bits, bits.data(), BITS_PER_BLOCK / 8);
  if (err == device::SUCCESS) {
    err =
        tf_launch(kern, 1, 0, c.exponent, c.bit_min, k_base, d_bits, BITS_PER_BLOCK, rs.dev.d_RES);
    const int sync = device::synchronize();
    if (err == device::SUCCESS) err = sync;
  }
  if (err == device::SUCCESS) err = device::memcpy_to_host(rs.dev.h_RES, rs.dev.d_RES, factoring::RES_BYTES);

  report = "    ";
  if (kern.form == Form::FERMAT) append(report, "n=%u ", c.exponent);
  append(report, "k=%llu bit_min=%d%s:", static_cast<unsigned long long>(c.k), c.bit_min,
         c.known_factor ? " (known factor)" : "");
  uint32_t want_q_words[6], want_v_words[6];
  to_words_msb_first(q, want_q_words);
  to_words_msb_first(want_v, want_v_words);
  bool ok = err == device::SUCCESS;
  if (!ok) {
    append(report, " device error %d: %s", err, device::error_string(err));
  } else {
    const uint32_t* res = rs.dev.h_RES;
    bignum_from_words_msb_first(got, res + factoring::RES_SAMPLE_Q);
    if (!bignum_eq(got, q)) {
      append_decimal(report, "q =", res + factoring::RES_SAMPLE_Q);
      append_decimal(report, "expected", want_q_words);
      ok = false;
    }
    bignum_from_words_msb_first(v, res + factoring::RES_SAMPLE_V);
    if (!bignum_eq(v, want_v)) {
      append_decimal(report, "v =", res + factoring::RES_SAMPLE_V);
      append_decimal(report, "expected", want_v_words);
      ok = false;
    }
    bignum_from_words_msb_first(got, res + factoring::RES_FACTORS);
    const bool factor_ok = want_factor ? res[0] == 1 && bignum_eq(got, q) : res[0] == 0;
    if (!factor_ok || (c.known_factor && !want_factor)) {
      append(report, " %u factors recorded, expected %d", res[0], want_factor ? 1 : 0);
      ok = false;
    }
  }
  report += ok ? " ok\n" : "\n";
  return ok;
}

/// The long self-test's case: a known factor, searched by the class that holds it.
struct PathCase {
  Form form;
  uint32_t exponent;
  uint64_t k;
};

std::vector<PathCase> path_cases() {
  std::vector<PathCase> cases;
  for (uint64_t k : MM31_FACTOR_K) cases.push_back(PathCase{Form::MM, 31, k});
  for (const FermatFactor& f : FERMAT_FACTORS) cases.push_back(PathCase{Form::FERMAT, f.n, f.k});
  return cases;
}

/// k of the class on either side of the factor's k in the long self-test's ranges (at most).
constexpr uint64_t PATH_SPAN_K = uint64_t(40000) * factoring::CLASS_STEP;

/// Searches the class of the case's k from a random start: the stage's k range cut to at most
/// PATH_SPAN_K on either side of k, through the sieve's set-up, its segments, the class step's
/// launches and sample check. True when the factor is among the class's factors.
bool run_path(RunState& rs, SieveTables& tables, const PathCase& pc, uint64_t& random, std::string& report) {
  auto next = [&random] {  // splitmix64
    uint64_t z = (random += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  const int b = stage_of(pc.form, pc.exponent, pc.k);
  const TfKernel* kern = b < 0 ? nullptr : tf_choose_kernel(pc.form, pc.exponent, b + 1, nullptr);
  report.clear();
  append(report, "path %-30s %s%u k=%llu", kern ? tf_kernel_name(*kern) : "(no kernel)",
         pc.form == Form::FERMAT ? "n=" : "MM", pc.exponent, static_cast<unsigned long long>(pc.k));
  if (!kern || !valid_assignment(pc.form, pc.exponent, b, b + 1, 0)) {
    report += " not in the program's ranges  FAILED\n";
    return false;
  }
  const uint64_t lo = calculate_k_min(pc.form, pc.exponent, b);
  const uint64_t hi = calculate_k_max(pc.form, pc.exponent, b + 1);
  const uint64_t below = next() % PATH_SPAN_K, above = next() % PATH_SPAN_K;
  const uint64_t k_min = pc.k - lo > below ? pc.k - below : lo;
  const uint64_t k_max = hi - pc.k > above ? pc.k + above : hi;
  const int c = int((pc.k - k_min) % factoring::CLASS_STEP);

  rs.work.form = pc.form;
  rs.work.exponent = pc.exponent;
  rs.stage.bit_min = b;
  rs.stage.step_bit_max = b + 1;
  rs.stage.key = StageKey{pc.form, pc.exponent, b, b + 1, k_min, k_max};
  Stage stage{kern, k_min, k_max, nullptr};
  stage.sieve = std::make_unique<Sieve>(tables, rs, rs.stage.key);
  uint64_t blocks = 0;
  device::get_last_error();  // clear
  const int count = tf_class_search(rs, stage, c, &blocks);
  const int err = device::get_last_error();

  uint32_t q[6];
  bignum want;
  candidate(pc.form, pc.exponent, pc.k, want);
  to_words_msb_first(want, q);
  bool found = false;
  for (int i = 0; i < count && i < int(factoring::RES_MAX_FACTORS); ++i)
    found = found || std::equal(q, q + 6, rs.dev.h_RES + factoring::res_factor(unsigned(i)));
  append(report, " bit_min=%d class %d from k=%llu, %llu blocks:", b, c,
         static_cast<unsigned long long>(k_min), static_cast<unsigned long long>(blocks));
  if (err != device::SUCCESS) append(report, " device error %d: %s", err, device::error_string(err));
  append(report, " %d factor%s%s\n", count, count == 1 ? "" : "s",
         found && err == device::SUCCESS ? ", the known one among them  passed" : ", not the known one  FAILED");
  return found && err == device::SUCCESS;
}

/// The result buffers that start-up allocated, released at the self-test's end.
void release_result_buffers(RunState& rs) {
  device::free(rs.dev.d_RES);
  device::free_host(rs.dev.h_RES);
  rs.dev.d_RES = rs.dev.h_RES = nullptr;
}

}  // namespace

int selftest(RunState& rs, int level, uint64_t seed) {
  void* p = nullptr;
  if (device::malloc(&p, BITS_PER_BLOCK / 8) != device::SUCCESS) {
    std::printf("ERROR: cudaMalloc(bit array) failed\n");
    const int err = device::get_last_error();
    std::printf("  cudaGetLastError() returned %d: %s\n", err, device::error_string(err));
    release_result_buffers(rs);
    return 1;
  }
  uint32_t* d_bits = static_cast<uint32_t*>(p);
  std::vector<uint32_t> bits(BITS_PER_BLOCK / 32);
  int passed = 0;
  for (const TfKernel& kern : factoring::KERNELS) {
    const std::vector<Case> cases = cases_of(kern);
    int failed = 0;
    std::string details, report;
    for (const Case& c : cases) {
      const bool ok = run_case(rs, kern, c, d_bits, bits, report);
      failed += !ok;
      if (!ok || rs.settings.verbosity >= 2) details += report;
    }
    std::printf("%-30s %2d cases  %s\n%s", tf_kernel_name(kern), int(cases.size()),
                failed ? "FAILED" : "passed", details.c_str());
    passed += failed == 0;
  }
  device::free(d_bits);
  int total = factoring::KERNEL_COUNT;
  if (level >= 2) {
    uint64_t random = seed;
    SieveTables tables;  // kept over the paths, freed after them
    for (const PathCase& pc : path_cases()) {
      std::string report;
      passed += run_path(rs, tables, pc, random, report);
      ++total;
      std::printf("%s", report.c_str());
    }
  }
  release_result_buffers(rs);
  std::printf("self-test: %d of %d passed\n", passed, total);
  return passed == total ? 0 : 1;
}
