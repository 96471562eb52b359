#!/usr/bin/env python3
"""Converts a library under a range of limits on the address space (`ulimit -v`).

    bench/memory_sweep.py [--threads 8] [--from 60] [--to 700] [--step 10]
                          VORREL_BUILD_DIR LIBRARY

For each limit in MB it runs `vorrel` with VORREL_THREADS set and RLIMIT_AS at the
limit, and prints the exit status and, for a failure, its line on standard error;
then the limits as ranges of one outcome. Once a limit succeeds, every higher one
should too: the script ends with status 1 when one does not.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile


def run(vorrel, library, threads, limit_mb, folder):
    output = os.path.join(folder, "out.db")
    for leftover in (output, output + "-journal"):
        if os.path.exists(leftover):
            os.remove(leftover)
    limit = limit_mb << 20

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    env = dict(os.environ, VORREL_THREADS=str(threads))
    child = subprocess.run([vorrel, library, output], env=env, preexec_fn=limited,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = child.stderr.decode(errors="replace").strip().splitlines()
    return child.returncode, err[-1] if err else ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--from", dest="first", type=int, default=60)
    parser.add_argument("--to", dest="last", type=int, default=700)
    parser.add_argument("--step", type=int, default=10)
    parser.add_argument("build")
    parser.add_argument("library")
    args = parser.parse_args()
    vorrel = os.path.abspath(os.path.join(args.build, "src", "vorrel"))
    folder = tempfile.mkdtemp(prefix="vorrel-memory-")
    outcomes = []
    try:
        for limit in range(args.first, args.last + 1, args.step):
            status, line = run(vorrel, os.path.abspath(args.library), args.threads, limit, folder)
            outcomes.append((limit, status))
            print(f"{limit} MB: status {status}" + (f": {line}" if status else ""), flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    ranges = []
    for limit, status in outcomes:
        if ranges and ranges[-1][2] == status:
            ranges[-1][1] = limit
        else:
            ranges.append([limit, limit, status])
    print("; ".join(f"{a}-{b} MB: status {s}" for a, b, s in ranges))
    first_success = next((limit for limit, status in outcomes if status == 0), None)
    later_failures = [limit for limit, status in outcomes
                      if first_success is not None and limit > first_success and status != 0]
    if later_failures:
        sys.exit(f"fails above its first success ({first_success} MB) at "
                 + ", ".join(f"{limit} MB" for limit in later_failures))


if __name__ == "__main__":
    main()
