// k bounds against big-integer oracle values, the class rule against a brute-force check of the
// candidates themselves, the effective bounds and the fatal calls.
#include <gmp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/run_state.h"
#include "run/k_range.h"

namespace {

struct KBoundRow {
  uint32_t exponent;
  int is_fermat;
  int bit;
  uint64_t k_min, k_max;
  int admitted;
};

const KBoundRow kKBoundRows[] = {
#include "run/k_range_fixture.inc"
};

TEST(KBounds, MatchOracleFixture) {
  for (const KBoundRow& r : kKBoundRows) {
    SCOPED_TRACE(std::string(r.is_fermat ? "F n=" : "MM p=") + std::to_string(r.exponent) +
                 " b=" + std::to_string(r.bit));
    EXPECT_EQ(calculate_k_min(static_cast<Form>(r.is_fermat), r.exponent, r.bit), r.k_min);
    EXPECT_EQ(calculate_k_max(static_cast<Form>(r.is_fermat), r.exponent, r.bit), r.k_max);
  }
}

TEST(KBounds, SeriesCorrectionTermsAndFermatTop) {
  EXPECT_EQ(calculate_k_min(Form::MM, 31, 62), uint64_t{1} << 30);
  EXPECT_EQ(calculate_k_min(Form::MM, 31, 63), (uint64_t{1} << 31) + 1);
  EXPECT_EQ(calculate_k_min(Form::MM, 31, 94), (uint64_t{1} << 62) + (uint64_t{1} << 31) + 1);
  EXPECT_EQ(calculate_k_min(Form::MM, 61, 123), (uint64_t{1} << 61) + 1);
  EXPECT_EQ(calculate_k_max(Form::MM, 61, 123), uint64_t{1} << 61);
  EXPECT_EQ(calculate_k_max(Form::FERMAT, 40, 104), UINT64_MAX);
  EXPECT_EQ(calculate_k_min(Form::FERMAT, 40, 104), UINT64_MAX);
}

/// 2*k*(2^p - 1) + 1 or k*2^n + 1, with k = k64 + add as an exact integer.
void candidate(mpz_t q, uint64_t k64, uint32_t exponent, int is_fermat, unsigned long add = 0) {
  mpz_t kk;
  mpz_init(kk);
  mpz_import(kk, 1, 1, sizeof k64, 0, 0, &k64);
  mpz_add_ui(kk, kk, add);
  if (is_fermat) {
    mpz_mul_2exp(q, kk, exponent);
  } else {
    mpz_ui_pow_ui(q, 2, exponent);
    mpz_sub_ui(q, q, 1);
    mpz_mul(q, q, kk);
    mpz_mul_2exp(q, q, 1);
  }
  mpz_add_ui(q, q, 1);
  mpz_clear(kk);
}

struct FormRow {
  uint32_t exponent;
  int is_fermat;
  int lo, hi;  // bit levels the work file admits
};

std::vector<FormRow> admitted_forms() {
  std::vector<FormRow> v = {
      {31, 0, 51, 95}, {61, 0, 81, 125}, {89, 0, 109, 153}, {107, 0, 127, 171}, {127, 0, 147, 191}};
  for (uint32_t n = 28; n <= 159; ++n) {
    const int lo = n <= 31 ? 64 : n <= 63 ? 64 : n <= 95 ? 96 : n <= 127 ? 128 : 160;
    const int hi = n <= 31 ? 96 : n <= 63 ? 128 : n <= 95 ? 160 : n <= 127 ? 183 : 188;
    v.push_back({n, 1, lo, std::min(hi, static_cast<int>(n) + 64)});
  }
  return v;
}

// For every admitted form and bit level: the k_min candidate is the last one below 2^b (MM) or
// the first one at or above 2^b (Fermat), and the stages of consecutive bit levels tile k.
TEST(KBounds, MeaningForEveryAdmittedBitLevel) {
  mpz_t q, lim;
  mpz_inits(q, lim, nullptr);
  for (const FormRow& f : admitted_forms()) {
    for (int b = f.lo; b <= f.hi; ++b) {
      SCOPED_TRACE("exponent " + std::to_string(f.exponent) + " b=" + std::to_string(b));
      mpz_ui_pow_ui(lim, 2, b);
      const uint64_t k_max = calculate_k_max(static_cast<Form>(f.is_fermat), f.exponent, b);
      if (f.is_fermat && b - static_cast<int>(f.exponent) == 64) {
        EXPECT_EQ(k_max, UINT64_MAX);
        continue;
      }
      const uint64_t k_min = calculate_k_min(static_cast<Form>(f.is_fermat), f.exponent, b);
      EXPECT_EQ(k_max, k_min - 1);
      candidate(q, k_min, f.exponent, f.is_fermat);
      EXPECT_EQ(mpz_cmp(q, lim) >= 0, f.is_fermat != 0);
      candidate(q, f.is_fermat ? k_min - 1 : k_min + 1, f.exponent, f.is_fermat);
      EXPECT_EQ(mpz_cmp(q, lim) >= 0, f.is_fermat == 0);
    }
  }
  mpz_clears(q, lim, nullptr);
}

/// The class rule from the definition, for k = k_min + c without any wrap: q mod 8 in {1, 7}
/// (MM) or k odd (Fermat), and q coprime to 3, 5, 7 and 11.
bool needed_by_definition(uint64_t k_min, int c, uint32_t exponent, int is_fermat, mpz_t q) {
  candidate(q, k_min, exponent, is_fermat, static_cast<unsigned long>(c));
  if (is_fermat ? ((k_min + static_cast<unsigned>(c)) & 1) == 0 : (mpz_fdiv_ui(q, 8) != 1 && mpz_fdiv_ui(q, 8) != 7)) return false;
  for (unsigned long m : {3ul, 5ul, 7ul, 11ul})
    if (mpz_fdiv_ui(q, m) == 0) return false;
  return true;
}

TEST(ClassNeeded, MatchesDefinitionAnd960ForEveryFormAndKMin) {
  const uint64_t k_mins[] = {0, 1, 2, 4619, 0x123456789abcdefu, (uint64_t{1} << 63) - 1,
                             UINT64_MAX - 4618, UINT64_MAX - 1, UINT64_MAX};
  mpz_t q;
  mpz_init(q);
  for (const FormRow& f : admitted_forms()) {
    // Fermat: the rule depends on n only through n mod 60, so two periods cover every case.
    if (f.is_fermat && f.exponent >= 28 + 120) continue;
    std::vector<uint64_t> ks(std::begin(k_mins), std::end(k_mins));
    ks.push_back(calculate_k_min(static_cast<Form>(f.is_fermat), f.exponent, f.lo));
    for (uint64_t k_min : ks) {
      SCOPED_TRACE("exponent " + std::to_string(f.exponent) + " k_min " + std::to_string(k_min));
      int needed = 0, mismatches = 0;
      for (int c = 0; c < 4620; ++c) {
        const int got =
            class_needed(c, StageKey{static_cast<Form>(f.is_fermat), f.exponent, -1, -1, k_min});
        needed += got;
        if ((got != 0) != needed_by_definition(k_min, c, f.exponent, f.is_fermat, q)) ++mismatches;
      }
      EXPECT_EQ(needed, 960);
      EXPECT_EQ(mismatches, 0);
    }
  }
  mpz_clear(q);
}

struct EffectiveCase {
  const char* name;
  uint64_t bound;
  uint64_t want;
};

// MM61, bit levels 81 to 82: the computed bounds are 2^19 and 2^20 - 1.
const EffectiveCase kEffectiveMin[] = {
    {"no_bound", 0, uint64_t{1} << 19},
    {"below_computed", 1000, uint64_t{1} << 19},
    {"above_computed", 600000, 600000},
};
const EffectiveCase kEffectiveMax[] = {
    {"no_bound", 0, (uint64_t{1} << 20) - 1},
    {"above_computed", uint64_t{1} << 40, (uint64_t{1} << 20) - 1},
    {"below_computed", 700000, 700000},
};

void PrintTo(const EffectiveCase& c, std::ostream* os) { *os << c.name; }

class EffectiveMinTest : public ::testing::TestWithParam<EffectiveCase> {};
class EffectiveMaxTest : public ::testing::TestWithParam<EffectiveCase> {};

TEST_P(EffectiveMinTest, LargerOfComputedAndBound) {
  EXPECT_EQ(effective_k_min(Form::MM, 61, 81, GetParam().bound), GetParam().want);
}
TEST_P(EffectiveMaxTest, BoundOnlyWhenSmaller) {
  EXPECT_EQ(effective_k_max(Form::MM, 61, 82, GetParam().bound), GetParam().want);
}
auto effective_name = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Bounds, EffectiveMinTest, ::testing::ValuesIn(kEffectiveMin),
                         effective_name);
INSTANTIATE_TEST_SUITE_P(Bounds, EffectiveMaxTest, ::testing::ValuesIn(kEffectiveMax),
                         effective_name);

TEST(StageBounds, UseStageUpperBitLevel) {
  RunState rs;
  rs.work.form = Form::FERMAT;
  rs.work.exponent = 40;
  rs.stage.bit_min = 64;
  rs.work.bit_max = 104;
  rs.stage.step_bit_max = 65;
  EXPECT_EQ(stage_key(rs).k_min, uint64_t{1} << 24);
  EXPECT_EQ(stage_key(rs).k_max, (uint64_t{1} << 25) - 1);
  rs.work.k_min = 20000000;
  rs.work.k_max = 30000000;
  EXPECT_EQ(stage_key(rs).k_min, 20000000u);
  EXPECT_EQ(stage_key(rs).k_max, 30000000u);
}

TEST(KBoundsDeathTest, UnsupportedDoubleMersenneExponentExits) {
  // The message goes to standard output; the child sends it to the stream the check reads.
  EXPECT_EXIT((dup2(2, 1), calculate_k_min(Form::MM, 13, 60)), ::testing::ExitedWithCode(1),
              ::testing::Eq(std::string("Bad calculate_k_min call\n")));
  EXPECT_EXIT((dup2(2, 1), calculate_k_max(Form::MM, 62, 100)), ::testing::ExitedWithCode(1),
              ::testing::Eq(std::string("Bad calculate_k_max call\n")));
}

}  // namespace
