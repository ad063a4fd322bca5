#include "control/assignment_loop.h"

#include "control/run_state.h"
#include "device/device.h"

int assignment_loop(RunState& rs) {
  device::free(rs.d_bitarray);
  device::free(rs.d_pinfo);
  device::free(rs.d_rowinfo);
  device::free(rs.d_RES);
  device::free_host(rs.h_RES);
  rs.d_bitarray = nullptr;
  rs.d_pinfo = nullptr;
  rs.d_rowinfo = nullptr;
  rs.d_RES = nullptr;
  rs.h_RES = nullptr;
  return 0;
}
