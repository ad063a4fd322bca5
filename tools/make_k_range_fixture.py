#!/usr/bin/env python3
"""Oracle values for the k bounds of the candidate forms (tests/run/k_range_fixture.inc).

Double Mersenne MM_p: q = 2*k*(2^p - 1) + 1.  Fermat form with exponent n: q = k*2^n + 1.

The values come from the mathematical definitions, with Python's exact integers:
  MM_p:   k_min(b) = floor(2^b / (2*(2^p - 1))), the largest k whose q lies below 2^b, so that
          k_min(b) + 1 is the first k whose q reaches 2^b;  k_max(b) = k_min(b) - 1.
          Consecutive bit levels therefore tile the k axis without gap or overlap.
  Fermat: k_min(b) = the smallest k whose q reaches 2^b = 2^(b-n);
          k_max(b) = the largest k whose q stays below 2^b = 2^(b-n) - 1;
          both capped at 2^64 - 1 when b - n = 64 (2^64 itself does not fit in 64 bits).
For every bit level the work file admits, the script asserts that these values equal the
64-bit sums of powers of two that the program uses (leading terms of the series
2^(b-p-1) * (1 + 2^-p + 2^-2p + ...)), each power 2^x taken as 0 for x outside 0..63, all
wrapping modulo 2^64.  A few rows outside the admitted ranges hold only those wrapping sums.

Run: python3 tools/make_k_range_fixture.py > tests/run/k_range_fixture.inc
"""

M64 = (1 << 64) - 1

MM_ROWS = {31: (51, 95), 61: (81, 125), 89: (109, 153), 107: (127, 171), 127: (147, 191)}


def fermat_row(n):
    if 28 <= n <= 31:
        return 64, 96
    if 32 <= n <= 63:
        return 64, 128
    if 64 <= n <= 95:
        return 96, 160
    if 96 <= n <= 127:
        return 128, 183
    if 128 <= n <= 159:
        return 160, 188
    raise ValueError(n)


def pow2(x):
    return 1 << x if 0 <= x <= 63 else 0


def mm_sum(p, b):
    """The program's 64-bit sum for MM_p at bit level b."""
    if p == 31:
        s = pow2(b - 32) + (pow2(b - 63) if b >= 63 else 0) + (pow2(b - 94) if b >= 94 else 0)
    elif p == 61:
        s = pow2(b - 62) + (pow2(b - 123) if b >= 123 else 0)
    else:
        s = pow2(b - p - 1)
    return s & M64


def fermat_sums(n, b):
    x = b - n
    if x == 64:
        return M64, M64
    return pow2(x), (pow2(x) - 1) & M64


def mm_exact(p, b):
    m = (1 << p) - 1
    k_min = (1 << b) // (2 * m)
    q = lambda k: 2 * k * m + 1
    assert q(k_min) < (1 << b) <= q(k_min + 1)
    return k_min, k_min - 1


def fermat_exact(n, b):
    q = lambda k: (k << n) + 1
    k_min = -(-((1 << b) - 1) // (1 << n))  # smallest k with q >= 2^b
    k_max = ((1 << b) - 2) >> n  # largest k with q < 2^b
    assert q(k_min) >= (1 << b) > q(k_min - 1)
    assert q(k_max) < (1 << b) <= q(k_max + 1)
    return min(k_min, M64), min(k_max, M64)


def main():
    rows = []
    for p, (lo, hi) in MM_ROWS.items():
        for b in range(lo, hi + 1):
            want = mm_exact(p, b)
            assert want == (mm_sum(p, b), (mm_sum(p, b) - 1) & M64), (p, b)
            rows.append((p, 0, b, want[0], want[1], 1))
        for b in (p + 1, lo - 1, hi + 1, p + 66, 32, 31):  # outside the work file's range
            s = mm_sum(p, b)
            rows.append((p, 0, b, s, (s - 1) & M64, 0))
    for n in (28, 31, 32, 63, 64, 95, 96, 127, 128, 159):
        lo, hi = fermat_row(n)
        for b in range(lo, min(hi, n + 64) + 1):
            want = fermat_exact(n, b)
            assert want == fermat_sums(n, b), (n, b)
            rows.append((n, 1, b, want[0], want[1], 1))
        for b in (n + 65, n - 1, n):
            s = fermat_sums(n, b)
            rows.append((n, 1, b, s[0], s[1], 0))
    print("// Made by tools/make_k_range_fixture.py: exponent, is_fermat, bit level, k_min, k_max,")
    print("// admitted (1 = the bit level is one the work file accepts for this exponent).")
    for e, f, b, kmin, kmax, adm in rows:
        print("{%d, %d, %d, 0x%016xu, 0x%016xu, %d}," % (e, f, b, kmin, kmax, adm))


if __name__ == "__main__":
    main()
