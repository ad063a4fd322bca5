// The host segment sieve against the portable SegSieve: the same words over whole segments
// (and nothing written past the segment's blocks), for every row group boundary, both forms,
// classes up to k near 2^64, chunk sizes that do not divide the segment, and later segments
// after AdvanceBitToClear, on every vector path this processor has. That SegSieve itself
// follows the reference rule is checked in seg_sieve_test.cc, and the host sieve against an
// oracle's survivors in seg_sieve_oracle_test.cc.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/device.h"
#include "device/host_vector.h"
#include "device/launch.h"
#include "gpusieve/gpusieve.h"
#include "gpusieve/seg_sieve.h"
#include "gpusieve/seg_sieve_host.h"
#include "gpusieve/sieve_test_util.h"

namespace {

using sieve_test::Form;
using sieve_test::SieveRun;

constexpr uint32_t FILL = 0x5a5a5a5au;  // what the buffers hold before a sieve

struct HostCase {
  const char* name;
  unsigned rows;      // table rows; 0 with step_bit_max > 0: the automatic count of that stage
  int step_bit_max;
  Form form;
  uint64_t bits;      // bits asked for per segment (rounded up to whole blocks)
  int segment_size;   // rs.settings.gpu_sieve_size: the advance per segment
};
const HostCase kHostCases[] = {
    {"small_only_mm31", 0, 0, {false, 31, 123456789}, 655360, 655360},
    {"row0_fermat40", 1, 0, {true, 40, 5}, 655360 - 1000, 655360},
    {"rows4_mm61", 4, 0, {false, 61, 987654321}, 655360, 655360},
    {"group_a_fermat33", 25, 0, {true, 33, UINT64_MAX - 4620}, 655360, 655360},
    {"first_c_mm89", 27, 0, {false, 89, 0x00ffffffffffull}, 600000, 655360},
    {"full_c_fermat64", 48, 0, {true, 64, 1}, 655360, 655360},
    {"first_d_mm107", 49, 0, {false, 107, UINT64_MAX}, 655360, 655360},
    {"default_mm127", 322, 0, {false, 127, 0xfffffffffff00000ull}, 655360, 655360},
    {"default_fermat90", 322, 0, {true, 90, 31415926535ull}, 655360 + 65536, 655360 + 65536},
    {"largest_mm61", 4202, 0, {false, 61, 1ull << 40}, 655360, 655360},
    {"largest_fermat130", 4202, 0, {true, 130, UINT64_MAX - 1}, 327680 + 32, 393216},
    {"one_block_fermat36", 322, 0, {true, 36, 777}, 8192, 65536},
    {"auto89_mm61", 0, 89, {false, 61, UINT64_MAX - 9}, 655360, 655360},
    {"auto120_fermat64", 0, 120, {true, 64, 4620ull * 31337 + 11}, 655360, 655360},
    {"auto171_mm127", 0, 171, {false, 127, 0xfffffffffffff000ull}, 655360, 655360},
};

/// The portable kernel over a grid of blocks, as the CUDA build launches it.
void portable_segment(uint32_t* bits, const SieveRun& run, unsigned blocks) {
  device::launch<gpusieve::SegSieve>(device::Grid{blocks, 256, 0}, reinterpret_cast<uint8_t*>(bits),
                                     static_cast<const uint8_t*>(run.tables.pinfo()), run.tables.rows());
  ASSERT_EQ(device::synchronize(), device::SUCCESS);
}

std::vector<uint32_t> words_of(const uint32_t* dev, size_t words) {
  std::vector<uint32_t> v(words);
  EXPECT_EQ(device::memcpy_to_host(v.data(), dev, 4 * words), device::SUCCESS);
  return v;
}

/// Reports the first differing words of two whole buffers.
void expect_same_words(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want,
                       const std::string& what) {
  ASSERT_EQ(got.size(), want.size());
  int bad = 0;
  for (size_t w = 0; w < got.size(); ++w)
    if (got[w] != want[w] && bad++ < 5)
      ADD_FAILURE() << what << ", word " << w << ": " << std::hex << got[w] << " want " << want[w];
}

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class SegSieveHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(SegSieveHostTest, SameWordsAsTheKernelOverSeveralSegments) {
  const HostCase& c = GetParam();
  // The bit array holds one segment more than the sieve writes: the words after it stay as
  // they were.
  const int capacity = c.segment_size + 65536;
  SieveRun run(c.step_bit_max ? 0 : static_cast<int>(54 + 256 * c.rows), capacity, c.step_bit_max > 0);
  run.rs.stage.step_bit_max = c.step_bit_max ? c.step_bit_max : 100;
  run.rs.work.form = static_cast<::Form>(c.form.fermat);
  run.rs.work.exponent = c.form.exponent;
  run.tables.prepare(run.rs);
  if (c.step_bit_max == 0) {
    ASSERT_EQ(run.tables.rows(), c.rows);
  }
  run.rs.settings.gpu_sieve_size = c.segment_size;  // the stage's sieve on the larger buffer
  run.start();
  run.sieve->set_up_class(c.form.k_start);

  const size_t words = static_cast<size_t>(capacity) / 32;
  const unsigned blocks = static_cast<unsigned>((c.bits + 65535) / 65536);
  uint32_t* want_dev = nullptr;
  ASSERT_EQ(device::malloc(reinterpret_cast<void**>(&want_dev), 4 * words), device::SUCCESS);
  for (int segment = 0; segment < 3; ++segment) {
    ASSERT_EQ(device::memset(want_dev, 0x5a, 4 * words), device::SUCCESS);
    portable_segment(want_dev, run, blocks);
    const std::vector<uint32_t> want = words_of(want_dev, words);
    ASSERT_EQ(want[words - 1], FILL);

    // On each vector path: the program's launcher, then explicit chunk sizes (one block, sizes
    // that leave a short last chunk, and one chunk longer than a group A window).
    for (int v = int(device::host_vector_best()); v >= 0; --v) {
      device::host_vector_use(device::HostVector(v));
      const std::string path = std::string(device::host_vector_name(device::HostVector(v))) + ", segment " +
                               std::to_string(segment);
      ASSERT_EQ(device::memset(run.tables.bits(), 0x5a, 4 * words), device::SUCCESS);
      run.sieve->segment(c.bits);
      expect_same_words(words_of(run.tables.bits(), words), want, path);
      for (unsigned per : {1u, 3u, 4u, 7u, 11u}) {
        ASSERT_EQ(device::memset(run.tables.bits(), 0x5a, 4 * words), device::SUCCESS);
        gpusieve::seg_sieve_host(run.tables.bits(), run.tables.pinfo(), run.tables.rows(), blocks, per);
        expect_same_words(words_of(run.tables.bits(), words), want, path + ", chunks of " + std::to_string(per));
      }
    }
    device::host_vector_use(device::host_vector_best());
    // At most n chunks, as the class step's look-ahead asks (one chunk, two, and more than the
    // segment has blocks).
    for (unsigned n : {1u, 2u, 1000u}) {
      ASSERT_EQ(device::memset(run.tables.bits(), 0x5a, 4 * words), device::SUCCESS);
      {
        const gpusieve::SegSieveChunks chunks(n);
        gpusieve::seg_sieve_host(run.tables.bits(), run.tables.pinfo(), run.tables.rows(), blocks);
      }
      expect_same_words(words_of(run.tables.bits(), words), want,
                        "segment " + std::to_string(segment) + ", at most " + std::to_string(n) + " chunks");
    }
    if (HasFailure()) break;
    run.sieve->advance();
  }
  device::free(want_dev);
}

INSTANTIATE_TEST_SUITE_P(Rows, SegSieveHostTest, ::testing::ValuesIn(kHostCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SegSieveHost, LongSegmentOfTheLargestAutomaticTable) {
  // 600 blocks in the automatic chunks: the last chunks are far from the first indices. The
  // table holds primes on both sides of the late-window bound.
  constexpr unsigned blocks = 600;
  constexpr int size = blocks * 65536;
  SieveRun run(0, size, true);
  run.rs.stage.step_bit_max = 171;
  run.rs.work.exponent = 107;
  run.start();
  run.sieve->set_up_class(UINT64_MAX - 4620 * 3);
  const size_t words = size / 32;
  uint32_t* want_dev = nullptr;
  ASSERT_EQ(device::malloc(reinterpret_cast<void**>(&want_dev), 4 * words), device::SUCCESS);
  portable_segment(want_dev, run, blocks);
  const std::vector<uint32_t> want = words_of(want_dev, words);
  run.sieve->segment(size);
  expect_same_words(words_of(run.tables.bits(), words), want, "long segment");
  // Chunks within one late window (64 blocks), of one, just over one, of two and a half, and
  // one chunk of a whole span of late windows (512 blocks) and 88 blocks more.
  for (unsigned per : {16u, 17u, 40u, 64u, 65u, 160u, blocks}) {
    ASSERT_EQ(device::memset(run.tables.bits(), 0x5a, 4 * words), device::SUCCESS);
    gpusieve::seg_sieve_host(run.tables.bits(), run.tables.pinfo(), run.tables.rows(), blocks, per);
    expect_same_words(words_of(run.tables.bits(), words), want, "chunks of " + std::to_string(per));
  }
  device::free(want_dev);
}

}  // namespace
