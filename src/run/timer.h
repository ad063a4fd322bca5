// Timers: time stamps of the host's monotonic high-resolution counter as whole seconds plus
// microseconds, differences in microseconds, and the "--timertest" self-test.
//
// The counter frequency is read once, at the first use, and cached for the life of the process.
// Only the single host thread uses the timer, so the cache has no lock.
#pragma once

#include <cstdint>

/// Whole seconds of the counter and microseconds within that second (0..999999). The origin is
/// the counter's own; only differences mean something.
struct timer_stamp {
  int32_t sec;
  int32_t usec;
};

/// Reads the frequency if that has not happened yet; with a place given, stores the current
/// stamp there. Returns 0.
int timer_now(timer_stamp* t);
/// Microseconds from start to now (a new stamp is taken).
int64_t timer_elapsed_us(const timer_stamp* start);
/// The ten-second self-test of "--timertest": prints statistics about resolution and monotony.
void timer_self_test();

namespace timer {

/// The stamp of counter value `counter` at `frequency` ticks per second (> 0): sec = counter / f
/// (kept in 32 bits), usec = (counter mod f) / (f * 1e-6) in floating point, truncated.
timer_stamp stamp_from_counter(int64_t counter, int64_t frequency);
/// (now.sec - start.sec) * 1000000 + (now.usec - start.usec).
int64_t diff_us(const timer_stamp& start, const timer_stamp& now);

/// A counter for the self-test: `read` returns the current tick count of a clock that runs at
/// `frequency` ticks per second.
struct Source {
  int64_t frequency;
  int64_t (*read)(void* ctx);
  void* ctx;
};

struct SelfTestStats {
  uint64_t measurements;
  uint64_t negative_steps;
  uint64_t zero_steps;
  uint64_t positive_steps;
  uint64_t smallest_step_us;  // stays 1000000 when no positive step was smaller
  uint64_t biggest_step_us;   // 0 when no positive step happened
};

/// Measures on `src` until ten seconds have elapsed on it.
SelfTestStats self_test_run(const Source& src);
/// Prints the self-test report of `s`.
void self_test_print(const SelfTestStats& s);

}  // namespace timer
