// Results for a collector: with ResultsJSON=2 (or 1) in zarn.ini, every factor and every
// finished bit level is also appended, as one JSON object on one line, to "results.json.txt" in
// the working folder. The file is opened for each line, the line synced, and the file closed at
// once; it only ever grows (a line that cannot be written whole is cut off again).
//
// @brief ResultsJSON=2, the names collectors of this field read. A factor line:
//   {"type":"factor","timestamp":"2026-12-24 20:30:24","exponent":31,"worktype":"TF",
//    "status":"F","bitlo":67,"bithi":68,"begink":56474000000,"endk":56475000000,
//    "factors":["242557615644693265201"],
//    "program":{"name":"zarn","version":"0.26","kernel":"dravik_barrett89_M31gs"},
//    "user":"...","computer":"...","aid":"...","os":{"os":"Linux","architecture":"x86_64"},
//    "form":"MM","name":"MM31","checksum":{"version":1,"checksum":"1a2b3c4d"}}
// A bit-level line has "type":"bitlevel", "status" "F" or "NF", "rangecomplete" (all 960
// classes tested) after "endk", "factors" the decimal factors this process found in it, and
// "classes_done" (of 960) and "factor_count" (of the whole bit level, a resumed part included)
// after "name". The timestamp is UTC; begink and endk are exact integers, factors decimal
// strings. "user", "computer" and "aid" (the work-file line's assignment id) appear only when
// set. The last member is the checksum: eight lower-case hex digits of the CRC-32 (the one of
// zlib, PNG and Ethernet) of the line's bytes with the text ,"checksum":{...} taken out, that is
// of the object without its checksum member.
//
// ResultsJSON=1, the earlier names: {"type":"factor","program":"zarn","version":"0.26",
// "form":"MM","exponent":31,"name":"MM31","factor":"...","bit_min":67,"bit_max":68,
// "k_min":"...","k_max":"...","kernel":"...","user":"...","computer":"...","aid":"...",
// "timestamp":"2026-12-24T20:30:24Z","crc32":"1a2b3c4d"}; a bit-level line has, in place of
// "factor", "classes_done", "complete", "factor_count" and "factors"; the checksum is the
// last member "crc32", of the line without the text ,"crc32":"<hex>".
//
// "form" is "MM" or "Fermat"; a Fermat factor's "name" is the F_m it divides ("F28").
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
