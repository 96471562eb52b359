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
                and the 200k library as an archive of its own, taking turns, 3 rounds
                (VORREL_BENCH_ROUNDS). The archive's wall time over that of the 200k
                library's own archive is what the smaller libraries beside the
                largest cost; over the alone one, what they and the workflow cost.
  scale         archives of 500, 3,000 and 10,000 libraries of 10 spectra over 100
                folders (VORREL_BENCH_SCALE; empty leaves this out), each done three
                ways on every core: a plain shell loop (find | xargs -P: vorrel into
                a temporary name, vorrel-check --source, sha256 of both into
                NAME.proof, both renamed into place), convert-archive's first run,
                and its rerun with nothing to do. Snakemake's peak memory is the
                largest resident set of the run's processes (the Snakemake main
                process; a job's are far smaller).
  cluster       the same archives (VORREL_BENCH_SLURM, default "500 3000"; empty
                leaves this out) through profiles/slurm on the test cluster of the
                real-SLURM tests (tests/slurm_cluster.py, every core, as root),
                first run and rerun, with the sbatch calls counted.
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
    # The same library as an archive of its own, to tell what the small ones cost
    # from what the workflow costs around any library.
    only = os.path.join(scratch, "largest-only", "large", "lib200k.old")
    if not os.path.exists(only):
        os.makedirs(os.path.dirname(only), exist_ok=True)
        os.link(large, only)
    print("== largest: one library of 200k spectra and fourteen of 20k, %d cores (%s)"
          % (every, load()), flush=True)
    out = os.path.join(scratch, "out")
    for turn in range(1, rounds + 1):
        alone = single_runs([large], scratch)[0]
        by_itself, _ = archive_run(os.path.dirname(os.path.dirname(only)), out, every)
        wall, seconds = archive_run(archive, out, every)
        print("round %d: 200k alone %.1f s, the 200k as an archive of its own %.1f s, the"
              " archive %.1f s; archive / alone %.2f, archive / its own archive %.2f; the"
              " 200k job's own seconds in the archive %.1f (%s)"
              % (turn, alone, by_itself, wall, wall / alone, wall / by_itself,
                 seconds["large/lib200k.old"], load()), flush=True)


def scale_archive(scratch, count):
    """COUNT libraries of 10 spectra over 100 folders, made with as many make-library
    processes side by side as there are cores."""
    archive = os.path.join(scratch, "scale%d" % count)
    marker = os.path.join(archive, ".complete")
    if not os.path.exists(marker):
        paths = [os.path.join(archive, "folder%02d" % (i % 100), "lib%05d.old" % i)
                 for i in range(count)]
        for folder in {os.path.dirname(path) for path in paths}:
            os.makedirs(folder, exist_ok=True)
        tool = os.path.join(BUILD, "tools", "make-library")
        subprocess.run(["xargs", "-0", "-P", str(os.cpu_count()), "-n", "1", "sh", "-c",
                        'test -e "$1" || "$0" --count 10 --seed 7 "$1"', tool],
                       input="\0".join(paths).encode(), check=True)
        open(marker, "w").close()
    return os.path.realpath(archive)


SHELL_LOOP = r"""
set -eu
archive=$1 out=$2 bin=$3 cores=$4
find "$archive" -name '*.old' -type f -print0 |
  xargs -0 -P "$cores" -n 1 sh -c '
    set -e
    library=$4 relative=${4#"$1"/}
    stem=$2/${relative%.old}
    mkdir -p "$(dirname "$stem")"
    "$3/vorrel" "$library" "$stem.tmp.db" >/dev/null
    "$3/vorrel-check" --source "$library" "$stem.tmp.db" >/dev/null
    sha256sum "$library" "$stem.tmp.db" >"$stem.proof.tmp"
    mv "$stem.proof.tmp" "$stem.proof"
    mv "$stem.tmp.db" "$stem.db"' sh "$archive" "$out" "$bin"
"""


def shell_loop(archive, out):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    started = time.monotonic()
    subprocess.run(["bash", "-c", SHELL_LOOP, "loop", archive, out, BIN, str(os.cpu_count())],
                   check=True)
    wall = time.monotonic() - started
    shutil.rmtree(out)
    return wall


def timed(command, env):
    """Wall time, status and the largest resident set (MB) of the command's processes."""
    started = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    stderr = process.stderr.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return time.monotonic() - started, process.returncode, usage.ru_maxrss / 1024, stderr


def summary_results(out):
    with open(os.path.join(out, "summary.tsv")) as summary:
        rows = [line.rstrip("\n").split("\t") for line in summary]
    column = rows[0].index("result")
    results = {}
    for row in rows[1:]:
        results[row[column]] = results.get(row[column], 0) + 1
    return results


def convert_twice(archive, out, options, env, label):
    """The first run and the no-op rerun of convert-archive; prints both."""
    shutil.rmtree(out, ignore_errors=True)
    command = [os.path.join(ROOT, "scripts", "convert-archive"), archive, out] + options
    figures = []
    for run in ("first run", "rerun"):
        before = env.get("VORREL_BENCH_COUNT_FILE")
        submissions_before = count_lines(before) if before else 0
        wall, status, peak_mb, stderr = timed(command, env)
        if status != 0:
            sys.stderr.write(stderr.decode(errors="replace")[-4000:])
            raise SystemExit("%s: %s ended with status %d" % (label, run, status))
        submitted = ", %d sbatch calls" % (count_lines(before) - submissions_before) if before else ""
        print("%s %s: wall %.1f s, Snakemake peak %.0f MB%s, %s (%s)"
              % (label, run, wall, peak_mb, submitted, summary_results(out), load()), flush=True)
        figures.append(wall)
    shutil.rmtree(out)
    return figures


def count_lines(path):
    try:
        with open(path) as file:
            return sum(1 for _ in file)
    except FileNotFoundError:
        return 0


def scale(scratch, counts):
    env = dict(os.environ, VORREL_BIN_DIR=BIN)
    out = os.path.join(scratch, "out")
    for count in counts:
        archive = scale_archive(scratch, count)
        print("== scale: %d libraries of 10 spectra, %d cores (%s)" % (count, os.cpu_count(), load()),
              flush=True)
        print("%d shell loop: wall %.1f s (%s)" % (count, shell_loop(archive, out), load()), flush=True)
        convert_twice(archive, out, ["--quiet"], env, "%d convert-archive" % count)


def cluster(scratch, counts):
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    from slurm_cluster import OneNodeCluster
    shims = os.path.join(scratch, "sbatch-counter")
    os.makedirs(shims, exist_ok=True)
    count_file = os.path.join(shims, "calls")
    with open(os.path.join(shims, "sbatch"), "w") as shim:
        shim.write('#!/bin/sh\necho >>"%s"\nexec %s "$@"\n' % (count_file, shutil.which("sbatch")))
    os.chmod(os.path.join(shims, "sbatch"), 0o755)
    cores = os.cpu_count()
    with OneNodeCluster(os.path.join(scratch, "cluster"), cpus=cores,
                        memory_mb=min(16384, 512 * cores)) as test_cluster:
        env = dict(test_cluster.env, VORREL_BIN_DIR=BIN, VORREL_BENCH_COUNT_FILE=count_file,
                   PATH=shims + os.pathsep + os.environ["PATH"])
        for count in counts:
            archive = scale_archive(scratch, count)
            print("== cluster: %d libraries of 10 spectra, one node of %d CPUs (%s)"
                  % (count, cores, load()), flush=True)
            convert_twice(archive, os.path.join(scratch, "out"),
                          ["--quiet", "--profile", os.path.join(ROOT, "profiles", "slurm"),
                           "--max-threads", str(cores)],
                          env, "%d through SLURM" % count)


def main():
    scratch = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else tempfile.mkdtemp(
        prefix="vorrel-archive-bench-")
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
    scale_counts = [int(c) for c in os.environ.get("VORREL_BENCH_SCALE", "500 3000 10000").split()]
    if scale_counts:
        scale(scratch, scale_counts)
    cluster_counts = [int(c) for c in os.environ.get("VORREL_BENCH_SLURM", "500 3000").split()]
    if cluster_counts:
        cluster(scratch, cluster_counts)


if __name__ == "__main__":
    main()
