// Stop signals. The first SIGINT or SIGTERM asks the run to stop once the running class is
// finished; a second one ends the process at once with status 1. The handler does only what is
// safe inside a signal handler: it counts the signal in RunState::control.quit (a lock-free atomic),
// writes its fixed messages with write(2), and ends the process with _exit.
//
// SIGPIPE is ignored: a standard output whose reader is gone (`zarn | tee log` and ^C) makes
// writes fail with EPIPE instead of killing the process, and note_closed_output turns that into
// a stop like the first signal.
#pragma once

#include "common/boinc_app.h"
#include "common/run_state.h"

/// Installs the handler for SIGINT and SIGTERM; rs must outlive the process's run. Signals
/// counted since install_early_stop_handler count as received by rs.
void install_stop_handler(RunState& rs);

/// Installs the same handler before there is a RunState (the program's initialiser, before
/// main): a first stop signal then counts, and its messages are written, as later on.
void install_early_stop_handler();

/// Gives SIGINT and SIGTERM back their default action (ending the process at once).
void default_stop_signals();

/// Sets RunState::control.output_closed once a write to standard output has failed because its reader
/// is gone (a pipe or socket with no reader). Returns output_closed.
bool note_closed_output(RunState& rs);

/// True once a stop signal has arrived or standard output's reader is gone. (The BOINC build
/// asks the client here too: a quit counts as a stop signal, a suspended run waits.)
inline bool stop_requested(RunState& rs) {
  boinc_app::poll(rs);
  return rs.control.quit != 0 || note_closed_output(rs);
}
