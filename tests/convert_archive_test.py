"""scripts/convert-archive (the workflow in workflow/) and scripts/run's output names,
run with the programs of the build under test:

    convert_archive_test.py --bin DIR --make-library PATH [unittest arguments]
    convert_archive_test.py --list      # every test case, one a line

The build lists the cases with --list when it is configured, so each one runs as a
test of its own.
"""
import hashlib
import html.parser
import os
import re
import shlex
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock
import urllib.parse

import script_cases

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONVERT_ARCHIVE = os.path.join(ROOT, "scripts", "convert-archive")
RUN = os.path.join(ROOT, "scripts", "run")
SLURM_PROFILE = os.path.join(ROOT, "profiles", "slurm")
BIN = None
MAKE_LIBRARY = None

# The archives, in nested folders with dots in their names: each library maps to the
# make-library options that write it and the result it must get.
SOUND = {
    "v1.2/human.old": (["--count", "40"], "proved"),
    "v1.2/deep.er/mouse.old": (["--count", "30", "--seed", "2"], "proved"),
    "v1.2/store.old/inner.old": (["--count", "5", "--seed", "3"], "proved"),
    "yeast.old": (["--count", "20", "--seed", "4"], "proved"),
}
MIXED = dict(SOUND, **{
    "v1.2/empty.old": (["--count", "0"], "proved"),
    "v1.2/deep.er/cut.old": (["--count", "20", "--cut", "700"], "failed"),
    "nan.d/nan.old": (["--count", "20", "--set", "3.precursorMz=nan"], "failed"),
})
# Not libraries: a file without the suffix, one that only contains it, and a folder
# (v1.2/store.old) whose name ends in it.
OTHER_FILES = ("v1.2/notes.txt", "v1.2/human.old.bak")


def make_archive(folder, libraries):
    for library, (options, _) in libraries.items():
        path = os.path.join(folder, library)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run([MAKE_LIBRARY] + options + [path], check=True)
    for name in OTHER_FILES:
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        with open(os.path.join(folder, name), "w") as file:
            file.write("not a library\n")


def stem(library):
    return library[: -len(".old")]


def sha256(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def read_summary(out, left_out=False):
    """summary.tsv by library, its fields unescaped; it must be UTF-8 with one line
    per row and as many fields in each line as in the header. The rows of files left
    out come only with left_out."""
    with open(os.path.join(out, "summary.tsv"), "rb") as file:
        lines = file.read().decode("utf-8").split("\n")
    assert lines[-1] == "", "summary.tsv does not end with a newline"
    header = lines[0].split("\t")
    rows = [[unescape(field) for field in line.split("\t")] for line in lines[1:-1]]
    for row in rows:
        assert len(row) == len(header), row
    summary = {row[0]: dict(zip(header, row)) for row in rows}
    assert len(summary) == len(rows), "a library has more than one row"
    return {path: row for path, row in summary.items()
            if left_out or row["result"] != "left out"}


def unescape(text):
    """The summary's escaping undone: \\\\, \\t, \\n, \\r and \\xHH, back to the name's bytes."""
    named = {"\\": b"\\", "t": b"\t", "n": b"\n", "r": b"\r"}
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i] != "\\":
            out += text[i].encode()
            i += 1
        elif text[i + 1] == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            out += named[text[i + 1]]
            i += 2
    return os.fsdecode(bytes(out))


def files_under(out):
    """Every file under OUT but Snakemake's own folder, relative to OUT."""
    found = set()
    for folder, subfolders, names in os.walk(out):
        if folder == out and ".snakemake" in subfolders:
            subfolders.remove(".snakemake")
        found.update(os.path.relpath(os.path.join(folder, name), out) for name in names)
    return found


def expected_files(libraries):
    files = {"summary.tsv", "summary.html"}
    for library, (_, result) in libraries.items():
        files.add("logs/" + stem(library) + ".log")
        if result == "proved":
            files |= {stem(library) + ".db", stem(library) + ".proof"}
    return files


def started_jobs(log):
    """What Snakemake's log names each job it started after: its first library, and
    how many more there are."""
    return [line.split(": prove ", 1)[1] for line in log.splitlines()
            if line.startswith("Job ") and ": prove " in line]


def job_counts(log):
    """{rule: jobs} from the table of jobs that Snakemake prints before it starts."""
    lines = log.splitlines()
    table = lines[lines.index("Job stats:") + 3:]
    rows = [line.split() for line in table[:next(i for i, line in enumerate(table)
                                                  if line.startswith("total"))]]
    return {row[0]: int(row[1]) for row in rows}


def fingerprints(out, libraries):
    """(inode, modification time) of every proved database and proof."""
    paths = [stem(library) + ext for library in libraries for ext in (".db", ".proof")]
    return {path: (os.stat(os.path.join(out, path)).st_ino,
                   os.stat(os.path.join(out, path)).st_mtime_ns) for path in paths}


class ArchiveCase(unittest.TestCase):
    """A scratch folder with ARCHIVE and OUT in it for each test, and the command."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="vorrel-archive-")
        # Last of the cleanups: a disk that a test mounts in it goes first.
        self.addCleanup(self.scratch.cleanup)
        self.archive = os.path.join(self.scratch.name, "archive.v1")
        self.out = os.path.join(self.scratch.name, "out.d")

    def convert(self, *options, env=None, prefix=(), command=None, bin_dir=None):
        result = subprocess.run(list(prefix) + [command or CONVERT_ARCHIVE, self.archive, self.out]
                                + list(options),
                                env=dict(os.environ, **dict({"VORREL_BIN_DIR": bin_dir or BIN},
                                                            **(env or {}))),
                                capture_output=True, text=True)
        self.log = result.stdout + result.stderr
        return result.returncode

    def assertProved(self, libraries):
        summary = read_summary(self.out)
        for library in libraries:
            db = os.path.join(self.out, stem(library) + ".db")
            check = subprocess.run([os.path.join(BIN, "vorrel-check"), "--source",
                                    os.path.join(self.archive, library), db],
                                   capture_output=True, text=True, errors="replace")
            self.assertEqual(check.returncode, 0, repr(library) + ": " + check.stdout)
            self.assertEqual(summary[library]["result"], "proved", library)


class ConvertArchiveTest(ArchiveCase):
    def test_first_run_proves_the_sound_libraries_and_lists_every_library(self):
        make_archive(self.archive, MIXED)
        self.assertEqual(self.convert(), 1, self.log)

        self.assertEqual(files_under(self.out), expected_files(MIXED))
        summary = read_summary(self.out)
        self.assertEqual(set(summary), set(MIXED))
        for library, (options, result) in MIXED.items():
            row = summary[library]
            self.assertEqual(row["result"], result, library)
            self.assertEqual(int(row["input_bytes"]),
                             os.path.getsize(os.path.join(self.archive, library)))
            self.assertGreaterEqual(float(row["seconds"]), 0)
            if result == "proved":
                count = options[options.index("--count") + 1]
                self.assertEqual((row["records"], row["spectra"]), (count, count), library)
                self.assertEqual(int(row["output_bytes"]),
                                 os.path.getsize(os.path.join(self.out, stem(library) + ".db")))
                self.assertEqual(row["message"], "")
        self.assertProved(library for library, (_, result) in MIXED.items() if result == "proved")
        self.assertIn("cut short", summary["v1.2/deep.er/cut.old"]["message"])
        self.assertIn("some statements failed", summary["nan.d/nan.old"]["message"])
        for name in OTHER_FILES:
            self.assertNotIn(name, summary)

        self.assertIn("summary: %s and %s" % (os.path.join(self.out, "summary.html"),
                                              os.path.join(self.out, "summary.tsv")), self.log)

    def test_proof_holds_the_check_and_both_checksums(self):
        make_archive(self.archive, SOUND)
        self.assertEqual(self.convert(), 0, self.log)
        library = os.path.join(self.archive, "v1.2/human.old")
        db = os.path.join(self.out, "v1.2/human.db")
        check = subprocess.run([os.path.join(BIN, "vorrel-check"), "--source", library,
                                "human.db"], capture_output=True, text=True,
                               cwd=os.path.dirname(db))
        with open(os.path.join(self.out, "v1.2/human.proof")) as file:
            proof = file.read()
        self.assertTrue(proof.startswith(check.stdout), proof)
        trailer = proof[len(check.stdout):].splitlines()
        self.assertEqual(trailer[0].split(), ["sha256", sha256(library), library])
        self.assertEqual(trailer[1].split(), ["sha256", sha256(db), "human.db"])
        status = os.stat(library)
        self.assertEqual(trailer[2].split(), [
            "library-file", "size=%d" % status.st_size, "inode=%d" % status.st_ino,
            "mtime_ns=%d" % status.st_mtime_ns, "ctime_ns=%d" % status.st_ctime_ns])
        status = os.stat(db)
        self.assertEqual(trailer[3].split(), [
            "database-file", "size=%d" % status.st_size, "inode=%d" % status.st_ino,
            "mtime_ns=%d" % status.st_mtime_ns, "ctime_ns=%d" % status.st_ctime_ns])
        self.assertRegex(trailer[4], r"^version +vorrel-check \d+\.\d+\.\d+$")
        self.assertRegex(trailer[5], r"^date +\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(len(trailer), 6)

    def test_rerun_keeps_proved_databases_and_retries_failed_libraries(self):
        make_archive(self.archive, MIXED)
        self.assertEqual(self.convert(), 1, self.log)
        proved = [library for library, (_, result) in MIXED.items() if result == "proved"]
        before = fingerprints(self.out, proved)

        self.assertEqual(self.convert(), 1, self.log)
        self.assertEqual(fingerprints(self.out, proved), before)
        self.assertEqual(files_under(self.out), expected_files(MIXED))
        # The summary is written anew from every library, those of the first run too.
        summary = read_summary(self.out)
        self.assertEqual({library: row["result"] for library, row in summary.items()},
                         {library: result for library, (_, result) in MIXED.items()})
        self.assertEqual(summary["v1.2/human.old"]["spectra"], "40")

        # Mended between runs, the failed library is converted on the next run.
        os.remove(os.path.join(self.archive, "nan.d/nan.old"))
        subprocess.run([MAKE_LIBRARY, "--count", "20", os.path.join(self.archive, "nan.d/nan.old")],
                       check=True)
        self.assertEqual(self.convert(), 1, self.log)
        self.assertEqual(fingerprints(self.out, proved), before)
        self.assertProved(["nan.d/nan.old"])
        self.assertEqual(read_summary(self.out)["v1.2/deep.er/cut.old"]["result"], "failed")

    def test_sound_archive_ends_0_and_a_removed_database_is_redone_alone(self):
        make_archive(self.archive, SOUND)
        self.assertEqual(self.convert(), 0, self.log)
        self.assertProved(SOUND)
        before = fingerprints(self.out, SOUND)

        os.remove(os.path.join(self.out, "v1.2/deep.er/mouse.db"))
        self.assertEqual(self.convert(), 0, self.log)
        after = fingerprints(self.out, SOUND)
        changed = {path for path in before if after[path] != before[path]}
        self.assertEqual(changed, {"v1.2/deep.er/mouse.db", "v1.2/deep.er/mouse.proof"})
        self.assertProved(SOUND)
        self.assertEqual(files_under(self.out), expected_files(SOUND))

    def test_another_suffix_through_the_config(self):
        make_archive(self.archive, {"a.d/one.lib": (["--count", "10"], "proved"),
                                    "two.old": (["--count", "10"], "proved")})
        self.assertEqual(self.convert("--config", "suffix=.lib"), 0, self.log)
        self.assertEqual(set(read_summary(self.out)), {"a.d/one.lib"})
        self.assertTrue(os.path.isfile(os.path.join(self.out, "a.d/one.db")))
        self.assertFalse(os.path.exists(os.path.join(self.out, "two.db")))

    def test_sigint_to_the_whole_command_then_rerun_proves_every_library(self):
        libraries = {"v%d.0/lib%d.old" % (i % 3, i): (["--count", "3000", "--seed", str(i)], "proved")
                     for i in range(8)}
        make_archive(self.archive, libraries)
        log_path = os.path.join(self.scratch.name, "stopped.log")
        with open(log_path, "w") as log:
            command = subprocess.Popen([CONVERT_ARCHIVE, self.archive, self.out, "--cores", "1"],
                                       env=dict(os.environ, VORREL_BIN_DIR=BIN), stdout=log,
                                       stderr=subprocess.STDOUT,
                                       preexec_fn=own_process_group_with_sigint)
            self.wait_for_first_database(libraries, command)
            os.killpg(command.pid, signal.SIGINT)
            command.wait()
        with open(log_path) as log:
            self.assertNotEqual(command.returncode, 0, log.read())

        # Whatever has its final name is a proved database with its proof.
        done = [library for library in libraries
                if os.path.exists(os.path.join(self.out, stem(library) + ".db"))]
        self.assertLess(len(done), len(libraries), "the run was not stopped part-way")
        for library in done:
            self.assertTrue(os.path.isfile(os.path.join(self.out, stem(library) + ".proof")))
        self.assertProved(done)

        self.assertEqual(self.convert(), 0, self.log)
        self.assertProved(libraries)
        self.assertEqual(files_under(self.out), expected_files(libraries))

    def wait_for_first_database(self, libraries, command):
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and command.poll() is None:
            if any(os.path.exists(os.path.join(self.out, stem(library) + ".db"))
                   for library in libraries):
                return
            time.sleep(0.005)
        self.fail("no library was converted before the run ended")

    def test_cluster_mode_submits_each_library_with_its_memory_and_cores(self):
        # One library large enough to ask for more than the least a job asks for, and
        # one that fails, which the status command must report. Accounting (sacct)
        # knows every job here, and says what a one-node test cluster cannot show at
        # will: a job killed after its library was proved, and one out of time.
        libraries = dict(SOUND, **{"large.d/large.old": (["--count", "5000"], "proved"),
                                   "v1.2/deep.er/cut.old": MIXED["v1.2/deep.er/cut.old"]})
        endings = {"yeast.old": "OUT_OF_MEMORY", "v1.2/deep.er/mouse.old": "TIMEOUT"}
        libraries["v1.2/deep.er/mouse.old"] = (libraries["v1.2/deep.er/mouse.old"][0], "failed")
        make_archive(self.archive, libraries)
        stand_ins = os.path.join(self.scratch.name, "bin")
        requests = os.path.join(self.scratch.name, "requests.tsv")
        states = os.path.join(self.scratch.name, "states")
        os.makedirs(states)
        write_stand_ins(stand_ins)
        # CI=true makes Snakemake look at its cluster jobs every second, not every ten.
        def convert_on_stand_ins(endings):
            return self.convert("--profile", SLURM_PROFILE,
                                env={"PATH": stand_ins + os.pathsep + os.environ["PATH"],
                                     "SBATCH_REQUESTS": requests, "SBATCH_STATES": states,
                                     "SBATCH_ENDINGS": " ".join(
                                         stem(library) + "=" + state
                                         for library, state in endings.items()),
                                     "CI": "true"})

        self.assertEqual(convert_on_stand_ins(endings), 1, self.log)
        # SLURM's log of each job beside the library's log; the job out of time never
        # ran, so it has neither.
        slurm_logs = {"logs/" + stem(library) + ".slurm.log" for library in libraries}
        self.assertEqual(files_under(self.out),
                         (expected_files(libraries) | slurm_logs)
                         - {"logs/v1.2/deep.er/mouse.slurm.log", "logs/v1.2/deep.er/mouse.log"})
        self.assertProved(library for library, (_, result) in libraries.items()
                          if result == "proved")
        summary = read_summary(self.out)
        self.assertIn("cut short", summary["v1.2/deep.er/cut.old"]["message"])
        self.assertIn("TIMEOUT", summary["v1.2/deep.er/mouse.old"]["message"])

        with open(requests) as file:
            asked = [dict(field.split("=", 1) for field in line.split()) for line in file]
        by_library = {request["library"]: request for request in asked}
        self.assertEqual(set(by_library), set(libraries))
        # A failed job is submitted again twice (the profile's restart-times); a
        # library that failed in its job is not made again, and fails at once.
        for library, (_, result) in libraries.items():
            submitted = sum(request["library"] == library for request in asked)
            self.assertEqual(submitted, 1 if result == "proved" else 3, library)
        for library, request in by_library.items():
            input_mib = os.path.getsize(os.path.join(self.archive, library)) / 2**20
            self.assertEqual(request["--cpus-per-task"], "1")
            self.assertEqual(request["--job-name"], library)
            self.assertEqual(request["--output"], "logs/" + stem(library) + ".slurm.log")
            # A whole job, its own Snakemake included, peaked under 100 MB plus 0.1
            # times its input.
            self.assertGreaterEqual(int(request["--mem"]), 0.1 * input_mib + 100, library)
            self.assertGreater(int(request["--time"]), 0)
            # A batch of small libraries yields to a large library's job.
            self.assertEqual(request["--nice"], "250")
        sizes = sorted(libraries, key=lambda library: os.path.getsize(os.path.join(self.archive, library)))
        memory = [int(by_library[library]["--mem"]) for library in sizes]
        self.assertEqual(memory, sorted(memory))
        self.assertLess(memory[0], memory[-1])
        with open(os.path.join(states, "asked")) as file:
            self.assertEqual(set(file.read().split()), {request["job"] for request in asked})

        # The library proved before its job was killed counts as done: the rerun
        # leaves it as it is and does the library that ran out of time.
        proved = [library for library, (_, result) in libraries.items() if result == "proved"]
        before = fingerprints(self.out, proved)
        self.assertEqual(convert_on_stand_ins({}), 1, self.log)
        self.assertEqual(fingerprints(self.out, proved), before)
        self.assertProved(["v1.2/deep.er/mouse.old"])

    def test_a_job_has_a_thread_per_started_24_mb_at_most_16_and_the_cores(self):
        # Only the sizes count, so sparse files stand in for large libraries, and a
        # dry run shows each job's command without running it.
        sizes_mb = {"a.old": 1, "b.old": 30, "c.old": 100, "d.old": 167, "e.old": 359,
                    "f.old": 600}
        expected = {  # cores: threads of each library
            32: {"a.old": 1, "b.old": 2, "c.old": 5, "d.old": 7, "e.old": 15, "f.old": 16},
            4: {"a.old": 1, "b.old": 2, "c.old": 4, "d.old": 4, "e.old": 4, "f.old": 4},
        }
        os.makedirs(self.archive)
        for library, size_mb in sizes_mb.items():
            with open(os.path.join(self.archive, library), "wb") as file:
                file.truncate(size_mb * 2**20)
        for cores, threads in expected.items():
            self.assertEqual(self.convert("--dry-run", "--printshellcmds", "--cores", str(cores)),
                             0, self.log)
            given, library = {}, None
            for line in self.log.splitlines():
                if line.startswith("Job ") and ": prove " in line:
                    library = line.split(": prove ", 1)[1]
                elif line.startswith("VORREL_THREADS=") and library:
                    given[library] = int(line.split()[0].split("=", 1)[1])
                    library = None
            self.assertEqual(given, threads, "%d cores: %s" % (cores, self.log))

    def test_small_libraries_share_jobs_yet_each_is_proved_alone_and_the_largest_starts_first(self):
        # More small libraries than the 64 jobs that they are spread over at the
        # least, one of them cut short, and one large enough for two threads.
        small = {"set%d/lib%02d.old" % (i % 3, i): (["--count", "2", "--seed", str(i)], "proved")
                 for i in range(90)}
        small["set1/lib07.old"] = (["--count", "20", "--cut", "700"], "failed")
        libraries = dict(small, **{"large.d/large.old": (["--count", "30000"], "proved")})
        make_archive(self.archive, libraries)
        self.assertEqual(self.convert("--cores", "2"), 1, self.log)

        started = started_jobs(self.log)
        # The large library's job is picked first, though it waits for both cores.
        self.assertEqual(started[0], "large.d/large.old", self.log)
        self.assertEqual(len(started), 65)
        self.assertEqual(job_counts(self.log), {"prove_large": 1, "prove": 64, "all": 1})
        proved = [library for library, (_, result) in libraries.items() if result == "proved"]
        self.assertProved(proved)
        self.assertEqual(files_under(self.out), expected_files(libraries))
        summary = read_summary(self.out)
        self.assertIn("cut short", summary["set1/lib07.old"]["message"])
        # Each library has its own record of its own seconds, in a job of many.
        records = {row["seconds"] for library, row in summary.items() if library in proved}
        self.assertGreater(len(records), 1)

        # The rerun redoes the failed library alone and leaves every proved one.
        before = fingerprints(self.out, proved)
        self.assertEqual(self.convert("--cores", "2"), 1, self.log)
        self.assertEqual(fingerprints(self.out, proved), before)
        self.assertEqual(started_jobs(self.log), ["set1/lib07.old"], self.log)

    def test_every_name_the_file_system_allows_is_proved_or_fails_alone(self):
        # The archive's own path holds braces, spaces and quotes too.
        self.archive = os.path.join(self.scratch.name, "archive {v1} 'x' \"y\"")
        cases = {  # library under the archive: result
            "br{ace}.old": "proved",
            "{library}.old": "proved",
            "new\nline.old": "proved",
            "cr\rname.old": "proved",
            "tab\tname.old": "proved",
            "bad\udcffbyte.old": "proved",  # the byte 0xff, which is not UTF-8
            "-rf.old": "proved",
            "--source.old": "proved",
            "ab" * 40 + ".old": "proved",  # a long run of one repeated group
            "x" * 240 + ".old": "proved",
            "z" * 244 + ".old": "proved",  # the longest whose journal's name fits
            "j" * 245 + ".old": "failed",  # NAME.db-journal would not
            "w" * 251 + ".old": "failed",  # nor its proof's name
            "sp ace 'single' \"double\".old": "proved",
            "$(touch pwned) `x` ;|&.old": "proved",
            "back\\slash %41 #.old": "proved",
            "ünïcödé 名.old": "proved",
            "*?[g].old": "proved",
            ".hidden.old": "proved",
            "a.old.old": "proved",
            "dir {x}\n/ -f\r/lib.old": "proved",
        }
        libraries = {library: (["--count", str(5 + i)], result)
                     for i, (library, result) in enumerate(cases.items())}
        make_archive(self.archive, libraries)
        self.assertEqual(self.convert(), 1, self.log)

        summary = read_summary(self.out)
        self.assertEqual(set(summary), set(cases))
        for library, (options, result) in libraries.items():
            row = summary[library]
            self.assertEqual(row["result"], result, repr(library))
            if result == "proved":
                self.assertEqual(row["spectra"], options[1], repr(library))
        self.assertProved(library for library, result in cases.items() if result == "proved")
        self.assertIn("longer than the 255 bytes", summary["w" * 251 + ".old"]["message"])
        self.assertIn("SQLite's journal", summary["j" * 245 + ".old"]["message"])
        self.assertFalse(os.path.exists(os.path.join(self.out, "pwned")))
        self.assertEqual(files_under(self.out), expected_files(
            {library: entry for library, entry in libraries.items() if entry[1] == "proved"}))

        # A rerun has nothing to do but fail the library that cannot be.
        proved = [library for library, result in cases.items() if result == "proved"]
        before = fingerprints(self.out, proved)
        self.assertEqual(self.convert(), 1, self.log)
        self.assertEqual(fingerprints(self.out, proved), before)
        self.assertNotIn("prove ", self.log)

    def test_a_library_that_changes_while_its_job_runs_is_not_proved(self):
        libraries = {"changing.old": (["--count", "30"], "failed"),
                     "steady.old": (["--count", "30", "--seed", "2"], "proved")}
        make_archive(self.archive, libraries)
        changing = os.path.join(self.archive, "changing.old")
        other = os.path.join(self.scratch.name, "other.old")
        subprocess.run([MAKE_LIBRARY, "--count", "31", "--seed", "9", other], check=True)
        # vorrel-check, then the library rewritten in place (same inode, cut to its
        # new length) with its old mtime, as a copy still going on or a careless tool
        # would.
        programs = os.path.join(self.scratch.name, "programs")
        os.makedirs(programs)
        os.symlink(os.path.join(BIN, "vorrel"), os.path.join(programs, "vorrel"))
        write_script(os.path.join(programs, "vorrel-check"), '''#!/usr/bin/env python3
import os, subprocess, sys
status = subprocess.run([%r] + sys.argv[1:]).returncode
if "--source" in sys.argv and sys.argv[sys.argv.index("--source") + 1] == %r:
    before = os.stat(%r)
    with open(%r, "r+b") as library:
        library.write(open(%r, "rb").read())
        library.truncate()
    os.utime(%r, ns=(before.st_atime_ns, before.st_mtime_ns))
sys.exit(status)
''' % (os.path.join(BIN, "vorrel-check"), changing, changing, changing, other, changing))
        self.assertEqual(self.convert(env={"VORREL_BIN_DIR": programs}), 1, self.log)
        summary = read_summary(self.out)
        self.assertIn("changed while it was converted", summary["changing.old"]["message"])
        self.assertFalse(os.path.exists(os.path.join(self.out, "changing.db")))
        self.assertFalse(os.path.exists(os.path.join(self.out, "changing.proof")))
        self.assertProved(["steady.old"])

        self.assertEqual(self.convert(), 0, self.log)
        self.assertProved(libraries)
        with open(os.path.join(self.out, "changing.proof")) as file:
            self.assertIn(sha256(changing), file.read())

    def test_a_replaced_library_is_redone_and_verify_full_finds_a_changed_database(self):
        make_archive(self.archive, SOUND)
        self.assertEqual(self.convert(), 0, self.log)
        before = fingerprints(self.out, SOUND)

        # Restored from a backup: other content, with an mtime older than the proof's.
        human = os.path.join(self.archive, "v1.2/human.old")
        backup = os.path.join(self.scratch.name, "backup.old")
        subprocess.run([MAKE_LIBRARY, "--count", "41", "--seed", "7", backup], check=True)
        os.utime(backup, (1e9, 1e9))
        subprocess.run(["cp", "-p", backup, human], check=True)
        self.assertEqual(self.convert(), 0, self.log)
        after = fingerprints(self.out, SOUND)
        self.assertEqual({path for path in before if after[path] != before[path]},
                         {"v1.2/human.db", "v1.2/human.proof"})
        self.assertProved(SOUND)
        self.assertEqual(read_summary(self.out)["v1.2/human.old"]["spectra"], "41")

        # A database changed in place, its size and mtime kept: its ctime gives it away,
        # and a rerun finds other bytes than the proof's and redoes it.
        db = os.path.join(self.out, "yeast.db")

        def damage():
            status = os.stat(db)
            with open(db, "r+b") as file:
                file.seek(status.st_size // 2)
                byte = file.read(1)
                file.seek(status.st_size // 2)
                file.write(bytes([byte[0] ^ 0xFF]))
            os.utime(db, ns=(status.st_atime_ns, status.st_mtime_ns))
            return sha256(db)

        damaged = damage()
        self.assertEqual(self.convert(), 0, self.log)
        self.assertNotEqual(sha256(db), damaged)
        self.assertProved(SOUND)

        # A change that no metadata shows (bit rot): only verify=full sees it. The
        # proof is made to name the damaged file's metadata.
        damaged = damage()
        proof = os.path.join(self.out, "yeast.proof")
        with open(proof) as file:
            lines = file.read().split("\n")
        status = os.stat(db)
        lines[-4] = "database-file".ljust(15) + "size=%d inode=%d mtime_ns=%d ctime_ns=%d" % (
            status.st_size, status.st_ino, status.st_mtime_ns, status.st_ctime_ns)
        with open(proof, "w") as file:
            file.write("\n".join(lines))
        self.assertEqual(self.convert(), 0, self.log)
        self.assertEqual(sha256(db), damaged)
        self.assertEqual(self.convert("--config", "verify=full"), 0, self.log)
        self.assertIn("4 proofs verified in full, 1 no longer match", self.log)
        self.assertNotEqual(sha256(db), damaged)
        self.assertProved(SOUND)

    def test_unreadable_folder_and_links_fail_the_run_as_an_unprivileged_user(self):
        libraries = dict(SOUND, **{"locked/secret.old": (["--count", "5"], "failed"),
                                   "v1.2/closed.old": (["--count", "5"], "failed")})
        make_archive(self.archive, libraries)
        elsewhere = os.path.join(self.scratch.name, "elsewhere")
        make_archive(elsewhere, {"far.old": (["--count", "5"], "proved")})
        os.symlink("nowhere.old", os.path.join(self.archive, "gone.old"))
        os.symlink("loop.old", os.path.join(self.archive, "loop.old"))
        os.symlink(elsewhere, os.path.join(self.archive, "v1.2/far-folder"))
        os.symlink("human.old", os.path.join(self.archive, "v1.2/alias.old"))
        as_user, convert_archive, bin_dir = unprivileged(self)
        os.chmod(os.path.join(self.archive, "locked"), 0o000)
        os.chmod(os.path.join(self.archive, "v1.2/closed.old"), 0o000)

        self.assertEqual(self.convert(prefix=as_user, command=convert_archive, bin_dir=bin_dir),
                         1, self.log)
        summary = read_summary(self.out)
        self.assertEqual(set(summary), set(SOUND) | {"locked/", "gone.old", "loop.old",
                                                       "v1.2/alias.old", "v1.2/closed.old"})
        self.assertIn("this folder cannot be read (Permission denied)",
                      summary["locked/"]["message"])
        self.assertIn("a link to nothing", summary["gone.old"]["message"])
        self.assertIn("a loop of links", summary["loop.old"]["message"])
        self.assertIn("Permission denied", summary["v1.2/closed.old"]["message"])
        for path in ("locked/", "gone.old", "loop.old", "v1.2/closed.old"):
            self.assertEqual(summary[path]["result"], "failed")
        self.assertProved(list(SOUND) + ["v1.2/alias.old"])
        # Left out by rule and counted: notes.txt, human.old.bak, the link to a folder.
        self.assertIn("3 left out by rule, 3 that cannot be read", self.log)
        with open(os.path.join(self.out, "summary.html")) as file:
            page = file.read()
        self.assertIn("<tr><th>left out: links to folders</th><td>1</td></tr>", page)
        self.assertIn("<tr><th>left out: files without the suffix</th><td>2</td></tr>", page)

    def test_out_inside_the_archive_with_a_suffix_that_outputs_match(self):
        libraries = {"a.db": (["--count", "10"], "proved"),
                     "sub/b.db": (["--count", "11"], "proved"),
                     "x.db": (["--count", "12"], "proved"),
                     ".x.part/x.db": (["--count", "13"], "proved"),
                     ".snakemake/inner.db": (["--count", "14"], "failed")}
        make_archive(self.archive, libraries)
        self.out = os.path.join(self.archive, "converted")
        for _ in range(2):
            status = subprocess.run(
                [CONVERT_ARCHIVE, self.archive, self.out, "--config", "suffix=.db"],
                env=dict(os.environ, VORREL_BIN_DIR=BIN), capture_output=True, text=True,
                timeout=300)
            self.log = status.stdout + status.stderr
            self.assertEqual(status.returncode, 1, self.log)
            summary = read_summary(self.out)
            self.assertEqual(set(summary), set(libraries))
            for library, (options, result) in libraries.items():
                self.assertEqual(summary[library]["result"], result, library)
                if result == "proved":
                    self.assertEqual(summary[library]["spectra"], options[1], library)
            self.assertIn("Snakemake's own folder", summary[".snakemake/inner.db"]["message"])
        for library in ("x.db", ".x.part/x.db"):
            db = os.path.join(self.out, library)
            check = subprocess.run([os.path.join(BIN, "vorrel-check"), "--source",
                                    os.path.join(self.archive, library), db],
                                   capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stdout)

        # What cannot be sorted out is refused with one line before anything is done.
        for archive, out in ((self.archive, self.archive), (self.out, self.archive)):
            result = subprocess.run([CONVERT_ARCHIVE, archive, out],
                                    env=dict(os.environ, VORREL_BIN_DIR=BIN),
                                    capture_output=True, text=True)
            self.assertEqual(result.returncode, 1)
            self.assertRegex(result.stderr, r"^scripts/convert-archive: .*: OUT is ARCHIVE or "
                                            r"holds it[^\n]*\n$")

    def test_orphans_of_a_killed_run_and_the_next_run_share_no_file(self):
        libraries = {"lib%d.old" % i: (["--count", "30000", "--seed", str(i)], "proved")
                     for i in range(6)}
        make_archive(self.archive, libraries)
        staging = os.path.join(self.out, ".snakemake", "vorrel", "staging")
        with open(os.path.join(self.scratch.name, "killed.log"), "w") as log:
            command = subprocess.Popen([CONVERT_ARCHIVE, self.archive, self.out, "--cores", "3"],
                                       env=dict(os.environ, VORREL_BIN_DIR=BIN), stdout=log,
                                       stderr=subprocess.STDOUT, preexec_fn=os.setpgrp)
            deadline = time.monotonic() + 120
            while not (os.path.isdir(staging) and os.listdir(staging)):
                self.assertLess(time.monotonic(), deadline, "no job started")
                self.assertIsNone(command.poll(), "the run ended before a job started")
                time.sleep(0.01)
            # Snakemake alone (the command runs it in a process of its own).
            os.kill(child_named(command.pid, "snakemake"), signal.SIGKILL)
            command.wait()

        self.assertEqual(self.convert("--unlock"), 0, self.log)
        self.assertEqual(self.convert("--cores", "3"), 0, self.log)
        deadline = time.monotonic() + 300
        while process_group_runs(command.pid):
            self.assertLess(time.monotonic(), deadline, "the orphans did not end")
            time.sleep(0.05)

        self.assertProved(libraries)
        for library in libraries:
            with open(os.path.join(self.out, stem(library) + ".proof")) as file:
                trailer = file.read().splitlines()[-6:]
            self.assertEqual(trailer[0].split()[1], sha256(os.path.join(self.archive, library)))
            self.assertEqual(trailer[1].split()[1],
                             sha256(os.path.join(self.out, stem(library) + ".db")), library)
            with open(os.path.join(self.out, "logs", stem(library) + ".log"), "rb") as file:
                self.assertNotIn(b"disk I/O error", file.read())
        self.assertEqual(os.listdir(staging), [])
        self.assertEqual(self.convert(), 0, self.log)
        self.assertNotIn("prove ", self.log)

    def test_proof_database_summary_and_new_folders_are_synced_in_order(self):
        make_archive(self.archive, {"sub.d/deep/one.old": (["--count", "5"], "proved")})
        trace = os.path.join(self.scratch.name, "trace")
        # LeakSanitizer cannot run under a tracer (a sanitizer build's programs).
        no_leak_check = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
        self.assertEqual(self.convert(prefix=[
            "strace", "-f", "-y", "-qq", "-o", trace, "-e",
            "trace=rename,renameat,renameat2,fsync,mkdir,mkdirat"], env=no_leak_check), 0, self.log)
        calls = traced_calls(trace)
        out = os.path.realpath(self.out)
        deep = os.path.join(out, "sub.d", "deep")

        def next_fsync(pid, index):
            return next(path for call_pid, name, path in calls[index + 1:]
                        if call_pid == pid and name == "fsync")

        def find(name, path):
            """The first call that gave this path under OUT (relative, as the jobs run in OUT)."""
            return next(index for index, (_, call, given) in enumerate(calls)
                        if call == name and given in (path, os.path.join(out, path)))

        proof, db = find("rename", "sub.d/deep/one.proof"), find("rename", "sub.d/deep/one.db")
        pid = calls[proof][0]
        self.assertLess(proof, db)
        self.assertEqual(next_fsync(pid, proof), deep)
        self.assertLess(next(index for index in range(proof + 1, len(calls))
                             if calls[index][:2] == (pid, "fsync")), db)
        self.assertEqual(next_fsync(pid, db), deep)
        for folder in ("sub.d", "sub.d/deep", "logs/sub.d", "logs/sub.d/deep"):
            made = find("mkdir", folder)
            self.assertEqual(next_fsync(calls[made][0], made),
                             os.path.dirname(os.path.join(out, folder)), folder)
        for name in ("summary.tsv", "summary.html"):
            renamed = find("rename", name)
            self.assertEqual(next_fsync(calls[renamed][0], renamed), out, name)

    def test_summary_page_in_a_browser_gives_the_counts_and_the_failed_rows(self):
        libraries = dict(MIXED, **{"cr\rname.old": (["--count", "60"], "proved")})
        make_archive(self.archive, libraries)
        self.assertEqual(self.convert(), 1, self.log)
        page = render_in_browser(os.path.join(self.out, "summary.html"), self.scratch.name)

        counts = dict(page.rows("counts"))
        self.assertEqual((counts["libraries"], counts["proved"], counts["failed"]),
                         ("8", "6", "2"))
        spectra = sum(int(options[1]) for options, result in libraries.values()
                      if result == "proved")
        self.assertEqual(counts["spectra proved"], "{:,}".format(spectra))
        failed = {"v1.2/deep.er/cut.old", "nan.d/nan.old"}
        self.assertEqual({row[0] for row in page.rows("failed")[1:]}, failed)
        table = page.rows("libraries")
        self.assertEqual(len(table), 1 + len(libraries))
        self.assertEqual({row[0] for row in table[1:] if "failed" in row[1]}, failed)
        self.assertEqual(page.failed_rows, 2 * len(failed))
        self.assertIn(["cr\\rname.old", "proved", "60", "60"],
                      [row[:4] for row in table])
        # Every proof and log link leads to the file.
        for link in page.links:
            self.assertTrue(os.path.isfile(os.path.join(
                self.out, os.fsdecode(urllib.parse.unquote_to_bytes(link)))), link)
        self.assertEqual(len(page.links), 6 * 2 + 2)

    def test_packages_are_asked_for_in_one_round(self):
        # A machine where nothing is installed yet, for a user without root: no
        # Debian package, and no Snakemake on the PATH, or one that is not Debian's.
        programs = os.path.join(self.scratch.name, "programs")
        os.makedirs(programs)
        write_script(os.path.join(programs, "dpkg-query"), "#!/bin/sh\nexit 1\n")
        # Every program of /usr/bin but Snakemake.
        usr_bin = os.path.join(self.scratch.name, "usr-bin")
        os.makedirs(usr_bin)
        for name in os.listdir("/usr/bin"):
            if name != "snakemake":
                os.symlink(os.path.join("/usr/bin", name), os.path.join(usr_bin, name))
        engine = os.path.join(self.scratch.name, "engine")
        os.makedirs(engine)
        os.makedirs(self.archive)
        as_user, convert_archive, bin_dir = unprivileged(self)
        environment = {key: value for key, value in os.environ.items()
                       if key != "VORREL_BIN_DIR"}
        cases = [  # version of the Snakemake on the PATH (None: none), packages asked for
            (None, ("snakemake", "cmake", "g++", "libsqlite3-dev")),
            ("8.20.1", ("cmake", "g++", "libsqlite3-dev")),
        ]
        for version, packages in cases:
            if version:
                write_script(os.path.join(engine, "snakemake"), "#!/bin/sh\necho %s\n" % version)
            environment["PATH"] = os.pathsep.join([programs, engine, usr_bin, "/usr/sbin"])
            result = subprocess.run(as_user + [convert_archive, self.archive, self.out],
                                    env=environment, capture_output=True, text=True)
            self.assertEqual(result.returncode, 1, result.stderr)
            asked = [line for line in result.stderr.splitlines() if "apt-get install" in line]
            self.assertEqual(len(asked), 1, result.stderr)
            self.assertEqual(set(asked[0].split()) & {"snakemake", "cmake", "g++", "libsqlite3-dev"},
                             set(packages), version)

        # A Snakemake older than the workflow runs with is refused by name.
        write_script(os.path.join(engine, "snakemake"), "#!/bin/sh\necho 7.3.8\n")
        environment["VORREL_BIN_DIR"] = bin_dir
        result = subprocess.run(as_user + [convert_archive, self.archive, self.out],
                                env=environment, capture_output=True, text=True)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("is Snakemake 7.3.8; the archive workflow needs 7.21 or later", result.stderr)


def unprivileged(test):
    """(command prefix, scripts/convert-archive, folder of the programs) that run the
    command as a user without root: as root, user nobody with a HOME of its own, and
    copies of the command, the workflow and the programs in the scratch folder, since
    nobody may not reach the clone (one in root's home, mode 0700) or the build; the
    scratch folder is handed to nobody. Otherwise the user itself, with this clone
    and build. The test is skipped, saying why, where nobody cannot reach the scratch
    folder either."""
    if os.geteuid() != 0:
        return [], CONVERT_ARCHIVE, BIN
    scratch = test.scratch.name
    home = os.path.join(scratch, "home")
    os.makedirs(home, exist_ok=True)
    copy = os.path.join(scratch, "vorrel")
    for folder in ("scripts", "workflow"):
        shutil.copytree(os.path.join(ROOT, folder), os.path.join(copy, folder))
    os.makedirs(os.path.join(copy, "bin"))
    for name in ("vorrel", "vorrel-check"):
        shutil.copy2(os.path.join(BIN, name), os.path.join(copy, "bin", name))
    os.chmod(scratch, 0o755)
    for folder, subfolders, names in os.walk(scratch):
        for name in [folder] + [os.path.join(folder, entry) for entry in subfolders + names]:
            os.lchown(name, 65534, 65534)
    as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
               "env", "HOME=" + home]
    convert_archive = os.path.join(copy, "scripts", "convert-archive")
    probe = subprocess.run(as_user + ["test", "-x", convert_archive], capture_output=True)
    if probe.returncode != 0:
        test.skipTest("running as root, and nobody cannot reach the scratch folder %s "
                      "(set TMPDIR to a folder that every user can reach)" % scratch)
    return as_user, convert_archive, os.path.join(copy, "bin")


def child_named(pid, name):
    """The process id of a child of pid whose command line names `name`."""
    with open("/proc/%d/task/%d/children" % (pid, pid)) as file:
        children = file.read().split()
    for child in children:
        with open("/proc/%s/cmdline" % child, "rb") as file:
            if any(os.path.basename(word) == name.encode() for word in file.read().split(b"\0")):
                return int(child)
    raise AssertionError("no child %s of process %d" % (name, pid))


def process_group_runs(group):
    try:
        os.killpg(group, 0)
    except ProcessLookupError:
        return False
    return True


def traced_calls(path):
    """(pid, call, path) of each finished call in an strace -f -y log, in order: the
    path a rename or mkdir gave (its last argument for a rename) or the folder an
    fsync synced; renameat and mkdirat count as rename and mkdir."""
    pending = {}
    calls = []
    with open(path, errors="replace") as file:
        for line in file:
            pid, text = line.rstrip("\n").split(None, 1)
            if text.endswith("<unfinished ...>"):
                pending[pid] = text[: -len("<unfinished ...>")]
                continue
            if text.startswith("<..."):
                text = pending.pop(pid, "") + text.split(">", 1)[1]
            name = text.split("(", 1)[0].rstrip("at2").rstrip("at")
            if name not in ("rename", "mkdir", "fsync") or not text.endswith("= 0"):
                continue
            if name == "fsync":
                target = text[text.index("<") + 1: text.index(">")]
            else:
                quoted = text.split('"')
                target = quoted[-2] if name == "rename" else quoted[1]
            calls.append((pid, name, target))
    return calls


def render_in_browser(page, scratch):
    """The page as headless Chromium renders it (its DOM after loading)."""
    profile = tempfile.mkdtemp(prefix="chromium-", dir=scratch)
    command = ["chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    result = subprocess.run(command + ["--dump-dom", "file://" + urllib.parse.quote(page)],
                            capture_output=True, text=True, timeout=120)
    # Without root, Chromium runs its sandbox in a user namespace, else with its setuid
    # helper (package chromium-sandbox); where neither can be had, it says so and ends.
    for line in result.stderr.splitlines():
        if result.returncode != 0 and ("No usable sandbox" in line or "SUID sandbox" in line):
            raise unittest.SkipTest("Chromium has no sandbox here: " + line.split("] ", 1)[-1])
    assert result.returncode == 0, result.stderr
    parsed = RenderedPage()
    parsed.feed(result.stdout)
    return parsed


class RenderedPage(html.parser.HTMLParser):
    """The text of each table's cells by table id, the links and the rows marked failed."""

    def __init__(self):
        super().__init__()
        self.tables = {}
        self.links = []
        self.failed_rows = 0
        self.table = None
        self.cell = None

    def handle_starttag(self, tag, attributes):
        attributes = dict(attributes)
        if tag == "table":
            self.table = self.tables.setdefault(attributes.get("id"), [])
        elif tag == "tr" and self.table is not None:
            self.table.append([])
            self.failed_rows += attributes.get("class") == "failed"
        elif tag in ("td", "th") and self.table is not None:
            self.cell = []
        elif tag == "a":
            self.links.append(attributes["href"])

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.cell is not None:
            self.table[-1].append("".join(self.cell).strip())
            self.cell = None
        elif tag == "table":
            self.table = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell.append(data)

    def rows(self, table):
        return self.tables[table]


def own_process_group_with_sigint():
    """The command gets a process group of its own, as a terminal's foreground job
    has, and SIGINT at its default even where this test was started in the
    background (which ignores it)."""
    os.setpgrp()
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def write_stand_ins(folder):
    """An sbatch that records what a job asks for (its --options, and the library from
    the properties line of its job script), then runs the job script in the
    background, as a node would, and prints a job id as sbatch --parsable does; and a
    sacct that tells the state of such a job from the status its script ended with.
    SBATCH_ENDINGS (STEM=STATE ...) makes sacct say STATE of a library's job instead:
    TIMEOUT without running it, any other state after running it."""
    os.makedirs(folder)
    write_script(os.path.join(folder, "sbatch"), """#!/usr/bin/env python3
import json, os, subprocess, sys
options = [arg for arg in sys.argv[1:-1] if arg.startswith("--") and "=" in arg]
script = sys.argv[-1]
properties = next(line for line in open(script) if line.startswith("# properties = "))
target = json.loads(properties[len("# properties = "):])["params"]["library"][: -len(".old")]
ending = dict(pair.split("=") for pair in os.environ["SBATCH_ENDINGS"].split()).get(target, "")
refusals = dict(pair.split("=") for pair in os.environ.get("SBATCH_REFUSALS", "").split())
refused_file = os.path.join(os.environ["SBATCH_STATES"], "refused-" + target.replace("/", "_"))
refused = int(open(refused_file).read()) if os.path.exists(refused_file) else 0
if refused < int(refusals.get(target, 0)):
    open(refused_file, "w").write(str(refused + 1))
    sys.stderr.write("sbatch: error: Batch job submission failed: "
                     "Unable to contact slurm controller (connect failure)\\n")
    sys.exit(1)
job = str(os.getpid())
with open(os.environ["SBATCH_REQUESTS"], "a") as requests:
    requests.write(" ".join(options + ["library=" + target + ".old", "job=" + job]) + "\\n")
log = dict(option.split("=", 1) for option in options)["--output"].replace("%j", job)
state = os.path.join(os.environ["SBATCH_STATES"], job)
run = 'bash "$0"; echo $? >"$1.part"' if ending != "TIMEOUT" else "true"
if ending:
    run += '; echo "$2" >"$1.part"'
subprocess.Popen(["bash", "-c", run + '; mv "$1.part" "$1"', script, state, ending],
                 stdout=open(log, "w") if ending != "TIMEOUT" else subprocess.DEVNULL,
                 stderr=subprocess.STDOUT, start_new_session=True)
print(job)
""")
    write_script(os.path.join(folder, "sacct"), """#!/usr/bin/env python3
import os, sys
job = sys.argv[sys.argv.index("-j") + 1]
with open(os.path.join(os.environ["SBATCH_STATES"], "asked"), "a") as asked:
    asked.write(job + "\\n")
state = os.path.join(os.environ["SBATCH_STATES"], job)
if os.path.exists(state):
    ended = open(state).read().strip()
    print({"0": "COMPLETED"}.get(ended, "FAILED" if ended.isdigit() else ended))
else:
    print("RUNNING")
""")


def write_script(path, text):
    with open(path, "w") as file:
        file.write(text)
    os.chmod(path, 0o755)


class Disks:
    """Real file systems for the probes, each unmounted by the test that made it:
    an exFAT disk image through exfat-fuse on a loop device, and a tmpfs of a fixed
    size. Both need root (mount, losetup) and the kernel's help (/dev/fuse, a loop
    device); where that cannot be had, the probe is skipped, saying why."""

    def __init__(self, test):
        self.test = test

    def why_not_root(self):
        if os.geteuid() != 0:
            return "mounting a disk needs root"
        return None

    def exfat(self, mountpoint, size_mb=64):
        why = self.why_not_root()
        if not why and not (shutil.which("mount.exfat-fuse") or os.path.exists("/usr/sbin/mount.exfat-fuse")):
            why = "mount.exfat-fuse is not installed (package exfat-fuse)"
        if not why and not os.path.exists("/dev/fuse"):
            why = "there is no /dev/fuse"
        if why:
            self.test.skipTest(why)
        image = mountpoint + ".img"
        with open(image, "wb") as file:
            file.truncate(size_mb << 20)
        made = subprocess.run(["mkfs.exfat", image], capture_output=True, text=True)
        loop = subprocess.run(["losetup", "--find", "--show", image], capture_output=True, text=True)
        if made.returncode != 0 or loop.returncode != 0:
            self.test.skipTest("no exFAT disk on a loop device here: " + made.stderr + loop.stderr)
        device = loop.stdout.strip()
        self.test.addCleanup(subprocess.run, ["losetup", "-d", device], capture_output=True)
        os.makedirs(mountpoint, exist_ok=True)
        self.mounted = (device, mountpoint)
        self.mount()
        return mountpoint

    def mount(self):
        device, mountpoint = self.mounted
        mounted = subprocess.run(["/usr/sbin/mount.exfat-fuse", device, mountpoint],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.test.skipTest("exfat-fuse cannot mount here: " + mounted.stderr)
        self.test.addCleanup(self.unmount)

    def unmount(self):
        subprocess.run(["umount", self.mounted[1]], capture_output=True)

    def remount(self):
        self.unmount()
        self.mount()

    def tmpfs(self, mountpoint, size):
        why = self.why_not_root()
        if why:
            self.test.skipTest(why)
        os.makedirs(mountpoint, exist_ok=True)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", mountpoint],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.test.skipTest("a tmpfs cannot be mounted here: " + mounted.stderr)
        self.test.addCleanup(subprocess.run, ["umount", mountpoint], capture_output=True)
        return mountpoint


def flip_a_peak_byte(path):
    """Another intensity in the library's last peak: the same size, other bytes, and
    a library that still reads."""
    with open(path, "r+b") as file:
        file.seek(-2, os.SEEK_END)
        byte = file.read(1)
        file.seek(-2, os.SEEK_END)
        file.write(bytes([byte[0] ^ 0x01]))


def lsid(db):
    with sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(db), uri=True) as connection:
        return connection.execute("SELECT libLSID FROM LibInfo").fetchone()[0]


def temporary_files(out):
    return [os.path.join(folder, name) for folder, _, names in os.walk(out)
            for name in names if name.endswith(".tmp")]


class EverydayHandlingTest(ArchiveCase):
    """What users do with an archive and its output every day (copies, second runs,
    removable disks, trailing bytes, full disks), each probe run as a user would, and
    each one that gave a false "proved", a false status 0, a stale summary or a wrong
    reason before. PROBES below is the table; each probe is a test case of its own."""

    def probe_a_database_copied_over_is_redone_and_a_restored_library_is_not(self):
        # Two libraries one charge apart: databases of one size.
        make_archive(self.archive, {"c.old": (["--count", "30"], "proved"),
                                    "d.old": (["--count", "30", "--set", "1.charge=5"], "proved")})
        self.assertEqual(self.convert(), 0, self.log)
        c_db, d_db = (os.path.join(self.out, name) for name in ("c.db", "d.db"))
        self.assertEqual(os.path.getsize(c_db), os.path.getsize(d_db))
        subprocess.run(["cp", d_db, c_db], check=True)
        # The same bytes restored over the library: nothing to redo.
        backup = os.path.join(self.scratch.name, "d.backup")
        library = os.path.join(self.archive, "d.old")
        subprocess.run(["cp", "-p", library, backup], check=True)
        subprocess.run(["cp", "-p", backup, library], check=True)
        self.assertEqual(self.convert(), 0, self.log)
        self.assertIn("prove c.old", self.log)
        self.assertNotIn("prove d.old", self.log)
        self.assertProved(["c.old", "d.old"])
        self.assertEqual(self.convert(), 0, self.log)
        self.assertNotIn("prove ", self.log)

    def probe_an_exfat_archive_is_compared_by_content(self):
        disk = Disks(self)
        self.archive = disk.exfat(os.path.join(self.scratch.name, "usb"))
        libraries = {name: (["--count", "20", "--seed", str(seed)], "proved")
                     for seed, name in enumerate(("a.old", "b.old", "c.old"))}
        make_archive(self.archive, libraries)
        # An instrument PC's clock a year ahead.
        subprocess.run(["touch", "-d", "next year", os.path.join(self.archive, "c.old")], check=True)
        self.assertEqual(self.convert(), 0, self.log)
        self.assertProved(libraries)
        # A new mount gives every file a new inode: the bytes are the same.
        disk.remount()
        self.assertEqual(self.convert(), 0, self.log)
        self.assertNotIn("prove ", self.log)
        self.assertEqual(self.log.count("cannot vouch for a file"), 1, self.log)
        # Other bytes, with the size and times kept.
        library = os.path.join(self.archive, "a.old")
        reference = os.path.join(self.scratch.name, "times")
        subprocess.run(["cp", "-p", library, reference], check=True)
        flip_a_peak_byte(library)
        subprocess.run(["touch", "-r", reference, library], check=True)
        self.assertEqual(self.convert(), 0, self.log)
        self.assertIn("prove a.old", self.log)
        self.assertProved(libraries)

    def probe_bytes_past_the_announced_records_are_never_proved(self):
        make_archive(self.archive, {"short.old": (["--count", "10", "--num-specs", "3"], "failed"),
                                    "whole.old": (["--count", "10"], "proved")})
        one, two = (os.path.join(self.scratch.name, name) for name in ("one.old", "two.old"))
        subprocess.run([MAKE_LIBRARY, "--count", "10", "--seed", "5", one], check=True)
        subprocess.run([MAKE_LIBRARY, "--count", "10", "--seed", "6", two], check=True)
        with open(os.path.join(self.archive, "two.old"), "wb") as joined:
            for part in (one, two):
                with open(part, "rb") as file:
                    joined.write(file.read())
        # Zeros, most of them a hole: 0 records announced.
        sparse = os.path.join(self.archive, "sparse.old")
        with open(sparse, "wb") as file:
            file.truncate(2 << 30)
        # Every read of it, by any process of the run (LeakSanitizer cannot run under
        # a tracer).
        trace = os.path.join(self.scratch.name, "reads")
        self.assertEqual(self.convert(prefix=[
            "strace", "-f", "-qq", "-P", sparse, "-o", trace,
            "-e", "trace=read,pread64,readv,preadv,preadv2"], env={
                "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}), 1, self.log)
        with open(trace, errors="replace") as file:
            read = sum(int(line.rsplit("= ", 1)[1].split()[0]) for line in file
                       if re.search(r"= \d+( |$)", line.rstrip("\n")))
        # The check reads what it needs to name the bytes (16 MiB at most); nothing
        # hashes the file.
        self.assertLess(read, 64 << 20)
        summary = read_summary(self.out)
        for library in ("short.old", "two.old", "sparse.old"):
            self.assertEqual(summary[library]["result"], "failed", library)
            self.assertIn("after the last announced record", summary[library]["message"], library)
            self.assertFalse(os.path.exists(os.path.join(self.out, stem(library) + ".db")))
        self.assertProved(["whole.old"])

    def probe_names_that_one_out_folds_together_fail_alone_and_stay_failed(self):
        self.out = Disks(self).exfat(os.path.join(self.scratch.name, "usb"))
        libraries = {name: (["--count", "10", "--seed", str(seed)], "failed")
                     for seed, name in enumerate(("Mix.old", "mix.old", "MIX.old"))}
        libraries["other.old"] = (["--count", "10"], "proved")
        make_archive(self.archive, libraries)
        for _ in range(2):
            self.assertEqual(self.convert(), 1, self.log)
            summary = read_summary(self.out)
            for library in ("Mix.old", "mix.old", "MIX.old"):
                self.assertEqual(summary[library]["result"], "failed", library)
                self.assertIn("does not tell their names apart", summary[library]["message"])
            self.assertProved(["other.old"])
            self.assertNotIn("prove Mix.old", self.log)

    def probe_a_log_that_would_be_a_folder_of_the_archive_fails_alone(self):
        make_archive(self.archive, {"a.old": (["--count", "10"], "failed"),
                                    "logs/a.log/x.old": (["--count", "11"], "proved")})
        for _ in range(2):
            self.assertEqual(self.convert(), 1, self.log)
            summary = read_summary(self.out)
            self.assertEqual(summary["a.old"]["result"], "failed")
            self.assertIn("would be a folder of the outputs of logs/a.log/x.old",
                          summary["a.old"]["message"])
            self.assertProved(["logs/a.log/x.old"])

    def probe_a_second_run_onto_a_busy_out_is_refused_before_it_writes(self):
        make_archive(self.archive, {"big%d.old" % i: (["--count", "30000", "--seed", str(i)], "proved")
                                    for i in range(3)})
        other = os.path.join(self.scratch.name, "other")
        make_archive(other, {"small.old": (["--count", "5"], "proved")})
        staging = os.path.join(self.out, ".snakemake", "vorrel", "staging")
        first = subprocess.Popen([CONVERT_ARCHIVE, self.archive, self.out, "--cores", "1"],
                                 env=dict(os.environ, VORREL_BIN_DIR=BIN),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(first.kill)
        deadline = time.monotonic() + 120
        while not (os.path.isdir(staging) and os.listdir(staging)):
            self.assertLess(time.monotonic(), deadline, "no job started")
            self.assertIsNone(first.poll(), "the first run ended before a job started")
            time.sleep(0.01)
        walk_list = os.path.join(self.out, ".snakemake", "vorrel", "walk.json")
        with open(walk_list, "rb") as file:
            listed = file.read()
        second = subprocess.run([CONVERT_ARCHIVE, other, self.out],
                                env=dict(os.environ, VORREL_BIN_DIR=BIN),
                                capture_output=True, text=True)
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertRegex(second.stderr, r"^scripts/convert-archive: .*another run is at work "
                                        r"on this OUT[^\n]*\n$")
        with open(walk_list, "rb") as file:
            self.assertEqual(file.read(), listed)
        log = first.communicate(timeout=600)[0]
        self.assertEqual(first.returncode, 0, log)
        self.assertEqual(set(read_summary(self.out)), {"big0.old", "big1.old", "big2.old"})
        self.assertProved(["big0.old", "big1.old", "big2.old"])

    def probe_the_summary_is_this_runs_or_absent_with_why(self):
        # A folder of the archive's own names cannot take the summary's place.
        make_archive(self.archive, {"summary.tsv/x.old": (["--count", "10"], "failed"),
                                    "y.old": (["--count", "10"], "proved")})
        self.assertEqual(self.convert(), 1, self.log)
        summary = read_summary(self.out)
        self.assertIn("the name of the run's summary", summary["summary.tsv/x.old"]["message"])
        self.assertProved(["y.old"])
        self.assertNotIn("Traceback", self.log)

    def probe_a_full_out_leaves_no_stale_summary_and_no_temporary_file(self):
        self.out = Disks(self).tmpfs(os.path.join(self.scratch.name, "small"), "3m")
        libraries = {"a.old": (["--count", "300"], "proved"),
                     "b.old": (["--count", "300", "--seed", "2"], "proved")}
        make_archive(self.archive, libraries)
        self.assertEqual(self.convert(), 0, self.log)
        os.remove(os.path.join(self.out, "a.db"))
        filler = os.path.join(self.out, "filler")
        descriptor = os.open(filler, os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(descriptor, b"\0" * 4096):
                pass
        except OSError:
            pass
        finally:
            os.close(descriptor)
        self.assertEqual(self.convert(), 1, self.log)
        self.assertFalse(os.path.exists(os.path.join(self.out, "summary.tsv")), self.log)
        self.assertRegex(self.log, r"(summary: not written|no summary)")
        # (Snakemake may print its own traceback when it cannot make its lock files.)
        self.assertNotRegex(self.log, r'File "[^"]*/workflow/')
        self.assertEqual(temporary_files(self.out), [])
        os.remove(filler)
        # And what a process killed while it wrote a file durably would leave.
        for folder in (self.out, os.path.join(self.out, ".snakemake", "vorrel", "records")):
            with open(os.path.join(folder, ".0123456789ab.4321.tmp"), "w"):
                pass
        self.assertEqual(self.convert(), 0, self.log)
        self.assertProved(libraries)
        self.assertEqual(temporary_files(self.out), [])

    def probe_a_failing_version_query_is_its_own_reason(self):
        make_archive(self.archive, {"a.old": (["--count", "10"], "failed")})
        programs = os.path.join(self.scratch.name, "programs")
        os.makedirs(programs)
        os.symlink(os.path.join(BIN, "vorrel"), os.path.join(programs, "vorrel"))
        write_script(os.path.join(programs, "vorrel-check"), """#!/bin/sh
[ "$1" = --version ] && { echo "vorrel-check: cannot tell its version" >&2; exit 3; }
exec %s "$@"
""" % shlex.quote(os.path.join(BIN, "vorrel-check")))
        self.assertEqual(self.convert(bin_dir=programs), 1, self.log)
        message = read_summary(self.out)["a.old"]["message"]
        self.assertIn("cannot tell its version", message)
        self.assertFalse(os.path.exists(os.path.join(self.out, "a.db")))
        self.assertNotIn("Traceback", self.log)

    def probe_a_database_path_that_sqlite_cannot_open_fails_alone_at_the_walk(self):
        # OUT of 420 bytes: s.db fits in SQLite's 504, and so does its staging folder;
        # a 100-byte name does not.
        out = os.path.realpath(self.scratch.name)
        while len(os.fsencode(out)) < 420:
            out = os.path.join(out, "d" * min(200, 420 - len(os.fsencode(out)) - 1))
        self.out = out
        long_name = "l" * 100 + ".old"
        make_archive(self.archive, {"s.old": (["--count", "5"], "proved"),
                                    long_name: (["--count", "5"], "failed")})
        self.assertEqual(self.convert(), 1, self.log)
        summary = read_summary(self.out)
        self.assertIn("504 bytes that SQLite can open", summary[long_name]["message"])
        self.assertNotIn("prove " + long_name, self.log)
        self.assertProved(["s.old"])

    def probe_each_database_has_the_lsid_of_its_own_name(self):
        make_archive(self.archive, {"v1/name.old": (["--count", "5"], "proved")})
        self.assertEqual(self.convert(), 0, self.log)
        by_hand = os.path.join(self.scratch.name, "by-hand")
        os.makedirs(by_hand)
        subprocess.run([os.path.join(BIN, "vorrel"), os.path.join(self.archive, "v1/name.old"),
                        "name.db"], cwd=by_hand, check=True, capture_output=True)
        self.assertEqual(lsid(os.path.join(self.out, "v1/name.db")),
                         lsid(os.path.join(by_hand, "name.db")))
        self.assertTrue(lsid(os.path.join(self.out, "v1/name.db")).endswith(":name.db"))

    def probe_archive_and_out_are_taken_exactly_as_given(self):
        self.archive = os.path.join(self.scratch.name, "arch\n")
        make_archive(self.archive, {"x.old": (["--count", "5"], "proved")})
        make_archive(self.archive[:-1], {"y.old": (["--count", "5"], "proved")})
        self.out = os.path.join(self.scratch.name, "out\n")
        self.assertEqual(self.convert(), 0, self.log)
        self.assertEqual(set(read_summary(self.out)), {"x.old"})
        self.assertProved(["x.old"])
        self.assertFalse(os.path.exists(self.out[:-1]))
        self.assertNotIn("Traceback", self.log)

    def probe_cluster_reasons_are_the_librarys_own_and_a_refused_submission_is_retried(self):
        libraries = {"cut.old": (["--count", "20", "--cut", "700"], "failed"),
                     "late.old": (["--count", "20"], "proved"),
                     "never.old": (["--count", "20", "--seed", "2"], "failed")}
        make_archive(self.archive, libraries)
        stand_ins = os.path.join(self.scratch.name, "bin")
        states = os.path.join(self.scratch.name, "states")
        os.makedirs(states)
        write_stand_ins(stand_ins)
        # sbatch cannot reach the controller for the first submission of late.old, nor
        # ever for never.old.
        self.assertEqual(self.convert("--profile", SLURM_PROFILE, env={
            "PATH": stand_ins + os.pathsep + os.environ["PATH"],
            "SBATCH_REQUESTS": os.path.join(self.scratch.name, "requests"),
            "SBATCH_STATES": states, "SBATCH_ENDINGS": "", "CI": "true",
            "SBATCH_REFUSALS": "late=1 never=9"}), 1, self.log)
        summary = read_summary(self.out)
        self.assertTrue(summary["cut.old"]["message"].startswith("vorrel"),
                        summary["cut.old"]["message"])
        self.assertNotIn("SLURM ended", summary["cut.old"]["message"])
        self.assertProved(["late.old"])
        self.assertIn("SLURM did not take the job: sbatch: error: Batch job submission failed",
                      summary["never.old"]["message"])

    def probe_a_killed_attempt_on_another_host_is_removed_by_the_next_run(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("another host's name needs root and unshare (a UTS namespace)")
        make_archive(self.archive, {"big.old": (["--count", "30000"], "proved")})
        staging = os.path.join(self.out, ".snakemake", "vorrel", "staging")
        elsewhere = subprocess.Popen(
            ["unshare", "--uts", "sh", "-c", 'hostname node7 && exec "$@"', "sh",
             CONVERT_ARCHIVE, self.archive, self.out],
            env=dict(os.environ, VORREL_BIN_DIR=BIN), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.addCleanup(elsewhere.kill)
        deadline = time.monotonic() + 120
        while not any(name.endswith(".d") or name.count(".") > 2
                      for name in (os.listdir(staging) if os.path.isdir(staging) else ())):
            self.assertLess(time.monotonic(), deadline, "no job started")
            self.assertIsNone(elsewhere.poll(), "the run ended before a job started")
            time.sleep(0.01)
        os.kill(descendant_running(elsewhere.pid, b"prove_library.py"), signal.SIGKILL)
        elsewhere.wait(300)
        self.assertTrue(os.listdir(staging), "the killed attempt left nothing to remove")
        self.assertEqual(self.convert(), 0, self.log)
        self.assertProved(["big.old"])
        self.assertEqual(os.listdir(staging), [])

    def probe_files_left_out_with_the_suffix_are_named_with_why(self):
        make_archive(self.archive, {"a.old": (["--count", "5"], "proved")})
        os.mkfifo(os.path.join(self.archive, "pipe.old"))
        server = socket.socket(socket.AF_UNIX)
        self.addCleanup(server.close)
        server.bind(os.path.join(self.archive, "sock.old"))
        os.symlink(os.path.join(self.archive, "v1.2"), os.path.join(self.archive, "dir.old"))
        self.assertEqual(self.convert(), 0, self.log)
        left_out = {path: row for path, row in read_summary(self.out, left_out=True).items()
                    if row["result"] == "left out"}
        self.assertEqual({path: row["message"] for path, row in left_out.items()}, {
            "pipe.old": "a FIFO, not a regular file",
            "sock.old": "a socket, not a regular file",
            "dir.old": "a link to a folder, which the walk does not follow"})
        with open(os.path.join(self.out, "summary.html")) as file:
            page = file.read()
        for path in left_out:
            self.assertIn("<div>%s</div>" % path, page)


def descendant_running(ancestor, word):
    """The process id of a descendant of `ancestor` whose command line holds `word`."""
    parents, commands = {}, {}
    for name in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % name, "rb") as file:
                parents[int(name)] = int(file.read().rsplit(b")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % name, "rb") as file:
                commands[int(name)] = file.read()
        except (OSError, ValueError):
            continue
    for pid, command in commands.items():
        if word in command:
            parent = pid
            while parent in parents and parent > 1:
                parent = parents[parent]
                if parent == ancestor:
                    return pid
    raise AssertionError("no process of %d runs %s" % (ancestor, word.decode()))


# issue item: the probe.
PROBES = [
    (1, EverydayHandlingTest.probe_a_database_copied_over_is_redone_and_a_restored_library_is_not),
    (2, EverydayHandlingTest.probe_an_exfat_archive_is_compared_by_content),
    (3, EverydayHandlingTest.probe_bytes_past_the_announced_records_are_never_proved),
    (4, EverydayHandlingTest.probe_names_that_one_out_folds_together_fail_alone_and_stay_failed),
    (4, EverydayHandlingTest.probe_a_log_that_would_be_a_folder_of_the_archive_fails_alone),
    (5, EverydayHandlingTest.probe_a_second_run_onto_a_busy_out_is_refused_before_it_writes),
    (6, EverydayHandlingTest.probe_the_summary_is_this_runs_or_absent_with_why),
    (6, EverydayHandlingTest.probe_a_full_out_leaves_no_stale_summary_and_no_temporary_file),
    (7, EverydayHandlingTest.probe_a_failing_version_query_is_its_own_reason),
    (8, EverydayHandlingTest.probe_a_database_path_that_sqlite_cannot_open_fails_alone_at_the_walk),
    (9, EverydayHandlingTest.probe_each_database_has_the_lsid_of_its_own_name),
    (10, EverydayHandlingTest.probe_archive_and_out_are_taken_exactly_as_given),
    (11, EverydayHandlingTest.probe_cluster_reasons_are_the_librarys_own_and_a_refused_submission_is_retried),
    (11, EverydayHandlingTest.probe_a_killed_attempt_on_another_host_is_removed_by_the_next_run),
    (12, EverydayHandlingTest.probe_files_left_out_with_the_suffix_are_named_with_why),
]
for _item, _probe in PROBES:
    setattr(EverydayHandlingTest, "test_item_%02d_%s" % (_item, _probe.__name__[len("probe_"):]),
            _probe)


class ScriptsRunTest(unittest.TestCase):
    def test_only_a_dot_in_the_file_name_starts_an_extension(self):
        cases = [  # library, database written
            ("v2.0/plain", "v2.0/plain.db"),
            ("v2.0/human.old", "v2.0/human.db"),
            ("v2.0/mouse.v3.old", "v2.0/mouse.v3.db"),
            ("v2.0/.hidden", "v2.0/.hidden.db"),
            ("../up.d/rat", "../up.d/rat.db"),
        ]
        with tempfile.TemporaryDirectory(prefix="vorrel-run-") as scratch:
            work = os.path.join(scratch, "work")
            for library, _ in cases:
                path = os.path.join(work, library)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                subprocess.run([MAKE_LIBRARY, "--count", "5", path], check=True)
            before = set(walk(scratch))
            result = subprocess.run([RUN] + [library for library, _ in cases], cwd=work,
                                    env=dict(os.environ, VORREL_BIN_DIR=BIN),
                                    capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            written = set(walk(scratch)) - before
            self.assertEqual(written, {os.path.normpath(os.path.join("work", database))
                                       for _, database in cases})


class WatchedStatusTest(unittest.TestCase):
    """A job takes the first look at each of its libraries at its start; the second,
    just before a library is read, must still catch a write in between."""

    def setUp(self):
        sys.path.insert(0, os.path.join(ROOT, "workflow"))
        import prove_library
        self.prove = prove_library
        self.scratch = tempfile.TemporaryDirectory(prefix="vorrel-watch-")
        self.library = os.path.join(self.scratch.name, "lib.old")
        with open(self.library, "wb") as file:
            file.write(b"x" * 100)

    def tearDown(self):
        self.scratch.cleanup()

    def test_a_write_after_the_first_look_is_seen_and_settled(self):
        first_look = (os.stat(self.library), time.monotonic())
        with open(self.library, "ab") as file:
            file.write(b"y")
        status = self.prove.watched_status(self.library, first_look)
        self.assertEqual(status.st_size, 101)

    def test_an_old_first_look_costs_no_wait_and_a_fresh_one_waits_its_time(self):
        # The clock stands still, so the wait asked for is exact on any machine.
        now = time.monotonic()
        for looked_ago, wait in [(5.0, 0.0), (None, self.prove.SETTLE_SECONDS)]:
            first_look = (None if looked_ago is None
                          else (os.stat(self.library), now - looked_ago))
            with unittest.mock.patch.object(self.prove.time, "sleep") as sleep, \
                    unittest.mock.patch.object(self.prove.time, "monotonic", return_value=now):
                self.prove.watched_status(self.library, first_look)
            (asked,), _ = sleep.call_args
            self.assertAlmostEqual(asked, wait, places=6)

    def test_a_library_that_keeps_growing_is_still_being_written(self):
        # Every pause before a look is a write: the file is never the same twice, on
        # any machine, however slow.
        def write_instead_of_waiting(seconds):
            with open(self.library, "ab") as file:
                file.write(b"z")

        first_look = (os.stat(self.library), time.monotonic())
        with unittest.mock.patch.object(self.prove, "SETTLE_LIMIT_SECONDS", 0.5), \
                unittest.mock.patch.object(self.prove.time, "sleep", write_instead_of_waiting):
            with self.assertRaisesRegex(self.prove.StepFailed, "still being written"):
                self.prove.watched_status(self.library, first_look)


def walk(folder):
    for parent, _, names in os.walk(folder):
        for name in names:
            yield os.path.relpath(os.path.join(parent, name), folder)


if __name__ == "__main__":
    script_cases.main(sys.modules[__name__])
