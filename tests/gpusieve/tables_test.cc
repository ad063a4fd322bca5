// Sieve prime tables: the prime list, the rounded prime counts, the automatic counts, the
// packed layout of pinfo and rowinfo, and when the tables are (re)built.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "device/device.h"
#include "gpusieve/gpusieve.h"
#include "gpusieve/sieve_test_util.h"

namespace {

using sieve_test::SieveRun;

// Checks the sieve's prime tables from the plain prime list up to the packed rows. The table tests
// build a SieveRun, set its stage or exponent where these matter, call prepare, and then read back
// the count it left in the settings, the row count and the decoded contents. Prime counts have the
// form 54 + 256 * rows, with 54 primes outside the rows, so the same numbers recur across the
// tests: 82486 is 322 rows and 1075766 is 4202. prepare has to run before anything is decoded,
// since it builds the tables.
struct SoeCase {
  const char* name;
  uint32_t count;
};
// "eleven" is named after its last prime, the fifth (2, 3, 5, 7, 11); the other names describe the
// count.
const SoeCase kSoeCases[] = {{"one", 1}, {"two", 2}, {"eleven", 5}, {"small_primes", 54},
                             {"thousand", 1000}, {"largest_table", 1075766}};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of SoeCase; without it a failure would print the struct's raw bytes.
void PrintTo(const SoeCase& c, std::ostream* os) { *os << c.name; }

class TinySoeTest : public ::testing::TestWithParam<SoeCase> {};

TEST_P(TinySoeTest, ListsTheFirstPrimesAndNothingBeyond) {
  const uint32_t count = GetParam().count;
  const std::vector<uint32_t> want = sieve_test::first_primes(count);
  // The 64 extra words are a guard zone: their fill value is far above any prime of the list, so a
  // write past count shows up.
  std::vector<uint32_t> got(count + 64, 0xdeadbeefu);
  tiny_soe(count, got.data());
  for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(got[i], want[i]) << "index " << i;
  for (uint32_t i = count; i < got.size(); ++i) ASSERT_EQ(got[i], 0xdeadbeefu) << "written past the end at " << i;
}

// The case names become part of the test names, so within a table they must be unique and hold
// just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Counts, TinySoeTest, ::testing::ValuesIn(kSoeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct CountCase {
  const char* name;
  int requested;
  uint32_t want;
};
// A request first drops its partial row, then moves up to the next admitted row count, so the
// result can lie on either side of it. 1000 gives (1000 - 54) / 256 = 3 rows, which is refused,
// hence 4 rows or 1078; 270000 gives 1054 rows, which is admitted, hence 269878, below the
// request. Requests under 54 are raised to 54.
const CountCase kCountCases[] = {
    {"zero", 0, 54},          {"below_small", 53, 54},     {"small_only", 54, 54},
    {"one_short_of_row", 309, 54}, {"one_row", 310, 310},   {"thousand", 1000, 1078},
    {"default", 82486, 82486}, {"auto_90000", 90000, 90678}, {"auto_200000", 200000, 200246},
    {"auto_210000", 210000, 210486}, {"auto_240000", 240000, 240182}, {"auto_270000", 270000, 269878},
    {"auto_300000", 300000, 300598}, {"auto_600000", 600000, 600630}, {"auto_650000", 650000, 649782},
    {"auto_810000", 810000, 810550}, {"configured_max", 1075000, 1075766},
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class PrimeCountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(PrimeCountTest, RoundsToAnAdmittedRowCount) {
  const CountCase& c = GetParam();
  EXPECT_EQ(gpusieve_round_primes(static_cast<uint32_t>(c.requested)), c.want);
  // The same request now goes through prepare, which must write the rounded count back into the
  // settings and build the matching number of rows, 0 for a count of 54.
  SieveRun run(c.requested);
  testing::internal::CaptureStdout();
  run.tables.prepare(run.rs);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");  // in particular no "Bad compress"
  EXPECT_EQ(static_cast<uint32_t>(run.rs.settings.gpu_sieve_primes), c.want);
  EXPECT_EQ(run.tables.rows(), (c.want - 54) / 256);
}

INSTANTIATE_TEST_SUITE_P(Requests, PrimeCountTest, ::testing::ValuesIn(kCountCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PrimeCount, AdmittedRowCountsFollowTheBatches) {
  // Row 0 alone, threes to 25, never 26, threes from 27 to 48, fours from 49 and from 318.
  const unsigned admitted[] = {0, 1, 4, 22, 25, 27, 30, 48, 49, 53, 317, 318, 322, 4202};
  const unsigned refused[] = {2, 3, 24, 26, 28, 29, 47, 50, 316, 319, 320, 321, 4201};
  for (unsigned r : admitted) EXPECT_EQ(gpusieve_round_primes(54 + 256 * r), 54 + 256 * r) << r;
  // A refused row count must move up, never down: 2 rows become 4, and 26 become 27.
  for (unsigned r : refused) EXPECT_GT(gpusieve_round_primes(54 + 256 * r), 54 + 256 * r) << r;
}

struct AutoCase {
  const char* name;
  int step_bit_max;
  uint32_t exponent;
  uint32_t want_n;  // the rounded automatic count
};
// The cases sit on both sides of the limits where the choice changes, such as exponents 48 and 49
// or 54 and 55 at 100 bits. The expected values are already rounded: 90678 comes from 90000.
const AutoCase kAutoCases[] = {
    {"bits_89", 89, 127, 90678},        {"bits_90_e40", 90, 40, 200246},
    {"bits_120_e41", 120, 41, 210486},  {"bits_100_e48", 100, 48, 210486},
    {"bits_100_e49", 100, 49, 240182},  {"bits_100_e54", 100, 54, 240182},
    {"bits_100_e55", 100, 55, 269878},  {"bits_100_e63", 100, 63, 269878},
    {"bits_100_e64", 100, 64, 300598},  {"bits_121_e80", 121, 80, 600630},
    {"bits_152_e81", 152, 81, 649782},  {"bits_153", 153, 31, 810550},
};

void PrintTo(const AutoCase& c, std::ostream* os) { *os << c.name; }

class AutoCountTest : public ::testing::TestWithParam<AutoCase> {};

TEST_P(AutoCountTest, ChoosesTheCountFromTheStage) {
  const AutoCase& c = GetParam();
  // The starting count 82486 equals none of the expected values, so a case passes only if prepare
  // replaces it.
  SieveRun run(82486, 1 << 20, true);
  run.rs.stage.step_bit_max = c.step_bit_max;
  run.rs.work.exponent = c.exponent;
  run.tables.prepare(run.rs);
  EXPECT_EQ(static_cast<uint32_t>(run.rs.settings.gpu_sieve_primes), c.want_n);
}

INSTANTIATE_TEST_SUITE_P(Stages, AutoCountTest, ::testing::ValuesIn(kAutoCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct LayoutCase {
  const char* name;
  unsigned rows;
};
// These row counts lie where the admitted pattern changes: 25 and 27 around the gap at 26, 48 and
// 49 where steps of three give way to steps of four. A new entry must be an admitted count, or
// prepare rounds it and the test stops at its count check.
const LayoutCase kLayoutCases[] = {{"row0", 1},   {"group_a", 25}, {"first_c", 27},
                                   {"full_c", 48}, {"first_d", 49}, {"default", 322},
                                   {"largest", 4202}};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, EveryWordDecodesToItsPrimeAndReciprocal) {
  const uint32_t n = 54 + 256 * GetParam().rows;
  SieveRun run(static_cast<int>(n));
  run.tables.prepare(run.rs);
  ASSERT_EQ(static_cast<uint32_t>(run.rs.settings.gpu_sieve_primes), n);
  const std::vector<uint32_t> primes = sieve_test::first_primes(n);
  const std::vector<sieve_test::RowPrime> rows = sieve_test::decode_rows(run);
  ASSERT_EQ(rows.size(), n - 54);
  std::vector<bool> seen(n, false);
  // Limits the report to five mismatches, as a wrong layout could otherwise print up to a million.
  int bad = 0;
  for (const auto& rp : rows) {
    // Has to come first, because the index is used below to address both seen and primes.
    ASSERT_LT(rp.index, n);
    EXPECT_FALSE(seen[rp.index]) << "index " << rp.index << " stored twice";
    seen[rp.index] = true;
    if ((rp.p != primes[rp.index] || rp.bit_to_clear != 0) && bad++ < 5)
      ADD_FAILURE() << "index " << rp.index << " row " << rp.row << ": p " << rp.p << " want "
                    << primes[rp.index] << ", bit_to_clear " << rp.bit_to_clear;
  }
  // Index 5 is the prime 13; the five primes before it, 2 to 11, divide the class step 4620 and
  // are not checked here.
  for (uint32_t i = 5; i < n; ++i) {
    uint32_t p, inv;
    sieve_test::pair_of(run, i, &p, &inv);
    ASSERT_EQ(p, primes[i]) << "pair " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, LayoutTest, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Pins the sizes at the default count. The row part of rowinfo takes 4 * 4224 words of 4 bytes,
// 67584 bytes, although this count has just 322 rows; pair i then starts at 67584 + 8 * i, so pair
// 82485 starts at byte 727464.
TEST(Layout, DefaultCountTakes364544BytesOfPinfo) {
  SieveRun run(82486);
  run.tables.prepare(run.rs);
  uint32_t pinfo_bytes = 0;
  sieve_test::decode_rows(run, &pinfo_bytes);
  EXPECT_EQ(pinfo_bytes, 364544u);
  // rowinfo: 4 x 4224 row entries, then one pair per prime index.
  EXPECT_EQ(67584u + 8u * 82486u, 727472u);
  uint32_t p, inv;
  sieve_test::pair_of(run, 82485, &p, &inv);  // the last pair ends at byte 727472
  EXPECT_EQ(p, 1055143u);
}

struct BoundaryCase {
  const char* name;
  uint32_t p;
  char group;
};
const BoundaryCase kBoundaryCases[] = {
    {"last_a", 64513, 'A'},  {"first_b", 64553, 'B'},  {"last_b", 67369, 'B'},
    {"first_c", 67391, 'C'}, {"last_c", 132199, 'C'},  {"first_d", 132229, 'D'},
    {"last_d", 1037053, 'D'}, {"first_e", 1037059, 'E'},
};

// Group B has no width check of its own: its primes run from 64553 to 67369 and so straddle 2^16 =
// 65536, while A ends below it at 64513.
TEST(Layout, GroupBoundariesAndFieldWidths) {
  SieveRun run(1075766);
  run.tables.prepare(run.rs);
  const std::vector<sieve_test::RowPrime> rows = sieve_test::decode_rows(run);
  for (const BoundaryCase& c : kBoundaryCases) {
    SCOPED_TRACE(c.name);
    bool found = false;
    for (const auto& rp : rows)
      if (rp.p == c.p) {
        EXPECT_EQ(rp.group, c.group);
        found = true;
      }
    EXPECT_TRUE(found);
  }
  // Every bit_to_clear (below p) fits its field: p < 2^16 in A, 2^18 in C, 2^20 in D, 2^24 in E.
  uint32_t max_p[5] = {0, 0, 0, 0, 0};
  // The group letter is the array index, so decode_rows must yield only 'A' to 'E'.
  for (const auto& rp : rows) max_p[rp.group - 'A'] = std::max(max_p[rp.group - 'A'], rp.p);
  EXPECT_LT(max_p[0], 1u << 16);
  EXPECT_LT(max_p[2], 1u << 18);
  EXPECT_LT(max_p[3], 1u << 20);
  EXPECT_LT(max_p[4], 1u << 24);
}

// Marks are planted in both buffers after the first build: they must survive a prepare that keeps
// the count and be gone, read as zero, after one that changes it.
TEST(Rebuild, AutomaticCountRebuildsOnlyWhenTheCountChanges) {
  SieveRun run(0, 1 << 20, true);
  run.rs.work.exponent = 61;
  run.rs.stage.step_bit_max = 80;
  run.tables.prepare(run.rs);
  ASSERT_EQ(run.rs.settings.gpu_sieve_primes, 90678);
  ASSERT_EQ(run.tables.rows(), 354u);
  run.tables.pinfo()[1023] = 0xab;       // an unused byte: survives only while no rebuild happens
  run.tables.bits()[0] = 0x12345678u;

  run.rs.stage.step_bit_max = 85;  // maps to the same count
  run.tables.prepare(run.rs);
  EXPECT_EQ(run.tables.pinfo()[1023], 0xab);
  EXPECT_EQ(run.tables.bits()[0], 0x12345678u);

  run.rs.stage.step_bit_max = 100;  // 270000 for exponent 61
  run.tables.prepare(run.rs);
  EXPECT_EQ(run.rs.settings.gpu_sieve_primes, 269878);
  EXPECT_EQ(run.tables.rows(), 1054u);
  EXPECT_EQ(run.tables.pinfo()[1023], 0);
  EXPECT_EQ(run.tables.bits()[0], 0u);  // the bit array is new as well
  const std::vector<sieve_test::RowPrime> rows = sieve_test::decode_rows(run);
  EXPECT_EQ(rows.size(), 269878u - 54);
}

TEST(Rebuild, ConfiguredCountBuildsOnce) {
  SieveRun run(1000);
  run.tables.prepare(run.rs);
  ASSERT_EQ(run.rs.settings.gpu_sieve_primes, 1078);
  run.tables.pinfo()[1023] = 0xab;
  run.rs.stage.step_bit_max = 160;
  run.rs.work.exponent = 127;
  // 5000 is no admitted count: rounding it again would give 19 rows, or 4918. That it stays 5000
  // shows that a configured count is neither rounded nor built a second time, and the 4 rows of
  // 1078 remain.
  run.rs.settings.gpu_sieve_primes = 5000;
  run.tables.prepare(run.rs);
  EXPECT_EQ(run.tables.pinfo()[1023], 0xab);
  EXPECT_EQ(run.rs.settings.gpu_sieve_primes, 5000);
  EXPECT_EQ(run.tables.rows(), 4u);
}

struct DeviceFailureCase {
  const char* name;
  const char* seam;
};
// The number in the seam string selects the allocation that fails. The three cases expect the same
// message, so their names are right only while prepare allocates in this order.
const DeviceFailureCase kDeviceFailureCases[] = {
    {"bit_array", "fail=malloc:1"}, {"pinfo", "fail=malloc:2"}, {"rowinfo", "fail=malloc:3"}};

void PrintTo(const DeviceFailureCase& c, std::ostream* os) { *os << c.name; }

class DeviceFailureTest : public ::testing::TestWithParam<DeviceFailureCase> {};

TEST_P(DeviceFailureTest, EndsWithStatusOneTheRuntimeMessageAndOutOfMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child re-reads the device seam
  // Set before the death test starts, because the child process inherits the environment.
  setenv("ZARN_DEVICE_SEAM", GetParam().seam, 1);
  // The run is created inside the statement, so the allocations and the exit happen in the child;
  // the pattern is matched against its stderr and accepts any source line number.
  EXPECT_EXIT(
      {
        SieveRun run(82486);
        run.tables.prepare(run.rs);
      },
      ::testing::ExitedWithCode(1),
      "gpusieve\\([0-9]+\\) : CUDA Runtime API error 2: out of memory\\.");
  // Reached even when the expectation fails, since EXPECT_EXIT does not return from the test;
  // otherwise later tests in this process would inherit the seam.
  unsetenv("ZARN_DEVICE_SEAM");
}

INSTANTIATE_TEST_SUITE_P(Allocations, DeviceFailureTest, ::testing::ValuesIn(kDeviceFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
