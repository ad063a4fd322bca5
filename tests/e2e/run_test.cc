// Whole runs of the real binary in a temporary folder: known factors found with their console
// lines, results lines, summaries and work-file updates; the stop rules; stages below the range
// of the table kernels; checkpoints; stop signals and a killed run. Settings are small
// (GPUSieveSize 4, narrow k ranges given as k bounds) so each run takes about a second.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "run/checkpoint.h"

namespace {

// Runs the built program on small queues and compares its exit status, console text and remaining
// files with expected text. Table-driven tests and short single runs go through e2e::run_zarn,
// which takes the starting files and returns the files left afterwards. Tests that signal a
// running process use an e2e::Sandbox, which also lets a second run find the files the first one
// left. There the order matters: wait for a console text, send the signal, wait for the exit, and
// only then read the files. options() gives every run the same environment and time limit.
const char kIni[] = "GPUSieveSize=4\nCheckpointDelay=0\n";

e2e::RunOptions options() {
  e2e::RunOptions opt;
  // ZARN_DEVICE_SEAM makes a run fail on purpose (selftest_test.cc sets it to fail=launch:1), so a
  // value inherited from the caller's shell must not reach these runs.
  opt.unset = {"ZARN_DEVICE_SEAM", "ZARN_DISK_SEAM"};
  opt.timeout_s = 300;
  return opt;
}

using e2e::count_of;
using e2e::has;

/// True when the output holds an error other than the one that ends every run whose work file
/// is done.
bool has_error(std::string out) {
  // Only an occurrence at the very end of the output is cut; the same text followed by anything
  // else stays and counts as an error. out is taken by value, so the caller's text keeps the
  // message.
  const std::string done = "ERROR: get_next_assignment(): no valid assignment found in \"worktodo.txt\"\n";
  const size_t pos = out.rfind(done);
  if (pos != std::string::npos && pos + done.size() == out.size()) out.erase(pos);
  return has(out, "ERROR");
}

// For MMp the number printed is 2*k*(2^p - 1) + 1: k = 20269004 with p = 31 gives 40538008 *
// 2147483647 + 1 = 87054709261955177, which lies between 2^56 and 2^57 and is therefore reported
// as TF:56:57. In a FermatFactor line the first number is the power n of k*2^n + 1, not the index
// of the Fermat number, so n = 36 can find a factor of F28.
struct FactorCase {
  const char* name;
  const char* worktodo;
  const char* console;  // the factor line on the console
  const char* results;  // the whole results file
};
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// FactorCase; without it a failure would show the raw bytes of the struct.
void PrintTo(const FactorCase& c, std::ostream* os) { *os << c.name; }

// The factors of MM31 with k = 20269004, 56474845800 and 41448832329225, and the factor
// 25709319373 * 2^36 + 1 of F28, each checked with Python integers: pow(2, 2^31 - 1, q) == 1 and
// pow(2, 2^28, q) == q - 1.
const FactorCase kFactorCases[] = {
    {"mm31_57_bit_below_the_kernel_range", "MMFactor=31,56,57\n",
     "MM31 has a factor: 87054709261955177\n",
     "MM31 has a factor: 87054709261955177 [TF:56:57:zarn 0.26 dravik_barrett89_M31gs]\n"
     "found 1 factor for MM31 in k range: 16777216 to 33554431 (57-bit factors) [zarn 0.26 dravik_barrett89_M31gs]\n"},
    {"mm31_68_bit", "MMFactor=31,56474000000,56475000000\n",
     "MM31 has a factor: 242557615644693265201\n",
     "MM31 has a factor: 242557615644693265201 [TF:67:68:zarn 0.26 dravik_barrett89_M31gs]\n"
     "found 1 factor for MM31 in k range: 56474M to 56475M (68-bit factors) [zarn 0.26 dravik_barrett89_M31gs]\n"},
    {"mm31_78_bit", "MMFactor=31,41448800000000,41448900000000\n",
     "MM31 has a factor: 178021379228511215367151\n",
     "MM31 has a factor: 178021379228511215367151 [TF:77:78:zarn 0.26 dravik_barrett89_M31gs]\n"
     "found 1 factor for MM31 in k range: 41448800M to 41448900M (78-bit factors) [zarn 0.26 dravik_barrett89_M31gs]\n"},
    {"f28_written_with_n_36", "FermatFactor=36,25709000000,25710000000\n",
     "F28 has a factor: 1766730974551267606529\n",
     "F28 has a factor: 1766730974551267606529 [TF:70:71:zarn 0.26 dravik_barrett89_F32_63gs]\n"
     "found 1 factor for k*2^36+1 in k range: 25709M to 25710M (71-bit factors) [zarn 0.26 dravik_barrett89_F32_63gs]\n"},
    // Published factors of F31, F37 and F52, checked the same way.
    {"f31", "FermatFactor=33,5463561471000,5463561472000\n",
     "F31 has a factor: 46931635677864055013377\n",
     "F31 has a factor: 46931635677864055013377 [TF:75:76:zarn 0.26 dravik_barrett89_F32_63gs]\n"
     "found 1 factor for k*2^33+1 in k range: 5463561471000 to 5463561472000 (76-bit factors) [zarn 0.26 dravik_barrett89_F32_63gs]\n"},
    {"f37", "FermatFactor=39,1275438000,1275439000\n",
     "F37 has a factor: 701179711390136401921\n",
     "F37 has a factor: 701179711390136401921 [TF:69:70:zarn 0.26 dravik_barrett89_F32_63gs]\n"
     "found 1 factor for k*2^39+1 in k range: 1275438000 to 1275439000 (70-bit factors) [zarn 0.26 dravik_barrett89_F32_63gs]\n"},
    {"f52", "FermatFactor=54,21626000,21627000\n",
     "F52 has a factor: 389591181597081096683521\n",
     "F52 has a factor: 389591181597081096683521 [TF:78:79:zarn 0.26 dravik_barrett89_F32_63gs]\n"
     "found 1 factor for k*2^54+1 in k range: 21626000 to 21627000 (79-bit factors) [zarn 0.26 dravik_barrett89_F32_63gs]\n"},
};

class KnownFactorTest : public ::testing::TestWithParam<FactorCase> {};
TEST_P(KnownFactorTest, IsFoundReportedAndRemovedFromTheWorkFile) {
  const FactorCase& c = GetParam();
  const e2e::RunAll r = e2e::run_zarn({{"zarn.ini", kIni}, {"worktodo.txt", c.worktodo}}, {}, options());
  EXPECT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_EQ(r.result.err, "");
  EXPECT_TRUE(has(r.result.out, c.console)) << r.result.out;
  EXPECT_FALSE(has_error(r.result.out)) << r.result.out;
  // at() throws when the file is missing, so the test fails here instead of comparing with an
  // empty text. The work file must still exist, with its one line removed.
  EXPECT_EQ(r.files_after.at("results.txt"), c.results);
  EXPECT_EQ(r.files_after.at("worktodo.txt"), "");
  for (const auto& [name, content] : r.files_after)
    EXPECT_EQ(name.find(".ckp"), std::string::npos) << name << " is left behind";
}
// The row name becomes part of the test name, so it is limited to letters, digits and underscores
// and must be unique within its table.
INSTANTIATE_TEST_SUITE_P(Run, KnownFactorTest, ::testing::ValuesIn(kFactorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The queue 56 to 59 has three bit levels and the known factor lies in the first, so the number of
// stages started shows how far the run went on after it.
struct StopCase {
  const char* name;
  int stop_after_factor;
  const char* results;
  size_t stages;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

// Value 0 goes on through the 58-bit and 59-bit levels, 1 completes the 57-bit level and stops,
// and 2 stops inside that level, which shows as the * after TF:56:57 and as "(partially tested)".
const StopCase kStopCases[] = {
    {"never", 0,
     "MM31 has a factor: 87054709261955177 [TF:56:57:zarn 0.26 dravik_barrett89_M31gs]\n"
     "found 1 factor for MM31 in k range: 16777216 to 33554431 (57-bit factors) [zarn 0.26 dravik_barrett89_M31gs]\n"
     "no factor for MM31 in k range: 33554432 to 67108863 (58-bit factors) [zarn 0.26 dravik_barrett89_M31gs]\n"
     "no factor for MM31 in k range: 67108864 to 134217727 (59-bit factors) [zarn 0.26 dravik_barrett89_M31gs]\n",
     3},
    {"after_the_bit_level", 1,
     "MM31 has a factor: 87054709261955177 [TF:56:57:zarn 0.26 dravik_barrett89_M31gs]\n"
     "found 1 factor for MM31 in k range: 16777216 to 33554431 (57-bit factors) [zarn 0.26 dravik_barrett89_M31gs]\n",
     1},
    {"after_the_class", 2,
     "MM31 has a factor: 87054709261955177 [TF:56:57*:zarn 0.26 dravik_barrett89_M31gs]\n"
     "found 1 factor for MM31 in k range: 16777216 to 33554431 (57-bit factors) (partially tested) [zarn 0.26 dravik_barrett89_M31gs]\n",
     1},
};

class StopAfterFactorTest : public ::testing::TestWithParam<StopCase> {};
TEST_P(StopAfterFactorTest, DecidesWhatRunsAfterAFactor) {
  const StopCase& c = GetParam();
  const std::string ini = std::string(kIni) + "StopAfterFactor=" + std::to_string(c.stop_after_factor) + "\n";
  const e2e::RunAll r = e2e::run_zarn({{"zarn.ini", ini}, {"worktodo.txt", "MMFactor=31,56,59\n"}}, {}, options());
  EXPECT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_EQ(count_of(r.result.out, "Starting trial factoring of MM31"), c.stages);
  EXPECT_EQ(r.files_after.at("results.txt"), c.results);
  // The assignment leaves the queue in all three cases, also when later bit levels were skipped or
  // the first was cut short.
  EXPECT_EQ(r.files_after.at("worktodo.txt"), "");
}
INSTANTIATE_TEST_SUITE_P(Run, StopAfterFactorTest, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// stages is the number of bit levels the work line covers: 51 to 56 gives 5, while k bounds inside
// one level give 1. For MM31 the slice ending at k = 2^32 - 1 stays in the 64-bit level, because
// 2*k*(2^31 - 1) + 1 is then just below 2^64.
struct LowStageCase {
  const char* name;
  const char* worktodo;
  size_t stages;
};
void PrintTo(const LowStageCase& c, std::ostream* os) { *os << c.name; }

// Stages that the work file admits below the range of the kernel the tables choose: each runs to
// its end with every host re-check of the kernel's sample passing.
const LowStageCase kLowStages[] = {
    {"mm31_51_to_56", "MMFactor=31,51,56\n", 5},
    {"mm31_63_to_64_slice", "MMFactor=31,4294000000,4294967295\n", 1},
    {"mm61_81_to_83", "MMFactor=61,81,83\n", 2},
    {"mm61_95_to_96_slice", "MMFactor=61,17179000000,17179869183\n", 1},
    {"mm89_109_to_111", "MMFactor=89,109,111\n", 2},
    {"mm107_127_to_128", "MMFactor=107,127,128\n", 1},
    {"mm127_147_to_149", "MMFactor=127,147,149\n", 2},
    {"mm127_159_to_160_slice", "MMFactor=127,4294000000,4294967295\n", 1},
};

class LowStageTest : public ::testing::TestWithParam<LowStageCase> {};
TEST_P(LowStageTest, RunsToTheEndWithEveryRecheckPassing) {
  const LowStageCase& c = GetParam();
  const e2e::RunAll r = e2e::run_zarn({{"zarn.ini", kIni}, {"worktodo.txt", c.worktodo}}, {"-v", "3"}, options());
  EXPECT_EQ(r.result.status, 0) << r.result.out.substr(0, 4000);
  EXPECT_FALSE(has_error(r.result.out)) << r.result.out.substr(0, 4000);
  // Without this check a run that re-checked nothing would pass as well, since it would print no
  // error either.
  EXPECT_GT(count_of(r.result.out, "Verifying (2^(2^"), 0u);
  EXPECT_EQ(count_of(r.result.out, "tf(): total time spent"), c.stages);
  EXPECT_EQ(count_of(r.files_after.at("results.txt"), "no factor for MM"), c.stages);
  EXPECT_EQ(r.files_after.at("worktodo.txt"), "");
}
INSTANTIATE_TEST_SUITE_P(Run, LowStageTest, ::testing::ValuesIn(kLowStages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Run, StagesOfOneBitLevelRewriteTheWorkFileAfterEach) {
  // 60 to 64 bits in four stages; a signal in the third stage shows the line as the finished
  // stages left it.
  e2e::Sandbox box;
  box.write({{"zarn.ini", kIni}, {"worktodo.txt", "// queue\nMMFactor=31,60,64\nMMFactor=61,81,82\n"}});
  e2e::Proc p = box.start({}, options());
  // The 63-bit level is the third of the four. ASSERT ends the test if its text never comes,
  // because a signal sent at an unknown point would make the checks below meaningless.
  ASSERT_TRUE(p.wait_for_stdout("(63-bit factors)", 120)) << p.stdout_so_far();
  p.kill(SIGINT);
  const e2e::Result r = p.wait();
  EXPECT_EQ(r.status, 0);
  // Levels 60 to 61 and 61 to 62 are done, so the lower bound moved from 60 to 62. The interrupted
  // level stays in the line, and the comment and the second assignment are untouched.
  EXPECT_EQ(box.read("worktodo.txt"), "// queue\nMMFactor=31,62,64\nMMFactor=61,81,82\n");
  // Started again (verbosity 88 cuts each stage short) it does the rest of both assignments and
  // empties the queue.
  const e2e::Result again = box.run({"-v", "88"}, options());
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(has(again.out, "got assignment: MM31, k range 1073741824 to 4294967297 (63 to 64 bit factors)\n"))
      << again.out;
  EXPECT_EQ(count_of(again.out, "Starting trial factoring of MM31"), 2u);
  EXPECT_EQ(count_of(again.out, "Starting trial factoring of MM61"), 1u);
  EXPECT_EQ(box.read("worktodo.txt"), "// queue\n");  // the comment above the first line stays
  EXPECT_TRUE(has(again.out, "ERROR: get_next_assignment(): no valid assignment found in \"worktodo.txt\"\n"));
}

TEST(Run, VerbosityEightyEightEndsTheStageAfterClassTen) {
  const e2e::RunAll r = e2e::run_zarn({{"zarn.ini", kIni}, {"worktodo.txt", "MMFactor=31,60,61\n"}}, {"-v", "88"},
                                      options());
  EXPECT_EQ(r.result.status, 0);
  // Needed classes up to the first one above 10 run; the summary follows at once.
  EXPECT_LE(count_of(r.result.out, "/4620 |"), 4u);
  // Candidates are close to k * 2^32, so the level from 2^60 to 2^61 becomes k = 2^28 to 2^29 - 1.
  // The shortened stage still reports that full range.
  EXPECT_TRUE(has(r.files_after.at("results.txt"), "no factor for MM31 in k range: 268435456 to 536870911 (61-bit factors)"));
}

/// A checkpoint file as the program writes it.
std::string checkpoint_text(const char* fields) {
  char buf[128];
  // The checksum covers the fields without the space behind them and follows as eight upper-case
  // hex digits, padded with zeros. snprintf would cut a text longer than 127 characters; the ones
  // used here are far shorter.
  std::snprintf(buf, sizeof buf, "%s %08X", fields, checkpoint_checksum(fields, std::char_traits<char>::length(fields)));
  return buf;
}

TEST(Run, CheckpointOfTheLastClassLeadsStraightToTheSummary) {
  // Read beside the work line and the console text below, the fields are the exponent, the bit
  // bounds, the k bounds, the class count, the version, the last finished class and the factors
  // found so far. Classes count from 0, so 4619 is the last of 4620.
  const std::string ckp = checkpoint_text("31 60 61 268435456 536870911 4620 0.26: 4619 0");
  const e2e::RunAll r = e2e::run_zarn(
      {{"zarn.ini", kIni}, {"worktodo.txt", "MMFactor=31,60,61\n"}, {"M31.ckp", ckp}}, {}, options());
  EXPECT_EQ(r.result.status, 0);
  EXPECT_TRUE(has(r.result.out, "\nfound a valid checkpoint file!\n  last finished class was: 4619\n"
                                "  found 0 factor(s) already\n\n"))
      << r.result.out;
  EXPECT_EQ(count_of(r.result.out, "/4620 |"), 0u);
  EXPECT_TRUE(has(r.result.out, "tf(): time spent since restart:   "));
  EXPECT_TRUE(has(r.result.out, "      estimated total time spent: "));
  EXPECT_EQ(r.files_after.count("M31.ckp"), 0u);
  EXPECT_EQ(r.files_after.at("worktodo.txt"), "");
}

TEST(Run, DamagedCheckpointIsIgnoredUnlessNocheck) {
  // Class 4619 with a checksum made for class 4618: a damaged file.
  std::string ckp = checkpoint_text("31 60 61 268435456 536870911 4620 0.26: 4618 0");
  // Both numbers have four digits, so the rest of the line keeps its place. find() hits the class
  // field, which stands before the checksum.
  ckp.replace(ckp.find("4618"), 4, "4619");
  const std::map<std::string, std::string> files = {
      {"zarn.ini", kIni}, {"worktodo.txt", "MMFactor=31,60,61\n"}, {"M31.ckp", ckp}};
  // Ignoring the checkpoint means starting from the first class, so verbosity 88 is used to keep
  // this run short.
  const e2e::RunAll plain = e2e::run_zarn(files, {"-v", "88"}, options());
  EXPECT_FALSE(has(plain.result.out, "found a valid checkpoint file!"));
  EXPECT_GT(count_of(plain.result.out, "/4620 |"), 0u);
  const e2e::RunAll nocheck = e2e::run_zarn(files, {"-nocheck"}, options());
  EXPECT_TRUE(has(nocheck.result.out, "found a valid checkpoint file!\n  last finished class was: 4619\n"));
  EXPECT_EQ(count_of(nocheck.result.out, "/4620 |"), 0u);
}

TEST(Run, OneSignalFinishesTheClassAndTheNextStartResumes) {
  const std::map<std::string, std::string> files = {{"zarn.ini", kIni}, {"worktodo.txt", "MMFactor=31,62,63\n"}};
  // The uninterrupted run, for its summary.
  const e2e::RunAll whole = e2e::run_zarn(files, {}, options());
  ASSERT_EQ(whole.result.status, 0);

  e2e::Sandbox box;
  box.write(files);
  e2e::Proc p = box.start({}, options());
  ASSERT_TRUE(p.wait_for_stdout("/4620 |", 120));
  p.kill(SIGINT);
  const e2e::Result r = p.wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "received signal \"SIGINT\"\nzarn will exit once the current class is finished.\n"
                         "press ^C again to exit immediately\n"));
  EXPECT_TRUE(box.exists("M31.ckp"));
  EXPECT_EQ(box.read("worktodo.txt"), "MMFactor=31,62,63\n");
  EXPECT_FALSE(box.exists("results.txt"));
  // The stop says where the next start goes on, and the next start does go on there.
  std::smatch where;
  ASSERT_TRUE(std::regex_search(r.out, where,
                                std::regex("\ncheckpoint \"M31\\.ckp\" written after class ([0-9]+) \\(([0-9]+) of 960 "
                                           "classes of this bit level done\\): started again here, zarn resumes with "
                                           "the next class\n")))
      << r.out;

  const e2e::Result again = box.run({}, options());
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(has(again.out, "found a valid checkpoint file!"));
  EXPECT_TRUE(has(again.out, "  last finished class was: " + where[1].str() + "\n")) << again.out;
  EXPECT_EQ(box.read("results.txt"), whole.files_after.at("results.txt"));
  EXPECT_FALSE(box.exists("M31.ckp"));
  EXPECT_EQ(box.read("worktodo.txt"), "");
}

TEST(Run, SecondSignalEndsAtOnce) {
  // One class of MM127 at 171 bits takes many seconds, so both signals land in the first class.
  e2e::Sandbox box;
  box.write({{"zarn.ini", kIni}, {"worktodo.txt", "MMFactor=127,170,171\n"}});
  e2e::Proc p = box.start({}, options());
  // Waiting for a progress line, as the test above does, would let the first class finish, which
  // the check on "/4620 |" below rules out.
  ASSERT_TRUE(p.wait_for_stdout("Using GPU kernel", 120));
  p.kill(SIGTERM);
  // A second signal sent before the first is handled would merge with it.
  ASSERT_TRUE(p.wait_for_stdout("press ^C again to exit immediately\n", 60));
  p.kill(SIGTERM);
  const e2e::Result r = p.wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "received signal \"SIGTERM\"\n"));
  EXPECT_TRUE(has(r.out, "zarn will exit NOW!\n"));
  EXPECT_EQ(count_of(r.out, "/4620 |"), 0u) << "the first class did not finish";
  EXPECT_EQ(box.read("worktodo.txt"), "MMFactor=127,170,171\n");
}

TEST(Run, KilledRunLosesNoFactorAndResumes) {
  e2e::Sandbox box;
  // StopAfterFactor=0 carries the run past the 57-bit level, where the factor is found; with 1 or
  // 2 it would end there and never reach the level waited for.
  box.write({{"zarn.ini", std::string(kIni) + "StopAfterFactor=0\n"}, {"worktodo.txt", "MMFactor=31,56,62\n"}});
  e2e::Proc p = box.start({}, options());
  ASSERT_TRUE(p.wait_for_stdout("(60-bit factors)", 120)) << p.stdout_so_far();
  // SIGKILL cannot be caught, so the program gets no chance to tidy up: the files hold just what
  // had been written by then.
  p.kill(SIGKILL);
  p.wait();
  const std::string line = "MM31 has a factor: 87054709261955177 [TF:56:57:zarn 0.26 dravik_barrett89_M31gs]\n";
  EXPECT_EQ(count_of(box.read("results.txt"), line), 1u);
  const std::string queue = box.read("worktodo.txt");
  // The text waited for belongs to level 59 to 60. That level may still finish before the kill
  // arrives, so the lower bound is 59, or 60 if it did.
  EXPECT_TRUE(queue == "MMFactor=31,59,62\n" || queue == "MMFactor=31,60,62\n") << queue;
  const e2e::Result again = box.run({}, options());
  EXPECT_EQ(again.status, 0);
  const std::string results = box.read("results.txt");
  EXPECT_EQ(count_of(results, line), 1u);
  // At least once, not exactly once: a kill between a level's result line and the work-file update
  // makes the next run repeat that level.
  for (const char* bits : {"(58-bit factors)", "(59-bit factors)", "(60-bit factors)", "(61-bit factors)", "(62-bit factors)"})
    EXPECT_GE(count_of(results, bits), 1u) << bits;
  EXPECT_EQ(box.read("worktodo.txt"), "");
}

}  // namespace
