/*
 * Replaces files through a temporary one: a Replacement is created, written to and committed, and
 * commit syncs the data before renaming it over the target. The first write error is remembered,
 * so a caller may check commit alone. Hooks driven by environment variables can fail a step or
 * hold the program at a named point. append_synced is a separate path for files that grow.
 */
#include "config/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "common/fault_seam.h"

namespace disk {
namespace {

constexpr const char* STEP_NAMES[4] = {"open", "write", "sync", "rename"};

// Built on the first call, so ZARN_DISK_SEAM is read once and the call counts last as long as the
// process.
fault_seam::Failures<4>& seam() {
  static fault_seam::Failures<4> s = [] {
    fault_seam::Failures<4> r(STEP_NAMES);
    if (const char* env = std::getenv("ZARN_DISK_SEAM"))
      fault_seam::for_each_item(env, [&r](const std::string& item) { r.add(item); });
    return r;
  }();
  return s;
}

/// Syncs the folder that holds path, so that a rename survives a power cut.
void sync_folder(const char* path) {
  std::string dir(path);
  const size_t slash = dir.rfind('/');
  // "a/b.txt" gives "a", "/b.txt" gives "/", and a bare name gives the working directory.
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

bool seam_fails(Step step) {
  if (!seam().fails(step)) return false;
  // Set last, because note_error() copies errno right after the step fails.
  errno = ENOSPC;
  return true;
}

void seam_pause(const char* point) {
  const char* env = std::getenv("ZARN_PAUSE_SEAM");
  const char* file = std::getenv("ZARN_PAUSE_FILE");
  if (!env || !file) return;
  static std::map<std::string, long> passes;
  // Each point has its own count: with "commit:2" the first commit passes and the second waits.
  const long pass = ++passes[point];
  const fault_seam::Item at = fault_seam::item(env);  // POINT[:K], or POINT:* for every pass
  if (at.name != point || (at.count != "*" && pass != at.number())) return;
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::close(fd);
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (::access(file, F_OK) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Replacement::~Replacement() { abandon(); }

bool Replacement::note_error() {
  error_ = errno;
  return false;
}

bool Replacement::create(const char* tmp_path) {
  // Must come before tmp_path_ changes, since abandon() removes the unfinished file under its old
  // name.
  abandon();
  tmp_path_ = tmp_path;
  write_failed_ = false;
  error_ = 0;
  if (!seam_fails(STEP_OPEN)) f_ = std::fopen(tmp_path, "wb");
  return f_ != nullptr || note_error();
}

bool Replacement::write(const void* data, size_t bytes) {
  if (!f_ || write_failed_) return false;
  if (bytes == 0) return true;
  if (seam_fails(STEP_WRITE) || std::fwrite(data, 1, bytes, f_) != bytes) {
    write_failed_ = true;
    note_error();
  }
  return !write_failed_;
}

void Replacement::set_mode(unsigned mode) {
  if (f_) ::fchmod(fileno(f_), static_cast<mode_t>(mode));
}

void Replacement::abandon() {
  // After commit() f_ is null, so the destructor then removes nothing.
  if (f_) {
    std::fclose(f_);
    f_ = nullptr;
    std::remove(tmp_path_.c_str());
  }
}

bool Replacement::commit(const char* final_path, Step* failed,
                         const std::function<bool()>& still_current) {
  if (!f_) {
    if (failed) *failed = STEP_OPEN;
    return false;
  }
  // A failed step leaves its errno in error_.
  Step step = STEP_WRITE;
  bool ok = !write_failed_;
  // fsync sees only what has left the stdio buffer, so the flush has to come first.
  if (ok && std::fflush(f_) != 0) ok = note_error();
  if (ok) {
    step = STEP_SYNC;
    if (seam_fails(STEP_SYNC) || ::fsync(fileno(f_)) != 0) ok = note_error();
  }
  // Closes even after a failure, to release the handle; a close error counts only when no earlier
  // step failed.
  if (std::fclose(f_) != 0 && ok) {
    step = STEP_WRITE;
    ok = note_error();
  }
  f_ = nullptr;
  if (ok) seam_pause("commit");  // the new content complete in the temporary file, not renamed
  if (ok && still_current) {
    // A refusal here is no system error, so error_ stays 0.
    step = STEP_CHECK;
    ok = still_current();
  }
  if (ok) {
    step = STEP_RENAME;
    if (seam_fails(STEP_RENAME) || std::rename(tmp_path_.c_str(), final_path) != 0) ok = note_error();
  }
  if (!ok) {
    std::remove(tmp_path_.c_str());
    if (failed) *failed = step;
    return false;
  }
  sync_folder(final_path);
  return true;
}

bool append_synced(int fd, const std::string& text) {
  struct stat st;
  // st_size, taken before the first write, is the length a failed append is cut back to.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  bool written = true;
  for (size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted call wrote nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else done += static_cast<size_t>(n);
  }
  if (written && ::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) written = false;
  if (!written && regular && ::ftruncate(fd, st.st_size) != 0) {
    // Part of the text stays in the file; the caller's warning tells the user all the same.
  }
  if (::close(fd) != 0) written = false;
  return written;
}

bool replace_file(const char* path, const char* tmp_path, const std::string& content, Step* failed) {
  Replacement r;
  if (!r.create(tmp_path)) {
    if (failed) *failed = STEP_OPEN;
    return false;
  }
  // The result can be dropped: after a failed write commit() removes the temporary file and
  // reports STEP_WRITE.
  r.write(content);
  return r.commit(path, failed);
}

}  // namespace disk
