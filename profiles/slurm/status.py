#!/usr/bin/env python3
"""Snakemake's cluster status command for SLURM: prints running, success or failed
for a job id.

The state comes from sacct where accounting works and knows the job, else from
scontrol, which knows every job of the controller until a few minutes after its end
(MinJobAge). A job that no tool knows for VORREL_SLURM_FORGOTTEN_SECONDS (default
300) has ended unseen and is judged by its files like any other ended job:

- success when SLURM says COMPLETED, and also when the job's library was proved
  (its record says so and its outputs are there) before SLURM ended the job, so that
  a kill or a time limit that comes after the proof does not throw the proof away;
- failed otherwise; then what SLURM said (CANCELLED, TIMEOUT, OUT_OF_MEMORY, ...) is
  the library's reason in the summary.

    status.py JOBID
"""
import os
import subprocess
import sys
import time

import slurm_job

STILL_RUNNING = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "REQUEUED",
                 "REQUEUE_FED", "REQUEUE_HOLD", "RESIZING", "SUSPENDED", "STOPPED",
                 "STAGE_OUT", "SIGNALING"}
# What slurmstepd writes into a job's log when it kills the job for its memory (the
# job then ends FAILED where memory is watched by polling, not by cgroups).
MEMORY_KILL_LINES = ("Exceeded job memory limit", "exceeded memory limit", "oom-kill event")


def known_state(job):
    """SLURM's state of the job, or None when no tool knows the job."""
    return accounted_state(job) or controller_state(job)


def accounted_state(job):
    # Fails at once, without a word on standard output, where accounting storage is
    # disabled; may not list a job in its first seconds.
    listed = run(["sacct", "-j", job, "-X", "--noheader", "--parsable2", "--format=State"])
    return listed.split()[0] if listed.split() else None


def controller_state(job):
    for field in run(["scontrol", "-o", "show", "job", job]).split():
        if field.startswith("JobState="):
            return field[len("JobState="):]
    return None


def run(command):
    try:
        return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True, errors="replace").stdout
    except OSError:
        return ""


def forgotten(job):
    """True once the job has been unknown to every tool for the allowed time; the
    first time it is unknown is kept as the mtime of a marker file."""
    marker = os.path.join(slurm_job.JOBS_FOLDER, job + ".unknown")
    os.makedirs(slurm_job.JOBS_FOLDER, exist_ok=True)
    try:
        since = os.stat(marker).st_mtime
    except FileNotFoundError:
        open(marker, "w").close()
        return False
    return time.time() - since >= float(os.environ.get("VORREL_SLURM_FORGOTTEN_SECONDS", 300))


def proved(facts):
    """The job's library was proved: its record says so, and the database and the
    proof that the job published are there."""
    if not {"record", "db", "proof"} <= facts.keys():
        return False
    return (slurm_job.read_json(facts["record"]).get("result") == "proved"
            and os.path.isfile(facts["db"]) and os.path.isfile(facts["proof"]))


def ended_by_memory(facts):
    try:
        with open(facts["slurm_log"], "rb") as file:
            file.seek(0, os.SEEK_END)
            file.seek(max(0, file.tell() - 65536))
            tail = file.read().decode(errors="replace")
    except (KeyError, OSError):
        return False
    return any(line in tail for line in MEMORY_KILL_LINES)


def keep_reason(facts, job, state):
    if "reason" not in facts:
        return
    path = facts["reason"]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".part", "w", errors="surrogateescape") as file:
        file.write("SLURM ended job %s: %s (its log: %s)\n" % (job, state, facts["slurm_log"]))
    os.replace(path + ".part", path)


def main(job):
    state = known_state(job)
    if state is None:
        if not forgotten(job):
            return "running"
        state = "UNKNOWN"
    if state in STILL_RUNNING:
        return "running"
    if state == "COMPLETED":
        return "success"
    facts = slurm_job.recall(job)
    if proved(facts):
        return "success"
    if state == "FAILED" and ended_by_memory(facts):
        state = "OUT_OF_MEMORY"
    keep_reason(facts, job, state)
    return "failed"


if __name__ == "__main__":
    print(main(sys.argv[1]))
