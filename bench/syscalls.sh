#!/usr/bin/env bash
# System calls per request of GET /api/v1/auth/me (bearer token, or an API
# key with HEADER=key) at CONNECTIONS connections, counted by `strace -c -f`
# on the pinned server over DURATION s of wrk load, for each binary given
# (default the build's zorvik-api), one right after the other. Unlike CPU
# per request, the count hardly moves with the machine's load; strace
# slows the server, so its requests/s mean nothing here.
#
# usage: bench/syscalls.sh [BIN...]
# Environment: BUILD_DIR (default build), CONNECTIONS (8), DURATION (4),
# ROUNDS (1), SERVER_CPUS (0-3), LOAD_CPUS (4-7), THREADS (4), HEADER.
# Bounded: everything started here is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
conns=${CONNECTIONS:-8}
duration=${DURATION:-4}
rounds=${ROUNDS:-1}
server_cpus=${SERVER_CPUS:-0-3}
load_cpus=${LOAD_CPUS:-4-7}
threads=${THREADS:-4}
bins=("$@")
[ ${#bins[@]} -gt 0 ] || bins=("$build/src/cmd/server/zorvik-api")

. bench/lib.sh syscalls

declare -a ports server_pids
for i in "${!bins[@]}"; do
  ports[$i]=$(free_port)
  env JWT_SECRET=bench-secret-bench-secret SERVER_PORT=${ports[$i]} APP_ENV=production \
    DB_SSLMODE=disable HTTP_IO_THREADS=$threads \
    taskset -c "$server_cpus" "${bins[$i]}" >"$work/api-$i.log" 2>&1 &
  server_pids[$i]=$!
  pids+=("$!")
  # The first one migrates the database alone.
  wait_healthy "http://127.0.0.1:${ports[$i]}" "$!" "$work/api-$i.log"
done
api=http://127.0.0.1:${ports[0]}
admin_credentials "$api"
if [ "${HEADER:-bearer}" = key ]; then header="X-API-Key: $api_key"; else header="Authorization: Bearer $token"; fi

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
  for i in "${!bins[@]}"; do
    url=http://127.0.0.1:${ports[$i]}/api/v1/auth/me
    # Warm: every connection of the pool and every statement prepared.
    taskset -c "$load_cpus" wrk -t4 -c"$conns" -d2s -H "$header" "$url" >/dev/null
    strace -c -f -p "${server_pids[$i]}" -o "$work/strace.txt" 2>/dev/null &
    tracer=$!
    sleep 0.5
    taskset -c "$load_cpus" wrk -t4 -c"$conns" -d"${duration}s" -H "$header" "$url" >"$work/wrk.txt"
    kill -INT "$tracer"
    wait "$tracer" || true
    python3 - "$work/strace.txt" "$work/wrk.txt" "${bins[$i]}" "$round" <<'PY'
import re, sys
n = int(re.search(r"(\d+) requests in", open(sys.argv[2]).read()).group(1))
calls = {}
for line in open(sys.argv[1]):
    p = line.split()
    if len(p) >= 5 and p[0][0].isdigit() and p[-1] != "total":
        calls[p[-1]] = int(p[3])
total = sum(calls.values())
shown = ", ".join(f"{k} {v / n:.2f}" for k, v in sorted(calls.items(), key=lambda kv: -kv[1])
                  if v / n >= 0.05)
print(f"round {sys.argv[4]} {sys.argv[3]}: {total / n:.2f} system calls a request ({shown})")
PY
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
