// The deep sieve of the host backend: the primes above the tables' last prime up to a bound
// of at most 2^32, each hitting a segment rarely (the segment is 2^22..2^27 bits), sieved with
// buckets as fast segmented sieves of Eratosthenes sieve primes much larger than the segment.
//
// The segment is cut into spans of 2^21 bits (256 KB; fewer when the segment is smaller). Every
// deep prime that still hits the class waits in exactly one bucket, the one of the span of its
// next hit (a ring of ceil(largest prime / span) + 2 + spans-per-segment buckets). A segment
// marks the hits of its spans' buckets, span after span, and moves each prime on to the bucket
// of its next hit, or drops it once that hit is beyond the stage's last k; the class set-up puts
// every prime whose first hit is in the class into the bucket of that hit. So a class costs its
// hits plus a few arithmetic operations per prime (its first hit), and a prime that misses a
// short class takes no room in the buckets.
// The primes are dealt round to one group per worker (prime j to group j mod workers), so that
// each group has about the same hits; each group has its own ring, its own pool of blocks and
// its own marks (a bit per index of the segment, set = hit), written without atomics while the
// hits of a span stay in the worker's level-2 cache; then every worker clears the marked bits of
// a share of the segment's words. A bucket is a list of 4 KB blocks of entries (the prime and
// the offset of its hit in the span, 8 bytes) from the group's pool; a span's blocks go back to
// the pool once its hits are marked. About 16 bytes per deep prime (the prime and its step
// inverse, and its entry), the blocks not yet full and the marks (segment bits / 8 per worker);
// gpusieve_deep_bytes estimates it.
//
// A deep prime divides a candidate q(i) exactly when i = bit_to_clear (mod p), as for the table
// primes. It never removes a candidate q that is itself prime: the deep sieve runs only on
// stages whose candidates are above 2^32 (gpusieve.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/stage_key.h"

namespace gpusieve {

/// The deep primes of a sieve, their step inverses for its stage and the buckets of its class.
class DeepSieve {
 public:
  /// A deep prime waiting in a bucket: the prime and the offset of its next hit from the
  /// start of the bucket's span.
  struct Entry {
    uint32_t p, off;
  };
  /// Entries of a bucket: a list of blocks, the newest first.
  struct Block {
    static constexpr uint32_t ENTRIES = 511;  // 4 KB a block
    Block* next;
    uint32_t n;
    Entry e[ENTRIES];
  };
  /// The primes of one worker: indices lo .. hi - 1 of the list, their ring of buckets (the
  /// newest block of each, nullptr when empty) and the pool of blocks.
  struct Group {
    uint32_t lo = 0, hi = 0;
    std::vector<Block*> ring;
    std::vector<std::unique_ptr<Block[]>> chunks;  // the blocks' memory
    Block* spare = nullptr;                        // blocks free for any bucket
    std::vector<uint32_t> marks;                   // the group's hits in the segment (set = hit)
    uint32_t marked = 0;                           // words of marks that may be set
    void push(unsigned bucket, Entry e);
    void grow(unsigned bucket);
    /// Gives bucket's blocks back to the pool.
    void empty(unsigned bucket);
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
  /// Sets the class whose index 0 is k_start and whose last k is at most k_last, with segments
  /// of segment_bits bits (a multiple of 65536, as the sieve's blocks are): its first segment
  /// puts every deep prime into the bucket of its first hit. Indices beyond k_last are left as
  /// they are.
  void start_class(uint64_t k_start, uint32_t segment_bits, uint64_t k_last = UINT64_MAX);
  /// Clears in bitarray, the first `bits` bits of segment `index` of the class (0: the one at
  /// k_start; the caller's position, which only grows), every deep prime's hit and moves each
  /// prime on to its next hit after the segment (the first call for the segment marks all of its
  /// hits, whatever `bits`); a second call for the same segment clears the marked bits again.
  /// The segments before `index` not sieved yet move their hits on all the same.
  void segment(uint32_t* bitarray, uint32_t bits, uint64_t index);
  /// Frees everything.
  void release();

 private:
  void fill_buckets();
  void advance();  // on to the next segment

  std::vector<uint32_t> p_;    // the deep primes, dealt round to the groups (each group's ascending)
  std::vector<uint32_t> inv_;  // step inverse of each for the stage
  std::vector<Group> groups_;
  uint32_t after_ = 0;
  uint64_t bound_ = 0;
  bool stage_ = false;  // inv_ holds the inverses of the stage below
  Form stage_form_ = Form::MM;
  uint32_t stage_exponent_ = 0;
  bool class_ = false;    // the rings hold a class
  bool pending_ = false;  // a class is set but its primes are not in their buckets yet
  uint32_t p_top_ = 0;  // the largest deep prime
  uint64_t k_start_ = 0;
  uint64_t indices_ = 0;  // indices of the class (k_start .. k_last)
  uint32_t segment_bits_ = 0;
  unsigned shift_ = 5;  // a bucket holds the hits of 2^shift_ indices (a span)
  unsigned spans_ = 0;  // spans of a segment
  unsigned ring_size_ = 0;
  uint64_t current_ = 0;  // the segment the buckets are at (segment()'s index catches it up)
  bool moved_ = false;    // the current segment's hits have been moved on
};

}  // namespace gpusieve
