#!/usr/bin/env python3
"""Writes tests/e2e/input_factors.inc: the factors the input tests expect, computed and checked
with Python's integers.

- F103 has the factor q = 7595155767819149 * 2^105 + 1, the upper k bound of its test line:
  q divides 2^(2^103) + 1 exactly when 2^(2^103) = q - 1 (mod q).
- MM31 has the factor q = 2 * 56474845800 * (2^31 - 1) + 1: 2^(2^31 - 1) = 1 (mod q).

Run from the repository root:  python3 tools/make_input_fixture.py > tests/e2e/input_factors.inc
"""


def main():
    f103 = 7595155767819149 * 2**105 + 1
    assert pow(2, 2**103, f103) == f103 - 1
    mm31 = 2 * 56474845800 * (2**31 - 1) + 1
    assert pow(2, 2**31 - 1, mm31) == 1
    print("// Made by tools/make_input_fixture.py: factors checked with Python's integers.")
    print('constexpr char kF103Factor[] = "%d";  // 7595155767819149 * 2^105 + 1' % f103)
    print('constexpr char kMM31Factor[] = "%d";  // 2 * 56474845800 * (2^31 - 1) + 1' % mm31)


if __name__ == "__main__":
    main()
