// The work file: one assignment per line, read from the top on every call.
//
//   MMFactor=[id,]p,lower,upper [comment]       q = 2*k*(2^p - 1) + 1
//   FermatFactor=[id,]n,lower,upper [comment]   q = k*2^n + 1
//
// The prefix is matched without regard to letter case after leading white space. A bound below
// 1000 is a bit level, 1000 or more a value of k (the bit level is then derived from it): read
// exactly when written as a plain integer, through a double when written with a decimal point
// or an exponent ("1e12"; from 10^15 up rounded to a multiple of 1000). A line whose lower k
// bound is above its upper one holds no k and is never used. A UTF-8 byte order mark at the
// start of the file is skipped (and kept in *raw).
// Lines starting with "//" or two backslashes are comments. The reader parses the first 100
// characters of a line; a longer line is reported and never used, and the whole line is still
// handed back as read so that a rewrite can copy it unchanged. Lines end in "\n" or "\r\n".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/stage_key.h"

/// Line statuses of parse_assignment_line.
enum {
  LINE_OK = 0,          // a valid line; the record is filled
  LINE_EOF = 1,         // no more lines (or a read error: see ferror)
  LINE_TOO_LONG = 2,    // longer than 100 characters, but its first 100 parsed
  LINE_NO_PREFIX = 3,   // none of "Factor=", "MMFactor=", "FermatFactor="
  LINE_BAD_FORMAT = 4,  // wrong number of commas, or a number missing
  LINE_MERSENNE = 5,    // a "Factor=" line
  LINE_BAD_DATA = 6,    // a number out of range, or the range check failed
  LINE_EMPTY = 7,       // nothing but white space
  LINE_COMMENT = 8,     // a comment line
  LINE_EMPTY_K_RANGE = 9,  // both bounds given as k, the lower one above the upper one
};

/// The longest line the reader parses, line end included.
constexpr size_t WORK_LINE_CHARS = 100;

struct assignment_line {
  Form form = Form::MM;    // by the prefix: "MMFactor=" or "FermatFactor=" (a "Factor=" line
                           // is told by its status, LINE_MERSENNE, and has none)
  uint32_t exponent = 0;   // p of MM_p, or n of k*2^n+1
  int32_t bit_min = 0;     // 0..255
  int32_t bit_max = 0;     // 0..255, above bit_min
  uint64_t k_min = 0;      // the lower bound as k, 0 when it was given as a bit level
  uint64_t k_max = 0;      // the upper bound as k, 0 when it was given as a bit level
  std::string assignment_id{};  // empty when the line has none
  std::string comment{};        // the text after the third number, without its line end
  std::string problem{};        // for LINE_BAD_DATA: what is wrong with the line, when known
};

/// Reads one line of f and parses it. *raw receives the complete line exactly as it stands in
/// the file (any NUL bytes, the part beyond 100 characters of a long line, and its line end);
/// *tail the offset in *raw just after the third number (for LINE_OK and LINE_TOO_LONG).
/// Returns a line status; after LINE_EOF, ferror(f) tells a read error from the end of the file.
int parse_assignment_line(FILE* f, std::string* raw, assignment_line* line, size_t* tail);

/// True when the exponent and bit range are supported. On a rejection, at verbosity >= 1,
/// prints the reason and "         Ignoring TF exponent ..." to standard output.
bool valid_assignment(Form form, uint32_t exponent, int bit_min, int bit_max, int verbosity);

/// What keeps a parsed line from being searched, in words a user can act on ("bit level 40 is
/// below what MM31 admits (51 to 95)"); empty when valid_assignment accepts it.
std::string assignment_problem(Form form, uint32_t exponent, int bit_min, int bit_max);

/// Status codes of get_next_assignment.
enum { ASSIGNMENT_FOUND = 0, ASSIGNMENT_NO_FILE = 1, ASSIGNMENT_NONE = 2 };

/// Finds the first valid assignment of workfile. Returns 0 with *line the parsed line (k_min,
/// k_max 0 where it gave bit levels; its id, or ""); 1 when the file can't be opened or read
/// (after printing "Can't open workfile %s\n"); 2 when it holds no valid assignment. Unusable
/// lines are warned about at verbosity >= 1. *line is left as it was unless 0 is returned.
int get_next_assignment(const char* workfile, int verbosity, assignment_line* line);
