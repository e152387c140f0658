# Shared set-up of the scripts in bench/, sourced from the checkout's root
# with a short name: a work folder, a private PostgreSQL cluster with its
# environment (PG* for psql and pgbench, DB_* for zorvik-api), free_port,
# sql, and clean-up of the cluster, the folder and every process whose id
# the script adds to `pids`.
root=$(pwd)
work=$(mktemp -d "/tmp/zorvik-bench-$1.XXXXXX")
pgdir=$work/pg
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  bash "$root/scripts/pg-cluster.sh" destroy "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

pgroot=$(bash scripts/pg-cluster.sh start "$pgdir")
eval "$(bash scripts/pg-cluster.sh test-env "$pgdir")"
set -a
eval "$(bash scripts/pg-cluster.sh env "$pgdir")"
set +a
export PGHOST=$ZORVIK_TEST_PGHOST PGPORT=$ZORVIK_TEST_PGPORT PGUSER=$ZORVIK_TEST_PGUSER
export PGPASSWORD=$ZORVIK_TEST_PGPASSWORD PGDATABASE=$DB_NAME
sql() { psql -qAtX -v ON_ERROR_STOP=1 -c "$1"; }

# What one request made PostgreSQL run, as a pgbench script on stdout:
# runs the command (the request) with every statement logged to the
# cluster's log. Arguments before "--" are fragments of statements to leave
# out (see bench/statements.py).
request_statements() {
  local skip=() before log=$pgroot/server.log
  while [ "$1" != -- ]; do skip+=("$1"); shift; done
  shift
  sql "ALTER SYSTEM SET log_statement = 'all'" && sql "SELECT pg_reload_conf()" >/dev/null
  sleep 0.3
  before=$(stat -c %s "$log")
  "$@"
  sleep 0.3
  sql "ALTER SYSTEM RESET log_statement" && sql "SELECT pg_reload_conf()" >/dev/null
  tail -c +"$((before + 1))" "$log" | python3 "$root/bench/statements.py" "${skip[@]}"
}

# Waits until the server at base URL answers /health; a server that died
# or never answers ends the script with its log.  usage: wait_healthy URL PID LOG
wait_healthy() {
  for _ in $(seq 300); do
    curl -fs "$1/health" >/dev/null 2>&1 && return
    kill -0 "$2" 2>/dev/null || { cat "$3" >&2; exit 1; }
    sleep 0.1
  done
  echo "the server at $1 did not come up" >&2
  cat "$3" >&2
  exit 1
}

# One administrator, a login session and an API key, in this throwaway
# database only: sets token and api_key.  usage: admin_credentials URL
admin_credentials() {
  local password='bench password of some length'
  curl -fs -X POST "$1/api/v1/setup/complete" \
    -d "{\"email\":\"bench@example.test\",\"password\":\"$password\"}" >/dev/null
  token=$(curl -fs -X POST "$1/api/v1/auth/login" \
    -d "{\"email\":\"bench@example.test\",\"password\":\"$password\"}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')
  api_key=zk_bench_$(python3 -c 'import secrets; print(secrets.token_hex(16))')
  sql "INSERT INTO api_keys (user_id, name, key_hash, key_prefix, created_at)
       SELECT id, 'bench', encode(sha256(convert_to('$api_key', 'UTF8')), 'hex'), 'zk_bench', now()
       FROM users WHERE email = 'bench@example.test'"
}
