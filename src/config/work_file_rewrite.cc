#include "config/work_file_rewrite.h"

#include <sys/stat.h>

#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "config/disk.h"
#include "config/work_file.h"

namespace {

const char* const TMP_FILE = "__worktodo__.tmp";
constexpr unsigned NO_LIMIT = UINT_MAX;
/// Rewrites tried while the work file keeps changing under them.
constexpr int REWRITE_ATTEMPTS = 8;

/// The line with its lower bound replaced by bit level b; the rest after the third number
/// (spaces, comment, line end) is taken from the raw line unchanged.
std::string rewritten_line(const assignment_line& line, const std::string& raw, size_t tail,
                           int b) {
  std::string s = line.form == 2 ? "FermatFactor=" : "MMFactor=";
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

/// The whole content of the file at path; false when it can't be opened or read.
bool read_whole(const std::string& path, std::string* content, struct stat* st) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  content->clear();
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content->append(buf, n);
  const bool ok = !std::ferror(f) && (!st || ::fstat(fileno(f), st) == 0);
  std::fclose(f);
  return ok;
}

/// Where the rewrite goes: the file the work file's links lead to, and the temporary file
/// beside it ("__worktodo__.tmp" in the working folder for a work file that is no link).
bool resolve(const char* workfile, std::string* target, std::string* tmp_path) {
  *target = workfile;
  *tmp_path = TMP_FILE;
  struct stat st;
  if (::lstat(workfile, &st) != 0 || !S_ISLNK(st.st_mode)) return true;
  char* real = ::realpath(workfile, nullptr);
  if (!real) return false;  // a link that leads nowhere
  *target = real;
  std::free(real);
  *tmp_path = target->substr(0, target->rfind('/') + 1) + TMP_FILE;
  return true;
}

/// One rewrite of the work file at path from its content now. REWRITE_CHANGED when the file
/// no longer holds what was read when the copy is to take its place.
int rewrite_once(const std::string& path, const std::string& tmp_path, int is_fermat,
                 uint32_t exponent, int bit_min, int bit_max, uint64_t k_min, uint64_t k_max,
                 int new_bit_min) {
  std::string content;
  struct stat info;
  if (!read_whole(path, &content, &info)) return REWRITE_CANT_OPEN;
  FILE* f = ::fmemopen(content.data(), content.size(), "r");
  if (!f) return REWRITE_CANT_OPEN;
  disk::Replacement tmp;  // discards the temporary file on every early return
  if (!tmp.create(tmp_path.c_str())) {
    std::fclose(f);
    return REWRITE_CANT_OPEN_TMP;
  }
  tmp.set_mode(info.st_mode & 07777);  // the copy keeps the work file's permissions
  const bool rewrite = bit_min < new_bit_min && new_bit_min < bit_max;
  const auto matches = [&](const assignment_line& l, bool check_k_min) {
    return (is_fermat ? l.form == 2 : l.form != 2) && l.exponent == exponent &&
           l.bit_min == bit_min && l.bit_max == bit_max && (k_max == 0 || l.k_max == k_max) &&
           (!check_k_min || k_min == 0 || l.k_min == k_min);
  };
  std::string raw;
  assignment_line line;
  size_t tail;

  // Keep limit: lines that are not valid assignments are kept above it. A removal drops the
  // ones between the last other valid assignment (or the first empty line) and the match.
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
      } else if (st == LINE_EMPTY && keep_limit == NO_LIMIT) {
        keep_limit = n + 1;
      }
    }
    if (std::ferror(f) || std::fseek(f, 0, SEEK_SET) != 0) {
      std::fclose(f);
      return REWRITE_CANT_OPEN;
    }
  }

  bool found = false;
  for (unsigned n = 1;; ++n) {
    const int st = parse_assignment_line(f, &raw, &line, &tail);
    if (st == LINE_EOF) break;
    if (st != LINE_OK) {
      if (found || n < keep_limit) tmp.write(raw);
    } else if (found || !matches(line, false)) {
      tmp.write(raw);
    } else {
      found = true;
      if (rewrite) tmp.write(rewritten_line(line, raw, tail, new_bit_min));
    }
  }
  const bool read_error = std::ferror(f) != 0;
  std::fclose(f);
  if (read_error) return REWRITE_CANT_OPEN;  // a partial copy must never replace the file
  if (!found) return REWRITE_NOT_FOUND;
  // Lines written to the work file since it was read (appended by the user, say) would be
  // lost by the rename: it goes ahead only while the file still holds exactly what was read.
  const auto unchanged = [&] {
    disk::seam_pause("rewrite");
    std::string now;
    return read_whole(path, &now, nullptr) && now == content;
  };
  disk::Step failed = disk::STEP_WRITE;
  if (!tmp.commit(path.c_str(), &failed, unchanged)) {
    if (failed == disk::STEP_CHECK) return REWRITE_CHANGED;
    return failed == disk::STEP_RENAME ? REWRITE_CANT_RENAME : REWRITE_CANT_OPEN_TMP;
  }
  return REWRITE_DONE;
}

}  // namespace

int modify_assignment(const char* workfile, int is_fermat, uint32_t exponent, int bit_min,
                      int bit_max, uint64_t k_min, uint64_t k_max, int new_bit_min) {
  std::string path, tmp_path;
  if (!resolve(workfile, &path, &tmp_path)) return REWRITE_CANT_OPEN;
  int code = REWRITE_CHANGED;
  for (int attempt = 0; attempt < REWRITE_ATTEMPTS && code == REWRITE_CHANGED; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    code = rewrite_once(path, tmp_path, is_fermat, exponent, bit_min, bit_max, k_min, k_max,
                        new_bit_min);
  }
  return code;
}

int clear_assignment(const char* workfile, int is_fermat, uint32_t exponent, int bit_min,
                     int bit_max, uint64_t k_min, uint64_t k_max) {
  return modify_assignment(workfile, is_fermat, exponent, bit_min, bit_max, k_min, k_max, 0);
}
