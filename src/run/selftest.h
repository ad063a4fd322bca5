// The self-test of the trial-factoring kernels on the selected device ("-st", "--selftest").
#pragma once

#include <cstdint>

struct RunState;

/// Runs every one of the 37 kernels through a real launch (one block, one candidate's bit set in
/// the sieve bit array) on the known factors that fall in its range and on the first and the last
/// candidate of the stages at both ends of its range, and compares q, v and the factor verdict
/// of every launch with the host's multiprecision result. Prints a line per kernel and the last
/// line "self-test: N of M passed" (kernels). Uses rs.dev.h_RES and rs.dev.d_RES (allocated by the
/// start-up) and a bit array of its own; reads and writes no file.
/// Level 2 ("-st2") then searches, for each known factor (of MM31, F28, F31, F37 and F52), the
/// class that holds it through the whole path of a run (the sieve's set-up, segments, the
/// kernel and the sample check of the class step) over a k range around it that starts and
/// ends at random offsets (from seed), a line per factor, and counts them in the last line.
/// @return 0 when every kernel passed, 1 otherwise.
int selftest(RunState& rs, int level = 1, uint64_t seed = 0);
