#!/usr/bin/env python3
"""Snakemake's cluster status command for SLURM: prints running, success or failed
for a job id, from sacct. A job that SLURM ended (out of memory, out of time, its node
lost, cancelled) is failed, so the run goes on and the next run redoes that library.

    status.py JOBID
"""
import subprocess
import sys

RUNNING = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "REQUEUED", "RESIZING",
           "SUSPENDED", "STAGE_OUT", "SIGNALING"}


def state(job):
    try:
        listed = subprocess.run(["sacct", "-j", job, "-X", "--noheader", "--parsable2",
                                 "--format=State"], capture_output=True, text=True,
                                check=True).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        listed = []
    # Accounting may not know a job yet in its first seconds.
    return listed[0] if listed else "PENDING"


def main(job):
    current = state(job)
    if current == "COMPLETED":
        print("success")
    elif current in RUNNING:
        print("running")
    else:
        print("failed")


if __name__ == "__main__":
    main(sys.argv[1])
