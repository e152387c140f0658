#!/usr/bin/env bash
# Builds everything but the benchmarks (build type Check, in build-check/)
# and runs the whole test suite against a throwaway PostgreSQL cluster that
# lives only as long as this script. Ends with what the build and the tests cost.
#
#   --sanitize=address,undefined | --sanitize=thread
#       the same under the sanitizers, in a build folder of its own
#       (build-asan/, build-tsan/)
#   --frame
#       only the frame's tests (ctest label "frame": base, json, http, db,
#       worker, middleware, app) and only what they need is built; with
#       --sanitize=address,undefined only the frame's libraries and tests are
#       instrumented (build-asan-frame/), the rest is linked from the Check
#       build (build-check/, brought up to date first)
# JOBS caps the compilers and the tests run at once (default: the cores).
# Every other argument goes to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=build-check
sanitize=
frame=
targets=()
ctest_args=()
for arg in "$@"; do
  case $arg in
    --sanitize=*) sanitize=${arg#--sanitize=} ;;
    --frame) frame=1; targets=(frame_tests); ctest_args+=(-L frame) ;;
    *) ctest_args+=("$arg") ;;
  esac
done
case $sanitize in
  "") ;;
  address,undefined)
    build=build-asan
    # A finding fails its test; the stack comes with it.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:halt_on_error=1:detect_leaks=1:print_summary=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    ;;
  thread)
    build=build-tsan
    # A component that misses its stop budget is abandoned with its thread
    # by design (the leak check of the address build covers the rest).
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1:report_thread_leaks=0}
    ;;
  *) echo "test.sh: --sanitize takes address,undefined or thread, not \"$sanitize\"" >&2; exit 2 ;;
esac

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

# What the tests run against, beside what building needs.
bash scripts/setup.sh test

# Rules on the source come first: they cost no build.
source_status=0
bash scripts/check-source.sh || source_status=$?

children_cpu
cpu0=$cpu
b0=$SECONDS
uninstrumented=
if [[ $sanitize == address,undefined && -n $frame ]]; then
  # The address checks see the frame's own code; leaks and the allocator's
  # checks still cover the whole process. ThreadSanitizer needs every
  # library instrumented, so --sanitize=thread --frame builds them all.
  build=build-asan-frame
  uninstrumented=$root/build-check
  BUILD_DIR=build-check BUILD_TYPE=Check bash scripts/build.sh frame_tests
fi
BUILD_DIR=$build BUILD_TYPE=Check SANITIZE=$sanitize UNINSTRUMENTED_FROM=$uninstrumented \
  bash scripts/build.sh ${targets[@]+"${targets[@]}"}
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
ctest --test-dir "$build" --output-on-failure -j "${JOBS:-$(nproc)}" ${ctest_args[@]+"${ctest_args[@]}"} || status=$?
test_wall=$((SECONDS - t0))

echo
python3 scripts/build-cost.py --log "$build/.ninja_log.test-build" --top 10
echo "build: ${build_wall} s wall, ${build_cpu} s CPU (user + system, configure included)"
echo "tests${sanitize:+ under $sanitize}: ${test_wall} s wall ($( ((status == 0)) && echo passed || echo FAILED))"
if ((source_status != 0)); then
  echo "source rules: FAILED (scripts/check-source.sh)"
  status=1
fi
exit "$status"
