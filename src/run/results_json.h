// Results for a collector: with ResultsJSON=1 in zarn.ini, every factor and every finished bit
// level is also appended, as one JSON object on one line, to "results.json.txt" in the working
// folder. The file is opened for each line, the line synced, and the file closed at once; it
// only ever grows (a line that cannot be written whole is cut off again).
//
// @brief A factor line:
//   {"type":"factor","program":"zarn","version":"0.26","form":"MM","exponent":31,
//    "name":"MM31","factor":"242557615644693265201","bit_min":67,"bit_max":68,
//    "k_min":"...","k_max":"...","kernel":"dravik_barrett89_M31gs",
//    "user":"...","computer":"...","timestamp":"2026-12-24T20:30:24Z","crc32":"1a2b3c4d"}
// A bit-level line has "type":"bitlevel" and, in place of "factor", "classes_done" (of 960),
// "complete" (all 960 classes tested), "factor_count" (of the whole bit level, a resumed part
// included) and "factors" (the decimal factors this process found in it). "form" is "MM" or
// "Fermat"; a Fermat factor's "name" is the F_m it divides ("F28"). Factors and k bounds are
// decimal strings (they exceed what many JSON readers hold exactly as numbers). "user" and
// "computer" appear only when set. The members come in the order above; the last is "crc32":
// eight lower-case hex digits of the CRC-32 (the one of zlib, PNG and Ethernet) of the line's
// bytes with the text ,"crc32":"<hex>" taken out, that is of the object without its checksum.
// When the file cannot be written a warning is printed and the run goes on: results.txt holds
// every result all the same.
#pragma once

#include <cstdint>
#include <string>

struct RunState;

/// Appends the line of one factor of the current bit level (name: "MM31", "F28"), after its
/// console line.
void json_factor(const RunState& rs, const std::string& name, const char* decimal);

/// Appends the line of the finished bit level with its factor count (after its summary line).
void json_bit_level(const RunState& rs, int factors);

/// The CRC-32 of zlib (reflected polynomial 0xEDB88320, initial value and final xor all ones).
uint32_t json_crc32(const std::string& bytes);

/// The JSON string literal of text: quotes, backslashes and control characters escaped, valid
/// UTF-8 kept, every byte that is not part of valid UTF-8 replaced by \ufffd.
std::string json_string(const std::string& text);
