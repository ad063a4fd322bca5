// The disk as the program's files reach it. Every file that holds work (the work file,
// checkpoints) is replaced through replace_file: the new content goes to a temporary file in
// the same folder, which is flushed to disk and then renamed over the old file in one step, so a
// crash or a full disk leaves either the old or the new version, never a damaged or missing one.
//
// Test seam: the environment variable ZARN_DISK_SEAM, a comma-separated list of
// open, write, sync, rename (each optionally CALL:K, the K-th such call fails; default the
// first), makes the chosen step fail as a full disk would (errno ENOSPC).
//
// Pause seam: ZARN_PAUSE_SEAM names a point of the program and ZARN_PAUSE_FILE a path:
//   startup   after the start-up, before the first assignment;
//   commit    a replacing file written and synced, not yet renamed over the old one;
//   rewrite   the work file's last check before that rename;
//   results   a line of the results file synced;
//   class     a class done and its line printed, after its checkpoint test.
// POINT:K names its K-th pass (default the first), POINT:* every pass. At that pass the program
// creates the file and waits until it is removed (at most two minutes), so that a test acts at
// a chosen moment: it signals or kills the process, starts another one, or edits the work file.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

namespace disk {

enum Step {
  STEP_OPEN,
  STEP_WRITE,
  STEP_SYNC,
  STEP_RENAME,
  STEP_CHECK  // commit's last check before the rename said no (no seam for it)
};

/// True when the test seam makes this step fail now (counts the call); errno is then ENOSPC.
bool seam_fails(Step step);

/// Waits at the named point while the pause seam asks for it (counts the pass).
void seam_pause(const char* point);

/// A file being written in place of another: create() opens tmp_path for writing,
/// commit() flushes it to disk and renames it over final_path.
class Replacement {
 public:
  Replacement() = default;
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  /// Opens tmp_path for writing, replacing any old temporary file. False on failure.
  bool create(const char* tmp_path);
  /// Appends bytes. False once any write has failed (later writes are skipped).
  bool write(const void* data, size_t bytes);
  bool write(const std::string& s) { return write(s.data(), s.size()); }
  /// Gives the temporary file these permission bits (those of the file it replaces).
  void set_mode(unsigned mode);
  /// Closes and discards the temporary file.
  void abandon();
  /// Flushes, syncs and closes the temporary file, then renames it over final_path. When
  /// given, still_current is asked just before the rename; false stops there (STEP_CHECK).
  /// On failure the temporary file is removed and final_path is untouched. Returns the failed
  /// step through *failed (when given) and false.
  bool commit(const char* final_path, Step* failed = nullptr,
              const std::function<bool()>& still_current = nullptr);
  /// The errno of the step that failed (in create, write or commit), 0 when none did.
  int error() const { return error_; }

 private:
  /// Keeps errno as the failed step's error; returns false.
  bool note_error();

  FILE* f_ = nullptr;
  std::string tmp_path_;
  bool write_failed_ = false;
  int error_ = 0;
};

/// Appends text to the file open for appending at fd, syncs it and closes fd. The text counts as
/// written only once it is synced (a full disk or a file-size limit may show only then); when
/// it is not, whatever part of it reached a regular file is cut off again, so that the file
/// never ends in half a line. A file that cannot be synced (a device such as /dev/null) has
/// taken the text as it can. False on any failure.
bool append_synced(int fd, const std::string& text);

/// Replaces path with content through tmp_path as above. False on failure, path untouched.
bool replace_file(const char* path, const char* tmp_path, const std::string& content,
                  Step* failed = nullptr);

}  // namespace disk
