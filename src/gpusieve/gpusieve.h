// The GPU sieve: sieve prime tables, per-exponent and per-class setup, and segment sieving.
//
// The run keeps one SieveTables (the prime tables and the device buffers, built for the first
// stage and kept for the next ones while the automatic prime count stays) and each stage builds
// its own Sieve on them:
//   Sieve sieve(tables, rs, key);        tables (SieveTables::prepare), step inverses
//                                        (SieveTables::step_inverses), the deep sieve
// and per class the class step
//   sieve.start_class(k_start);          every prime's first index for the class
//   while (sieve.next(&segment)) ...     the next segment sieved (advance, sieve, tail
//                                        cleared), then its trial factoring
// The Sieve keeps the class's position; set_up_class, segment, clear_tail and advance are the
// parts next() is made of.
// The set-up kernels of each form and exponent come from the table of forms (common/forms.h).
// Bit i of a segment stands for k = k_start + 4620*i; 1 = no sieve prime 13 .. p_max divides
// the candidate (see seg_sieve.h). Every launcher waits for the device before it returns.
// On the host backend the Sieve also runs the deep sieve (deep_sieve.h) when the stage has a
// deep bound (gpusieve_deep_bound): its primes above p_max are cleared from each segment too.
//
// A failing device allocation or copy prints "gpusieve(LINE) : CUDA Runtime API error N: TEXT."
// on stderr and ends the process with status -1; a failing host allocation prints its message
// on stdout and ends it with status 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/stage_key.h"

struct RunState;

/// Fills primes[0 .. count-1] with the first count primes (2, 3, 5, ...).
void tiny_soe(uint32_t count, uint32_t* primes);

/// The prime count SieveTables::prepare chooses for a stage when the count is automatic.
uint32_t gpusieve_auto_primes(int step_bit_max, uint32_t exponent);
/// The automatic count of the host backend for a stage with k_per_class k in each class
/// (0: not known): the count of gpusieve_auto_primes, lowered for short classes to about the
/// primes below 4 * k_per_class rounded up to a power of two (on a short class each prime
/// costs more to set up and visit than the candidates it removes save).
uint32_t gpusieve_fit_primes(uint32_t stage_count, uint64_t k_per_class);
/// The deep sieve's bound for the stage of rs (host backend; deep_sieve.h): HostSieveBound of
/// zarn.ini (rs.settings.host_sieve_bound) when set, else 2^30 for classes of 2^30 k or more at stages
/// of 161 bits or more and 0 (none) for the others; 0 for stages below 34 bits.
/// The automatic bound is lowered (gpusieve_fit_deep_bound, its primes above `after`, the
/// tables' last prime) to fit half of memory_allowed(); a lowered bound is told (verbosity 1 and
/// more) when it differs from *told, the bound told last (none: every time), which it becomes.
uint64_t gpusieve_deep_bound(const RunState& rs, uint32_t after = 0, uint64_t* told = nullptr);
/// The memory the deep sieve takes for its primes above `after` up to `bound` with `workers`
/// workers: 31 bytes per prime and a quarter byte more per worker, the buckets' room included
/// (measured over long classes: 31 bytes per prime at 2^30, 28 at 2^31).
uint64_t gpusieve_deep_bytes(uint64_t after, uint64_t bound, unsigned workers);
/// The bound, halved until its deep sieve takes at most `share` bytes; 0 once it is no longer
/// above `after` (no deep sieve).
uint64_t gpusieve_fit_deep_bound(uint64_t after, uint64_t bound, unsigned workers, uint64_t share);
/// The prime count a request rounds to: 54 + 256 * rows with an admitted row count.
uint32_t gpusieve_round_primes(uint32_t requested);

/// A segment's size from GPUSieveSize (rs.settings.gpu_sieve_size): its bits, the bytes of its
/// bit array and the k of a class it spans (4620 per bit).
struct SegmentSize {
  uint64_t bits;
  size_t bytes;
  uint64_t k_span;
};
SegmentSize gpusieve_segment_size(const RunState& rs);

/// The stage of rs as the sieve sees it: form, exponent, bit levels and, once the stage has a
/// lower bit level, its k bounds (stage_key; 0 and 0 before).
StageKey gpusieve_stage_key(const RunState& rs);

namespace gpusieve {
class SieveImpl;
}
/// The set-up kernels of one form and exponent (gpusieve.cc).
struct SieveForm;

/// The sieve's tables and device buffers, kept from stage to stage of a run: built by the
/// first prepare(), rebuilt when the automatic prime count (rs.settings.sieve_primes_auto)
/// changes with the stage. Holds the step inverses of the stage they were computed for last.
/// (Kept because the largest table, 1075766 primes, takes about 0.1 s to build, a fair share
/// of a short stage; the deep primes go with each stage's Sieve, since only long stages have
/// them.) The tables also hold every prime's first index for the class a Sieve set up last,
/// and the bit array its segment: one Sieve at a time works on them.
class SieveTables {
 public:
  SieveTables() = default;
  ~SieveTables();
  SieveTables(const SieveTables&) = delete;
  SieveTables& operator=(const SieveTables&) = delete;

  /// Builds the tables and device buffers (bits(), pinfo(), rowinfo()) on the first call; later
  /// calls do nothing unless the automatic prime count changes with rs.stage.step_bit_max /
  /// rs.work.exponent (on the host backend also with the stage's k per class), which rebuilds
  /// everything. Replaces rs.settings.gpu_sieve_primes by the rounded count 54 + 256 * rows.
  void prepare(RunState& rs);
  /// Computes the step inverses for the key's form and exponent, unless the previous call had
  /// the same exponent, form and bit_max (and the tables were not rebuilt since).
  void step_inverses(const StageKey& key);
  /// Frees the device buffers; the next prepare() builds afresh.
  void release();

  /// Rows of row primes ((n - 54) / 256).
  unsigned rows() const { return rows_; }
  /// The tables' largest prime.
  uint32_t last_prime() const { return last_prime_; }
  /// The segment's bit array, the packed prime table and the row table (device memory).
  uint32_t* bits() const { return bits_; }
  uint8_t* pinfo() const { return pinfo_; }
  int32_t* rowinfo() const { return rowinfo_; }
  /// Puts `other`, a bit array of the same size, in the place of the segment's and returns the
  /// one held before (a caller sieving into an array of its own swaps the tables' back before
  /// they are released or rebuilt).
  uint32_t* swap_bits(uint32_t* other) {
    uint32_t* held = bits_;
    bits_ = other;
    return held;
  }
  /// The automatic deep bound told last (gpusieve_deep_bound), kept over the stages.
  uint64_t* deep_bound_told() { return &told_; }

 private:
  /// The tables of the first n primes, built on the host and copied to the device.
  void build(uint32_t n);

  bool built_ = false;
  uint32_t last_auto_ = 0;  // the automatic count of the tables built
  unsigned rows_ = 0;
  uint32_t last_prime_ = 0;
  bool have_inverses_ = false;  // the step inverses of the key below
  StageKey inverses_key_;
  uint64_t told_ = uint64_t{1} << 30;  // the automatic bound (DEEP_AUTO_BOUND): nothing told yet
  uint32_t* bits_ = nullptr;
  uint8_t* pinfo_ = nullptr;
  int32_t* rowinfo_ = nullptr;
};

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

/// The sieve of one stage, on tables lent by the run: the stage's set-up kernels, the class it
/// walks and its position in it, and the part of this build (sieve_impl.h; the host sieve's
/// holds the deep sieve).
class Sieve {
 public:
  /// Prepares the tables for the stage of key (prime count from rs.settings and the stage),
  /// lists the deep primes (host backend) and computes the step inverses.
  Sieve(SieveTables& tables, RunState& rs, const StageKey& key);
  ~Sieve();
  Sieve(const Sieve&) = delete;
  Sieve& operator=(const Sieve&) = delete;

  /// Sets the class up whose k run from k_start up to the stage's k_max in steps of 4620
  /// (set_up_class); next() then hands out its segments.
  void start_class(uint64_t k_start);
  /// Sieves the class's next segment into bits() (after the first, moves every prime on by a
  /// segment first) and clears the bits beyond numk; false once the class has no k left (the
  /// next k beyond k_max or beyond 2^64 - 1), and from then on.
  bool next(SieveSegment* segment);

  /// Sets every prime's first index for a segment whose index 0 is k_start: derived from the
  /// class set up before when k_start is not below it and not too far above, else from the form.
  void set_up_class(uint64_t k_start);
  /// Sieves min(bits, GPUSieveSize) bits of the current segment, rounded up to whole
  /// 65536-bit blocks.
  void segment(uint64_t bits);
  /// Zeroes indices numk .. bits - 1 (low 32 bits of each; bits a multiple of 32, numk < bits).
  void clear_tail(uint64_t numk, uint64_t bits);
  /// Moves every prime's first index on by GPUSieveSize indices (to the next segment).
  void advance();

  /// The segment's bit array (device memory).
  uint32_t* bits() const { return tables_.bits(); }
  /// SieveTables::swap_bits of the tables it sieves on.
  uint32_t* swap_bits(uint32_t* other) { return tables_.swap_bits(other); }
  const StageKey& key() const { return key_; }

 private:
  bool sieve_next(uint64_t k_start, SieveSegment* segment);

  SieveTables& tables_;
  const StageKey key_;
  const SegmentSize size_;
  const uint32_t process_bits_;  // GPUSieveProcessSize: the bits of a trial-factoring block
  const SieveForm* form_;        // the set-up kernels of the stage's form and exponent
  std::unique_ptr<gpusieve::SieveImpl> impl_;
  /// The tables' first indices are those of the class of this k_start (setup_kernels.h),
  /// moved on by class_moved_ bits (the segments advanced since its set-up).
  bool class_kept_ = false;
  uint64_t class_k_ = 0;
  uint64_t class_moved_ = 0;
  /// The class next() walks: its current segment starts at k = class_k_ + 4620 * class_moved_;
  /// whether a segment was handed out, or the class is done.
  bool walk_started_ = false, walk_done_ = true;
};
