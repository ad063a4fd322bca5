// What a user meets first, through the real binary: --help and --version end at once and touch
// no file, an unknown argument is warned about and the run goes on.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

using e2e::has;

const std::string kVersionLine = "zarn v0.26 (" + std::to_string(sizeof(void*) * 8) + "bit built)\n";

// A queue that would be worked on (and the work file rewritten) if the program ran.
const std::map<std::string, std::string> kQueue = {
    {"zarn.ini", "GPUSieveSize=4\nGPUSievePrimes=5000\n"},
    {"worktodo.txt", "MMFactor=31,56474000000,56475000000\n"},
};

e2e::RunOptions options() {
  e2e::RunOptions opt;
  opt.env = {{"ZARN_HOST_THREADS", "2"}};
  opt.unset = {"ZARN_DEVICE_SEAM", "ZARN_DISK_SEAM"};
  opt.timeout_s = 120;
  return opt;
}

struct EndsAtOnceCase {
  const char* name;
  std::vector<std::string> args;
  bool usage;  // the usage text, else the version line alone
};
void PrintTo(const EndsAtOnceCase& c, std::ostream* os) { *os << c.name; }

const EndsAtOnceCase kEndsAtOnce[] = {
    {"help", {"--help"}, true},
    {"help_after_other_options", {"-v", "2", "-nocheck", "--help"}, true},
    {"short_help", {"-h"}, true},
    {"version", {"--version"}, false},
    {"version_before_help", {"--version", "--help"}, false},
    {"help_before_version", {"--help", "--version"}, true},
};

class EndsAtOnceTest : public ::testing::TestWithParam<EndsAtOnceCase> {};
TEST_P(EndsAtOnceTest, PrintsAndTouchesNoFile) {
  const EndsAtOnceCase& c = GetParam();
  const e2e::RunAll r = e2e::run_zarn(kQueue, c.args, options());
  EXPECT_EQ(r.result.status, 0);
  if (c.usage) {
    EXPECT_EQ(r.result.out.rfind(kVersionLine + "\nUsage: ", 0), 0u) << r.result.out;
    EXPECT_TRUE(has(r.result.out, "  -h, --help             display this help and exit\n"));
    EXPECT_TRUE(has(r.result.out, "  --version              print the version line and exit\n"));
  } else {
    EXPECT_EQ(r.result.out, kVersionLine);
  }
  EXPECT_EQ(r.result.err, "");
  EXPECT_EQ(r.files_after, kQueue) << "nothing is written, the queue is untouched";
}
INSTANTIATE_TEST_SUITE_P(User, EndsAtOnceTest, ::testing::ValuesIn(kEndsAtOnce),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(User, UnknownArgumentsAreWarnedAboutBeforeTheRun) {
  const e2e::RunAll r = e2e::run_zarn(kQueue, {"--hlep", "-v", "0", "extra"}, options());
  EXPECT_EQ(r.result.status, 0);
  const std::string warnings =
      "WARNING: ignoring unknown option \"--hlep\" (-h lists the options)\n"
      "WARNING: ignoring unknown option \"extra\" (-h lists the options)\n";
  EXPECT_EQ(r.result.out.rfind(warnings + kVersionLine, 0), 0u) << r.result.out;
  EXPECT_TRUE(has(r.result.out, "MM31 has a factor: 242557615644693265201\n")) << "the run goes on";
}

}  // namespace
