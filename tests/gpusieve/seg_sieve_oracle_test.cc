// The segment sieve against survivors computed by an independent oracle
// (tools/make_sieve_oracle_fixture.py, from the candidates' definition with Python's exact
// integers): the survivor count, the first and last survivors and a hash of the words, for
// tables from the small primes alone to the largest, both forms, k up to just below 2^64; on
// the host backend on every vector path this processor has, also in chunks of one block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/device.h"
#include "device/hd.h"
#include "device/host_vector.h"
#include "gpusieve/gpusieve.h"
#include "gpusieve/seg_sieve_host.h"
#include "gpusieve/sieve_test_util.h"

namespace {

struct OracleCase {
  const char* name;
  bool fermat;
  uint32_t exponent;
  uint64_t k_start;
  int primes;
  unsigned blocks;
  uint32_t survivors;
  uint32_t first[8], last[8];
  uint64_t hash;
};
const OracleCase kOracleCases[] = {
#include "gpusieve/sieve_oracle.inc"
};

void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

/// What the fixture holds of a segment's words.
void expect_oracle(const std::vector<uint32_t>& words, const OracleCase& c, const std::string& what) {
  std::vector<uint32_t> idx;
  uint64_t h = 14695981039346656037ull;
  for (size_t w = 0; w < words.size(); ++w) {
    h = (h ^ words[w]) * 1099511628211ull;
    for (unsigned b = 0; b < 32; ++b)
      if (words[w] >> b & 1) idx.push_back(uint32_t(32 * w + b));
  }
  ASSERT_EQ(idx.size(), c.survivors) << what;
  ASSERT_GE(idx.size(), 8u);
  EXPECT_EQ(std::vector<uint32_t>(idx.begin(), idx.begin() + 8), std::vector<uint32_t>(c.first, c.first + 8)) << what;
  EXPECT_EQ(std::vector<uint32_t>(idx.end() - 8, idx.end()), std::vector<uint32_t>(c.last, c.last + 8)) << what;
  EXPECT_EQ(h, c.hash) << what;
}

class SegSieveOracleTest : public ::testing::TestWithParam<OracleCase> {};

TEST_P(SegSieveOracleTest, SurvivorsAreTheOracles) {
  const OracleCase& c = GetParam();
  const int bits = int(c.blocks * 65536);
  sieve_test::SieveRun run(c.primes, bits);
  run.rs.stage.step_bit_max = 100;
  run.rs.work.form = static_cast<::Form>(c.fermat);
  run.rs.work.exponent = c.exponent;
  run.tables.prepare(run.rs);
  run.start();
  run.sieve->set_up_class(c.k_start);
  std::vector<uint32_t> words(size_t(bits) / 32);
  auto read = [&] {
    EXPECT_EQ(device::memcpy_to_host(words.data(), run.tables.bits(), 4 * words.size()), device::SUCCESS);
  };
  for (int v = int(device::host_vector_best()); v >= 0; --v) {
    device::host_vector_use(device::HostVector(v));
    const std::string path = device::host_vector_name(device::HostVector(v));
    ASSERT_EQ(device::memset(run.tables.bits(), 0x5a, 4 * words.size()), device::SUCCESS);
    run.sieve->segment(uint64_t(bits));
    ASSERT_EQ(device::synchronize(), device::SUCCESS);
    read();
    expect_oracle(words, c, path);
#if !ZARN_GPU_KERNELS
    ASSERT_EQ(device::memset(run.tables.bits(), 0x5a, 4 * words.size()), device::SUCCESS);
    gpusieve::seg_sieve_host(run.tables.bits(), run.tables.pinfo(), run.tables.rows(), c.blocks, 1);
    read();
    expect_oracle(words, c, path + ", chunks of one block");
#endif
  }
  device::host_vector_use(device::host_vector_best());
}

INSTANTIATE_TEST_SUITE_P(Oracle, SegSieveOracleTest, ::testing::ValuesIn(kOracleCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
