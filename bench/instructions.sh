#!/usr/bin/env bash
# Instructions per GET /api/v1/auth/me request, or of TARGET (a route such
# as /api/v1/admin/domains; SEED=n seeds the list tables with n rows as
# bench/lists.sh does), with the administrator's bearer token, the
# reseller's or customer's of the seeded lists (AS=reseller or
# AS=customer, with SEED), or an API key with HEADER=key, counted by valgrind's callgrind in the server's own
# process over REQUESTS requests sent one after another on one kept-alive
# connection, after a warm-up; for each binary given (default the build's
# zorvik-api), one after the other. Unlike CPU time the count repeats to
# the instruction whatever else the machine runs, so it tells a cut in the
# server's own work from this machine's drift; the kernel's share (system
# calls, wake-ups) is not in it: bench/syscalls.sh and bench/edge.sh count
# those. TOP (default 25) functions by their own instructions are listed.
#
# usage: bench/instructions.sh [BIN...]
# Environment: BUILD_DIR (default build), REQUESTS (3000), HEADER, AS, TOP,
# DUMP_DIR (keeps each binary's callgrind dump there, for callgrind_annotate).
# Bounded: everything started here is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
requests=${REQUESTS:-3000}
bins=("$@")
[ ${#bins[@]} -gt 0 ] || bins=("$build/src/cmd/server/zorvik-api")
command -v valgrind >/dev/null || { echo "instructions.sh needs valgrind" >&2; exit 1; }
. bench/lib.sh instructions

run_env=(JWT_SECRET=bench-secret-bench-secret APP_ENV=production DB_SSLMODE=disable
  HTTP_IO_THREADS=2)
# The database is migrated and the credentials made by a plain run first.
port=$(free_port)
env "${run_env[@]}" SERVER_PORT=$port "${bins[0]}" >"$work/setup.log" 2>&1 &
setup_pid=$!
pids+=("$setup_pid")
wait_healthy "http://127.0.0.1:$port" "$setup_pid" "$work/setup.log"
admin_credentials "http://127.0.0.1:$port"
if [ -n "${SEED:-}" ]; then
  sql "INSERT INTO users (email, password, role, active, created_at, updated_at)
       SELECT e, password, r, true, now(), now() FROM users,
         (VALUES ('reseller@bench.test', 'reseller'), ('customer@bench.test', 'customer')) v(e, r)
       WHERE email = 'bench@example.test'"
  sql "INSERT INTO resellers (id, user_id, first_name, last_name, email, active, created_at, updated_at)
       SELECT 1, id, 'Rita', 'Reseller', email, true, now(), now() FROM users
       WHERE email = 'reseller@bench.test'"
  sql "INSERT INTO packages (name, created_at, updated_at) VALUES ('bench', now(), now())"
  psql -qAtX -v ON_ERROR_STOP=1 -v n="$SEED" -v c=$((SEED / 10)) -f bench/seed_lists.sql >/dev/null
  psql -qAtX -c "VACUUM ANALYZE"
fi
target=${TARGET:-/api/v1/auth/me}
if [ -n "${AS:-}" ]; then
  [ -n "${SEED:-}" ] || { echo "AS needs SEED" >&2; exit 1; }
  token=$(curl -fs -X POST "http://127.0.0.1:$port/api/v1/auth/login" \
    -d "{\"email\":\"$AS@bench.test\",\"password\":\"bench password of some length\"}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')
fi
kill -TERM "$setup_pid"
wait "$setup_pid" || true
if [ "${HEADER:-bearer}" = key ]; then header="X-API-Key: $api_key"; else header="Authorization: Bearer $token"; fi

for bin in "${bins[@]}"; do
  port=$(free_port)
  out=$work/callgrind.out
  rm -f "$out"*
  env "${run_env[@]}" SERVER_PORT=$port \
    valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$out" "$bin" >"$work/api.log" 2>&1 &
  vg=$!
  pids+=("$vg")
  for _ in $(seq 600); do
    curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
    kill -0 "$vg" 2>/dev/null || { cat "$work/api.log" >&2; exit 1; }
    sleep 0.2
  done
  # Warm-up: statements prepared, caches filled, threads started.
  python3 bench/keepalive_requests.py "$port" 500 "$header" "$target"
  callgrind_control -z "$vg" >/dev/null 2>&1
  python3 bench/keepalive_requests.py "$port" "$requests" "$header" "$target"
  callgrind_control -d "$vg" >/dev/null 2>&1
  kill -TERM "$vg"
  wait "$vg" || true
  # One dump a thread: the requests' cost is that of the threads that run
  # the I/O loop and of the pools' threads (handlers and the jobs they
  # start); the periodic workers' passes, which may fall into the window,
  # are left out.
  dumps=()
  for f in "$out".*; do
    [[ $f == *-[0-9]* ]] || continue
    grep -q -m1 -e 'http::run_io' -e 'ThreadPool::run_worker' "$f" || continue
    grep -q -m1 'Routine::loop' "$f" || dumps+=("$f")
  done
  [ -z "${DUMP_DIR:-}" ] || cp "${dumps[@]}" "$DUMP_DIR/"
  echo "--- $bin"
  python3 bench/callgrind_self.py "$requests" "${TOP:-25}" "${dumps[@]}"
done
