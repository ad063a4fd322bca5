#!/usr/bin/env python3
"""Writes src/device/carry_chains.inc: the PTX of the carry chains of src/device/primitives.h.

Each chain is one asm statement, so the carry flag never lives between statements (the
compiler knows nothing of it). Every output is early-clobber ("+&r", "=&r"): a chain writes
its first words before it reads the last inputs, and without the & nvcc gives an input that
holds the same value as an in-out word's start (two zeros, say) that word's register, so the
write changes the input before it is read. Inline asm needs a string literal, so every length has its own
specialization; this script writes them:

  MadRow<N>     r[0..N] = r[0..N-1] + a * b[0..N-1]   (r[N] comes in as 0; it cannot carry out)
  MadRowLow<N>  r[0..N-1] += a * b[0..N-1]  mod 2^(32N)
  MulRowHi<N>   r[0..N] = a * b[0..N-1] from r[i] = the low words of a * b[i] (r[N] only written)
  SquareDiag<N> r[0..2N-1] += the squares a[i]^2 at words 2i, 2i+1  mod 2^(64N)
  AddChain<N>   r[0..N-1] += b[0..N-1]; returns the carry out
  SubChain<N>   r[0..N-1] -= b[0..N-1]; returns the borrow out
  AddLow<N>     r[0..N-1] += b[0..N-1]  mod 2^(32N) (no carry out)
  SubLow<N>     r[0..N-1] -= b[0..N-1]  mod 2^(32N) (no borrow out)
  AddLowInto<N> r[0..N] += b[0..N-1]  mod 2^(32(N+1)) (b's word N is 0, an immediate)
  MulRowPlusOne<N> r[0..N] = a * b[0..N-1] + 1 from r[i] = the low words of a * b[i] (the 1 as
                the carry into the high words' chain)
  MadRowAcc<N>  r[0..N] += a * b[0..N-1] + c * 2^(32N) (c 0 or 1); returns the carry out of
                word N (0 or 1: the two chains' carries, of which at most one is set)

Usage: tools/make_carry_chains.py > src/device/carry_chains.inc
"""

MAX = 12


def asm(lines, outs, ins):
    body = "\n".join('      "%s;\\n\\t"' % l for l in lines[:-1])
    body += ("\n" if body else "") + '      "%s;"' % lines[-1]
    return "    asm(\n%s\n      : %s\n      : %s);" % (body, ", ".join(outs), ", ".join(ins))


def mad_row(n):
    # %0..%n: r[0..n]; %n+1: a; %n+2+j: b[j]
    a = "%%%d" % (n + 1)
    b = ["%%%d" % (n + 2 + j) for j in range(n)]
    lines = []
    if n == 1:
        lines = ["mad.lo.cc.u32 %%0, %s, %s, %%0" % (a, b[0]), "madc.hi.u32 %%1, %s, %s, 0" % (a, b[0])]
    else:
        lines.append("mad.lo.cc.u32 %%0, %s, %s, %%0" % (a, b[0]))
        lines += ["madc.lo.cc.u32 %%%d, %s, %s, %%%d" % (j, a, b[j], j) for j in range(1, n)]
        lines.append("addc.u32 %%%d, 0, 0" % n)
        lines.append("mad.hi.cc.u32 %%1, %s, %s, %%1" % (a, b[0]))
        lines += ["madc.hi.cc.u32 %%%d, %s, %s, %%%d" % (j + 1, a, b[j], j + 1) for j in range(1, n - 1)]
        lines.append("madc.hi.u32 %%%d, %s, %s, %%%d" % (n, a, b[n - 1], n))
    # r[n] is an in-out operand (the wrapper sets it to 0 first), early-clobber as every
    # output: it is written before the last inputs are read.
    outs = ['"+&r"(r[%d])' % j for j in range(n + 1)]
    ins = ['"r"(a)'] + ['"r"(b[%d])' % j for j in range(n)]
    return ("template <>\nstruct MadRow<%d> {\n  static __device__ __forceinline__ void run(uint32_t* r, "
            "uint32_t a, const uint32_t* b) {\n%s\n  }\n};\n" % (n, asm(lines, outs, ins)))


def mad_row_low(n):
    # %0..%n-1: r; %n: a; %n+1+j: b[j]
    a = "%%%d" % n
    b = ["%%%d" % (n + 1 + j) for j in range(n)]
    if n == 1:
        lines = ["mad.lo.u32 %%0, %s, %s, %%0" % (a, b[0])]
    else:
        lines = ["mad.lo.cc.u32 %%0, %s, %s, %%0" % (a, b[0])]
        lines += ["madc.lo.cc.u32 %%%d, %s, %s, %%%d" % (j, a, b[j], j) for j in range(1, n - 1)]
        lines.append("madc.lo.u32 %%%d, %s, %s, %%%d" % (n - 1, a, b[n - 1], n - 1))
        if n == 2:
            lines.append("mad.hi.u32 %%1, %s, %s, %%1" % (a, b[0]))
        else:
            lines.append("mad.hi.cc.u32 %%1, %s, %s, %%1" % (a, b[0]))
            lines += ["madc.hi.cc.u32 %%%d, %s, %s, %%%d" % (j + 1, a, b[j], j + 1) for j in range(1, n - 2)]
            lines.append("madc.hi.u32 %%%d, %s, %s, %%%d" % (n - 1, a, b[n - 2], n - 1))
    outs = ['"+&r"(r[%d])' % j for j in range(n)]
    ins = ['"r"(a)'] + ['"r"(b[%d])' % j for j in range(n)]
    return ("template <>\nstruct MadRowLow<%d> {\n  static __device__ __forceinline__ void run(uint32_t* r, "
            "uint32_t a, const uint32_t* b) {\n%s\n  }\n};\n" % (n, asm(lines, outs, ins)))


def mul_row_hi(n):
    # %0..%n-2: r[1..n-1] (in-out: the low words of the products); %n-1: r[n]; %n: a;
    # %n+1+j: b[j]. r[n] is written by the last instruction only, after every input is read.
    a = "%%%d" % n
    b = ["%%%d" % (n + 1 + j) for j in range(n)]
    if n == 1:
        lines = ["mul.hi.u32 %%0, %s, %s" % (a, b[0])]
    else:
        lines = ["mad.hi.cc.u32 %%0, %s, %s, %%0" % (a, b[0])]
        lines += ["madc.hi.cc.u32 %%%d, %s, %s, %%%d" % (j, a, b[j], j) for j in range(1, n - 1)]
        lines.append("madc.hi.u32 %%%d, %s, %s, 0" % (n - 1, a, b[n - 1]))
    outs = ['"+&r"(r[%d])' % j for j in range(1, n)] + ['"=&r"(r[%d])' % n]
    ins = ['"r"(a)'] + ['"r"(b[%d])' % j for j in range(n)]
    return ("template <>\nstruct MulRowHi<%d> {\n  static __device__ __forceinline__ void run(uint32_t* r, "
            "uint32_t a, const uint32_t* b) {\n%s\n  }\n};\n" % (n, asm(lines, outs, ins)))


def square_diag(n):
    # %0..%2n-1: r; %2n+i: a[i]
    a = ["%%%d" % (2 * n + i) for i in range(n)]
    lines = []
    for i in range(n):
        first, last = i == 0, i == n - 1
        lines.append("%s.lo.cc.u32 %%%d, %s, %s, %%%d" % ("mad" if first else "madc", 2 * i, a[i], a[i], 2 * i))
        lines.append("madc.hi%s.u32 %%%d, %s, %s, %%%d" % ("" if last else ".cc", 2 * i + 1, a[i], a[i], 2 * i + 1))
    outs = ['"+&r"(r[%d])' % j for j in range(2 * n)]
    ins = ['"r"(a[%d])' % i for i in range(n)]
    return ("template <>\nstruct SquareDiag<%d> {\n  static __device__ __forceinline__ void run(uint32_t* r, "
            "const uint32_t* a) {\n%s\n  }\n};\n" % (n, asm(lines, outs, ins)))


def chain(name, op, n):
    # %0..%n-1: r; %n: carry out; %n+1+j: b[j]
    b = ["%%%d" % (n + 1 + j) for j in range(n)]
    lines = ["%s.cc.u32 %%0, %%0, %s" % (op, b[0])]
    lines += ["%sc.cc.u32 %%%d, %%%d, %s" % (op, j, j, b[j]) for j in range(1, n)]
    lines.append("%sc.u32 %%%d, 0, 0" % (op, n))
    outs = ['"+&r"(r[%d])' % j for j in range(n)] + ['"=&r"(c)']
    ins = ['"r"(b[%d])' % j for j in range(n)]
    fix = "    return c;" if op == "add" else "    return c & 1u;  // 0 - 0 - borrow: all ones on a borrow"
    return ("template <>\nstruct %s<%d> {\n  static __device__ __forceinline__ uint32_t run(uint32_t* r, "
            "const uint32_t* b) {\n    uint32_t c;\n%s\n%s\n  }\n};\n" % (name, n, asm(lines, outs, ins), fix))


def chain_low(name, op, n):
    # %0..%n-1: r; %n+j: b[j]
    b = ["%%%d" % (n + j) for j in range(n)]
    if n == 1:
        lines = ["%s.u32 %%0, %%0, %s" % (op, b[0])]
    else:
        lines = ["%s.cc.u32 %%0, %%0, %s" % (op, b[0])]
        lines += ["%sc.cc.u32 %%%d, %%%d, %s" % (op, j, j, b[j]) for j in range(1, n - 1)]
        lines.append("%sc.u32 %%%d, %%%d, %s" % (op, n - 1, n - 1, b[n - 1]))
    outs = ['"+&r"(r[%d])' % j for j in range(n)]
    ins = ['"r"(b[%d])' % j for j in range(n)]
    return ("template <>\nstruct %s<%d> {\n  static __device__ __forceinline__ void run(uint32_t* r, "
            "const uint32_t* b) {\n%s\n  }\n};\n" % (name, n, asm(lines, outs, ins)))


def add_low_into(n):
    # %0..%n: r; %n+1+j: b[j]
    b = ["%%%d" % (n + 1 + j) for j in range(n)]
    lines = ["add.cc.u32 %%0, %%0, %s" % b[0]]
    lines += ["addc.cc.u32 %%%d, %%%d, %s" % (j, j, b[j]) for j in range(1, n)]
    lines.append("addc.u32 %%%d, %%%d, 0" % (n, n))
    outs = ['"+&r"(r[%d])' % j for j in range(n + 1)]
    ins = ['"r"(b[%d])' % j for j in range(n)]
    return ("template <>\nstruct AddLowInto<%d> {\n  static __device__ __forceinline__ void run(uint32_t* r, "
            "const uint32_t* b) {\n%s\n  }\n};\n" % (n, asm(lines, outs, ins)))


def mul_row_plus_one(n):
    # %0..%n-1: r[0..n-1] (in-out: the low words of the products); %n: r[n]; %n+1: a;
    # %n+2+j: b[j]. r[n] is written by the last instruction only, after every input is read.
    a = "%%%d" % (n + 1)
    b = ["%%%d" % (n + 2 + j) for j in range(n)]
    lines = ["add.cc.u32 %0, %0, 1"]
    lines += ["madc.hi.cc.u32 %%%d, %s, %s, %%%d" % (j + 1, a, b[j], j + 1) for j in range(n - 1)]
    lines.append("madc.hi.u32 %%%d, %s, %s, 0" % (n, a, b[n - 1]))
    outs = ['"+&r"(r[%d])' % j for j in range(n)] + ['"=&r"(r[%d])' % n]
    ins = ['"r"(a)'] + ['"r"(b[%d])' % j for j in range(n)]
    return ("template <>\nstruct MulRowPlusOne<%d> {\n  static __device__ __forceinline__ void run(uint32_t* r, "
            "uint32_t a, const uint32_t* b) {\n%s\n  }\n};\n" % (n, asm(lines, outs, ins)))


def mad_row_acc(n):
    # %0..%n: r[0..n]; %n+1: carry out; %n+2: a; %n+3: c; %n+4+j: b[j]
    a, c_in, out = "%%%d" % (n + 2), "%%%d" % (n + 3), "%%%d" % (n + 1)
    b = ["%%%d" % (n + 4 + j) for j in range(n)]
    lines = ["mad.lo.cc.u32 %%0, %s, %s, %%0" % (a, b[0])]
    lines += ["madc.lo.cc.u32 %%%d, %s, %s, %%%d" % (j, a, b[j], j) for j in range(1, n)]
    lines.append("addc.cc.u32 %%%d, %%%d, %s" % (n, n, c_in))
    lines.append("addc.u32 %s, 0, 0" % out)
    lines.append("mad.hi.cc.u32 %%1, %s, %s, %%1" % (a, b[0]))
    lines += ["madc.hi.cc.u32 %%%d, %s, %s, %%%d" % (j + 1, a, b[j], j + 1) for j in range(1, n)]
    lines.append("addc.u32 %s, %s, 0" % (out, out))
    outs = ['"+&r"(r[%d])' % j for j in range(n + 1)] + ['"=&r"(c_out)']
    ins = ['"r"(a)', '"r"(c)'] + ['"r"(b[%d])' % j for j in range(n)]
    return ("template <>\nstruct MadRowAcc<%d> {\n  static __device__ __forceinline__ uint32_t run(uint32_t* r, "
            "uint32_t a, const uint32_t* b, uint32_t c) {\n    uint32_t c_out;\n%s\n    return c_out;\n  }\n};\n"
            % (n, asm(lines, outs, ins)))


def words(name, n, hi=None):
    """'r[0..2]' for n = 3 words from 0 (hi: the last word instead of n - 1)."""
    last = n - 1 if hi is None else hi
    return "%s[0]" % name if last == 0 else "%s[0..%d]" % (name, last)


# The generic operation of each chain at length n, written above its specialization.
OPERATIONS = {
    "MadRow": lambda n: "%s = %s + a * %s" % (words("r", n, n), words("r", n), words("b", n)),
    "MadRowLow": lambda n: "%s += a * %s mod 2^%d" % (words("r", n), words("b", n), 32 * n),
    "MulRowHi": lambda n: "%s = a * %s, r[i] coming in as the low words of a * b[i]"
                          % (words("r", n, n), words("b", n)),
    "SquareDiag": lambda n: "%s += a[i]^2 * 2^(64i) for i < %d, mod 2^%d"
                            % (words("r", 2 * n), n, 64 * n),
    "AddChain": lambda n: "%s += %s; returns the carry out" % (words("r", n), words("b", n)),
    "SubChain": lambda n: "%s -= %s; returns the borrow out" % (words("r", n), words("b", n)),
    "AddLow": lambda n: "%s += %s mod 2^%d" % (words("r", n), words("b", n), 32 * n),
    "SubLow": lambda n: "%s -= %s mod 2^%d" % (words("r", n), words("b", n), 32 * n),
    "AddLowInto": lambda n: "%s += %s mod 2^%d" % (words("r", n, n), words("b", n), 32 * (n + 1)),
    "MulRowPlusOne": lambda n: "%s = a * %s + 1, r[i] coming in as the low words of a * b[i]"
                               % (words("r", n, n), words("b", n)),
    "MadRowAcc": lambda n: "%s += a * %s + c * 2^%d; returns the carry out of r[%d]"
                           % (words("r", n, n), words("b", n), 32 * n, n),
}


def main():
    print("// Written by tools/make_carry_chains.py; do not edit. The device side of the carry")
    print("// chains of primitives.h, one asm statement per chain and length, each under the")
    print("// operation it computes.")
    print("// clang-format off")
    short, long_ = range(1, 8), range(1, MAX + 1)
    for name, write, lengths in (("MadRow", mad_row, short), ("MadRowLow", mad_row_low, short),
                                 ("MulRowHi", mul_row_hi, short),
                                 ("SquareDiag", square_diag, range(1, 7)),
                                 ("AddChain", lambda n: chain("AddChain", "add", n), long_),
                                 ("SubChain", lambda n: chain("SubChain", "sub", n), long_),
                                 ("AddLow", lambda n: chain_low("AddLow", "add", n), long_),
                                 ("SubLow", lambda n: chain_low("SubLow", "sub", n), long_),
                                 ("AddLowInto", add_low_into, short),
                                 ("MulRowPlusOne", mul_row_plus_one, short),
                                 ("MadRowAcc", mad_row_acc, short)):
        for n in lengths:
            print("// %s<%d>: %s" % (name, n, OPERATIONS[name](n)))
            print(write(n))
    print("// clang-format on")


if __name__ == "__main__":
    main()
