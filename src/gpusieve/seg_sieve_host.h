// The segment sieve of the host backend: the same bit array as SegSieve over the same tables,
// in a fraction of the time.
//
// SegSieve scans every sieve prime once per 65536-bit block, although a prime above 65536 hits
// a block at most once. The host sieve splits the segment into chunks of whole blocks, one
// worker each. Block by block it writes the complement of the small primes' hits, ORed in
// registers from word strings phased to the segment once per call; over windows of a few
// blocks, still in cache, it clears the hits of the group A rows (p < 65536, many hits per
// block), carrying each group A prime's offset on to the next window. A chunk is larger than
// a core's second-level cache, so the later rows' hits are cleared per late window of 64
// blocks (2^22 bits) while it is still there: the primes below 2^22 carry their offsets from
// late window to late window in worker memory (as many as it holds); the larger ones (one hit
// per late window at most) are visited once per span of up to 8 late windows, their hits
// listed by late window (a span is a whole chunk unless the workers are few). The small
// primes' strings are ORed in AVX-512 or AVX2 registers where the processor has them
// (device/host_vector.h), with the same words. Each chunk owns its words, so no
// write is shared. A short segment (fewer blocks than twice the workers) of a large table is
// chunked for the small primes and group A only; its rows B..E are then split by columns over
// all workers, which clear their hits with atomic ANDs.
#pragma once

#include <cstdint>

namespace gpusieve {

/// Sieves `blocks` whole 65536-bit blocks into bitarray exactly as SegSieve on a grid of
/// `blocks` blocks does (pinfo and the tables are only read), on the host worker pool in chunks
/// of blocks_per_chunk blocks; 0 chooses the chunk size from the worker count.
void seg_sieve_host(uint32_t* bitarray, const uint8_t* pinfo, unsigned rows, unsigned blocks,
                    unsigned blocks_per_chunk = 0);

/// While one lives, the calling thread's seg_sieve_host calls with blocks_per_chunk 0 cut a
/// segment into at most `chunks` chunks (and never split it by columns): for a sieve that runs
/// beside other launches whose blocks keep the other workers busy, where fewer chunks visit
/// the later rows' primes fewer times.
class SegSieveChunks {
 public:
  explicit SegSieveChunks(unsigned chunks);
  ~SegSieveChunks();
  SegSieveChunks(const SegSieveChunks&) = delete;
  SegSieveChunks& operator=(const SegSieveChunks&) = delete;

 private:
  unsigned saved_;
};

}  // namespace gpusieve
