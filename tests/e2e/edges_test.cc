// The edges of k and of the machine, through the real binary.
// - Lines whose k reach 2^64 - 1 (or the top of MM31's last bit level): the classes searched are
//   exactly those of tools/make_k_edge_fixture.py (the classes that can hold factors and whose
//   first k is within the line), every summary says "no factor" for the line's own range, and
//   the queue goes on with the next line.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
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
INSTANTIATE_TEST_SUITE_P(Oracle, KEdgeTest, ::testing::ValuesIn(kKEdges),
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
INSTANTIATE_TEST_SUITE_P(PrintModes, StopBetweenClassesTest, ::testing::Values(0, 1),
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
INSTANTIATE_TEST_SUITE_P(Oracle, CompositeFactorTest, ::testing::Values("f25_times_f26", "f38_times_f39"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
