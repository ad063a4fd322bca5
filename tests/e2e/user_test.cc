// What a user meets first, through the real binary: --help and --version end at once and touch
// no file, an unknown argument is warned about and the run goes on; the host build's start-up
// report names the processor and the worker count and where that count came from; with
// ResultsJSON=1 every result is also a JSON line, read back here with Python's json module (by
// tools/check_results_json.py, which checks the CRC-32 with zlib's) and compared with the run.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include <map>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "opencl_skip.h"

namespace {

using e2e::has;

// The pointer width is the test's own, so the line matches only when test and program are built
// for the same width; with 8-byte pointers it reads "64bit built". It ends in a newline, so it can
// be compared with a whole output.
const std::string kVersionLine = "zarn v0.26 (" + std::to_string(sizeof(void*) * 8) + "bit built)\n";

// A queue that would be worked on (and the work file rewritten) if the program ran.
const std::map<std::string, std::string> kQueue = {
    {"zarn.ini", "GPUSieveSize=4\nGPUSievePrimes=5000\n"},
    {"worktodo.txt", "MMFactor=31,56474000000,56475000000\n"},
};

// Settings shared by the runs below: a fixed worker count, and no fault seam inherited from the
// caller's environment that would change what a run prints.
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

// The rows with both options fix the rule that the first of --help and --version on the command
// line decides, and that options before it do not stop it.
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
    // rfind with position 0 can match only at the very start, so this means "begins with"; any
    // other output gives npos. The same idiom is used for prefixes throughout this file.
    EXPECT_EQ(r.result.out.rfind(kVersionLine + "\nUsage: ", 0), 0u) << r.result.out;
    EXPECT_TRUE(has(r.result.out, "  -h, --help             display this help and exit\n"));
    EXPECT_TRUE(has(r.result.out, "  --version              print the version line and exit\n"));
  } else {
    // Equality, not a search: a single extra word after the version line fails the case.
    EXPECT_EQ(r.result.out, kVersionLine);
  }
  EXPECT_EQ(r.result.err, "");
  // The maps are compared whole, so an added file, a missing one or changed contents each fail
  // here.
  EXPECT_EQ(r.files_after, kQueue) << "nothing is written, the queue is untouched";
}
INSTANTIATE_TEST_SUITE_P(User, EndsAtOnceTest, ::testing::ValuesIn(kEndsAtOnce),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(User, UnknownArgumentsAreWarnedAboutBeforeTheRun) {
  // A valid option with its value stands between the two unknown arguments. The warnings are
  // expected back to back and directly before the version line, so "-v" or "0" being reported too
  // would fail the prefix check.
  const e2e::RunAll r = e2e::run_zarn(kQueue, {"--hlep", "-v", "0", "extra"}, options());
  EXPECT_EQ(r.result.status, 0);
  const std::string warnings =
      "WARNING: ignoring unknown option \"--hlep\" (-h lists the options)\n"
      "WARNING: ignoring unknown option \"extra\" (-h lists the options)\n";
  EXPECT_EQ(r.result.out.rfind(warnings + kVersionLine, 0), 0u) << r.result.out;
  // This is 2*k*(2^31-1)+1 with k = 56474845800, which lies in the k range of kQueue, 56474000000
  // to 56475000000. A run that really worked on the queue has to print it.
  EXPECT_TRUE(has(r.result.out, "MM31 has a factor: 242557615644693265201\n")) << "the run goes on";
}

struct WorkersCase {
  const char* name;
  const char* env;  // ZARN_HOST_THREADS, or nullptr for none
  const char* ini;  // extra zarn.ini lines
  std::string workers;  // the "worker threads" value; "" = one per processor
  std::string warning;  // the one warning the worker count gives, or ""
  // The default lets rows leave it out, which means that no HostThreads line may appear. It is
  // separate from workers because the settings report shows the value of zarn.ini even when the
  // environment overrides it: "5" beside a worker count of 2.
  const char* ini_report = nullptr;  // the HostThreads line of the settings report, if any
};
void PrintTo(const WorkersCase& c, std::ostream* os) { *os << c.name; }

// The end of the warning, after the quoted value. It has to stay above kWorkers: both are
// initialized at run time, in the order they are defined, and the rows append this string.
const std::string kBadEnv = " is not a whole number from 1 to 4096, ignored\n";
// The order of precedence, row by row: a usable ZARN_HOST_THREADS, then a usable HostThreads, then
// one worker per processor. A refused value falls through to the next source, so "many" with
// HostThreads=4 gives 4. An empty variable is not the same as an unset one: it is refused with a
// warning. 4097 is the first number above the range, and "4x" shows that the whole text must be a
// number.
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
  // The affinity mask counts, not the processors of the machine: under taskset with 4 of 16
  // processors the result is 4. It is 0 when the mask can't be read.
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 0;
}

/// The first "model name" of /proc/cpuinfo, or "host processor".
std::string model_name() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  // For "model name\t: Some CPU" the search starts after the colon and skips blanks and tabs,
  // which leaves "Some CPU". Only the first processor's entry is used.
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find_first_not_of(" \t", line.find(':') + 1));
  // Reached when the file can't be opened or has no such line, as on processors whose cpuinfo has
  // other fields.
  return "host processor";
}

class WorkersTest : public ::testing::TestWithParam<WorkersCase> {};
TEST_P(WorkersTest, ReportSaysWhatRuns) {
  ZARN_SKIP_IN_OPENCL_BUILD("the host backend's worker threads and their report");
  const WorkersCase& c = GetParam();
  e2e::RunOptions opt = options();
  // options() sets the variable to 2, which would decide every case, and the caller's shell may
  // set it as well. Both are taken away here, and the next step puts back only the value of the
  // case.
  opt.env.clear();
  opt.unset.push_back("ZARN_HOST_THREADS");
  if (c.env) opt.env = {{"ZARN_HOST_THREADS", c.env}};
  // The fallback depends on the machine, so its text is made at run time and can't stand in the
  // table.
  const std::string workers =
      c.workers.empty() ? std::to_string(processors()) + " (one per processor)" : c.workers;
  // The warning has to appear at both verbosities, the report only at 1.
  for (const char* v : {"1", "0"}) {
    const e2e::RunAll r = e2e::run_zarn({{"zarn.ini", std::string("GPUSieveSize=4\n") + c.ini},
                                         {"worktodo.txt", ""}},
                                        {"-v", v}, opt);
    const std::string& out = r.result.out;
    // Both kinds of warning are added up, so a bad value must be reported exactly once, and a case
    // without a warning must show neither kind.
    EXPECT_EQ(e2e::count_of(out, "WARNING: ZARN_HOST_THREADS") + e2e::count_of(out, "WARNING: HostThreads"),
              c.warning.empty() ? 0u : 1u) << out;
    if (!c.warning.empty()) {
      EXPECT_TRUE(has(out, c.warning)) << out;
    }
    EXPECT_FALSE(has(out, "CUDA version") || has(out, "compute capability") || has(out, "multiprocessors"));
    // At verbosity 0 there is no device report, so the checks of its lines below do not apply.
    if (v[0] == '0') {
      EXPECT_FALSE(has(out, "Host device info"));
      continue;
    }
    // A warning about the environment variable is expected inside the device report, just above
    // the worker line. One about zarn.ini is not part of that block, so here it counts as empty
    // and only the search above covers it.
    const std::string env_warning = c.warning.rfind("WARNING: ZARN_", 0) == 0 ? c.warning : "";
    const std::string device = "\nHost device info\n"
                               "  name                      " + model_name() + "\n"
                               "  processors available      " + std::to_string(processors()) + "\n"
                               "  maximum threads per block 1024\n" + env_warning +
                               "  worker threads            " + workers + "\n";
    // The two blocks are searched as one string, so their lines must follow each other in this
    // order with nothing between them. A line added to the report has to be added here too.
    EXPECT_TRUE(has(out, "\nHost backend info\n"
                         "  binary compiled for       host processor (no CUDA runtime or driver)\n" + device))
        << out;
    // The blanks around the key keep other mentions from matching: "WARNING: HostThreads=0" has
    // one blank before it and "=" after it, and the worker line has "(HostThreads".
    EXPECT_EQ(has(out, "  HostThreads "), c.ini_report != nullptr) << out;
    if (c.ini_report) {
      EXPECT_TRUE(has(out, std::string("  TimeStampInResults        no\n  HostThreads               ") + c.ini_report + "\n"))
          << out;
    }
  }
}
INSTANTIATE_TEST_SUITE_P(User, WorkersTest, ::testing::ValuesIn(kWorkers),
                         [](const auto& info) { return std::string(info.param.name); });

// The JSON lines.

using Record = std::map<std::string, std::string>;

// A status of -1 means that the checker could not be started or did not exit by itself; no test
// takes it for a result.
struct Checked {
  int status = -1;
  std::string text;              // what the checker printed
  std::vector<Record> records;   // with --dump
};

/// Runs tools/check_results_json.py over the file.
Checked check_json(const std::string& path, bool dump) {
  // The paths stand in single quotes, so they may hold blanks but no single quote. Error output is
  // joined to the normal output, so a Python traceback ends up in text and shows in the failure
  // message.
  const std::string cmd = std::string("python3 '") + e2e::source_dir() + "/tools/check_results_json.py' " +
                          (dump ? "--dump '" : "'") + path + "' 2>&1";
  Checked c;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return c;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) c.text.append(buf, n);
  // The pipe has been read to its end before this, so the checker can't be stuck on a full pipe
  // while pclose waits for it.
  const int st = pclose(p);
  c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::istringstream in(c.text);
  std::string line;
  Record r;
  // The dump has one "key, tab, value" line per field and an empty line after each record. The
  // empty line is what stores the record, so fields without one after them are not returned.
  while (dump && std::getline(in, line)) {
    if (line.empty()) {
      c.records.push_back(r);
      r.clear();
      continue;
    }
    // Only the first tab separates: "computer\tpc\t1" gives the key "computer" and the value
    // "pc\t1", which the ids_escaped case needs. A line without a tab becomes a key with an empty
    // value.
    const size_t tab = line.find('\t');
    r[line.substr(0, tab)] = tab == std::string::npos ? "" : line.substr(tab + 1);
  }
  return c;
}

/// Lines of the file's text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline gives no extra empty line after a final newline, so the size is the number of lines
  // written and can be compared with the number of results.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

/// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SSZ", -1 when it is not that.
long long utc_seconds(const std::string& stamp) {
  // Zeroed first, because strptime fills in only the fields its format names.
  std::tm tm{};
  if (!strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return -1;
  // timegm takes the fields as UTC. mktime would take them as local time and shift the result by
  // the zone's offset, outside the window the caller checks.
  return static_cast<long long>(timegm(&tm));
}

// Each assignment has one known factor in its k range (k = 56474845800 and k = 25709319373), so
// each gives a factor line and then a bit level line: four results in a fixed order.
const char kSampleQueue[] =
    "MMFactor=31,56474000000,56475000000\n"
    "FermatFactor=36,25709000000,25710000000\n";

// A nullptr id means that the key must be missing from the record, not present and empty.
struct JsonCase {
  const char* name;
  const char* ini;        // besides GPUSieveSize=4 and ResultsJSON=1
  const char* user;       // "user" as a JSON reader decodes it, or nullptr when absent
  const char* computer;
  bool complete;          // every bit level ran its 960 classes
};
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

const JsonCase kJson[] = {
    {"no_ids", "", nullptr, nullptr, true},
    // Quotes, a backslash, UTF-8 kept, a byte that is not UTF-8 read as U+FFFD, a tab.
    {"ids_escaped", "V5UserID=Ann \"A\" \\ L\xc3\xbc\xff\nComputerID=pc\t1\n", "Ann \"A\" \\ L\xc3\xbc\xef\xbf\xbd",
     "pc\t1", true},
    {"only_one_id_set", "ComputerID=pc1\n", nullptr, "pc1", true},
    {"stopped_after_the_class_with_the_factor", "StopAfterFactor=2\n", nullptr, nullptr, false},
};

class JsonTest : public ::testing::TestWithParam<JsonCase> {};
TEST_P(JsonTest, EveryResultLineHasItsJsonLine) {
  const JsonCase& c = GetParam();
  e2e::Sandbox box;
  box.write({{"zarn.ini", std::string("GPUSieveSize=4\nResultsJSON=1\n") + c.ini}, {"worktodo.txt", kSampleQueue}});
  // Taken just before and just after the run, so that every timestamp can be held between them,
  // with one second to spare on either side.
  const long long start = static_cast<long long>(std::time(nullptr));
  const e2e::Result r = box.run({}, options());
  const long long end = static_cast<long long>(std::time(nullptr));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "  ResultsJSON               results.json.txt\n"));
  EXPECT_FALSE(has(r.out, "WARNING: can't write"));

  const Checked json = check_json(box.path("results.json.txt"), true);
  ASSERT_EQ(json.status, 0) << json.text;
  // results.txt, without the "UID: " prefix, line by line beside the JSON lines.
  std::vector<std::string> results = lines_of(box.read("results.txt"));
  // Both sizes are asserted because the loop indexes the two lists side by side; with a line
  // missing it would read past the end.
  ASSERT_EQ(json.records.size(), 4u) << json.text;
  ASSERT_EQ(results.size(), 4u);
  // The "UID: " prefix is matched without a group, so the group numbers are the same with and
  // without ids. The groups are the name, the factor, the two bit levels, the version and the
  // kernel.
  static const std::regex factor_line("(?:UID: .*, )?(\\S+) has a factor: ([0-9]+) \\[TF:([0-9]+):([0-9]+)\\*?:zarn ([0-9.]+) (\\S+)\\]");
  // Group 1 stays unmatched for "no factor", and group 6 is matched only when the line says
  // "partially tested", which is how completeness is read from the text.
  static const std::regex level_line(
      "(?:UID: .*, )?(?:no factor|found ([0-9]+) factors?) for (\\S+) in k range: ([0-9]+)M to ([0-9]+)M "
      "\\(([0-9]+)-bit factors\\)( \\(partially tested\\))? \\[zarn ([0-9.]+) (\\S+)\\]");
  const char* const forms[] = {"MM", "MM", "Fermat", "Fermat"};
  const char* const exponents[] = {"31", "31", "36", "36"};
  // Carries the factor from an even line to the odd one after it, whose record must list the same
  // factor.
  std::string factor;
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(results[i]);
    // A copy that may be changed, since operator[] adds missing keys. A field that is absent then
    // reads as "" and fails its comparison instead of throwing.
    Record j = json.records[i];
    EXPECT_EQ(j["program"], "zarn");
    EXPECT_EQ(j["form"], forms[i]);
    EXPECT_EQ(j["exponent"], exponents[i]);
    for (const auto& [key, want] : {std::pair{"user", c.user}, std::pair{"computer", c.computer}}) {
      // Presence has to be tested before j[key] is used, because that access would itself create
      // the key.
      EXPECT_EQ(j.count(key) == 1, want != nullptr) << key;
      if (want) {
        EXPECT_EQ(j[key], want);
      }
    }
    const long long t = utc_seconds(j["timestamp"]);
    EXPECT_GE(t, start - 1);
    EXPECT_LE(t, end + 1);
    std::smatch m;
    if (i % 2 == 0) {
      ASSERT_TRUE(std::regex_match(results[i], m, factor_line));
      EXPECT_EQ(j["type"], "factor");
      EXPECT_EQ(j["name"], m[1]);
      EXPECT_EQ(j["factor"], m[2]);
      EXPECT_EQ(j["bit_min"], m[3]);
      EXPECT_EQ(j["bit_max"], m[4]);
      EXPECT_EQ(j["version"], m[5]);
      EXPECT_EQ(j["kernel"], m[6]);
      factor = m[2];
    } else {
      ASSERT_TRUE(std::regex_match(results[i], m, level_line));
      EXPECT_EQ(j["type"], "bitlevel");
      EXPECT_EQ(j["factor_count"], m[1]);
      EXPECT_EQ(j["factors"], factor);
      EXPECT_EQ(j["name"], m[2]);
      // The text line gives k in millions and the JSON line in full: "56474M" stands beside
      // 56474000000. This works because the bounds in kSampleQueue are whole millions.
      EXPECT_EQ(j["k_min"], std::string(m[3]) + "000000");
      EXPECT_EQ(j["k_max"], std::string(m[4]) + "000000");
      EXPECT_EQ(j["bit_max"], m[5]);
      // The text line names only the upper end of the level, and a level spans one bit: "68-bit
      // factors" means from 67 to 68.
      EXPECT_EQ(j["bit_min"], std::to_string(std::stoi(m[5]) - 1));
      // Completeness shows in three places that must agree: the note in the text line, the
      // complete field and the number of classes done.
      EXPECT_EQ(m[6].matched, !c.complete);
      EXPECT_EQ(j["complete"], c.complete ? "true" : "false");
      if (c.complete) {
        EXPECT_EQ(j["classes_done"], "960");
      } else {
        EXPECT_LT(std::stoi(j["classes_done"]), 960);
      }
      EXPECT_EQ(j["version"], m[7]);
      EXPECT_EQ(j["kernel"], m[8]);
      // The factor's line names the same bit level and k range.
      Record f = json.records[i - 1];
      for (const char* key : {"bit_min", "bit_max", "k_min", "k_max", "kernel"}) EXPECT_EQ(f[key], j[key]) << key;
    }
  }
  EXPECT_EQ(json.records[0].at("name"), "MM31");
  // A factor is reported for the Fermat number it divides, while the bit level line names the form
  // that was searched, so the two names differ here. For MM31 they are the same.
  EXPECT_EQ(json.records[2].at("name"), "F28");
  EXPECT_EQ(json.records[3].at("name"), "k*2^36+1");
}
INSTANTIATE_TEST_SUITE_P(User, JsonTest, ::testing::ValuesIn(kJson),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(User, JsonLinesOnlyWhenAskedFor) {
  for (const char* ini : {"", "ResultsJSON=0\n", "ResultsJSON=yes\n"}) {
    SCOPED_TRACE(ini);
    const e2e::RunAll r = e2e::run_zarn(
        {{"zarn.ini", std::string("GPUSieveSize=4\n") + ini}, {"worktodo.txt", "MMFactor=31,56474000000,56475000000\n"}},
        {}, options());
    EXPECT_EQ(r.result.status, 0);
    EXPECT_EQ(r.files_after.count("results.json.txt"), 0u);
    EXPECT_EQ(r.files_after.count("results.txt"), 1u);
    // "ResultsJSON=" has 12 characters, so ini[12] is the first one of the value. The test of
    // ini[0] comes first and keeps the empty string from being indexed beyond its end. Only "yes"
    // may bring the warning, not 0 or a missing key.
    EXPECT_EQ(has(r.result.out, "WARNING: ResultsJSON must be 0, 1 or 2, set to 0 by default\n"), ini[0] == 'R' && ini[12] == 'y');
  }
}

TEST(User, JsonLinesAreAppendedAndAnEditIsCaught) {
  e2e::Sandbox box;
  box.write({{"zarn.ini", "GPUSieveSize=4\nResultsJSON=1\n"}, {"worktodo.txt", "MMFactor=31,56474000000,56475000000\n"}});
  // A line that was there before the run must still be at the start of the file afterwards.
  const std::string earlier = "{\"older\":1}\n";
  box.write("results.json.txt", earlier);
  ASSERT_EQ(box.run({}, options()).status, 0);
  const std::string text = box.read("results.json.txt");
  ASSERT_EQ(text.rfind(earlier, 0), 0u) << "appended, never rewritten";
  // The earlier line is cut off so that the checker sees just the two lines of this run, the
  // factor and its bit level.
  const std::string ours = text.substr(earlier.size());
  box.write("results.json.txt", ours);
  EXPECT_EQ(check_json(box.path("results.json.txt"), false).text, "2 lines ok\n");
  // One digit of the factor changed: the checksum no longer matches.
  std::string edited = ours;
  const size_t digit = edited.find("242557615644693265201");
  ASSERT_NE(digit, std::string::npos);
  edited[digit] = '3';
  box.write("results.json.txt", edited);
  const Checked c = check_json(box.path("results.json.txt"), false);
  EXPECT_EQ(c.status, 1);
  EXPECT_TRUE(has(c.text, "results.json.txt:1: checksum mismatch (damaged or edited)\n")) << c.text;
}

TEST(User, UnwritableJsonFileIsWarnedAboutAndTheRunGoesOn) {
  e2e::Sandbox box;
  box.write({{"zarn.ini", "GPUSieveSize=4\nResultsJSON=1\n"}, {"worktodo.txt", "MMFactor=31,56474000000,56475000000\n"}});
  // A folder with the file's name makes opening it for writing fail even for root, whom file
  // permissions would not stop.
  ASSERT_EQ(::mkdir(box.path("results.json.txt").c_str(), 0755), 0);
  const e2e::Result r = box.run({}, options());
  EXPECT_EQ(r.status, 0);
  // One warning for each result, the factor and the bit level. A failed first write must not
  // silence the second.
  EXPECT_EQ(e2e::count_of(r.out, "WARNING: can't write to \"results.json.txt\", the JSON line of the result above is not in it\n"), 2u)
      << r.out;
  EXPECT_EQ(lines_of(box.read("results.txt")).size(), 2u);
  // The assignment still counts as finished and leaves the queue, since results.txt has both of
  // its lines.
  EXPECT_EQ(box.read("worktodo.txt"), "");
}

// Installation.

/// The text of a file, "" when it is missing.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

/// The words of text matching re (its first group).
std::vector<std::string> all_of(const std::string& text, const std::regex& re) {
  std::vector<std::string> out;
  // Matches do not overlap, so a pattern must not consume the newline that the next match begins
  // with. The words are copied out, so text and re need to live only until the call returns.
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

TEST(User, InstalledIntoAPrefixRunsInAnyFolder) {
  e2e::Sandbox prefix;
  // Everything before the last slash of the program's path, taken as the CMake build folder;
  // "/b/zarn" gives "/b".
  const std::string build = std::string(e2e::binary()).substr(0, std::string(e2e::binary()).rfind('/'));
  const std::string cmd = "cmake --install '" + build + "' --prefix '" + prefix.dir() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string bin = prefix.path("bin/zarn"), man = prefix.path("share/man/man1/zarn.1");
  const std::string doc = prefix.path("share/doc/zarn/");
  for (const std::string& f : {bin, man, doc + "README.md", doc + "check_results_json.py", doc + "examples/zarn.ini",
                               doc + "examples/worktodo.txt"})
    EXPECT_EQ(::access(f.c_str(), R_OK), 0) << f;
  EXPECT_EQ(::access(bin.c_str(), X_OK), 0);

  e2e::RunOptions opt = options();
  // From here on the runs start the installed program, not the one in the build folder.
  opt.program = bin;
  e2e::Sandbox elsewhere;
  const e2e::Result help = elsewhere.run({"-h"}, opt);
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(has(help.out, "Usage: " + bin + " [options]\n")) << help.out;

  // The installed sample, run in a folder of its own.
  e2e::Sandbox run;
  run.write({{"zarn.ini", file_text(doc + "examples/zarn.ini")}, {"worktodo.txt", file_text(doc + "examples/worktodo.txt")}});
  const e2e::Result r = run.run({}, opt);
  EXPECT_EQ(r.status, 0) << r.out;
  // The blank after the number makes sure that the whole factor was matched and not the beginning
  // of a longer one.
  EXPECT_TRUE(has(run.read("results.txt"), "MM31 has a factor: 242557615644693265201 ")) << r.out;
  EXPECT_TRUE(has(run.read("results.txt"), "F28 has a factor: 1766730974551267606529 ")) << r.out;
  EXPECT_FALSE(has(r.out, "WARNING")) << "the sample zarn.ini gives every key";

  // The man page names every option of the usage text, every exit status and every key.
  const std::string page = file_text(man);
  // The pattern takes the first option of each usage line and stops at the comma, so "  -h,
  // --help" gives "-h". Man page sources write a hyphen as "\-", so "-h" is looked for as "\-h"
  // after a .B or .BR macro.
  for (const std::string& option : all_of(help.out, std::regex("\n  (-[-a-z]+)")))
    EXPECT_TRUE(has(page, ".B " + std::regex_replace(option, std::regex("-"), "\\-")) ||
                has(page, ".BR " + std::regex_replace(option, std::regex("-"), "\\-")))
        << option;
  const std::string statuses = file_text(std::string(e2e::source_dir()) + "/src/control/exit_status.h");
  std::vector<std::string> codes = all_of(statuses, std::regex("= ([0-9]+);"));
  // Without a lower limit, a header whose layout no longer fits the pattern would give an empty
  // list and the loop below would pass without checking those codes. The limit on the keys further
  // down has the same purpose.
  EXPECT_GE(codes.size(), 4u);
  for (const char* c : {"0", "1", "255"}) codes.push_back(c);
  // If the heading is missing, find returns npos and substr throws, which fails the test.
  const std::string exit_section = page.substr(page.find(".SH EXIT STATUS"));
  for (const std::string& code : codes) EXPECT_TRUE(has(exit_section, ".B " + code + "\n")) << code;
  const std::string readme = file_text(doc + "README.md");
  // A key is the name in backquotes in the first column of a README table row, so new rows are
  // checked against the man page without a change here.
  std::vector<std::string> keys = all_of(readme, std::regex("\n\\| `([A-Za-z0-9]+)` \\|"));
  EXPECT_GE(keys.size(), 15u);
  for (const std::string& key : keys)
    EXPECT_TRUE(has(page, ".B " + key + "\n") || has(page, ".BR " + key + " ") || has(page, "\" " + key + "\n"))
        << key;
}

// tools/install-deps.sh looks for the tools themselves.

/// Output and status of a shell command.
std::pair<std::string, int> shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output is returned with its last newline, so callers that use it as a path must cut that
  // off.
  const int st = pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

TEST(User, InstallDepsSaysWhatIsMissingWhereItCannotInstall) {
  const std::string script = std::string(e2e::source_dir()) + "/tools/install-deps.sh";
  // Everything is here: nothing printed, nothing installed.
  for (const char* mode : {"", " run"}) {
    const auto [out, status] = shell("bash '" + script + "'" + mode);
    EXPECT_EQ(status, 0) << mode;
    EXPECT_EQ(out, "") << mode;
  }
  // A PATH with bash and a compiler but no cmake, no make and no apt-get.
  e2e::Sandbox bin;
  const auto [cxx, found] = shell("command -v g++");
  ASSERT_EQ(found, 0);
  for (const std::string& tool : {std::string("bash"), std::string("id")}) {
    const auto [where, ok] = shell("command -v " + tool);
    ASSERT_EQ(ok, 0) << tool;
    // The last character is the newline of "command -v"; left in, the link would point to a path
    // that does not exist.
    ASSERT_EQ(::symlink(where.substr(0, where.size() - 1).c_str(), bin.path(tool).c_str()), 0);
  }
  ASSERT_EQ(::symlink(cxx.substr(0, cxx.size() - 1).c_str(), bin.path("g++").c_str()), 0);
  // The shell still finds env through the test's own PATH, but env looks up bash through the new
  // one. That is why bash needs a link in the folder.
  const auto [out, status] = shell("env PATH='" + bin.dir() + "' bash '" + script + "' run");
  EXPECT_EQ(status, 1);
  // The whole output is compared: g++ is linked, so no compiler may be listed, and the advice is
  // the one for a system without apt-get.
  EXPECT_EQ(out,
            "missing for building zarn (run):\n"
            "  cmake   (Debian/Ubuntu package: cmake)\n"
            "  make   (Debian/Ubuntu package: make)\n"
            "install them with this system's package manager, then run this again\n");
}

TEST(User, InstallDepsNamesTheCompilerThatCxxNames) {
  const std::string script = std::string(e2e::source_dir()) + "/tools/install-deps.sh";
  e2e::Sandbox bin;  // bash, id, cmake and make, but no compiler and no apt-get
  for (const std::string& tool : {std::string("bash"), std::string("id"), std::string("cmake"), std::string("make")}) {
    const auto [where, ok] = shell("command -v " + tool);
    ASSERT_EQ(ok, 0) << tool;
    ASSERT_EQ(::symlink(where.substr(0, where.size() - 1).c_str(), bin.path(tool).c_str()), 0);
  }
  const std::string apt = "install them with this system's package manager, then run this again\n";
  const std::string none = "install that compiler, or set CXX to one that is installed, then run this again\n";
  // A compiler name the script knows is given with its package, so "clang++-14" becomes
  // "clang-14". A path such as /opt/cc/mycxx has no package, so the line ends after the name and
  // the advice changes to installing it or setting CXX.
  struct {
    const char* cxx;
    std::string said;  // after the first line
  } const cases[] = {
      {"clang++-14", "  the C++ compiler CXX names (clang++-14)   (Debian/Ubuntu package: clang-14)\n" + apt},
      {"g++", "  the C++ compiler CXX names (g++)   (Debian/Ubuntu package: g++)\n" + apt},
      {"/opt/cc/mycxx", "  the C++ compiler CXX names (/opt/cc/mycxx)\n" + none},
  };
  for (const auto& c : cases) {
    const auto [out, status] = shell("env PATH='" + bin.dir() + "' CXX='" + c.cxx + "' bash '" + script + "' run");
    EXPECT_EQ(status, 1) << c.cxx;
    EXPECT_EQ(out, "missing for building zarn (run):\n" + c.said)
        << c.cxx;
  }
}

}  // namespace

namespace {

TEST(User, MistypedLinesOfTheQueueStayAndTheirReasonsAreNamed) {
  const std::string queue =
      "// my queue\n"
      "MMFactor=31,40,50\n"
      "// next: MM31 from 2^71 to 2^72\n"
      "MMFactor=31,72,71\n"
      "Factor=332,60,70\n"
      "\n"
      "// the known factor\n"
      "MMFactor=31,56474000000,56475000000\n";
  const e2e::RunAll r = e2e::run_zarn({{"zarn.ini", "GPUSieveSize=4\nGPUSievePrimes=5000\n"}, {"worktodo.txt", queue}},
                                      {}, options());
  const std::string& out = r.result.out;
  EXPECT_EQ(r.result.status, 0) << out;
  EXPECT_TRUE(has(out, "MM31 has a factor: 242557615644693265201\n")) << out;
  EXPECT_TRUE(has(out, "WARNING: ignoring line 2 in \"worktodo.txt\"! Reason: the lower bit level 40 is below what "
                       "MM31 admits (51 to 95)\n")) << out;
  EXPECT_TRUE(has(out, "WARNING: ignoring line 4 in \"worktodo.txt\"! Reason: the lower bit level is above the "
                       "upper one\n")) << out;
  EXPECT_TRUE(has(out, "removed from \"worktodo.txt\" with the finished assignment: line 7: // the known factor\n"))
      << out;
  EXPECT_EQ(e2e::count_of(out, "removed from \"worktodo.txt\""), 1u) << out;
  EXPECT_EQ(r.files_after.at("worktodo.txt"),
            "// my queue\nMMFactor=31,40,50\n// next: MM31 from 2^71 to 2^72\nMMFactor=31,72,71\nFactor=332,60,70\n");
}

}  // namespace

namespace {

struct DeviceCase {
  const char* name;
  const char* visible;  // CUDA_VISIBLE_DEVICES, or nullptr
  const char* device;   // the value of -d
  int status;
  std::string said;     // a line the run prints
};
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

// With one device only number 0 exists. A number that exists is used as it is, so 0 stays 0
// although "1,0" has it in second place. Any other is looked up in the list: 5 in "5" has position
// 0 and works, while 3 in "2,3" has position 1, beyond the one device, and fails.
const DeviceCase kDevices[] = {
    {"no_such_device", nullptr, "1", 1,
     "ERROR: cudaSetDevice(1) failed: there is 1 device, number 0\n"
     "  cudaGetLastError() returned 10: invalid device ordinal\n"},
    {"number_from_the_visible_list", "5", "5", 0, "-d 5: device 5 of CUDA_VISIBLE_DEVICES=\"5\" is number 0 here\n"},
    {"visible_list_beyond_the_devices", "2,3", "3", 1,
     "ERROR: cudaSetDevice(3) failed: there is 1 device, number 0 (those CUDA_VISIBLE_DEVICES=\"2,3\" leaves, "
     "numbered from 0)\n"},
    {"ordinal_wins_over_the_list", "1,0", "0", 0, "MM31 has a factor: 242557615644693265201\n"},
    {"list_of_names", "GPU-8d3f", "0", 0, "MM31 has a factor: 242557615644693265201\n"},
};

class DeviceTest : public ::testing::TestWithParam<DeviceCase> {};
TEST_P(DeviceTest, NumberAsCudaVisibleDevicesUsersMeanIt) {
  const DeviceCase& c = GetParam();
  // Chosen by the expected text: the rows whose message has the CUDA build's wording are skipped
  // in the OpenCL build, while the two that only expect the factor run in both.
  if (c.said.find("cudaSetDevice") != std::string::npos || c.said.find("CUDA_VISIBLE_DEVICES=") != std::string::npos)
    ZARN_SKIP_IN_OPENCL_BUILD("CUDA_VISIBLE_DEVICES and the CUDA build's device numbers; the OpenCL build numbers the "
                              "devices of every platform (tests/e2e/opencl_startup_test.cc)");
  e2e::RunOptions opt = options();
  if (c.visible) opt.env.push_back({"CUDA_VISIBLE_DEVICES", c.visible});
  const e2e::RunAll r = e2e::run_zarn(kQueue, {"-d", c.device}, opt);
  EXPECT_EQ(r.result.status, c.status) << r.result.out;
  EXPECT_TRUE(has(r.result.out, c.said)) << r.result.out;
  if (c.status == 0) {
    EXPECT_TRUE(has(r.result.out, "MM31 has a factor: 242557615644693265201\n")) << r.result.out;
  }
  EXPECT_FALSE(has(r.result.out, "-d 0: device")) << "a device number of this process is used as it is";
}
INSTANTIATE_TEST_SUITE_P(User, DeviceTest, ::testing::ValuesIn(kDevices),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

TEST(User, StopWithoutCheckpointsSaysTheBitLevelStartsAfresh) {
  e2e::Sandbox box;
  box.write({{"zarn.ini", "GPUSieveSize=4\nGPUSievePrimes=5000\nCheckpoints=0\n"}, {"worktodo.txt", "MMFactor=31,62,63\n"}});
  e2e::Proc p = box.start({}, options());
  // Waiting for a progress line makes sure that the signal arrives in the middle of the bit level
  // and not during start-up, where the message about the checkpoint would have no reason to
  // appear.
  ASSERT_TRUE(p.wait_for_stdout("/4620 |", 120));
  p.kill(SIGINT);
  const e2e::Result r = p.wait();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "\nno checkpoint written (Checkpoints=0): started again here, zarn runs this bit level from "
                         "its first class\n"))
      << r.out;
  EXPECT_FALSE(box.exists("M31.ckp"));
  // The assignment must still be in the queue, or the next run could not start the level again as
  // the message says.
  EXPECT_EQ(box.read("worktodo.txt"), "MMFactor=31,62,63\n");
}

}  // namespace
