#!/usr/bin/env bash
# Right-password logins from one client address, as an office behind one
# address logs in (bench/login_load.py, kept-alive connections, loopback):
#   1. at 4, 8 and 16 connections, DURATION seconds each (default 10): the
#      answers by status and the logins per second;
#   2. at 8 connections for OUTAGE_RUN seconds (default 40) with the
#      database stopped for 10 s after the first 5: the answers during the
#      whole run and those of the requests sent after the restart.
# Two customers with the same password take turns. Every run starts on a
# fresh database. API_BIN picks the binary (default build/, built first).
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${DURATION:-10}
outage_run=${OUTAGE_RUN:-40}
if [ -z "${API_BIN:-}" ]; then
  bash scripts/build.sh zorvik-api >/dev/null
  api_bin=$(pwd)/build/src/cmd/server/zorvik-api
else
  api_bin=$API_BIN
fi
. bench/lib.sh login-one-address

# The cluster on a port below the ephemeral range: while it is down, the
# server's reconnects to a port in that range can meet themselves and keep
# it in TIME-WAIT, and the cluster could not come back on it.
low_port=$(python3 -c '
import random, socket
for _ in range(200):
    p = random.randint(20000, 32000)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); print(p); break
    except OSError:
        pass
    finally:
        s.close()')
bash scripts/pg-cluster.sh stop "$pgdir" >/dev/null
echo "$low_port" >"$pgroot/port"
bash scripts/pg-cluster.sh start "$pgdir" >/dev/null
[ "$(cat "$pgroot/port")" = "$low_port" ] || { echo "the cluster did not take port $low_port" >&2; exit 1; }
export DB_PORT=$low_port PGPORT=$low_port

password='bench password of some length'
fresh() {
  [ -n "${api_pid:-}" ] && { kill -TERM "$api_pid" 2>/dev/null || true; wait "$api_pid" 2>/dev/null || true; }
  sql "DROP SCHEMA public CASCADE; CREATE SCHEMA public AUTHORIZATION $DB_USER" >/dev/null 2>&1
  start_api
  admin_token "$api" >/dev/null
  for who in c1 c2; do
    sql "INSERT INTO users (email, password, role, active, created_at, updated_at)
         SELECT '$who@example.test', password, 'customer', true, now(), now()
         FROM users WHERE email = 'bench@example.test'" >/dev/null
  done
}

echo "binary: $api_bin"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for c in 4 8 16; do
  fresh
  echo "one address, right password, $c connections, ${duration}s:"
  echo "  $(python3 bench/login_load.py "$api" 10.20.30.40 "$c" "$duration" "$password" \
    c1@example.test c2@example.test)"
done

fresh
marker=$work/restarted
python3 bench/login_load.py "$api" 10.20.30.40 8 "$outage_run" "$password" \
  c1@example.test c2@example.test --after "$marker" >"$work/outage.json" &
load=$!
pids+=("$load")
sleep 5
db_port=$(cat "$pgroot/port")
bash scripts/pg-cluster.sh stop "$pgdir" >/dev/null
sleep 10
# The server's reconnects may hold the port for a moment (a loopback
# connect to a closed port can meet itself): the cluster must come back on
# the port the server knows.
for _ in $(seq 20); do
  echo "$db_port" >"$pgroot/port"
  bash scripts/pg-cluster.sh start "$pgdir" >/dev/null || true
  [ "$(cat "$pgroot/port")" = "$db_port" ] && break
  bash scripts/pg-cluster.sh stop "$pgdir" >/dev/null || true
  sleep 0.2
done
sql "SELECT 1" >/dev/null || { echo "  the database does not answer after the restart"; ss -tanp | grep ":$db_port " | head -5; }
python3 -c 'import time; print(time.time())' >"$marker"
wait "$load"
echo "one address, right password, 8 connections, ${outage_run}s, database stopped for 10 s after 5 s:"
echo "  $(cat "$work/outage.json")"
# Rows in flight when the database stopped (a binary without the pending
# state has none: its rows in flight were failures from the start).
pending=$(sql "SELECT count(*) FROM login_attempts WHERE pending" 2>/dev/null || echo 0)
failures=$(sql "SELECT count(*) FROM login_attempts WHERE NOT success" 2>/dev/null || echo 0)
echo "  rows left: $((failures - pending)) failures, $pending pending"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
