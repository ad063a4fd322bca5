// The segment sieve of the host backend: the same bit array as SegSieve over the same tables,
// in a fraction of the time.
//
// SegSieve scans every sieve prime once per 65536-bit block, although a prime above 65536 hits
// a block at most once. The host sieve splits the segment into chunks of whole blocks, one
// worker each. Block by block, in the worker's memory, it ORs in the small primes as shifted
// periodic word strings and marks the group A rows (p < 65536, many hits per block), carrying
// each group A prime's offset on to the next block, and writes the block out complemented;
// then it visits every later row prime once for the whole chunk and clears its hits there
// directly in the bit array. Each chunk owns its words, so no write is shared.
#pragma once

#include <cstdint>

namespace gpusieve {

/// Sieves `blocks` whole 65536-bit blocks into bitarray exactly as SegSieve on a grid of
/// `blocks` blocks does (pinfo and the tables are only read), on the host worker pool in chunks
/// of blocks_per_chunk blocks; 0 chooses the chunk size from the worker count.
void seg_sieve_host(uint32_t* bitarray, const uint8_t* pinfo, unsigned rows, unsigned blocks,
                    unsigned blocks_per_chunk = 0);

}  // namespace gpusieve
