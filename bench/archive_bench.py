#!/usr/bin/env python3
"""Figures for scripts/convert-archive: how well it runs libraries side by side, and
what the workflow costs per library.

    bench/archive_bench.py [SCRATCH_DIR]

Builds Release into build-bench/ (VORREL_BENCH_BUILD), writes the libraries with
make-library into SCRATCH_DIR (reused when there), then:

  side by side  16 libraries (VORREL_BENCH_LIBRARIES; 0 leaves this out) of 50k
                spectra. Each is first converted and proved alone (vorrel, then
                vorrel-check --source), one after the other; then the whole archive
                with convert-archive on every core and on 8 and 4 cores
                (VORREL_BENCH_CORES). Parallel efficiency is the sum of the single
                runs' wall times over (cores used x the archive's wall time), where
                cores used is the lesser of the cores and the libraries.
  overhead      500 libraries of 10 spectra, done alone as above, then by
                convert-archive on one core and on every core. The workflow's own
                cost per library is (cores x wall - sum of single runs) / 500.
  largest       one library of 200k spectra and fourteen of 20k (VORREL_BENCH_LARGEST=0
                leaves it out): the archive on every core, and the 200k library
                converted and proved alone on every core (vorrel's own thread count),
                taking turns, 3 rounds (VORREL_BENCH_ROUNDS). The archive's wall time
                over the alone one is what the smaller libraries beside the largest
                cost the archive.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("VORREL_BENCH_BUILD", os.path.join(ROOT, "build-bench"))
BIN = os.path.join(BUILD, "src")


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    "-DVORREL_BUILD_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--parallel", "8", "--target", "vorrel",
                    "vorrel-check", "make-library"], check=True, stdout=subprocess.DEVNULL)


def make_library(path, spectra, seed):
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run([os.path.join(BUILD, "tools", "make-library"), "--count",
                        str(spectra), "--seed", str(seed), path], check=True)


def make_archive(folder, count, spectra):
    for i in range(count):
        make_library(os.path.join(folder, "set%d" % (i % 4), "lib%03d.old" % i), spectra, i + 1)
    return sorted(os.path.join(parent, name) for parent, _, names in os.walk(folder)
                  for name in names)


def single_runs(libraries, scratch):
    """Wall time of vorrel plus vorrel-check --source for each library, alone."""
    seconds = []
    db = os.path.join(scratch, "single.db")
    for library in libraries:
        if os.path.exists(db):
            os.remove(db)
        started = time.monotonic()
        subprocess.run([os.path.join(BIN, "vorrel"), library, db], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([os.path.join(BIN, "vorrel-check"), "--source", library, db],
                       check=True, stdout=subprocess.DEVNULL)
        seconds.append(time.monotonic() - started)
    os.remove(db)
    return seconds


def archive_run(archive, out, cores):
    """The archive's wall time and each library's own seconds, by its path under the
    archive."""
    shutil.rmtree(out, ignore_errors=True)
    started = time.monotonic()
    subprocess.run([os.path.join(ROOT, "scripts", "convert-archive"), archive, out,
                    "--cores", str(cores), "--quiet"],
                   env=dict(os.environ, VORREL_BIN_DIR=BIN), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.monotonic() - started
    with open(os.path.join(out, "summary.tsv")) as summary:
        rows = [line.rstrip("\n").split("\t") for line in summary]
    seconds = {row[0]: float(row[rows[0].index("seconds")]) for row in rows[1:]}
    shutil.rmtree(out)
    return wall, seconds


def load():
    return "load average %.1f %.1f %.1f" % os.getloadavg()


def side_by_side(scratch, count, core_counts):
    archive = os.path.join(scratch, "side%d" % count)
    libraries = make_archive(archive, count, 50000)
    print("== side by side: %d libraries of 50k spectra (%s)" % (count, load()), flush=True)
    single = single_runs(libraries, scratch)
    print("single runs: sum %.1f s, each %.1f to %.1f s" % (sum(single), min(single),
                                                           max(single)), flush=True)
    for cores in core_counts:
        wall, seconds = archive_run(archive, os.path.join(scratch, "out"), cores)
        jobs = sum(seconds.values())
        used = min(cores, len(libraries))
        print("%2d cores: wall %.1f s, parallel efficiency %.2f, busy %.2f, jobs %.1f s"
              " each (%s)" % (cores, wall, sum(single) / (used * wall), jobs / (used * wall),
                              jobs / len(libraries), load()), flush=True)


def overhead(scratch, core_counts):
    libraries = make_archive(os.path.join(scratch, "tiny"), 500, 10)
    print("== overhead: 500 libraries of 10 spectra (%s)" % load(), flush=True)
    single = sum(single_runs(libraries, scratch))
    print("single runs: sum %.1f s (%.3f s each)" % (single, single / len(libraries)),
          flush=True)
    for cores in core_counts:
        wall, _ = archive_run(os.path.join(scratch, "tiny"), os.path.join(scratch, "out"), cores)
        print("%2d cores: wall %.1f s, workflow cost per library %.3f s (%s)"
              % (cores, wall, (wall - single / cores) / len(libraries), load()), flush=True)


def largest(scratch, every, rounds):
    archive = os.path.join(scratch, "largest")
    make_archive(archive, 14, 20000)
    large = os.path.join(archive, "large", "lib200k.old")
    make_library(large, 200000, 100)
    print("== largest: one library of 200k spectra and fourteen of 20k, %d cores (%s)"
          % (every, load()), flush=True)
    for turn in range(1, rounds + 1):
        alone = single_runs([large], scratch)[0]
        wall, seconds = archive_run(archive, os.path.join(scratch, "out"), every)
        print("round %d: 200k alone %.1f s, archive %.1f s, archive / alone %.2f, the 200k"
              " job's own seconds in the archive %.1f (%s)"
              % (turn, alone, wall, wall / alone, seconds["large/lib200k.old"], load()),
              flush=True)


def main():
    scratch = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="vorrel-archive-bench-")
    os.makedirs(scratch, exist_ok=True)
    build()
    every = os.cpu_count()
    cores = [int(c) for c in os.environ.get("VORREL_BENCH_CORES", "%d 8 4" % every).split()]
    count = int(os.environ.get("VORREL_BENCH_LIBRARIES", "16"))
    if count:
        side_by_side(scratch, count, cores)
    if os.environ.get("VORREL_BENCH_OVERHEAD") != "0":
        overhead(scratch, [1, every])
    if os.environ.get("VORREL_BENCH_LARGEST") != "0":
        largest(scratch, every, int(os.environ.get("VORREL_BENCH_ROUNDS", "3")))


if __name__ == "__main__":
    main()
