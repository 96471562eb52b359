"""scripts/convert-archive (the workflow in workflow/) and scripts/run's output names,
run with the programs of the build under test:

    convert_archive_test.py --bin DIR --make-library PATH [unittest arguments]
    convert_archive_test.py --list      # every test case, one a line

The build lists the cases with --list when it is configured, so each one runs as a
test of its own.
"""
import argparse
import hashlib
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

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


def read_summary(out):
    with open(os.path.join(out, "summary.tsv")) as file:
        lines = file.read().splitlines()
    header = lines[0].split("\t")
    return {row[0]: dict(zip(header, row)) for row in (line.split("\t") for line in lines[1:])}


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
        files |= {"logs/" + stem(library) + ".log", "logs/" + stem(library) + ".result"}
        if result == "proved":
            files |= {stem(library) + ".db", stem(library) + ".proof"}
    return files


def fingerprints(out, libraries):
    """(inode, modification time) of every proved database and proof."""
    paths = [stem(library) + ext for library in libraries for ext in (".db", ".proof")]
    return {path: (os.stat(os.path.join(out, path)).st_ino,
                   os.stat(os.path.join(out, path)).st_mtime_ns) for path in paths}


class ConvertArchiveTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="vorrel-archive-")
        self.archive = os.path.join(self.scratch.name, "archive.v1")
        self.out = os.path.join(self.scratch.name, "out.d")

    def tearDown(self):
        self.scratch.cleanup()

    def convert(self, *options, env=None):
        result = subprocess.run([CONVERT_ARCHIVE, self.archive, self.out] + list(options),
                                env=dict(os.environ, VORREL_BIN_DIR=BIN, **(env or {})),
                                capture_output=True, text=True)
        self.log = result.stdout + result.stderr
        return result.returncode

    def assertProved(self, libraries):
        summary = read_summary(self.out)
        for library in libraries:
            db = os.path.join(self.out, stem(library) + ".db")
            check = subprocess.run([os.path.join(BIN, "vorrel-check"), "--source",
                                    os.path.join(self.archive, library), db],
                                   capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, library + ": " + check.stdout)
            self.assertEqual(summary[library]["result"], "proved", library)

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

        with open(os.path.join(self.out, "summary.html")) as file:
            page = file.read()
        counts = page.index("<tr><td>proved</td><td>5</td></tr>")
        self.assertLess(counts, page.index("Failed libraries"))
        self.assertLess(page.index("<tr><td>failed</td><td>2</td></tr>"), page.index("Failed libraries"))
        self.assertLess(page.index("Failed libraries"), page.index("cut short"))
        self.assertLess(page.index("cut short"), page.index("All libraries"))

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
        self.assertRegex(trailer[2], r"^version +vorrel-check \d+\.\d+\.\d+$")
        self.assertRegex(trailer[3], r"^date +\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(len(trailer), 4)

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
        # one that fails, which the status command must report.
        libraries = dict(SOUND, **{"large.d/large.old": (["--count", "5000"], "proved"),
                                   "v1.2/deep.er/cut.old": MIXED["v1.2/deep.er/cut.old"]})
        make_archive(self.archive, libraries)
        stand_ins = os.path.join(self.scratch.name, "bin")
        requests = os.path.join(self.scratch.name, "requests.tsv")
        states = os.path.join(self.scratch.name, "states")
        os.makedirs(states)
        write_stand_ins(stand_ins)
        # CI=true makes Snakemake look at its cluster jobs every second, not every ten.
        status = self.convert("--profile", SLURM_PROFILE,
                              env={"PATH": stand_ins + os.pathsep + os.environ["PATH"],
                                   "SBATCH_REQUESTS": requests, "SBATCH_STATES": states,
                                   "CI": "true"})
        self.assertEqual(status, 1, self.log)
        self.assertEqual(files_under(self.out), expected_files(libraries))
        self.assertProved(library for library in libraries if library in SOUND)
        self.assertEqual(read_summary(self.out)["v1.2/deep.er/cut.old"]["result"], "failed")

        with open(requests) as file:
            asked = [dict(field.split("=", 1) for field in line.split()) for line in file]
        by_library = {request["library"]: request for request in asked}
        self.assertEqual(len(asked), len(libraries))
        self.assertEqual(set(by_library), set(libraries))
        for library, request in by_library.items():
            input_mib = os.path.getsize(os.path.join(self.archive, library)) / 2**20
            self.assertEqual(request["--cpus-per-task"], "1")
            # vorrel's peak was under 2.8 times the input, plus a few MiB.
            self.assertGreaterEqual(int(request["--mem"]), 2.8 * input_mib + 8, library)
            self.assertGreater(int(request["--time"]), 0)
        sizes = sorted(libraries, key=lambda library: os.path.getsize(os.path.join(self.archive, library)))
        memory = [int(by_library[library]["--mem"]) for library in sizes]
        self.assertEqual(memory, sorted(memory))
        self.assertLess(memory[0], memory[-1])
        with open(os.path.join(states, "asked")) as file:
            self.assertEqual(set(file.read().split()), {request["job"] for request in asked})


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
    sacct that tells the state of such a job from the status its script ended with."""
    os.makedirs(folder)
    write_script(os.path.join(folder, "sbatch"), '''#!/usr/bin/env python3
import json, os, subprocess, sys
options = [arg for arg in sys.argv[1:-1] if arg.startswith("--") and "=" in arg]
script = sys.argv[-1]
properties = next(line for line in open(script) if line.startswith("# properties = "))
target = json.loads(properties[len("# properties = "):])["wildcards"]["library"]
job = str(os.getpid())
with open(os.environ["SBATCH_REQUESTS"], "a") as requests:
    requests.write(" ".join(options + ["library=" + target + ".old", "job=" + job]) + "\\n")
log = dict(option.split("=", 1) for option in options)["--output"].replace("%j", job)
state = os.path.join(os.environ["SBATCH_STATES"], job)
subprocess.Popen(["bash", "-c", 'bash "$0"; echo $? >"$1.part"; mv "$1.part" "$1"', script, state],
                 stdout=open(log, "w"), stderr=subprocess.STDOUT, start_new_session=True)
print(job)
''')
    write_script(os.path.join(folder, "sacct"), '''#!/usr/bin/env python3
import os, sys
job = sys.argv[sys.argv.index("-j") + 1]
with open(os.path.join(os.environ["SBATCH_STATES"], "asked"), "a") as asked:
    asked.write(job + "\\n")
state = os.path.join(os.environ["SBATCH_STATES"], job)
if os.path.exists(state):
    print("COMPLETED" if open(state).read().strip() == "0" else "FAILED")
else:
    print("RUNNING")
''')


def write_script(path, text):
    with open(path, "w") as file:
        file.write(text)
    os.chmod(path, 0o755)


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


def walk(folder):
    for parent, _, names in os.walk(folder):
        for name in names:
            yield os.path.relpath(os.path.join(parent, name), folder)


def list_cases():
    for suite in unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__]):
        for case in suite:
            print(case.id().split(".", 1)[1])


if __name__ == "__main__":
    if sys.argv[1:] == ["--list"]:
        list_cases()
        sys.exit(0)
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--make-library", required=True)
    arguments, rest = parser.parse_known_args()
    BIN = os.path.abspath(arguments.bin)
    MAKE_LIBRARY = os.path.abspath(arguments.make_library)
    unittest.main(argv=[sys.argv[0]] + rest)
