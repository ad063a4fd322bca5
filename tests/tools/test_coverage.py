"""zarn-coverage on small results files: what counts as searched, what is flagged."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, TOOLS)
import zarnunits as zu  # noqa: E402

LINE = "MMFactor=31,56474000000,56475000000"
TAG = "[zarn 0.26 dravik_barrett89_M31gs]"
# MM31's known factor 2*56474845800*(2^31-1)+1, and the same number + 2 (no factor).
Q = 242557615644693265201
FACTOR = "MM31 has a factor: %d [TF:67:68:zarn 0.26 dravik_barrett89_M31gs]" % Q
FALSE = "MM31 has a factor: %d [TF:67:68:zarn 0.26 dravik_barrett89_M31gs]" % (Q + 2 * 2 * (2**31 - 1))


def none(lo, hi):
    return "no factor for MM31 in k range: %s to %s (68-bit factors) %s" % (lo, hi, TAG)


def found(lo, hi, partial=False):
    return "found 1 factor for MM31 in k range: %s to %s (68-bit factors)%s %s" % (
        lo, hi, " (partially tested)" if partial else "", TAG)


# name, results files (one list of lines per unit), exit status, texts the report must hold
CASES = [
    ("exact cover", [[none(56474000000, 56474499999)], [FACTOR, found(56474500000, 56475000000)]],
     0, ["verdict: complete", "factor: %d (k = 56474845800, 68-bit), verified, reported 1 time" % Q]),
    ("abbreviated range", [[FACTOR, found("56474M", "56475M")]], 0, ["searched: 68-bit factors, k 56474000000 to 56475000000"]),
    ("gap", [[none(56474000000, 56474499999)], [none(56474500001, 56475000000)]],
     1, ["MISSING: 68-bit factors, k 56474500000 to 56474500000 (1 k)", "verdict: INCOMPLETE", "1 k not searched"]),
    ("overlap", [[none(56474000000, 56474600000)], [FACTOR, found(56474500000, 56475000000)]],
     0, ["searched 2 times: 68-bit factors, k 56474500000 to 56474600000", "verdict: complete"]),
    ("partial summary", [[none(56474000000, 56474499999)], [FACTOR.replace(":68:", ":68*:"), found(56474500000, 56475000000, True)]],
     1, ["partially tested (covers nothing)", "MISSING: 68-bit factors, k 56474500000 to 56475000000", "reported 1 time"]),
    ("false factor", [[FALSE, found("56474M", "56475M")]], 1, ["FALSE FACTOR: u1:1:", "does not divide MM31", "0 factors found"]),
    ("foreign lines", [["no factor for MM61 in k range: 524288 to 1048575 (82-bit factors) [zarn 0.26 dravik_barrett108_M61gs]",
                        "garbage", none("56474M", "56475M")]],
     0, ["not used: u1:1: no factor for MM61", "(names another number)", "not used: u1:2: garbage (not a line zarn writes)",
         "verdict: complete", "2 lines not used"]),
    ("uid prefix and time stamps", [["[Thu Dec 24 20:47:46 2026]", "UID: me/box, " + FACTOR, "[Thu Dec  3 01:02:03 2026]",
                                     "UID: me/box, " + found("56474M", "56475M")]], 0, ["verdict: complete", "reported 1 time"]),
    ("factor twice", [[FACTOR, found("56474M", "56475M")], [FACTOR, found("56474M", "56475M")]],
     0, ["reported 2 times", "searched 2 times"]),
    ("mixed units", [[none("56474M", 56475000000)]], 1, ["(k range bounds in different units)", "MISSING"]),
    ("outside its bit level", [[none("56474M", "56475M").replace("68-bit", "69-bit")]], 1, ["k range outside its bit level", "MISSING"]),
    ("a count zarn never writes", [[none("56474M", "56475M").replace("no factor", "found 0 factors")],
                                   [FACTOR, found("56474M", "56475M").replace("1 factor", "1 factors")]],
     1, ["not used: u1:1: found 0 factors for MM31", "not used: u2:2: found 1 factors for MM31",
         "(not the count zarn writes)", "MISSING: 68-bit factors, k 56474000000 to 56475000000"]),
    ("digits of another script", [[none("\u0665\u0666\u0664\u0667\u0664M", "\u0665\u0666\u0664\u0667\u0665M")]],
     1, ["(not a line zarn writes)", "MISSING: 68-bit factors, k 56474000000 to 56475000000"]),
    ("a summary behind a vertical tab", [["garbage\v" + none("56474M", "56475M")]],
     1, ["not used: u1:1: garbage\\x0bno factor for MM31", "MISSING: 68-bit factors, k 56474000000 to 56475000000"]),
    ("control characters shown escaped", [["\x1b[8m\u202e", none("56474M", "56475M")]],
     0, ["not used: u1:1: \\x1b[8m\\u202e (not a line zarn writes)", "verdict: complete"]),
    ("CRLF line ends", [[FACTOR + "\r", found("56474M", "56475M") + "\r"]], 0, ["verdict: complete", "reported 1 time"]),
    ("a count line after ten factor lines", [[FACTOR] * 10 + ["MM31: 1 additional factors not shown",
                                                              found("56474M", "56475M").replace("1 factor", "2 factors")]],
     0, ["more factors than listed: u1:11: MM31: 1 additional factors not shown", "verdict: complete"]),
    ("a count line standing for a factor line", [["MM31: 1 additional factors not shown", found("56474M", "56475M")]],
     1, ["not used: u1:1: MM31: 1 additional factors not shown (not after 10 factor lines)", "LOST FACTOR: u1:2:"]),
]


class CoverageTest(unittest.TestCase):
    def run_tool(self, files, *extra):
        with tempfile.TemporaryDirectory() as d:
            paths = []
            for i, lines in enumerate(files, 1):
                p = os.path.join(d, "u%d" % i)
                with open(p, "w", encoding="utf-8") as f:
                    f.write("".join(t + "\n" for t in lines))
                paths.append("u%d" % i)
            r = subprocess.run([sys.executable, os.path.join(TOOLS, "zarn-coverage"), "--line", LINE,
                                "-o", "merged.txt"] + list(extra) + paths,
                               cwd=d, capture_output=True, text=True, timeout=60)
            with open(os.path.join(d, "merged.txt")) as f:
                merged = f.read().splitlines()
        return r, merged

    def test_cases(self):
        for name, files, status, texts in CASES:
            with self.subTest(name):
                r, _ = self.run_tool(files)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                for t in texts:
                    self.assertIn(t, r.stdout)

    def test_merged_file_holds_each_line_once_in_k_order(self):
        files = [[FACTOR, found(56474500000, 56475000000)], ["garbage", FALSE, none(56474000000, 56474499999)],
                 [FACTOR, found(56474500000, 56475000000)]]
        r, merged = self.run_tool(files)
        self.assertEqual(r.returncode, 1)  # the false factor
        self.assertEqual(merged, [FACTOR, none(56474000000, 56474499999), found(56474500000, 56475000000)])

    def test_missing_results_file_is_incomplete(self):
        with tempfile.TemporaryDirectory() as d:
            r = subprocess.run([sys.executable, os.path.join(TOOLS, "zarn-coverage"), "--line", LINE, "nothere"],
                               cwd=d, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn("unreadable: nothere", r.stdout)


class FactorCheckTest(unittest.TestCase):
    """Known factors (and their neighbours of the same form) against the Python-integer check."""

    TABLE = [
        # line, factor line, verdict (None = true factor)
        ("MMFactor=31,67,68", FACTOR, None),
        ("MMFactor=31,67,68", FALSE, "does not divide MM31"),
        ("MMFactor=31,67,68", FACTOR.replace(str(Q), str(Q + 1)), "not of the form"),
        # F28's factor 25709319373*2^36+1 and the next odd k
        ("FermatFactor=36,70,71", "F28 has a factor: 1766730974551267606529 [TF:70:71:zarn 0.26 dravik_barrett96_F32_63gs]", None),
        ("FermatFactor=36,70,71", "F28 has a factor: %d [TF:70:71:zarn 0.26 dravik_barrett96_F32_63gs]" % (25709319375 * 2**36 + 1),
         "does not divide F28"),
        ("FermatFactor=36,70,71", "F29 has a factor: 1766730974551267606529 [TF:70:71:zarn 0.26 dravik_barrett96_F32_63gs]",
         "does not divide F29"),
        ("MMFactor=31,68,69", FACTOR.replace("67:68", "68:69"), "k outside the bit levels"),
        ("FermatFactor=36,70,71", "F999999999 has a factor: 1766730974551267606529 [TF:70:71:zarn 0.26 dravik_barrett96_F32_63gs]",
         "F999999999 has no factor k*2^36+1"),
        # F28's factor as k*2^35+1: k = 2*25709319373 is even, a line of n = 35 never tests it
        ("FermatFactor=35,70,71", "F28 has a factor: 1766730974551267606529 [TF:70:71:zarn 0.26 dravik_barrett89_F32_63gs]",
         "k = 51418638746 is even"),
        ("MMFactor=31,66,68", FACTOR.replace("67:68", "66:68"), "TF:66:68 is not one bit level"),
    ]

    def test_table(self):
        sys.path.insert(0, TOOLS)
        import importlib.machinery
        import importlib.util
        loader = importlib.machinery.SourceFileLoader("zarn_coverage", os.path.join(TOOLS, "zarn-coverage"))
        found = importlib.util.spec_from_loader("zarn_coverage", loader)
        cov = importlib.util.module_from_spec(found)
        loader.exec_module(cov)
        for line, text, verdict in self.TABLE:
            with self.subTest(text):
                kind, f = zu.parse_result_line(text)
                self.assertEqual(kind, "factor")
                _, why = cov.check_factor(zu.parse_line(line), f)
                if verdict is None:
                    self.assertIsNone(why)
                else:
                    self.assertIn(verdict, why or "")

        # A divisor named after no single Fermat number: F4 = 65537 = 512*2^7+1 times F5's factor
        # 641 = 5*2^7+1 is 328197*2^7+1 and divides F4*F5, neither alone.
        a = zu.Assignment(True, 7, 25, 26, 0, 0)
        f = {"q": 641 * 65537, "bit_min": 25, "bits": 26, "name": "F4*F5"}
        self.assertIsNone(cov.check_factor(a, f)[1])
        f["name"] = "F5"
        self.assertIn("does not divide F5", cov.check_factor(a, f)[1])
        f.update(name="F4*F5", q=641 * 65537 + 2**8)  # k + 2: of the form, divides none
        self.assertIn("divides no Fermat number F0 to F5", cov.check_factor(a, f)[1])
        f.update(q=641, bit_min=9, bits=10)
        self.assertIn("divides F5, the line names F4*F5", cov.check_factor(zu.Assignment(True, 7, 9, 10, 0, 0), f)[1])



# ---- planted faults on a real run ----------------------------------------------------------

RUN_LINE = "MMFactor=aid7,31,56470000000,56478000000"  # MM31's factor is in unit-003
FERMAT_LINE = "FermatFactor=f35,35,51418000000,51419000000"
RUN_INI = "GPUSieveSize=4\nGPUSievePrimes=10000\nCheckpointDelay=0\nResultsJSON=2\n"
F28 = 1766730974551267606529  # 25709319373*2^36+1 = 51418638746*2^35+1, an even k for n = 35


def edit(path, old, new, count=1):
    with open(path) as f:
        text = f.read()
    assert old in text, (path, old)
    with open(path, "w") as f:
        f.write(text.replace(old, new, count))


def append(path, text):
    with open(path, "a") as f:
        f.write(text)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def resum_json(path):
    """Gives every line of a results.json.txt its checksum again (after an edit)."""
    with open(path, "rb") as f:
        lines = f.readlines()
    out = []
    for raw in lines:
        body = raw[:raw.index(b',"checksum":{')] + b"}"
        out.append(body[:-1] + b',"checksum":{"version":1,"checksum":"%08x"}}\n' % zlib.crc32(body))
    with open(path, "wb") as f:
        f.writelines(out)


def results_line(d, unit, word):
    with open(os.path.join(d, "units", unit, "results.txt")) as f:
        return next(t for t in f.read().splitlines() if word in t)


def manifest_edit(d, **keys):
    path = os.path.join(d, "units", "units.json")
    with open(path) as f:
        m = json.load(f)
    for k, v in keys.items():
        if v is None:
            m.pop(k, None)
        else:
            m[k] = v
    write(path, json.dumps(m, indent=1) + "\n")


def manifest_change(d, change):
    """Applies change(manifest) to the run's units.json."""
    path = os.path.join(d, "units", "units.json")
    with open(path) as f:
        m = json.load(f)
    change(m)
    write(path, json.dumps(m, indent=1) + "\n")


def u(d, unit, name="results.txt"):
    return os.path.join(d, "units", unit, name)


# name, how the fault is planted in a copy of the run (d: its folder), extra arguments,
# exit status, texts the report must hold
FAULTS = [
    ("as run", lambda d: None, [], 0,
     ["assignment id: aid7", "searched: 68-bit factors, k 56470000000 to 56478000000",
      "searched with: zarn 0.26 dravik_barrett89_M31gs",
      "factor: 242557615644693265201 (k = 56474845800, 68-bit), verified, reported 1 time (unit-003/results.txt:1)",
      "verdict: complete: %s, 1 bit level, 1 factor found; every k searched by accepted summaries within their units" % RUN_LINE]),
    ("a factor line lost", lambda d: edit(u(d, "unit-003"), results_line(d, "unit-003", "has a factor") + "\n", ""), [], 1,
     ["LOST FACTOR: unit-003/results.txt:1: the summary counts 1 factor, unit-003/results.txt lists 0 for its k range",
      "JSON DISAGREES: unit-003/results.json.txt:1: factor 242557615644693265201 (TF:67:68) has no factor line",
      "0 factors found; summaries counting factors not listed"]),
    ("a gap hidden by a widened summary",
     lambda d: (edit(u(d, "unit-001"), "56471999999", "56473999999"), write(u(d, "unit-002"), "")), [], 1,
     ["NOT ACCEPTED (covers nothing): unit-001/results.txt:1: no factor for MM31 in k range: 56470000000 to 56473999999",
      "(outside its unit's k ranges)", "MISSING: 68-bit factors, k 56470000000 to 56473999999 (4000000 k)",
      "JSON DISAGREES: unit-001/results.json.txt:1: bit level 68, k 56470000000 to 56471999999, 0 factors has no summary"]),
    ("a true factor filed in another unit",
     lambda d: append(u(d, "unit-001"), results_line(d, "unit-003", "has a factor") + "\n"), [], 1,
     ["reported 2 times (unit-001/results.txt:2, unit-003/results.txt:1)",
      "FACTOR OUTSIDE ITS UNIT: unit-001/results.txt:2: MM31 has a factor: 242557615644693265201",
      "(k = 56474845800 is not in unit-001's k ranges)", "1 factor outside its unit"]),
    ("a work file still holding its line",
     lambda d: write(u(d, "unit-002", "worktodo.txt"), "MMFactor=aid7,31,56472000000,56473999999\n"), [], 1,
     ["UNFINISHED units/unit-002: its work file still holds MMFactor=aid7,31,56472000000,56473999999 -- rerun: "
      "cd units/unit-002 && zarn", "1 unfinished unit"]),
    ("a work file holding its line after white space zarn skips",
     lambda d: write(u(d, "unit-002", "worktodo.txt"), "\v\fMMFactor=aid7,31,56472000000,56473999999\n"), [], 1,
     ["UNFINISHED units/unit-002: its work file still holds MMFactor=aid7,31,56472000000,56473999999", "1 unfinished unit"]),
    ("the work file zarn.ini names still holding the line",
     lambda d: (append(u(d, "unit-002", "zarn.ini"), "WorkFile=todo.txt\n"),
                write(u(d, "unit-002", "todo.txt"), "MMFactor=aid7,31,56472000000,56473999999\n")), [], 1,
     ["UNFINISHED units/unit-002: its work file todo.txt (zarn.ini's WorkFile) still holds MMFactor=aid7,31,56472000000,"]),
    ("the manifest's rerun command",
     lambda d: (manifest_edit(d, rerun="sbatch --array={index} zarn-array.sbatch units # {unit}"),
                os.remove(u(d, "unit-004")), os.remove(u(d, "unit-004", "results.json.txt"))), [], 1,
     ["UNFINISHED units/unit-004: no results.txt -- rerun: sbatch --array=4 zarn-array.sbatch units # unit-004",
      "MISSING: 68-bit factors, k 56476000000 to 56478000000"]),
    ("a checkpoint without its summary",
     lambda d: (write(u(d, "unit-004"), ""), write(u(d, "unit-004", "results.json.txt"), ""),
                write(u(d, "unit-004", "M31.ckp"), "31 67 68 56476000000 56478000000 4620 0.26: 2017 0 0123ABCD")), [], 1,
     ["UNFINISHED units/unit-004: a checkpoint M31.ckp (68-bit factors, k 56476000000 to 56478000000, last class 2017) "
      "without its summary", "MISSING: 68-bit factors, k 56476000000 to 56478000000 (2000001 k)"]),
    ("a checkpoint left after its summary", lambda d: write(
        u(d, "unit-004", "M31.ckp"), "31 67 68 56476000000 56478000000 4620 0.26: 4619 0 0123ABCD"), [], 0,
     ["verdict: complete"]),
    ("a summary of another version", lambda d: edit(u(d, "unit-004"), "zarn 0.26", "zarn 0.25"), [], 1,
     ["NOT ACCEPTED (covers nothing): unit-004/results.txt:1:", "(zarn 0.25, not the version accepted (0.26))",
      "MISSING: 68-bit factors, k 56476000000 to 56478000000", "1 summary not accepted"]),
    ("another version accepted by the flag",
     lambda d: (edit(u(d, "unit-004"), "zarn 0.26", "zarn 0.25"), edit(u(d, "unit-004", "results.json.txt"),
                "\"version\":\"0.26\"", "\"version\":\"0.25\""), resum_json(u(d, "unit-004", "results.json.txt"))),
     ["--accept-version", "0.25,0.26"], 0, ["searched with: zarn 0.25", "searched with: zarn 0.26", "verdict: complete"]),
    ("mixed versions, the manifest naming none",
     lambda d: (manifest_edit(d, version=None), edit(u(d, "unit-004"), "zarn 0.26", "zarn 0.25")), [], 1,
     ["MIXED VERSIONS: zarn 0.25 in unit-004/results.txt:1; zarn 0.26 in unit-001/results.txt:1, ",
      "summaries of 2 versions"]),
    ("a summary of another kernel",
     lambda d: edit(u(d, "unit-002"), "dravik_barrett89_M31gs", "dravik_barrett96_M31gs"), [], 1,
     ["(kernel dravik_barrett96_M31gs, not dravik_barrett89_M31gs that zarn runs at 68 bits)",
      "MISSING: 68-bit factors, k 56472000000 to 56473999999"]),
    ("a factor line of another bit level",
     lambda d: edit(u(d, "unit-003"), "[TF:67:68:", "[TF:68:69:"), [], 1,
     ["FALSE FACTOR: unit-003/results.txt:1:", "(k outside the bit levels 68 to 69 it names)", "LOST FACTOR"]),
    ("an edited JSON line", lambda d: edit(u(d, "unit-003", "results.json.txt"), "56474000000", "56474000001"), [], 1,
     ["BAD JSON LINE: unit-003/results.json.txt:1: checksum mismatch (damaged or edited)", "1 bad JSON line"]),
    ("a JSON line of another assignment",
     lambda d: (edit(u(d, "unit-002", "results.json.txt"), '"aid":"aid7"', '"aid":"aid8"'),
                resum_json(u(d, "unit-002", "results.json.txt"))), [], 1,
     ["JSON DISAGREES: unit-002/results.json.txt:1: assignment id 'aid8', the line's is 'aid7'"]),
    ("a failed unit's results copied into the unit added for it",
     lambda d: (write(u(d, "unit-002", "FAILED"), "BOINC error 195\n"), coverage(d, ["--add-missing-units", "units/units.json"]),
                [shutil.copy(u(d, "unit-002", n), u(d, "unit-005", n)) for n in ("results.txt", "results.json.txt")],
                write(u(d, "unit-005", "worktodo.txt"), "")), [], 1,
     ["JSON DISAGREES: unit-005/results.json.txt:1: the same line as unit-002/results.json.txt:1: copied from another unit"]),
    ("a JSON line missing", lambda d: write(u(d, "unit-002", "results.json.txt"), ""), [], 0,
     ["note: unit-002/results.json.txt lacks the JSON lines of 1 of 1 results in unit-002/results.txt", "verdict: complete"]),
    ("a failed unit", lambda d: write(u(d, "unit-002", "FAILED"), "BOINC error 195 (client gave up)\n"), [], 1,
     ["FAILED units/unit-002: BOINC error 195 (client gave up) -- rerun: cd units/unit-002 && zarn",
      "(its unit failed)", "MISSING: 68-bit factors, k 56472000000 to 56473999999",
      "2000000 k not searched, 1 failed unit\n"]),
    ("CRLF line ends, as a copy through Windows makes them",
     lambda d: [edit(p, "\n", "\r\n", -1) for i in range(1, 5)
                for p in (u(d, "unit-%03d" % i), u(d, "unit-%03d" % i, "results.json.txt"))], [], 0,
     ["reported 1 time (unit-003/results.txt:1)", "verdict: complete"]),
    # The run itself, outside the copy (see setUpClass), reached through a symbolic link.
    ("a unit folder linked to one outside the manifest's folder",
     lambda d: (shutil.rmtree(os.path.join(d, "units", "unit-002")),
                os.symlink(os.path.join(os.path.dirname(d), "4", "units", "unit-002"), os.path.join(d, "units", "unit-002"))),
     [], 1, ["UNFINISHED units/unit-002: its folder is a symbolic link, to ",
             "MISSING: 68-bit factors, k 56472000000 to 56473999999"]),
    ("a results.txt linked to one outside the manifest's folder",
     lambda d: (os.remove(u(d, "unit-002")), os.symlink(os.path.join(os.path.dirname(d), "4", "units", "unit-002",
                                                                     "results.txt"), u(d, "unit-002"))),
     [], 1, ["UNFINISHED units/unit-002: its results.txt leads outside its folder, to ", "1 unfinished unit"]),
    ("a failed unit's results linked into the unit added for it",
     lambda d: (write(u(d, "unit-002", "FAILED"), "BOINC error 195\n"), coverage(d, ["--add-missing-units", "units/units.json"]),
                [os.symlink(os.path.join("..", "unit-002", n), u(d, "unit-005", n)) for n in ("results.txt", "results.json.txt")],
                write(u(d, "unit-005", "worktodo.txt"), "")), [], 1,
     ["UNFINISHED units/unit-005: its results.txt leads outside its folder, to ", "unit-002/results.txt -- rerun: "]),
    ("a zarn.ini linked to one outside the manifest's folder",
     lambda d: (os.remove(u(d, "unit-001", "zarn.ini")), os.symlink(os.path.join(os.path.dirname(d), "4", "zarn.ini"),
                                                                    u(d, "unit-001", "zarn.ini"))),
     [], 1, ["UNFINISHED units/unit-001: its zarn.ini leads outside its folder, to "]),
    ("a FAILED file linked to one outside the manifest's folder",
     lambda d: os.symlink(os.path.join(os.path.dirname(d), "4", "zarn.ini"), u(d, "unit-002", "FAILED")), [], 1,
     ["UNFINISHED units/unit-002: its FAILED file leads outside its folder, to "]),
    ("a results.txt that is a pipe", lambda d: (os.remove(u(d, "unit-002")), os.mkfifo(u(d, "unit-002"))), [], 1,
     ["UNFINISHED units/unit-002: its results.txt is not a regular file"]),
    ("a zarn.ini that is a pipe", lambda d: (os.remove(u(d, "unit-002", "zarn.ini")), os.mkfifo(u(d, "unit-002", "zarn.ini"))),
     [], 1, ["UNFINISHED units/unit-002: its zarn.ini is not a regular file"]),
    ("a work file that is a pipe",
     lambda d: (os.remove(u(d, "unit-002", "worktodo.txt")), os.mkfifo(u(d, "unit-002", "worktodo.txt"))), [], 1,
     ["UNFINISHED units/unit-002: its work file is not a regular file"]),
    # A manifest that is not one zarn-split or --add-missing-units writes: status 2, nothing read or written.
    ("a unit folder outside the manifest's folder",
     lambda d: manifest_change(d, lambda m: m["units"][1].update(name="../units/unit-002")), [], 2,
     ["units/units.json: not a usable manifest or line: the unit folder '../units/unit-002' is not a plain folder name"]),
    ("an absolute unit folder", lambda d: manifest_change(d, lambda m: m["units"][1].update(
        name=os.path.join(d, "units", "unit-001"))), [], 2, ["is not a plain folder name"]),
    ("a work file outside the folder, units to be added",
     lambda d: (manifest_change(d, lambda m: m.update(work_file="../../outside.txt")),
                shutil.rmtree(os.path.join(d, "units", "unit-002"))), ["--add-missing-units"], 2,
     ["the work file '../../outside.txt' is not a plain file name"]),
    ("a unit folder name the rerun command would run",
     lambda d: (manifest_change(d, lambda m: (m["units"][1].update(name="u$(touch x)"),
                                              m.update(rerun='sbatch --job-name="{unit}" zarn-array.sbatch'))),
                os.rename(os.path.join(d, "units", "unit-002"), os.path.join(d, "units", "u$(touch x)"))), [], 2,
     ["the unit folder 'u$(touch x)' is not a plain folder name"]),
    ("a rerun template of two lines", lambda d: manifest_change(d, lambda m: m.update(
        rerun="cd {folder} && zarn\nverdict: complete")), [], 2, ['"rerun" is not a string of one line']),
    ("a unit's line of another assignment id, as its JSON lines",
     lambda d: (manifest_change(d, lambda m: m["units"][1].update(lines=["MMFactor=aid8,31,56472000000,56473999999"])),
                edit(u(d, "unit-002", "results.json.txt"), '"aid":"aid7"', '"aid":"aid8"'),
                resum_json(u(d, "unit-002", "results.json.txt"))), [], 2,
     ["the lines of unit-002 name the assignment id 'aid8', not 'aid7'"]),
    ("a unit's line that is no text", lambda d: manifest_change(d, lambda m: m["units"][1].update(lines=[5])), [], 2,
     ["not a usable manifest or line: not a line of text"]),
    ("the assignment narrowed in the manifest, a unit dropped",
     lambda d: manifest_change(d, lambda m: (m.update(assignment="MMFactor=aid7,31,56470000000,56475999999"),
                                             m["units"].pop())), [], 2, ["its ranges are not those of its assignment"]),
    ("a unit listed twice", lambda d: manifest_change(d, lambda m: m["units"].append(m["units"][0])), [], 2,
     ["the unit unit-001 is listed twice"]),
    ("a unit's k range widened in the manifest over a gap",
     lambda d: (manifest_change(d, lambda m: (m["units"][0]["ranges"][0].update(k_hi=56473999999), m["units"].pop(1))),
                edit(u(d, "unit-001"), "56471999999", "56473999999"), write(u(d, "unit-001", "results.json.txt"), "")),
     [], 2, ["the k ranges of unit-001 are not those of its lines"]),
]

# The same for a line of k*2^35+1: F28's factor is k*2^35+1 with an even k, which it never tests.
FERMAT_FAULTS = [
    ("as run", lambda d: None, [], 0, ["verdict: complete: %s, 1 bit level, 0 factors found" % FERMAT_LINE]),
    ("a factor of an even k", lambda d: edit(u(d, "unit-001"), "no factor for", "F28 has a factor: %d "
                                            "[TF:70:71:zarn 0.26 dravik_barrett89_F32_63gs]\nno factor for" % F28), [], 1,
     ["FALSE FACTOR: unit-001/results.txt:1: F28 has a factor: %d" % F28,
      "(k = 51418638746 is even: a line of k*2^35+1 searches odd k only)"]),
]


@unittest.skipUnless(os.environ.get("ZARN_BINARY"), "ZARN_BINARY names the zarn binary")
class PlantedFaultTest(unittest.TestCase):
    """Faults planted in the results of a real run of 4 units (and of 2 units of a Fermat line):
    each must turn the verdict, and the report must say which."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.runs = {}
        for line, n in [(RUN_LINE, 4), (FERMAT_LINE, 2)]:
            d = os.path.join(cls.tmp.name, str(n))
            os.mkdir(d)
            write(os.path.join(d, "zarn.ini"), RUN_INI)
            subprocess.run([sys.executable, os.path.join(TOOLS, "zarn-split"), "-n", str(n), "-o", "units", line],
                           cwd=d, check=True, capture_output=True, timeout=60)
            for i in range(1, n + 1):
                run_zarn(os.path.join(d, "units", "unit-%03d" % i))
            cls.runs[line] = d

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def copy(self, line):
        d = tempfile.mkdtemp(dir=self.tmp.name)
        shutil.copytree(os.path.join(self.runs[line], "units"), os.path.join(d, "units"))
        return d

    def check(self, line, cases):
        for name, plant, extra, status, texts in cases:
            with self.subTest(name):
                d = self.copy(line)
                plant(d)
                r = coverage(d, extra + ["units/units.json"])
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                for t in texts:
                    self.assertIn(t, r.stdout if status != 2 else r.stderr)
                if status == 2:
                    self.assertEqual((r.stdout, r.stderr.count("\n")), ("", 1), r.stderr)
                else:
                    self.assertTrue(r.stdout.splitlines()[-1].startswith(
                        "verdict: complete" if status == 0 else "verdict: INCOMPLETE"), r.stdout)
                self.assertEqual(sorted(os.listdir(d)), ["units"])  # no merged file unasked

    def test_planted_faults(self):
        self.check(RUN_LINE, FAULTS)

    def test_planted_faults_of_a_fermat_line(self):
        self.check(FERMAT_LINE, FERMAT_FAULTS)

    def test_missing_ranges_become_units_that_complete_the_manifest(self):
        d = self.copy(RUN_LINE)
        write(u(d, "unit-002", "FAILED"), "BOINC error 195\n")  # its summary then covers nothing
        edit(u(d, "unit-004"), "56476M to 56478M", "56476M to 56477M")  # its JSON line then disagrees
        r = coverage(d, ["--add-missing-units", "units/units.json"])
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("added unit-005: MMFactor=aid7,31,56472000000,56473999999 -- run: cd units/unit-005 && zarn", r.stdout)
        self.assertIn("added unit-006: MMFactor=aid7,31,56477000001,56478000000 -- run: cd units/unit-006 && zarn", r.stdout)
        with open(os.path.join(d, "units", "units.json")) as f:
            m = json.load(f)
        self.assertEqual([(x["name"], x["ranges"]) for x in m["units"][4:]],
                         [("unit-005", [{"bits": 68, "k_lo": 56472000000, "k_hi": 56473999999}]),
                          ("unit-006", [{"bits": 68, "k_lo": 56477000001, "k_hi": 56478000000}])])
        time.sleep(1)  # a rerun's JSON lines carry a time stamp of their own: not the same second as unit-002's run
        for name in ("unit-005", "unit-006"):
            self.assertEqual(sorted(os.listdir(os.path.join(d, "units", name))), ["worktodo.txt", "zarn.ini"])
            run_zarn(os.path.join(d, "units", name))
        r = coverage(d, ["units/units.json", "-o", "merged.txt"])
        self.assertIn("JSON DISAGREES: unit-004/results.json.txt:1", r.stdout)  # the edit planted above
        write(u(d, "unit-004", "results.json.txt"), "")
        r = coverage(d, ["units/units.json", "-o", "merged.txt"])
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("verdict: complete", r.stdout)
        self.assertIn("FAILED units/unit-002: BOINC error 195 -- rerun: cd units/unit-002 && zarn "
                      "(other units searched all its k)", r.stdout)
        self.assertIn("searched: 68-bit factors, k 56470000000 to 56478000000", r.stdout)
        self.assertNotIn("searched 2 times", r.stdout)
        with open(os.path.join(d, "merged.txt")) as f:
            self.assertEqual(sum("has a factor" in t for t in f), 1)

    def test_added_units_copy_no_zarn_ini_from_outside_the_manifests_folder(self):
        d = self.copy(RUN_LINE)
        write(os.path.join(d, "outside.ini"), "not the units' zarn.ini\n")
        os.remove(u(d, "unit-001", "zarn.ini"))
        os.symlink(os.path.join(d, "outside.ini"), u(d, "unit-001", "zarn.ini"))
        write(u(d, "unit-002"), "")
        r = coverage(d, ["--add-missing-units", "units/units.json"])
        self.assertIn("added unit-005: ", r.stdout)
        with open(u(d, "unit-005", "zarn.ini")) as f, open(u(d, "unit-002", "zarn.ini")) as g:
            self.assertEqual(f.read(), g.read())

    def test_added_units_are_refused_whole_when_a_line_is_outside_the_assignment(self):
        d = self.copy(RUN_LINE)
        path = os.path.join(d, "units", "units.json")
        with open(path) as f:
            before = f.read()
        for lines, text in [(["MMFactor=aid7,31,56470000000,56470999999", "MMFactor=aid7,31,56478000000,56479000000"],
                             "holds k outside"),
                            (["MMFactor=aid7,31,56470000000,56470999999", "MMFactor=33,60,70"], "only double Mersennes")]:
            with self.subTest(lines[1]):
                with self.assertRaises(zu.LineError) as e:
                    zu.add_units(path, lines)
                self.assertIn(text, str(e.exception))
                with open(path) as f:
                    self.assertEqual(f.read(), before)
                self.assertEqual(sorted(os.listdir(os.path.join(d, "units"))),
                                 ["unit-001", "unit-002", "unit-003", "unit-004", "units.json"])

    def test_help_and_unreadable_input(self):
        r = subprocess.run([sys.executable, os.path.join(TOOLS, "zarn-coverage"), "--help"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn("usage: zarn-coverage", r.stdout)
        for args, text in [(["nothere.json"], "zarn-coverage: cannot read nothere.json: No such file or directory\n"),
                           (["zarn.ini"], "zarn-coverage: zarn.ini: not a usable manifest or line: ")]:
            with self.subTest(args[0]):
                r = coverage(self.runs[RUN_LINE], args)
                self.assertEqual((r.returncode, r.stdout), (2, ""))
                self.assertTrue(r.stderr.startswith(text), r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)


def run_zarn(folder):
    env = dict(os.environ, ZARN_HOST_THREADS="2")
    r = subprocess.run([os.environ["ZARN_BINARY"]], cwd=folder, env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout[-2000:]


def coverage(d, args):
    return subprocess.run([sys.executable, os.path.join(TOOLS, "zarn-coverage")] + args,
                          cwd=d, capture_output=True, text=True, timeout=60)


if __name__ == "__main__":
    unittest.main()
