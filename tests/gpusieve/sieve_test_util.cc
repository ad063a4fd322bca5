/*
 * Gives the sieve tests their expected values and reads the program's tables back for comparison.
 * A test fills in SieveRun's settings, calls start() and sets up a class; the reading functions
 * then copy tables or sieve words to the host. The expected side starts from GMP values of q(0)
 * and the step: residues() reduces them, first_index() solves for the index each prime hits, and
 * reference_block() strikes those indices out. divides() and survives() bypass that chain and test
 * q(i) itself, so the reference can be checked too.
 */
#include "gpusieve/sieve_test_util.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cmath>

#include "device/device.h"
#include "gpusieve/gpusieve.h"

namespace sieve_test {

std::vector<uint32_t> primes_below(uint32_t limit) {
  std::vector<bool> composite(limit, false);
  std::vector<uint32_t> out;
  for (uint64_t n = 2; n < limit; ++n) {
    if (composite[n]) continue;
    out.push_back(static_cast<uint32_t>(n));
    // Smaller multiples of n have a smaller prime factor and are already marked. n * n is formed
    // in 64 bits, where it cannot wrap for any 32-bit limit.
    for (uint64_t m = n * n; m < limit; m += n) composite[m] = true;
  }
  return out;
}

std::vector<uint32_t> first_primes(uint32_t count) {
  // p_n < n (ln n + ln ln n) for n >= 6.
  const double n = count < 6 ? 6 : count;
  // Below six primes the bound is taken at n = 6, where it gives 14; with the 16 added, the ten
  // primes below 30 are found. The list must come out at least `count` long, since resize would
  // pad a shorter one with zeros.
  std::vector<uint32_t> all = primes_below(static_cast<uint32_t>(n * (std::log(n) + std::log(std::log(n)))) + 16);
  all.resize(count);
  return all;
}

// Only the settings are written. `sieve` stays null until start(), which leaves room to set form,
// exponent and stage first.
SieveRun::SieveRun(int primes, int size_bits, bool automatic) {
  rs.settings.gpu_sieve_primes = primes;
  rs.settings.sieve_primes_auto = automatic ? 1 : 0;
  rs.settings.gpu_sieve_size = size_bits;
}

Sieve& SieveRun::start() {
  // The old sieve is destroyed first; the assignment alone would build the new one while the old
  // still held the same tables. References from an earlier start() end here.
  sieve.reset();
  sieve = std::make_unique<Sieve>(tables, rs, gpusieve_stage_key(rs));
  return *sieve;
}

namespace {

// gtest's ASSERT macros need a void function, so a failed copy is only recorded and the vector is
// returned all the same.
std::vector<uint32_t> read_words(const void* dev, size_t words) {
  std::vector<uint32_t> v(words);
  EXPECT_EQ(device::memcpy_to_host(v.data(), dev, 4 * words), device::SUCCESS);
  return v;
}

// The sum needs 64 bits. For p = 257, 2^32 = 257 * 16711935 + 1, so the result is 16711936.
uint32_t ceil_recip(uint32_t p) { return static_cast<uint32_t>(((uint64_t{1} << 32) + p - 1) / p); }
/// floor(2^32/p - 1/2) = floor((2^33 - p) / (2p)), exactly.
uint32_t floor_recip(uint32_t p) { return static_cast<uint32_t>(((uint64_t{1} << 33) - p) / (2 * uint64_t{p})); }

}  // namespace

// Walks the rows in storage order, with `pos` as the byte offset in pinfo and `index` as the prime
// index. The offsets are computed from the row count alone and then compared with rowinfo, so a
// wrong rowinfo entry is reported but does not lead the walk astray.
std::vector<RowPrime> decode_rows(const SieveRun& run, uint32_t* pinfo_bytes) {
  const RunState& rs = run.rs;
  const uint32_t n = static_cast<uint32_t>(rs.settings.gpu_sieve_primes);
  const unsigned rows = (n - 54) / 256;
  // Four arrays of 4224 words, one entry per row, come first; two words for each prime follow.
  const std::vector<uint32_t> rowinfo = read_words(run.tables.rowinfo(), 16896 + 2 * size_t{n});
  // Expected layout, from the row sizes: A 2 KB, B and every group's first row 3 KB, packed 1 KB.
  const unsigned gc = rows > 26 ? std::min(rows, 48u) - 26 : 0;
  // With 322 rows the groups C, D and E get 22, 269 and 5 rows, after the 26 of A and B.
  const unsigned gd = rows > 48 ? std::min(rows, 317u) - 48 : 0;
  const unsigned ge = rows > 317 ? rows - 317 : 0;
  // The first 1024 bytes belong to the small primes. For 322 rows the end comes to 1024 + 25 *
  // 2048 + 4 * 3072 + 293 * 1024 = 364544.
  uint32_t end = 1024;
  for (unsigned r = 0; r < rows; ++r) {
    const bool full = r == 25 || r == 26 || r == 48 || r == 317;
    end += r < 25 ? 2048 : full ? 3072 : 1024;
  }
  if (pinfo_bytes) *pinfo_bytes = end;
  const std::vector<uint32_t> pinfo = read_words(run.tables.pinfo(), end / 4);
  auto word = [&](uint32_t byte) { return pinfo[byte / 4]; };

  std::vector<RowPrime> out;
  uint32_t pos = 1024, index = 54;
  int failures = 0;
  // A row's four entries are its byte offset, the index of its first prime, the index distance
  // between neighbouring primes and a mask.
  auto expect_row = [&](unsigned r, uint32_t first, uint32_t stride, uint32_t mask) {
    if (rowinfo[r] == pos && rowinfo[4224 + r] == first && rowinfo[2 * 4224 + r] == stride &&
        rowinfo[3 * 4224 + r] == mask)
      return;
    if (failures++ < 5)
      ADD_FAILURE() << "rowinfo of row " << r << ": " << rowinfo[r] << " " << rowinfo[4224 + r] << " "
                    << rowinfo[2 * 4224 + r] << " " << std::hex << rowinfo[3 * 4224 + r] << std::dec
                    << ", want " << pos << " " << first << " " << stride << " " << std::hex << mask;
  };

  for (unsigned r = 0; r < rows && r < 26; ++r) {  // groups A and B
    const bool a = r < 25;
    expect_row(r, index, 1, a ? 0xffff0000u : 0);
    for (unsigned t = 0; t < 256; ++t) {
      // In group A one word holds p above and bit_to_clear below, 16 bits each. That ends with A:
      // there are 6542 primes below 2^16, and row 25 covers the indices 6454..6709, so B needs a
      // separate word for p.
      const uint32_t w0 = word(pos + 4 * t), rc = word(pos + 1024 + 4 * t);
      const uint32_t p = a ? w0 >> 16 : word(pos + 2048 + 4 * t);
      out.push_back(RowPrime{index + t, r, a ? 'A' : 'B', p, rc, a ? (w0 & 0xffff) : w0});
    }
    pos += a ? 2048 : 3072;
    index += 256;
  }
  struct Group {
    char name;
    unsigned first_row, g, anchor_step, low_bits, dp_shift, dr_shift;
    bool floor;
  };
  // The fields of a packed word fill its 32 bits: bit_to_clear lowest, then seven bits of half the
  // distance to the anchor prime, then the reciprocal's difference in the remaining 7, 5 or 1
  // bits.
  const Group groups[] = {{'C', 26, gc, 3, 18, 18, 25, false},
                          {'D', 48, gd, 4, 20, 20, 27, true},
                          {'E', 317, ge, 4, 24, 24, 31, true}};
  for (const Group& gr : groups) {
    if (gr.g == 0) continue;
    const uint32_t h = index;
    const uint32_t low = (1u << gr.low_bits) - 1;
    std::vector<uint32_t> anchor_p(256), anchor_r(256);
    for (unsigned j = 0; j < gr.g; ++j) {
      const unsigned r = gr.first_row + j;
      expect_row(r, h + j, gr.g, j == 0 ? 0 : ~low);
      for (unsigned t = 0; t < 256; ++t) {
        // Consecutive primes run down a column, not along a row. In a group C of 22 rows, which
        // starts at index 6710, column 2 of row 3 is prime 6710 + 2 * 22 + 3 = 6757.
        RowPrime rp{h + t * gr.g + j, r, gr.name, 0, 0, 0};
        const uint32_t w = word(pos + 4 * t);
        if (j == 0) {
          rp.bit_to_clear = w;
          rp.recip = word(pos + 1024 + 4 * t);
          rp.p = word(pos + 2048 + 4 * t);
        } else {
          rp.bit_to_clear = w & low;
          // Odd primes differ by even amounts, so half the difference is stored: a field of 3
          // means anchor + 6. The reciprocal falls as p grows and is therefore subtracted.
          rp.p = anchor_p[t] + 2 * ((w >> gr.dp_shift) & 0x7f);
          rp.recip = anchor_r[t] - (w >> gr.dr_shift);
        }
        // This must follow the decoding: in group C row 3 is still read against row 0 and only
        // then becomes the anchor for rows 4 to 6.
        if (j % gr.anchor_step == 0) {
          anchor_p[t] = rp.p;
          anchor_r[t] = rp.recip;
        }
        out.push_back(rp);
      }
      pos += j == 0 ? 3072 : 1024;
    }
    index += 256 * gr.g;
  }
  EXPECT_EQ(pos, end);
  // Also catches a prime count that is not 54 plus a multiple of 256, which the division for
  // `rows` would round down.
  EXPECT_EQ(index, n);
  // Reciprocal kinds per group, checked here once for every caller.
  int bad = 0;
  for (const RowPrime& rp : out) {
    const uint32_t want = rp.group <= 'C' ? ceil_recip(rp.p) : floor_recip(rp.p);
    if (rp.recip != want && bad++ < 5)
      ADD_FAILURE() << "reciprocal of " << rp.p << " (row " << rp.row << "): " << rp.recip << ", want " << want;
  }
  return out;
}

uint32_t small_bit_to_clear(const SieveRun& run, unsigned i) {
  uint8_t b[2];
  EXPECT_EQ(device::memcpy_to_host(b, run.tables.pinfo() + 2 * i, 2), device::SUCCESS);
  // The two bytes are stored low byte first.
  return b[0] | (uint32_t{b[1]} << 8);
}

void pair_of(const SieveRun& run, uint32_t i, uint32_t* p, uint32_t* step_inverse) {
  int32_t w[2];
  EXPECT_EQ(device::memcpy_to_host(w, run.tables.rowinfo() + 16896 + 2 * i, 8), device::SUCCESS);
  *p = static_cast<uint32_t>(w[0]);
  *step_inverse = static_cast<uint32_t>(w[1]);
}

namespace {

/// q0 and s as big integers.
void form_values(const Form& f, mpz_t q0, mpz_t s) {
  // The caller must have initialised q0 and s. s is the growth of q when k rises by 4620: 4620 *
  // 2^e for k * 2^e + 1, and 9240 * (2^e - 1) for 2k(2^e - 1) + 1.
  mpz_t m;
  mpz_init(m);
  mpz_ui_pow_ui(m, 2, f.exponent);  // 2^e
  // mpz_import takes all 64 bits of k, also where unsigned long, the type of GMP's _ui calls, has
  // only 32.
  mpz_import(q0, 1, 1, sizeof f.k_start, 0, 0, &f.k_start);
  if (f.fermat) {
    mpz_mul(q0, q0, m);
    mpz_mul_ui(s, m, 4620);
  } else {
    mpz_sub_ui(m, m, 1);  // 2^e - 1
    mpz_mul(q0, q0, m);
    mpz_mul_ui(q0, q0, 2);
    mpz_mul_ui(s, m, 9240);
  }
  mpz_add_ui(q0, q0, 1);
  mpz_clear(m);
}

}  // namespace

void residues(const Form& f, const std::vector<uint32_t>& primes, std::vector<uint32_t>* s_mod,
              std::vector<uint32_t>* q0_mod) {
  mpz_t q0, s;
  mpz_inits(q0, s, nullptr);
  form_values(f, q0, s);
  s_mod->resize(primes.size());
  q0_mod->resize(primes.size());
  for (size_t i = 0; i < primes.size(); ++i) {
    (*s_mod)[i] = static_cast<uint32_t>(mpz_fdiv_ui(s, primes[i]));
    (*q0_mod)[i] = static_cast<uint32_t>(mpz_fdiv_ui(q0, primes[i]));
  }
  mpz_clears(q0, s, nullptr);
}

uint32_t pow_mod(uint32_t x, uint32_t e, uint32_t m) {
  // Both factors stay below m < 2^32, so the products fit 64 bits. For 8^11 mod 13, r goes 8, 5,
  // 5, 5, which is the inverse of 8.
  uint64_t r = 1 % m, b = x % m;
  for (; e; e >>= 1, b = b * b % m)
    if (e & 1) r = r * b % m;
  return static_cast<uint32_t>(r);
}

uint32_t first_index(uint32_t s_mod, uint32_t q0_mod, uint32_t p) {
  const uint64_t s_inv = pow_mod(s_mod, p - 2, p);  // p prime, s_mod != 0
  // The outer % p turns p - 0 into 0 when p divides q(0). With p = 13, s_mod = 8 and q0_mod = 12
  // the result is 1 * 5 = 5, and 12 + 5 * 8 = 52 is a multiple of 13.
  return static_cast<uint32_t>((p - q0_mod) % p * s_inv % p);
}

bool divides(const Form& f, uint32_t p, uint64_t i) {
  mpz_t q0, s;
  mpz_inits(q0, s, nullptr);
  form_values(f, q0, s);
  mpz_t ii;
  mpz_init(ii);
  mpz_import(ii, 1, 1, sizeof i, 0, 0, &i);
  mpz_addmul(q0, s, ii);  // q(i) = q0 + i*s
  const bool d = mpz_divisible_ui_p(q0, p) != 0;
  mpz_clears(q0, s, ii, nullptr);
  return d;
}

bool survives(const Form& f, const std::vector<uint32_t>& sieve_primes, uint64_t i) {
  mpz_t q0, s, ii;
  mpz_inits(q0, s, ii, nullptr);
  form_values(f, q0, s);
  mpz_import(ii, 1, 1, sizeof i, 0, 0, &i);
  mpz_addmul(q0, s, ii);
  bool alive = true;
  // Once a divisor is found, && skips the remaining divisions; an empty list leaves the candidate
  // alive.
  for (uint32_t p : sieve_primes) alive = alive && mpz_fdiv_ui(q0, p) != 0;
  mpz_clears(q0, s, ii, nullptr);
  return alive;
}

std::vector<uint32_t> reference_block(const std::vector<uint32_t>& sieve_primes,
                                      const std::vector<uint32_t>& first, uint64_t b) {
  std::vector<uint32_t> w(2048, 0xffffffffu);
  const uint64_t f = 65536 * b;
  for (size_t j = 0; j < sieve_primes.size(); ++j) {
    const uint32_t p = sieve_primes[j];
    // x starts at the first hit at or after the block's start; adding p keeps the unsigned
    // difference from wrapping. For p = 13, first = 5 and b = 1, 65536 % 13 is 3, so x = 2, and
    // 65538 % 13 is 5 again. A large prime may start past 65535 and clears nothing in this block.
    for (uint64_t x = (first[j] + p - f % p) % p; x < 65536; x += p) w[x / 32] &= ~(1u << (x % 32));
  }
  return w;
}

std::vector<uint32_t> read_bits(const SieveRun& run, size_t words) { return read_words(run.tables.bits(), words); }

}  // namespace sieve_test
