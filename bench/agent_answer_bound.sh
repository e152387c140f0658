#!/usr/bin/env bash
# The peak memory growth of zorvik-api when the agent answers a database
# create with a huge body (1 GiB unless ANSWER_MB says otherwise): once
# with 500 (the create fails: the answer's and the log line's size show
# how much of the body they carry) and once with 200 (a body nobody
# reads). Reports the status, the size of the answer and of the longest
# log line, how much of the body the agent got out, the RSS before, the
# peak RSS (VmHWM, reset before each request) and the growth.
#
# Environment: BUILD_DIR (default build, built here with ninja), API_BIN,
# NO_BUILD, ANSWER_MB (1024). Bounded: everything started here is stopped
# at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
answer_mb=${ANSWER_MB:-1024}

if [ -z "${NO_BUILD:-}" ]; then
  ninja -C "$build" zorvik-api >/tmp/zorvik-bench-answer-build.log ||
    { cat /tmp/zorvik-bench-answer-build.log >&2; exit 1; }
fi
api_bin=${API_BIN:-$build/src/cmd/server/zorvik-api}

. bench/lib.sh answer

agent_port=$(free_port)
SIZE=$((answer_mb << 20)) PORT=$agent_port python3 bench/agent_huge_answer.py >"$work/agent.log" 2>&1 &
pids+=("$!")

start_api
token=$(admin_token "$api")
site=$(bench_site "http://127.0.0.1:$agent_port")
customer=$(sql "SELECT customer_id FROM sites WHERE id = $site")
sql "UPDATE packages SET perm_create_databases = true, max_databases = 1000"

n=0
measure() {  # agent status
  local before out lines_before
  n=$((n + 1))
  curl -fsS -o /dev/null -X PUT "http://127.0.0.1:$agent_port/bench/status/$1"
  before=$(api_status_kb VmRSS)
  lines_before=$(wc -l <"$work/api.log")
  echo 5 >"/proc/$api_pid/clear_refs"  # VmHWM starts again from the current RSS
  out=$(curl -sS -o "$work/out" -w '%{http_code} %{size_download} %{time_total}' \
    -H "Authorization: Bearer $token" -X POST "$api/api/v1/admin/databases" \
    -d "{\"customer_id\":$customer,\"name_suffix\":\"bench$n\"}")
  read -r code size secs <<<"$out"
  sleep 0.5  # the stand-in's line about what it sent
  awk -v n="agent $1, ${answer_mb} MiB" -v c="$code" -v b="$size" -v s="$secs" -v r0="$before" \
    -v p="$(api_status_kb VmHWM)" \
    -v l="$(tail -n +"$((lines_before + 1))" "$work/api.log" | awk '{ if (length($0) > m) m = length($0) } END { print m + 0 }')" \
    -v g="$(tail -1 "$work/agent.log" | awk '{ printf "%.1f MiB", $2 / 1048576 }')" 'BEGIN {
    printf "%-16s HTTP %s, %d bytes answered in %.1f s, longest log line %d bytes, agent sent %s: RSS %.1f MB before, peak %.1f MB, growth %.1f MB\n",
      n, c, b, s, l, g, r0 / 1024, p / 1024, (p - r0) / 1024 }'
  head -c 160 "$work/out"
  echo
  rm -f "$work/out"
}

measure 500
measure 200
