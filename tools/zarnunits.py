"""What zarn does with a work-file line and writes to results.txt, for the work-unit tools.

zarn-split and zarn-coverage share this module. It mirrors the program exactly where coverage
depends on it: how a "MMFactor=" / "FermatFactor=" line becomes bit levels and k bounds (a k
from 1000 up, its bit levels in exact integer arithmetic), the k range of every bit level, and
the lines of results.txt. The exponents, their bit levels and k terms come from the program's
own table of forms (src/common/forms.h, through forms_table.py). Python standard library only.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import forms_table  # noqa: E402  the program's table of forms (src/common/forms.h)

MM_EXPONENTS = tuple(m.p for m in forms_table.MERSENNE)
_MM_K_TERMS = {m.p: m.k_terms for m in forms_table.MERSENNE}
U64 = (1 << 64) - 1
RES_MAX_FACTORS = 10  # the factor lines zarn writes for one class (src/common/result_buffer.h)


class LineError(ValueError):
    """A work-file line that zarn would not run."""


def pow2(x):
    """2^x as a 64-bit value; 0 for x outside 0..63 (as the program computes it)."""
    return 1 << x if 0 <= x <= 63 else 0


def _mm_sum(p, b):
    if p in _MM_K_TERMS:
        return sum(pow2(b - t) for t in _MM_K_TERMS[p])
    return pow2(b - (p + 1))


def k_lowest(fermat, e, b):
    """The lowest k whose factor q reaches 2^b."""
    if fermat:
        return U64 if b - e == 64 else pow2(b - e)
    return _mm_sum(e, b) & U64


def k_highest(fermat, e, b):
    """The highest k whose factor q stays below 2^b."""
    if fermat:
        return U64 if b - e == 64 else (pow2(b - e) - 1) & U64
    return (_mm_sum(e, b) - 1) & U64


def word_weight(bits):
    """Relative cost of one k at a bit level: the square of the 32-bit words of q (schoolbook
    products in the squarings; the number of squarings is fixed by the exponent)."""
    return ((bits + 31) // 32) ** 2


class Assignment:
    """One work-file line as zarn reads it."""

    def __init__(self, fermat, exponent, bit_min, bit_max, k_min, k_max, ident=""):
        self.fermat, self.exponent = fermat, exponent
        self.bit_min, self.bit_max = bit_min, bit_max
        self.k_min, self.k_max = k_min, k_max  # 0: none given
        self.ident = ident

    @property
    def prefix(self):
        return "FermatFactor=" if self.fermat else "MMFactor="

    @property
    def summary_name(self):
        """The name in summary and count lines ("MM31", "k*2^36+1")."""
        return "k*2^%d+1" % self.exponent if self.fermat else "MM%d" % self.exponent

    def stages(self):
        """[(bits, k_lo, k_hi)]: every bit level the program searches, "bits" being the number in
        its summary ("(68-bit factors)"), k_lo..k_hi its k range, both inclusive. Bit levels whose
        k bounds leave no k are not searched."""
        out = []
        for s in range(self.bit_min, self.bit_max):
            lo = max(k_lowest(self.fermat, self.exponent, s), self.k_min)
            hi = k_highest(self.fermat, self.exponent, s + 1)
            if self.k_max != 0 and self.k_max < hi:
                hi = self.k_max
            if lo <= hi:
                out.append((s + 1, lo, hi))
        return out

    def k_of(self, q):
        """The k of a factor q of this form, or None when q has another form."""
        if self.fermat:
            step = 1 << self.exponent
            return (q - 1) >> self.exponent if q > 1 and (q - 1) % step == 0 else None
        step = 2 * ((1 << self.exponent) - 1)
        return (q - 1) // step if q > 1 and (q - 1) % step == 0 else None


_SPACE = " \t\n\v\f\r"


def _bound(text, fermat, exponent, upper):
    """Field 2 or 3: (bit level, k); k = 0 when the field is a bit level."""
    t = text.strip(_SPACE)
    m = re.match(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", t, re.ASCII)
    if not m:
        raise LineError("a number is missing")
    v = float(m.group(0))
    if v < 1000.0:
        if v <= -1.0 or int(v) > 255:
            raise LineError("a bit level out of range")
        return int(v), 0
    if re.fullmatch(r"[+-]?\d+", m.group(0), re.ASCII):
        k = int(m.group(0))
    elif v < 1e15:
        k = int(v + 0.5)
    else:
        k = int(v * 0.001 + 0.5) * 1000
    if k > U64:
        raise LineError("k does not fit in 64 bits")
    b = _k_max_level(fermat, exponent, k) if upper else _k_min_level(fermat, exponent, k)
    if b > 255:
        raise LineError("a bit level out of range")
    return b, k


def _k_min_level(fermat, e, k):
    """The bit level of a lower k bound: the highest level whose first k is not above k."""
    f = k.bit_length() - 1
    if fermat:
        return f + e
    b = f + e + 1
    if e not in MM_EXPONENTS:
        return b
    return b - 1 if k_lowest(fermat, e, b) > k else b


def _k_max_level(fermat, e, k):
    """The bit level of an upper k bound: the lowest level whose last k is not below k."""
    c = (k - 1).bit_length() if k > 1 else 0
    if fermat:
        return c + e
    b = c + e + 1
    if e not in MM_EXPONENTS:
        return b
    if c == 64:
        return b - 1 if k_highest(fermat, e, b - 1) >= k else b
    return b + 1 if k_highest(fermat, e, b) < k else b


def _check_limits(fermat, e, lo, hi):
    if not fermat:
        if e not in MM_EXPONENTS:
            raise LineError("only double Mersennes %s are supported"
                            % ", ".join(map(str, MM_EXPONENTS)))
        m = forms_table.MERSENNE[MM_EXPONENTS.index(e)]
        if lo < m.bit_lo or hi > m.bit_hi:
            raise LineError("bit range doesn't make sense")
        return
    for f in forms_table.FERMAT:
        if f.n_lo <= e <= f.n_hi:
            if lo < f.bit_lo or hi > f.bit_hi or hi - e > forms_table.FERMAT_K_BITS or hi < e:
                raise LineError("bit range isn't supported")
            return
    raise LineError("Fermat exponent out of %d..%d"
                    % (forms_table.FERMAT[0].n_lo, forms_table.FERMAT[-1].n_hi))


def parse_line(text):
    """Parses one "MMFactor=" / "FermatFactor=" line as zarn does; LineError when zarn would
    skip it."""
    if not isinstance(text, str):
        raise LineError("not a line of text")
    s = text.lstrip(_SPACE)
    low = s.lower()
    if low.startswith("mmfactor="):
        fermat, s = False, s[len("MMFactor="):]
    elif low.startswith("fermatfactor="):
        fermat, s = True, s[len("FermatFactor="):]
    else:
        raise LineError("not an MMFactor= or FermatFactor= line")
    s = s.lstrip(_SPACE)
    m = re.search(r"//|\\\\", s)
    fields_part = s[: m.start()] if m else s
    parts = fields_part.split(",")
    ident = ""
    if len(parts) == 4:
        ident = parts[0]
        parts = parts[1:]
    elif len(parts) != 3:
        raise LineError("invalid format")
    em = re.match(r"\s*(\d+)", parts[0], re.ASCII)
    if not em:
        raise LineError("invalid format")
    e = int(em.group(1))
    bit_min, k_min = _bound(parts[1], fermat, e, False)
    bit_max, k_max = _bound(re.split(r"\s", parts[2].strip(_SPACE), flags=re.ASCII)[0], fermat, e, True)
    if k_min and k_max and k_min > k_max:
        raise LineError("the lower k bound is above the upper one")
    if bit_max <= bit_min:
        raise LineError("invalid data")
    _check_limits(fermat, e, bit_min, bit_max)
    return Assignment(fermat, e, bit_min, bit_max, k_min, k_max, ident.strip())


def piece_line(a, bits, lo, hi):
    """A work-file line that makes zarn search exactly k = lo..hi of one bit level of the
    assignment a; a bound that is the bit level's own is written as the bit level (no
    floating-point logarithm involved). None when no line does."""
    s = bits - 1
    f2 = str(s) if lo == k_lowest(a.fermat, a.exponent, s) else str(lo)
    f3 = str(bits) if hi == k_highest(a.fermat, a.exponent, bits) else str(hi)
    if (f2 == str(lo) and lo < 1000) or (f3 == str(hi) and hi < 1000):
        return None
    ident = a.ident + "," if a.ident else ""
    line = "%s%s%d,%s,%s" % (a.prefix, ident, a.exponent, f2, f3)
    try:
        got = parse_line(line).stages()
    except LineError:
        return None
    return line if got == [(bits, lo, hi)] else None


# ---- results.txt -------------------------------------------------------------------------

_UNITS = {"": 1, "M": 10**6, "G": 10**9, "T": 10**12, "P": 10**15}
_FACTOR = re.compile(r"(\S+) has a factor: (\d+) \[TF:(\d+):(\d+)(\*?):zarn (\S+) (\S+)\]", re.ASCII)
_COUNT = re.compile(r"(\S+): (\d+) additional factors? not shown", re.ASCII)
_SUMMARY = re.compile(
    r"(?:no factor|found (\d+) factors?) for (\S+) in k range: (\d+)([PTGM]?) to (\d+)([PTGM]?)"
    r" \((\d+)-bit factors\)( \(partially tested\))? \[zarn (\S+) (\S+)\]", re.ASCII)
_STAMP = re.compile(r"\[(Mon|Tue|Wed|Thu|Fri|Sat|Sun) \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\]", re.ASCII)


def _strip_uid(line, rx):
    """Matches the body after an optional "UID: user/computer, " prefix."""
    m = rx.fullmatch(line)
    if m:
        return m
    if line.startswith("UID: "):
        i = line.find(", ")
        while i >= 0:
            m = rx.fullmatch(line, i + 2)
            if m:
                return m
            i = line.find(", ", i + 1)
    return None


def parse_result_line(line):
    """One line of results.txt: (kind, fields) with kind "factor", "count", "summary", "stamp",
    "empty"; ("bad", reason) for a line the program does not write."""
    line = line.rstrip("\r\n")
    if not line.strip():
        return "empty", None
    if _STAMP.fullmatch(line):
        return "stamp", None
    m = _strip_uid(line, _FACTOR)
    if m:
        return "factor", {"name": m.group(1), "q": int(m.group(2)), "bit_min": int(m.group(3)),
                          "bits": int(m.group(4)), "partial": m.group(5) == "*",
                          "version": m.group(6), "kernel": m.group(7)}
    m = _strip_uid(line, _SUMMARY)
    if m:
        if m.group(4) != m.group(6):
            return "bad", "k range bounds in different units"
        if m.group(1) is not None:
            n = int(m.group(1))
            if n < 1 or not m.group(0).startswith("found %d factor%s for" % (n, "s" if n > 1 else "")):
                return "bad", "not the count zarn writes"  # "found 1 factor", "found 2 factors"
        unit = _UNITS[m.group(4)]
        return "summary", {"factors": int(m.group(1) or 0), "name": m.group(2),
                           "lo": int(m.group(3)) * unit, "hi": int(m.group(5)) * unit,
                           "bits": int(m.group(7)), "partial": m.group(8) is not None,
                           "version": m.group(9), "kernel": m.group(10)}
    m = _strip_uid(line, _COUNT)
    if m:
        return "count", {"name": m.group(1), "more": int(m.group(2))}
    return "bad", "not a line zarn writes"


# ---- zarn.ini -----------------------------------------------------------------------------

def work_file_name(ini_path):
    """The WorkFile setting of zarn.ini, as the program reads it: the first non-empty value (a
    byte order mark before the first line, a NUL and what follows it, "\r" before the line end
    left out), the default when that is longer than 49 characters or there is none."""
    try:
        with open(ini_path, "rb") as f:
            lines = f.read().split(b"\n")
    except OSError:
        return "worktodo.txt"
    for i, raw in enumerate(lines):
        if i == 0 and raw.startswith(b"\xef\xbb\xbf"):
            raw = raw[3:]
        raw = raw.split(b"\0")[0]
        raw = raw[:-1] if raw.endswith(b"\r") else raw
        if raw.startswith(b"WorkFile=") and len(raw) > len(b"WorkFile="):
            name = raw[len(b"WorkFile="):]
            return name.decode("utf-8", "replace") if len(name) <= 49 else "worktodo.txt"
    return "worktodo.txt"


# ---- kernels, version, adding units -------------------------------------------------------

def kernel_for(fermat, exponent, bits):
    """The name of the kernel the program runs a bit level ending at 2^bits with (the first row
    of the table of kernels that serves it); None when none does."""
    for k in forms_table.KERNELS:
        if bool(k.fermat) == bool(fermat) and k.n_lo <= exponent <= k.n_hi and k.stage_lo <= bits <= k.stage_hi:
            return k.name
    return None


def program_version():
    """The program's version text (src/common/version.h); None when it cannot be read."""
    path = os.path.join(forms_table.ROOT, "src", "common", "version.h")
    try:
        with open(path, encoding="utf-8") as f:
            m = re.search(r'#define ZARN_VERSION "([^"]+)"', f.read())
    except OSError:
        return None
    return m.group(1) if m else None


def work_of(ranges):
    """The work of ranges [(bits, lo, hi)]: each k weighed by word_weight."""
    return sum(word_weight(b) * (hi - lo + 1) for b, lo, hi in ranges)


def add_units(manifest_path, lines):
    """Appends one unit per work-file line (each a k range of the manifest's assignment) to the
    manifest: its folder with the work file and a copy of the first unit's zarn.ini that lies in
    the manifest's folder, as zarn-split makes them. Returns the new unit entries. LineError for a line zarn would not run or that
    holds k outside the assignment; the manifest is replaced whole (written beside and renamed)."""
    import json
    import shutil
    with open(manifest_path, encoding="utf-8") as f:
        manifest = json.load(f)
    base = os.path.dirname(manifest_path) or "."
    a = parse_line(manifest["assignment"])
    own = {b: (lo, hi) for b, lo, hi in a.stages()}
    work_file = manifest.get("work_file", "worktodo.txt")
    units = manifest["units"]
    numbers = [int(u["name"][5:]) for u in units if re.fullmatch(r"unit-\d+", u["name"], re.ASCII)]
    at = max(numbers, default=0)
    total = work_of([(r["bits"], r["k_lo"], r["k_hi"]) for r in manifest["ranges"]]) or 1
    root = os.path.realpath(base)
    inis = [os.path.join(base, x["name"], "zarn.ini") for x in units]
    ini = next((p for p in inis if os.path.commonpath([root, os.path.realpath(p)]) == root), None)  # none from outside
    checked = []  # every line is read before any folder is made
    for line in lines:
        line = line.strip()
        pieces = parse_line(line).stages()
        if not pieces:
            raise LineError("%s holds no k" % line)
        for b, lo, hi in pieces:
            if b not in own or lo < own[b][0] or hi > own[b][1]:
                raise LineError("%s holds k outside %s" % (line, manifest["assignment"]))
        checked.append((line, pieces))
    new = []
    for line, pieces in checked:
        at += 1
        name = "unit-%03d" % at
        folder = os.path.join(base, name)
        os.makedirs(folder)
        with open(os.path.join(folder, work_file), "w") as f:
            f.write(line + "\n")
        if ini and os.path.isfile(ini):
            shutil.copyfile(ini, os.path.join(folder, "zarn.ini"))
        new.append({"name": name, "lines": [line],
                    "ranges": [{"bits": b, "k_lo": lo, "k_hi": hi} for b, lo, hi in pieces],
                    "share": round(work_of(pieces) / total, 6)})
    manifest["units"] = units + new
    tmp = manifest_path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(manifest, f, indent=1)
        f.write("\n")
    os.replace(tmp, manifest_path)
    return new
