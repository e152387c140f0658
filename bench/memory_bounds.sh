#!/usr/bin/env bash
# The peak memory growth of zorvik-api for each input that once took
# gigabytes: a 300 MiB file read through the file manager, a listing of
# 1.5 million entries (both made by an agent stand-in while it sends), a
# 384 MiB WordPress database export, and the upload analysis of two
# hostile backups (bench/hostile_backups.py: a 3 KiB archive whose
# database zip unpacks to 1,000 MiB, a 760 KiB archive with a 250 MiB
# domain info.xml). Reports the answer's status and size, the RSS before,
# the peak RSS (VmHWM, reset before each request) and the growth, which
# should stay under 64 MB (128 MB for the archives).
#
# Environment: BUILD_DIR (default build, built here with ninja), API_BIN,
# NO_BUILD, READ_MB (300), ENTRIES (1500000), DUMP_MB (384). Bounded:
# everything started here is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
read_mb=${READ_MB:-300}
entries=${ENTRIES:-1500000}
dump_mb=${DUMP_MB:-384}

if [ -z "${NO_BUILD:-}" ]; then
  ninja -C "$build" zorvik-api >/tmp/zorvik-bench-mem-build.log ||
    { cat /tmp/zorvik-bench-mem-build.log >&2; exit 1; }
fi
api_bin=${API_BIN:-$build/src/cmd/server/zorvik-api}

. bench/lib.sh mem

agent_port=$(free_port)
READ_SIZE=$((read_mb << 20)) ENTRIES=$entries DUMP_SIZE=$((dump_mb << 20)) PORT=$agent_port \
  python3 bench/agent_sink.py >"$work/agent.log" 2>&1 &
pids+=("$!")
python3 bench/hostile_backups.py "$work"

start_api "TMPDIR=$work"

token=$(admin_token "$api")
site=$(bench_site "http://127.0.0.1:$agent_port")
install=$(bench_wordpress "$site")
fm=$api/api/v1/filemanager/sites/$site

measure() {  # name, curl options
  local name=$1 before out
  shift
  before=$(api_status_kb VmRSS)
  echo 5 >"/proc/$api_pid/clear_refs"  # VmHWM starts again from the current RSS
  out=$(curl -sS -o "$work/out" -w '%{http_code} %{size_download} %{time_total}' \
    -H "Authorization: Bearer $token" "$@")
  read -r code size secs <<<"$out"
  awk -v n="$name" -v c="$code" -v b="$size" -v s="$secs" -v r0="$before" \
    -v p="$(api_status_kb VmHWM)" 'BEGIN {
    printf "%-22s HTTP %s, %.1f MB answered in %.1f s: RSS %.1f MB before, peak %.1f MB, growth %.1f MB\n",
      n, c, b / 1048576, s, r0 / 1024, p / 1024, (p - r0) / 1024 }'
  if [ "$code" != 200 ]; then head -c 300 "$work/out"; echo; fi
}

curl -fsS -o /dev/null -H "Authorization: Bearer $token" "$fm/disk"  # warm
measure "read ${read_mb} MiB" "$fm/read?path=/big.txt"
measure "list ${entries}" "$fm/list?path=/d"
measure "export-db ${dump_mb} MiB" -X POST "$api/api/v1/admin/wordpress/$install/export-db"
for a in sql-bomb xml-bomb; do
  measure "analyze $a ($(($(stat -c %s "$work/$a.tar.gz") >> 10)) KiB)" \
    -F "backup=@$work/$a.tar.gz" "$api/api/v1/admin/import/plesk/analyze/upload"
done
left=$(find "$work" -mindepth 1 -maxdepth 1 -name 'zorvik-*' | wc -l)
echo "temporary files left: $left"
