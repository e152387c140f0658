#!/usr/bin/env bash
# Subscription set-ups under a crowd of orders: for each level of CLIENTS
# closed-loop clients, DURATION seconds of POST /api/v1/admin/subscriptions
# (an existing customer, a package, a new domain each), with a stand-in
# agent that answers every call after AGENT_MS milliseconds. Prints per
# level the set-ups a second, p50, p99 and max of their answer times,
# p99/p50, the fewest and most set-ups one client completed, and the
# answers other than 201 (by status).
#
# Environment: BUILD_DIR (default build-rel, built here with ninja), API_BIN
# (another zorvik-api binary, e.g. an older one), NO_BUILD (skip the build),
# CLIENTS (default "8 32 64"), DURATION (default 10), AGENT_MS (default 50).
# Bounded: everything started here is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-rel}
levels=${CLIENTS:-8 32 64}
duration=${DURATION:-10}
agent_ms=${AGENT_MS:-50}

if [ -z "${NO_BUILD:-}" ]; then
  ninja -C "$build" -j3 zorvik-api >/tmp/zorvik-bench-provisioning-build.log ||
    { cat /tmp/zorvik-bench-provisioning-build.log >&2; exit 1; }
fi
api_bin=$(realpath "${API_BIN:-$build/src/cmd/server/zorvik-api}")

. bench/lib.sh provisioning

fingerprint=$(agent_certificate)
# Every call answered after the delay: the version probe with a version,
# everything else with {"data":null}.
cat >"$work/agent.py" <<'PY'
import http.server, ssl, sys, time
delay = int(sys.argv[4]) / 1000
class Agent(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)
        time.sleep(delay)
        body = b'{"data":{"version":"3.1.0"}}' if self.path.startswith("/api/v1/system/version") else b'{"data":null}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = answer
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Agent)
server.daemon_threads = True
server.request_queue_size = 1024
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
agent_port=$(free_port)
python3 "$work/agent.py" "$agent_port" "$work/agent.crt" "$work/agent.key" "$agent_ms" &
pids+=("$!")

start_api
token=$(admin_token "$api")
sql "INSERT INTO servers (name, hostname, agent_url, agent_token, roles, agent_tls_fingerprint,
     active, created_at, updated_at) VALUES ('web1', 'web1.example.test',
     'https://127.0.0.1:$agent_port', 'bench-token', 'standalone', '$fingerprint', true, now(), now())"
sql "INSERT INTO ip_addresses (server_id, address, type, active, created_at, updated_at)
     SELECT id, '203.0.113.10', 'shared', true, now(), now() FROM servers"
sql "INSERT INTO users (email, password, role, active, created_at, updated_at)
     VALUES ('customer@example.test', '!', 'customer', true, now(), now())"
customer=$(sql "INSERT INTO customers (user_id, first_name, last_name, email, active, created_at,
     updated_at) SELECT id, 'Bench', 'Kunde', email, true, now(), now() FROM users
     WHERE email = 'customer@example.test' RETURNING id" | head -1)
package=$(sql "INSERT INTO packages (name, ssl_enabled, created_at, updated_at)
     VALUES ('bench', false, now(), now()) RETURNING id" | head -1)

for clients in $levels; do
  python3 - "$api" "$token" "$customer" "$package" "$clients" "$duration" <<'PY'
import http.client, json, sys, threading, time, urllib.parse
api, token, customer, package, clients, duration = sys.argv[1:]
clients, duration = int(clients), float(duration)
host = urllib.parse.urlparse(api)
times, per_client, statuses = [], [0] * clients, {}
lock = threading.Lock()
end = time.monotonic() + duration
def client(i):
    conn = http.client.HTTPConnection(host.hostname, host.port, timeout=120)
    n = 0
    while time.monotonic() < end:
        n += 1
        body = json.dumps({"customer_id": int(customer), "package_id": int(package),
                           "domain": f"c{clients}-{i}-{n}.bench.example"})
        t0 = time.monotonic()
        try:
            conn.request("POST", "/api/v1/admin/subscriptions", body,
                         {"Authorization": "Bearer " + token, "Content-Type": "application/json"})
            r = conn.getresponse()
            r.read()
            status = r.status
        except Exception:
            status = "error"
            conn = http.client.HTTPConnection(host.hostname, host.port, timeout=120)
        dt = time.monotonic() - t0
        with lock:
            statuses[status] = statuses.get(status, 0) + 1
            if status == 201:
                times.append(dt)
                per_client[i] += 1
threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
t0 = time.monotonic()
for t in threads:
    t.start()
for t in threads:
    t.join()
wall = time.monotonic() - t0
times.sort()
def pct(p):
    return times[min(len(times) - 1, int(p * len(times)))] if times else 0.0
p50, p99 = pct(0.50), pct(0.99)
other = {k: v for k, v in statuses.items() if k != 201}
print(f"{clients:3d} clients: {len(times) / wall:6.1f} set-ups/s  p50 {p50:5.2f} s  p99 {p99:5.2f} s  "
      f"max {times[-1] if times else 0:5.2f} s  p99/p50 {p99 / p50 if p50 else 0:4.2f}  "
      f"per client {min(per_client)}-{max(per_client)}  other answers {other or 'none'}")
PY
done
grep -o '"msg":"provisioner: concurrent set-ups"[^}]*' "$work/api.log" | head -1 || true
