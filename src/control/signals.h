// Stop signals. The first SIGINT or SIGTERM asks the run to stop once the running class is
// finished; a second one ends the process at once with status 1. The handler does only what is
// safe inside a signal handler: it counts the signal in RunState::quit (a lock-free atomic),
// writes its fixed messages with write(2), and ends the process with _exit.
#pragma once

struct RunState;

/// Installs the handler for SIGINT and SIGTERM; rs must outlive the process's run.
void install_stop_handler(RunState& rs);
