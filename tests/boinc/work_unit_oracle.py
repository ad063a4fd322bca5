#!/usr/bin/env python3
"""The factors in the ranges of the work unit of boinc_client_test.cc, with Python's integers.

q = k*2^36 + 1 divides a Fermat number F_m with m <= 34 exactly when pow(2, 2^35, q) == 1 (the
order of 2 is then a power of two); q = 2k(2^31 - 1) + 1 divides MM31 exactly when
pow(2, 2^31 - 1, q) == 1. Output (about 40 seconds):
  fermat k: [25709319373]
  mm31 k: [56474845800]
"""
M = (1 << 31) - 1
f = [k for k in range(25707000000, 25711000001) if pow(2, 1 << 35, (k << 36) + 1) == 1]
print("fermat k:", f)
m = [k for k in range(56471000000, 56475000001) if pow(2, M, 2 * k * M + 1) == 1]
print("mm31 k:", m)
