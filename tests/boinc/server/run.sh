#!/usr/bin/env bash
# A BOINC project on loopback running zarn work units, as a project runs them: MariaDB, Apache
# with PHP serving the project's scheduler and upload handler on 127.0.0.1, make_project, the
# zarn app version (signed with the project's own keys), the validator and assimilator daemons
# as README "Volunteer computing (BOINC)" sets them up, and two Debian boinc-client instances
# (two data folders, two hosts) so that a quorum of two holds. A batch of MM31 work units (MM31's
# factor 242557615644693265201 in one of them) and a Fermat batch are fetched, run, uploaded,
# validated and assimilated; zarn-coverage must then find both complete, each factor once. Then
# what goes wrong on a host: a work file zarn refuses, a client quit mid-unit, a result edited
# to disagree with its partner, an aborted task and a missed deadline (a third client, started
# once the first two hold their results, takes the reissues).
# Everything is in a temporary folder, generated for this run (the database password, the
# project's keys); every daemon is stopped at the end. Fails, saying why, when a part can't
# start. Needs root (the clients and daemons; Apache serves as www-data).
#   tests/boinc/server/run.sh BOINC_BUILD BOINC_TREE
#     BOINC_BUILD: the BOINC build of zarn (make boinc-build: build-boinc/)
#     BOINC_TREE:  the built BOINC source tree (make boinc-server: build/boinc-server/boinc)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "${1:-$root/build-boinc}" && pwd)
tree=$(cd "${2:-$root/build/boinc-server/boinc}" && pwd)
app_bin=$(ls "$build"/zarn_*_x86_64-pc-linux-gnu 2>/dev/null | head -n 1)
version=$(basename "$app_bin" | sed -E 's/^zarn_([0-9.]+)_.*/\1/')
mm_line="MMFactor=31,56474000000,56476000000"   # MM31's factor: k = 56474845800
f_line="FermatFactor=54,21620001,21630001"       # F52's factor 21626655*2^54+1
PY=/usr/bin/python3                              # Debian's, with MySQLdb (make_project, bin/start)
start_time=$(date +%s)

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "[$(( $(date +%s) - start_time ))s] $*"; }
[ -n "$app_bin" ] || fail "no BOINC build of zarn in $build (run make boinc-build)"
[ -x "$tree/sched/cgi" ] || fail "no built BOINC server in $tree (run make boinc-server)"
[ "$(id -u)" -eq 0 ] || fail "the BOINC server test starts MariaDB, Apache and BOINC's daemons and must run as root"
"$root/tools/boinc/server/install-server-deps.sh" || fail "the BOINC server's packages could not be installed"

t=$(mktemp -d /tmp/zarn-boinc.XXXXXX)
chmod 755 "$t"   # Apache's user reads the project's web and CGI folders
project=$t/project
pids=()
cleanup() {
  local rc=$?
  set +e
  for c in 1 2 3; do
    [ -f "$t/client$c/gui_rpc_auth.cfg" ] && boinccmd --host "127.0.0.1:${rpc_port[$c]:-0}" \
      --passwd "$(cat "$t/client$c/gui_rpc_auth.cfg")" --quit >/dev/null 2>&1
  done
  [ -x "$project/bin/stop" ] && (cd "$project" && USER=root $PY bin/stop >/dev/null 2>&1)
  [ -f "$t/apache/httpd.pid" ] && kill -TERM "$(cat "$t/apache/httpd.pid")" 2>/dev/null
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ "$rc" -ne 0 ]; then
    for f in "$t"/*.log "$t"/apache/*.log "$project"/log_*/*.log "$t"/client*/stdoutdae.txt; do
      [ -f "$f" ] && { echo "--- $f (end)"; tail -n 15 "$f"; }
    done
  fi
  if [ -n "${ZARN_BOINC_KEEP:-}" ]; then echo "kept $t"; else rm -rf "$t"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

free_ports() {
  python3 -c '
import socket, sys
s = [socket.socket() for _ in range(int(sys.argv[1]))]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])' "$1"
}
read -r db_port web_port rpc1 rpc2 rpc3 < <(free_ports 5)
declare -A rpc_port=([1]=$rpc1 [2]=$rpc2 [3]=$rpc3)
url=http://127.0.0.1:$web_port/zarntest/

# ---- MariaDB on 127.0.0.1, its own data folder; a project user with a password of this run
step "MariaDB"
mariadb-install-db --no-defaults --datadir="$t/db" --user=root --auth-root-authentication-method=socket \
  --skip-test-db >"$t/mariadb-install.log" 2>&1 || fail "MariaDB could not start: mariadb-install-db failed"
mariadbd --no-defaults --datadir="$t/db" --socket="$t/mysql.sock" --port="$db_port" --bind-address=127.0.0.1 \
  --user=root --pid-file="$t/mariadb.pid" --log-error="$t/mariadb.log" --skip-name-resolve &
pids+=($!)
for _ in $(seq 100); do [ -S "$t/mysql.sock" ] && break; sleep 0.1; done
[ -S "$t/mysql.sock" ] || fail "MariaDB could not start (see $t/mariadb.log)"
db_pass=$(python3 -c 'import secrets; print(secrets.token_hex(16))')
mariadb --no-defaults -S "$t/mysql.sock" -u root -e \
  "CREATE USER 'zarnadm'@'127.0.0.1' IDENTIFIED BY '$db_pass'; GRANT ALL ON zarntest.* TO 'zarnadm'@'127.0.0.1';" \
  || fail "MariaDB: the project's user could not be made"

# ---- the project
step "make_project"
host=$(hostname)
(cd "$tree" && USER=root $PY tools/make_project --no_query --srcdir "$tree" --project_root "$project" \
   --url_base "http://127.0.0.1:$web_port/" --project_host "$host" --db_host "127.0.0.1:$db_port" \
   --db_user zarnadm --db_passwd "$db_pass" --db_name zarntest zarntest "zarn test") \
  >"$t/make_project.log" 2>&1 || fail "make_project failed (see $t/make_project.log)"
cd "$project"
# The app, its version (the BOINC build of zarn alone: it needs the C library only), the
# templates and the scripts (copies: no source tree on a server)
$PY - "$project/project.xml" <<'PYX'
import sys
p = sys.argv[1]
s = open(p).read()
s = s.replace("</boinc>", "  <app>\n    <name>zarn</name>\n    <user_friendly_name>zarn</user_friendly_name>\n  </app>\n</boinc>")
open(p, "w").write(s)
PYX
php bin/xadd >"$t/xadd.log" 2>&1 || fail "xadd failed (see $t/xadd.log)"
mkdir -p "apps/zarn/$version/x86_64-pc-linux-gnu"
cp "$app_bin" "apps/zarn/$version/x86_64-pc-linux-gnu/"
php bin/update_versions --noconfirm >"$t/update_versions.log" 2>&1 || fail "update_versions failed (see $t/update_versions.log)"
grep -q "signature" "$t/update_versions.log" || grep -rq "<file_signature>" "download" 2>/dev/null || true
cp "$root/tools/boinc/templates/zarn_in.xml" "$root/tools/boinc/templates/zarn_out.xml" templates/
for f in boinc/zarn-validate boinc/zarn-boinc-assimilate boinc/zarn-boinc-submit boinc/zarnboinc.py zarn-split \
         zarn-coverage check_results_json.py zarnunits.py forms_table.py forms.json; do
  cp "$root/tools/$f" bin/
done
$PY - "$project/config.xml" <<'PYX'
import re
import sys
p = sys.argv[1]
s = open(p).read()
daemons = """    <daemons>
        <daemon><cmd>script_validator -d 3 --app zarn --init_script zarn-validate --compare_script zarn-validate --sleep_interval 1</cmd></daemon>
        <daemon><cmd>script_assimilator -d 3 --app zarn --script zarn-boinc-assimilate --sleep_interval 1</cmd></daemon>"""
s = s.replace("    <daemons>", daemons, 1)
# every daemon looks for work each second when it has none (BOINC's defaults: 5 s, the
# assimilator 10 s): a reissue waits for the transitioner, the feeder, the validator and the
# assimilator in turn
s, n = re.subn(r"<cmd>((feeder|transitioner)\b[^<]*?)\s*</cmd>", r"<cmd>\1 --sleep_interval 1</cmd>", s)
assert n == 2, "no feeder and transitioner in config.xml"
# a short wait between a client's requests; the two results of a work unit on two hosts
s = s.replace("<min_sendwork_interval>6</min_sendwork_interval>",
              "<min_sendwork_interval>1</min_sendwork_interval>\n        <one_result_per_host_per_wu>1</one_result_per_host_per_wu>"
              # a work unit below has a deadline of seconds: sent whatever the host's queue
              "\n        <ignore_delay_bound>1</ignore_delay_bound>")
open(p, "w").write(s)
PYX

# ---- Apache on 127.0.0.1:web_port (its own configuration, the project's own httpd.conf)
step "Apache"
mkdir -p "$t/apache"
chown www-data "$t/apache"
for d in upload "log_$host"; do chgrp -R www-data "$d"; chmod -R g+w "$d"; done
chmod -R g+rX,o+rX "$project"
chmod 640 config.xml && chgrp www-data config.xml
m=/usr/lib/apache2/modules
cat >"$t/apache/httpd.conf" <<CONF
ServerRoot /etc/apache2
ServerName 127.0.0.1
Listen 127.0.0.1:$web_port
PidFile $t/apache/httpd.pid
ErrorLog $t/apache/error.log
LogLevel warn
User www-data
Group www-data
LoadModule mpm_prefork_module $m/mod_mpm_prefork.so
LoadModule authz_core_module $m/mod_authz_core.so
LoadModule mime_module $m/mod_mime.so
LoadModule dir_module $m/mod_dir.so
LoadModule alias_module $m/mod_alias.so
LoadModule cgi_module $m/mod_cgi.so
LoadModule env_module $m/mod_env.so
LoadModule php_module $m/libphp8.2.so
TypesConfig /etc/mime.types
DirectoryIndex index.php index.html
Mutex file:$t/apache
DefaultRuntimeDir $t/apache
<FilesMatch "\.php$">
    SetHandler application/x-httpd-php
</FilesMatch>
<Directory />
    Require all denied
</Directory>
Include $project/zarntest.httpd.conf
CONF
apache2 -f "$t/apache/httpd.conf" -k start >"$t/apache/start.log" 2>&1 || fail "Apache could not start: $(cat "$t/apache/start.log")"
for _ in $(seq 50); do [ -f "$t/apache/httpd.pid" ] && break; sleep 0.1; done
[ -f "$t/apache/httpd.pid" ] || fail "Apache could not start (see $t/apache/error.log)"
curl -sf "${url}" -o "$t/master.html" || fail "Apache serves no master page at $url"
curl -sf "http://127.0.0.1:$web_port/zarntest_cgi/cgi" -o /dev/null || fail "the scheduler CGI does not answer"

# ---- the daemons
step "daemons"
USER=root $PY bin/start >"$t/start.log" 2>&1 || fail "bin/start failed (see $t/start.log)"
sleep 2
for d in feeder transitioner file_deleter script_validator script_assimilator; do
  pid=$(cat "pid_$host/$d.pid" 2>/dev/null || true)
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || fail "the daemon $d is not running (see log_$host/$d.log)"
done
sql() { mariadb --no-defaults -S "$t/mysql.sock" -u root -N -B zarntest -e "$1"; }
sql "SELECT xml_doc FROM app_version" | grep -q "<file_signature>" \
  || fail "the app version is not signed with the project's key"

# ---- two clients, each its own data folder and GUI RPC port on 127.0.0.1
step "clients"
declare -A client_pid
start_client() {
  local d=$t/client$1
  (cd "$d" && exec boinc --dir "$d" --allow_multiple_clients --gui_rpc_port "${rpc_port[$1]}" --no_gpus \
     --skip_cpu_benchmarks --redirectio) &
  pids+=($!)
  client_pid[$1]=$!
}
new_client() {
  local d=$t/client$1
  mkdir -p "$d"
  python3 -c 'import secrets; print(secrets.token_hex(8))' >"$d/gui_rpc_auth.cfg"
  cat >"$d/cc_config.xml" <<XML
<cc_config><options><allow_multiple_clients>1</allow_multiple_clients><ncpus>1</ncpus></options></cc_config>
XML
  # run whatever else the machine does (the default suspends at 25 % of other load)
  cat >"$d/global_prefs_override.xml" <<XML
<global_preferences><run_if_user_active>1</run_if_user_active><suspend_cpu_usage>0</suspend_cpu_usage>
<cpu_usage_limit>100</cpu_usage_limit><max_ncpus_pct>100</max_ncpus_pct><work_buf_min_days>0.01</work_buf_min_days>
<work_buf_additional_days>0</work_buf_additional_days></global_preferences>
XML
  start_client "$1"
}
for c in 1 2; do new_client "$c"; done
cc() {  # client, boinccmd arguments
  local c=$1; shift
  boinccmd --host "127.0.0.1:${rpc_port[$c]}" --passwd "$(cat "$t/client$c/gui_rpc_auth.cfg")" "$@"
}
for c in 1 2; do
  for _ in $(seq 50); do cc "$c" --get_cc_status >/dev/null 2>&1 && break; sleep 0.2; done
  cc "$c" --get_cc_status >/dev/null 2>&1 || fail "boinc-client $c does not answer on port ${rpc_port[$c]}"
done
cc 1 --create_account "$url" zarn@test.invalid "$(python3 -c 'import secrets; print(secrets.token_hex(8))')" zarn \
  >"$t/account.txt" 2>&1 || fail "no account: $(cat "$t/account.txt")"
key=$(sed -n 's/^account key: //p' "$t/account.txt")
[ -n "$key" ] || fail "the project made no account: $(cat "$t/account.txt")"

# ---- the batches: estimates from a speed measured here with the build itself
step "submit"
# (short progress lines: the client returns only the last 64 KB of a task's stderr.txt, and the
# checks below read its start-up lines)
printf 'WorkFile=worktodo.txt\nCheckpoints=1\nCheckpointDelay=1\nStopAfterFactor=0\nProgressFormat=%%p%%%%\n' >"$t/zarn.ini"
bin/zarn-boinc-submit -n 2 --ini "$t/zarn.ini" --batch mm31 --zarn "$app_bin" "$mm_line" >"$t/submit.log" 2>&1 \
  || fail "zarn-boinc-submit failed: $(tail -n 5 "$t/submit.log")"
bin/zarn-boinc-submit -n 2 --ini "$t/zarn.ini" --batch f54 --zarn "$app_bin" "$f_line" >>"$t/submit.log" 2>&1 \
  || fail "zarn-boinc-submit failed: $(tail -n 5 "$t/submit.log")"
[ "$(sql "SELECT COUNT(*) FROM workunit")" -eq 4 ] || fail "create_work made no 4 work units"
# a dry run leaves nothing behind
find "$project" | sort >"$t/before.txt"
bin/zarn-boinc-submit -n 2 --ini "$t/zarn.ini" --batch dry --zarn "$app_bin" --dry-run "$mm_line" >"$t/dry.log" 2>&1 \
  || fail "zarn-boinc-submit --dry-run failed: $(tail -n 5 "$t/dry.log")"
find "$project" | sort | diff "$t/before.txt" - || fail "zarn-boinc-submit --dry-run left the files above"
[ "$(sql "SELECT COUNT(*) FROM workunit")" -eq 4 ] || fail "zarn-boinc-submit --dry-run made work units"
# a work unit whose work file zarn refuses (bounds swapped), made by hand with BOINC's tools
# into a batch of its own (zarn-split's unit folder and manifest): it fails on both clients
python3 bin/zarn-split -n 1 --ini "$t/zarn.ini" -o zarn/bad "MMFactor=31,56474000000,56474100000" >/dev/null
printf 'MMFactor=31,72,71\n' >zarn/bad/bad_unit-001_worktodo.txt
cp "$t/zarn.ini" zarn/bad/bad_zarn.ini
$PY - zarn/bad/units.json "$project" <<'PYX'
import json, sys
m = json.load(open(sys.argv[1]))
m["units"][0]["wu_name"], m["units"][0]["rsc_fpops_est"] = "bad_unit-001", 1e9
m["rerun"] = "cd %s && bin/zarn-boinc-submit --batch bad --resubmit {unit}" % sys.argv[2]
json.dump(m, open(sys.argv[1], "w"), indent=1)
PYX
# (the template's bounds win over create_work's: given up after two error results)
sed 's|<max_error_results>[0-9]*<|<max_error_results>1<|' templates/zarn_in.xml >templates/zarn_bad_in.xml
for f in bad_unit-001_worktodo.txt bad_zarn.ini; do bin/stage_file_native --copy "zarn/bad/$f" >/dev/null; done
bin/create_work --appname zarn --wu_name bad_unit-001 --wu_template templates/zarn_bad_in.xml \
  --result_template templates/zarn_out.xml --min_quorum 2 --target_nresults 2 --max_error_results 1 \
  --rsc_fpops_est 1e9 --rsc_fpops_bound 1e11 bad_unit-001_worktodo.txt bad_zarn.ini >/dev/null \
  || fail "create_work refused the work unit of the refused work file"

step "attach"
for c in 1 2; do cc "$c" --project_attach "$url" "$key" || fail "client $c could not attach"; done

# ---- wait for every work unit to be assimilated
step "run"
deadline=$(( $(date +%s) + ${ZARN_BOINC_WAIT:-600} ))
while :; do
  left=$(sql "SELECT COUNT(*) FROM workunit WHERE assimilate_state <> 2")
  [ "$left" -eq 0 ] && break
  [ "$(date +%s)" -lt "$deadline" ] || fail "$left work unit(s) not assimilated in time: $(sql "SELECT name, canonical_resultid, error_mask FROM workunit" | tr '\n' ';')"
  for c in 1 2; do cc "$c" --project "$url" update >/dev/null 2>&1 || true; done
  sleep 5
done
step "all assimilated"
hosts=$(sql "SELECT COUNT(DISTINCT hostid) FROM result WHERE server_state = 5 AND hostid > 0")
[ "$hosts" -eq 2 ] || fail "the results came from $hosts host(s), not 2"
# the refused work unit: BOINC gave it up, the assimilator recorded it, coverage says not searched
grep -q "BOINC gave up work unit bad_unit-001 (id [0-9]*): too many error results" zarn/bad/unit-001/FAILED \
  || fail "no FAILED record of bad_unit-001: $(cat zarn/bad/unit-001/FAILED 2>&1)"
sql "SELECT stderr_out FROM result WHERE name LIKE 'bad_unit-001_%'" | grep -q "ERROR: zarn ended with status" \
  || fail "the clients' results of bad_unit-001 hold no error of zarn's"
if bin/zarn-coverage zarn/bad/units.json >"$t/coverage-bad.txt" 2>&1; then
  fail "coverage of the failed unit: $(cat "$t/coverage-bad.txt")"
fi
grep -q "MISSING: 68-bit factors, k 56474000000 to 56474100000" "$t/coverage-bad.txt" \
  && grep -Eq "^FAILED (.*/)?zarn/bad/unit-001: BOINC gave up work unit bad_unit-001 .* -- rerun: cd .* --resubmit unit-001$" \
       "$t/coverage-bad.txt" \
  || fail "coverage of the failed unit: $(cat "$t/coverage-bad.txt")"
for b in mm31 f54; do
  bin/zarn-coverage "zarn/$b/units.json" >"$t/coverage-$b.txt" 2>&1 || fail "coverage of $b: $(cat "$t/coverage-$b.txt")"
  grep -q "verdict: complete" "$t/coverage-$b.txt" || fail "coverage of $b: $(cat "$t/coverage-$b.txt")"
done
grep -q "factor: 242557615644693265201 .*reported 1 time" "$t/coverage-mm31.txt" || fail "MM31's factor: $(cat "$t/coverage-mm31.txt")"
grep -q "factor: 389591181597081096683521 .*reported 1 time" "$t/coverage-f54.txt" || fail "F52's factor: $(cat "$t/coverage-f54.txt")"
# ---- a client quit in the middle of a work unit and started again: zarn resumes from its
# checkpoint, and the result still agrees with the other host's
step "quit and restart"
bin/zarn-boinc-submit -n 1 --ini "$t/zarn.ini" --batch long "MMFactor=31,50000000000,64000000000" \
  >>"$t/submit.log" 2>&1 || fail "zarn-boinc-submit failed: $(tail -n 5 "$t/submit.log")"
quit=""
deadline=$(( $(date +%s) + 300 ))
while [ -z "$quit" ]; do
  [ "$(date +%s)" -lt "$deadline" ] || fail "no client ran long_unit-001 past a checkpoint"
  for c in 1 2; do cc "$c" --project "$url" update >/dev/null 2>&1 || true; done
  for c in 1 2; do
    # its fraction done and the CPU time of its last checkpoint (0 before the first one: a
    # quit then would restart the unit from its start, with nothing to resume)
    progress=$(cc "$c" --get_tasks 2>/dev/null | awk '/^ *name: long_unit-001/ {n = 1} n && /fraction done:/ {f = $3}
      n && /CPU time at last checkpoint:/ {k = $6} n && f != "" && k != "" {print f, k; exit}')
    if [ -n "$progress" ] && awk -v p="$progress" 'BEGIN {split(p, v, " "); exit !(v[1] > 0.2 && v[1] < 0.8 && v[2] > 0)}'; then
      quit=$c; break
    fi
  done
  sleep 1
done
cc "$quit" --quit >/dev/null
wait "${client_pid[$quit]}" 2>/dev/null || true
start_client "$quit"
for _ in $(seq 50); do cc "$quit" --get_cc_status >/dev/null 2>&1 && break; sleep 0.2; done
deadline=$(( $(date +%s) + ${ZARN_BOINC_WAIT:-600} ))
until [ "$(sql "SELECT assimilate_state FROM workunit WHERE name = 'long_unit-001'")" = 2 ]; do
  [ "$(date +%s)" -lt "$deadline" ] || fail "long_unit-001 not assimilated in time"
  for c in 1 2; do cc "$c" --project "$url" update >/dev/null 2>&1 || true; done
  sleep 3
done
resumed=$(sql "SELECT COUNT(*) FROM result WHERE name LIKE 'long_unit-001_%' AND validate_state = 1
               AND stderr_out LIKE '%asked zarn to quit%' AND stderr_out LIKE '%found a valid checkpoint file!%'")
[ "$resumed" -eq 1 ] || fail "no valid result of long_unit-001 resumed from its checkpoint after the client's quit"
bin/zarn-coverage zarn/long/units.json >"$t/coverage-long.txt" 2>&1 && grep -q "verdict: complete" "$t/coverage-long.txt" \
  && grep -q "factor: 242557615644693265201 .*reported 1 time" "$t/coverage-long.txt" \
  || fail "coverage of long: $(cat "$t/coverage-long.txt")"
# zarn took the work unit's memory bound (zarn-boinc-submit's default, 2 GB) from the client
[ "$(sql "SELECT COUNT(*) FROM result WHERE validate_state = 1 AND stderr_out NOT LIKE
          '%the BOINC work unit may use 2000 MB of memory (rsc_memory_bound)%'")" -eq 0 ] \
  || fail "a result whose zarn did not take the work unit's memory bound"
# ---- three work units that go wrong on one host, under the real daemons; a third client
# joins once the first two hold all their results, so that it gets only the reissues:
#   again_unit-001 (MM31's factor): client 2's results.txt edited before its upload (the
#     factor line gone, the summary "no factor", the same length), so that it passes the check
#     and disagrees with client 1's: neither is valid until the third host's result agrees
#     with client 1's; client 2's is then invalid
#   again_unit-002: aborted on client 1 (boinccmd --task ... abort), reissued
#   late_unit-001: a deadline (delay_bound) of 30 s; client 1 holds its task suspended and
#     quits, so it never reports; past the deadline the unit is reissued
step "a disagreeing result, an aborted task, a missed deadline"
bin/zarn-boinc-submit -n 2 --ini "$t/zarn.ini" --batch again "MMFactor=31,54000000000,60000000000" \
  >>"$t/submit.log" 2>&1 || fail "zarn-boinc-submit failed: $(tail -n 5 "$t/submit.log")"
# (a work unit's deadline is its input template's: the project's, shortened for this batch)
cp templates/zarn_in.xml "$t/zarn_in.xml"
sed -i 's|<delay_bound>[0-9]*<|<delay_bound>30<|' templates/zarn_in.xml
bin/zarn-boinc-submit -n 1 --ini "$t/zarn.ini" --batch late "MMFactor=31,60000000000,63000000000" \
  >>"$t/submit.log" 2>&1 || fail "zarn-boinc-submit failed: $(tail -n 5 "$t/submit.log")"
cp "$t/zarn_in.xml" templates/zarn_in.xml
[ "$(sql "SELECT delay_bound FROM workunit WHERE name = 'late_unit-001'")" = 30 ] || fail "late_unit-001 has no deadline of 30 s"
task() {  # client, work unit, field: the field of the client's task of that unit (boinccmd --get_tasks)
  { cc "$1" --get_tasks 2>/dev/null || true; } | awk -v wu="$2" -v f="$3" '
    { line = $0; sub(/^ +/, "", line) }
    /^[0-9]+\) -/ { n = 0 }
    index(line, "name: ") == 1 { name = substr(line, 7) }
    index(line, "WU name: ") == 1 { n = (substr(line, 10) == wu); if (n && f == "name") { print name; exit } }
    n && index(line, f ": ") == 1 { print substr(line, length(f) + 3); exit }'
}
units="'again_unit-001', 'again_unit-002', 'late_unit-001'"
clients="1 2" aborted="" held="" offline="" third="" stopped=""
deadline=$(( $(date +%s) + 300 ))
until [ "$(sql "SELECT COUNT(*) FROM workunit WHERE name IN ($units) AND assimilate_state = 2")" -eq 3 ]; do
  [ "$(date +%s)" -lt "$deadline" ] || fail "not assimilated in time: $(sql "SELECT w.name, r.hostid, r.server_state,
    r.outcome, r.validate_state FROM result r JOIN workunit w ON w.id = r.workunitid WHERE w.name IN ($units)" | tr '\n' ';')"
  for c in $clients; do cc "$c" --project "$url" update >/dev/null 2>&1 || true; done
  if [ -z "$aborted" ] && aborted=$(task 1 again_unit-002 name) && [ -n "$aborted" ]; then
    cc 1 --task "$url" "$aborted" abort || fail "client 1 could not abort $aborted"
  fi
  if [ -z "$held" ] && held=$(task 1 late_unit-001 name) && [ -n "$held" ]; then
    cc 1 --task "$url" "$held" suspend || fail "client 1 could not suspend $held"
  fi
  # client 2 offline once it holds again_unit-001's input, online again after the edit
  state=$(task 2 again_unit-001 state)
  if [ -z "$offline" ] && [ "$state" = downloaded ]; then
    cc 2 --set_network_mode never
    offline=1
  elif [ "$offline" = 1 ] && [ "$state" = uploading ]; then
    out=$(ls "$t/client2/projects/"*/"$(task 2 again_unit-001 name)"_* | head -n 1)
    grep -q "has a factor: 242557615644693265201" "$out" || fail "client 2's result of again_unit-001 lacks MM31's factor"
    $PY - "$out" <<'PYX'
import sys
p = sys.argv[1]
b = open(p).read()
s = "".join(l.replace("found 1 factor for", "no factor for") for l in b.splitlines(True) if " has a factor: " not in l)
open(p, "w").write(s + " " * (len(b) - len(s) - 1) + "\n")
PYX
    cc 2 --set_network_mode always
    offline=edited
  fi
  if [ -z "$third" ] && [ "$(sql "SELECT COUNT(*) FROM result r JOIN workunit w ON w.id = r.workunitid
                                  WHERE w.name IN ($units) AND r.hostid > 0")" -ge 6 ]; then
    new_client 3
    for _ in $(seq 50); do cc 3 --get_cc_status >/dev/null 2>&1 && break; sleep 0.2; done
    cc 3 --project_attach "$url" "$key" || fail "client 3 could not attach"
    clients="1 2 3" third=1
  fi
  # client 1 stopped once all it holds is the suspended task of late_unit-001
  if [ -n "$third" ] && [ -z "$stopped" ] && [ -n "$held" ] \
     && [ "$(cc 1 --get_tasks | sed -n 's/^ *WU name: //p' | tr '\n' ' ')" = "late_unit-001 " ]; then
    cc 1 --quit >/dev/null
    wait "${client_pid[1]}" 2>/dev/null || true
    clients="2 3" stopped=1
  fi
  sleep 1
done
[ "$offline" = edited ] || fail "client 2's result of again_unit-001 was uploaded before it could be edited"
declare -A host
for c in 1 2 3; do host[$c]=$(sed -n 's|^ *<hostid>\([0-9]*\)</hostid>.*|\1|p' "$t/client$c/client_state.xml" | head -n 1); done
outcomes() {  # work unit: host:outcome:validate_state of its results, sorted
  sql "SELECT CONCAT(r.hostid, ':', r.outcome, ':', r.validate_state) FROM result r JOIN workunit w
       ON w.id = r.workunitid WHERE w.name = '$1'" | sort | tr '\n' ' '
}
# (outcome 1 success, 3 client error, 4 no reply; validate_state 0 not checked, 1 valid, 2 invalid:
# BOINC marks the aborted result invalid once the unit has its canonical result). The late task
# ends as no reply, or, where client 1 saw its deadline pass before it quit, as the client's own
# abort of it: reissued either way.
for want in "again_unit-001 ${host[1]}:1:1 ${host[2]}:1:2 ${host[3]}:1:1 " \
            "again_unit-002 ${host[1]}:3:2 ${host[2]}:1:1 ${host[3]}:1:1 " \
            "late_unit-001 ${host[1]}:4:0 ${host[2]}:1:1 ${host[3]}:1:1 |${host[1]}:3:2 ${host[2]}:1:1 ${host[3]}:1:1 "; do
  wu=${want%% *}
  got=$(outcomes "$wu") ok=
  IFS='|' read -r -a alternatives <<<"${want#* }"
  for a in "${alternatives[@]}"; do
    [ "$got" = "$(printf '%s\n' $a | sort | tr '\n' ' ')" ] && ok=1
  done
  [ -n "$ok" ] || fail "$wu's results (host:outcome:validate_state): $got, not ${want#* }"
done
[ "$(sql "SELECT r.exit_status FROM result r JOIN workunit w ON w.id = r.workunitid
          WHERE w.name = 'again_unit-002' AND r.hostid = ${host[1]}")" = 203 ] \
  || fail "client 1's result of again_unit-002 is not one aborted by its user (exit status 203)"
for b in again late; do
  bin/zarn-coverage "zarn/$b/units.json" >"$t/coverage-$b.txt" 2>&1 && grep -q "verdict: complete" "$t/coverage-$b.txt" \
    || fail "coverage of $b: $(cat "$t/coverage-$b.txt")"
done
grep -q "factor: 242557615644693265201 .*reported 1 time" "$t/coverage-again.txt" || fail "MM31's factor: $(cat "$t/coverage-again.txt")"
# BOINC's file deleter took the first batch's work files, not the zarn.ini its units share
# (<no_delete/>: a reissue may come after another unit of its batch is assimilated)
[ -z "$(find download -name 'mm31_unit-00[12]_worktodo.txt')" ] && [ -n "$(find download -name mm31_zarn.ini)" ] \
  || fail "download/ after the mm31 batch: $(find download -name 'mm31_*' | tr '\n' ' ')"
# the failed unit's rerun command, as coverage printed it, makes it a new work unit
rerun=$(sed -nE 's/^FAILED (.*\/)?zarn\/bad\/unit-001: .* -- rerun: //p' "$t/coverage-bad.txt")
bash -c "$rerun" >"$t/resubmit.log" 2>&1 || fail "the rerun command failed: $rerun: $(cat "$t/resubmit.log")"
[ "$(sql "SELECT COUNT(*) FROM workunit WHERE name = 'bad_unit-001__2'")" -eq 1 ] && [ -f zarn/bad/unit-001/FAILED.1 ] \
  && [ ! -f zarn/bad/unit-001/FAILED ] || fail "the rerun command made no work unit bad_unit-001__2"
step "ok: 4 work units validated and assimilated, coverage complete; the refused one failed and was recorded; a quit client resumed from its checkpoint; an edited result, an aborted task and a missed deadline reissued to a third host; the failed unit resubmitted"
