#!/usr/bin/env bash
# The memory of zorvik-api while a file of SIZE_MB (default 200) goes
# through the file manager: downloaded from an agent stand-in (a local
# HTTP server that makes the bytes as it sends them) at full speed and to a
# reader held to SLOW_RATE (default 40M per second), then uploaded as one
# multipart file that the stand-in reads and drops. Reports the RSS
# before, the peak RSS (VmHWM, reset before each transfer) and the growth.
# A download keeps one 64 KiB piece in flight; an upload holds up to 32 MiB
# of the form in memory and spills the rest to a nameless temporary file,
# so neither growth should follow the file's size.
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
  ninja -C "$build" zorvik-api >/tmp/zorvik-bench-fm-build.log ||
    { cat /tmp/zorvik-bench-fm-build.log >&2; exit 1; }
fi
api_bin=${API_BIN:-$build/src/cmd/server/zorvik-api}

. bench/lib.sh fm

# The agent stand-in: a download is SIZE_MB of bytes made while they are
# sent; an upload's body is read and dropped, and its size kept in the log.
agent_port=$(free_port)
SIZE=$((size_mb * 1024 * 1024)) PORT=$agent_port python3 bench/agent_sink.py >"$work/agent.log" 2>&1 &
pids+=("$!")

start_api "TMPDIR=$work"

token=$(admin_token "$api")
# One server whose agent is the stand-in, and one site on it.
site=$(bench_site "http://127.0.0.1:$agent_port")
base=$api/api/v1/filemanager/sites/$site

transfer() {  # curl options; prints "bytes seconds rss_before_kb peak_kb"
  local before out
  before=$(api_status_kb VmRSS)
  echo 5 >"/proc/$api_pid/clear_refs"  # VmHWM starts again from the current RSS
  out=$(curl -fsS -o "$work/out" -w '%{size_download} %{size_upload} %{time_total}' \
    -H "Authorization: Bearer $token" "$@")
  echo "$out $before $(api_status_kb VmHWM)"
}
report() {  # run bytes secs before peak
  awk -v run="$1" -v b="$2" -v s="$3" -v r0="$4" -v p="$5" 'BEGIN {
    printf "%-8s %d MB in %.1f s (%.0f MB/s): RSS %.1f MB before, peak %.1f MB, growth %.1f MB\n",
      run, b / 1048576, s, b / 1048576 / s, r0 / 1024, p / 1024, (p - r0) / 1024 }'
}

want=$((size_mb * 1024 * 1024))
curl -fsS -o /dev/null -H "Authorization: Bearer $token" "$base/download?path=/big.bin"  # warm
for run in fast slow; do
  if [ "$run" = fast ]; then
    r=$(transfer "$base/download?path=/big.bin")
  else
    r=$(transfer --limit-rate "$slow_rate" "$base/download?path=/big.bin")
  fi
  read -r down _ secs before peak <<<"$r"
  [ "$down" = "$want" ] || { echo "$run: got $down bytes, want $want" >&2; exit 1; }
  report "download-$run" "$down" "$secs" "$before" "$peak"
done

head -c "$want" /dev/zero >"$work/big.bin"
r=$(transfer -F "files=@$work/big.bin" "$base/upload?path=/")
read -r _ up secs before peak <<<"$r"
got=$(awk '/^upload body/ {print $3}' "$work/agent.log" | tail -1)
[ "${got:-0}" -ge "$want" ] || { echo "upload: the agent got ${got:-0} bytes, want $want" >&2; exit 1; }
report upload "$up" "$secs" "$before" "$peak"
left=$(find "$work" -maxdepth 1 -name 'zorvik-form-*' | wc -l)
echo "temporary files left after the upload: $left"
