"""The JSON lines in the field's names (ResultsJSON=2) from the real binary (ZARN_BINARY), read
back by tools/check_results_json.py and held against results.txt line by line; and the checker's
refusals."""

import calendar
import json
import os
import platform
import re
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
CHECKER = os.path.join(TOOLS, "check_results_json.py")
QUEUE = "MMFactor=job-1,31,56474000000,56475000000\nFermatFactor=36,25709000000,25710000000\n"
FACTOR = re.compile(r"UID: ann/box1, (\S+) has a factor: (\d+) \[TF:(\d+):(\d+):zarn (\S+) (\S+)\]$")
LEVEL = re.compile(r"UID: ann/box1, found (\d+) factors? for (\S+) in k range: (\d+)M to (\d+)M \((\d+)-bit factors\) "
                   r"\[zarn (\S+) (\S+)\]$")


def check(path, *extra):
    return subprocess.run([sys.executable, CHECKER] + list(extra) + [path], capture_output=True, text=True, timeout=60)


def run(results_json):
    """Runs QUEUE; (zarn's output, the JSON objects, the lines of results.txt, start, end)."""
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "zarn.ini"), "w") as f:
            f.write("GPUSieveSize=4\nResultsJSON=%d\nV5UserID=ann\nComputerID=box1\n" % results_json)
        with open(os.path.join(d, "worktodo.txt"), "w") as f:
            f.write(QUEUE)
        start = int(time.time())
        r = subprocess.run([os.environ["ZARN_BINARY"]], cwd=d, capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, ZARN_HOST_THREADS="2"))
        end = int(time.time())
        assert r.returncode == 0, r.stdout[-2000:]
        path = os.path.join(d, "results.json.txt")
        checked = check(path).stdout
        with open(path) as f:
            objs = [json.loads(t) for t in f]
        with open(os.path.join(d, "results.txt")) as f:
            results = f.read().splitlines()
    return r.stdout, checked, objs, results, start, end


@unittest.skipUnless(os.environ.get("ZARN_BINARY"), "ZARN_BINARY names the zarn binary")
class FieldNamesTest(unittest.TestCase):
    def test_earlier_names_carry_the_assignment_id_too(self):
        _, checked, objs, _, _, _ = run(1)
        self.assertEqual(checked, "4 lines ok\n")
        self.assertEqual([o.get("aid") for o in objs], ["job-1", "job-1", None, None])
        self.assertEqual([list(o)[-1] for o in objs], ["crc32"] * 4)

    def test_every_result_line_has_its_json_line(self):
        out, checked, objs, results, start, end = run(2)
        self.assertIn("  ResultsJSON               results.json.txt (the field's names)\n", out)
        self.assertEqual(checked, "4 lines ok\n")
        self.assertEqual(len(objs), 4)
        self.assertEqual(len(results), 4)
        system = {"os": platform.system(), "architecture": platform.machine()}
        for i, (o, line) in enumerate(zip(objs, results)):
            with self.subTest(line):
                mm = i < 2
                self.assertEqual((o["exponent"], o["form"], o["worktype"], o["status"]), (31 if mm else 36,
                                 "MM" if mm else "Fermat", "TF", "F"))
                self.assertEqual((o["user"], o["computer"], o["os"]), ("ann", "box1", system))
                self.assertEqual(o.get("aid"), "job-1" if mm else None)  # the second line has no id
                t = calendar.timegm(time.strptime(o["timestamp"], "%Y-%m-%d %H:%M:%S"))
                self.assertTrue(start - 1 <= t <= end + 1, o["timestamp"])
                self.assertEqual(list(o)[-1], "checksum")
                if i % 2 == 0:
                    m = FACTOR.match(line)
                    self.assertEqual(o["type"], "factor")
                    self.assertNotIn("rangecomplete", o)
                    self.assertEqual((o["name"], o["factors"], o["bitlo"], o["bithi"]),
                                     (m[1], [m[2]], int(m[3]), int(m[4])))
                else:
                    m = LEVEL.match(line)
                    self.assertEqual(o["type"], "bitlevel")
                    self.assertEqual((o["factor_count"], o["name"], o["begink"], o["endk"], o["bithi"]),
                                     (int(m[1]), m[2], int(m[3]) * 10**6, int(m[4]) * 10**6, int(m[5])))
                    self.assertEqual((o["bitlo"], o["rangecomplete"], o["classes_done"]), (int(m[5]) - 1, True, 960))
                    self.assertEqual(o["factors"], objs[i - 1]["factors"])
                    for key in ("bitlo", "bithi", "begink", "endk", "program"):
                        self.assertEqual(objs[i - 1][key], o[key], key)
                self.assertEqual(o["program"], {"name": "zarn", "version": m[len(m.groups()) - 1],
                                                "kernel": m[len(m.groups())]})
        self.assertEqual([o["name"] for o in objs], ["MM31", "MM31", "F28", "k*2^36+1"])


class CheckerTest(unittest.TestCase):
    GOOD = ('{"type":"factor","timestamp":"2027-01-03 14:41:05","exponent":31,"worktype":"TF","status":"F",'
            '"bitlo":67,"bithi":68,"begink":56474000000,"endk":56475000000,"factors":["242557615644693265201"],'
            '"program":{"name":"zarn","version":"0.26","kernel":"dravik_barrett89_M31gs"},"aid":"job-1",'
            '"os":{"os":"Linux","architecture":"x86_64"},"form":"MM","name":"MM31"}')

    def line(self, body):
        return body[:-1] + ',"checksum":{"version":1,"checksum":"%08x"}}\n' % zlib.crc32(body.encode())

    def test_refusals(self):
        for name, text, reason in [
            ("good", self.line(self.GOOD), None),
            ("edited", self.line(self.GOOD).replace("56474000000", "56474000001"), "checksum mismatch"),
            ("no checksum", self.GOOD + "\n", "no checksum member at the end"),
            ("local time stamp", self.line(self.GOOD.replace("14:41:05", "14:41:05Z")), "is not YYYY-MM-DD HH:MM:SS"),
            ("status of no factor", self.line(self.GOOD.replace('"F"', '"NF"')), "disagrees with the factors"),
            ("two factors on a factor line", self.line(self.GOOD.replace('"],', '","3"],')), "names 2 factors"),
            ("k as a string", self.line(self.GOOD.replace("56474000000", '"56474000000"')), "'begink' is not int"),
            ("kernel missing", self.line(self.GOOD.replace(',"kernel":"dravik_barrett89_M31gs"', "")),
             "program: member 'kernel' missing"),
            ("unknown member", self.line(self.GOOD.replace('"aid"', '"job"')), "unknown member 'job'"),
        ]:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "results.json.txt")
                with open(path, "w") as f:
                    f.write(text)
                r = check(path)
                self.assertEqual(r.returncode, 0 if reason is None else 1, r.stdout)
                self.assertIn("1 lines ok" if reason is None else reason, r.stdout)

    def test_help_and_a_missing_file(self):
        r = subprocess.run([sys.executable, CHECKER, "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn("usage:", r.stdout)
        r = check("/nonexistent/results.json.txt")
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertEqual(r.stderr, "check_results_json.py: cannot read /nonexistent/results.json.txt: "
                                   "No such file or directory\n")


if __name__ == "__main__":
    unittest.main()
