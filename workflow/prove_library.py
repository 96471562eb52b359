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
ctime are taken before it is first read, once its last write is older than the
file system's clock step, and again after the check; any write in between moves
the ctime, and the job fails instead of publishing. The same fingerprint goes into
the proof, so that the next run can tell whether the file is still the one proved.
"""
import datetime
import fcntl
import functools
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import archive_layout as layout

# Longer than any file system's timestamp step (a kernel tick at most): a write
# after this wait gives a later ctime than the one taken.
SETTLE_SECONDS = 0.1
SETTLE_LIMIT_SECONDS = 10


class StepFailed(Exception):
    pass


def main(walk_list, bin_dir, *keys):
    walk = layout.read_json(walk_list)
    entries = {entry["key"]: entry for entry in walk["libraries"]}
    failed = [key for key in keys if prove_one(walk, entries[key], bin_dir) != 0]
    return 1 if failed else 0


def prove_one(walk, entry, bin_dir):
    key = entry["key"]
    library = os.path.join(walk["archive"], entry["library"])
    files = layout.LibraryFiles(entry["library"], walk["suffix"], key)
    started = time.monotonic()
    # Neither a record nor a reason of an earlier attempt may speak for this one.
    layout.remove_file(files.record)
    layout.remove_file(files.reason)
    layout.make_folders(os.path.dirname(files.log))
    with open(files.log, "wb") as log:
        attempt = None
        try:
            attempt = Attempt(key, bin_dir, log)
            figures = attempt.prove(library, files)
            layout.write_json(files.record, dict(
                figures, result="proved", seconds=round(time.monotonic() - started, 2)))
            attempt.publish(files)
            attempt.check_unchanged(library)
            return 0
        except (StepFailed, OSError) as failure:
            message = str(failure)
            log.write(os.fsencode("== failed: %s\n" % message))
            print("vorrel: %s: %s" % (layout.escape(entry["library"]), layout.escape(message)),
                  file=sys.stderr)
            layout.write_json(files.record, {"result": "failed", "message": message,
                                             "seconds": round(time.monotonic() - started, 2)})
            return 1
        finally:
            if attempt:
                attempt.remove()


class Attempt:
    """One attempt at one library, in STAGING/KEY.HOST.PID.XXXXXX. Nothing else uses
    that folder, so an attempt left running by a killed run and a new one never
    share a file."""

    def __init__(self, key, bin_dir, log):
        self.bin_dir = bin_dir
        self.log = log
        layout.make_folders(layout.STAGING)
        prefix = "%s.%s." % (key, socket.gethostname())
        remove_dead_attempts(prefix)
        self.folder = tempfile.mkdtemp(prefix="%s%d." % (prefix, os.getpid()), dir=layout.STAGING)
        self.db = os.path.join(self.folder, "library.db")
        self.proof = os.path.join(self.folder, "library.proof")
        self.fingerprint = None

    def prove(self, library, files):
        """Converts and proves the library; returns the figures of the check."""
        status = settled_status(library)
        self.fingerprint = layout.library_fingerprint(status)
        self.run("vorrel", [library, "library.db"])
        left = sorted(set(os.listdir(self.folder)) - {"library.db"})
        if left:
            raise StepFailed("vorrel left %s beside the database" % ", ".join(left))
        # The check names the database by its final name.
        db_name = os.path.basename(files.db)
        named = os.path.join(self.folder, db_name)
        os.rename(self.db, named)
        self.db = named
        check = self.run("vorrel-check", ["--source", library, "--", db_name])
        figures = check_figures(check, library, db_name)
        library_sha256 = sha256(library)
        self.check_unchanged(library)
        version = check_version(self.bin_dir)
        date = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        trailer = (layout.checksum_line(library_sha256, library)
                   + layout.checksum_line(sha256(self.db), db_name)
                   + layout.fingerprint_line(layout.LIBRARY_FILE, self.fingerprint)
                   + layout.fingerprint_line(layout.DATABASE_FILE,
                                             layout.database_fingerprint(os.stat(self.db)))
                   + "version".ljust(layout.LABEL_WIDTH) + version.decode().strip() + "\n"
                   + "date".ljust(layout.LABEL_WIDTH)
                   + date.isoformat().replace("+00:00", "Z") + "\n")
        with open(self.proof, "wb") as file:
            file.write(check + os.fsencode(trailer))
            file.flush()
            os.fsync(file.fileno())
        return figures

    def check_unchanged(self, library):
        try:
            now = layout.library_fingerprint(os.stat(library))
        except OSError as error:
            raise StepFailed("the library cannot be read any more: " + error.strerror)
        if now != self.fingerprint:
            raise StepFailed("the library changed while it was converted and proved "
                             "(size, inode, mtime or ctime); it is tried again on the next run")

    def publish(self, files):
        """The proof, then the database, each synced into its folder; the old database
        goes first. So at every moment the library is absent (no .db) or proved (a
        durable .db and the durable proof that names it). Attempts at the same
        library publish one at a time."""
        folder = os.path.dirname(files.db) or "."
        layout.make_folders(folder)
        layout.make_folders(os.path.dirname(files.lock))
        with open(files.lock, "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if os.path.lexists(files.db):
                os.remove(files.db)
                layout.sync_folder(folder)
            os.replace(self.proof, files.proof)
            layout.sync_folder(folder)
            os.replace(self.db, files.db)
            layout.sync_folder(folder)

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
            raise StepFailed(first_error_line(program, result))
        return result.stdout

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


@functools.lru_cache(maxsize=None)
def check_version(bin_dir):
    return subprocess.run([os.path.join(bin_dir, "vorrel-check"), "--version"],
                          capture_output=True, check=True).stdout


def remove_dead_attempts(prefix):
    """Staging folders of this library that an attempt on this host left when it was
    killed: their process is gone."""
    for name in os.listdir(layout.STAGING):
        if not name.startswith(prefix):
            continue
        pid = name[len(prefix):].split(".", 1)[0]
        if pid.isdigit() and not process_runs(int(pid)):
            shutil.rmtree(os.path.join(layout.STAGING, name), ignore_errors=True)


def process_runs(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def settled_status(library):
    """The library's status once its last change is older than SETTLE_SECONDS."""
    deadline = time.monotonic() + SETTLE_LIMIT_SECONDS
    while True:
        status = os.stat(library)
        wait = status.st_ctime_ns / 1e9 + SETTLE_SECONDS - time.time()
        if wait <= 0:
            return status
        if time.monotonic() + wait > deadline:
            raise StepFailed("the library is still being written")
        time.sleep(wait)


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


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def stop(signum, frame):
    raise SystemExit(128 + signum)


if __name__ == "__main__":
    # Snakemake or the batch system ends a job with SIGTERM; the staging folder is
    # removed then too.
    signal.signal(signal.SIGTERM, stop)
    sys.exit(main(*sys.argv[1:]))
