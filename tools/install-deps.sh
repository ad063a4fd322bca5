#!/usr/bin/env bash
# Checks for what building zarn needs and installs what is missing, through apt where it can.
#
#   tools/install-deps.sh        everything: the program, the tests and the benchmarks
#                                (cmake, a C++ compiler, make, python3, GoogleTest and GoogleMock,
#                                Google Benchmark, GMP)
#   tools/install-deps.sh run    only what the program needs (cmake, a C++ compiler, make)
#   tools/install-deps.sh boinc  everything, and BOINC's application library for the BOINC
#                                build (libboinc-app-dev)
#
# CXX, when set, names the compiler to check and to build the test programs with; a missing one
# is named as such (clang++ and g++, with or without a version suffix, are installed from their
# Debian packages).
# It looks for the tools and libraries themselves (a command on PATH; a header that compiles and
# a library that links), not for package records, so that it works wherever they came from.
# What is missing is installed with apt-get when there is apt-get (through sudo when not root
# and sudo exists); otherwise, or when that fails, it prints exactly what is missing and ends
# with status 1. When everything is there it prints nothing and ends with status 0.
set -uo pipefail
mode="${1:-all}"
CXX="${CXX:-}"
if [ -z "$CXX" ]; then
  for c in g++ c++ clang++; do command -v "$c" >/dev/null 2>&1 && { CXX="$c"; break; }; done
fi

# "what is missing|Debian package" per missing item.
missing=()
check_tool() {  # command, package
  command -v "$1" >/dev/null 2>&1 || missing+=("$1|$2")
}
# The libraries are checked side by side (a compile and link each): name, header, flags, package.
LIBS=(
  "GoogleTest|gtest/gtest.h|-lgtest -lpthread|libgtest-dev"
  "GoogleMock|gmock/gmock.h|-lgmock -lgtest -lpthread|libgmock-dev"
  "Google Benchmark|benchmark/benchmark.h|-lbenchmark -lpthread|libbenchmark-dev"
  "GMP|gmp.h|-lgmp|libgmp-dev"
)
if [ "$mode" = boinc ]; then
  LIBS+=("BOINC application library|boinc/boinc_api.h|-lboinc_api -lboinc -lpthread|libboinc-app-dev")
fi
check_libs() {
  local tmp i name header flags pkg
  tmp="$(mktemp -d)"
  for i in "${!LIBS[@]}"; do
    IFS='|' read -r name header flags pkg <<<"${LIBS[$i]}"
    printf '#include <%s>\nint main() { return 0; }\n' "$header" >"$tmp/$i.cc"
    # shellcheck disable=SC2086
    { "$CXX" -std=c++17 "$tmp/$i.cc" -o "$tmp/$i" $flags >/dev/null 2>&1 || touch "$tmp/$i.missing"; } &
  done
  wait
  for i in "${!LIBS[@]}"; do
    IFS='|' read -r name header flags pkg <<<"${LIBS[$i]}"
    [ -e "$tmp/$i.missing" ] && missing+=("$name (<$header>, $flags)|$pkg")
  done
  rm -rf "$tmp"
}
# The Debian package of a compiler command: clang++, clang++-14 -> clang, clang-14; g++, g++-12
# -> g++, g++-12; anything else has none here ("?").
compiler_package() {
  local name="${1##*/}"
  case "$name" in
    clang++) echo clang ;;
    clang++-[0-9]*) echo "clang-${name#clang++-}" ;;
    g++ | g++-[0-9]*) echo "$name" ;;
    *) echo "?" ;;
  esac
}
check_all() {
  missing=()
  check_tool cmake cmake
  check_tool make make
  if [ -z "$CXX" ]; then
    missing+=("a C++ compiler (g++)|g++")
  elif ! command -v "$CXX" >/dev/null 2>&1; then
    missing+=("the C++ compiler CXX names ($CXX)|$(compiler_package "$CXX")")
  fi
  [ "$mode" = run ] && return
  check_tool python3 python3
  if [ -n "$CXX" ] && command -v "$CXX" >/dev/null 2>&1; then check_libs; fi
}

report() {
  echo "missing for building zarn${mode:+ ($mode)}:"
  for m in "${missing[@]}"; do
    if [ "${m##*|}" = "?" ]; then echo "  ${m%%|*}"; else echo "  ${m%%|*}   (Debian/Ubuntu package: ${m##*|})"; fi
  done
}

check_all
[ ${#missing[@]} -eq 0 ] && exit 0

packages=()
for m in "${missing[@]}"; do packages+=("${m##*|}"); done
for p in "${packages[@]}"; do
  if [ "$p" = "?" ]; then  # a compiler no package is known for: nothing to install
    report
    echo "install that compiler, or set CXX to one that is installed, then run this again"
    exit 1
  fi
done
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else SUDO="none"; fi
fi
if ! command -v apt-get >/dev/null 2>&1 || [ "$SUDO" = none ]; then
  report
  if command -v apt-get >/dev/null 2>&1; then
    echo "install them as root: apt-get install ${packages[*]}"
  else
    echo "install them with this system's package manager, then run this again"
  fi
  exit 1
fi
echo "installing: ${packages[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${packages[@]}" >/dev/null
if [ -z "$CXX" ]; then
  for c in g++ c++ clang++; do command -v "$c" >/dev/null 2>&1 && { CXX="$c"; break; }; done
fi
check_all
[ ${#missing[@]} -eq 0 ] && exit 0
report
exit 1
