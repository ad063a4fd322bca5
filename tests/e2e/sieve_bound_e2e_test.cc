// HostSieveBound of zarn.ini: a usable value is reported and sieves the primes above the
// sieve tables up to it, a bad one is warned about and ignored; the results of a bit level are
// those of a run without the key.
#include <gtest/gtest.h>

#include <string>

#include "e2e_util.h"

namespace {

// The 57-bit level of MM31 holds the factor 87054709261955177 (k = 20269004).
const char kWork[] = "MMFactor=31,56,57\n";
const char kIni[] = "GPUSieveSize=4\nCheckpoints=0\n";

struct BoundCase {
  const char* name;
  const char* line;  // the key's line in zarn.ini
  const char* said;  // its report or warning
};
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

const char kIgnored[] = " in zarn.ini is not a whole number from 0 to 4294967296, ignored\n";
const BoundCase kCases[] = {
    {"bound", "HostSieveBound=300007", "  HostSieveBound            300007\n"},
    {"bound_above_the_segment", "HostSieveBound=5000011", "  HostSieveBound            5000011\n"},
    {"none", "HostSieveBound=0", "  HostSieveBound            0\n"},
    {"above_2_32", "HostSieveBound=4294967297", "WARNING: HostSieveBound=4294967297"},
    {"negative", "HostSieveBound=-5", "WARNING: HostSieveBound=-5"},
    {"not_a_number", "HostSieveBound=3e5", "WARNING: HostSieveBound=3e5"},
};

e2e::Result run_level(e2e::Sandbox& box, const std::string& ini) {
  box.write({{"zarn.ini", ini}, {"worktodo.txt", kWork}});
  e2e::RunOptions opt;
  opt.env = {{"ZARN_HOST_THREADS", "2"}};
  return box.run({}, opt);
}

const std::string& results_without_the_key() {
  static const std::string results = [] {
    e2e::Sandbox box;
    const e2e::Result r = run_level(box, kIni);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("HostSieveBound"), std::string::npos);
    return box.read("results.txt");
  }();
  return results;
}

class SieveBoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(SieveBoundTest, IsReportedOrIgnoredAndTheResultsStayTheSame) {
  const BoundCase& c = GetParam();
  const std::string& want = results_without_the_key();
  ASSERT_NE(want.find("MM31 has a factor: 87054709261955177"), std::string::npos) << want;
  e2e::Sandbox box;
  const e2e::Result r = run_level(box, std::string(kIni) + c.line + "\n");
  EXPECT_EQ(r.status, 0) << r.out;
  std::string said = c.said;
  if (said.rfind("WARNING", 0) == 0) said += kIgnored;
  EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
  EXPECT_EQ(box.read("results.txt"), want);
}

INSTANTIATE_TEST_SUITE_P(Values, SieveBoundTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
