#!/bin/bash
# One zarn work unit per task of a Slurm job array, each in its own unit folder.
#
#   sbatch --array=1-8 tools/slurm/zarn-array.sbatch UNITS              (host build)
#   sbatch --array=1-8 --gres=gpu:1 tools/slurm/zarn-array.sbatch UNITS (CUDA build)
#
# UNITS is the folder zarn-split wrote (default: the folder sbatch was called in); task N runs
# in UNITS/unit-NNN. The zarn binary is $ZARN (default: zarn on the PATH); arguments after
# UNITS are passed to it.
#
# Stops and restarts: when Slurm ends the task (scancel, scontrol requeue, preemption, the time
# limit) it sends SIGTERM to zarn, which finishes the running class, writes its checkpoint and
# ends; a requeued task starts again in the same folder and resumes from that checkpoint. Ahead
# of the time limit Slurm sends SIGUSR1 to this script alone (--signal below); the script then
# stops zarn the same way and, while the unit's work file still holds work, requeues the task.
# (SIGTERM there would reach zarn twice when Slurm itself ends the task, once from Slurm and
# once passed on by this script, and a second stop signal ends zarn at once, without the
# checkpoint of the running class.) When the time limit itself ends a task whose unit is not
# done, the script requeues it too; after scancel it does not (the task was meant to end).
#
# Exit status: 0 only when the unit is done (its work file holds no assignment line), so that a
# dependency afterok cannot start on work that is left; zarn's own status when zarn failed;
# 75 when zarn stopped before the end of the unit (the task was requeued, cancelled or timed
# out). A unit that ended non-zero resumes from its checkpoint when it runs again.
#SBATCH --job-name=zarn
#SBATCH --requeue
#SBATCH --signal=B:USR1@300
#SBATCH --open-mode=append
#SBATCH --output=zarn-%A_%a.out
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1

set -u
units=${1:-${SLURM_SUBMIT_DIR:-.}}
[ $# -gt 0 ] && shift   # what follows goes to zarn (e.g. -v 2)
task=${SLURM_ARRAY_TASK_ID:?"this script runs as a task of a job array (sbatch --array=...)"}
dir=$(printf '%s/unit-%03d' "$units" "$task")
zarn=${ZARN:-zarn}
cd "$dir" || { echo "zarn-array: no unit folder $dir" >&2; exit 2; }

# The host build runs one worker per processor of the task; the CUDA build the GPU Slurm gave
# the task, which CUDA_VISIBLE_DEVICES makes its device 0.
export ZARN_HOST_THREADS=${SLURM_CPUS_PER_TASK:-$(nproc)}
args=()
if [ -n "${CUDA_VISIBLE_DEVICES:-}" ]; then args+=(-d 0); fi

echo "zarn-array: task $task (job ${SLURM_JOB_ID:-?}, restart ${SLURM_RESTART_COUNT:-0}) in $dir on $(hostname)"
stopped=0
terminated=0
pid=
trap 'stopped=1; [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null' USR1
trap 'terminated=1' TERM   # Slurm sends SIGTERM to zarn itself; this script only waits for it
"$zarn" "${args[@]}" "$@" &
pid=$!
[ "$stopped" -eq 1 ] && kill -TERM "$pid"   # the signal came before zarn started
while :; do
  wait "$pid"
  rc=$?
  kill -0 "$pid" 2>/dev/null || break
done
echo "zarn-array: zarn ended with status $rc"

# Work left: any line of the work file that is neither empty nor a comment.
work_file=$(sed -n 's/^WorkFile=\(.\{1,49\}\)$/\1/p' zarn.ini 2>/dev/null | head -n 1)
if ! grep -qvE '^[[:space:]]*(//|\\\\|$)' "${work_file:-worktodo.txt}" 2>/dev/null; then
  exit "$rc"   # done (or, with a status other than 0, zarn's own error)
fi
# Requeued ahead of the limit, or after the limit itself ended the task (not after scancel,
# nor when Slurm requeues the task by itself).
reason=
if [ "$terminated" -eq 1 ]; then
  reason=$(scontrol show job "${SLURM_JOB_ID:-0}" 2>/dev/null | sed -n 's/.* Reason=\([^ ]*\).*/\1/p' | head -n 1)
fi
if [ "$stopped" -eq 1 ] || [ "$reason" = TimeLimit ]; then
  echo "zarn-array: work left in $dir, requeueing the task"
  scontrol requeue "${SLURM_JOB_ID}" || echo "zarn-array: Slurm refused to requeue the task" >&2
fi
[ "$rc" -ne 0 ] || rc=75
echo "zarn-array: the unit in $dir is not done, ending with status $rc"
exit "$rc"
