#!/usr/bin/env bash
# Requests per second of GET /health through the whole engine (middleware,
# router, handler pool), measured with wrk on loopback. Bounded: one run of
# DURATION seconds (default 10), then everything started here is stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}

bash scripts/build.sh zorvik-api >/dev/null

pgdir=$(mktemp -d /tmp/zorvik-bench-pg.XXXXXX)
api_pid=
cleanup() {
  [ -n "$api_pid" ] && kill -TERM "$api_pid" 2>/dev/null && wait "$api_pid" 2>/dev/null || true
  bash "$root/scripts/pg-cluster.sh" destroy "$pgdir" >/dev/null 2>&1 || true
}
trap cleanup EXIT
bash scripts/pg-cluster.sh start "$pgdir" >/dev/null
set -a
eval "$(bash scripts/pg-cluster.sh env "$pgdir")"
set +a

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
JWT_SECRET=bench SERVER_PORT=$port APP_ENV=production DB_SSLMODE=disable \
  "$root/build/src/cmd/server/zorvik-api" >/dev/null &
api_pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/health" >/dev/null && break
  sleep 0.1
done

wrk -t2 -c"$connections" -d"${duration}s" "http://127.0.0.1:$port/health" | tee /tmp/zorvik-bench-wrk.txt
rps=$(awk '/Requests\/sec/ {print $2}' /tmp/zorvik-bench-wrk.txt)
echo "GET /health: $rps requests/s ($connections connections, ${duration}s)"
