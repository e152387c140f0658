#!/usr/bin/env bash
# What the customer's mailbox list costs beside the usage refresh it
# starts: DURATION seconds of CONNECTIONS-connection load (wrk) on
# GET /api/v1/email/mailboxes of one customer with one subscription of
# MAILBOXES mailboxes on one standalone mail server, once with a stand-in
# agent that answers the usage calls and once with the server's agent
# unreachable (connection refused). Each run prints
#   - usage calls the agent got, per subscription and minute of load;
#   - the most job threads ("zorvik-jobs") alive at once, sampled every
#     50 ms, during the load and until the jobs are gone (at most 60 s);
#   - zorvik-api's CPU time (user + system, /proc/<pid>/stat) per request
#     during the load, and the requests per second.
#
# Environment: BUILD_DIR (default build-rel, a RelWithDebInfo build, built
# here with ninja), API_BIN (another zorvik-api binary, e.g. an older one),
# NO_BUILD (skip the build), DURATION (default 20), CONNECTIONS (default
# 8), MAILBOXES (default 25), SERVER_CPUS (default 0-3), LOAD_CPUS
# (default 4-7).
# Bounded: everything started here is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-rel}
duration=${DURATION:-20}
connections=${CONNECTIONS:-8}
mailboxes=${MAILBOXES:-25}
server_cpus=${SERVER_CPUS:-0-3}
load_cpus=${LOAD_CPUS:-4-7}

if [ -z "${NO_BUILD:-}" ]; then
  ninja -C "$build" -j3 zorvik-api >/tmp/zorvik-bench-refresh-build.log ||
    { cat /tmp/zorvik-bench-refresh-build.log >&2; exit 1; }
fi
api_bin=$(realpath "${API_BIN:-$build/src/cmd/server/zorvik-api}")

. bench/lib.sh mail-refresh

# The stand-in agent: HTTPS on loopback with a certificate made here,
# answering every usage call with 7 MB a mailbox; GET /bench/count tells
# how many usage calls came.
fingerprint=$(agent_certificate)
cat >"$work/agent.py" <<'PY'
import http.server, json, ssl, sys, threading
calls = 0
lock = threading.Lock()
class Agent(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def answer(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        if self.path == "/bench/count":
            with lock:
                return self.answer({"calls": calls})
        self.answer({"data": None})
    def do_POST(self):
        global calls
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path == "/api/v1/email/mailboxes/usage":
            with lock:
                calls += 1
            emails = json.loads(body or b"{}").get("emails") or []
            return self.answer({"data": [{"email": e, "used_mb": 7} for e in emails]})
        self.answer({"data": None})
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Agent)
server.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
agent_port=$(free_port)
taskset -c "$load_cpus" python3 "$work/agent.py" "$agent_port" "$work/agent.crt" "$work/agent.key" &
pids+=("$!")
# Nothing listens here: connections are refused.
refused_port=$(free_port)

api_port=$(free_port)
api=http://127.0.0.1:$api_port
api_pid=
start_api() {
  JWT_SECRET=bench-secret-bench-secret SERVER_PORT=$api_port APP_ENV=production \
    DB_SSLMODE=disable taskset -c "$server_cpus" "$api_bin" >>"$work/api.log" 2>&1 &
  api_pid=$!
  pids+=("$api_pid")
  wait_healthy "$api" "$api_pid" "$work/api.log"
}
stop_api() {
  kill -TERM "$api_pid" 2>/dev/null || true
  wait "$api_pid" 2>/dev/null || true
}

start_api
password='bench password of some length'
curl -fs -X POST "$api/api/v1/setup/complete" \
  -d "{\"email\":\"bench@example.test\",\"password\":\"$password\"}" >/dev/null
# One customer (with the administrator's password hash), a package with
# mail, one subscription on one standalone server, one domain, the
# mailboxes; in this throwaway database only.
sql "INSERT INTO users (email, password, role, active, created_at, updated_at)
     SELECT 'customer@example.test', password, 'customer', true, now(), now()
     FROM users WHERE email = 'bench@example.test'"
sql "INSERT INTO customers (user_id, first_name, last_name, email, active, created_at, updated_at)
     SELECT id, 'Bench', 'Kunde', email, true, now(), now() FROM users
     WHERE email = 'customer@example.test'"
sql "INSERT INTO packages (name, mail_enabled, extension_permissions, created_at, updated_at)
     VALUES ('bench', true, '{}', now(), now())"
sql "INSERT INTO servers (name, hostname, agent_url, agent_token, roles, agent_tls_fingerprint,
     active, created_at, updated_at) VALUES ('mx1', 'mx1.example.test',
     'https://127.0.0.1:$agent_port', 'bench-token', 'standalone', '$fingerprint', true, now(), now())"
sql "INSERT INTO subscriptions (customer_id, package_id, server_id, mail_server_id, status,
     home_dir, main_domain, created_at, updated_at)
     SELECT c.id, p.id, s.id, s.id, 'active', '/home/bench', 'post.example', now(), now()
     FROM customers c, packages p, servers s"
sql "INSERT INTO domains (subscription_id, customer_id, name, status, mail_enabled, mail_server_id,
     created_at, updated_at) SELECT id, customer_id, 'post.example', 'active', true, mail_server_id,
     now(), now() FROM subscriptions"
sql "INSERT INTO mailboxes (subscription_id, customer_id, email, domain, quota_mb, used_mb, active,
     created_at, updated_at) SELECT s.id, s.customer_id, 'box' || g || '@post.example',
     'post.example', 512, 1, true, now(), now() FROM subscriptions s, generate_series(1, $mailboxes) g"
subscriptions=$(sql "SELECT count(*) FROM subscriptions")
token=$(curl -fs -X POST "$api/api/v1/auth/login" \
  -d "{\"email\":\"customer@example.test\",\"password\":\"$password\"}" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')
bearer="Authorization: Bearer $token"
list=$api/api/v1/email/mailboxes
code=$(curl -s -o /dev/null -w '%{http_code}' -H "$bearer" "$list")
[ "$code" = 200 ] || { echo "GET /email/mailboxes answered $code" >&2; exit 1; }
stop_api

usage_calls() { curl -fsk "https://127.0.0.1:$agent_port/bench/count" | python3 -c 'import json,sys; print(json.load(sys.stdin)["calls"])'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$api_pid/stat"; }
job_threads() { { grep -lx 'zorvik-jobs' /proc/"$api_pid"/task/*/comm 2>/dev/null || true; } | wc -l; }

run() {  # name agent_url
  sql "UPDATE servers SET agent_url = '$2'"
  start_api
  # The start-up tasks and first calls settle before the load.
  sleep 2
  local calls0 ticks0 peak=0 n
  calls0=$(usage_calls)
  ticks0=$(cpu_ticks)
  taskset -c "$load_cpus" wrk -t4 -c"$connections" -d"${duration}s" -H "$bearer" "$list" \
    >"$work/wrk.txt" &
  local wrk_pid=$!
  while kill -0 "$wrk_pid" 2>/dev/null; do
    n=$(job_threads)
    [ "$n" -gt "$peak" ] && peak=$n
    sleep 0.05
  done
  wait "$wrk_pid"
  local ticks1 calls1
  ticks1=$(cpu_ticks)
  calls1=$(usage_calls)
  # Jobs still running after the load, until their threads are gone.
  local drain_start=$SECONDS
  while [ $((SECONDS - drain_start)) -lt 60 ]; do
    n=$(job_threads)
    [ "$n" -gt "$peak" ] && peak=$n
    [ "$n" -eq 0 ] && break
    sleep 0.05
  done
  local drained=$((SECONDS - drain_start))
  local calls2
  calls2=$(usage_calls)
  stop_api
  if grep -q 'Non-2xx' "$work/wrk.txt"; then
    echo "refused answers during the $1 run:" >&2
    cat "$work/wrk.txt" >&2
    exit 1
  fi
  local requests rps
  requests=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")
  python3 - "$1" "$requests" "$rps" "$((calls1 - calls0))" "$((calls2 - calls0))" "$subscriptions" \
    "$duration" "$peak" "$drained" "$((ticks1 - ticks0))" "$(getconf CLK_TCK)" <<'PY'
import sys
name, req, rps, calls, calls_all, subs, dur, peak, drained, ticks, hz = sys.argv[1:]
req, calls, calls_all, subs, dur, ticks, hz = int(req), int(calls), int(calls_all), int(subs), int(dur), int(ticks), int(hz)
per_min = calls / subs / (dur / 60)
cpu_us = ticks / hz * 1e6 / req
print(f"{name:12s} {float(rps):9.0f} req/s  {cpu_us:7.0f} µs CPU/request  "
      f"{per_min:8.1f} usage calls/subscription/min ({calls} during the load, {calls_all} in all)  "
      f"peak job threads {peak} (gone {drained} s after the load)")
PY
}

echo "customer mailbox list, ${duration} s at $connections connections, $mailboxes mailboxes, $subscriptions subscription(s):"
run reachable "https://127.0.0.1:$agent_port"
run unreachable "https://127.0.0.1:$refused_port"
