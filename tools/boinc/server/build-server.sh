#!/usr/bin/env bash
# Builds BOINC's server (scheduler CGI, file upload handler, create_work, the script validator
# and assimilator, make_project's tree) from the source kept in ../shared/vendor, once: the
# built tree stays in OUT (default build/boinc-server) with a stamp naming the source archive's
# checksum, and a second run with the same archive reuses it. Prints the tree's folder.
#   tools/boinc/server/build-server.sh [OUT]
#   ZARN_BOINC_SOURCE=path/to/boinc-*.tar.gz   the archive (default: the one in ../shared/vendor)
#   ZARN_BOINC_JOBS=N                          parallel jobs of the build (default 4)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
out=${1:-$root/build/boinc-server}
src_tgz=${ZARN_BOINC_SOURCE:-}
if [ -z "$src_tgz" ]; then
  for d in "$root/../shared/vendor" /work/shared/vendor; do
    for f in "$d"/boinc-*.tar.gz; do [ -f "$f" ] && { src_tgz=$f; break 2; }; done
  done
fi
[ -n "$src_tgz" ] && [ -f "$src_tgz" ] || { echo "build-server: BOINC's source archive not found (set ZARN_BOINC_SOURCE)" >&2; exit 1; }
jobs=${ZARN_BOINC_JOBS:-4}
sum=$(sha256sum "$src_tgz" | cut -d' ' -f1)
mkdir -p "$out"
out=$(cd "$out" && pwd)   # the build below runs in the tree: every path from here on is absolute
tree=$out/boinc
if [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$sum" ] && [ -x "$tree/sched/cgi" ]; then
  echo "$tree"
  exit 0
fi
rm -rf "$tree" "$out/stamp"
mkdir "$tree"
tar -xzf "$src_tgz" -C "$tree" --strip-components=1   # its one top folder
[ -f "$tree/_autosetup" ] || { echo "build-server: no _autosetup in $src_tgz" >&2; exit 1; }
log=$out/build.log
start=$(date +%s)
{
  cd "$tree"
  ./_autosetup
  ./configure --disable-client --disable-manager --enable-server
  # Parallel makes race on the libraries that other folders' makes also build (lib, and the
  # scheduler's libraries that every server program links): those first, one at a time.
  make -C lib
  make -C sched libsched.la libsched_fcgi.la
  make -j "$jobs"
} >"$log" 2>&1 || { tail -n 40 "$log" >&2; echo "build-server: the BOINC server build failed (log: $log)" >&2; exit 1; }
for f in api/libboinc_api.a lib/libboinc.a sched/cgi sched/file_upload_handler sched/script_validator sched/script_assimilator tools/create_work; do
  [ -e "$tree/$f" ] || { echo "build-server: the build made no $f (log: $log)" >&2; exit 1; }
done
echo "$sum" >"$out/stamp"
echo "build-server: built in $(( $(date +%s) - start )) s" >&2
echo "$tree"
