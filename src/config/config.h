// The configuration file "zarn.ini" in the working directory: one Key=value per line. A line
// counts for a key only when it begins, in its first column, with the key spelled exactly and
// followed at once by "="; every other line is ignored. For each key the file is searched from
// the top and the first line that yields a usable value wins. Lines are read whole, whatever
// their length, and each is taken up to a NUL byte if it holds one; a UTF-8 byte order mark at
// the start of the file is skipped. Nothing is ever written back.
#pragma once

#include <cstdio>

struct RunState;

/// Reads the keys of the table INI_KEYS (common/ini_keys.h) into rs (verbosity already set), in
/// its order, clamping each value, and prints the warnings (always) and the settings report
/// (verbosity >= 1). The file is opened again for every key; a missing file or key is never
/// fatal. A WorkFile name longer than 49 characters is refused with a warning, and the default
/// is used. The newer keys (HostThreads, HostSieveBound, ResultsJSON) print nothing when missing
/// and are ignored with a warning when unusable. Returns 0.
int read_config(RunState& rs);

/// Searches the open file `in` (at its start) for a line made of `key`, "=" and a
/// decimal integer (leading white space skipped, trailing text ignored; values beyond the range
/// of int saturate). Returns 0 and sets *value when found, 1 otherwise. Closes `in` in both cases.
int ini_read_int(const char* key, FILE* in, int* value);

/// Searches the file `filename` for the first line "key=<value>"
/// with a non-empty value (without its line end, "\n" or "\r\n"), and stores the value cut to
/// size - 1 characters, zero-terminated, in dest. Returns 0 when found, 1 otherwise (also when
/// the file cannot be opened); dest is left alone then.
int ini_read_string(const char* filename, char* dest, const char* key, int size);
