// Factor, count and summary lines on the console and in the results file.
#include "run/results.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include "common/k_bounds.h"
#include "common/run_state.h"
#include "run/capture_util.h"

namespace {

// The expected strings below spell this name out instead of using the constant, so a change here
// has to be repeated in them.
const char kKernel[] = "dravik_barrett183_M127gs";

/// MM127 from 150 to 151 bits, the whole run tested, both user names set.
void base(RunState& rs) {
  rs.work.exponent = 127;
  rs.stage.bit_min = 150;
  rs.stage.step_bit_max = 151;
  // 960 is the full number of needed classes, so the run counts as complete; tests for partial
  // runs lower it.
  rs.progress.class_counter = 960;
  rs.settings.stop_after_factor = 1;
  std::snprintf(rs.work.assignment_name, sizeof rs.work.assignment_name, "MM127");
  std::snprintf(rs.stage.kernel_name, sizeof rs.stage.kernel_name, "%s", kKernel);
  std::snprintf(rs.settings.v5_user_id, sizeof rs.settings.v5_user_id, "alice");
  std::snprintf(rs.settings.computer_id, sizeof rs.settings.computer_id, "box1");
  // The key is computed from the fields set above, so it comes last. For exponent 127 and bits 150
  // to 151 its k range is 2^22 to 2^23 - 1, the "4194304 to 8388607" of the summary lines. A test
  // that later changes the form, the exponent, the bit levels or the k bounds has to compute it
  // again.
  rs.stage.key = stage_key(rs);  // as the run driver makes it
}

struct Output {
  std::string console, file;
};

template <class F>
Output run(F&& fn) {
  Output o;
  o.console = capture::stdout_of(fn);
  // This reads the whole file as it stands after the call, including lines from earlier calls in
  // the same test. A test that wants the lines of its second call alone has to remove the file in
  // between.
  o.file = capture::file_text("results.txt");
  return o;
}

class ResultsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for every test, so changes to rs in one test never reach
  // another. The parameterized suites hold just the directory and build their own RunState in the
  // test body.
  ResultsTest() { base(rs); }
  capture::ScopedTempDir dir;
  RunState rs;
};

// --- k range text ---------------------------------------------------------------------------

struct RangeCase {
  const char* name;
  uint64_t lo, hi;
  const char* want;
};

// A unit is used when both bounds are whole multiples of it, and the largest such unit wins:
// 1000000000000000 and 2500000000000000 are both whole in T but not in P, so they print as 1000T
// and 2500T. Zero is a multiple of every unit, so it never blocks one, and two zeros take the
// largest, P.
const RangeCase kRangeCases[] = {
    {"peta", 1000000000000000ull, 3000000000000000ull, "k range: 1P to 3P"},
    {"tera_when_not_both_peta", 1000000000000000ull, 2500000000000000ull, "k range: 1000T to 2500T"},
    {"tera", 3000000000000ull, 7000000000000ull, "k range: 3T to 7T"},
    {"plain_when_one_is_off_by_one", 3000000000000ull, 6999999999999ull, "k range: 3000000000000 to 6999999999999"},
    {"zero_lower_bound", 0, 2000000000000ull, "k range: 0T to 2T"},
    {"giga", 5000000000ull, 7000000000ull, "k range: 5G to 7G"},
    {"mega", 1000000ull, 3000000ull, "k range: 1M to 3M"},
    {"plain", 4194304ull, 8388607ull, "k range: 4194304 to 8388607"},
    {"both_zero", 0, 0, "k range: 0P to 0P"},
    {"largest_k", 0, 18446744073709551615ull, "k range: 0 to 18446744073709551615"},
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class RangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeTest, UsesTheLargestCommonUnit) {
  const RangeCase& c = GetParam();
  EXPECT_EQ(k_range_text(c.lo, c.hi), c.want);
}

INSTANTIATE_TEST_SUITE_P(Units, RangeTest, ::testing::ValuesIn(kRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- factor lines ---------------------------------------------------------------------------

TEST_F(ResultsTest, FactorLineOnConsoleAndInFile) {
  // The second argument is the factor's position within its class, counted from 0, and the third
  // its decimal text. The console gets the bare sentence; the user prefix and the bracketed tag go
  // into the file alone.
  const Output o = run([&] { print_factor(rs, 0, "1234567"); });
  EXPECT_EQ(o.console, "MM127 has a factor: 1234567\n");
  EXPECT_EQ(o.file, "UID: alice/box1, MM127 has a factor: 1234567 [TF:150:151:zarn 0.26 dravik_barrett183_M127gs]\n");
}

struct PrefixCase {
  const char* name;
  const char* user;
  const char* computer;
  const char* prefix;
};

const PrefixCase kPrefixCases[] = {
    {"both", "alice", "box1", "UID: alice/box1, "},
    {"user_only", "alice", "", ""},
    {"computer_only", "", "box1", ""},
    {"none", "", "", ""},
};

void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.name; }

class PrefixTest : public ::testing::TestWithParam<PrefixCase> {
 protected:
  capture::ScopedTempDir dir;
};

TEST_P(PrefixTest, OnlyWhenBothNamesAreSet) {
  const PrefixCase& c = GetParam();
  RunState rs;
  base(rs);
  std::snprintf(rs.settings.v5_user_id, sizeof rs.settings.v5_user_id, "%s", c.user);
  std::snprintf(rs.settings.computer_id, sizeof rs.settings.computer_id, "%s", c.computer);
  const Output o = run([&] {
    print_factor(rs, 0, "7");
    // A null factor text asks for the count line instead. Ten factors are shown at most, so 11
    // found leaves "1 additional".
    print_factor(rs, 11, nullptr);
    print_result_line(rs, 0);
  });
  const std::string p = c.prefix;
  EXPECT_EQ(o.file, p + "MM127 has a factor: 7 [TF:150:151:zarn 0.26 dravik_barrett183_M127gs]\n" + p +
                        "MM127: 1 additional factors not shown\n" + p +
                        "no factor for MM127 in k range: 4194304 to 8388607 (151-bit factors) [zarn 0.26 "
                        "dravik_barrett183_M127gs]\n");
  // The prefix is for the file alone, even when both names are set.
  EXPECT_EQ(o.console.find("UID"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Names, PrefixTest, ::testing::ValuesIn(kPrefixCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct MarkerCase {
  const char* name;
  int stop_after_factor, class_counter;
  const char* tag;
};

// The star needs both conditions: stop mode 2 and fewer than 960 classes done. At 959 mode 2
// prints 151*, at 960 it does not, and modes 1 and 0 print no star even after 5 classes.
const MarkerCase kMarkerCases[] = {
    {"stop_after_class_partial", 2, 959, "[TF:150:151*:zarn"},
    {"stop_after_class_complete", 2, 960, "[TF:150:151:zarn"},
    {"stop_after_level_partial", 1, 5, "[TF:150:151:zarn"},
    {"never_stop_partial", 0, 5, "[TF:150:151:zarn"},
};

void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

class MarkerTest : public ::testing::TestWithParam<MarkerCase> {
 protected:
  capture::ScopedTempDir dir;
};

TEST_P(MarkerTest, StarOnlyForAClassStopBeforeTheEnd) {
  const MarkerCase& c = GetParam();
  RunState rs;
  base(rs);
  rs.settings.stop_after_factor = c.stop_after_factor;
  rs.progress.class_counter = c.class_counter;
  const Output o = run([&] { print_factor(rs, 0, "7"); });
  // The tag is searched with the text on both sides of it, so a star that is missing or misplaced
  // makes the search fail.
  EXPECT_NE(o.file.find(std::string("factor: 7 ") + c.tag + " 0.26 "), std::string::npos) << o.file;
}

INSTANTIATE_TEST_SUITE_P(Rules, MarkerTest, ::testing::ValuesIn(kMarkerCases),
                         [](const auto& info) { return std::string(info.param.name); });

/// Reports a class with n factors the way the class step does.
void report_class(RunState& rs, int n) {
  // Positions 0 to 9 are printed at most, with the values 1000 to 1009, so a test can tell from
  // the number which factor a line shows.
  for (int i = 0; i < n && i < 10; ++i) print_factor(rs, i, std::to_string(1000 + i).c_str());
  // This is called for exactly 10 factors too, where nothing is left over; print_factor must then
  // print no line, which the test below checks by counting 10 line ends.
  if (n >= 10) print_factor(rs, n, nullptr);
}

TEST_F(ResultsTest, TenFactorsHaveNoCountLineElevenHaveOne) {
  Output o = run([&] { report_class(rs, 10); });
  EXPECT_EQ(std::count(o.console.begin(), o.console.end(), '\n'), 10);
  EXPECT_EQ(o.console.find("not shown"), std::string::npos);
  EXPECT_EQ(std::count(o.file.begin(), o.file.end(), '\n'), 10);

  // The results file is appended to, so without this the second count would include the first ten
  // lines.
  std::remove("results.txt");
  o = run([&] { report_class(rs, 11); });
  EXPECT_EQ(std::count(o.console.begin(), o.console.end(), '\n'), 11);
  EXPECT_NE(o.console.find("MM127 has a factor: 1009\nMM127: 1 additional factors not shown\n"),
            std::string::npos);
  EXPECT_NE(o.file.find("]\nUID: alice/box1, MM127: 1 additional factors not shown\n"), std::string::npos);
}

// In print mode 1 the progress line ends with a carriage return and the cursor still stands on it,
// so the factor at position 0 is preceded by a line end. Later factors already start on a fresh
// line, and the file never gets the empty line.
TEST_F(ResultsTest, CompactModeStartsTheFirstFactorOnAFreshLine) {
  rs.settings.print_mode = 1;
  const Output o = run([&] { report_class(rs, 2); });
  EXPECT_EQ(o.console, "\nMM127 has a factor: 1000\nMM127 has a factor: 1001\n");
  EXPECT_EQ(o.file.substr(0, 4), "UID:");
}

/// s as a regular expression that matches exactly s.
std::string literal(const std::string& s) {
  // The replacement puts a backslash before the matched character, which $& stands for. Without it
  // the brackets of the tag would be read as a character class and the dot in 0.26 would match
  // anything.
  return std::regex_replace(s, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&");
}

// The day of the month is padded with a space, not a zero, so its first place may be a blank. The
// seconds pattern leaves room for a leap second.
const std::string kStamp = "\\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\\]\n";

TEST_F(ResultsTest, TimeStampBeforeTheFirstFactorOfAClassAndEachSummary) {
  rs.settings.time_stamp_in_results = 1;
  const Output o = run([&] {
    report_class(rs, 3);
    print_result_line(rs, 3);
  });
  const std::string f = "UID: alice/box1, MM127 has a factor: 100";
  const std::string tag = " [TF:150:151:zarn 0.26 dravik_barrett183_M127gs]\n";
  const std::string want = literal(f + "0" + tag + f + "1" + tag + f + "2" + tag);
  const std::string summary = literal(
      "UID: alice/box1, found 3 factors for MM127 in k range: 4194304 to 8388607 (151-bit factors) "
      "[zarn 0.26 dravik_barrett183_M127gs]\n");
  // The match covers the whole file, so a stamp before the second or third factor, or a missing
  // one before the summary, fails the test.
  EXPECT_TRUE(std::regex_match(o.file, std::regex(kStamp + want + kStamp + summary))) << o.file;
  // Factor lines on the console carry no tag, so the first bracket there must be the one that
  // opens the summary's version tag. A stamp would bring an earlier one.
  EXPECT_EQ(o.console.find('['), o.console.find("[zarn"));  // no stamp on the console
}

// --- summary lines --------------------------------------------------------------------------

struct SummaryCase {
  const char* name;
  int factors, class_counter, stop_after_factor;
  const char* want;
};

// "(partially tested)" appears when factors were found and fewer than 960 classes were done, here
// in stop modes 2 and 0. With no factor found the note is absent even after 5 classes, as
// none_partial shows. One factor takes the singular.
const SummaryCase kSummaryCases[] = {
    {"none", 0, 960, 1, "no factor for MM127 in k range: 4194304 to 8388607 (151-bit factors) [zarn 0.26 dravik_barrett183_M127gs]"},
    {"none_partial", 0, 5, 2, "no factor for MM127 in k range: 4194304 to 8388607 (151-bit factors) [zarn 0.26 dravik_barrett183_M127gs]"},
    {"one", 1, 960, 1, "found 1 factor for MM127 in k range: 4194304 to 8388607 (151-bit factors) [zarn 0.26 dravik_barrett183_M127gs]"},
    {"two", 2, 960, 2, "found 2 factors for MM127 in k range: 4194304 to 8388607 (151-bit factors) [zarn 0.26 dravik_barrett183_M127gs]"},
    {"partial_stop_after_class", 1, 959, 2, "found 1 factor for MM127 in k range: 4194304 to 8388607 (151-bit factors) (partially tested) [zarn 0.26 dravik_barrett183_M127gs]"},
    {"partial_never_stop", 3, 100, 0, "found 3 factors for MM127 in k range: 4194304 to 8388607 (151-bit factors) (partially tested) [zarn 0.26 dravik_barrett183_M127gs]"},
};

void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class SummaryTest : public ::testing::TestWithParam<SummaryCase> {
 protected:
  capture::ScopedTempDir dir;
};

TEST_P(SummaryTest, Line) {
  const SummaryCase& c = GetParam();
  RunState rs;
  base(rs);
  rs.progress.class_counter = c.class_counter;
  rs.settings.stop_after_factor = c.stop_after_factor;
  const Output o = run([&] { print_result_line(rs, c.factors); });
  EXPECT_EQ(o.console, std::string(c.want) + "\n");
  EXPECT_EQ(o.file, std::string("UID: alice/box1, ") + c.want + "\n");
}

INSTANTIATE_TEST_SUITE_P(Forms, SummaryTest, ::testing::ValuesIn(kSummaryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResultsTest, SummaryRangeUsesTheOwnKBounds) {
  // Both bounds lie inside the bit level's own range of 4194304 to 8388607, so they replace it,
  // and as whole millions they are printed in M.
  rs.work.k_min = 5000000;
  rs.work.k_max = 8000000;
  rs.stage.key = stage_key(rs);
  EXPECT_EQ(run([&] { print_result_line(rs, 0); }).console,
            "no factor for MM127 in k range: 5M to 8M (151-bit factors) [zarn 0.26 dravik_barrett183_M127gs]\n");
  rs.work.k_min = 1;          // below the bit level's own bound: ignored
  rs.work.k_max = 9000000;    // above it: ignored
  // Without this the key would still hold the 5M to 8M range, because changing rs.work does not
  // touch it.
  rs.stage.key = stage_key(rs);
  EXPECT_NE(run([&] { print_result_line(rs, 0); }).console.find("k range: 4194304 to 8388607 "), std::string::npos);
}

TEST_F(ResultsTest, FileIsAppendedNotReplaced) {
  capture::write_file("results.txt", "old line\n");
  const Output o = run([&] { print_result_line(rs, 0); });
  EXPECT_EQ(o.file.substr(0, 9), "old line\n");
  // One line end belongs to the old line and one to the new summary.
  EXPECT_EQ(std::count(o.file.begin(), o.file.end(), '\n'), 2);
}

TEST_F(ResultsTest, UnopenableResultsFileWarnsAndGoesOn) {
  // A directory with the file's name cannot be opened for writing, not even by root, which a file
  // without write permission would not guarantee.
  ASSERT_EQ(::mkdir("results.txt", 0700), 0);
  // With stamps on, a factor or summary would write two lines to the file; the failed open must
  // still give a single warning.
  rs.settings.time_stamp_in_results = 1;
  const std::string warning = "WARNING: can't write to \"results.txt\", the line above is not in it\n";
  // The output is captured directly, not through run(), which would go on to read results.txt as a
  // file.
  EXPECT_EQ(capture::stdout_of([&] { print_factor(rs, 0, "7"); }), "MM127 has a factor: 7\n" + warning);
  EXPECT_EQ(capture::stdout_of([&] { print_factor(rs, 12, nullptr); }),
            "MM127: 2 additional factors not shown\n" + warning);
  EXPECT_EQ(capture::stdout_of([&] { print_result_line(rs, 0); }),
            "no factor for MM127 in k range: 4194304 to 8388607 (151-bit factors) [zarn 0.26 "
            "dravik_barrett183_M127gs]\n" + warning);
  ::rmdir("results.txt");
}

// --- Fermat factors -------------------------------------------------------------------------

struct FermatCase {
  const char* name;
  uint32_t n;             // exponent of the form k*2^n + 1
  unsigned __int128 q;    // a known factor of F_m
  int m;
};

// The same factor of F28 appears under two exponents: q - 1 is 25709319373 * 2^36, so it is also a
// candidate for exponent 30, with k 64 times as large. Both must lead to index 28.
const FermatCase kFermatCases[] = {
    {"f28_n36", 36, (unsigned __int128)25709319373ull * (1ull << 36) + 1, 28},
    {"f28_n30", 30, (unsigned __int128)25709319373ull * (1ull << 36) + 1, 28},
    {"f12_n14", 14, 114689, 12},
    {"f6_n8", 8, 274177, 6},
    {"f5_n7_small_m", 7, 641, 5},
    {"n6_small_m", 6, 641, 4},
};

void PrintTo(const FermatCase& c, std::ostream* os) { *os << c.name; }

class FermatIndexTest : public ::testing::TestWithParam<FermatCase> {};

/// Puts q into factor slot `slot` of the result buffer, most significant word first.
void put_factor(uint32_t* res, int slot, unsigned __int128 q) {
  // Slot s takes the six words from index 1 + 6s to 6 + 6s, and w counts from the least
  // significant word, which goes last. Slot 3 therefore fills res[19] to res[24] with the low word
  // in res[24]. Words 4 and 5 are set to zero without a shift, since shifting a 128-bit value by
  // 128 or more is undefined.
  for (int w = 0; w < 6; ++w) res[1 + 6 * slot + 5 - w] = w < 4 ? static_cast<uint32_t>(q >> (32 * w)) : 0;
}

TEST_P(FermatIndexTest, FindsTheFermatNumber) {
  const FermatCase& c = GetParam();
  uint32_t res[100] = {};
  // A slot other than 0 also checks the offset into the buffer; the slots before it stay zero.
  put_factor(res, 3, c.q);
  RunState rs;
  rs.dev.h_RES = res;
  rs.work.form = Form::FERMAT;
  rs.work.exponent = c.n;
  EXPECT_EQ(fermat_index(rs, 3), c.m);
}

INSTANTIATE_TEST_SUITE_P(KnownFactors, FermatIndexTest, ::testing::ValuesIn(kFermatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The name of a factor: the Fermat numbers it divides together (tools/make_fermat_names_fixture.py).
struct FermatNameCase {
  const char* name;
  uint32_t n;
  // The factor is given as decimal text because C++ has no 128-bit integer literals; the test
  // builds the number digit by digit.
  const char* q;
  const char* want;
};
const FermatNameCase kFermatNameCases[] = {
#include "run/fermat_names.inc"
};

class FermatNameTest : public ::testing::TestWithParam<FermatNameCase> {};

TEST_P(FermatNameTest, NamesWhatTheFactorDivides) {
  const FermatNameCase& c = GetParam();
  unsigned __int128 q = 0;
  for (const char* d = c.q; *d; ++d) q = q * 10 + static_cast<unsigned>(*d - '0');
  uint32_t res[100] = {};
  put_factor(res, 2, q);
  RunState rs;
  rs.dev.h_RES = res;
  rs.work.form = Form::FERMAT;
  rs.work.exponent = c.n;
  std::snprintf(rs.work.assignment_name, sizeof rs.work.assignment_name, "k*2^%u+1", c.n);
  EXPECT_EQ(fermat_name(rs, 2), c.want);
}

INSTANTIATE_TEST_SUITE_P(Oracle, FermatNameTest, ::testing::ValuesIn(kFermatNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResultsTest, FermatFactorLineNamesTheFermatNumber) {
  uint32_t res[100] = {};
  put_factor(res, 0, (unsigned __int128)25709319373ull * (1ull << 36) + 1);
  rs.dev.h_RES = res;
  rs.work.form = Form::FERMAT;
  rs.work.exponent = 36;
  rs.stage.bit_min = 70;
  rs.stage.step_bit_max = 71;
  // base() made the key for MM127, so it has to be made again for the new form, exponent and bit
  // levels.
  rs.stage.key = stage_key(rs);
  std::snprintf(rs.work.assignment_name, sizeof rs.work.assignment_name, "k*2^36+1");
  std::snprintf(rs.stage.kernel_name, sizeof rs.stage.kernel_name, "dravik_barrett76_F32_63gs");
  const Output o = run([&] {
    // The name is worked out from the words in slot 0, the printed number comes from this text, so
    // both must be the same q: 25709319373 * 2^36 + 1, which lies between 2^70 and 2^71.
    print_factor(rs, 0, "1766730974551267606529");
    // The count line stands for several factors, which may divide different Fermat numbers, so it
    // keeps the assignment name k*2^36+1 instead of F28.
    print_factor(rs, 11, nullptr);
  });
  EXPECT_EQ(o.console, "F28 has a factor: 1766730974551267606529\nk*2^36+1: 1 additional factors not shown\n");
  EXPECT_EQ(o.file,
            "UID: alice/box1, F28 has a factor: 1766730974551267606529 [TF:70:71:zarn 0.26 "
            "dravik_barrett76_F32_63gs]\nUID: alice/box1, k*2^36+1: 1 additional factors not shown\n");
}

}  // namespace
