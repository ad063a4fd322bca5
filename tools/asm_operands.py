#!/usr/bin/env python3
"""Checks the registers nvcc gives the operands of the carry chains' inline asm.

A carry chain (src/device/carry_chains.inc, one asm statement per chain and length) writes its
first output words before it reads its last inputs. Unless every output is early-clobber
("+&r", "=&r"), nvcc may give an input the register of an output when both hold the same value
on entry (two zeros, say): the chain's write then changes the input before it is read, a wrong
result that only a GPU shows (the host build and the emulation run the portable C++ twins).

Compiles the translation units that launch kernels (as tools/cuda_resources.py finds them) to
PTX for one architecture, finds every inline asm block ("// begin inline asm" ...
"// end inline asm") and matches it to the chain it came from: each chain and length,
`struct Name<N>` of carry_chains.inc gives the asm lines with their placeholders %0, %1 ...
(outputs first, then inputs), and a block matches when its lines are those lines with every
placeholder replaced by one register. Blocks that match no chain (the zarn marks, funnel
shifts ...) are counted and skipped. Then, in the order of the chain's instructions (the first
operand of each is the one it writes), it reports

  - an operand read after an output was written that has that output's register while being
    another placeholder (an input, or an in-out word not yet written),
  - two outputs with one register,

naming the kernel, the chain and the registers, and fails (status 1) on any. A carry
instruction (add.cc, addc, madc ...) in a block that matches no chain also fails: such a block
cannot be checked. So does a run that finds no chain block at all.

Usage: tools/asm_operands.py [--arch 89] [--nvcc PATH] [--inc FILE] [--keep DIR] [PTX ...]
(PTX files given: those are checked instead of compiling the sources.)
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cuda_resources  # noqa: E402  (its sources, flags and names)

ROOT = cuda_resources.ROOT
INC = os.path.join(ROOT, "src", "device", "carry_chains.inc")
STRUCT = re.compile(r"^struct (\w+<\d+>) \{", re.M)
ASM = re.compile(r"\basm\((.*?)\);", re.S)
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
OPERAND = re.compile(r'"([=+&a-z]+)"\s*\(([^()]*)\)')
PLACEHOLDER = re.compile(r"^%(\d+)$")
FUNCTION = re.compile(r"^\.(?:visible |weak )?\.(?:entry|func)\s+(?:\([^)]*\)\s*)?(\w+)")
CARRY = re.compile(r"^(?:addc|subc|madc)\b|\.cc\b")


class Chain:
    """One asm statement of carry_chains.inc: its lines as (opcode, [operand]), an operand a
    placeholder number or a literal, and its operands as (constraint, expression)."""

    def __init__(self, name, lines, operands):
        self.name, self.lines, self.operands = name, lines, operands
        self.outputs = {i for i, (c, _) in enumerate(operands) if c[0] in "=+"}

    def label(self, index):
        return "%%%d (%s)" % (index, self.operands[index][1])


def split_line(text):
    """'mad.lo.cc.u32 %r1, %r2, 0;' -> ('mad.lo.cc.u32', ['%r1', '%r2', '0'])"""
    text = text.strip().rstrip(";").strip()
    op, _, rest = text.partition(" ")
    return op, [x.strip() for x in rest.split(",")] if rest.strip() else []


def parse_chains(text):
    """The chains of carry_chains.inc's text, by the signature of their lines."""
    chains = {}
    starts = [(m.start(), m.group(1)) for m in STRUCT.finditer(text)] + [(len(text), None)]
    for (at, name), (end, _) in zip(starts, starts[1:]):
        m = ASM.search(text, at, end)
        if not m:
            continue
        sections = m.group(1).split("\n")
        code = "".join(STRING.findall("\n".join(s for s in sections
                                                if not s.strip().startswith(":"))))
        lists = [s.strip()[1:] for s in sections if s.strip().startswith(":")]
        operands = [o for part in lists[:2] for o in OPERAND.findall(part)]
        lines = []
        for raw in code.replace("\\n", "\n").replace("\\t", "").split("\n"):
            if raw.strip():
                op, args = split_line(raw)
                lines.append((op, [int(PLACEHOLDER.match(a).group(1)) if PLACEHOLDER.match(a)
                                   else a for a in args]))
        chain = Chain(name, lines, operands)
        chains.setdefault(signature(lines), []).append(chain)
    return chains


def signature(lines):
    return tuple((op, len(args)) for op, args in lines)


def bind(chain, lines):
    """{placeholder: register} if the block's lines are the chain's, else None."""
    regs = {}
    for (op, args), (_, got) in zip(chain.lines, lines):
        for want, have in zip(args, got):
            if isinstance(want, int):
                if not have.startswith("%") or regs.setdefault(want, have) != have:
                    return None
            elif want != have:
                return None
    return regs


def hazards(chain, regs):
    """What the chain with these registers reads or writes wrongly (descriptions)."""
    found = []
    owner = {}  # register -> the output placeholder that has written it
    for i in sorted(chain.outputs):
        for j in sorted(chain.outputs):
            if i < j and regs.get(i) is not None and regs.get(i) == regs.get(j):
                found.append("outputs %s and %s share %s" % (chain.label(i), chain.label(j),
                                                             regs[i]))
    for n, (op, args) in enumerate(chain.lines):
        for a in args[1:]:
            if isinstance(a, int) and owner.get(regs[a], a) != a:
                found.append("%s reads %s in line %d (%s) after %s wrote it" % (
                    chain.label(a), regs[a], n + 1, op, chain.label(owner[regs[a]])))
        if args and isinstance(args[0], int) and args[0] in chain.outputs:
            owner[regs[args[0]]] = args[0]
    return found


def blocks(ptx):
    """(function, first line number, [(opcode, [operand])]) of every inline asm block."""
    function, block, start = None, None, 0
    for number, raw in enumerate(ptx.splitlines(), 1):
        line = raw.strip()
        m = FUNCTION.match(line)
        if m:
            function = m.group(1)
        elif line == "// begin inline asm":
            block, start = [], number
        elif line == "// end inline asm":
            if block is not None:
                yield function, start, block
            block = None
        elif block is not None and line and not line.startswith("//"):
            block.append(split_line(line))


class Result:
    def __init__(self):
        self.chain_blocks, self.other_blocks = 0, 0
        self.kernels, self.problems, self.by_chain = set(), [], {}


def check(ptx, chains, result=None, names=None):
    """Adds the blocks of one PTX text to result; names maps a function to its readable name."""
    result = result or Result()
    for function, line, block in blocks(ptx):
        kernel = (names or {}).get(function, function)
        found = [(c, r) for c in chains.get(signature(block), [])
                 for r in [bind(c, block)] if r is not None]
        if not found:
            result.other_blocks += 1
            if any(CARRY.search(op) for op, _ in block):
                result.problems.append((kernel, None, line, [
                    "a carry chain that matches no chain of carry_chains.inc: "
                    + "; ".join(op for op, _ in block)]))
            continue
        result.chain_blocks += 1
        result.kernels.add(function)
        for chain, regs in found:
            result.by_chain[chain.name] = result.by_chain.get(chain.name, 0) + 1
            found_here = hazards(chain, regs)
            if found_here:
                result.problems.append((kernel, chain.name, line, found_here))
    return result


def count(n, word):
    return "%d %s%s" % (n, word, "" if n == 1 else "s")


def report(result):
    """The lines to print: per kernel and chain the first problem and how many there are."""
    groups = {}
    for kernel, chain, line, found in result.problems:
        groups.setdefault((kernel, chain), []).append((line, found))
    out = []
    for (kernel, chain), places in groups.items():
        line, found = places[0]
        total = sum(len(f) for _, f in places)
        out.append("%s: %s%s (PTX line %d%s)" % (
            kernel, chain + ": " if chain else "", found[0], line,
            "; %s in %s of this kernel" % (count(total, "problem"), count(len(places), "block"))
            if total > 1 else ""))
    if result.problems:
        hit = sorted({c or "unmatched" for _, c, _, _ in result.problems})
        out.append("FAILED (%d of %s in %s wrong: %s)" % (
            len(result.problems), count(result.chain_blocks, "chain block"),
            count(len({k for k, _, _, _ in result.problems}), "kernel"), ", ".join(hit)))
    elif result.chain_blocks == 0:
        out.append("FAILED (no block of a carry chain found in the PTX)")
    else:
        out.append("ok (%s of %s in %s, no input shares a register with an output; %s of "
                   "other inline asm skipped)" % (
                       count(result.chain_blocks, "chain block"),
                       count(len(result.by_chain), "chain"), count(len(result.kernels), "kernel"),
                       count(result.other_blocks, "block")))
    return out


def compile_ptx(nvcc, src, arch, out_dir):
    out = os.path.join(out_dir, "%s.sm_%s.ptx" % (src.replace("/", "_"), arch))
    cmd = [nvcc, "-ptx", "-arch=sm_" + arch, "-I", os.path.join(ROOT, "src")]
    cmd += cuda_resources.FLAGS + [os.path.join(ROOT, src), "-o", out]
    p = subprocess.run(cmd, capture_output=True, text=True)
    return src, out, p.returncode, p.stdout + p.stderr


def function_names(ptx_texts):
    mangled = sorted({f for t in ptx_texts for f, _, _ in blocks(t) if f})
    readable = cuda_resources.demangle(mangled)
    return {m: cuda_resources.short_name(readable[m]) for m in mangled}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--arch", default="89", help="the compute capability of the PTX")
    ap.add_argument("--nvcc", default=os.environ.get("NVCC") or shutil.which("nvcc")
                    or "/usr/local/cuda/bin/nvcc")
    ap.add_argument("--inc", default=INC, help="the chains (default src/device/carry_chains.inc)")
    ap.add_argument("--keep", help="write the PTX into this folder")
    ap.add_argument("ptx", nargs="*", help="check these PTX files instead of compiling")
    args = ap.parse_args()
    with open(args.inc, encoding="utf-8") as fh:
        chains = parse_chains(fh.read())

    texts = []
    with tempfile.TemporaryDirectory() as tmp:
        if args.ptx:
            paths = args.ptx
        else:
            out_dir = args.keep or tmp
            os.makedirs(out_dir, exist_ok=True)
            sources = cuda_resources.kernel_sources()
            with concurrent.futures.ThreadPoolExecutor(max_workers=len(sources)) as pool:
                done = list(pool.map(lambda s: compile_ptx(args.nvcc, s, args.arch, out_dir),
                                     sources))
            for src, _, rc, log in done:
                if rc != 0:
                    sys.stdout.write(log)
                    print("asm operands: FAILED (%s does not compile for sm_%s)" % (src, args.arch))
                    return 1
            paths = [out for _, out, _, _ in done]
        for path in paths:
            with open(path, encoding="utf-8") as fh:
                texts.append(fh.read())

    names = function_names(texts)
    result = Result()
    for text in texts:
        check(text, chains, result, names)
    lines = report(result)
    for line in lines:
        print("asm operands: " + line)
    return 1 if lines[-1].startswith("FAILED") else 0

if __name__ == "__main__":
    sys.exit(main())
