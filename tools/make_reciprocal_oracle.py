#!/usr/bin/env python3
"""Writes tests/tf_barrett96_gs/reciprocal_cases.inc with Python integers: the word reciprocal
floor((2^64 - 1)/d) - 2^32, the two-word-by-one division, and the Barrett constant
floor(2^n / q) of the trial-factoring arithmetic (tf_barrett96_gs/barrett.h).

Rows of three tables, each under a #if of its own (RECIPROCAL_WORD_ROWS, DIVIDE_ROWS,
CONSTANT_ROWS), words of 32 bits, least significant first:
  {d, v}                      reciprocal_word
  {hi, lo, d, q, r}           divide_by_word
  {name, W, n, q[6], u[7]}    barrett_constant<W>
The rows include the d whose reciprocal the Newton step leaves two below (so the fix-up needs
both of its steps), divisions whose estimate needs the second correction, and moduli whose long
division needs two add-backs in a digit.
Usage: tools/make_reciprocal_oracle.py > tests/tf_barrett96_gs/reciprocal_cases.inc
"""
import math
import random

rng = random.Random(16)
B = 1 << 32

# d: the ends, and d where the Newton step is one or two below
D = [B // 2, B // 2 + 1, B // 2 + 2, B // 2 + 129, 3 * B // 4, 0xaaaaaaab, B - 2, B - 1,
     2147483777, 2147506819, 2232529894, 2329275713, 2441887092, 2577383212, 2697432734,
     2749605422, 2992940864, 3212093722, 3476351661, 3737463934]
D += [rng.randrange(B // 2, B) for _ in range(12)]


def recip(d):
    return (B * B - 1) // d - B


# (hi, lo, d) whose estimate is one below and needs the second correction (found by a scan)
DIV = [(2636827911, 2949502861, 2636827927), (2329562830, 3981818306, 2329562833),
       (2814535653, 4267435217, 2814535669), (1822472081, 3633130888, 2310126562)]
for d in D[:10]:
    DIV += [(d - 1, B - 1, d), (d - 1, 0, d), (0, d - 1, d), (0, 0, d)]
for _ in range(24):
    d = rng.randrange(B // 2, B)
    DIV.append((rng.randrange(d), rng.randrange(B), d))

# (name, W, n, q): two add-backs in a digit (found by a scan of such q), extremes of the
# constant's bounds (2^T < q, q^2 < 2^n, n = T + 32(W+1)) and random q of every width
CONST = [
    ("two_add_backs_w3_a", 3, 178, 0x00000040ffffffff45b1d9bd),
    ("two_add_backs_w3_b", 3, 182, 0x01000000fffffffcfffffffd),
    ("two_add_backs_w3_c", 3, 177, 0x00008000fffffffcfffffffc),
    ("two_add_backs_w4_a", 4, 250, 0x01000000fffffffffffffffd65ff3dda),
    ("two_add_backs_w4_b", 4, 238, 0x00000020ffffffffffffffffc7874ad2),
    ("two_add_backs_w6_a", 6, 373, 0x00200000fffffffdfffffffefffffffdfffffffeb26ee6f4),
    ("two_add_backs_w6_b", 6, 381, 0x00800000fffffffffffffffcfffffffffffffffdfffffffc),
]
for w in (3, 4, 5, 6):
    for t in (1, 31, 32, 33, 32 * w - 33, 32 * w - 32):
        n = t + 32 * (w + 1)
        CONST.append(("w%d_t%d_q_2t_plus_1" % (w, t), w, n, (1 << t) + 1))
        q = min((1 << (32 * w)) - 1, math.isqrt((1 << n) - 1))  # the largest, q^2 < 2^n
        CONST.append(("w%d_t%d_q_largest" % (w, t), w, n, q))
    for i in range(6):
        t = rng.randrange(1, 32 * w - 32)
        n = t + 32 * (w + 1)
        hi = min(32 * w, (n - 1) // 2)
        CONST.append(("w%d_random%d" % (w, i), w, n, rng.randrange((1 << t) + 1, 1 << hi)))


def words(x, count):
    assert 0 <= x < 1 << (32 * count)
    return ", ".join("0x%08xu" % ((x >> (32 * i)) & (B - 1)) for i in range(count))


print("// Made by tools/make_reciprocal_oracle.py with Python integers.")
print("#if RECIPROCAL_WORD_ROWS")
for d in D:
    print("{0x%08xu, 0x%08xu}," % (d, recip(d)))
print("#elif DIVIDE_ROWS")
for hi, lo, d in DIV:
    x = hi * B + lo
    print("{0x%08xu, 0x%08xu, 0x%08xu, 0x%08xu, 0x%08xu}," % (hi, lo, d, x // d, x % d))
print("#elif CONSTANT_ROWS")
for name, w, n, q in CONST:
    t = n - 32 * (w + 1)
    assert (1 << t) < q < 1 << (32 * w) and q * q < 1 << n, name
    u = (1 << n) // q
    print('{"%s", %d, %d, {%s}, {%s}},' % (name, w, n, words(q, 6), words(u, 7)))
print("#endif")
