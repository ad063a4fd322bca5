#!/usr/bin/env python3
"""Instruction counts of the trial-factoring kernels, read from their PTX for sm_89.

Compiles the translation units that launch the trial-factoring kernels (as
tools/cuda_resources.py finds them) to PTX and prints one table, a row per compiled kernel
(TfFrame<FormTest<F,P,W,E0,C>>, with the kernel-table rows that run it). Every candidate is
decided by Montgomery squaring of 2^(-2^E) mod q (src/tf_barrett96_gs/montgomery.h), started
from 2^(2^E0') with E0' the chain's own start exponent (montgomery_e0(W), not the template's
E0, which is the start of the Barrett chain of the launch's sample):

  sq        for MM_p the squarings per candidate, p - E0' (E0' read from the PTX, below)
  mul/sq    multiply instructions per squaring, as they issue: mul.lo, mul.hi, mad.lo, mad.hi,
            madc.* count 1; mul.wide, mad.wide and 64-bit mul.lo 2 (a low and a high half: the
            64-bit products of the code are of two zero-extended words, which ptxas issues as
            one wide multiply)
  instr/sq  all instructions per squaring
  min       the multiplies one Montgomery squaring of W words needs at least in this way (the
            reduction does not use the form of q): the schoolbook square, W(W+1)/2 wide
            products, W(W+1); W reduction rows, each m_i = t_i * qinv (one mul.lo; none for a
            Fermat kernel from n = 32 on, whose q has the low word 1 and qinv = -1) and t +=
            m_i * q * 2^(32i) (W mad.lo and W mad.hi): W + 2W^2
  minB      the minimum of the Barrett squaring the kernels had before (the launch's sample
            still starts with Barrett's data), for comparison with earlier tables: the square; the full product t*u
            of W+1 by W+1 words; the low W+1 words of qq*q: by all W words of q (Fermat, q =
            k*2^n + 1), or, for q = 2k(2^p - 1) + 1, by the two words of k
  mul/min   mul/sq over min;  instr/mul  instr/sq over mul/sq
  outside   instructions per candidate outside the squaring loop: the candidate q, qinv (its
            Newton steps), the start's word steps, the verdict's word steps and compares, the
            loop's own, and one pass of the compaction's per-survivor loop (every survivor takes
            one); in squarings (outside / instr/sq). Not in it: the recording of a factor (the
            atomic and the stores after a verdict of "factor", which runs only for a factor),
            counted apart as rec; surv is the survivor pass on its own; div64 the 64-bit
            divisions in outside
  cand/s    for MM_p: candidates per second on an RTX 4090-class GPU (128 multiprocessors at
            2.5 GHz, 64 integer multiply-adds and 128 instructions per multiprocessor per clock),
            the slower of the multiply and the instruction bound, next to mulbound (the minimal
            multiplies alone); sq squarings and the work outside per candidate
  rows      the kernel-table rows that share the form, word count and E0; a row is marked * at
            the cut words C its admitted stages run (cut_for_stage of each bit level the work
            file admits and the kernel choice gives the row), so the starred instantiation is
            the one the row's own stages run; a kernel with no starred row serves only stages
            below the rows' own (tf_power_candidate, the self-test)

The loops are found by comments the code puts into the PTX (ZARN_PTX_MARK in
src/device/primitives.h): the squaring loop is the innermost loop (a backward branch to a
label) around "// zarn:square-loop", the candidate's work the innermost loop around
"// zarn:candidate", the compaction's the innermost loop around "// zarn:survivor". E0' is the
value of "// zarn:chain-e0 N" (ZARN_PTX_VALUE) in the candidate's work; a kernel without it
fails the table. The recording of a factor is the code after the verdict's branch (the last
branch before the candidate loop's atomic, atom.*, whose target lies beyond the atomic) up to
that target. The launch's sample (one Barrett chain, once a launch, after the candidate loop)
is in none of the counts. Counts are static: every instruction of a loop's body once, both
sides of a branch, an inner loop once.

Usage: tools/ptx_table.py [--arch 89] [--tsv FILE] [--nvcc PATH] [--keep DIR]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cuda_resources  # noqa: E402  (its sources, flags and names)

ROOT = cuda_resources.ROOT
FORMS = cuda_resources.forms_table  # the kernel rows and admitted bit levels of common/forms.h
ENTRY = re.compile(r"^\.visible \.entry (\S+)\(")
LABEL = re.compile(r"^(\$L__\w+):")
BRANCH = re.compile(r"\bbra(?:\.uni)?\s+(\$L__\w+);")
FORM = re.compile(r"FormTest<(\d+),(\d+),(\d+),(\d+),(\d+)>")
IMUL = re.compile(r"^(mul|mad|madc)(\.\w+)*\.[us](32|64)$")


def compile_ptx(nvcc, src, arch, out_dir):
    out = os.path.join(out_dir, "%s.sm_%s.ptx" % (src.replace("/", "_"), arch))
    cmd = [nvcc, "-ptx", "-arch=sm_" + arch, "-I", os.path.join(ROOT, "src")]
    cmd += cuda_resources.FLAGS + [os.path.join(ROOT, src), "-o", out]
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode != 0:
        sys.stdout.write(p.stdout + p.stderr)
        raise SystemExit("ptx-table: FAILED (%s does not compile for sm_%s)" % (src, arch))
    with open(out, encoding="utf-8") as fh:
        return fh.read()


def entries(ptx):
    """{mangled name: [body lines]} of every .entry."""
    found, name, body, depth = {}, None, [], 0
    for line in ptx.splitlines():
        m = ENTRY.match(line)
        if m:
            name, body, depth = m.group(1), [], 0
            continue
        if name is None:
            continue
        depth += line.count("{") - line.count("}")
        body.append(line.strip())
        if depth == 0 and "}" in line:
            found[name], name = body, None
    return found


def multiplies(op):
    if not IMUL.match(op):
        return 0
    return 2 if ".wide" in op or op.endswith("64") else 1


class Body:
    """A kernel's instructions in order, its labels, loops and marks."""

    def __init__(self, lines):
        self.ops, self.labels, self.marks, self.values, branches = [], {}, {}, {}, []
        self.branches = branches
        for line in lines:
            if not line or line.startswith("//"):
                m = re.match(r"// zarn:([\w-]+)(?:\s+(-?\d+))?", line)
                if m:
                    self.marks.setdefault(m.group(1), []).append(len(self.ops))
                    if m.group(2) is not None:
                        self.values.setdefault(m.group(1), []).append(
                            (len(self.ops), int(m.group(2))))
                continue
            m = LABEL.match(line)
            if m:
                self.labels[m.group(1)] = len(self.ops)
                continue
            if line.startswith(".") or line in ("{", "}") or not line.endswith(";"):
                continue
            words = line.rstrip(";").split()
            op = words[1] if words[0].startswith("@") else words[0]
            m = BRANCH.search(line)
            if m:
                branches.append((len(self.ops), m.group(1)))
            self.ops.append(op)
        # A loop: a branch back to a label at or before it; its body is [label, branch].
        self.loops = [(self.labels[t], at) for at, t in branches
                      if t in self.labels and self.labels[t] <= at]

    def innermost(self, place):
        inside = [(b - a, a, b) for a, b in self.loops if a <= place <= b]
        return min(inside)[1:] if inside else None

    def loop_around(self, mark):
        """The innermost loop around the first place of mark (None if there is none)."""
        places = self.marks.get(mark)
        return self.innermost(places[0]) if places else None

    def loops_around(self, mark):
        """{innermost loop: number of places of mark in it} over every place of mark."""
        found = {}
        for place in self.marks.get(mark, []):
            span = self.innermost(place)
            found[span] = found.get(span, 0) + 1
        return found

    def value_in(self, name, span):
        """The values of "// zarn:name N" inside span, in order."""
        return [v for at, v in self.values.get(name, []) if span[0] <= at <= span[1]]

    def recording(self, span):
        """The code that runs only for a factor in span: after the last branch before the
        first atomic whose target lies beyond the atomic, up to that target (None if span has
        no atomic or no such branch)."""
        atomics = [i for i in range(span[0], span[1] + 1) if self.ops[i].startswith("atom")]
        if not atomics:
            return None
        a = atomics[0]
        skips = [(at, self.labels[t]) for at, t in self.branches
                 if span[0] <= at < a and t in self.labels and a < self.labels[t] <= span[1]]
        if not skips:
            return None
        at, target = max(skips)
        return at + 1, target - 1

    def count(self, span, skip=None):
        a, b = span
        ops = [op for i, op in enumerate(self.ops[a:b + 1], a)
               if not (skip and skip[0] <= i <= skip[1])]
        return len(ops), sum(multiplies(op) for op in ops), sum(
            op.startswith(("div", "rem")) and op.endswith("64") for op in ops)


def minimal_multiplies(w, qinv_is_minus_one=False):
    """One Montgomery squaring of W words: the schoolbook square, W(W+1)/2 wide products, and
    W reduction rows, each m_i = t_i * qinv (one mul.lo) and m_i * q added at word i (W mad.lo,
    W mad.hi). The reduction does not use the form of q, but where q's low word is 1 (a Fermat
    kernel from n = 32 on) qinv is -1 and m_i = -t_i takes no multiply."""
    return w * (w + 1) + (0 if qinv_is_minus_one else w) + 2 * w * w


def barrett_minimal_multiplies(fermat, w):
    """One Barrett squaring as the kernels had it before and the launch's sample still runs."""
    square = w * (w + 1)                 # W(W+1)/2 wide products
    quotient = 2 * (w + 1) ** 2          # t * u, W+1 by W+1 words, full
    if fermat:                           # low W+1 words of qq * q, q of W words
        back = w * (w + 1) + w
    else:                                # low W+1 words of qq * 2k, 2k of two words
        back = 2 * (2 * w - 1) + 2
    return square + quotient + back


def cut_for_stage(k, bit_min):
    """The cut T of a stage of row k (kernel_table.h): right below the first q (FQ), 4 bits
    below bit_min (G4), or the row's cut lowered to right below the first q (FX)."""
    below_first_q = bit_min if k.fermat else bit_min - 1
    t = (bit_min - 4 if k.rule == "G4" else below_first_q if k.rule == "FQ"
         else min(below_first_q, k.cut))
    return max(t, 1)


def kernel_for(fermat, exponent, step_bit_max):
    """The row the kernel choice takes (forms.h kernel_for): the first that matches."""
    for k in FORMS.KERNELS:
        if (k.fermat == fermat and k.n_lo <= exponent <= k.n_hi
                and k.stage_lo <= step_bit_max <= k.stage_hi):
            return k
    return None


def own_cut_words():
    """{row name: the cut words of the stages the work file admits and the choice gives it}.
    A stage is one bit level, bit_min to bit_min + 1."""
    found = {}
    def stage(fermat, exponent, bit_min):
        k = kernel_for(fermat, exponent, bit_min + 1)
        if k:
            found.setdefault(k.name, set()).add(cut_for_stage(k, bit_min) >> 5)
    for m in FORMS.MERSENNE:
        for b in range(m.bit_lo, m.bit_hi):
            stage(0, m.p, b)
    for f in FORMS.FERMAT:
        for n in range(f.n_lo, f.n_hi + 1):
            for b in range(f.bit_lo, min(f.bit_hi, n + FORMS.FERMAT_K_BITS)):
                stage(1, n, b)
    return found


def row_names(f, p, w, e0, c, own):
    """The rows of FormTest<f,p,w,e0,*>, each marked * where its own stages cut in word c."""
    names = []
    for k in FORMS.KERNELS:
        if (k.fermat, k.n_lo, k.words, k.e0) == (f, p, w, e0):
            short = k.name.replace("dravik_barrett", "").replace("gs", "")
            names.append(short + ("*" if c in own.get(k.name, ()) else ""))
    return names


class Problem(Exception):
    """A kernel whose PTX lacks what the table reads."""


def measure(short, lines, own):
    """The table's row of the kernel short (TfFrame<FormTest<F,P,W,E0,C>>) from its PTX body
    lines; own is own_cut_words(). Raises Problem where a mark or the recording is missing."""
    f, p, w, e0, c = (int(x) for x in FORM.search(short).groups())
    body = Body(lines)
    cand, surv = body.loop_around("candidate"), body.loop_around("survivor")
    # The compiler may unroll the squaring loop (several marks in one loop, perhaps a
    # second loop for the remainder) or peel squarings out of it (marks in the candidate's
    # loop itself): a squaring costs the loop with the most marks over its marks; the peeled
    # ones are taken out of the work outside at that cost.
    sq_loops = body.loops_around("square-loop")
    peeled = sq_loops.pop(cand, 0) if cand else 0
    if not (sq_loops and cand and surv) or None in sq_loops or any(
            not (cand[0] <= a and b <= cand[1]) for a, b in sq_loops):
        raise Problem("%s: the marked loops were not found" % short)
    chain_e0 = body.value_in("chain-e0", cand)
    if len(set(chain_e0)) != 1:
        raise Problem("%s: %s \"// zarn:chain-e0 N\" in the candidate's work"
                      % (short, "no" if not chain_e0 else "more than one value of"))
    chain_e0 = chain_e0[0]
    rec = body.recording(cand)
    if rec is None:
        raise Problem("%s: no recording of a factor (an atomic) in the candidate loop" % short)
    sq, unroll = max(sq_loops.items(), key=lambda x: (x[1], x[0][1] - x[0][0]))
    sq_instr, sq_mul, _ = body.count(sq)
    sq_instr, sq_mul = sq_instr / unroll, sq_mul / unroll
    out_instr, out_mul, out_div = body.count(cand)
    for span in sq_loops:
        n, mm, _ = body.count(span)
        out_instr, out_mul = out_instr - n, out_mul - mm
    out_instr -= peeled * sq_instr
    out_mul -= peeled * sq_mul
    rec_instr, rec_mul, _ = body.count(rec)
    out_instr, out_mul = out_instr - rec_instr, out_mul - rec_mul
    surv_instr, surv_mul, _ = body.count(surv)
    out_instr += surv_instr
    out_mul += surv_mul
    minimum = minimal_multiplies(w, qinv_is_minus_one=bool(f) and p >= 32)
    squarings = p - chain_e0 if not f else None
    est = bound = None
    if squarings:
        per_sm = 128 * 2.5e9
        mul_total = squarings * sq_mul + out_mul
        instr_total = squarings * sq_instr + out_instr
        est = per_sm / max(mul_total / 64.0, instr_total / 128.0)
        bound = per_sm * 64.0 / (squarings * minimum)
    return {
        "kernel": "FormTest<%d,%d,%d,%d,%d>" % (f, p, w, e0, c),
        "rows": " ".join(row_names(f, p, w, e0, c, own)),
        "words": w, "chain_e0": chain_e0, "squarings": squarings, "mul_sq": sq_mul,
        "instr_sq": sq_instr, "min_mul": minimum, "min_barrett": barrett_minimal_multiplies(f, w),
        "mul_over_min": sq_mul / minimum, "instr_over_mul": sq_instr / max(1, sq_mul),
        "outside_instr": out_instr, "outside_sq": out_instr / max(1, sq_instr),
        "survivor_instr": surv_instr, "record_instr": rec_instr,
        "div64": out_div, "cand_s": est, "mulbound_cand_s": bound}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--arch", default="89")
    ap.add_argument("--tsv", help="also write the table as TSV to this file")
    ap.add_argument("--nvcc", default=os.environ.get("NVCC") or shutil.which("nvcc")
                    or "/usr/local/cuda/bin/nvcc")
    ap.add_argument("--keep", help="write the PTX into this folder")
    args = ap.parse_args()
    sources = [s for s in cuda_resources.kernel_sources() if "tf_barrett96_gs" in s]
    out_dir = args.keep or tempfile.mkdtemp()
    os.makedirs(out_dir, exist_ok=True)
    try:
        kernels = {}
        for src in sources:
            kernels.update(entries(compile_ptx(args.nvcc, src, args.arch, out_dir)))
    finally:
        if not args.keep:
            shutil.rmtree(out_dir, ignore_errors=True)
    readable = cuda_resources.demangle(list(kernels))
    own = own_cut_words()

    rows, problems = [], []
    for mangled, lines in kernels.items():
        short = cuda_resources.short_name(readable[mangled])
        if short.startswith("TfFrame") and FORM.search(short):
            try:
                rows.append(measure(short, lines, own))
            except Problem as e:
                problems.append(str(e))
    rows.sort(key=lambda r: tuple(int(x) for x in re.findall(r"\d+", r["kernel"])))

    def g(x):
        return "-" if x is None else "%.3g" % x
    head = ("%-24s %4s %6s %8s %4s %4s %7s %9s %7s %6s %4s %3s %5s %9s %9s  %s"
            % ("kernel", "sq", "mul/sq", "instr/sq", "min", "minB", "mul/min", "instr/mul",
               "outside", "in_sq", "surv", "rec", "div64", "cand/s", "mulbound", "rows"))
    print("PTX for sm_%s (static counts; not the machine code, no timing)" % args.arch)
    print(head)
    for r in rows:
        print("%-24s %4s %6.0f %8.0f %4d %4d %7.2f %9.2f %7.0f %6.2f %4d %3d %5d %9s %9s  %s"
              % (r["kernel"], "-" if r["squarings"] is None else r["squarings"], r["mul_sq"],
                 r["instr_sq"], r["min_mul"], r["min_barrett"], r["mul_over_min"],
                 r["instr_over_mul"], r["outside_instr"], r["outside_sq"], r["survivor_instr"],
                 r["record_instr"], r["div64"], g(r["cand_s"]), g(r["mulbound_cand_s"]),
                 r["rows"]))
    print("FormTest<F,P,W,E0,C>: Fermat (F=1) or MM_P, W words, the sample's Barrett chain from "
          "2^(2^E0), cut word C;")
    print("  Montgomery chain from 2^(2^E0') (chain-e0), sq = P - E0' squarings; "
          "* the rows whose own stages cut in word C")
    if args.tsv:
        keys = ["kernel", "words", "chain_e0", "squarings", "mul_sq", "instr_sq", "min_mul",
                "min_barrett", "mul_over_min", "instr_over_mul", "outside_instr", "outside_sq",
                "survivor_instr", "record_instr", "div64", "cand_s", "mulbound_cand_s", "rows"]
        with open(args.tsv, "w", encoding="utf-8") as fh:
            fh.write("\t".join(keys) + "\n")
            def cell(k, x):
                if x is None:
                    return "-"
                if k.endswith("cand_s"):
                    return "%.3g" % x
                if isinstance(x, float):
                    return "%d" % x if x == int(x) else "%.3f" % x
                return str(x)
            for r in rows:
                fh.write("\t".join(cell(k, r[k]) for k in keys) + "\n")
    for p in problems:
        print("problem: " + p)
    if problems or not rows:
        print("ptx-table: FAILED (%d kernels without their marked loops, chain-e0 or recording)"
              % len(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
