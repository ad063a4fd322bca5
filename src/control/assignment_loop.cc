#include "control/assignment_loop.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "config/work_file.h"
#include "config/work_file_rewrite.h"
#include "control/run_state.h"
#include "control/signals.h"
#include "device/device.h"
#include "run/k_range.h"
#include "run/tf.h"

namespace {

void print_rewrite_error(int code, const char* workfile) {
  switch (code) {
    case 0: break;
    case 3: std::printf("ERROR: clear_assignment() / modify_assignment(): can't open \"%s\"\n", workfile); break;
    case 4: std::printf("ERROR: clear_assignment() / modify_assignment(): can't open \"__worktodo__.tmp\"\n"); break;
    case 5: std::printf("ERROR: clear_assignment() / modify_assignment(): assignment not found in \"%s\"\n", workfile); break;
    case 6: std::printf("ERROR: clear_assignment() / modify_assignment(): can't rename workfiles\n"); break;
    case 7: std::printf("ERROR: clear_assignment() / modify_assignment(): \"%s\" kept changing while it was rewritten\n", workfile); break;
    default: std::printf("ERROR: clear_assignment() / modify_assignment(): failed with code %d\n", code); break;
  }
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
  for (;;) {
    const int code = get_next_assignment(rs.workfile, rs.verbosity, &rs.exponent, &rs.bit_min,
                                         &rs.bit_max, &rs.is_fermat, &rs.k_min, &rs.k_max);
    if (rs.is_fermat == 1)
      std::snprintf(rs.assignment_name, sizeof rs.assignment_name, "k*2^%u+1", rs.exponent);
    else
      std::snprintf(rs.assignment_name, sizeof rs.assignment_name, "MM%u", rs.exponent);
    if (code == 1) {
      std::printf("ERROR: get_next_assignment(): can't open \"%s\"\n", rs.workfile);
      break;
    }
    if (code != 0) {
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

    int rewrite_code = 0;
    while (rs.step_bit_max <= rs.bit_max) {
      if (stop_requested(rs)) break;
      const int t = run::tf(rs);
      if (t == TF_DEVICE_ERROR) std::exit(1);
      if (t == TF_STOPPED) continue;  // the work file stays as it is; the stop test ends the loop
      int new_bit_min;
      if (rs.stop_after_factor > 0 && t > 0) {
        rs.step_bit_max = rs.bit_max;
        new_bit_min = 0;
      } else {
        new_bit_min = rs.step_bit_max == rs.bit_max ? 0 : rs.step_bit_max;
      }
      rewrite_code = modify_assignment(rs.workfile, rs.is_fermat, rs.exponent, rs.bit_min, rs.bit_max,
                                       rs.k_min, rs.k_max, new_bit_min);
      print_rewrite_error(rewrite_code, rs.workfile);
      rs.bit_min = rs.step_bit_max;
      ++rs.step_bit_max;
    }
    if (rewrite_code != 0 || stop_requested(rs)) break;
  }
  release_buffers(rs);
  return 0;
}
