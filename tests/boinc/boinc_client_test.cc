// The BOINC build of zarn, run as a BOINC client runs it, with BOINC's own library on both
// sides: the test plays the client. It makes a slot folder whose work file, zarn.ini and
// results.txt are the client's links into a project folder, writes init_data.xml with the
// library's writer and the shared-memory channel with its mmap file, starts zarn there, reads
// the fraction done and the checkpoint reports from the channel and sends suspend, resume,
// quit and abort. What the channel carried is printed for the record.
//
// The factors are those of examples/worktodo.txt, checked with Python's integers:
// pow(2, 2**28, q) == q - 1 for q = 25709319373*2**36 + 1 = 1766730974551267606529 (F28), and
// pow(2, 2**31 - 1, q) == 1 for q = 2*56474845800*(2**31 - 1) + 1 = 242557615644693265201 (MM31).
#include <app_ipc.h>
#include <error_numbers.h>
#include <gtest/gtest.h>
#include <lib/shmem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"

namespace {

using e2e::has;

const char kIni[] = "GPUSieveSize=4\nCheckpointDelay=600\n";
// MM31's factor in the first line (half of the work), F28's in the second; well under a second
// on two workers, so the tests hold the run at chosen points where they need it to be running.
const char kWork[] =
    "MMFactor=31,56471000000,56475000000\n"
    "FermatFactor=36,25707000000,25711000000\n";
const char kF28Factor[] = "F28 has a factor: 1766730974551267606529 [TF:70:71:zarn 0.26 dravik_barrett89_F32_63gs]\n";
// The results of the work unit: no other factor lies in its ranges (Python: k*2^36+1 divides
// no Fermat number F_m, m <= 34, unless pow(2, 2**35, q) == 1; 2k(2^31-1)+1 divides MM31 when
// pow(2, 2**31 - 1, q) == 1, over every k of the lines).
const char kResults[] =
    "MM31 has a factor: 242557615644693265201 [TF:67:68:zarn 0.26 dravik_barrett89_M31gs]\n"
    "found 1 factor for MM31 in k range: 56471M to 56475M (68-bit factors) [zarn 0.26 dravik_barrett89_M31gs]\n"
    "F28 has a factor: 1766730974551267606529 [TF:70:71:zarn 0.26 dravik_barrett89_F32_63gs]\n"
    "found 1 factor for k*2^36+1 in k range: 25707M to 25711M (71-bit factors) [zarn 0.26 dravik_barrett89_F32_63gs]\n";

e2e::RunOptions options() {
  e2e::RunOptions opt;
  // The worker count is the client's (ncpus); the test seams stay out.
  opt.unset = {"ZARN_DEVICE_SEAM", "ZARN_DISK_SEAM", "ZARN_HOST_THREADS"};
  opt.timeout_s = 300;
  return opt;
}

/// True once the child has ended (it stays unreaped for Proc::wait).
bool ended(const e2e::Proc& p) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  return ::waitid(P_PID, static_cast<id_t>(p.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/// The number in <tag>...</tag> of a status message, -1 when absent.
double field(const std::string& msg, const std::string& tag) {
  const size_t at = msg.find("<" + tag + ">");
  return at == std::string::npos ? -1 : std::atof(msg.c_str() + at + tag.size() + 2);
}

struct Report {
  double t, fraction_done, checkpoint_cpu_time;
};

/// A slot folder set up as the client sets it up, and the client's side of the channel.
class Slot {
 public:
  /// work: the work unit's work file; results: where the results.txt link leads, in the
  /// project folder.
  explicit Slot(const std::string& work = kWork, const std::string& results = "wu_result") {
    project_ = box_.path("../project");
    ::mkdir(project_.c_str(), 0755);
    write_project("wu_input", work);
    write_project("wu_ini", kIni);
    link("worktodo.txt", "wu_input");
    link("zarn.ini", "wu_ini");
    link("results.txt", results);
    void* p = nullptr;
    EXPECT_EQ(create_shmem_mmap(box_.path(MMAPPED_FILE_NAME).c_str(), sizeof(SHARED_MEM), &p), 0);
    shm_ = static_cast<SHARED_MEM*>(p);
    std::memset(shm_, 0, sizeof *shm_);
  }
  ~Slot() {
    if (shm_) detach_shmem_mmap(shm_, sizeof *shm_);
  }

  /// The client's init_data.xml: its CPU count for the host build's workers, and how often it
  /// asks for a checkpoint.
  void write_init_data(double ncpus, double checkpoint_period) const {
    APP_INIT_DATA aid;
    aid.major_version = 7;
    aid.minor_version = 20;
    aid.release = 5;
    aid.app_version = 26;
    std::strcpy(aid.app_name, "zarn");
    std::strcpy(aid.wu_name, "zarn_test_wu");
    std::strcpy(aid.result_name, "zarn_test_wu_0");
    aid.slot = 0;
    aid.client_pid = static_cast<int>(::getpid());
    aid.checkpoint_period = checkpoint_period;  // seconds
    aid.shmem_seg_name = -1;    // the channel is the slot's mmap file
    aid.ncpus = ncpus;
    aid.rsc_memory_bound = 1.5e9;
    aid.gpu_device_num = -1;
    aid.fraction_done_start = 0;
    aid.fraction_done_end = 1;
    FILE* f = std::fopen(box_.path(INIT_DATA_FILE).c_str(), "w");
    write_init_data_file(f, aid);
    std::fclose(f);
  }

  const e2e::Sandbox& box() const { return box_; }
  std::string project_file(const std::string& name) const {
    FILE* f = std::fopen((project_ + "/" + name).c_str(), "rb");
    if (!f) return "";
    std::string s;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
    return s;
  }
  /// What zarn printed: standard output and error both go to the slot's stderr.txt.
  std::string log() const { return box_.read(STDERR_FILE); }

  e2e::Proc start(double ncpus = 2, double checkpoint_period = 1, const e2e::RunOptions& opt = options()) {
    write_init_data(ncpus, checkpoint_period);
    shm_->process_control_request.buf[0] = '\0';
    t0_ = std::chrono::steady_clock::now();
    return box_.start({}, opt);
  }
  double elapsed() const { return seconds_since(t0_); }
  void send(const char* msg) { shm_->process_control_request.send_msg_overwrite(msg); }

  /// Reads the channel for about 50 ms (and sends the heartbeat); keeps each status message.
  void pump() {
    char buf[MSG_CHANNEL_SIZE];
    if (shm_->app_status.get_msg(buf)) {
      const std::string msg(buf);
      reports.push_back({seconds_since(t0_), field(msg, "fraction_done"), field(msg, "checkpoint_cpu_time")});
    }
    shm_->heartbeat.send_msg("<heartbeat/>");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  /// Pumps until pred() holds or the process ends or timeout_s passes; true when pred() held.
  template <class Pred>
  bool pump_until(e2e::Proc& p, Pred pred, double timeout_s = 120) {
    const auto t0 = std::chrono::steady_clock::now();
    while (!pred()) {
      if (seconds_since(t0) > timeout_s) return false;
      if (ended(p)) {
        pump();  // the last status message
        return pred();
      }
      pump();
    }
    return true;
  }
  /// Pumps until the process ends.
  void pump_to_end(e2e::Proc& p, double timeout_s = 300) { pump_until(p, [] { return false; }, timeout_s); }
  double fraction() const { return reports.empty() ? 0 : reports.back().fraction_done; }
  int checkpoint_reports() const {
    int n = 0;
    double last = 0;
    for (const Report& r : reports)
      if (r.checkpoint_cpu_time > last) ++n, last = r.checkpoint_cpu_time;
    return n;
  }
  void print(const char* what) const {
    std::printf("%s: the channel's status messages (seconds, fraction done, checkpoint CPU time)\n", what);
    for (const Report& r : reports) std::printf("  %6.2f  %.4f  %.3f\n", r.t, r.fraction_done, r.checkpoint_cpu_time);
  }

  std::vector<Report> reports;

 private:
  void write_project(const std::string& name, const std::string& content) const {
    FILE* f = std::fopen((project_ + "/" + name).c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  void link(const std::string& logical, const std::string& physical) const {
    box_.write(logical, "<soft_link>../project/" + physical + "</soft_link>\n");
  }

  e2e::Sandbox box_;
  std::string project_;
  SHARED_MEM* shm_ = nullptr;
  std::chrono::steady_clock::time_point t0_;
};

// Uninterrupted, the run reports a fraction done that only grows, up to 1, writes checkpoints
// when the client asks (every second here) and tells the client so, finds both factors, and
// ends with boinc_finish(0). The input file stays as the project sent it; the slot holds the
// rewritten copy.
TEST(BoincClient, RunsTheWorkUnitReportingProgressAndCheckpoints) {
  Slot slot;
  const e2e::Pause pause(slot.box());
  // Held where it writes MM31's factor, within the first line, until the channel has carried
  // the fraction of the classes before: the whole run may take less than the second between
  // status messages. Checkpoints are asked for every 0.1 s.
  e2e::Proc p = slot.start(2, 0.1, pause.with(options(), "results:1"));
  ASSERT_TRUE(pause.reached()) << slot.log();
  slot.pump_until(p, [&] { return slot.fraction() > 0; }, 10);
  pause.release();
  slot.pump_to_end(p);
  const e2e::Result r = p.wait();
  slot.print("uninterrupted");
  EXPECT_EQ(r.status, 0) << slot.log();
  EXPECT_EQ(slot.box().read(BOINC_FINISH_CALLED_FILE), "0\n");  // boinc_finish(0)
  EXPECT_EQ(slot.project_file("wu_result"), kResults);
  EXPECT_EQ(slot.project_file("wu_input"), kWork);
  EXPECT_TRUE(has(slot.log(), "worker threads            2 (the BOINC client's CPUs)\n")) << slot.log();
  EXPECT_TRUE(has(slot.log(), "the BOINC work unit may use 1500 MB of memory (rsc_memory_bound)\n")) << slot.log();
  // A second's classes move it on, within a line too (not only at 0 and 1/2, where the lines
  // begin), up to 1 at the end.
  ASSERT_GE(slot.reports.size(), 2u);
  bool within_a_line = false;
  for (size_t i = 0; i + 1 < slot.reports.size(); ++i) {
    const double f = slot.reports[i].fraction_done;
    within_a_line = within_a_line || (f > 0 && f < 1 && f != 0.5);
  }
  EXPECT_TRUE(within_a_line);
  for (size_t i = 1; i < slot.reports.size(); ++i)
    EXPECT_GT(slot.reports[i].fraction_done, slot.reports[i - 1].fraction_done) << i;
  EXPECT_EQ(slot.reports.back().fraction_done, 1);
  EXPECT_GE(slot.checkpoint_reports(), 1);
}

// Suspended, zarn does no class until resumed; told to quit, it ends after the class with
// status 0, its checkpoint written and no boinc_finish; started again it resumes from the
// checkpoint, its fraction done never below the one before the quit, and writes the results
// of an uninterrupted run.
TEST(BoincClient, SuspendResumeQuitAndRestartLoseAndRepeatNothing) {
  Slot slot;
  const e2e::Pause pause(slot.box());
  // Held at every result line it writes. Suspended while it writes MM31's factor (in the first
  // line); resumed; told to quit while it writes F28's factor, so that the quit always comes in
  // the middle of the second line, however fast the run.
  e2e::Proc p = slot.start(2, 1, pause.with(options(), "results:*"));
  ASSERT_TRUE(pause.reached()) << slot.log();
  slot.send("<suspend/>");
  slot.pump_until(p, [] { return false; }, 0.5);  // the library reads requests every 0.1 s
  pause.release();
  ASSERT_TRUE(slot.pump_until(p, [&] { return has(slot.log(), "suspended by the BOINC client\n"); }))
      << slot.log();
  const std::string while_suspended = slot.log();
  const size_t reports_then = slot.reports.size();
  slot.pump_until(p, [] { return false; }, 2.0);
  EXPECT_EQ(slot.log(), while_suspended);  // no class printed
  for (size_t i = reports_then; i < slot.reports.size(); ++i)
    EXPECT_EQ(slot.reports[i].fraction_done, slot.reports[reports_then - 1].fraction_done);
  slot.send("<resume/>");
  ASSERT_TRUE(slot.pump_until(p, [&] { return has(slot.log(), "resumed by the BOINC client\n"); }))
      << slot.log();
  ASSERT_TRUE(pause.reached()) << slot.log();  // the first line's summary
  pause.release();
  ASSERT_TRUE(pause.reached()) << slot.log();  // F28's factor, in the second line
  slot.send("<quit/>");
  slot.pump_until(p, [] { return false; }, 0.5);
  pause.release();
  slot.pump_to_end(p, 60);
  const e2e::Result quit = p.wait();
  slot.print("suspended, resumed and told to quit");
  EXPECT_EQ(quit.status, 0) << slot.log();
  EXPECT_FALSE(slot.box().exists(BOINC_FINISH_CALLED_FILE));
  EXPECT_TRUE(has(slot.log(), "the BOINC client asked zarn to quit")) << slot.log();
  const double before_quit = slot.fraction();

  // Again, on one CPU, held at its first checkpoint (which the client asks for at once) while
  // the status messages tell the fraction done of its first classes.
  slot.reports.clear();
  e2e::Proc again = slot.start(1, 0.1, pause.with(options(), "commit:1"));
  ASSERT_TRUE(pause.reached()) << slot.log();
  std::printf("held at the first checkpoint after %.2f s\n", slot.elapsed());
  slot.pump_until(again, [&] { return slot.reports.size() >= 2; }, 10);
  ASSERT_FALSE(slot.reports.empty());
  const double at_restart = slot.reports.back().fraction_done;
  pause.release();
  slot.pump_to_end(again);
  const e2e::Result r = again.wait();
  slot.print("started again");
  EXPECT_EQ(r.status, 0) << slot.log();
  EXPECT_TRUE(has(slot.log(), "found a valid checkpoint file!")) << slot.log();
  EXPECT_TRUE(has(slot.log(), "worker threads            1 (the BOINC client's CPUs)\n")) << slot.log();
  EXPECT_GE(at_restart, std::max(before_quit, 0.5));
  EXPECT_EQ(slot.box().read(BOINC_FINISH_CALLED_FILE), "0\n");  // boinc_finish(0)
  EXPECT_EQ(slot.project_file("wu_result"), kResults);
}

// Abort ends zarn at once with the client's abort status and no boinc_finish.
TEST(BoincClient, AbortEndsAtOnce) {
  Slot slot;
  const e2e::Pause pause(slot.box());
  // Held where the work file is rewritten after the first line, so that the abort comes in the
  // middle of the work unit however fast it runs.
  e2e::Proc p = slot.start(2, 1, pause.with(options(), "rewrite:1"));
  ASSERT_TRUE(pause.reached()) << slot.log();
  ASSERT_TRUE(slot.pump_until(p, [&] { return slot.fraction() > 0.05; }, 10)) << slot.log();
  slot.send("<abort/>");
  slot.pump_until(p, [] { return false; }, 0.5);  // the library reads requests every 0.1 s
  pause.release();
  const auto t0 = std::chrono::steady_clock::now();
  slot.pump_to_end(p, 60);
  const e2e::Result r = p.wait();
  EXPECT_LT(seconds_since(t0), 10);
  EXPECT_EQ(r.status, EXIT_ABORTED_BY_CLIENT) << slot.log();
  EXPECT_FALSE(slot.box().exists(BOINC_FINISH_CALLED_FILE));
  EXPECT_TRUE(has(slot.log(), "the BOINC client aborted the work unit")) << slot.log();
}

// A work unit that zarn cannot complete ends with boinc_finish(non-zero) and the reason on
// standard error (the slot's stderr.txt): no line or not every line it can run, results it
// cannot write.
struct FailCase {
  const char* name;
  const char* work;
  const char* results;  // the results link's target in the project folder
  int status;
  const char* error;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

const FailCase kFailCases[] = {
    {"no_line_it_can_run", "MMFactor=33,60,61\n", "wu_result", 1,
     "ERROR: the work unit's \"worktodo.txt\" holds no assignment zarn can run\n"},
    {"a_line_it_cannot_run", "MMFactor=33,60,61\nMMFactor=31,56474800000,56474900000\n", "wu_result", 1,
     "ERROR: \"worktodo.txt\" still holds 1 line(s) zarn could not run\n"},
    {"results_unwritable", "MMFactor=31,56474800000,56474900000\n", "no_such_folder/wu_result", 4,
     "ERROR: can't write to \"results.txt\": No such file or directory\n"},
};

class BoincFailTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(BoincFailTest, EndsWithBoincFinishOfItsStatusAndTheErrorOnStderr) {
  const FailCase& c = GetParam();
  Slot slot(c.work, c.results);
  e2e::Proc p = slot.start();
  slot.pump_to_end(p, 120);
  const e2e::Result r = p.wait();
  EXPECT_EQ(r.status, c.status) << slot.log();
  EXPECT_TRUE(has(slot.log(), c.error)) << slot.log();
  EXPECT_TRUE(has(slot.log(), "ERROR: zarn ended with status " + std::to_string(c.status) +
                                  ": the work unit is not complete\n"))
      << slot.log();
  // The status the client reads from the library's file.
  EXPECT_EQ(std::atoi(slot.box().read(BOINC_FINISH_CALLED_FILE).c_str()), c.status);
}

INSTANTIATE_TEST_SUITE_P(Boinc, BoincFailTest, ::testing::ValuesIn(kFailCases),
                         [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

// Without a client (no init_data.xml) the BOINC build runs the folder's work file as the plain
// build does and finds the known factor; the library keeps its own files beside.
TEST(BoincStandalone, RunsTheWorkFileAsThePlainBuild) {
  e2e::Sandbox box;
  box.write({{"zarn.ini", kIni}, {"worktodo.txt", "FermatFactor=36,25709000000,25710000000\n"}});
  e2e::RunOptions opt = options();
  opt.env = {{"ZARN_HOST_THREADS", "2"}};
  const e2e::Result r = box.run({}, opt);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(box.read("results.txt"),
            std::string(kF28Factor) +
                "found 1 factor for k*2^36+1 in k range: 25709M to 25710M (71-bit factors) [zarn 0.26 "
                "dravik_barrett89_F32_63gs]\n");
  EXPECT_TRUE(has(r.out, "ERROR: get_next_assignment(): no valid assignment found in \"worktodo.txt\"\n"));
  EXPECT_FALSE(has(r.out, "BOINC"));
  EXPECT_EQ(box.read("worktodo.txt"), "");
}

}  // namespace
