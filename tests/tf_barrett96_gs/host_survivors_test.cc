// The host frame's one-pass list of sieve positions on every vector path this processor has:
// the positions of the set bits in the portable frame's order (the threads' runs of words from
// the last thread down, each run's words upwards, each word's bits from the highest down), over
// a table of bit patterns, word counts and run lengths, with nothing written past 32 entries per
// word; and the candidates' q against an oracle's (tools/make_block_q_fixture.py), all of a
// vector and a tail, nothing written past them.
#include "tf_barrett96_gs/host_survivors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using device::HostVector;

struct Pattern {
  const char* name;
  uint32_t n;                     // words
  uint32_t per;                   // words per thread
  uint32_t (*word)(uint32_t m);   // word m
};

uint32_t splitmix(uint32_t m) {
  uint64_t z = (uint64_t(m) + 1) * 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return uint32_t(z ^ (z >> 31));
}

const Pattern kPatterns[] = {
    {"empty_256", 256, 1, [](uint32_t) { return 0u; }},
    {"full_2048_by_8", 2048, 8, [](uint32_t) { return 0xffffffffu; }},
    {"top_and_bottom_bits_256", 256, 1, [](uint32_t m) { return m % 3 == 0 ? 0x80000001u : m % 3 == 1 ? 0x80000000u : 1u; }},
    {"one_byte_each_17", 17, 1, [](uint32_t m) { return 0xa5u << (8 * (m % 4)); }},
    {"random_2048_by_8", 2048, 8, splitmix},
    {"random_512_by_2", 512, 2, splitmix},
    {"sparse_random_1024_by_4", 1024, 4, [](uint32_t m) { return splitmix(m) & splitmix(m + 7777) & splitmix(m + 99); }},
    {"first_word_only_2048_by_8", 2048, 8, [](uint32_t m) { return m == 0 ? 0xffffffffu : 0u; }},
    {"last_words_only_256", 256, 1, [](uint32_t m) { return m >= 250 ? splitmix(m) | 0x80000001u : 0u; }},
    {"runs_of_3_24", 24, 3, splitmix},
    {"runs_of_16_48", 48, 16, splitmix},
    {"runs_of_32_64", 64, 32, splitmix},
};

void PrintTo(const Pattern& p, std::ostream* os) { *os << p.name; }

class HostSurvivorsTest : public ::testing::TestWithParam<Pattern> {};

TEST_P(HostSurvivorsTest, EveryPathListsTheBitsInFrameOrder) {
  const Pattern& p = GetParam();
  std::vector<uint32_t> words(p.n);
  for (uint32_t m = 0; m < p.n; ++m) words[m] = p.word(m);
  std::vector<uint16_t> want;
  for (uint32_t run = p.n / p.per; run-- > 0;)
    for (uint32_t m = run * p.per; m < (run + 1) * p.per; ++m)
      for (int j = 31; j >= 0; --j)
        if (words[m] >> j & 1) want.push_back(uint16_t(32 * m + uint32_t(j)));
  constexpr uint16_t GUARD = 0xbeef;
  for (int v = 0; v <= int(device::host_vector_best()); ++v) {
    const HostVector path = HostVector(v);
    std::vector<uint16_t> list(32 * p.n + 64, GUARD);
    const uint32_t count = tf::host_survivors(path, words.data(), p.n, p.per, list.data());
    ASSERT_EQ(count, want.size()) << device::host_vector_name(path);
    EXPECT_EQ(std::vector<uint16_t>(list.begin(), list.begin() + count), want) << device::host_vector_name(path);
    for (size_t i = 32 * p.n; i < list.size(); ++i) ASSERT_EQ(list[i], GUARD) << device::host_vector_name(path) << " " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, HostSurvivorsTest, ::testing::ValuesIn(kPatterns),
                         [](const auto& info) { return std::string(info.param.name); });

struct BlockQCase {
  const char* name;
  bool fermat;
  unsigned shift;
  uint64_t k_block;
  uint64_t q[33];
};
const BlockQCase kBlockQCases[] = {
#include "tf_barrett96_gs/block_q_cases.inc"
};
const uint16_t kPositions[] = {0, 1, 2, 31, 32, 4095, 8191, 16384, 30000, 65534, 65535};
void PrintTo(const BlockQCase& c, std::ostream* os) { *os << c.name; }

class BlockQTest : public ::testing::TestWithParam<BlockQCase> {};

TEST_P(BlockQTest, EveryPathWithCodeGivesTheOraclesQ) {
  const BlockQCase& c = GetParam();
  constexpr uint64_t GUARD = 0x5a5a5a5a5a5a5a5aull;
  int ran = 0;
  for (int v = 0; v <= int(device::host_vector_best()); ++v) {
    const HostVector path = HostVector(v);
    // all eleven (a vector and a tail of three), then the first three alone (a tail only)
    for (const uint32_t n : {11u, 3u}) {
      std::vector<uint64_t> q(3 * 11 + 8, GUARD);
      if (!tf::host_block_q(path, c.fermat, c.shift, c.k_block, kPositions, n, q.data())) continue;
      ++ran;
      EXPECT_EQ(std::vector<uint64_t>(q.begin(), q.begin() + 3 * n), std::vector<uint64_t>(c.q, c.q + 3 * n))
          << device::host_vector_name(path) << ", " << n;
      for (size_t i = 3 * n; i < q.size(); ++i) ASSERT_EQ(q[i], GUARD) << device::host_vector_name(path) << " " << i;
    }
  }
  if (device::host_vector_best() == HostVector::avx512) {
    EXPECT_EQ(ran, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Oracle, BlockQTest, ::testing::ValuesIn(kBlockQCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostVector, ChoiceIsClampedToTheProcessor) {
  const HostVector best = device::host_vector_best();
  EXPECT_EQ(device::host_vector(), best);
  device::host_vector_use(HostVector::portable);
  EXPECT_EQ(device::host_vector(), HostVector::portable);
  device::host_vector_use(HostVector::avx512);
  EXPECT_EQ(device::host_vector(), best);
}

}  // namespace
