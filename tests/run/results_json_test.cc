// The two helpers of the JSON lines: the CRC-32 against values of Python's zlib.crc32 (the
// first is the CRC-32 check value), and the string literals: escapes, valid UTF-8 kept, and
// every byte that is not part of valid UTF-8 (stray continuation bytes, overlong forms,
// surrogates, beyond U+10FFFF, cut sequences) read as U+FFFD, so that every line decodes.
#include <gtest/gtest.h>

#include <string>

#include "run/results_json.h"

namespace {

TEST(ResultsJson, Crc32IsZlibs) {
  EXPECT_EQ(json_crc32("123456789"), 0xcbf43926u);
  EXPECT_EQ(json_crc32(""), 0x0u);
  EXPECT_EQ(json_crc32("{\"a\":1}"), 0x561bacafu);
}

struct StringCase {
  const char* name;
  std::string in;
  std::string out;
};
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

const StringCase kStrings[] = {
    {"plain", "dravik_barrett89_M31gs", "\"dravik_barrett89_M31gs\""},
    {"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
    {"control_characters", std::string("t\tn\nz\x01\x7f"), "\"t\\u0009n\\u000az\\u0001\\u007f\""},
    {"two_byte_utf8", "L\xc3\xbc", "\"L\xc3\xbc\""},
    {"three_byte_utf8", "\xe2\x82\xac", "\"\xe2\x82\xac\""},
    {"four_byte_utf8", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
    {"stray_continuation", "a\x80" "b", "\"a\\ufffdb\""},
    {"overlong_slash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
    {"overlong_three_bytes", "\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},
    {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
    {"beyond_10ffff", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
    {"cut_at_the_end", "x\xe2\x82", "\"x\\ufffd\\ufffd\""},
    {"latin1_byte", "M\xfcller", "\"M\\ufffdller\""},
};

class JsonStringTest : public ::testing::TestWithParam<StringCase> {};
TEST_P(JsonStringTest, Escapes) { EXPECT_EQ(json_string(GetParam().in), GetParam().out); }
INSTANTIATE_TEST_SUITE_P(ResultsJson, JsonStringTest, ::testing::ValuesIn(kStrings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
