#!/usr/bin/env bash
# The list routes on a seeded database at two sizes (SCALES, default 2,000
# and 200,000 rows in each table of bench/seed_lists.sql, with a tenth as
# many customers and a hundredth as many resellers), per route:
#   - statements per request, as PostgreSQL's statement log shows them for
#     one request at per_page 10 and at per_page 100 (background work of
#     the request, such as the mailbox usage refresh, and the reads of
#     panel settings, which a cache serves between refreshes, left out);
#   - requests/s at 8 and 64 connections (wrk), page 1 with the route's
#     default page size;
#   - zorvik-api's CPU µs per request and PostgreSQL's (the postmaster and
#     all its children, ended ones included), from /proc/<pid>/stat over
#     the 8-connection run;
#   - pgbench at 8 clients running the statements of one request
#     (parameters written in), and the route's rate as a share of it;
#   - for the administrator's lists at the largest size, a deep page
#     (offset DEEP_OFFSET) at 8 connections;
#   - for the lists answered whole (uptime monitors, import sessions, the
#     log of import session 1, backup schedules), the rows, the statements, one
#     request's CPU and the growth of the server's peak memory;
#   - at the end, page 1's server + PostgreSQL CPU per request at the
#     largest size over that at the smallest.
# The rows respect the schema's constraints; the database is vacuumed and
# analysed after each seeding, as a settled database would be.
#
# Environment: BUILD_DIR (default build), API_BIN (another zorvik-api, e.g.
# an older one), NO_BUILD, DURATION (seconds per measurement, default 5),
# SCALES (default "2000 200000"), DEEP_OFFSET (default 100000), ROUTES (a
# regular expression over the route names below), EXPLAIN_DIR (where to
# write EXPLAIN ANALYZE of each route's statements at the largest size),
# THREADS (default 4), CONNS64 (0: no run at 64 connections),
# SERVER_CPUS (default 0-3), LOAD_CPUS (default 4-7).
# Bounded: everything started here is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
duration=${DURATION:-5}
scales=${SCALES:-2000 200000}
deep_offset=${DEEP_OFFSET:-100000}
route_filter=${ROUTES:-.}
conns64=${CONNS64:-1}
threads=${THREADS:-4}
server_cpus=${SERVER_CPUS:-0-3}
load_cpus=${LOAD_CPUS:-4-7}

if [ -z "${NO_BUILD:-}" ]; then
  ninja -C "$build" zorvik-api >/tmp/zorvik-bench-lists-build.log ||
    { cat /tmp/zorvik-bench-lists-build.log >&2; exit 1; }
fi
api_bin=${API_BIN:-$build/src/cmd/server/zorvik-api}

. bench/lib.sh lists

api_port=$(free_port)
JWT_SECRET=bench-secret-bench-secret SERVER_PORT=$api_port APP_ENV=production \
  DB_SSLMODE=disable HTTP_IO_THREADS=$threads \
  taskset -c "$server_cpus" "$api_bin" >"$work/api.log" 2>&1 &
api_pid=$!
pids+=("$api_pid")
api=http://127.0.0.1:$api_port
wait_healthy "$api" "$api_pid" "$work/api.log"

# An administrator, a reseller and a customer sharing one password, in this
# throwaway database only.
password='bench password of some length'
seed_accounts "$api" "$password"
login() {
  curl -fs -X POST "$api/api/v1/auth/login" -d "{\"email\":\"$1\",\"password\":\"$password\"}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])'
}
admin_h="Authorization: Bearer $(login admin@bench.test)"
reseller_h="Authorization: Bearer $(login reseller@bench.test)"
customer_h="Authorization: Bearer $(login customer@bench.test)"

# n rows a table, a tenth as many customers (see the script).
seed() {
  psql -qAtX -v ON_ERROR_STOP=1 -v n="$1" -v c=$(($1 / 10)) -f bench/seed_lists.sql >/dev/null
  psql -qAtX -c "VACUUM ANALYZE"
}

routes=(
  "admin-customers|$admin_h|/api/v1/admin/customers"
  "admin-resellers|$admin_h|/api/v1/admin/resellers"
  "admin-subscriptions|$admin_h|/api/v1/admin/subscriptions"
  "admin-domains|$admin_h|/api/v1/admin/domains"
  "admin-sites|$admin_h|/api/v1/admin/sites"
  "admin-mailboxes|$admin_h|/api/v1/admin/email/mailboxes"
  "reseller-customers|$reseller_h|/api/v1/reseller/customers"
  "reseller-domains|$reseller_h|/api/v1/reseller/domains"
  "customer-domains|$customer_h|/api/v1/domains"
  "customer-sites|$customer_h|/api/v1/sites"
  "customer-mailboxes|$customer_h|/api/v1/email/mailboxes"
  "admin-databases|$admin_h|/api/v1/admin/databases"
  "admin-wordpress|$admin_h|/api/v1/admin/wordpress"
  "admin-backup-jobs|$admin_h|/api/v1/admin/backup/jobs"
  "customer-databases|$customer_h|/api/v1/databases"
  "customer-wordpress|$customer_h|/api/v1/wordpress"
  "admin-joomla|$admin_h|/api/v1/admin/joomla"
  "admin-subdomains|$admin_h|/api/v1/admin/subdomains"
  "admin-domain-aliases|$admin_h|/api/v1/admin/domain-aliases"
  "admin-protected-dirs|$admin_h|/api/v1/admin/protected-dirs"
  "admin-error-documents|$admin_h|/api/v1/admin/error-documents"
  "admin-forwarders|$admin_h|/api/v1/admin/email/forwarders"
  "admin-ftp|$admin_h|/api/v1/admin/ftp/accounts"
  "admin-cron|$admin_h|/api/v1/admin/cron"
  "admin-audit-logs|$admin_h|/api/v1/admin/audit-logs"
  "admin-notification-log|$admin_h|/api/v1/admin/notifications/log"
  "admin-webhook-deliveries|$admin_h|/api/v1/auth/webhooks/1/deliveries"
  "reseller-subscriptions|$reseller_h|/api/v1/reseller/subscriptions"
  "reseller-sites|$reseller_h|/api/v1/reseller/sites"
  "reseller-databases|$reseller_h|/api/v1/reseller/databases"
  "reseller-mailboxes|$reseller_h|/api/v1/reseller/email/mailboxes"
  "reseller-forwarders|$reseller_h|/api/v1/reseller/email/forwarders"
  "customer-subscriptions|$customer_h|/api/v1/subscriptions"
  "customer-joomla|$customer_h|/api/v1/joomla"
  "customer-subdomains|$customer_h|/api/v1/subdomains"
  "customer-domain-aliases|$customer_h|/api/v1/domain-aliases"
  "customer-protected-dirs|$customer_h|/api/v1/protected-dirs"
  "customer-error-documents|$customer_h|/api/v1/error-documents"
  "customer-forwarders|$customer_h|/api/v1/email/forwarders"
  "customer-ftp|$customer_h|/api/v1/ftp/accounts"
  "customer-cron|$customer_h|/api/v1/cron"
  "customer-backup-jobs|$customer_h|/api/v1/backup/jobs"
)
# Lists answered whole (no pages): every row at each size.
whole_routes=(
  "admin-uptime|$admin_h|/api/v1/admin/uptime/monitors"
  "admin-import-sessions|$admin_h|/api/v1/admin/import/sessions"
  "admin-import-session-logs|$admin_h|/api/v1/admin/import/sessions/1/logs"
  "admin-backup-schedules|$admin_h|/api/v1/admin/backup/schedules"
  "admin-reseller-customers|$admin_h|/api/v1/admin/resellers/1/customers"
  "customer-uptime|$customer_h|/api/v1/uptime/monitors"
)

# The statements of one request, as PostgreSQL ran them, as a pgbench
# script on stdout, less those that the counts leave out (above).
get_ok() {  # header url
  local code
  code=$(curl -s -o "$work/answer.json" -w '%{http_code}' -H "$1" "$2")
  [ "$code" = 200 ] || { echo "GET $2 answered $code: $(head -c 300 "$work/answer.json")" >&2; exit 1; }
}
capture() {  # header url
  request_statements "FROM panel_settings" \
    "SELECT name, COALESCE(mail_server_id, 0) FROM domains" -- get_ok "$1" "$2"
}


# Sets rate, requests, api_us and pg_us.
measure() {  # header url connections
  local a0 p0 a1 p1
  read -r a0 p0 < <(cpu_ticks)
  taskset -c "$load_cpus" wrk -t4 -c"$3" -d"${duration}s" -H "$1" "$2" >"$work/wrk.txt"
  read -r a1 p1 < <(cpu_ticks)
  if grep -q 'Non-2xx' "$work/wrk.txt"; then
    echo "refused answers while measuring $2:" >&2
    cat "$work/wrk.txt" >&2
    exit 1
  fi
  rate=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")
  requests=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
  api_us=$(python3 -c "print(round(($a1 - $a0) * 1e6 / $hz / max($requests, 1)))")
  pg_us=$(python3 -c "print(round(($p1 - $p0) * 1e6 / $hz / max($requests, 1)))")
}
tps() {  # script
  taskset -c "$load_cpus" pgbench -n -M prepared -c 8 -j 4 -T "$duration" -f "$1" \
    >"$work/pgbench.txt" 2>&1 || true
  if ! grep -q '^tps' "$work/pgbench.txt"; then
    echo "pgbench failed on $1:" >&2
    grep -i error "$work/pgbench.txt" >&2
    echo 0
    return
  fi
  awk '/^tps/ {print $3}' "$work/pgbench.txt"
}

largest=$(printf '%s\n' $scales | sort -n | tail -1)
smallest=$(printf '%s\n' $scales | sort -n | head -1)
declare -A cost
printf '%-24s %8s %5s %5s %9s %9s %8s %8s %9s %6s\n' route rows st/10 st/100 "req/s@8" "req/s@64" \
  "api µs" "pg µs" pgbench share
for n in $scales; do
  seed "$n"
  for r in "${routes[@]}"; do
    IFS='|' read -r name header path <<<"$r"
    [[ $name =~ $route_filter ]] || continue
    code=$(curl -s -o "$work/answer.json" -w '%{http_code}' -H "$header" "$api$path")
    if [ "$code" != 200 ]; then
      printf '%-20s %8s answered %s: %s\n' "$name" "$n" "$code" "$(head -c 120 "$work/answer.json")"
      continue
    fi
    capture "$header" "$api$path?per_page=10" >"$work/s10.sql"
    capture "$header" "$api$path?per_page=100" >"$work/s100.sql"
    capture "$header" "$api$path" >"$work/$name-$n.sql"
    st10=$(grep -c . "$work/s10.sql")
    st100=$(grep -c . "$work/s100.sql")
    r64=0
    if [ "$conns64" = 1 ]; then
      measure "$header" "$api$path" 64
      r64=$rate
    fi
    measure "$header" "$api$path" 8
    cost["$name $n"]=$((api_us + pg_us))
    pgb=$(tps "$work/$name-$n.sql")
    share=$(python3 -c "print(f'{100 * $rate / $pgb:.0f} %' if $pgb else 'n/a')")
    printf '%-24s %8s %5s %5s %9.0f %9.0f %8s %8s %9.0f %6s\n' "$name" "$n" "$st10" "$st100" \
      "$rate" "$r64" "$api_us" "$pg_us" "$pgb" "$share"
    if [ -n "${EXPLAIN_DIR:-}" ] && [ "$n" = "$largest" ]; then
      mkdir -p "$EXPLAIN_DIR"
      while IFS= read -r st; do
        printf -- '-- %s\n' "$st"
        psql -qAtX -c "EXPLAIN (ANALYZE, COSTS OFF) ${st%;}"
        echo
      done <"$work/$name-$n.sql" >"$EXPLAIN_DIR/$name.txt"
    fi
    if [ "$n" = "$largest" ] && [[ $name == admin-* ]]; then
      measure "$header" "$api$path?per_page=25&page=$((deep_offset / 25 + 1))" 8
      printf '%-24s %8s %5s %5s %9.0f %9s %8s %8s\n' "  offset $deep_offset" "$n" "" "" "$rate" "" \
        "$api_us" "$pg_us"
    fi
  done
  # The whole lists: rows answered, statements, one request's server and
  # PostgreSQL CPU and its growth of the server's peak memory.
  for r in "${whole_routes[@]}"; do
    IFS='|' read -r name header path <<<"$r"
    [[ $name =~ $route_filter ]] || continue
    # The peak before the first request at this size, so that its own
    # growth counts too.
    hwm0=$(awk '/VmHWM/ {print $2}' "/proc/$api_pid/status")
    capture "$header" "$api$path" >"$work/$name-$n.sql"
    st=$(grep -c . "$work/$name-$n.sql")
    rows=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["data"]))' "$work/answer.json")
    read -r a0 p0 < <(cpu_ticks)
    for _ in 1 2 3; do get_ok "$header" "$api$path"; done
    read -r a1 p1 < <(cpu_ticks)
    hwm1=$(awk '/VmHWM/ {print $2}' "/proc/$api_pid/status")
    printf '%-24s %8s %5s rows %9s  api %8s ms  pg %8s ms  peak RSS +%s MB\n' "$name" "$n" "$st" "$rows" \
      "$(python3 -c "print(round(($a1 - $a0) * 1e3 / $hz / 3))")" \
      "$(python3 -c "print(round(($p1 - $p0) * 1e3 / $hz / 3))")" \
      "$(python3 -c "print(round(($hwm1 - $hwm0) / 1024))")"
  done
done

# Page 1's cost (server + PostgreSQL CPU µs per request at 8 connections)
# at the largest size over the smallest, from this run.
if [ "$largest" != "$smallest" ]; then
  printf '\n%-24s %10s %10s %7s\n' route "µs@$smallest" "µs@$largest" ratio
  for r in "${routes[@]}"; do
    IFS='|' read -r name _ _ <<<"$r"
    a=${cost["$name $smallest"]:-}
    b=${cost["$name $largest"]:-}
    [ -n "$a" ] && [ -n "$b" ] || continue
    printf '%-24s %10s %10s %7s\n' "$name" "$a" "$b" "$(python3 -c "print(f'{$b / max($a, 1):.2f}')")"
  done
fi
