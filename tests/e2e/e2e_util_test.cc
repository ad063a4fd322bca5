// The end-to-end helper itself: files in and out, arguments, environment, standard input,
// background processes with signals, time-outs, and the clean-up of its folder.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "e2e_util.h"

namespace {

// Puts /bin/sh in place of the default program, so a test can script the exact output, exit status
// and run time it expects.
e2e::RunOptions shell() {
  e2e::RunOptions opt;
  opt.program = "/bin/sh";
  return opt;
}

TEST(E2eUtil, FilesArgumentsEnvironmentAndStdin) {
  e2e::RunOptions opt = shell();
  opt.env = {{"ZARN_E2E_PROBE", "probe value"}};
  // The script's ${HOME-unset} prints "unset" only when HOME is absent; a HOME that was merely
  // emptied would print nothing.
  opt.unset = {"HOME"};
  opt.stdin_data = "from stdin\n";
  const e2e::RunAll r = e2e::run_zarn(
      {{"in.txt", "abc"}},
      {"-c", "cat in.txt > out.txt; echo \"$ZARN_E2E_PROBE:${HOME-unset}\"; cat; echo oops >&2; exit 3"}, opt);
  EXPECT_EQ(r.result.status, 3);
  EXPECT_EQ(r.result.signal, 0);
  EXPECT_EQ(r.result.out, "probe value:unset\nfrom stdin\n");
  EXPECT_EQ(r.result.err, "oops\n");
  // The two files are in.txt and out.txt.
  EXPECT_EQ(r.files_after.size(), 2u) << "the captured streams live outside the folder";
  EXPECT_EQ(r.files_after.at("out.txt"), "abc");
}

TEST(E2eUtil, BackgroundProcessTakesASignal) {
  e2e::Sandbox box;
  e2e::Proc p = box.start({"--timertest"});  // ten seconds unless stopped
  ASSERT_TRUE(p.wait_for_stdout("checking timer functions\n", 30)) << "output reaches the file line by line";
  p.kill(SIGTERM);
  const e2e::Result r = p.wait();
  EXPECT_EQ(r.signal, SIGTERM);
  // A child ended by a signal has no exit status, so status holds -1.
  EXPECT_EQ(r.status, -1);
  EXPECT_FALSE(r.timed_out);
}

TEST(E2eUtil, TimeOutKillsTheChildAndFolderIsRemoved) {
  // Declared outside the block because the path is still needed after box is destroyed.
  std::string dir;
  {
    e2e::Sandbox box;
    dir = box.dir();
    e2e::RunOptions opt = shell();
    opt.timeout_s = 0.3;
    // With exec, sleep takes over the shell's process, so killing that one process leaves no sleep
    // running behind it.
    const e2e::Result r = box.run({"-c", "echo started; exec sleep 30"}, opt);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.out, "started\n");
    EXPECT_TRUE(std::filesystem::exists(dir));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
