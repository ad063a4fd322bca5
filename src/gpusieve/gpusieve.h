// The GPU sieve: sieve prime tables, per-exponent and per-class setup, and segment sieving.
//
// Per class the class step calls, in order:
//   gpusieve_init(rs);                  tables (built once, rebuilt when the automatic
//                                       prime count changes)
//   gpusieve_init_exponent(rs);         step inverses (cached per exponent, form and stage)
//   gpusieve_init_class(rs, k_start);   every prime's first index for the class
//   then per segment: gpusieve_segment, gpusieve_clear_tail on the short last segment, the
//   trial-factoring launch, gpusieve_advance.
// Bit i of a segment stands for k = k_start + 4620*i; 1 = no sieve prime 13 .. p_max divides
// the candidate (see seg_sieve.h). Every launcher waits for the device before it returns.
//
// A failing device allocation or copy prints "gpusieve(LINE) : CUDA Runtime API error N: TEXT."
// on stderr and ends the process with status -1; a failing host allocation prints its message
// on stdout and ends it with status 1.
#pragma once

#include <cstdint>

struct RunState;

/// Fills primes[0 .. count-1] with the first count primes (2, 3, 5, ...).
void tiny_soe(uint32_t count, uint32_t* primes);

/// Builds the sieve tables and device buffers (rs.dev.d_bitarray, rs.dev.d_pinfo, rs.dev.d_rowinfo) on the
/// first call; later calls do nothing unless the automatic prime count (rs.settings.sieve_primes_auto)
/// changes with rs.stage.step_bit_max / rs.work.exponent, which rebuilds everything. Replaces
/// rs.settings.gpu_sieve_primes by the rounded count 54 + 256 * rows.
void gpusieve_init(RunState& rs);

/// The prime count gpusieve_init chooses for a stage when the count is automatic.
uint32_t gpusieve_auto_primes(int step_bit_max, uint32_t exponent);
/// The prime count a request rounds to: 54 + 256 * rows with an admitted row count.
uint32_t gpusieve_round_primes(uint32_t requested);
/// Rows of row primes of the current tables ((n - 54) / 256).
unsigned gpusieve_rows();

/// Computes the step inverses for rs.work.exponent / rs.work.is_fermat, unless the previous call had the
/// same exponent, form and rs.stage.step_bit_max.
void gpusieve_init_exponent(RunState& rs);
/// Sets every prime's bit_to_clear for a segment whose index 0 is k_start.
void gpusieve_init_class(RunState& rs, uint64_t k_start);

/// Sieves min(bits, rs.settings.gpu_sieve_size) bits, rounded up to whole 65536-bit blocks.
void gpusieve_segment(RunState& rs, uint64_t bits);
/// Zeroes indices numk .. bits - 1 (low 32 bits of each; bits a multiple of 32, numk < bits).
void gpusieve_clear_tail(RunState& rs, uint64_t numk, uint64_t bits);
/// Moves every prime's bit_to_clear on by rs.settings.gpu_sieve_size indices (to the next segment).
void gpusieve_advance(RunState& rs);

/// Frees rs.dev.d_bitarray, rs.dev.d_pinfo and rs.dev.d_rowinfo and sets them to null.
void gpusieve_release(RunState& rs);
/// Forgets the module state (initialised flag, last automatic count, rows, exponent cache),
/// so that the next gpusieve_init builds afresh. Call gpusieve_release first.
void gpusieve_reset();
