"""tools/ptx_table.py on a small hand-made kernel body (no nvcc): the squarings come from the
chain's own start exponent in the PTX, not from the template's E0; the recording of a factor is
counted apart from the work outside the loop; a kernel without its chain-e0 value or its
recording fails. And the rows' own cut words, worked out by hand from src/common/forms.h."""

import os
import sys
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, TOOLS)
import ptx_table as pt  # noqa: E402

# TfFrame<FormTest<0,61,4,8,3>> (row 128_M61): the Barrett sample starts from 2^(2^8), the
# Montgomery chain of every candidate from 2^(2^7). A survivor loop of 3 instructions; a
# candidate loop of 14: 2 before the squaring loop (one mul.lo), the squaring loop (6
# instructions, unrolled twice: 3 per squaring, 3 multiplies, a wide one counting 2), the
# verdict's compare and branch, the recording (atomic and store: 2), the loop's add and branch.
KERNEL = "TfFrame<FormTest<0,61,4,8,3>>"
PTX = """
.visible .entry _Z6kernelPj(
	.param .u64 _Z6kernelPj_param_0
)
{
	.reg .b32 	%r<9>;
$L__BB0_1:
	// begin inline asm
	// zarn:survivor
	// end inline asm
	clz.b32 	%r1, %r2;
	add.s32 	%r3, %r3, 1;
	@%p1 bra 	$L__BB0_1;
$L__BB0_2:
	// zarn:candidate
	// zarn:chain-e0 7
	mul.lo.s32 	%r4, %r5, %r6;
	mov.u32 	%r7, 0;
$L__BB0_3:
	// zarn:square-loop
	mul.wide.u32 	%rd1, %r1, %r2;
	mad.lo.cc.u32 	%r1, %r2, %r3, %r1;
	// zarn:square-loop
	mul.wide.u32 	%rd1, %r1, %r2;
	mad.lo.cc.u32 	%r1, %r2, %r3, %r1;
	add.s32 	%r7, %r7, 2;
	@%p2 bra 	$L__BB0_3;
	setp.ne.s32 	%p3, %r1, 2;
	@%p3 bra 	$L__BB0_5;
	atom.global.inc.u32 	%r8, [%rd2], 10000;
	st.global.u32 	[%rd3], %r1;
$L__BB0_5:
	add.s32 	%r6, %r6, 256;
	@%p4 bra 	$L__BB0_2;
	ret;
}
"""


def body(ptx):
    (lines,) = pt.entries(ptx).values()
    return lines


class KernelRow(unittest.TestCase):
    def test_counts_of_the_hand_made_kernel(self):
        row = pt.measure(KERNEL, body(PTX), pt.own_cut_words())
        expected = {
            "chain_e0": 7, "squarings": 61 - 7,  # not 61 - 8, the sample's start
            "mul_sq": 3, "instr_sq": 3,
            "min_mul": 56,  # 4 words: 10 wide products (20), 4 m_i, 4 rows of 4 mad.lo + 4 mad.hi
            "min_barrett": 86,
            "outside_instr": 14 - 6 - 2 + 3,  # candidate loop less squarings and recording, plus
            "survivor_instr": 3,              # one survivor pass
            "record_instr": 2, "div64": 0,
            "rows": "128_M61*",
        }
        self.assertEqual({k: row[k] for k in expected}, expected)
        # 54 squarings of 3 multiplies and 3 instructions, 1 multiply and 9 instructions outside:
        # the multiply bound, 163 / 64 clocks a candidate, is the slower one
        self.assertAlmostEqual(row["cand_s"], 128 * 2.5e9 * 64 / 163, delta=1e3)
        self.assertAlmostEqual(row["mulbound_cand_s"], 128 * 2.5e9 * 64 / (54 * 56), delta=1e3)

    def test_a_kernel_without_what_the_table_reads_fails(self):
        cases = [
            ("no chain-e0", PTX.replace("\t// zarn:chain-e0 7\n", ""), "chain-e0"),
            ("two values",
             PTX.replace("// zarn:chain-e0 7", "// zarn:chain-e0 7\n// zarn:chain-e0 8"),
             "chain-e0"),
            ("chain-e0 outside the candidate loop",
             PTX.replace("\t// zarn:chain-e0 7\n", "")
                .replace("\tret;", "\t// zarn:chain-e0 7\n\tret;"),
             "chain-e0"),
            ("no atomic", PTX.replace("\tatom.global.inc.u32 \t%r8, [%rd2], 10000;\n", ""),
             "recording"),
            ("no survivor mark", PTX.replace("// zarn:survivor", ""), "marked loops"),
        ]
        for name, ptx, word in cases:
            with self.subTest(name):
                self.assertNotEqual(ptx, PTX)
                with self.assertRaisesRegex(pt.Problem, word):
                    pt.measure(KERNEL, body(ptx), pt.own_cut_words())


class OwnCutWords(unittest.TestCase):
    def test_rows_own_cut_words(self):
        # One bit level per stage, bit_min from the exponent's bit_lo to bit_hi - 1 where the
        # choice gives the row; cut word = T // 32.
        expected = {
            "dravik_barrett89_M31gs": {1, 2},    # FQ, bit_min 51..88: T = 50..87
            "dravik_barrett96_M31gs": {2},       # FX 80, bit_min 89..94
            "dravik_barrett108_M61gs": {2, 3},   # FX 96, bit_min 81..107: T = 80..96
            "dravik_barrett128_M61gs": {3},      # FX 112, bit_min 120..124
            "dravik_barrett185_M127gs": {5},     # G4, bit_min 183, 184: T = 179, 180
            "dravik_barrett183_M127gs": {4, 5},  # FQ, bit_min 147..182: T = 146..181
            "dravik_barrett89_F0_31gs": {2},     # FQ, n 28..31, bit_min 64..88: T = bit_min
            "dravik_barrett188_F128_159gs": {5},
        }
        own = pt.own_cut_words()
        self.assertEqual({k: own.get(k) for k in expected}, expected)

    def test_row_names_mark_the_own_cut_word(self):
        own = pt.own_cut_words()
        self.assertEqual(pt.row_names(0, 31, 3, 7, 1, own), ["89_M31*", "96_M31"])
        self.assertEqual(pt.row_names(0, 31, 3, 7, 0, own), ["89_M31", "96_M31"])


if __name__ == "__main__":
    unittest.main()
