#!/usr/bin/env python3
"""make ptx-check: the kernels' PTX, compiled by nvcc, run in the project's PTX interpreter.

Compiles the translation units that hold kernels (as tools/cuda_resources.py finds them, with
its flags) to PTX for one architecture, and the trial-factoring unit once more with
-DZARN_PTX_RESIDUES (the check's own build, whose frame also stores every candidate's final
residue), then runs zarn_ptx_check of the emulation build (tests/ptx/ptx_check.cc) on both:

  1. the PTX as the program has it: the oracle rows, random candidates and every
     instantiation's candidates at the top and bottom of its stages against GMP and the long
     self-test's whole path (sieve and set-up kernels against the emulation);
  2. the residue build's PTX: the same candidates, every residue against GMP, and planted
     residues of factors and their neighbours for every instantiation's verdict.

Usage: tools/ptx_check.py BUILD_DIR [--arch 89] [--nvcc PATH] [--keep DIR] [--reuse DIR]
         [--seed N] [--jobs N] [-- ARGS for zarn_ptx_check]
(--reuse DIR: the PTX that make cuda-check's tools/asm_operands.py --keep DIR left there, when
it is newer than every file under src/; only the residue build is compiled then.)
"""
import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cuda_resources  # noqa: E402  (its sources and flags)

ROOT = cuda_resources.ROOT
TF_UNIT = "src/tf_barrett96_gs/tf_barrett96_gs.cc"


def compile_ptx(nvcc, src, arch, out_dir, defines=()):
    tag = "-".join(d.lower() for d in defines)
    out = os.path.join(out_dir, "%s%s.sm_%s.ptx" % (src.replace("/", "_"), "." + tag if tag else "", arch))
    cmd = [nvcc, "-ptx", "-arch=sm_" + arch, "-I", os.path.join(ROOT, "src")]
    cmd += ["-D" + d for d in defines] + cuda_resources.FLAGS + [os.path.join(ROOT, src), "-o", out]
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode != 0:
        sys.stdout.write(p.stdout + p.stderr)
        raise SystemExit("ptx-check: FAILED (%s does not compile to PTX for sm_%s)" % (src, arch))
    with open(out, encoding="utf-8") as fh:
        has_entry = ".entry" in fh.read()
    return out if has_entry else None


def newest_source():
    newest = 0.0
    for d, _, files in os.walk(os.path.join(ROOT, "src")):
        for f in files:
            newest = max(newest, os.path.getmtime(os.path.join(d, f)))
    return newest


def reused(reuse_dir, src, arch):
    """The PTX of src that make cuda-check left in reuse_dir (tools/asm_operands.py --keep, the
    same flags and names), when it is newer than every file under src/; else None."""
    if not reuse_dir:
        return None
    path = os.path.join(reuse_dir, "%s.sm_%s.ptx" % (src.replace("/", "_"), arch))
    if not os.path.exists(path) or os.path.getmtime(path) < newest_source():
        return None
    with open(path, encoding="utf-8") as fh:
        return path if ".entry" in fh.read() else ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--arch", default="89")
    ap.add_argument("--nvcc", default=shutil.which("nvcc") or "/usr/local/cuda/bin/nvcc")
    ap.add_argument("--keep")
    ap.add_argument("--reuse", help="take the PTX make cuda-check left here when it is up to date")
    ap.add_argument("--seed", default=str(int(time.time())))
    ap.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    ap.add_argument("rest", nargs="*")
    args = ap.parse_args()
    binary = os.path.join(args.build, "zarn_ptx_check")
    if not os.path.exists(binary):
        raise SystemExit("ptx-check: FAILED (no %s: build the target zarn_ptx_check of the emulation)" % binary)
    out_dir = args.keep or tempfile.mkdtemp(prefix="zarn-ptx-")
    os.makedirs(out_dir, exist_ok=True)
    try:
        t0 = time.time()
        jobs = [(src, ()) for src in cuda_resources.kernel_sources()] + [(TF_UNIT, ("ZARN_PTX_RESIDUES",))]
        kept = {src: reused(args.reuse, src, args.arch) for src, d in jobs if not d}
        kept = {src: p for src, p in kept.items() if p is not None}
        jobs = [j for j in jobs if j[1] or j[0] not in kept]
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as ex:
            done = list(ex.map(lambda j: (j, compile_ptx(args.nvcc, j[0], args.arch, out_dir, j[1])), jobs))
        plain = [ptx for (src, d), ptx in done if ptx and not d] + [p for p in kept.values() if p]
        residues = [ptx for (src, d), ptx in done if ptx and d]
        print("ptx-check: PTX for sm_%s in %.0f s (%d files of make cuda-check taken)"
              % (args.arch, time.time() - t0, len(kept)))
        sys.stdout.flush()
        status = 0
        for files, extra in ((plain, []), (residues, ["--residues", "--no-path"])):
            cmd = [binary, "--seed", args.seed] + extra + args.rest + files
            status |= subprocess.run(cmd).returncode
        return 1 if status else 0
    finally:
        if not args.keep:
            shutil.rmtree(out_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
