#!/usr/bin/env bash
# Hostile clients with no account against zorvik-api on a throwaway
# PostgreSQL cluster, loopback only, each load bounded in count and time
# (bench/hostile_clients.py):
#   - SLOW (default 2100) connections sending a login body of 200,000
#     declared bytes at 1,536 bytes a second each, for SLOW_SECONDS (default
#     30): a normal login's latency meanwhile, the server's threads and RSS;
#   - SLOW connections uploading to the file manager (a multipart form of
#     10,000,000 declared bytes) at 1,536 bytes a second each, with the
#     administrator's token: the same figures;
#   - with the server's descriptor limit at FD_LIMIT (default 4096, so a
#     connection ceiling of 3,072), 1.25 times the ceiling in idle
#     keep-alive connections: a new client's GET /health latency;
#   - the ceiling's worth of connections that never send a byte: a new
#     client's GET /health after 3 s.
# Each for API_BIN (default the build's) and, when given, BEFORE_BIN, one
# after the other. The machine is shared: read the figures as counts and
# ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
slow=${SLOW:-2100}
slow_seconds=${SLOW_SECONDS:-30}
fd_limit=${FD_LIMIT:-4096}
if [ -z "${API_BIN:-}" ] && [ -z "${NO_BUILD:-}" ]; then
  bash scripts/build.sh zorvik-api >/dev/null
fi
api_bin=${API_BIN:-$build/src/cmd/server/zorvik-api}
source bench/lib.sh hostile
# The clients' own descriptors.
ulimit -n "$(ulimit -Hn)"
idle=$((fd_limit / 4 * 3 * 5 / 4))
password='bench password of some length'
first=1
for bin in "$api_bin" ${BEFORE_BIN:+"$BEFORE_BIN"}; do
  echo "== $bin"
  # The server's own descriptor limit, hard too (it raises the soft one to
  # the hard one): its ceiling is three quarters of it, at most 16,384.
  printf '#!/bin/sh\nexec prlimit --nofile=%s:%s %s "$@"\n' "$fd_limit" "$fd_limit" "$bin" \
    >"$work/api-limited"
  chmod +x "$work/api-limited"
  api_bin=$work/api-limited
  start_api
  if [ -n "$first" ]; then
    admin_token "$api" >/dev/null
    # A site whose agent never answers: the uploads never end here.
    site=$(bench_site "http://127.0.0.1:9")
    first=
  fi
  token=$(admin_token "$api")
  timeout $((slow_seconds + 60)) python3 bench/hostile_clients.py slow-bodies "$api" "$api_pid" \
    "$slow" "$slow_seconds" bench@example.test "$password" ||
    { echo "the run failed; the server's log ends:"; tail -20 "$work/api.log"; exit 1; }
  sleep 2
  echo "-- slow uploads"
  timeout $((slow_seconds + 60)) python3 bench/hostile_clients.py slow-uploads "$api" "$api_pid" \
    "$slow" "$slow_seconds" bench@example.test "$password" "$token" "$site" ||
    { echo "the run failed; the server's log ends:"; tail -20 "$work/api.log"; exit 1; }
  sleep 2
  timeout 60 python3 bench/hostile_clients.py idle "$api" "$api_pid" "$idle"
  sleep 2
  timeout 60 python3 bench/hostile_clients.py silent "$api" "$api_pid" "$((fd_limit / 4 * 3))"
  kill -TERM "$api_pid"
  wait "$api_pid" 2>/dev/null || true
  sleep 1
done
