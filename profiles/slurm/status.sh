#!/bin/sh
# Snakemake's cluster status command for SLURM: prints running, success or failed
# for a job id. Snakemake runs it once per job on every round of its checks, so it is
# a shell script that calls one or two SLURM commands: a Python start alone would
# cost more than both.
#
# The state comes from sacct where accounting works and knows the job, else from
# scontrol, which knows every job of the controller until a few minutes after its
# end (MinJobAge). A job that no tool knows for VORREL_SLURM_FORGOTTEN_SECONDS
# (default 300) has ended unseen and is judged by its files like any other ended job:
# - success when SLURM says COMPLETED, and also when every library of the job was
#   proved (its record says so, its database and proof are there) before SLURM
#   ended the job, so that a kill or a time limit that comes after the proofs does
#   not count against libraries that are whole;
# - failed otherwise, and then, when SLURM ended the job (CANCELLED, TIMEOUT,
#   OUT_OF_MEMORY, ...; not a job that ended itself with a library failed), what
#   SLURM said becomes the reason in the summary of each library of the job not
#   proved, after the library's own.
#
# It runs in the output folder. The submit command left what it knew of the job in
# .snakemake/slurm-jobs/JOBID/ as links to SLURM's log of it (slurm_log) and, in
# JOBID/N/, to the files of its Nth library (db, proof, record, reason), which hold
# any name as it is.
#   status.sh JOBID
set -u
job=$1
facts=.snakemake/slurm-jobs/$job

state=$(sacct -j "$job" -X --noheader --parsable2 --format=State 2>/dev/null | head -n 1)
state=${state%% *}
if [ -z "$state" ]; then
  state=$(scontrol -o show job "$job" 2>/dev/null | tr ' ' '\n' | sed -n 's/^JobState=//p')
fi
if [ -z "$state" ]; then
  marker=.snakemake/slurm-jobs/$job.unknown
  if [ ! -e "$marker" ]; then
    mkdir -p .snakemake/slurm-jobs && : >"$marker"
    echo running
    exit 0
  fi
  if [ $(($(date +%s) - $(stat -c %Y "$marker"))) -lt "${VORREL_SLURM_FORGOTTEN_SECONDS:-300}" ]; then
    echo running
    exit 0
  fi
  state=UNKNOWN
fi

# The last answer for a job: Snakemake asks no more of it.
answer() {
  rm -rf "$facts" ".snakemake/slurm-jobs/$job.unknown"
  echo "$1"
  exit 0
}

case $state in
  PENDING | CONFIGURING | RUNNING | COMPLETING | REQUEUED | REQUEUE_FED | REQUEUE_HOLD | \
    RESIZING | SUSPENDED | STOPPED | STAGE_OUT | SIGNALING)
    echo running
    exit 0
    ;;
  COMPLETED) answer success ;;
esac

proved() {
  [ -f "$1/db" ] && [ -f "$1/proof" ] && grep -q '"result": *"proved"' "$1/record" 2>/dev/null
}
unproved=
for library in "$facts"/[0-9]*; do
  [ -d "$library" ] || continue
  proved "$library" || unproved="$unproved $library"
done
if [ -d "$facts" ] && [ -z "$unproved" ]; then
  answer success
fi
# Where memory is watched by polling rather than by cgroups, a job killed for its
# memory ends FAILED, with slurmstepd's word for it in this job's part of the log.
if [ "$state" = FAILED ]; then
  start=$(cat "$facts/slurm_log_start" 2>/dev/null) || start=0
  if tail -c "+$((start + 1))" "$facts/slurm_log" 2>/dev/null | tail -c 65536 |
    grep -q -e "Exceeded job memory limit" -e "exceeded memory limit" -e "oom-kill event"; then
    state=OUT_OF_MEMORY
  fi
fi
for library in $unproved; do
  # A library that failed in a job that ran to its own end: its record says why,
  # and SLURM ended nothing.
  if [ "$state" = FAILED ] && grep -q '"result": *"failed"' "$library/record" 2>/dev/null; then
    continue
  fi
  # (prove_library.py knows a reason that starts so: that library is not made again
  # by the restarts of this run.)
  if [ -L "$library/reason" ]; then
    echo "SLURM ended job $job: $state (SLURM's log of it: the .slurm.log beside the log of the job's first library)" \
      >"$library/reason"
  fi
done
answer failed
