// Factor lines and summary lines, on the console and appended to the results file.
//
// @brief Every factor found and every finished run gives one console line and one line appended
// to rs.settings.resultsfile ("results.txt"), which is opened for each write and closed at once. Lines in
// the file carry "UID: <user>/<computer>, " in front when both names are set, and end with a tag
// naming the program version and the kernel. With TimeStampInResults a line "[<ctime text>]"
// precedes each summary line and the first factor line of each class.
// A line counts as written once it is flushed and synced to the file. When the results file
// cannot be opened or written (a folder of that name, a full disk, a file-size limit) the console
// line still appears, followed by a warning; no part of the line stays in the file, and
// rs.control.results_lost is set, so that the run driver does not count the stage as done.
#pragma once

#include <cstdint>
#include <string>

struct RunState;

/// "k range: <lo> to <hi>" with the largest unit of P (10^15), T, G, M (10^6) that divides both
/// bounds exactly, or the plain bounds: (10^15, 3*10^15) gives "k range: 1P to 3P".
std::string k_range_text(uint64_t k_lo, uint64_t k_hi);

/// For i < 10: the line of factor i of the class (text = its decimal value). For i > 10: the
/// line saying that i - 10 factors of the class are not shown (text unused, may be null).
/// For i = 10 nothing. False when the line did not reach the results file.
bool print_factor(RunState& rs, int i, const char* text);

/// 0 when the results file can be written (it is a writable file, or its folder takes a new
/// one), else the reason's errno: checked at start-up, before any work, without touching it.
int results_unwritable(const RunState& rs);

/// The summary line of the run (bit_min .. step_bit_max) with the number of factors found.
/// False when it did not reach the results file.
bool print_result_line(RunState& rs, int factors);

/// The m of the Fermat number F_m = 2^(2^m) + 1 that factor i of rs.dev.h_RES divides (words
/// 1 + 6i .. 6 + 6i, most significant first), for a factor of the form k*2^n + 1 with
/// n = rs.work.exponent: the largest m <= n - 2 with 2^(2^m) mod q not 1, and n - 2 when that is 5 or
/// less.
int fermat_index(RunState& rs, int i);

/// The name factor i of rs.dev.h_RES (as for fermat_index) is reported under: q divides
/// F_0 * ... * F_(n-2) (pairwise coprime), so it is the product of its common divisors with
/// them; the name lists the F_m with gcd(q, F_m) > 1, "F26" for a divisor of F26 alone,
/// "F25*F26" for one of F25 * F26 that divides neither alone. A q that is no such product is
/// named by its form, rs.work.assignment_name ("k*2^n+1").
std::string fermat_name(RunState& rs, int i);
