#!/usr/bin/env bash
# A database outage as users see it (bench/db_faults.py has the phases): a
# 10 s stop of PostgreSQL under a steady load of /auth/me (answers by
# status during and after it), a 25 s and a 45 s freeze (the longest
# request: the second one past the wait for a reply's bound), and a
# normal request's latency beside 30 clients that ask for a whole list of
# 60,000 monitors and read nothing.
#
# Environment: BUILD_DIR (default build), API_BIN (another zorvik-api, e.g.
# the one of an older commit), NO_BUILD, STOP_S, FREEZE_S (a list, default
# "25,45"), AFTER_S, LOAD_THREADS, STALLED, MONITORS (default 60000), PHASES
# (default "stop,freeze,stalled").
# Bounded: the cluster and the server started here are stopped at the end;
# every connection is on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
monitors=${MONITORS:-60000}
if [ -z "${NO_BUILD:-}" ]; then
  ninja -C "$build" zorvik-api >/tmp/zorvik-bench-db-faults-build.log ||
    { cat /tmp/zorvik-bench-db-faults-build.log >&2; exit 1; }
fi
api_bin=${API_BIN:-$build/src/cmd/server/zorvik-api}

. bench/lib.sh db_faults

start_api HTTP_IO_THREADS=4
token=$(admin_token "$api")
site=$(bench_site "https://127.0.0.1:1")
# Disabled, so that no worker probes them.
sql "INSERT INTO uptime_monitors (site_id, customer_id, name, target, enabled, created_at,
       updated_at)
     SELECT $site, customer_id, 'm' || g, 'https://127.0.0.1:1/' || g, false, now(), now()
     FROM sites, generate_series(1, $monitors) g WHERE id = $site"
password='bench password of some length'
hash=$(sql "SELECT password FROM users WHERE email = 'bench@example.test'")
sql "UPDATE users SET password = '$hash' WHERE email = 'c@example.test'"
customer_token=$(curl -fs -X POST "$api/api/v1/auth/login" \
  -d "{\"email\":\"c@example.test\",\"password\":\"$password\"}" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')
python3 bench/db_faults.py "$api" "$pgroot" "$token" "$token" "$customer_token"
