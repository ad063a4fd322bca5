/*
 * Runs a program as a child process in a throwaway folder and collects its exit status and output
 * through files. A Sandbox owns the folder; its start() writes the input file, forks and hands
 * back a Proc, which polls the child and reads the captured streams. Once waitpid has collected
 * the child, reaped_ stops further signals and waits on that pid. The remaining helpers capture
 * the test's own standard output, switch its working folder, and detect a paused child by a marker
 * file.
 */
#include "e2e_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives "", so output can be polled before the child has created its
// file.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/// The child's environment: ours, minus unset, with env set. CUDA_VISIBLE_DEVICES is never
/// passed on (a test that wants it sets it): it changes what "-d" means.
std::vector<std::string> child_environment(const RunOptions& opt) {
  // The order decides conflicts: a name in both unset and env ends up set, and the last of several
  // env entries for a name wins.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    // Splits at the first '=', so "A=b=c" gives A the value "b=c"; entries without '=' are
    // dropped.
    const char* eq = std::strchr(*e, '=');
    if (eq) vars[std::string(static_cast<const char*>(*e), eq)] = eq + 1;
  }
  vars.erase("CUDA_VISIBLE_DEVICES");
  for (const auto& name : opt.unset) vars.erase(name);
  for (const auto& [name, value] : opt.env) vars[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

const char* binary() { return ZARN_BINARY; }
const char* source_dir() { return ZARN_SOURCE_DIR; }

// ---- Proc

Proc::Proc(Proc&& o) noexcept { *this = std::move(o); }

Proc& Proc::operator=(Proc&& o) noexcept {
  if (this != &o) {
    // The child held so far must be killed and reaped before pid_ is overwritten, or nothing would
    // be left to end it.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = o.pid_;
    out_path_ = std::move(o.out_path_);
    err_path_ = std::move(o.err_path_);
    timeout_s_ = o.timeout_s_;
    reaped_ = o.reaped_;
    result_ = std::move(o.result_);
    // Disarms the source, so its destructor doesn't kill the child that now belongs here.
    o.pid_ = -1;
    o.reaped_ = true;
  }
  return *this;
}

Proc::~Proc() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Proc::kill(int sig) {
  // After reaping, the system may give the pid to an unrelated process, so it must not be
  // signalled.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::string Proc::stdout_so_far() const { return slurp(out_path_); }

// Running out of time here leaves the child running, unlike in wait(). If the child ends first,
// its status is stored so that a later wait() skips polling and only reads the files.
bool Proc::wait_for_stdout(const std::string& needle, double timeout_s) {
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    if (stdout_so_far().find(needle) != std::string::npos) return true;
    if (reaped_ || seconds_since(t0) > timeout_s) return false;
    int st;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      result_.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
      // Looks once more, because the child may have printed needle between the last read and its
      // end.
      return stdout_so_far().find(needle) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result Proc::wait() {
  const auto t0 = std::chrono::steady_clock::now();
  while (!reaped_ && pid_ > 0) {
    int st;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      result_.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
      break;
    }
    // On a waitpid error the loop stops, and status and signal keep their earlier values.
    if (r < 0) break;
    if (seconds_since(t0) > timeout_s_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      reaped_ = true;
      result_.timed_out = true;
      result_.status = -1;
      result_.signal = SIGKILL;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  result_.out = slurp(out_path_);
  result_.err = slurp(err_path_);
  return result_;
}

// ---- Sandbox

Sandbox::Sandbox() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zarn_test_XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  root_ = buf.data();
  dir_ = root_ + "/work";
  fs::create_directory(dir_);
}

Sandbox::~Sandbox() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void Sandbox::write(const std::string& name, const std::string& content) const { spit(path(name), content); }

void Sandbox::write(const std::map<std::string, std::string>& files) const {
  for (const auto& [name, content] : files) write(name, content);
}

std::string Sandbox::read(const std::string& name) const { return slurp(path(name)); }

bool Sandbox::exists(const std::string& name) const {
  std::error_code ec;
  return fs::exists(path(name), ec);
}

std::vector<std::string> Sandbox::list() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

Proc Sandbox::start(const std::vector<std::string>& args, const RunOptions& opt) const {
  // Numbering gives each run its own stream files, so several children of one sandbox don't
  // overwrite each other's output.
  const int n = ++runs_;
  Proc p;
  p.out_path_ = root_ + "/stdout." + std::to_string(n);
  p.err_path_ = root_ + "/stderr." + std::to_string(n);
  const std::string in_path = root_ + "/stdin." + std::to_string(n);
  spit(in_path, opt.stdin_data);
  p.timeout_s_ = opt.timeout_s;

  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  const std::string program = opt.program.empty() ? binary() : opt.program;
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, which must not grow from here on, since growth could move
  // the strings.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_environment(opt);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = open(in_path.c_str(), O_RDONLY);
    const int out = open(p.out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(p.err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failure in this setup or in execve shows up in the parent as exit status 127.
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(dir_.c_str()) != 0)
      _exit(127);
    close(in);
    close(out);
    close(err);
    // execve does not search PATH, and after chdir a relative program path is resolved against the
    // sandbox's folder.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  p.pid_ = pid;
  return p;
}

Result Sandbox::run(const std::vector<std::string>& args, const RunOptions& opt) const {
  Proc p = start(args, opt);
  return p.wait();
}

RunAll run_zarn(const std::map<std::string, std::string>& files, const std::vector<std::string>& args,
                const RunOptions& opt) {
  Sandbox box;
  box.write(files);
  RunAll all;
  all.result = box.run(args, opt);
  // Must run before box is destroyed. Input files still present are included; subfolders are not
  // entered.
  for (const auto& entry : fs::directory_iterator(box.dir()))
    if (entry.is_regular_file()) all.files_after[entry.path().filename().string()] = slurp(entry.path().string());
  return all;
}

// ---- capture_stdout, ScopedChdir

std::string capture_stdout(const std::function<void()>& f) {
  // Text already buffered goes to the real output, not into the capture.
  std::fflush(stdout);
  FILE* tmp = std::tmpfile();
  if (!tmp) throw std::runtime_error("tmpfile failed");
  const int saved = dup(1);
  dup2(fileno(tmp), 1);
  // Restores descriptor 1 even when f throws. The flush comes first, while descriptor 1 still
  // leads to tmp, so buffered text lands in the capture.
  struct Restore {
    int saved;
    ~Restore() {
      std::fflush(stdout);
      dup2(saved, 1);
      close(saved);
    }
  };
  {
    Restore restore{saved};
    f();
  }
  std::string out;
  // Descriptor 1 shared its file offset with tmp, so the position is now at the end of the
  // captured text.
  std::rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

ScopedChdir::ScopedChdir(const std::string& dir) {
  old_ = fs::current_path().string();
  fs::current_path(dir);
}

ScopedChdir::~ScopedChdir() {
  std::error_code ec;
  fs::current_path(old_, ec);
}

RunOptions Pause::with(RunOptions base, const std::string& point) const {
  // Appended last, so these override entries of the same names already in base.
  base.env.push_back({"ZARN_PAUSE_SEAM", point});
  base.env.push_back({"ZARN_PAUSE_FILE", file_});
  return base;
}

bool Pause::reached(Proc* p, const std::string& give_up) const {
  // 15000 rounds of 2 ms make at least 30 s. When p is given, give_up must not be empty, since an
  // empty string is found in any text.
  for (int i = 0; i < 15000; ++i) {
    if (::access(file_.c_str(), F_OK) == 0) return true;
    if (p && has(p->stdout_so_far(), give_up)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void Pause::release() const { ::unlink(file_.c_str()); }

}  // namespace e2e
