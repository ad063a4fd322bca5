// make ptx-check: the kernels' PTX, as nvcc compiles them, run in the PTX interpreter
// (tools/ptx/ptx_interp.h) beside the emulation.
//
// Every launch of the emulation goes through an observer: it runs the launch in the emulation,
// then the same launch from the same memory in the interpreter (every block of a small grid, a
// sample of the blocks of a large one: the first, the last and random ones), and compares what
// the interpreter wrote with what the emulation left. The launches come from
//   oracle   every row of the kernels' oracle (tests/tf_barrett96_gs/tf_oracle.inc, made by
//            tools/make_tf_oracle.py with Python's integers): the row's candidate alone in a
//            block, the count, the factor and the sample's q and v against the row;
//   mixed    per kernel, its known factors (or its first row) among random candidates of the
//            same class, more than a block's threads: every verdict, the factors and the
//            sample's v against GMP;
//   edges    per kernel, word part of the cut it is instantiated for and way of deciding
//            (Montgomery, or run() for a Fermat n outside the kernel's words): 16 candidates
//            up to the last k of the highest stage there (q's top words full, where the carries
//            of its arithmetic fire), for double Mersenne also up to k = 2^j - 1, the top
//            stage of a Fermat kernel at its smallest and its largest n, and 16 from the first
//            k of the lowest stage: the verdicts, factors and the sample (each launch's highest
//            k) against GMP; then --samples (8) launches of one random candidate of a random
//            stage there each, at a random sieve position, for the sample's own chain at more
//            places;
//   path     the long self-test (-st2): the class holding each known factor through the
//            sieve, the set-up kernels, the class step and the kernel, from a random offset;
//            then a class of MM61, MM89, MM107 and MM127 each and the move to the next segment.
// With the residue build's PTX (--residues, nvcc -DZARN_PTX_RESIDUES) every candidate of the
// oracle, mixed and edge launches also leaves its final Montgomery residue, each checked against
// GMP, and the top launches of the edges plant residues for the verdict to decide on instead of
// the candidates' own (FormTest::test_residue): a factor's (and for Fermat both, +1 and -1) and
// those with one word moved up by one, so that every instantiation's verdict meets a factor,
// also where none of its form is known (MM61 to MM127).
//
// Usage: zarn_ptx_check [--residues] [--seed N] [--sample-blocks N] [--mixed N] [--rows-every N]
//                       [--samples N] [--no-path] FILE.ptx...
// Prints one summary line per part and "ptx-check: ok" or the failures; status 1 on any.
#include <cxxabi.h>
#include <gmp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/k_bounds.h"
#include "common/result_buffer.h"
#include "common/run_state.h"
#include "device/device.h"
#include "device/emulation.h"
#include "ptx_interp.h"
#include "gpusieve/gpusieve.h"
#include "run/k_range.h"
#include "run/selftest.h"
#include "run/tf_class.h"
#include "tf_barrett96_gs/oracle_rows.h"
#include "tf_barrett96_gs/form_power.h"
#include "tf_barrett96_gs/tf_barrett96_gs.h"
#include "tf_barrett96_gs/tf_frame.h"

namespace {

struct Options {
  bool residues = false, path = true, verbose = false;
  uint64_t seed = 1;
  unsigned sample_blocks = 3, mixed = 300, rows_every = 1, samples = 8;
  std::vector<std::string> files;
};

Options g_opt;
std::vector<std::unique_ptr<ptx::Module>> g_modules;
std::map<std::string, std::pair<const ptx::Module*, const ptx::Entry*>> g_entries;  // by kernel
std::vector<std::pair<const void*, size_t>> g_buffers;  // the check's own buffers
std::mt19937_64 g_rng;
ptx::Stats g_stats;
std::map<std::string, unsigned> g_runs;  // launches per kernel
unsigned g_failures = 0, g_launches = 0, g_blocks = 0, g_residues = 0;
bool g_left_ptx = false;  // the last launch left the interpreter's results in memory
bool g_planted = false;   // the launch has plants: its count and factors are not the emulation's

std::string demangle(const char* mangled) {
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string s = status == 0 && d ? d : mangled;
  std::free(d);
  return s;
}

void failure(const std::string& what) {
  if (++g_failures <= 30) std::printf("FAILED: %s\n", what.c_str());
}

/// "void device::global_entry<K, A...>(A...)" -> "K"
void index_entries(const ptx::Module& m) {
  for (const std::string& name : m.entry_names()) {
    const std::string d = demangle(name.c_str());
    const std::string head = "void device::global_entry<";
    if (d.rfind(head, 0) != 0) continue;
    int depth = 0;
    size_t i = head.size();
    for (; i < d.size(); ++i) {
      if (d[i] == '<') ++depth;
      if (d[i] == '>') {
        if (depth == 0) break;
        --depth;
      }
      if (d[i] == ',' && depth == 0) break;
    }
    g_entries[d.substr(head.size(), i - head.size())] = {&m, m.find(name)};
  }
}

void observe(const device::emu::LaunchView& v, void (*run)(const void*), const void* ctx) {
  g_left_ptx = false;
  const std::string kernel = demangle(v.kernel);
  const auto found = g_entries.find(kernel);
  if (found == g_entries.end()) {
    failure("no PTX entry for kernel " + kernel);
    run(ctx);
    return;
  }
  std::vector<std::pair<const void*, size_t>> ranges = device::emu::live_allocations();
  ranges.insert(ranges.end(), g_buffers.begin(), g_buffers.end());
  std::vector<std::vector<uint8_t>> before, emu;
  for (const auto& r : ranges)
    before.emplace_back(static_cast<const uint8_t*>(r.first), static_cast<const uint8_t*>(r.first) + r.second);
  run(ctx);
  for (const auto& r : ranges)
    emu.emplace_back(static_cast<const uint8_t*>(r.first), static_cast<const uint8_t*>(r.first) + r.second);
  auto restore = [&](const std::vector<std::vector<uint8_t>>& from) {
    for (size_t i = 0; i < ranges.size(); ++i)
      std::memcpy(const_cast<void*>(ranges[i].first), from[i].data(), ranges[i].second);
  };
  restore(before);

  ptx::Memory mem;
  for (const auto& r : ranges) mem.add(r.first, r.second);
  mem.track_writes = true;
  ptx::Launch launch;
  launch.blocks = v.blocks;
  launch.threads = v.threads;
  launch.dynamic_shared = v.shared_bytes;
  launch.params = *v.args;
  std::set<unsigned> blocks;
  if (v.blocks <= g_opt.sample_blocks) {
    for (unsigned b = 0; b < v.blocks; ++b) blocks.insert(b);
  } else {
    blocks.insert(0);
    blocks.insert(v.blocks - 1);
    while (blocks.size() < g_opt.sample_blocks) blocks.insert(unsigned(g_rng() % v.blocks));
  }
  const bool whole = blocks.size() == v.blocks;
  ++g_launches;
  ++g_runs[kernel];
  try {
    for (unsigned b : blocks) {
      ptx::run_block(*found->second.first, *found->second.second, launch, b, mem, g_stats);
      ++g_blocks;
    }
  } catch (const ptx::Error& e) {
    failure(kernel + ": " + e.what());
    restore(emu);
    return;
  }
  // A trial-factoring launch run in part: its factors' places come from the count, which the
  // blocks not run would have moved; the sample is compared.
  // The residue build's words after the result buffer are its own (the emulation has none).
  uint64_t skip_lo = 0, skip_hi = 0, own_lo = 0;
  if (kernel.find("TfFrame") != std::string::npos) {
    uint64_t res;
    std::memcpy(&res, (*v.args)[4].data(), 8);
    if (!whole || g_planted) skip_lo = res, skip_hi = res + 4 * factoring::RES_FACTORS_END;
    if (g_opt.residues) own_lo = res + 4 * factoring::RES_WORDS;
  }
  auto own = [&](uint64_t addr) {
    if (!own_lo || addr < own_lo) return false;
    for (const auto& b : g_buffers)
      if (b.first == reinterpret_cast<const void*>(uintptr_t(own_lo - 4 * factoring::RES_WORDS)))
        return addr < own_lo - 4 * factoring::RES_WORDS + b.second;
    return false;
  };
  auto range_of = [&](uint64_t addr) {
    for (size_t i = 0; i < ranges.size(); ++i) {
      const uint64_t lo = uint64_t(uintptr_t(ranges[i].first));
      if (addr >= lo && addr < lo + ranges[i].second) return i;
    }
    return ranges.size();
  };
  auto mismatch = [&](size_t i, uint64_t off) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "%s: byte %llu of a %zu-byte buffer is 0x%02x in the PTX run, 0x%02x in "
                  "the emulation", kernel.c_str(), (unsigned long long)off, ranges[i].second,
                  static_cast<const uint8_t*>(ranges[i].first)[off], emu[i][off]);
    failure(buf);
  };
  bool same = true;
  if (whole) {
    for (size_t i = 0; i < ranges.size() && same; ++i)
      for (size_t off = 0; off < ranges[i].second && same; ++off)
        if (static_cast<const uint8_t*>(ranges[i].first)[off] != emu[i][off] &&
            !own(uint64_t(uintptr_t(ranges[i].first)) + off) &&
            !(uint64_t(uintptr_t(ranges[i].first)) + off >= skip_lo && uint64_t(uintptr_t(ranges[i].first)) + off < skip_hi))
          mismatch(i, off), same = false;
  } else {
    for (const ptx::Memory::Write& w : mem.writes) {
      if (w.atomic || (w.addr >= skip_lo && w.addr < skip_hi) || own(w.addr)) continue;
      const size_t i = range_of(w.addr);
      const uint64_t off = w.addr - uint64_t(uintptr_t(ranges[i].first));
      for (unsigned k = 0; k < w.bytes && same; ++k)
        if (static_cast<const uint8_t*>(ranges[i].first)[off + k] != emu[i][off + k])
          mismatch(i, off + k), same = false;
      if (!same) break;
    }
  }
  if (whole && same) {
    g_left_ptx = true;  // the interpreter's results stay: the caller checks them itself
  } else {
    restore(emu);
  }
}

// --- exact values (GMP) ---

struct Big {
  mpz_t v;
  Big() { mpz_init(v); }
  ~Big() { mpz_clear(v); }
};

void q_of(mpz_t q, bool fermat, uint32_t e, uint64_t k) {
  mpz_set_ui(q, uint32_t(k >> 32));
  mpz_mul_2exp(q, q, 32);
  mpz_add_ui(q, q, uint32_t(k));
  if (fermat) {
    mpz_mul_2exp(q, q, e);
  } else {
    Big m;
    mpz_ui_pow_ui(m.v, 2, e);
    mpz_sub_ui(m.v, m.v, 1);
    mpz_mul(q, q, m.v);
    mpz_mul_2exp(q, q, 1);
  }
  mpz_add_ui(q, q, 1);
}

/// v = 2^(2^E) mod q (E = p, or n - 2 for Fermat) and the verdict.
bool v_of(mpz_t v, const mpz_t q, bool fermat, uint32_t e) {
  Big ex, two;
  mpz_set_ui(two.v, 2);
  mpz_ui_pow_ui(ex.v, 2, fermat ? e - 2 : e);
  mpz_powm(v, two.v, ex.v, q);
  if (!fermat) return mpz_cmp_ui(v, 2) == 0;
  Big qm1;
  mpz_sub_ui(qm1.v, q, 1);
  return mpz_cmp_ui(v, 1) == 0 || mpz_cmp(v, qm1.v) == 0;
}

std::vector<uint32_t> words(const mpz_t x) {
  std::vector<uint32_t> w(6, 0);
  size_t n = 0;
  if (mpz_sizeinbase(x, 2) <= 192) mpz_export(w.data(), &n, -1, 4, 0, 0, x);
  return w;
}

std::vector<uint32_t> res_words(const uint32_t* res, unsigned at) {
  return {res[at + 5], res[at + 4], res[at + 3], res[at + 2], res[at + 1], res[at]};
}

const TfKernel& kernel_named(const char* name) {
  for (const TfKernel& k : factoring::KERNELS)
    if (std::strcmp(k.name, name) == 0) return k;
  std::printf("no kernel %s\n", name);
  std::exit(1);
}

constexpr uint32_t BITS_PER_BLOCK = 8192;
// The residue build's area after the result buffer: the plants (factoring::PTX_PLANTS), then at
// factoring::PTX_RESIDUES a count and per candidate k (two words) and the six words of x.
constexpr unsigned RESIDUE_ENTRY_WORDS = 8, RESIDUE_MAX = BITS_PER_BLOCK;

/// A plant of the residue build: the verdict of candidate k decides on x (W words) instead of
/// the candidate's own residue; factor is what it must decide.
struct Plant {
  uint64_t k;
  std::vector<uint32_t> x;
  bool factor;
};

struct LaunchResult {
  std::vector<uint32_t> res;
};

/// One launch of one block with the survivors at positions pos (k = k_base + 4620 pos).
bool launch_block(const TfKernel& kern, uint32_t exponent, int bit_min, uint64_t k_base,
                  const std::vector<uint32_t>& pos, std::vector<uint32_t>& res,
                  const std::vector<Plant>& plants = {}) {
  std::vector<uint32_t> bits(BITS_PER_BLOCK / 32, 0);
  for (uint32_t p : pos) bits[p / 32] |= 1u << (p % 32);
  res.assign(factoring::PTX_RESIDUES + 1 + RESIDUE_ENTRY_WORDS * RESIDUE_MAX, 0xa5a5a5a5u);
  res[0] = 0;
  res[factoring::RES_WORDS] = uint32_t(plants.size());
  for (size_t j = 0; j < plants.size(); ++j) {
    uint32_t* p = &res[factoring::RES_WORDS + 1 + 8 * j];
    p[0] = uint32_t(plants[j].k);
    p[1] = uint32_t(plants[j].k >> 32);
    for (size_t i = 0; i < 6; ++i) p[2 + i] = i < plants[j].x.size() ? plants[j].x[i] : 0;
  }
  res[factoring::PTX_RESIDUES] = 0;
  g_planted = !plants.empty();
  g_buffers = {{bits.data(), bits.size() * 4}, {res.data(), res.size() * 4}};
  tf_launch(kern, 1, 0, exponent, bit_min, k_base, bits.data(), BITS_PER_BLOCK, res.data());
  device::synchronize();
  g_buffers.clear();
  g_planted = false;
  return g_left_ptx;
}

/// The residue build: each candidate's x = 2^(-2^E) * 2^(32W) mod q, against GMP.
void check_residues(const TfKernel& kern, uint32_t exponent, const std::vector<uint32_t>& res,
                    const std::set<uint64_t>& ks, const std::string& label) {
  const uint32_t n = res[factoring::PTX_RESIDUES];
  if (n == 0) return;  // a launch that decides by v (an exponent outside the kernel's range)
  if (n != ks.size()) {
    failure(label + ": " + std::to_string(n) + " residues for " + std::to_string(ks.size()) + " candidates");
    return;
  }
  std::set<uint64_t> seen;
  g_residues += n;
  for (uint32_t j = 0; j < n; ++j) {
    const uint32_t* e = &res[factoring::PTX_RESIDUES + 1 + RESIDUE_ENTRY_WORDS * j];
    const uint64_t k = uint64_t(e[1]) << 32 | e[0];
    seen.insert(k);
    Big q, v, x, r;
    q_of(q.v, kern.form == Form::FERMAT, exponent, k);
    v_of(v.v, q.v, kern.form == Form::FERMAT, exponent);
    if (!mpz_invert(x.v, v.v, q.v)) mpz_set_ui(x.v, 0);
    mpz_mul_2exp(x.v, x.v, 32 * kern.words);
    mpz_mod(x.v, x.v, q.v);
    if (words(x.v) != std::vector<uint32_t>(e + 2, e + 8)) {
      failure(label + ": the residue of k=" + std::to_string(k) + " is not 2^(-2^E) R mod q");
      return;
    }
  }
  if (seen != ks) failure(label + ": the residues are not of the block's candidates");
}

void oracle_part() {
  unsigned rows = 0, done = 0;
  for (size_t i = 0; i < sizeof(kOracleRows) / sizeof(kOracleRows[0]); ++i) {
    const OracleRow& c = kOracleRows[i];
    if (!c.factor && i % g_opt.rows_every) continue;
    ++rows;
    const uint64_t pos = c.k / factoring::CLASS_STEP < 5000 ? c.k / factoring::CLASS_STEP : 5000;
    const uint64_t k_base = c.k - pos * factoring::CLASS_STEP;
    const TfKernel& kern = kernel_named(c.kernel);
    std::vector<uint32_t> res;
    if (!launch_block(kern, c.exponent, c.bit_min, k_base, {uint32_t(pos)}, res)) {
      if (g_failures) failure(std::string(c.label) + ": the launch's PTX run differs (above)");
      continue;
    }
    bool ok = res[0] == (c.factor ? 1u : 0u);
    if (c.factor) ok = ok && res_words(res.data(), factoring::RES_FACTORS) == std::vector<uint32_t>(c.q, c.q + 6);
    ok = ok && res_words(res.data(), factoring::RES_SAMPLE_Q) == std::vector<uint32_t>(c.q, c.q + 6);
    ok = ok && res_words(res.data(), factoring::RES_SAMPLE_V) == std::vector<uint32_t>(c.v, c.v + 6);
    if (!ok) failure(std::string(c.label) + ": count, factor or sample differ from the oracle");
    if (g_opt.residues) check_residues(kern, c.exponent, res, {c.k}, c.label);
    ++done;
  }
  std::printf("oracle: %u of %u rows as the oracle (one candidate a launch)\n", done, rows);
}

unsigned g_mixed_launches = 0, g_mixed_candidates = 0, g_mixed_factors = 0;
unsigned g_edge_launches = 0, g_edge_candidates = 0, g_edge_factors = 0, g_plants = 0;

/// One block of the kernel with the candidates k_base + 4620 p (p in pos) of the stage bit_min
/// .. bit_min + 1 of exponent e, and the plants (the residue build): every verdict, the factors
/// and the sample against GMP (a planted k's verdict as its plant says), and the residues.
/// Returns the factors there were.
unsigned check_block(const TfKernel& kern, uint32_t e, int bit_min, uint64_t k_base, const std::set<uint32_t>& pos,
                     const std::vector<Plant>& plants, const std::string& label) {
  std::vector<uint32_t> res;
  if (g_opt.verbose) std::printf("%s: %zu candidates from k=%llu\n", label.c_str(), pos.size(), (unsigned long long)k_base);
  if (!launch_block(kern, e, bit_min, k_base, {pos.begin(), pos.end()}, res, plants)) {
    if (g_failures) failure(label + ": the launch's PTX run differs (above)");
    return 0;
  }
  std::set<std::vector<uint32_t>> want, qs;
  std::set<uint64_t> ks;
  std::map<uint64_t, bool> planted;
  for (const Plant& pl : plants) planted[pl.k] = pl.factor;
  Big q, v;
  for (uint32_t p : pos) {
    const uint64_t k = k_base + uint64_t(p) * factoring::CLASS_STEP;
    ks.insert(k);
    q_of(q.v, kern.form == Form::FERMAT, e, k);
    qs.insert(words(q.v));
    const auto pl = planted.find(k);
    if (pl != planted.end() ? pl->second : v_of(v.v, q.v, kern.form == Form::FERMAT, e))
      want.insert(words(q.v));
  }
  std::set<std::vector<uint32_t>> got;
  for (uint32_t i = 0; i < std::min(res[0], factoring::RES_MAX_FACTORS); ++i)
    got.insert(res_words(res.data(), factoring::res_factor(i)));
  if (res[0] != want.size() || got != want)
    failure(label + (plants.empty() ? "" : " (planted)") + ": the factors differ from GMP's");
  const std::vector<uint32_t> sq = res_words(res.data(), factoring::RES_SAMPLE_Q);
  Big sqz;
  mpz_import(sqz.v, 6, -1, 4, 0, 0, sq.data());
  v_of(v.v, sqz.v, kern.form == Form::FERMAT, e);
  if (!qs.count(sq) || words(v.v) != res_words(res.data(), factoring::RES_SAMPLE_V))
    failure(label + ": the sample is not a candidate's q and v");
  if (g_opt.residues) check_residues(kern, e, res, ks, label);
  return unsigned(want.size());
}

/// The kernel on random candidates of one class within the stage bit_min .. bit_min + 1 of
/// exponent e (k from lo to hi), more of them than a block has threads, with k_fixed among them
/// when it is not 0: every verdict, the factors and the sample against GMP.
void mixed_launch(const TfKernel& kern, uint32_t e, int bit_min, uint64_t lo, uint64_t hi,
                  uint64_t k_fixed, const std::string& label) {
  const uint64_t step = factoring::CLASS_STEP;
  uint64_t k_base;
  std::set<uint32_t> pos;
  if (k_fixed) {
    const uint64_t back = std::min<uint64_t>((k_fixed - lo) / step, BITS_PER_BLOCK - 1);
    const uint32_t at = uint32_t(g_rng() % (back + 1));
    k_base = k_fixed - at * step;
    pos.insert(at);
  } else {
    const uint64_t room = (hi - lo) / step;
    k_base = lo + (room >= BITS_PER_BLOCK ? g_rng() % (room - BITS_PER_BLOCK + 1) : 0) * step;
  }
  const uint32_t avail = uint32_t(std::min<uint64_t>(BITS_PER_BLOCK, (hi - k_base) / step + 1));
  while (pos.size() < std::min<uint32_t>(g_opt.mixed, avail)) pos.insert(uint32_t(g_rng() % avail));
  ++g_mixed_launches;
  g_mixed_candidates += unsigned(pos.size());
  g_mixed_factors += check_block(kern, e, bit_min, k_base, pos, {}, label);
}

void mixed_part() {
  const uint64_t MM_K_LIMIT = (uint64_t(1) << 63) - 1;
  for (const TfKernel& kern : factoring::KERNELS) {
    // its known factors, each among random candidates of its stage
    for (const OracleRow& c : kOracleRows)
      if (std::strcmp(c.kernel, kern.name) == 0 && c.factor) {
        const uint64_t lo =
            std::max<uint64_t>(1, calculate_k_min(kern.form, c.exponent, c.bit_min));
        const uint64_t hi = calculate_k_max(kern.form, c.exponent, c.bit_min + 1);
        mixed_launch(kern, c.exponent, c.bit_min, std::min(lo, c.k), std::max(hi, c.k), c.k,
                     std::string(kern.name) + " mixed " + c.label);
      }
    // every instantiation (the cut's word part) at a random stage that runs it
    for (int w = 0; w < 6; ++w) {
      std::vector<std::pair<uint32_t, int>> stages;
      // (a Fermat n from 28 on, as the work file takes them; n = 28 also for a kernel whose own n
      // never reach the lowest word parts of the cut: the direct launches of the self-test)
      for (uint32_t e : {uint32_t(kern.form == Form::FERMAT ? std::max(kern.n_lo, 28) : kern.n_lo),
                         uint32_t(kern.n_hi), uint32_t(kern.form == Form::FERMAT ? 28 : kern.n_lo)})
        for (int b = std::max(factoring::lowest_bit_min(kern), int(e) + 1); b <= factoring::highest_bit_min(kern); ++b) {
          if (int(factoring::cut_for_stage(kern, b) >> 5) != w) continue;
          const uint64_t lo = calculate_k_min(kern.form, e, b);
          const uint64_t hi = calculate_k_max(kern.form, e, b + 1);
          if (b + 1 - int(e) > 64 || lo == 0 || hi < lo ||
              (kern.form == Form::MM && hi > MM_K_LIMIT))
            continue;
          stages.push_back({e, b});
        }
      if (stages.empty()) continue;
      const auto [e, b] = stages[g_rng() % stages.size()];
      mixed_launch(
          kern, e, b, calculate_k_min(kern.form, e, b), calculate_k_max(kern.form, e, b + 1), 0,
          std::string(kern.name) + " mixed e" + std::to_string(e) + " b" + std::to_string(b));
    }
  }
  std::printf("mixed: %u launches, %u candidates, %u factors among them\n", g_mixed_launches,
              g_mixed_candidates, g_mixed_factors);
}


/// Whether the kernel's frame decides exponent e by the Montgomery test (FormTest::takes), not
/// by run()'s Barrett chain.
bool takes(const TfKernel& kern, uint32_t e) {
  const uint32_t e0 = uint32_t(std::max(factoring::montgomery_e0(kern.words), kern.e0));
  return kern.form == Form::MM || (e / 32 == uint32_t(kern.n_lo) / 32 && e >= e0 + 2);
}

/// The plants of a launch of the residue build on the candidates ks of an instantiation that
/// cuts in word d: per k one value y for the verdict's word steps to leave, given as the
/// residue x = y 2^(32(W - d)) mod q: the factor's y (double Mersenne 2^(32d - 1), or (q + 1) / 2
/// at d = 0; Fermat c = 2^(32d) and q - c), then those values with one word moved up by one
/// (what a compare's constant moved by one would take for the factor's), no factors.
std::vector<Plant> plants_for(const TfKernel& kern, uint32_t e, int d, const std::vector<uint64_t>& ks) {
  std::vector<Plant> out;
  Big q, c, t, x;
  size_t next = 0;
  auto plant = [&](const mpz_t y, bool factor) {
    if (next >= ks.size() || out.size() >= factoring::PTX_PLANTS) return;
    q_of(q.v, kern.form == Form::FERMAT, e, ks[next]);
    mpz_mul_2exp(x.v, y, 32 * (kern.words - d));
    mpz_mod(x.v, x.v, q.v);
    std::vector<uint32_t> w = words(x.v);
    w.resize(kern.words);
    out.push_back({ks[next++], w, factor});
  };
  // y depends on q; every k of a launch has its own q, so each value is made for the k it goes to
  for (int which = 0; which < (kern.form == Form::FERMAT ? 2 : 1); ++which)
    for (int word = -1; word < kern.words; ++word) {
      if (next >= ks.size()) break;
      q_of(q.v, kern.form == Form::FERMAT, e, ks[next]);
      if (kern.form == Form::FERMAT || d > 0) {
        mpz_set_ui(c.v, 1);
        mpz_mul_2exp(c.v, c.v, kern.form == Form::FERMAT ? 32 * d : 32 * d - 1);
      } else {
        mpz_add_ui(c.v, q.v, 1);
        mpz_fdiv_q_2exp(c.v, c.v, 1);
      }
      if (which == 1) mpz_sub(c.v, q.v, c.v);
      mpz_set(t.v, c.v);
      if (word >= 0) {
        if (words(t.v)[word] == 0xffffffffu) continue;
        Big one;
        mpz_set_ui(one.v, 1);
        mpz_mul_2exp(one.v, one.v, 32 * word);
        mpz_add(t.v, t.v, one.v);
        if (mpz_cmp(t.v, q.v) >= 0) continue;
        Big other;  // the other value of a Fermat factor is still one
        mpz_sub(other.v, q.v, c.v);
        if (kern.form == Form::FERMAT && mpz_cmp(t.v, other.v) == 0) continue;
      }
      plant(t.v, word < 0);
    }
  return out;
}

/// Per kernel and word part of the cut it is instantiated for, and per way it decides
/// (Montgomery or, for a Fermat n outside the kernel's words, run()): candidates at the top of
/// the highest stage that cuts there (the last k, where q's top words are full; a Fermat k of
/// all ones), for a double Mersenne kernel also from k = 2^j - 1 down, and at the bottom of the
/// lowest stage. The sample is each launch's highest k. In the residue build the top launch's
/// candidates also carry plants (plants_for).
void edge_part() {
  const uint64_t MM_K_LIMIT = (uint64_t(1) << 63) - 1;
  constexpr uint32_t N = 16;
  for (const TfKernel& kern : factoring::KERNELS) {
    const uint32_t mask = factoring::cut_word_mask(kern);
    for (int w = 0; w < 6; ++w) {
      if (!(mask >> w & 1)) continue;
      for (int path = 1; path >= (kern.form == Form::FERMAT ? 0 : 1); --path) {
        // the stages of this cut word and path: (b, e, lo, hi)
        struct S { int b; uint32_t e; uint64_t lo, hi; };
        std::vector<S> stages;
        const uint32_t e_lo = kern.form == Form::FERMAT ? 28 : uint32_t(kern.n_lo),
                       e_hi = kern.form == Form::FERMAT ? 159 : uint32_t(kern.n_lo);
        for (uint32_t e = e_lo; e <= e_hi; ++e) {
          if (takes(kern, e) != (path == 1)) continue;
          for (int b = std::max(factoring::lowest_bit_min(kern), int(e) + 1); b <= factoring::highest_bit_min(kern); ++b) {
            if (int(factoring::cut_for_stage(kern, b) >> 5) != w || b + 1 - int(e) > 64) continue;
            uint64_t lo = calculate_k_min(kern.form, e, b),
                     hi = calculate_k_max(kern.form, e, b + 1);
            if (kern.form == Form::MM) hi = std::min(hi, MM_K_LIMIT);
            if (lo == 0 || hi < lo) continue;
            stages.push_back({b, e, lo, hi});
          }
        }
        if (stages.empty()) continue;
        const std::string name = std::string(kern.name) + " c" + std::to_string(w) + (path ? "" : " run");
        auto launch = [&](const S& st, uint64_t k_top, bool top, const char* what) {
          const uint64_t room = std::min<uint64_t>((k_top - st.lo) / factoring::CLASS_STEP + 1, N);
          const uint64_t k_base = k_top - (room - 1) * factoring::CLASS_STEP;
          std::set<uint32_t> pos;
          std::vector<uint64_t> ks;
          for (uint32_t p = 0; p < room; ++p) pos.insert(p), ks.push_back(k_top - p * factoring::CLASS_STEP);
          std::vector<Plant> plants;
          if (top && path == 1 && g_opt.residues) plants = plants_for(kern, st.e, w, ks);
          g_plants += unsigned(plants.size());
          ++g_edge_launches;
          g_edge_candidates += unsigned(pos.size());
          g_edge_factors += check_block(kern, st.e, st.b, k_base, pos, plants,
                                        name + " " + what + " e" + std::to_string(st.e) + " b" + std::to_string(st.b));
        };
        // the top: the highest stage, its smallest e (the most k) and its largest
        S top = stages[0], top_e = stages[0], bottom = stages[0];
        for (const S& st : stages) {
          if (st.b > top.b || (st.b == top.b && st.e < top.e)) top = st;
          if (st.b > top_e.b || (st.b == top_e.b && st.e > top_e.e)) top_e = st;
          if (st.b < bottom.b || (st.b == bottom.b && st.e > bottom.e)) bottom = st;
        }
        launch(top, top.hi, true, "top");
        if (top_e.e != top.e) launch(top_e, top_e.hi, false, "top");
        if (kern.form == Form::MM) {
          uint64_t ones = 1;
          while (ones <= (top.hi >> 1)) ones = ones << 1 | 1;
          if (ones >= top.lo && ones != top.hi) launch(top, ones, false, "ones");
        }
        launch(bottom, std::min(bottom.hi, bottom.lo + (N - 1) * factoring::CLASS_STEP), false, "bottom");
        // the launch's sample, its own chain, at more places: one candidate a launch, random k
        // of random stages of this cut word
        for (unsigned j = 0; j < g_opt.samples; ++j) {
          const S& st = stages[g_rng() % stages.size()];
          const uint64_t k = st.lo + g_rng() % (st.hi - st.lo + 1);
          // at a random sieve position, so that another thread than the one that tests it
          // compacts it (k_base wraps below 0 as the kernel's 64-bit k does)
          const uint32_t at = uint32_t(g_rng() % BITS_PER_BLOCK);
          ++g_edge_launches;
          ++g_edge_candidates;
          g_edge_factors += check_block(kern, st.e, st.b, k - uint64_t(at) * factoring::CLASS_STEP, {at}, {},
                                        name + " sample e" + std::to_string(st.e) + " b" + std::to_string(st.b));
        }
      }
    }
  }
  std::printf("edges: %u launches, %u candidates, %u factors among them (%u planted values)\n", g_edge_launches,
              g_edge_candidates, g_edge_factors, g_plants);
}

/// The long self-test (-st2) in the emulation, its launches observed: the kernel lines, then the
/// class of every known factor through the sieve's set-up, its segments and the kernel.
void path_part() {
  auto rs = std::make_unique<RunState>();
  void* h = nullptr;
  void* d = nullptr;
  if (device::host_alloc(&h, factoring::RES_BYTES) != device::SUCCESS || device::malloc(&d, factoring::RES_BYTES) != device::SUCCESS) {
    failure("no result buffers");
    return;
  }
  rs->dev.h_RES = static_cast<uint32_t*>(h);
  rs->dev.d_RES = static_cast<uint32_t*>(d);
  const unsigned before = g_launches;
  if (selftest(*rs, 2, g_opt.seed) != 0) failure("the long self-test failed (above)");
  std::printf("path: %u launches of the long self-test\n", g_launches - before);

  // The set-up kernels of the other double Mersenne exponents (no known factor in their
  // ranges): a needed class of a stage 30 bits above p from a random k, then the move of every
  // prime's first index to the next segment.
  const unsigned setup_before = g_launches;
  if (device::host_alloc(&h, factoring::RES_BYTES) != device::SUCCESS || device::malloc(&d, factoring::RES_BYTES) != device::SUCCESS) {
    failure("no result buffers");
    return;
  }
  rs->dev.h_RES = static_cast<uint32_t*>(h);
  rs->dev.d_RES = static_cast<uint32_t*>(d);
  SieveTables tables;
  for (uint32_t p : {61u, 89u, 107u, 127u}) {
    const int b = int(p) + 30;
    const TfKernel* kern = tf_choose_kernel(Form::MM, p, b + 1, nullptr);
    if (!kern) {
      failure("no kernel for MM" + std::to_string(p));
      continue;
    }
    rs->work.form = Form::MM;
    rs->work.exponent = p;
    rs->stage.bit_min = b;
    rs->stage.step_bit_max = b + 1;
    const uint64_t k_min = calculate_k_min(Form::MM, p, b) + g_rng() % (uint64_t(1) << 20);
    StageKey key = gpusieve_stage_key(*rs);
    key.k_min = k_min;
    key.k_max = k_min + 20000 * factoring::CLASS_STEP;
    Stage stage{kern, key.k_min, key.k_max, std::make_unique<Sieve>(tables, *rs, key)};
    int c = int(g_rng() % factoring::CLASS_STEP);
    while (!class_needed(c, StageKey{Form::MM, p, -1, -1, k_min}))
      c = (c + 1) % int(factoring::CLASS_STEP);
    uint64_t blocks = 0;
    const int found = tf_class_search(*rs, stage, c, &blocks);
    if (found != 0) failure("MM" + std::to_string(p) + ": a factor reported where none is known");
    stage.sieve->advance();
  }
  tables.release();
  device::free(d);
  device::free_host(h);
  std::printf("setup: %u launches of the set-up kernels of MM61 to MM127\n", g_launches - setup_before);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> uint64_t { return i + 1 < argc ? std::strtoull(argv[++i], nullptr, 10) : 0; };
    if (a == "--residues") g_opt.residues = true;
    else if (a == "--verbose") g_opt.verbose = true;
    else if (a == "--no-path") g_opt.path = false;
    else if (a == "--seed") g_opt.seed = next();
    else if (a == "--sample-blocks") g_opt.sample_blocks = unsigned(next());
    else if (a == "--mixed") g_opt.mixed = unsigned(next());
    else if (a == "--samples") g_opt.samples = unsigned(next());
    else if (a == "--rows-every") g_opt.rows_every = std::max<unsigned>(1, unsigned(next()));
    else g_opt.files.push_back(a);
  }
  if (g_opt.files.empty()) {
    std::printf("usage: zarn_ptx_check [options] FILE.ptx...\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto t0 = std::chrono::steady_clock::now();
  try {
    for (const std::string& f : g_opt.files) {
      g_modules.push_back(ptx::Module::load_file(f));
      index_entries(*g_modules.back());
    }
  } catch (const ptx::Error& e) {
    std::printf("ptx-check: FAILED (%s)\n", e.what());
    return 1;
  }
  g_rng.seed(g_opt.seed);
  std::printf("ptx-check: %zu kernels in %zu files (seed %llu)\n", g_entries.size(), g_opt.files.size(),
              (unsigned long long)g_opt.seed);
  device::emu::launch_observer = observe;
  oracle_part();
  mixed_part();
  edge_part();
  if (g_opt.path) path_part();
  device::emu::launch_observer = nullptr;
  unsigned tf_kernels = 0, untouched = 0;
  for (const auto& e : g_entries) {
    if (e.first.find("TfFrame") != std::string::npos) ++tf_kernels;
    if (!g_runs.count(e.first)) {
      ++untouched;
      if (e.first.find("TfFrame") != std::string::npos) failure("kernel never run: " + e.first);
      else std::printf("not launched by these runs: %s\n", e.first.c_str());
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("ptx-check: %u launches (%u blocks) of %zu kernels, %llu instructions, %.1f s\n", g_launches,
              g_blocks, g_runs.size(), (unsigned long long)g_stats.instructions, secs);
  if (g_opt.residues) std::printf("ptx-check: %u residues as GMP's\n", g_residues);
  if (g_failures) {
    std::printf("ptx-check: FAILED (%u failures)\n", g_failures);
    return 1;
  }
  std::printf("ptx-check: ok\n");
  return 0;
}
