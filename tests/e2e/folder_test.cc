// zarn and the other users of its folder: a second zarn and the leftovers of a killed run.
// The pause seam holds the program at a chosen point, so every case is reproducible.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"

namespace {

const char kIni[] = "GPUSieveSize=4\nCheckpointDelay=0\nStopAfterFactor=0\n";
const char kFactorLine[] =
    "MM31 has a factor: 87054709261955177 [TF:56:57:zarn 0.26 dravik_barrett89_M31gs]\n";
const char kLocked[] = "ERROR: \"zarn.lock\" is locked: another zarn is running in this folder\n";

using e2e::has;

e2e::RunOptions options() {
  e2e::RunOptions opt;
  opt.unset = {"ZARN_DEVICE_SEAM", "ZARN_DISK_SEAM", "ZARN_PAUSE_SEAM", "ZARN_PAUSE_FILE"};
  opt.env = {{"ZARN_HOST_THREADS", "2"}};
  opt.timeout_s = 120;
  return opt;
}

/// Holds zarn at a point of the pause seam: the program creates file() there and waits until
/// the test removes it (release()).
struct Pause {
  explicit Pause(const e2e::Sandbox& box) : file_(box.path("../paused")) {}
  e2e::RunOptions options(const std::string& point) const {
    e2e::RunOptions opt = ::options();
    opt.env.push_back({"ZARN_PAUSE_SEAM", point});
    opt.env.push_back({"ZARN_PAUSE_FILE", file_});
    return opt;
  }
  /// True once the program waits at the point (within 30 s).
  bool reached() const {
    for (int i = 0; i < 15000; ++i) {
      if (::access(file_.c_str(), F_OK) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  void release() const { ::unlink(file_.c_str()); }

 private:
  std::string file_;
};

// A zarn that holds the folder (here held at start-up) makes a second one in the same folder
// end at once, naming the lock file and touching no other file; -h still works beside it.
// Killed, the first leaves no stale lock: the next start runs the queue.
TEST(Folder, SecondZarnIsRefusedAndAKilledOneLeavesNoLock) {
  e2e::Sandbox box;
  box.write({{"zarn.ini", kIni}, {"worktodo.txt", "MMFactor=31,56,57\n"}});
  const Pause pause(box);
  e2e::Proc first = box.start({}, pause.options("startup"));
  ASSERT_TRUE(pause.reached()) << first.stdout_so_far();

  const e2e::Result second = box.run({}, options());
  EXPECT_EQ(second.status, 5) << second.out;
  EXPECT_EQ(second.signal, 0);
  EXPECT_TRUE(has(second.out, kLocked)) << second.out;
  EXPECT_EQ(e2e::count_of(second.out, "ERROR"), 1u) << second.out;
  EXPECT_FALSE(has(second.out, "got assignment")) << second.out;
  EXPECT_EQ(box.list(), (std::vector<std::string>{"worktodo.txt", "zarn.ini", "zarn.lock"}));
  EXPECT_EQ(box.read("worktodo.txt"), "MMFactor=31,56,57\n");

  const e2e::Result help = box.run({"-h"}, options());
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(has(help.out, "Usage: ")) << help.out;

  first.kill(SIGKILL);
  EXPECT_EQ(first.wait().signal, SIGKILL);
  pause.release();
  const e2e::Result third = box.run({}, options());
  EXPECT_EQ(third.status, 0) << third.out;
  EXPECT_FALSE(has(third.out, kLocked)) << third.out;
  EXPECT_EQ(box.read("worktodo.txt"), "");
  EXPECT_EQ(box.read("results.txt").rfind(kFactorLine, 0), 0u) << box.read("results.txt");
}

// The temporary files a killed run leaves behind are removed at the next start; other files,
// and a folder or a link of such a name (never made by zarn), stay.
TEST(Folder, LeftoverTemporaryFilesAreRemoved) {
  e2e::Sandbox box;
  box.write({{"zarn.ini", kIni},
             {"worktodo.txt", ""},
             {"M31.ckp.tmp", "MM31 56 57 ..."},
             {"F40.ckp.tmp", ""},
             {"__worktodo__.tmp", "MMFactor=31,57,58\n"},
             {"M31.ckp", "kept"},
             {"notes.tmp", "kept"}});
  ASSERT_EQ(::mkdir(box.path("dir.ckp.tmp").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("notes.tmp", box.path("link.ckp.tmp").c_str()), 0);
  const e2e::Result r = box.run({}, options());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(box.list(), (std::vector<std::string>{"M31.ckp", "dir.ckp.tmp", "link.ckp.tmp", "notes.tmp",
                                                  "worktodo.txt", "zarn.ini", "zarn.lock"}));
  EXPECT_EQ(box.read("M31.ckp"), "kept");
}

}  // namespace
