// Lines with k bounds through the real binary: the bit levels run for them hold every k of the
// line (bounds next to powers of two, and for MM31 next to the first k of a bit level), each
// bit level's k range is printed and summarised, and the line leaves the work file; a line
// whose k need a bit level beyond the supported ones is refused, saying which k are admitted,
// and kept. The k ranges and bit
// levels come from tools/make_bounds_e2e_fixture.py. Each case takes well under a second.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

using e2e::has;

struct Stage {
  int bit;
  uint64_t first, last;
};
struct OracleRow {
  int is_fermat;
  uint32_t exponent;
  uint64_t k_lo, k_hi;
  int bit_min, bit_max;
  int admitted;
  uint64_t admitted_lo, admitted_hi;
  int stage_count;
  Stage stages[2];
};
const OracleRow kOracle[] = {
#include "e2e/bounds_oracle.inc"
};

const std::string kIni = "GPUSieveSize=4\nGPUSievePrimes=2000\nCheckpointDelay=0\n";

e2e::RunOptions options() { return e2e::whole_run_options(); }

struct BoundsCase {
  const char* name;
  int oracle_row;
  std::vector<std::string> kernels;  // per bit level; for a refused line the range warning
  const char* reason = "";           // for a refused line: the reason of the ignoring-line warning
};
void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.name; }

const BoundsCase kCases[] = {
    {"fermat_upper_bound_just_above_a_power_of_two", 0, {"dravik_barrett89_F32_63gs", "dravik_barrett96_F32_63gs"}},
    {"fermat_lower_bound_just_below_a_power_of_two", 1, {"dravik_barrett89_F32_63gs", "dravik_barrett96_F32_63gs"}},
    {"mm31_lower_bound_below_the_first_k_of_its_level", 2, {"dravik_barrett89_M31gs", "dravik_barrett89_M31gs"}},
    {"mm61_upper_bound_a_power_of_two", 3, {"dravik_barrett108_M61gs", "dravik_barrett108_M61gs"}},
    {"mm31_k_above_2_63_within_the_last_level", 4, {"dravik_barrett96_M31gs"}},
    {"mm127_k_beyond_the_last_level_refused", 5, {"WARNING: bit range doesn't make sense!\n"},
     "the upper bit level 192 is above what MM127 admits (147 to 191)"},
    {"fermat_k_beyond_the_last_level_refused", 6, {"WARNING: bit range isn't supported!\n"},
     "the upper bit level 184 is above what k*2^120+1 admits (128 to 183)"},
};

std::string text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string text(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

class BoundsTest : public ::testing::TestWithParam<BoundsCase> {};
TEST_P(BoundsTest, EveryKOfTheLineSearchedOrTheLineKept) {
  const BoundsCase& c = GetParam();
  const OracleRow& o = kOracle[c.oracle_row];
  const std::string line = text("%s=%u,%llu,%llu\n", o.is_fermat ? "FermatFactor" : "MMFactor", o.exponent,
                                static_cast<unsigned long long>(o.k_lo), static_cast<unsigned long long>(o.k_hi));
  const std::string name = o.is_fermat ? text("k*2^%u+1", o.exponent) : text("MM%u", o.exponent);
  const e2e::RunAll r = e2e::run_zarn({{"zarn.ini", kIni}, {"worktodo.txt", line}}, {}, options());
  const std::string& out = r.result.out;
  EXPECT_EQ(r.result.status, 0) << out;
  EXPECT_EQ(r.result.err, "");
  const auto results = r.files_after.find("results.txt");

  if (!o.admitted) {
    const std::string refused = c.kernels[0] +
                                text("         Ignoring TF exponent %u from 2^%d to 2^%d!\n", o.exponent,
                                     o.bit_min, o.bit_max) +
                                text("         k bounds admitted for this exponent: %llu to %llu\n",
                                     static_cast<unsigned long long>(o.admitted_lo),
                                     static_cast<unsigned long long>(o.admitted_hi)) +
                                text("WARNING: ignoring line 1 in \"worktodo.txt\"! Reason: %s\n", c.reason);
    EXPECT_TRUE(has(out, refused)) << refused << "---\n" << out;
    EXPECT_FALSE(has(out, "Starting trial factoring")) << out;
    EXPECT_TRUE(results == r.files_after.end());
    EXPECT_EQ(r.files_after.at("worktodo.txt"), line);
    return;
  }
  ASSERT_EQ(c.kernels.size(), static_cast<size_t>(o.stage_count));
  const Stage& last = o.stages[o.stage_count - 1];
  const std::string levels = o.bit_max == o.bit_min + 1 ? text("%d-bit factors", o.bit_max)
                                                         : text("%d to %d bit factors", o.bit_min + 1, o.bit_max);
  const std::string got = text("got assignment: %s, k range %llu to %llu (%s)\n", name.c_str(),
                               static_cast<unsigned long long>(o.k_lo), static_cast<unsigned long long>(last.last),
                               levels.c_str());
  EXPECT_TRUE(has(out, got)) << got << "---\n" << out;
  std::string summaries;
  for (int i = 0; i < o.stage_count; ++i) {
    const Stage& s = o.stages[i];
    const std::string range = text("%s in k range: %llu to %llu (%d-bit factors)", name.c_str(),
                                   static_cast<unsigned long long>(s.first), static_cast<unsigned long long>(s.last),
                                   s.bit);
    EXPECT_TRUE(has(out, "Starting trial factoring of " + range + "\n")) << range << "\n---\n" << out;
    summaries += "no factor for " + range + " [zarn 0.26 " + c.kernels[i] + "]\n";
  }
  EXPECT_EQ(results == r.files_after.end() ? "(none)" : results->second, summaries);
  EXPECT_EQ(r.files_after.at("worktodo.txt"), "");
}
INSTANTIATE_TEST_SUITE_P(Lines, BoundsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
