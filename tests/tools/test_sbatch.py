"""The Slurm job script's decisions, run outside Slurm: a task's unit run by the real binary
(ZARN_BINARY), the signals Slurm sends, and a stand-in scontrol that states the job's reason
and records the requeues asked for. (tests/slurm/run.sh runs the script under a real Slurm.)"""

import os
import signal
import subprocess
import tempfile
import time
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(ROOT, "tools", "slurm", "zarn-array.sbatch")
INI = "GPUSieveSize=4\nGPUSievePrimes=10000\nCheckpointDelay=0\n"
SCONTROL = """#!/bin/sh
echo "$*" >> "$SCONTROL_LOG"
[ "$1" = show ] && echo "   JobState=COMPLETING Reason=$JOB_REASON Dependency=(null)"
exit 0
"""


@unittest.skipUnless(os.environ.get("ZARN_BINARY"), "ZARN_BINARY names the zarn binary")
class JobScriptTest(unittest.TestCase):
    # case, work-file line, signal (to the task's processes like Slurm's end of a task, or to
    # the script alone ahead of the time limit), the job's reason, exit status, requeued
    CASES = [
        ("unit done", "MMFactor=31,56474000000,56475000000", None, "None", 0, False),
        ("time limit", "MMFactor=31,52000000000,60000000000", "TERM", "TimeLimit", 75, True),
        ("scancel", "MMFactor=31,52000000000,60000000000", "TERM", "None", 75, False),
        ("ahead of the limit", "MMFactor=31,52000000000,60000000000", "USR1", "None", 75, True),
        ("line zarn refuses", "MMFactor=33,60,70", None, "None", 75, False),
        ("no work file", None, None, "None", 2, False),
    ]

    def test_exit_status_and_requeue(self):
        for case, line, sig, reason, status, requeued in self.CASES:
            with self.subTest(case), tempfile.TemporaryDirectory() as d:
                unit = os.path.join(d, "units", "unit-003")
                os.makedirs(unit)
                with open(os.path.join(unit, "zarn.ini"), "w") as f:
                    f.write(INI)
                if line:
                    with open(os.path.join(unit, "worktodo.txt"), "w") as f:
                        f.write(line + "\n")
                fake = os.path.join(d, "bin")
                os.mkdir(fake)
                with open(os.path.join(fake, "scontrol"), "w") as f:
                    f.write(SCONTROL)
                os.chmod(os.path.join(fake, "scontrol"), 0o755)
                log = os.path.join(d, "scontrol.log")
                env = dict(os.environ, PATH=fake + os.pathsep + os.environ["PATH"], SCONTROL_LOG=log,
                           JOB_REASON=reason, ZARN=os.environ["ZARN_BINARY"], SLURM_ARRAY_TASK_ID="3",
                           SLURM_JOB_ID="4711", SLURM_CPUS_PER_TASK="1")
                env.pop("CUDA_VISIBLE_DEVICES", None)
                p = subprocess.Popen(["bash", SCRIPT, os.path.join(d, "units")], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, start_new_session=True)
                if sig:
                    ckp = os.path.join(unit, "M31.ckp")
                    for _ in range(300):  # the signal once zarn has written a checkpoint
                        if os.path.exists(ckp) or p.poll() is not None:
                            break
                        time.sleep(0.02)
                    if sig == "TERM":
                        os.killpg(p.pid, signal.SIGTERM)  # the script and zarn, as Slurm does
                    else:
                        os.kill(p.pid, signal.SIGUSR1)  # the script alone (--signal=B:USR1)
                out, _ = p.communicate(timeout=120)
                self.assertEqual(p.returncode, status, out[-1500:])
                asked = []
                if os.path.exists(log):
                    with open(log) as f:
                        asked = f.read().split("\n")
                self.assertEqual("requeue 4711" in asked, requeued, asked)
                self.assertEqual("requeueing the task" in out, requeued, out[-1500:])
                if status == 75:
                    self.assertIn("is not done, ending with status 75", out)


if __name__ == "__main__":
    unittest.main()
