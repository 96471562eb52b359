"""What the profile's submit and status commands share.

A job of the archive workflow converts one library; the workflow gives the job's
library files in its params (files: db, proof, log, record, reason). The job is
named after its library, SLURM writes its log beside the library's log
(logs/REL/NAME.slurm.log), and what SLURM said of a job that it ended otherwise than
COMPLETED goes to the library's reason file, which the summary shows.

Both commands run in the output folder, where Snakemake works. What the submit
command learnt of a job is kept under .snakemake/slurm-jobs/ by its SLURM job id,
since the status command is given nothing but that id.
"""
import json
import os

JOBS_FOLDER = os.path.join(".snakemake", "slurm-jobs")


def slurm_log(library_log):
    stem = library_log[: -len(".log")] if library_log.endswith(".log") else library_log
    return stem + ".slurm.log"


def remember(job, facts):
    os.makedirs(JOBS_FOLDER, exist_ok=True)
    path = os.path.join(JOBS_FOLDER, job + ".json")
    with open(path + ".part", "w") as file:
        json.dump(facts, file)
    os.replace(path + ".part", path)


def recall(job):
    """What the submit command kept of the job, or {} (a job of another run)."""
    return read_json(os.path.join(JOBS_FOLDER, job + ".json"))


def read_json(path):
    try:
        with open(path) as file:
            return json.load(file)
    except (OSError, ValueError):
        return {}
