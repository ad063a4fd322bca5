// Test helpers: capture what code prints on standard output, in this process or in a forked
// child that may end the process; and a fresh temporary working folder per test.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace capture {

/// Reads everything from fd until end of file.
inline std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  ssize_t got;
  while ((got = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(got));
  return s;
}

/// Runs fn with standard output redirected to a temporary file and returns the text.
template <class F>
std::string stdout_of(F&& fn) {
  std::fflush(stdout);
  FILE* tmp = std::tmpfile();
  const int saved = ::dup(1);
  ::dup2(fileno(tmp), 1);
  fn();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::rewind(tmp);
  ::lseek(fileno(tmp), 0, SEEK_SET);
  std::string s = read_all(fileno(tmp));
  std::fclose(tmp);
  return s;
}

struct ChildResult {
  int exit_code;    // the child's exit status; -1 when it did not exit normally
  std::string out;  // everything it printed on standard output
};

/// Runs fn in a forked child with standard output captured. A child whose fn returns exits
/// with status 0; fn may end the process itself with exit().
template <class F>
ChildResult in_child(F&& fn) {
  std::fflush(stdout);
  int fds[2];
  if (::pipe(fds) != 0) return {-1, "pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    ::close(fds[1]);
    fn();
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildResult r{-1, read_all(fds[0])};
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

/// A fresh temporary folder that is the working directory for the object's life; the previous
/// working directory is restored and the folder removed with its files, also when a test fails.
class ScopedTempDir {
 public:
  ScopedTempDir() {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) old_ = cwd;
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zarn_test_XXXXXX";
    if (::mkdtemp(&tmpl[0])) {
      path_ = tmpl;
      if (::chdir(path_.c_str()) != 0) path_.clear();
    }
  }
  ~ScopedTempDir() {
    if (!old_.empty() && ::chdir(old_.c_str()) != 0) return;
    if (path_.empty()) return;
    std::error_code ec;  // folders too: some tests put a folder where a file is expected
    std::filesystem::remove_all(path_, ec);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string old_, path_;
};

/// The whole content of a file, or "<missing>" when it cannot be opened.
inline std::string file_text(const char* name) {
  FILE* f = std::fopen(name, "rb");
  if (!f) return "<missing>";
  std::string s;
  char buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, got);
  std::fclose(f);
  return s;
}

/// Writes text to a file, replacing it.
inline void write_file(const char* name, const std::string& text) {
  FILE* f = std::fopen(name, "wb");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

}  // namespace capture
