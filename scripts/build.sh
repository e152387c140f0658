#!/usr/bin/env bash
# Configures and builds the project. BUILD_TYPE (default RelWithDebInfo,
# optimised: what run.sh and the benchmarks measure) and BUILD_DIR (default
# build/) choose what and where; the test command builds Check in
# build-check/. SANITIZE (address,undefined or thread) builds with those
# sanitizers; UNINSTRUMENTED_FROM (a built Check folder) takes every
# library but the frame's from there (cmake/zorvik.cmake). JOBS (default:
# the cores there are) caps the parallel compilers. Arguments are ninja
# targets (default: everything).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${JOBS:-$(nproc)}
dir=${BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DZORVIK_SANITIZE="${SANITIZE:-}" -DZORVIK_UNINSTRUMENTED_FROM="${UNINSTRUMENTED_FROM:-}" >/dev/null
ninja -C "$dir" -j "$jobs" "$@"
