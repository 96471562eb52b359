#!/usr/bin/env python3
"""Snakemake's cluster submit command for SLURM: submits one job script with sbatch and
prints its job id. The job asks for the cores, memory (MB) and time (minutes) that the
workflow gave it, is named after its library (or its first library and how many
follow), and adds SLURM's log of it to the end of the .slurm.log beside the log of its
first library, so that a restarted job keeps what SLURM said of the attempts before it. sbatch reads SBATCH_ACCOUNT, SBATCH_PARTITION and its other SBATCH_*
variables from the environment as usual.

    submit.py JOBSCRIPT
"""
import json
import os
import subprocess
import sys

# Where the status command finds what this command knew of each job.
JOBS_FOLDER = os.path.join(".snakemake", "slurm-jobs")
# Where SLURM orders jobs by submission alone, more than the jobs that Snakemake
# submits in one round (the profile's jobs: 200).
BATCH_NICENESS = 250


def job_properties(jobscript):
    """The job's properties, from the line that Snakemake writes into every script."""
    marker = "# properties = "
    with open(jobscript, errors="surrogateescape") as file:
        for line in file:
            if line.startswith(marker):
                return json.loads(line[len(marker):])
    raise SystemExit("submit.py: %s: no properties line" % jobscript)


def output_pattern(path):
    """sbatch's --output reads %x as a pattern and %% as one %; a backslash anywhere
    turns the patterns off and is dropped, so such a path cannot be given as it is."""
    if "\\" in path:
        return None
    return path.replace("%", "%%")


def slurm_log(library_log):
    stem = library_log[: -len(".log")] if library_log.endswith(".log") else library_log
    return stem + ".slurm.log"


def remember(job, libraries, log, log_start):
    """Links in JOBS_FOLDER/JOB/ to SLURM's log of the job and, in JOB/N/, to the
    files of its Nth library, by kind: a link holds any name as it is, and a shell
    script follows it. JOB/slurm_log_start is where this job's part of the log begins."""
    folder = os.path.join(JOBS_FOLDER, job)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "slurm_log_start"), "w") as start:
        start.write("%d\n" % log_start)
    links = [(os.path.join(folder, "slurm_log"), log)]
    for number, files in enumerate(libraries):
        os.makedirs(os.path.join(folder, str(number)), exist_ok=True)
        os.makedirs(os.path.dirname(files["reason"]), exist_ok=True)
        links += [(os.path.join(folder, str(number), kind), path) for kind, path in files.items()]
    for link, path in links:
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(os.path.abspath(path), link)


def printable(text):
    return "".join(c if c.isprintable() and not 0xD800 <= ord(c) <= 0xDFFF else "?"
                   for c in text)


def main(jobscript):
    properties = job_properties(jobscript)
    params = properties.get("params", {})
    libraries = params.get("files", [])
    resources = properties.get("resources", {})
    command = ["sbatch", "--parsable", "--cpus-per-task=%d" % properties.get("threads", 1)]
    if "mem_mb" in resources:
        command.append("--mem=%d" % resources["mem_mb"])
    if "runtime" in resources:
        command.append("--time=%d" % resources["runtime"])
    log = slurm_log(libraries[0]["log"]) if libraries else None
    pattern = output_pattern(log) if log else None
    if pattern is None:
        log = os.path.join(JOBS_FOLDER, "%j.log")
        pattern = log
    os.makedirs(os.path.dirname(log), exist_ok=True)
    # A batch of small libraries yields to a large library's job submitted in the same
    # round, whatever the order Snakemake submits them in: the large one starts first
    # and the archive ends with it.
    if properties.get("rule") == "prove":
        command.append("--nice=%d" % BATCH_NICENESS)
    name = params.get("library") or "vorrel-" + properties["rule"]
    log_start = os.path.getsize(log) if os.path.isfile(log) else 0
    command += ["--job-name=" + printable(name), "--output=" + pattern, "--open-mode=append",
                jobscript]
    submitted = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               errors="replace")
    sys.stderr.write(submitted.stderr)
    if submitted.returncode != 0:
        # Snakemake submits the job again (restart-times); the reason stays for the
        # summary when the last attempt fails too, and the job removes it when it
        # comes to the library.
        said = " ".join(submitted.stderr.split()) or "status %d" % submitted.returncode
        for files in libraries:
            os.makedirs(os.path.dirname(files["reason"]), exist_ok=True)
            with open(files["reason"], "w") as reason:
                reason.write("SLURM did not take the job: %s\n" % said)
        return submitted.returncode
    # --parsable prints "ID" or "ID;CLUSTER".
    job = submitted.stdout.strip().split(";")[0]
    remember(job, libraries, log.replace("%j", job), log_start)
    print(job)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[-1]))
