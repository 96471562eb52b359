"""What the profile's submit and status commands share: where a job's files are.

A job of the archive workflow converts one library, REL/NAME; it is named after the
library, SLURM writes its log beside the library's own logs, and what SLURM said of
its end is kept beside them too, for the summary:

    logs/REL/NAME.slurm.log   SLURM's log of the job (its standard output and errors)
    logs/REL/NAME.slurm       "state STATE" and "job ID" of a job that SLURM ended
                              otherwise than COMPLETED
    logs/REL/NAME.result      the job's own record (proved or failed)

Both commands run in the output folder, where Snakemake works. What the submit
command learnt of a job (its library and outputs) is kept under .snakemake/slurm-jobs/
by its SLURM job id, since the status command is given nothing but that id.
"""
import json
import os

JOBS_FOLDER = os.path.join(".snakemake", "slurm-jobs")


def slurm_log(library):
    return os.path.join("logs", library + ".slurm.log")


def ending(library):
    return os.path.join("logs", library + ".slurm")


def record(library):
    return os.path.join("logs", library + ".result")


def remember(job, facts):
    os.makedirs(JOBS_FOLDER, exist_ok=True)
    path = os.path.join(JOBS_FOLDER, job + ".json")
    with open(path + ".part", "w") as file:
        json.dump(facts, file)
    os.replace(path + ".part", path)


def recall(job):
    """What the submit command kept of the job, or {} (a job of another run)."""
    try:
        with open(os.path.join(JOBS_FOLDER, job + ".json")) as file:
            return json.load(file)
    except (OSError, ValueError):
        return {}


def read_fields(path):
    """The "KEY<tab>VALUE" lines of a small record, as a dict ({} when absent)."""
    try:
        with open(path, errors="surrogateescape") as file:
            return dict(line.rstrip("\n").split("\t", 1) for line in file if "\t" in line)
    except OSError:
        return {}
