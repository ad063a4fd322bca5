#!/usr/bin/env python3
"""Writes tests/tf_barrett96_gs/host_power_cases.inc: v = 2^(2^E) mod q with Python integers.

Rows: {name, form, k, exponent, E, q words, v words}; form 'm' is q = 2k(2^p - 1) + 1 with
exponent p, 'f' is q = k*2^n + 1 with exponent n, '-' a bare modulus. Words are 64-bit,
least significant first, four per value.
Usage: tools/make_host_fast_oracle.py > tests/tf_barrett96_gs/host_power_cases.inc
"""
import random

W = (1 << 64) - 1
MM_EXPONENTS = [31, 61, 89, 107, 127]
FERMAT_N = [28, 31, 32, 63, 64, 95, 96, 127, 128, 159]


def words(x):
    assert 0 <= x < 1 << 256
    return [(x >> (64 * i)) & W for i in range(4)]


rows = []


def add(name, q, e, form='-', k=0, exponent=0):
    assert q % 2 == 1 and q >= 3 and q < 1 << 254
    v = pow(2, 1 << e, q)
    rows.append((name, form, k, exponent, e, q, v))
    return v


def mm(p, k):
    return 2 * k * ((1 << p) - 1) + 1


def fermat(n, k):
    return k * (1 << n) + 1


# Known factors: of MM31 (v == 2) and of F_28 (q = 25709319373*2^36 + 1: v == q - 1 at E = 28,
# so v == 1 at E = n - 2 = 34 and at every E above 28).
for q in (242557615644693265201, 178021379228511215367151):
    k = (q - 1) // (2 * ((1 << 31) - 1))
    assert mm(31, k) == q
    assert add("mm31_factor_%d" % q.bit_length(), q, 31, 'm', k, 31) == 2
f28 = fermat(36, 25709319373)
assert f28 == 1766730974551267606529
assert add("f28_factor_e28", f28, 28, 'f', 25709319373, 36) == f28 - 1
assert add("f28_factor_e34", f28, 34, 'f', 25709319373, 36) == 1
assert add("f28_factor_e27", f28, 27, 'f', 25709319373, 36) not in (1, f28 - 1)

# Size edges: one word above 2^64, the 2-word limit 2^126, 2^128, the candidate limit 2^188,
# the 3-word limit 2^190 and the 4-word limit 2^254.
edges = {
    "2e64p1": (1 << 64) + 1, "2e126m1": (1 << 126) - 1, "2e126p1": (1 << 126) + 1,
    "2e128m1": (1 << 128) - 1, "2e128p1": (1 << 128) + 1, "2e188m1": (1 << 188) - 1,
    "2e188m3": (1 << 188) - 3, "2e190m1": (1 << 190) - 1, "2e190p1": (1 << 190) + 1,
    "2e254m1": (1 << 254) - 1, "three": 3, "2e64m59": (1 << 64) - 59,
}
for name, q in edges.items():
    for e in (0, 1, 5, 31, 127):
        add("%s_e%d" % (name, e), q, e)

# Carry-heavy words: 0, 1, 2^63, 2^64 - 1 and runs of ones.
rng = random.Random(20240531)
special = [0, 1, 1 << 63, W, (1 << 32) - 1, W ^ ((1 << 32) - 1), 0x00FFFFFFFFFFFF00]
for width in (2, 3):
    for i in range(6):
        ws = [rng.choice(special) for _ in range(width)]
        ws[0] |= 1
        ws[-1] = (ws[-1] >> 2) | (1 << 61) if ws[-1] >> 62 else ws[-1] | 1 << 40
        q = sum(w << (64 * j) for j, w in enumerate(ws))
        add("carry%d_%d" % (width, i), q, rng.choice(MM_EXPONENTS))

# Both forms at every exponent in use, k small, mid and large.
for p in MM_EXPONENTS:
    for k in (1, 12345678901, (1 << 61) - 1, W):
        add("mm%d_k%x" % (p, k), mm(p, k), p, 'm', k, p)
for n in FERMAT_N:
    for k in (3, 25709319373, (1 << 40) + 15, (1 << 64) - 1):
        if (fermat(n, k)).bit_length() <= 254:
            add("f%d_k%x" % (n, k), fermat(n, k), n - 2, 'f', k, n)

print("// Made by tools/make_host_fast_oracle.py; v = 2^(2^E) mod q with Python integers.")
print("// {name, form, k, exponent, E, q words, v words}, words least significant first.")
for name, form, k, exponent, e, q, v in rows:
    qs = ", ".join("0x%016xu" % w for w in words(q))
    vs = ", ".join("0x%016xu" % w for w in words(v))
    print('{"%s", \'%s\', 0x%xu, %d, %d, {%s}, {%s}},' % (name, form, k, exponent, e, qs, vs))
