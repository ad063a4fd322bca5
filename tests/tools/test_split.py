"""zarn-split: units that tile the assignment, cut at bit levels, even by work; and, with the
real binary (ZARN_BINARY), units run one after another whose summaries cover exactly what the
line run whole covers."""

import importlib.machinery
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, TOOLS)
import zarnunits as zu  # noqa: E402

INI = "GPUSieveSize=4\nGPUSievePrimes=10000\nCheckpointDelay=0\n"
_loader = importlib.machinery.SourceFileLoader("zarn_split", os.path.join(TOOLS, "zarn-split"))
zs = importlib.util.module_from_spec(importlib.util.spec_from_loader("zarn_split", _loader))
_loader.exec_module(zs)


def split(d, line, n, ini=INI, options=None):
    """zarn-split in folder d: -n n, or the options given instead."""
    with open(os.path.join(d, "zarn.ini"), "w") as f:
        f.write(ini)
    size = ["-n", str(n)] if options is None else options
    r = subprocess.run([sys.executable, os.path.join(TOOLS, "zarn-split")] + size + ["-o", "units", line],
                       cwd=d, capture_output=True, text=True, timeout=120)
    manifest = None
    if r.returncode == 0:
        with open(os.path.join(d, "units", "units.json")) as f:
            manifest = json.load(f)
    return r, manifest


class SplitTest(unittest.TestCase):
    # line, units, bit levels (the program's k range of each, from the k bound formulas of MM31
    # and of k*2^n+1: 2^(b-32)+2^(b-63) for MM31 at b >= 63, 2^(b-n) for the Fermat form)
    TABLE = [
        ("MMFactor=31,56474000000,56475000000", 4, [(68, 56474000000, 56475000000)]),
        ("MMFactor=31,65,70", 5, [(b + 1, 2**(b - 32) + 2**(b - 63), 2**(b - 31) + 2**(b - 62) - 1) for b in range(65, 70)]),
        # across 2^36 + 32, the first k of MM31's 69-bit factors
        ("MMFactor=31,68719000000,68720000000", 3, [(68, 68719000000, 2**36 + 31), (69, 2**36 + 32, 68720000000)]),
        # a cut in the middle falls next to 2^36 to 2^36 + 31, k of the 68-bit level whose
        # bit level a floating-point logarithm would put one too high
        ("MMFactor=31,68719476700,68719476800", 2, [(68, 68719476700, 2**36 + 31), (69, 2**36 + 32, 68719476800)]),
        ("FermatFactor=36,68719000000,68720000000", 6, [(72, 68719000000, 2**36 - 1), (73, 2**36, 68720000000)]),
        ("FermatFactor=id7,40,1e9,2e12 // note", 3, [(b + 1, max(10**9, 2**(b - 40)), min(2 * 10**12, 2**(b - 39) - 1))
                                                     for b in range(69, 81)]),
    ]

    def test_units_tile_the_assignment(self):
        for line, n, levels in self.TABLE:
            with self.subTest(line), tempfile.TemporaryDirectory() as d:
                r, m = split(d, line, n)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual([(x["bits"], x["k_lo"], x["k_hi"]) for x in m["ranges"]], levels)
                pieces = [(x["bits"], x["k_lo"], x["k_hi"]) for u in m["units"] for x in u["ranges"]]
                # in order, one bit level per piece, each starting right after the previous one
                expect = iter(levels)
                b, lo, hi = next(expect)
                at = lo
                for pb, plo, phi in pieces:
                    if at > hi:
                        b, lo, hi = next(expect)
                        at = lo
                    self.assertEqual((pb, plo), (b, at))
                    self.assertLessEqual(phi, hi)
                    at = phi + 1
                self.assertEqual((at, next(expect, None)), (hi + 1, None))
                # every line names its own piece and reads back as it
                for u in m["units"]:
                    with open(os.path.join(d, "units", u["name"], "worktodo.txt")) as f:
                        self.assertEqual(f.read().splitlines(), u["lines"])
                    for text, x in zip(u["lines"], u["ranges"]):
                        self.assertEqual(zu.parse_line(text).stages(), [(x["bits"], x["k_lo"], x["k_hi"])])
                        if line.startswith("FermatFactor=id7"):
                            self.assertTrue(text.startswith("FermatFactor=id7,40,"), text)
                shares = [u["share"] for u in m["units"]]
                self.assertEqual(len(shares), n)
                if levels[-1][2] - levels[0][1] > 10**6:  # even shares where cuts can be chosen freely
                    for s in shares:
                        self.assertAlmostEqual(s, 1.0 / n, delta=0.2 / n)

    def test_work_weighs_the_words_of_the_factors(self):
        # MM61 from 2^94 to 2^98: 95 and 96 bits take 3 words, 97 and 98 four (16/9 the work per k),
        # and the upper two bit levels hold 6 times the k of the lower two.
        with tempfile.TemporaryDirectory() as d:
            r, m = split(d, "MMFactor=61,94,98", 2)
            self.assertEqual(r.returncode, 0, r.stderr)
            k = lambda b: 2**(b - 62)  # noqa: E731
            work = 9 * (k(96) - k(94)) + 16 * (k(98) - k(96))
            u1 = m["units"][0]["ranges"]
            w1 = sum(zu.word_weight(x["bits"]) * (x["k_hi"] - x["k_lo"] + 1) for x in u1)
            self.assertAlmostEqual(w1 / work, 0.5, delta=0.01)
            self.assertEqual(u1[-1]["bits"], 98)

    def test_refusals(self):
        for line, n, text in [("MMFactor=33,60,70", 2, "only double Mersennes"),
                              ("MMFactor=31,56475000000,56474000000", 2, "lower k bound is above"),
                              ("Factor=332,60,70", 2, "not an MMFactor"),
                              ("FermatFactor=63,64,70", 7, "too many units")]:
            with self.subTest(line), tempfile.TemporaryDirectory() as d:
                r, _ = split(d, line, n)
                self.assertEqual(r.returncode, 1)
                self.assertIn(text, r.stderr)

    def test_work_file_named_in_zarn_ini(self):
        with tempfile.TemporaryDirectory() as d:
            r, m = split(d, "MMFactor=31,56474000000,56475000000", 2, INI + "WorkFile=todo.txt\n")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(sorted(os.listdir(os.path.join(d, "units", "unit-002"))), ["todo.txt", "zarn.ini"])


# MM31 at 68 bits (3 words) from k = 52*10^9 to 60*10^9: 8*10^9 + 1 k.
WIDE = "MMFactor=31,52000000000,60000000000"


class DurationTest(unittest.TestCase):
    DURATIONS = [("2h", 7200), ("90m", 5400), ("1h30m", 5400), ("45s", 45), ("1.5d", 129600), ("2:00:00", 7200),
                 ("30:00", 1800), ("1-12", 129600), ("1-12:30:00", 131400), ("1-0", 86400)]
    REFUSED = ["2", "", "2x", "h", "1:2:3:4", "2 hours"]

    def test_durations(self):
        for text, seconds in self.DURATIONS:
            self.assertEqual(zs.parse_duration(text), seconds, text)
        for text in self.REFUSED:
            with self.subTest(text), self.assertRaises(ValueError):
                zs.parse_duration(text)

    # line, options, units, seconds of each unit (its k over the rate of the nearest bit level
    # measured, times the word weight of its bit level over that one's, plus the overhead of
    # each line)
    SIZED = [
        (WIDE, ["--speed", "1e8@68"], "30s", 3, 8e9 / 3 / 1e8),
        (WIDE, ["--speed", "1e8@68", "--overhead", "5"], "30s", 4, 5 + 8e9 / 4 / 1e8),
        # a rate measured at 97 bits (4 words): a 68-bit k (3 words) costs 9/16 of one there
        (WIDE, ["--speed", "1e8@97"], "20s", 3, 8e9 * 9 / 16 / 3 / 1e8),
        (WIDE, ["--speed", "2.5e9@68"], "2:00:00", 1, 8e9 / 2.5e9),
        # MM61's 95 to 98 bits hold 2^32, 2^33, 2^34, 2^35 k: 95 at 96's rate, 97 at 98's (as
        # near as 96, and higher)
        ("MMFactor=61,94,98", ["--speed", "1e8@96,5e7@98"], "1h", 1, 2**32 / 1e8 + 2**33 / 1e8 + 2**34 / 5e7 + 2**35 / 5e7),
        # two units of the same time (cut by the word weight, 16/9 for a 98-bit k against a
        # 96-bit one where the rates say 5, they would take 1236 s and 1470 s)
        ("MMFactor=61,94,98", ["--speed", "1e8@96,2e7@98"], "30m", 2, (2**32 / 1e8 + 2**33 / 1e8 + 2**34 / 2e7 + 2**35 / 2e7) / 2),
    ]

    def test_units_sized_by_duration(self):
        for line, options, target, n, seconds in self.SIZED:
            with self.subTest(options + [target]), tempfile.TemporaryDirectory() as d:
                r, m = split(d, line, None, options=options + ["--target-duration", target])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(len(m["units"]), n)
                self.assertEqual(m["target_seconds"], zs.parse_duration(target))
                for u in m["units"]:
                    self.assertAlmostEqual(u["estimate_seconds"], seconds, delta=0.05 * seconds)
                self.assertIn("sbatch --array=1-%d --time=" % n, r.stdout)

    def test_rerun_template_kept(self):
        with tempfile.TemporaryDirectory() as d:
            template = "sbatch --array={index} zarn-array.sbatch /data/units"
            r, m = split(d, WIDE, 2, options=["-n", "2", "--rerun", template])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(m["rerun"], template)
        with tempfile.TemporaryDirectory() as d:
            r, m = split(d, WIDE, 2)
            self.assertNotIn("rerun", m)

    # options, status, text on standard error (one line)
    WRONG = [
        (["--target-duration", "2h"], 2, "needs a speed"),
        (["--speed", "1e9@68"], 2, "size units by --target-duration"),
        (["--target-duration", "2", "--speed", "1e9@68"], 2, "is not a duration"),
        (["--target-duration", "2h", "--speed", "fast"], 2, "is not RATE@BITS"),
        (["--rerun", "cd {dir}"], 2, "{dir} is not one of"),
        (["--rerun", "cd {unit"], 2, "--rerun"),
        (["--ini", "nowhere.ini"], 2, "cannot read nowhere.ini"),
        (["--target-duration", "4s", "--speed", "1e9@68", "--overhead", "5"], 1, "below the 5s a line takes"),
    ]

    def test_wrong_options(self):
        for options, status, text in self.WRONG:
            with self.subTest(options), tempfile.TemporaryDirectory() as d:
                r, _ = split(d, WIDE, None, options=options)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(text, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(d, "units")))


@unittest.skipUnless(os.environ.get("ZARN_BINARY"), "ZARN_BINARY names the zarn binary")
class LocalUnitsTest(unittest.TestCase):
    """The units run with the real binary, one after another; the line run whole is the oracle
    for what the program searches."""

    def run_zarn(self, folder):
        env = dict(os.environ, ZARN_HOST_THREADS="2")
        r = subprocess.run([os.environ["ZARN_BINARY"]], cwd=folder, env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])

    def summaries(self, path):
        with open(path) as f:
            return [v for k, v in map(zu.parse_result_line, f) if k == "summary"]

    def test_units_search_what_the_line_searches(self):
        for line, n, factor in [("MMFactor=31,56474000000,56475000000", 4, "242557615644693265201"),
                                ("MMFactor=31,68719000000,68720000000", 3, None),
                                ("MMFactor=31,68719476700,68719476800", 2, None),
                                ("FermatFactor=36,25709000000,25710000000", 3, "1766730974551267606529")]:
            with self.subTest(line), tempfile.TemporaryDirectory() as d:
                r, m = split(d, line, n)
                self.assertEqual(r.returncode, 0, r.stderr)
                whole = os.path.join(d, "whole")
                os.mkdir(whole)
                with open(os.path.join(whole, "worktodo.txt"), "w") as f:
                    f.write(line + "\n")
                with open(os.path.join(whole, "zarn.ini"), "w") as f:
                    f.write(INI)
                self.run_zarn(whole)
                for u in m["units"]:
                    self.run_zarn(os.path.join(d, "units", u["name"]))
                want = [(s["bits"], s["lo"], s["hi"]) for s in self.summaries(os.path.join(whole, "results.txt"))]
                got = sorted((s["bits"], s["lo"], s["hi"]) for u in m["units"]
                             for s in self.summaries(os.path.join(d, "units", u["name"], "results.txt")))
                # the units' summaries tile the whole run's ones
                merged = []
                for b, lo, hi in got:
                    if merged and merged[-1][0] == b and merged[-1][2] + 1 == lo:
                        merged[-1] = (b, merged[-1][1], hi)
                    else:
                        merged.append((b, lo, hi))
                self.assertEqual(merged, want)
                c = subprocess.run([sys.executable, os.path.join(TOOLS, "zarn-coverage"), "units/units.json"],
                                   cwd=d, capture_output=True, text=True, timeout=60)
                self.assertEqual(c.returncode, 0, c.stdout)
                self.assertIn("verdict: complete", c.stdout)
                if factor:
                    self.assertIn("factor: %s " % factor, c.stdout)
                    self.assertIn("reported 1 time (", c.stdout)


    def test_calibration(self):
        with tempfile.TemporaryDirectory() as d:
            # a target beyond the line's time at any speed (the emulation's too) makes one unit
            r, m = split(d, WIDE, None, options=["--target-duration", "1000d", "--calibrate", "--calibrate-time", "1s",
                                                 "--threads", "2", "--zarn", os.environ["ZARN_BINARY"]])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("calibration: MMFactor=31,52000000000,", r.stdout)
            speed = m["speed"]
            self.assertEqual(([x["bits"] for x in speed["rates"]], speed["threads"]), ([68], 2))
            self.assertGreater(speed["rates"][0]["k_per_second"], 0)
            self.assertGreater(speed["peak_rss_kb"], 0)
            self.assertEqual(len(m["units"]), 1)
            # the printed speed sizes the same units without a calibration
            given = r.stdout.split("next time without calibrating: ")[1].splitlines()[0].split()
            seconds = m["units"][0]["estimate_seconds"]
        with tempfile.TemporaryDirectory() as d:
            target = seconds / 2.5
            r, m = split(d, WIDE, None, options=given + ["--target-duration", "%.3fs" % target])
            self.assertEqual(r.returncode, 0, r.stderr)
            # three units without the fixed cost of a line; more where the measured cost is large
            self.assertGreaterEqual(len(m["units"]), 3)
            for u in m["units"]:
                self.assertLessEqual(u["estimate_seconds"], target * 1.001, u)


if __name__ == "__main__":
    unittest.main()
