// The timer on CLOCK_MONOTONIC, read as a counter of nanoseconds (frequency 10^9).
#include "run/timer.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace {

// Turns monotonic clock readings into second-and-microsecond stamps and subtracts them to get
// elapsed microseconds. Both the public calls and the self-test go through the same conversion and
// difference, so the self-test measures the resolution callers actually get. The cached frequency
// starts at zero and is the conversion's divisor, so timer_now must fill it before anything else
// uses it.
int64_t g_frequency = 0;
bool g_have_frequency = false;

// Ignores its context argument, which exists only to match Source::read.
int64_t monotonic_ticks(void*) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void init_frequency() {
  if (!g_have_frequency) {
    g_frequency = 1000000000;
    g_have_frequency = true;
  }
}

}  // namespace

namespace timer {

timer_stamp stamp_from_counter(int64_t counter, int64_t frequency) {
  timer_stamp t;
  t.sec = static_cast<int32_t>(counter / frequency);
  // Takes only the remainder, so usec stays within the second: at 10^9 ticks, a remainder of
  // 1234567 gives 1234.567, stored as 1234.
  const double usec = static_cast<double>(counter % frequency) / (static_cast<double>(frequency) * 1e-6);
  // Rounding of f * 1e-6 must never give a full second.
  t.usec = usec >= 999999.0 ? 999999 : static_cast<int32_t>(usec);
  return t;
}

// A negative microsecond part borrows from the seconds: {5, 999999} to {6, 1} gives 1000000 -
// 999998 = 2.
int64_t diff_us(const timer_stamp& start, const timer_stamp& now) {
  return (static_cast<int64_t>(now.sec) - start.sec) * 1000000 + (static_cast<int64_t>(now.usec) - start.usec);
}

SelfTestStats self_test_run(const Source& src) {
  SelfTestStats s{0, 0, 0, 0, 1000000, 0};
  const timer_stamp start = stamp_from_counter(src.read(src.ctx), src.frequency);
  uint64_t previous = 0;
  for (;;) {
    ++s.measurements;
    const int64_t e = diff_us(start, stamp_from_counter(src.read(src.ctx), src.frequency));
    const uint64_t ue = static_cast<uint64_t>(e);
    if (ue == previous) {
      ++s.zero_steps;
    } else if (ue < previous) {
      ++s.negative_steps;
    } else {
      ++s.positive_steps;
      const uint64_t d = ue - previous;
      if (d < s.smallest_step_us) s.smallest_step_us = d;
      if (d > s.biggest_step_us) s.biggest_step_us = d;
    }
    // Updated after backward steps too, so each step compares neighbouring readings.
    previous = ue;
    // Tested after counting, so the reading that reaches ten seconds is included.
    if (e >= 10000000) break;
  }
  return s;
}

void self_test_print(const SelfTestStats& s) {
  std::printf("  %" PRIu64 " time measurements within ten seconds\n", s.measurements);
  std::printf("  negative steps: %" PRIu64 "\n", s.negative_steps);
  std::printf("  zero steps:     %" PRIu64 "\n", s.zero_steps);
  std::printf("  positive steps: %" PRIu64 "\n", s.positive_steps);
  std::printf("  smallest (non-zero) time step: %" PRIu64 "usec\n", s.smallest_step_us);
  std::printf("  biggest time step:             %" PRIu64 "usec\n", s.biggest_step_us);
}

}  // namespace timer

int timer_now(timer_stamp* t) {
  init_frequency();
  if (t) *t = timer::stamp_from_counter(monotonic_ticks(nullptr), g_frequency);
  return 0;
}

int64_t timer_elapsed_us(const timer_stamp* start) {
  timer_stamp now;
  timer_now(&now);
  return timer::diff_us(*start, now);
}

void timer_self_test() {
  std::printf("checking timer functions\n");
  // Must precede the Source below, which copies g_frequency by value.
  timer_now(nullptr);
  const timer::SelfTestStats s = timer::self_test_run(timer::Source{g_frequency, monotonic_ticks, nullptr});
  timer::self_test_print(s);
}
