#!/usr/bin/env python3
"""Oracle for the end-to-end runs of lines with k bounds (tests/e2e/bounds_oracle.inc).

For each work-file line: its bit levels, whether the work file admits them, and the k range of
every bit level the program runs for it (the rules and the k of a bit level as in
tools/make_k_bound_levels_fixture.py; a bit level that holds none of the line's k is listed
with first > last), and the k the work file admits for the exponent. For an admitted line the script checks with exact integers that no q of
the searched k divides the number (MM_p: 2^(2^p - 1) = 1 mod q; Fermat form k*2^n + 1 with
odd k: 2^(2^m) = -1 mod q for some m <= n - 2), so that every summary says "no factor".

Run: python3 tools/make_bounds_e2e_fixture.py > tests/e2e/bounds_oracle.inc
"""

from make_k_bound_levels_fixture import MM_ROWS, admitted, fermat_row, kmax, kmin, levels

LINES = [
    (1, 40, 562949953421000, 562949953421313),  # upper bound just above 2^49
    (1, 40, 562949953421311, 562949953421400),  # lower bound 2^49 - 1
    (0, 31, 4294967296, 4295000000),  # MM31 lower bound 2^32, below the first k of 65 bits
    (0, 61, 1000000, 1048576),  # MM61 upper bound 2^20
    (0, 31, 1 << 63, (1 << 63) + 1),  # above 2^63, still within MM31's last bit level
    (0, 127, 9223372036854774000, 1 << 63),  # 2^63 needs a bit level beyond MM127's last
    (1, 120, 9223372036854774000, (1 << 63) + 1),  # 2^63 + 1 beyond the last level for n = 120
]


def has_factor(fermat, e, k):
    if fermat:
        if k % 2 == 0:
            return False
        q = (k << e) + 1
        return any(pow(2, 1 << m, q) == q - 1 for m in range(e - 1))
    q = 2 * k * ((1 << e) - 1) + 1
    return pow(2, (1 << e) - 1, q) == 1


def main():
    print("// Made by tools/make_bounds_e2e_fixture.py: is_fermat, exponent, k bounds, bit_min, bit_max,")
    print("// admitted, the k the work file admits for the exponent (from the first k of its lowest bit")
    print("// level to the last of its highest), number of bit levels run, and for each its bit level,")
    print("// first and last k.")
    for fermat, e, k1, k2 in LINES:
        bit_min, bit_max = levels(fermat, e, k1, k2)
        adm = admitted(fermat, e, bit_min, bit_max)
        stages = []
        for b in range(bit_min, bit_max):
            stages.append((b + 1, max(kmin(fermat, e, b), k1), min(kmax(fermat, e, b + 1), k2)))
        assert len(stages) <= 2
        if adm:
            for _, lo, hi in stages:
                assert not any(has_factor(fermat, e, k) for k in range(lo, hi + 1))
        lo, hi = fermat_row(e) if fermat else MM_ROWS[e]
        if fermat:
            hi = min(hi, e + 64)
        cells = ", ".join("{%d, %du, %du}" % s for s in stages)
        print("{%d, %d, %du, %du, %d, %d, %d, %du, %du, %d, {%s}}," %
              (fermat, e, k1, k2, bit_min, bit_max, 1 if adm else 0, kmin(fermat, e, lo),
               kmax(fermat, e, hi), len(stages), cells))


if __name__ == "__main__":
    main()
