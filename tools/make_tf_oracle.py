#!/usr/bin/env python3
"""Oracle values for the trial-factoring kernels, with Python's big integers.

For every kernel: candidates at the bottom and the top of its range, random ones across it,
the stages below its range that the work file admits, the known factors of MM31 and F28 and
their non-factors for the other exponents, and the first and the last k of every admitted
stage (rows "stage_..."). Before it writes them, it checks that the cut of every admitted stage
keeps the Barrett arithmetic within its precondition for every q of the stage. Each row holds v = 2^(2^E) mod q and the verdict
(MM_p: E = p, factor when v = 2; Fermat with n: E = n - 2, factor when v = 1 or v = q - 1).
The kernels, the exponents and the bit levels the work file admits are read from the program's
table of forms, src/common/forms.h (tools/forms_table.py); the values are Python's own.

    python3 tools/make_tf_oracle.py > tests/tf_barrett96_gs/tf_oracle.inc
"""
import os
import random
import re
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import forms_table  # noqa: E402  the program's table of forms and kernels (src/common/forms.h)


def kernel_row(k):
    """name, fermat, n_lo, n_hi, bound, words, cut, takes bit_min_rel, guard, stage_lo, stage_hi.
    The bound is the one in the kernel's name; the kernels that take bit_min_rel count it from
    32W - 33."""
    bound = int(re.match(r"dravik_barrett(\d+)_", k.name).group(1))
    shift = k.rule != "FX"
    cut = 32 * k.words - 33 if shift else k.cut
    return (k.name, k.fermat, k.n_lo, k.n_hi, bound, k.words, cut, int(shift),
            4 if k.rule == "G4" else 0, k.stage_lo, k.stage_hi)


KERNELS = [kernel_row(k) for k in forms_table.KERNELS]
MM_EXPONENTS = [m.p for m in forms_table.MERSENNE]


def q_of(fermat, e, k):
    return k * 2**e + 1 if fermat else 2 * k * (2**e - 1) + 1


def step_of(fermat, e):
    return 2**e if fermat else 2 * (2**e - 1)


def k_first_above(fermat, e, lo):  # smallest k with q > lo
    return max(1, (lo - 1) // step_of(fermat, e) + 1)


def k_last_below(fermat, e, hi):  # largest k with q < hi
    return (hi - 2) // step_of(fermat, e)


def choose(fermat, e, b):
    for row in KERNELS:
        if row[1] == fermat and row[2] <= e <= row[3] and row[9] <= b <= row[10]:
            return row
    return None


rows = []


def add(label, row, e, bit_min, k):
    fermat = row[1]
    assert 1 <= k < 2**64, (label, k)
    q = q_of(fermat, e, k)
    v = pow(2, 2 ** (e - 2 if fermat else e), q)
    factor = (v == 1 or v == q - 1) if fermat else v == 2
    rows.append((label, row[0], e, bit_min, k, q, v, factor))


K_LIMIT = (2**63 - 1, 2**64 - 1)  # k bound of the form: 2k must fit 64 bits for MM_p


def k_range(fermat, e, lo_bits, hi_bits):  # k with 2^lo_bits < q < 2^hi_bits, k in bounds
    return (k_first_above(fermat, e, 2**lo_bits),
            min(k_last_below(fermat, e, 2**hi_bits), K_LIMIT[fermat]))


rng = random.Random(20240607)
for row in KERNELS:
    name, fermat, n_lo, n_hi, bound, words, cut, shift, guard, s_lo, s_hi = row
    tag = name[len("dravik_barrett"):-2]
    # lowest bit_min of the range: s = 1 (s = 5 with guard bits), or the fixed cut
    low = cut + 1 + guard if shift else cut
    top_min = s_hi - 1 if shift else cut  # largest s of the kernel's stages
    exps = [n_lo] if not fermat else sorted({min(max(n_lo, bound - 63, 10), n_hi), n_hi})
    for e in exps:
        klo, khi = k_range(fermat, e, low, bound)
        if shift:
            klo = k_first_above(fermat, e, 2**low - 1)  # q >= 2^bit_min
        et = f"{e}"
        if klo <= khi and klo < 2**64:
            add(f"{tag}_e{et}_bottom", row, e, low, klo)
        if khi >= 1 and khi < 2**64 and q_of(fermat, e, khi) > 2**low:
            add(f"{tag}_e{et}_top_lowcut", row, e, low, khi)
        if shift:
            add(f"{tag}_e{et}_top_s{top_min - cut}", row, e, top_min,
                k_last_below(fermat, e, 2**(top_min + 1)))
    for i in range(3):
        for _ in range(100):  # a random level of the kernel's stages that k can reach
            e = rng.randint(min(max(n_lo, bound - 63, 10), n_hi), n_hi) if fermat else n_lo
            level = rng.randint(max(low, s_lo - 1), bound - 1)
            klo, khi = k_range(fermat, e, level, level + 1)
            if klo <= khi:
                break
        else:
            continue
        bit_min = level
        add(f"{tag}_e{e}_rand{i}", row, e, bit_min, rng.randint(klo, khi))

# stages below the chosen kernel's range that the work file admits
BELOW = [(31, 51), (31, 52), (31, 63), (61, 81), (61, 95), (89, 109), (89, 111), (107, 127),
         (127, 147), (127, 159)]
for p, bit_min in BELOW:
    row = choose(0, p, bit_min + 1)
    klo, khi = k_range(0, p, bit_min, bit_min + 1)
    klo = k_first_above(0, p, 2**bit_min - 1)
    add(f"below_M{p}_b{bit_min}_lo", row, p, bit_min, klo)
    add(f"below_M{p}_b{bit_min}_hi", row, p, bit_min, khi)
    add(f"below_M{p}_b{bit_min}_mid", row, p, bit_min, rng.randint(klo, khi))
for n, bit_min in ((28, 64), (31, 64), (28, 91), (31, 94), (63, 64), (95, 96), (64, 96), (127, 128), (96, 128),
                   (159, 160), (128, 160)):
    row = choose(1, n, bit_min + 1)
    klo, khi = k_range(1, n, bit_min, bit_min + 1)
    add(f"low_F{n}_b{bit_min}_lo", row, n, bit_min, klo)
    add(f"low_F{n}_b{bit_min}_hi", row, n, bit_min, khi)

# n = 9 / 10: the chain has no squaring step; called directly with that n
by_name = {r[0]: r for r in KERNELS}
for name, n in (("dravik_barrett89_F0_31gs", 9), ("dravik_barrett96_F0_31gs", 9),
                ("dravik_barrett128_F32_63gs", 10), ("dravik_barrett140_F64_95gs", 10)):
    row = by_name[name]
    k = rng.randint(2**62, 2**63)
    bit_min = q_of(1, n, k).bit_length() - 1
    add(f"direct_n{n}_{name[len('dravik_barrett'):-2]}", row, n, bit_min, k)

# known factors and the same k for the other exponents
for k in (56474845800, 41448832329225):
    for p in MM_EXPONENTS:
        bits = q_of(0, p, k).bit_length()
        row = choose(0, p, bits)
        add(f"known_M{p}_k{k}", row, p, bits - 1, k)
for n, k in ((30, 1645396439872), (32, 411349109968), (36, 25709319373)):
    bits = q_of(1, n, k).bit_length()
    add(f"known_F28_n{n}", choose(1, n, bits), n, bits - 1, k)
assert q_of(0, 31, 56474845800) == 242557615644693265201
assert q_of(1, 30, 1645396439872) == 1766730974551267606529


# Every stage the work file admits (one bit level, bit_min -> bit_min + 1): the exponents and
# the limits of the work-file check, and the first and last k of the stage as the run computes
# them (k bounds of the bit levels, 64-bit powers that vanish outside 0..63).
MM_LIMITS = {m.p: (m.bit_lo, m.bit_hi) for m in forms_table.MERSENNE}
F_LIMITS = [((f.n_lo, f.n_hi), f.bit_lo, f.bit_hi) for f in forms_table.FERMAT]


def pow2(x):
    return 2**x if 0 <= x <= 63 else 0


def k_bound_sum(fermat, e, b):  # k_min of bit level b; k_max of b is this minus 1
    if fermat:
        return 2**64 - 1 if b - e == 64 else pow2(b - e)
    return 2**b // step_of(0, e)  # the last k whose q lies below 2^b


def stage_ks(fermat, e, bit_min):
    first = k_bound_sum(fermat, e, bit_min)
    top = k_bound_sum(fermat, e, bit_min + 1)
    last = top if fermat and bit_min + 1 - e == 64 else top - 1
    return first, last


def admitted_stages():  # (fermat, exponent, bit_min) of every stage that has a kernel
    for p, (lo, hi) in MM_LIMITS.items():
        for b in range(lo, hi):
            if choose(0, p, b + 1):
                yield 0, p, b
    for (n_lo, n_hi), lo, hi in F_LIMITS:
        for n in range(n_lo, n_hi + 1):
            for b in range(lo, min(hi, n + forms_table.FERMAT_K_BITS)):
                if choose(1, n, b + 1):
                    yield 1, n, b


def cut_for_stage(row, bit_min):
    """The cut T of the stage, as the kernel table sets it: the highest that stays below every q
    of the stage. The first q of a double Mersenne bit level lies just below 2^bit_min (its k
    rounds down), so T = bit_min - 1 there; a Fermat level starts at 2^bit_min + 1."""
    fermat, cut, shift, guard = row[1], row[6], row[7], row[8]
    below_first = bit_min if fermat else bit_min - 1
    t = bit_min - guard if guard else below_first if shift else min(cut, below_first)
    return max(t, 1)


# The Barrett arithmetic is exact when 2^T < q < 2^(32W) and q^2 < 2^(T + 32(W+1)); q grows
# with k, so the first and the last k of a stage decide it for every q between them.
STAGES = list(admitted_stages())
for fermat, e, bit_min in STAGES:
    row = choose(fermat, e, bit_min + 1)
    t, w = cut_for_stage(row, bit_min), row[5]
    k_first, k_last = stage_ks(fermat, e, bit_min)
    q_first, q_last = q_of(fermat, e, k_first), q_of(fermat, e, k_last)
    assert 1 <= k_first <= k_last < 2**64, (fermat, e, bit_min)
    assert 2**(bit_min - 1) <= q_first and q_last < 2**(bit_min + 1), (fermat, e, bit_min)
    assert 2**t < q_first and q_last < 2**(32 * w) and q_last**2 < 2**(t + 32 * (w + 1)), \
        (row[0], e, bit_min, t)
assert sum(1 for s in STAGES if not s[0]) == 217


# Rows at the first and the last k of every admitted stage. Double Mersenne: every stage. Fermat:
# every stage of every kernel at the smallest and the largest n of the kernel's range that admit
# it. That suffices: n enters the arithmetic only through q and the number of squarings, the check
# above shows every n of every stage within the precondition, and the two ends of a kernel's n
# range give both extreme word layouts of q = k*2^n + 1 (k on a word boundary at n = 32j, and 31
# bits above one), the smallest and the largest k of the stage, and the fewest and most steps.
F_ENDS = {}  # (kernel, bit_min) -> the smallest and the largest n
for fermat, e, bit_min in STAGES:
    if fermat:
        lo, hi = F_ENDS.get((choose(1, e, bit_min + 1)[0], bit_min), (e, e))
        F_ENDS[(choose(1, e, bit_min + 1)[0], bit_min)] = (min(lo, e), max(hi, e))
for fermat, e, bit_min in STAGES:
    if fermat and e not in F_ENDS[(choose(1, e, bit_min + 1)[0], bit_min)]:
        continue
    k_first, k_last = stage_ks(fermat, e, bit_min)
    form = f"F{e}" if fermat else f"M{e}"
    row = choose(fermat, e, bit_min + 1)
    add(f"stage_{form}_b{bit_min}_first", row, e, bit_min, k_first)
    add(f"stage_{form}_b{bit_min}_last", row, e, bit_min, k_last)


def words(x):
    return "{" + ", ".join(f"0x{(x >> (32 * i)) & 0xffffffff:08x}" for i in range(6)) + "}"


print("// Made by tools/make_tf_oracle.py; do not edit.")
print("// label, kernel, exponent (p or n), bit_min, k, q, v (words least significant first), factor")
seen = set()
for label, name, e, bit_min, k, q, v, factor in rows:
    assert label not in seen, label
    seen.add(label)
    print(f'{{"{label}", "{name}", {e}, {bit_min}, 0x{k:x}ull, {words(q)}, {words(v)}, '
          f'{"true" if factor else "false"}}},')
