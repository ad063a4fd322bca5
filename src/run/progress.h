// Progress line after every tested class.
//
// @brief The line is built from the "ProgressFormat" pattern (rs.settings.progress_format), a printf-like
// text whose one-letter placeholders stand for the class just tested and the run:
//   %C class number   %c classes done   %p percent done   %t seconds of the class
//   %e estimated time left in the bit level, at the pace of the classes this run has done
//   %n raw candidates of the class   %r raw rate (M/s)
//   %s sieve primes   %g %W %w not available   %M exponent   %l %u bit levels
//   %U %H user and computer   %d date   %T time of day   %% a "%"
// Any other character after "%" prints "%%". The header (rs.settings.progress_header) comes before the
// first line of each run and, in full print mode, every 20 lines; in compact mode each line ends
// with a carriage return so that the next one overwrites it.
#pragma once

#include <cstdint>

struct RunState;

/// wait_percent of a class whose sieve ran on the device: there is no wait statistic (%W
/// reads "n.a."). Any negative value reads the same.
constexpr float WAIT_PERCENT_NONE = -2.0f;

/// Prints the header when due and the progress line of the class just tested. Reads
/// current_class, class_counter, class_time_ms (class_time_us for the rate when set),
/// class_blocks, wait_percent, and for the ETA run_start_us and run_restored; counts
/// header_countdown down in full print mode.
void print_status_line(RunState& rs);

/// Marks the start of a run's classes for the ETA: now, and the classes done so far (those a
/// checkpoint restored), so that the ETA follows this run's own pace.
void progress_run_start(RunState& rs);

/// The monotonic clock of the ETA, in microseconds.
int64_t progress_clock_us();

/// Seconds left (rounded) when `done` classes took `elapsed_us` and `left` remain; -1 when no
/// class has been timed yet (done <= 0).
int64_t eta_seconds(int done, int left, int64_t elapsed_us);
