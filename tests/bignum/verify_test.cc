// The host re-check of the kernels' sample: correct samples pass, a wrong value, a candidate
// from a wrong class or one the sieve should have removed stop the program with status 1.
// The expected values come from tools/make_verify_cases.py (Python integers).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bignum/verify.h"
#include "common/run_state.h"
#include "device/device.h"
#include "run/capture_util.h"

namespace {

// One sample as the kernels report it: the candidate q and the value v expected for it. The name
// matters too, because tests look rows up by it and correct_cases() filters on it.
struct VerifyCase {
  const char* name;
  int is_fermat;
  uint32_t exponent;
  uint32_t q[6];  // most significant first
  uint32_t v[6];
};

const VerifyCase kCases[] = {
#include "bignum/verify_cases.inc"
};

const VerifyCase& find_case(const char* name) {
  for (const VerifyCase& c : kCases)
    if (std::strcmp(c.name, name) == 0) return c;
  // ADD_FAILURE does not end the test, so the first row is returned to give the caller a valid
  // reference while the test is already marked as failed.
  ADD_FAILURE() << "no case " << name;
  return kCases[0];
}

/// A RunState with a device result buffer whose sample window holds q and v. The buffer is
/// made where the check runs: in the child of run() (a device opened before a fork is not
/// usable in the child under every driver: PoCL's threads do not survive it), or in this
/// process through on_device().
class VerifyFixture {
 public:
  VerifyFixture(const VerifyCase& c, int verbosity) {
    rs.dev.h_RES = h_res;
    std::memset(h_res, 0, sizeof h_res);
    rs.work.form = static_cast<Form>(c.is_fermat);
    rs.work.exponent = c.exponent;
    rs.settings.verbosity = verbosity;
    set_window(c.q, c.v);
  }
  ~VerifyFixture() {
    if (rs.dev.d_RES) device::free(rs.dev.d_RES);
  }
  void set_window(const uint32_t* q, const uint32_t* v) {
    std::memset(window_, 0, sizeof window_);
    std::memcpy(window_ + 4, q, 6 * sizeof(uint32_t));
    std::memcpy(window_ + 14, v, 6 * sizeof(uint32_t));
    if (rs.dev.d_RES) device::memcpy_to_device(rs.dev.d_RES + 80, window_, sizeof window_);
  }
  /// The device buffer with the window, made once.
  void on_device() {
    if (!rs.dev.d_RES) {
      device::malloc(reinterpret_cast<void**>(&rs.dev.d_RES), 100 * sizeof(uint32_t));
      device::memcpy_to_device(rs.dev.d_RES + 80, window_, sizeof window_);
    }
  }
  capture::ChildResult run(uint64_t numk, bool block0_empty = false) {
    return capture::in_child([&] {
      on_device();
      verify_sample(rs, numk, block0_empty);
    });
  }
  RunState rs;
  uint32_t h_res[100];

 private:
  uint32_t window_[20] = {};
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class CorrectSampleTest : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(CorrectSampleTest, PassesSilently) {
  VerifyFixture f(GetParam(), 1);
  const capture::ChildResult r = f.run(1000000);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

TEST_P(CorrectSampleTest, OneWordOfTheValueChangedFails) {
  const VerifyCase& c = GetParam();
  for (int w = 0; w < 6; ++w) {
    VerifyCase bad = c;
    // Flips a single bit in one word per round, so a comparison that left out any of the six words
    // would let that round pass.
    bad.v[w] ^= 0x00010000u;
    VerifyFixture f(bad, 1);
    const capture::ChildResult r = f.run(1000000);
    EXPECT_EQ(r.exit_code, 1) << "word " << w;
    EXPECT_EQ(r.out, "ERROR: Exponentiation failure\n") << "word " << w;
  }
}

/// The rows whose candidate has no divisor below 2000.
std::vector<VerifyCase> correct_cases() {
  // Rows are chosen by name alone: a new row whose candidate has a small divisor needs "_div" in
  // its name, or it will be run as a correct sample.
  std::vector<VerifyCase> rows;
  for (const VerifyCase& c : kCases)
    if (!std::strstr(c.name, "_div")) rows.push_back(c);
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Oracle, CorrectSampleTest, ::testing::ValuesIn(correct_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VerifySample, CopiesTheWindowIntoTheHostBuffer) {
  const VerifyCase& c = find_case("mm31_k1008");
  VerifyFixture f(c, 1);
  f.h_res[79] = 0xAAAAAAAAu;
  f.on_device();
  verify_sample(f.rs, 1000000);
  EXPECT_EQ(std::memcmp(f.h_res + 84, c.q, sizeof c.q), 0);
  EXPECT_EQ(std::memcmp(f.h_res + 94, c.v, sizeof c.v), 0);
  EXPECT_EQ(f.h_res[79], 0xAAAAAAAAu);  // nothing outside words 80..99
}

TEST(VerifySample, SieveMissOfThirteenStops) {
  VerifyFixture f(find_case("mm127_div13"), 1);
  const capture::ChildResult r = f.run(1000000);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "ERROR: GPU sieve problems.  Factor divisible by 13\n");
}

TEST(VerifySample, DivisorAbove251OnlyWarnsAtVerbosity3) {
  const VerifyCase& c = find_case("mm127_div257");
  VerifyFixture quiet(c, 1);
  capture::ChildResult r = quiet.run(1000000);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");

  VerifyFixture loud(c, 3);
  r = loud.run(1000000);
  EXPECT_EQ(r.exit_code, 0);
  const std::string warning =
      "WARNING: Factor divisible by 257.  Only occasionally should GPU sieve let small factors "
      "slip through\n";
  // At verbosity 3 the "Verifying" line comes first, and the warning is compared from the next
  // line on. Without a newline, npos + 1 would wrap to 0 and compare the whole text.
  ASSERT_NE(r.out.find('\n'), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), warning);

  // ... and the exponentiation check still runs after the warning.
  VerifyCase bad = c;
  // Word 5 is the least significant, so this is the smallest possible change of the value.
  bad.v[5] ^= 1;
  VerifyFixture wrong(bad, 3);
  r = wrong.run(1000000);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find(warning + "ERROR: Exponentiation failure\n"), std::string::npos) << r.out;
}

struct ClassCase {
  const char* name;
  uint32_t factor;  // multiplies the candidate of mm31_k1008
};

const ClassCase kClassCases[] = {{"even", 2}, {"three", 3}, {"five", 5}, {"seven", 7}, {"eleven", 11}};

void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.name; }

class ClassProblemTest : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ClassProblemTest, Stops) {
  VerifyCase c = find_case("mm31_k1008");
  // Only the low two words are multiplied, so the candidate and its product with a factor of up to
  // 11 must fit in 64 bits. The first word is widened before the shift so that its bits are kept.
  const uint64_t q = (uint64_t{c.q[4]} << 32 | c.q[5]) * GetParam().factor;
  c.q[4] = static_cast<uint32_t>(q >> 32);
  c.q[5] = static_cast<uint32_t>(q);
  VerifyFixture f(c, 1);
  const capture::ChildResult r = f.run(1000000);
  EXPECT_EQ(r.exit_code, 1);
  // v still belongs to the unmultiplied candidate. Getting this text alone shows that the divisor
  // check stops the program before the value is compared.
  EXPECT_EQ(r.out, "ERROR: Class problems.  Factor divisible by 2, 3, 5, 7, or 11\n");
}

INSTANTIATE_TEST_SUITE_P(Divisors, ClassProblemTest, ::testing::ValuesIn(kClassCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VerifySample, ZeroWindowSkippedOnlyWhenFewKWereLeft) {
  VerifyCase zero = find_case("mm31_k1008");
  std::memset(zero.q, 0, sizeof zero.q);
  std::memset(zero.v, 0, sizeof zero.v);
  VerifyFixture f(zero, 3);
  // 15 and 16 are the two sides of the limit: with 15 k left an all-zero window is accepted as no
  // sample and nothing is printed.
  capture::ChildResult r = f.run(15);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  // From 16 on the zero window is checked like a real sample. Zero is divisible by 2, so the class
  // error ends the run before anything is reduced modulo 0.
  r = f.run(16);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "Verifying (2^(2^31)) % 0 = 0\n"
            "ERROR: Class problems.  Factor divisible by 2, 3, 5, 7, or 11\n");
}

TEST(VerifySample, EmptyBlockZeroSkipsTheCheck) {
  // Block 0 had no survivor: v is 0 and q holds whatever the thread left, whatever numk says.
  VerifyCase stale = find_case("mm31_k1008");
  std::memset(stale.v, 0, sizeof stale.v);
  VerifyFixture f(stale, 3);
  // 2^30 k is far above the limit of 16, so only the flag can cause the skip here. The same window
  // without it goes on to the exponentiation and fails, because v is 0.
  capture::ChildResult r = f.run(1u << 30, true);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  r = f.run(1u << 30, false);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("ERROR: Exponentiation failure\n"), std::string::npos);
}

TEST(VerifySample, VerboseLineNamesTheFermatExponentN) {
  VerifyFixture f(find_case("f28_factor_n36"), 3);
  const capture::ChildResult r = f.run(1000000);
  EXPECT_EQ(r.exit_code, 0);
  // The value is 1 because 2^(2^28) is -1 modulo this q: the next squaring gives 1, and the
  // remaining ones up to 2^(2^36) leave it at 1.
  EXPECT_EQ(r.out, "Verifying (2^(2^36)) % 1766730974551267606529 = 1\n");
}

}  // namespace
