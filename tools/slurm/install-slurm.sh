#!/usr/bin/env bash
# Installs what the one-node Slurm test needs: Debian's slurm-wlm (slurmctld, slurmd and the
# client commands) and munge. Run as root; it waits for the apt lock when another install
# holds it.
set -euo pipefail
need=()
for cmd in slurmctld slurmd sbatch munged; do
  command -v "$cmd" >/dev/null 2>&1 || need=(slurm-wlm munge)
done
[ ${#need[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "install-slurm.sh: run as root to install ${need[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  if apt-get install -y --no-install-recommends "${need[@]}"; then exit 0; fi
  echo "install-slurm.sh: apt-get failed (attempt $attempt), retrying in 15 s" >&2
  sleep 15
  [ "$attempt" -eq 3 ] && apt-get update || true
done
exit 1
