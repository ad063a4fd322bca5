"""zarn-coverage on small results files: what counts as searched, what is flagged."""

import os
import subprocess
import sys
import tempfile
import unittest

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
]


class CoverageTest(unittest.TestCase):
    def run_tool(self, files, *extra):
        with tempfile.TemporaryDirectory() as d:
            paths = []
            for i, lines in enumerate(files, 1):
                p = os.path.join(d, "u%d" % i)
                with open(p, "w") as f:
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


if __name__ == "__main__":
    unittest.main()
