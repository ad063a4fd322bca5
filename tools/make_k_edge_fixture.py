#!/usr/bin/env python3
"""Oracle for the runs of lines whose k reach the top of the k axis (tests/e2e/k_edge_oracle.inc).

For each work-file line (one bit level each): the stage's first and last k, and the classes
c = 0..4619 the program searches: c holds the k = k_min + c + 4620*j with k <= k_max, so a
class holds any k only when k_min + c <= k_max; of those, the classes that can hold factors
(Fermat form k*2^n + 1: k odd; MM_p, q = 2*k*(2^p - 1) + 1: q mod 8 is 1 or 7; both: q has no
factor 3, 5, 7 or 11), decided with exact integers on k_min + c itself. It also checks that no
q of the line divides the number (MM_p: 2^(2^p - 1) = 1 mod q; Fermat form with odd k:
2^(2^m) = -1 mod q for some m <= n - 2), so that the summary says "no factor".

Run: python3 tools/make_k_edge_fixture.py > tests/e2e/k_edge_oracle.inc
"""

from make_k_bound_levels_fixture import admitted, kmax, kmin, levels

TOP = (1 << 64) - 1
LINES = [
    (1, 54, TOP - 1, TOP),  # two k, the last one 2^64 - 1
    (1, 28, 18446744073709550000, TOP),  # 1616 k: classes 0..1615 hold one each
    (1, 40, TOP - 2 * 4620 - 7, TOP),  # two or three k per class
    (0, 31, kmax(0, 31, 95) - 2000, kmax(0, 31, 95)),  # the top of MM31's last bit level
]


def q_of(fermat, e, k):
    return (k << e) + 1 if fermat else 2 * k * ((1 << e) - 1) + 1


def can_hold_factors(fermat, e, k):
    q = q_of(fermat, e, k)
    if fermat and k % 2 == 0:
        return False
    if not fermat and q % 8 not in (1, 7):
        return False
    return all(q % m for m in (3, 5, 7, 11))


def divides(fermat, e, k):
    q = q_of(fermat, e, k)
    if fermat:
        return k % 2 == 1 and any(pow(2, 1 << m, q) == q - 1 for m in range(e - 1))
    return pow(2, (1 << e) - 1, q) == 1


def main():
    print("// Made by tools/make_k_edge_fixture.py: is_fermat, exponent, the line's k bounds, its bit")
    print("// level, the stage's first and last k, and the classes searched (those that can hold factors")
    print("// and whose first k is at most the last k).")
    for fermat, e, k1, k2 in LINES:
        bit_min, bit_max = levels(fermat, e, k1, k2)
        assert bit_max == bit_min + 1 and admitted(fermat, e, bit_min, bit_max)
        lo, hi = max(kmin(fermat, e, bit_min), k1), min(kmax(fermat, e, bit_max), k2)
        assert hi <= TOP
        classes = [c for c in range(4620) if lo + c <= hi and can_hold_factors(fermat, e, lo + c)]
        assert not any(divides(fermat, e, k) for k in range(lo, hi + 1))
        print('{%d, %d, %du, %du, %d, %du, %du, "%s"},' %
              (fermat, e, k1, k2, bit_max, lo, hi, " ".join(map(str, classes))))


if __name__ == "__main__":
    main()
