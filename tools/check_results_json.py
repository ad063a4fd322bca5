#!/usr/bin/env python3
"""Checks the JSON lines zarn appends to results.json.txt (ResultsJSON=1 in zarn.ini).

Every line must be one JSON object whose last member is "crc32": eight lower-case hex digits of
the CRC-32 (zlib.crc32) of the line's bytes with the text ,"crc32":"<hex>" taken out, that is of
the object without its checksum. The members each line must have, and their types, are checked
too. Prints "<file>:<line>: <reason>" for every bad line and ends with status 1 when there is
one, else prints "<n> lines ok".

  check_results_json.py [--dump] FILE...   (installed as zarn-check-json)

--dump prints every good line's members instead, one "key<TAB>value" per line (lists joined
with ",", true/false as written), and an empty line after each object: what the tests read.
Exit status: 0 every line good, 1 a bad line, 2 no file given or a file that cannot be read.
"""
import json
import os
import re
import sys
import zlib

PROG = os.path.basename(sys.argv[0]) or "check_results_json.py"
CHECKSUM = re.compile(rb',"crc32":"([0-9a-f]{8})"\}\n?$')
COMMON = {"type": str, "program": str, "version": str, "form": str, "exponent": int, "name": str,
          "bit_min": int, "bit_max": int, "k_min": str, "k_max": str, "kernel": str,
          "timestamp": str, "crc32": str}
BY_TYPE = {"factor": {"factor": str},
           "bitlevel": {"classes_done": int, "complete": bool, "factor_count": int, "factors": list}}
OPTIONAL = {"user": str, "computer": str}
TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
DECIMAL = re.compile(r"^(0|[1-9]\d*)$")


def problem(raw):
    """The reason the line is bad, or None; and the parsed object."""
    m = CHECKSUM.search(raw)
    if not m:
        return "no \"crc32\" member at the end", None
    body = raw[:m.start()] + b"}"
    if zlib.crc32(body) != int(m.group(1), 16):
        return "checksum mismatch (damaged or edited)", None
    try:
        obj = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        return "not JSON: %s" % e, None
    if not isinstance(obj, dict):
        return "not a JSON object", None
    want = dict(COMMON)
    want.update(BY_TYPE.get(obj.get("type"), {}))
    if obj.get("type") not in BY_TYPE:
        return "unknown type %r" % obj.get("type"), None
    for key, kind in want.items():
        if key not in obj:
            return "member %r missing" % key, None
        if type(obj[key]) is not kind:
            return "member %r is not %s" % (key, kind.__name__), None
    for key in obj:
        if key not in want and key not in OPTIONAL:
            return "unknown member %r" % key, None
        if key in OPTIONAL and type(obj[key]) is not str:
            return "member %r is not str" % key, None
    if list(obj)[-1] != "crc32":
        return "\"crc32\" is not the last member", None
    if not TIMESTAMP.match(obj["timestamp"]):
        return "timestamp %r is not YYYY-MM-DDTHH:MM:SSZ" % obj["timestamp"], None
    numbers = [obj["k_min"], obj["k_max"]] + ([obj["factor"]] if "factor" in obj else obj.get("factors", []))
    for n in numbers:
        if not isinstance(n, str) or not DECIMAL.match(n):
            return "%r is not a decimal number" % (n,), None
    return None, obj


def text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, list):
        return ",".join(value)
    return str(value)


def main(argv):
    if "-h" in argv or "--help" in argv:
        print(__doc__.strip())
        return 0
    dump = "--dump" in argv
    files = [a for a in argv if a != "--dump"]
    if not files:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    bad = good = 0
    for name in files:
        try:
            f = open(name, "rb")
        except OSError as e:
            print("%s: cannot read %s: %s" % (PROG, name, e.strerror or e), file=sys.stderr)
            return 2
        with f:
            for number, raw in enumerate(f, 1):
                reason, obj = problem(raw)
                if reason:
                    print("%s:%d: %s" % (name, number, reason))
                    bad += 1
                    continue
                good += 1
                if dump:
                    for key, value in obj.items():
                        print("%s\t%s" % (key, text(value)))
                    print()
    if not dump and not bad:
        print("%d lines ok" % good)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
