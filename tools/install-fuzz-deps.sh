#!/usr/bin/env bash
# Installs what the fuzz targets need (clang and its libFuzzer runtime), from Debian's packages,
# when it is missing. The normal build and tests need only tools/install-deps.sh.
set -euo pipefail
need=()
for pkg in clang libclang-rt-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
