// read_config against zarn.ini files in a temporary folder: the whole report byte for byte,
// every limit and fallback, and files that are odd (long lines, NUL bytes, binary, CRLF, no
// final line end, empty, a folder in place of the file).
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <string>

#include "config/config.h"
#include "common/run_state.h"
#include "e2e_util.h"

namespace {

using ::testing::HasSubstr;

// Expected report at verbosity 1 when nothing in zarn.ini can be used; the missing, unusable and
// folder cases are compared with it in full, so the order of the lines counts too. A key that
// falls back gives its warning first and then the value in force. V5UserID and ComputerID have no
// warning because being unset is normal for them, and the two format strings show just their
// warning at this level. GPUSievePrimes prints a phrase instead of 82486 since the value is then
// left to the worktodo entry.
const char kNoFileV1[] =
    "\nRuntime options\n"
    "  GPU Sieving               enabled\n"
    "WARNING: Cannot read GPUSievePrimes from zarn.ini, using default value (82486)\n"
    "  GPUSievePrimes            depends on worktodo entry\n"
    "WARNING: Cannot read GPUSieveSize from zarn.ini, using default value (128)\n"
    "  GPUSieveSize              128M bits\n"
    "WARNING: Cannot read GPUSieveProcessSize from zarn.ini, using default value (8)\n"
    "  GPUSieveProcessSize       8K bits\n"
    "WARNING: can't read WorkFile from zarn.ini, using default (worktodo.txt)\n"
    "  WorkFile                  worktodo.txt\n"
    "WARNING: Cannot read Checkpoints from zarn.ini, enabled by default\n"
    "  Checkpoints               enabled\n"
    "WARNING: Cannot read CheckpointDelay from zarn.ini, set to 30s by default\n"
    "  CheckpointDelay           30s\n"
    "WARNING: Cannot read StopAfterFactor from zarn.ini, set to 1 by default\n"
    "  StopAfterFactor           bitlevel\n"
    "WARNING: Cannot read PrintMode from zarn.ini, set to 0 by default\n"
    "  PrintMode                 full\n"
    "  V5UserID                  (none)\n"
    "  ComputerID                (none)\n"
    "WARNING, no GPUProgressHeader specified in zarn.ini, using default\n"
    "WARNING, no ProgressFormat specified in zarn.ini, using default\n"
    "WARNING: Cannot read TimeStampInResults from zarn.ini, set to 0 by default\n"
    "  TimeStampInResults        no\n";

// The verbosity 1 report without its heading and value lines. V5UserID and ComputerID leave no
// trace here, as neither warns when it is absent. A warning whose wording changes has to be
// changed in both texts.
const char kNoFileV0[] =
    "WARNING: Cannot read GPUSievePrimes from zarn.ini, using default value (82486)\n"
    "WARNING: Cannot read GPUSieveSize from zarn.ini, using default value (128)\n"
    "WARNING: Cannot read GPUSieveProcessSize from zarn.ini, using default value (8)\n"
    "WARNING: can't read WorkFile from zarn.ini, using default (worktodo.txt)\n"
    "WARNING: Cannot read Checkpoints from zarn.ini, enabled by default\n"
    "WARNING: Cannot read CheckpointDelay from zarn.ini, set to 30s by default\n"
    "WARNING: Cannot read StopAfterFactor from zarn.ini, set to 1 by default\n"
    "WARNING: Cannot read PrintMode from zarn.ini, set to 0 by default\n"
    "WARNING, no GPUProgressHeader specified in zarn.ini, using default\n"
    "WARNING, no ProgressFormat specified in zarn.ini, using default\n"
    "WARNING: Cannot read TimeStampInResults from zarn.ini, set to 0 by default\n";

// Fallback column titles, compared with the stored setting and with the quoted line printed at
// verbosity 2. The runs of spaces are part of the value.
const char kDefaultHeader[] = "    class |   done |  raw cand. |    time |    ETA |  raw rate | SievePrimes";
// The percent signs are plain data here: the stored setting and the verbosity 2 report must both
// show this text unexpanded, with %p%% still holding its doubled sign.
const char kDefaultFormat[] = "%C/4620 | %p%% |    %n | %ts | %e | %rM/s |     %s";

// The values all differ from the defaults, so a key that is skipped shows up as a wrong value and
// cannot pass by luck. The comment line and the section line must be passed over without a
// message. The header begins with a space and the format ends with one, which tests that the
// reader keeps blanks at the edges of a value.
const char kFullFile[] =
    "# every key, with comments and other lines in between\n"
    "[zarn]\n"
    "GPUSievePrimes=90000\n"
    "GPUSieveSize=64\n"
    "GPUSieveProcessSize=16\n"
    "WorkFile=jobs.txt\n"
    "Checkpoints=0\n"
    "CheckpointDelay=120\n"
    "StopAfterFactor=2\n"
    "PrintMode=1\n"
    "V5UserID=alice\n"
    "ComputerID=box 1\n"
    "GPUProgressHeader= class | time\n"
    "ProgressFormat=%C | %ts \n"
    "TimeStampInResults=1\n";

// Report for kFullFile at verbosity 2. It has no warning at all, and the quotes around the two
// format strings make their outer spaces visible. The sizes appear in M and K bits, as in the
// file, although the settings hold them multiplied out.
const char kFullFileV2[] =
    "\nRuntime options\n"
    "  GPU Sieving               enabled\n"
    "  GPUSievePrimes            90000\n"
    "  GPUSieveSize              64M bits\n"
    "  GPUSieveProcessSize       16K bits\n"
    "  WorkFile                  jobs.txt\n"
    "  Checkpoints               disabled\n"
    "  CheckpointDelay           120s\n"
    "  StopAfterFactor           class\n"
    "  PrintMode                 compact\n"
    "  V5UserID                  alice\n"
    "  ComputerID                box 1\n"
    "  GPUProgressHeader         \" class | time\"\n"
    "  ProgressFormat            \"%C | %ts \"\n"
    "  TimeStampInResults        yes\n";

/// read_config in a fresh folder holding zarn.ini with `ini` (none when ini is null).
struct Outcome {
  // What was printed while read_config ran, and nothing from before or after the call.
  std::string out;
  // Filled in place by read_config, so a test can look at the stored settings after the folder is
  // gone.
  RunState rs;
};
// A null ini leaves the folder without a zarn.ini, while an empty string creates an empty one; the
// tests treat these as two separate cases. The result goes through a pointer to the caller's
// object. cd is declared after box and is therefore destroyed first, so the process leaves the
// folder before the folder's own object is destroyed.
void read_in_folder(const std::string* ini, int verbosity, Outcome* o) {
  e2e::Sandbox box;
  if (ini) box.write("zarn.ini", *ini);
  e2e::ScopedChdir cd(box.dir());
  // Has to be set before the call, since the level decides which lines read_config prints while it
  // is reading.
  o->rs.settings.verbosity = verbosity;
  // The return value must be 0 for every input that comes through here, including a missing file
  // or refused values: those are reported as warnings and do not count as failure.
  o->out = e2e::capture_stdout([&] { EXPECT_EQ(read_config(o->rs), 0); });
}

// Checks the stored values apart from the printed ones. This matters for the header and the
// format, whose fallback text is not printed at verbosity 1.
void expect_defaults(const RunState& rs) {
  EXPECT_EQ(rs.settings.gpu_sieve_primes, 82486);
  // 82486 is stored even in automatic mode; this flag is what tells a fallback from a number given
  // in the file.
  EXPECT_EQ(rs.settings.sieve_primes_auto, 1);
  // Sizes are stored in bits: 128M becomes 128 * 1048576 = 134217728, and the process size of 8K
  // on the next line becomes 8 * 1024 = 8192.
  EXPECT_EQ(rs.settings.gpu_sieve_size, 128 << 20);
  EXPECT_EQ(rs.settings.gpu_sieve_process_size, 8 << 10);
  EXPECT_STREQ(rs.settings.workfile, "worktodo.txt");
  EXPECT_EQ(rs.settings.checkpoints, 1);
  EXPECT_EQ(rs.settings.checkpoint_delay, 30);
  EXPECT_EQ(rs.settings.stop_after_factor, 1);
  EXPECT_EQ(rs.settings.print_mode, 0);
  EXPECT_STREQ(rs.settings.v5_user_id, "");
  EXPECT_STREQ(rs.settings.computer_id, "");
  EXPECT_STREQ(rs.settings.progress_header, kDefaultHeader);
  EXPECT_STREQ(rs.settings.progress_format, kDefaultFormat);
  EXPECT_EQ(rs.settings.time_stamp_in_results, 0);
}

TEST(ReadConfig, NoFileWarnsForEveryKeyAndUsesDefaults) {
  Outcome o;
  read_in_folder(nullptr, 1, &o);
  EXPECT_EQ(o.out, kNoFileV1);
  expect_defaults(o.rs);
}

// Level 0 silences the value lines but must not hide a warning, or a user would not learn that a
// default is in use.
TEST(ReadConfig, VerbosityZeroKeepsOnlyTheWarnings) {
  Outcome o;
  read_in_folder(nullptr, 0, &o);
  EXPECT_EQ(o.out, kNoFileV0);
}

// Verbosity 2 adds a quoted value line after each of the two format warnings. Only this stretch is
// compared, because the rest of the report is covered at level 1.
TEST(ReadConfig, VerbosityTwoShowsTheFormatStrings) {
  Outcome o;
  read_in_folder(nullptr, 2, &o);
  // The std::string is needed to start the chain, since two character arrays cannot be joined with
  // +.
  EXPECT_THAT(o.out, HasSubstr(std::string("WARNING, no GPUProgressHeader specified in zarn.ini, using default\n"
                                           "  GPUProgressHeader         \"") + kDefaultHeader + "\"\n"
                               "WARNING, no ProgressFormat specified in zarn.ini, using default\n"
                               "  ProgressFormat            \"" + kDefaultFormat + "\"\n"));
}

// Runs at verbosity 2 so that the header and format lines are part of the exact comparison. The
// same values are then checked in the settings, which catches a value that is printed correctly
// but stored wrongly.
TEST(ReadConfig, FullFileReportsEveryValue) {
  Outcome o;
  const std::string ini = kFullFile;
  read_in_folder(&ini, 2, &o);
  EXPECT_EQ(o.out, kFullFileV2);
  EXPECT_EQ(o.rs.settings.gpu_sieve_primes, 90000);
  // A number in the file switches the automatic choice off.
  EXPECT_EQ(o.rs.settings.sieve_primes_auto, 0);
  EXPECT_EQ(o.rs.settings.gpu_sieve_size, 64 << 20);
  EXPECT_EQ(o.rs.settings.gpu_sieve_process_size, 16 << 10);
  EXPECT_STREQ(o.rs.settings.workfile, "jobs.txt");
  EXPECT_EQ(o.rs.settings.checkpoints, 0);
  EXPECT_EQ(o.rs.settings.checkpoint_delay, 120);
  EXPECT_EQ(o.rs.settings.stop_after_factor, 2);
  EXPECT_EQ(o.rs.settings.print_mode, 1);
  EXPECT_STREQ(o.rs.settings.v5_user_id, "alice");
  EXPECT_STREQ(o.rs.settings.computer_id, "box 1");
  EXPECT_STREQ(o.rs.settings.progress_header, " class | time");
  EXPECT_STREQ(o.rs.settings.progress_format, "%C | %ts ");
  EXPECT_EQ(o.rs.settings.time_stamp_in_results, 1);
}

// Uses the same expected text as the LF test, so a carriage return left on any printed value makes
// it fail.
TEST(ReadConfig, CrlfLineEndsReadTheSameAsLf) {
  std::string crlf;
  // Turns each \n into \r\n and copies the other characters as they are.
  for (const char* p = kFullFile; *p; ++p) crlf += *p == '\n' ? std::string("\r\n") : std::string(1, *p);
  Outcome o;
  read_in_folder(&crlf, 2, &o);
  EXPECT_EQ(o.out, kFullFileV2);
  EXPECT_STREQ(o.rs.settings.workfile, "jobs.txt");
  // The space before the line end must survive while the \r goes: the reader may strip the line
  // end but not blanks in general.
  EXPECT_STREQ(o.rs.settings.progress_format, "%C | %ts ");
}

// ---- One key at a time: the lines the key prints (with a neighbour to show nothing is
// missing or added) and the value stored.

struct KeyCase {
  // Becomes the last part of the test's name, so it must be unique in the table and use only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  // A std::string and not a char pointer, because some files hold NUL bytes and need an explicit
  // length.
  std::string ini;
  std::string expect;  // appears in the output at verbosity 2
  // May be null when the printed lines are proof enough. The lambdas in the table capture nothing,
  // which is what lets them convert to a plain function pointer.
  void (*check)(const RunState& rs);
};
// GoogleTest finds this overload by argument type and shows the case name in messages; without it
// the struct would be dumped as raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// Where expect spans two keys, the neighbour's line proves that no warning stands in between.
// Limits are applied in steps: a process size of 60 is rounded down to 56, and since 131072K / 56
// is not whole it falls back to 8. Strings with \0 carry their length, for example 17 for
// WorkFile=a, the NUL, b.txt and the line end. The byte order mark is a separate literal because a
// hex escape takes in all hex digits that follow, and the C of CheckpointDelay is one.
const KeyCase kKeyCases[] = {
    {"workfile_wrong_case", "workfile=jobs.txt\n",
     "WARNING: can't read WorkFile from zarn.ini, using default (worktodo.txt)\n"
     "  WorkFile                  worktodo.txt\n",
     [](const RunState& rs) { EXPECT_STREQ(rs.settings.workfile, "worktodo.txt"); }},
    {"workfile_space_before_equals", "WorkFile = jobs.txt\n",
     "WARNING: can't read WorkFile from zarn.ini, using default (worktodo.txt)\n",
     [](const RunState& rs) { EXPECT_STREQ(rs.settings.workfile, "worktodo.txt"); }},
    {"workfile_last_line_without_line_end", "Checkpoints=1\nWorkFile=jobs.txt",
     "  GPUSieveProcessSize       8K bits\n  WorkFile                  jobs.txt\n",
     [](const RunState& rs) { EXPECT_STREQ(rs.settings.workfile, "jobs.txt"); }},
    {"workfile_empty_then_value", "WorkFile=\nWorkFile=jobs.txt\n", "8K bits\n  WorkFile                  jobs.txt\n",
     [](const RunState& rs) { EXPECT_STREQ(rs.settings.workfile, "jobs.txt"); }},
    {"workfile_crlf_empty_then_value", "WorkFile=\r\nWorkFile=jobs.txt\r\n", "  WorkFile                  jobs.txt\n",
     [](const RunState& rs) { EXPECT_STREQ(rs.settings.workfile, "jobs.txt"); }},
    {"workfile_first_line_wins", "WorkFile=a.txt\nWorkFile=b.txt\n", "  WorkFile                  a.txt\n",
     [](const RunState& rs) { EXPECT_STREQ(rs.settings.workfile, "a.txt"); }},
    {"workfile_49_chars", "WorkFile=" + std::string(49, 'w') + "\r\n",
     "  GPUSieveProcessSize       8K bits\n  WorkFile                  " + std::string(49, 'w') + "\n",
     [](const RunState& rs) { EXPECT_EQ(std::string(rs.settings.workfile), std::string(49, 'w')); }},
    // A cut name would be another file: a longer one is refused, and the default is used.
    {"workfile_50_chars_refused", "WorkFile=" + std::string(50, 'w') + "\nWorkFile=jobs.txt\n",
     "WARNING: WorkFile must be at most 49 characters, using default (worktodo.txt)\n"
     "  WorkFile                  worktodo.txt\n",
     [](const RunState& rs) { EXPECT_STREQ(rs.settings.workfile, "worktodo.txt"); }},
    {"workfile_60_chars_refused", "WorkFile=" + std::string(49, 'w') + "0123456789x\n",
     "  GPUSieveProcessSize       8K bits\n"
     "WARNING: WorkFile must be at most 49 characters, using default (worktodo.txt)\n"
     "  WorkFile                  worktodo.txt\n",
     [](const RunState& rs) { EXPECT_STREQ(rs.settings.workfile, "worktodo.txt"); }},
    {"workfile_stops_at_nul_byte", std::string("WorkFile=a\0b.txt\n", 17), "  WorkFile                  a\n",
     [](const RunState& rs) { EXPECT_STREQ(rs.settings.workfile, "a"); }},
    {"int_key_with_nul_byte_is_not_found", std::string("Check\0pointDelay=5\n", 19),
     "WARNING: Cannot read CheckpointDelay from zarn.ini, set to 30s by default\n", nullptr},
    {"delay_text_then_number", "CheckpointDelay=abc\nCheckpointDelay=60\n",
     "  Checkpoints               enabled\n  CheckpointDelay           60s\n",
     [](const RunState& rs) { EXPECT_EQ(rs.settings.checkpoint_delay, 60); }},
    {"delay_trailing_text_ignored", "CheckpointDelay= \t45s\n", "  Checkpoints               enabled\n  CheckpointDelay           45s\n",
     [](const RunState& rs) { EXPECT_EQ(rs.settings.checkpoint_delay, 45); }},
    {"delay_above_max", "CheckpointDelay=901\n",
     "WARNING: Maximum value for CheckpointDelay is 900s\n  CheckpointDelay           900s\n",
     [](const RunState& rs) { EXPECT_EQ(rs.settings.checkpoint_delay, 900); }},
    {"delay_below_min", "CheckpointDelay=-1\n", "WARNING: Minimum value for CheckpointDelay is 0s\n  CheckpointDelay           0s\n",
     [](const RunState& rs) { EXPECT_EQ(rs.settings.checkpoint_delay, 0); }},
    {"process_size_60_rounded_then_refused",
     "GPUSieveProcessSize=60\n",
     "  GPUSieveSize              128M bits\n"
     "WARNING: Read GPUSieveProcessSize=60 from zarn.ini.  It must be a multiple of 8, using 56 instead\n"
     "WARNING: GPUSieveProcessSize (56) must evenly divide GPUSieveSize.  Using 8 instead\n"
     "  GPUSieveProcessSize       8K bits\n",
     [](const RunState& rs) { EXPECT_EQ(rs.settings.gpu_sieve_process_size, 8 << 10); }},
    {"process_size_24_divides_96", "GPUSieveSize=96\nGPUSieveProcessSize=24\n",
     "  GPUSieveSize              96M bits\n  GPUSieveProcessSize       24K bits\n",
     [](const RunState& rs) {
       // 96M is 98304K, and 98304 / 24 = 4096 exactly, so 24 is accepted here. The next case keeps
       // 24 but has 128M = 131072K, which 24 does not divide, and gets 8.
       EXPECT_EQ(rs.settings.gpu_sieve_size, 96 << 20);
       EXPECT_EQ(rs.settings.gpu_sieve_process_size, 24 << 10);
     }},
    {"process_size_24_does_not_divide_128", "GPUSieveSize=128\nGPUSieveProcessSize=24\n",
     "  GPUSieveSize              128M bits\n"
     "WARNING: GPUSieveProcessSize (24) must evenly divide GPUSieveSize.  Using 8 instead\n"
     "  GPUSieveProcessSize       8K bits\n",
     [](const RunState& rs) { EXPECT_EQ(rs.settings.gpu_sieve_process_size, 8 << 10); }},
    {"process_size_above_max", "GPUSieveProcessSize=65\n",
     "WARNING: Read GPUSieveProcessSize=65 from zarn.ini, using max value (64)\n  GPUSieveProcessSize       64K bits\n",
     [](const RunState& rs) { EXPECT_EQ(rs.settings.gpu_sieve_process_size, 64 << 10); }},
    {"process_size_below_min", "GPUSieveProcessSize=7\n",
     "WARNING: Read GPUSieveProcessSize=7 from zarn.ini, using min value (8)\n  GPUSieveProcessSize       8K bits\n",
     nullptr},
    {"sieve_size_below_min", "GPUSieveSize=2\n",
     "WARNING: Read GPUSieveSize=2 from zarn.ini, using min value (4)\n  GPUSieveSize              4M bits\n",
     [](const RunState& rs) { EXPECT_EQ(rs.settings.gpu_sieve_size, 4 << 20); }},
    {"sieve_size_above_max", "GPUSieveSize=129\n",
     "WARNING: Read GPUSieveSize=129 from zarn.ini, using max value (128)\n  GPUSieveSize              128M bits\n",
     [](const RunState& rs) { EXPECT_EQ(rs.settings.gpu_sieve_size, 128 << 20); }},
    {"sieve_primes_below_min", "GPUSievePrimes=-5\n",
     "WARNING: Read GPUSievePrimes=-5 from zarn.ini, using min value (0)\n  GPUSievePrimes            0\n",
     [](const RunState& rs) {
       // A negative number is raised to the lower limit of 0; it does not fall back to the default
       // of 82486.
       EXPECT_EQ(rs.settings.gpu_sieve_primes, 0);
       // A value that had to be corrected still counts as given, so the automatic choice stays
       // off.
       EXPECT_EQ(rs.settings.sieve_primes_auto, 0);
     }},
    {"sieve_primes_above_max", "GPUSievePrimes=1075001\n",
     "WARNING: Read GPUSievePrimes=1075001 from zarn.ini, using max value (1075000)\n  GPUSievePrimes            1075000\n",
     [](const RunState& rs) { EXPECT_EQ(rs.settings.gpu_sieve_primes, 1075000); }},
    {"sieve_primes_beyond_int_saturates", "GPUSievePrimes=99999999999\n",
     "WARNING: Read GPUSievePrimes=2147483647 from zarn.ini, using max value (1075000)\n",
     [](const RunState& rs) { EXPECT_EQ(rs.settings.gpu_sieve_primes, 1075000); }},
    {"checkpoints_not_0_or_1", "Checkpoints=2\n",
     "WARNING: Checkpoints must be 0 or 1, enabled by default\n  Checkpoints               enabled\n",
     [](const RunState& rs) { EXPECT_EQ(rs.settings.checkpoints, 1); }},
    {"stop_after_factor_3", "StopAfterFactor=3\n",
     "WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default\n  StopAfterFactor           bitlevel\n",
     [](const RunState& rs) { EXPECT_EQ(rs.settings.stop_after_factor, 1); }},
    {"stop_after_factor_0", "StopAfterFactor=0\n", "  CheckpointDelay           30s\n  StopAfterFactor           disabled\n",
     [](const RunState& rs) { EXPECT_EQ(rs.settings.stop_after_factor, 0); }},
    {"print_mode_not_0_or_1", "PrintMode=-1\n",
     "WARNING: PrintMode must be 0 or 1, set to 0 by default\n  PrintMode                 full\n", nullptr},
    {"time_stamp_not_0_or_1", "TimeStampInResults=2\n",
     "WARNING: TimeStampInResults must be 0 or 1, set to 0 by default\n  TimeStampInResults        no\n",
     [](const RunState& rs) { EXPECT_EQ(rs.settings.time_stamp_in_results, 0); }},
    {"header_keeps_spaces_and_drops_crlf", "GPUProgressHeader=  a | b  \r\n",
     "  ComputerID                (none)\n  GPUProgressHeader         \"  a | b  \"\n",
     [](const RunState& rs) { EXPECT_STREQ(rs.settings.progress_header, "  a | b  "); }},
    {"crlf_after_a_long_value", "GPUProgressHeader=" + std::string(230, 'h') + "\r\n",
     "  GPUProgressHeader         \"" + std::string(230, 'h') + "\"\n",
     [](const RunState& rs) { EXPECT_EQ(std::string(rs.settings.progress_header), std::string(230, 'h')); }},
    {"format_value_cut_to_249", "ProgressFormat=" + std::string(300, 'f') + "\n",
     "  ProgressFormat            \"" + std::string(249, 'f') + "\"\n", nullptr},
    // Lines are read whole: a key standing far into a long line is no key.
    {"int_key_after_99_chars_is_text",
     "// " + std::string(96, 'x') + "CheckpointDelay=45\n" + std::string(99, 'x') + "StopAfterFactor=2\n",
     "WARNING: Cannot read CheckpointDelay from zarn.ini, set to 30s by default\n"
     "  CheckpointDelay           30s\n"
     "WARNING: Cannot read StopAfterFactor from zarn.ini, set to 1 by default\n"
     "  StopAfterFactor           bitlevel\n",
     nullptr},
    {"string_key_after_249_chars_is_text", std::string(249, 'x') + "V5UserID=me\n", "  V5UserID                  (none)\n",
     nullptr},
    {"very_long_line_then_key", std::string(100000, 'x') + "\nCheckpointDelay=45\nWorkFile=" + std::string(5000, 'y') + "\n",
     "  CheckpointDelay           45s\n", [](const RunState& rs) {
       // The 5000-character name is over the limit of 49 and is refused whole, leaving the
       // default. Shortening it would name a different file, whereas a display string such as
       // ProgressFormat is simply cut at 249. The 100000-character line before it must not stop
       // the later keys from being found.
       EXPECT_STREQ(rs.settings.workfile, "worktodo.txt");
     }},
    {"long_int_value_read_whole", "CheckpointDelay=" + std::string(200, '0') + "60\n",
     "  CheckpointDelay           60s\n", nullptr},
    // A UTF-8 byte order mark in front of the first key.
    {"byte_order_mark_first_int_key", "\xEF\xBB\xBF" "GPUSievePrimes=90000\r\n", "  GPUSievePrimes            90000\n",
     [](const RunState& rs) { EXPECT_EQ(rs.settings.sieve_primes_auto, 0); }},
    {"byte_order_mark_first_string_key", "\xEF\xBB\xBF" "WorkFile=jobs.txt\n", "  WorkFile                  jobs.txt\n",
     nullptr},
    {"byte_order_mark_only_at_the_start", "\xEF\xBB\xBF\n\xEF\xBB\xBF" "CheckpointDelay=45\n",
     "WARNING: Cannot read CheckpointDelay from zarn.ini, set to 30s by default\n", nullptr},
};

// Needs no members of its own; the base class supplies GetParam.
class KeyTest : public ::testing::TestWithParam<KeyCase> {};
// Runs once per table entry. The output is searched for a fragment and not compared whole, because
// the other keys are absent from most of these files and add their own warnings.
TEST_P(KeyTest, PrintsAndStores) {
  const KeyCase& c = GetParam();
  Outcome o;
  read_in_folder(&c.ini, 2, &o);
  EXPECT_THAT(o.out, HasSubstr(c.expect));
  // The stored value is checked after the output, and skipped for entries that have no check
  // function.
  if (c.check) c.check(o.rs);
}
// Names the tests after the entries instead of by index, so a failing case can be found, or
// selected with a filter, without counting table rows.
INSTANTIATE_TEST_SUITE_P(Keys, KeyTest, ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Files that hold no usable line read exactly like a missing file.

struct UnusableCase {
  // Test name suffix, under the same naming rules as in KeyCase.
  const char* name;
  // Written to zarn.ini byte for byte, NUL bytes included.
  std::string ini;
};
void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }
// Makes the same 20000 bytes on each run, so a failure can be repeated. As 7 is odd, every full
// block of 256 bytes holds each byte value once, NUL and both line end characters among them. The
// i / 256 term shifts each block by one: byte 0 is 0, and byte 256 is (1792 + 1) & 0xff = 1, so
// the blocks differ.
std::string binary_junk() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += static_cast<char>((i * 7 + i / 256) & 0xff);
  return s;
}
// Key names without a value, or with text where a number belongs, must give the same message as a
// key that is absent. The NUL case uses the count constructor, since a literal would end at its
// first NUL.
const UnusableCase kUnusableCases[] = {
    {"empty", ""},
    {"only_line_ends", "\n\r\n\n"},
    {"binary", binary_junk()},
    {"nul_bytes", std::string(1000, '\0')},
    {"keys_without_values", "GPUSieveSize=\nWorkFile=\r\nGPUSievePrimes=x\nProgressFormat=\n"},
};
class UnusableFileTest : public ::testing::TestWithParam<UnusableCase> {};
// Reads at verbosity 1 because kNoFileV1 is the report of that level. The file does exist in all
// these cases, even for the empty entry, as a non-null pointer is passed.
TEST_P(UnusableFileTest, ReadsLikeNoFile) {
  Outcome o;
  read_in_folder(&GetParam().ini, 1, &o);
  EXPECT_EQ(o.out, kNoFileV1);
  expect_defaults(o.rs);
}
INSTANTIATE_TEST_SUITE_P(Files, UnusableFileTest, ::testing::ValuesIn(kUnusableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// On Linux, fopen can open a folder for reading and only the reads that follow fail, so this takes
// another path than a missing file and must still end with the same report and defaults.
TEST(ReadConfig, FolderNamedZarnIniReadsLikeNoFile) {
  e2e::Sandbox box;
  // Must stop the test on failure: without the folder, read_config would simply find no file,
  // print the same text and pass without testing anything.
  ASSERT_EQ(mkdir(box.path("zarn.ini").c_str(), 0755), 0);
  e2e::ScopedChdir cd(box.dir());
  // Verbosity is not set here, so the comparison relies on a new RunState starting at a level that
  // prints the verbosity 1 report.
  RunState rs;
  const std::string out = e2e::capture_stdout([&] { read_config(rs); });
  EXPECT_EQ(out, kNoFileV1);
  expect_defaults(rs);
}

// ---- The two readers on their own.

TEST(IniReaders, IntReaderClosesTheFileAndReportsMissingKey) {
  e2e::Sandbox box;
  box.write("a.ini", "Other=1\nKey=+17 tail\n");
  int v = -1;
  // The value +17 tail gives 17: a leading plus sign is accepted and text after the digits is
  // ignored. The key is on the second line, so the reader must also get past a line with another
  // key.
  EXPECT_EQ(ini_read_int("Key", std::fopen(box.path("a.ini").c_str(), "r"), &v), 0);
  EXPECT_EQ(v, 17);
  // Reset so that the -1 checked below proves that the failed lookup left the variable alone.
  v = -1;
  // Ke is the beginning of Key but must not match: the name has to be followed directly by the
  // equals sign.
  EXPECT_EQ(ini_read_int("Ke", std::fopen(box.path("a.ini").c_str(), "r"), &v), 1);
  EXPECT_EQ(v, -1);
}

// Unlike the integer reader, this one takes a path. A missing key and a missing file give the same
// result of 1, and both leave the destination untouched, which lets a caller put a default there
// beforehand.
TEST(IniReaders, StringReaderCutsToDestinationSizeAndKeepsDestWhenMissing) {
  e2e::Sandbox box;
  box.write("a.ini", "Name=abcdef\r\n");
  char dest[4] = "zz";
  // The size of 4 includes the terminating NUL, so three characters of abcdef fit and the result
  // is abc.
  EXPECT_EQ(ini_read_string(box.path("a.ini").c_str(), dest, "Name", 4), 0);
  EXPECT_STREQ(dest, "abc");
  char keep[4] = "zz";
  EXPECT_EQ(ini_read_string(box.path("a.ini").c_str(), keep, "Nam", 4), 1);
  EXPECT_EQ(ini_read_string(box.path("missing.ini").c_str(), keep, "Name", 4), 1);
  // Checked after both failed calls, so it covers the missing key as well as the missing file.
  EXPECT_STREQ(keep, "zz");
}

}  // namespace
