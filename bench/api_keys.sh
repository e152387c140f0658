#!/usr/bin/env bash
# The API-key request over time and over the number of keys, on a freshly
# installed panel (zorvik-api of BUILD_DIR, default build/, on a private
# cluster): GET /api/v1/auth/me with X-API-Key from one address,
#   - ROUNDS (default 10) consecutive rounds of wrk at 8 connections,
#     DURATION seconds each (default 5): the rate of each, so that a cost
#     that grows with the calls made shows as a falling rate;
#   - the login_attempts rows those rounds wrote, per minute;
#   - the same with a bearer token, and PostgreSQL's and the server's CPU
#     per request of both;
#   - one round with KEYS (default 20,000) further keys in the panel.
# The server runs on SERVER_CPUS (default 0-3), wrk on LOAD_CPUS (4-7).
# Bounded: everything started here is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
duration=${DURATION:-5}
rounds=${ROUNDS:-10}
keys=${KEYS:-20000}
server_cpus=${SERVER_CPUS:-0-3}
load_cpus=${LOAD_CPUS:-4-7}

if [ -z "${NO_BUILD:-}" ]; then
  ninja -C "$build" zorvik-api >/tmp/zorvik-bench-api-keys-build.log ||
    { cat /tmp/zorvik-bench-api-keys-build.log >&2; exit 1; }
fi
api_bin=${API_BIN:-$build/src/cmd/server/zorvik-api}

. bench/lib.sh api-keys
start_api HTTP_IO_THREADS=4
taskset -apc "$server_cpus" "$api_pid" >/dev/null
admin_credentials "$api"


# One round: sets rate, api_us and pg_us.
round() {  # header
  local a0 p0 a1 p1 requests
  read -r a0 p0 < <(cpu_ticks)
  taskset -c "$load_cpus" wrk -t4 -c8 -d"${duration}s" -H "$1" "$api/api/v1/auth/me" >"$work/wrk.txt"
  read -r a1 p1 < <(cpu_ticks)
  if grep -q 'Non-2xx' "$work/wrk.txt"; then
    echo "refused answers:" >&2
    cat "$work/wrk.txt" >&2
    exit 1
  fi
  rate=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")
  requests=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
  api_us=$(python3 -c "print(round(($a1 - $a0) * 1e6 / $hz / max($requests, 1)))")
  pg_us=$(python3 -c "print(round(($p1 - $p0) * 1e6 / $hz / max($requests, 1)))")
}

attempts() { sql "SELECT count(*) FROM login_attempts"; }

echo "API key, $rounds rounds of ${duration} s at 8 connections, one address:"
a0=$(attempts)
t0=$SECONDS
first=
for i in $(seq "$rounds"); do
  round "X-API-Key: $api_key"
  first=${first:-$rate}
  printf '  round %2d  %9.0f req/s  api %5s µs  pg %5s µs\n' "$i" "$rate" "$api_us" "$pg_us"
done
last=$rate
key_pg=$pg_us
key_api=$api_us
minutes=$(python3 -c "print(max(($SECONDS - $t0) / 60, 1 / 60))")
written=$(($(attempts) - a0))
printf '  last/first %.2f; login_attempts rows written: %s in %.1f min (%.2f a minute)\n' \
  "$(python3 -c "print($last / $first)")" "$written" "$minutes" \
  "$(python3 -c "print($written / $minutes)")"

round "Authorization: Bearer $token"
printf 'bearer token:           %9.0f req/s  api %5s µs  pg %5s µs  (API key pg/bearer pg %.2f)\n' \
  "$rate" "$api_us" "$pg_us" "$(python3 -c "print($key_pg / max($pg_us, 1))")"

sql "INSERT INTO api_keys (user_id, name, key_hash, key_prefix, created_at)
     SELECT u.id, 'k' || g, encode(sha256(convert_to('other-' || g, 'UTF8')), 'hex'), 'zk_o', now()
     FROM users u, generate_series(1, $keys) g WHERE u.email = 'bench@example.test'"
round "X-API-Key: $api_key"
printf 'API key, %s keys more:  %9.0f req/s  api %5s µs  pg %5s µs  (against the last round %.2f)\n' \
  "$keys" "$rate" "$api_us" "$pg_us" "$(python3 -c "print($rate / $last)")"
