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

# The first administrator, made through the setup, and a bearer token of
# its login on the server at the base URL.  usage: token=$(admin_token URL)
admin_token() {
  local password='bench password of some length'
  curl -fs -X POST "$1/api/v1/setup/complete" \
    -d "{\"email\":\"bench@example.test\",\"password\":\"$password\"}" >/dev/null
  curl -fs -X POST "$1/api/v1/auth/login" \
    -d "{\"email\":\"bench@example.test\",\"password\":\"$password\"}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])'
}

# The same administrator's token and an API key, in this throwaway
# database only: sets token and api_key.  usage: admin_credentials URL
admin_credentials() {
  token=$(admin_token "$1")
  api_key=zk_bench_$(python3 -c 'import secrets; print(secrets.token_hex(16))')
  sql "INSERT INTO api_keys (user_id, name, key_hash, key_prefix, created_at)
       SELECT id, 'bench', encode(sha256(convert_to('$api_key', 'UTF8')), 'hex'), 'zk_bench', now()
       FROM users WHERE email = 'bench@example.test'"
}

# The administrator (through the setup), a reseller (id 1) and a customer
# sharing one password, and the package "bench": what bench/seed_lists.sql
# expects, in this throwaway database only.  usage: seed_accounts URL PASSWORD
seed_accounts() {
  curl -fs -X POST "$1/api/v1/setup/complete" \
    -d "{\"email\":\"admin@bench.test\",\"password\":\"$2\"}" >/dev/null
  sql "INSERT INTO users (email, password, role, active, created_at, updated_at)
       SELECT e, password, r, true, now(), now() FROM users,
         (VALUES ('reseller@bench.test', 'reseller'), ('customer@bench.test', 'customer')) v(e, r)
       WHERE email = 'admin@bench.test'"
  sql "INSERT INTO resellers (id, user_id, first_name, last_name, email, active, created_at, updated_at)
       SELECT 1, id, 'Rita', 'Reseller', email, true, now(), now() FROM users
       WHERE email = 'reseller@bench.test'"
  sql "INSERT INTO packages (name, created_at, updated_at) VALUES ('bench', now(), now())"
}

# A stand-in agent's certificate for localhost: $work/agent.crt and
# $work/agent.key; prints its SHA-256 fingerprint as the registry stores it.
agent_certificate() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
    -keyout "$work/agent.key" -out "$work/agent.crt" 2>/dev/null
  openssl x509 -in "$work/agent.crt" -noout -fingerprint -sha256 |
    sed 's/.*=//; s/://g' | tr 'A-F' 'a-f'
}

# An active server whose agent is at the URL, a customer with a package and
# an active subscription there, and one site of it (Linux user web_bench,
# bench.example); prints the site's id.  usage: site=$(bench_site AGENT_URL)
bench_site() {
  local server user customer package sub
  server=$(sql "INSERT INTO servers (name, hostname, agent_url, agent_token, roles, active,
                  created_at, updated_at)
                VALUES ('bench', 'bench.local', '$1', 'bench-token', 'standalone', true, now(),
                  now()) RETURNING id" | head -1)
  user=$(sql "INSERT INTO users (email, password, role, active, created_at, updated_at)
              VALUES ('c@example.test', '!', 'customer', true, now(), now()) RETURNING id" | head -1)
  customer=$(sql "INSERT INTO customers (user_id, first_name, last_name, email, created_at,
                    updated_at)
                  VALUES ($user, 'C', 'D', 'c@example.test', now(), now()) RETURNING id" | head -1)
  package=$(sql "INSERT INTO packages (name, created_at, updated_at) VALUES ('bench', now(), now())
                 RETURNING id" | head -1)
  sub=$(sql "INSERT INTO subscriptions (customer_id, package_id, server_id, home_dir, main_domain,
               created_at, updated_at)
             VALUES ($customer, $package, $server, '/h', 'bench.example', now(), now())
             RETURNING id" | head -1)
  sql "INSERT INTO sites (subscription_id, customer_id, server_id, linux_username, domain,
         document_root, created_at, updated_at)
       VALUES ($sub, $customer, $server, 'web_bench', 'bench.example', '/var/www', now(), now())
       RETURNING id" | head -1
}

# An active WordPress installation at "/" of the site; prints its id.
# usage: install=$(bench_wordpress SITE_ID)
bench_wordpress() {
  sql "INSERT INTO wordpress_installations (site_id, subscription_id, customer_id, wp_path,
         admin_user, admin_email, status, created_at, updated_at)
       SELECT id, subscription_id, customer_id, '/', 'wpadmin', 'c@example.test', 'active',
         now(), now() FROM sites WHERE id = $1 RETURNING id" | head -1
}

# Starts $api_bin on a free port with the extra environment given
# (VAR=value …), sets api and api_pid and waits until it answers.
start_api() {
  local port
  port=$(free_port)
  env JWT_SECRET=bench-secret-bench-secret SERVER_PORT="$port" APP_ENV=production \
    DB_SSLMODE=disable "$@" "$api_bin" >"$work/api.log" 2>&1 &
  api_pid=$!
  pids+=("$api_pid")
  api=http://127.0.0.1:$port
  wait_healthy "$api" "$api_pid" "$work/api.log"
}

# A value in kB of the server's /proc status (VmRSS, VmHWM).
api_status_kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$api_pid/status"; }

# zorvik-api's CPU ticks ($api_pid) and those of PostgreSQL (postmaster and
# children, ended ones included), hz of them a second.
postmaster=$(head -1 "$pgroot/data/postmaster.pid")
cpu_ticks() {
  API_PID=$api_pid PM=$postmaster python3 - <<'PY'
import os
def ticks(pid):
    try:
        f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return int(f[11]) + int(f[12]), int(f[1])
    except OSError:
        return 0, -1
api = ticks(os.environ["API_PID"])[0]
# The postmaster's own time and that of its children, live ones read
# directly, ended ones (connections closed, parallel workers) from the
# postmaster's cutime and cstime.
f = open(f"/proc/{os.environ['PM']}/stat").read().rsplit(")", 1)[1].split()
pg = sum(int(x) for x in f[11:15])
for p in os.listdir("/proc"):
    if p.isdigit():
        t, ppid = ticks(p)
        if ppid == int(os.environ["PM"]):
            pg += t
print(api, pg)
PY
}
hz=$(getconf CLK_TCK)
