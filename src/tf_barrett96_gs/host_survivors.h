// The host frame's steps from sieve words to its candidates, on the vector units
// (device/host_vector.h): the same list as the portable frame's count, prefix sum and
// compaction (build_list) builds, in one pass over the words; and the candidates' q.
#pragma once

#include <cstdint>

#include "device/host_vector.h"

namespace tf {

/// The positions (bit 32m + j of word m) of the set bits of words[0 .. n - 1] in the order of
/// the frame's list, into list; returns their count. The words are taken in runs of per_thread
/// (one thread's words), the last run first, each run's words in increasing order and each
/// word's bits from the highest down. On the vector paths list takes 32 * n entries (whole
/// stores past the last position stay within them). n <= 2048 is a multiple of per_thread;
/// `path` is one the processor has.
uint32_t host_survivors(device::HostVector path, const uint32_t* words, uint32_t n, uint32_t per_thread,
                        uint16_t* list);

/// q of the candidates list[0 .. n - 1] of a block whose first k is k_block (k = k_block +
/// 4620 list[i]), three words each (least significant first) into q: 2k(2^(shift - 1) - 1) + 1
/// (fermat false) or k*2^shift + 1 (fermat true), for 1 <= shift and shift + bits(k) <= 192.
/// False when `path` has no code for it: the caller builds them.
bool host_block_q(device::HostVector path, bool fermat, unsigned shift, uint64_t k_block, const uint16_t* list,
                  uint32_t n, uint64_t* q);

}  // namespace tf
