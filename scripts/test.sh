#!/usr/bin/env bash
# Builds everything (build type Check, in build-check/) and runs the whole
# test suite against a throwaway PostgreSQL cluster that lives only as long
# as this script. Ends with what the build and the tests cost.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=build-check

# Sets cpu to the CPU seconds (user + system) of this shell's finished
# children so far; `times` must run in this shell, not in a subshell.
children_cpu() {
  local f
  f=$(mktemp)
  times >"$f"
  cpu=$(awk 'NR == 2 {
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] }
    printf "%.0f", t
  }' "$f")
  rm -f "$f"
}

# The source rules no compiler checks; a broken one fails the run at once.
bash scripts/check-source.sh

children_cpu
cpu0=$cpu
b0=$SECONDS
BUILD_DIR=$build BUILD_TYPE=Check bash scripts/build.sh
build_wall=$((SECONDS - b0))
children_cpu
build_cpu=$((cpu - cpu0))
# Some tests build targets of their own in the same folder; the report is
# about this build, so it reads the log as the build left it.
cp "$build/.ninja_log" "$build/.ninja_log.test-build"

pgdir=$(mktemp -d /tmp/zorvik-test-pg.XXXXXX)
cleanup() {
  bash "$root/scripts/pg-cluster.sh" stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$pgdir"
}
trap cleanup EXIT

bash scripts/pg-cluster.sh start "$pgdir" >/dev/null
eval "$(bash scripts/pg-cluster.sh test-env "$pgdir")"

t0=$SECONDS
status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@" || status=$?
test_wall=$((SECONDS - t0))

echo
python3 scripts/build-cost.py --log "$build/.ninja_log.test-build" --top 10
echo "build: ${build_wall} s wall, ${build_cpu} s CPU (user + system, configure included)"
echo "tests: ${test_wall} s wall ($( ((status == 0)) && echo passed || echo FAILED))"
exit "$status"
