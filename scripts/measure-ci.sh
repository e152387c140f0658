#!/usr/bin/env bash
# What CI costs a new machine: a clean clone of the committed HEAD, an empty
# compiler cache, the whole .ci/run on the given cores (default 0,1), then
# once more after touching one handler file (the warm run). The logs and
# the wall and CPU times go to the work folder (default /tmp/zorvik-ci-cost).
#
#   scripts/measure-ci.sh [--cores 0,1] [--work DIR] [--warm-only]
#       --warm-only reuses the clone and cache of a previous cold run
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
cores=0,1
work=/tmp/zorvik-ci-cost
warm_only=
while (($#)); do
  case $1 in
    --cores) cores=$2; shift ;;
    --work) work=$2; shift ;;
    --warm-only) warm_only=1 ;;
    *) echo "measure-ci.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
touched=src/handlers/sites/site_handler.cpp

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

run() {
  local name=$1 start cpu0 status=0
  start=$SECONDS
  children_cpu
  cpu0=$cpu
  (cd "$work/clone" && CCACHE_DIR=$work/ccache taskset -c "$cores" bash .ci/run) \
    >"$work/$name.log" 2>&1 || status=$?
  children_cpu
  printf '%s: %d s wall, %d s CPU, exit %d (log %s)\n' "$name" "$((SECONDS - start))" \
    "$((cpu - cpu0))" "$status" "$work/$name.log"
  grep -E '^(build|tests)' "$work/$name.log" | sed "s/^/  /"
}

if [[ -z $warm_only ]]; then
  rm -rf "$work"
  mkdir -p "$work/ccache"
  git clone -q "$src" "$work/clone"
  run cold
fi
touch "$work/clone/$touched"
run warm
