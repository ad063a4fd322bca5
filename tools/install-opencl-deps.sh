#!/usr/bin/env bash
# Installs what the OpenCL build needs, from Debian's packages, when it is missing: the OpenCL
# headers and ICD loader, clang (which compiles the kernels to SPIR bitcode), LLVM's tools,
# llvm-spirv-14 and spirv-tools (which make the SPIR-V and validate it), PoCL (the OpenCL driver
# for the processor, which runs them here) and clinfo. The other builds do not need them.
set -euo pipefail
exec "$(dirname "$0")/install-packages.sh" opencl-headers ocl-icd-opencl-dev pocl-opencl-icd clinfo clang llvm-14 llvm-spirv-14 spirv-tools
