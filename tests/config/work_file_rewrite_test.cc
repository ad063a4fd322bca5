// Rewriting the work file: removal with the keep limit, raising the lower bound, the match
// rules, bytes of other lines kept exactly, and failures that must leave the file untouched.
#include "config/work_file_rewrite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "config/capture_util.h"

namespace {

using test_util::file_exists;
using test_util::read_file;
using test_util::ScopedTempDir;
using test_util::write_file;

const char* const kWork = "worktodo.txt";
// Must be the name modify_assignment gives its temporary file, or the checks that none is left
// would prove nothing. TemporaryFileCantBeCreated depends on it too: its folder of this name has
// to be in the way.
const char* const kTmp = "__worktodo__.tmp";

// The length comes from the array type and not from a search for NUL, so inner NUL bytes stay. N
// counts the terminator, which is dropped: "\0\0\n" has N = 4 and gives 3 bytes.
template <size_t N>
std::string bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

/// The assignment as the caller holds it, and the new lower bit level (0 = remove).
struct Call {
  // Cast to Form by run(): 0 stands for an "MMFactor=" line and 1 for a "FermatFactor=" line.
  int is_fermat;
  uint32_t exponent;
  int bit_min, bit_max;
  // The k bounds as read earlier, 0 for a bound given as a bit level. k_max must agree with the
  // line: 5 against 2000000 finds nothing. A k_min may be out of date, as after a rewrite that put
  // a bit level in its place; the line still matches, but on removal the comment above it stays.
  uint64_t k_min, k_max;
  // A value that leaves nothing to raise also removes the line: with levels 81 to 90, both 90 (the
  // upper level reached) and 81 (not above the lower one) do so.
  int new_bit_min;
};

int run(const Call& c) {
  return modify_assignment(
      kWork, {static_cast<Form>(c.is_fermat), c.exponent, c.bit_min, c.bit_max, c.k_min, c.k_max},
      c.new_bit_min);
}

const Call kMM61 = {0, 61, 81, 90, 0, 0, 0};
const Call kMM61To82 = {0, 61, 81, 90, 0, 0, 82};

struct RewriteCase {
  const char* name;
  std::string before;
  Call call;
  // 0 is done and 5 means that no line matched. The failure tests below add 3 for a work file that
  // can't be read, 4 for trouble with the temporary file and 6 for a failed rename.
  int code;
  std::string after;
};

const std::string kLong150 = "// " + std::string(147, 'c');              // a long comment
// 20 + 130 = 150 characters. Its fields are those of kMM61, so a rewrite that looked only at the
// start of the line would take it for the match; it must be passed over and copied whole.
const std::string kLongValid = "MMFactor=61,81,90 //" + std::string(130, 'v');  // too long
const std::string kHuge = std::string(5000, 'h');

// On removal, the comments and empty lines directly above the assignment go with it, back to the
// nearest line of another kind, valid or not: after "Factor=1,2,3" both the empty line and "// c"
// go. Where only comments and an empty line stand above, the text up to and including the empty
// line stays, so "// header" survives and "// about the next" goes. Lines below the match are not
// touched. A rewrite drops nothing; it writes the prefix in its standard case and an upper k in
// plain digits, so 2e12 becomes 2000000000000.
const RewriteCase kRewriteCases[] = {
    {"comment_above_goes_with_line", "MMFactor=31,60,70\n// next one\nMMFactor=61,81,90\n", kMM61,
     0, "MMFactor=31,60,70\n"},
    {"header_above_empty_line_stays",
     "// header\n\n// about the next\nMMFactor=61,81,90\nMMFactor=89,109,110\n", kMM61, 0,
     "// header\n\nMMFactor=89,109,110\n"},
    {"only_line_removed_leaves_empty_file", "MMFactor=61,81,90\n", kMM61, 0, ""},
    {"without_valid_or_empty_line_above_all_stay",
     "// a\nbad line\nMMFactor=61,81,90\n// after\n", kMM61, 0, "// a\nbad line\n// after\n"},
    {"invalid_lines_stay_their_comments_too",
     "MMFactor=31,60,70\nFactor=1,2,3\n\n// c\nMMFactor=61,81,90\n", kMM61, 0,
     "MMFactor=31,60,70\nFactor=1,2,3\n"},
    {"mistyped_line_and_its_comment_stay",
     "// my queue\nMMFactor=31,40,50\n// next: MM31 from 2^71 to 2^72\nMMFactor=31,72,71\n"
     "// this one\nMMFactor=61,81,90\n",
     kMM61, 0,
     "// my queue\nMMFactor=31,40,50\n// next: MM31 from 2^71 to 2^72\nMMFactor=31,72,71\n"},
    {"too_long_and_unknown_lines_stay", kLongValid + "\nhello\n// c\nMMFactor=61,81,90\n", kMM61, 0,
     kLongValid + "\nhello\n"},
    {"lines_after_match_stay", "MMFactor=61,81,90\n// after\n\nbad\nMMFactor=89,109,110\n", kMM61,
     0, "// after\n\nbad\nMMFactor=89,109,110\n"},
    {"rewrite_keeps_rest_of_line", "MMFactor=61,81,90 // x\n", kMM61To82, 0,
     "MMFactor=61,82,90 // x\n"},
    {"rewrite_id_and_prefix_case", "mmfactor=myid,61,81,90\n", kMM61To82, 0,
     "MMFactor=myid,61,82,90\n"},
    {"rewrite_fermat_k_bounds", "FermatFactor=40,1e9,2e12\n",
     {1, 40, 69, 81, 1000000000, 2000000000000, 70}, 0, "FermatFactor=40,70,2000000000000\n"},
    {"rewrite_keeps_comments_above", "// a\n\n// b\nMMFactor=61,81,90\n", kMM61To82, 0,
     "// a\n\n// b\nMMFactor=61,82,90\n"},
    {"two_identical_rewrite_first", "MMFactor=61,81,90\nMMFactor=61,81,90\n", kMM61To82, 0,
     "MMFactor=61,82,90\nMMFactor=61,81,90\n"},
    {"two_identical_remove_first", "\n// a\nMMFactor=61,81,90\n// b\nMMFactor=61,81,90\n", kMM61,
     0, "\n// b\nMMFactor=61,81,90\n"},
    {"b_equal_bit_max_removes", "MMFactor=61,81,90\n", {0, 61, 81, 90, 0, 0, 90}, 0, ""},
    {"b_not_above_bit_min_removes", "MMFactor=61,81,90\n", {0, 61, 81, 90, 0, 0, 81}, 0, ""},
    {"stale_k_min_keeps_comment_above", "\n// about\nMMFactor=61,82,90\n",
     {0, 61, 82, 90, 1000000, 0, 0}, 0, "\n// about\n"},
    {"k_min_matching_drops_comment_above", "\n// about\nMMFactor=61,1000000,90\n",
     {0, 61, 81, 90, 1000000, 0, 0}, 0, "\n"},
    {"k_max_must_match", "MMFactor=61,81,2000000\n", {0, 61, 81, 83, 0, 5, 0}, 5,
     "MMFactor=61,81,2000000\n"},
    {"k_max_kept_as_k", "MMFactor=61,81,2000000 //c\n", {0, 61, 81, 83, 0, 2000000, 82}, 0,
     "MMFactor=61,82,2000000 //c\n"},
    {"form_must_match", "MMFactor=40,64,104\nFermatFactor=40,64,104\n",
     {1, 40, 64, 104, 0, 0, 0}, 0, "MMFactor=40,64,104\n"},
    {"not_found_file_unchanged", "// a\nMMFactor=61,81,91\nFermatFactor=61,81,90\n", kMM61, 5,
     "// a\nMMFactor=61,81,91\nFermatFactor=61,81,90\n"},
    {"crlf_lines_keep_their_ends",
     "// c\r\nMMFactor=61,81,90 // x\r\nMMFactor=89,109,110\n", kMM61To82, 0,
     "// c\r\nMMFactor=61,82,90 // x\r\nMMFactor=89,109,110\n"},
    {"crlf_removal_keep_limit", "// header\r\n\r\n// next\r\nMMFactor=61,81,90\r\n", kMM61, 0,
     "// header\r\n\r\n"},
    {"no_final_newline", "MMFactor=31,60,70\nMMFactor=61,81,90", kMM61To82, 0,
     "MMFactor=31,60,70\nMMFactor=61,82,90"},
    {"long_lines_copied_whole",
     kLong150 + "\n" + kLongValid + "\r\n" + kHuge + "\nMMFactor=61,81,90\n" + kLong150,
     kMM61To82, 0,
     kLong150 + "\n" + kLongValid + "\r\n" + kHuge + "\nMMFactor=61,82,90\n" + kLong150},
    {"long_lines_after_removal_whole", "MMFactor=61,81,90\n" + kLongValid + "\n" + kHuge + "\n",
     kMM61, 0, kLongValid + "\n" + kHuge + "\n"},
    {"byte_order_mark_kept_on_rewrite", "\xEF\xBB\xBF" "MMFactor=61,81,90 // x\n", kMM61To82, 0,
     "\xEF\xBB\xBF" "MMFactor=61,82,90 // x\n"},
    {"byte_order_mark_kept_on_removal", "\xEF\xBB\xBF" "MMFactor=61,81,90\nMMFactor=89,109,110\n",
     kMM61, 0, "\xEF\xBB\xBF" "MMFactor=89,109,110\n"},
    {"byte_order_mark_kept_when_all_goes", "\xEF\xBB\xBF" "\n// c\nMMFactor=61,81,90\n", kMM61, 0,
     "\xEF\xBB\xBF" "\n"},
    {"byte_order_mark_later_is_text", "MMFactor=31,60,70\n\xEF\xBB\xBF" "MMFactor=61,81,90\n",
     {0, 31, 60, 70, 0, 0, 0}, 0, "\xEF\xBB\xBF" "MMFactor=61,81,90\n"},
    {"reversed_k_line_kept_as_invalid",
     "MMFactor=61,1000001,1000000\nMMFactor=61,999999,1000000\n",
     {0, 61, 81, 82, 999999, 1000000, 0}, 0, "MMFactor=61,1000001,1000000\n"},
    {"nul_bytes_kept", bytes("MM\0F=1\nMMFactor=61,81,90 \0tail\n\0\0\n"), kMM61To82, 0,
     bytes("MM\0F=1\nMMFactor=61,82,90 \0tail\n\0\0\n")},
};

void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

class RewriteTest : public ::testing::TestWithParam<RewriteCase> {
 protected:
  // A member, so the folder exists before the test body writes its file and each case gets a new
  // one.
  ScopedTempDir dir_;
};

TEST(Rewrite, NamesTheLinesThatWentWithTheAssignment) {
  ScopedTempDir dir;
  ASSERT_TRUE(write_file(kWork, "MMFactor=31,72,71\r\n\n// about MM61\r\nMMFactor=61,81,90\n// after\n"));
  // Starts with an entry that doesn't belong, to show that the call empties the list before it
  // fills it.
  std::vector<DroppedLine> dropped{{7, "stale"}};
  ASSERT_EQ(modify_assignment(kWork, {Form::MM, 61, 81, 90, 0, 0}, 0, nullptr, &dropped), 0);
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].number, 2u);
  EXPECT_EQ(dropped[0].text, "");
  EXPECT_EQ(dropped[1].number, 3u);
  // The text is given without its "\r\n".
  EXPECT_EQ(dropped[1].text, "// about MM61");
  ASSERT_EQ(modify_assignment(kWork, {Form::MM, 31, 60, 70, 0, 0}, 0, nullptr, &dropped), 5);
  EXPECT_TRUE(dropped.empty());  // nothing went
  ASSERT_TRUE(write_file(kWork, "// a\nMMFactor=61,81,90\n"));
  ASSERT_EQ(modify_assignment(kWork, {Form::MM, 61, 81, 90, 0, 0}, 82, nullptr, &dropped), 0);
  EXPECT_TRUE(dropped.empty());  // a rewrite drops nothing
}

TEST_P(RewriteTest, FileAfterwards) {
  const RewriteCase& c = GetParam();
  ASSERT_TRUE(write_file(kWork, c.before));
  EXPECT_EQ(run(c.call), c.code);
  // Tells an empty file from one that can't be read: several cases expect "", which a failed read
  // might give as well.
  bool ok = false;
  EXPECT_EQ(read_file(kWork, &ok), c.after);
  EXPECT_TRUE(ok);
  // Holds for the cases with code 5 too: a search without a match must leave no temporary file.
  EXPECT_FALSE(file_exists(kTmp));
}

INSTANTIATE_TEST_SUITE_P(Files, RewriteTest, ::testing::ValuesIn(kRewriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each call's new lower level is the next call's bit_min: 60 becomes 61, then 62, then 63, and the
// last stage, 63 to 64, is cleared. A rewrite that wrote anything else would make the next call
// return 5. The id and the comment must survive all three rewrites.
TEST(RewriteSteps, StageByStageThenRemoved) {
  ScopedTempDir dir;
  ASSERT_TRUE(write_file(kWork, "// keep\n\nMMFactor=id,31,60,64 // four stages\n"));
  for (int b = 61; b <= 63; ++b) {
    EXPECT_EQ(modify_assignment(kWork, {Form::MM, 31, b - 1, 64, 0, 0}, b), 0);
    EXPECT_EQ(read_file(kWork),
              "// keep\n\nMMFactor=id,31," + std::to_string(b) + ",64 // four stages\n");
  }
  EXPECT_EQ(clear_assignment(kWork, {Form::MM, 31, 63, 64, 0, 0}), 0);
  EXPECT_EQ(read_file(kWork), "// keep\n\n");
}

TEST(RewriteFailure, MissingOrFolderWorkFile) {
  ScopedTempDir dir;
  EXPECT_EQ(clear_assignment(kWork, {Form::MM, 61, 81, 90, 0, 0}), 3);
  // A folder can be opened for reading on some systems, so it is tried as well as a file that
  // isn't there; it must still be a folder afterwards.
  ASSERT_EQ(mkdir(kWork, 0700), 0);
  EXPECT_EQ(clear_assignment(kWork, {Form::MM, 61, 81, 90, 0, 0}), 3);
  struct stat st;
  ASSERT_EQ(stat(kWork, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(file_exists(kTmp));
}

TEST(RewriteFailure, TemporaryFileCantBeCreated) {
  ScopedTempDir dir;
  ASSERT_TRUE(write_file(kWork, "MMFactor=61,81,90\n"));
  ASSERT_EQ(mkdir(kTmp, 0700), 0);  // a folder in the way of the temporary file
  EXPECT_EQ(clear_assignment(kWork, {Form::MM, 61, 81, 90, 0, 0}), 4);
  EXPECT_EQ(read_file(kWork), "MMFactor=61,81,90\n");
}

// Random files of odd lines (any bytes, NUL, long, CRLF, no final newline, other assignments):
// raising the bound of one line changes that line alone. ZARN_TEST_SEED changes the seed.
TEST(RewriteRandom, OnlyTheMatchingLineChanges) {
  ScopedTempDir dir;
  const char* env = std::getenv("ZARN_TEST_SEED");
  // A value that doesn't start with a number is read as 0. The seed in the trace lets a failed run
  // be repeated.
  const unsigned seed = env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : 12345u;
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::mt19937 rng(seed);
  // Gives 0 to n - 1; n must not be 0, as it is the divisor.
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Near misses of the target MMFactor=61,81,90: another form, another upper level, commented out,
  // a wrong prefix, a field short, or cut by a NUL byte. None may be taken for it.
  const std::string kinds[] = {"MMFactor=31,60,70", "FermatFactor=61,81,90", "MMFactor=61,81,91",
                               "// MMFactor=61,81,90", "Factor=61,81,90", "", "  \t",
                               "MMFactor=61,81", bytes("MMFactor=61\0,81,90")};
  for (int iter = 0; iter < 200; ++iter) {
    std::vector<std::string> lines;
    const size_t n = 1 + pick(12);
    for (size_t i = 0; i < n; ++i) {
      std::string line;
      switch (pick(4)) {
        case 0: line = kinds[pick(sizeof kinds / sizeof kinds[0])]; break;
        case 1:
          for (size_t j = pick(300); j > 0; --j) {
            // A newline would split the line in two and upset the expected text, so it becomes a
            // blank; all other byte values stay.
            const char ch = static_cast<char>(rng() & 0xff);
            line.push_back(ch == '\n' ? ' ' : ch);
          }
          break;
        // 20 characters plus 90 to 289, so at least 110: too long to be valid although its fields
        // are the target's. It may stand before the target and must be skipped.
        case 2: line = "MMFactor=61,81,90 //" + std::string(90 + pick(200), 'x'); break;
        default: line = "// " + std::string(pick(150), '#'); break;
      }
      lines.push_back(line + (pick(3) == 0 ? "\r\n" : "\n"));
    }
    // n + 1 places: before any of the n lines or, with at == n, after the last.
    const size_t at = pick(n + 1);
    const std::string tail = pick(2) ? " // t" : "";
    // The line end may be left out only when the target comes last; elsewhere the next line would
    // run on from it.
    const std::string end = at == n && pick(2) ? "" : (pick(2) ? "\r\n" : "\n");
    std::string before, after;
    // Goes one step past the last line so that a target at n is still added. before and after get
    // the same bytes except for 81 and 82.
    for (size_t i = 0; i <= n; ++i) {
      if (i == at) {
        before += "MMFactor=61,81,90" + tail + end;
        after += "MMFactor=61,82,90" + tail + end;
      }
      if (i < n) {
        before += lines[i];
        after += lines[i];
      }
    }
    ASSERT_TRUE(write_file(kWork, before));
    ASSERT_EQ(modify_assignment(kWork, {Form::MM, 61, 81, 90, 0, 0}, 82), 0)
        << "iteration " << iter;
    ASSERT_EQ(read_file(kWork), after) << "iteration " << iter;
  }
}

// The disk fault seam is read once per process, so each faulty disk runs in a fresh child
// process ("threadsafe" death tests re-run the test from the start). The child exits with
// 10 * code + 1 when the work file is intact and no temporary file is left.
struct SeamCase {
  const char* name;
  const char* seam;
  int code;
};

// A failure up to the closing of the temporary file gives 4, and one in putting it in the work
// file's place gives 6. In either case the work file must keep its old bytes.
const SeamCase kSeamCases[] = {
    {"rename_fails", "rename", 6},
    {"write_fails", "write", 4},
    {"sync_fails", "sync", 4},
    {"open_fails", "open", 4},
};

void PrintTo(const SeamCase& c, std::ostream* os) { *os << c.name; }

class RewriteSeamDeathTest : public ::testing::TestWithParam<SeamCase> {
 protected:
  ScopedTempDir dir_;
};

TEST_P(RewriteSeamDeathTest, WorkFileUntouched) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SeamCase& c = GetParam();
  // The matching line comes last, after a valid line and one of 150 characters, so a rewrite that
  // stopped halfway would show as lost text.
  const std::string before = "// a\nMMFactor=31,60,70\n" + kLongValid + "\nMMFactor=61,81,90\n";
  ASSERT_TRUE(write_file(kWork, before));
  // The variable is set inside the child, so the parent and the other cases keep a working disk.
  // The exit status carries both results: a failed rename with the file intact gives 10 * 6 + 1 =
  // 61, and 60 if the file was changed or the temporary one left behind.
  EXPECT_EXIT(
      {
        setenv("ZARN_DISK_SEAM", c.seam, 1);
        const int code = modify_assignment(kWork, {Form::MM, 61, 81, 90, 0, 0}, 82);
        const bool intact = read_file(kWork) == before && !file_exists(kTmp);
        dir_.~ScopedTempDir();  // std::exit runs no destructor of this frame: the child's own folder
        std::exit(10 * code + (intact ? 1 : 0));
      },
      ::testing::ExitedWithCode(10 * c.code + 1), "");
}

INSTANTIATE_TEST_SUITE_P(Seams, RewriteSeamDeathTest, ::testing::ValuesIn(kSeamCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
