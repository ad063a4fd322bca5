// The progress line: every placeholder, the ETA, the header rule of both print modes.
#include "run/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "common/run_state.h"
#include "run/capture_util.h"

namespace {

// The header's columns are exactly as wide as the text this pattern prints under them: "    class"
// and "  17/4620" both take 9 characters, "  raw cand." and "    134.22M" both 11. A changed width
// in one string needs the same change in the other.
const char kDefaultPattern[] = "%C/4620 | %p%% |    %n | %ts | %e | %rM/s |     %s";
const char kDefaultHeader[] = "    class |   done |  raw cand. |    time |    ETA |  raw rate | SievePrimes";

/// A class in the middle of a run: class 17, 460 classes done, 2 s per class, 2^27 raw candidates.
void base(RunState& rs, const char* pattern) {
  std::snprintf(rs.settings.progress_format, sizeof rs.settings.progress_format, "%s", pattern);
  std::snprintf(rs.settings.progress_header, sizeof rs.settings.progress_header, "%s", kDefaultHeader);
  // LineTest prints two lines from one state, so the countdown has to outlast both; at 0 the
  // header would be printed first and become part of the compared text.
  rs.progress.header_countdown = 5;  // no header in the table cases
  rs.progress.current_class = 17;
  rs.progress.class_counter = 460;
  rs.progress.class_time_ms = 2000;
  // Multiplied by the process size below this gives 16384 * 8192 = 134217728 raw candidates, shown
  // as 134.22M; over the 2 s class time that is the 67.11M/s of the default line.
  rs.progress.class_blocks = 16384;
  rs.settings.gpu_sieve_process_size = 8192;
  // The %s field prints one less than this setting: 82486 appears as 82485, and the row that sets
  // 2 expects 1.
  rs.settings.gpu_sieve_primes = 82486;
  rs.work.exponent = 127;
  rs.stage.bit_min = 7;
  rs.stage.step_bit_max = 151;
  // A negative value means that no wait time is known: %W prints n.a. and the device fields are
  // filled. The last table row sets 12.5 instead, which prints the number and blanks %n, %r, %s
  // and %g.
  rs.progress.wait_percent = -2.0f;
  std::snprintf(rs.settings.v5_user_id, sizeof rs.settings.v5_user_id, "alice");
  std::snprintf(rs.settings.computer_id, sizeof rs.settings.computer_id, "box1");
  rs.progress.run_restored = 0;
  // The ETA is taken from the clock, not from class_time_ms, so the start is moved back by 920 s.
  // With 920 / 460 = 2 s per class and 500 of 960 classes left, 1000 s remain, printed as 16m40s.
  rs.progress.run_start_us = progress_clock_us() - 920000000;  // the 460 classes took 2 s each
}

/// This run has done `done` classes (after `restored` from a checkpoint) in `elapsed_ms`.
void ran(RunState& rs, int restored, int done, int64_t elapsed_ms) {
  // Restored classes count as done but not towards the pace. With 480 restored and 10 done in 20
  // s, 470 classes are left at 2 s each, which is 940 s or 15m40s; dividing by all 490 would give
  // a far shorter time.
  rs.progress.run_restored = restored;
  rs.progress.class_counter = restored + done;
  rs.progress.run_start_us = progress_clock_us() - elapsed_ms * 1000;
}

struct LineCase {
  const char* name;
  const char* pattern;
  void (*setup)(RunState&);
  const char* want;  // without the line end
};

void none(RunState&) {}

// Format and unit are chosen from the unrounded value, which is why rows sit on both sides of each
// switch. 122070 blocks are 999997440 candidates and print as 1000.00M, while 122071 blocks are
// 1000005632 and print as 1.00G. In the same way 999999 ms keeps two decimals as 1000.00, and
// 1000000 ms drops to 1000.0.
const LineCase kLineCases[] = {
    {"default_pattern", kDefaultPattern, none,
     "  17/4620 |  47.9% |    134.22M |  2.000s | 16m40s |  67.11M/s |       82485"},
    {"t_99999ms", "%t", [](RunState& rs) { rs.progress.class_time_ms = 99999; }, "99.999"},
    {"t_100000ms", "%t", [](RunState& rs) { rs.progress.class_time_ms = 100000; }, "100.00"},
    {"t_999999ms", "%t", [](RunState& rs) { rs.progress.class_time_ms = 999999; }, "1000.00"},
    {"t_1000000ms", "%t", [](RunState& rs) { rs.progress.class_time_ms = 1000000; }, "1000.0"},
    {"t_10000000ms", "%t", [](RunState& rs) { rs.progress.class_time_ms = 10000000; }, " 10000"},
    {"t_1ms", "%t", [](RunState& rs) { rs.progress.class_time_ms = 1; }, " 0.001"},
    {"e_short_classes_too", "%e", [](RunState& rs) { rs.progress.class_time_ms = 250; ran(rs, 0, 1, 250); }, " 4m00s"},
    {"e_first_class_of_the_run", "%e", [](RunState& rs) { ran(rs, 0, 1, 251); }, " 4m01s"},
    {"e_rounds_to_nearest_second", "%e", [](RunState& rs) { ran(rs, 0, 959, 959 * 1499); }, " 0m01s"},
    {"e_hours", "%e", [](RunState& rs) { ran(rs, 0, 1, 10000); }, " 2h39m"},
    {"e_days", "%e", [](RunState& rs) { ran(rs, 0, 1, 100000); }, " 1d02h"},
    {"e_just_below_an_hour", "%e", [](RunState& rs) { ran(rs, 0, 959, int64_t{959} * 3599000); }, "59m59s"},
    {"e_pace_of_the_resumed_run_alone", "%e", [](RunState& rs) { ran(rs, 480, 10, 20000); }, "15m40s"},
    {"e_no_class_of_this_run_yet", "%e", [](RunState& rs) { ran(rs, 480, 0, 0); }, "  n.a."},
    {"e_whatever_the_last_class_took", "%e", [](RunState& rs) { rs.progress.class_time_ms = 90000; }, "16m40s"},
    {"all_classes_done", "%p %e %c", [](RunState& rs) { ran(rs, 0, 960, 960000); }, "100.0  0m00s 960"},
    {"percent_and_counter", "%p|%c", [](RunState& rs) { rs.progress.class_counter = 1; }, "  0.1|  1"},
    {"n_giga", "%n", [](RunState& rs) { rs.progress.class_blocks = 131072; }, "  1.07G"},
    {"n_mega", "%n", [](RunState& rs) { rs.progress.class_blocks = 65536; }, "536.87M"},
    {"n_at_the_limit", "%n", [](RunState& rs) { rs.progress.class_blocks = 122070; }, "1000.00M"},
    {"n_above_the_limit", "%n", [](RunState& rs) { rs.progress.class_blocks = 122071; }, "  1.00G"},
    {"rate_and_primes", "%r|%s", [](RunState& rs) { rs.progress.class_time_ms = 1; rs.progress.class_blocks = 1; rs.settings.gpu_sieve_primes = 2; }, "  8.19|      1"},
    {"rate_of_a_short_class_in_microseconds", "%r", [](RunState& rs) { rs.progress.class_time_ms = 1; rs.progress.class_time_us = 300; rs.progress.class_blocks = 1; }, " 27.31"},
    {"not_available", "%g|%W|%w", none, "  n.a. | n.a.|(n.a.)"},
    {"assignment_fields", "%M|%l|%u|%U|%H", none, "127       | 7|151|alice|box1"},
    {"percent_sign", "50%%", none, "50%"},
    {"unknown_placeholder", "a%xb", none, "a%%b"},
    {"trailing_percent", "end%", none, "end%%"},
    {"no_placeholder", "just text | here", none, "just text | here"},
    {"empty_pattern", "", none, ""},
    {"wait_known_hides_device_fields", "[%n|%r|%s|%g|%W]", [](RunState& rs) { rs.progress.wait_percent = 12.5f; }, "[|||| 12.50]"},
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineTest, PrintsTheLine) {
  const LineCase& c = GetParam();
  RunState rs;
  base(rs, c.pattern);
  // The row's setup has to come after base(), which would otherwise overwrite the fields that the
  // row changes.
  c.setup(rs);
  EXPECT_EQ(capture::stdout_of([&] { print_status_line(rs); }), std::string(c.want) + "\n");
  rs.settings.print_mode = 1;
  // Print mode 1 ends the line with a carriage return, so that the next progress line overwrites
  // it on a terminal; the text itself must be the same in both modes.
  EXPECT_EQ(capture::stdout_of([&] { print_status_line(rs); }), std::string(c.want) + "\r");
}

INSTANTIATE_TEST_SUITE_P(Placeholders, LineTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct EtaCase {
  const char* name;
  int done, left;
  int64_t elapsed_us;
  int64_t seconds;
};
void PrintTo(const EtaCase& c, std::ostream* os) { *os << c.name; }

// The expected value is left * elapsed / done, rounded to the nearest second, or -1 while nothing
// is done. For 2 done and 1 left, 1000000 us gives exactly 0.5 s and rounds to 1, but 999998 us
// gives 0.499999 s and rounds to 0. The last row's result, 30243024000 s, does not fit in 32 bits.
const EtaCase kEtaCases[] = {
    {"none_done", 0, 960, 5000000, -1},
    {"one_of_960", 1, 959, 2000000, 1918},
    {"half_rounds_up", 2, 1, 1000000, 1},
    {"just_below_half_rounds_down", 2, 1, 999998, 0},
    {"nothing_left", 960, 0, 123456789, 0},
    {"a_year_of_classes", 1, 959, int64_t{31536000} * 1000000, int64_t{31536000} * 959},
};

class EtaTest : public ::testing::TestWithParam<EtaCase> {};
TEST_P(EtaTest, SecondsLeft) {
  const EtaCase& c = GetParam();
  EXPECT_EQ(eta_seconds(c.done, c.left, c.elapsed_us), c.seconds);
}
INSTANTIATE_TEST_SUITE_P(Pace, EtaTest, ::testing::ValuesIn(kEtaCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StatusLine, EtaSteadyOnceATenthIsDone) {
  // Classes of 1, 3, 2, 0.5 and 4 s in turn: from a tenth of the level done to a tenth left the
  // ETA stays within 5% of the true time left, where the last class alone would swing it by a
  // factor of 8.
  const int64_t pattern_us[] = {1000000, 3000000, 2000000, 500000, 4000000};
  int64_t total = 0;
  for (int i = 0; i < ZARN_NEEDED_CLASSES; ++i) total += pattern_us[i % 5];
  int64_t elapsed = 0;
  for (int done = 1; done < ZARN_NEEDED_CLASSES; ++done) {
    elapsed += pattern_us[(done - 1) % 5];
    // With 960 classes this keeps 96 to 864. Outside that range a single slow or fast class weighs
    // too much for a 5% tolerance.
    if (done < ZARN_NEEDED_CLASSES / 10 || done > ZARN_NEEDED_CLASSES * 9 / 10) continue;
    const double truth = static_cast<double>(total - elapsed) * 1e-6;
    const double eta = static_cast<double>(eta_seconds(done, ZARN_NEEDED_CLASSES - done, elapsed));
    // The extra second absorbs the rounding of eta_seconds to whole seconds.
    EXPECT_NEAR(eta, truth, 0.05 * truth + 1.0) << "after " << done << " classes";
  }
}

TEST(StatusLine, DateAndTimeOfDay) {
  RunState rs;
  base(rs, "%d|%T");
  const std::string out = capture::stdout_of([&] { print_status_line(rs); });
  // The clock's value is not predictable here, so just the shape of the two fields is checked.
  EXPECT_TRUE(std::regex_match(out, std::regex("[A-Z][a-z]{2} [0-3][0-9]\\|[0-2][0-9]:[0-5][0-9]\n"))) << out;
}

TEST(StatusLine, PatternIsReadUpToIndex250) {
  RunState rs;
  base(rs, std::string(255, 'a').c_str());
  EXPECT_EQ(capture::stdout_of([&] { print_status_line(rs); }), std::string(250, 'a') + "\n");
}

TEST(StatusLine, LongLinesComeOutWhole) {
  // 120 placeholders of 50 characters each: the line is printed in pieces, the text is whole.
  RunState rs;
  std::string pattern;
  // The pattern is 240 characters, below the 250 that are read, while the finished line has 120 *
  // 50 = 6000.
  for (int i = 0; i < 120; ++i) pattern += "%U";
  base(rs, pattern.c_str());
  const std::string user(50, 'u');
  std::snprintf(rs.settings.v5_user_id, sizeof rs.settings.v5_user_id, "%s", user.c_str());
  std::string want;
  for (int i = 0; i < 120; ++i) want += user;
  EXPECT_EQ(capture::stdout_of([&] { print_status_line(rs); }), want + "\n");
}

/// Prints n progress lines of a fresh run and counts the header lines among them.
int headers_in_run(int print_mode, int n) {
  RunState rs;
  base(rs, "line");
  rs.settings.print_mode = print_mode;
  // This must follow base(), which sets the countdown to 5 and would delay the first header.
  rs.progress.header_countdown = 0;  // the run driver's start of a run
  std::string out;
  // One RunState serves all n lines, since the countdown has to carry over from one call to the
  // next.
  for (int i = 0; i < n; ++i) out += capture::stdout_of([&] { print_status_line(rs); });
  int headers = 0;
  for (size_t pos = 0; (pos = out.find(kDefaultHeader, pos)) != std::string::npos; ++pos) ++headers;
  return headers;
}

TEST(StatusLine, HeaderEvery20LinesInFullModeOnceInCompactMode) {
  EXPECT_EQ(headers_in_run(0, 1), 1);
  EXPECT_EQ(headers_in_run(0, 20), 1);
  EXPECT_EQ(headers_in_run(0, 21), 2);
  EXPECT_EQ(headers_in_run(0, 45), 3);
  EXPECT_EQ(headers_in_run(1, 45), 1);
}

TEST(StatusLine, HeaderPrecedesLines1And21) {
  RunState rs;
  base(rs, "%C");
  rs.progress.header_countdown = 0;
  std::string out;
  for (int c = 1; c <= 21; ++c) {
    rs.progress.current_class = c;
    out += capture::stdout_of([&] { print_status_line(rs); });
  }
  const std::string header = std::string(kDefaultHeader) + "\n";
  std::string want = header;
  for (int c = 1; c <= 21; ++c) {
    if (c == 21) want += header;
    char line[16];
    std::snprintf(line, sizeof line, "%4d\n", c);
    want += line;
  }
  EXPECT_EQ(out, want);
}

}  // namespace
