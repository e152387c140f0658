#!/usr/bin/env bash
# Logins per second (POST /api/v1/auth/login, bcrypt cost 10) with the
# client address spread over many X-Forwarded-For values, and authenticated
# GET /api/v1/auth/me per second with the token one login issued, against
# zorvik-api on a throwaway PostgreSQL cluster, measured with wrk on
# loopback in one run.
#
# bcrypt bounds the login figure: each login costs one cost-10 comparison
# of CPU time, so it is reported next to the machine's cores and the
# single-core bcrypt rate. A third run sends wrong passwords and unknown
# e-mails alternately and reports the latency of each, which should be
# alike (an unknown account still costs one comparison).
#
# Bounded: DURATION seconds (default 10) per run, then everything started
# here is stopped. BUILD_DIR picks an existing build folder (default:
# build/, configured and built by scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
duration=${DURATION:-10}
connections=${CONNECTIONS:-32}
threads=${THREADS:-4}

if [ -n "${BUILD_DIR:-}" ]; then
  build=$(cd "$BUILD_DIR" && pwd)
  ninja -C "$build" zorvik-api password_test >/dev/null
else
  bash scripts/build.sh zorvik-api password_test >/dev/null
  build=$root/build
fi

work=$(mktemp -d /tmp/zorvik-bench-login.XXXXXX)
chmod 755 "$work"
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

bash scripts/pg-cluster.sh start "$pgdir" >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(
  set -a
  eval "$(bash scripts/pg-cluster.sh env "$pgdir" | sed 's/^/export /')"
  JWT_SECRET=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  SERVER_PORT=$port
  APP_ENV=development
  exec "$build/src/cmd/server/zorvik-api" >"$work/server.log" 2>&1
) &
server_pid=$!
base=http://127.0.0.1:$port
for _ in $(seq 1 100); do
  curl -fs "$base/health" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fs "$base/health" >/dev/null || { cat "$work/server.log" >&2; exit 1; }

email=bench@example.test
password="bench password 1234"
curl -fs -X POST "$base/api/v1/setup/complete" \
  -d "{\"email\":\"$email\",\"password\":\"$password\"}" >/dev/null
token=$(curl -fs -X POST "$base/api/v1/auth/login" \
  -d "{\"email\":\"$email\",\"password\":\"$password\"}" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')

# Each request from another address of 10.0.0.0/8, so that neither the
# brute-force guard nor anything per address shapes the figure.
cat >"$work/login.lua" <<LUA
local n = 0
local bodies = {
  ok = '{"email":"$email","password":"$password"}',
  wrong = '{"email":"$email","password":"not the password"}',
  unknown = '{"email":"nobody@example.test","password":"not the password"}',
}
mode = os.getenv("LOGIN_MODE") or "ok"
request = function()
  n = n + 1
  local addr = string.format("10.%d.%d.%d", math.random(0, 255), math.random(0, 255), math.random(1, 254))
  local body = bodies[mode]
  if mode == "mixed" then body = (n % 2 == 0) and bodies.wrong or bodies.unknown end
  return wrk.format("POST", "/api/v1/auth/login",
    {["Content-Type"] = "application/json", ["X-Forwarded-For"] = addr}, body)
end
local statuses = {}
response = function(status) statuses[status] = (statuses[status] or 0) + 1 end
done = function(summary, latency, requests)
  io.write(string.format("  mean latency %.1f ms, p99 %.1f ms\n", latency.mean / 1000, latency:percentile(99) / 1000))
end
LUA

rps() { awk '/Requests\/sec/ {print $2}'; }

echo "cores: $(nproc)"
single=$(python3 - "$build" <<'PY'
import ctypes, time, sys
lib = ctypes.CDLL("libcrypt.so.1")
lib.crypt.restype = ctypes.c_char_p
h = b"$2b$10$nQKXFGt0ZYpSd1Z/tUrkA.vYEwQ0cI6PudZdQOHxOXezpVoLF7.2K"
n, t = 0, time.time()
while time.time() - t < 2:
    lib.crypt(b"x", h); n += 1
print(f"{n / (time.time() - t):.1f}")
PY
)
echo "bcrypt cost 10 on one core: $single comparisons/s"

echo "POST /api/v1/auth/login (success, ${connections} connections, ${duration}s):"
out=$(LOGIN_MODE=ok wrk -t"$threads" -c"$connections" -d"${duration}s" -s "$work/login.lua" "$base")
echo "$out" | grep -E "latency|Non-2xx" || true
logins=$(echo "$out" | rps)
echo "  logins/s: $logins"
python3 -c "import sys; l,s,c=map(float,sys.argv[1:]); print(f'  = {l/s:.2f} x one core of bcrypt, {l/(s*c)*100:.0f}% of {int(c)} cores')" \
  "$logins" "$single" "$(nproc)"

echo "GET /api/v1/auth/me (bearer token with session, ${connections} connections, ${duration}s):"
out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" -H "Authorization: Bearer $token" "$base/api/v1/auth/me")
echo "$out" | grep -E "Latency|Non-2xx" || true
echo "  requests/s: $(echo "$out" | rps)"

# One request at a time, the two kinds alternating, so that the machine's
# load drifts alike for both: the medians should be close.
python3 - "$base" "$email" <<'PY'
import json, statistics, sys, time, urllib.request, urllib.error
base, email = sys.argv[1:3]
def once(addr_n, who):
    body = json.dumps({"email": who, "password": "not the password"}).encode()
    req = urllib.request.Request(base + "/api/v1/auth/login", data=body, method="POST",
        headers={"Content-Type": "application/json",
                 "X-Forwarded-For": f"172.{16 + addr_n // 65536 % 16}.{addr_n // 256 % 256}.{addr_n % 256}"})
    t = time.perf_counter()
    try:
        urllib.request.urlopen(req).read()
    except urllib.error.HTTPError as e:
        e.read()
    return (time.perf_counter() - t) * 1000
wrong, unknown = [], []
for i in range(40):
    wrong.append(once(2 * i, email))
    unknown.append(once(2 * i + 1, "nobody@example.test"))
print(f"alternating single requests: wrong password median {statistics.median(wrong):.1f} ms, "
      f"unknown e-mail median {statistics.median(unknown):.1f} ms")
PY

for mode in wrong unknown; do
  echo "POST /api/v1/auth/login ($mode, ${connections} connections, ${duration}s):"
  out=$(LOGIN_MODE=$mode wrk -t"$threads" -c"$connections" -d"${duration}s" -s "$work/login.lua" "$base")
  echo "$out" | grep -E "latency|Non-2xx" || true
  echo "  answers/s: $(echo "$out" | rps)"
done
