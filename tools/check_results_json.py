#!/usr/bin/env python3
"""Checks the JSON lines zarn appends to results.json.txt (ResultsJSON=1 or 2 in zarn.ini).

Every line must be one JSON object whose last member is its checksum: eight lower-case hex
digits of the CRC-32 (zlib.crc32) of the line's bytes with the checksum member taken out, that
is of the object without its checksum (the line end, "\n" or "\r\n", left out too).
ResultsJSON=2 writes the field's names, the checksum as
,"checksum":{"version":1,"checksum":"<hex>"}; ResultsJSON=1 the earlier names, the checksum as
,"crc32":"<hex>". The members each line must have, and their types, are checked too. Prints
"<file>:<line>: <reason>" for every bad line and ends with status 1 when there is one, else
prints "<n> lines ok"; status 2 when a file cannot be read.

  check_results_json.py [--dump] FILE...   (installed as zarn-check-json)

--dump prints every good line's members instead, one "key<TAB>value" per line (lists joined
with ",", true/false as written, the members of an object as "object.member"), and an empty
line after each object: what the tests read.
"""
import argparse
import json
import re
import sys
import zlib

# The earlier names (ResultsJSON=1).
CRC32 = re.compile(rb',"crc32":"([0-9a-f]{8})"\}\r?\n?$')
COMMON = {"type": str, "program": str, "version": str, "form": str, "exponent": int, "name": str,
          "bit_min": int, "bit_max": int, "k_min": str, "k_max": str, "kernel": str,
          "timestamp": str, "crc32": str}
BY_TYPE = {"factor": {"factor": str},
           "bitlevel": {"classes_done": int, "complete": bool, "factor_count": int, "factors": list}}
TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

# The field's names (ResultsJSON=2).
CHECKSUM = re.compile(rb',"checksum":\{"version":(\d+),"checksum":"([0-9a-f]{8})"\}\}\r?\n?$')
FIELD_COMMON = {"type": str, "timestamp": str, "exponent": int, "worktype": str, "status": str,
                "bitlo": int, "bithi": int, "begink": int, "endk": int, "factors": list,
                "program": dict, "os": dict, "form": str, "name": str, "checksum": dict}
FIELD_BY_TYPE = {"factor": {},
                 "bitlevel": {"rangecomplete": bool, "classes_done": int, "factor_count": int}}
FIELD_OBJECTS = {"program": {"name": str, "version": str, "kernel": str},
                 "os": {"os": str, "architecture": str},
                 "checksum": {"version": int, "checksum": str}}
FIELD_TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")

OPTIONAL = {"user": str, "computer": str, "aid": str}
DECIMAL = re.compile(r"^(0|[1-9]\d*)$")


def members(obj, want, optional=None):
    """The reason obj lacks a member of want (or has one of another type, or one unknown)."""
    optional = optional or {}
    for key, kind in want.items():
        if key not in obj:
            return "member %r missing" % key
        if type(obj[key]) is not kind:
            return "member %r is not %s" % (key, kind.__name__)
    for key in obj:
        if key not in want and key not in optional:
            return "unknown member %r" % key
        if key in optional and type(obj[key]) is not optional[key]:
            return "member %r is not %s" % (key, optional[key].__name__)
    return None


def problem(raw):
    """The reason the line is bad, or None; and the parsed object."""
    field = CHECKSUM.search(raw)
    m = field or CRC32.search(raw)
    if not m:
        return "no checksum member at the end", None
    body = raw[:m.start()] + b"}"
    if zlib.crc32(body) != int(m.group(m.lastindex), 16):
        return "checksum mismatch (damaged or edited)", None
    try:
        obj = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        return "not JSON: %s" % e, None
    if not isinstance(obj, dict):
        return "not a JSON object", None
    kind = obj.get("type")
    if kind not in BY_TYPE:
        return "unknown type %r" % kind, None
    want = dict(FIELD_COMMON if field else COMMON)
    want.update((FIELD_BY_TYPE if field else BY_TYPE)[kind])
    why = members(obj, want, OPTIONAL)
    if why:
        return why, None
    last = "checksum" if field else "crc32"
    if list(obj)[-1] != last:
        return "%r is not the last member" % last, None
    if field:
        for key, inner in FIELD_OBJECTS.items():
            why = members(obj[key], inner)
            if why:
                return "%s: %s" % (key, why), None
        if not FIELD_TIMESTAMP.match(obj["timestamp"]):
            return "timestamp %r is not YYYY-MM-DD HH:MM:SS" % obj["timestamp"], None
        if obj["status"] not in ("F", "NF"):
            return "status %r is neither F nor NF" % obj["status"], None
        if (obj["status"] == "F") != (kind == "factor" or obj["factor_count"] > 0):
            return "status %r disagrees with the factors" % obj["status"], None
        if obj["worktype"] != "TF":
            return "worktype %r is not TF" % obj["worktype"], None
        numbers = obj["factors"]
        if kind == "factor" and len(numbers) != 1:
            return "a factor line names %d factors" % len(numbers), None
    else:
        if not TIMESTAMP.match(obj["timestamp"]):
            return "timestamp %r is not YYYY-MM-DDTHH:MM:SSZ" % obj["timestamp"], None
        numbers = [obj["k_min"], obj["k_max"]] + ([obj["factor"]] if "factor" in obj else obj.get("factors", []))
    for n in numbers:
        if not isinstance(n, str) or not DECIMAL.match(n):
            return "%r is not a decimal number" % (n,), None
    return None, obj


def result(obj):
    """The members of a good line that results.txt states, whatever names it uses: type, name,
    bit_min, bit_max, k_min, k_max (integers), version, kernel, factors (integers), complete
    (None for a factor line), factor_count (None for a factor line), aid (or "")."""
    if "checksum" in obj:
        return {"type": obj["type"], "name": obj["name"], "bit_min": obj["bitlo"], "bit_max": obj["bithi"],
                "k_min": obj["begink"], "k_max": obj["endk"], "version": obj["program"]["version"],
                "kernel": obj["program"]["kernel"], "factors": [int(q) for q in obj["factors"]],
                "complete": obj.get("rangecomplete"), "factor_count": obj.get("factor_count"),
                "aid": obj.get("aid", "")}
    return {"type": obj["type"], "name": obj["name"], "bit_min": obj["bit_min"], "bit_max": obj["bit_max"],
            "k_min": int(obj["k_min"]), "k_max": int(obj["k_max"]), "version": obj["version"],
            "kernel": obj["kernel"],
            "factors": [int(q) for q in ([obj["factor"]] if "factor" in obj else obj["factors"])],
            "complete": obj.get("complete"), "factor_count": obj.get("factor_count"), "aid": obj.get("aid", "")}


def text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, list):
        return ",".join(value)
    return str(value)


def dump(obj, prefix=""):
    for key, value in obj.items():
        if isinstance(value, dict):
            dump(value, prefix + key + ".")
        else:
            print("%s%s\t%s" % (prefix, key, text(value)))


def main(argv):
    ap = argparse.ArgumentParser(description="Check the JSON lines of results.json.txt (checksum, members, types).")
    ap.add_argument("--dump", action="store_true", help="print every good line's members instead")
    ap.add_argument("files", nargs="+", metavar="FILE", help="results.json.txt files")
    args = ap.parse_args(argv)
    bad = good = 0
    for name in args.files:
        try:
            with open(name, "rb") as f:
                raws = f.readlines()
        except OSError as e:
            print("check_results_json.py: cannot read %s: %s" % (name, e.strerror or e), file=sys.stderr)
            return 2
        for number, raw in enumerate(raws, 1):
            reason, obj = problem(raw)
            if reason:
                print("%s:%d: %s" % (name, number, reason))
                bad += 1
                continue
            good += 1
            if args.dump:
                dump(obj)
                print()
    if not args.dump and not bad:
        print("%d lines ok" % good)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
