// Shared by the fuzz targets: each process works in a fresh temporary folder of its own (removed
// when the process exits normally), and the program's console output goes to /dev/null
// (libFuzzer reports on standard error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

/// Moves the process into a new folder under $TMPDIR (or /tmp) and silences standard output.
void enter_temp_folder();

/// Writes the bytes to name in the current folder, exactly.
void write_file(const char* name, const uint8_t* data, size_t size);
void write_file(const char* name, const std::string& content);

/// The file's bytes; "" when it is missing.
std::string read_file(const char* name);
bool exists(const char* name);

/// Reports a broken invariant and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fail(const char* what);

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

}  // namespace fuzz
