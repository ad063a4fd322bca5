// Faults around whole runs of the real binary: killed at random moments and restarted, files
// that cannot be written, a full disk, and a work file edited by hand while a stage runs. None
// of them may cost a finished bit level, a reported factor or the queue.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "control/exit_status.h"
#include "e2e_util.h"

namespace {

const char kIni[] = "GPUSieveSize=4\nCheckpointDelay=0\nStopAfterFactor=0\n";
const char kFactorLine[] =
    "MM31 has a factor: 87054709261955177 [TF:56:57:zarn 0.26 dravik_barrett89_M31gs]\n";
// The class that holds the factor: classes count from the lower k bound of the bit level.
const int kFactorClass = (20269004 - 16777216) % 4620;
const char kSummary57[] =
    "found 1 factor for MM31 in k range: 16777216 to 33554431 (57-bit factors) [zarn 0.26 dravik_barrett89_M31gs]\n";
const char kSummary58[] =
    "no factor for MM31 in k range: 33554432 to 67108863 (58-bit factors) [zarn 0.26 dravik_barrett89_M31gs]\n";

e2e::RunOptions options() {
  e2e::RunOptions opt;
  opt.unset = {"ZARN_DEVICE_SEAM", "ZARN_DISK_SEAM"};
  opt.env = {{"ZARN_HOST_THREADS", "2"}};
  opt.timeout_s = 300;
  return opt;
}

using e2e::count_of;
using e2e::has;

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

/// The last finished class of a checkpoint file ("... 0.26: <class> <factors> <CRC>"), or -1.
int checkpoint_class(const std::string& ckp) {
  const size_t colon = ckp.find(": ");
  if (colon == std::string::npos) return -1;
  return std::atoi(ckp.c_str() + colon + 2);
}

// The queue MMFactor=31,56,58 is killed after random delays (fixed seed) and restarted until
// it is done, then started afresh, until at least 50 runs have been killed. After every kill:
// the work file is one of the queue's three states and never goes back; results.txt only grows
// and holds the factor once it was printed; a restart resumes from the checkpoint left behind,
// or from the start of the bit level when there is none.
TEST(Faults, RandomKillsLoseNoWork) {
  const std::vector<std::string> states = {"MMFactor=31,56,58\n", "MMFactor=31,57,58\n", ""};
  std::mt19937 rng(20240611);
  // Checkpoints come at most once a second (CheckpointDelay=0 counts whole seconds), so the
  // delays reach past that; a queue takes about four seconds uninterrupted.
  std::uniform_int_distribution<int> delay_ms(0, 2000);
  int kills = 0, queues = 0, runs = 0;
  while (kills < 50) {
    ++queues;
    e2e::Sandbox box;
    box.write({{"zarn.ini", kIni}, {"worktodo.txt", states[0]}});
    size_t state = 0;
    std::string results, expected_resume;
    for (;;) {
      ASSERT_LT(++runs, 400) << "the queue makes no progress";
      e2e::Proc p = box.start({}, options());
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
      p.kill(SIGKILL);
      const e2e::Result r = p.wait();
      const bool killed = r.signal == SIGKILL;
      kills += killed;
      const std::string trace = "queue " + std::to_string(queues) + ", run " + std::to_string(runs);

      // The checkpoint is read before the first class or the summary shows.
      const bool past_checkpoint = has(r.out, "/4620 |") || has(r.out, "-bit factors) [");
      if (!expected_resume.empty() && past_checkpoint) {
        EXPECT_TRUE(has(r.out, expected_resume)) << trace << "\n" << r.out;
      }

      const std::string queue = box.read("worktodo.txt");
      size_t now = 0;
      while (now < states.size() && states[now] != queue) ++now;
      ASSERT_LT(now, states.size()) << trace << ": work file \"" << queue << "\"";
      EXPECT_GE(now, state) << trace << ": the queue went back";
      state = now;

      const std::string grown = box.read("results.txt");
      EXPECT_TRUE(starts_with(grown, results)) << trace << ": results.txt lost lines";
      results = grown;
      // Once the queue or the checkpoint is past the factor's class, the factor is in the file.
      const std::string ckp = box.read("M31.ckp");
      if (state > 0 || checkpoint_class(ckp) >= kFactorClass) {
        EXPECT_GE(count_of(results, kFactorLine), 1u) << trace << "\nqueue: " << queue << "checkpoint: " << ckp << "\nresults:\n" << results;
      }

      // What the next start must say: the checkpoint's class.
      expected_resume = ckp.empty() ? "" : "last finished class was: " + std::to_string(checkpoint_class(ckp)) + "\n";
      if (!killed) {
        EXPECT_EQ(r.status, 0) << trace << "\n" << r.out;
        break;
      }
    }
    const std::string results_done = box.read("results.txt");
    EXPECT_EQ(box.read("worktodo.txt"), "");
    EXPECT_FALSE(box.exists("M31.ckp"));
    EXPECT_GE(count_of(results_done, kFactorLine), 1u);
    EXPECT_GE(count_of(results_done, kSummary57), 1u);
    EXPECT_GE(count_of(results_done, kSummary58), 1u);
    // Every summary of the 57-bit level counts the factor, also one made from a checkpoint.
    EXPECT_EQ(count_of(results_done, "(57-bit factors)"), count_of(results_done, kSummary57)) << results_done;
  }
  std::printf("%d runs killed in %d queues (%d runs)\n", kills, queues, runs);
}

enum class Blocker { kNone, kFolder, kFullDisk };

struct FaultCase {
  const char* name;
  const char* blocked;   // the file that is a folder or a link to /dev/full
  Blocker blocker;
  const char* seam;      // ZARN_DISK_SEAM, or null
  const char* ini;       // added to kIni
  const char* worktodo;  // the queue
  const char* message;   // on standard output
  const char* worktodo_after;
  bool summary_in_results;  // the 57-bit summary reaches results.txt
  int status;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

const char kRewriteError[] = "ERROR: clear_assignment() / modify_assignment(): ";
const char kCheckpointWarning[] = "WARNING, could not write checkpoint file \"M31.ckp\"\n";

const FaultCase kFaultCases[] = {
    {"work_file_temp_is_a_folder", "__worktodo__.tmp", Blocker::kFolder, nullptr, "", "MMFactor=31,56,58\n",
     "can't open \"__worktodo__.tmp\": Is a directory\n", "MMFactor=31,56,58\n", true, EXIT_REWRITE_FAILED},
    {"work_file_temp_on_a_full_disk", "__worktodo__.tmp", Blocker::kFullDisk, nullptr, "", "MMFactor=31,56,58\n",
     "can't write \"__worktodo__.tmp\": No space left on device\n", "MMFactor=31,56,58\n", true,
     EXIT_REWRITE_FAILED},
    {"work_file_temp_cannot_be_created", nullptr, Blocker::kNone, "open", "Checkpoints=0\n", "MMFactor=31,56,58\n",
     "can't open \"__worktodo__.tmp\": No space left on device\n", "MMFactor=31,56,58\n", true,
     EXIT_REWRITE_FAILED},
    {"work_file_sync_fails", nullptr, Blocker::kNone, "sync", "Checkpoints=0\n", "MMFactor=31,56,58\n",
     "can't sync \"__worktodo__.tmp\": No space left on device\n", "MMFactor=31,56,58\n", true,
     EXIT_REWRITE_FAILED},
    {"work_file_rename_fails", nullptr, Blocker::kNone, "rename", "Checkpoints=0\n", "MMFactor=31,56,58\n",
     "can't rename \"__worktodo__.tmp\" to \"worktodo.txt\": No space left on device\n", "MMFactor=31,56,58\n",
     true, EXIT_REWRITE_FAILED},
    {"checkpoint_temp_is_a_folder", "M31.ckp.tmp", Blocker::kFolder, nullptr, "", "MMFactor=31,56,57\n",
     kCheckpointWarning, "", true, 0},
    {"checkpoint_temp_on_a_full_disk", "M31.ckp.tmp", Blocker::kFullDisk, nullptr, "", "MMFactor=31,56,57\n",
     kCheckpointWarning, "", true, 0},
    {"checkpoint_rename_fails", nullptr, Blocker::kNone, "rename:1", "", "MMFactor=31,56,57\n", kCheckpointWarning,
     "", true, 0},
    // The factor misses the file: the line stays for the bit level to be run again.
    {"results_is_a_folder", "results.txt", Blocker::kFolder, nullptr, "", "MMFactor=31,56,57\n",
     "MM31 has a factor: 87054709261955177\nWARNING: can't open \"results.txt\" for appending\n",
     "MMFactor=31,56,57\n", false, EXIT_RESULTS_UNWRITABLE},
    {"results_on_a_full_disk", "results.txt", Blocker::kFullDisk, nullptr, "", "MMFactor=31,56,57\n",
     "MM31 has a factor: 87054709261955177\nWARNING: can't write to \"results.txt\", the line above is not in it\n",
     "MMFactor=31,56,57\n", false, EXIT_RESULTS_UNWRITABLE},
};

class FaultTest : public ::testing::TestWithParam<FaultCase> {};
TEST_P(FaultTest, GivesItsMessageAndDamagesNoFile) {
  const FaultCase& c = GetParam();
  e2e::Sandbox box;
  const std::string earlier = "found 0 factors for MM31 in an earlier run\n";
  box.write({{"zarn.ini", std::string(kIni) + c.ini}, {"worktodo.txt", c.worktodo}});
  if (c.blocker != Blocker::kFolder || std::string(c.blocked) != "results.txt") box.write("results.txt", earlier);
  if (c.blocker == Blocker::kFolder) {
    ASSERT_EQ(::mkdir(box.path(c.blocked).c_str(), 0755), 0);
  } else if (c.blocker == Blocker::kFullDisk) {
    if (std::string(c.blocked) == "results.txt") ::unlink(box.path(c.blocked).c_str());
    ASSERT_EQ(::symlink("/dev/full", box.path(c.blocked).c_str()), 0);
  }
  e2e::RunOptions opt = options();
  if (c.seam) opt.env.push_back({"ZARN_DISK_SEAM", c.seam});
  const e2e::Result r = box.run({}, opt);

  EXPECT_EQ(r.status, c.status) << r.out;
  EXPECT_TRUE(has(r.out, c.message)) << r.out;
  if (c.status == EXIT_REWRITE_FAILED) {
    EXPECT_TRUE(has(r.out, kRewriteError + std::string(c.message))) << r.out;
  }
  EXPECT_TRUE(has(r.out, "MM31 has a factor: 87054709261955177\n"));
  EXPECT_EQ(box.read("worktodo.txt"), c.worktodo_after);
  if (c.summary_in_results) {
    const std::string results = box.read("results.txt");
    EXPECT_TRUE(starts_with(results, earlier)) << results;
    EXPECT_EQ(count_of(results, kFactorLine), 1u) << results;
    EXPECT_EQ(count_of(results, kSummary57), 1u) << results;
  }
  // No temporary file stays behind (a folder put in the way stays a folder).
  for (const char* tmp : {"__worktodo__.tmp", "M31.ckp.tmp"}) {
    struct stat st;
    if (::lstat(box.path(tmp).c_str(), &st) == 0) {
      EXPECT_TRUE(S_ISDIR(st.st_mode) && c.blocker == Blocker::kFolder && std::string(c.blocked) == tmp) << tmp;
    }
  }
  // A stage that is not done may leave a checkpoint of the classes before the factor's.
  if (c.summary_in_results) {
    EXPECT_FALSE(box.exists("M31.ckp"));
  } else if (box.exists("M31.ckp")) {
    EXPECT_LT(checkpoint_class(box.read("M31.ckp")), kFactorClass) << box.read("M31.ckp");
  }
}
INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The user edits the work file while the first bit level runs: a comment on the running line
// and a line below it. The rewrite after the bit level keeps both, and the removal at the end
// keeps the added line.
TEST(Faults, WorkFileEditedDuringAStageKeepsTheEdit) {
  e2e::Sandbox box;
  box.write({{"zarn.ini", kIni}, {"worktodo.txt", "MMFactor=31,56,58\n"}});
  e2e::Proc p = box.start({}, options());
  ASSERT_TRUE(p.wait_for_stdout("(57-bit factors)\n", 120)) << p.stdout_so_far();
  ASSERT_FALSE(has(p.stdout_so_far(), "found 1 factor")) << "the bit level ended before the edit";
  // Replaced in one step, as an editor that saves through a temporary file does.
  box.write("edit.tmp", "MMFactor=31,56,58 // edited by hand\n// added below\n");
  ASSERT_EQ(std::rename(box.path("edit.tmp").c_str(), box.path("worktodo.txt").c_str()), 0);
  ASSERT_TRUE(p.wait_for_stdout("(58-bit factors)\n", 120)) << p.stdout_so_far();
  EXPECT_EQ(box.read("worktodo.txt"), "MMFactor=31,57,58 // edited by hand\n// added below\n");
  const e2e::Result r = p.wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(box.read("worktodo.txt"), "// added below\n");
  EXPECT_EQ(box.read("results.txt"), std::string(kFactorLine) + kSummary57 + kSummary58);
}

}  // namespace
