#!/usr/bin/env python3
"""Oracle values for bounds given as k in work-file lines (tests/config/k_bound_fixture.inc).

A bound of 1000 or more is a value of k. Written as a plain integer (digits, an optional sign)
it is that integer exactly. Written with a decimal point or an exponent it is read as a double:
below 10^15 rounded to the nearest integer (half up), at 10^15 and above rounded to a multiple
of 1000 as int(v * 0.001 + 0.5) * 1000, both in IEEE double arithmetic as Python's float does it. The bit level comes from the exact integer
floor(log2 k) (lower bound) or ceil(log2 k) (upper bound), computed with int.bit_length, plus
p + 1 for MMFactor (q ~ k * 2^(p+1)) or n for FermatFactor (q ~ k * 2^n), and for MMFactor
moved to the level whose stages hold k exactly (make_k_bound_levels_fixture.py says how).

Run: python3 tools/make_work_file_fixture.py > tests/config/k_bound_fixture.inc
"""

import re

from make_k_bound_levels_fixture import lower_level, upper_level

TEXTS = [
    "1000", "1000.4", "1000.5", "1023.5", "1024", "1025", "1e6", "1000000.49", "4096",
    "65535.5", "2e12", "1e9", "123456789012345", "999999999999999.4", "562949953421312",
    "1e15", "1000000000000499", "1000000000000500", "1125899906842624", "1234567890123456789",
    "9.22337e18", "18000000000000000000", "1.8e19", "3e17",
    # plain integers from 10^15 up are exact; the same values with a decimal point or an
    # exponent are rounded to a multiple of 1000
    "7595155767819149", "7595155767819149.0", "7.595155767819149e15", "+1000000000000499",
    "1000000000000499.0", "1234567890123456789.", "12345678901234567891", "0001000000000000001",
]
FORMS = [(1, 31), (1, 61), (1, 127), (2, 28), (2, 40), (2, 159)]


def k_of(text):
    v = float(text)
    assert v >= 1000
    if re.fullmatch(r"[+-]?[0-9]+", text):
        return int(text)
    if v < 1e15:
        return int(v + 0.5)
    return int(v * 0.001 + 0.5) * 1000


def safe(k):
    lo = 1 << (k.bit_length() - 1)
    if k == lo:
        return True
    return min(k - lo, 2 * lo - k) > lo * 1e-13


def main():
    print("// Made by tools/make_work_file_fixture.py: field text, form (1 MM, 2 Fermat), exponent,")
    print("// field (2 lower, 3 upper), bit level, k.")
    for text in TEXTS:
        k = k_of(text)
        assert k < 1 << 64 and safe(k), text
        for form, e in FORMS:
            for field, level in ((2, lower_level), (3, upper_level)):
                bit = level(form == 2, e, k)
                if bit > 255:
                    continue
                print('{"%s", %d, %d, %d, %d, %du},' % (text, form, e, field, bit, k))


if __name__ == "__main__":
    main()
