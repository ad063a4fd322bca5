// The segments of a class as Sieve::next hands them out: first k, k left, bits and blocks of
// each, the end at k_max or at 2^64 - 1, and the bits of a later segment those of a class
// started at its first k.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "device/device.h"
#include "gpusieve/gpusieve.h"
#include "gpusieve/sieve_test_util.h"

namespace {

using sieve_test::SieveRun;

constexpr uint64_t kSpan = uint64_t{4620} << 20;  // the k of a 2^20-bit segment

struct WalkCase {
  const char* name;
  uint64_t k_start, k_max;
  std::vector<SieveSegment> want;  // 8192-bit launch blocks
};
const WalkCase kWalkCases[] = {
    {"one_short_segment", 17, 17 + 4620ull * 9999, {{17, 10000, 16384, 2}}},
    {"two_whole_segments", 17, 17 + 2 * kSpan - 4620, {{17, 2u << 20, 1u << 20, 128}, {17 + kSpan, 1u << 20, 1u << 20, 128}}},
    {"one_k_in_the_last", 17, 17 + kSpan, {{17, (1u << 20) + 1, 1u << 20, 128}, {17 + kSpan, 1, 8192, 1}}},
    {"below_2_64_short", UINT64_MAX - 4620 * 3, UINT64_MAX, {{UINT64_MAX - 4620 * 3, 4, 8192, 1}}},
    {"below_2_64_two",
     UINT64_MAX - kSpan - 4620 * 5,
     UINT64_MAX,
     {{UINT64_MAX - kSpan - 4620 * 5, (1u << 20) + 6, 1u << 20, 128}, {UINT64_MAX - 4620 * 5, 6, 8192, 1}}},
    {"no_k", 4620 * 10 + 17, 4620 * 10, {}},
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class ClassWalkTest : public ::testing::TestWithParam<WalkCase> {};

std::vector<uint32_t> read_bits(const Sieve& sieve, uint64_t bits) {
  std::vector<uint32_t> v(bits / 32);
  EXPECT_EQ(device::memcpy_to_host(v.data(), sieve.bits(), 4 * v.size()), device::SUCCESS);
  return v;
}

TEST_P(ClassWalkTest, SegmentsUpToTheLastK) {
  const WalkCase& c = GetParam();
  SieveRun run(2102);
  run.rs.work.exponent = 31;
  run.rs.stage.step_bit_max = 96;
  StageKey key = gpusieve_stage_key(run.rs);
  key.k_max = c.k_max;
  Sieve sieve(run.tables, run.rs, key);
  sieve.start_class(c.k_start);
  std::vector<std::vector<uint32_t>> bits;
  SieveSegment s;
  for (const SieveSegment& want : c.want) {
    ASSERT_TRUE(sieve.next(&s)) << "segment " << bits.size();
    EXPECT_EQ(s.k_start, want.k_start);
    EXPECT_EQ(s.numk, want.numk);
    EXPECT_EQ(s.bits, want.bits);
    EXPECT_EQ(s.blocks, want.blocks);
    bits.push_back(read_bits(sieve, s.bits));
    if (s.numk < s.bits) {
      EXPECT_EQ(bits.back()[s.numk / 32] >> (s.numk % 32), 0u) << "the tail is cleared";
    }
  }
  EXPECT_FALSE(sieve.next(&s));
  EXPECT_FALSE(sieve.next(&s)) << "the class stays done";
  // Each segment is the first of a class started at its k.
  for (size_t i = 1; i < c.want.size(); ++i) {
    sieve.start_class(c.want[i].k_start);
    ASSERT_TRUE(sieve.next(&s));
    EXPECT_EQ(read_bits(sieve, s.bits), bits[i]) << "segment " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Walks, ClassWalkTest, ::testing::ValuesIn(kWalkCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Two stages' sieves on tables of their own, their classes walked in turns: each segment is
// the reference sieve of its own form, so nothing of one sieve reaches the other.
TEST(ClassWalk, TwoStagesWalkedInTurnsKeepTheirOwnSegments) {
  struct Walk {
    sieve_test::Form form;
    int bit_max;
    uint64_t k_start;
    std::unique_ptr<SieveRun> run;
    std::unique_ptr<Sieve> sieve;
  };
  Walk walks[] = {{{false, 31, 4620ull * 1000003 + 17}, 96, 0, nullptr, nullptr},
                  {{true, 40, 4620ull * 77 + 3}, 100, 0, nullptr, nullptr}};
  for (Walk& w : walks) {
    w.run = std::make_unique<SieveRun>(2102);
    w.run->rs.work.form = static_cast<::Form>(w.form.fermat);
    w.run->rs.work.exponent = w.form.exponent;
    w.run->rs.stage.step_bit_max = w.bit_max;
    StageKey key = gpusieve_stage_key(w.run->rs);
    key.k_max = w.form.k_start + 2 * kSpan - 4620;  // two whole segments
    w.sieve = std::make_unique<Sieve>(w.run->tables, w.run->rs, key);
    w.sieve->start_class(w.form.k_start);
  }
  // the tables' primes 13 .. p_max (the count as the tables rounded it)
  std::vector<uint32_t> primes = sieve_test::first_primes(static_cast<uint32_t>(walks[0].run->rs.settings.gpu_sieve_primes));
  primes.erase(primes.begin(), primes.begin() + 5);
  for (int segment = 0; segment < 2; ++segment) {
    for (Walk& w : walks) {
      SieveSegment s;
      ASSERT_TRUE(w.sieve->next(&s));
      ASSERT_EQ(s.k_start, w.form.k_start + kSpan * static_cast<uint64_t>(segment));
      const std::vector<uint32_t> bits = read_bits(*w.sieve, s.bits);
      sieve_test::Form f = w.form;
      f.k_start = s.k_start;
      std::vector<uint32_t> s_mod, q0_mod, first;
      sieve_test::residues(f, primes, &s_mod, &q0_mod);
      for (size_t j = 0; j < primes.size(); ++j) first.push_back(sieve_test::first_index(s_mod[j], q0_mod[j], primes[j]));
      for (uint64_t b : {0u, 15u}) {
        const std::vector<uint32_t> want = sieve_test::reference_block(primes, first, b);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), bits.begin() + 2048 * b))
            << (f.fermat ? "fermat" : "mm") << f.exponent << " segment " << segment << " block " << b;
      }
    }
  }
}

}  // namespace
