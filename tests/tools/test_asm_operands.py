"""tools/asm_operands.py on hand-made PTX blocks and two chains written in the form of
src/device/carry_chains.inc (no nvcc): an input given the register of an output written before
it is read is reported, an in-out word read after its own write is not, blocks of other inline
asm are skipped; and every chain of the real carry_chains.inc parses."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, TOOLS)
import asm_operands as ao  # noqa: E402

CHAINS = r"""
template <>
struct MadRow<2> {
  static __device__ __forceinline__ void run(uint32_t* r, uint32_t a, const uint32_t* b) {
    asm(
      "mad.lo.cc.u32 %0, %3, %4, %0;\n\t"
      "madc.lo.cc.u32 %1, %3, %5, %1;\n\t"
      "addc.u32 %2, 0, 0;\n\t"
      "mad.hi.cc.u32 %1, %3, %4, %1;\n\t"
      "madc.hi.u32 %2, %3, %5, %2;"
      : "+&r"(r[0]), "+&r"(r[1]), "+&r"(r[2])
      : "r"(a), "r"(b[0]), "r"(b[1]));
  }
};

template <>
struct SubLow<5> {
  static __device__ __forceinline__ void run(uint32_t* r, const uint32_t* b) {
    asm(
      "sub.cc.u32 %0, %0, %5;\n\t"
      "subc.cc.u32 %1, %1, %6;\n\t"
      "subc.cc.u32 %2, %2, %7;\n\t"
      "subc.cc.u32 %3, %3, %8;\n\t"
      "subc.u32 %4, %4, %9;"
      : "+r"(r[0]), "+r"(r[1]), "+r"(r[2]), "+r"(r[3]), "+r"(r[4])
      : "r"(b[0]), "r"(b[1]), "r"(b[2]), "r"(b[3]), "r"(b[4]));
  }
};
"""


def kernel(*blocks):
    body = "".join("\t// begin inline asm\n%s\t// end inline asm\n\tmov.u32 \t%%r9, %%r1;\n"
                   % "".join("\t%s\n" % line for line in b) for b in blocks)
    return ".visible .entry _Z6kernelPj(\n\t.param .u64 _Z6kernelPj_param_0\n)\n{\n%s\tret;\n}\n" \
        % body


SUB_CLEAN = ["sub.cc.u32 %r431, %r431, %r436;", "subc.cc.u32 %r432, %r432, %r437;",
             "subc.cc.u32 %r433, %r433, %r438;", "subc.cc.u32 %r434, %r434, %r439;",
             "subc.u32 %r435, %r435, %r439;"]  # b[3] and b[4] in one register: both inputs
# b[3] in the register of r[1], which the second instruction has written (the build's fault)
SUB_HAZARD = SUB_CLEAN[:3] + ["subc.cc.u32 %r434, %r434, %r432;"] + SUB_CLEAN[4:]
# r[1] and r[2] read after their own writes (in-out words); a and b[0] in one register
MAD_CLEAN = ["mad.lo.cc.u32 %r1, %r4, %r4, %r1;", "madc.lo.cc.u32 %r2, %r4, %r6, %r2;",
             "addc.u32 %r3, 0, 0;", "mad.hi.cc.u32 %r2, %r4, %r4, %r2;",
             "madc.hi.u32 %r3, %r4, %r6, %r3;"]
# b[1] in the register of r[0], written by the first instruction
MAD_HAZARD = [MAD_CLEAN[0], "madc.lo.cc.u32 %r2, %r4, %r1, %r2;", MAD_CLEAN[2],
              MAD_CLEAN[3], "madc.hi.u32 %r3, %r4, %r1, %r3;"]
# r[1] and r[2] in one register
MAD_OUTPUTS = [x.replace("%r3", "%r2") for x in MAD_CLEAN]
MARK = ["// zarn:square-loop"]
SHIFT = ["shf.l.wrap.b32 %r7, %r5, %r6, %r8;"]
# a carry chain of no known shape (its last line differs from SubLow<5>'s)
UNKNOWN = SUB_CLEAN[:4] + ["subc.u32 %r435, 0, 0;"]


class Check(unittest.TestCase):
    def setUp(self):
        self.chains = ao.parse_chains(CHAINS)

    def test_blocks(self):
        # (case, blocks, chain blocks, other blocks, expected problem texts)
        cases = [
            ("clean", [SUB_CLEAN, MAD_CLEAN, MARK, SHIFT], 2, 2, []),
            ("input overwritten in SubLow", [MARK, SUB_HAZARD, SUB_CLEAN], 2, 1,
             ["_Z6kernelPj: SubLow<5>: %8 (b[3]) reads %r432 in line 4 (subc.cc.u32) after "
              "%1 (r[1]) wrote it (PTX line 9)"]),
            ("input overwritten in MadRow, read twice", [MAD_HAZARD], 1, 0,
             ["_Z6kernelPj: MadRow<2>: %5 (b[1]) reads %r1 in line 2 (madc.lo.cc.u32) after "
              "%0 (r[0]) wrote it (PTX line 5; 2 problems in 1 block of this kernel)"]),
            ("two outputs in one register", [MAD_OUTPUTS], 1, 0,
             ["_Z6kernelPj: MadRow<2>: outputs %1 (r[1]) and %2 (r[2]) share %r2 (PTX line 5; "
              "3 problems in 1 block of this kernel)"]),
            ("carry chain of no known shape", [UNKNOWN, SHIFT], 0, 2,
             ["_Z6kernelPj: a carry chain that matches no chain of carry_chains.inc: sub.cc.u32; "
              "subc.cc.u32; subc.cc.u32; subc.cc.u32; subc.u32 (PTX line 5)"]),
        ]
        for name, blocks, chain_blocks, other_blocks, problems in cases:
            with self.subTest(name):
                result = ao.check(kernel(*blocks), self.chains)
                self.assertEqual((result.chain_blocks, result.other_blocks),
                                 (chain_blocks, other_blocks))
                lines = ao.report(result)
                self.assertEqual(lines[:-1], problems)
                self.assertEqual(lines[-1].startswith("FAILED"), bool(problems), lines[-1])

    def test_no_chain_block_fails(self):
        lines = ao.report(ao.check(kernel(MARK, SHIFT), self.chains))
        self.assertEqual(lines, ["FAILED (no block of a carry chain found in the PTX)"])

    def test_summary_counts_blocks_chains_and_kernels(self):
        ptx = kernel(SUB_CLEAN, MAD_CLEAN, SUB_CLEAN) + kernel(MARK).replace("_Z6kernelPj",
                                                                              "_Z6otherPj")
        result = ao.check(ptx, self.chains)
        self.assertEqual(ao.report(result), [
            "ok (3 chain blocks of 2 chains in 1 kernel, no input shares a register with an "
            "output; 1 block of other inline asm skipped)"])


class RealChains(unittest.TestCase):
    def test_every_chain_of_the_include_parses(self):
        with open(ao.INC, encoding="utf-8") as fh:
            text = fh.read()
        chains = [c for group in ao.parse_chains(text).values() for c in group]
        self.assertEqual(len(chains), text.count("\nstruct "))
        for c in chains:
            with self.subTest(c.name):
                used = {a for _, args in c.lines for a in args if isinstance(a, int)}
                self.assertEqual(used, set(range(len(c.operands))))
                self.assertTrue(c.outputs)
                # every instruction writes an output
                self.assertTrue(all(args[0] in c.outputs for _, args in c.lines))


if __name__ == "__main__":
    unittest.main()
