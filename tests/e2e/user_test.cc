// What a user meets first, through the real binary: --help and --version end at once and touch
// no file, an unknown argument is warned about and the run goes on; the host build's start-up
// report names the processor and the worker count and where that count came from.
#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>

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

struct WorkersCase {
  const char* name;
  const char* env;  // ZARN_HOST_THREADS, or nullptr for none
  const char* ini;  // extra zarn.ini lines
  std::string workers;  // the "worker threads" value; "" = one per processor
  std::string warning;  // the one warning the worker count gives, or ""
  const char* ini_report = nullptr;  // the HostThreads line of the settings report, if any
};
void PrintTo(const WorkersCase& c, std::ostream* os) { *os << c.name; }

const std::string kBadEnv = " is not a whole number from 1 to 4096, ignored\n";
const WorkersCase kWorkers[] = {
    {"environment", "3", "", "3 (ZARN_HOST_THREADS)", ""},
    {"zarn_ini", nullptr, "HostThreads=5\n", "5 (HostThreads in zarn.ini)", "", "5"},
    {"environment_wins_over_zarn_ini", "2", "HostThreads=5\n", "2 (ZARN_HOST_THREADS)", "", "5"},
    {"neither", nullptr, "", "", ""},
    {"environment_text", "abc", "", "", "WARNING: ZARN_HOST_THREADS=\"abc\"" + kBadEnv},
    {"environment_zero", "0", "", "", "WARNING: ZARN_HOST_THREADS=\"0\"" + kBadEnv},
    {"environment_negative", "-2", "", "", "WARNING: ZARN_HOST_THREADS=\"-2\"" + kBadEnv},
    {"environment_trailing_text", "4x", "", "", "WARNING: ZARN_HOST_THREADS=\"4x\"" + kBadEnv},
    {"environment_too_big", "4097", "", "", "WARNING: ZARN_HOST_THREADS=\"4097\"" + kBadEnv},
    {"environment_empty", "", "", "", "WARNING: ZARN_HOST_THREADS=\"\"" + kBadEnv},
    {"bad_environment_falls_back_to_zarn_ini", "many", "HostThreads=4\n", "4 (HostThreads in zarn.ini)",
     "WARNING: ZARN_HOST_THREADS=\"many\"" + kBadEnv, "4"},
    {"zarn_ini_zero", nullptr, "HostThreads=0\n", "",
     "WARNING: HostThreads=0 in zarn.ini is not a whole number from 1 to 4096, ignored\n"},
    {"zarn_ini_text", nullptr, "HostThreads=all\n", "",
     "WARNING: HostThreads=all in zarn.ini is not a whole number from 1 to 4096, ignored\n"},
};

/// The processors this process may run on, as the report should count them.
unsigned processors() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 0;
}

/// The first "model name" of /proc/cpuinfo, or "host processor".
std::string model_name() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find_first_not_of(" \t", line.find(':') + 1));
  return "host processor";
}

class WorkersTest : public ::testing::TestWithParam<WorkersCase> {};
TEST_P(WorkersTest, ReportSaysWhatRuns) {
  const WorkersCase& c = GetParam();
  e2e::RunOptions opt = options();
  opt.env.clear();
  opt.unset.push_back("ZARN_HOST_THREADS");
  if (c.env) opt.env = {{"ZARN_HOST_THREADS", c.env}};
  const std::string workers =
      c.workers.empty() ? std::to_string(processors()) + " (one per processor)" : c.workers;
  for (const char* v : {"1", "0"}) {
    const e2e::RunAll r = e2e::run_zarn({{"zarn.ini", std::string("GPUSieveSize=4\n") + c.ini},
                                         {"worktodo.txt", ""}},
                                        {"-v", v}, opt);
    const std::string& out = r.result.out;
    EXPECT_EQ(e2e::count_of(out, "WARNING: ZARN_HOST_THREADS") + e2e::count_of(out, "WARNING: HostThreads"),
              c.warning.empty() ? 0u : 1u) << out;
    if (!c.warning.empty()) {
      EXPECT_TRUE(has(out, c.warning)) << out;
    }
    EXPECT_FALSE(has(out, "CUDA version") || has(out, "compute capability") || has(out, "multiprocessors"));
    if (v[0] == '0') {
      EXPECT_FALSE(has(out, "Host device info"));
      continue;
    }
    const std::string env_warning = c.warning.rfind("WARNING: ZARN_", 0) == 0 ? c.warning : "";
    const std::string device = "\nHost device info\n"
                               "  name                      " + model_name() + "\n"
                               "  processors available      " + std::to_string(processors()) + "\n"
                               "  maximum threads per block 1024\n" + env_warning +
                               "  worker threads            " + workers + "\n";
    EXPECT_TRUE(has(out, "\nHost backend info\n"
                         "  binary compiled for       host processor (no CUDA runtime or driver)\n" + device))
        << out;
    EXPECT_EQ(has(out, "  HostThreads "), c.ini_report != nullptr) << out;
    if (c.ini_report) {
      EXPECT_TRUE(has(out, std::string("  TimeStampInResults        no\n  HostThreads               ") + c.ini_report + "\n"))
          << out;
    }
  }
}
INSTANTIATE_TEST_SUITE_P(User, WorkersTest, ::testing::ValuesIn(kWorkers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
