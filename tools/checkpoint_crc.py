#!/usr/bin/env python3
"""Prints the checkpoint checksum (CRC-32, generator 0x04C11DB7, MSB first, initial 0, no
reflection, no final inversion) of each argument, as 8 upper-case hex digits.

  python3 tools/checkpoint_crc.py '127 150 151 4194304 8388607 4620 0.26: 17 0'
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
