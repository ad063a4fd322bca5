// Helpers for the configuration tests: a temporary working folder per test, whole-file reads
// and writes, and a capture of what the code under test prints to standard output.
#pragma once

#include <string>

namespace test_util {

/// Makes a fresh folder under $TMPDIR (or /tmp) and makes it the working directory; the
/// destructor goes back and removes the folder with everything in it.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_cwd_;
};

/// Writes bytes to path (binary, any bytes). False on failure.
bool write_file(const char* path, const std::string& bytes);
/// The bytes of path; *ok (when given) tells whether it could be read.
std::string read_file(const char* path, bool* ok = nullptr);
bool file_exists(const char* path);

/// Sends standard output (file descriptor 1 and stdout) to a temporary file until text() is
/// called or the object goes away.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  /// Ends the capture and returns everything printed meanwhile.
  std::string text();

 private:
  int saved_fd_ = -1;
  std::string path_;
  std::string text_;
};

}  // namespace test_util
