#!/usr/bin/env python3
"""Prints which folder of src/ includes which, from the #include "folder/file" lines.

    tools/include_graph.py [src-folder]

One line per folder: the folders it includes (other than itself), each with the number of
#include lines behind the edge. Then the pairs of folders that include each other, with the
#include lines of both directions.
"""
import collections
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/([^"]+)"')


def graph(src):
    edges = collections.defaultdict(collections.Counter)
    files = collections.defaultdict(set)
    folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    for folder in folders:
        for root, _, names in os.walk(os.path.join(src, folder)):
            for name in sorted(names):
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for line in f:
                        m = INCLUDE.match(line)
                        if m and m.group(1) != folder and m.group(1) in folders:
                            edges[folder][m.group(1)] += 1
                            files[(folder, m.group(1))].add(
                                os.path.relpath(path, src) + " -> " + m.group(1) + "/" + m.group(2))
    return folders, edges, files


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    folders, edges, files = graph(src)
    width = max(len(f) for f in folders)
    for folder in folders:
        out = ", ".join(f"{to} ({n})" for to, n in sorted(edges[folder].items()))
        print(f"{folder:<{width}} -> {out or '(nothing)'}")
    cycles = sorted({tuple(sorted((a, b))) for a in edges for b in edges[a] if a in edges[b]})
    print("cycles:", ", ".join(f"{a} <-> {b}" for a, b in cycles) or "none")
    for a, b in cycles:
        for edge in (files[(a, b)], files[(b, a)]):
            for line in sorted(edge):
                print("  " + line)


if __name__ == "__main__":
    main()
