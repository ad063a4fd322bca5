#!/usr/bin/env python3
"""Oracle for the name a Fermat-form factor is reported under (tests/run/fermat_names.inc).

A q = k*2^n + 1 that the kernels report divides 2^(2^(n-1)) - 1 = F_0 * F_1 * ... * F_(n-2),
a product of pairwise coprime numbers, so q is the product of its greatest common divisors
with the F_m. Its name is the product of the F_m with gcd(q, F_m) > 1, as "F26" or "F25*F26";
a q that divides no such product (not a factor at all) is named by its form, "k*2^n+1".

Run: python3 tools/make_fermat_names_fixture.py > tests/run/fermat_names.inc
"""

from math import gcd

CASES = [
    ("f28_prime", 36, 25709319373 * 2**36 + 1),
    ("f28_from_n30", 30, 25709319373 * 2**36 + 1),
    ("f12_prime", 14, 114689),
    ("f5_prime", 7, 641),
    ("f12_two_of_its_factors", 14, 114689 * 26017793),
    ("f25_times_f26", 30, 76861124116481 * 25991531462657),
    ("f38_times_f39", 44, 304649306542939328584089601),
    ("f6_factor_beyond_m_5", 7, 641 * 274177),  # F5 * F6, but n = 7 admits m <= 5 only
    ("no_fermat_divisor", 30, 3 * 2**30 + 1),
]


def name(n, q):
    gcds = {m: gcd(pow(2, 1 << m, q) + 1, q) for m in range(n - 1)}  # gcd(q, F_m)
    ms = [m for m in gcds if gcds[m] > 1]
    prod = 1
    for m in ms:
        prod *= gcds[m]
    if not ms or prod != q:
        return "k*2^%d+1" % n
    return "*".join("F%d" % m for m in ms)


def main():
    print("// Made by tools/make_fermat_names_fixture.py: case, n of k*2^n + 1, q, the name it is reported under.")
    for case, n, q in CASES:
        assert (q - 1) % (1 << n) == 0
        print('{"%s", %d, "%d", "%s"},' % (case, n, q, name(n, q)))


if __name__ == "__main__":
    main()
