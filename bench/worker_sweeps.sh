#!/usr/bin/env bash
# The workers that walk every site, subscription, mailbox or customer, on a
# private cluster: one site doctor sweep over SITES active sites (default
# 200,000) and one pass of the disk usage worker, the mailbox usage worker
# and the security posture sweep over WORKER_ROWS rows (default 20,000),
# then an uptime pass over as many TCP monitors and a monthly report pass
# over as many subscriptions (mailed to a stand-in SMTP server in a child
# process), then the backup due check, the PHP pool drift check and the
# worker-count clamp, the expiry notices and the expiry worker over as many
# rows, against a stand-in agent on loopback (bench_worker_sweeps, see
# bench/worker_sweeps.cpp). Each prints the statements PostgreSQL ran and
# the most frequent ones, the peak RSS growth of the process that runs it,
# its CPU and PostgreSQL's (postmaster and children). BEFORE=1 runs the
# sweep once more first, with the resolver reading the server on every
# lookup.
#
# Environment: BUILD_DIR (default build-rel, a RelWithDebInfo build, built
# here with ninja), NO_BUILD (skip the build), SITES, WORKER_ROWS, BEFORE,
# CPUS (default 0-7: the cores the bench and PostgreSQL may use).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-rel}
if [ -z "${NO_BUILD:-}" ]; then
  ninja -C "$build" -j3 bench_worker_sweeps >/tmp/zorvik-bench-sweeps-build.log ||
    { cat /tmp/zorvik-bench-sweeps-build.log >&2; exit 1; }
fi
bin=$(realpath "$build/bench/bench_worker_sweeps")

. bench/lib.sh sweeps

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
PM=$postmaster BEFORE=${BEFORE:-} taskset -c "${CPUS:-0-7}" "$bin" "${SITES:-200000}" "${WORKER_ROWS:-20000}"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
