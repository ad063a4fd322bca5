"""tools/ptx_mutations.py on a hand-made trial-factoring entry (no nvcc): the places of each
kind of change (the verdict's only between the last squaring and the recording of a factor,
entries of other kernels and of instantiations outside the given ones skipped) and the
changes themselves."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, TOOLS)
import ptx_mutations as pm  # noqa: E402

TF = "_ZN6device12global_entryIN9factoring7TfFrameINS1_8FormTestILi0ELi31ELi3ELi7ELi1EEEEEJjEEEvDpT0_"
PTX = """.visible .entry %s(
)
{
\tshl.b32 \t%%r1, %%r2, 3;
\t// zarn:square-loop
\tmadc.hi.cc.u32 %%r3, %%r4, %%r5, %%r3;
\tshf.l.wrap.b32 %%r6, %%r7, %%r8, 5;
\tsetp.ne.s32 \t%%p1, %%r9, -2147483648;
\taddc.u32 %%r10, 0, 0;
\tbar.sync \t0;
\t// zarn:factor-begin
\tsetp.eq.s32 \t%%p2, %%r11, 7;
}
.visible .entry _ZN6device12global_entryIN8gpusieve8SegSieveEJPhEEEvDpT0_(
)
{
\tbar.sync \t0;
\taddc.u32 %%r1, 0, 0;
}
""" % TF


class Mutations(unittest.TestCase):
    def setUp(self):
        self.lines = PTX.split("\n")

    def places(self, kind, only=None):
        out = []
        for lo, hi in pm.entries(self.lines, only):
            out += [self.lines[i].strip() for i in pm.candidates(self.lines, kind, lo, hi)]
        return out

    def test_places_of_each_kind_in_the_trial_factoring_entries_only(self):
        cases = [
            ("carry", ["madc.hi.cc.u32 %r3, %r4, %r5, %r3;", "addc.u32 %r10, 0, 0;"]),
            ("barrier", ["bar.sync \t0;"]),
            ("shift", ["shl.b32 \t%r1, %r2, 3;", "shf.l.wrap.b32 %r6, %r7, %r8, 5;"]),
            ("verdict", ["setp.ne.s32 \t%p1, %r9, -2147483648;", "addc.u32 %r10, 0, 0;"]),
        ]
        for kind, want in cases:
            self.assertEqual(self.places(kind), want, kind)

    def test_instantiations_outside_the_given_ones_skipped(self):
        self.assertEqual(self.places("barrier", {(0, 31, 3, 7, 1)}), ["bar.sync \t0;"])
        self.assertEqual(self.places("barrier", {(0, 31, 3, 7, 0)}), [])

    def test_row_instantiations_outside_the_given_ones_skipped(self):
        lines = PTX.replace("8FormTestILi0ELi31ELi3ELi7ELi1EEE", "7RowFormILi1ELi2EEE").split("\n")
        def places(only):
            return [lines[i].strip() for lo, hi in pm.entries(lines, only)
                    for i in pm.candidates(lines, "barrier", lo, hi)]
        self.assertEqual(places({("row", 1, 2)}), ["bar.sync \t0;"])
        self.assertEqual(places({("row", 1, 1), (0, 31, 3, 7, 1)}), [])

    def test_changes(self):
        cases = [
            ("carry", "\tmadc.hi.cc.u32 %r3, %r4, %r5, %r3;", "\tmad.hi.cc.u32 %r3, %r4, %r5, %r3;"),
            ("carry", "\tsubc.u32 %r1, %r1, %r2;", "\tsub.u32 %r1, %r1, %r2;"),
            ("barrier", "\tbar.sync \t0;", ""),
            ("shift", "\tshf.l.wrap.b32 %r6, %r7, %r8, 5;", "\tshf.r.wrap.b32 %r6, %r7, %r8, 5;"),
            ("shift", "\tshr.u32 \t%r1, %r2, 3;", "\tshl.b32 \t%r1, %r2, 3;"),
            ("verdict", "\tsetp.ne.s32 \t%p1, %r9, -2147483648;", "\tsetp.ne.s32 \t%p1, %r9, -2147483647;"),
        ]
        for kind, line, want in cases:
            self.assertEqual(pm.mutate(line, kind), want, line)


if __name__ == "__main__":
    unittest.main()
