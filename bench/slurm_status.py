#!/usr/bin/env python3
"""What the SLURM profile's status command costs a job: Snakemake runs it once per
job on every round of its checks. A one-node test cluster (tests/slurm_cluster.py,
as root, without accounting storage) holds JOBS jobs in its queue; hyperfine times
profiles/slurm/status.sh on one of them and on a job that has ended, and, for
comparison, the start of a Python that does nothing. The wall time grows with the
machine's load; the CPU time much less so.

    bench/slurm_status.py [JOBS]     # default 200; needs hyperfine, slurm-wlm, munge
"""
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from slurm_cluster import OneNodeCluster  # noqa: E402

STATUS = os.path.join(ROOT, "profiles", "slurm", "status.sh")


def main():
    jobs = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    with tempfile.TemporaryDirectory(prefix="vorrel-status-") as scratch:
        with OneNodeCluster(os.path.join(scratch, "cluster")) as cluster:
            def submit(*options):
                return cluster.query(["sbatch", "--parsable", "--output=/dev/null"]
                                     + list(options)).stdout.strip()

            held = [submit("--hold", "--wrap", "true") for _ in range(jobs)]
            ended = submit("--wrap", "true")
            while ended in cluster.query(["squeue", "-h", "-t", "PD,R,CG", "-o", "%i"]).stdout.split():
                time.sleep(0.2)
            work = os.path.join(scratch, "work")
            os.makedirs(work)
            report = os.path.join(scratch, "times.json")
            subprocess.run(["hyperfine", "--warmup", "5", "--runs", "100", "--style", "none",
                            "--export-json", report, "-n", "held job", STATUS + " " + held[0],
                            "-n", "ended job", STATUS + " " + ended,
                            "-n", "a Python start", "python3 -c pass"],
                           cwd=work, env=cluster.env, check=True, stdout=subprocess.DEVNULL)
            version = cluster.query(["sinfo", "-V"]).stdout.strip()
        with open(report) as file:
            results = json.load(file)["results"]
    for result in results:
        print("%s, %d jobs in the queue, %s: %.1f ms +- %.1f wall (median %.1f), "
              "%.1f ms CPU (user + system)"
              % (version, jobs + 1, result["command"], 1000 * result["mean"],
                 1000 * result["stddev"], 1000 * result["median"],
                 1000 * (result["user"] + result["system"])))


if __name__ == "__main__":
    main()
