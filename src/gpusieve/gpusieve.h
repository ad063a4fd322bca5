// The GPU sieve: sieve prime tables, per-exponent and per-class setup, and segment sieving.
//
// Once per stage the run driver calls
//   stage = gpusieve_init_stage(rs);           tables (gpusieve_init: built once, rebuilt when
//                                              the automatic prime count changes) and step
//                                              inverses (gpusieve_init_exponent)
// and per class the class step
//   gpusieve_start_class(rs, stage, k_start, k_max);   every prime's first index for the class
//   while (gpusieve_next(rs, &segment)) ...            the next segment sieved (advance, sieve,
//                                                      tail cleared), then its trial factoring
// gpusieve_next keeps the class's position; gpusieve_init_class, gpusieve_segment,
// gpusieve_clear_tail and gpusieve_advance are its parts.
// The set-up kernels of each form and exponent come from the table of forms (common/forms.h).
// Bit i of a segment stands for k = k_start + 4620*i; 1 = no sieve prime 13 .. p_max divides
// the candidate (see seg_sieve.h). Every launcher waits for the device before it returns.
// On the host backend the same calls also run the deep sieve (deep_sieve.h) when the stage has
// a deep bound (gpusieve_deep_bound): its primes above p_max are cleared from each segment too.
//
// A failing device allocation or copy prints "gpusieve(LINE) : CUDA Runtime API error N: TEXT."
// on stderr and ends the process with status -1; a failing host allocation prints its message
// on stdout and ends it with status 1.
#pragma once

#include <cstddef>
#include <cstdint>

struct RunState;

/// Fills primes[0 .. count-1] with the first count primes (2, 3, 5, ...).
void tiny_soe(uint32_t count, uint32_t* primes);

/// Builds the sieve tables and device buffers (rs.dev.d_bitarray, rs.dev.d_pinfo, rs.dev.d_rowinfo) on the
/// first call; later calls do nothing unless the automatic prime count (rs.settings.sieve_primes_auto)
/// changes with rs.stage.step_bit_max / rs.work.exponent (on the host backend also with the stage's k per
/// class), which rebuilds everything. Replaces
/// rs.settings.gpu_sieve_primes by the rounded count 54 + 256 * rows.
void gpusieve_init(RunState& rs);

/// The prime count gpusieve_init chooses for a stage when the count is automatic.
uint32_t gpusieve_auto_primes(int step_bit_max, uint32_t exponent);
/// The automatic count of the host backend for a stage with k_per_class k in each class
/// (0: not known): the count of gpusieve_auto_primes, lowered for short classes to about the
/// primes below 4 * k_per_class rounded up to a power of two (on a short class each prime
/// costs more to set up and visit than the candidates it removes save).
uint32_t gpusieve_fit_primes(uint32_t stage_count, uint64_t k_per_class);
/// The deep sieve's bound for the stage of rs (host backend; deep_sieve.h): HostSieveBound of
/// zarn.ini (rs.settings.host_sieve_bound) when set, else 2^30 for classes of 2^30 k or more at stages
/// of 161 bits or more and 0 (none) for the others; 0 for stages below 34 bits.
/// The automatic bound is lowered (gpusieve_fit_deep_bound) to fit half of memory_allowed().
uint64_t gpusieve_deep_bound(const RunState& rs);
/// The memory the deep sieve takes for its primes above `after` up to `bound` with `workers`
/// workers: 31 bytes per prime and a quarter byte more per worker, the buckets' room included
/// (measured over long classes: 31 bytes per prime at 2^30, 28 at 2^31).
uint64_t gpusieve_deep_bytes(uint64_t after, uint64_t bound, unsigned workers);
/// The bound, halved until its deep sieve takes at most `share` bytes; 0 once it is no longer
/// above `after` (no deep sieve).
uint64_t gpusieve_fit_deep_bound(uint64_t after, uint64_t bound, unsigned workers, uint64_t share);
/// The prime count a request rounds to: 54 + 256 * rows with an admitted row count.
uint32_t gpusieve_round_primes(uint32_t requested);
/// Rows of row primes of the current tables ((n - 54) / 256).
unsigned gpusieve_rows();

/// Computes the step inverses for rs.work.exponent / rs.work.form, unless the previous call had the
/// same exponent, form and rs.stage.step_bit_max.
void gpusieve_init_exponent(RunState& rs);

/// The set-up kernels of one form and exponent (gpusieve.cc).
struct SieveForm;

/// What the sieve sets up once for a stage and its classes use.
struct SieveStage {
  const SieveForm* form = nullptr;  // the set-up kernels of the stage's form and exponent
};
/// Sets the sieve up for the stage of rs (form, exponent, step_bit_max, prime count):
/// gpusieve_init, then gpusieve_init_exponent.
SieveStage gpusieve_init_stage(RunState& rs);

/// Sets every prime's bit_to_clear for a segment whose index 0 is k_start, with the stage's
/// set-up kernels.
void gpusieve_init_class(RunState& rs, const SieveStage& stage, uint64_t k_start);
/// The same for the form and exponent of rs.
void gpusieve_init_class(RunState& rs, uint64_t k_start);

/// A segment's size from GPUSieveSize (rs.settings.gpu_sieve_size): its bits, the bytes of its
/// bit array and the k of a class it spans (4620 per bit).
struct SegmentSize {
  uint64_t bits;
  size_t bytes;
  uint64_t k_span;
};
SegmentSize gpusieve_segment_size(const RunState& rs);

/// A segment of a class, sieved: its first k (index 0), the class's k from there on (numk, at
/// least 1; more than the segment holds unless the class ends in it), the bits the
/// trial-factoring launch reads (the whole segment, or on the class's last, short one numk
/// rounded up to whole blocks of rs.settings.gpu_sieve_process_size bits, the bits beyond numk
/// cleared) and those blocks.
struct SieveSegment {
  uint64_t k_start = 0;
  uint64_t numk = 0;
  uint64_t bits = 0;
  unsigned blocks = 0;
};
/// Sets the class up whose k run from k_start up to k_max in steps of 4620
/// (gpusieve_init_class); gpusieve_next then hands out its segments.
void gpusieve_start_class(RunState& rs, const SieveStage& stage, uint64_t k_start, uint64_t k_max);
/// Sieves the class's next segment into rs.dev.d_bitarray (after the first, moves every prime
/// on by a segment first) and clears the bits beyond numk; false once the class has no k
/// left (the next k beyond k_max or beyond 2^64 - 1), and from then on.
bool gpusieve_next(RunState& rs, SieveSegment* segment);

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
