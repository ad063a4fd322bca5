/*
 * Turns a device error into a printed message and process exit; on success it returns before
 * formatting anything.
 */
#include "device/check.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "device/device.h"

namespace device {

void check(int err, const char* call_format, ...) {
  if (err == SUCCESS) return;
  // Longer call text is cut to 159 characters plus the terminator.
  char call[160];
  va_list args;
  va_start(args, call_format);
  std::vsnprintf(call, sizeof call, call_format, args);
  va_end(args);
  std::printf("ERROR: %s returned %d: %s\n", call, err, error_string(err));
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace device
