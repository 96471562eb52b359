"""One library of an archive: convert it into a temporary folder beside its outputs,
prove the database with vorrel-check --source, and only then give the proof and the
database their final names. A library that fails leaves neither and no temporary
file; either way a result record says what happened.

    prove_library.py BIN LIBRARY DB PROOF RECORD

Status 0 when the library is proved, 1 otherwise (the first error line is in the
record and the whole output of both programs in this script's own output).
"""
import datetime
import hashlib
import os
import signal
import subprocess
import sys
import time


class StepFailed(Exception):
    pass


def main(bin_dir, library, db, proof, record):
    started = time.monotonic()
    staging = Staging(db)
    # A record left by an earlier attempt must not speak for this one if it is stopped.
    remove_file(record)
    try:
        staging.clear()
        run_step(staging, [os.path.join(bin_dir, "vorrel"), library, staging.db_name])
        check = run_step(staging, [os.path.join(bin_dir, "vorrel-check"), "--source",
                                   library, staging.db_name])
        seconds = time.monotonic() - started
        version = subprocess.run([os.path.join(bin_dir, "vorrel-check"), "--version"],
                                 capture_output=True, text=True, check=True).stdout.strip()
        write_file(staging.proof, check + proof_trailer(library, staging.db, version))
        write_record(record, "proved", seconds, "")
        os.replace(staging.proof, proof)
        os.replace(staging.db, db)
        sync_folder(os.path.dirname(os.path.abspath(db)))
        return 0
    except (StepFailed, OSError, subprocess.CalledProcessError) as failure:
        write_record(record, "failed", time.monotonic() - started, str(failure))
        return 1
    finally:
        staging.clear()
        staging.remove()


class Staging:
    """The temporary folder .NAME.part beside the database. Only the files this job
    writes there are ever removed, so a folder of the archive that happens to bear
    the same name loses nothing."""

    def __init__(self, db):
        folder, self.db_name = os.path.split(db)
        stem = self.db_name[: -len(".db")]
        self.folder = os.path.join(folder, "." + stem + ".part")
        self.db = os.path.join(self.folder, self.db_name)
        self.proof = os.path.join(self.folder, stem + ".proof")

    def clear(self):
        for path in (self.db, self.db + "-journal", self.proof):
            remove_file(path)
        os.makedirs(self.folder, exist_ok=True)

    def remove(self):
        try:
            os.rmdir(self.folder)
        except OSError:
            pass


def run_step(staging, command):
    """Runs one program in the staging folder (so that the check names the database
    by its final name), copies its output into this job's log and returns its
    standard output; raises StepFailed with its first error line when it fails."""
    print("==", " ".join(command), flush=True)
    result = subprocess.run(command, cwd=staging.folder, capture_output=True, text=True,
                            errors="replace")
    sys.stdout.write(result.stdout)
    sys.stdout.write(result.stderr)
    sys.stdout.flush()
    if result.returncode != 0:
        raise StepFailed(first_error_line(os.path.basename(command[0]), result))
    return result.stdout


def first_error_line(program, result):
    for line in result.stderr.splitlines():
        if line.strip():
            return line.strip()
    # vorrel-check lists its problems and differences indented on standard output.
    for line in result.stdout.splitlines():
        if line.startswith("  ") and line.strip():
            return program + ": " + " ".join(line.split())
    return "%s ended with status %d" % (program, result.returncode)


def proof_trailer(library, db, version):
    date = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    return ("sha256         %s  %s\n" % (sha256(library), library)
            + "sha256         %s  %s\n" % (sha256(db), os.path.basename(db))
            + "version        %s\n" % version
            + "date           %s\n" % date.isoformat().replace("+00:00", "Z"))


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def write_record(path, result, seconds, message):
    write_file(path + ".part", "result\t%s\nseconds\t%.2f\nmessage\t%s\n"
               % (result, seconds, " ".join(message.split())))
    os.replace(path + ".part", path)


def remove_file(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def write_file(path, text):
    with open(path, "w") as file:
        file.write(text)
        file.flush()
        os.fsync(file.fileno())


def sync_folder(folder):
    """Makes the renames into `folder` durable: a proved library stays proved after a
    power cut."""
    descriptor = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def stop(signum, frame):
    raise SystemExit(128 + signum)


if __name__ == "__main__":
    # Snakemake or the batch system ends a job with SIGTERM; the temporary folder is
    # cleared then too.
    signal.signal(signal.SIGTERM, stop)
    sys.exit(main(*sys.argv[1:]))
