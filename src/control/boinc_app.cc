// The BOINC build's calls into BOINC's application library (see common/boinc_app.h). Built only
// with -DZARN_BOINC=ON.
#include "common/boinc_app.h"

#include <boinc_api.h>
#include <error_numbers.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/constants.h"
#include "common/memory_limit.h"
#include "config/disk.h"
#include "config/work_file.h"
#include "common/run_state.h"
#include "device/host_info.h"
#include "run/k_range.h"

namespace boinc_app {
namespace {

/// The work unit's whole work, counted at its first start.
constexpr const char* TOTAL_FILE = "zarn_work_total.txt";
/// The temporary file of the work file's copy into the slot (removed at start-up if left).
constexpr const char* WORK_COPY_TMP = "__worktodo__.tmp";

bool g_client = false;       // under a BOINC client (not standalone)
bool g_quit_seen = false;    // the client's quit was turned into a stop
double g_total = 0;          // the work unit's work
double g_left_at_stage = 0;  // the work left when the current stage began
double g_stage = 0;          // the current stage's work
double g_reported = 0;       // the highest fraction done reported

/// The work of k_lo..k_hi at a bit level: k count times the square of the 32-bit words of the
/// factors (the cost of the products in each squaring).
double work_of(int bits, uint64_t k_lo, uint64_t k_hi) {
  if (k_lo > k_hi) return 0;
  const double words = (bits + 31) / 32;
  return words * words * (static_cast<double>(k_hi - k_lo) + 1.0);
}

/// The work the lines of the work file hold, bit level by bit level as zarn runs them; *other
/// counts the lines that are neither an assignment zarn runs nor empty nor a comment.
double work_in_file(const RunState& rs, int* other) {
  *other = 0;
  double work = 0;
  FILE* f = std::fopen(file(rs.settings.workfile).c_str(), "r");
  if (!f) return 0;
  std::string raw;
  assignment_line line;
  size_t tail;
  for (;;) {
    const int st = parse_assignment_line(f, &raw, &line, &tail);
    if (st == LINE_EOF) break;
    if (st == LINE_EMPTY || st == LINE_COMMENT) continue;
    if (st != LINE_OK ||
        !valid_assignment(line.form, line.exponent, line.bit_min, line.bit_max, 0)) {
      ++*other;
      continue;
    }
    const uint32_t e = line.exponent;
    for (int b = line.bit_min; b < line.bit_max; ++b)  // zarn runs one bit level at a time
      work += work_of(b + 1, effective_k_min(line.form, e, b, line.k_min),
                      effective_k_max(line.form, e, b + 1, line.k_max));
  }
  std::fclose(f);
  return work;
}

void report(int classes_done) {
  if (!g_client || g_total <= 0) return;
  const int done = std::min(classes_done, ZARN_NEEDED_CLASSES);
  const double left = g_left_at_stage - g_stage * done / ZARN_NEEDED_CLASSES;
  const double f = std::min(1.0, std::max(0.0, 1.0 - left / g_total));
  g_reported = std::max(g_reported, f);
  boinc_fraction_done(g_reported);
}

/// The work unit's whole work: kept from the first start, or counted now and kept.
void load_total(const RunState& rs) {
  if (FILE* f = std::fopen(TOTAL_FILE, "r")) {
    const bool ok = std::fscanf(f, "%lf", &g_total) == 1;
    std::fclose(f);
    if (ok) return;
  }
  int other;
  g_total = work_in_file(rs, &other);
  char text[64];
  std::snprintf(text, sizeof text, "%.17g\n", g_total);
  const std::string tmp = std::string(TOTAL_FILE) + ".tmp";
  if (!disk::replace_file(TOTAL_FILE, tmp.c_str(), text))
    std::printf("WARNING: can't write \"%s\"\n", TOTAL_FILE);
}

/// A work file that is the client's link into the project's folder becomes a copy in the slot,
/// which zarn then rewrites as its lines are done.
void copy_work_file(const RunState& rs) {
  const std::string physical = file(rs.settings.workfile);
  if (physical == rs.settings.workfile) return;
  FILE* f = std::fopen(physical.c_str(), "rb");
  if (!f) return;  // get_next_assignment reports it
  std::string content;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) content.append(buf, n);
  std::fclose(f);
  if (!disk::replace_file(rs.settings.workfile, WORK_COPY_TMP, content))
    std::printf("WARNING: can't copy \"%s\" into the slot folder\n", rs.settings.workfile);
}

}  // namespace

void start() {
  BOINC_OPTIONS options;
  boinc_options_defaults(options);
  options.direct_process_action = 0;  // zarn acts on the client's requests itself (poll)
  options.multi_thread = 1;
  boinc_init_options(&options);
  g_client = !boinc_is_standalone();
  if (g_client) {
    // The library has sent standard error to the slot's stderr.txt; zarn's messages go there too.
    std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
}

std::string file(const char* name) {
  std::string physical;
  if (boinc_resolve_filename_s(name, physical) != 0 || physical.empty()) return name;
  return physical;
}

void configure(RunState& rs, int* gpu_device) {
  if (!g_client) return;
  APP_INIT_DATA aid;
  boinc_get_init_data(aid);
  if (aid.rsc_memory_bound >= 1.0 && aid.rsc_memory_bound < 1.8e19) {
    // the automatic deep sieve keeps within a share of it
    set_memory_bound(static_cast<uint64_t>(aid.rsc_memory_bound), "the BOINC work unit's memory bound");
    std::printf("the BOINC work unit may use %.0f MB of memory (rsc_memory_bound)\n", aid.rsc_memory_bound / 1e6);
  }
#if defined(ZARN_CUDA_BACKEND)
  if (aid.gpu_device_num >= 0) *gpu_device = aid.gpu_device_num;
#else
  (void)gpu_device;
  if (aid.ncpus >= 1)
    device::host_set_client_workers(static_cast<unsigned>(std::min(aid.ncpus, 4096.0)));
#endif
  copy_work_file(rs);
  load_total(rs);
}

void stage_started(const RunState& rs) {
  if (!g_client) return;
  int other;
  g_left_at_stage = work_in_file(rs, &other);
  g_stage = work_of(rs.stage.key.bit_max, rs.stage.key.k_min, rs.stage.key.k_max);
  report(rs.progress.class_counter);
}

void class_done(const RunState& rs) { report(rs.progress.class_counter); }

void poll(RunState& rs) {
  if (!g_client) return;
  BOINC_STATUS st;
  for (bool said = false;; said = true) {
    boinc_get_status(&st);
    if (st.abort_request) {
      std::printf("the BOINC client aborted the work unit: zarn ends now\n");
      std::fflush(nullptr);
      ::_exit(EXIT_ABORTED_BY_CLIENT);
    }
    if ((st.quit_request || st.no_heartbeat) && !g_quit_seen) {
      g_quit_seen = true;
      std::printf("the BOINC client asked zarn to quit: zarn will exit once the current class is finished.\n");
      ++rs.control.quit;
    }
    if (!st.suspended || rs.control.quit != 0) {
      if (said) std::printf("resumed by the BOINC client\n");
      return;
    }
    if (!said) std::printf("suspended by the BOINC client\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool time_to_checkpoint() { return g_client && boinc_time_to_checkpoint() != 0; }

void checkpoint_done() {
  if (g_client) boinc_checkpoint_completed();
}

int finish(RunState& rs, int status, bool ran_work) {
  if (g_client && (rs.control.quit != 0 || rs.control.output_closed)) {
    // Stopped, not finished: the client starts the work unit again, which resumes from here.
    std::fflush(nullptr);
    ::_exit(0);
  }
  if (g_client && ran_work && status == 0) {
    int other;
    const double left = work_in_file(rs, &other);
    if (g_total <= 0) {
      std::printf("ERROR: the work unit's \"%s\" holds no assignment zarn can run\n", rs.settings.workfile);
      status = 1;
    } else if (left > 0 || other > 0) {
      std::printf("ERROR: \"%s\" still holds %d line(s) zarn could not run\n", rs.settings.workfile, other);
      status = 1;
    }
  }
  if (g_client && status != 0)
    std::fprintf(stderr, "ERROR: zarn ended with status %d: the work unit is not complete\n", status);
  if (g_client && status == 0) boinc_fraction_done(1.0);
  std::fflush(nullptr);
  return boinc_finish(status);
}

}  // namespace boinc_app
