/*
 * Builds a text line from a pattern, one placeholder at a time, and writes it to stdout in pieces,
 * with a header line before it when the countdown in rs.progress has reached zero. The time left
 * comes from a monotonic clock and the classes finished since progress_run_start, which therefore
 * has to run after class_counter has taken its restored value and before the first line that shows
 * an estimate. Printing changes nothing in the run state except that countdown.
 */
#include "run/progress.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/run_state.h"

namespace {

constexpr int HEADER_EVERY_LINES = 20;
constexpr int MAX_PATTERN_INDEX = 250;
constexpr size_t CHUNK_CHARS = 200;

// Output beyond 127 characters is cut, so this serves numbers only; the user's own strings are
// added to the line directly.
template <class... Args>
void append(std::string& out, const char* fmt, Args... args) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, args...);
  out += buf;
}

/// Estimated time left in the run, from the classes this run has done and the time they took.
void append_eta(std::string& out, const RunState& rs) {
  // Restored classes cost this run no time and are left out of the pace: with 480 restored and the
  // counter at 600, 120 classes count as done and 360 as left.
  const int64_t s = eta_seconds(rs.progress.class_counter - rs.progress.run_restored,
                                ZARN_NEEDED_CLASSES - rs.progress.class_counter,
                                progress_clock_us() - rs.progress.run_start_us);
  if (s < 0) {
    out += "  n.a.";
    return;
  }
  // Two units are shown, the smaller one cut, not rounded: 3661 s gives " 1h01m" and 90000 s gives
  // " 1d01h".
  const uint64_t u = static_cast<uint64_t>(s);
  if (u < 3600)
    append(out, "%2" PRIu64 "m%02" PRIu64 "s", u / 60, u % 60);
  else if (u < 86400)
    append(out, "%2" PRIu64 "h%02" PRIu64 "m", u / 3600, (u / 60) % 60);
  else
    append(out, "%2" PRIu64 "d%02" PRIu64 "h", u / 86400, (u / 3600) % 24);
}

// Decimals are given up as the time grows, to keep the column narrow: 12345 ms gives "12.345",
// 123456 ms "123.46", 1234567 ms "1234.6".
void append_class_seconds(std::string& out, uint64_t ms) {
  const double s = static_cast<double>(ms) * 0.001;
  if (ms < 100000)
    append(out, "%6.3f", s);
  else if (ms < 1000000)
    append(out, "%6.2f", s);
  else if (ms < 10000000)
    append(out, "%6.1f", s);
  else
    append(out, "%6.0f", s);
}

}  // namespace

// The starting point of this clock is arbitrary, so only differences between two readings mean
// anything; setting the system time does not disturb them.
int64_t progress_clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void progress_run_start(RunState& rs) {
  rs.progress.run_start_us = progress_clock_us();
  rs.progress.run_restored = rs.progress.class_counter;
}

int64_t eta_seconds(int done, int left, int64_t elapsed_us) {
  if (done <= 0) return -1;
  if (left < 0) left = 0;
  // The clamps keep the result at 0 or above, so that -1 can only mean "no pace yet". For example,
  // 240 classes in 60 s with 720 left give 180 s.
  if (elapsed_us < 0) elapsed_us = 0;
  // In floating point: an elapsed time of years times 960 classes stays exact enough.
  const double s = static_cast<double>(elapsed_us) * left / done * 1e-6;
  return static_cast<int64_t>(s + 0.5);
}

void print_status_line(RunState& rs) {
  const bool no_wait = rs.progress.wait_percent < 0.0f;  // WAIT_PERCENT_NONE
  if (rs.progress.header_countdown == 0) {
    if (no_wait) std::printf("%s\n", rs.settings.progress_header);
    // The countdown restarts even when the header itself was held back. Outside print mode 0 it
    // then stays at this value, so the header does not repeat.
    rs.progress.header_countdown = HEADER_EVERY_LINES;
  }
  if (rs.settings.print_mode == 0) --rs.progress.header_countdown;

  const uint64_t raw = static_cast<uint64_t>(rs.progress.class_blocks) *
                       static_cast<uint64_t>(rs.settings.gpu_sieve_process_size);
  std::string line;
  bool have_time = false;
  std::tm local{};
  // The clock is read at the first date or time placeholder and kept for the whole line, so %d and
  // %T agree even across midnight.
  auto now = [&]() -> const std::tm* {
    if (!have_time) {
      const std::time_t t = std::time(nullptr);
      localtime_r(&t, &local);
      have_time = true;
    }
    return &local;
  };

  const char* fmt = rs.settings.progress_format;
  for (int i = 0; fmt[i] != '\0' && i < MAX_PATTERN_INDEX; ++i) {
    if (fmt[i] != '%') {
      line += fmt[i];
    } else {
      const char key = fmt[++i];
      switch (key) {
        case 'C': append(line, "%4d", rs.progress.current_class); break;
        case 'c': append(line, "%3d", rs.progress.class_counter); break;
        case 'p': append(line, "%5.1f", static_cast<double>(rs.progress.class_counter) * 100.0 / ZARN_NEEDED_CLASSES); break;
        case 't': append_class_seconds(line, rs.progress.class_time_ms); break;
        case 'e': append_eta(line, rs); break;
        case 'n':
          if (!no_wait) break;
          // Dividing the limit avoids multiplying in a narrower type; above about 10^9 candidates
          // the unit changes from M to G.
          if (rs.progress.class_blocks <= 1000000000 / rs.settings.gpu_sieve_process_size)
            append(line, "%6.2fM", static_cast<double>(raw) * 1e-6);
          else
            append(line, "%6.2fG", static_cast<double>(raw) * 1e-9);
          break;
        // Candidates per microsecond equal millions per second: 2000000 candidates in 4000 us
        // print as 500.00.
        case 'r':
          if (no_wait) {
            // Microseconds where measured: a class of a few ms would otherwise be off by up to half.
            const double us = rs.progress.class_time_us != 0
                                  ? static_cast<double>(rs.progress.class_time_us)
                                  : static_cast<double>(rs.progress.class_time_ms) * 1000.0;
            append(line, "%6.2f", static_cast<double>(raw) / us);
          }
          break;
        case 's':
          if (no_wait) append(line, "%7d", rs.settings.gpu_sieve_primes - 1);
          break;
        case 'g':
          if (no_wait) line += "  n.a. ";
          break;
        case 'W':
          if (rs.progress.wait_percent >= 0.0f)
            append(line, "%6.2f", static_cast<double>(rs.progress.wait_percent));
          else
            line += " n.a.";
          break;
        case 'w': line += "(n.a.)"; break;
        case 'M': append(line, "%-10u", rs.work.exponent); break;
        case 'l': append(line, "%2d", rs.stage.bit_min); break;
        case 'u': append(line, "%2d", rs.stage.step_bit_max); break;
        case 'U': line += rs.settings.v5_user_id; break;
        case 'H': line += rs.settings.computer_id; break;
        case 'd': {
          char buf[16];
          // When strftime returns 0 the buffer's contents are unspecified, hence the reset to an
          // empty string.
          if (std::strftime(buf, sizeof buf, "%b %d", now()) == 0) buf[0] = '\0';
          line += buf;
          break;
        }
        case 'T': {
          char buf[16];
          if (std::strftime(buf, sizeof buf, "%H:%M", now()) == 0) buf[0] = '\0';
          line += buf;
          break;
        }
        case '%': line += '%'; break;
        default:
          // This is no printf format, so both signs appear, and the unknown letter is dropped.
          line += "%%";
          if (key == '\0') --i;  // a "%" at the end: stop at the terminating zero
          break;
      }
    }
    // Checked after each pattern step, so one long name can take the piece past the limit; the
    // string simply grows.
    if (line.size() > CHUNK_CHARS) {
      std::fputs(line.c_str(), stdout);
      line.clear();
    }
  }
  line += rs.settings.print_mode == 1 ? '\r' : '\n';
  std::fputs(line.c_str(), stdout);
}
