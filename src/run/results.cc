#include "run/results.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "bignum/bignum.h"
#include "bignum/verify.h"
#include "common/boinc_app.h"
#include "common/result_buffer.h"
#include "common/run_state.h"
#include "common/version.h"
#include "config/disk.h"
#include "run/k_range.h"
#include "run/results_json.h"

namespace {

/// "UID: <user>/<computer>, " when both are set, else empty.
std::string user_prefix(const RunState& rs) {
  if (rs.settings.v5_user_id[0] == '\0' || rs.settings.computer_id[0] == '\0') return "";
  return std::string("UID: ") + rs.settings.v5_user_id + "/" + rs.settings.computer_id + ", ";
}

/// The results file opened for one line, and the time stamp line waiting to be written with it.
struct ResultsFile {
  int fd = -1;
  std::string text;
};

/// Opens the results file for appending, with the time stamp line when asked to.
ResultsFile open_results(const RunState& rs, bool time_stamp) {
  ResultsFile r;
  r.fd = ::open(boinc_app::file(rs.settings.resultsfile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (r.fd < 0) return r;
  if (time_stamp) {
    const std::time_t now = std::time(nullptr);
    char text[64];
    if (ctime_r(&now, text)) {
      text[24] = '\0';  // "Www Mmm dd hh:mm:ss yyyy" without the line end
      r.text = std::string("[") + text + "]\n";
    }
  }
  return r;
}

/// Writes the line (when the file is open) and closes the file; otherwise warns. The line counts
/// as written only once it is synced to the file (disk::append_synced: a line that did not get
/// there whole is cut off again); when it is not, rs.control.results_lost is set: the stage must not
/// count as done.
bool finish_results(RunState& rs, ResultsFile& r, const std::string& line) {
  if (r.fd < 0) {
    std::printf("WARNING: can't write to \"%s\", the line above is not in it\n", rs.settings.resultsfile);
    rs.control.results_lost = true;
    return false;
  }
  const bool written = disk::append_synced(r.fd, r.text + line);
  r.fd = -1;
  if (!written) {
    std::printf("WARNING: can't write to \"%s\", the line above is not in it\n", rs.settings.resultsfile);
    rs.control.results_lost = true;
  } else {
    disk::seam_pause("results");
  }
  return written;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace

std::string k_range_text(uint64_t k_lo, uint64_t k_hi) {
  static const struct {
    uint64_t unit;
    char suffix;
  } UNITS[] = {{1000000000000000ull, 'P'}, {1000000000000ull, 'T'}, {1000000000ull, 'G'}, {1000000ull, 'M'}};
  for (const auto& u : UNITS)
    if (k_lo % u.unit == 0 && k_hi % u.unit == 0)
      return format("k range: %" PRIu64 "%c to %" PRIu64 "%c", k_lo / u.unit, u.suffix, k_hi / u.unit,
                    u.suffix);
  return format("k range: %" PRIu64 " to %" PRIu64, k_lo, k_hi);
}

int results_unwritable(const RunState& rs) {
  const std::string path = boinc_app::file(rs.settings.resultsfile);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    return ::access(path.c_str(), W_OK) == 0 ? 0 : errno;
  }
  if (errno != ENOENT) return errno;
  // To be made: the folder it goes into must take a new file.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return ::access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

bool print_factor(RunState& rs, int i, const char* text) {
  const std::string prefix = user_prefix(rs);
  const int kept = static_cast<int>(factoring::RES_MAX_FACTORS);
  if (i >= kept) {
    if (i == kept) return true;
    ResultsFile f = open_results(rs, false);
    std::printf("%s: %d additional factors not shown\n", rs.work.assignment_name, i - kept);
    return finish_results(
        rs, f, format("%s%s: %d additional factors not shown\n", prefix.c_str(), rs.work.assignment_name, i - kept));
  }
  const std::string name =
      rs.work.form == Form::FERMAT ? fermat_name(rs, i) : std::string(rs.work.assignment_name);
  ResultsFile f = open_results(rs, rs.settings.time_stamp_in_results == 1 && i == 0);
  if (rs.settings.print_mode == 1 && i == 0) std::printf("\n");  // the progress line ended with "\r"
  std::printf("%s has a factor: %s\n", name.c_str(), text);
  json_factor(rs, name, text);
  const char* marker = rs.settings.stop_after_factor == 2 && rs.progress.class_counter < ZARN_NEEDED_CLASSES ? "*" : "";
  return finish_results(rs, f,
                        format("%s%s has a factor: %s [TF:%d:%d%s:zarn %s %s]\n", prefix.c_str(),
                               name.c_str(), text, rs.stage.key.bit_min, rs.stage.key.bit_max,
                               marker, ZARN_VERSION, rs.stage.kernel_name));
}

bool print_result_line(RunState& rs, int factors) {
  const std::string prefix = user_prefix(rs);
  const StageKey& key = rs.stage.key;
  const std::string range =
      k_range_text(key.k_min, key.k_max) + format(" (%d-bit factors)", key.bit_max);
  ResultsFile f = open_results(rs, rs.settings.time_stamp_in_results == 1);
  std::string line;
  if (factors == 0)
    line = format("no factor for %s in %s [zarn %s %s]", rs.work.assignment_name, range.c_str(), ZARN_VERSION,
                  rs.stage.kernel_name);
  else
    line = format("found %d factor%s for %s in %s%s [zarn %s %s]", factors, factors > 1 ? "s" : "",
                  rs.work.assignment_name, range.c_str(),
                  rs.progress.class_counter < ZARN_NEEDED_CLASSES ? " (partially tested)" : "", ZARN_VERSION,
                  rs.stage.kernel_name);
  std::printf("%s\n", line.c_str());
  return finish_results(rs, f, prefix + line + "\n");
}

int fermat_index(RunState& rs, int i) {
  int m = static_cast<int>(rs.work.exponent) - 2;
  if (m <= 5) return m;
  bignum q, x;
  bignum_from_words_msb_first(q, rs.dev.h_RES + factoring::res_factor(static_cast<unsigned>(i)));
  for (;;) {
    verify_value(q, m, x);
    if (!(x[0] == 1 && x[1] == 1)) return m;  // 2^(2^m) mod q is not 1
    --m;
    if (m <= 5) return m;
  }
}

namespace {

bool bignum_is_zero(const uint32_t* x) {
  for (uint32_t j = 1; j <= x[0]; ++j)
    if (x[j]) return false;
  return true;
}

/// x = (x + 1) mod q, for x < q.
void add_one_mod(uint32_t* x, const uint32_t* q) {
  uint32_t j = 1;
  for (; j <= x[0]; ++j)
    if (++x[j] != 0) break;
  if (j > x[0]) x[++x[0]] = 1;
  bignum_normalise(x);
  if (bignum_eq(x, q)) bignum_set_word(x, 0);
}

/// g = gcd(a, b), Euclid's way.
void gcd(const uint32_t* a, const uint32_t* b, uint32_t* g) {
  bignum x, y, r;
  bignum_copy(a, x);
  bignum_copy(b, y);
  while (!bignum_is_zero(y)) {
    bignum_reduce(x, y, r);
    bignum_copy(y, x);
    bignum_copy(r, y);
  }
  bignum_copy(x, g);
}

}  // namespace

std::string fermat_name(RunState& rs, int i) {
  const int n = static_cast<int>(rs.work.exponent);
  bignum q, x, f, g, product, one;
  bignum_from_words_msb_first(q, rs.dev.h_RES + factoring::res_factor(static_cast<unsigned>(i)));
  bignum_set_word(one, 1);
  bignum_set_word(product, 1);
  bignum_set_word(x, 2);
  bignum_reduce(x, q, x);
  std::string name;
  for (int m = 0; m <= n - 2; ++m) {  // x = 2^(2^m) mod q
    bignum_copy(x, f);
    add_one_mod(f, q);  // F_m mod q
    gcd(q, f, g);
    if (!bignum_eq(g, one)) {
      name += (name.empty() ? "F" : "*F") + std::to_string(m);
      bignum_mul(product, g, product);
      bignum_normalise(product);
    }
    bignum_square(x, x);
    bignum_reduce(x, q, x);
  }
  if (name.empty() || !bignum_eq(product, q)) return rs.work.assignment_name;
  return name;
}
