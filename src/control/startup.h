// Start-up: the defaults of RunState, the command line, the start-up report, the configuration,
// the runtime, driver and device checks and the result buffers; then the assignment loop, or
// the kernels' self-test with "-st" (which skips the configuration).
#pragma once

/// The whole program; returns the exit status (0 for "-h", "--help", "--version", "--timertest", a passed "-st" and an
/// orderly end; 1 for refused options, runtime, driver or device, failed allocations and a
/// failed "-st").
int zarn_main(int argc, char** argv);

/// main: zarn_main on a thread of its own with a stack of STACK_BYTES (and the same size for
/// every thread it starts), whatever stack limit (ulimit -s) the process was given; on the
/// process's own stack when no thread can be started.
int run_on_own_stack(int argc, char** argv);
constexpr unsigned long STACK_BYTES = 8ul << 20;

/// Asks the device layer for its last error and, when there is one, prints
/// "  cudaGetLastError() returned %d: %s\n".
void print_last_error();
