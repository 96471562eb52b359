#!/usr/bin/env python3
"""The peak memory of a cluster job as a batch system that polls sees it: the sum of
the resident sizes of the job's processes (SLURM's jobacct_gather/linux, which
OverMemoryKill enforces, adds them up the same way), sampled every 10 ms.

As Snakemake's synchronous cluster command it runs each job script here and
appends one line per job to REPORT: the library, its input MB, the MB that the job
asked for, its threads, the peak MB and the seconds.

    scripts/convert-archive ARCHIVE OUT --jobs 1 \\
        --cluster-sync "$PWD/bench/job_memory.py $PWD/REPORT sh"

(Snakemake runs the command in OUT, hence the absolute paths.)
"""
import json
import os
import subprocess
import sys
import time

PAGE_MB = os.sysconf("SC_PAGE_SIZE") / 2**20


def children_of():
    """{pid: [child pids]} of every process now running."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as file:
                    parent = int(file.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(name))
    return children


def tree_rss_mb(root):
    children = children_of()
    total, stack = 0.0, [root]
    while stack:
        pid = stack.pop()
        try:
            with open("/proc/%d/statm" % pid) as file:
                total += int(file.read().split()[1]) * PAGE_MB
        except (OSError, IndexError, ValueError):
            pass
        stack.extend(children.get(pid, []))
    return total


def properties(jobscript):
    with open(jobscript) as file:
        for line in file:
            if line.startswith("# properties = "):
                return json.loads(line[len("# properties = "):])
    return {}


def library_size(walk, key):
    """The library's size as the run's walk recorded it (0 when unknown)."""
    try:
        with open(walk) as file:
            entries = json.load(file)["libraries"]
    except (OSError, TypeError, ValueError, KeyError):
        return 0
    return next((entry["size"] for entry in entries if entry["key"] == key), 0)


def main(report, command):
    job = properties(command[-1])
    started = time.monotonic()
    process = subprocess.Popen(command)
    peak = 0.0
    while process.poll() is None:
        peak = max(peak, tree_rss_mb(process.pid))
        time.sleep(0.01)
    seconds = time.monotonic() - started
    params = job.get("params", {})
    size_mb = library_size(params.get("walk"), job.get("wildcards", {}).get("key")) / 2**20
    with open(report, "a") as file:
        file.write("%s\t%.2f\t%s\t%s\t%.1f\t%.2f\n" % (
            params.get("library", ""), size_mb, job.get("resources", {}).get("mem_mb", ""),
            job.get("threads", ""), peak, seconds))
    return process.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
