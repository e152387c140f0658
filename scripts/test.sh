#!/usr/bin/env bash
# Builds everything and runs the whole test suite against a throwaway
# PostgreSQL cluster that lives only as long as this script.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/build.sh

pgdir=$(mktemp -d /tmp/zorvik-test-pg.XXXXXX)
cleanup() {
  bash "$root/scripts/pg-cluster.sh" stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$pgdir"
}
trap cleanup EXIT

bash scripts/pg-cluster.sh start "$pgdir" >/dev/null
eval "$(bash scripts/pg-cluster.sh test-env "$pgdir")"

ctest --test-dir build --output-on-failure -j "$(nproc)" "$@"
