#!/usr/bin/env python3
"""What the last build cost, from ninja's log (<build dir>/.ninja_log).

Prints the CPU time, the wall time and the most expensive steps. The CPU
time is the sum of the steps' durations: a compile or link step runs on
one core, so the sum is a fair proxy for CPU time (it counts waiting for
the disk too, and overstates when the machine is overloaded).

  scripts/build-cost.py [build dir] [--log FILE] [--top N] [--all] [--totals]

--all   every output the log knows (its latest step), not only the last
        build: the cost of a build folder filled in several runs;
--totals  one line of totals, no list of steps;
--log   read this copy of a log instead of <build dir>/.ninja_log.
"""

import argparse
import os
import sys


def read_log(path):
    """The log's runs, oldest first: lists of (start ms, end ms, output)."""
    runs, run, last_end = [], [], -1
    with open(path, encoding="utf-8", errors="replace") as f:
        header = f.readline()
        if not header.startswith("# ninja log v"):
            raise SystemExit(f"{path}: not a ninja log")
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 4:
                continue
            start, end, output = int(fields[0]), int(fields[1]), fields[3]
            # Steps are logged as they finish, so end times only grow within
            # one run; a smaller one starts the next run.
            if end < last_end and run:
                runs.append(run)
                run = []
            run.append((start, end, output))
            last_end = end
    if run:
        runs.append(run)
    return runs


def steps_of(runs, everything):
    if not everything:
        return runs[-1] if runs else []
    latest = {}
    for run in runs:
        for step in run:
            latest[step[2]] = step
    return list(latest.values())


def fmt(ms):
    s = ms / 1000
    if s < 120:
        return f"{s:.1f} s"
    return f"{s:.0f} s ({s / 60:.1f} min)"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build_dir", nargs="?", default="build")
    ap.add_argument("--top", type=int, default=20)
    ap.add_argument("--all", action="store_true")
    ap.add_argument("--totals", action="store_true")
    ap.add_argument("--log")
    args = ap.parse_args()

    log = args.log or os.path.join(args.build_dir, ".ninja_log")
    if not os.path.exists(log):
        print(f"build cost: no {log} (nothing built yet)", file=sys.stderr)
        return 1
    steps = steps_of(read_log(log), args.all)
    if not any(not s[2].endswith("cmake.verify_globs") for s in steps):
        print("build: nothing to rebuild")
        return 0
    cpu = sum(end - start for start, end, _ in steps)
    wall = max(end for _, end, _ in steps) - min(start for start, _, _ in steps)
    if args.all:  # runs have their own clocks: no wall time across them
        print(f"build (all outputs): {len(steps)} steps, CPU {fmt(cpu)} (sum of step times)")
    else:
        print(f"build (last run): {len(steps)} steps, CPU {fmt(cpu)} (sum of step times), "
              f"wall {fmt(wall)}")
    if args.totals:
        return 0
    print(f"most expensive {min(args.top, len(steps))} steps:")
    for start, end, output in sorted(steps, key=lambda s: s[0] - s[1])[: args.top]:
        print(f"  {(end - start) / 1000:7.1f} s  {output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
