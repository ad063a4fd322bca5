#!/usr/bin/env python3
"""Writes tests/bignum/verify_cases.inc: sample candidates q with the value v = 2^(2^e) mod q
that the trial-factoring kernels leave for the host re-check, computed with Python's integers.

Each row: name, is_fermat, exponent, q and v as six 32-bit words, most significant first.
Run from the repository root:  python3 tools/make_verify_cases.py > tests/bignum/verify_cases.inc
"""


def small_factor(q, limit):
    for d in range(2, limit + 1):
        if q % d == 0:
            return d
    return None


def words_msb_first(x):
    assert 0 <= x < 1 << 192
    return [(x >> (32 * i)) & 0xFFFFFFFF for i in range(5, -1, -1)]


def mm_q(p, k):
    return 2 * k * ((1 << p) - 1) + 1


def first_k(make_q, k, want):
    """The first k from the given start whose q satisfies want(q)."""
    while not want(make_q(k)):
        k += 1
    return k


def clean(q):
    return small_factor(q, 1999) is None


def only_factor(d):
    # q divisible by d and by nothing else below 2000 (except multiples of d itself)
    def want(q):
        return q % d == 0 and small_factor(q, d - 1) is None and all(
            q % e != 0 for e in range(d + 1, 2000) if e % d != 0)
    return want


def row(name, is_fermat, exponent, q):
    e = exponent - 2 if is_fermat else exponent
    v = pow(2, 1 << e, q)
    qw = ", ".join("0x%08Xu" % w for w in words_msb_first(q))
    vw = ", ".join("0x%08Xu" % w for w in words_msb_first(v))
    return '  {"%s", %d, %d, {%s},\n   {%s}},' % (name, is_fermat, exponent, qw, vw)


def main():
    rows = []
    for p, k0 in ((31, 1000), (61, 123456789), (89, 1 << 40), (107, 987654321), (127, 1 << 42)):
        k = first_k(lambda k: mm_q(p, k), k0, clean)
        rows.append(row("mm%d_k%d" % (p, k), 0, p, mm_q(p, k)))
    # A known factor of F28: 25709319373 * 2^36 + 1, tested with n = 36.
    f28 = 25709319373 * (1 << 36) + 1
    assert f28 == 1766730974551267606529 and pow(2, 1 << 28, f28) == f28 - 1
    rows.append(row("f28_factor_n36", 1, 36, f28))
    k = first_k(lambda k: k * (1 << 40) + 1, 1000001, clean)
    rows.append(row("fermat_n40_k%d" % k, 1, 40, k * (1 << 40) + 1))
    k = first_k(lambda k: mm_q(127, k), 1 << 42, only_factor(13))
    rows.append(row("mm127_div13", 0, 127, mm_q(127, k)))
    k = first_k(lambda k: mm_q(127, k), 1 << 42, only_factor(257))
    rows.append(row("mm127_div257", 0, 127, mm_q(127, k)))
    print("// Made by tools/make_verify_cases.py with Python integers; do not edit.")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
