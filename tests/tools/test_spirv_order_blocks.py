"""tools/spirv_order_blocks.py puts each function's blocks of the kernels' LLVM IR in an order
where every dominator comes first (reverse post-order from the entry, unreachable blocks last)
and drops the loop hints; everything outside function bodies stays as it was."""

import os
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))
import spirv_order_blocks  # noqa: E402

# A loop whose exit block comes before it, as clang leaves it; a switch over three targets; a
# quoted label; a block nothing reaches.
MODULE = """\
; ModuleID = 'k'
@t = constant i32 7
define spir_func void @f(i32 %n) {
bb:
  br label %bb2
bb1:                                              ; preds = %bb2
  ret void
bb2:                                              ; preds = %bb, %bb2
  %i = phi i32 [ 0, %bb ], [ %i1, %bb2 ]
  %i1 = add i32 %i, 1
  %c = icmp ult i32 %i1, %n
  br i1 %c, label %bb2, label %bb1, !llvm.loop !3
}

define spir_func void @g(i32 %x) {
entry:
  switch i32 %x, label %"d.ef" [
    i32 0, label %b
    i32 1, label %a
  ]
dead:
  br label %a
a:
  br label %"d.ef"
"d.ef":
  ret void
b:
  br label %a
}
!3 = distinct !{!3, !4}
"""

WANT = """\
; ModuleID = 'k'
@t = constant i32 7
define spir_func void @f(i32 %n) {
bb:
  br label %bb2
bb2:                                              ; preds = %bb, %bb2
  %i = phi i32 [ 0, %bb ], [ %i1, %bb2 ]
  %i1 = add i32 %i, 1
  %c = icmp ult i32 %i1, %n
  br i1 %c, label %bb2, label %bb1
bb1:                                              ; preds = %bb2
  ret void
}

define spir_func void @g(i32 %x) {
entry:
  switch i32 %x, label %"d.ef" [
    i32 0, label %b
    i32 1, label %a
  ]
b:
  br label %a
a:
  br label %"d.ef"
"d.ef":
  ret void
dead:
  br label %a
}
!3 = distinct !{!3, !4}
"""


class OrderBlocksTest(unittest.TestCase):
    def test_dominators_first_hints_dropped(self):
        self.assertEqual(spirv_order_blocks.order_module(MODULE), WANT)

    def test_ordered_module_is_kept(self):
        self.assertEqual(spirv_order_blocks.order_module(WANT), WANT)

    def test_long_chain_needs_no_recursion(self):
        n = 5000  # deeper than Python's recursion limit
        body = ["entry:", "  br label %b0"]
        for i in reversed(range(n)):
            body += ["b%d:" % i, "  br label %%b%d" % (i + 1) if i + 1 < n else "  ret void"]
        text = "define void @h() {\n" + "\n".join(body) + "\n}\n"
        out = spirv_order_blocks.order_module(text).split("\n")
        labels = [line[:-1] for line in out if line.endswith(":")]
        self.assertEqual(labels, ["entry"] + ["b%d" % i for i in range(n)])


if __name__ == "__main__":
    unittest.main()
