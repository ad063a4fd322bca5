// The process's exit statuses. 0 is every orderly end: the queue is done, no valid assignment
// is left, a stop signal was honoured, -h, --version and the timer self-test. 1 is a fatal
// error (options, runtime, driver or device refused, device errors, a failed host re-check, a
// second stop signal); 255 (-1) a failed runtime call of the sieve. The others say which of the
// user's files failed, so that a script that runs zarn unattended can tell them apart.
#pragma once

constexpr int EXIT_WORKFILE_UNREADABLE = 2;  // the work file cannot be opened
constexpr int EXIT_REWRITE_FAILED = 3;       // the work file could not be rewritten
constexpr int EXIT_RESULTS_UNWRITABLE = 4;   // results could not be written to results.txt
constexpr int EXIT_FOLDER_LOCKED = 5;        // another zarn holds this folder
