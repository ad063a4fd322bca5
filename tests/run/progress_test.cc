// The progress line: every placeholder, the ETA, the header rule of both print modes.
#include "run/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "common/run_state.h"
#include "run/capture_util.h"

namespace {

const char kDefaultPattern[] = "%C/4620 |    %n | %ts | %e | %rM/s |     %s";
const char kDefaultHeader[] = "    class |  raw cand. |    time |    ETA |  raw rate | SievePrimes";

/// A class in the middle of a run: class 17, 460 classes done, 2 s per class, 2^27 raw candidates.
void base(RunState& rs, const char* pattern) {
  std::snprintf(rs.settings.progress_format, sizeof rs.settings.progress_format, "%s", pattern);
  std::snprintf(rs.settings.progress_header, sizeof rs.settings.progress_header, "%s", kDefaultHeader);
  rs.progress.header_countdown = 5;  // no header in the table cases
  rs.progress.current_class = 17;
  rs.progress.class_counter = 460;
  rs.progress.class_time_ms = 2000;
  rs.progress.class_blocks = 16384;
  rs.settings.gpu_sieve_process_size = 8192;
  rs.settings.gpu_sieve_primes = 82486;
  rs.work.exponent = 127;
  rs.stage.bit_min = 7;
  rs.stage.step_bit_max = 151;
  rs.progress.wait_percent = -2.0f;
  std::snprintf(rs.settings.v5_user_id, sizeof rs.settings.v5_user_id, "alice");
  std::snprintf(rs.settings.computer_id, sizeof rs.settings.computer_id, "box1");
}

struct LineCase {
  const char* name;
  const char* pattern;
  void (*setup)(RunState&);
  const char* want;  // without the line end
};

void none(RunState&) {}

const LineCase kLineCases[] = {
    {"default_pattern", kDefaultPattern, none,
     "  17/4620 |    134.22M |  2.000s | 16m40s |  67.11M/s |       82485"},
    {"t_99999ms", "%t", [](RunState& rs) { rs.progress.class_time_ms = 99999; }, "99.999"},
    {"t_100000ms", "%t", [](RunState& rs) { rs.progress.class_time_ms = 100000; }, "100.00"},
    {"t_999999ms", "%t", [](RunState& rs) { rs.progress.class_time_ms = 999999; }, "1000.00"},
    {"t_1000000ms", "%t", [](RunState& rs) { rs.progress.class_time_ms = 1000000; }, "1000.0"},
    {"t_10000000ms", "%t", [](RunState& rs) { rs.progress.class_time_ms = 10000000; }, " 10000"},
    {"t_1ms", "%t", [](RunState& rs) { rs.progress.class_time_ms = 1; }, " 0.001"},
    {"e_250ms", "%e", [](RunState& rs) { rs.progress.class_time_ms = 250; }, "  n.a."},
    {"e_251ms", "%e", [](RunState& rs) { rs.progress.class_time_ms = 251; rs.progress.class_counter = 0; }, " 4m01s"},
    {"e_rounds_to_nearest_second", "%e", [](RunState& rs) { rs.progress.class_time_ms = 1499; rs.progress.class_counter = 959; }, " 0m01s"},
    {"e_hours", "%e", [](RunState& rs) { rs.progress.class_time_ms = 10000; rs.progress.class_counter = 0; }, " 2h40m"},
    {"e_days", "%e", [](RunState& rs) { rs.progress.class_time_ms = 100000; rs.progress.class_counter = 0; }, " 1d02h"},
    {"e_just_below_an_hour", "%e", [](RunState& rs) { rs.progress.class_time_ms = 3599000; rs.progress.class_counter = 959; }, "59m59s"},
    {"all_classes_done", "%p %e %c", [](RunState& rs) { rs.progress.class_counter = 960; rs.progress.class_time_ms = 1000; }, "100.0  0m00s 960"},
    {"percent_and_counter", "%p|%c", [](RunState& rs) { rs.progress.class_counter = 1; }, "  0.1|  1"},
    {"n_giga", "%n", [](RunState& rs) { rs.progress.class_blocks = 131072; }, "  1.07G"},
    {"n_mega", "%n", [](RunState& rs) { rs.progress.class_blocks = 65536; }, "536.87M"},
    {"n_at_the_limit", "%n", [](RunState& rs) { rs.progress.class_blocks = 122070; }, "1000.00M"},
    {"n_above_the_limit", "%n", [](RunState& rs) { rs.progress.class_blocks = 122071; }, "  1.00G"},
    {"rate_and_primes", "%r|%s", [](RunState& rs) { rs.progress.class_time_ms = 1; rs.progress.class_blocks = 1; rs.settings.gpu_sieve_primes = 2; }, "  8.19|      1"},
    {"not_available", "%g|%W|%w", none, "  n.a. | n.a.|(n.a.)"},
    {"assignment_fields", "%M|%l|%u|%U|%H", none, "127       | 7|151|alice|box1"},
    {"percent_sign", "50%%", none, "50%"},
    {"unknown_placeholder", "a%xb", none, "a%%b"},
    {"trailing_percent", "end%", none, "end%%"},
    {"no_placeholder", "just text | here", none, "just text | here"},
    {"empty_pattern", "", none, ""},
    {"wait_known_hides_device_fields", "[%n|%r|%s|%g|%W]", [](RunState& rs) { rs.progress.wait_percent = 12.5f; }, "[|||| 12.50]"},
};

class LineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineTest, PrintsTheLine) {
  const LineCase& c = GetParam();
  RunState rs;
  base(rs, c.pattern);
  c.setup(rs);
  EXPECT_EQ(capture::stdout_of([&] { print_status_line(rs); }), std::string(c.want) + "\n");
  rs.settings.print_mode = 1;
  EXPECT_EQ(capture::stdout_of([&] { print_status_line(rs); }), std::string(c.want) + "\r");
}

INSTANTIATE_TEST_SUITE_P(Placeholders, LineTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StatusLine, DateAndTimeOfDay) {
  RunState rs;
  base(rs, "%d|%T");
  const std::string out = capture::stdout_of([&] { print_status_line(rs); });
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
  rs.progress.header_countdown = 0;  // the run driver's start of a run
  std::string out;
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
