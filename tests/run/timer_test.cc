// Time stamps from counter values, differences across second boundaries, and the self-test's
// statistics on scripted counters.
#include <gtest/gtest.h>

#include <vector>

#include "e2e_util.h"
#include "run/timer.h"

namespace {

struct StampCase {
  const char* name;
  int64_t counter, frequency;
  int32_t sec, usec;
};
// GoogleTest finds this by argument-dependent lookup and shows the case name on failure instead of
// the raw bytes of the struct.
void PrintTo(const StampCase& c, std::ostream* os) { *os << c.name; }
const StampCase kStampCases[] = {
    {"ten_mhz_half_second", 25000005, 10000000, 2, 500000},
    {"ten_mhz_last_tick_of_second", 19999999, 10000000, 1, 999999},
    {"ten_mhz_zero", 0, 10000000, 0, 0},
    {"nanoseconds_last_tick", 4999999999, 1000000000, 4, 999999},
    {"one_mhz_exact", 7123456, 1000000, 7, 123456},
    {"acpi_pm_3579545_hz", 3 * 3579545 + 1789772, 3579545, 3, 499999},  // 1789772 / 3.579545
};
class StampTest : public ::testing::TestWithParam<StampCase> {};
TEST_P(StampTest, SplitsCounterIntoSecondsAndMicroseconds) {
  const StampCase& c = GetParam();
  const timer_stamp t = timer::stamp_from_counter(c.counter, c.frequency);
  EXPECT_EQ(t.sec, c.sec);
  EXPECT_EQ(t.usec, c.usec);
}
// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Counters, StampTest, ::testing::ValuesIn(kStampCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TimerDiff, AcrossSecondBoundaryAndBackwards) {
  // The earlier stamp comes first: 1000000 + 100 - 999900 = 200.
  EXPECT_EQ(timer::diff_us({5, 999900}, {6, 100}), 200);
  EXPECT_EQ(timer::diff_us({6, 100}, {5, 999900}), -200);
  EXPECT_EQ(timer::diff_us({0, 0}, {5000, 1}), int64_t{5000000001});  // beyond 32 bits
}

TEST(TimerNow, StampsAreInRangeAndElapsedNeverNegative) {
  timer_stamp a;
  ASSERT_EQ(timer_now(&a), 0);
  EXPECT_GE(a.usec, 0);
  EXPECT_LE(a.usec, 999999);
  // A null stamp pointer is accepted and still reports success.
  EXPECT_EQ(timer_now(nullptr), 0);
  EXPECT_GE(timer_elapsed_us(&a), 0);
}

/// A counter that returns the scripted values one after the other, then repeats the last one
/// shifted by 10 s (so that a broken stop rule still ends).
struct Script {
  // Must not be empty, since read() falls back on the last element.
  std::vector<int64_t> ticks;
  size_t next = 0;
  static int64_t read(void* ctx) {
    Script& s = *static_cast<Script*>(ctx);
    if (s.next < s.ticks.size()) return s.ticks[s.next++];
    // next keeps growing past the end, so the values keep rising: with six ticks at 1 MHz the
    // first extra read is 70 s above the last tick, the second 80 s.
    return s.ticks.back() + 10000000 * int64_t(++s.next);
  }
};

TEST(TimerSelfTest, CountsZeroNegativeAndPositiveSteps) {
  // 1 MHz; elapsed 0, 2000, 1000, 1000, 11000000 us.
  Script s{{1000, 1000, 3000, 2000, 2000, 11001000}};
  // The first read is the start, so six ticks give five measurements. Steps are taken between
  // successive elapsed times, beginning from 0: 0, +2000, -1000, 0, +10999000. The last
  // measurement lies past ten seconds and still counts.
  const timer::SelfTestStats st = timer::self_test_run({1000000, Script::read, &s});
  EXPECT_EQ(st.measurements, 5u);
  EXPECT_EQ(st.zero_steps, 2u);
  EXPECT_EQ(st.negative_steps, 1u);
  EXPECT_EQ(st.positive_steps, 2u);
  EXPECT_EQ(st.smallest_step_us, 2000u);
  EXPECT_EQ(st.biggest_step_us, 10999000u);
}

TEST(TimerSelfTest, SlowTimerShowsZeroStepsAndStopsAtTenSeconds) {
  // The counter moves by 1 ms every fourth read: three zero steps per positive one.
  struct Slow {
    int64_t reads = 0;
    static int64_t read(void* ctx) {
      Slow& s = *static_cast<Slow*>(ctx);
      return (s.reads++ / 4) * 1000;
    }
  } slow;
  const timer::SelfTestStats st = timer::self_test_run({1000000, Slow::read, &slow});
  // Read 0 is the start; read 40000 returns 40000 / 4 * 1000 = 10000000 us, exactly ten seconds,
  // which ends the run and is counted.
  EXPECT_EQ(st.measurements, 40000u);
  EXPECT_EQ(st.positive_steps, 10000u);
  EXPECT_EQ(st.zero_steps, 30000u);
  EXPECT_EQ(st.negative_steps, 0u);
  EXPECT_EQ(st.smallest_step_us, 1000u);
  EXPECT_EQ(st.biggest_step_us, 1000u);
}

TEST(TimerSelfTest, StepsOfTwoSecondsLeaveTheSmallestAtOneSecond) {
  Script s{{0, 2000000, 4000000, 6000000, 8000000, 10000000}};
  const timer::SelfTestStats st = timer::self_test_run({1000000, Script::read, &s});
  EXPECT_EQ(st.measurements, 5u);
  EXPECT_EQ(st.positive_steps, 5u);
  // The smallest step starts out at one second and only a shorter positive step lowers it, so 2 s
  // steps leave it alone.
  EXPECT_EQ(st.smallest_step_us, 1000000u);
  EXPECT_EQ(st.biggest_step_us, 2000000u);
}

TEST(TimerSelfTest, ReportLines) {
  // Counts above 32 bits must print in full.
  const std::string out = e2e::capture_stdout([] { timer::self_test_print({123456789012, 0, 7, 123456789005, 1000000, 0}); });
  EXPECT_EQ(out,
            "  123456789012 time measurements within ten seconds\n"
            "  negative steps: 0\n"
            "  zero steps:     7\n"
            "  positive steps: 123456789005\n"
            "  smallest (non-zero) time step: 1000000usec\n"
            "  biggest time step:             0usec\n");
}

}  // namespace
