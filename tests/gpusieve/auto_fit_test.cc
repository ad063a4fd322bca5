// The automatic prime count of the host backend weighs the k in each class of the stage:
// short classes get primes up to a few times their k count, long ones the stage's own count;
// a count from zarn.ini is kept exactly.
#include <gtest/gtest.h>

#include <string>

#include "gpusieve/gpusieve.h"
#include "gpusieve/sieve_test_util.h"
#include "run/k_range.h"

namespace {

struct FitCase {
  const char* name;
  bool fermat;
  uint32_t exponent;
  int bit_max;
  uint64_t k_count;  // k of the stage from its first; 0 = the whole bit level
  uint32_t stage_n;  // the count of the stage without regard to its k (rounded)
  bool fitted;       // the classes are short enough for fewer primes than that
};
const FitCase kFitCases[] = {
    {"mm127_1e8", false, 127, 175, 100000000, 810550, true},
    {"mm127_1e9", false, 127, 175, 1000000000, 810550, true},
    {"f100_1e8", true, 100, 150, 100000000, 649782, true},
    {"mm61_1e10", false, 61, 120, 10000000000ull, 269878, false},
    {"mm61_tiny", false, 61, 120, 5000, 269878, true},
    {"mm127_whole_level", false, 127, 171, 0, 810550, false},
    {"f40_whole_level", true, 40, 90, 0, 200246, false},
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class AutoFitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(AutoFitTest, LargestPrimeFollowsTheKPerClass) {
  const FitCase& c = GetParam();
  sieve_test::SieveRun run(82486, 1 << 20, true);
  run.rs.work.form = static_cast<::Form>(c.fermat);
  run.rs.work.exponent = c.exponent;
  run.rs.stage.step_bit_max = c.bit_max;
  run.rs.stage.bit_min = c.bit_max - 1;
  const uint64_t k_min = stage_key(run.rs).k_min;
  if (c.k_count) run.rs.work.k_max = k_min + c.k_count - 1;
  const uint64_t per_class = (stage_key(run.rs).k_max - k_min) / 4620 + 1;
  run.tables.prepare(run.rs);
  const uint32_t n = static_cast<uint32_t>(run.rs.settings.gpu_sieve_primes);
  const uint32_t largest = sieve_test::first_primes(n).back();
  if (!c.fitted) {  // the stage's own primes reach no further than the k per class asks
    EXPECT_EQ(n, c.stage_n);
    EXPECT_LE(largest, 16 * per_class) << "per class " << per_class;
    return;
  }
  EXPECT_LT(n, c.stage_n);
  EXPECT_GE(largest, 2 * per_class) << "per class " << per_class;
  EXPECT_LE(largest, 16 * per_class + 2000) << "per class " << per_class;
}

INSTANTIATE_TEST_SUITE_P(Stages, AutoFitTest, ::testing::ValuesIn(kFitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AutoFit, CountFromTheIniIsKeptAndAShortStageRebuildsTheTables) {
  sieve_test::SieveRun fixed(82486);
  fixed.rs.work.exponent = 127;
  fixed.rs.stage.step_bit_max = 175;
  fixed.rs.stage.bit_min = 174;
  fixed.rs.work.k_max = stage_key(fixed.rs).k_min + 100000;
  fixed.tables.prepare(fixed.rs);
  EXPECT_EQ(fixed.rs.settings.gpu_sieve_primes, 82486);
  fixed.tables.release();

  sieve_test::SieveRun run(82486, 1 << 20, true);
  run.rs.work.exponent = 127;
  run.rs.stage.step_bit_max = 175;
  run.rs.stage.bit_min = 174;
  run.tables.prepare(run.rs);
  EXPECT_EQ(run.rs.settings.gpu_sieve_primes, 810550);
  run.rs.work.k_max = stage_key(run.rs).k_min + 100000000;
  run.tables.prepare(run.rs);
  const int short_n = run.rs.settings.gpu_sieve_primes;
  EXPECT_LT(short_n, 82486);
  EXPECT_EQ(static_cast<int>(run.tables.rows()), (short_n - 54) / 256);
}

}  // namespace
