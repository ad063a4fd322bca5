#!/usr/bin/env python3
"""How many small faults in the trial-factoring kernels' PTX the PTX check catches.

Takes the PTX that tools/ptx_check.py keeps (--keep DIR) and makes mutants of the
trial-factoring unit's PTX, one change each in a random kernel, of four kinds:

  carry     a carry read dropped (addc -> add, subc -> sub, madc -> mad)
  barrier   a bar.sync removed
  shift     a shift turned the other way (shf.l <-> shf.r, shl <-> shr.u)
  verdict   an immediate (a compare's, a chain's, a mask's) between the last squaring and the
            recording of a factor (the verdict's constants) moved by one

in an instantiation that runs stages the work file admits (--all: in any, also those that only
the self-test's lower stages reach, whose q have their top words zero), and runs
zarn_ptx_check on each (the sieve's PTX beside it, no long self-test); a mutant is
caught when the check fails (the PTX unchanged must pass first, else the tool stops). Prints
per kind and build (the PTX as the program has it, the residue build) caught / made, and each
mutant missed: its instantiation ((F, P, W, E0, C) or ("row", I, C) of RowForm<I,C>), line and
instruction.

Usage: tools/ptx_mutations.py BUILD_DIR PTX_DIR [--per-kind 10] [--seed 1] [--jobs 4]
         [-- ARGS for zarn_ptx_check]
"""
import argparse
import concurrent.futures
import glob
import os
import random
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ptx_table  # noqa: E402  (the stages each instantiation runs)

ENTRY = re.compile(r"^\.visible \.entry (\S+)\(")
KINDS = ("carry", "barrier", "shift", "verdict")


FORM = re.compile(r"FormTestILi(\d+)ELi(\d+)ELi(\d+)ELi(\d+)ELi(\d+)E")
ROW_FORM = re.compile(r"RowFormILi(\d+)ELi(\d+)E")


def own_instantiations():
    """{(F, P, W, E0, C)} and {("row", I, C)} of the instantiations that run stages the work
    file admits (FormTest<F,P,W,E0,C>, shared by the rows of one form, or RowForm<I,C>, row I of
    the kernel table's own)."""
    own = ptx_table.own_cut_words()
    found = set()
    for i, k in enumerate(ptx_table.FORMS.KERNELS):
        for c in own.get(k.name, ()):
            found.add((k.fermat, k.n_lo, k.words, k.e0, c))
            found.add(("row", i, c))
    return found


def instantiation(name):
    """(F, P, W, E0, C) of a FormTest frame, ("row", I, C) of a RowForm one, else None."""
    m = FORM.search(name)
    if m:
        return tuple(int(x) for x in m.groups())
    m = ROW_FORM.search(name)
    return ("row", int(m.group(1)), int(m.group(2))) if m else None


def entries(lines, only=None):
    """[(first body line, last body line)] of every trial-factoring entry (of the
    instantiations in only, when given)."""
    found, start, name = [], None, None
    for i, line in enumerate(lines):
        m = ENTRY.match(line)
        if m:
            name, start = m.group(1), None
        elif name and line.strip() == "{":
            start = i
        elif name and start is not None and line.strip() == "}":
            if "TfFrame" in name and (only is None or instantiation(name) in only):
                found.append((start, i))
            name = None
    return found


VERDICT_OP = re.compile(r"(@\S+\s+)?(setp\.\w+\.\w+|add\.cc\.u32|addc(\.cc)?\.u32|xor\.b32|or\.b32)\s+.*, (-?\d+);$")


def candidates(lines, kind, lo, hi):
    out = []
    # the verdict: after the last squaring's mark, before the recording of a factor
    verdict = set()
    last_square = None
    for i in range(lo, hi):
        if "zarn:square-loop" in lines[i]:
            last_square = i
        if "zarn:factor-begin" in lines[i] and last_square is not None:
            verdict.update(j for j in range(last_square, i) if VERDICT_OP.match(lines[j].strip()))
            last_square = None
    for i in range(lo, hi):
        s = lines[i]
        inside = i in verdict
        code = s.strip()
        if kind == "carry" and re.match(r"(@\S+\s+)?(addc|subc|madc)\.", code):
            out.append(i)
        elif kind == "barrier" and code.startswith("bar.sync"):
            out.append(i)
        elif kind == "shift" and re.match(r"(@\S+\s+)?(shf\.[lr]\.wrap|shl\.b32|shr\.u32)\b", code):
            out.append(i)
        elif kind == "verdict" and inside:
            out.append(i)
    return out


def mutate(line, kind):
    if kind == "carry":
        return re.sub(r"\b(add|sub|mad)c\.", r"\1.", line, count=1)
    if kind == "barrier":
        return ""
    if kind == "shift":
        for a, b in (("shf.l.wrap", "shf.r.wrap"), ("shf.r.wrap", "shf.l.wrap"), ("shl.b32", "shr.u32"),
                     ("shr.u32", "shl.b32")):
            if a in line:
                return line.replace(a, b, 1)
    if kind == "verdict":
        m = re.search(r", (-?\d+);", line)
        return line[:m.start(1)] + str(int(m.group(1)) + 1) + line[m.end(1):]
    return line


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("ptx_dir")
    ap.add_argument("--per-kind", type=int, default=10)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--all", action="store_true",
                    help="mutate every instantiation, also those that serve no admitted stage")
    ap.add_argument("rest", nargs="*")
    args = ap.parse_args()
    binary = os.path.join(args.build, "zarn_ptx_check")
    sieve = [f for f in glob.glob(os.path.join(args.ptx_dir, "*.ptx")) if "gpusieve_gpusieve" in f]
    builds = {
        "plain": [f for f in glob.glob(os.path.join(args.ptx_dir, "*tf_barrett96_gs.cc.sm_*.ptx"))][0],
        "residues": [f for f in glob.glob(os.path.join(args.ptx_dir, "*tf_barrett96_gs.cc.zarn_ptx_residues.*.ptx"))][0],
    }
    # the PTX as it is must pass: else every mutant would count as caught
    for build, path in builds.items():
        extra = ["--no-path"] + (["--residues"] if build == "residues" else [])
        p = subprocess.run([binary] + extra + args.rest + [path] + sieve, capture_output=True, text=True)
        if p.returncode != 0:
            sys.stdout.write(p.stdout)
            raise SystemExit("ptx-mutations: the check fails on the %s PTX unchanged" % build)
    rng = random.Random(args.seed)
    work = []
    tmp = tempfile.mkdtemp(prefix="zarn-mutants-")
    for build, path in builds.items():
        with open(path, encoding="utf-8") as fh:
            lines = fh.read().split("\n")
        spans = entries(lines, None if args.all else own_instantiations())
        names = {}
        for i, line in enumerate(lines):
            m = ENTRY.match(line)
            if m:
                name = m.group(1)
            elif line.strip() == "{":
                names[i] = name
        for kind in KINDS:
            for n in range(args.per_kind):
                for _ in range(100):
                    lo, hi = rng.choice(spans)
                    places = candidates(lines, kind, lo, hi)
                    if places:
                        break
                at = rng.choice(places)
                mutant = list(lines)
                mutant[at] = mutate(lines[at], kind)
                out = os.path.join(tmp, "%s-%s-%d.ptx" % (build, kind, n))
                with open(out, "w", encoding="utf-8") as fh:
                    fh.write("\n".join(mutant))
                extra = ["--no-path"] + (["--residues"] if build == "residues" else [])
                where = "%s line %d" % (instantiation(names[lo]), at + 1)
                work.append((build, kind, where + ": " + lines[at].strip(), [binary] + extra + args.rest + [out] + sieve))

    def run(job):
        build, kind, line, cmd = job
        try:
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
            caught = p.returncode != 0
        except subprocess.TimeoutExpired:
            caught = True  # an endless loop: a launch that never ends is no result
        return build, kind, line, caught

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as ex:
        results = list(ex.map(run, work))
    for f in glob.glob(os.path.join(tmp, "*")):
        os.remove(f)
    os.rmdir(tmp)
    print("%-10s %-9s %s" % ("kind", "build", "caught / made"))
    for kind in KINDS:
        for build in builds:
            r = [x for x in results if x[0] == build and x[1] == kind]
            print("%-10s %-9s %d / %d" % (kind, build, sum(x[3] for x in r), len(r)))
    for build, kind, line, caught in results:
        if not caught:
            print("missed (%s, %s): %s" % (kind, build, line))
    return 0


if __name__ == "__main__":
    sys.exit(main())
