#!/usr/bin/env python3
"""Joins the per-kernel tables of tf_bench and class_bench into one table.

Usage: bench_table.py TF_TSV CLASS_TSV OUT_TSV
Prints the table aligned and writes it as TSV to OUT_TSV.
"""
import csv
import sys


def read(path):
    with open(path, newline="") as f:
        return {row["kernel"]: row for row in csv.DictReader(f, delimiter="\t")}


def main():
    tf, cls, out = read(sys.argv[1]), read(sys.argv[2]), sys.argv[3]
    head = ["kernel", "bits", "zarn_ns", "scalar_ns", "scalar/zarn", "gmp_ns", "gmp/zarn", "sieve_%",
            "class_Mcand/s", "class_scalar_Mcand/s", "class_ifma_x", "class_1w_Mcand/s", "scaling",
            "ceiling", "pool_eff", "workers"]
    rows = []
    for name, t in tf.items():
        c = cls.get(name, {})
        rows.append([name.replace("dravik_barrett", "").replace("gs", ""), t["bits"], t["zarn_ns"],
                     t.get("scalar_ns", ""), t.get("ifma_x", ""),
                     t["gmp_ns"], t["ratio"], c.get("sieve_pct", ""), c.get("raw_mcand_s", ""),
                     c.get("scalar_mcand_s", ""), c.get("ifma_x", ""), c.get("one_mcand_s", ""), c.get("scaling", ""), c.get("ceiling", ""), c.get("pool_eff", ""),
                     c.get("workers", t["workers"])])
    with open(out, "w", newline="") as f:
        w = csv.writer(f, delimiter="\t", lineterminator="\n")
        w.writerow(head)
        w.writerows(rows)
    widths = [max(len(str(r[i])) for r in [head] + rows) for i in range(len(head))]
    for r in [head] + rows:
        print("  ".join(str(v).rjust(widths[i]) if i else str(v).ljust(widths[i])
                        for i, v in enumerate(r)))
    print(f"\ntable written to {out}")


if __name__ == "__main__":
    main()
