// What the real binary makes of its input files: k bounds in plain digits read exactly (and in
// other notations as before), lines whose k range is empty, byte order marks in front of the
// work file and of zarn.ini, long zarn.ini lines and a WorkFile name that is too long. Each case
// runs in a fresh folder with small settings (well under a second each).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

#include "e2e/input_factors.inc"

using e2e::has;

const std::string kIni = "GPUSieveSize=4\nGPUSievePrimes=2000\nCheckpointDelay=0\n";
const std::string kBom = "\xEF\xBB\xBF";
const std::string kNone = "(none)";  // results.txt must not exist

e2e::RunOptions options() { return e2e::whole_run_options(); }

std::string f103_results(const char* summary_head, const char* range) {
  const std::string tail = " (158-bit factors) [zarn 0.26 dravik_barrett160_F96_127gs]\n";
  return std::string(summary_head) + " for k*2^105+1 in k range: " + range + tail;
}

struct InputCase {
  const char* name;
  std::string ini;
  std::string worktodo;
  std::vector<std::string> console;  // each appears in standard output
  std::string absent;                // never appears in standard output ("" = no check)
  std::string results;               // the whole results.txt, or kNone
  std::string worktodo_after;
};
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

const InputCase kCases[] = {
    // F103's factor is the upper k bound itself; read through a double, the bound was 819000.
    {"plain_k_bound_read_exactly", kIni, "FermatFactor=105,7595155767818000,7595155767819149\n",
     {std::string("F103 has a factor: ") + kF103Factor + "\n"}, "",
     std::string("F103 has a factor: ") + kF103Factor + " [TF:157:158:zarn 0.26 dravik_barrett160_F96_127gs]\n" +
         f103_results("found 1 factor", "7595155767818000 to 7595155767819149"),
     ""},
    {"k_bound_with_a_point_rounded_as_before", kIni, "FermatFactor=105,7595155767818000,7595155767819149.0\n",
     {"got assignment: k*2^105+1, k range 7595155767818000 to 7595155767819000 (158-bit factors)\n"}, "has a factor",
     f103_results("no factor", "7595155767818000 to 7595155767819000"), ""},
    {"reversed_k_bounds_rejected_and_kept", kIni, "MMFactor=31,56475000000,56474000000 // swapped\n",
     {"WARNING: ignoring line 1 in \"worktodo.txt\"! Reason: the lower k bound is above the upper one\n",
      "ERROR: get_next_assignment(): no valid assignment found in \"worktodo.txt\"\n"},
     "Starting trial factoring", kNone, "MMFactor=31,56475000000,56474000000 // swapped\n"},
    // k from 2^40 to 2^40 + 1 lie below 2^72 and are searched at 72 bits; the line's upper bound
    // still reads as 73 bits, a bit level that holds none of its k.
    {"stage_without_k_writes_no_summary", kIni, "MMFactor=31,1099511627776,1099511627777\n",
     {"Starting trial factoring of MM31 in k range: 1099511627776 to 1099511627777 (72-bit factors)\n",
      "No k to search for MM31 in k range: 1099511628288 to 1099511627777 (73-bit factors)\n"},
     "(73-bit factors) [zarn",
     "no factor for MM31 in k range: 1099511627776 to 1099511627777 (72-bit factors) [zarn 0.26 dravik_barrett89_M31gs]\n",
     ""},
    {"byte_order_mark_in_the_work_file", kIni, kBom + "MMFactor=31,56474000000,56475000000\n",
     {std::string("MM31 has a factor: ") + kMM31Factor + "\n"}, "ignoring line",
     std::string("MM31 has a factor: ") + kMM31Factor + " [TF:67:68:zarn 0.26 dravik_barrett89_M31gs]\n" +
         "found 1 factor for MM31 in k range: 56474M to 56475M (68-bit factors) [zarn 0.26 dravik_barrett89_M31gs]\n",
     kBom},
    {"byte_order_mark_in_zarn_ini", kBom + "GPUSieveSize=4\r\nCheckpoints=0\r\n", "",
     {"  GPUSieveSize              4M bits\n", "  Checkpoints               disabled\n"}, "Cannot read GPUSieveSize",
     kNone, ""},
    {"key_inside_a_long_comment_line_is_text", kIni + "// " + std::string(96, '-') + "StopAfterFactor=2\n", "",
     {"WARNING: Cannot read StopAfterFactor from zarn.ini, set to 1 by default\n"
      "  StopAfterFactor           bitlevel\n"},
     "", kNone, ""},
    {"workfile_name_over_49_characters_refused", kIni + "WorkFile=" + std::string(49, 'w') + "-cut.txt\n", "",
     {"WARNING: WorkFile must be at most 49 characters, using default (worktodo.txt)\n"
      "  WorkFile                  worktodo.txt\n",
      "ERROR: get_next_assignment(): no valid assignment found in \"worktodo.txt\"\n"},
     std::string(49, 'w'), kNone, ""},
};

class InputTest : public ::testing::TestWithParam<InputCase> {};
TEST_P(InputTest, ConsoleResultsAndWorkFile) {
  const InputCase& c = GetParam();
  const e2e::RunAll r = e2e::run_zarn({{"zarn.ini", c.ini}, {"worktodo.txt", c.worktodo}}, {}, options());
  const std::string& out = r.result.out;
  EXPECT_EQ(r.result.status, 0) << out;
  EXPECT_EQ(r.result.err, "");
  for (const std::string& line : c.console) EXPECT_TRUE(has(out, line)) << line << "\n---\n" << out;
  if (!c.absent.empty()) {
    EXPECT_FALSE(has(out, c.absent)) << out;
  }
  const auto results = r.files_after.find("results.txt");
  EXPECT_EQ(results == r.files_after.end() ? kNone : results->second, c.results);
  EXPECT_EQ(r.files_after.at("worktodo.txt"), c.worktodo_after);
}
INSTANTIATE_TEST_SUITE_P(Input, InputTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
