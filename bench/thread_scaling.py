#!/usr/bin/env python3
"""Times vorrel and its proof on a range of thread counts, for each library.

    bench/thread_scaling.py [--threads 1,2,4,8,all] [--runs N] [--programs vorrel,proof]
                            VORREL_BUILD_DIR LIBRARY...

For each library and thread count it runs `vorrel` with VORREL_THREADS set and
SOURCE_DATE_EPOCH fixed, and prints the wall time, the CPU time (user + system), the
peak RSS and the writing thread's own CPU time: the process's first thread, which
makes every SQLite call (sampled from /proc every 20 ms, so it may miss the last 20 ms).
Every database must equal the one-thread run's byte for byte, or the script fails.
Then it proves the one-thread database with `vorrel-check --source` on the same
thread counts and prints the same figures (the first thread reads every row, so its
time is the proof's floor); every proof must print what the one-thread proof prints,
or the script fails. --programs proof times the proof alone, of a database converted
untimed on all CPUs. With --runs N each figure is the median of N runs.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def thread_cpu(pid):
    """CPU seconds of the process's first thread, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/task/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except (OSError, IndexError):
        return None


def timed(argv, env, cwd, stdout=subprocess.DEVNULL):
    start = time.monotonic()
    child = subprocess.Popen(argv, env=env, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE)
    writer = 0.0
    while True:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid:
            break
        sample = thread_cpu(child.pid)
        if sample is not None:
            writer = sample
        time.sleep(0.02)
    wall = time.monotonic() - start
    err = child.stderr.read().decode(errors="replace")
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"{' '.join(argv)}: status {code}: {err}")
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime,
            "rss": usage.ru_maxrss / 1024, "writer": writer}


def median_of(runs):
    return {key: statistics.median(run[key] for run in runs) for key in runs[0]}


def row(name, program, threads, figures, one):
    print(f"| {name} | {program} | {threads} | {figures['wall']:.1f} | {figures['cpu']:.1f} | "
          f"{figures['rss']:.0f} | {figures['writer']:.1f} | {one / figures['wall']:.2f} |",
          flush=True)


def convert(vorrel, library, counts, runs, scratch, name, timed_rows):
    """The one-thread database, after timing the conversion on every count when asked."""
    reference = os.path.join(scratch, "reference.db")
    if not timed_rows:
        env = dict(os.environ, SOURCE_DATE_EPOCH="1700000000")
        env.pop("VORREL_THREADS", None)
        timed([vorrel, library, reference], env, scratch)
        return reference
    one = None
    for threads in counts:
        env = dict(os.environ, VORREL_THREADS=str(threads), SOURCE_DATE_EPOCH="1700000000")
        results = []
        for _ in range(runs):
            folder = os.path.join(scratch, f"t{threads}")
            shutil.rmtree(folder, ignore_errors=True)
            os.mkdir(folder)
            results.append(timed([vorrel, library, "out.db"], env, folder))
            database = os.path.join(folder, "out.db")
            if not os.path.exists(reference):
                shutil.copy(database, reference)
            elif subprocess.run(["cmp", "-s", reference, database]).returncode != 0:
                sys.exit(f"{name}: the database on {threads} threads differs from the first")
            os.remove(database)
        figures = median_of(results)
        one = one or figures["wall"]
        row(name, "vorrel", threads, figures, one)
    return reference


def prove(check, library, reference, counts, runs, scratch, name):
    first = None
    one = None
    for threads in counts:
        env = dict(os.environ, VORREL_THREADS=str(threads))
        results = []
        for _ in range(runs):
            summary = os.path.join(scratch, f"proof-{threads}.txt")
            with open(summary, "w") as out:
                results.append(timed([check, "--source", library, reference], env, scratch, out))
            with open(summary) as out:
                text = out.read()
            if first is None:
                first = text
            elif text != first:
                sys.exit(f"{name}: the proof on {threads} threads says otherwise than the first")
        figures = median_of(results)
        one = one or figures["wall"]
        row(name, "vorrel-check --source", threads, figures, one)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", default="1,2,4,8,all")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--programs", default="vorrel,proof")
    parser.add_argument("build")
    parser.add_argument("libraries", nargs="+")
    args = parser.parse_args()
    vorrel = os.path.abspath(os.path.join(args.build, "src", "vorrel"))
    check = os.path.abspath(os.path.join(args.build, "src", "vorrel-check"))
    programs = args.programs.split(",")
    cpus = len(os.sched_getaffinity(0))
    counts = [cpus if t == "all" else int(t) for t in args.threads.split(",")]
    print(f"machine: {cpus} CPUs; medians of {args.runs} run(s)")
    print("| library | program | threads | wall s | CPU s | peak RSS MB | first thread CPU s | speed-up |")
    print("|---|---|---|---|---|---|---|---|")
    for library in args.libraries:
        library = os.path.abspath(library)
        name = os.path.basename(library)
        scratch = tempfile.mkdtemp(prefix="vorrel-threads-")
        try:
            reference = convert(vorrel, library, counts, args.runs, scratch, name,
                                "vorrel" in programs)
            if "proof" in programs:
                prove(check, library, reference, counts, args.runs, scratch, name)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
