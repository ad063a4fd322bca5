// Checkpoint files that are not the run's own, through the real binary: a stopped run whose
// line was then edited to another k range, a same-exponent line placed above a stopped one, a
// damaged file, and factor counts that cannot be right. None may make zarn skip classes of the
// range it runs, and none may be lost. Checksums of the hand-made files come from
// tools/checkpoint_crc.py.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

const char kIni[] = "GPUSieveSize=4\nCheckpointDelay=0\n";

e2e::RunOptions options() { return e2e::whole_run_options(); }

using e2e::count_of;
using e2e::has;

/// Runs the work file in box until its output holds the needle and stops it with SIGINT, so that
/// it leaves the checkpoint of its first stage.
void stopped_run(const e2e::Sandbox& box, const std::string& worktodo, const std::string& needle) {
  box.write({{"zarn.ini", kIni}, {"worktodo.txt", worktodo}});
  e2e::Proc p = box.start({}, options());
  ASSERT_TRUE(p.wait_for_stdout(needle, 120)) << p.stdout_so_far();
  p.kill(SIGINT);
  const e2e::Result r = p.wait();
  ASSERT_EQ(r.status, 0) << r.out;
}

/// The last finished class of a checkpoint file ("... 0.26: <class> <factors> <CRC>").
std::string last_class_of(const std::string& ckp) {
  const size_t colon = ckp.find(": ");
  return colon == std::string::npos ? "?" : std::to_string(std::atoi(ckp.c_str() + colon + 2));
}

// The line FermatFactor=36,25700000000,25710000000 is stopped after its class 667, then edited.
// F28's factor 25709319373 * 2^36 + 1 (pow(2, 2^28, q) == q - 1 with Python integers) lies in
// class 593 of FermatFactor=36,25709000000,25710000000. A checkpoint names only its own range,
// so each edited line starts from its first class, and the stopped line's file is kept.
struct RangeCase {
  const char* name;
  const char* edited;          // the line after the edit
  std::vector<std::string> args;
  const char* result;          // a line results.txt must hold, or nullptr
};
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

const char kF28Summary[] =
    "F28 has a factor: 1766730974551267606529 [TF:70:71:zarn 0.26 dravik_barrett89_F32_63gs]\n"
    "found 1 factor for k*2^36+1 in k range: 25709M to 25710M (71-bit factors) [zarn 0.26 dravik_barrett89_F32_63gs]\n";

const RangeCase kRangeCases[] = {
    {"lower_bound_raised", "FermatFactor=36,25709000000,25710000000\n", {}, kF28Summary},
    // 25710000000 + 2^32: the same low 32 bits. Verbosity 88 ends the stage after a few classes.
    {"upper_bound_raised_by_2_to_the_32", "FermatFactor=36,25700000000,30004967296\n", {"-v", "88"},
     "no factor for k*2^36+1 in k range: 25700000000 to 30004967296 (71-bit factors)"},
    {"lower_bound_lowered", "FermatFactor=36,25600000000,25710000000\n", {"-v", "88"},
     "no factor for k*2^36+1 in k range: 25600M to 25710M (71-bit factors)"},
};

class EditedRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(EditedRangeTest, StartsAfreshAndKeepsTheStoppedLinesCheckpoint) {
  const RangeCase& c = GetParam();
  e2e::Sandbox box;
  stopped_run(box, "FermatFactor=36,25700000000,25710000000\n", " 667/4620 |");
  const std::string ckp = box.read("F36.ckp");
  ASSERT_NE(ckp, "");
  box.write("worktodo.txt", c.edited);
  const e2e::Result r = box.run(c.args, options());
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(has(r.out, "found a valid checkpoint file!")) << r.out;
  const std::string kept = "F36.ckp.70-71.25700000000-25710000000";
  EXPECT_TRUE(has(r.out, "checkpoint file \"F36.ckp\" not used: it is for another run (70 to 71 bits, k "
                         "25700000000 to 25710000000); kept as \"" + kept + "\"\n"))
      << r.out;
  EXPECT_TRUE(has(box.read("results.txt"), c.result)) << box.read("results.txt");
  EXPECT_EQ(box.read(kept), ckp);
  EXPECT_FALSE(box.exists("F36.ckp"));
}

INSTANTIATE_TEST_SUITE_P(Run, EditedRangeTest, ::testing::ValuesIn(kRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Run, StoppedLineResumesAfterASameExponentLineAboveIt) {
  e2e::Sandbox box;
  stopped_run(box, "MMFactor=31,300000000,310000000\n", "/4620 |");
  const std::string ckp = box.read("M31.ckp");
  ASSERT_NE(ckp, "");
  // A line of another bit level goes first; it runs to its end before the stopped one.
  box.write("worktodo.txt", "MMFactor=31,56,57\nMMFactor=31,300000000,310000000\n");
  const e2e::Result r = box.run({}, options());
  EXPECT_EQ(r.status, 0);
  const std::string kept = "M31.ckp.60-61.300000000-310000000";
  EXPECT_TRUE(has(r.out, "checkpoint file \"M31.ckp\" not used: it is for another run (60 to 61 bits, k "
                         "300000000 to 310000000); kept as \"" + kept + "\"\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "using the kept checkpoint file \"" + kept + "\"\n\nfound a valid checkpoint file!\n"
                         "  last finished class was: " + last_class_of(ckp) + "\n"))
      << r.out;
  EXPECT_EQ(count_of(r.out, "found a valid checkpoint file!"), 1u);
  EXPECT_EQ(box.read("results.txt"),
            "MM31 has a factor: 87054709261955177 [TF:56:57:zarn 0.26 dravik_barrett89_M31gs]\n"
            "found 1 factor for MM31 in k range: 16777216 to 33554431 (57-bit factors) [zarn 0.26 dravik_barrett89_M31gs]\n"
            "no factor for MM31 in k range: 300M to 310M (61-bit factors) [zarn 0.26 dravik_barrett89_M31gs]\n");
  EXPECT_EQ(box.read("worktodo.txt"), "");
  for (const std::string& name : box.list()) EXPECT_EQ(name.find(".ckp"), std::string::npos) << name;
}

TEST(Run, DamagedCheckpointIsKeptForNocheck) {
  // The checksum is that of class 4618: the file says 4619.
  const std::string damaged = "31 60 61 300000000 310000000 4620 0.26: 4619 0 78B049D8";
  const std::string line = "MMFactor=31,300000000,310000000\n";
  e2e::Sandbox box;
  box.write({{"zarn.ini", kIni}, {"worktodo.txt", line}, {"M31.ckp", damaged}});
  const e2e::Result plain = box.run({"-v", "88"}, options());
  EXPECT_FALSE(has(plain.out, "found a valid checkpoint file!"));
  EXPECT_TRUE(has(plain.out, "checkpoint file \"M31.ckp\" not used: its checksum does not match; kept as "
                             "\"M31.ckp.bad\"\n"))
      << plain.out;
  EXPECT_EQ(box.read("M31.ckp.bad"), damaged);

  // Renamed back, it is what -nocheck resumes from.
  ASSERT_EQ(std::rename(box.path("M31.ckp.bad").c_str(), box.path("M31.ckp").c_str()), 0);
  box.write("worktodo.txt", line);
  const e2e::Result nocheck = box.run({"-nocheck"}, options());
  EXPECT_TRUE(has(nocheck.out, "\nfound a valid checkpoint file!\n  last finished class was: 4619\n")) << nocheck.out;
  EXPECT_EQ(count_of(nocheck.out, "/4620 |"), 0u);
  EXPECT_FALSE(box.exists("M31.ckp"));
}

// A factor count that no stage can report, with a valid checksum, is not taken: the stage runs
// from its first class, finds MM31's factor 2 * 20269004 * (2^31 - 1) + 1 (class 3688 of the
// 57-bit level) and counts it once. Taken, the count overflowed or gave a total above it.
struct CountCase {
  const char* name;
  const char* file;
  std::vector<std::string> args;
};
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

const CountCase kCountCases[] = {
    {"int_max", "31 56 57 16777216 33554431 4620 0.26: 3600 2147483647 94A8CDC3", {}},
    {"int_max_with_nocheck", "31 56 57 16777216 33554431 4620 0.26: 3600 2147483647 94A8CDC3", {"-nocheck"}},
    {"one_above_a_stage", "31 56 57 16777216 33554431 4620 0.26: 3600 9600001 C9DC9DC2", {}},
};

class ImpossibleCountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(ImpossibleCountTest, IsNotTaken) {
  const CountCase& c = GetParam();
  e2e::Sandbox box;
  box.write({{"zarn.ini", kIni}, {"worktodo.txt", "MMFactor=31,56,57\n"}, {"M31.ckp", c.file}});
  const e2e::Result r = box.run(c.args, options());
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(has(r.out, "found a valid checkpoint file!")) << r.out;
  EXPECT_TRUE(has(r.out, "checkpoint file \"M31.ckp\" not used: its class or factor count cannot be right; "
                         "kept as \"M31.ckp.bad\"\n"))
      << r.out;
  EXPECT_EQ(box.read("results.txt"),
            "MM31 has a factor: 87054709261955177 [TF:56:57:zarn 0.26 dravik_barrett89_M31gs]\n"
            "found 1 factor for MM31 in k range: 16777216 to 33554431 (57-bit factors) [zarn 0.26 dravik_barrett89_M31gs]\n");
  EXPECT_EQ(box.read("M31.ckp.bad"), c.file);
}

INSTANTIATE_TEST_SUITE_P(Run, ImpossibleCountTest, ::testing::ValuesIn(kCountCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
