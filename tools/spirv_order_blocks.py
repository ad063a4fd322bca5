#!/usr/bin/env python3
"""Prepares the OpenCL kernels' LLVM IR (text, every value named) for llvm-spirv 14.

SPIR-V wants the blocks of a function in an order where each block comes after every block
that dominates it; llvm-spirv 14 keeps LLVM's order, in which a loop's exit block may come
before the loop. This writes each function's blocks in reverse post-order from the entry
(unreachable blocks last, in their old order), which every dominator precedes. It also drops
the loop hints (!llvm.loop): llvm-spirv turns them into structured loop merges that it places
wrongly when loops share an exit, and the device compiler chooses its own unrolling anyway.

    tools/spirv_order_blocks.py IN.ll OUT.ll
"""
import re
import sys

LABEL = re.compile(r'^(?:"((?:[^"\\]|\\.)*)"|([-A-Za-z$._0-9]+)):(?:\s|$)')
TARGET = re.compile(r'label %(?:"((?:[^"\\]|\\.)*)"|([-A-Za-z$._0-9]+))')
LOOP_HINT = re.compile(r', !llvm\.loop ![0-9]+')


def order_function(body):
    """body: the lines between 'define ... {' and '}'. Returns them with the blocks reordered."""
    blocks = []  # [name, lines]
    for line in body:
        m = LABEL.match(line)
        if m:
            blocks.append([m.group(1) if m.group(1) is not None else m.group(2), [line]])
        elif not blocks:
            blocks.append([None, [line]])  # an entry block without a label
        else:
            blocks[-1][1].append(line)
    if len(blocks) < 2:
        return body
    index = {name: i for i, (name, _) in enumerate(blocks) if name is not None}
    succ = []
    for _, lines in blocks:
        targets = []
        for line in lines[1:] if LABEL.match(lines[0]) else lines:
            for m in TARGET.finditer(line):
                name = m.group(1) if m.group(1) is not None else m.group(2)
                if name in index and index[name] not in targets:
                    targets.append(index[name])
        succ.append(targets)
    seen = [False] * len(blocks)
    post = []
    stack = [(0, iter(succ[0]))]
    seen[0] = True
    while stack:  # iterative depth-first search: functions may have thousands of blocks
        node, it = stack[-1]
        nxt = next(it, None)
        if nxt is None:
            post.append(node)
            stack.pop()
        elif not seen[nxt]:
            seen[nxt] = True
            stack.append((nxt, iter(succ[nxt])))
    order = post[::-1] + [i for i in range(len(blocks)) if not seen[i]]
    out = []
    for i in order:
        out.extend(blocks[i][1])
    return out


def order_module(text):
    lines = [LOOP_HINT.sub('', line) for line in text.split('\n')]
    out = []
    i = 0
    while i < len(lines):
        line = lines[i]
        out.append(line)
        i += 1
        if line.startswith('define ') and line.rstrip().endswith('{'):
            body = []
            while lines[i] != '}':
                body.append(lines[i])
                i += 1
            out.extend(order_function(body))
    return '\n'.join(out)


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    with open(argv[1]) as f:
        text = f.read()
    with open(argv[2], 'w') as f:
        f.write(order_module(text))


if __name__ == '__main__':
    main(sys.argv)
