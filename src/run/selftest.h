// The self-test of the trial-factoring kernels on the selected device ("-st", "--selftest").
#pragma once

struct RunState;

/// Runs every one of the 37 kernels through a real launch (one block, one candidate's bit set in
/// the sieve bit array) on the known factors that fall in its range and on the first and the last
/// candidate of the stages at both ends of its range, and compares q, v and the factor verdict
/// of every launch with the host's multiprecision result. Prints a line per kernel and the last
/// line "self-test: N of M passed" (kernels). Uses rs.dev.h_RES and rs.dev.d_RES (allocated by the
/// start-up) and a bit array of its own; reads and writes no file.
/// @return 0 when every kernel passed, 1 otherwise.
int selftest(RunState& rs);
