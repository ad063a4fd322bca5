// Test helpers for the GPU sieve: an independent prime list, an independent reading of the
// tables, and a reference sieve computed with GMP from the candidate's definition.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/run_state.h"
#include "gpusieve/gpusieve.h"

namespace sieve_test {

/// The primes below `limit` by a plain sieve of Eratosthenes over all integers.
std::vector<uint32_t> primes_below(uint32_t limit);
/// The first `count` primes.
std::vector<uint32_t> first_primes(uint32_t count);

/// A RunState with fresh sieve tables: non-automatic prime count `primes` (or automatic when
/// primes = 0 and automatic is set), `size_bits` sieve bits per segment; the tables' buffers
/// go with it.
struct SieveRun {
  explicit SieveRun(int primes, int size_bits = 1 << 20, bool automatic = false);
  SieveRun(const SieveRun&) = delete;
  SieveRun& operator=(const SieveRun&) = delete;
  /// A new sieve on the tables for the stage of rs (gpusieve_stage_key), in place of the one
  /// before.
  Sieve& start();
  RunState rs;
  SieveTables tables;
  std::unique_ptr<Sieve> sieve;
};

/// One row prime as read back from the tables.
struct RowPrime {
  uint32_t index;
  unsigned row;
  char group;      // 'A' .. 'E'
  uint32_t p;      // rebuilt from the row (and its anchor for packed rows)
  uint32_t recip;  // rebuilt reciprocal
  uint32_t bit_to_clear;
};

/// Reads the device tables of the current sieve back and decodes every row from the layout
/// (not from the program's own decoding); fails the current test on inconsistencies it cannot
/// step over. `pinfo_bytes` receives the end of the last row.
std::vector<RowPrime> decode_rows(const SieveRun& run, uint32_t* pinfo_bytes = nullptr);
/// bit_to_clear of the small prime index i (5..53).
uint32_t small_bit_to_clear(const SieveRun& run, unsigned i);
/// The pair table word {p, step_inverse} of prime index i.
void pair_of(const SieveRun& run, uint32_t i, uint32_t* p, uint32_t* step_inverse);

/// The candidate family: q(i) = q0 + i*s with q0 = q(0) for the segment's k_start.
struct Form {
  bool fermat;
  uint32_t exponent;
  uint64_t k_start;
};
/// s mod p and q(0) mod p, from GMP big integers.
void residues(const Form& f, const std::vector<uint32_t>& primes, std::vector<uint32_t>* s_mod,
              std::vector<uint32_t>* q0_mod);
/// x^e mod m.
uint32_t pow_mod(uint32_t x, uint32_t e, uint32_t m);
/// The index i in 0..p-1 whose candidate p divides: i = -q0 * s^-1 mod p.
uint32_t first_index(uint32_t s_mod, uint32_t q0_mod, uint32_t p);
/// True when p divides q(i), from a GMP big integer of q(i).
bool divides(const Form& f, uint32_t p, uint64_t i);

/// True when no prime of `sieve_primes` divides q(i), from one GMP big integer of q(i).
bool survives(const Form& f, const std::vector<uint32_t>& sieve_primes, uint64_t i);

/// The reference sieve words of block b (65536 bits from index 65536*b): bit i is 1 exactly
/// when no prime in `sieve_primes` (13 .. p_max) divides q(i); first[j] is first_index of
/// sieve_primes[j].
std::vector<uint32_t> reference_block(const std::vector<uint32_t>& sieve_primes,
                                      const std::vector<uint32_t>& first, uint64_t b);

/// Copies `words` words of the device bit array to the host.
std::vector<uint32_t> read_bits(const SieveRun& run, size_t words);

}  // namespace sieve_test
