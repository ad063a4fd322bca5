// Reading the work file: the line grammar, k bounds turned into bit levels (against oracle
// values), the range check, and the statuses and warning lines of get_next_assignment for the
// edge cases and for bad bytes.
#include "config/work_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "config/capture_util.h"
#include "config/work_file_rewrite.h"
#include "run/k_range.h"

namespace {

using test_util::ScopedTempDir;
using test_util::StdoutCapture;
using test_util::write_file;

// Must stand above the case tables: they call ignoring() while the globals are set up, in the
// order in which they are written.
const std::string kWarn = "WARNING: ignoring line ";
// The file name is part of the expected text, so tests that use this must name their work file
// worktodo.txt.
std::string ignoring(unsigned line, const char* reason) {
  return kWarn + std::to_string(line) + " in \"worktodo.txt\"! Reason: " + reason + "\n";
}
// The two lines valid_assignment prints. When get_next_assignment rejects a line for its range,
// they come before the ignoring() line for the same assignment.
std::string ignoring_tf(const char* why, const char* range) {
  return std::string(why) + "\n         Ignoring TF exponent " + range + "!\n";
}

/// The bytes of a string literal, NUL bytes included.
template <size_t N>
std::string bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

/// A line of exactly len characters (line end not counted): text padded with 'x'.
std::string padded(const std::string& text, size_t len) {
  // text must not be longer than len: the difference is unsigned and would wrap to a huge count.
  return text + std::string(len - text.size(), 'x');
}

struct Parsed {
  int status;
  assignment_line line;
  std::string raw;
  // Where the text after the third field begins, counted in bytes from the start of raw. For
  // "MMFactor=61,81,90 // x" it is 9 + 8 = 17. This is the part that a rewrite has to keep as it
  // is.
  size_t tail;
};

/// Parses every line of bytes until LINE_EOF (not included).
std::vector<Parsed> parse_all(const std::string& bytes) {
  // The bytes go through a real file because the parser reads from a FILE*. They are written by
  // count, so NUL bytes arrive too, and each line gets a new Parsed, so no value carries over from
  // the line before.
  std::vector<Parsed> out;
  FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  for (;;) {
    Parsed p;
    p.status = parse_assignment_line(f, &p.raw, &p.line, &p.tail);
    if (p.status == LINE_EOF) break;
    out.push_back(p);
  }
  std::fclose(f);
  return out;
}

// ---- one line through the parser ----

struct ParseCase {
  const char* name;
  std::string text;
  int status;
  Form form;  // by the prefix (a "Factor=" line and lines without a prefix have none)
  uint32_t exponent;
  // For a bound given as k these hold the level worked out from it, rounded down for the lower
  // bound and up for the upper. With FermatFactor=40,1e9,2e12 the first k lies between 2^29 and
  // 2^30, giving 40 + 29 = 69, and the second between 2^40 and 2^41, giving 40 + 41 = 81. An MM
  // line adds one more for the factor 2 in 2kM + 1: k = 1000000 with 61 gives 61 + 1 + 19 = 81.
  int bit_min, bit_max;
  // 0 where the field is a bit level. A field counts as k from 1000 upwards, while 999.9 is still
  // a level and is cut to 999.
  uint64_t k_min, k_max;
  const char* id;
  const char* comment;
  size_t tail;
};

// Some rows show the order of the checks: "31,300," is bad data and not bad format, because the
// second field is judged before the third is found to be empty. Others show what is let through:
// letters after a number are ignored, 81.7 is cut to 81, and an id loses its leading blank but
// keeps its trailing one. The limits are tried from both sides: an exponent of 4294967296 is one
// too many for 32 bits, and a k of 18446744073709551615 is the largest that fits in 64.
const ParseCase kParseCases[] = {
    {"plain", "MMFactor=127,150,170\n", LINE_OK, Form::MM, 127, 150, 170, 0, 0, "", "", 20},
    {"fermat", "FermatFactor=30,64,80\n", LINE_OK, Form::FERMAT, 30, 64, 80, 0, 0, "", "", 21},
    {"id_and_comment", "MMFactor=myid,61,81,90 // comment\n", LINE_OK, Form::MM, 61, 81, 90, 0, 0,
     "myid", "// comment", 22},
    {"id_not_trimmed_fields_spaced", "mmfactor= my id ,  61, 81.7 ,90\t//c, d\n", LINE_OK, Form::MM,
     61, 81, 90, 0, 0, "my id ", "//c, d", 31},
    {"k_bounds", "FermatFactor=40,1e9,2e12\n", LINE_OK, Form::FERMAT, 40, 69, 81, 1000000000,
     2000000000000, "", "", 24},
    {"k_min_with_bit_max", "MMFactor=61,1000000,90\n", LINE_OK, Form::MM, 61, 81, 90, 1000000, 0,
     "", "", 22},
    {"crlf", "MMFactor=61,81,90 // x\r\n", LINE_OK, Form::MM, 61, 81, 90, 0, 0, "", "// x", 17},
    {"no_line_end", "MMFactor=61,81,90", LINE_OK, Form::MM, 61, 81, 90, 0, 0, "", "", 17},
    {"text_between_fields_ignored", "MMFactor=61abc,81zz,90 rest\n", LINE_OK, Form::MM, 61, 81, 90,
     0, 0, "", "rest", 22},
    {"mersenne", "Factor=332,60,70\n", LINE_MERSENNE, Form::MM, 0, 0, 0, 0, 0, "", "", 0},
    {"no_prefix", "Fermat=30,64,80\n", LINE_NO_PREFIX, Form::MM, 0, 0, 0, 0, 0, "", "", 0},
    {"empty_crlf", " \t\r\n", LINE_EMPTY, Form::MM, 0, 0, 0, 0, 0, "", "", 0},
    {"comment_slashes", "  // MMFactor=31,60,70\n", LINE_COMMENT, Form::MM, 0, 0, 0, 0, 0, "", "",
     0},
    {"comment_backslashes", "\\\\ x\n", LINE_COMMENT, Form::MM, 0, 0, 0, 0, 0, "", "", 0},
    {"empty_field_part", "MMFactor=  \n", LINE_BAD_FORMAT, Form::MM, 0, 0, 0, 0, 0, "", "", 0},
    {"commas_in_comment_not_counted", "MMFactor=31,60 // a,b\n", LINE_BAD_FORMAT, Form::MM, 0, 0, 0,
     0, 0, "", "", 0},
    {"no_exponent_digits", "MMFactor=x,60,70\n", LINE_BAD_FORMAT, Form::MM, 0, 0, 0, 0, 0, "", "",
     0},
    {"exponent_overflow", "MMFactor=4294967296,60,70\n", LINE_BAD_DATA, Form::MM, 0, 0, 0, 0, 0, "",
     "", 0},
    {"field3_missing", "MMFactor=31,60,\n", LINE_BAD_FORMAT, Form::MM, 31, 60, 0, 0, 0, "", "", 0},
    {"field2_checked_before_field3", "MMFactor=31,300,\n", LINE_BAD_DATA, Form::MM, 31, 0, 0, 0, 0,
     "", "", 0},
    {"negative_bit_level", "MMFactor=31,-5,70\n", LINE_BAD_DATA, Form::MM, 31, 0, 0, 0, 0, "", "",
     0},
    {"double_overflow", "MMFactor=31,60,1e400\n", LINE_BAD_DATA, Form::MM, 31, 60, 0, 0, 0, "", "",
     0},
    {"nan", "MMFactor=31,nan,70\n", LINE_BAD_DATA, Form::MM, 31, 0, 0, 0, 0, "", "", 0},
    {"infinite_k", "MMFactor=31,60,inf\n", LINE_BAD_DATA, Form::MM, 31, 60, 0, 0, 0, "", "", 0},
    {"k_beyond_64_bits", "FermatFactor=40,64,18446744073709551616\n", LINE_BAD_DATA, Form::FERMAT,
     40, 64, 0, 0, 0, "", "", 0},
    {"k_2_pow_64_minus_1_exact", "FermatFactor=40,64,18446744073709551615\n", LINE_OK, Form::FERMAT,
     40, 64, 104, 0, 18446744073709551615u, "", "", 39},
    {"reversed_k_bounds", "MMFactor=31,56475000000,56474000000\n", LINE_EMPTY_K_RANGE, Form::MM, 31,
     0, 0, 0, 0, "", "", 0},
    {"reversed_k_bounds_across_bit_levels", "FermatFactor=40,1e12,1e9\n", LINE_EMPTY_K_RANGE,
     Form::FERMAT, 40, 0, 0, 0, 0, "", "", 0},
    {"one_k", "FermatFactor=40,5000,5000\n", LINE_OK, Form::FERMAT, 40, 52, 53, 5000, 5000, "", "",
     25},
    {"bit_level_999", "MMFactor=31,999.9,70\n", LINE_BAD_DATA, Form::MM, 31, 0, 0, 0, 0, "", "", 0},
    {"derived_bit_level_above_255", "MMFactor=250,60,1e6\n", LINE_BAD_DATA, Form::MM, 250, 60, 0, 0,
     0, "", "", 0},
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseLineTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseLineTest, StatusRecordAndTail) {
  const ParseCase& c = GetParam();
  const std::vector<Parsed> p = parse_all(c.text);
  // No text may be split into two lines or swallowed, whatever its status.
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].status, c.status);
  EXPECT_EQ(p[0].raw, c.text);
  // These lines are given up before a form is known, so there is nothing further to compare.
  if (c.status == LINE_EMPTY || c.status == LINE_COMMENT || c.status == LINE_NO_PREFIX ||
      c.status == LINE_MERSENNE)
    return;
  EXPECT_EQ(p[0].line.form, c.form);
  // For a rejected line the form is still checked, but the numbers in its row are not compared.
  if (c.status != LINE_OK) return;
  const assignment_line& l = p[0].line;
  EXPECT_EQ(l.exponent, c.exponent);
  EXPECT_EQ(l.bit_min, c.bit_min);
  EXPECT_EQ(l.bit_max, c.bit_max);
  EXPECT_EQ(l.k_min, c.k_min);
  EXPECT_EQ(l.k_max, c.k_max);
  EXPECT_EQ(l.assignment_id, c.id);
  EXPECT_EQ(l.comment, c.comment);
  EXPECT_EQ(p[0].tail, c.tail);
}

INSTANTIATE_TEST_SUITE_P(Lines, ParseLineTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- k bounds turned into bit levels, against the oracle fixture ----

struct KBoundRow {
  const char* text;
  // Numbered differently from is_fermat in the other tables: here 1 means an "MMFactor=" line and
  // any other value a "FermatFactor=" line.
  int form;
  uint32_t exponent;
  // The field that holds the k under test: 2 for the lower bound, otherwise the third field, the
  // upper one.
  int field;
  int bit;
  uint64_t k;
};
// The included file stands inside the braces, so it may hold only rows in the field order of
// KBoundRow.
const KBoundRow kKBoundRows[] = {
#include "config/k_bound_fixture.inc"
};

TEST(ParseKBounds, BitLevelsFromKMatchOracle) {
  for (const KBoundRow& r : kKBoundRows) {
    const std::string prefix = r.form == 1 ? "MMFactor=" : "FermatFactor=";
    const std::string e = std::to_string(r.exponent);
    // The bound not under test is set to the end of the range, 255 above or 0 below, so that the
    // level worked out from k is not rejected for being on the wrong side of it.
    const std::string text = r.field == 2 ? prefix + e + "," + r.text + ",255\n"
                                          : prefix + e + ",0," + r.text + "\n";
    SCOPED_TRACE(text);
    const std::vector<Parsed> p = parse_all(text);
    ASSERT_EQ(p.size(), 1u);
    ASSERT_EQ(p[0].status, LINE_OK);
    EXPECT_EQ(r.field == 2 ? p[0].line.bit_min : p[0].line.bit_max, r.bit);
    EXPECT_EQ(r.field == 2 ? p[0].line.k_min : p[0].line.k_max, r.k);
  }
}

// ---- reading one line at a time: lengths, line ends and bytes ----

TEST(ParseLineLength, LongLinesAreReportedOnceAndReturnedWhole) {
  const std::string long_valid = padded("MMFactor=31,60,70 //", 150) + "\n";
  const std::string long_crlf = padded("MMFactor=31,60,70 //", 150) + "\r\n";
  // A line's kind is settled before its length: this one is over the limit but stays a comment.
  // The assignment after the tab must not be read as a line of its own, which would happen if the
  // rest of a long line were taken up by the next read.
  const std::string long_comment = padded("// ", 120) + "\tMMFactor=61,81,90\n";
  const std::string huge = std::string(5000, 'z') + "\n";
  // The limit lies between 99 and 100 characters without the line end, so 99 followed by "\r\n"
  // still passes.
  const std::string ok99 = padded("MMFactor=31,60,70 //", 99) + "\n";
  const std::string ok99_crlf = padded("MMFactor=31,60,70 //", 99) + "\r\n";
  const std::string long100 = padded("MMFactor=31,60,70 //", 100) + "\n";
  // Without a line end, 100 characters are too long as well; the end of the file doesn't excuse
  // the last line.
  const std::string last100 = padded("MMFactor=31,60,70 //", 100);
  const std::vector<Parsed> p = parse_all(long_valid + long_crlf + long_comment + huge + ok99 +
                                          ok99_crlf + long100 + last100);
  // One status for each line in the order joined above. The 5000 characters without a prefix are
  // reported as having no prefix, not as too long.
  const int want[] = {LINE_TOO_LONG, LINE_TOO_LONG, LINE_COMMENT, LINE_NO_PREFIX,
                      LINE_OK,       LINE_OK,       LINE_TOO_LONG, LINE_TOO_LONG};
  const std::string raws[] = {long_valid, long_crlf, long_comment, huge,
                              ok99,       ok99_crlf, long100,      last100};
  ASSERT_EQ(p.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p[i].status, want[i]);
    // The raw text is whole even where the status is LINE_TOO_LONG, since a rewrite has to copy
    // such lines unchanged.
    EXPECT_EQ(p[i].raw, raws[i]);
  }
  EXPECT_EQ(p[0].line.exponent, 31u);  // the first 100 characters still fill the record
  EXPECT_EQ(p[4].tail, 17u);
}

TEST(ParseLineBytes, NulBytesAndBinaryNeverCrossLines) {
  // For the parser the text ends at the NUL byte, so the comment is empty although "// x" follows;
  // raw still holds all of the line.
  const std::string nul_in_comment = bytes("MMFactor=31,60,70 \0// x\n");
  const std::string nul_in_prefix = bytes("MMF\0actor=31,60,70\n");
  // 150 bytes, yet the line is empty and not too long, because its first byte already ends the
  // text.
  const std::string nul_long = std::string(150, '\0') + "\n";
  std::string binary;
  // Leaves out only the newline, so the other 255 byte values stay together on one line.
  for (int i = 0; i < 256; ++i)
    if (i != '\n') binary.push_back(static_cast<char>(i));
  binary += "\n";
  // The plain assignment at the end shows that reading is still in step after the odd bytes.
  const std::vector<Parsed> p =
      parse_all(nul_in_comment + nul_in_prefix + nul_long + binary + "MMFactor=61,81,90");
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0].status, LINE_OK);
  EXPECT_EQ(p[0].raw, nul_in_comment);
  EXPECT_EQ(p[0].line.comment, "");
  EXPECT_EQ(p[0].tail, 17u);
  EXPECT_EQ(p[1].status, LINE_NO_PREFIX);
  EXPECT_EQ(p[1].raw, nul_in_prefix);
  EXPECT_EQ(p[2].status, LINE_EMPTY);
  EXPECT_EQ(p[2].raw, nul_long);
  EXPECT_EQ(p[3].status, LINE_EMPTY);  // starts with a NUL byte
  EXPECT_EQ(p[3].raw, binary);
  EXPECT_EQ(p[4].status, LINE_OK);
  EXPECT_EQ(p[4].line.exponent, 61u);
}

struct BomCase {
  const char* name;
  std::string file;
  std::vector<int> statuses;  // one per line; each line's raw bytes joined give the file back
  size_t first_tail;          // for a first line of status LINE_OK
};

void PrintTo(const BomCase& c, std::ostream* os) { *os << c.name; }

const std::string kBom = "\xEF\xBB\xBF";

// The mark is skipped only at the very start of the file; on a later line it is text and spoils
// the prefix, as part of a mark does on any line. Its three bytes count in the tail but not
// towards the length limit: "MMFactor=31,60,70" ends at 3 + 17 = 20, and 99 characters after the
// mark are accepted while 100 are too long.
const BomCase kBomCases[] = {
    {"first_line", kBom + "MMFactor=31,60,70 // x\nMMFactor=61,81,90\n", {LINE_OK, LINE_OK}, 20},
    {"crlf_id", kBom + "mmfactor=id,31,60,70\r\n", {LINE_OK}, 23},
    {"first_line_comment", kBom + "// c\nMMFactor=61,81,90\n", {LINE_COMMENT, LINE_OK}, 0},
    {"only_the_mark", kBom, {LINE_EMPTY}, 0},
    {"mark_and_line_end", kBom + "\n" + kBom + "\n", {LINE_EMPTY, LINE_NO_PREFIX}, 0},
    {"not_counted_in_the_limit", kBom + padded("MMFactor=31,60,70 //", 99) + "\n", {LINE_OK}, 20},
    {"limit_after_the_mark", kBom + padded("MMFactor=31,60,70 //", 100) + "\n", {LINE_TOO_LONG}, 0},
    {"later_line_is_text", "MMFactor=31,60,70\n" + kBom + "MMFactor=61,81,90\n",
     {LINE_OK, LINE_NO_PREFIX}, 17},
    {"part_of_a_mark", "\xEF\xBB" "MMFactor=31,60,70\n\xEF\n", {LINE_NO_PREFIX, LINE_NO_PREFIX}, 0},
    {"part_of_a_mark_then_line_end", "\xEF\nMMFactor=31,60,70\n", {LINE_NO_PREFIX, LINE_OK}, 0},
};

class ParseBomTest : public ::testing::TestWithParam<BomCase> {};

TEST_P(ParseBomTest, LeadingMarkSkippedAndKeptInTheRawLine) {
  const BomCase& c = GetParam();
  const std::vector<Parsed> p = parse_all(c.file);
  ASSERT_EQ(p.size(), c.statuses.size());
  std::string joined;
  for (size_t i = 0; i < p.size(); ++i) {
    EXPECT_EQ(p[i].status, c.statuses[i]) << i;
    // Joined raw lines must give back the file byte for byte, so the mark belongs to the first
    // line's raw text and is not lost in a rewrite.
    joined += p[i].raw;
  }
  EXPECT_EQ(joined, c.file);
  if (p[0].status == LINE_OK) {
    EXPECT_EQ(p[0].tail, c.first_tail);
    // Rows whose first line is valid must use exponent 31 there.
    EXPECT_EQ(p[0].line.exponent, 31u);
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, ParseBomTest, ::testing::ValuesIn(kBomCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the range check ----

struct RangeCase {
  const char* name;
  int is_fermat;
  uint32_t exponent;
  int bit_min, bit_max;
  const char* warning;  // nullptr when accepted
};

// For MM31 and MM127 the levels run from p + 20 to p + 64: 51 to 95 and 147 to 191. For small
// Fermat exponents the top is likewise n + 64, where k fills 64 bits: 28 gives 92 and 40 gives
// 104. Larger exponents stop earlier: 127 at 183 and 159 at 188. Most limits appear twice, once
// just accepted and once a step beyond.
const RangeCase kRangeCases[] = {
    {"mm31_full_row", 0, 31, 51, 95, nullptr},
    {"mm31_below_row", 0, 31, 50, 70, "WARNING: bit range doesn't make sense!"},
    {"mm31_above_row", 0, 31, 60, 96, "WARNING: bit range doesn't make sense!"},
    {"mm127_full_row", 0, 127, 147, 191, nullptr},
    {"mm127_above_row", 0, 127, 147, 192, "WARNING: bit range doesn't make sense!"},
    {"mm_unsupported", 0, 13, 40, 60,
     "WARNING: Only double Mersennes 31, 61, 89, 107, 127 are supported!"},
    {"fermat_27", 1, 27, 64, 80,
     "WARNING: Exponents <= 27 are not supported in Fermat factoring!"},
    {"fermat_160", 1, 160, 170, 180,
     "WARNING: Exponents >= 160 are not supported in Fermat factoring!"},
    {"fermat_28_to_n_plus_64", 1, 28, 64, 92, nullptr},
    {"fermat_28_beyond_64_bits_of_k", 1, 28, 64, 93, "WARNING: bit range isn't supported!"},
    {"fermat_40_104", 1, 40, 64, 104, nullptr},
    {"fermat_40_110", 1, 40, 64, 110, "WARNING: bit range isn't supported!"},
    {"fermat_63_below_row", 1, 63, 63, 100, "WARNING: bit range isn't supported!"},
    {"fermat_96_row", 1, 96, 128, 160, nullptr},
    {"fermat_127_row_top", 1, 127, 128, 183, nullptr},
    {"fermat_127_above_row", 1, 127, 128, 184, "WARNING: bit range isn't supported!"},
    {"fermat_159_row", 1, 159, 160, 188, nullptr},
    {"fermat_159_above_row", 1, 159, 160, 189, "WARNING: bit range isn't supported!"},
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class RangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeTest, AcceptsOrWarns) {
  const RangeCase& c = GetParam();
  StdoutCapture out;
  const bool ok =
      valid_assignment(static_cast<Form>(c.is_fermat), c.exponent, c.bit_min, c.bit_max, 1);
  const std::string printed = out.text();
  EXPECT_EQ(ok, c.warning == nullptr);
  const std::string range = std::to_string(c.exponent) + " from 2^" + std::to_string(c.bit_min) +
                            " to 2^" + std::to_string(c.bit_max);
  EXPECT_EQ(printed, c.warning ? ignoring_tf(c.warning, range.c_str()) : "");
  StdoutCapture quiet;
  // The same call with verbosity 0 must reach the same verdict in silence, as callers may need
  // only the answer.
  EXPECT_EQ(valid_assignment(static_cast<Form>(c.is_fermat), c.exponent, c.bit_min, c.bit_max, 0),
            ok);
  EXPECT_EQ(quiet.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, RangeTest, ::testing::ValuesIn(kRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- get_next_assignment over whole files ----

struct NextCase {
  const char* name;
  std::string file;
  int verbosity;
  // 0 when an assignment was found and 2 when the file held none that is usable, whether it is
  // empty, all comments or all rejected. 1, for a file that can't be opened, is tested separately.
  int status;
  uint32_t exponent;
  int bit_min, bit_max, is_fermat;
  uint64_t k_min, k_max;
  // The whole output, compared exactly. Line numbers start at 1 and count comments and empty lines
  // too.
  std::string printed;
};

// Rejected lines are reported and skipped until a valid one turns up, so a row may expect several
// warnings and still status 0. A k in plain digits is kept exactly, even at 7595155767819149, but
// one written with a point or an exponent goes through rounding: in that row both bounds come out
// as multiples of 1000. The byte order mark is a literal of its own because the F of "Fermat"
// straight after \xBF would be read as another hex digit.
const NextCase kNextCases[] = {
    {"leading_blanks_any_case", "  mmFACTOR=31,60,70\n", 1, 0, 31, 60, 70, 0, 0, 0, ""},
    {"mersenne_line_skipped", "Factor=332,60,70\nMMFactor=31,60,70\n", 1, 0, 31, 60, 70, 0, 0,
     0, ignoring(1, "Use dravik to factor Mersenne numbers")},
    {"one_comma", "MMFactor=31,60\n", 1, 2, 0, 0, 0, 0, 0, 0, ignoring(1, "invalid format")},
    {"four_commas", "MMFactor=a,b,31,60,70\n", 1, 2, 0, 0, 0, 0, 0, 0,
     ignoring(1, "invalid format")},
    {"bit_max_below_bit_min", "MMFactor=31,70,60\n", 1, 2, 0, 0, 0, 0, 0, 0,
     ignoring(1, "the lower bit level is above the upper one")},
    {"bit_max_equal_bit_min", "MMFactor=31,60,60\n", 1, 2, 0, 0, 0, 0, 0, 0,
     ignoring(1, "the lower bit level equals the upper one")},
    {"bit_max_300", "MMFactor=31,60,300\n", 1, 2, 0, 0, 0, 0, 0, 0,
     ignoring(1, "the upper bit level 300 is above what MM31 admits (51 to 95)")},
    {"range_check_warnings_in_order", "MMFactor=31,40,70\n", 1, 2, 0, 0, 0, 0, 0, 0,
     ignoring_tf("WARNING: bit range doesn't make sense!", "31 from 2^40 to 2^70") +
         ignoring(1, "the lower bit level 40 is below what MM31 admits (51 to 95)")},
    {"fermat_k_beyond_64_bits", "FermatFactor=40,64,110\n", 1, 2, 0, 0, 0, 0, 0, 0,
     ignoring_tf("WARNING: bit range isn't supported!", "40 from 2^64 to 2^110") +
         ignoring(1, "the upper bit level 110 is above what k*2^40+1 admits (64 to 104)")},
    {"fermat_40_104", "FermatFactor=40,64,104\n", 1, 0, 40, 64, 104, 1, 0, 0, ""},
    {"fermat_27", "FermatFactor=27,64,80\n", 1, 2, 0, 0, 0, 0, 0, 0,
     ignoring_tf("WARNING: Exponents <= 27 are not supported in Fermat factoring!",
                 "27 from 2^64 to 2^80") +
         ignoring(1, "exponent 27 is below 28, the smallest supported")},
    {"fermat_160", "FermatFactor=160,170,180\n", 1, 2, 0, 0, 0, 0, 0, 0,
     ignoring_tf("WARNING: Exponents >= 160 are not supported in Fermat factoring!",
                 "160 from 2^170 to 2^180") +
         ignoring(1, "exponent 160 is above 159, the largest supported")},
    {"field_999_9_is_a_bit_level", "MMFactor=31,999.9,70\n", 1, 2, 0, 0, 0, 0, 0, 0,
     ignoring(1, "the lower bit level 999 is above what MM31 admits (51 to 95)")},
    {"exponent_beyond_32_bits", "MMFactor=99999999999,60,70\n", 1, 2, 0, 0, 0, 0, 0, 0,
     ignoring(1, "the exponent does not fit in 32 bits")},
    {"negative_bound", "MMFactor=31,-5,70\n", 1, 2, 0, 0, 0, 0, 0, 0,
     ignoring(1, "the lower bound is negative")},
    {"bound_out_of_range", "MMFactor=31,60,1e400\n", 1, 2, 0, 0, 0, 0, 0, 0,
     ignoring(1, "the upper bound is no usable number")},
    {"k_beyond_64_bits", "FermatFactor=40,1000,99999999999999999999\n", 1, 2, 0, 0, 0, 0, 0, 0,
     ignoring(1, "the upper bound does not fit in 64 bits")},
    {"k_bound_above_upper_level", "MMFactor=31,1048576,40\n", 1, 2, 0, 0, 0, 0, 0, 0,
     ignoring(1, "the bounds give bit levels 52 to 40: the upper one must be above the lower one")},
    {"field_1000_is_a_k", "FermatFactor=60,1000,100\n", 1, 0, 60, 69, 100, 1, 1000, 0, ""},
    {"k_bounds_both_fields", "FermatFactor=40,1e9,2e12\n", 1, 0, 40, 69, 81, 1, 1000000000,
     2000000000000, ""},
    {"long_line_once_then_next", padded("MMFactor=31,60,70 ", 150) + "\nMMFactor=61,81,90\n", 1,
     0, 61, 81, 90, 0, 0, 0, ignoring(1, "line is too long")},
    {"long_comment_rest_is_no_line",
     padded("// ", 120) + "\tMMFactor=61,81,90\nMMFactor=31,60,70\n", 1, 0, 31, 60, 70, 0, 0, 0,
     ""},
    {"empty_file", "", 1, 2, 0, 0, 0, 0, 0, 0, ""},
    {"only_comments_and_blanks", "// a\n\n   \n\\\\ b\n", 1, 2, 0, 0, 0, 0, 0, 0, ""},
    {"line_99_read_whole", padded("MMFactor=31,60,70 //", 99) + "\n", 1, 0, 31, 60, 70, 0, 0, 0,
     ""},
    {"last_line_100_no_newline", padded("MMFactor=31,60,70 //", 100), 1, 2, 0, 0, 0, 0, 0, 0,
     ignoring(1, "line is too long")},
    {"numbers_count_every_line",
     "// c\n\nMMFactor=31,60\nFactor=5,1,2\nhello\nMMFactor=13,40,60\nMMFactor=61,81,90\n", 1, 0,
     61, 81, 90, 0, 0, 0,
     ignoring(3, "invalid format") + ignoring(4, "Use dravik to factor Mersenne numbers") +
         ignoring(5, "doesn't begin with Factor=") +
         ignoring_tf("WARNING: Only double Mersennes 31, 61, 89, 107, 127 are supported!",
                     "13 from 2^40 to 2^60") +
         ignoring(6, "MM13 is not supported (p = 31, 61, 89, 107 or 127)")},
    {"verbosity_0_silent", "hello\nMMFactor=31,40,70\nMMFactor=61,81,90\n", 0, 0, 61, 81, 90, 0,
     0, 0, ""},
    {"crlf_file", "// c\r\n\r\nFactor=1,2,3\r\nMMFactor=61,81,90 // x\r\n", 1, 0, 61, 81, 90, 0,
     0, 0, ignoring(3, "Use dravik to factor Mersenne numbers")},
    {"nul_bytes", bytes("MMF\0actor=31,60,70\n\0\0\0\nMMFactor=61,81,90\0 x"), 1, 0,
     61, 81, 90, 0, 0, 0, ignoring(1, "doesn't begin with Factor=")},
    {"byte_order_mark", "\xEF\xBB\xBF" "FermatFactor=40,64,104\n", 1, 0, 40, 64, 104, 1, 0, 0, ""},
    {"reversed_k_bounds_skipped",
     "MMFactor=31,56475000000,56474000000\nFermatFactor=40,1e12,1e9\nMMFactor=61,81,90\n", 1, 0,
     61, 81, 90, 0, 0, 0,
     ignoring(1, "the lower k bound is above the upper one") +
         ignoring(2, "the lower k bound is above the upper one")},
    {"plain_k_exact_from_1e15",
     "FermatFactor=105,7595155767818000,7595155767819149 // F103\n", 1, 0, 105, 157, 158, 1,
     7595155767818000, 7595155767819149, ""},
    {"k_with_exponent_or_point_rounded",
     "FermatFactor=105,7.595155767818001e15,7595155767819149.0\n", 1, 0, 105, 157, 158, 1,
     7595155767818000, 7595155767819000, ""},
    {"thousands_of_chars", std::string(3000, 'q') + "\n" + std::string(3000, ',') +
                               "\nMMFactor=61,81,90\n",
     1, 0, 61, 81, 90, 0, 0, 0,
     ignoring(1, "doesn't begin with Factor=") + ignoring(2, "doesn't begin with Factor=")},
};

void PrintTo(const NextCase& c, std::ostream* os) { *os << c.name; }

class NextAssignmentTest : public ::testing::TestWithParam<NextCase> {
 protected:
  ScopedTempDir dir_;
};

TEST_P(NextAssignmentTest, StatusFieldsAndWarnings) {
  const NextCase& c = GetParam();
  ASSERT_TRUE(write_file("worktodo.txt", c.file));
  assignment_line line;
  // Values no valid line gives, so the comparisons below fail if the call leaves a field unset.
  // For a line with bit levels both k bounds must come back as 0.
  line.form = static_cast<Form>(-1);
  line.k_min = line.k_max = 7;
  StdoutCapture out;
  const int st = get_next_assignment("worktodo.txt", c.verbosity, &line);
  // Compared before the status, so that a failure shows the warnings even if the assertion on the
  // next line ends the test.
  EXPECT_EQ(out.text(), c.printed);
  ASSERT_EQ(st, c.status);
  // The row's fields mean something only when an assignment was found.
  if (st != 0) return;
  EXPECT_EQ(line.exponent, c.exponent);
  EXPECT_EQ(line.bit_min, c.bit_min);
  EXPECT_EQ(line.bit_max, c.bit_max);
  EXPECT_EQ(static_cast<int>(line.form), c.is_fermat);
  EXPECT_EQ(line.k_min, c.k_min);
  EXPECT_EQ(line.k_max, c.k_max);
}

INSTANTIATE_TEST_SUITE_P(Files, NextAssignmentTest, ::testing::ValuesIn(kNextCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NextAssignmentFile, MissingOrFolderCantBeOpened) {
  ScopedTempDir dir;
  assignment_line line;
  // The order matters: the first pass needs the name to be free, and the second puts a folder
  // there.
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder" : "missing");
    if (folder) {
      ASSERT_EQ(mkdir("worktodo.txt", 0700), 0);
    }
    StdoutCapture out;
    // Verbosity 0 silences the warnings about lines but not this message.
    EXPECT_EQ(get_next_assignment("worktodo.txt", 0, &line), 1);
    EXPECT_EQ(out.text(), "Can't open workfile worktodo.txt\n");
  }
}

// Nothing is remembered between calls and the file is only read, so the bad line is met and
// reported each time.
TEST(NextAssignmentFile, WarnsAgainOnEveryCall) {
  ScopedTempDir dir;
  ASSERT_TRUE(write_file("worktodo.txt", "Factor=1,2,3\nMMFactor=31,60,70\n"));
  assignment_line line;
  for (int call = 0; call < 2; ++call) {
    StdoutCapture out;
    EXPECT_EQ(get_next_assignment("worktodo.txt", 1, &line), 0);
    EXPECT_EQ(out.text(), ignoring(1, "Use dravik to factor Mersenne numbers"));
  }
}

// ---- a line with both bounds as k: bit levels, admission, and the k its stages search ----

struct KLevelsRow {
  int is_fermat;
  uint32_t exponent;
  uint64_t k_lo, k_hi;
  int bit_min, bit_max;
  // The verdict expected from valid_assignment for the two levels; 0 means that the line parses
  // but no stage is run.
  int admitted;
  // The lowest and highest k that the stages together have to search.
  uint64_t first, last;  // 0: the line is invalid
};
const KLevelsRow kKLevelsRows[] = {
#include "config/k_bound_levels_fixture.inc"
};

std::string k_line(const KLevelsRow& r) {
  return std::string(r.is_fermat ? "FermatFactor=" : "MMFactor=") + std::to_string(r.exponent) +
         "," + std::to_string(r.k_lo) + "," + std::to_string(r.k_hi) + "\n";
}

// The stages bit_min..bit_max, as the assignment loop runs them, hold every k of the line once
// and no other: they follow each other without a gap, and only the last may hold no k. Lines of
// two to four bit levels also run through the work file, each rewrite read back as at a new
// start; the others from the values read once, which the loop keeps for all stages.
void check_k_levels_row(const KLevelsRow& r) {
  const std::string text = k_line(r);
  const std::vector<Parsed> p = parse_all(text);
  ASSERT_EQ(p.size(), 1u);
  // Such a row has no levels to compare, so the status alone is checked.
  if (r.first == 0) {
    EXPECT_EQ(p[0].status, LINE_BAD_DATA);
    return;
  }
  ASSERT_EQ(p[0].status, LINE_OK);
  EXPECT_EQ(p[0].line.bit_min, r.bit_min);
  EXPECT_EQ(p[0].line.bit_max, r.bit_max);
  EXPECT_EQ(valid_assignment(static_cast<Form>(r.is_fermat), r.exponent, r.bit_min, r.bit_max, 0),
            r.admitted != 0);
  if (!r.admitted) return;

  // A difference of 2 to 4 between the levels, so that the line is rewritten at least once before
  // it is removed.
  const bool through_file = r.bit_max - r.bit_min >= 2 && r.bit_max - r.bit_min <= 4;
  if (through_file) {
    ASSERT_TRUE(write_file("worktodo.txt", text));
  }
  uint64_t first = 0, last = 0;
  bool empty_seen = false;
  // One pass per stage, from level b to b + 1. Levels 69 to 71 give the stages 69 to 70 and 70 to
  // 71.
  for (int b = r.bit_min; b < r.bit_max; ++b) {
    uint32_t e = r.exponent;
    int bit_min = b, bit_max = r.bit_max;
    Form fermat = static_cast<Form>(r.is_fermat);
    // Stands for what a new start would read: the line's own k in the first stage, and 0
    // afterwards, when the lower bound has become a bit level.
    uint64_t k_min = b == r.bit_min ? r.k_lo : 0, k_max = r.k_hi;
    if (through_file) {
      assignment_line line;
      ASSERT_EQ(get_next_assignment("worktodo.txt", 0, &line), 0);
      e = line.exponent;
      bit_min = line.bit_min;
      bit_max = line.bit_max;
      fermat = line.form;
      k_min = line.k_min;
      k_max = line.k_max;
      // Checks the rewrite made at the end of the previous pass: its new level has to be this
      // stage's lower one.
      ASSERT_EQ(bit_min, b);
      ASSERT_EQ(bit_max, r.bit_max);
      ASSERT_EQ(k_max, r.k_hi);
    }
    // The loop keeps the line's first k bound for all its stages; a later start reads the
    // rewritten line, whose lower bound is a bit level: both give the same first k.
    const uint64_t lo = effective_k_min(fermat, e, b, r.k_lo);
    EXPECT_EQ(effective_k_min(fermat, e, b, k_min), lo);
    const uint64_t hi = effective_k_max(fermat, e, b + 1, k_max);
    // The upper level is rounded up from k, so a last stage without any k can occur; it is noted
    // and not counted as a failure.
    if (lo > hi) {
      empty_seen = true;
    } else {
      // A stage that holds some k after an empty one would mean a gap in the search.
      EXPECT_FALSE(empty_seen) << "bit level " << b + 1;
      if (b == r.bit_min) {
        first = lo;
      } else {
        // last still holds the previous stage's end. A lower start would search some k twice, and
        // a higher one would leave some out.
        EXPECT_EQ(lo, last + 1) << "bit level " << b + 1;
      }
      last = hi;
    }
    if (through_file) {
      // The k bounds passed are those of the original line in each stage, although after the first
      // rewrite the file holds a bit level in place of k_lo; the line must be found all the same.
      // The last stage passes 0 and removes it: with levels 69 to 71, stage 69 writes 70 and stage
      // 70 removes the line.
      ASSERT_EQ(modify_assignment("worktodo.txt",
                                  {static_cast<Form>(fermat), e, b, r.bit_max, r.k_lo, r.k_hi},
                                  b + 1 == r.bit_max ? 0 : b + 1),
                REWRITE_DONE);
    }
  }
  // If the first stage had held no k, first would still be 0 and differ from the row here.
  EXPECT_EQ(first, r.first);
  EXPECT_EQ(last, r.last);
  if (through_file) {
    // The line was the only one in the file, so nothing may remain after its last stage.
    EXPECT_EQ(test_util::read_file("worktodo.txt"), "");
  }
}

TEST(KBoundLevels, StagesSearchExactlyTheLinesKAndRewritesKeepMatching) {
  // One folder serves all rows; a row that goes through the file writes its own line first.
  ScopedTempDir dir;
  for (const KLevelsRow& r : kKLevelsRows) {
    SCOPED_TRACE(k_line(r));
    check_k_levels_row(r);
  }
}

}  // namespace
