#!/usr/bin/env bash
# The memory of zorvik-api while a site log of SIZE_MB (default 200) is
# downloaded through it: the panel relays the file from an agent stand-in
# (a local HTTP server that generates the bytes as it sends them) to curl,
# once at full speed and once to a reader limited to SLOW_RATE (default
# 40M per second), so that the panel has to hold back the agent. Reports
# the RSS before, the peak RSS (VmHWM, reset before each download) and the
# growth; the relay keeps one 64 KiB piece in flight, so the growth should
# not follow the file's size.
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
  ninja -C "$build" zorvik-api >/tmp/zorvik-bench-logdl-build.log ||
    { cat /tmp/zorvik-bench-logdl-build.log >&2; exit 1; }
fi
api_bin=${API_BIN:-$build/src/cmd/server/zorvik-api}

. bench/lib.sh logdl

# The agent stand-in: every download is SIZE_MB of log lines, made while
# they are sent; everything else gets an empty success.
agent_port=$(free_port)
SIZE=$((size_mb * 1024 * 1024)) PORT=$agent_port python3 - >"$work/agent.log" 2>&1 <<'PY' &
import http.server, os
size = int(os.environ["SIZE"])
line = b"203.0.113.7 - - [15/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 512\n"
block = line * (65536 // len(line))
class Agent(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        if "/download" in self.path:
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(size))
            self.send_header("Content-Disposition", 'attachment; filename="access.log"')
            self.end_headers()
            left = size
            while left > 0:
                n = min(left, len(block))
                self.wfile.write(block[:n])
                left -= n
            return
        body = b'{"data":{"version":"bench"}}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(os.environ["PORT"])), Agent).serve_forever()
PY
pids+=("$!")

start_api

token=$(admin_token "$api")
# One server whose agent is the stand-in, and one site on it.
site=$(bench_site "http://127.0.0.1:$agent_port")

download() {  # curl options; prints "bytes seconds rss_before_kb peak_kb"
  local before out
  before=$(api_status_kb VmRSS)
  echo 5 >"/proc/$api_pid/clear_refs"  # VmHWM starts again from the current RSS
  out=$(curl -fsS -o /dev/null -w '%{size_download} %{time_total}' "$@" \
    -H "Authorization: Bearer $token" "$api/api/v1/admin/sites/$site/logs/download")
  echo "$out $before $(api_status_kb VmHWM)"
}

want=$((size_mb * 1024 * 1024))
curl -fsS -o /dev/null -H "Authorization: Bearer $token" \
  "$api/api/v1/admin/sites/$site/logs/download"  # warm: connections, first allocations
for run in fast slow; do
  if [ "$run" = fast ]; then r=$(download); else r=$(download --limit-rate "$slow_rate"); fi
  read -r bytes secs before peak <<<"$r"
  [ "$bytes" = "$want" ] || { echo "$run: got $bytes bytes, want $want" >&2; exit 1; }
  awk -v run="$run" -v b="$bytes" -v s="$secs" -v r0="$before" -v p="$peak" 'BEGIN {
    printf "%-4s %d MB in %.1f s (%.0f MB/s): RSS %.1f MB before, peak %.1f MB, growth %.1f MB\n",
      run, b / 1048576, s, b / 1048576 / s, r0 / 1024, p / 1024, (p - r0) / 1024 }'
done
