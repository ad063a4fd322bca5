// Checkpoint files that are not the run's own, through the real binary: a stopped run whose
// line was then edited to another k range. None may make zarn skip classes of the range it runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

const char kIni[] = "GPUSieveSize=4\nCheckpointDelay=0\n";

e2e::RunOptions options() {
  e2e::RunOptions opt;
  opt.unset = {"ZARN_DEVICE_SEAM", "ZARN_DISK_SEAM"};
  opt.env = {{"ZARN_HOST_THREADS", "2"}};
  opt.timeout_s = 300;
  return opt;
}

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

// The line FermatFactor=36,25700000000,25710000000 is stopped after its class 667, then edited.
// F28's factor 25709319373 * 2^36 + 1 (pow(2, 2^28, q) == q - 1 with Python integers) lies in
// class 593 of FermatFactor=36,25709000000,25710000000. A checkpoint names only its own range,
// so each edited line starts from its first class.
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

TEST_P(EditedRangeTest, StartsAfresh) {
  const RangeCase& c = GetParam();
  e2e::Sandbox box;
  stopped_run(box, "FermatFactor=36,25700000000,25710000000\n", " 667/4620 |");
  const std::string ckp = box.read("F36.ckp");
  ASSERT_NE(ckp, "");
  box.write("worktodo.txt", c.edited);
  const e2e::Result r = box.run(c.args, options());
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(has(r.out, "found a valid checkpoint file!")) << r.out;
  EXPECT_TRUE(has(box.read("results.txt"), c.result)) << box.read("results.txt");
  EXPECT_FALSE(box.exists("F36.ckp"));
}

INSTANTIATE_TEST_SUITE_P(Run, EditedRangeTest, ::testing::ValuesIn(kRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
