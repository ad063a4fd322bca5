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
using Block = DeepSieve::Block;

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

}  // namespace

/// Takes a block from the pool (from the allocator when it has none) as the bucket's newest.
void DeepSieve::Group::grow(unsigned bucket) {
  if (spare == nullptr) {
    constexpr size_t CHUNK = 64;  // blocks taken from the allocator at a time (256 KB)
    chunks.emplace_back(new Block[CHUNK]);
    Block* c = chunks.back().get();
    for (size_t k = 0; k < CHUNK; ++k) c[k].next = k + 1 < CHUNK ? &c[k + 1] : nullptr;
    spare = c;
  }
  Block* nb = spare;
  spare = nb->next;
  nb->next = ring[bucket];
  nb->n = 0;
  ring[bucket] = nb;
}

ZARN_INLINE void DeepSieve::Group::push(unsigned bucket, Entry e) {
  Block* h = ring[bucket];
  if (h == nullptr || h->n == Block::ENTRIES) {
    grow(bucket);
    h = ring[bucket];
  }
  h->e[h->n++] = e;
}

namespace {

/// bit_to_clear = -(s^-1 + k * CLASSES^-1) mod p: the first index whose candidate p divides.
/// Primes whose first hit is beyond the class's indices wait nowhere.
struct ClassFirstHits {
  void operator()(device::HostBlock& blk, Group* groups, const uint32_t* primes, const uint32_t* inv,
                  uint64_t k_start, unsigned shift, uint64_t indices) const {
    Group& g = groups[blk.block_idx()];
    const ClassInverses& ci = class_inverses();
    const uint32_t mask = (1u << shift) - 1;
    for (uint32_t i = g.lo; i < g.hi; ++i) {
      if (inv[i] == 0) continue;  // p divides the step, so it divides no candidate
      const uint32_t p = primes[i];
      const uint64_t t = (inv[i] + k_start % p * ci.w(p)) % p;
      const uint32_t first = t == 0 ? 0 : static_cast<uint32_t>(p - t);
      if (first < indices) g.push(first >> shift, Entry{p, first & mask});
    }
  }
};

/// The hits of one group in the segment whose first span is `span0` of the class, marked in
/// the group's own bits (set = hit; those of the segment before zeroed first), span after span:
/// every prime goes on to the bucket of its next hit unless that is beyond `indices`, and each
/// span's blocks go back to the pool once its hits are marked, for the moves that follow.
struct MarkHits {
  void operator()(device::HostBlock& blk, Group* groups, unsigned spans, unsigned shift, uint64_t span0,
                  uint64_t indices, unsigned ring_size) const {
    Group& g = groups[blk.block_idx()];
    std::fill(g.marks.begin(), g.marks.begin() + g.marked, 0u);
    g.marked = 0;
    const uint32_t span = 1u << shift;
    for (unsigned j = 0; j < spans; ++j) {
      const uint64_t base = (span0 + j) << shift;
      if (base >= indices) break;
      const uint64_t left = indices - base;  // indices of the class from this span on
      const unsigned now = static_cast<unsigned>((span0 + j) % ring_size);
      uint32_t* marks = g.marks.data() + (j << (shift - 5));
      for (const Block* b = g.ring[now]; b; b = b->next) {
        for (uint32_t n = 0; n < b->n; ++n) {
          const Entry e = b->e[n];
          uint64_t x = e.off;
          for (; x < span; x += e.p) marks[x >> 5] |= 1u << (x & 31);
          if (x < left)
            g.push(static_cast<unsigned>((now + (x >> shift)) % ring_size),
                   Entry{e.p, static_cast<uint32_t>(x & (span - 1))});
        }
      }
      g.empty(now);
      g.marked = (j + 1) << (shift - 5);
    }
  }
};

/// Clears the marked hits of every group from `words` words of the bit array (a share of them
/// per block).
struct ClearMarked {
  void operator()(device::HostBlock& blk, const Group* groups, unsigned count, uint32_t* bits, uint32_t words) const {
    const unsigned b = blk.block_idx(), blocks = blk.grid_dim();
    const uint32_t lo = static_cast<uint32_t>(uint64_t{words} * b / blocks);
    const uint32_t hi = static_cast<uint32_t>(uint64_t{words} * (b + 1) / blocks);
    constexpr uint32_t PIECE = 2048;  // words of each group at a time, the bits' piece staying in L1
    for (uint32_t a = lo; a < hi; a += PIECE) {
      const uint32_t e = std::min(hi, a + PIECE);
      for (unsigned g = 0; g < count; ++g) {
        const uint32_t* m = groups[g].marks.data();
        for (uint32_t w = a; w < e; ++w) bits[w] &= ~m[w];
      }
    }
  }
};

}  // namespace

void DeepSieve::Group::empty(unsigned bucket) {
  Block* b = ring[bucket];
  while (b != nullptr) {
    Block* next = b->next;
    b->next = spare;
    spare = b;
    b = next;
  }
  ring[bucket] = nullptr;
}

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
    // Prime j (ascending) goes to group j mod parts: the small primes, which hit the most,
    // spread evenly over the workers.
    groups_.resize(parts);
    for (unsigned b = 0, lo = 0; b < parts; ++b) {
      groups_[b].lo = lo;
      lo += static_cast<uint32_t>((n + parts - 1 - b) / parts);
      groups_[b].hi = lo;
    }
    p_.resize(n);
    size_t j = 0;
    p_top_ = 0;
    for (auto& v : pieces) {
      for (const uint32_t p : v) {
        p_[groups_[j % parts].lo + j / parts] = p;
        ++j;
      }
      std::vector<uint32_t>().swap(v);
    }
    for (const uint32_t p : p_) p_top_ = std::max(p_top_, p);
  }
  inv_.assign(p_.size(), 0);
  groups_.resize(parts);
  if (p_.empty())
    for (Group& g : groups_) g.lo = g.hi = 0;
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

void DeepSieve::start_class(uint64_t k_start, uint32_t segment_bits, uint64_t k_last) {
  class_ = false;
  pending_ = !p_.empty() && stage_ && k_last >= k_start;
  k_start_ = k_start;
  indices_ = k_last >= k_start ? (k_last - k_start) / CLASSES + 1 : 0;
  segment_bits_ = segment_bits;
  current_ = 0;
  moved_ = false;
}

/// The set-up of a class, at its first segment: a class without k costs nothing.
void DeepSieve::fill_buckets() {
  pending_ = false;
  // Spans of at most 2^21 bits (256 KB), a power of two dividing the segment: the hits of a
  // span stay in the worker's level-2 cache.
  shift_ = 5;
  while (shift_ < 21 && segment_bits_ % (2u << shift_) == 0) ++shift_;
  spans_ = segment_bits_ >> shift_;
  // A move goes at most 1 + ceil(p / span) spans on: with this many buckets it never wraps
  // round onto a bucket that still holds primes (a segment's spans more to spare).
  const unsigned ring = static_cast<unsigned>(((uint64_t{p_top_} + (1u << shift_) - 1) >> shift_) + 2 + spans_);
  for (Group& g : groups_) {
    for (unsigned b = 0; b < g.ring.size(); ++b) g.empty(b);
    g.ring.resize(ring, nullptr);
    if (g.marks.size() != segment_bits_ / 32) {
      g.marks.assign(segment_bits_ / 32, 0);
      g.marked = 0;
    }
  }
  ring_size_ = ring;
  device::launch<ClassFirstHits>(device::Grid{static_cast<unsigned>(groups_.size()), THREADS, 0}, groups_.data(),
                                 p_.data(), inv_.data(), k_start_, shift_, indices_);
  check_kernel("ClassFirstHits");
  class_ = true;
}

void DeepSieve::segment(uint32_t* bitarray, uint32_t bits, uint64_t index) {
  if (pending_) fill_buckets();
  if (!class_) return;
  while (current_ < index) advance();
  const uint64_t span0 = current_ * spans_;
  if ((span0 << shift_) >= indices_) return;  // beyond the class: no prime waits there
  const uint32_t limit = bitarray ? std::min(bits, segment_bits_) : 0u;
  const unsigned n = static_cast<unsigned>(groups_.size());
  if (!moved_) {
    // Every hit of the segment is marked, also beyond `bits`: a second call clears them again.
    device::launch<MarkHits>(device::Grid{n, THREADS, 0}, groups_.data(), spans_, shift_, span0, indices_, ring_size_);
    check_kernel("MarkHits");
    moved_ = true;
  }
  if (limit == 0) return;
  // four blocks a worker: a worker slowed down by other work holds the others up less
  device::launch<ClearMarked>(device::Grid{4 * n, THREADS, 0}, groups_.data(), n, bitarray, (limit + 31) / 32);
  check_kernel("ClearMarked");
}

void DeepSieve::advance() {
  if (pending_) fill_buckets();
  if (!class_) return;
  if (!moved_) segment(nullptr, 0, current_);  // a segment not sieved: its hits move on all the same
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
