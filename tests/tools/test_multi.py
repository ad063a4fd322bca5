"""zarn-multi: one zarn per device and folder, each seeing only its own device, with the real
binary (ZARN_BINARY); the command line's refusals; a stop passed to every zarn."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
MULTI = os.path.join(TOOLS, "zarn-multi")
INI = "GPUSieveSize=4\nGPUSievePrimes=5000\nCheckpointDelay=0\n"
QUEUES = {
    "gpu-a": ("MMFactor=31,56474000000,56475000000\n", "MM31 has a factor: 242557615644693265201\n"),
    "gpu-b": ("FermatFactor=36,25709000000,25710000000\n", "F28 has a factor: 1766730974551267606529\n"),
}
BINARY = os.environ.get("ZARN_BINARY")


def folders(d, queues):
    for name, (line, _) in queues.items():
        os.mkdir(os.path.join(d, name))
        with open(os.path.join(d, name, "zarn.ini"), "w") as f:
            f.write(INI)
        with open(os.path.join(d, name, "worktodo.txt"), "w") as f:
            f.write(line)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def env_without_devices(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("CUDA_VISIBLE_DEVICES", "ZARN_DEVICE_SEAM")}
    env["ZARN_HOST_THREADS"] = "2"
    env.update(extra)
    return env


class RefusalTest(unittest.TestCase):
    # arguments after the folders gpu-a and gpu-b (or instead of them), and the one line said
    TABLE = [
        (["--devices", "0", "gpu-a", "gpu-b"], "zarn-multi: 1 device (0) for 2 folders: give one device per folder\n"),
        (["--devices", "1,1", "gpu-a", "gpu-b"], "zarn-multi: a device stands twice in the list '1,1': two zarn would "
                                               "share it\n"),
        (["--devices", "0,", "gpu-a", "gpu-b"], "zarn-multi: an empty device in the list '0,'\n"),
        (["gpu-a", "gpu-a"], "zarn-multi: a folder stands twice: each zarn needs its own\n"),
        (["gpu-a", "nowhere"], "zarn-multi: no folder nowhere\n"),
        (["gpu-a", "--", "-d", "1"], "zarn-multi: -d is set by zarn-multi itself (one device per folder): give "
                                     "--devices instead\n"),
        (["--zarn", "./no-such-zarn", "gpu-a"], "zarn-multi: can't start %s: No such file or directory\n"),
    ]

    def test_refusals_say_one_line_and_start_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            folders(d, QUEUES)
            for args, said in self.TABLE:
                with self.subTest(args=args):
                    r = subprocess.run([sys.executable, MULTI] + args, cwd=d, capture_output=True, text=True,
                                       timeout=60, env=env_without_devices())
                    self.assertEqual(r.returncode, 2)
                    want = said % os.path.join(d, "no-such-zarn") if "%s" in said else said
                    self.assertEqual(r.stderr, want)
                    self.assertEqual(r.stdout, "")
                    self.assertFalse(os.path.exists(os.path.join(d, "gpu-b", "zarn.log")))

    def test_help(self):
        r = subprocess.run([sys.executable, MULTI, "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("usage: zarn-multi "), r.stdout)
        self.assertIn("--devices LIST", r.stdout)


@unittest.skipUnless(BINARY, "ZARN_BINARY names the zarn binary")
class RunTest(unittest.TestCase):
    def test_one_zarn_per_folder_on_its_own_device(self):
        # Device names as CUDA_VISIBLE_DEVICES holds them: each zarn sees its one device as 0.
        for given, env, devices in [(["--devices", "3,GPU-8d3f"], {}, ["3", "GPU-8d3f"]),
                                    ([], {"CUDA_VISIBLE_DEVICES": "1,0"}, ["1", "0"]),
                                    ([], {}, ["0", "1"])]:
            with self.subTest(devices=devices), tempfile.TemporaryDirectory() as d:
                folders(d, QUEUES)
                r = subprocess.run([sys.executable, MULTI, "--zarn", BINARY] + given + ["gpu-a", "gpu-b", "--", "-v", "1"],
                                   cwd=d, capture_output=True, text=True, timeout=300, env=env_without_devices(**env))
                self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-2000:])
                for (name, (_, factor)), device in zip(QUEUES.items(), devices):
                    log = read(os.path.join(d, name, "zarn.log"))
                    self.assertTrue(factor in log, name)
                    self.assertFalse("-d 0: device" in log, name)
                    self.assertEqual(read(os.path.join(d, name, "worktodo.txt")), "")
                    self.assertIn("device %s: zarn in %s (pid " % (device, name), r.stdout)
                    self.assertIn("device %s: zarn in %s ended with status 0\n" % (device, name), r.stdout)

    def test_a_stop_reaches_every_zarn_and_each_resumes(self):
        with tempfile.TemporaryDirectory() as d:
            queues = {"gpu-a": ("MMFactor=31,62,63\n", ""), "gpu-b": ("MMFactor=31,62,63\n", "")}
            folders(d, queues)
            p = subprocess.Popen([sys.executable, MULTI, "--zarn", BINARY, "gpu-a", "gpu-b"], cwd=d,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env_without_devices())
            logs = [os.path.join(d, name, "zarn.log") for name in queues]
            deadline = time.time() + 120
            while time.time() < deadline and not all(os.path.exists(l) and "/4620 |" in read(l) for l in logs):
                time.sleep(0.05)
            p.send_signal(signal.SIGINT)
            out, _ = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, out[-2000:])
            for name, log in zip(queues, logs):
                text = read(log)
                self.assertTrue('received signal "SIGINT"\n' in text, name)
                self.assertTrue("started again here, zarn resumes with the next class\n" in text, name)
                self.assertEqual(read(os.path.join(d, name, "worktodo.txt")), "MMFactor=31,62,63\n")
                self.assertTrue(os.path.exists(os.path.join(d, name, "M31.ckp")))


if __name__ == "__main__":
    unittest.main()
