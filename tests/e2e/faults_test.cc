// Faults around whole runs of the real binary: killed at chosen points and restarted, files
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
  opt.unset = {"ZARN_DEVICE_SEAM", "ZARN_DISK_SEAM", "ZARN_PAUSE_SEAM", "ZARN_PAUSE_FILE"};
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

/// The queue MMFactor=31,56,58 in a sandbox, run again and again, each run perhaps killed or
/// failed. After every run: the work file is one of the queue's three states and never goes
/// back; results.txt only grows and holds the factor once the queue or the checkpoint is past
/// its class; a start resumes from the checkpoint the run before left behind, or from the start
/// of the bit level when there is none.
class Queue {
 public:
  Queue(const e2e::Sandbox& box, const std::string& ini) : box_(box) {
    box.write({{"zarn.ini", ini}, {"worktodo.txt", kStates[0]}});
  }

  bool done() const { return state_ == 2; }

  /// Checks what run r left; trace names it in the failures.
  void after(const e2e::Result& r, const std::string& trace) {
    // The checkpoint is read before the first class or the summary shows.
    const bool past_checkpoint = has(r.out, "/4620 |") || has(r.out, "-bit factors) [");
    if (!expected_resume_.empty() && past_checkpoint) {
      EXPECT_TRUE(has(r.out, expected_resume_)) << trace << "\n" << r.out;
    }

    const std::string queue = box_.read("worktodo.txt");
    size_t now = 0;
    while (now < 3 && kStates[now] != queue) ++now;
    ASSERT_LT(now, 3u) << trace << ": work file \"" << queue << "\"";
    EXPECT_GE(now, state_) << trace << ": the queue went back";
    state_ = now;

    const std::string grown = box_.read("results.txt");
    EXPECT_TRUE(starts_with(grown, results_)) << trace << ": results.txt lost lines";
    results_ = grown;
    // Once the queue or the checkpoint is past the factor's class, the factor is in the file.
    const std::string ckp = box_.read("M31.ckp");
    if (state_ > 0 || checkpoint_class(ckp) >= kFactorClass) {
      EXPECT_GE(count_of(results_, kFactorLine), 1u)
          << trace << "\nqueue: " << queue << "checkpoint: " << ckp << "\nresults:\n" << results_;
    }

    // What the next start must say: the checkpoint's class.
    expected_resume_ = ckp.empty() ? "" : "last finished class was: " + std::to_string(checkpoint_class(ckp)) + "\n";
  }

  /// Checks the queue's end: nothing left to do, no checkpoint, the factor and both summaries
  /// recorded, and every summary of the 57-bit level (also one made from a checkpoint) counts
  /// the factor. Returns results.txt.
  std::string finished() const {
    const std::string results = box_.read("results.txt");
    EXPECT_EQ(box_.read("worktodo.txt"), "");
    EXPECT_FALSE(box_.exists("M31.ckp"));
    EXPECT_GE(count_of(results, kFactorLine), 1u);
    EXPECT_GE(count_of(results, kSummary57), 1u);
    EXPECT_GE(count_of(results, kSummary58), 1u);
    EXPECT_EQ(count_of(results, "(57-bit factors)"), count_of(results, kSummary57)) << results;
    return results;
  }

 private:
  static constexpr const char* kStates[3] = {"MMFactor=31,56,58\n", "MMFactor=31,57,58\n", ""};
  const e2e::Sandbox& box_;
  size_t state_ = 0;
  std::string results_, expected_resume_;
};

// Checkpoints only where a class found a factor, so that each kill leaves one known state.
const char kIniFactorCheckpoints[] = "GPUSieveSize=4\nCheckpointDelay=900\nStopAfterFactor=0\n";

struct KillCase {
  const char* name;
  std::vector<std::string> stops;  // one run for each: "pause:POINT" killed there, or "device:SEAM"
  size_t factor_lines, summaries57, summaries58;  // in results.txt at the end
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

// Replaced files are the checkpoint of the factor's class (commit 1) and the work file after
// each bit level (commits 2 and 3; the work file's check before its rename is "rewrite"); the
// results lines are the factor (1) and the summaries (2, 3). The device seam counts the
// synchronisations: the 900th falls before the factor's class, the 3400th after it, the 4000th
// in the 58-bit level.
const KillCase kKillCases[] = {
    {"at_startup", {"pause:startup"}, 1, 1, 1},
    // The factor's class is not yet in a checkpoint: it is searched, and found, again.
    {"after_the_factor_line", {"pause:results:1"}, 2, 1, 1},
    {"after_the_factor_line_twice", {"pause:results:1", "pause:results:1"}, 3, 1, 1},
    {"checkpoint_not_yet_renamed", {"pause:commit:1"}, 2, 1, 1},
    // The checkpoint holds the factor: the bit level ends again from there without it.
    {"after_the_summary", {"pause:results:2"}, 1, 2, 1},
    // The checkpoint is gone, the work file not yet rewritten: the bit level is run again.
    {"work_file_not_yet_renamed", {"pause:commit:2"}, 2, 2, 1},
    {"last_work_file_rewrite", {"pause:commit:3"}, 1, 1, 2},
    // A device that fails ends the run with status 1: before the factor's class (no checkpoint
    // yet), after it (the next start resumes from its checkpoint), in the second bit level.
    {"device_fails_before_the_factor", {"device:fail=sync:900"}, 1, 1, 1},
    {"device_fails_after_the_factor", {"device:fail=sync:3400"}, 1, 1, 1},
    {"device_fails_in_the_second_bit_level", {"device:fail=sync:4000"}, 1, 1, 1},
};

class KillTest : public ::testing::TestWithParam<KillCase> {};
// Killed or failed at a chosen point, then run to its end: no finished bit level, factor or
// part of the queue is lost, and what is run again is exactly what the point left undone.
TEST_P(KillTest, LosesNoWork) {
  const KillCase& c = GetParam();
  e2e::Sandbox box;
  Queue queue(box, kIniFactorCheckpoints);
  const e2e::Pause pause(box);
  for (size_t i = 0; i < c.stops.size(); ++i) {
    const std::string& stop = c.stops[i];
    const std::string trace = stop + " (run " + std::to_string(i + 1) + ")";
    e2e::Result r;
    if (stop.rfind("pause:", 0) == 0) {
      e2e::Proc p = box.start({}, pause.with(options(), stop.substr(6)));
      ASSERT_TRUE(pause.reached()) << trace << "\n" << p.stdout_so_far();
      p.kill(SIGKILL);
      r = p.wait();
      pause.release();
      EXPECT_EQ(r.signal, SIGKILL) << trace;
    } else {
      e2e::RunOptions opt = options();
      opt.env.push_back({"ZARN_DEVICE_SEAM", stop.substr(7)});
      r = box.run({}, opt);
      EXPECT_EQ(r.status, 1) << trace << "\n" << r.out;
    }
    queue.after(r, trace);
    if (HasFatalFailure()) return;
  }
  const e2e::Result last = box.run({}, options());
  EXPECT_EQ(last.status, 0) << last.out;
  queue.after(last, "the last run");
  EXPECT_TRUE(queue.done());
  const std::string results = queue.finished();
  EXPECT_EQ(count_of(results, kFactorLine), c.factor_lines) << results;
  EXPECT_EQ(count_of(results, kSummary57), c.summaries57) << results;
  EXPECT_EQ(count_of(results, kSummary58), c.summaries58) << results;
}
INSTANTIATE_TEST_SUITE_P(Faults, KillTest, ::testing::ValuesIn(kKillCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same queue killed after random delays (fixed seed) until at least 50 runs have been
// killed: a soak run, outside the suite (tools/soak-faults.sh), since where the kills land
// depends on the machine's speed.
TEST(Faults, DISABLED_RandomKillsLoseNoWork) {
  std::mt19937 rng(20240611);
  // Checkpoints come at most once a second (CheckpointDelay=0 counts whole seconds), so the
  // delays reach past that; a queue takes about four seconds uninterrupted.
  std::uniform_int_distribution<int> delay_ms(0, 2000);
  int kills = 0, queues = 0, runs = 0;
  while (kills < 50) {
    ++queues;
    e2e::Sandbox box;
    Queue queue(box, kIni);
    for (;;) {
      ASSERT_LT(++runs, 400) << "the queue makes no progress";
      e2e::Proc p = box.start({}, options());
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
      p.kill(SIGKILL);
      const e2e::Result r = p.wait();
      const bool killed = r.signal == SIGKILL;
      kills += killed;
      const std::string trace = "queue " + std::to_string(queues) + ", run " + std::to_string(runs);
      queue.after(r, trace);
      if (HasFatalFailure()) return;
      if (!killed) {
        EXPECT_EQ(r.status, 0) << trace << "\n" << r.out;
        break;
      }
    }
    queue.finished();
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
     "MM31 has a factor: 87054709261955177\nWARNING: can't write to \"results.txt\", the line above is not in it\n",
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
  // A folder results.txt stops zarn at start-up (a test of its own): here it appears once the
  // first class is done.
  const bool results_folder = c.blocker == Blocker::kFolder && std::string(c.blocked) == "results.txt";
  if (c.blocker == Blocker::kFolder && !results_folder) {
    ASSERT_EQ(::mkdir(box.path(c.blocked).c_str(), 0755), 0);
  } else if (c.blocker == Blocker::kFullDisk) {
    if (const std::string why = e2e::dev_full_unwritable(); !why.empty()) GTEST_SKIP() << why;
    if (std::string(c.blocked) == "results.txt") ::unlink(box.path(c.blocked).c_str());
    ASSERT_EQ(::symlink("/dev/full", box.path(c.blocked).c_str()), 0);
  }
  e2e::RunOptions opt = options();
  if (c.seam) opt.env.push_back({"ZARN_DISK_SEAM", c.seam});
  e2e::Result r;
  if (results_folder) {
    const e2e::Pause pause(box);
    e2e::Proc p = box.start({}, pause.with(opt, "class:1"));
    ASSERT_TRUE(pause.reached()) << p.stdout_so_far();
    ASSERT_EQ(::mkdir(box.path(c.blocked).c_str(), 0755), 0);
    pause.release();
    r = p.wait();
  } else {
    r = box.run({}, opt);
  }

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
