// zarn and the other users of its folder: a second zarn, leftovers of a killed run, stop
// signals from the first moment, a standard output whose reader goes away, lines appended while
// the work file is rewritten, and a work file that is a symbolic link. The pause seam holds the
// program at a chosen point, so every case is reproducible.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "control/exit_status.h"
#include "e2e_util.h"

extern char** environ;

namespace {

const char kIni[] = "GPUSieveSize=4\nCheckpointDelay=0\nStopAfterFactor=0\n";
// The test setting that ends a bit level after its first classes, for runs whose searching
// does not matter here.
const std::vector<std::string> kShort = {"-v", "88"};
const char kLocked[] = "ERROR: \"zarn.lock\" is locked: another zarn is running in this folder\n";

using e2e::has;

e2e::RunOptions options() {
  e2e::RunOptions opt;
  opt.unset = {"ZARN_DEVICE_SEAM", "ZARN_DISK_SEAM", "ZARN_PAUSE_SEAM", "ZARN_PAUSE_FILE"};
  opt.env = {{"ZARN_HOST_THREADS", "2"}};
  opt.timeout_s = 120;
  return opt;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool is_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A zarn that holds the folder (here held at start-up) makes a second one in the same folder
// end at once, naming the lock file and touching no other file; -h still works beside it.
// Killed, the first leaves no stale lock: the next start runs the queue.
TEST(Folder, SecondZarnIsRefusedAndAKilledOneLeavesNoLock) {
  e2e::Sandbox box;
  box.write({{"zarn.ini", kIni}, {"worktodo.txt", "MMFactor=31,56,57\n"}});
  const e2e::Pause pause(box);
  e2e::Proc first = box.start({}, pause.with(options(), "startup"));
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
  const e2e::Result third = box.run(kShort, options());
  EXPECT_EQ(third.status, 0) << third.out;
  EXPECT_FALSE(has(third.out, kLocked)) << third.out;
  EXPECT_TRUE(has(third.out, "got assignment: MM31")) << third.out;
  EXPECT_EQ(box.read("worktodo.txt"), "");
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
  EXPECT_EQ(box.list(),
            (std::vector<std::string>{"M31.ckp", "dir.ckp.tmp", "link.ckp.tmp", "notes.tmp",
                                      "worktodo.txt", "zarn.ini", "zarn.lock"}));
  EXPECT_EQ(box.read("M31.ckp"), "kept");
}

// A stop signal that comes while zarn is still starting (held right after the banner) ends the
// run in order: no class runs, the queue stays, status 0.
class EarlySignalTest : public ::testing::TestWithParam<int> {};
TEST_P(EarlySignalTest, EndsInOrder) {
  const int sig = GetParam();
  e2e::Sandbox box;
  box.write({{"zarn.ini", kIni}, {"worktodo.txt", "MMFactor=31,56,57\n"}});
  const e2e::Pause pause(box);
  e2e::Proc p = box.start({}, pause.with(options(), "startup"));
  ASSERT_TRUE(pause.reached()) << p.stdout_so_far();
  p.kill(sig);
  p.wait_for_stdout("received signal", 30);  // the handler has run (or the signal ended zarn)
  pause.release();
  const e2e::Result r = p.wait();
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(
      has(r.out, sig == SIGINT ? "received signal \"SIGINT\"\n" : "received signal \"SIGTERM\"\n"))
      << r.out;
  EXPECT_FALSE(has(r.out, "/4620 |")) << r.out;
  EXPECT_EQ(box.read("worktodo.txt"), "MMFactor=31,56,57\n");
  EXPECT_FALSE(box.exists("results.txt"));
}
INSTANTIATE_TEST_SUITE_P(Folder, EarlySignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT ? "sigint" : "sigterm");
                         });

/// zarn with its standard output into a pipe, as `zarn | tee log` runs it.
struct PipedZarn {
  pid_t pid = -1;
  int out = -1;  // the read end

  explicit PipedZarn(const e2e::Sandbox& box) {
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "ZARN_", 5) != 0) env_s.push_back(*e);
    env_s.push_back("ZARN_HOST_THREADS=2");
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = e2e::binary();
    char* argv[] = {program.data(), nullptr};
    const std::string dir = box.dir();
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      if (::dup2(fds[1], 1) < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 2) < 0 ||
          ::chdir(dir.c_str()) != 0)
        _exit(127);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execve(argv[0], argv, envp.data());
      _exit(127);
    }
    ::close(fds[1]);
    out = fds[0];
  }
  ~PipedZarn() {
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  /// Reads until text holds needle (true) or the pipe ends or 60 s pass.
  bool read_until(const std::string& needle, std::string* text) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[4096];
    while (!has(*text, needle) && std::chrono::steady_clock::now() < until) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) break;
      text->append(buf, static_cast<size_t>(n));
    }
    return has(*text, needle);
  }
  /// Waits for the end; the raw wait status, or -1 after 60 s.
  int wait() {
    for (int i = 0; i < 6000; ++i) {
      int st;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return st;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
};

// The reader of zarn's standard output goes away during a class (tee ended by ^C, which reaches
// zarn as well or not): zarn finishes the class, saves a checkpoint and ends with status 0,
// and the next start goes on from that checkpoint to the end of the bit level.
class ClosedOutputTest : public ::testing::TestWithParam<bool> {};
TEST_P(ClosedOutputTest, StopsAfterTheClassWithACheckpoint) {
  const bool then_sigint = GetParam();
  e2e::Sandbox box;
  box.write({{"zarn.ini", "GPUSieveSize=4\nCheckpointDelay=900\n"},
             {"worktodo.txt", "MMFactor=31,56,57\n"}});
  PipedZarn z(box);
  ASSERT_GT(z.pid, 0);
  std::string seen;
  ASSERT_TRUE(z.read_until("/4620 |", &seen)) << seen;
  ::close(z.out);
  z.out = -1;
  if (then_sigint) ::kill(z.pid, SIGINT);
  const int st = z.wait();
  ASSERT_NE(st, -1) << "zarn did not end";
  EXPECT_FALSE(WIFSIGNALED(st)) << "ended by signal " << WTERMSIG(st);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(box.read("worktodo.txt"), "MMFactor=31,56,57\n");
  ASSERT_TRUE(box.exists("M31.ckp"));

  const e2e::Result r = box.run(kShort, options());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "found a valid checkpoint file!\n")) << r.out;
  EXPECT_EQ(box.read("worktodo.txt"), "");
  EXPECT_TRUE(has(box.read("results.txt"), "(57-bit factors)")) << box.read("results.txt");
}
INSTANTIATE_TEST_SUITE_P(Folder, ClosedOutputTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "then_sigint" : "alone");
});

/// Appends text to the work file, as `echo ... >> worktodo.txt` does.
bool append(const e2e::Sandbox& box, const std::string& text) {
  const int fd = ::open(box.path("worktodo.txt").c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

struct AppendCase {
  const char* name;
  const char* worktodo;
  const char* after_rename;  // what zarn prints once the rewrite is in place
  const char* worktodo_after;
};
void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.name; }

// The stages after the rewrite are long enough for the kill to come first (the first stage of
// the raised bound's line holds a few k only, its second a whole bit level).
const char kAppended[] = "MMFactor=61,100,101 // appended while zarn ran\n";
const AppendCase kAppendCases[] = {
    {"raised_bound", "MMFactor=61,274877883788,549755813887\n",
     "Starting trial factoring of MM61 in k range: 274877906944",
     "MMFactor=61,100,549755813887\nMMFactor=61,100,101 // appended while zarn ran\n"},
    {"removed_line", "MMFactor=31,56,57\n", "got assignment: MM61",
     "MMFactor=61,100,101 // appended while zarn ran\n"},
};

// A line appended to the work file after zarn has copied it, but before the copy is put in
// place, is in the new work file.
class AppendTest : public ::testing::TestWithParam<AppendCase> {};
TEST_P(AppendTest, AppendedLineIsKept) {
  const AppendCase& c = GetParam();
  e2e::Sandbox box;
  box.write({{"zarn.ini", kIni}, {"worktodo.txt", c.worktodo}});
  const e2e::Pause pause(box);
  e2e::Proc p = box.start(kShort, pause.with(options(), "rewrite"));
  ASSERT_TRUE(pause.reached()) << p.stdout_so_far();
  ASSERT_TRUE(append(box, kAppended));
  pause.release();
  ASSERT_TRUE(p.wait_for_stdout(c.after_rename, 60)) << p.stdout_so_far();
  p.kill(SIGKILL);
  p.wait();
  EXPECT_EQ(box.read("worktodo.txt"), c.worktodo_after);
  EXPECT_FALSE(box.exists("__worktodo__.tmp"));
}
INSTANTIATE_TEST_SUITE_P(Folder, AppendTest, ::testing::ValuesIn(kAppendCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A work file that has changed again before every try of the rewrite is left as it is after a
// few tries, with a message; the finished bit level stays in it.
TEST(Folder, WorkFileThatKeepsChangingIsLeftAsItIs) {
  const char kGaveUp[] =
      "ERROR: clear_assignment() / modify_assignment(): \"worktodo.txt\" kept changing while it "
      "was rewritten\n";
  e2e::Sandbox box;
  box.write({{"zarn.ini", kIni}, {"worktodo.txt", "MMFactor=31,56,57\n"}});
  const e2e::Pause pause(box);
  e2e::Proc p = box.start(kShort, pause.with(options(), "rewrite:*"));
  std::string queue = "MMFactor=31,56,57\n";
  int tries = 0;
  while (tries < 50 && pause.reached(&p, kGaveUp)) {
    ++tries;
    const std::string line = "// edit " + std::to_string(tries) + "\n";
    ASSERT_TRUE(append(box, line));
    queue += line;
    pause.release();
  }
  const e2e::Result r = p.wait();
  EXPECT_EQ(r.signal, 0);
  EXPECT_TRUE(r.status == 0 || r.status == EXIT_REWRITE_FAILED) << r.status;
  EXPECT_TRUE(has(r.out, kGaveUp)) << r.out;
  EXPECT_GE(tries, 2);
  EXPECT_LE(tries, 10);
  EXPECT_EQ(box.read("worktodo.txt"), queue);
  EXPECT_FALSE(box.exists("__worktodo__.tmp"));
}

struct LinkCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;  // made in order: name, target
  const char* target;         // the file that holds the queue, from the work folder
  const char* target_folder;  // where the temporary file goes
  mode_t mode;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

const LinkCase kLinkCases[] = {
    {"regular_file", {}, "worktodo.txt", ".", 0600},
    {"link_in_the_folder", {{"worktodo.txt", "queue.txt"}}, "queue.txt", ".", 0640},
    {"link_to_another_folder",
     {{"worktodo.txt", "../elsewhere/queue.txt"}},
     "../elsewhere/queue.txt",
     "../elsewhere",
     0600},
    {"chain_of_links",
     {{"../elsewhere/hop", "queue.txt"}, {"worktodo.txt", "../elsewhere/hop"}},
     "../elsewhere/queue.txt",
     "../elsewhere",
     0664},
};

// The work file is rewritten where its links lead: the links stay links, the file they lead to
// gets the new queue and keeps its permissions, and the temporary file is made beside it.
class LinkTest : public ::testing::TestWithParam<LinkCase> {};
TEST_P(LinkTest, RewritesTheTargetAndKeepsLinksAndPermissions) {
  const LinkCase& c = GetParam();
  e2e::Sandbox box;
  ASSERT_EQ(::mkdir(box.path("../elsewhere").c_str(), 0755), 0);
  box.write({{"zarn.ini", kIni}, {c.target, "MMFactor=31,56,57\n// kept\n"}});
  ASSERT_EQ(::chmod(box.path(c.target).c_str(), c.mode), 0);
  for (const auto& [name, target] : c.links)
    ASSERT_EQ(::symlink(target.c_str(), box.path(name).c_str()), 0);

  const e2e::Pause pause(box);
  e2e::Proc p = box.start(kShort, pause.with(options(), "rewrite"));
  ASSERT_TRUE(pause.reached()) << p.stdout_so_far();
  EXPECT_TRUE(box.exists(std::string(c.target_folder) + "/__worktodo__.tmp"));
  if (std::string(c.target_folder) != ".") {
    EXPECT_FALSE(box.exists("__worktodo__.tmp"));
  }
  pause.release();
  const e2e::Result r = p.wait();
  EXPECT_EQ(r.status, 0) << r.out;

  EXPECT_EQ(box.read(c.target), "// kept\n");
  EXPECT_EQ(mode_of(box.path(c.target)), c.mode);
  for (const auto& [name, target] : c.links) {
    EXPECT_TRUE(is_link(box.path(name))) << name;
    char buf[256] = {};
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(
                                   0, ::readlink(box.path(name).c_str(), buf, sizeof buf - 1)))),
              target);
  }
  EXPECT_FALSE(box.exists("__worktodo__.tmp"));
  EXPECT_FALSE(box.exists("../elsewhere/__worktodo__.tmp"));
}
INSTANTIATE_TEST_SUITE_P(Folder, LinkTest, ::testing::ValuesIn(kLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
