"""The installed tree: cmake --install into a temporary prefix, then the program and the tools
run from there, in a folder outside the source tree, as a user of the installed tools runs
them (ZARN_BUILD_DIR names the build to install)."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

LINE = "MMFactor=31,56474000000,56475000000"  # MM31's factor 242557615644693265201 at k = 56474845800
INI = "GPUSieveSize=4\nGPUSievePrimes=10000\nCheckpointDelay=0\nResultsJSON=1\n"
SHARED = ["share/zarn/slurm/zarn-array.sbatch", "share/zarn/boinc/templates/zarn_in.xml",
          "share/zarn/boinc/templates/zarn_out.xml", "share/man/man1/zarn.1", "share/doc/zarn/README.md"]


@unittest.skipUnless(os.environ.get("ZARN_BUILD_DIR"), "ZARN_BUILD_DIR names the build to install")
class InstalledTreeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.prefix = os.path.join(cls.tmp.name, "prefix")
        r = subprocess.run(["cmake", "--install", os.environ["ZARN_BUILD_DIR"], "--prefix", cls.prefix],
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        cls.work = os.path.join(cls.tmp.name, "work")
        os.mkdir(cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def tool(self, name, *args, cwd=None):
        env = dict(os.environ, ZARN_HOST_THREADS="2", PATH=os.path.join(self.prefix, "bin") + os.pathsep + os.environ["PATH"])
        env.pop("PYTHONPATH", None)
        return subprocess.run([os.path.join(self.prefix, "bin", name)] + list(args), cwd=cwd or self.work, env=env,
                              capture_output=True, text=True, timeout=120)

    def test_files_in_place(self):
        for path in SHARED:
            self.assertTrue(os.path.isfile(os.path.join(self.prefix, path)), path)

    def test_help_and_missing_files(self):
        # tool, --help must print, a call naming a missing file, the status of that call
        for name, usage, missing in [
                ("zarn-split", "usage: zarn-split", ["--ini", "nowhere/zarn.ini", LINE]),
                ("zarn-coverage", "usage:", ["nowhere/units.json"]),
                ("zarn-check-json", "usage: zarn-check-json", ["nowhere/results.json.txt"]),
                ("zarn-multi", "usage: zarn-multi", ["nowhere"])]:
            with self.subTest(name):
                r = self.tool(name, "--help")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(usage, r.stdout)
                self.assertNotIn("Traceback", r.stdout + r.stderr)
                r = self.tool(name, *missing)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn("nowhere", r.stderr)

    def test_units_run_and_checked_from_the_installed_tree(self):
        d = tempfile.mkdtemp(dir=self.work)
        with open(os.path.join(d, "zarn.ini"), "w") as f:
            f.write(INI)
        r = self.tool("zarn-split", "-n", "2", "--rerun", "cd {folder} && zarn", LINE, cwd=d)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(d, "units", "units.json")) as f:
            version = json.load(f)["version"]
        self.assertEqual("zarn v%s " % version, self.tool("zarn", "--version").stdout[:len(version) + 7])
        for unit in ("unit-001", "unit-002"):
            r = self.tool("zarn", cwd=os.path.join(d, "units", unit))
            self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        r = self.tool("zarn-coverage", "units/units.json", cwd=d)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("verdict: complete", r.stdout)
        self.assertIn("factor: 242557615644693265201 ", r.stdout)
        for unit in ("unit-001", "unit-002"):
            r = self.tool("zarn-check-json", os.path.join(d, "units", unit, "results.json.txt"))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("lines ok", r.stdout)


if __name__ == "__main__":
    unittest.main()
