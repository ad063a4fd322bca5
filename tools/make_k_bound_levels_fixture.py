#!/usr/bin/env python3
"""Oracle for work-file lines with both bounds given as k (tests/config/k_bound_levels_fixture.inc).

Double Mersenne MM_p: q = 2*k*(2^p - 1) + 1.  Fermat form with exponent n: q = k*2^n + 1.
A line "MMFactor=p,K1,K2" or "FermatFactor=n,K1,K2" asks for every k from K1 to K2. The
program runs it as stages of one bit level each, from bit_min to bit_max; the stage ending at
bit level b holds the k from kmin(b - 1) to kmax(b) (see tools/make_k_range_fixture.py):
  MM_p:   kmin(b) = floor(2^b / (2*(2^p - 1))), kmax(b) = kmin(b) - 1;
  Fermat: kmin(b) = 2^(b-n), kmax(b) = 2^(b-n) - 1, both 2^64 - 1 when b - n = 64.
Computed here with exact integers:
  bit_min = the highest b with kmin(b) <= K1, found by search (never above floor(log2 K1) + n,
            resp. + p + 1, the logarithm reading of the bound);
  bit_max = Fermat: ceil(log2 K2) + n (the logarithm reading of the bound);
            MM_p: the lowest b >= ceil(log2 K2) + p + 1 with kmax(b) >= K2, searched from one
            level lower when K2 lies above 2^63 (the logarithm reading would be p + 65).
The script asserts that the stages then cover K1..K2 (Fermat: every odd k of it, the only
candidates; a Fermat K2 that is a power of two is even and stays outside) and that every stage
holds a k but possibly the last. (A Fermat line whose only k is a power of two leaves no
candidate and gets bit_max = bit_min: the work file rejects it; first and last are 0 then.)
A row also says whether the work file admits the bit range
(p + 20 <= bit_min, bit_max <= p + 64; the Fermat rows, bit_max - n <= 64) and the first and last
k searched.

The k values lie around powers of two 2^f (2^f - 1, 2^f, 2^f + 1, and for MM31/MM61 the first
k of the stage at f + p + 1 and the one below it), for f at the admitted edges and in between.
Each value is a line by itself (K1 = K2) and the upper bound of a line starting at the value
before it.

Run: python3 tools/make_k_bound_levels_fixture.py > tests/config/k_bound_levels_fixture.inc
"""

M64 = (1 << 64) - 1
MM_ROWS = {31: (51, 95), 61: (81, 125), 89: (109, 153), 107: (127, 171), 127: (147, 191)}
FERMAT = (28, 31, 40, 63, 64, 96, 120, 127, 128, 159)


def fermat_row(n):
    for first, last, lo, hi in ((28, 31, 64, 96), (32, 63, 64, 128), (64, 95, 96, 160),
                                (96, 127, 128, 183), (128, 159, 160, 188)):
        if first <= n <= last:
            return lo, hi
    raise ValueError(n)


def kmin(fermat, e, b):
    if fermat:
        x = b - e
        return M64 if x == 64 else (1 << x if x >= 0 else 0)
    return (1 << b) // (2 * ((1 << e) - 1))


def kmax(fermat, e, b):
    if fermat:
        x = b - e
        return M64 if x == 64 else (1 << x) - 1
    return kmin(fermat, e, b) - 1


def lower_level(fermat, e, k1):
    top = (k1.bit_length() - 1) + e + (0 if fermat else 1)
    return max(b for b in range(top - 3, top + 1) if kmin(fermat, e, b) <= k1)


def upper_level(fermat, e, k2):
    log_level = (k2 - 1).bit_length() + e + (0 if fermat else 1)
    if fermat:
        return log_level
    lowest = log_level - 1 if k2 > 1 << 63 else log_level
    return min(b for b in range(lowest, log_level + 2) if kmax(fermat, e, b) >= k2)


def levels(fermat, e, k1, k2):
    return lower_level(fermat, e, k1), upper_level(fermat, e, k2)


def admitted(fermat, e, bit_min, bit_max):
    lo, hi = fermat_row(e) if fermat else MM_ROWS[e]
    return lo <= bit_min and bit_max <= hi and bit_max > bit_min and (not fermat or bit_max - e <= 64)


def values(fermat, e):
    if fermat:
        lo, hi = fermat_row(e)
        fs = {lo - e, min(hi - e, 64), 40, 49, 53, 54, 62, 63, 64}
    else:
        lo, hi = MM_ROWS[e]
        fs = {lo - e - 1, 32, 40, 49, 53, 54, 62, 63, 64}
    out = set()
    for f in fs:
        if f < 10 or f > 64:
            continue
        for k in ((1 << f) - 1, 1 << f, (1 << f) + 1):
            out.add(k)
        if not fermat and f <= 63:
            first = kmin(fermat, e, f + e + 1)
            out.update((first - 1, first, first + 1))
    return sorted(k for k in out if 1000 <= k <= M64)


def check(fermat, e, k1, k2, bit_min, bit_max):
    """The stages from bit_min to bit_max hold exactly the k of the line (Fermat: its odd k)."""
    stages = []
    for b in range(bit_min, bit_max):
        lo = max(kmin(fermat, e, b), k1)
        hi = min(kmax(fermat, e, b + 1), k2)
        stages.append((lo, hi))
    held = [(lo, hi) for lo, hi in stages if lo <= hi]
    assert held == stages[:len(held)] and len(held) >= len(stages) - 1, (e, k1, k2, stages)
    assert all(b[0] == a[1] + 1 for a, b in zip(held, held[1:])), (e, k1, k2, stages)
    assert held[0][0] == k1, (e, k1, k2, stages)
    last = held[-1][1]
    assert last == (k2 - 1 if fermat and k2 & (k2 - 1) == 0 else k2), (e, k1, k2, stages)
    return k1, last


def main():
    print("// Made by tools/make_k_bound_levels_fixture.py: is_fermat, exponent, K1, K2 of a line with")
    print("// both bounds as k, its bit_min and bit_max, admitted (1 = the work file accepts the bit")
    print("// range), the first and the last k searched by its stages.")
    for fermat, exps in ((0, sorted(MM_ROWS)), (1, FERMAT)):
        for e in exps:
            vs = values(fermat, e)
            pairs = [(v, v) for v in vs] + list(zip(vs, vs[1:]))
            for k1, k2 in pairs:
                bit_min, bit_max = levels(fermat, e, k1, k2)
                if bit_max <= bit_min:  # a single even Fermat k: no candidate, an invalid line
                    assert fermat and k1 == k2 and k1 % 2 == 0
                    first = last = adm = 0
                else:
                    first, last = check(fermat, e, k1, k2, bit_min, bit_max)
                    adm = 1 if admitted(fermat, e, bit_min, bit_max) else 0
                print("{%d, %d, %du, %du, %d, %d, %d, %du, %du}," %
                      (fermat, e, k1, k2, bit_min, bit_max, adm, first, last))


if __name__ == "__main__":
    main()
