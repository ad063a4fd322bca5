#include "control/assignment_loop.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/boinc_app.h"
#include "common/run_state.h"
#include "config/work_file.h"
#include "config/work_file_rewrite.h"
#include "control/exit_status.h"
#include "control/signals.h"
#include "device/device.h"
#include "gpusieve/gpusieve.h"
#include "run/k_range.h"
#include "run/tf.h"

namespace {

// The closing message promises that the level is run again, which needs the assignment's line to
// be still in the file. REWRITE_NOT_FOUND therefore returns before it instead of breaking.
void print_rewrite_error(int code, const char* workfile, const RewriteFailure& why) {
  const char* const prefix = "ERROR: clear_assignment() / modify_assignment():";
  switch (code) {
    case REWRITE_DONE: return;
    case REWRITE_CANT_OPEN:
    case REWRITE_CANT_OPEN_TMP:
      std::printf("%s can't %s \"%s\": %s\n", prefix, why.action, why.file, std::strerror(why.error));
      break;
    case REWRITE_NOT_FOUND: std::printf("%s assignment not found in \"%s\"\n", prefix, workfile); return;
    case REWRITE_CANT_RENAME:
      std::printf("%s can't rename \"%s\" to \"%s\": %s\n", prefix, why.file, workfile, std::strerror(why.error));
      break;
    case REWRITE_CHANGED:
      std::printf("%s \"%s\" kept changing while it was rewritten\n", prefix, workfile);
      break;
    default: std::printf("%s failed with code %d\n", prefix, code); break;
  }
  std::printf("ERROR: \"%s\" is left as it was: the bit level just finished is run again at the next start\n",
              workfile);
}

void release_buffers(RunState& rs) {
  device::free(rs.dev.d_RES);
  device::free_host(rs.dev.h_RES);
  rs.dev.d_RES = rs.dev.h_RES = nullptr;
}

/// The assignment of a work-file line, from its lower bit level on.
void take_assignment(RunState& rs, const assignment_line& line) {
  rs.work.form = line.form;
  rs.work.exponent = line.exponent;
  rs.stage.bit_min = line.bit_min;
  rs.work.bit_max = line.bit_max;
  rs.work.k_min = line.k_min;
  rs.work.k_max = line.k_max;
}

}  // namespace

int assignment_loop(RunState& rs) {
  int status = 0;
  SieveTables sieve_tables;  // the sieve's tables and buffers, kept over the stages
  while (status == 0) {
    // (The BOINC build reads the file the client's link names, or the slot's copy.)
    assignment_line line;
    const int code = get_next_assignment(boinc_app::file(rs.settings.workfile).c_str(),
                                         rs.settings.verbosity, &line);
    if (code == ASSIGNMENT_FOUND) take_assignment(rs, line);
    std::snprintf(rs.work.assignment_id, sizeof rs.work.assignment_id, "%s",
                  line.assignment_id.c_str());
    if (rs.work.form == Form::FERMAT)
      std::snprintf(rs.work.assignment_name, sizeof rs.work.assignment_name, "k*2^%u+1", rs.work.exponent);
    else
      std::snprintf(rs.work.assignment_name, sizeof rs.work.assignment_name, "MM%u", rs.work.exponent);
    if (code == ASSIGNMENT_NO_FILE) {
      std::printf("ERROR: get_next_assignment(): can't open \"%s\"\n", rs.settings.workfile);
      status = EXIT_WORKFILE_UNREADABLE;
      break;
    }
    if (code != ASSIGNMENT_FOUND) {
      std::printf("ERROR: get_next_assignment(): no valid assignment found in \"%s\"\n", rs.settings.workfile);
      break;
    }
    if (rs.settings.verbosity >= 1) {
      const uint64_t lo =
          effective_k_min(rs.work.form, rs.work.exponent, rs.stage.bit_min, rs.work.k_min);
      const uint64_t hi =
          effective_k_max(rs.work.form, rs.work.exponent, rs.work.bit_max, rs.work.k_max);
      if (rs.work.bit_max == rs.stage.bit_min + 1)
        std::printf("got assignment: %s, k range %" PRIu64 " to %" PRIu64 " (%d-bit factors)\n",
                    rs.work.assignment_name, lo, hi, rs.work.bit_max);
      else
        std::printf("got assignment: %s, k range %" PRIu64 " to %" PRIu64 " (%d to %d bit factors)\n",
                    rs.work.assignment_name, lo, hi, rs.stage.bit_min + 1, rs.work.bit_max);
    }

    rs.stage.step_bit_max = rs.work.bit_max;
    if (rs.work.bit_max - rs.stage.bit_min > 1) rs.stage.step_bit_max = rs.stage.bit_min + 1;  // one bit level at a time

    while (rs.stage.step_bit_max <= rs.work.bit_max) {
      if (stop_requested(rs)) break;
      const StageOutcome t = run::tf(rs, stop_requested, sieve_tables);
      if (t.status == StageStatus::DEVICE_ERROR) std::exit(1);
      if (t.status == StageStatus::STOPPED)
        continue;  // the work file stays as it is; the stop test ends the loop
      if (t.status == StageStatus::RESULTS_LOST) {
        // Results that cannot be recorded end the program rather than go on computing more of
        // them: the work file keeps the stage, so that it is run again.
        std::printf("ERROR: \"%s\" lacks results of this bit level: \"%s\" is left as it was, and the bit "
                    "level is run again at the next start\n",
                    rs.settings.resultsfile, rs.settings.workfile);
        status = EXIT_RESULTS_UNWRITABLE;
        break;
      }
      int new_bit_min;
      if (rs.settings.stop_after_factor > 0 && t.factors > 0) {
        rs.stage.step_bit_max = rs.work.bit_max;
        new_bit_min = 0;
      } else {
        new_bit_min = rs.stage.step_bit_max == rs.work.bit_max ? 0 : rs.stage.step_bit_max;
      }
      RewriteFailure why;
      std::vector<DroppedLine> dropped;
      assignment_line which;  // the assignment's line as it stands now
      which.form = rs.work.form;
      which.exponent = rs.work.exponent;
      which.bit_min = rs.stage.bit_min;
      which.bit_max = rs.work.bit_max;
      which.k_min = rs.work.k_min;
      which.k_max = rs.work.k_max;
      const int rewrite_code =
          modify_assignment(rs.settings.workfile, which, new_bit_min, &why, &dropped);
      for (const DroppedLine& d : dropped)  // (empty lines went too, unnamed)
        if (d.text.find_first_not_of(" \t\r\v\f") != std::string::npos)
          std::printf("removed from \"%s\" with the finished assignment: line %u: %s\n", rs.settings.workfile,
                      d.number, d.text.c_str());
      if (rewrite_code == REWRITE_NOT_FOUND) {
        // The user took the line out of the work file while it ran: that work is not wanted.
        std::printf("the line of %s is no longer in \"%s\": the rest of its work is dropped, going on with the next "
                    "line\n",
                    rs.work.assignment_name, rs.settings.workfile);
        break;
      }
      if (rewrite_code != REWRITE_DONE) {
        // More work could be recorded nowhere: end here.
        print_rewrite_error(rewrite_code, rs.settings.workfile, why);
        status = EXIT_REWRITE_FAILED;
        break;
      }
      rs.stage.bit_min = rs.stage.step_bit_max;
      ++rs.stage.step_bit_max;
    }
    if (stop_requested(rs)) break;
  }
  release_buffers(rs);
  return status;
}
