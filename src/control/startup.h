// Start-up: the defaults of RunState, the command line, the start-up report, the configuration,
// the runtime, driver and device checks and the result buffers; then the assignment loop, or
// the kernels' self-test with "-st" (which skips the configuration).
#pragma once

/// The whole program; returns the exit status (0 for "-h", "--help", "--version", "--timertest", a passed "-st" and an
/// orderly end; 1 for refused options, runtime, driver or device, failed allocations and a
/// failed "-st").
int zarn_main(int argc, char** argv);

/// Asks the device layer for its last error and, when there is one, prints
/// "  cudaGetLastError() returned %d: %s\n".
void print_last_error();
