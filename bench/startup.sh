#!/usr/bin/env bash
# What a restart costs over data: for each size of SCALES (default 2,000,
# 200,000 and 1,000,000 rows in each table of bench/seed_lists.sql, a tenth
# as many customers), the database is seeded and settled (VACUUM ANALYZE),
# then zorvik-api is started STARTS times (default 3) and stopped again;
# per start:
#   - the time from the process start to the first /health 200;
#   - zorvik-api's CPU and PostgreSQL's (the postmaster and all its
#     children, ended ones included) over that time.
# The first start after seeding is the one that heals what the seed left
# (databases without a server, for one); the later ones find nothing to do.
#
# Environment: BUILD_DIR (default build), API_BIN (another zorvik-api, e.g.
# an older one), NO_BUILD, SCALES, STARTS, SERVER_CPUS (default 0-1).
# Bounded: every start waits at most 300 s for /health; everything started
# here is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
scales=${SCALES:-2000 200000 1000000}
starts=${STARTS:-3}
server_cpus=${SERVER_CPUS:-0-1}

if [ -z "${NO_BUILD:-}" ]; then
  ninja -C "$build" zorvik-api >/tmp/zorvik-bench-startup-build.log ||
    { cat /tmp/zorvik-bench-startup-build.log >&2; exit 1; }
fi
api_bin=${API_BIN:-$build/src/cmd/server/zorvik-api}

. bench/lib.sh startup

api_port=$(free_port)
api=http://127.0.0.1:$api_port
launch() {
  JWT_SECRET=bench-secret-bench-secret SERVER_PORT=$api_port APP_ENV=production \
    DB_SSLMODE=disable taskset -c "$server_cpus" "$api_bin" >"$work/api.log" 2>&1 &
  api_pid=$!
  pids+=("$api_pid")
}
stop_api() {
  kill -TERM "$api_pid" 2>/dev/null || true
  wait "$api_pid" 2>/dev/null || true
}

# The schema, an administrator and the users and package the seed expects.
launch
wait_healthy "$api" "$api_pid" "$work/api.log"
password='bench password of some length'
seed_accounts "$api" "$password"
stop_api

# Polls /health every 10 ms for at most 300 s; prints the seconds it took.
time_to_health() {
  python3 - "$api/health" "$api_pid" "$1" <<'PY'
import sys, time, urllib.request, os
url, pid, t0 = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
deadline = t0 + 300
while time.time() < deadline:
    try:
        if urllib.request.urlopen(url, timeout=1).status == 200:
            print(f"{time.time() - t0:.2f}")
            sys.exit(0)
    except Exception:
        pass
    try:
        os.kill(pid, 0)
    except OSError:
        print("died"); sys.exit(1)
    time.sleep(0.01)
print("timeout"); sys.exit(1)
PY
}

printf '%-10s %-6s %10s %12s %12s\n' rows start health_s api_cpu_ms pg_cpu_ms
for n in $scales; do
  psql -qAtX -v ON_ERROR_STOP=1 -v n="$n" -v c=$((n / 10)) -f bench/seed_lists.sql >/dev/null
  psql -qAtX -c "VACUUM ANALYZE"
  for i in $(seq "$starts"); do
    api_pid=$$
    read -r _ pg0 < <(cpu_ticks)
    t0=$(date +%s.%N)
    launch
    secs=$(time_to_health "$t0") || { cat "$work/api.log" >&2; exit 1; }
    read -r api1 pg1 < <(cpu_ticks)
    printf '%-10s %-6s %10s %12d %12d\n' "$n" "$i" "$secs" $((api1 * 1000 / hz)) \
      $(((pg1 - pg0) * 1000 / hz))
    stop_api
  done
done
