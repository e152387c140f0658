#!/usr/bin/env bash
# The memory of zorvik-api while a WordPress site archive of SIZE_MB
# (default 200) is migrated into an installation: uploaded as a multipart
# form (old_url, new_url, then the file) at full speed and held to
# SLOW_RATE (default 40M per second), and passed on to an agent stand-in
# (bench/agent_sink.py, which reads the body and drops it). Reports the
# RSS before, the peak RSS (VmHWM, reset before each upload) and the growth,
# and the temporary files left. The archive goes through in pieces while it
# arrives, so the growth should not follow the archive's size, and no file
# should be written.
#
# Environment: BUILD_DIR (default build, built here with ninja), API_BIN,
# NO_BUILD, SIZE_MB, SLOW_RATE. Bounded: everything started here is stopped
# at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
size_mb=${SIZE_MB:-200}
slow_rate=${SLOW_RATE:-40M}

if [ -z "${NO_BUILD:-}" ]; then
  ninja -C "$build" zorvik-api >/tmp/zorvik-bench-wpm-build.log ||
    { cat /tmp/zorvik-bench-wpm-build.log >&2; exit 1; }
fi
api_bin=${API_BIN:-$build/src/cmd/server/zorvik-api}

. bench/lib.sh wpm

# The agent stand-in: the database is made, the migration's body is read
# and dropped; its size is kept in the log.
agent_port=$(free_port)
PORT=$agent_port python3 bench/agent_sink.py >"$work/agent.log" 2>&1 &
pids+=("$!")

start_api "TMPDIR=$work"

token=$(admin_token "$api")
site=$(bench_site "http://127.0.0.1:$agent_port")
install=$(bench_wordpress "$site")
url=$api/api/v1/admin/wordpress/$install/migrate

want=$((size_mb * 1024 * 1024))
head -c "$want" /dev/urandom >"$work/site.zip"

upload() {  # curl options; prints "bytes seconds rss_before_kb peak_kb"
  local before out
  before=$(api_status_kb VmRSS)
  echo 5 >"/proc/$api_pid/clear_refs"  # VmHWM starts again from the current RSS
  out=$(curl -fsS -o "$work/out" -w '%{size_upload} %{time_total}' \
    -H "Authorization: Bearer $token" -F old_url=https://old.example.org \
    -F new_url=https://bench.example -F "file=@$work/site.zip" "$@" "$url")
  echo "$out $before $(api_status_kb VmHWM)"
}
report() {  # run bytes secs before peak
  awk -v run="$1" -v b="$2" -v s="$3" -v r0="$4" -v p="$5" 'BEGIN {
    printf "%-14s %d MB in %.1f s (%.0f MB/s): RSS %.1f MB before, peak %.1f MB, growth %.1f MB\n",
      run, b / 1048576, s, b / 1048576 / s, r0 / 1024, p / 1024, (p - r0) / 1024 }'
}

for run in fast slow; do
  if [ "$run" = fast ]; then
    r=$(upload)
  else
    r=$(upload --limit-rate "$slow_rate")
  fi
  read -r up secs before peak <<<"$r"
  got=$(awk '/^migrate body/ {print $3}' "$work/agent.log" | tail -1)
  [ "${got:-0}" -ge "$want" ] || { echo "$run: the agent got ${got:-0} bytes, want $want" >&2; exit 1; }
  grep -q '"Migration erfolgreich abgeschlossen"' "$work/out" ||
    { echo "$run: $(cat "$work/out")" >&2; exit 1; }
  report "migrate-$run" "$up" "$secs" "$before" "$peak"
done
left=$(find "$work" -maxdepth 1 -name 'zorvik-form-*' | wc -l)
echo "temporary files left after the uploads: $left"
