"""The libraries of one job of an archive, one after the other: convert each in a
staging folder of its attempt's own, prove the database with vorrel-check --source,
and only then publish the proof and the database under their final names. A
library that fails publishes nothing and leaves no staging file, and the job goes
on with the next; either way the library's record says what happened to it.

    prove_library.py WALK_LIST BIN KEY...

Run in OUT. Status 0 when every library is proved, 1 otherwise (each failed
library's first error line is in its record and on standard error, the whole output
of both programs in the library's log).

The proof certifies the bytes it compared: the library's size, inode, mtime and
ctime are taken before it is first read, once two looks at least SETTLE_SECONDS apart
(the first of them at the job's start) found
them unchanged, and again after the check and before anything is published; a write
in between moves them (the ctime at least, on a file system that keeps one), and the
job fails instead of publishing. The same fingerprint goes into the proof, so that
the next run can tell whether the file is still the one proved.

The database is made under its final name in the staging folder, so its LSID is the
one that `vorrel NAME.old NAME.db` gives.
"""
import datetime
import fcntl
import functools
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import archive_layout as layout

# Two looks at the library this far apart, longer than any file system's timestamp
# step, that find its size and times unchanged show that nobody is writing it; a
# write after the second look gives a later ctime than the one taken.
SETTLE_SECONDS = 0.1
SETTLE_LIMIT_SECONDS = 10


class StepFailed(Exception):
    pass


def main(walk_list, bin_dir, *keys):
    walk = layout.read_json(walk_list)
    entries = {entry.get("key"): entry for entry in walk.get("libraries", ())
               if isinstance(entry, dict)}
    first_looks = take_first_looks(walk, [entries.get(key) for key in keys])
    failed = [key for key in keys
              if prove_one(walk_list, walk, entries.get(key), key, bin_dir, first_looks) != 0]
    return 1 if failed else 0


def take_first_looks(walk, entries):
    """The first of the two looks at each library of the job (watched_status), taken
    together at the job's start, so that a job of many small libraries waits
    SETTLE_SECONDS once, not once for each."""
    looks = {}
    for entry in entries:
        if entry is None or "archive" not in walk:
            continue
        library = os.path.join(walk["archive"], entry["library"])
        try:
            looks[library] = (os.stat(library), time.monotonic())
        except OSError:
            pass  # its attempt looks again and says why
    return looks


def prove_one(walk_list, walk, entry, key, bin_dir, first_looks):
    started = time.monotonic()
    files = None
    try:
        if entry is None or "run" not in walk:
            raise StepFailed("the run's list %s does not name this library (it is missing, "
                             "damaged or another run's)" % walk_list)
        files = layout.LibraryFiles(entry["library"], walk["suffix"], key)
        shown = layout.escape(entry["library"])
        earlier = layout.read_json(files.record)
        if earlier.get("run") == walk.get("run"):
            # A restart of the job within the run, which the engine makes so that a job
            # that the batch system did not take at first is submitted again.
            if earlier.get("result") in ("failed", "started"):
                return repeat_failure(earlier, files, shown)
        if read_text(files.reason).startswith(layout.ENDED_BY_SLURM):
            # The walk removed every reason of the libraries it found due: SLURM ended
            # a job of this run before this library's attempt began (scancel, say).
            return repeat_failure({"run": walk.get("run"), "result": "started"}, files, shown)
            library = os.path.join(walk["archive"], entry["library"])
            if earlier.get("result") == "proved" and layout.proof_status(files, library) == "proved":
                return 0
        # No reason of an earlier attempt may speak for this one.
        layout.remove_file(files.reason)
        layout.write_json(files.record, {"run": walk.get("run"), "result": "started"})
        return prove_and_publish(walk, entry, files, bin_dir, started, first_looks)
    except (StepFailed, OSError) as failure:
        message = failure_text(failure)
        print("vorrel: %s: %s" % (shown if files else layout.escape(key),
                                  layout.escape(message)), file=sys.stderr)
        if files:
            try:
                write_record(files, {"run": walk.get("run"), "result": "failed",
                                     "message": message,
                                     "seconds": round(time.monotonic() - started, 2)})
            except StepFailed:
                pass  # said on standard error; the record still says "started"
        return 1


def read_text(path):
    try:
        with open(path, "rb") as file:
            return file.read().decode("utf-8", "replace")
    except OSError:
        return ""


def repeat_failure(earlier, files, shown):
    """An attempt of this run that ran and failed, or was ended (out of memory, of
    time), would end the same way, and is not made again by a restart. What SLURM
    said of the ended one stays in its reason."""
    if earlier["result"] == "started":
        earlier = dict(earlier, result="failed",
                       message="not tried again in this run, which ended its job")
        layout.write_json(files.record, earlier)
    print("vorrel: %s: %s" % (shown, layout.escape(earlier.get("message", ""))), file=sys.stderr)
    return 1


def prove_and_publish(walk, entry, files, bin_dir, started, first_looks):
    library = os.path.join(walk["archive"], entry["library"])
    try:
        layout.make_folders(os.path.dirname(files.log))
        log = open(files.log, "wb")
    except OSError as error:
        raise StepFailed("its log %s cannot be written: %s"
                         % (files.log, error.strerror or error)) from None
    with log:
        attempt = None
        try:
            attempt = Attempt(entry["key"], bin_dir, log)
            figures = attempt.prove(library, files, first_looks.get(library))
            attempt.check_unchanged(library)
            write_record(files, dict(figures, run=walk.get("run"), result="proved",
                                     seconds=round(time.monotonic() - started, 2)))
            attempt.publish(files)
            return 0
        except (StepFailed, OSError) as failure:
            try:
                log.write(os.fsencode("== failed: %s\n" % failure_text(failure)))
            except OSError:
                pass  # the record and the console still say it
            raise
        finally:
            if attempt:
                attempt.remove()


def write_record(files, value):
    try:
        layout.write_json(files.record, value)
    except OSError as error:
        # Then the record says "started", and the summary that the job ended unsaid.
        print("vorrel: %s: %s" % (layout.escape(files.record), failure_text(error)),
              file=sys.stderr)
        raise StepFailed("its record could not be written: %s" % failure_text(error)) from None


def failure_text(failure):
    if isinstance(failure, OSError) and failure.strerror:
        where = " (%s)" % failure.filename if failure.filename else ""
        return failure.strerror + where
    return str(failure)


class Attempt:
    """One attempt at one library: STAGING/KEY.XXXXXXXX, a file that the attempt
    holds locked while it lives, and STAGING/KEY.XXXXXXXX.d, its folder. Nothing else
    uses that folder, so an attempt left running by a killed run and a new one never
    share a file; the walk of the next run, on whatever host, removes an attempt
    whose lock is free (its process is gone)."""

    def __init__(self, key, bin_dir, log):
        self.bin_dir = bin_dir
        self.log = log
        self.folder = None
        layout.make_folders(layout.STAGING)
        descriptor, self.lock_path = tempfile.mkstemp(prefix=key + ".", dir=layout.STAGING)
        self.lock = os.fdopen(descriptor, "wb")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        if os.fstat(descriptor).st_ino != os.stat(self.lock_path).st_ino:
            raise StepFailed("another run removed this attempt's staging folder")
        self.folder = self.lock_path + layout.ATTEMPT_FOLDER_ENDING
        os.mkdir(self.folder)
        self.db = None
        self.proof = os.path.join(self.folder, "library.proof")
        self.fingerprint = None

    def prove(self, library, files, first_look):
        """Converts and proves the library; returns the figures of the check."""
        self.fingerprint = layout.fingerprint(watched_status(library, first_look))
        # The database has its final name from the start: its LSID is made of it,
        # and the check names it so.
        db_name = os.path.basename(files.db)
        self.db = os.path.join(self.folder, db_name)
        self.run("vorrel", [library, db_name])
        left = sorted(set(os.listdir(self.folder)) - {db_name})
        if left:
            raise StepFailed("vorrel left %s beside the database"
                             % ", ".join(layout.escape(name) for name in left))
        # The check fails a library with bytes past its last record before anything
        # reads the library whole (its sha256 below).
        check = self.run("vorrel-check", ["--source", library, "--", db_name])
        figures = check_figures(check, library, db_name)
        library_sha256 = layout.sha256(library)
        self.check_unchanged(library)
        version = self.version()
        date = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        trailer = (layout.checksum_line(library_sha256, library)
                   + layout.checksum_line(layout.sha256(self.db), db_name)
                   + layout.fingerprint_line(layout.LIBRARY_FILE, self.fingerprint)
                   + layout.fingerprint_line(layout.DATABASE_FILE,
                                             layout.fingerprint(os.stat(self.db)))
                   + "version".ljust(layout.LABEL_WIDTH) + version + "\n"
                   + "date".ljust(layout.LABEL_WIDTH)
                   + date.isoformat().replace("+00:00", "Z") + "\n")
        with open(self.proof, "wb") as file:
            file.write(check + os.fsencode(trailer))
            file.flush()
            os.fsync(file.fileno())
        return figures

    def check_unchanged(self, library):
        try:
            now = layout.fingerprint(os.stat(library))
        except OSError as error:
            raise StepFailed("the library cannot be read any more: " + error.strerror)
        if now != self.fingerprint:
            raise StepFailed("the library changed while it was converted and proved "
                             "(size, inode, mtime or ctime); it is tried again on the next run")

    def publish(self, files):
        """The proof, then the database, each synced into its folder; the old database
        goes first. So at every moment the library is absent (no .db) or proved (a
        durable .db and the durable proof that names it). The rename gives the
        database a new ctime, which the proof then takes. Attempts at the same
        library publish one at a time."""
        folder = os.path.dirname(files.db) or "."
        layout.make_folders(folder)
        layout.make_folders(os.path.dirname(files.lock))
        # Ctrl-C or SIGTERM waits until the proof names the published database.
        stops = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
        signal.pthread_sigmask(signal.SIG_BLOCK, stops)
        try:
            self.move_into_place(files, folder)
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, stops)

    def move_into_place(self, files, folder):
        with open(files.lock, "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if os.path.lexists(files.db):
                os.remove(files.db)
                layout.sync_folder(folder)
            os.replace(self.proof, files.proof)
            layout.sync_folder(folder)
            os.replace(self.db, files.db)
            layout.sync_folder(folder)
            layout.refresh_fingerprints(files.proof, self.fingerprint,
                                        layout.fingerprint(os.stat(files.db)))

    def run(self, program, arguments):
        """Runs one program in the staging folder, copies its output into the log and
        returns its standard output; raises StepFailed with its first error line."""
        command = [os.path.join(self.bin_dir, program)] + arguments
        self.log.write(os.fsencode("== %s\n" % " ".join(layout.escape(word) for word in command)))
        self.log.flush()
        result = subprocess.run(command, cwd=self.folder, capture_output=True)
        self.log.write(result.stdout + result.stderr)
        self.log.flush()
        if result.returncode != 0:
            label = " ".join([program] + arguments) if arguments == ["--version"] else program
            raise StepFailed(first_error_line(label, result))
        return result.stdout

    def version(self):
        """vorrel-check's version line, asked once a job (a job proves many small
        libraries), and copied into each library's log."""
        version = check_version(self.bin_dir)
        if isinstance(version, StepFailed):
            raise version
        self.log.write(os.fsencode("== vorrel-check --version\n" + version))
        return version.strip()

    def remove(self):
        """The folder, then the lock file: a folder whose lock file is gone is known to
        be no attempt's."""
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
        layout.remove_file(self.lock_path)
        self.lock.close()


@functools.lru_cache(maxsize=None)
def check_version(bin_dir):
    """The version line, or the StepFailed that says why there is none."""
    command = [os.path.join(bin_dir, "vorrel-check"), "--version"]
    result = subprocess.run(command, capture_output=True)
    if result.returncode != 0:
        return StepFailed(first_error_line("vorrel-check --version", result))
    return result.stdout.decode("utf-8", "replace")


def watched_status(library, first_look=None):
    """The library's status once two looks at least SETTLE_SECONDS apart give the same
    size and times: the file is not being written. The first look is `first_look`
    (a status and the monotonic time just after it was taken) when given. Its times
    are never compared with the clock, which may differ from the one that set them
    (an instrument PC's)."""
    deadline = time.monotonic() + SETTLE_LIMIT_SECONDS
    looked, looked_at = first_look or (os.stat(library), time.monotonic())
    while True:
        time.sleep(max(0.0, looked_at + SETTLE_SECONDS - time.monotonic()))
        status = os.stat(library)
        if layout.fingerprint(status) == layout.fingerprint(looked):
            return status
        if time.monotonic() > deadline:
            raise StepFailed("the library is still being written")
        looked, looked_at = status, time.monotonic()


def check_figures(output, library, db_name):
    """records, spectra and peaks from the check's output, read with the names it was
    given: "library  DB", then lines of one word and a value, then
    "source  LIBRARY: N records, ...". No file name is parsed."""
    text = output.decode("utf-8", "surrogateescape")
    head = re.match(r"library +%s\n" % re.escape(db_name), text)
    source = re.search(r"\nsource +%s: (\d+) records" % re.escape(library), text)
    if not head or not source:
        raise StepFailed("vorrel-check printed a summary of an unknown form")
    figures = {"records": int(source.group(1))}
    for line in text[head.end():source.start()].split("\n"):
        word, _, value = line.partition(" ")
        if word in ("spectra", "peaks"):
            figures[word] = int(value)
    return figures


def first_error_line(program, result):
    stderr = result.stderr.decode("utf-8", "surrogateescape")
    stdout = result.stdout.decode("utf-8", "surrogateescape")
    for line in stderr.splitlines():
        if line.strip():
            return line.strip()
    # vorrel-check lists its problems and differences indented on standard output.
    for line in stdout.splitlines():
        if line.startswith("  ") and line.strip():
            return program + ": " + " ".join(line.split())
    return "%s ended with status %d" % (program, result.returncode)


def stop(signum, frame):
    raise SystemExit(128 + signum)


if __name__ == "__main__":
    # Snakemake or the batch system ends a job with SIGTERM; the staging folder is
    # removed then too.
    signal.signal(signal.SIGTERM, stop)
    sys.exit(main(*sys.argv[1:]))
