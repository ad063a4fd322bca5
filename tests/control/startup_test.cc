// Start-up through the real binary: command line, banner, reports, the runtime, driver and
// device checks and the allocation failures (made by the host backend's ZARN_DEVICE_SEAM), each
// compared byte for byte. Without the seam the host build reports the processor; a seam that
// plays a CUDA runtime or device (runtime=, driver=, cc=, threads=) gets the CUDA build's report.
// The processor's name, count and clock rate depend on the machine; they are replaced by
// <name>, <processors> and <clock> before comparing.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "control/exit_status.h"
#include "e2e_util.h"
#include "opencl_skip.h"

namespace {

// Replaces the machine-dependent values so the rest can be compared byte for byte. Each pattern
// starts with the newline before its line and keeps the label, padding included, through $1, so a
// changed label or column width does not match and shows up as a difference.
std::string normalise(const std::string& out) {
  static const std::regex name("(\n  name                      )[^\n]*");
  // The count must be a positive number without a leading zero. A report of 0 processors keeps its
  // 0 and fails the comparison instead of being hidden behind the placeholder.
  static const std::regex processors("(\n  processors available      )[1-9][0-9]*\n");
  // Only digits followed by MHz, or the word unknown, are replaced; a clock rate in another format
  // stays in the text and fails the comparison.
  static const std::regex clock("(\n  clock rate                )([0-9]+MHz|unknown)\n");
  // Three separate passes, because the second and third patterns also consume the newline that
  // ends their line. That newline is written back by the replacement, so a neighbouring line can
  // still match in a later pass.
  std::string s = std::regex_replace(out, name, "$1<name>");
  s = std::regex_replace(s, processors, "$1<processors>\n");
  return std::regex_replace(s, clock, "$1<clock>\n");
}

// The width comes from this test's own pointer size, for example 8 bytes * 8 = "64bit built", so
// the test and the binary must be built for the same width.
const std::string kBanner = "zarn v0.26 (" + std::to_string(sizeof(void*) * 8) + "bit built)\n\n";

// The block expected from verbosity 1 upwards. The test body also searches for it in a case's
// expected text to tell whether that case gets as far as the device, so it must stay out of the
// expectations for refused options and for help.
const std::string kCompile =
    "Compiletime options\n"
    "  THREADS_PER_BLOCK         256\n"
    "  MORE_CLASSES              enabled\n";

// The order is part of the expectation: no_ini() joins the entries as they stand at verbosity 0
// and picks them by index otherwise. An entry added in the middle shifts the later indexes there.
const std::string kWarnings[] = {
    "WARNING: Cannot read GPUSievePrimes from zarn.ini, using default value (82486)\n",
    "WARNING: Cannot read GPUSieveSize from zarn.ini, using default value (128)\n",
    "WARNING: Cannot read GPUSieveProcessSize from zarn.ini, using default value (8)\n",
    "WARNING: can't read WorkFile from zarn.ini, using default (worktodo.txt)\n",
    "WARNING: Cannot read Checkpoints from zarn.ini, enabled by default\n",
    "WARNING: Cannot read CheckpointDelay from zarn.ini, set to 30s by default\n",
    "WARNING: Cannot read StopAfterFactor from zarn.ini, set to 1 by default\n",
    "WARNING: Cannot read PrintMode from zarn.ini, set to 0 by default\n",
    "WARNING, no GPUProgressHeader specified in zarn.ini, using default\n",
    "WARNING, no ProgressFormat specified in zarn.ini, using default\n",
    "WARNING: Cannot read TimeStampInResults from zarn.ini, set to 0 by default\n",
};

/// The configuration report without a zarn.ini at verbosity v.
std::string no_ini(int v) {
  // At verbosity 0 the settings themselves are silent, but their warnings remain and follow each
  // other directly.
  if (v == 0) {
    std::string s;
    for (const auto& w : kWarnings) s += w;
    return s;
  }
  // Each warning stands just before the value it explains, since the value is printed after the
  // setting has been looked up. The header and format texts appear only from verbosity 2; at
  // verbosity 1 warnings 8 and 9 have no value line after them. Verbosity 88 therefore gives the
  // same text as 2 or 3.
  return "\nRuntime options\n"
         "  GPU Sieving               enabled\n" + kWarnings[0] +
         "  GPUSievePrimes            depends on worktodo entry\n" + kWarnings[1] +
         "  GPUSieveSize              128M bits\n" + kWarnings[2] +
         "  GPUSieveProcessSize       8K bits\n" + kWarnings[3] +
         "  WorkFile                  worktodo.txt\n" + kWarnings[4] +
         "  Checkpoints               enabled\n" + kWarnings[5] +
         "  CheckpointDelay           30s\n" + kWarnings[6] +
         "  StopAfterFactor           bitlevel\n" + kWarnings[7] +
         "  PrintMode                 full\n"
         "  V5UserID                  (none)\n"
         "  ComputerID                (none)\n" + kWarnings[8] +
         (v >= 2 ? "  GPUProgressHeader         \"    class |   done |  raw cand. |    time |    ETA |  raw rate | SievePrimes\"\n" : "") +
         kWarnings[9] + (v >= 2 ? "  ProgressFormat            \"%C/4620 | %p%% |    %n | %ts | %e | %rM/s |     %s\"\n" : "") +
         kWarnings[10] + "  TimeStampInResults        no\n";
}

// Takes the versions as printed. The seam's numbers map to them as thousands, a dot and the
// remainder: 4010 becomes "4.10", 5050 becomes "5.50" and 5000 becomes "5.0", without a second
// zero.
std::string versions(const char* runtime, const char* driver) {
  return std::string("\nCUDA version info\n"
                     "  binary compiled for CUDA  4.20\n"
                     "  CUDA runtime version      ") + runtime + "\n  CUDA driver version       " + driver + "\n";
}

// Stops after the compute capability because a 1.x device is refused at that point, before the
// lines of device_rest() are printed.
std::string device_head(const char* cc) {
  return std::string("\nCUDA device info\n  name                      <name>\n  compute capability        ") + cc + "\n";
}

/// Threads per block, the multiprocessor line (2 host workers) and the clock.
std::string device_rest(const char* threads, const char* cores) {
  // The cores argument is the total over both multiprocessors, so 2 * 32 = 64 for capability 2.0,
  // 2 * 48 = 96 for 2.1 and 2 * 192 = 384 for 3.0. A null pointer selects the line for a
  // capability whose core count is not known.
  return std::string("  maximum threads per block ") + threads + "\n" +
         (cores ? std::string("  number of multiprocessors 2 (") + cores + " shader cores)\n"
                : std::string("  number of mutliprocessors 2 (unknown number of shader cores)\n")) +
         "  clock rate                <clock>\n";
}

// The host build without the seam reports what runs the kernels, not CUDA versions or a compute
// capability.
const std::string kHostBackend =
    "\nHost backend info\n"
    "  binary compiled for       host processor (no CUDA runtime or driver)\n";
// Already in the form normalise() produces, placeholders included. The 2 worker threads are the
// value the test sets in ZARN_HOST_THREADS, so the two must change together.
const std::string kHostDevice =
    "\nHost device info\n"
    "  name                      <name>\n"
    "  processors available      <processors>\n"
    "  maximum threads per block 1024\n"
    "  worker threads            2 (ZARN_HOST_THREADS)\n"
    "  clock rate                <clock>\n";

/// Everything up to the hand-over to the assignment loop at verbosity v (>= 1), without the seam.
std::string full(int v) { return kBanner + kCompile + no_ini(v) + kHostBackend + kHostDevice + "\n"; }

// The first line repeats the path under which the binary is started. The word "Usage: " also marks
// the help cases in the test body, which treats them differently, so it must not turn up in
// another case's expected text.
const std::string kUsage =
    "Usage: " + std::string(e2e::binary()) + " [options]\n"
    "  -h, --help             display this help and exit\n"
    "  --version              print the version line and exit\n"
    "  -d <device number>     specify the device number used by this program\n"
    "  -v <number>            set verbosity (min = 0, default = 1, max = 3)\n"
    "  -st, --selftest        check every kernel on the device and exit\n"
    "  -st2, --selftest2      the same, then the class of every known factor through the\n"
    "                         whole search (sieve, kernel, result) from a random start\n"
    "\n"
    "Exit status:\n"
    "  0  no valid assignment left in the work file, or stopped by a signal\n"
    "  1  an error of the options or the device, a failed check of the results or self-test\n"
    "  2  the work file cannot be opened\n"
    "  3  the work file could not be rewritten\n"
    "  4  results could not be written to \"results.txt\"\n"
    "  5  another zarn holds this folder\n"
    "\n";

// Shared by the verbosity 1 and verbosity 0 cases of fail=set_device; the message does not depend
// on the verbosity.
const std::string kSetDevice0Failed =
    "ERROR: cudaSetDevice(0) failed: there is 1 device, number 0\n"
    "  cudaGetLastError() returned 10: invalid device ordinal\n";

// What the assignment loop prints in a folder without a work file. The test appends it to the
// successful start-ups, so the table leaves it out.
const std::string kNoWorkFile =
    "Can't open workfile worktodo.txt\n"
    "ERROR: get_next_assignment(): can't open \"worktodo.txt\"\n";

// One run of the binary and what it must give. The cases are filled by position, so the order of
// the fields matters.
struct StartupCase {
  // Becomes the last part of the gtest name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;
  const char* seam;  // ZARN_DEVICE_SEAM, or nullptr
  int status;        // of the start-up; 0 when it hands over to the assignment loop
  std::string out;  // after normalise()
};
// gtest finds this through the namespace of StartupCase and uses it to describe a parameter;
// without it the raw bytes of the struct would be printed.
void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

// Built during static initialisation from the constants above, which must stay defined before it
// in this file. An out-of-range number has two outcomes: 4 and -1 are clamped with a warning ahead
// of the banner, while 4294967298 (2^32 + 2, which would be 2 if cut to 32 bits) is refused.
// Options take effect from left to right, so -h wins only if no bad option stands before it. The
// threads limit is tested on both sides of 256: 255 is refused, 256 accepted.
const StartupCase kCases[] = {
    // Command line.
    {"no_options", {}, nullptr, 0, full(1)},
    {"verbosity_88_kept_without_warning", {"-v", "88"}, nullptr, 0, full(88)},
    {"verbosity_4_becomes_3", {"-v", "4"}, nullptr, 0, "WARNING: maximum verbosity level is 3\n" + full(3)},
    {"verbosity_minus_1_becomes_0", {"-v", "-1"}, nullptr, 0, "WARNING: minumum verbosity level is 0\n" + kBanner + no_ini(0)},
    {"verbosity_text_refused", {"-v", "2x"}, nullptr, 1, "ERROR: can't parse verbosity level for option \"-v\"\n"},
    {"verbosity_beyond_int_refused", {"-v", "4294967298"}, nullptr, 1, "ERROR: can't parse verbosity level for option \"-v\"\n"},
    {"verbosity_last_argument", {"-gs", "-v"}, nullptr, 1, "ERROR: no verbosity level specified for option \"-v\"\n"},
    {"device_last_argument", {"-d"}, nullptr, 1, "ERROR: no device number specified for option \"-d\"\n"},
    {"device_text_refused", {"-d", "1a"}, nullptr, 1, "ERROR: can't parse <device number> for option \"-d\"\n"},
    {"device_empty_refused", {"-d", ""}, nullptr, 1, "ERROR: can't parse <device number> for option \"-d\"\n"},
    {"help_after_bad_device_never_runs", {"-d", "1a", "-h"}, nullptr, 1, "ERROR: can't parse <device number> for option \"-d\"\n"},
    {"help_before_bad_device", {"-h", "-d", "1a"}, nullptr, 0, kBanner + kUsage},
    {"unknown_option_warned_and_run_goes_on", {"-x", "-nocheck", "-gs"}, nullptr, 0,
     "WARNING: ignoring unknown option \"-x\" (-h lists the options)\n" + full(1)},
    {"help_after_a_verbosity_value", {"-v", "1", "-h"}, nullptr, 0, kBanner + kUsage},
    {"verbosity_takes_the_next_argument", {"-v", "-h"}, nullptr, 1, "ERROR: can't parse verbosity level for option \"-v\"\n"},
    {"device_1_cannot_be_set", {"-d", "1"}, nullptr, 1,
     kBanner + kCompile + no_ini(1) + kHostBackend +
         "ERROR: cudaSetDevice(1) failed: there is 1 device, number 0\n"
         "  cudaGetLastError() returned 10: invalid device ordinal\n"},
    // Runtime, driver and device.
    {"driver_4010_too_old", {}, "driver=4010", 1,
     kBanner + kCompile + no_ini(1) + versions("4.20", "4.10") +
         "ERROR: current CUDA driver version is lower than the CUDA toolkit version used during compile!\n"
         "       Please update your graphics driver.\n"},
    {"newer_driver_accepted", {}, "driver=5050", 0,
     kBanner + kCompile + no_ini(1) + versions("4.20", "5.50") + device_head("2.0") + device_rest("1024", "64") + "\n"},
    {"runtime_5000_refused", {}, "runtime=5000", 1,
     kBanner + kCompile + no_ini(1) + versions("5.0", "4.20") +
         "ERROR: CUDA runtime version must match the CUDA toolkit version used during compile!\n"},
    {"set_device_fails", {}, "fail=set_device", 1, kBanner + kCompile + no_ini(1) + kHostBackend + kSetDevice0Failed},
    {"cc_1_3_refused", {}, "cc=1.3", 1,
     kBanner + kCompile + no_ini(1) + versions("4.20", "4.20") + device_head("1.3") +
         "Sorry, devices with compute capability 1.x are not supported!\n"},
    {"cc_2_1_has_48_cores", {}, "cc=2.1", 0,
     kBanner + kCompile + no_ini(1) + versions("4.20", "4.20") + device_head("2.1") + device_rest("1024", "96") + "\n"},
    {"cc_3_0_has_192_cores", {}, "cc=3.0", 0,
     kBanner + kCompile + no_ini(1) + versions("4.20", "4.20") + device_head("3.0") + device_rest("1024", "384") + "\n"},
    {"cc_3_5_unknown_cores_still_used", {}, "cc=3.5", 0,
     kBanner + kCompile + no_ini(1) + versions("4.20", "4.20") + device_head("3.5") + device_rest("1024", nullptr) + "\n"},
    {"threads_128_refused", {}, "threads=128", 1,
     kBanner + kCompile + no_ini(1) + versions("4.20", "4.20") + device_head("2.0") + device_rest("128", "64") +
         "\nERROR: THREADS_PER_BLOCK > deviceinfo.maxThreadsPerBlock\n"},
    {"threads_256_accepted", {}, "threads=256", 0,
     kBanner + kCompile + no_ini(1) + versions("4.20", "4.20") + device_head("2.0") + device_rest("256", "64") + "\n"},
    {"host_alloc_fails", {}, "fail=host_alloc", 1,
     full(1) + "ERROR: cudaHostAlloc(h_RES) failed\n  cudaGetLastError() returned 2: out of memory\n"},
    {"device_alloc_fails", {}, "fail=malloc", 1,
     full(1) + "ERROR: cudaMalloc(d_RES) failed\n  cudaGetLastError() returned 2: out of memory\n"},
    // Verbosity 0: the banner, the configuration warnings and every error still appear.
    {"verbosity_0_success", {"-v", "0"}, nullptr, 0, kBanner + no_ini(0)},
    {"verbosity_0_driver", {"-v", "0"}, "driver=4000", 1,
     kBanner + no_ini(0) +
         "ERROR: current CUDA driver version is lower than the CUDA toolkit version used during compile!\n"
         "       Please update your graphics driver.\n"},
    {"verbosity_0_runtime", {"-v", "0"}, "runtime=4010", 1,
     kBanner + no_ini(0) + "ERROR: CUDA runtime version must match the CUDA toolkit version used during compile!\n"},
    {"verbosity_0_set_device", {"-v", "0"}, "fail=set_device", 1, kBanner + no_ini(0) + kSetDevice0Failed},
    {"verbosity_0_cc_1_0", {"-v", "0"}, "cc=1.0", 1,
     kBanner + no_ini(0) + "Sorry, devices with compute capability 1.x are not supported!\n"},
    {"verbosity_0_threads", {"-v", "0"}, "threads=255", 1,
     kBanner + no_ini(0) + "\nERROR: THREADS_PER_BLOCK > deviceinfo.maxThreadsPerBlock\n"},
    {"verbosity_0_device_alloc", {"-v", "0"}, "fail=malloc", 1,
     kBanner + no_ini(0) + "ERROR: cudaMalloc(d_RES) failed\n  cudaGetLastError() returned 2: out of memory\n"},
};

class StartupTest : public ::testing::TestWithParam<StartupCase> {};
// The condition below picks the cases whose output depends on the device report or on a seam that
// plays CUDA. It leaves out the refused options, help, and at verbosity 0 the plain start-up and
// fail=malloc, whose expected texts name no backend.
TEST_P(StartupTest, PrintsAndEndsAsExpected) {
  const StartupCase& c = GetParam();
  // The cases that reach the device: the host backend's report, or its seam playing CUDA.
  if (c.out.find(kCompile) != std::string::npos || (c.seam && std::string(c.seam) != "fail=malloc"))
    ZARN_SKIP_IN_OPENCL_BUILD(ZARN_HOST_REPORT_REASON);
  e2e::RunOptions opt;
  // Fixes the worker count that the expected reports print, both as worker threads and as
  // multiprocessors.
  opt.env = {{"ZARN_HOST_THREADS", "2"}};
  // Keeps a seam set in the caller's environment out of the cases that expect none. A case with a
  // seam has the variable in both lists, so the value in env has to win over unset.
  opt.unset = {"ZARN_DEVICE_SEAM"};
  if (c.seam) opt.env.push_back({"ZARN_DEVICE_SEAM", c.seam});
  opt.timeout_s = 60;
  // The empty file list gives a folder with neither zarn.ini nor worktodo.txt, which the default
  // warnings and the missing work file both rely on.
  const e2e::RunAll r = e2e::run_zarn({}, c.args, opt);
  // A start-up that succeeds hands over to the assignment loop, which finds no work file here.
  std::string want = c.out;
  int status = c.status;
  // Status 0 in the table means the start-up succeeded, not that the process ends with 0. For
  // no_options the expected output becomes full(1) plus the work file error, and the status the
  // one for an unreadable work file. Help also has status 0 but ends there, so it is left as it
  // is.
  if (c.status == 0 && want.find("Usage: ") == std::string::npos) {
    want += kNoWorkFile;
    status = EXIT_WORKFILE_UNREADABLE;
  }
  // Checked apart from the status, so that a run killed by a signal is not taken for one that
  // ended by itself.
  EXPECT_EQ(r.result.signal, 0);
  EXPECT_EQ(r.result.status, status);
  // Only the actual output is normalised; the expected text already carries the placeholders.
  EXPECT_EQ(normalise(r.result.out), want);
  // Errors and warnings are expected on standard output as well, so in these cases nothing may
  // reach standard error.
  EXPECT_EQ(r.result.err, "");
  // Start-up writes no file. Past the command line (not for -h) it holds the folder through an
  // empty lock file.
  if (want.find("Usage: ") != std::string::npos) {
    EXPECT_TRUE(r.files_after.empty());
  }
  // The loop also accepts an empty folder, as a refused option may end the run before the lock is
  // taken. It limits what may be left behind and does not demand the lock file.
  for (const auto& [name, content] : r.files_after) {
    EXPECT_EQ(name, "zarn.lock") << "start-up writes no file";
    EXPECT_EQ(content, "");
  }
}
// Gives each case its own name, for example
// Startup/StartupTest.PrintsAndEndsAsExpected/no_options, so that one can be run through a gtest
// filter.
INSTANTIATE_TEST_SUITE_P(Startup, StartupTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, ReadsZarnIniFromTheWorkingFolder) {
  e2e::RunOptions opt;
  opt.env = {{"ZARN_HOST_THREADS", "2"}};
  opt.unset = {"ZARN_DEVICE_SEAM"};
  // The two lines end differently on purpose for the checks below: the first with a newline, the
  // second with a carriage return and a newline.
  const e2e::RunAll r = e2e::run_zarn({{"zarn.ini", "GPUSieveSize=2\nWorkFile=jobs.txt\r\n"}}, {}, opt);
  EXPECT_EQ(r.result.status, EXIT_WORKFILE_UNREADABLE);  // there is no jobs.txt
  // Searched as one piece, so the warning must come directly before the value line, and that line
  // must show the raised value 4 and not the 2 that was read.
  EXPECT_NE(r.result.out.find("WARNING: Read GPUSieveSize=2 from zarn.ini, using min value (4)\n"
                              "  GPUSieveSize              4M bits\n"),
            std::string::npos);
  // The newline right after the name makes this fail if the carriage return from the file stays in
  // the setting.
  EXPECT_NE(r.result.out.find("  WorkFile                  jobs.txt\n"), std::string::npos);
}

// Runs for ten seconds of wall time.
TEST(Startup, TimerTestReportsAndEnds) {
  e2e::RunOptions opt;
  // Has to stay well above the ten seconds the measurement itself takes.
  opt.timeout_s = 60;
  // The -h after --timertest shows that the timer test ends the run by itself: the report expected
  // below has no banner and no usage text.
  const e2e::RunAll r = e2e::run_zarn({}, {"--timertest", "-h"}, opt);
  EXPECT_EQ(r.result.status, 0);
  // The figures vary from run to run, but two are held: no step may go backwards, and at least one
  // must be positive. Zero steps are allowed in any number, since two readings can fall within the
  // same microsecond.
  const std::regex report(
      "checking timer functions\n"
      "  ([0-9]+) time measurements within ten seconds\n"
      "  negative steps: 0\n"
      "  zero steps:     [0-9]+\n"
      "  positive steps: [1-9][0-9]*\n"
      "  smallest \\(non-zero\\) time step: [0-9]+usec\n"
      "  biggest time step:             [0-9]+usec\n");
  // regex_match must cover the whole output, so additional text before or after the report fails
  // too. The output is printed on failure because the match alone does not tell which line
  // differs.
  EXPECT_TRUE(std::regex_match(r.result.out, report)) << r.result.out;
}

}  // namespace
