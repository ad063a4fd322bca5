// The assignment loop: works through the work file stage by stage, then releases the device
// buffers. Start-up hands over to it once the result buffers are allocated.
#pragma once

struct RunState;

/// Runs every assignment of the work file and releases h_RES, d_RES and the sieve buffers at
/// the orderly end. Returns the exit status.
int assignment_loop(RunState& rs);
