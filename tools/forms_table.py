"""The table of forms, exponents and kernels of src/common/forms.h, read for the scripts in tools/.

The header keeps one row per line; a line of a table that is not a row fails loudly, so that a
change of the header's layout cannot go unnoticed. Where there is no source tree (the scripts
copied to a BOINC server), the same table comes from forms.json beside this file, which
`python3 tools/forms_table.py --json > tools/forms.json` writes from the header. Python standard
library only.
"""
import collections
import json
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
HEADER = os.path.join(ROOT, "src", "common", "forms.h")
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "forms.json")

Mersenne = collections.namedtuple("Mersenne", "p bit_lo bit_hi k_terms")
Fermat = collections.namedtuple("Fermat", "n_lo n_hi bit_lo bit_hi")
# rule: "FX" (a fixed cut), "FQ" (right below the stage's first q) or "G4" (4 bits below bit_min)
Kernel = collections.namedtuple(
    "Kernel", "name fermat n_lo n_hi words e0 rule cut stage_lo stage_hi")

_N = r"\s*(\d+)\s*"
_ROWS = {
    "MERSENNE": (re.compile(r"\{%s,%s,%s,\s*\{%s,%s,%s\}\s*\},?$" % ((_N,) * 6)),
                 lambda g: Mersenne(g[0], g[1], g[2], tuple(t for t in g[3:] if t))),
    "FERMAT": (re.compile(r"\{%s,%s,%s,%s\},?$" % ((_N,) * 4)), lambda g: Fermat(*g)),
    # form: MM or FE in the header, 0 or 1 here (and in forms.json)
    "KERNELS": (re.compile(r'\{\s*"(\w+)",\s*(MM|FE)\s*,%s,%s,%s,%s,\s*(FX|FQ|G4)\s*,%s,%s,%s\},?$'
                           % ((_N,) * 7)),
                lambda g: Kernel(g[0], {"MM": 0, "FE": 1}[g[1]], *g[2:])),
}


def _table(text, name):
    pattern, make = _ROWS[name]
    m = re.search(r"inline constexpr \w+ %s\[\] = \{\n(.*?)\n\};" % name, text, re.S)
    if not m:
        raise ValueError("%s: no table %s" % (HEADER, name))
    rows = []
    for line in m.group(1).splitlines():
        line = line.split("//")[0].strip()
        if not line:
            continue
        r = pattern.match(line)
        if not r:
            raise ValueError("%s: %s: not a row: %r" % (HEADER, name, line))
        rows.append(make([g if not g.isdigit() else int(g) for g in r.groups()]))
    return rows


def read(path=HEADER):
    """(MERSENNE, FERMAT, KERNELS, FERMAT_K_BITS) as the header states them."""
    with open(path, encoding="utf-8") as fh:
        text = fh.read()
    k_bits = re.search(r"constexpr int FERMAT_K_BITS = (\d+);", text)
    if not k_bits:
        raise ValueError("%s: no FERMAT_K_BITS" % path)
    return (_table(text, "MERSENNE"), _table(text, "FERMAT"), _table(text, "KERNELS"),
            int(k_bits.group(1)))


def to_json(tables):
    mersenne, fermat, kernels, k_bits = tables
    return json.dumps({"MERSENNE": [list(r) for r in mersenne], "FERMAT": [list(r) for r in fermat],
                       "KERNELS": [list(r) for r in kernels], "FERMAT_K_BITS": k_bits}, indent=0) + "\n"


def read_json(path=DATA):
    """The tables as forms.json keeps them."""
    with open(path, encoding="utf-8") as fh:
        d = json.load(fh)
    return ([Mersenne(r[0], r[1], r[2], tuple(r[3])) for r in d["MERSENNE"]],
            [Fermat(*r) for r in d["FERMAT"]], [Kernel(*r) for r in d["KERNELS"]], d["FERMAT_K_BITS"])


MERSENNE, FERMAT, KERNELS, FERMAT_K_BITS = read() if os.path.exists(HEADER) else read_json()

if __name__ == "__main__" and sys.argv[1:] == ["--json"]:
    sys.stdout.write(to_json((MERSENNE, FERMAT, KERNELS, FERMAT_K_BITS)))
