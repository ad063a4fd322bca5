// The edges of k and of the machine, through the real binary. (Run/ and Faults/ as the other
// whole runs: left out under the sanitizers; Faults/, about files, signals and limits, also in
// the emulation.)
// - Lines whose k reach 2^64 - 1 (or the top of MM31's last bit level): the classes searched are
//   exactly those of tools/make_k_edge_fixture.py (the classes that can hold factors and whose
//   first k is within the line), every summary says "no factor" for the line's own range, and
//   the queue goes on with the next line.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <set>
#include <sstream>
#include <string>

#include "e2e_util.h"

namespace {

using e2e::has;

struct KEdgeRow {
  int is_fermat;
  uint32_t exponent;
  uint64_t k_lo, k_hi;
  int bit;
  uint64_t stage_lo, stage_hi;
  const char* classes;
};
const KEdgeRow kKEdges[] = {
#include "e2e/k_edge_oracle.inc"
};

std::set<int> classes_of(const std::string& list) {
  std::set<int> out;
  std::istringstream in(list);
  for (int c; in >> c;) out.insert(c);
  return out;
}

/// The classes of the progress lines "class <C>" in out.
std::set<int> classes_printed(const std::string& out) {
  std::set<int> seen;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("class ", 0) == 0 && line.find('|') == std::string::npos) seen.insert(std::stoi(line.substr(6)));
  return seen;
}

class KEdgeTest : public ::testing::TestWithParam<KEdgeRow> {};
TEST_P(KEdgeTest, SearchesOnlyTheClassesWithKOfTheLineAndGoesOn) {
  const KEdgeRow& o = GetParam();
  const std::string name = o.is_fermat ? "k*2^" + std::to_string(o.exponent) + "+1" : "MM" + std::to_string(o.exponent);
  const std::string line = std::string(o.is_fermat ? "FermatFactor=" : "MMFactor=") + std::to_string(o.exponent) + "," +
                           std::to_string(o.k_lo) + "," + std::to_string(o.k_hi) + "\n";
  const std::string next = "MMFactor=31,5000000000,5000100000\n";
  const e2e::RunAll r = e2e::run_zarn(
      {{"zarn.ini", "GPUSieveSize=4\nGPUSievePrimes=2000\nProgressFormat=class %C\n"}, {"worktodo.txt", line + next}},
      {}, e2e::whole_run_options());
  const std::string& out = r.result.out;
  ASSERT_EQ(r.result.status, 0) << out;
  EXPECT_FALSE(r.result.timed_out);
  EXPECT_FALSE(has(out, "Class problems")) << out;
  EXPECT_TRUE(has(out, " k_min = " + std::to_string(o.stage_lo) + "\n k_max = " + std::to_string(o.stage_hi) + "\n"))
      << out;
  const size_t second = out.find("Starting trial factoring", out.find("Starting trial factoring") + 1);
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_EQ(classes_printed(out.substr(0, second)), classes_of(o.classes));
  const std::string summary = "no factor for " + name + " in k range: " + std::to_string(o.stage_lo) + " to " +
                              std::to_string(o.stage_hi) + " (" + std::to_string(o.bit) + "-bit factors)";
  EXPECT_TRUE(has(r.files_after.at("results.txt"), summary)) << r.files_after.at("results.txt");
  EXPECT_EQ(r.files_after.at("worktodo.txt"), "");
}
INSTANTIATE_TEST_SUITE_P(Run, KEdgeTest, ::testing::ValuesIn(kKEdges),
                         [](const ::testing::TestParamInfo<KEdgeRow>& i) {
                           return std::string(i.param.is_fermat ? "fermat" : "mm") + std::to_string(i.param.exponent) +
                                  "_row" + std::to_string(i.index);
                         });

}  // namespace

namespace {

// A stop that comes after a class's checkpoint test (while its progress line is shown) keeps
// the classes done: the checkpoint is written on the way out, in both print modes, and the next
// start resumes after the last class done.
class StopBetweenClassesTest : public ::testing::TestWithParam<int> {};
TEST_P(StopBetweenClassesTest, WritesTheCheckpointOnTheWayOut) {
  e2e::Sandbox box;
  const std::string line = "MMFactor=31,5000000000,5400000000\n";
  box.write({{"zarn.ini", "CheckpointDelay=3600\nPrintMode=" + std::to_string(GetParam()) + "\n"}, {"worktodo.txt", line}});
  const e2e::Pause pause(box);
  e2e::Proc p = box.start({}, pause.with(e2e::whole_run_options(), "class:30"));
  ASSERT_TRUE(pause.reached()) << p.stdout_so_far();
  p.kill(SIGINT);
  ASSERT_TRUE(p.wait_for_stdout("received signal \"SIGINT\"", 30)) << p.stdout_so_far();
  pause.release();
  const e2e::Result r = p.wait();
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(box.exists("M31.ckp")) << r.out;
  EXPECT_EQ(box.read("worktodo.txt"), line);

  const e2e::Result again = box.run({"-v", "2"}, e2e::whole_run_options());
  EXPECT_EQ(again.status, 0) << again.out;
  // The 30th class that can hold factors for k_min = 5000000000 (q = 2k(2^31 - 1) + 1 with q mod 8
  // in {1, 7} and no factor 3, 5, 7, 11: classes 0, 4, 9, ..., 129).
  EXPECT_TRUE(has(again.out, "found a valid checkpoint file!\n  last finished class was: 129\n")) << again.out;
}
INSTANTIATE_TEST_SUITE_P(Faults, StopBetweenClassesTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) { return "PrintMode" + std::to_string(i.param); });

}  // namespace

namespace {

// A composite factor is reported under what it divides (tools/make_fermat_names_fixture.py):
// "F25*F26 has a factor: ..." in results.txt and on the screen, and its name in the JSON line.
struct FermatNameRow {
  const char* name;
  uint32_t n;
  const char* q;
  const char* want;
};
const FermatNameRow kNames[] = {
#include "run/fermat_names.inc"
#include "opencl_skip.h"
};

class CompositeFactorTest : public ::testing::TestWithParam<const char*> {};
TEST_P(CompositeFactorTest, NamedAfterTheProductItDivides) {
  const FermatNameRow* row = nullptr;
  for (const FermatNameRow& r : kNames)
    if (std::string(r.name) == GetParam()) row = &r;
  ASSERT_NE(row, nullptr);
  unsigned __int128 q = 0;
  for (const char* d = row->q; *d; ++d) q = q * 10 + static_cast<unsigned>(*d - '0');
  const uint64_t k = static_cast<uint64_t>((q - 1) >> row->n);
  const std::string line = "FermatFactor=" + std::to_string(row->n) + "," + std::to_string(k - 1000) + "," +
                           std::to_string(k + 1000) + "\n";
  const e2e::RunAll r = e2e::run_zarn({{"zarn.ini", "ResultsJSON=1\n"}, {"worktodo.txt", line}}, {}, e2e::whole_run_options());
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  const std::string factor = std::string(row->want) + " has a factor: " + row->q;
  EXPECT_TRUE(has(r.result.out, factor + "\n")) << r.result.out;
  EXPECT_TRUE(has(r.files_after.at("results.txt"), factor + " [TF:")) << r.files_after.at("results.txt");
  EXPECT_TRUE(has(r.files_after.at("results.json.txt"),
                  std::string("\"name\":\"") + row->want + "\",\"factor\":\"" + row->q + "\""))
      << r.files_after.at("results.json.txt");
}
INSTANTIATE_TEST_SUITE_P(Run, CompositeFactorTest, ::testing::Values("f25_times_f26", "f38_times_f39"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace

namespace {

// The machine's limits, set with prlimit (two workers, unless the case sets ZARN_HOST_THREADS):
// memory zarn cannot get, threads it cannot start, a
// small stack. Each case ends with zarn's own ERROR line and status 1, the files as they were,
// or runs the bit level with what it got, saying so.
struct LimitCase {
  const char* name;
  std::vector<std::string> limits;  // prlimit's options
  const char* ini;
  std::vector<std::pair<std::string, std::string>> env;
  int status;
  std::vector<std::string> says;
  bool needs_non_root;  // root is not held to the limit
  const char* line = nullptr;     // the work file's line (default: kDeepLine with a HostSieveBound, else kLine)
  std::vector<std::string> args;  // zarn's own
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

const char kLine[] = "MMFactor=31,56,57\n";
const char kDeepLine[] = "MMFactor=31,5000000000000,5000500000000\n";

const LimitCase kLimitCases[] = {
    {"explicit_deep_bound_beyond_the_address_space", {"--as=600000000"}, "HostSieveBound=1073741824\n", {}, 1,
     {"ERROR: HostSieveBound=1073741824 needs about 964 MB for the deep sieve, more than the 600 MB zarn may use "
      "(RLIMIT_AS (ulimit -v)): set a lower HostSieveBound (or none)\n"},
     false, nullptr, {}},
    {"explicit_deep_bound_beyond_a_set_bound", {}, "HostSieveBound=1073741824\n", {{"ZARN_MEMORY_BOUND", "400000000"}}, 1,
     {"ERROR: HostSieveBound=1073741824 needs about 964 MB for the deep sieve, more than the 400 MB zarn may use "
      "(ZARN_MEMORY_BOUND): set a lower HostSieveBound (or none)\n"},
     false, nullptr, {}},
    {"sieve_buffers_beyond_the_address_space", {"--as=25000000"}, "", {}, 1,
     {"ERROR: out of memory for the sieve's buffers: zarn ends here"}, false, nullptr, {}},
    {"workers_beyond_the_address_space", {"--as=64000000"}, "GPUSieveSize=4\n", {{"ZARN_HOST_THREADS", "8"}}, 0,
     {"worker threads could be started (Resource temporarily unavailable): zarn runs on with ",
      "found 1 factor for MM31"},
     false, nullptr, {}},
    {"workers_beyond_the_process_limit", {"--nproc=1"}, "", {{"ZARN_HOST_THREADS", "4"}}, 0,
     {"WARNING: only 1 of 4 worker threads could be started", "found 1 factor for MM31"}, true, nullptr, {}},
    {"a_64_kb_stack", {"--stack=65536"}, "", {}, 0, {"found 1 factor for MM31"}, false, nullptr, {}},
    // Long classes at 162 bits take the automatic deep sieve (2^30), which does not fit half of
    // the bound: it is lowered (-v 88: eleven classes of two segments each). The line: k from
    // 2^61 + 1, 4620 * 2^30 of them, so 2^30 per class.
    {"automatic_deep_bound_within_half_the_set_bound", {}, "GPUSieveSize=4\n", {{"ZARN_MEMORY_BOUND", "200000000"}}, 0,
     {"deep sieve bound lowered from 1073741824 to 67108864: its memory fits half of the 200 MB zarn may use "
      "(ZARN_MEMORY_BOUND)\n"},
     false, "FermatFactor=100,2305843009213693953,2305847969900920832\n", {"-v", "88"}},
};

class LimitTest : public ::testing::TestWithParam<LimitCase> {};
TEST_P(LimitTest, EndsWithItsOwnErrorOrRunsOnSayingSo) {
  const LimitCase& c = GetParam();
  if (c.needs_non_root && ::geteuid() == 0) GTEST_SKIP() << "root is not held to " << c.limits[0];
  if (has(c.ini, "HostSieveBound") || !c.env.empty() || (!c.limits.empty() && c.limits[0].rfind("--as=", 0) == 0))
    ZARN_SKIP_IN_OPENCL_BUILD("the host backend's deep sieve and workers within memory limits (PoCL's own threads "
                              "do not start within these address-space limits)");
  e2e::Sandbox box;
  const std::string line = c.line ? c.line : has(c.ini, "HostSieveBound") ? kDeepLine : kLine;
  box.write({{"zarn.ini", std::string("CheckpointDelay=0\n") + c.ini}, {"worktodo.txt", line}});
  e2e::RunOptions opt = e2e::whole_run_options();
  for (const auto& kv : c.env) opt.env.push_back(kv);
  std::vector<std::string> args;
  if (!c.limits.empty()) {
    opt.program = "/usr/bin/prlimit";
    args = c.limits;
    args.push_back("--");
    args.push_back(e2e::binary());
  }
  args.insert(args.end(), c.args.begin(), c.args.end());
  const e2e::Result r = box.run(args, opt);
  EXPECT_EQ(r.signal, 0) << r.out << r.err;
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  for (const std::string& text : c.says) EXPECT_TRUE(has(r.out, text)) << text << "\n" << r.out;
  EXPECT_FALSE(has(r.err, "terminate called")) << r.err;
  if (c.status != 0) {
    EXPECT_EQ(box.read("worktodo.txt"), line);
    EXPECT_FALSE(box.exists("results.txt"));
    EXPECT_FALSE(box.exists("M31.ckp"));
  } else {
    EXPECT_EQ(box.read("worktodo.txt"), "");
  }
}
INSTANTIATE_TEST_SUITE_P(Faults, LimitTest, ::testing::ValuesIn(kLimitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Files that would make work be done for nothing, or block: a results file that cannot be
// written stops zarn before any work (status 4); a checkpoint path that is not a regular file
// is put aside, not opened for reading; a line the user removed while it ran is dropped, and
// the queue goes on.
TEST(Faults, UnwritableResultsFileStopsBeforeAnyWork) {
  e2e::Sandbox box;
  box.write({{"zarn.ini", "CheckpointDelay=0\n"}, {"worktodo.txt", kLine}});
  ASSERT_EQ(::mkdir(box.path("results.txt").c_str(), 0755), 0);
  const e2e::Result r = box.run({}, e2e::whole_run_options());
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_TRUE(has(r.out, "ERROR: can't write to \"results.txt\": Is a directory\n")) << r.out;
  EXPECT_FALSE(has(r.out, "got assignment")) << r.out;
  EXPECT_EQ(box.read("worktodo.txt"), kLine);
}

TEST(Faults, ReadOnlyFolderStopsBeforeAnyWork) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
  e2e::Sandbox box;
  box.write({{"zarn.ini", "CheckpointDelay=0\n"}, {"worktodo.txt", kLine}});
  ASSERT_EQ(::chmod(box.dir().c_str(), 0555), 0);
  const e2e::Result r = box.run({}, e2e::whole_run_options());
  ::chmod(box.dir().c_str(), 0755);
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_TRUE(has(r.out, "ERROR: can't write to \"results.txt\": Permission denied\n")) << r.out;
  EXPECT_FALSE(has(r.out, "got assignment")) << r.out;
}

TEST(Faults, CheckpointFifoIsPutAsideNotRead) {
  e2e::Sandbox box;
  box.write({{"zarn.ini", "CheckpointDelay=0\n"}, {"worktodo.txt", kLine}});
  ASSERT_EQ(::mkfifo(box.path("M31.ckp").c_str(), 0644), 0);
  e2e::RunOptions opt = e2e::whole_run_options();
  opt.timeout_s = 60;
  const e2e::Result r = box.run({}, opt);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "checkpoint file \"M31.ckp\" not used: it is not a regular file; kept as \"M31.ckp.bad\"\n"))
      << r.out;
  EXPECT_EQ(box.read("worktodo.txt"), "");
}

TEST(Faults, RunningLineRemovedByTheUserIsDroppedAndTheQueueGoesOn) {
  e2e::Sandbox box;
  const std::string next = "MMFactor=31,5000000000,5000100000\n";
  box.write({{"zarn.ini", "CheckpointDelay=0\n"}, {"worktodo.txt", "MMFactor=31,57,59\n" + next}});
  const e2e::Pause pause(box);
  e2e::Proc p = box.start({}, pause.with(e2e::whole_run_options(), "class:1"));
  ASSERT_TRUE(pause.reached()) << p.stdout_so_far();
  box.write("edit.tmp", next);
  ASSERT_EQ(std::rename(box.path("edit.tmp").c_str(), box.path("worktodo.txt").c_str()), 0);
  pause.release();
  const e2e::Result r = p.wait();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "the line of MM31 is no longer in \"worktodo.txt\": the rest of its work is dropped, going "
                         "on with the next line\n"))
      << r.out;
  EXPECT_EQ(e2e::count_of(r.out, "(58-bit factors)"), 2u) << "its bit level ran once (start and summary)\n" << r.out;
  EXPECT_FALSE(has(r.out, "(59-bit factors)")) << r.out;
  EXPECT_TRUE(has(r.out, "Starting trial factoring of MM31 in k range: 5000000000 to 5000100000")) << r.out;
  EXPECT_EQ(box.read("worktodo.txt"), "");
}

}  // namespace
