#!/usr/bin/env bash
# Installs what the OpenCL build needs, from Debian's packages, when it is missing: the OpenCL
# headers and ICD loader, clang (which compiles the kernels to SPIR bitcode), PoCL (the OpenCL
# driver for the processor, which runs them here) and clinfo. The other builds do not need them.
set -euo pipefail
need=()
for pkg in opencl-headers ocl-icd-opencl-dev pocl-opencl-icd clinfo clang; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
