#include "control/assignment_loop.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/run_state.h"
#include "config/work_file.h"
#include "config/work_file_rewrite.h"
#include "control/exit_status.h"
#include "control/signals.h"
#include "device/device.h"
#include "run/k_range.h"
#include "run/tf.h"

namespace {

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
  device::free(rs.d_RES);
  device::free_host(rs.h_RES);
  device::free(rs.d_bitarray);
  device::free(rs.d_pinfo);
  device::free(rs.d_rowinfo);
  rs.d_RES = rs.h_RES = nullptr;
  rs.d_bitarray = nullptr;
  rs.d_pinfo = nullptr;
  rs.d_rowinfo = nullptr;
}

}  // namespace

int assignment_loop(RunState& rs) {
  int status = 0;
  while (status == 0) {
    const int code = get_next_assignment(rs.workfile, rs.verbosity, &rs.exponent, &rs.bit_min,
                                         &rs.bit_max, &rs.is_fermat, &rs.k_min, &rs.k_max);
    if (rs.is_fermat == 1)
      std::snprintf(rs.assignment_name, sizeof rs.assignment_name, "k*2^%u+1", rs.exponent);
    else
      std::snprintf(rs.assignment_name, sizeof rs.assignment_name, "MM%u", rs.exponent);
    if (code == ASSIGNMENT_NO_FILE) {
      std::printf("ERROR: get_next_assignment(): can't open \"%s\"\n", rs.workfile);
      status = EXIT_WORKFILE_UNREADABLE;
      break;
    }
    if (code != ASSIGNMENT_FOUND) {
      std::printf("ERROR: get_next_assignment(): no valid assignment found in \"%s\"\n", rs.workfile);
      break;
    }
    if (rs.verbosity >= 1) {
      const uint64_t lo = effective_k_min(rs.exponent, rs.bit_min, rs.is_fermat, rs.k_min);
      const uint64_t hi = effective_k_max(rs.exponent, rs.bit_max, rs.is_fermat, rs.k_max);
      if (rs.bit_max == rs.bit_min + 1)
        std::printf("got assignment: %s, k range %" PRIu64 " to %" PRIu64 " (%d-bit factors)\n",
                    rs.assignment_name, lo, hi, rs.bit_max);
      else
        std::printf("got assignment: %s, k range %" PRIu64 " to %" PRIu64 " (%d to %d bit factors)\n",
                    rs.assignment_name, lo, hi, rs.bit_min + 1, rs.bit_max);
    }

    rs.step_bit_max = rs.bit_max;
    if (rs.stages == 1 && rs.bit_max - rs.bit_min > 1) rs.step_bit_max = rs.bit_min + 1;

    while (rs.step_bit_max <= rs.bit_max) {
      if (stop_requested(rs)) break;
      const int t = run::tf(rs);
      if (t == TF_DEVICE_ERROR) std::exit(1);
      if (t == TF_STOPPED) continue;  // the work file stays as it is; the stop test ends the loop
      if (t == TF_RESULTS_LOST) {
        // Results that cannot be recorded end the program rather than go on computing more of
        // them: the work file keeps the stage, so that it is run again.
        std::printf("ERROR: \"%s\" lacks results of this bit level: \"%s\" is left as it was, and the bit "
                    "level is run again at the next start\n",
                    rs.resultsfile, rs.workfile);
        status = EXIT_RESULTS_UNWRITABLE;
        break;
      }
      int new_bit_min;
      if (rs.stop_after_factor > 0 && t > 0) {
        rs.step_bit_max = rs.bit_max;
        new_bit_min = 0;
      } else {
        new_bit_min = rs.step_bit_max == rs.bit_max ? 0 : rs.step_bit_max;
      }
      RewriteFailure why;
      const int rewrite_code = modify_assignment(rs.workfile, rs.is_fermat, rs.exponent, rs.bit_min,
                                                 rs.bit_max, rs.k_min, rs.k_max, new_bit_min, &why);
      if (rewrite_code != REWRITE_DONE) {
        // More work could be recorded nowhere: end here.
        print_rewrite_error(rewrite_code, rs.workfile, why);
        status = EXIT_REWRITE_FAILED;
        break;
      }
      rs.bit_min = rs.step_bit_max;
      ++rs.step_bit_max;
    }
    if (stop_requested(rs)) break;
  }
  release_buffers(rs);
  return status;
}
