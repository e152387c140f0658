#!/usr/bin/env bash
# The CPU and speed of a request at the HTTP edge, measured in one run
# under one pinning (servers on SERVER_CPUS, load generators on LOAD_CPUS,
# PostgreSQL shared), each figure with the server's CPU µs and context
# switches per request (from /proc over the measured seconds):
#   - GET /health of zorvik-api and of bench_bare_beast, a bare Beast
#     server with THREADS I/O threads answering the same JSON;
#   - GET /api/v1/auth/me with the bearer token of a login session, and
#     with an API key, at 8 and 64 connections, against pgbench running the
#     statements that one such request runs (taken from PostgreSQL's
#     statement log during one request, parameters written in) at 8
#     clients;
#   - the floor of /auth/me: bare Beast's CPU per request at 8 connections
#     plus the CPU per transaction of bench_pq_client, a bare libpq loop
#     running the same statements on 8 connections;
#   - every zorvik-api figure for the binary under test with its default
#     idle spin, for the same binary with HTTP_IDLE_SPIN_US=0, and for
#     BEFORE_BIN when given, one right after the other;
#   - zorvik-api's RSS before and after LOAD_SECONDS of /auth/me load.
#
# The machine's own speed drifts by a third within minutes (pgbench alone
# does), so every figure is measured in ROUNDS rounds that take turns, and
# the report gives medians; each round's figures are printed too. The load
# average at the start and the end shows how quiet the machine was.
#
# Environment: BUILD_DIR (default build, built here with ninja), API_BIN
# (the zorvik-api binary under test; default the build's), BEFORE_BIN (an
# older binary to compare with), NO_BUILD (skip the build), DURATION
# (seconds per measurement, default 5), ROUNDS (default 3), LOAD_SECONDS
# (default 60), THREADS (default 4), SERVER_CPUS (default 0-3), LOAD_CPUS
# (default 4-7).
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
  ninja -C "$build" zorvik-api bench_bare_beast bench_pq_client >/tmp/zorvik-bench-edge-build.log ||
    { cat /tmp/zorvik-bench-edge-build.log >&2; exit 1; }
fi
api_bin=${API_BIN:-$build/src/cmd/server/zorvik-api}

. bench/lib.sh edge

# The servers measured side by side, on the same CPUs and database: the
# binary under test with its default idle spin ("new"), the same with the
# spin off ("nospin"), and BEFORE_BIN when given ("before").
declare -A pid_of url_of
servers=(new nospin)
[ -n "${BEFORE_BIN:-}" ] && servers+=(before)
start_api() {  # name binary extra-env...
  local name=$1 bin=$2 port
  shift 2
  port=$(free_port)
  env JWT_SECRET=bench-secret-bench-secret SERVER_PORT=$port APP_ENV=production \
    DB_SSLMODE=disable HTTP_IO_THREADS=$threads "$@" \
    taskset -c "$server_cpus" "$bin" >"$work/api-$name.log" 2>&1 &
  pid_of[$name]=$!
  url_of[$name]=http://127.0.0.1:$port
  pids+=("$!")
  wait_healthy "http://127.0.0.1:$port" "${pid_of[$name]}" "$work/api-$name.log"
}
# The first one migrates the database alone.
start_api new "$api_bin"
start_api nospin "$api_bin" HTTP_IDLE_SPIN_US=0
[ -n "${BEFORE_BIN:-}" ] && start_api before "$BEFORE_BIN"
api_pid=${pid_of[new]}
api_port=${url_of[new]##*:}
bare_port=$(free_port)
taskset -c "$server_cpus" "$build/bench/bench_bare_beast" "$bare_port" "$threads" &
bare_pid=$!
pids+=("$!")
api=http://127.0.0.1:$api_port
for _ in $(seq 300); do
  curl -fs "http://127.0.0.1:$bare_port/" >/dev/null 2>&1 && break
  sleep 0.1
done

admin_credentials "$api"
bearer="Authorization: Bearer $token"
keyh="X-API-Key: $api_key"
for s in "${servers[@]}"; do
  for h in "$bearer" "$keyh"; do
    code=$(curl -s -o /dev/null -w '%{http_code}' -H "$h" "${url_of[$s]}/api/v1/auth/me")
    [ "$code" = 200 ] || { echo "GET /auth/me of $s answered $code with ${h%%:*}" >&2; exit 1; }
  done
done

# The statements of one request, as PostgreSQL ran them. Background
# updates (last_used_at, last_seen_at) are left out: they are merged off
# the request path.
capture() {  # header; writes a pgbench script to stdout
  request_statements -- curl -fs -o /dev/null -H "$1" "$api/api/v1/auth/me"
}
capture "$bearer" >"$work/me.sql"
capture "$keyh" >"$work/key.sql"

# One measurement: wrk on url for DURATION s, with the server's CPU
# (utime + stime of /proc/<pid>/stat) and its context switches (every
# thread's, from /proc/<pid>/task/*/status) over the same seconds. Prints
# "requests/s cpu_us_per_request switches_per_request".
proc_counts() {  # pid -> "ticks switches"
  python3 - "$1" <<'PY2'
import os, sys
pid = sys.argv[1]
st = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
ticks = int(st[11]) + int(st[12])
cs = 0
for t in os.listdir(f"/proc/{pid}/task"):
    try:
        for l in open(f"/proc/{pid}/task/{t}/status"):
            if l.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                cs += int(l.split()[1])
    except OSError:
        pass
print(ticks, cs)
PY2
}
hz=$(getconf CLK_TCK)
measure() {  # pid url header connections
  local before after
  before=$(proc_counts "$1")
  taskset -c "$load_cpus" wrk -t4 -c"$4" -d"${duration}s" ${3:+-H "$3"} "$2" >"$work/wrk.txt"
  after=$(proc_counts "$1")
  if grep -q 'Non-2xx' "$work/wrk.txt"; then
    echo "refused answers while measuring $2:" >&2
    cat "$work/wrk.txt" >&2
    exit 1
  fi
  python3 - "$work/wrk.txt" "$before" "$after" "$hz" <<'PY2'
import re, sys
text = open(sys.argv[1]).read()
n = int(re.search(r"(\d+) requests in", text).group(1))
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
(t0, c0), (t1, c1) = (map(int, a.split()) for a in sys.argv[2:4])
hz = int(sys.argv[4])
print(f"{rps:.0f} {1e6 * (t1 - t0) / hz / max(n, 1):.1f} {(c1 - c0) / max(n, 1):.2f}")
PY2
}
tps() {  # script clients
  taskset -c "$load_cpus" pgbench -n -M prepared -c "$2" -j 4 -T "$duration" -f "$1" 2>/dev/null |
    awk '/^tps/ {print $3}'
}
floor_pq() {  # script clients -> "tps cpu_us_per_transaction"
  taskset -c "$load_cpus" "$build/bench/bench_pq_client" "$1" "$2" "$duration"
}
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$api_pid/status"; }

# Every figure goes to results as "name round values...", the servers of
# one figure one right after the other; the report takes medians.
results=$work/results
: >"$results"
note() {  # a failed measurement printed nothing and said why
  [ -n "$2" ] || exit 1
  echo "$1 $round $2" >>"$results"
}
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
for round in $(seq "$rounds"); do
  for c in 8 64; do
    note "bare/health/$c" "$(measure "$bare_pid" "http://127.0.0.1:$bare_port/" "" "$c")"
    for s in "${servers[@]}"; do
      note "$s/health/$c" "$(measure "${pid_of[$s]}" "${url_of[$s]}/health" "" "$c")"
    done
  done
  for c in 8 64; do
    for s in "${servers[@]}"; do
      note "$s/me/$c" "$(measure "${pid_of[$s]}" "${url_of[$s]}/api/v1/auth/me" "$bearer" "$c")"
      note "$s/key/$c" "$(measure "${pid_of[$s]}" "${url_of[$s]}/api/v1/auth/me" "$keyh" "$c")"
    done
  done
  note "pgbench/me/8" "$(tps "$work/me.sql" 8)"
  note "pgbench/key/8" "$(tps "$work/key.sql" 8)"
  note "pq/me/8" "$(floor_pq "$work/me.sql" 8)"
  note "pq/key/8" "$(floor_pq "$work/key.sql" 8)"
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
rss0=$(rss_kb)
taskset -c "$load_cpus" wrk -t4 -c64 -d"${load_seconds}s" -H "$bearer" "$api/api/v1/auth/me" >/dev/null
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
echo "medians of $rounds rounds of ${duration} s; server on CPUs $server_cpus ($threads I/O threads), load on $load_cpus"
echo "load average: $load_start at the start, $load_end at the end"
python3 - "$results" "${servers[@]}" <<'PY2'
import collections, statistics, sys
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    name, rnd, *vals = line.split()
    rows[name].append([float(v) for v in vals])
servers = sys.argv[2:]
def med(name, i=0):
    v = rows.get(name)
    return statistics.median(x[i] for x in v) if v else None
label = {"new": "zorvik-api", "nospin": "zorvik-api, HTTP_IDLE_SPIN_US=0", "before": "before (BEFORE_BIN)"}
print(f"{'':44} {'req/s':>8} {'CPU µs/req':>11} {'switches/req':>13}")
def row(title, name):
    if name not in rows:
        return
    print(f"{title:44} {med(name):8.0f} {med(name, 1):11.1f} {med(name, 2):13.2f}")
for c in (8, 64):
    row(f"bare Beast, {c} connections", f"bare/health/{c}")
    for s in servers:
        row(f"  /health {label[s]}", f"{s}/health/{c}")
for what, title in (("me", "/auth/me bearer"), ("key", "/auth/me API key")):
    for c in (8, 64):
        for s in servers:
            row(f"{title}, {c} conn., {label[s]}", f"{s}/{what}/{c}")
print()
for what, title in (("me", "bearer"), ("key", "API key")):
    pq_tps, pq_cpu = med(f"pq/{what}/8"), med(f"pq/{what}/8", 1)
    floor = med("bare/health/8", 1) + pq_cpu
    print(f"floor, {title}: bare Beast {med('bare/health/8', 1):.1f} + libpq client {pq_cpu:.1f} "
          f"= {floor:.1f} µs/request (libpq loop {pq_tps:.0f} tps, pgbench {med(f'pgbench/{what}/8'):.0f} tps, 8 clients)")
    for s in servers:
        cpu8 = med(f"{s}/{what}/8", 1)
        print(f"  {label[s]}: {cpu8:.1f} µs at 8 = {cpu8 / floor:.2f} × floor; "
              f"{med(f'{s}/{what}/64'):.0f}/s at 64 = {100 * med(f'{s}/{what}/64') / med(f'pgbench/{what}/8'):.0f} % of pgbench at 8")
    if "before" in servers:
        print(f"  zorvik-api at 8: {100 * med(f'new/{what}/8', 1) / med(f'before/{what}/8', 1):.0f} % of the before binary's CPU per request")
    if "nospin" in servers:
        print(f"  default spin at 8: {med(f'new/{what}/8', 1) / med(f'nospin/{what}/8', 1):.3f} × the CPU per request without spin")
print()
print("each round (req/s, CPU µs/req):")
for name in sorted(rows):
    print(f"  {name:18} " + "  ".join(" ".join(f"{v:g}" for v in x[:2]) for x in rows[name]))
PY2
echo "$probe"
echo "RSS: $((rss0 / 1024)) MB before, $((rss1 / 1024)) MB after ${load_seconds}s of /auth/me at 64 connections"
