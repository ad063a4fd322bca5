#!/usr/bin/env bash
# Checks what the BOINC build's binary needs of a volunteer's machine, from its version
# references (objdump -p): the C library alone (libc, libm, the loader), no libstdc++ or libgcc
# (linked in), and no glibc symbol version above GLIBC (default 2.36, what README "Volunteer
# computing (BOINC)" states). Prints the needs; status 1 when one is outside them.
#   tools/boinc/check-binary.sh BINARY [GLIBC]
set -euo pipefail
bin=$1
max=${2:-2.36}
[ -f "$bin" ] || { echo "check-binary: no $bin" >&2; exit 1; }
dump=$(objdump -p "$bin")
needed=$(awk '$1 == "NEEDED" {print $2}' <<<"$dump" | sort -u | tr '\n' ' ')
refs=$(grep -oE '(GLIBC|GLIBCXX|CXXABI|GCC)_[0-9.]+' <<<"$dump" | sort -u -V)
glibc=$(grep -E '^GLIBC_' <<<"$refs" | sed 's/GLIBC_//' | sort -V | tail -n 1)
echo "$(basename "$bin"): needs ${needed% }; highest GLIBC_$glibc"
fail=0
for lib in $needed; do
  case $lib in
    libc.so.6 | libm.so.6 | ld-linux-x86-64.so.2) ;;
    *) echo "check-binary: needs $lib (only the C library may be needed)" >&2; fail=1 ;;
  esac
done
if grep -qE '^(GLIBCXX|CXXABI|GCC)_' <<<"$refs"; then
  echo "check-binary: refers to $(grep -E '^(GLIBCXX|CXXABI|GCC)_' <<<"$refs" | tr '\n' ' ')(libstdc++ and libgcc must be linked in)" >&2
  fail=1
fi
if [ "$(printf '%s\n%s\n' "$glibc" "$max" | sort -V | tail -n 1)" != "$max" ]; then
  echo "check-binary: needs GLIBC_$glibc, above the stated $max" >&2
  fail=1
fi
exit $fail
