// Helpers for tests that run the real zarn binary, or code that prints, in a temporary folder.
//
//   e2e::Sandbox box;                                   // fresh folder, removed at scope exit
//   box.write("zarn.ini", "GPUSieveSize=4\n");
//   e2e::RunOptions opt;
//   opt.env = {{"ZARN_HOST_THREADS", "2"}};
//   e2e::Result r = box.run({"-v", "2"}, opt);
//   EXPECT_EQ(r.status, 0); EXPECT_EQ(box.read("results.txt"), "...");
//
//   e2e::Proc p = box.start({});                        // in the background
//   p.wait_for_stdout("class", 30); p.kill(SIGINT); e2e::Result r2 = p.wait();
//
// The child inherits the test's environment plus RunOptions::env, with RunOptions::unset
// removed; its working folder is the sandbox's folder; stdout and stderr go to files beside
// (not inside) that folder, so they never show up among the program's own files.
#pragma once

#include <unistd.h>

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

/// The zarn binary under test.
const char* binary();
/// The source tree (for fixtures).
const char* source_dir();

struct RunOptions {
  std::vector<std::pair<std::string, std::string>> env;  // set in the child
  std::vector<std::string> unset;                        // removed from the child's environment
  std::string stdin_data;                                // the child's standard input
  double timeout_s = 120;                                // then the child is killed (SIGKILL)
  std::string program;                                   // default: binary()
};

struct Result {
  std::string out;        // standard output
  std::string err;        // standard error
  int status = -1;        // exit status, -1 when ended by a signal
  int signal = 0;         // the signal that ended the child, else 0
  bool timed_out = false;
};

/// A child process started by Sandbox::start. Killed and reaped when destroyed unwaited.
class Proc {
 public:
  Proc() = default;
  Proc(Proc&& o) noexcept;
  Proc& operator=(Proc&& o) noexcept;
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  ~Proc();

  pid_t pid() const { return pid_; }
  /// Sends sig to the child (no effect once it has been reaped).
  void kill(int sig);
  /// Standard output written so far.
  std::string stdout_so_far() const;
  /// Waits until standard output contains needle or the child ends or timeout_s passes;
  /// true when found.
  bool wait_for_stdout(const std::string& needle, double timeout_s);
  /// Waits for the end (killing the child after RunOptions::timeout_s) and returns its result.
  Result wait();

 private:
  friend class Sandbox;
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
  double timeout_s_ = 0;
  bool reaped_ = false;
  Result result_;
};

/// A fresh temporary folder, removed with everything in it when the Sandbox goes.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  /// The folder the program runs in.
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;
  void write(const std::map<std::string, std::string>& files) const;
  /// The file's content; "" when it is missing.
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  /// Names of the entries of the folder, sorted.
  std::vector<std::string> list() const;

  /// Starts the program with args (argv[0] is the program path) in dir().
  Proc start(const std::vector<std::string>& args, const RunOptions& opt = {}) const;
  /// start() and wait().
  Result run(const std::vector<std::string>& args, const RunOptions& opt = {}) const;

 private:
  std::string root_;  // holds dir_ and the captured streams
  std::string dir_;
  mutable int runs_ = 0;
};

/// One-shot: a fresh sandbox with files, run with args; files_after holds every regular file
/// of the folder after the run.
struct RunAll {
  Result result;
  std::map<std::string, std::string> files_after;
};
RunAll run_zarn(const std::map<std::string, std::string>& files, const std::vector<std::string>& args,
                const RunOptions& opt = {});

/// Options of a run over whole bit levels: no test seam taken from the test's environment, two
/// workers, five minutes.
inline RunOptions whole_run_options() {
  RunOptions opt;
  opt.unset = {"ZARN_DEVICE_SEAM", "ZARN_DISK_SEAM"};
  opt.env = {{"ZARN_HOST_THREADS", "2"}};
  opt.timeout_s = 300;
  return opt;
}

/// Occurrences of needle in text (overlapping ones counted).
inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

/// Why a case that writes to /dev/full (a disk that is full) can't run for this user, or "" when
/// it can: the device is often writable by root alone.
inline std::string dev_full_unwritable() {
  if (::access("/dev/full", W_OK) == 0) return "";
  return "/dev/full is not writable for this user (uid " + std::to_string(::getuid()) +
         "): the full-disk case needs it";
}

inline bool has(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

/// Holds zarn at a point of the pause seam (ZARN_PAUSE_SEAM, ZARN_PAUSE_FILE): the program
/// creates a file beside the sandbox's folder there and waits until the test removes it.
class Pause {
 public:
  explicit Pause(const Sandbox& box) : file_(box.path("../paused")) {}
  /// base with the seam set to point ("startup", "results:2", "rewrite:*", ...).
  RunOptions with(RunOptions base, const std::string& point) const;
  /// True once the program waits at the point (within 30 s); false when p has printed
  /// give_up first.
  bool reached(Proc* p = nullptr, const std::string& give_up = "") const;
  /// Lets the program go on (or, killed, leaves no file behind).
  void release() const;

 private:
  std::string file_;
};

/// Runs f with the process's standard output (file descriptor 1, printf included) captured.
std::string capture_stdout(const std::function<void()>& f);

/// Changes the working folder for its lifetime.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string old_;
};

}  // namespace e2e
