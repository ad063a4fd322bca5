#include "run/tf.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/boinc_app.h"
#include "common/run_state.h"
#include "config/disk.h"
#include "device/device.h"
#include "gpusieve/gpusieve.h"
#include "run/checkpoint.h"
#include "run/k_range.h"
#include "run/progress.h"
#include "run/results.h"
#include "run/results_json.h"
#include "run/tf_class.h"
#include "run/timer.h"
#include "tf_barrett96_gs/tf_barrett96_gs.h"

namespace {

/// The time fields of t milliseconds; a field is shown when the estimate exceeds its unit, so
/// the elapsed and the estimated line show the same fields.
void print_time_fields(uint64_t t, uint64_t estimate) {
  if (estimate > 86400000) std::printf("%" PRIu64 "d ", t / 86400000);
  if (estimate > 3600000) std::printf("%2" PRIu64 "h ", (t / 3600000) % 24);
  if (estimate > 60000) std::printf("%2" PRIu64 "m ", (t / 60000) % 60);
  std::printf("%2" PRIu64 ".%03" PRIu64 "s\n", (t / 1000) % 60, t % 1000);
}

/// After a stop: what the checkpoint file holds (read back: a write that failed left an older
/// one), and so where the next start in this folder goes on.
void print_where_resumed(const RunState& rs) {
  if (rs.settings.checkpoints != 1) {
    std::printf("no checkpoint written (Checkpoints=0): started again here, zarn runs this bit level from its "
                "first class\n");
    return;
  }
  const StageKey& key = rs.stage.key;
  int last_class = -1, found = 0;
  if (checkpoint_read(key, rs.settings.nocheck, &last_class, &found) != 1) {
    std::printf("no checkpoint of this bit level: started again here, zarn runs it from its first class\n");
    return;
  }
  const int done = classes_needed_up_to(last_class, key);
  std::printf(
      "checkpoint \"%s%u.ckp\" written after class %d (%d of %d classes of this bit level done): "
      "started again here, zarn resumes with the next class\n",
      key.form == Form::FERMAT ? "F" : "M", key.exponent, last_class, done, ZARN_NEEDED_CLASSES);
}

}  // namespace

StageOutcome run::tf(RunState& rs, StopCheck stop_requested, SieveTables& sieve_tables) {
  rs.progress.header_countdown = 0;
  rs.control.results_lost = false;

  rs.stage.key = stage_key(rs);
  const StageKey& key = rs.stage.key;
  const uint64_t k_min = key.k_min, k_max = key.k_max;
  if (k_min > k_max) {
    // The bit level and the line's k bounds have no k in common: nothing is searched, and no
    // summary line claims the range.
    std::printf("No k to search for %s in %s (%d-bit factors)\n", rs.work.assignment_name,
                k_range_text(k_min, k_max).c_str(), key.bit_max);
    return {};
  }
  std::printf("Starting trial factoring of %s in %s (%d-bit factors)\n", rs.work.assignment_name,
              k_range_text(k_min, k_max).c_str(), key.bit_max);

  timer_stamp start, last_checkpoint;
  timer_now(&start);
  timer_now(&last_checkpoint);
  rs.progress.class_counter = 0;
  if (rs.settings.verbosity >= 1) {
    std::printf(" k_min = %" PRIu64 "\n", k_min);
    std::printf(" k_max = %" PRIu64 "\n", k_max);
  }

  const char* message = nullptr;
  const TfKernel* kernel = tf_choose_kernel(key.form, key.exponent, key.bit_max, &message);
  if (!kernel) {
    std::printf("%s", message);
    std::exit(1);
  }
  std::snprintf(rs.stage.kernel_name, sizeof rs.stage.kernel_name, "%s", tf_kernel_name(*kernel));
  Stage stage{kernel, k_min, k_max, nullptr, nullptr};
  // With more than one worker, each class's first segment is sieved while the class before is
  // tested (nothing of it is reported before its class runs).
  ClassLookahead ahead;
  if (class_lookahead_available()) {
    device::Properties prop;
    if (device::get_device_properties(&prop, 0) == device::SUCCESS && prop.multi_processor_count > 1) {
      ahead.workers = static_cast<unsigned>(prop.multi_processor_count);
      stage.ahead = &ahead;
    }
  }
  if (rs.settings.verbosity >= 1) std::printf("Using GPU kernel \"%s\"\n", rs.stage.kernel_name);

  int next_class = 0;
  int factors = 0;
  int restored = 0;
  if (rs.settings.checkpoints == 1) {
    int last_class = -1, found = 0;
    if (checkpoint_resume(key, rs.settings.nocheck, rs.settings.verbosity, &last_class, &found) ==
        1) {
      std::printf("\nfound a valid checkpoint file!\n");
      if (rs.settings.verbosity >= 1) {
        std::printf("  last finished class was: %d\n", last_class);
        std::printf("  found %d factor(s) already\n\n", found);
      } else {
        std::printf("\n");
      }
      next_class = last_class + 1;
      factors = found;
      restored = classes_needed_up_to(last_class, key);
      rs.progress.class_counter = restored;
    }
  }
  boinc_app::stage_started(rs);
  progress_run_start(rs);  // the ETA's clock: the classes from here on

  // The last class done and the last one a checkpoint covers (next_class - 1 when resumed).
  int last_done = next_class - 1;
  int last_saved = last_done;
  const auto save = [&](int c) {
    checkpoint_write(key, c, factors);
    last_saved = c;
  };
  for (int c = next_class; c < ZARN_NUM_CLASSES; ++c) {
    if (!class_needed(c, key)) continue;
    rs.progress.current_class = c;
    if (stop_requested(rs)) {
      if (rs.settings.print_mode == 1) std::printf("\n");
      // A stop that came after the last class's checkpoint test (while its line was printed,
      // say) still keeps every class done.
      if (rs.settings.checkpoints == 1 && last_done > last_saved) save(last_done);
      print_where_resumed(rs);
      return {StageStatus::STOPPED, 0};
    }
    ++rs.progress.class_counter;
    if (!class_holds_k(c, key)) {
      // Its first k lies beyond k_max (or beyond 2^64 - 1): the class holds no k of the range.
      last_done = c;
      continue;
    }
    if (!stage.sieve) stage.sieve = std::make_unique<Sieve>(sieve_tables, rs, key);  // before the first class
    const int found = tf_class(rs, stage, c);

    const int err = device::get_last_error();
    if (err != device::SUCCESS) {
      std::printf("ERROR: cudaGetLastError() returned %d: %s\n", err, device::error_string(err));
      return {StageStatus::DEVICE_ERROR, 0};
    }
    // A factor that missed the results file: no checkpoint may cover this class, so that the
    // stage, run again, finds it again.
    if (rs.control.results_lost) return {StageStatus::RESULTS_LOST, 0};
    if (rs.settings.verbosity == 88 && c > 10) break;

    factors += found;
    last_done = c;
    boinc_app::class_done(rs);
    const bool client_asks = boinc_app::time_to_checkpoint();  // the BOINC client's period
    if (rs.settings.checkpoints == 1 &&
        (found > 0 || timer_elapsed_us(&last_checkpoint) / 1000000 > rs.settings.checkpoint_delay ||
         client_asks || stop_requested(rs))) {
      timer_now(&last_checkpoint);
      save(c);
      boinc_app::checkpoint_done();
    }
    if (rs.settings.stop_after_factor >= 2 && factors > 0 && c != ZARN_NUM_CLASSES - 1) break;
    std::fflush(nullptr);
    disk::seam_pause("class");  // the class done, its checkpoint test passed
  }

  if (rs.settings.print_mode == 1) std::printf("\n");
  // Without its summary in the results file the stage is not done: the checkpoint stays, so the
  // stage run again starts from there.
  if (!print_result_line(rs, factors)) return {StageStatus::RESULTS_LOST, 0};

  json_bit_level(rs, factors);  // the bit level's JSON line (ResultsJSON=1)
  if (rs.settings.checkpoints == 1) checkpoint_delete(key);

  const int64_t elapsed_us = timer_elapsed_us(&start);
  const uint64_t elapsed = elapsed_us > 0 ? static_cast<uint64_t>(elapsed_us) / 1000 : 0;
  // With every needed class restored there is nothing to extrapolate: the estimate is the
  // time spent.
  const uint64_t estimate =
      (restored == 0 || restored >= ZARN_NEEDED_CLASSES)
          ? elapsed
          : elapsed * ZARN_NEEDED_CLASSES / static_cast<uint64_t>(ZARN_NEEDED_CLASSES - restored);
  std::printf(restored == 0 ? "tf(): total time spent: " : "tf(): time spent since restart:   ");
  print_time_fields(elapsed, estimate);
  if (restored != 0) {
    std::printf("      estimated total time spent: ");
    print_time_fields(estimate, estimate);
  }
  std::printf("\n");
  return {StageStatus::DONE, factors};
}
