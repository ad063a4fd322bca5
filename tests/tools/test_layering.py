"""The folders of src/ are layered: each includes only folders below it (tools/include_graph.py
reads the #include lines). A new include that points upwards, or a folder with no place in the
layers, fails here."""

import os
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))
import include_graph  # noqa: E402

# From the bottom; folders of one layer include none of each other.
# opencl holds the kernels' program for OpenCL devices: the sieve and the trial-factoring kernels
# compiled apart from the host code, which never includes it.
LAYERS = [["common"], ["device"], ["bignum", "gpusieve", "tf_barrett96_gs"], ["opencl"], ["config"], ["run"],
          ["control"]]


def upward_includes(src):
    """The include lines of src whose folder is not below the including one's."""
    layer = {folder: i for i, names in enumerate(LAYERS) for folder in names}
    folders, edges, files = include_graph.graph(src)
    unplaced = [f for f in folders if f not in layer]
    bad = sorted(line for a in edges for b in edges[a] if a in layer and b in layer
                 and layer[b] >= layer[a] for line in files[(a, b)])
    return unplaced, bad


class FoldersAreLayered(unittest.TestCase):
    def test_no_include_points_upwards(self):
        unplaced, bad = upward_includes(os.path.join(ROOT, "src"))
        self.assertEqual(unplaced, [], "folders with no layer in tests/tools/test_layering.py")
        self.assertEqual(bad, [], "includes of a folder that is not below the including one")


if __name__ == "__main__":
    unittest.main()
