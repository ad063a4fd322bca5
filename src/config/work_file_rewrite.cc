#include "config/work_file_rewrite.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/boinc_app.h"
#include "config/disk.h"
#include "config/work_file.h"

namespace {

const char* const TMP_FILE = "__worktodo__.tmp";
const std::string BOM = "\xEF\xBB\xBF";  // UTF-8 byte order mark; the reader skips it
constexpr unsigned NO_LIMIT = UINT_MAX;
/// Rewrites tried while the work file keeps changing under them.
constexpr int REWRITE_ATTEMPTS = 8;

/// The line with its lower bound replaced by bit level b; the rest after the third number
/// (spaces, comment, line end) is taken from the raw line unchanged.
std::string rewritten_line(const assignment_line& line, const std::string& raw, size_t tail,
                           int b) {
  std::string s = line.form == Form::FERMAT ? "FermatFactor=" : "MMFactor=";
  if (!line.assignment_id.empty()) s += line.assignment_id + ",";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%u,%u,", line.exponent, static_cast<unsigned>(b));
  s += buf;
  if (line.k_max != 0)
    std::snprintf(buf, sizeof buf, "%" PRIu64, line.k_max);
  else
    std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(line.bit_max));
  s += buf;
  s.append(raw, tail, std::string::npos);
  return s;
}

/// The whole content of the file at path. 0, or the errno of the failed step: *action says
/// which ("open" or "read").
int read_whole(const std::string& path, std::string* content, struct stat* st,
               const char** action) {
  *action = "open";
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return errno;
  *action = "read";
  content->clear();
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content->append(buf, n);
  int error = std::ferror(f) ? errno : 0;
  if (!error && st && ::fstat(fileno(f), st) != 0) error = errno;
  std::fclose(f);
  return error;
}

/// Where the rewrite goes: the file the work file's links lead to, and the temporary file
/// beside it ("__worktodo__.tmp" in the working folder for a work file that is no link).
/// 0, or the errno of a link that leads nowhere.
int resolve(const char* workfile, std::string* target, std::string* tmp_path) {
  // The BOINC build's name of the file first (the name itself elsewhere).
  const std::string named = boinc_app::file(workfile);
  *target = named;
  *tmp_path = named == workfile ? TMP_FILE : named.substr(0, named.rfind('/') + 1) + TMP_FILE;
  struct stat st;
  if (::lstat(named.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
  char* real = ::realpath(named.c_str(), nullptr);
  if (!real) return errno;
  *target = real;
  std::free(real);
  *tmp_path = target->substr(0, target->rfind('/') + 1) + TMP_FILE;
  return 0;
}

/// What a failed rewrite reports: its code, and in why the step, the file and the error.
int failed(RewriteFailure& why, int code, const char* action, const char* file, int error) {
  why.action = action;
  why.file = file;
  why.error = error;
  return code;
}

/// One rewrite of the work file (workfile as named, path where its links lead) from its
/// content now. REWRITE_CHANGED when the file no longer holds what was read when the copy is
/// to take its place.
int rewrite_once(const char* workfile, const std::string& path, const std::string& tmp_path,
                 const assignment_line& which, int new_bit_min, RewriteFailure& why,
                 std::vector<DroppedLine>& dropped) {
  dropped.clear();
  std::string content;
  struct stat info;
  const char* action;
  if (const int error = read_whole(path, &content, &info, &action))
    return failed(why, REWRITE_CANT_OPEN, action, workfile, error);
  FILE* f = ::fmemopen(content.data(), content.size(), "r");
  if (!f) return failed(why, REWRITE_CANT_OPEN, "read", workfile, errno);
  disk::Replacement tmp;  // discards the temporary file on every early return
  if (!tmp.create(tmp_path.c_str())) {
    std::fclose(f);
    return failed(why, REWRITE_CANT_OPEN_TMP, "open", TMP_FILE, tmp.error());
  }
  tmp.set_mode(info.st_mode & 07777);  // the copy keeps the work file's permissions
  const bool rewrite = which.bit_min < new_bit_min && new_bit_min < which.bit_max;
  const auto matches = [&](const assignment_line& l, bool check_k_min) {
    return l.form == which.form && l.exponent == which.exponent && l.bit_min == which.bit_min &&
           l.bit_max == which.bit_max && (which.k_max == 0 || l.k_max == which.k_max) &&
           (!check_k_min || which.k_min == 0 || l.k_min == which.k_min);
  };
  std::string raw;
  assignment_line line;
  size_t tail;

  // Keep limit: comment and empty lines are kept above it. A removal drops the ones between the
  // last other assignment line, valid or not (or the first empty line), and the match.
  const auto droppable = [](int st) { return st == LINE_EMPTY || st == LINE_COMMENT; };
  unsigned keep_limit = NO_LIMIT;
  if (!rewrite) {
    for (unsigned n = 1;; ++n) {
      const int st = parse_assignment_line(f, &raw, &line, &tail);
      if (st == LINE_EOF) break;
      if (st == LINE_OK) {
        if (matches(line, true)) {
          if (n < keep_limit) keep_limit = n;
          break;
        }
        keep_limit = n + 1;
      } else if (!droppable(st) || (st == LINE_EMPTY && keep_limit == NO_LIMIT)) {
        keep_limit = n + 1;  // a line that stays, or the first empty one
      }
    }
    if (std::ferror(f) || std::fseek(f, 0, SEEK_SET) != 0) {
      const int error = errno;
      std::fclose(f);
      return failed(why, REWRITE_CANT_OPEN, "read", workfile, error);
    }
  }

  bool found = false;
  for (unsigned n = 1;; ++n) {
    const int st = parse_assignment_line(f, &raw, &line, &tail);
    if (st == LINE_EOF) break;
    if (n == 1 && raw.compare(0, BOM.size(), BOM) == 0) {
      // The byte order mark stays at the start of the file, whatever becomes of the first line.
      tmp.write(BOM);
      raw.erase(0, BOM.size());
      if (st == LINE_OK) tail -= BOM.size();
    }
    if (st != LINE_OK) {
      if (found || n < keep_limit || !droppable(st)) {
        tmp.write(raw);
      } else {
        std::string text = raw;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        dropped.push_back({n, text});
      }
    } else if (found || !matches(line, false)) {
      tmp.write(raw);
    } else {
      found = true;
      if (rewrite) tmp.write(rewritten_line(line, raw, tail, new_bit_min));
    }
  }
  const bool read_error = std::ferror(f) != 0;
  const int read_errno = errno;
  std::fclose(f);
  // A partial copy must never replace the file.
  if (read_error) return failed(why, REWRITE_CANT_OPEN, "read", workfile, read_errno);
  if (!found) return REWRITE_NOT_FOUND;
  // Lines written to the work file since it was read (appended by the user, say) would be
  // lost by the rename: it goes ahead only while the file still holds exactly what was read.
  const auto unchanged = [&] {
    disk::seam_pause("rewrite");
    std::string now;
    const char* unused;
    return read_whole(path, &now, nullptr, &unused) == 0 && now == content;
  };
  disk::Step step = disk::STEP_WRITE;
  if (!tmp.commit(path.c_str(), &step, unchanged)) {
    switch (step) {
      case disk::STEP_CHECK: return REWRITE_CHANGED;
      case disk::STEP_RENAME:
        return failed(why, REWRITE_CANT_RENAME, "rename", TMP_FILE, tmp.error());
      case disk::STEP_SYNC: return failed(why, REWRITE_CANT_OPEN_TMP, "sync", TMP_FILE, tmp.error());
      case disk::STEP_OPEN: return failed(why, REWRITE_CANT_OPEN_TMP, "open", TMP_FILE, tmp.error());
      case disk::STEP_WRITE: break;
    }
    return failed(why, REWRITE_CANT_OPEN_TMP, "write", TMP_FILE, tmp.error());
  }
  return REWRITE_DONE;
}

}  // namespace

int modify_assignment(const char* workfile, const assignment_line& which, int new_bit_min,
                      RewriteFailure* failure, std::vector<DroppedLine>* dropped) {
  RewriteFailure unused;
  RewriteFailure& why = failure ? *failure : unused;
  std::vector<DroppedLine> unused_lines;
  std::vector<DroppedLine>& gone = dropped ? *dropped : unused_lines;
  std::string path, tmp_path;
  if (const int error = resolve(workfile, &path, &tmp_path))
    return failed(why, REWRITE_CANT_OPEN, "open", workfile, error);
  int code = REWRITE_CHANGED;
  for (int attempt = 0; attempt < REWRITE_ATTEMPTS && code == REWRITE_CHANGED; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    code = rewrite_once(workfile, path, tmp_path, which, new_bit_min, why, gone);
  }
  if (code != REWRITE_DONE) gone.clear();
  return code;
}

int clear_assignment(const char* workfile, const assignment_line& which) {
  return modify_assignment(workfile, which, 0);
}
