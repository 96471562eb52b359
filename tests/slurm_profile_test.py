"""profiles/slurm on a real one-node SLURM cluster without accounting storage, started
by the test itself (tests/slurm_cluster.py): the command of docs/archive.md, from the
project root with the profile's relative path, a SIGINT, the reasons SLURM gives, and the
status command's answers. Skipped, saying why, where the daemons cannot start.

    slurm_profile_test.py --bin DIR --make-library PATH [unittest arguments]
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import script_cases
from slurm_cluster import ClusterUnavailable, OneNodeCluster

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STATUS = os.path.join(ROOT, "profiles", "slurm", "status.sh")
BIN = None
MAKE_LIBRARY = None
# No run here takes more than a minute or so; one that does hangs.
RUN_SECONDS = 300

LIBRARIES = {  # library: make-library options, result
    "v1.2/human.old": (["--count", "40"], "proved"),
    "v1.2/deep.er/mouse.old": (["--count", "5000", "--seed", "2"], "proved"),
    "yeast.old": (["--count", "20", "--seed", "4"], "proved"),
    "v1.2/deep.er/cut.old": (["--count", "20", "--cut", "700"], "failed"),
}


def stem(library):
    return library[: -len(".old")]


def read_summary(out):
    with open(os.path.join(out, "summary.tsv")) as file:
        lines = file.read().splitlines()
    header = lines[0].split("\t")
    return {row[0]: dict(zip(header, row)) for row in (line.split("\t") for line in lines[1:])}


def read(path):
    with open(path, errors="replace") as file:
        return file.read()


class ClusterCase(unittest.TestCase):
    """A fresh cluster of CPUS cores for each test, and the archive's helpers."""
    CPUS = 4

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="vorrel-slurm-")
        self.addCleanup(self.scratch.cleanup)
        self.archive = os.path.join(self.scratch.name, "archive.v1")
        self.out = os.path.join(self.scratch.name, "out.d")
        self.cluster = OneNodeCluster(os.path.join(self.scratch.name, "cluster"), cpus=self.CPUS)
        try:
            self.cluster.__enter__()
        except ClusterUnavailable as why:
            self.skipTest(str(why))
        self.addCleanup(self.cluster.__exit__, None, None, None)

    def make_archive(self, libraries):
        for library, (options, _) in libraries.items():
            path = os.path.join(self.archive, library)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            subprocess.run([MAKE_LIBRARY] + options + [path], check=True)

    def environment(self):
        # CI=true makes Snakemake look at its cluster jobs every second, not every ten.
        return dict(self.cluster.env, VORREL_BIN_DIR=BIN, CI="true")

    def command(self, *options):
        """The command of docs/archive.md, to be run from the project root, for a cluster
        whose nodes have fewer than 8 CPUs (--max-threads). The memory that a job asks for is
        that of a plain build; one built with sanitizers takes several times as much,
        and its jobs are given more."""
        headroom = (["--set-resources", "prove:mem_mb=1500", "prove_large:mem_mb=1500"]
                    if instrumented(BIN) else [])
        return (["scripts/convert-archive", self.archive, self.out, "--profile", "profiles/slurm",
                 "--max-threads", str(self.CPUS)] + headroom + list(options))

    def convert(self, *options):
        command = self.command(*options)
        try:
            result = subprocess.run(command, cwd=ROOT, env=self.environment(),
                                    capture_output=True, text=True, timeout=RUN_SECONDS)
        except subprocess.TimeoutExpired as hung:
            self.fail("the run did not end in %d s:\n%s" % (RUN_SECONDS, hung.stdout))
        self.log = result.stdout + result.stderr
        return result.returncode

    def assertProved(self, libraries, in_summary=True):
        summary = read_summary(self.out) if in_summary else {}
        for library in libraries:
            check = subprocess.run([os.path.join(BIN, "vorrel-check"), "--source",
                                    os.path.join(self.archive, library),
                                    os.path.join(self.out, stem(library) + ".db")],
                                   capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, library + ": " + check.stdout)
            if in_summary:
                self.assertEqual(summary[library]["result"], "proved", library)

    def ended_jobs(self):
        """{job name: state} of the jobs that the controller still holds."""
        listed = self.cluster.query(["squeue", "-h", "-t", "all", "-o", "%j|%T"]).stdout
        return dict(line.split("|", 1) for line in listed.splitlines())

    def wait_for(self, condition, what, seconds=RUN_SECONDS):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.1)
        self.fail("timed out waiting for " + what)


class RealClusterTest(ClusterCase):
    def test_archive_guide_command_proves_the_good_libraries_and_fails_the_cut_one(self):
        self.make_archive(LIBRARIES)
        self.assertEqual(self.convert(), 1, self.log)

        proved = [library for library, (_, result) in LIBRARIES.items() if result == "proved"]
        self.assertProved(proved)
        summary = read_summary(self.out)
        self.assertEqual(summary["v1.2/deep.er/cut.old"]["result"], "failed")
        self.assertIn("cut short", summary["v1.2/deep.er/cut.old"]["message"])
        # Each job is named after its library; SLURM's log of it lies beside the
        # library's log, and none was killed for its memory.
        self.assertEqual(self.ended_jobs(), {
            library: "COMPLETED" if result == "proved" else "FAILED"
            for library, (_, result) in LIBRARIES.items()})
        for library in LIBRARIES:
            slurm_log = read(os.path.join(self.out, "logs", stem(library) + ".slurm.log"))
            self.assertNotIn("memory limit", slurm_log, library)
            self.assertTrue(os.path.isfile(os.path.join(self.out, "logs", stem(library) + ".log")))
        # Snakemake's record of each proved job's peak memory and time.
        benchmarks = os.path.join(self.out, ".snakemake", "vorrel", "benchmarks")
        self.assertEqual(len(os.listdir(benchmarks)), len(proved))
        for name in os.listdir(benchmarks):
            self.assertIn("max_rss", read(os.path.join(benchmarks, name)).splitlines()[0])

    def test_small_libraries_go_to_the_cluster_together(self):
        libraries = {"set%d/lib%03d.old" % (i % 4, i): (["--count", "2", "--seed", str(i)], "proved")
                     for i in range(100)}
        libraries["set2/lib042.old"] = (["--count", "20", "--cut", "700"], "failed")
        self.make_archive(libraries)
        self.assertEqual(self.convert(), 1, self.log)

        self.assertProved([library for library, (_, result) in libraries.items()
                           if result == "proved"])
        # It failed on its own: SLURM ended nothing.
        message = read_summary(self.out)["set2/lib042.old"]["message"]
        self.assertIn("cut short", message)
        self.assertNotIn("SLURM ended", message)
        # 64 submissions for 100 libraries, each job named after its first library
        # and how many follow, with SLURM's log beside that library's log.
        jobs = self.ended_jobs()
        self.assertEqual(len(jobs), 64, jobs)
        for name in jobs:
            first = name.split(" and ")[0]
            self.assertIn(first, libraries)
            self.assertTrue(os.path.isfile(os.path.join(self.out, "logs", stem(first) + ".slurm.log")))
        self.assertEqual(sum(1 + int(name.split(" and ")[1].split()[0]) if " and " in name else 1
                             for name in jobs), len(libraries))

    def test_slurm_reasons_reach_the_summary(self):
        # Far less memory than the job's own Snakemake takes: the job is killed within
        # the second (SLURM looks every second), long before its library is proved.
        self.make_archive({"small.old": (["--count", "20000"], "failed")})
        self.assertEqual(self.convert("--set-resources", "prove:mem_mb=20"), 1, self.log)
        message = read_summary(self.out)["small.old"]["message"]
        self.assertIn("OUT_OF_MEMORY", message)
        self.assertIn("memory limit", read(os.path.join(self.out, "logs", "small.slurm.log")))

        # Cancelled by name while it runs; a large library takes some seconds.
        self.make_archive({"large.d/big.old": (["--count", "400000"], "failed")})
        run = subprocess.Popen(self.command(), cwd=ROOT,
                               env=self.environment(), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        self.addCleanup(run.kill)
        self.wait_for(lambda: self.ended_jobs().get("large.d/big.old") == "RUNNING",
                      "the large library's job to run")
        self.cluster.query(["scancel", "--name=large.d/big.old"])
        self.assertEqual(run.wait(RUN_SECONDS), 1)
        summary = read_summary(self.out)
        self.assertIn("CANCELLED", summary["large.d/big.old"]["message"])
        self.assertEqual(summary["small.old"]["result"], "proved", summary["small.old"]["message"])

    def test_status_of_running_ended_and_forgotten_jobs(self):
        def submit(*options):
            return self.cluster.query(["sbatch", "--parsable", "--output=/dev/null"]
                                      + list(options)).stdout.strip()

        held = submit("--hold", "--wrap", "true")
        done = submit("--wrap", "true")
        failed = submit("--wrap", "exit 3")
        unended = lambda: self.cluster.query(["squeue", "-h", "-t", "PD,R,CG", "-o", "%i"]).stdout
        self.wait_for(lambda: unended().split() == [held], "the jobs to end")
        work = os.path.join(self.scratch.name, "work")
        os.makedirs(work)
        env = dict(self.cluster.env, VORREL_SLURM_FORGOTTEN_SECONDS="1")
        status = lambda job: subprocess.run([STATUS, job], cwd=work, env=env, capture_output=True,
                                            text=True, check=True).stdout.strip()
        # Jobs unknown to SLURM, as the submit command leaves what it knows of a job:
        # links to the files of its Nth library in JOB/N/. Job 999998's one library
        # was proved; of job 999997's two, the second was not.
        proved = {"db": "", "proof": "", "record": '{\n "result": "proved"\n}\n'}
        unproved = {"proof": "", "record": '{\n "result": "failed"\n}\n', "reason": None}
        for job, number, files in (("999998", 0, proved), ("999997", 0, dict(proved, reason=None)),
                                   ("999997", 1, unproved)):
            facts = os.path.join(work, ".snakemake", "slurm-jobs", job, str(number))
            os.makedirs(facts)
            for kind, text in files.items():
                path = os.path.join(work, "lib%s.%d.%s" % (job, number, kind))
                if text is not None:
                    with open(path, "w") as file:
                        file.write(text)
                os.symlink(path, os.path.join(facts, kind))
        cases = [  # job, status at first, status once no tool has known it for a while
            (held, "running", "running"),
            (done, "success", None),
            (failed, "failed", None),
            ("999999", "running", "failed"),  # never known, and nothing proved
            ("999998", "running", "success"),
            ("999997", "running", "failed"),
        ]
        for job, first, _ in cases:
            self.assertEqual(status(job), first, job)
        time.sleep(1.1)
        for job, _, later in cases:
            if later:
                self.assertEqual(status(job), later, job)
        # SLURM's word goes to the reason of the library that was not proved alone.
        self.assertIn("SLURM ended job 999997: UNKNOWN", read(os.path.join(work, "lib999997.1.reason")))
        self.assertFalse(os.path.exists(os.path.join(work, "lib999997.0.reason")))


class ControllerDownTest(ClusterCase):
    CPUS = 2

    def test_a_controller_down_for_15_s_while_jobs_are_submitted_delays_them_only(self):
        self.make_archive({"a.old": (["--count", "20"], "proved"),
                           "b.old": (["--count", "20", "--seed", "2"], "proved")})
        controller = next(process for name, process in self.cluster.processes
                          if name == "slurmctld")
        controller.send_signal(signal.SIGTERM)
        controller.wait(30)
        run = subprocess.Popen(self.command(), cwd=ROOT, env=self.environment(),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(run.kill)
        # sbatch gives up on a controller it cannot reach after about 9 s; the profile's
        # restarts submit again.
        time.sleep(15)
        self.cluster.launch("slurmctld", ["slurmctld", "-D", "-f", self.cluster.conf])
        self.cluster.wait_for(lambda: self.cluster.query(["scontrol", "ping"]).returncode == 0,
                              "slurmctld")
        log = run.communicate(timeout=RUN_SECONDS)[0]
        self.assertEqual(run.returncode, 0, log)
        self.assertIn("Unable to contact slurm controller", log)
        self.assertProved(["a.old", "b.old"])


class SigintTest(ClusterCase):
    """Fewer cores than libraries, so that jobs wait in the queue when SIGINT comes."""
    CPUS = 2

    def test_sigint_cancels_every_job_then_a_rerun_proves_every_library(self):
        libraries = {"v%d.0/lib%d.old" % (i % 3, i): (["--count", "20000", "--seed", str(i)], "proved")
                     for i in range(8)}
        self.make_archive(libraries)
        log = open(os.path.join(self.scratch.name, "stopped.log"), "w")
        self.addCleanup(log.close)
        run = subprocess.Popen(self.command(), cwd=ROOT,
                               env=self.environment(), stdout=log, stderr=subprocess.STDOUT,
                               preexec_fn=own_process_group_with_sigint)
        self.addCleanup(run.kill)
        self.wait_for(lambda: any(os.path.exists(os.path.join(self.out, stem(library) + ".db"))
                                  for library in libraries), "a first database")
        os.killpg(run.pid, signal.SIGINT)
        self.assertNotEqual(run.wait(RUN_SECONDS), 0)
        # scancel asks; the jobs end a moment later.
        self.wait_for(lambda: not self.cluster.jobs(), "an empty queue", seconds=60)

        done = [library for library in libraries
                if os.path.exists(os.path.join(self.out, stem(library) + ".db"))]
        self.assertLess(len(done), len(libraries), "the run was not stopped part-way")
        # A job that scancel has asked to end may still publish its proved library
        # after the stopped run wrote its summary; the rerun's summary names it.
        self.assertProved(done, in_summary=False)
        self.assertEqual(self.convert(), 0, self.log)
        self.assertProved(libraries)


def instrumented(bin_dir):
    with open(os.path.join(bin_dir, "vorrel"), "rb") as file:
        return b"__asan_init" in file.read()


def own_process_group_with_sigint():
    os.setpgrp()
    signal.signal(signal.SIGINT, signal.SIG_DFL)


if __name__ == "__main__":
    script_cases.main(sys.modules[__name__])
