#!/usr/bin/env python3
"""Times vorrel and its proof on a range of thread counts, for each library.

    bench/thread_scaling.py [--threads 1,2,4,8,all,default] [--runs N]
                            [--programs vorrel,proof] [--busy [N]] [--baseline OLDER_BUILD_DIR]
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

"default" runs without VORREL_THREADS, on the thread count the program picks itself.
--baseline times an older build beside the first, the two taking turns for every
figure, so that both see the same machine; its databases and proofs must equal the
first build's too. --busy makes the machine busy itself: it starts one busy loop per
CPU (or N), runs everything beside them and stops them at the end. Each row gives the
load average over the last minute as the row began.
"""
import argparse
import contextlib
import os
import resource
import shutil
import signal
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


def row(name, build, program, threads, figures, one):
    print(f"| {name} | {build} | {program} | {threads} | {figures['wall']:.1f} | "
          f"{figures['cpu']:.1f} | {figures['rss']:.0f} | {figures['writer']:.1f} | "
          f"{one / figures['wall']:.2f} | {figures['load']:.1f} |", flush=True)


def environment(threads, **extra):
    env = dict(os.environ, **extra)
    env.pop("VORREL_THREADS", None)
    if threads != "default":
        env["VORREL_THREADS"] = str(threads)
    return env


def convert(builds, library, counts, runs, scratch, name, timed_rows):
    """The first build's one-thread database, after timing the conversion on every
    count and build when asked."""
    reference = os.path.join(scratch, "reference.db")
    if not timed_rows:
        env = environment("default", SOURCE_DATE_EPOCH="1700000000")
        timed([builds[0][1]["vorrel"], library, reference], env, scratch)
        return reference
    one = {}
    for threads in counts:
        env = environment(threads, SOURCE_DATE_EPOCH="1700000000")
        results = {label: [] for label, _ in builds}
        load = os.getloadavg()[0]
        for _ in range(runs):
            for label, programs in builds:
                folder = os.path.join(scratch, f"t{threads}")
                shutil.rmtree(folder, ignore_errors=True)
                os.mkdir(folder)
                results[label].append(timed([programs["vorrel"], library, "out.db"], env, folder))
                database = os.path.join(folder, "out.db")
                if not os.path.exists(reference):
                    shutil.copy(database, reference)
                elif subprocess.run(["cmp", "-s", reference, database]).returncode != 0:
                    sys.exit(f"{name}: the database of {label} on {threads} threads differs "
                             "from the first")
                os.remove(database)
        for label, _ in builds:
            figures = dict(median_of(results[label]), load=load)
            one.setdefault(label, figures["wall"])
            row(name, label, "vorrel", threads, figures, one[label])
    return reference


def prove(builds, library, reference, counts, runs, scratch, name):
    first = None
    one = {}
    for threads in counts:
        env = environment(threads)
        results = {label: [] for label, _ in builds}
        load = os.getloadavg()[0]
        for _ in range(runs):
            for label, programs in builds:
                summary = os.path.join(scratch, f"proof-{threads}.txt")
                with open(summary, "w") as out:
                    results[label].append(
                        timed([programs["check"], "--source", library, reference], env, scratch,
                              out))
                with open(summary) as out:
                    text = out.read()
                if first is None:
                    first = text
                elif text != first:
                    sys.exit(f"{name}: the proof of {label} on {threads} threads says otherwise "
                             "than the first")
        for label, _ in builds:
            figures = dict(median_of(results[label]), load=load)
            one.setdefault(label, figures["wall"])
            row(name, label, "vorrel-check --source", threads, figures, one[label])


@contextlib.contextmanager
def busy_loops(count):
    """`count` processes that do nothing but take a CPU each, stopped on leaving; each
    also stops by itself once this script is gone."""
    spin = "import os, sys\nparent = int(sys.argv[1])\nwhile os.getppid() == parent: pass"
    loops = [subprocess.Popen([sys.executable, "-c", spin, str(os.getpid())])
             for _ in range(count)]
    try:
        time.sleep(1)  # let the load average see them
        yield
    finally:
        for loop in loops:
            loop.kill()
        for loop in loops:
            loop.wait()


def programs_of(build):
    return {"vorrel": os.path.abspath(os.path.join(build, "src", "vorrel")),
            "check": os.path.abspath(os.path.join(build, "src", "vorrel-check"))}


def main():
    # A stopped benchmark stops its busy loops too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", default="1,2,4,8,all,default")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--programs", default="vorrel,proof")
    parser.add_argument("--busy", type=int, nargs="?", const=0, default=None,
                        help="busy loops beside the runs: one per CPU, or N")
    parser.add_argument("--baseline", help="an older build to time beside the first")
    parser.add_argument("build")
    parser.add_argument("libraries", nargs="+")
    args = parser.parse_args()
    builds = [("this", programs_of(args.build))]
    if args.baseline:
        builds.append(("baseline", programs_of(args.baseline)))
    programs = args.programs.split(",")
    cpus = len(os.sched_getaffinity(0))
    counts = [cpus if t == "all" else t if t == "default" else int(t)
              for t in args.threads.split(",")]
    loops = 0 if args.busy is None else args.busy or cpus
    with busy_loops(loops) if loops else contextlib.nullcontext():
        print(f"machine: {cpus} CPUs, {loops} busy loops started beside the runs, load "
              f"average {os.getloadavg()[0]:.1f}; medians of {args.runs} run(s)")
        print("| library | build | program | threads | wall s | CPU s | peak RSS MB | "
              "first thread CPU s | speed-up | load |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for library in args.libraries:
            library = os.path.abspath(library)
            name = os.path.basename(library)
            scratch = tempfile.mkdtemp(prefix="vorrel-threads-")
            try:
                reference = convert(builds, library, counts, args.runs, scratch, name,
                                    "vorrel" in programs)
                if "proof" in programs:
                    prove(builds, library, reference, counts, args.runs, scratch, name)
            finally:
                shutil.rmtree(scratch, ignore_errors=True)
        print(f"load average at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
