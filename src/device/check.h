// A failed device call ends the program where it happens: a launch (asked through
// get_last_error() right after it), a synchronisation or a copy. The message names the call
// and gives the device's error with its text; the status is 1. Nothing of the class that was
// running is written, neither as a result nor as a checkpoint.
#pragma once

namespace device {

/// With err not SUCCESS: prints "ERROR: <call> returned <err>: <error_string(err)>\n", <call>
/// made from the printf format and its arguments, and ends the program with status 1.
void check(int err, const char* call_format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace device
