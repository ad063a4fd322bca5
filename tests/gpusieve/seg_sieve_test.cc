// Segment sieving: whole segments against the reference rule (bit i is 1 exactly when no sieve
// prime 13 .. p_max divides q(i)), the advance to the next segment, and the tail clearing.
#include <gtest/gtest.h>

#include <string>

#include "device/device.h"
#include "gpusieve/gpusieve.h"
#include "gpusieve/sieve_test_util.h"

namespace {

using sieve_test::Form;
using sieve_test::SieveRun;

/// The sieve primes (indices 5..n-1) of the current tables and their residues for a form.
struct Reference {
  // n counts primes from 2 on, as the table sizes do, so n = 54 leaves the 49 primes 13 .. 251
  // here. first[j] belongs to primes[j], and both stay parallel for reference_block.
  Reference(const Form& form, uint32_t n) : form(form) {
    primes = sieve_test::first_primes(n);
    // The step s is a multiple of 4620 = 4 * 3 * 5 * 7 * 11, so it is 0 modulo the first five
    // primes and has no inverse there. first_index needs that inverse, so these primes must go
    // before the residues are taken.
    primes.erase(primes.begin(), primes.begin() + 5);
    std::vector<uint32_t> s_mod, q0_mod;
    sieve_test::residues(form, primes, &s_mod, &q0_mod);
    for (size_t j = 0; j < primes.size(); ++j) first.push_back(sieve_test::first_index(s_mod[j], q0_mod[j], primes[j]));
  }
  // b counts from the class's k_start, also after an advance: the reference keeps no position of
  // its own.
  std::vector<uint32_t> block(uint64_t b) const { return sieve_test::reference_block(primes, first, b); }
  Form form;
  std::vector<uint32_t> primes, first;
};

/// Sets up a class: tables, inverses and first indices for k_start.
void start_class(SieveRun& run, const Form& f) {
  // Form and exponent must be in rs before start(), which builds the sieve from them; k_start
  // comes last, through set_up_class on that new sieve. The cast relies on the enum's values 0 and
  // 1 being MM and FERMAT.
  run.rs.work.form = static_cast<::Form>(f.fermat);
  run.rs.work.exponent = f.exponent;
  run.start();
  run.sieve->set_up_class(f.k_start);
}

/// Compares block b of `bits` (whole segment words) with the reference; reports the first
/// differing bits.
void expect_block(const std::vector<uint32_t>& bits, const Reference& ref, uint64_t b) {
  // A block is 65536 bits, or 2048 words, so block 100 begins at word 204800. `bits` must reach
  // the end of block b, which is not checked here. The messages stop after five words, as one
  // wrong prime can spoil very many.
  const std::vector<uint32_t> want = ref.block(b);
  int bad = 0;
  for (unsigned w = 0; w < 2048; ++w) {
    const uint32_t got = bits[2048 * b + w];
    if (got != want[w] && bad++ < 5)
      ADD_FAILURE() << "block " << b << " word " << w << ": " << std::hex << got << " want " << want[w];
  }
}

// `rows` fixes the prime count: 54 primes lie outside the rows and each row adds 256, so 322 rows
// mean 82486 primes.
struct SegCase {
  const char* name;
  unsigned rows;
  Form form;
};
// The row counts sit at the edges of the row groups: 25 fills group A, 27 adds B and the first row
// of C, 48 fills C, 49 opens D, and 322 and 4202 reach into E. Bit i stands for k = k_start + 4620
// * i, so with k_start = UINT64_MAX - 4620 index 2 is already past 2^64, and the residues must not
// wrap there.
const SegCase kSegCases[] = {
    {"small_only_mm31", 0, {false, 31, 123456789}},
    {"row0_fermat40", 1, {true, 40, 5}},
    {"rows4_mm61", 4, {false, 61, 987654321}},
    {"group_a_fermat33", 25, {true, 33, UINT64_MAX - 4620}},
    {"first_c_mm89", 27, {false, 89, 0x00ffffffffffull}},
    {"full_c_fermat64", 48, {true, 64, 1}},
    {"first_d_mm107", 49, {false, 107, UINT64_MAX}},
    {"default_mm127", 322, {false, 127, 0xfffffffffff00000ull}},
    {"default_fermat90", 322, {true, 90, 31415926535ull}},
    {"largest_mm61", 4202, {false, 61, 1ull << 40}},
    {"largest_fermat130", 4202, {true, 130, UINT64_MAX - 1}},
};

// gtest finds this overload by argument-dependent lookup and prints the case's name in failures
// instead of its raw bytes.
void PrintTo(const SegCase& c, std::ostream* os) { *os << c.name; }

class SegSieveTest : public ::testing::TestWithParam<SegCase> {};

// The size of 2^20 bits gives 16 blocks, and each of them is compared word by word.
TEST_P(SegSieveTest, WholeSegmentMatchesTheReference) {
  const SegCase& c = GetParam();
  const int bits = 1 << 20;  // 16 blocks
  SieveRun run(static_cast<int>(54 + 256 * c.rows), bits);
  start_class(run, c.form);
  // The reference below takes its primes from c.rows, so a table with another row count would be
  // compared with the wrong prime set.
  ASSERT_EQ(run.tables.rows(), c.rows);
  run.sieve->segment(bits);
  const std::vector<uint32_t> got = sieve_test::read_bits(run, bits / 32);
  const Reference ref(c.form, 54 + 256 * c.rows);
  for (uint64_t b = 0; b < bits / 65536; ++b) expect_block(got, ref, b);
}

// The case names become part of the test names, so gtest needs them unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, SegSieveTest, ::testing::ValuesIn(kSegCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SegSieve, ReferenceRuleHoldsOnTheBigIntegers) {
  // The reference itself, bit by bit, for a few indices: q(i) as a big integer against every
  // sieve prime of the default table.
  const Form f{false, 89, 4620ull * 1000 + 7};
  SieveRun run(82486, 1 << 20);
  start_class(run, f);
  run.sieve->segment(1 << 20);
  const std::vector<uint32_t> got = sieve_test::read_bits(run, (1 << 20) / 32);
  const Reference ref(f, 82486);
  // The list includes both sides of the first block boundary, 65535 and 65536, and the segment's
  // last bit, 2^20 - 1.
  for (uint64_t i : {0ull, 1ull, 2ull, 3ull, 5ull, 7ull, 8ull, 11ull, 65535ull, 65536ull, 1048575ull}) {
    const bool bit = (got[i / 32] >> (i % 32)) & 1;
    EXPECT_EQ(bit, sieve_test::survives(f, ref.primes, i)) << "index " << i;
  }
  int survivors = 0;
  for (uint64_t i = 0; i < 64; ++i) {
    const bool bit = (got[i / 32] >> (i % 32)) & 1;
    survivors += bit;
    EXPECT_EQ(bit, sieve_test::survives(f, ref.primes, i)) << "index " << i;
  }
  // Both outcomes must occur among the first 64 indices; otherwise the comparison would have seen
  // only one side of the rule.
  EXPECT_GT(survivors, 0);
  EXPECT_LT(survivors, 64);
}

TEST(SegSieve, FullSizeSegmentAtFarBlocks) {
  // 2^27 bits: the offsets of the last blocks are far from the first indices.
  const Form f{false, 127, 0xffffffffffff0000ull};
  const int bits = 1 << 27;
  SieveRun run(82486, bits);
  start_class(run, f);
  run.sieve->segment(bits);
  const std::vector<uint32_t> got = sieve_test::read_bits(run, bits / 32);
  const Reference ref(f, 82486);
  // Of the 2048 blocks four are compared, and 2047 is the last one, starting at index 134152192.
  for (uint64_t b : {0, 100, 1500, 2047}) expect_block(got, ref, b);
}

struct AdvanceCase {
  const char* name;
  int primes;
  Form form;
};
// The two tables have 322 and 4202 rows. From UINT64_MAX - 99 already index 1 lies past 2^64, so
// the advance is tested on candidates whose k no longer fits 64 bits.
const AdvanceCase kAdvanceCases[] = {
    {"default_mm31", 82486, {false, 31, 123456789}},
    {"largest_fermat50", 1075766, {true, 50, UINT64_MAX - 99}},
};

void PrintTo(const AdvanceCase& c, std::ostream* os) { *os << c.name; }

class AdvanceTest : public ::testing::TestWithParam<AdvanceCase> {};

TEST_P(AdvanceTest, NextSegmentIsTheSecondHalfOfOneTwiceAsLong) {
  const AdvanceCase& c = GetParam();
  const int half = 1 << 20;
  SieveRun run(c.primes, 2 * half);
  start_class(run, c.form);
  run.sieve->segment(2 * half);
  const std::vector<uint32_t> whole = sieve_test::read_bits(run, 2 * half / 32);

  // The size must change before start(), so that the new sieve is built with the half length.
  run.rs.settings.gpu_sieve_size = half;  // the bit array is twice as large; only the first half is used
  run.start();  // a sieve of half segments on the same tables
  run.sieve->set_up_class(c.form.k_start);
  run.sieve->segment(half);
  // The words are copied out here because the second segment is written over the same device
  // words.
  const std::vector<uint32_t> first = sieve_test::read_bits(run, half / 32);
  // segment() does not move on by itself. For each prime the first index has to become (first -
  // 2^20) mod p: for p = 13, 2^20 is 9 modulo 13, so a first index of 3 turns into 7.
  run.sieve->advance();
  run.sieve->segment(half);
  const std::vector<uint32_t> second = sieve_test::read_bits(run, half / 32);
  run.rs.settings.gpu_sieve_size = 2 * half;
  for (int w = 0; w < half / 32; ++w) {
    ASSERT_EQ(first[w], whole[w]) << "first half, word " << w;
    ASSERT_EQ(second[w], whole[half / 32 + w]) << "second half, word " << w;
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, AdvanceTest, ::testing::ValuesIn(kAdvanceCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ClearCase {
  const char* name;
  uint32_t first, last;
};
// The ranges are half-open and each ends on a word boundary. 1000 is bit 8 of word 31 and 37 is
// bit 5 of word 1, so there the first word is cleared only in part.
const ClearCase kClearCases[] = {{"mid_word_to_block", 1000, 16384},
                                 {"whole_words", 4096, 8192},
                                 {"within_first_words", 37, 96}};

void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.name; }

class ClearTailTest : public ::testing::TestWithParam<ClearCase> {};

TEST_P(ClearTailTest, ZeroesExactlyFirstToLast) {
  const ClearCase& c = GetParam();
  SieveRun run(54, 1 << 20);
  run.rs.work.exponent = 31;
  run.start();
  const size_t words = (1 << 20) / 32;
  // With every bit set beforehand, a 0 can only come from clear_tail; no class is set up and
  // nothing is sieved.
  ASSERT_EQ(device::memset(run.tables.bits(), 0xff, 4 * words), device::SUCCESS);
  run.sieve->clear_tail(c.first, c.last);
  const std::vector<uint32_t> got = sieve_test::read_bits(run, words);
  for (uint32_t i = 0; i < 32 * words; ++i)
    ASSERT_EQ((got[i / 32] >> (i % 32)) & 1, (i >= c.first && i < c.last) ? 0u : 1u) << "index " << i;
}

INSTANTIATE_TEST_SUITE_P(Examples, ClearTailTest, ::testing::ValuesIn(kClearCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClearTail, ShortLastSegmentOfAClass) {
  // numk = 100000 candidates left, process size 8192: bits = 106496, two sieve blocks.
  const uint64_t numk = 100000, ps = 8192, bits = ps * ((numk + ps - 1) / ps);
  // 100000 / 8192 is rounded up to 13 batches, and 13 * 8192 = 106496 ends inside the second
  // block.
  ASSERT_EQ(bits, 106496u);
  const Form f{true, 36, 777};
  SieveRun run(82486, 1 << 20);
  start_class(run, f);
  const size_t words = (1 << 20) / 32;
  // The fill pattern marks the words that nothing has written; the last loop looks for it.
  ASSERT_EQ(device::memset(run.tables.bits(), 0x5a, 4 * words), device::SUCCESS);
  run.sieve->segment(bits);
  // The clearing must follow the sieving, which writes these words anew.
  run.sieve->clear_tail(numk, bits);
  const std::vector<uint32_t> got = sieve_test::read_bits(run, words);
  const Reference ref(f, 82486);
  for (uint64_t b = 0; b < 2; ++b) {
    const std::vector<uint32_t> want = ref.block(b);
    for (uint64_t i = 65536 * b; i < 65536 * (b + 1); ++i) {
      const uint32_t bit = (got[i / 32] >> (i % 32)) & 1;
      // Only 100000 .. 106495 are forced to 0. The rest of block 1, up to 131071, still holds
      // ordinary sieve bits, because segment() works in whole blocks.
      const uint32_t want_bit = (i >= numk && i < bits) ? 0 : (want[(i % 65536) / 32] >> (i % 32)) & 1;
      ASSERT_EQ(bit, want_bit) << "index " << i;
    }
  }
  for (size_t w = 131072 / 32; w < words; ++w) ASSERT_EQ(got[w], 0x5a5a5a5au) << "word " << w << " was written";
}

}  // namespace
