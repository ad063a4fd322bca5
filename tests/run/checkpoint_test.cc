// Checkpoint files: the checksum against its published check values, the exact content, and
// every rule by which a file is refused. Literal checksums come from tools/checkpoint_crc.py.
#include "run/checkpoint.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/k_bounds.h"
#include "run/capture_util.h"

namespace {

struct CrcCase {
  const char* name;
  const char* text;
  uint32_t want;
};

// sample_file is the text of a checkpoint line up to the last number, without the space before the
// checksum. The other_k_hi row of kFileCases holds the same text followed by this same value.
const CrcCase kCrcCases[] = {
    {"check_string", "123456789", 0x89A1897Fu},
    {"abc", "abc", 0x2C17398Cu},
    {"empty", "", 0x00000000u},
    {"sample_file", "127 150 151 4194304 8388608 4620 0.26: 17 0", 0xBBB4BA22u},
};

void PrintTo(const CrcCase& c, std::ostream* os) { *os << c.name; }

class CrcTest : public ::testing::TestWithParam<CrcCase> {};

TEST_P(CrcTest, MatchesCheckValue) {
  const CrcCase& c = GetParam();
  // The length comes from a std::string, so the closing zero byte is not part of the checksum and
  // the empty text has length 0.
  EXPECT_EQ(checkpoint_checksum(c.text, std::string(c.text).size()), c.want);
}

INSTANTIATE_TEST_SUITE_P(Values, CrcTest, ::testing::ValuesIn(kCrcCases),
                         [](const auto& info) { return std::string(info.param.name); });

// MM127 from 150 to 151 bits: k from 2^22 to 2^23 - 1.
const char kGood[] = "127 150 151 4194304 8388607 4620 0.26: 17 0 6214A659";

// gtest builds a new fixture object for each test, so each starts in an empty folder and no
// checkpoint file leaks from one test into the next.
class CheckpointTest : public ::testing::Test {
 protected:
  // Reads the file of the MM127 run. Both results are first set to 12345, a value no accepted file
  // here holds, so a read that leaves them untouched shows up in the checks that follow.
  int read(int nocheck = 0, int bit_min = 150, int bit_max = 151) {
    cls = 12345;
    found = 12345;
    return checkpoint_read(stage_key(Form::MM, 127, bit_min, bit_max, 0, 0), nocheck, &cls, &found);
  }
  capture::ScopedTempDir dir;
  int cls = 0, found = 0;
};

// Pins the line byte by byte, since a resumed run depends on this format. For F40 from 70 to 71
// bits k runs from 2^30 to 2^31 - 1, and 4619 is the highest of the 4620 classes.
TEST_F(CheckpointTest, WritesTheExactLine) {
  checkpoint_write(stage_key(Form::MM, 127, 150, 151, 0, 0), 17, 0);
  EXPECT_EQ(capture::file_text("M127.ckp"), kGood);
  // The text goes to the .tmp name first and is then renamed, so after a good save nothing may be
  // left under that name.
  EXPECT_EQ(capture::file_text("M127.ckp.tmp"), "<missing>");
  checkpoint_write(stage_key(Form::FERMAT, 40, 70, 71, 0, 0), 4619, 3);
  EXPECT_EQ(capture::file_text("F40.ckp"), "40 70 71 1073741824 2147483647 4620 0.26: 4619 3 9DA5A8D7");
}

TEST_F(CheckpointTest, OwnBoundsNarrowTheKRange) {
  struct Row {
    // 0 stands for no bound of one's own on that side.
    uint32_t lo32, hi32;
    const char* header;
  };
  // The stage itself spans 4194304 to 8388607. The first row lies inside and is taken as it is;
  // the second starts one below and ends one above, and both ends are pulled back to the stage.
  const Row rows[] = {
      {5000000, 8000000, "127 150 151 5000000 8000000 4620 0.26:"},
      {4194303, 8388608, "127 150 151 4194304 8388607 4620 0.26:"},  // wider bounds change nothing
      {0, 0, "127 150 151 4194304 8388607 4620 0.26:"},
  };
  for (const Row& r : rows) {
    checkpoint_write(stage_key(Form::MM, 127, 150, 151, r.lo32, r.hi32), 3, 1);
    const std::string text = capture::file_text("M127.ckp");
    // The header is the part up to and including the colon; find gives the colon's index, hence
    // the + 1.
    EXPECT_EQ(text.substr(0, text.find(':') + 1), r.header);
    EXPECT_EQ(checkpoint_read(stage_key(Form::MM, 127, 150, 151, r.lo32, r.hi32), 0, &cls, &found),
              1);
    EXPECT_EQ(cls, 3);
    EXPECT_EQ(found, 1);
  }
  // A file written with other bounds does not match.
  EXPECT_EQ(checkpoint_read(stage_key(Form::MM, 127, 150, 151, 5000000, 0), 0, &cls, &found), 0);
}

// Uses both ends of the class range. Class 0 must come back as an accepted 0, distinct from the -1
// that stands for no class.
TEST_F(CheckpointTest, ReadsBackWhatWasWritten) {
  checkpoint_write(stage_key(Form::MM, 127, 150, 151, 0, 0), 4619, 7);
  ASSERT_EQ(read(), 1);
  EXPECT_EQ(cls, 4619);
  EXPECT_EQ(found, 7);
  checkpoint_write(stage_key(Form::MM, 127, 150, 151, 0, 0), 0, 0);
  ASSERT_EQ(read(), 1);
  EXPECT_EQ(cls, 0);
  EXPECT_EQ(found, 0);
}

// The results are reset to -1 and 0 even when there is no file, so a caller does not start from
// stale values.
TEST_F(CheckpointTest, MissingFileGivesNothing) {
  EXPECT_EQ(read(), 0);
  EXPECT_EQ(cls, -1);
  EXPECT_EQ(found, 0);
}

TEST_F(CheckpointTest, OtherBitLevelsAreAnotherRun) {
  checkpoint_write(stage_key(Form::MM, 127, 150, 151, 0, 0), 17, 0);
  EXPECT_EQ(read(0, 151, 152), 0);
  // nocheck waives the checksum only; a header for other bit levels is still refused.
  EXPECT_EQ(read(1, 151, 152), 0);
  EXPECT_EQ(cls, -1);
  // The next save of the new run replaces the file.
  checkpoint_write(stage_key(Form::MM, 127, 151, 152, 0, 0), 0, 0);
  EXPECT_EQ(read(0, 151, 152), 1);
  // Both runs share the name M127.ckp, which holds the form and exponent but not the bit levels,
  // so the older run's state is gone after the save above.
  EXPECT_EQ(read(0, 150, 151), 0);
}

struct FileCase {
  const char* name;
  const char* text;
  int plain;           // result without nocheck
  int with_nocheck;    // result with nocheck
  int cls_nocheck;     // class read with nocheck when accepted
};

// The rows with 0 and 1 differ from the good file in the checksum, its letter case, the spacing or
// the ending, which nocheck lets pass. The rows with 0 and 0 break the header, a number's range or
// the shape of the line, which is refused either way. class_4620 is one past the last class, 4619.
const FileCase kFileCases[] = {
    {"good", kGood, 1, 1, 17},
    {"class_digit_changed", "127 150 151 4194304 8388607 4620 0.26: 18 0 6214A659", 0, 1, 18},
    {"checksum_changed", "127 150 151 4194304 8388607 4620 0.26: 17 0 6214A658", 0, 1, 17},
    {"checksum_lower_case", "127 150 151 4194304 8388607 4620 0.26: 17 0 6214a659", 0, 1, 17},
    {"trailing_newline", "127 150 151 4194304 8388607 4620 0.26: 17 0 6214A659\n", 0, 1, 17},
    {"trailing_crlf", "127 150 151 4194304 8388607 4620 0.26: 17 0 6214A659\r\n", 0, 1, 17},
    {"extra_space", "127 150 151 4194304 8388607 4620 0.26:  17 0 6214A659", 0, 1, 17},
    {"class_4620", "127 150 151 4194304 8388607 4620 0.26: 4620 0 B9416810", 0, 0, 0},
    {"class_minus_1", "127 150 151 4194304 8388607 4620 0.26: -1 0 14CCB4E7", 0, 0, 0},
    {"factors_minus_1", "127 150 151 4194304 8388607 4620 0.26: 17 -1 6C56ECEA", 0, 0, 0},
    {"other_version", "127 150 151 4194304 8388607 4620 0.25: 17 0 6214A659", 0, 0, 0},
    {"other_class_count", "127 150 151 4194304 8388607 420 0.26: 17 0 6214A659", 0, 0, 0},
    {"other_k_hi", "127 150 151 4194304 8388608 4620 0.26: 17 0 BBB4BA22", 0, 0, 0},
    {"no_numbers", "127 150 151 4194304 8388607 4620 0.26:", 0, 0, 0},
    {"one_number", "127 150 151 4194304 8388607 4620 0.26: 17", 0, 0, 0},
    {"empty", "", 0, 0, 0},
    {"garbage", "\x01\x02 hello", 0, 0, 0},
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class CheckpointFileTest : public ::testing::TestWithParam<FileCase> {
 protected:
  capture::ScopedTempDir dir;
};

TEST_P(CheckpointFileTest, ReadRules) {
  const FileCase& c = GetParam();
  capture::write_file("M127.ckp", c.text);
  // The same file is read under both settings in turn, so a refused read must also leave it in
  // place for the next one.
  for (int nocheck = 0; nocheck <= 1; ++nocheck) {
    int cls = 12345, found = 12345;
    const int want = nocheck ? c.with_nocheck : c.plain;
    EXPECT_EQ(checkpoint_read(stage_key(Form::MM, 127, 150, 151, 0, 0), nocheck, &cls, &found),
              want)
        << nocheck;
    // A plain read accepts just the good file, whose class is 17; with nocheck the class is what
    // the line says, such as 18 for class_digit_changed. A refusal gives -1.
    EXPECT_EQ(cls, want ? (nocheck ? c.cls_nocheck : 17) : -1) << nocheck;
    // The accepted rows all carry a count of 0, and a refusal resets it to 0, so one value fits
    // both.
    EXPECT_EQ(found, 0) << nocheck;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, CheckpointFileTest, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The header names the stage's k range in full; where own bounds lie above 2^32 only their low
// 32 bits took part before, so the first three rows gave one header for three ranges.
TEST_F(CheckpointTest, HeaderNamesTheFullKRange) {
  struct Row {
    uint64_t k_min, k_max;
    const char* header;
  };
  // In the third row 30004967296 is 25710000000 + 2^32, so it has the same low 32 bits as the
  // first row's upper bound and differs only above them. The last row's bound, 9 * 2^32 =
  // 38654705664, lies past the stage's end and is cut to it.
  const Row rows[] = {
      {25700000000u, 25710000000u, "36 70 71 25700000000 25710000000 4620 0.26:"},
      {25709000000u, 25710000000u, "36 70 71 25709000000 25710000000 4620 0.26:"},
      {25700000000u, 30004967296u, "36 70 71 25700000000 30004967296 4620 0.26:"},  // + 2^32
      {0, 30004967296u, "36 70 71 17179869184 30004967296 4620 0.26:"},
      {0, 0, "36 70 71 17179869184 34359738367 4620 0.26:"},  // 2^34 to 2^35 - 1
      {0, 4294967296u * 9, "36 70 71 17179869184 34359738367 4620 0.26:"},  // above the stage
  };
  for (const Row& w : rows) {
    checkpoint_write(stage_key(Form::FERMAT, 36, 70, 71, w.k_min, w.k_max), 3, 1);
    const std::string text = capture::file_text("F36.ckp");
    EXPECT_EQ(text.substr(0, text.find(':') + 1), w.header);
    // Read back only by a run of the same range.
    for (const Row& r : rows) {
      // Compared by header, not by row: the last two rows ask for different bounds but end in the
      // same range, so each must read the other's file.
      const bool same = std::string(r.header) == w.header;
      // Read with nocheck set, so a refusal must come from the header and cannot be put down to
      // the checksum.
      EXPECT_EQ(
          checkpoint_read(stage_key(Form::FERMAT, 36, 70, 71, r.k_min, r.k_max), 1, &cls, &found),
          same ? 1 : 0)
          << w.header << " read for " << r.header;
    }
  }
}

struct CountCase {
  const char* name;
  const char* text;
  int accepted;
};
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

// A stage counts at most 960 classes * 10000 (the count word's limit) factors.
const CountCase kCountCases[] = {
    {"most_a_stage_reports", "127 150 151 4194304 8388607 4620 0.26: 17 9600000 2265B0E6", 1},
    {"one_more", "127 150 151 4194304 8388607 4620 0.26: 17 9600001 26A4AD51", 0},
    {"int_max", "127 150 151 4194304 8388607 4620 0.26: 17 2147483647 82C0F375", 0},
};

class CheckpointCountTest : public ::testing::TestWithParam<CountCase> {
 protected:
  capture::ScopedTempDir dir;
};

// The limit holds with nocheck too: 960 * 10000 = 9600000 is accepted and 9600001 is refused under
// both settings.
TEST_P(CheckpointCountTest, OnlyCountsAStageCanReach) {
  const CountCase& c = GetParam();
  capture::write_file("M127.ckp", c.text);
  for (int nocheck = 0; nocheck <= 1; ++nocheck) {
    int cls = 12345, found = 12345;
    EXPECT_EQ(checkpoint_read(stage_key(Form::MM, 127, 150, 151, 0, 0), nocheck, &cls, &found),
              c.accepted)
        << nocheck;
    // Ties the constant to the literal in the table: the accepted row holds 9600000, so changing
    // CHECKPOINT_MAX_FACTORS alone makes this fail.
    EXPECT_EQ(found, c.accepted ? CHECKPOINT_MAX_FACTORS : 0) << nocheck;
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, CheckpointCountTest, ::testing::ValuesIn(kCountCases),
                         [](const auto& info) { return std::string(info.param.name); });

/// Every file of the working folder with its content.
std::map<std::string, std::string> files_here() {
  // A map keeps the names sorted, so the comparison does not depend on the order in which readdir
  // returns them.
  std::map<std::string, std::string> files;
  if (DIR* d = ::opendir(".")) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") files[name] = capture::file_text(name.c_str());
    }
    ::closedir(d);
  }
  return files;
}

const char kDamaged[] = "127 150 151 4194304 8388607 4620 0.26: 18 0 6214A659";  // checksum of 17
// The next bit level of the same exponent: k from 2^23 = 8388608 to 2^24 - 1 = 16777215.
const char kOtherRun[] = "127 151 152 8388608 16777215 4620 0.26: 5 1 5B0F250C";
// A file set aside for another run gets that run's bit levels and k range after the usual name, so
// files of several ranges can lie side by side and be found again.
const char kOtherRunName[] = "M127.ckp.151-152.8388608-16777215";
const char kOwnName[] = "M127.ckp.150-151.4194304-8388607";

// One resume: the folder before, the call's settings, and the class, output and folder expected
// afterwards.
struct ResumeCase {
  const char* name;
  std::map<std::string, std::string> before;
  int nocheck;
  int verbosity;
  int want_class;  // -1: nothing to resume from
  const char* out;
  // The whole folder, not just the checkpoint: a file lost, left over or changed fails the case.
  std::map<std::string, std::string> after;
};
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

// The run is MM127 from 150 to 151 bits (kGood is its file, class 17).
const ResumeCase kResumeCases[] = {
    {"own_file", {{"M127.ckp", kGood}}, 0, 1, 17, "", {{"M127.ckp", kGood}}},
    {"none", {}, 0, 1, -1, "", {}},
    {"other_run_kept_under_its_range", {{"M127.ckp", kOtherRun}}, 0, 1, -1,
     "checkpoint file \"M127.ckp\" not used: it is for another run (151 to 152 bits, k 8388608 to "
     "16777215); kept as \"M127.ckp.151-152.8388608-16777215\"\n",
     {{kOtherRunName, kOtherRun}}},
    {"silently_at_verbosity_0", {{"M127.ckp", kOtherRun}}, 0, 0, -1, "", {{kOtherRunName, kOtherRun}}},
    {"other_run_with_nocheck", {{"M127.ckp", kOtherRun}}, 1, 1, -1,
     "checkpoint file \"M127.ckp\" not used: it is for another run (151 to 152 bits, k 8388608 to "
     "16777215); kept as \"M127.ckp.151-152.8388608-16777215\"\n",
     {{kOtherRunName, kOtherRun}}},
    {"checksum_kept_as_bad", {{"M127.ckp", kDamaged}}, 0, 1, -1,
     "checkpoint file \"M127.ckp\" not used: its checksum does not match; kept as \"M127.ckp.bad\"\n",
     {{"M127.ckp.bad", kDamaged}}},
    {"checksum_taken_with_nocheck", {{"M127.ckp", kDamaged}}, 1, 1, 18, "", {{"M127.ckp", kDamaged}}},
    {"garbage", {{"M127.ckp", "\x01\x02 hello"}}, 0, 1, -1,
     "checkpoint file \"M127.ckp\" not used: it is damaged; kept as \"M127.ckp.bad\"\n",
     {{"M127.ckp.bad", "\x01\x02 hello"}}},
    {"other_version", {{"M127.ckp", "127 150 151 4194304 8388607 4620 0.25: 17 0 B3ED1E6A"}}, 0, 1, -1,
     "checkpoint file \"M127.ckp\" not used: another version of zarn wrote it; kept as \"M127.ckp.bad\"\n",
     {{"M127.ckp.bad", "127 150 151 4194304 8388607 4620 0.25: 17 0 B3ED1E6A"}}},
    {"impossible_count", {{"M127.ckp", "127 150 151 4194304 8388607 4620 0.26: 17 2147483647 82C0F375"}}, 1, 1, -1,
     "checkpoint file \"M127.ckp\" not used: its class or factor count cannot be right; kept as "
     "\"M127.ckp.bad\"\n",
     {{"M127.ckp.bad", "127 150 151 4194304 8388607 4620 0.26: 17 2147483647 82C0F375"}}},
    {"bad_file_is_replaced", {{"M127.ckp", kDamaged}, {"M127.ckp.bad", "older"}}, 0, 1, -1,
     "checkpoint file \"M127.ckp\" not used: its checksum does not match; kept as \"M127.ckp.bad\"\n",
     {{"M127.ckp.bad", kDamaged}}},
    {"own_kept_file_taken_back", {{kOwnName, kGood}}, 0, 1, 17,
     "using the kept checkpoint file \"M127.ckp.150-151.4194304-8388607\"\n", {{"M127.ckp", kGood}}},
    {"other_run_swapped_for_own", {{"M127.ckp", kOtherRun}, {kOwnName, kGood}}, 0, 1, 17,
     "checkpoint file \"M127.ckp\" not used: it is for another run (151 to 152 bits, k 8388608 to "
     "16777215); kept as \"M127.ckp.151-152.8388608-16777215\"\n"
     "using the kept checkpoint file \"M127.ckp.150-151.4194304-8388607\"\n",
     {{"M127.ckp", kGood}, {kOtherRunName, kOtherRun}}},
    {"own_kept_file_damaged_stays", {{kOwnName, kDamaged}}, 0, 1, -1,
     "checkpoint file \"M127.ckp.150-151.4194304-8388607\" not used: its checksum does not match\n",
     {{kOwnName, kDamaged}}},
    {"own_kept_file_damaged_with_nocheck", {{kOwnName, kDamaged}}, 1, 1, 18,
     "using the kept checkpoint file \"M127.ckp.150-151.4194304-8388607\"\n", {{"M127.ckp", kDamaged}}},
    // Another exponent's file, copied by hand, with this run's range: kept, never taken.
    {"other_exponent_in_the_header", {{"M127.ckp", "61 150 151 4194304 8388607 4620 0.26: 17 0 52730FDE"}}, 0, 1, -1,
     "checkpoint file \"M127.ckp\" not used: it is for another run (150 to 151 bits, k 4194304 to "
     "8388607); kept as \"M127.ckp.150-151.4194304-8388607\"\n",
     {{kOwnName, "61 150 151 4194304 8388607 4620 0.26: 17 0 52730FDE"}}},
};

class CheckpointResumeTest : public ::testing::TestWithParam<ResumeCase> {
 protected:
  capture::ScopedTempDir dir;
};

// The rows show the order of work. A usable M127.ckp is taken where it is; one that is refused is
// moved to its range's name or to .bad; then a file kept under this run's own range is looked for
// and, if good, renamed back to M127.ckp. The move must come first, as in
// other_run_swapped_for_own, or taking the own file back would overwrite the other run's.
TEST_P(CheckpointResumeTest, KeepsWhatIsNotTheRunsOwn) {
  const ResumeCase& c = GetParam();
  for (const auto& [name, text] : c.before) capture::write_file(name.c_str(), text);
  // got starts at -1, which is neither result of checkpoint_resume expected here, so a call that
  // did not happen cannot pass.
  int cls = 12345, found = 12345, got = -1;
  const std::string out = capture::stdout_of([&] {
    got = checkpoint_resume(stage_key(Form::MM, 127, 150, 151, 0, 0), c.nocheck, c.verbosity, &cls,
                            &found);
  });
  // The return value says whether there is something to resume from; class 0 would count as yes,
  // hence >= 0.
  EXPECT_EQ(got, c.want_class >= 0 ? 1 : 0);
  EXPECT_EQ(cls, c.want_class);
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(files_here(), c.after);
}

INSTANTIATE_TEST_SUITE_P(Resume, CheckpointResumeTest, ::testing::ValuesIn(kResumeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// When the file cannot be moved aside, the message leaves out the "kept as" part and a warning
// follows, and the run still starts without a checkpoint.
TEST_F(CheckpointTest, FailedRenameKeepsTheFileInPlace) {
  // A folder of the kept name that holds a file cannot be replaced by the checkpoint.
  ASSERT_EQ(::mkdir("M127.ckp.bad", 0700), 0);
  capture::write_file("M127.ckp.bad/x", "x");
  capture::write_file("M127.ckp", kDamaged);
  const std::string out = capture::stdout_of([&] {
    EXPECT_EQ(checkpoint_resume(stage_key(Form::MM, 127, 150, 151, 0, 0), 0, 1, &cls, &found), 0);
  });
  EXPECT_EQ(out,
            "checkpoint file \"M127.ckp\" not used: its checksum does not match\n"
            "WARNING: can't rename the checkpoint file \"M127.ckp\" to \"M127.ckp.bad\"\n");
  // The content must be intact: a failed move may not cost the user the file.
  EXPECT_EQ(capture::file_text("M127.ckp"), kDamaged);
  // The file inside goes first, since rmdir removes empty folders only.
  std::remove("M127.ckp.bad/x");
  ::rmdir("M127.ckp.bad");
}

// Covers each length from 0 to one short of the full line, which includes a cut inside the
// checksum. Cutting "17" to "1" would still leave a valid class number, so the checksum is what
// has to catch such cases.
TEST_F(CheckpointTest, EveryTruncationIsRefused) {
  const std::string good = kGood;
  for (size_t len = 0; len < good.size(); ++len) {
    capture::write_file("M127.ckp", good.substr(0, len));
    EXPECT_EQ(read(), 0) << "length " << len;
  }
}

// The line is 52 characters and the spaces bring the file to 252. With nocheck the numbers at the
// front are enough; without it the extra characters make the file differ from the exact line.
TEST_F(CheckpointTest, OnlyTheFirst99CharactersAreRead) {
  capture::write_file("M127.ckp", std::string(kGood) + std::string(200, ' '));
  EXPECT_EQ(read(1), 1);
  EXPECT_EQ(read(0), 0);
}

TEST_F(CheckpointTest, HeaderOf70CharactersOrMoreIsRefused) {
  // Only reachable with absurd bounds: a 10-digit exponent, 11-character bit levels, k_lo from
  // the own bound and k_hi = 2^64 - 1 make a 77-character header.
  checkpoint_write(stage_key(Form::FERMAT, 4000000000u, -1000000000, -1000000000, 4294967295u, 0),
                   5, 0);
  const std::string text = capture::file_text("F4000000000.ckp");
  // The index counts from 0, so a colon at 69 ends a header of 70 characters. This is an ASSERT
  // because with a shorter header the refusal below would test something else.
  ASSERT_GE(text.find(':'), 69u) << text;
  // Same key as the write and nocheck set, so neither a different range nor the checksum can be
  // the cause of the refusal.
  EXPECT_EQ(checkpoint_read(
                stage_key(Form::FERMAT, 4000000000u, -1000000000, -1000000000, 4294967295u, 0), 1,
                &cls, &found),
            0);
}

TEST_F(CheckpointTest, DeleteRemovesTheFileAndToleratesAMissingOne) {
  checkpoint_write(stage_key(Form::MM, 127, 150, 151, 0, 0), 17, 0);
  checkpoint_write(stage_key(Form::FERMAT, 127, 150, 151, 0, 0), 17, 0);
  // The form and the exponent are enough to name the file, so the rest of the key stays at its
  // defaults.
  EXPECT_EQ(capture::stdout_of([] { checkpoint_delete(StageKey{Form::MM, 127}); }), "");
  EXPECT_EQ(capture::file_text("M127.ckp"), "<missing>");
  EXPECT_NE(capture::file_text("F127.ckp"), "<missing>");  // the other form's file stays
  // The second delete finds no file. That is the normal state after a stage that never saved, so
  // it must print nothing.
  EXPECT_EQ(capture::stdout_of([] { checkpoint_delete(StageKey{Form::MM, 127}); }), "");
}

TEST_F(CheckpointTest, DeleteFailureWarns) {
  // A non-empty folder of that name cannot be removed.
  ASSERT_EQ(::mkdir("M61.ckp", 0700), 0);
  capture::write_file("M61.ckp/x", "x");
  // The failure is reported on standard output and the call returns, so a leftover file does not
  // end the run.
  EXPECT_EQ(capture::stdout_of([] {
              checkpoint_delete(StageKey{Form::MM, 61});
            }),
            "WARNING: can't delete the checkpoint file \"M61.ckp\"\n");
  std::remove("M61.ckp/x");
  ::rmdir("M61.ckp");
}

TEST_F(CheckpointTest, UnwritableFolderWarns) {
  ASSERT_EQ(::mkdir("M31.ckp.tmp", 0700), 0);  // the temporary file cannot be created
  EXPECT_EQ(
      capture::stdout_of([] { checkpoint_write(stage_key(Form::MM, 31, 60, 61, 0, 0), 1, 0); }),
      "WARNING, could not write checkpoint file \"M31.ckp\"\n");
  // The failure comes before the rename, so nothing may appear under the final name.
  EXPECT_EQ(capture::file_text("M31.ckp"), "<missing>");
  ::rmdir("M31.ckp.tmp");
}

/// Two writes of which the second fails at the rename; prints what it saw on stderr and exits.
void write_twice_with_failing_rename() {
  // Declared outside the block so that they outlive the folder. The block has to end before
  // std::exit, which does not destroy local objects: without it the temporary folder would stay
  // behind.
  std::string out, text, tmp;
  {
    capture::ScopedTempDir dir;
    checkpoint_write(stage_key(Form::MM, 127, 150, 151, 0, 0), 17, 0);
    // The first save, class 17, goes through. This one, class 18, fails, and its warning is
    // captured so that it can be passed on through stderr.
    out = capture::stdout_of(
        [] { checkpoint_write(stage_key(Form::MM, 127, 150, 151, 0, 0), 18, 1); });
    text = capture::file_text("M127.ckp");
    tmp = capture::file_text("M127.ckp.tmp");
  }
  // EXPECT_EXIT matches its pattern against the child's stderr, so everything the parent is to
  // check is put there in one line.
  std::fprintf(stderr, "out=[%s] file=[%s] tmp=[%s]", out.c_str(), text.c_str(), tmp.c_str());
  std::exit(0);
}

// The disk seam is read once per process, so this runs in a freshly started child.
TEST(CheckpointDisk, FailedRenameKeepsThePreviousCheckpoint) {
  // In this style gtest starts the test program again for the child instead of only forking. The
  // child inherits the variable set below, so it must be set before EXPECT_EXIT and removed
  // afterwards for the tests that follow.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("ZARN_DISK_SEAM", "rename:2", 1);
  // The file must still be the complete line with class 17, not class 18 and not a partial one,
  // and the .tmp file must have been cleared away after the failed rename.
  EXPECT_EXIT(write_twice_with_failing_rename(), ::testing::ExitedWithCode(0),
              "^out=\\[WARNING, could not write checkpoint file \"M127.ckp\"\n\\] "
              "file=\\[127 150 151 4194304 8388607 4620 0.26: 17 0 6214A659\\] "
              "tmp=\\[<missing>\\]$");
  ::unsetenv("ZARN_DISK_SEAM");
}

}  // namespace
