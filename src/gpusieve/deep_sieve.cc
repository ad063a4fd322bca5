// The deep sieve (see deep_sieve.h). Built only with the host backend.
#include "gpusieve/deep_sieve.h"

#include "device/hd.h"

#if !ZARN_GPU_KERNELS

#include <algorithm>
#include <cstring>
#include <vector>

#include "device/block.h"
#include "device/check.h"
#include "device/device.h"
#include "device/launch.h"
#include "gpusieve/setup_kernels.h"
#include "gpusieve/sieve_impl.h"
#include "gpusieve/sieve_layout.h"

namespace gpusieve {
namespace {

using Entry = DeepSieve::Entry;
using Group = DeepSieve::Group;

/// a^-1 mod p for a in 1 .. p - 1, p an odd prime below 2^32.
uint32_t inverse_mod64(uint32_t a, uint32_t p) {
  int64_t u = p, v = a, x0 = 0, x1 = 1;
  while (v != 0) {
    const int64_t q = u / v, r = u - q * v;
    u = v;
    v = r;
    const int64_t x = x0 - q * x1;
    x0 = x1;
    x1 = x;
  }
  return static_cast<uint32_t>(x0 < 0 ? x0 + p : x0);
}

/// The inverses of the units modulo CLASSES: w = CLASSES^-1 mod p follows from p mod CLASSES
/// alone, w = (1 + p * t) / CLASSES with t = -p^-1 mod CLASSES.
struct ClassInverses {
  uint32_t neg_inv[CLASSES];
  ClassInverses() {
    for (uint32_t r = 0; r < CLASSES; ++r) {
      neg_inv[r] = 0;
      for (uint32_t t = 1; t < CLASSES && r > 0; ++t)
        if (static_cast<uint64_t>(r) * t % CLASSES == CLASSES - 1) {
          neg_inv[r] = t;
          break;
        }
    }
  }
  uint32_t w(uint32_t p) const {
    return static_cast<uint32_t>((1 + static_cast<uint64_t>(p) * neg_inv[p % CLASSES]) / CLASSES);
  }
};
const ClassInverses& class_inverses() {
  static const ClassInverses inv;
  return inv;
}

/// The primes in lo .. hi (odd lo), by a sieve of Eratosthenes over the odd numbers in pieces.
void primes_in(uint64_t lo, uint64_t hi, const std::vector<uint32_t>& base, std::vector<uint32_t>* out) {
  constexpr uint64_t PIECE = uint64_t{1} << 18;  // odd numbers per piece
  std::vector<uint8_t> flags(PIECE);
  for (uint64_t a = lo; a <= hi; a += 2 * PIECE) {
    const uint64_t n = std::min<uint64_t>(PIECE, (hi - a) / 2 + 1);  // flag j: a + 2j
    std::memset(flags.data(), 1, n);
    for (const uint32_t q : base) {
      const uint64_t q2 = uint64_t{q} * q;
      if (q2 > a + 2 * (n - 1)) break;
      uint64_t m = q2 >= a ? q2 : (a + q - 1) / q * q;
      if (m % 2 == 0) m += q;
      for (uint64_t j = (m - a) / 2; j < n; j += q) flags[j] = 0;
    }
    for (uint64_t j = 0; j < n; ++j)
      if (flags[j]) out->push_back(static_cast<uint32_t>(a + 2 * j));
  }
}

struct ListPrimes {
  void operator()(device::HostBlock& blk, uint64_t lo, uint64_t hi, unsigned parts,
                  const std::vector<uint32_t>* base, std::vector<uint32_t>* out) const {
    const unsigned b = blk.block_idx();
    const uint64_t odd = (hi - lo) / 2 + 1;
    const uint64_t a = lo + 2 * (odd * b / parts), e = lo + 2 * (odd * (b + 1) / parts);
    if (e > a) primes_in(a, e - 2, *base, &out[b]);
  }
};

struct StageInverses {
  void operator()(device::HostBlock& blk, const Group* groups, const uint32_t* primes, uint32_t* inv,
                  Form form, uint32_t exponent) const {
    const Group& g = groups[blk.block_idx()];
    for (uint32_t i = g.lo; i < g.hi; ++i) {
      const uint32_t p = primes[i];
      const uint64_t e = pow2_mod(static_cast<int>(exponent), p);
      const uint64_t s = form == Form::FERMAT ? CLASSES * e % p : 2 * CLASSES * ((e + p - 1) % p) % p;
      // s = 0 (mod p) only for p = 2^31 - 1 and MM31: q = 1 (mod p) for every k; 0 marks it
      inv[i] = s == 0 ? 0 : inverse_mod64(static_cast<uint32_t>(s), p);
    }
  }
};

/// bit_to_clear = -(s^-1 + k * CLASSES^-1) mod p: the first index whose candidate p divides.
struct ClassFirstHits {
  void operator()(device::HostBlock& blk, Group* groups, const uint32_t* primes, const uint32_t* inv,
                  uint64_t k_start, uint32_t segment_bits) const {
    Group& g = groups[blk.block_idx()];
    const ClassInverses& ci = class_inverses();
    for (auto& bucket : g.ring) bucket.clear();
    for (uint32_t i = g.lo; i < g.hi; ++i) {
      if (inv[i] == 0) continue;  // p divides the step, so it divides no candidate
      const uint32_t p = primes[i];
      const uint64_t t = (inv[i] + k_start % p * ci.w(p)) % p;
      const uint32_t first = t == 0 ? 0 : static_cast<uint32_t>(p - t);
      g.ring[first / segment_bits].push_back(Entry{i, first % segment_bits});
    }
  }
};

ZARN_INLINE void clear_bit_atomic(uint32_t* w, uint32_t x) {
  __atomic_fetch_and(w + (x >> 5), ~(1u << (x & 31)), __ATOMIC_RELAXED);
}

struct SegmentHits {
  void operator()(device::HostBlock& blk, Group* groups, const uint32_t* primes, uint32_t* bits, uint32_t limit,
                  bool move, uint32_t len, unsigned now, unsigned ring_size) const {
    Group& g = groups[blk.block_idx()];
    for (const Entry& e : g.ring[now]) {
      const uint32_t p = primes[e.i];
      uint64_t x = e.off;
      for (; x < limit; x += p) clear_bit_atomic(bits, static_cast<uint32_t>(x));
      if (x < len) x += (len - x + p - 1) / p * p;  // the hits the segment does not sieve
      if (move) g.ring[(now + x / len) % ring_size].push_back(Entry{e.i, static_cast<uint32_t>(x % len)});
    }
  }
};

}  // namespace

void DeepSieve::list_primes(uint32_t after, uint64_t bound) {
  if (bound > (uint64_t{1} << 32)) bound = uint64_t{1} << 32;
  if (after == after_ && bound == bound_) return;
  after_ = after;
  bound_ = bound;
  stage_ = class_ = pending_ = false;
  p_.clear();
  p_.shrink_to_fit();
  inv_.clear();
  inv_.shrink_to_fit();
  groups_.clear();
  if (bound <= after) return;
  std::vector<uint32_t> base;
  for (uint32_t n = 3; n <= 65537; n += 2) {
    bool prime = true;
    for (uint32_t d = 3; d * d <= n && prime; d += 2) prime = n % d != 0;
    if (prime) base.push_back(n);
  }
  const uint64_t lo = after % 2 == 0 ? after + 1 : after + 2;
  const unsigned parts = device_workers();
  if (lo <= bound) {
    std::vector<std::vector<uint32_t>> pieces(parts);
    device::launch<ListPrimes>(device::Grid{parts, THREADS, 0}, lo, bound, parts, &base, pieces.data());
    check_kernel("ListPrimes");
    size_t n = 0;
    for (const auto& v : pieces) n += v.size();
    p_.reserve(n);
    for (const auto& v : pieces) p_.insert(p_.end(), v.begin(), v.end());
  }
  inv_.assign(p_.size(), 0);
  groups_.resize(parts);
  for (unsigned b = 0; b < parts; ++b) {
    groups_[b].lo = static_cast<uint32_t>(p_.size() * b / parts);
    groups_[b].hi = static_cast<uint32_t>(p_.size() * (b + 1) / parts);
  }
}

void DeepSieve::start_stage(Form form, uint32_t exponent) {
  if (p_.empty() || (stage_ && form == stage_form_ && exponent == stage_exponent_)) return;
  class_ = pending_ = false;
  stage_form_ = form;
  stage_exponent_ = exponent;
  device::launch<StageInverses>(device::Grid{static_cast<unsigned>(groups_.size()), THREADS, 0}, groups_.data(),
                                p_.data(), inv_.data(), form, exponent);
  check_kernel("StageInverses");
  stage_ = true;
}

void DeepSieve::start_class(uint64_t k_start, uint32_t segment_bits) {
  class_ = false;
  pending_ = !p_.empty() && stage_;
  k_start_ = k_start;
  segment_bits_ = segment_bits;
  current_ = 0;
  moved_ = false;
}

/// The set-up of a class, at its first segment: a class without k costs nothing.
void DeepSieve::fill_buckets() {
  pending_ = false;
  ring_size_ = static_cast<unsigned>((p_.back() + uint64_t{segment_bits_} - 1) / segment_bits_ + 2);
  for (Group& g : groups_) g.ring.resize(ring_size_);
  device::launch<ClassFirstHits>(device::Grid{static_cast<unsigned>(groups_.size()), THREADS, 0}, groups_.data(),
                                 p_.data(), inv_.data(), k_start_, segment_bits_);
  check_kernel("ClassFirstHits");
  class_ = true;
}

void DeepSieve::segment(uint32_t* bitarray, uint32_t bits, uint64_t index) {
  if (pending_) fill_buckets();
  if (!class_) return;
  while (current_ < index) advance();
  device::launch<SegmentHits>(device::Grid{static_cast<unsigned>(groups_.size()), THREADS, 0}, groups_.data(),
                              p_.data(), bitarray, bitarray ? std::min(bits, segment_bits_) : 0u, !moved_,
                              segment_bits_, static_cast<unsigned>(current_ % ring_size_), ring_size_);
  check_kernel("SegmentHits");
  moved_ = true;
}

void DeepSieve::advance() {
  if (pending_) fill_buckets();
  if (!class_) return;
  if (!moved_) segment(nullptr, 0, current_);  // a segment not sieved: its hits move on all the same
  // The bucket's room goes too: kept, every bucket would hold the room of the fullest one
  // (the next segment's, which gets every prime below the segment size), several times the
  // primes' own memory.
  for (Group& g : groups_) std::vector<Entry>().swap(g.ring[current_ % ring_size_]);
  ++current_;
  moved_ = false;
}

void DeepSieve::release() {
  list_primes(0, 0);
  after_ = 0;
  bound_ = 0;
}

}  // namespace gpusieve

#endif  // !ZARN_GPU_KERNELS
