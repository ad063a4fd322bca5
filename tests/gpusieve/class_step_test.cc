// Class after class: the first index of every prime for each class of a sequence, as the class
// step sets them up (later classes derived from earlier ones, segments advanced in between),
// against their definition computed with GMP from the candidate form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpusieve/gpusieve.h"
#include "gpusieve/sieve_test_util.h"

namespace {

using sieve_test::Form;

/// One class set up: the form and k_start, after `advances` segments of the class before.
struct Step {
  bool fermat;
  uint32_t exponent;
  int step_bit_max;
  uint64_t k_start;
  int advances;
};

struct SequenceCase {
  const char* name;
  int primes;
  std::vector<Step> steps;
};

const uint64_t K = 4620ull * 1000003 + 7;
const SequenceCase kSequences[] = {
    // small steps (additions), a step of 0 after segments, one of several thousand (product),
    // one far beyond 2^32 and one back: the last two set up afresh
    {"mm127_needed_classes",
     82486,
     {{false, 127, 180, K, 0},
      {false, 127, 180, K + 1, 2},
      {false, 127, 180, K + 4, 1},
      {false, 127, 180, K + 4, 3},
      {false, 127, 180, K + 36, 0},
      {false, 127, 180, K + 4619, 1},
      {false, 127, 180, K + (uint64_t{5} << 32), 0},
      {false, 127, 180, K + 3, 1},
      {false, 127, 180, UINT64_MAX - 4619, 0},
      {false, 127, 180, UINT64_MAX, 0}}},
    {"fermat_largest_table", 1075766, {{true, 150, 180, 3, 0}, {true, 150, 180, 4620 + 3 + 30, 1}}},
    // a new exponent, form or stage on the same tables keeps nothing of the class before
    {"new_exponent_form_stage",
     1078,
     {{false, 61, 100, K, 0},
      {false, 89, 130, K + 2, 0},
      {true, 89, 130, K + 4, 0},
      {true, 89, 131, K + 6, 1},
      {false, 31, 70, K + 8, 0}}},
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class ClassStepTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(ClassStepTest, EveryClassHasTheFirstIndicesOfItsForm) {
  const SequenceCase& c = GetParam();
  sieve_test::SieveRun run(c.primes);
  std::vector<uint32_t> primes;
  for (const Step& s : c.steps) {
    SCOPED_TRACE("k_start " + std::to_string(s.k_start) + " exponent " + std::to_string(s.exponent));
    run.rs.work.form = static_cast<::Form>(s.fermat);
    run.rs.work.exponent = s.exponent;
    run.rs.stage.step_bit_max = s.step_bit_max;
    for (int a = 0; a < s.advances; ++a) run.sieve->advance();
    // a new exponent, form or stage is a new stage with a sieve of its own on the same tables
    const StageKey key = gpusieve_stage_key(run.rs);
    if (!run.sieve || run.sieve->key().form != key.form || run.sieve->key().exponent != key.exponent ||
        run.sieve->key().bit_max != key.bit_max)
      run.start();
    run.sieve->set_up_class(s.k_start);
    if (primes.empty()) primes = sieve_test::first_primes(static_cast<uint32_t>(run.rs.settings.gpu_sieve_primes));
    std::vector<uint32_t> s_mod, q0_mod;
    sieve_test::residues(Form{s.fermat, s.exponent, s.k_start}, primes, &s_mod, &q0_mod);
    int bad = 0;
    auto check = [&](uint32_t i, uint32_t bit_to_clear) {
      const uint32_t want = sieve_test::first_index(s_mod[i], q0_mod[i], primes[i]);
      if (bit_to_clear != want && bad++ < 3)
        ADD_FAILURE() << "p " << primes[i] << ": bit_to_clear " << bit_to_clear << " want " << want;
    };
    for (uint32_t i = 5; i < 54; ++i) check(i, sieve_test::small_bit_to_clear(run, i));
    for (const auto& rp : sieve_test::decode_rows(run)) check(rp.index, rp.bit_to_clear);
    ASSERT_EQ(bad, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, ClassStepTest, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
