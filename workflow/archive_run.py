"""One run of an archive conversion, as scripts/convert-archive starts it:

    archive_run.py ARCHIVE OUT SUFFIX VERIFY MINIMUM SNAKEMAKE [SNAKEMAKE_ARGUMENT...]

ARCHIVE and OUT are taken exactly as given (OUT is made when missing). The run holds
OUT/.snakemake/vorrel/run.lock from the walk to the summary: a second run onto the
same OUT is refused with one line before it writes anything there. It walks the
archive once, writes the list, then runs Snakemake (the command given, in OUT, once
it is known to be release MINIMUM or later: its --version runs beside the walk),
which holds the lock too, so that a killed command cannot let another run in while
its Snakemake goes on. The status is 1 when Snakemake failed, when this run's summary
holds a failed row, or when this run's summary could not be written; 0 otherwise
(a dry run, --unlock: Snakemake's own).
"""
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys

import archive_layout as layout
import archive_walk

NAME = "scripts/convert-archive"


class Refusal(Exception):
    pass


def main(archive, out, suffix, verify, minimum, *snakemake):
    engine = EngineRelease(snakemake[0])
    if verify not in ("", "full"):
        raise Refusal("verify=%s: the only value is full" % layout.escape(verify))
    if not os.path.isdir(archive):
        raise Refusal("%s: no such folder" % layout.escape(archive))
    archive = os.path.realpath(archive)
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as error:
        raise Refusal("%s: OUT cannot be made: %s" % (layout.escape(out), error.strerror))
    out = os.path.realpath(out)
    os.chdir(out)
    lock = hold_run_lock(out)
    archive_walk.sync_ancestors(out)
    found = archive_walk.walk(archive, out, suffix, verify == "full", archive_walk.announce)
    try:
        layout.write_json(layout.WALK_LIST, found)
    except OSError as error:
        # No run, so no summary: the last one would speak of files as they were.
        remove_summary()
        raise Refusal("%s: the run's list cannot be written (%s); no summary"
                      % (layout.escape(os.path.join(out, layout.WALK_LIST)), error.strerror))
    archive_walk.announce(archive_walk.console_line(found))
    engine.require(minimum)
    return run_snakemake([snakemake[0], "--directory", out] + list(snakemake[1:]), lock,
                         found["run"], has_jobs(found))


def has_jobs(found):
    return bool(found["refused"]) or any(entry["due"] for entry in found["libraries"])


class EngineRelease:
    """Snakemake's --version, asked at once and read when needed: it takes about as
    long as Snakemake's own start, so it runs beside the walk instead of before it."""

    def __init__(self, command):
        self.path = shutil.which(command) or command
        try:
            self.process = subprocess.Popen([command, "--version"], stdout=subprocess.PIPE,
                                            stderr=subprocess.DEVNULL, text=True)
        except OSError:
            self.process = None

    def require(self, minimum):
        if self.process is None:
            raise Refusal("snakemake --version failed: %s does not run" % self.path)
        version = self.process.communicate()[0].strip()
        if self.process.returncode != 0:
            raise Refusal("snakemake --version failed: %s does not run" % self.path)
        if release_key(version) < release_key(minimum):
            raise Refusal("%s is Snakemake %s; the archive workflow needs %s or later"
                          % (self.path, version, minimum))


def release_key(version):
    """A release's place in order, as sort -V has it: runs of digits by their value."""
    return [(0, int(part)) if part.isdigit() else (1, part)
            for part in re.split(r"(\d+)", version) if part]


def remove_summary():
    for name in layout.SUMMARY_FILES:
        if not os.path.isdir(name):
            layout.remove_file(name)


def hold_run_lock(out):
    """The run's lock, taken without waiting. Only a first run makes its file (and
    the folders above it); a second run finds them there and writes nothing."""
    path = os.path.join(out, layout.RUN_LOCK)
    try:
        if not os.path.exists(path):
            layout.make_folders(os.path.dirname(layout.RUN_LOCK))
        lock = open(path, "ab")
    except OSError as error:
        raise Refusal("%s: cannot take the run's lock: %s" % (layout.escape(path), error.strerror))
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        raise Refusal("%s: another run is at work on this OUT (it holds %s); let it end, or "
                      "stop it, and run again" % (layout.escape(out), layout.RUN_LOCK))
    return lock


def run_snakemake(command, lock, run, jobs):
    """Runs Snakemake with the lock, forwards SIGTERM and SIGHUP to it (SIGINT from a
    terminal reaches it directly, and it stops its jobs itself), and gives the run's
    status. A run without jobs still goes through Snakemake, for its hooks (the
    summary) and the user's options (a dry run writes none)."""
    environment = None
    if not jobs:
        # Snakemake 7's cluster executors end by waiting out their status loop's
        # pause, 10 s, or 1 s with CI=true (its only use there); with no job to
        # submit nothing polls the batch system, so the shorter pause costs nothing.
        environment = dict(os.environ, CI="true")
    snakemake = subprocess.Popen(command, pass_fds=(lock.fileno(),), env=environment)
    forward = lambda signum, frame: snakemake.send_signal(signum)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, forward)
    signal.signal(signal.SIGINT, lambda signum, frame: None)
    status = snakemake.wait()
    outcome = layout.read_json(layout.OUTCOME)
    if outcome.get("run") != run:
        # No hook of this run ran: a dry run, --unlock, or Snakemake stopped at its
        # start (a full disk, a killed process), when the last summary would speak of
        # files as they were.
        if status == 0:
            return 0
        remove_summary()
        print("%s: Snakemake ended (%s) before the run started; no summary"
              % (NAME, "status %d" % status if status > 0 else "signal %d" % -status),
              file=sys.stderr)
        return 1
    if "failed" not in outcome:
        return 1  # the summary said why it is missing
    return 0 if status == 0 and outcome["failed"] == 0 else 1


if __name__ == "__main__":
    try:
        sys.exit(main(*sys.argv[1:]))
    except (Refusal, archive_walk.Refusal) as refusal:
        print("%s: %s" % (NAME, refusal), file=sys.stderr)
        sys.exit(1)
    except OSError as error:
        print("%s: %s" % (NAME, layout.escape(str(error))), file=sys.stderr)
        sys.exit(1)
