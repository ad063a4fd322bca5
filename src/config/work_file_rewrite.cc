#include "config/work_file_rewrite.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <string>

#include "config/disk.h"
#include "config/work_file.h"

namespace {

const char* const TMP_FILE = "__worktodo__.tmp";
constexpr unsigned NO_LIMIT = UINT_MAX;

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

}  // namespace

int modify_assignment(const char* workfile, int is_fermat, uint32_t exponent, int bit_min,
                      int bit_max, uint64_t k_min, uint64_t k_max, int new_bit_min) {
  FILE* f = std::fopen(workfile, "r");
  if (!f) return REWRITE_CANT_OPEN;
  disk::Replacement tmp;  // discards the temporary file on every early return
  if (!tmp.create(TMP_FILE)) {
    std::fclose(f);
    return REWRITE_CANT_OPEN_TMP;
  }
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
    if (std::ferror(f)) {
      std::fclose(f);
      return REWRITE_CANT_OPEN;
    }
    if (std::fseek(f, 0, SEEK_SET) != 0) {
      std::fclose(f);
      f = std::fopen(workfile, "r");
      if (!f) return REWRITE_CANT_OPEN;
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
  disk::seam_pause("rewrite");
  disk::Step failed = disk::STEP_WRITE;
  if (!tmp.commit(workfile, &failed))
    return failed == disk::STEP_RENAME ? REWRITE_CANT_RENAME : REWRITE_CANT_OPEN_TMP;
  return REWRITE_DONE;
}

int clear_assignment(const char* workfile, int is_fermat, uint32_t exponent, int bit_min,
                     int bit_max, uint64_t k_min, uint64_t k_max) {
  return modify_assignment(workfile, is_fermat, exponent, bit_min, bit_max, k_min, k_max, 0);
}
