#!/usr/bin/env python3
"""Resource use of every CUDA kernel, as ptxas reports it, for the GPUs the program targets.

Compiles each translation unit that launches kernels (the files under src/ that call
device::launch) to a .cubin per architecture, device code only and without linking, with
ptxas's verbose report, and prints one table: a row per kernel, per architecture the registers
per thread, the stack frame in bytes and the spill stores/loads in bytes. Fails (status 1) when

  - any kernel spills (spill stores or loads above 0),
  - a trial-factoring kernel (TfFrame) has a stack frame, that is uses local memory,
  - any kernel needs more than 128 registers per thread, so that two blocks of 256 threads
    would not fit the 64K registers of a multiprocessor.

Usage: tools/cuda_resources.py [--arch 75,86,89,90] [--jobs N] [--tsv FILE] [--nvcc PATH]
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(ROOT, "tools"))
import forms_table  # noqa: E402  the kernel rows of src/common/forms.h
ARCHS = ["75", "86", "89", "90", "100", "120"]
# The flags of the CUDA build (CMakeLists.txt) that matter for the device code.
FLAGS = ["--expt-relaxed-constexpr", "-O3", "-DNDEBUG", "-std=c++17", "-x", "cu"]
MAX_REGISTERS = 65536 // (2 * 256)

ENTRY = re.compile(r"Compiling entry function '([^']+)' for 'sm_(\d+)'")
PROPS = re.compile(r"Function properties for (\S+)")
FRAME = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
USED = re.compile(r"Used (\d+) registers")


def kernel_sources():
    """Files under src/ that launch kernels."""
    found = []
    for d, _, files in os.walk(os.path.join(ROOT, "src")):
        for f in files:
            if f.endswith((".cc", ".cu")):
                path = os.path.join(d, f)
                with open(path, encoding="utf-8") as fh:
                    if "device::launch<" in fh.read():
                        found.append(os.path.relpath(path, ROOT))
    return sorted(found)


def compile_one(nvcc, src, arch, out_dir):
    out = os.path.join(out_dir, "%s.sm_%s.cubin" % (src.replace("/", "_"), arch))
    cmd = [nvcc, "-cubin", "-arch=sm_" + arch, "-Xptxas", "-v", "-I", os.path.join(ROOT, "src")]
    cmd += FLAGS + [os.path.join(ROOT, src), "-o", out]
    p = subprocess.run(cmd, capture_output=True, text=True)
    return src, arch, p.returncode, p.stdout + p.stderr


def parse(log):
    """{mangled entry name: (arch, registers, stack, spill stores, spill loads)}"""
    kernels = {}
    entry = arch = None
    frame = None
    for line in log.splitlines():
        m = ENTRY.search(line)
        if m:
            entry, arch, frame = m.group(1), m.group(2), None
            continue
        m = PROPS.search(line)
        if m and m.group(1) != entry:
            frame = "other"  # a called function's properties, not the entry's
            continue
        m = FRAME.search(line)
        if m and entry and frame is None:
            frame = tuple(int(x) for x in m.groups())
            continue
        m = USED.search(line)
        if m and entry:
            stack, stores, loads = frame if isinstance(frame, tuple) else (0, 0, 0)
            kernels[entry] = (arch, int(m.group(1)), stack, stores, loads)
            entry = None
    return kernels


def demangle(names):
    tool = shutil.which("c++filt")
    if not tool or not names:
        return {n: n for n in names}
    p = subprocess.run([tool], input="\n".join(names), capture_output=True, text=True)
    out = p.stdout.splitlines()
    return dict(zip(names, out)) if len(out) == len(names) else {n: n for n in names}


def short_name(demangled):
    """The kernel functor K of device::global_entry<K, Args...>, without namespaces."""
    prefix = "void device::global_entry<"
    functor = demangled
    if demangled.startswith(prefix):
        functor, depth = demangled[len(prefix):], 0
        for i, c in enumerate(functor):
            depth += (c == "<") - (c == ">")
            if c == "," and depth == 0:
                functor = functor[:i]
                break
    functor = re.sub(r"\b(factoring|gpusieve|device)::", "", functor)
    return re.sub(r"(\d+)u\b", r"\1", functor).replace(" ", "")


def table_row_names():
    """FormTest<F,P,W,E0 ...> -> the kernel-table rows that share that form (P: p, or a Fermat
    kernel's smallest n), word count and start."""
    rows = {}
    for k in forms_table.KERNELS:
        key = (str(k.fermat), str(k.n_lo), str(k.words), str(k.e0))
        rows.setdefault(key, []).append(k.name.replace("dravik_barrett", "").replace("gs", ""))
    return rows


# Per compute capability: threads, shared bytes the blocks of one multiprocessor may use
# together, the device's reserve per block, the opt-in maximum of one block, blocks at most
# (NVIDIA's tables; src/device/launch_limits.cc holds the shared-memory figures the start-up's
# warning uses when a seam plays a GPU, the CUDA build asks the device).
SM_LIMITS = {
    "75": (1024, 64 << 10, 0, 64 << 10, 16),
    "80": (2048, 164 << 10, 1024, 163 << 10, 32),
    "86": (1536, 100 << 10, 1024, 99 << 10, 16),
    "89": (1536, 100 << 10, 1024, 99 << 10, 24),
    "90": (2048, 228 << 10, 1024, 227 << 10, 32),
    "100": (2048, 228 << 10, 1024, 227 << 10, 32),
    "120": (1536, 100 << 10, 1024, 99 << 10, 32),
}
THREADS = 256
FRAME_STATIC_BYTES = 1024  # factoring::FrameShared
PROCESS_SIZES_K = (8, 16, 32, 64)  # GPUSieveProcessSize values that divide every GPUSieveSize


def blocks_by_registers(regs):
    """Blocks of 256 threads the 64K registers of a multiprocessor hold (256 a warp at a time)."""
    per_warp = -(-regs * 32 // 256) * 256
    return 65536 // (per_warp * THREADS // 32)


def print_occupancy(archs, by_short, kernels):
    """Blocks per multiprocessor and occupancy of the trial-factoring launches by
    GPUSieveProcessSize: the fewest of the registers' (the kernel with the most), the shared
    memory's (2 bytes a sieve bit of the block's list, the frame's static bytes, the device's
    reserve), the threads' and the blocks' limit."""
    known = [a for a in archs if a in SM_LIMITS]
    if not known:
        return
    print()
    print("occupancy of the trial-factoring launches: blocks per multiprocessor (occupancy), by")
    print("GPUSieveProcessSize and architecture; r = bound by registers, s = by shared memory")
    regs = {a: max((by_short[(k, a)][0] for k in kernels if k.startswith("TfFrame") and (k, a) in by_short),
                   default=0) for a in known}
    print("%-22s" % "" + "".join("  %-12s" % ("sm_" + a) for a in known))
    print("%-22s" % "registers (most)" + "".join("  %-12s" % ("%d: %d" % (regs[a], blocks_by_registers(regs[a])))
                                                 for a in known))
    for size_k in PROCESS_SIZES_K:
        cells = []
        for a in known:
            threads, sm_shared, reserve, optin, max_blocks = SM_LIMITS[a]
            block = 2 * size_k * 1024 + FRAME_STATIC_BYTES
            if block > optin:
                cells.append("  %-12s" % "refused")
                continue
            by_shared = sm_shared // (block + reserve)
            by_regs = blocks_by_registers(regs[a]) if regs[a] else max_blocks
            n = min(by_shared, by_regs, threads // THREADS, max_blocks)
            bound = "s" if n == by_shared and by_shared < by_regs else "r" if n == by_regs else ""
            cells.append("  %-12s" % ("%d (%d%%) %s" % (n, 100 * n * THREADS // threads, bound)))
        print("%-22s" % ("GPUSieveProcessSize=%d" % size_k) + "".join(cells))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--arch", default=",".join(ARCHS), help="compute capabilities, e.g. 75,86")
    ap.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--tsv", help="also write the table as TSV to this file")
    ap.add_argument("--nvcc", default=os.environ.get("NVCC") or shutil.which("nvcc")
                    or "/usr/local/cuda/bin/nvcc")
    args = ap.parse_args()
    archs = [a.strip() for a in args.arch.split(",") if a.strip()]
    sources = kernel_sources()

    results = {}  # (short name, arch) -> (registers, stack, stores, loads)
    names = {}
    failed = False
    with tempfile.TemporaryDirectory() as out_dir:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            jobs = [pool.submit(compile_one, args.nvcc, s, a, out_dir)
                    for a in archs for s in sources]
            logs = [j.result() for j in jobs]
    for src, arch, rc, log in logs:
        if rc != 0:
            print(log)
            print("cuda-resources: FAILED (%s does not compile for sm_%s)" % (src, arch))
            failed = True
            continue
        for mangled, (a, regs, stack, stores, loads) in parse(log).items():
            names[mangled] = None
            results[(mangled, a)] = (regs, stack, stores, loads)
    if failed:
        return 1
    readable = demangle(list(names))
    rows = table_row_names()
    def order(k):  # trial-factoring kernels first, by their template arguments
        return (not k.startswith("TfFrame"), re.sub(r"\d+", lambda m: m.group().zfill(4), k))
    kernels = sorted({short_name(readable[m]) for m in names}, key=order)
    by_short = {}
    for (mangled, a), v in results.items():
        by_short[(short_name(readable[mangled]), a)] = v

    violations = []
    width = max(len(k) for k in kernels)
    head = "%-*s" % (width, "kernel") + "".join("  %-18s" % ("sm_" + a) for a in archs)
    print(head)
    print("%-*s" % (width, "") + "".join("  %-18s" % "regs stack spill" for _ in archs))
    tsv = ["kernel\tarch\tregisters\tstack_bytes\tspill_store_bytes\tspill_load_bytes"]
    for k in kernels:
        cells = []
        for a in archs:
            v = by_short.get((k, a))
            if v is None:
                cells.append("  %-18s" % "missing")
                violations.append("%s: no entry for sm_%s" % (k, a))
                continue
            regs, stack, stores, loads = v
            cells.append("  %-18s" % ("%4d %5d %3d/%d" % (regs, stack, stores, loads)))
            tsv.append("%s\tsm_%s\t%d\t%d\t%d\t%d" % (k, a, regs, stack, stores, loads))
            if stores or loads:
                violations.append("%s on sm_%s spills (%d bytes stored, %d loaded)"
                                  % (k, a, stores, loads))
            if stack and k.startswith("TfFrame"):
                violations.append("%s on sm_%s has a %d-byte stack frame (local memory)"
                                  % (k, a, stack))
            if regs > MAX_REGISTERS:
                violations.append("%s on sm_%s uses %d registers (two blocks of 256 threads "
                                  "need at most %d)" % (k, a, regs, MAX_REGISTERS))
        print("%-*s" % (width, k) + "".join(cells))
    print("FormTest<F,P,W,E0,C>: Fermat (F=1, P its smallest n) or MM_P, W words, the sample's "
          "Barrett start 2^(2^E0), cut word C; rows:")
    for (f, p, w, e0), names_of in sorted(rows.items(), key=lambda r: tuple(map(int, r[0]))):
        print("  FormTest<%s,%s,%s,%s,*>: %s" % (f, p, w, e0, " ".join(names_of)))
    print_occupancy(archs, by_short, kernels)
    if args.tsv:
        with open(args.tsv, "w", encoding="utf-8") as fh:
            fh.write("\n".join(tsv) + "\n")
    tf_count = sum(k.startswith("TfFrame") for k in kernels)
    if tf_count == 0:
        violations.append("no trial-factoring kernel found")
    for v in violations:
        print("violation: " + v)
    if violations:
        print("cuda-resources: FAILED (%d violations)" % len(violations))
        return 1
    print("cuda-resources: ok (%d kernels, %d of them trial factoring, on sm_%s)"
          % (len(kernels), tf_count, ", sm_".join(archs)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
