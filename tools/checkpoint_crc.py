#!/usr/bin/env python3
"""Prints the checkpoint checksum (CRC-32, generator 0x04C11DB7, MSB first, initial 0, no
reflection, no final inversion) of each argument, as 8 upper-case hex digits.

  python3 tools/checkpoint_crc.py '127 150 151 4194304 8388607 4620 0.26: 17 0'

The text is a checkpoint file without its last field: "<exponent> <bit_min> <step_bit_max>
<k_lo> <k_hi> 4620 0.26: <last class> <factors>", k_lo and k_hi being the stage's first and
last k in full (e.g. '36 70 71 25700000000 25710000000 4620 0.26: 667 0'); the file is that
text, one space and the printed checksum.
"""
import sys


def crc(data):
    r = 0
    for byte in data:
        for i in range(7, -1, -1):
            top, bit = r >> 31, (byte >> i) & 1
            r = (r << 1) & 0xFFFFFFFF
            if top != bit:
                r ^= 0x04C11DB7
    return r


for arg in sys.argv[1:]:
    print("%08X  %s" % (crc(arg.encode()), arg))
