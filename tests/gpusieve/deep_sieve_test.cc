// The deep sieve of the host backend: with a bound above the tables' last prime, a segment
// keeps exactly the candidates that no prime 13 .. bound divides, segment after segment and
// class after class; checked against the reference sieve from GMP residues and, on a few
// candidates, by plain trial division of the big integer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpusieve/gpusieve.h"
#include "gpusieve/sieve_test_util.h"
#include "run/k_range.h"

namespace {

using sieve_test::Form;

struct DeepCase {
  const char* name;
  bool fermat;
  uint32_t exponent;
  int bit_max;
  uint64_t bound;
  std::vector<std::pair<uint64_t, std::vector<unsigned>>> classes;  // k_start, blocks sieved per segment
};
const DeepCase kDeepCases[] = {
    // primes above the 4M-bit segment hit some segments once and others not at all; a segment
    // sieved in part (30 of its 64 blocks) moves every prime on all the same
    {"mm127_above_the_segment", false, 127, 180, 8388608, {{4620ull * 777777 + 17, {30, 64}}, {4620ull * 777777 + 19, {64}}}},
    {"fermat100_odd_bound", true, 100, 150, 5000011, {{4620ull * 31 + 1, {64, 64}}}},
};

void PrintTo(const DeepCase& c, std::ostream* os) { *os << c.name; }

class DeepSieveTest : public ::testing::TestWithParam<DeepCase> {};

TEST_P(DeepSieveTest, SegmentKeepsWhatNoPrimeUpToTheBoundDivides) {
  const DeepCase& c = GetParam();
  sieve_test::SieveRun run(1078, 1 << 22);
  run.rs.work.form = static_cast<::Form>(c.fermat);
  run.rs.work.exponent = c.exponent;
  run.rs.stage.step_bit_max = c.bit_max;
  run.rs.stage.bit_min = c.bit_max - 1;
  run.rs.settings.host_sieve_bound = static_cast<int64_t>(c.bound);
  ASSERT_EQ(gpusieve_deep_bound(run.rs), c.bound);
  const std::vector<uint32_t> all = sieve_test::primes_below(static_cast<uint32_t>(c.bound + 1));
  const std::vector<uint32_t> primes(all.begin() + 5, all.end());  // 13 .. bound
  run.start();
  for (const auto& [k_class, segments] : c.classes) {
    run.sieve->set_up_class(k_class);
    for (size_t s = 0; s < segments.size(); ++s) {
      const uint64_t k_start = k_class + 4620ull * (uint64_t{1} << 22) * static_cast<uint64_t>(s);
      SCOPED_TRACE("k_start " + std::to_string(k_start));
      run.sieve->segment(uint64_t{65536} * segments[s]);
      const std::vector<uint32_t> bits = sieve_test::read_bits(run, (1 << 22) / 32);
      const Form f{c.fermat, c.exponent, k_start};
      std::vector<uint32_t> s_mod, q0_mod, first(primes.size());
      sieve_test::residues(f, primes, &s_mod, &q0_mod);
      for (size_t j = 0; j < primes.size(); ++j) first[j] = sieve_test::first_index(s_mod[j], q0_mod[j], primes[j]);
      for (uint64_t b : {0u, 29u, 63u}) {
        if (b >= segments[s]) continue;
        const std::vector<uint32_t> want = sieve_test::reference_block(primes, first, b);
        int bad = 0;
        for (size_t w = 0; w < want.size(); ++w)
          if (bits[2048 * b + w] != want[w] && bad++ < 3)
            ADD_FAILURE() << "block " << b << " word " << w << ": " << std::hex << bits[2048 * b + w]
                          << " want " << want[w];
        ASSERT_EQ(bad, 0);
      }
      // plain trial division of a few candidates: the first kept ones and the first removed
      // only by primes above the tables
      int kept = 0, deep = 0;
      for (uint64_t i = 0; i < 65536u * segments[s] && (kept < 3 || deep < 3); ++i) {
        const bool set = bits[i / 32] >> (i % 32) & 1;
        if (set && kept < 3) {
          ++kept;
          EXPECT_TRUE(sieve_test::survives(f, primes, i)) << "index " << i;
        }
        if (!set && deep < 3 && sieve_test::survives(f, {primes.begin(), primes.begin() + 1073}, i)) {
          ++deep;
          EXPECT_FALSE(sieve_test::survives(f, primes, i)) << "index " << i;
        }
      }
      EXPECT_EQ(deep, 3);
      run.sieve->advance();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, DeepSieveTest, ::testing::ValuesIn(kDeepCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeepSieve, PrimeDividingTheFirstCandidateClearsIndexZero) {
  // q(0) = 2k(2^127 - 1) + 1 = 0 (mod p) for k = -(2(2^127 - 1))^-1 = -4620 * s^-1 (mod p), p the
  // largest deep prime; k moved on by p until no table prime divides q(0).
  const uint32_t p = 1000003;
  std::vector<uint32_t> s_mod, q0_mod;
  sieve_test::residues(Form{false, 127, 0}, {p}, &s_mod, &q0_mod);
  const std::vector<uint32_t> table = sieve_test::first_primes(1078);
  const std::vector<uint32_t> table_sieved(table.begin() + 5, table.end());
  uint64_t k = p - 4620ull * sieve_test::pow_mod(s_mod[0], p - 2, p) % p;
  while (!sieve_test::survives(Form{false, 127, k}, table_sieved, 0)) k += p;
  ASSERT_TRUE(sieve_test::divides(Form{false, 127, k}, p, 0));
  sieve_test::SieveRun run(1078, 1 << 22);
  run.rs.work.exponent = 127;
  run.rs.stage.step_bit_max = 180;
  run.rs.stage.bit_min = 179;
  run.rs.settings.host_sieve_bound = p;
  run.start();
  run.sieve->set_up_class(k);
  run.sieve->segment(uint64_t{1} << 22);
  const std::vector<uint32_t> bits = sieve_test::read_bits(run, (1 << 22) / 32);
  EXPECT_EQ(bits[0] & 1, 0u);
  EXPECT_EQ(bits[p / 32] >> (p % 32) & 1, 0u);
}

// A whole class through Sieve::start_class and Sieve::next, the stage ending with the class's
// last k: in windows at its first indices, both sides of each segment boundary and its last
// indices, the bits are those of tools/make_deep_sieve_fixture.py (exact integers): set
// exactly where no prime 13 .. bound divides the candidate.
struct OracleWindow {
  uint64_t start;  // first index, a multiple of 32
  int deep_only;   // candidates of the window removed by deep primes alone
  std::vector<uint32_t> words;
};
struct OracleCase {
  const char* name;
  bool fermat;
  uint32_t exponent;
  int bit_max;
  uint64_t k_start;
  uint64_t indices;
  uint64_t bound;
  std::vector<OracleWindow> windows;
};
const OracleCase kOracleCases[] = {
#include "gpusieve/deep_sieve_oracle.inc"
};

void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

class DeepOracleTest : public ::testing::TestWithParam<OracleCase> {};

TEST_P(DeepOracleTest, ClassKeepsExactlyWhatNoPrimeUpToTheBoundDivides) {
  const OracleCase& c = GetParam();
  constexpr uint64_t kSegment = uint64_t{1} << 22;
  sieve_test::SieveRun run(1078, static_cast<int>(kSegment));
  run.rs.work.form = static_cast<::Form>(c.fermat);
  run.rs.work.exponent = c.exponent;
  run.rs.stage.step_bit_max = c.bit_max;
  run.rs.stage.bit_min = c.bit_max - 1;
  run.rs.settings.host_sieve_bound = static_cast<int64_t>(c.bound);
  const uint64_t k_last = c.k_start + 4620 * (c.indices - 1);
  run.rs.work.k_max = k_last;
  Sieve& sieve = run.start();
  ASSERT_EQ(sieve.key().k_max, k_last);
  sieve.start_class(c.k_start);
  SieveSegment seg;
  uint64_t first = 0;  // index of the segment's bit 0
  size_t checked = 0;  // words compared
  while (sieve.next(&seg)) {
    SCOPED_TRACE("segment from index " + std::to_string(first));
    const std::vector<uint32_t> bits = sieve_test::read_bits(run, seg.bits / 32);
    for (const OracleWindow& w : c.windows) {
      for (size_t j = 0; j < w.words.size(); ++j) {
        const uint64_t i = w.start + 32 * j;
        if (i < first || i >= first + seg.bits) continue;
        EXPECT_EQ(bits[(i - first) / 32], w.words[j]) << "index " << i << std::hex << " bits " << bits[(i - first) / 32]
                                                      << " want " << w.words[j];
        ++checked;
      }
    }
    first += kSegment;
  }
  size_t words = 0;
  for (const OracleWindow& w : c.windows) {
    words += w.words.size();
    EXPECT_GT(w.deep_only, 0);
  }
  EXPECT_EQ(first, (c.indices + kSegment - 1) / kSegment * kSegment);
  EXPECT_EQ(checked, words);
}

INSTANTIATE_TEST_SUITE_P(Classes, DeepOracleTest, ::testing::ValuesIn(kOracleCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct BoundCase {
  const char* name;
  bool fermat;  // else MM127
  int bit_min;  // the stage ends one bit higher
  int64_t ini;       // HostSieveBound, -1 = not set
  uint64_t k_count;  // k of the stage
  uint64_t want;
};
const BoundCase kBoundCases[] = {
    {"ini_bound", false, 100, 4294967296, 1000, 4294967296},
    {"ini_none", false, 100, 0, uint64_t{1} << 50, 0},
    {"below_34_bits_never", false, 33, 1000000000, uint64_t{1} << 40, 0},
    {"auto_long_classes", false, 175, -1, 4620ull << 30, uint64_t{1} << 30},
    {"auto_short_classes", false, 175, -1, (4620ull << 30) - 4620, 0},
    {"auto_f100_six_words", true, 160, -1, uint64_t{1} << 50, uint64_t{1} << 30},
    {"auto_f100_cheaper_kernels", true, 159, -1, uint64_t{1} << 50, 0},
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class DeepBoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(DeepBoundTest, FromTheIniOrTheKPerClass) {
  const BoundCase& c = GetParam();
  RunState rs;
  rs.work.form = static_cast<::Form>(c.fermat);
  rs.work.exponent = c.fermat ? 100 : 127;
  rs.stage.bit_min = c.bit_min;
  rs.stage.step_bit_max = c.bit_min + 1;
  rs.settings.host_sieve_bound = c.ini;
  rs.work.k_max = stage_key(rs).k_min + c.k_count - 1;
  EXPECT_EQ(gpusieve_deep_bound(rs), c.want);
}

INSTANTIATE_TEST_SUITE_P(Bounds, DeepBoundTest, ::testing::ValuesIn(kBoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The automatic deep bound in a memory share: the largest halving of the bound whose deep
// sieve fits the share, none once the bound is no longer above the tables' last prime.
struct FitCase {
  const char* name;
  uint64_t share;
  uint64_t want;
};
constexpr uint64_t kAfter = 1048573;  // the tables' last prime
const FitCase kFitCases[] = {
    {"all_of_it", UINT64_MAX, uint64_t{1} << 30},
    {"exactly_the_bound", gpusieve_deep_bytes(kAfter, uint64_t{1} << 30, 6), uint64_t{1} << 30},
    {"a_byte_short", gpusieve_deep_bytes(kAfter, uint64_t{1} << 30, 6) - 1, uint64_t{1} << 29},
    {"room_for_2_21", gpusieve_deep_bytes(kAfter, uint64_t{1} << 21, 6), uint64_t{1} << 21},
    {"nothing", 0, 0},
};

class FitDeepBoundTest : public ::testing::TestWithParam<FitCase> {};
TEST_P(FitDeepBoundTest, LargestHalvingThatFits) {
  const FitCase& c = GetParam();
  EXPECT_EQ(gpusieve_fit_deep_bound(kAfter, uint64_t{1} << 30, 6, c.share), c.want);
}
INSTANTIATE_TEST_SUITE_P(Shares, FitDeepBoundTest, ::testing::ValuesIn(kFitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The estimate against zarn's peak resident memory with the deep sieve, measured over classes
// of about 3.8 * 10^9 k, which every deep prime hits (MMFactor=31,17592186052608,35184372088832,
// HostSieveBound=2^30 and 2^31, GPUSieveSize=128, /usr/bin/time's maximum resident size after
// 45 s): 0.96 GB and 1.77 GB with 3 workers, 1.04 GB at 2^30 with 7. Never below it, at most a
// quarter above.
TEST(DeepBytes, CoversTheMeasuredMemory) {
  const struct {
    int log2;
    unsigned workers;
    double measured_gb;
  } rows[] = {{30, 3, 0.96}, {31, 3, 1.77}, {30, 7, 1.04}};
  for (const auto& r : rows) {
    const double est = static_cast<double>(gpusieve_deep_bytes(kAfter, uint64_t{1} << r.log2, r.workers)) / 1e9;
    EXPECT_GE(est, r.measured_gb) << r.log2 << " " << r.workers;
    EXPECT_LE(est, r.measured_gb * 1.25) << r.log2 << " " << r.workers;
  }
}

}  // namespace
