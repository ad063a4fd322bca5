/*
 * Changes process-wide state for the length of a test and puts it back afterwards: the working
 * directory, and what file descriptor 1 points at. Each class saves the old value in its
 * constructor and restores it in its destructor, so overlapping objects of one class must end in
 * reverse order of creation. Captured text travels through a temporary file, which text() loads
 * with read_file and then deletes.
 */
#include "config/capture_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace test_util {
namespace {

std::string temp_root() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

}  // namespace

ScopedTempDir::ScopedTempDir() {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) throw std::runtime_error("getcwd failed");
  old_cwd_ = cwd;
  std::string tmpl = temp_root() + "/zarn_test_XXXXXX";
  if (!mkdtemp(&tmpl[0])) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
}

ScopedTempDir::~ScopedTempDir() {
  if (chdir(old_cwd_.c_str()) != 0) std::perror("chdir");
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool write_file(const char* path, const std::string& bytes) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

std::string read_file(const char* path, bool* ok) {
  std::string s;
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    if (ok) *ok = false;
    return s;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  const bool good = !std::ferror(f);
  std::fclose(f);
  if (ok) *ok = good;
  return s;
}

bool file_exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

StdoutCapture::StdoutCapture() {
  std::string tmpl = temp_root() + "/zarn_stdout_XXXXXX";
  const int fd = mkstemp(&tmpl[0]);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  path_ = tmpl;
  // Text still buffered from before the capture must go to the old target; left in the buffer, it
  // would land in the temporary file.
  std::fflush(stdout);
  saved_fd_ = dup(1);
  dup2(fd, 1);
  close(fd);
}

StdoutCapture::~StdoutCapture() { text(); }

std::string StdoutCapture::text() {
  if (saved_fd_ >= 0) {
    std::fflush(stdout);
    dup2(saved_fd_, 1);
    close(saved_fd_);
    // Marks the capture as ended, so a second text() or the destructor just returns the stored
    // text_.
    saved_fd_ = -1;
    text_ = read_file(path_.c_str());
    std::remove(path_.c_str());
  }
  return text_;
}

}  // namespace test_util
