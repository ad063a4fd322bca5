// Work that must never be lost: a stage's results that do not reach results.txt (a folder in
// the way, a full disk, a file-size limit) leave the work file as it was and end the program;
// a work-file rewrite that fails ends it too, naming the step and the system's error; and the
// exit status says which of the user's files failed. Each fault is followed by a start without
// it, which must run the lost stage again and record everything.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "control/exit_status.h"
#include "e2e_util.h"

namespace {

using e2e::count_of;
using e2e::has;

const char kIni[] = "GPUSieveSize=4\nCheckpointDelay=0\nStopAfterFactor=0\n";
const std::string kFactorLine =
    "MM31 has a factor: 87054709261955177 [TF:56:57:zarn 0.26 dravik_barrett89_M31gs]\n";
const std::string kSummary57 =
    "found 1 factor for MM31 in k range: 16777216 to 33554431 (57-bit factors) [zarn 0.26 dravik_barrett89_M31gs]\n";
const std::string kSummary58 =
    "no factor for MM31 in k range: 33554432 to 67108863 (58-bit factors) [zarn 0.26 dravik_barrett89_M31gs]\n";
// The class that holds the factor: classes count from the lower k bound of the bit level.
const int kFactorClass = (20269004 - 16777216) % 4620;
const char kRunAgain[] =
    "ERROR: \"results.txt\" lacks results of this bit level: \"worktodo.txt\" is left as it was, and the "
    "bit level is run again at the next start\n";

// A file-size limit of 1 MiB; results.txt holds about that much from earlier runs, so the
// limit falls on its next line while the console output (a file too) stays far below it.
constexpr long kLimit = 1 << 20;

e2e::RunOptions options() { return e2e::whole_run_options(); }

/// Earlier result lines, `bytes` long.
std::string earlier_results(long bytes) {
  const std::string line = "no factor for MM31 in an earlier run\n";
  std::string s;
  while (static_cast<long>(s.size() + line.size()) <= bytes) s += line;
  return s + std::string(static_cast<size_t>(bytes) - s.size() - 1, '-') + "\n";
}

/// The last finished class of a checkpoint file ("... 0.26: <class> <factors> <CRC>"), or -1.
int checkpoint_class(const std::string& ckp) {
  const size_t colon = ckp.find(": ");
  return colon == std::string::npos ? -1 : std::atoi(ckp.c_str() + colon + 2);
}

enum class Fault { kFolder, kFullDisk, kFileSizeLimit };

struct ResultsCase {
  const char* name;
  Fault fault;
  // kFileSizeLimit: results.txt holds kLimit - room bytes before the run.
  long room;
  const char* worktodo;
  const char* warning;  // printed after the line that missed the file
  // What results.txt gains in the faulty run, and in the run after it.
  std::string gained;
  std::string gained_next;
};
void PrintTo(const ResultsCase& c, std::ostream* os) { *os << c.name; }

const char kCantWrite[] = "WARNING: can't write to \"results.txt\", the line above is not in it\n";

const ResultsCase kResultsCases[] = {
    {"factor_line_into_a_folder", Fault::kFolder, 0, "MMFactor=31,56,58\n", kCantWrite, "",
     kFactorLine + kSummary57 + kSummary58},
    {"factor_line_on_a_full_disk", Fault::kFullDisk, 0, "MMFactor=31,56,58\n", kCantWrite, "",
     kFactorLine + kSummary57 + kSummary58},
    {"factor_line_beyond_a_file_size_limit", Fault::kFileSizeLimit, 0, "MMFactor=31,56,58\n", kCantWrite, "",
     kFactorLine + kSummary57 + kSummary58},
    // The factor line fits, the summary does not, and the part of it that fitted is taken
    // back. The bit level is run again from the checkpoint written after the factor's class.
    {"summary_beyond_a_file_size_limit", Fault::kFileSizeLimit, static_cast<long>(kFactorLine.size()) + 40,
     "MMFactor=31,56,58\n", kCantWrite, kFactorLine, kSummary57 + kSummary58},
    {"no_factor_summary_beyond_a_file_size_limit", Fault::kFileSizeLimit, 0, "MMFactor=31,57,58\n", kCantWrite,
     "", kSummary58},
};

class ResultsUnwritableTest : public ::testing::TestWithParam<ResultsCase> {};
TEST_P(ResultsUnwritableTest, KeepsTheLineAndEndsThenRunsTheBitLevelAgain) {
  const ResultsCase& c = GetParam();
  e2e::Sandbox box;
  box.write({{"zarn.ini", kIni}, {"worktodo.txt", c.worktodo}});
  std::string earlier;
  e2e::RunOptions opt = options();
  switch (c.fault) {
    case Fault::kFolder: break;  // made once the first class is done (at start-up zarn refuses it)
    case Fault::kFullDisk:
      if (const std::string why = e2e::dev_full_unwritable(); !why.empty()) GTEST_SKIP() << why;
      ASSERT_EQ(::symlink("/dev/full", box.path("results.txt").c_str()), 0);
      break;
    case Fault::kFileSizeLimit:
      earlier = earlier_results(kLimit - c.room);
      box.write("results.txt", earlier);
      opt.program = "/usr/bin/prlimit";
      break;
  }
  std::vector<std::string> args;
  if (c.fault == Fault::kFileSizeLimit) args = {"--fsize=" + std::to_string(kLimit), "--", e2e::binary()};
  e2e::Result r;
  if (c.fault == Fault::kFolder) {
    const e2e::Pause pause(box);
    e2e::Proc p = box.start(args, pause.with(opt, "class:1"));
    ASSERT_TRUE(pause.reached()) << p.stdout_so_far();
    ASSERT_EQ(::mkdir(box.path("results.txt").c_str(), 0755), 0);
    pause.release();
    r = p.wait();
  } else {
    r = box.run(args, opt);
  }

  EXPECT_EQ(r.signal, 0) << r.out;
  EXPECT_EQ(r.status, EXIT_RESULTS_UNWRITABLE) << r.out;
  EXPECT_TRUE(has(r.out, c.warning)) << r.out;
  EXPECT_TRUE(has(r.out, kRunAgain)) << r.out;
  EXPECT_EQ(count_of(r.out, "Starting trial factoring"), 1u) << "went on with the next bit level\n" << r.out;
  EXPECT_EQ(box.read("worktodo.txt"), c.worktodo);
  if (c.fault == Fault::kFileSizeLimit) {
    EXPECT_EQ(box.read("results.txt"), earlier + c.gained);
  }
  // A checkpoint never covers a class whose factor missed the file.
  if (c.gained.empty() && has(c.worktodo, "56,58")) {
    EXPECT_LT(checkpoint_class(box.read("M31.ckp")), kFactorClass) << box.read("M31.ckp");
  }

  // The next start, without the fault, runs the bit level again.
  if (c.fault == Fault::kFolder) { ASSERT_EQ(::rmdir(box.path("results.txt").c_str()), 0); }
  if (c.fault == Fault::kFullDisk) { ASSERT_EQ(::unlink(box.path("results.txt").c_str()), 0); }
  const e2e::Result again = box.run({}, options());
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(box.read("worktodo.txt"), "");
  EXPECT_EQ(box.read("results.txt"), earlier + c.gained + c.gained_next);
}
INSTANTIATE_TEST_SUITE_P(Faults, ResultsUnwritableTest, ::testing::ValuesIn(kResultsCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RewriteCase {
  const char* name;
  const char* folder;  // made a folder before the run, or null
  const char* seam;    // ZARN_DISK_SEAM, or null
  const char* message;
};
void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

const RewriteCase kRewriteCases[] = {
    {"temp_is_a_folder", "__worktodo__.tmp", nullptr,
     "ERROR: clear_assignment() / modify_assignment(): can't open \"__worktodo__.tmp\": Is a directory\n"},
    {"write_fails", nullptr, "write",
     "ERROR: clear_assignment() / modify_assignment(): can't write \"__worktodo__.tmp\": No space left on device\n"},
    {"rename_fails", nullptr, "rename",
     "ERROR: clear_assignment() / modify_assignment(): can't rename \"__worktodo__.tmp\" to \"worktodo.txt\": No "
     "space left on device\n"},
};

const char kRewriteEnds[] =
    "ERROR: \"worktodo.txt\" is left as it was: the bit level just finished is run again at the next start\n";

class RewriteFailsTest : public ::testing::TestWithParam<RewriteCase> {};
TEST_P(RewriteFailsTest, NamesTheFailureAndEnds) {
  const RewriteCase& c = GetParam();
  e2e::Sandbox box;
  box.write({{"zarn.ini", std::string(kIni) + "Checkpoints=0\n"}, {"worktodo.txt", "MMFactor=31,51,53\n"}});
  if (c.folder) { ASSERT_EQ(::mkdir(box.path(c.folder).c_str(), 0755), 0); }
  e2e::RunOptions opt = options();
  if (c.seam) opt.env.push_back({"ZARN_DISK_SEAM", c.seam});
  const e2e::Result r = box.run({}, opt);

  EXPECT_EQ(r.status, EXIT_REWRITE_FAILED) << r.out;
  EXPECT_TRUE(has(r.out, std::string(c.message) + kRewriteEnds)) << r.out;
  EXPECT_FALSE(has(r.out, "(53-bit factors)")) << "went on with the next bit level\n" << r.out;
  EXPECT_EQ(box.read("worktodo.txt"), "MMFactor=31,51,53\n");
  EXPECT_EQ(count_of(box.read("results.txt"), "(52-bit factors)"), 1u);
}
INSTANTIATE_TEST_SUITE_P(Faults, RewriteFailsTest, ::testing::ValuesIn(kRewriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The work file is taken away while the first bit level runs: the rewrite after it cannot
// open or read it.
struct GoneCase {
  const char* name;
  bool folder;  // a folder takes its place
  const char* message;
};
void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

const GoneCase kGoneCases[] = {
    {"removed", false,
     "ERROR: clear_assignment() / modify_assignment(): can't open \"worktodo.txt\": No such file or directory\n"},
    {"replaced_by_a_folder", true,
     "ERROR: clear_assignment() / modify_assignment(): can't read \"worktodo.txt\": Is a directory\n"},
};

class WorkFileGoneTest : public ::testing::TestWithParam<GoneCase> {};
TEST_P(WorkFileGoneTest, DuringAStageEndsTheRun) {
  const GoneCase& c = GetParam();
  e2e::Sandbox box;
  box.write({{"zarn.ini", kIni}, {"worktodo.txt", "MMFactor=31,51,53\n"}});
  e2e::Proc p = box.start({}, options());
  ASSERT_TRUE(p.wait_for_stdout("(52-bit factors)\n", 120)) << p.stdout_so_far();
  ASSERT_FALSE(has(p.stdout_so_far(), "no factor for")) << "the bit level ended before the removal";
  ASSERT_EQ(::unlink(box.path("worktodo.txt").c_str()), 0);
  if (c.folder) { ASSERT_EQ(::mkdir(box.path("worktodo.txt").c_str(), 0755), 0); }
  const e2e::Result r = p.wait();
  EXPECT_EQ(r.status, EXIT_REWRITE_FAILED) << r.out;
  EXPECT_TRUE(has(r.out, std::string(c.message) + kRewriteEnds)) << r.out;
  EXPECT_FALSE(has(r.out, "(53-bit factors)")) << r.out;
}
INSTANTIATE_TEST_SUITE_P(Faults, WorkFileGoneTest, ::testing::ValuesIn(kGoneCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Ends without a stage: the status tells a missing work file from an empty queue.
struct StatusCase {
  const char* name;
  const char* worktodo;  // null: no work file
  bool folder;           // a folder in the work file's place
  int status;
  const char* message;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

const StatusCase kStatusCases[] = {
    {"no_work_file", nullptr, false, EXIT_WORKFILE_UNREADABLE, "ERROR: get_next_assignment(): can't open \"worktodo.txt\"\n"},
    {"work_file_is_a_folder", nullptr, true, EXIT_WORKFILE_UNREADABLE,
     "ERROR: get_next_assignment(): can't open \"worktodo.txt\"\n"},
    {"empty_queue", "", false, 0, "ERROR: get_next_assignment(): no valid assignment found in \"worktodo.txt\"\n"},
    {"no_valid_line", "// nothing to do\nMMFactor=37,60,61\n", false, 0,
     "ERROR: get_next_assignment(): no valid assignment found in \"worktodo.txt\"\n"},
};

class ExitStatusTest : public ::testing::TestWithParam<StatusCase> {};
TEST_P(ExitStatusTest, TellsTheReason) {
  const StatusCase& c = GetParam();
  e2e::Sandbox box;
  box.write("zarn.ini", kIni);
  if (c.folder) { ASSERT_EQ(::mkdir(box.path("worktodo.txt").c_str(), 0755), 0); }
  if (c.worktodo) box.write("worktodo.txt", c.worktodo);
  const e2e::Result r = box.run({}, options());
  EXPECT_EQ(r.status, c.status) << r.out;
  EXPECT_TRUE(has(r.out, c.message)) << r.out;
}
INSTANTIATE_TEST_SUITE_P(LostWork, ExitStatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
