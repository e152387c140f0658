#!/usr/bin/env bash
# The speed of a request at the HTTP edge, as ratios measured in one run
# under one pinning (server on SERVER_CPUS, load generators on LOAD_CPUS,
# PostgreSQL shared):
#   - GET /health of zorvik-api against bench_bare_beast, a bare Beast
#     server with THREADS I/O threads answering the same JSON;
#   - GET /api/v1/auth/me with the bearer token of a login session, and
#     with an API key, against pgbench running the statements that one such
#     request runs (taken from PostgreSQL's statement log during one
#     request, parameters written in), at 8 clients; /auth/me also at 64
#     connections;
#   - zorvik-api's RSS before and after LOAD_SECONDS of /auth/me load.
#
# The machine's own speed drifts by a third within minutes (pgbench alone
# does), so every figure is measured in ROUNDS rounds that take turns, and
# the ratios are those of the medians; each round's ratios are printed too.
#
# Environment: BUILD_DIR (default build, built here with ninja), API_BIN
# (another zorvik-api binary, e.g. an older one), NO_BUILD (skip the
# build), DURATION (seconds per measurement, default 5), ROUNDS (default
# 3), LOAD_SECONDS (default 60), THREADS (default 4), SERVER_CPUS (default
# 0-3), LOAD_CPUS (default 4-7).
# Bounded: everything started here is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
load_seconds=${LOAD_SECONDS:-60}
threads=${THREADS:-4}
server_cpus=${SERVER_CPUS:-0-3}
load_cpus=${LOAD_CPUS:-4-7}

if [ -z "${NO_BUILD:-}" ]; then
  ninja -C "$build" zorvik-api bench_bare_beast >/tmp/zorvik-bench-edge-build.log ||
    { cat /tmp/zorvik-bench-edge-build.log >&2; exit 1; }
fi
api_bin=${API_BIN:-$build/src/cmd/server/zorvik-api}

. bench/lib.sh edge

api_port=$(free_port)
JWT_SECRET=bench-secret-bench-secret SERVER_PORT=$api_port APP_ENV=production \
  DB_SSLMODE=disable HTTP_IO_THREADS=$threads \
  taskset -c "$server_cpus" "$api_bin" >"$work/api.log" 2>&1 &
api_pid=$!
pids+=("$api_pid")
bare_port=$(free_port)
taskset -c "$server_cpus" "$build/bench/bench_bare_beast" "$bare_port" "$threads" &
pids+=("$!")

api=http://127.0.0.1:$api_port
for _ in $(seq 300); do
  curl -fs "$api/health" >/dev/null 2>&1 && curl -fs "http://127.0.0.1:$bare_port/" >/dev/null 2>&1 &&
    break
  kill -0 "$api_pid" 2>/dev/null || { cat "$work/api.log" >&2; exit 1; }
  sleep 0.1
done

# One administrator, a login session and an API key, in this throwaway
# database only.
password='bench password of some length'
curl -fs -X POST "$api/api/v1/setup/complete" \
  -d "{\"email\":\"bench@example.test\",\"password\":\"$password\"}" >/dev/null
token=$(curl -fs -X POST "$api/api/v1/auth/login" \
  -d "{\"email\":\"bench@example.test\",\"password\":\"$password\"}" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')
api_key=zk_bench_$(python3 -c 'import secrets; print(secrets.token_hex(16))')
sql "INSERT INTO api_keys (user_id, name, key_hash, key_prefix, created_at)
     SELECT id, 'bench', encode(sha256(convert_to('$api_key', 'UTF8')), 'hex'), 'zk_bench', now()
     FROM users WHERE email = 'bench@example.test'"
bearer="Authorization: Bearer $token"
keyh="X-API-Key: $api_key"
for h in "$bearer" "$keyh"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "$h" "$api/api/v1/auth/me")
  [ "$code" = 200 ] || { echo "GET /auth/me answered $code with ${h%%:*}" >&2; exit 1; }
done

# The statements of one request, as PostgreSQL ran them. Background
# updates (last_used_at, last_seen_at) are left out: they are merged off
# the request path.
pglog=$pgroot/server.log
capture() {  # header; writes a pgbench script to stdout
  local before
  sql "ALTER SYSTEM SET log_statement = 'all'" && sql "SELECT pg_reload_conf()" >/dev/null
  sleep 0.3
  before=$(stat -c %s "$pglog")
  curl -fs -o /dev/null -H "$1" "$api/api/v1/auth/me"
  sleep 0.3
  sql "ALTER SYSTEM RESET log_statement" && sql "SELECT pg_reload_conf()" >/dev/null
  tail -c +"$((before + 1))" "$pglog" | python3 -c '
import re, sys
lines = sys.stdin.read().split("\n")
out = []
for i, l in enumerate(lines):
    m = re.search(r"LOG:  (?:execute [^:]*|statement): (.*)$", l)
    if not m:
        continue
    stmt = m.group(1)
    if "pg_reload_conf" in stmt or "ALTER SYSTEM" in stmt or "last_used_at =" in stmt or "last_seen_at =" in stmt:
        continue
    if i + 1 < len(lines):
        d = re.search(r"DETAIL:  [Pp]arameters: (.*)$", lines[i + 1])
        if d:
            vals = dict(re.findall(r"\$(\d+) = (NULL|'"'"'(?:[^'"'"']|'"'"''"'"')*'"'"')", d.group(1)))
            stmt = re.sub(r"\$(\d+)", lambda v: vals.get(v.group(1), v.group(0)), stmt)
    out.append(stmt + ";")
print("\n".join(out))
'
}
capture "$bearer" >"$work/me.sql"
capture "$keyh" >"$work/key.sql"

rps() {  # url header connections
  taskset -c "$load_cpus" wrk -t4 -c"$3" -d"${duration}s" ${2:+-H "$2"} "$1" >"$work/wrk.txt"
  if grep -q 'Non-2xx' "$work/wrk.txt"; then
    echo "refused answers while measuring $1:" >&2
    cat "$work/wrk.txt" >&2
    exit 1
  fi
  awk '/Requests\/sec/ {print $2}' "$work/wrk.txt"
}
tps() {  # script clients
  taskset -c "$load_cpus" pgbench -n -M prepared -c "$2" -j 4 -T "$duration" -f "$1" 2>/dev/null |
    awk '/^tps/ {print $3}'
}
ratio() { python3 -c "print(f'{100 * $1 / $2:.0f} %')"; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$api_pid/status"; }

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
health_r=() bare_r=() me8_r=() me64_r=() key8_r=() pg_me_r=() pg_key_r=() each=()
for round in $(seq "$rounds"); do
  # The two figures of each ratio one right after the other.
  health_r+=("$(rps "$api/health" "" 64)")
  bare_r+=("$(rps "http://127.0.0.1:$bare_port/" "" 64)")
  me64_r+=("$(rps "$api/api/v1/auth/me" "$bearer" 64)")
  me8_r+=("$(rps "$api/api/v1/auth/me" "$bearer" 8)")
  pg_me_r+=("$(tps "$work/me.sql" 8)")
  key8_r+=("$(rps "$api/api/v1/auth/me" "$keyh" 8)")
  pg_key_r+=("$(tps "$work/key.sql" 8)")
  i=$((round - 1))
  each+=("round $round: health/bare $(ratio "${health_r[i]}" "${bare_r[i]}"), me8/pgbench $(ratio "${me8_r[i]}" "${pg_me_r[i]}") (${me8_r[i]%.*}/${pg_me_r[i]%.*}), me64/me8 $(ratio "${me64_r[i]}" "${me8_r[i]}"), key8/pgbench $(ratio "${key8_r[i]}" "${pg_key_r[i]}")")
done
health=$(median "${health_r[@]}") bare=$(median "${bare_r[@]}")
me8=$(median "${me8_r[@]}") me64=$(median "${me64_r[@]}") key8=$(median "${key8_r[@]}")
pg_me=$(median "${pg_me_r[@]}") pg_key=$(median "${pg_key_r[@]}")
rss0=$(rss_kb)
duration=$load_seconds rps "$api/api/v1/auth/me" "$bearer" 64 >/dev/null
rss1=$(rss_kb)

# The edge under attack: unauthenticated 60 MB uploads, idle and slow
# connections, an oversized declared body.
probe=$(API_PID=$api_pid PORT=$api_port python3 - <<'PY'
import os, socket, time
port = int(os.environ["PORT"])
def rss():
    for l in open(f"/proc/{os.environ['API_PID']}/status"):
        if l.startswith("VmRSS:"):
            return int(l.split()[1]) // 1024
def connect():
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(30)
    return s
def status_of(s):
    data = b""
    while b"\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            return 0
        data += chunk
    return int(data.split(b" ")[1])
before = rss()
posts = [connect() for _ in range(20)]
for s in posts:
    s.sendall(b"POST /api/v1/sites HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              b"Content-Length: 60000000\r\n\r\n" + b"{" * 65536)
codes = sorted(set(status_of(s) for s in posts))
print(f"20 unauthenticated POSTs declaring 60 MB: answers {codes}, RSS {before} -> {rss()} MB")
idle = [connect() for _ in range(2000)]
slow = []
for _ in range(200):
    s = connect()
    s.sendall(b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n")
    slow.append(s)
for s in slow:
    s.send(b"{")
start = time.monotonic()
h = connect()
h.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
code = status_of(h)
print(f"GET /health beside 2000 idle and 200 slow bodies: {code} in {1000 * (time.monotonic() - start):.1f} ms")
big = connect()
big.sendall(b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n")
print(f"POST declaring 100 MB to a public route, no body sent: {status_of(big)}")
for s in idle + slow + posts:
    s.close()
PY
)

echo "--- statements of one GET /auth/me (bearer):"
cat "$work/me.sql"
echo "--- statements of one GET /auth/me (API key):"
cat "$work/key.sql"
echo "---"
echo "medians of $rounds rounds of ${duration} s:"
printf '%-46s %10s   %s\n' "GET /health, 64 connections" "$health/s" "$(ratio "$health" "$bare") of bare Beast ($bare/s, $threads threads)"
printf '%-46s %10s   %s\n' "GET /auth/me bearer, 8 connections" "$me8/s" "$(ratio "$me8" "$pg_me") of pgbench ($pg_me tps, 8 clients)"
printf '%-46s %10s   %s\n' "GET /auth/me bearer, 64 connections" "$me64/s" "$(ratio "$me64" "$me8") of 8 connections"
printf '%-46s %10s   %s\n' "GET /auth/me API key, 8 connections" "$key8/s" "$(ratio "$key8" "$pg_key") of pgbench ($pg_key tps, 8 clients)"
printf '  %s\n' "${each[@]}"
echo "$probe"
echo "RSS: $((rss0 / 1024)) MB before, $((rss1 / 1024)) MB after ${load_seconds}s of /auth/me at 64 connections"
