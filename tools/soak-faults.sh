#!/usr/bin/env bash
# The soak run of the fault tests, outside the suite: the queue of tests/e2e/faults_test.cc
# killed after random delays until 50 runs have been killed (about a minute; where the kills
# land depends on the machine's speed and load). Run after `make build`; BUILD names the build
# folder (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
exec "${BUILD:-build}/zarn_e2e_tests" --gtest_also_run_disabled_tests \
  --gtest_filter='Faults.DISABLED_RandomKillsLoseNoWork' "$@"
