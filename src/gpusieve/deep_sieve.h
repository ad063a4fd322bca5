// The deep sieve of the host backend: the primes above the tables' last prime up to a bound
// of at most 2^32, each hitting a segment rarely (the segment is 2^22..2^27 bits), sieved with
// buckets as fast segmented sieves of Eratosthenes sieve primes much larger than the segment.
//
// Every deep prime waits in exactly one bucket, the one of the segment of its next hit (a ring
// of ceil(bound / segment) + 2 buckets). A segment clears the hits of its own bucket and moves
// each of them on to the bucket of its next hit; the class set-up puts every prime into the
// bucket of its first hit. The primes are split into one group per worker, each with its own
// ring, and the workers clear their hits in the bit array with atomic ANDs. 16 bytes per deep
// prime (its value, its step inverse and its place in a bucket), and the buckets' spare room:
// a bucket gives its room back once its segment is done (else every bucket would keep the room
// of the fullest, the next segment's). Measured over long classes: about 31 bytes per deep
// prime at 2^30 (1.67 GB), 28 at 2^31 (2.92 GB); gpusieve_deep_bytes estimates it.
//
// A deep prime divides a candidate q(i) exactly when i = bit_to_clear (mod p), as for the table
// primes. It never removes a candidate q that is itself prime: the deep sieve runs only on
// stages whose candidates are above 2^32 (gpusieve.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/stage_key.h"

namespace gpusieve {

/// The deep primes of a sieve, their step inverses for its stage and the buckets of its class.
class DeepSieve {
 public:
  /// A deep prime waiting in a bucket: its index in the list and the offset of its next hit
  /// from the start of the bucket's segment.
  struct Entry {
    uint32_t i, off;
  };
  /// The primes of one worker: indices lo .. hi - 1 and their ring of buckets.
  struct Group {
    uint32_t lo = 0, hi = 0;
    std::vector<std::vector<Entry>> ring;
  };

  /// Lists the deep primes: every prime p with after < p <= bound (none when bound <= after).
  /// Does nothing when the list already has these limits; otherwise the stage and class state
  /// go. Throws std::bad_alloc when the memory is not there. The class set-up and the segments
  /// may throw it too (their buckets grow); the Sieve's construction may throw the first.
  void list_primes(uint32_t after, uint64_t bound);
  /// Deep primes listed.
  size_t count() const { return p_.size(); }
  /// The step inverses for the form, every deep prime (nothing when the list and form are those
  /// of the call before).
  void start_stage(Form form, uint32_t exponent);
  /// Sets the class whose index 0 is k_start, with segments of segment_bits bits (a multiple of
  /// 32): its first segment puts every deep prime into the bucket of its first hit.
  void start_class(uint64_t k_start, uint32_t segment_bits);
  /// Clears in bitarray, the first `bits` bits of segment `index` of the class (0: the one at
  /// k_start; the caller's position, which only grows), every deep prime's hit and moves each
  /// prime on to its next hit after the segment; a second call for the same segment clears the
  /// same bits again. The segments before `index` not sieved yet move their hits on all the same.
  void segment(uint32_t* bitarray, uint32_t bits, uint64_t index);
  /// Frees everything.
  void release();

 private:
  void fill_buckets();
  void advance();  // on to the next segment

  std::vector<uint32_t> p_;    // the deep primes, ascending
  std::vector<uint32_t> inv_;  // step inverse of each for the stage
  std::vector<Group> groups_;
  uint32_t after_ = 0;
  uint64_t bound_ = 0;
  bool stage_ = false;  // inv_ holds the inverses of the stage below
  Form stage_form_ = Form::MM;
  uint32_t stage_exponent_ = 0;
  bool class_ = false;    // the rings hold a class
  bool pending_ = false;  // a class is set but its primes are not in their buckets yet
  uint64_t k_start_ = 0;
  uint32_t segment_bits_ = 0;
  unsigned ring_size_ = 0;
  uint64_t current_ = 0;  // the segment the buckets are at (segment()'s index catches it up)
  bool moved_ = false;    // the current segment's hits have been moved on
};

}  // namespace gpusieve
