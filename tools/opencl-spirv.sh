#!/usr/bin/env bash
# Turns the OpenCL kernels' SPIR bitcode into SPIR-V 1.0 and checks the result: the blocks put
# in dominance order and the loop hints dropped (spirv_order_blocks.py), value names stripped,
# llvm-spirv-14, then
# spirv-val for OpenCL 2.0 and a look at the capabilities the module declares (the kernels use
# 32-bit atomics only, so no Int64Atomics; no Float64 either).
#   tools/opencl-spirv.sh IN.bc OUT.spv
set -euo pipefail
in=$1
out=$2
tmp=$out.tmp
here=$(dirname "$0")
opt-14 -instnamer "$in" -o "$tmp.named.bc"
llvm-dis-14 "$tmp.named.bc" -o "$tmp.named.ll"
python3 "$here/spirv_order_blocks.py" "$tmp.named.ll" "$tmp.ordered.ll"
opt-14 -strip "$tmp.ordered.ll" -o "$tmp.ordered.bc"  # the names instnamer gave, and the others
llvm-spirv-14 --spirv-max-version=1.0 "$tmp.ordered.bc" -o "$tmp.spv"
spirv-val --target-env opencl2.0 "$tmp.spv"
caps=$(spirv-dis "$tmp.spv" | grep -E '^ *OpCapability ' | awk '{print $2}' | sort | tr '\n' ' ')
for cap in Int64Atomics Float64; do
  case " $caps" in
    *" $cap "*) echo "opencl-spirv.sh: the kernels' SPIR-V declares $cap (declared: $caps)" >&2; exit 1 ;;
  esac
done
rm -f "$tmp.named.bc" "$tmp.named.ll" "$tmp.ordered.ll" "$tmp.ordered.bc"
mv "$tmp.spv" "$out"
