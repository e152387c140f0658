#!/usr/bin/env bash
# Private PostgreSQL clusters for tests and local runs.
#
#   pg-cluster.sh dir <path>        folder to use for <path> (see below)
#   pg-cluster.sh start <dir>       initdb once, start unless running (reuses
#                                   the last port while it is free)
#   pg-cluster.sh stop <dir>        fast shutdown; nothing to do when stopped
#   pg-cluster.sh test-env <dir>    "export ZORVIK_TEST_PG*=…" lines for eval
#   pg-cluster.sh env <dir> [name]  creates role and database <name>
#                                   (default zorvik) with a password kept in
#                                   the folder; prints DB_*=… lines
#   pg-cluster.sh destroy <dir>     stop and delete the folder
#
# The server listens on 127.0.0.1 only, on a free port, with its socket in
# <dir>/run. TCP logins need a password (scram-sha-256); the socket trusts
# local users, which setup uses. The superuser is "postgres". Durability is
# switched off (fsync, full page writes): these clusters are disposable.
#
# As root, initdb and the server run as the unprivileged user postgres,
# which must own the folder and reach it. A checkout under /root is not
# reachable by postgres, and a deep path would make the socket path too long
# for the kernel; in both cases the cluster lives in
# /tmp/zorvik-pg-<hash of the path> instead. Every command maps <dir> the
# same way, so callers may pass either the path or what "dir" printed.
set -euo pipefail

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
SUPERUSER=postgres

die() {
  echo "pg-cluster: $*" >&2
  exit 1
}

is_root() { [ "$(id -u)" -eq 0 ]; }

as_pg() {
  # postgres may not be able to enter the caller's working folder, and the
  # server must not inherit the lock (fd 9), or it would hold it forever.
  if is_root; then
    (cd / && runuser -u postgres -- "$@" 9>&-)
  else
    (cd / && "$@" 9>&-)
  fi
}

# Whether postgres could use $1 (which may not exist yet).
reachable() {
  local d=$1 a
  # "<d>/run/.s.PGSQL.65535" must fit in a unix socket address (107 bytes).
  [ "${#d}" -le 80 ] || return 1
  is_root || return 0
  a=$d
  while [ ! -e "$a" ]; do a=$(dirname "$a"); done
  # start hands <d> itself over to postgres and creates missing folders as
  # root (mode 755), so postgres must be able to search the nearest existing
  # ancestor; access(2) then checks every folder above it too.
  [ "$a" = "$d" ] && a=$(dirname "$d")
  as_pg test -x "$a" 2>/dev/null
}

resolve() {
  [ -n "${1:-}" ] || die "missing folder argument"
  local abs fallback
  abs=$(realpath -m -- "$1")
  fallback=/tmp/zorvik-pg-$(printf %s "$abs" | sha256sum | cut -c1-16)
  if [ -f "$abs/data/PG_VERSION" ]; then
    echo "$abs"
  elif [ -f "$fallback/data/PG_VERSION" ]; then
    echo "$fallback"
  elif reachable "$abs"; then
    echo "$abs"
  else
    echo "$fallback"
  fi
}

lock() {
  exec 9>>"$1/.lock"
  flock 9
}

running() {
  [ -f "$1/data/postmaster.pid" ] && as_pg "$PG_BIN/pg_ctl" -D "$1/data" status >/dev/null 2>&1
}

port_busy() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# A port outside the kernel's range for outgoing connections: inside it, a
# client that keeps dialling a stopped cluster can be given that very port
# as its own (a connection to itself) and keep the cluster from coming back.
pick_port() {
  local p lo=32768 hi=60999 first=20000 count
  read -r lo hi </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  if ((lo > 12000)); then
    count=$((lo - 10000)) first=10000
  elif ((hi < 63000)); then
    count=$((65000 - hi)) first=$((hi + 1))
  else
    count=40000
  fi
  for _ in $(seq 1 100); do
    p=$((first + (RANDOM * 32768 + RANDOM) % count))
    if ! port_busy "$p"; then
      echo "$p"
      return
    fi
  done
  die "no free port found"
}

random_hex() { head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

prepare_folder() {
  local root=$1
  if [ ! -d "$root" ]; then
    mkdir -p -m 700 "$root"
  fi
  if is_root; then
    chown postgres:postgres "$root"
  elif [ ! -O "$root" ]; then
    die "$root belongs to $(stat -c %U "$root")"
  fi
}

init_cluster() {
  local root=$1
  mkdir -p "$root/run"
  [ -f "$root/password" ] || (umask 077 && random_hex >"$root/password")
  if is_root; then chown -R postgres:postgres "$root"; fi
  rm -rf "$root/data"
  if ! as_pg "$PG_BIN/initdb" -D "$root/data" -U "$SUPERUSER" --pwfile="$root/password" \
    --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C --no-sync \
    --no-instructions >"$root/initdb.log" 2>&1; then
    cat "$root/initdb.log" >&2
    die "initdb failed"
  fi
  echo "include_if_exists = 'zorvik.conf'" >>"$root/data/postgresql.conf"
}

write_conf() {
  local root=$1 port=$2
  cat >"$root/data/zorvik.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$root/run'
max_connections = 300
fsync = off
synchronous_commit = off
full_page_writes = off
wal_level = minimal
max_wal_senders = 0
checkpoint_timeout = 30min
timezone = 'UTC'
log_timezone = 'UTC'
log_min_error_statement = fatal
# Tests count the statements a pass runs (a query per row shows as a count
# that grows with the rows).
# Room for the statements of every test database at once, so that none is
# evicted between two readings of a test; schema statements are not kept.
shared_preload_libraries = 'pg_stat_statements'
pg_stat_statements.max = 100000
pg_stat_statements.track_utility = off
# and how often PostgreSQL planned a statement that a connection prepared once
# (a plan made afresh for every run costs more than most of our statements).
pg_stat_statements.track_planning = on
EOF
  if is_root; then chown postgres:postgres "$root/data/zorvik.conf"; fi
}

start_server() {
  local root=$1 port="" before
  [ -f "$root/port" ] && port=$(cat "$root/port")
  for _ in 1 2 3 4 5 6 7 8; do
    if [ -z "$port" ] || port_busy "$port"; then port=$(pick_port); fi
    write_conf "$root" "$port"
    echo "$port" >"$root/port"
    before=$(stat -c %s "$root/server.log" 2>/dev/null || echo 0)
    if as_pg "$PG_BIN/pg_ctl" -D "$root/data" -l "$root/server.log" -w -t 60 -s start \
      >/dev/null 2>&1; then
      return 0
    fi
    # Someone took the port between the check and the bind: try another.
    if tail -c +"$((before + 1))" "$root/server.log" 2>/dev/null |
      grep -q 'could not bind\|could not create any TCP/IP sockets'; then
      port=""
      continue
    fi
    tail -c +"$((before + 1))" "$root/server.log" >&2 || true
    die "server did not start (log: $root/server.log)"
  done
  die "server did not start: no usable port"
}

need_running() {
  running "$1" || die "no cluster running in $1 (run: $0 start $1)"
}

psql_admin() {
  local root=$1
  shift
  "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$root/run" -p "$(cat "$root/port")" \
    -U "$SUPERUSER" -d postgres "$@"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
  dir)
    resolve "${1:-}"
    ;;
  start)
    root=$(resolve "${1:-}")
    prepare_folder "$root"
    lock "$root"
    if ! running "$root"; then
      [ -f "$root/data/PG_VERSION" ] || init_cluster "$root"
      start_server "$root"
    fi
    echo "$root"
    ;;
  stop)
    root=$(resolve "${1:-}")
    [ -d "$root/data" ] || exit 0
    lock "$root"
    if running "$root"; then
      as_pg "$PG_BIN/pg_ctl" -D "$root/data" -m fast -w -t 60 -s stop >/dev/null
    fi
    ;;
  test-env)
    root=$(resolve "${1:-}")
    need_running "$root"
    echo "export ZORVIK_TEST_PGHOST=127.0.0.1"
    echo "export ZORVIK_TEST_PGPORT=$(cat "$root/port")"
    echo "export ZORVIK_TEST_PGUSER=$SUPERUSER"
    echo "export ZORVIK_TEST_PGPASSWORD=$(cat "$root/password")"
    ;;
  env)
    root=$(resolve "${1:-}")
    name=${2:-zorvik}
    [[ "$name" =~ ^[a-z_][a-z0-9_]*$ ]] || die "database name: a-z, 0-9 and _ only, not starting with a digit"
    need_running "$root"
    lock "$root"
    pwfile=$root/db-$name.password
    [ -f "$pwfile" ] || (umask 077 && random_hex >"$pwfile")
    password=$(cat "$pwfile")
    psql_admin "$root" -v name="$name" -v password="$password" >/dev/null <<'SQL'
SELECT format('CREATE ROLE %I LOGIN', :'name')
  WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = :'name') \gexec
SELECT format('ALTER ROLE %I PASSWORD %L', :'name', :'password') \gexec
SELECT format('CREATE DATABASE %I OWNER %I', :'name', :'name')
  WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = :'name') \gexec
SQL
    echo "DB_HOST=127.0.0.1"
    echo "DB_PORT=$(cat "$root/port")"
    echo "DB_USER=$name"
    echo "DB_PASSWORD=$password"
    echo "DB_NAME=$name"
    echo "DB_SSLMODE=disable"
    ;;
  destroy)
    root=$(resolve "${1:-}")
    [ -e "$root" ] || exit 0
    if [ -d "$root/data" ] && running "$root"; then
      as_pg "$PG_BIN/pg_ctl" -D "$root/data" -m immediate -w -t 60 -s stop >/dev/null || true
    fi
    rm -rf -- "$root"
    ;;
  *)
    echo "usage: $0 dir|start|stop|test-env|env|destroy <dir> [name]" >&2
    exit 2
    ;;
esac
