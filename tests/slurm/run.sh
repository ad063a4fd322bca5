#!/usr/bin/env bash
# Runs a job array of zarn work units on a one-node Slurm cluster started here (munge, slurmctld
# and slurmd from Debian's packages, as root, on loopback, everything in a temporary folder),
# requeues one task while it runs, sends another the signal ahead of its time limit and cancels
# a third (scancel: a hard end, no requeue). The cancelled task must end with a status other
# than 0, and zarn-coverage must list its unit as unfinished with its rerun command and its
# range as missing; the missing range is then added to the manifest as a new unit
# (zarn-coverage --add-missing-units), run as a task of its own, and zarn-coverage must find
# the assignment searched completely, MM31's factor once and nothing false, and the requeued
# tasks resumed from their checkpoints. Stops every daemon it started. Fails, saying why, when
# Slurm cannot be started.
#   tests/slurm/run.sh [BUILD_DIR]      (default build/; needs BUILD_DIR/zarn)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
zarn=$build/zarn
units_n=4
line="MMFactor=31,52000000000,60000000000"   # k = 56474845800 is in unit 3 of 4
requeued=3                                # requeued by hand
signalled=1                               # stopped ahead of its time limit
cancelled=2                               # scancel: ends with work left

fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x "$zarn" ] || fail "no zarn binary at $zarn (run make build first)"
[ "$(id -u)" -eq 0 ] || fail "the Slurm test starts munge and Slurm daemons and must run as root"
"$root/tools/slurm/install-slurm.sh" || fail "slurm-wlm and munge could not be installed"

t=$(mktemp -d /tmp/zarn-slurm.XXXXXX)
pids=()
cleanup() {
  local rc=$?
  if [ -n "${SLURM_CONF:-}" ] && [ -n "${job:-}" ]; then scancel "$job" 2>/dev/null || true; fi
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do   # slurmd, slurmctld, then munged
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$rc" -ne 0 ]; then
    for f in "$t"/*.log "$t"/work/units/task-*.out; do
      [ -f "$f" ] && { echo "--- $f (end)"; tail -n 12 "$f"; }
    done
  fi
  if [ -n "${ZARN_SLURM_KEEP:-}" ]; then echo "kept $t"; else rm -rf "$t"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# munge, with its own key and socket
dd if=/dev/urandom of="$t/munge.key" bs=1024 count=1 status=none
chmod 400 "$t/munge.key"
mkdir -m 700 "$t/munge"
munged -F --force --key-file="$t/munge.key" --socket="$t/munge/munge.sock" \
  --pid-file="$t/munge/munged.pid" --log-file="$t/munged.log" --seed-file="$t/munge/seed" &
pids+=($!)
for _ in $(seq 50); do [ -S "$t/munge/munge.sock" ] && break; sleep 0.1; done
[ -S "$t/munge/munge.sock" ] || fail "Slurm could not start: munged did not come up"

read -r port_ctld port_d < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
cpus=2
mkdir -p "$t/state" "$t/spool"
cat > "$t/slurm.conf" <<CONF
ClusterName=zarntest
SlurmctldHost=localhost(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$port_ctld
SlurmdPort=$port_d
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$t/munge/munge.sock,cred_expire=10
StateSaveLocation=$t/state
SlurmdSpoolDir=$t/spool
SlurmctldPidFile=$t/slurmctld.pid
SlurmdPidFile=$t/slurmd.pid
SlurmctldLogFile=$t/slurmctld.log
SlurmdLogFile=$t/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
SwitchType=switch/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/backfill
SlurmdParameters=config_overrides
ReturnToService=2
KillWait=30
MinJobAge=600
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$t/slurm.conf
slurmctld -D -f "$SLURM_CONF" > "$t/slurmctld.out.log" 2>&1 &
pids+=($!)
slurmd -D -N localhost -f "$SLURM_CONF" > "$t/slurmd.out.log" 2>&1 &
pids+=($!)
up=0
for _ in $(seq 60); do
  if sinfo -h -N -o '%t' 2>/dev/null | grep -qx 'idle'; then up=1; break; fi
  sleep 1
done
[ "$up" -eq 1 ] || fail "Slurm could not start: the node did not become idle within 60 s ($(sinfo -h -N -o '%t %E' 2>&1 | head -n 1))"
echo "slurm: one node up ($(sinfo -h -N -o '%N %c CPUs %t'))"

# the units
work=$t/work
mkdir -p "$work"
cat > "$work/zarn.ini" <<INI
GPUSieveSize=4
GPUSievePrimes=10000
Checkpoints=1
CheckpointDelay=0
StopAfterFactor=1
INI
rerun="sbatch --array={index} zarn-array.sbatch $work/units"
"$root/tools/zarn-split" -n "$units_n" --ini "$work/zarn.ini" -o "$work/units" --rerun "$rerun" "$line"

start=$(date +%s)
# Every run of this array holds at its 330th class done (about a third of the stage, its
# checkpoint written) until the file "paused" in its unit folder is removed: the stops below act
# on a task held there, so a task that would run through in a second cannot slip past them.
# A releaser lets every other held run go on at once (the other units, the resumed runs).
job=$(cd "$work/units" && ZARN=$zarn ZARN_PAUSE_SEAM=class:330 ZARN_PAUSE_FILE=paused \
  sbatch --parsable --array=1-$units_n \
  --output="$work/units/task-%a.out" "$root/tools/slurm/zarn-array.sbatch" "$work/units")
job=${job%%;*}
echo "slurm: submitted job array $job"

# Task $signalled gets the signal Slurm sends ahead of the time limit (the script stops zarn and
# requeues the task itself); task $requeued is requeued by hand; task $cancelled is cancelled.
# Each once it is held at a third of its classes (tasks start in no fixed order); the stop
# writes its checkpoint. (A task a moment after its start may still be configuring, and a
# signal then is refused, and repeated by scancel: hence a third of the classes first.)
has_checkpoint() {
  local unit
  unit=$work/units/unit-$(printf %03d "$1")
  [ -f "$unit/paused" ] &&
    [ "$(squeue -h -j "${job}_$1" -o %T 2>/dev/null)" = RUNNING ]
}
release_others() {
  local f n
  while :; do
    for f in "$work"/units/unit-*/paused; do
      [ -e "$f" ] || continue
      n=$(basename "$(dirname "$f")"); n=$((10#${n#unit-}))
      if [ "$n" != "$signalled" ] && [ "$n" != "$requeued" ] && [ "$n" != "$cancelled" ] ||
         [ -e "$t/stopped-$n" ]; then
        rm -f "$f"
      fi
    done
    sleep 0.1
  done
}
release_others &
pids+=($!)
todo=("$signalled" "$requeued" "$cancelled")
for _ in $(seq 1200); do
  left=()
  for a in "${todo[@]}"; do
    if has_checkpoint "$a"; then
      echo "slurm: stopping task $a, held after its 330th class"
      if [ "$a" = "$signalled" ]; then
        # Slurm 22.05 delivers this signal but answers "Job can not be altered now", and
        # scancel would repeat it every 5 s, into the task's next run: it gets 3 s.
        timeout 3 scancel --batch --signal=USR1 "${job}_$a" &
        pids+=($!)
      elif [ "$a" = "$cancelled" ]; then
        scancel "${job}_$a"
      else
        scontrol requeue "${job}_$a"
      fi
      touch "$t/stopped-$a"
      rm -f "$work/units/unit-$(printf %03d "$a")/paused"
    else
      left+=("$a")
    fi
  done
  todo=("${left[@]}")
  [ ${#todo[@]} -eq 0 ] && break
  [ -n "$(squeue -h -j "$job" -o %i 2>/dev/null)" ] || break
  sleep 0.1
done
[ ${#todo[@]} -eq 0 ] || fail "task(s) ${todo[*]} ended before they could be stopped while running"

wait_job() {
  for _ in $(seq 600); do
    [ -z "$(squeue -h -j "$1" -o %i 2>/dev/null)" ] && break
    sleep 1
  done
  [ -z "$(squeue -h -j "$1" -o %i)" ] || fail "the job array $1 did not end within 10 minutes"
}
wait_job "$job"
echo "slurm: job array done in $(( $(date +%s) - start )) s"

# The stopped tasks: two runs in each output, the second resumed from the checkpoint.
for a in "$signalled" "$requeued"; do
  out=$work/units/task-$a.out
  [ "$(grep -c 'zarn-array: task' "$out")" -eq 2 ] || fail "task $a did not run twice: $(grep 'zarn-array' "$out")"
  grep -q 'found a valid checkpoint file!' "$out" || fail "task $a did not resume from its checkpoint"
  last=$(sed -n 's/^ *last finished class was: \([0-9]*\)$/\1/p' "$out" | tail -n 1)
  [ -n "$last" ] && [ "$last" -gt 0 ] || fail "task $a resumed at no class"
  echo "slurm: task $a ran twice, the second run resumed after class $last"
done
grep -q 'zarn-array: work left in .*, requeueing the task' "$work/units/task-$signalled.out" ||
  fail "task $signalled did not requeue itself"
for a in $(seq "$units_n"); do
  grep -q 'zarn-array: zarn ended with status 0' "$work/units/task-$a.out" || fail "task $a: zarn did not end with status 0"
done

coverage() {
  set +e
  report=$("$root/tools/zarn-coverage" -o "$work/units/merged-results.txt" "$work/units/units.json")
  rc=$?
  set -e
  echo "$report"
}

# The cancelled task: zarn stopped after its class, the script ended with status 75, and its
# unit is unfinished: listed with its rerun command, its range missing.
cancelled_unit=unit-$(printf %03d "$cancelled")
out=$work/units/task-$cancelled.out
grep -q "zarn-array: the unit in .*/$cancelled_unit is not done, ending with status 75" "$out" ||
  fail "the cancelled task did not end with status 75: $(grep zarn-array "$out" | tr '\n' ' ')"
! grep -q 'requeueing' "$out" || fail "the cancelled task requeued itself"
exit_code=$(scontrol show job "${job}_$cancelled" 2>/dev/null | sed -n 's/.* ExitCode=\([0-9:]*\).*/\1/p')
echo "slurm: the cancelled task ended with ExitCode=$exit_code"
[ -n "$exit_code" ] && [ "$exit_code" != "0:0" ] || fail "Slurm recorded the cancelled task as a success ($exit_code)"
coverage
[ "$rc" -eq 1 ] || fail "zarn-coverage ended with status $rc on an unfinished unit"
echo "$report" | grep -q '^verdict: INCOMPLETE' || fail "coverage complete with a unit unfinished"
echo "$report" | grep -qx "UNFINISHED [^ ]*$cancelled_unit: .* -- rerun: ${rerun/\{index\}/$cancelled}" ||
  fail "the cancelled unit is not listed as unfinished with its rerun command"
k_lo=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["units"][int(sys.argv[2]) - 1]["ranges"][0]["k_lo"])' \
  "$work/units/units.json" "$cancelled")
echo "$report" | grep -q "^MISSING: 68-bit factors, k $k_lo to " || fail "the cancelled unit's range is not missing"

# The missing range as a new unit of the same manifest, run as one more task.
# (its status is the verdict's before the units were added: 1)
set +e
added=$("$root/tools/zarn-coverage" --add-missing-units "$work/units/units.json")
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "zarn-coverage --add-missing-units ended with status $rc"
echo "$added" | grep '^added '
total=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["units"]))' "$work/units/units.json")
[ "$total" -gt "$units_n" ] || fail "no unit added to the manifest"
echo "slurm: units $((units_n + 1)) to $total added for the missing range"
job2=$(cd "$work/units" && ZARN=$zarn sbatch --parsable --array=$((units_n + 1))-$total \
  --output="$work/units/task-%a.out" "$root/tools/slurm/zarn-array.sbatch" "$work/units")
job2=${job2%%;*}
wait_job "$job2"
for a in $(seq $((units_n + 1)) "$total"); do
  grep -q 'zarn-array: zarn ended with status 0' "$work/units/task-$a.out" || fail "added task $a: zarn did not end with status 0"
  ! grep -q 'is not done' "$work/units/task-$a.out" || fail "added task $a did not finish its unit"
done

# Coverage: complete, MM31's factor once, nothing false.
coverage
[ "$rc" -eq 0 ] || fail "zarn-coverage ended with status $rc"
echo "$report" | grep -q '^verdict: complete' || fail "coverage not complete"
echo "$report" | grep -q '^factor: 242557615644693265201 (k = 56474845800, 68-bit), verified, reported 1 time' ||
  fail "MM31's factor not reported exactly once"
! echo "$report" | grep -q 'FALSE FACTOR' || fail "a false factor"
[ "$(grep -c 'has a factor' "$work/units/merged-results.txt")" -eq 1 ] || fail "the merged results do not hold one factor line"
echo "slurm test passed"
