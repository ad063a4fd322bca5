#include "bignum/bignum.h"

#include <cmath>
#include <cstring>

#include "device/hd.h"

namespace {

/// Working copies inside the operations: the count and up to 63 digits, room for the product
/// of two full bignums.
constexpr int WORK_WORDS = 64;
using work_num = uint32_t[WORK_WORDS];

constexpr double TWO_32 = 4294967296.0;

/// The digit count of x without leading zero digits.
int digits(const uint32_t* x) {
  int n = static_cast<int>(x[0]);
  while (n > 0 && x[n] == 0) --n;
  return n;
}

/// y = x normalised; y must not overlap x unless it is x.
void copy_normalised(const uint32_t* x, uint32_t* y) {
  const int n = digits(x);
  if (y != x) std::memmove(y + 1, x + 1, sizeof(uint32_t) * static_cast<size_t>(n));
  y[0] = static_cast<uint32_t>(n);
}

/// Compares normalised magnitudes: -1, 0 or 1.
int compare(const uint32_t* x, const uint32_t* y) {
  const int nx = digits(x), ny = digits(y);
  if (nx != ny) return nx < ny ? -1 : 1;
  for (int i = nx; i >= 1; --i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

/// out = a * b, schoolbook; out must not be a or b and must hold n_a + n_b digits.
void mul_noalias(const uint32_t* a, const uint32_t* b, uint32_t* out) {
  const int na = digits(a), nb = digits(b);
  for (int i = 1; i <= na + nb; ++i) out[i] = 0;
  for (int i = 1; i <= nb; ++i) {
    uint64_t carry = 0;
    for (int j = 1; j <= na; ++j) {
      const uint64_t s = static_cast<uint64_t>(a[j]) * b[i] + out[i + j - 1] + carry;
      out[i + j - 1] = static_cast<uint32_t>(s);
      carry = s >> 32;
    }
    out[i + na] = static_cast<uint32_t>(carry);
  }
  out[0] = static_cast<uint32_t>(na + nb);
}

/// out = q - p for q >= p with the count of q; out may be p or q (digit i is read before it is
/// written).
void sub_digits(const uint32_t* p, const uint32_t* q, uint32_t* out) {
  const int np = digits(p), nq = digits(q);
  uint32_t borrow = 0;
  for (int i = 1; i <= nq; ++i) {
    const uint64_t sub = static_cast<uint64_t>(i <= np ? p[i] : 0) + borrow;
    const uint32_t qi = q[i];
    out[i] = static_cast<uint32_t>(qi - sub);
    borrow = sub > qi ? 1 : 0;
  }
  out[0] = static_cast<uint32_t>(nq);
}

}  // namespace

void bignum_normalise(uint32_t* x) { x[0] = static_cast<uint32_t>(digits(x)); }

void bignum_set_word(uint32_t* x, uint32_t v) {
  x[1] = v;
  x[0] = v != 0 ? 1 : 0;
}

void bignum_from_words_msb_first(uint32_t* x, const uint32_t w[6]) {
  for (int i = 0; i < 6; ++i) x[i + 1] = w[5 - i];
  x[0] = 6;
  bignum_normalise(x);
}

uint32_t bignum_mod_small(const uint32_t* x, uint32_t d) {
  uint64_t r = 0;
  for (int i = digits(x); i >= 1; --i) r = ((r << 32) | x[i]) % d;
  return static_cast<uint32_t>(r);
}

int bignum_le(const uint32_t* x, const uint32_t* y) { return compare(x, y) <= 0 ? 1 : 0; }

int bignum_eq(const uint32_t* x, const uint32_t* y) { return compare(x, y) == 0 ? 1 : 0; }

void bignum_copy(const uint32_t* x, uint32_t* y) { copy_normalised(x, y); }

void bignum_mul(const uint32_t* a, const uint32_t* b, uint32_t* out) {
  work_num wa, wb, wo;
  copy_normalised(a, wa);
  copy_normalised(b, wb);
  ZARN_ASSERT(wa[0] + wb[0] <= static_cast<uint32_t>(BIGNUM_MAX_DIGITS));
  mul_noalias(wa, wb, wo);
  std::memcpy(out, wo, sizeof(uint32_t) * (wo[0] + 1));
}

void bignum_square(const uint32_t* x, uint32_t* out) { bignum_mul(x, x, out); }

void bignum_sub(const uint32_t* p, const uint32_t* q, uint32_t* out) { sub_digits(p, q, out); }

void bignum_reduce(const uint32_t* x, const uint32_t* m, uint32_t* out) {
  work_num r, mm, qh, prod;
  copy_normalised(x, r);
  copy_normalised(m, mm);
  const int nm = static_cast<int>(mm[0]);
  ZARN_ASSERT(nm > 0);
  // Top two digits of the divisor, for the quotient estimate.
  const double o = mm[nm] * TWO_32 + (nm > 1 ? mm[nm - 1] : 0);
  for (;;) {
    copy_normalised(r, r);
    const int nr = static_cast<int>(r[0]);
    if (nr < nm || (nr == nm && compare(r, mm) < 0)) break;
    const double t = r[nr] * TWO_32 + (nr > 1 ? r[nr - 1] : 0);
    // Estimate: one non-zero top digit, at the position of the quotient's leading digit.
    int nq;
    uint32_t top;
    if (t >= o || nr == nm) {
      nq = nr - nm + 1;
      top = static_cast<uint32_t>(static_cast<uint64_t>(std::floor(t / o)));
    } else {
      nq = nr - nm;
      top = static_cast<uint32_t>(static_cast<uint64_t>(std::floor(t * TWO_32 / o)));
    }
    if (top == 0) top = 1;
    for (int i = 1; i < nq; ++i) qh[i] = 0;
    qh[nq] = top;
    qh[0] = static_cast<uint32_t>(nq);
    mul_noalias(qh, mm, prod);
    while (compare(prod, r) > 0) {  // estimate too big: step it down
      if (qh[nq] == 1) {
        ZARN_ASSERT(nq > 1);
        qh[nq] = 0;
        --nq;
        qh[nq] = 0xFFFFFFFFu;
        qh[0] = static_cast<uint32_t>(nq);
      } else {
        --qh[nq];
      }
      mul_noalias(qh, mm, prod);
    }
    sub_digits(prod, r, r);
  }
  std::memcpy(out, r, sizeof(uint32_t) * (r[0] + 1));
}

void int192_to_decimal(const uint32_t words_msb_first[6], char* out) {
  uint32_t w[6];
  std::memcpy(w, words_msb_first, sizeof(w));
  char digit[58];
  int n = 0;
  bool nonzero = false;
  for (int i = 0; i < 6; ++i) nonzero |= w[i] != 0;
  while (nonzero && n < 58) {
    uint64_t rem = 0;
    nonzero = false;
    for (int i = 0; i < 6; ++i) {
      const uint64_t cur = (rem << 32) | w[i];
      w[i] = static_cast<uint32_t>(cur / 10);
      rem = cur % 10;
      nonzero |= w[i] != 0;
    }
    digit[n++] = static_cast<char>('0' + rem);
  }
  if (n == 0) digit[n++] = '0';
  for (int i = 0; i < n; ++i) out[i] = digit[n - 1 - i];
  out[n] = '\0';
}
