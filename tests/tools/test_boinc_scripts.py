"""The BOINC project's scripts (tools/boinc) in a project folder of their own, run as BOINC's
daemons run them: from its log_<host>/ folder, with stage_file and create_work stood in by
scripts that note their arguments. The factors are checked against the numbers themselves
(MM31's 2*56474845800*(2^31-1)+1 and F52's 21626655*2^54+1, re-verified here)."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
BOINC = os.path.join(TOOLS, "boinc")
MM_LINE = "MMFactor=31,56474800000,56474900000"
F_LINE = "FermatFactor=54,21626001,21627001"
Q_MM = 2 * 56474845800 * (2**31 - 1) + 1
Q_F = 21626655 * 2**54 + 1
TAG_MM = "[zarn 0.26 dravik_barrett89_M31gs]"
TAG_F = "[zarn 0.26 dravik_barrett89_F32_63gs]"
MM_FACTOR = "MM31 has a factor: %d [TF:67:68:zarn 0.26 dravik_barrett89_M31gs]" % Q_MM
F_FACTOR = "F52 has a factor: %d [TF:78:79:zarn 0.26 dravik_barrett89_F32_63gs]" % Q_F
MM_FOUND = "found 1 factor for MM31 in k range: 56474800000 to 56474900000 (68-bit factors) " + TAG_MM
F_FOUND = "found 1 factor for k*2^54+1 in k range: 21626001 to 21627001 (79-bit factors) " + TAG_F
GOOD = [F_FACTOR, F_FOUND, MM_FACTOR, MM_FOUND]
MM_STEP = 2 * (2**31 - 1)
# What a BOINC server needs of zarn's tools (README "Volunteer computing (BOINC)").
SERVER_FILES = ["boinc/zarn-validate", "boinc/zarn-boinc-assimilate", "boinc/zarn-boinc-submit", "boinc/zarnboinc.py",
                "zarn-split", "zarn-coverage", "check_results_json.py", "zarnunits.py", "forms_table.py", "forms.json"]

# name, results.txt of the result, exit status of "check", a text of its reason
CHECKS = [
    ("both lines answered", GOOD, 0, ""),
    ("time stamps and UID prefix", ["[Sun Jan  3 14:00:00 2027]", "UID: me/box, " + F_FACTOR] + GOOD[1:], 0, ""),
    ("a summary missing", GOOD[:2], 1, "no summary for MM31, 68-bit factors, k 56474800000 to 56474900000"),
    ("a summary widened", GOOD[:3] + [MM_FOUND.replace("56474900000", "56475000000")], 1,
     "a summary the work unit's lines don't ask for"),
    ("a partial level", GOOD[:3] + [MM_FOUND.replace("(68-bit factors)", "(68-bit factors) (partially tested)")], 1,
     "stopped early"),
    ("a factor lost", GOOD[1:], 1, "the summary says 1 factor(s), 0 factor line(s)"),
    ("a factor that does not divide", [F_FACTOR, F_FOUND, MM_FACTOR.replace(str(Q_MM), str(Q_MM + MM_STEP)), MM_FOUND], 1,
     "does not divide MM31"),
    ("a factor outside the line", [F_FACTOR, F_FOUND, MM_FACTOR.replace(str(Q_MM), str(Q_MM + 10**6 * MM_STEP)), MM_FOUND], 1,
     "outside the line's k range"),
    ("a factor of another form", [F_FACTOR, F_FOUND, MM_FACTOR.replace(str(Q_MM), str(Q_MM + 2)), MM_FOUND], 1,
     "of no line's form"),
    ("an even Fermat k", [F_FACTOR.replace(str(Q_F), str(Q_F + 2**54)), F_FOUND] + GOOD[2:], 1, "an even k"),
    ("a TF level that is not the line's", [F_FACTOR, F_FOUND, MM_FACTOR.replace("TF:67:68", "TF:66:68"), MM_FOUND], 1,
     "TF:66:68 is no bit level of the line"),
    ("a line zarn does not write", GOOD + ["garbage"], 1, "not a line zarn writes"),
]


def tool(name):
    return os.path.join(BOINC, name)


class ProjectCase(unittest.TestCase):
    """A project folder with config.xml, stand-ins for bin/stage_file and bin/create_work, and
    a batch of two units made by zarn-boinc-submit."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.project = os.path.join(self.tmp.name, "project")
        self.log = os.path.join(self.project, "log_host")
        os.makedirs(os.path.join(self.project, "bin"))
        os.makedirs(self.log)
        open(os.path.join(self.project, "config.xml"), "w").close()
        self.calls = os.path.join(self.tmp.name, "calls.txt")
        for name in ("stage_file", "create_work"):
            path = os.path.join(self.project, "bin", name)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >> %s\n' % (name, self.calls))
            os.chmod(path, stat.S_IRWXU)
        self.ini = os.path.join(self.tmp.name, "zarn.ini")
        with open(self.ini, "w") as f:
            f.write("SievePrimes=5000\n")

    def tearDown(self):
        self.tmp.cleanup()

    def run_tool(self, name, *args, cwd=None):
        env = dict(os.environ)
        env.pop("BOINC_PROJECT_DIR", None)
        return subprocess.run([sys.executable, tool(name)] + list(args), cwd=cwd or self.log, env=env,
                              capture_output=True, text=True)

    def submit(self, *extra, line=MM_LINE, batch="b1"):
        return self.run_tool("zarn-boinc-submit", "--project", self.project, "--batch", batch, "--ini", self.ini,
                             "-n", "1", *extra, line)

    def batch(self, batch="b1"):
        return os.path.join(self.project, "zarn", batch)

    def manifest(self, batch="b1"):
        with open(os.path.join(self.batch(batch), "units.json")) as f:
            return json.load(f)

    def calls_made(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()


class SubmitTest(ProjectCase):
    def test_dry_run_leaves_nothing(self):
        r = self.submit("--dry-run", "--fpops-per-k", "10")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("bin/create_work --appname zarn --wu_name b1_unit-001", r.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.project, "zarn")))
        self.assertEqual(self.calls_made(), [])
        self.assertEqual(sorted(os.listdir(self.tmp.name)), ["calls.txt", "project", "zarn.ini"][1:])

    def test_estimate_and_bounds(self):
        # a flat figure, and a measured speed kept in zarn/speed.json (1e-9 s per k at 4e9 flops)
        os.makedirs(os.path.join(self.project, "zarn"))
        with open(os.path.join(self.project, "zarn", "speed.json"), "w") as f:
            json.dump({"host_flops": 4e9, "seconds_per_k": {"MM31/68": 1e-9}}, f)
        for extra, batch, fpops in ((["--fpops-per-k", "10"], "flat", 10 * 100001),
                                    ([], "measured", 4e9 * 1e-9 * 100001)):
            r = self.submit(*extra, batch=batch)
            self.assertEqual(r.returncode, 0, r.stderr)
            create = [c for c in self.calls_made() if c.startswith("create_work") and batch + "_" in c][0].split()
            self.assertAlmostEqual(float(create[create.index("--rsc_fpops_est") + 1]), fpops, delta=fpops * 1e-5)
            self.assertAlmostEqual(float(create[create.index("--rsc_fpops_bound") + 1]), 20 * fpops, delta=fpops * 1e-4)
            self.assertEqual(create[create.index("--rsc_memory_bound") + 1], "2000000000")

    def test_no_speed_says_how_to_measure(self):
        r = self.submit()
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("give --zarn BINARY to measure it", r.stderr)

    def test_resubmit(self):
        self.assertEqual(self.submit("--fpops-per-k", "10").returncode, 0)
        m = self.manifest()
        self.assertIn("--resubmit {unit}", m["rerun"])
        unit = os.path.join(self.batch(), "unit-001")
        with open(os.path.join(unit, "FAILED"), "w") as f:
            f.write("gave up\n")
        r = self.run_tool("zarn-boinc-submit", "--project", self.project, "--batch", "b1", "--resubmit", "unit-001")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.manifest()["units"][0]["wu_name"], "b1_unit-001__2")
        self.assertFalse(os.path.exists(os.path.join(unit, "FAILED")))
        self.assertTrue(os.path.exists(os.path.join(self.batch(), "b1_unit-001__2_worktodo.txt")))
        self.assertIn("--wu_name b1_unit-001__2", self.calls_made()[-1])


class ValidateTest(ProjectCase):
    def setUp(self):
        super().setUp()
        self.assertEqual(self.submit("--fpops-per-k", "10").returncode, 0)
        # the unit's work file as sent: both lines
        staged = os.path.join(self.batch(), "b1_unit-001_worktodo.txt")
        with open(staged, "w") as f:
            f.write(F_LINE + "\n" + MM_LINE + "\n")
        self.upload = os.path.join(self.project, "upload", "1f")
        os.makedirs(self.upload)

    def result(self, lines, name="b1_unit-001_0_0"):
        path = os.path.join(self.upload, name)
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def test_factors_are_true(self):
        self.assertEqual(pow(2, 2**31 - 1, Q_MM), 1)
        self.assertEqual(pow(2, 2**52, Q_F), Q_F - 1)

    def test_check(self):
        for name, lines, status, why in CHECKS:
            with self.subTest(name):
                r = self.run_tool("zarn-validate", "check", self.result(lines))
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(why, r.stderr)

    def test_as_script_validator_calls_it(self):
        # no keyword, and the output file names of newer BOINC versions (RESULT_rNNN_0)
        a = self.result(GOOD, "b1_unit-001_0_r1292918300_0")
        self.assertEqual(self.run_tool("zarn-validate", a).returncode, 0)
        bad = self.result(GOOD[1:], "b1_unit-001_1_r501504291_0")
        self.assertEqual(self.run_tool("zarn-validate", bad).returncode, 1)
        self.assertEqual(self.run_tool("zarn-validate", a, bad).returncode, 1)
        self.assertEqual(self.run_tool("zarn-validate", a, a).returncode, 0)

    def test_work_unit_unknown_is_transient(self):
        r = self.run_tool("zarn-validate", "check", self.result(GOOD, "b1_unit-009_0_0"))
        self.assertEqual(r.returncode, 3, r.stderr)

    def test_compare(self):
        a = self.result(GOOD)
        for name, other, status in (("same lines, other stamps", ["[Sun Jan  3 15:00:00 2027]"] + GOOD, 0),
                                    ("a summary edited", GOOD[:3] + [MM_FOUND.replace("found 1 factor", "no factor")], 1)):
            with self.subTest(name):
                r = self.run_tool("zarn-validate", "compare", a, self.result(other, "b1_unit-001_1_0"))
                self.assertEqual(r.returncode, status, r.stderr)


class ServerCopyTest(ValidateTest):
    """The scripts copied into the project's bin/ with no source tree: the table of forms comes
    from forms.json, which must be the header's."""

    def test_forms_data_is_the_headers(self):
        sys.path.insert(0, TOOLS)
        import forms_table
        with open(os.path.join(TOOLS, "forms.json")) as f:
            self.assertEqual(f.read(), forms_table.to_json(forms_table.read()),
                             "tools/forms.json is stale: python3 tools/forms_table.py --json > tools/forms.json")

    def run_tool(self, name, *args, cwd=None):
        bin_dir = os.path.join(self.project, "bin")
        for f in SERVER_FILES:
            if not os.path.exists(os.path.join(bin_dir, os.path.basename(f))):
                shutil.copy(os.path.join(TOOLS, f), bin_dir)
        return subprocess.run([sys.executable, os.path.join(bin_dir, name)] + list(args), cwd=cwd or self.log,
                              capture_output=True, text=True)


class AssimilateTest(ProjectCase):
    def setUp(self):
        super().setUp()
        self.assertEqual(self.submit("--fpops-per-k", "10").returncode, 0)
        self.unit = os.path.join(self.batch(), "unit-001")
        self.upload = os.path.join(self.project, "upload", "1f", "b1_unit-001_0_0")
        os.makedirs(os.path.dirname(self.upload))
        with open(self.upload, "w") as f:
            f.write(MM_FACTOR + "\n" + MM_FOUND + "\n")

    def read(self, *path):
        with open(os.path.join(*path)) as f:
            return f.read()

    def test_files_the_canonical_result_in_the_project(self):
        r = self.run_tool("zarn-boinc-assimilate", "b1_unit-001", self.upload)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read(self.unit, "results.txt"), MM_FACTOR + "\n" + MM_FOUND + "\n")
        self.assertEqual(self.read(self.unit, "worktodo.txt"), "")
        self.assertFalse(os.path.exists(os.path.join(self.log, "zarn")))

    def test_error_and_foreign_units_keep_filing_going(self):
        # name, arguments, the file written, a text it holds
        cases = [
            ("too many errors", ["--error", "2", "b1_unit-001", "17", "0"], (self.unit, "FAILED"),
             "BOINC gave up work unit b1_unit-001 (id 17): too many error results"),
            ("resubmitted unit", ["--error", "40", "b1_unit-001__2", "18", "0"], (self.unit, "FAILED"),
             "too many results in all, no canonical result"),
            ("no output file", ["b1_unit-001"], (self.unit, "FAILED"), "the canonical result has no output file"),
            ("not ours", ["--error", "2", "other_wu", "19", "0"], (self.project, "zarn", "unfiled.txt"),
             "other_wu is no work unit of zarn-boinc-submit"),
        ]
        for name, args, where, text in cases:
            with self.subTest(name):
                r = self.run_tool("zarn-boinc-assimilate", *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(text, self.read(*where))
        # a later canonical result clears the failure
        self.assertEqual(self.run_tool("zarn-boinc-assimilate", "b1_unit-001__2", self.upload).returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(self.unit, "FAILED")))

    def test_by_id_as_script_assimilator_calls_it(self):
        # its default arguments: the work unit's id and the output file (named RESULT_rNNN_0)
        named = os.path.join(os.path.dirname(self.upload), "b1_unit-001_1_r1845487667_0")
        shutil.copy(self.upload, named)
        r = self.run_tool("zarn-boinc-assimilate", "17", named)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read(self.unit, "results.txt"), MM_FACTOR + "\n" + MM_FOUND + "\n")

    def test_project_folder_from_the_environment(self):
        env = dict(os.environ, BOINC_PROJECT_DIR=self.project)
        r = subprocess.run([sys.executable, tool("zarn-boinc-assimilate"), "b1_unit-001", self.upload],
                           cwd=self.tmp.name, env=env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.unit, "results.txt")))

    def test_no_project_folder(self):
        r = self.run_tool("zarn-boinc-assimilate", "b1_unit-001", self.upload, cwd=self.tmp.name)
        self.assertEqual(r.returncode, 2)
        self.assertIn("no BOINC project folder", r.stderr)


if __name__ == "__main__":
    unittest.main()
