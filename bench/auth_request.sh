#!/usr/bin/env bash
# Requests per second of an authenticated request (bearer token) to a route
# that does nothing else, next to GET /health, through the same engine
# middleware and server, measured with wrk on loopback in one run. Two
# token kinds: without a session (one user read) and bound to a login
# session (user read plus session read), as a login issues them; then an
# API key (lockout check, key and owner reads, attempt row, background
# last_used_at update).
#
# The database pool is zorvik-api's (25 open, 5 idle kept); POOL_MAX_IDLE
# overrides the idle count to show what connection churn costs.
#
# Bounded: DURATION seconds (default 10) per target, then everything
# started here is stopped. BUILD_DIR picks an existing build folder
# (default: build/, configured and built by scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}

if [ -n "${BUILD_DIR:-}" ]; then
  build=$(cd "$BUILD_DIR" && pwd)
  ninja -C "$build" middleware_auth_test >/dev/null
else
  bash scripts/build.sh middleware_auth_test >/dev/null
  build=$root/build
fi

# The server program is compiled with the flags and libraries of the
# middleware test, which links the same layers.
work=$(mktemp -d /tmp/zorvik-bench-auth.XXXXXX)
pgdir=$work/pg
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  bash "$root/scripts/pg-cluster.sh" destroy "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$build" "$root/bench/auth_server.cpp" "$work/auth_server" <<'PY'
import json, shlex, subprocess, sys
build, source, out = sys.argv[1:4]
entry = next(e for e in json.load(open(f"{build}/compile_commands.json"))
             if e["file"].endswith("tests/middleware/auth_test.cpp"))
args = shlex.split(entry["command"])
if args and args[0].endswith("ccache"):
    args = args[1:]
cmd, skip = [], False
for a in args:
    if skip:
        skip = False
        continue
    if a in ("-o", "-c"):
        skip = True
        continue
    if a.endswith("auth_test.cpp") or a.startswith("-MF") or a in ("-MD",):
        continue
    cmd.append(a)
subprocess.run(cmd + ["-c", source, "-o", out + ".o"], cwd=entry["directory"], check=True)

lines = open(f"{build}/build.ninja").read().split("\n")
start = next(i for i, l in enumerate(lines)
             if l.startswith("build tests/middleware/middleware_auth_test:"))
block = {}
for l in lines[start + 1:]:
    if not l.startswith("  "):
        break
    k, _, v = l.strip().partition(" = ")
    block[k] = v
libs = [x for x in shlex.split(block["LINK_LIBRARIES"]) if "gtest_main" not in x]
subprocess.run([cmd[0]] + shlex.split(block.get("FLAGS", "")) + [out + ".o", "-o", out] + libs,
               cwd=build, check=True)
PY

bash scripts/pg-cluster.sh start "$pgdir" >/dev/null
eval "$(bash scripts/pg-cluster.sh test-env "$pgdir")"
export ZORVIK_TEST_PGHOST ZORVIK_TEST_PGPORT ZORVIK_TEST_PGUSER ZORVIK_TEST_PGPASSWORD

"$work/auth_server" "$work/info" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 300); do
  [ -s "$work/info" ] && grep -q '^API_KEY=' "$work/info" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.1
done
port=$(sed -n 's/^PORT=//p' "$work/info")
token=$(sed -n 's/^TOKEN=//p' "$work/info")
session_token=$(sed -n 's/^SESSION_TOKEN=//p' "$work/info")
api_key=$(sed -n 's/^API_KEY=//p' "$work/info")
base="http://127.0.0.1:$port"

# A refused token would measure the refusal: check both first.
for t in "$token" "$session_token"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $t" "$base/api/v1/bench/noop")
  [ "$code" = 200 ] || { echo "authenticated request answered $code" >&2; exit 1; }
done

measure() {  # label, then wrk arguments
  local label=$1
  shift
  wrk -t2 -c"$connections" -d"${duration}s" "$@" >"$work/wrk.txt"
  local non2xx
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$work/wrk.txt")
  [ -z "$non2xx" ] || { echo "$label: $non2xx answers were not 2xx" >&2; exit 1; }
  awk '/Requests\/sec/ {print $2}' "$work/wrk.txt"
}

health=$(measure "GET /health" "$base/health")
bearer=$(measure "bearer" -H "Authorization: Bearer $token" "$base/api/v1/bench/noop")
session=$(measure "bearer with session" -H "Authorization: Bearer $session_token" \
  "$base/api/v1/bench/noop")
# Each API-key request also checks the lockout and records an attempt row.
keyed=$(measure "API key" -H "X-API-Key: $api_key" "$base/api/v1/bench/noop")

idle=$(sed -n 's/^POOL_MAX_IDLE=//p' "$work/info")
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f%%", 100 * a / b }'; }
echo "connections: $connections, ${duration}s per target, $(nproc) cores, database pool: 25 open, $idle kept idle"
grep '^database connections' "$work/server.log" || true
printf '%-46s %12s requests/s\n' "GET /health" "$health"
printf '%-46s %12s requests/s (%s of /health)\n' "authenticated no-op, bearer token" "$bearer" \
  "$(ratio "$bearer" "$health")"
printf '%-46s %12s requests/s (%s of /health)\n' "authenticated no-op, bearer token + session" \
  "$session" "$(ratio "$session" "$health")"
printf '%-46s %12s requests/s (%s of /health)\n' "authenticated no-op, X-API-Key" "$keyed" \
  "$(ratio "$keyed" "$health")"
