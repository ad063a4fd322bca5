#!/usr/bin/env bash
# Installs what the fuzz targets need (clang and its libFuzzer runtime), from Debian's packages,
# when it is missing. The normal build and tests need only tools/install-deps.sh.
set -euo pipefail
exec "$(dirname "$0")/install-packages.sh" clang libclang-rt-dev
