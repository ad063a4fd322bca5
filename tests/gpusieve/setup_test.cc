// Per-exponent and per-class setup: every prime's step_inverse and bit_to_clear against their
// definitions, computed here with GMP from the candidate form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device/device.h"
#include "gpusieve/gpusieve.h"
#include "gpusieve/sieve_test_util.h"

namespace {

using sieve_test::Form;
using sieve_test::SieveRun;

// `primes` is the whole table size, 54 + 256 * rows: 82486 gives 322 rows, 90678 gives 354 and
// 1075766 gives 4202.
struct SetupCase {
  const char* name;
  bool fermat;
  uint32_t exponent;
  uint64_t k_start;
  int primes;
};
// The starting values run from 5 to UINT64_MAX, so the reduction of k modulo p is tried over the
// full 64 bits, with exponents on both sides of 64.
const SetupCase kSetupCases[] = {
    {"mm31", false, 31, 123456789, 82486},
    {"mm61_top_k", false, 61, UINT64_MAX, 82486},
    {"mm89", false, 89, 0x0123456789abcdefull, 82486},
    {"mm107_top_k", false, 107, UINT64_MAX, 82486},
    {"mm127_largest_table", false, 127, 0xfffffffffffff000ull, 1075766},
    {"fermat40", true, 40, 5, 82486},
    {"fermat32_high_k", true, 32, 0x8000000000000001ull, 82486},
    {"fermat63", true, 63, 4620ull * 977 + 1, 90678},
    {"fermat200_largest_table", true, 200, 987654321987ull, 1075766},
};

void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }

class SetupTest : public ::testing::TestWithParam<SetupCase> {};

TEST_P(SetupTest, InverseAndBitToClearMatchTheirDefinitions) {
  const SetupCase& c = GetParam();
  SieveRun run(c.primes);
  run.rs.work.form = static_cast<::Form>(c.fermat);
  run.rs.work.exponent = c.exponent;
  // The stage is part of the key that start() passes on, so it is set before.
  run.rs.stage.step_bit_max = 100;
  run.start();
  run.sieve->set_up_class(c.k_start);

  const uint32_t n = static_cast<uint32_t>(run.rs.settings.gpu_sieve_primes);
  // The list keeps the first five primes so that primes[i] matches the table's index i. Their
  // s_mod is 0 and has no inverse, which is why the checks begin at index 5.
  const std::vector<uint32_t> primes = sieve_test::first_primes(n);
  std::vector<uint32_t> s_mod, q0_mod;
  sieve_test::residues(Form{c.fermat, c.exponent, c.k_start}, primes, &s_mod, &q0_mod);

  int bad = 0;
  // Small and row primes differ in where bit_to_clear is stored but share the pair table for the
  // inverse, so the caller passes the former and the latter is read here. Five messages at most
  // are printed, while `bad` goes on counting.
  auto check = [&](uint32_t i, uint32_t bit_to_clear) {
    const uint32_t p = primes[i];
    uint32_t pair_p, inv;
    sieve_test::pair_of(run, i, &pair_p, &inv);
    // For a prime p and x not 0 modulo p, x^(p-2) is the inverse of x.
    const uint32_t want_inv = sieve_test::pow_mod(s_mod[i], p - 2, p);
    const uint32_t want_btc = sieve_test::first_index(s_mod[i], q0_mod[i], p);
    if ((inv != want_inv || bit_to_clear != want_btc) && bad++ < 5)
      ADD_FAILURE() << "p " << p << ": step_inverse " << inv << " want " << want_inv
                    << ", bit_to_clear " << bit_to_clear << " want " << want_btc;
  };
  for (uint32_t i = 5; i < 54; ++i) check(i, sieve_test::small_bit_to_clear(run, i));
  // From group C on, decode_rows returns the primes in row order, not by size, so rp.index and not
  // the position must select the prime.
  for (const auto& rp : sieve_test::decode_rows(run)) check(rp.index, rp.bit_to_clear);
  EXPECT_EQ(bad, 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, SetupTest, ::testing::ValuesIn(kSetupCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Setup, ResidueRuleHoldsDirectlyForMm31AndFermat40) {
  // p | q(i) for i = bit_to_clear (mod p), and for no other i in 0..p-1: checked on the big
  // integers themselves for a few primes of each kind.
  const Form forms[] = {{false, 31, 123456789}, {true, 40, 5}};
  for (const Form& f : forms) {
    SCOPED_TRACE(f.fermat ? "fermat40" : "mm31");
    // 1078 primes make four rows, all in group A, so here the decoded order is also the order of
    // the primes.
    SieveRun run(1078);
    run.rs.work.form = static_cast<::Form>(f.fermat);
    run.rs.work.exponent = f.exponent;
    run.start();
    run.sieve->set_up_class(f.k_start);
    const std::vector<sieve_test::RowPrime> rows = sieve_test::decode_rows(run);
    std::vector<std::pair<uint32_t, uint32_t>> probes;  // (p, bit_to_clear)
    // Indices 5, 6 and 53 are the primes 13, 17 and 251; the row probes take both ends of row 0,
    // from 257 on, and the table's last prime.
    for (unsigned i : {5u, 6u, 53u}) probes.push_back({sieve_test::first_primes(54)[i], sieve_test::small_bit_to_clear(run, i)});
    for (size_t j : {size_t{0}, size_t{255}, rows.size() - 1}) probes.push_back({rows[j].p, rows[j].bit_to_clear});
    for (auto [p, btc] : probes) {
      for (uint32_t i = 0; i < p; ++i) ASSERT_EQ(sieve_test::divides(f, p, i), i == btc) << "p " << p << " i " << i;
      // The hit must repeat with period p, beyond the range tested above.
      EXPECT_TRUE(sieve_test::divides(f, p, btc + 3ull * p));
    }
  }
}

TEST(Setup, PrimeDividingTheFirstCandidateGetsIndexZero) {
  for (uint32_t p : {13u, 257u, 1055143u}) {
    SCOPED_TRACE(p);
    // q(0) = 2k(2^107 - 1) + 1 = 0 (mod p) for k = -(2(2^107 - 1))^-1 = -4620 * s^-1 (mod p).
    std::vector<uint32_t> s_mod, q0_mod;
    sieve_test::residues(Form{false, 107, 0}, {p}, &s_mod, &q0_mod);
    // For p = 13, 2^107 - 1 is 6 and s is 8 modulo 13, with inverse 5. 4620 * 5 is 12 modulo 13,
    // so k = 1, and indeed 2 * 1 * 6 + 1 = 13. k is never 0, as the subtracted term lies in
    // 1..p-1.
    const uint64_t k = p - 4620ull * sieve_test::pow_mod(s_mod[0], p - 2, p) % p;
    ASSERT_TRUE(sieve_test::divides(Form{false, 107, k}, p, 0));
    SieveRun run(82486);
    // The form is left at its default, which has to be MM for k to fit.
    run.rs.work.exponent = 107;
    run.start();
    run.sieve->set_up_class(k);
    // The start value is wrong on purpose: a prime that is not found in the table leaves it at 1
    // and fails the test.
    uint32_t btc = 1;
    if (p == 13) btc = sieve_test::small_bit_to_clear(run, 5);
    for (const auto& rp : sieve_test::decode_rows(run))
      if (rp.p == p) btc = rp.bit_to_clear;
    EXPECT_EQ(btc, 0u);
  }
}

TEST(Setup, InversesAreCachedPerExponentFormAndStage) {
  SieveRun run(1078);
  run.rs.work.exponent = 61;
  run.rs.stage.step_bit_max = 100;
  run.start();
  uint32_t p, inv;
  sieve_test::pair_of(run, 600, &p, &inv);
  // An inverse is never 0, so 0 can serve below as the mark of an entry that was not computed
  // again.
  ASSERT_NE(inv, 0u);
  // The pairs {p, step_inverse} follow the four arrays of 4224 row words, hence the offset 16896;
  // the + 1 selects the inverse.
  auto spoil = [&] { run.tables.rowinfo()[16896 + 2 * 600 + 1] = 0; };
  auto current = [&] {
    uint32_t q, v;
    sieve_test::pair_of(run, 600, &q, &v);
    return v;
  };
  spoil();
  run.tables.step_inverses(gpusieve_stage_key(run.rs));  // same key: nothing launched
  EXPECT_EQ(current(), 0u);
  run.rs.stage.step_bit_max = 101;  // only the stage changes: computed again
  run.tables.step_inverses(gpusieve_stage_key(run.rs));
  // The stage is part of the key but not of the value, so the recomputed inverse must equal the
  // first one. After a change of form or exponent the value may differ, and only "not 0" is asked.
  EXPECT_EQ(current(), inv);
  spoil();
  run.rs.work.form = ::Form::FERMAT;
  run.tables.step_inverses(gpusieve_stage_key(run.rs));
  EXPECT_NE(current(), 0u);
  spoil();
  run.rs.work.form = ::Form::MM;
  run.rs.work.exponent = 89;
  run.tables.step_inverses(gpusieve_stage_key(run.rs));
  EXPECT_NE(current(), 0u);
}

TEST(Setup, IdleThreadsOfBlockZeroChangeNothing) {
  SieveRun run(1078);
  run.rs.work.exponent = 127;
  // The tables must exist before the patterns go in, and start() must then find them current:
  // building them again would wipe the patterns out.
  run.tables.prepare(run.rs);
  std::memset(run.tables.pinfo(), 0xa5, 10);  // bytes 0..9: indices 0..4
  std::memset(run.tables.pinfo() + 108, 0xa5, 1024 - 108);  // beyond index 53
  for (int w = 0; w < 10; ++w) run.tables.rowinfo()[16896 + w] = 0x5a5a5a5a;  // pairs 0..4
  run.start();
  run.sieve->set_up_class(1000003);
  run.sieve->advance();
  // Each index takes two bytes, so 5..53 own bytes 10..107. The others in the first 1024 bytes
  // must keep the pattern through the inverses, the class setup and the advance.
  for (int b = 0; b < 1024; ++b) {
    if (b < 10 || b >= 108) {
      ASSERT_EQ(run.tables.pinfo()[b], 0xa5) << "byte " << b;
    }
  }
  for (int w = 0; w < 10; ++w) EXPECT_EQ(run.tables.rowinfo()[16896 + w], 0x5a5a5a5a);
}

}  // namespace
