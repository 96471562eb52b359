"""Where every file of an archive conversion lives, what a proof records of the
library it proved, and the few file operations that must be durable.

Paths are relative to OUT, the working directory of the workflow. A library is
known to Snakemake only by its key, a hash of its path under ARCHIVE, so no file
name, however odd, is ever read as a pattern, a wildcard or an option. Names are
Python strings as os returns them: a byte that is not UTF-8 is a lone surrogate,
which os turns back into the same byte.

OUT/REL/NAME.db, OUT/REL/NAME.proof   a proved library (the .db is published last)
OUT/logs/REL/NAME.log                 the output of both programs for that library
OUT/.snakemake/vorrel/                this workflow's state, inside Snakemake's own:
    run.lock                          held by the one run at work on OUT
    walk.json                         the libraries of this run, from one walk
    outcome.json                      how many rows of this run's summary failed
    staging/KEY.XXXXXXXX              held locked by one attempt at one library
    staging/KEY.XXXXXXXX.d/           that attempt's own folder
    records/KEY.json                  what the last attempt at a library gave
    reasons/KEY                       why a job failed, as another tool saw it
    locks/KEY                         held while a proof and its database move in
    proved/KEY, proved/KEY.alone      Snakemake's mark that a job of this run ended,
                                      named by its first library (.alone: a library
                                      with a job of its own)
    benchmarks/KEY.tsv                Snakemake's record of a finished job's peak
                                      memory and time
"""
import fcntl
import hashlib
import json
import os
import re
import shutil
import urllib.parse

STATE = os.path.join(".snakemake", "vorrel")
RUN_LOCK = os.path.join(STATE, "run.lock")
WALK_LIST = os.path.join(STATE, "walk.json")
OUTCOME = os.path.join(STATE, "outcome.json")
STAGING = os.path.join(STATE, "staging")
RECORDS = os.path.join(STATE, "records")
REASONS = os.path.join(STATE, "reasons")
LOCKS = os.path.join(STATE, "locks")
PROVED = os.path.join(STATE, "proved")
ALONE = ".alone"
BENCHMARKS = os.path.join(STATE, "benchmarks")
REFUSED = os.path.join(STATE, "refused")
# An attempt's own folder is its lock file's name with this ending.
ATTEMPT_FOLDER_ENDING = ".d"

# How profiles/slurm/status.sh starts a reason when SLURM ended a job.
ENDED_BY_SLURM = "SLURM ended job "

# The run's own files in OUT, which no library's outputs may take.
SUMMARY_FILES = ("summary.tsv", "summary.html")

# The proof's last lines, which this workflow writes itself and reads back; nothing
# in them comes from a file name.
LIBRARY_FILE = "library-file"
DATABASE_FILE = "database-file"
LABEL_WIDTH = 15


def key(path):
    """The name of a library (or of an entry that could not be read) inside the
    workflow: 32 hex digits of the sha256 of its path under ARCHIVE."""
    return hashlib.sha256(os.fsencode(path)).hexdigest()[:32]


class LibraryFiles:
    """The files of one library, from its path under ARCHIVE."""

    def __init__(self, library, suffix, key):
        stem = library[: -len(suffix)]
        self.db = stem + ".db"
        self.proof = stem + ".proof"
        self.log = os.path.join("logs", stem + ".log")
        self.record = os.path.join(RECORDS, key + ".json")
        self.reason = os.path.join(REASONS, key)
        self.lock = os.path.join(LOCKS, key)


def fingerprint(status):
    """What a proof records of the library file and of the database it proved: any
    change a user makes with ordinary tools (a write, cp over the file, cp -p, touch,
    a restore, a move to another disk) moves one of them, the ctime above all, which
    no user can set back. A match is trusted only where the file system keeps them
    (vouches_by_metadata); elsewhere, and wherever they no longer match, the content
    is compared with the proof's sha256."""
    return {"size": status.st_size, "inode": status.st_ino, "mtime_ns": status.st_mtime_ns,
            "ctime_ns": status.st_ctime_ns}


# File systems that keep an inode number for good and a ctime of their own, moved by
# every change (statfs's f_type): ext2/3/4, XFS, Btrfs, tmpfs, ZFS, F2FS, JFS,
# ReiserFS, bcachefs, NFS, Lustre, GPFS, CephFS, overlayfs. Any other (FAT, exFAT,
# NTFS, SMB, FUSE, 9p, an unknown one) gives a new inode on every mount or a ctime
# that is only the mtime, which any tool can set back; there a proof is checked by
# content on every run.
VOUCHING_FILE_SYSTEMS = {
    0xEF53, 0x58465342, 0x9123683E, 0x01021994, 0x2FC12FC1, 0xF2F52010, 0x3153464A,
    0x52654973, 0xCA451A4E, 0x6969, 0x0BD00BD0, 0x47504653, 0x00C36400, 0x794C7630,
}


def file_system_type(path):
    """statfs's f_type of the file system that holds path, or None where it cannot
    be had."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        buffer = ctypes.create_string_buffer(512)
        if libc.statfs(os.fsencode(path), buffer) != 0:
            return None
        return ctypes.c_long.from_buffer(buffer).value & 0xFFFFFFFF
    except (OSError, AttributeError):
        return None


def vouches_by_metadata(path):
    return file_system_type(path) in VOUCHING_FILE_SYSTEMS


def fingerprint_line(label, fingerprint):
    return label.ljust(LABEL_WIDTH) + " ".join(
        "%s=%d" % (name, value) for name, value in fingerprint.items()) + "\n"


def read_proof_lines(path):
    """A proof's lines (the last one empty), or None when it is missing."""
    try:
        with open(path, "rb") as file:
            return file.read().decode("utf-8", "surrogateescape").split("\n")
    except OSError:
        return None


def read_proof_trailer(path):
    """The fingerprints and checksums that a proof ends with, or None when the file
    is missing or is not a proof of this workflow. The checksum lines are in the form
    sha256sum prints, one line each whatever the name."""
    return proof_trailer(read_proof_lines(path))


def proof_trailer(lines):
    if lines is None or len(lines) < 7 or lines[-1] != "":
        return None
    sha_library, sha_db, library_file, database_file = lines[-7:-3]
    try:
        return {"library": parse_fingerprint(library_file, LIBRARY_FILE),
                "database": parse_fingerprint(database_file, DATABASE_FILE),
                "library_sha256": parse_checksum(sha_library),
                "database_sha256": parse_checksum(sha_db)}
    except ValueError:
        return None


def refresh_fingerprints(path, library, database):
    """Rewrites a proof with these fingerprints of the library file and the
    database, found to hold the bytes that the proof's checksums name: nothing else
    of it changes."""
    lines = read_proof_lines(path)
    if proof_trailer(lines) is None:
        raise OSError("%s is not a proof of this workflow" % escape(path))
    lines[-5] = fingerprint_line(LIBRARY_FILE, library).rstrip("\n")
    lines[-4] = fingerprint_line(DATABASE_FILE, database).rstrip("\n")
    write_durably(path, "\n".join(lines).encode("utf-8", "surrogateescape"))


def parse_fingerprint(line, label):
    if not line.startswith(label + " "):
        raise ValueError(line)
    fields = dict(field.split("=", 1) for field in line[len(label):].split())
    return {name: int(value) for name, value in fields.items()}


def parse_checksum(line):
    words = line.split()
    if len(words) < 2 or words[0] != "sha256":
        raise ValueError(line)
    return words[1].lstrip("\\")


def checksum_line(digest, name):
    """sha256sum's form: a name with a backslash, a newline or a CR is written with
    those escaped and the line starts with a backslash."""
    escaped = name.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")
    mark = "\\" if escaped != name else ""
    return "sha256".ljust(LABEL_WIDTH) + "%s%s  %s\n" % (mark, digest, escaped)


def proof_status(files, library_path):
    """'proved' when NAME.db and NAME.proof are there and the proof names the library
    file as it is now and this database; otherwise why not."""
    trailer = read_proof_trailer(files.proof)
    try:
        db = os.stat(files.db)
    except OSError:
        return "no database"
    if trailer is None:
        return "no proof beside the database"
    try:
        library = os.stat(library_path)
    except OSError as error:
        return "the library cannot be read: " + error.strerror
    if trailer["library"] != fingerprint(library):
        return "the library is no longer the file that was proved"
    if trailer["database"] != fingerprint(db):
        return "the database is no longer the file that was proved"
    return "proved"


def escape(text):
    """The text as one line of UTF-8: a backslash becomes \\\\, a tab \\t, a newline
    \\n, a CR \\r, any other control character and any byte that is not UTF-8 \\xHH.
    Used for summary.tsv, the page and the console."""
    out = []
    for char in text:
        code = ord(char)
        if 0xDC80 <= code <= 0xDCFF:
            out.append("\\x%02x" % (code - 0xDC00))
        elif char in ESCAPES:
            out.append(ESCAPES[char])
        elif code < 0x20 or code == 0x7F:
            out.append("\\x%02x" % code)
        else:
            out.append(char)
    return "".join(out)


ESCAPES = {"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r"}


def url(path):
    """A relative link to a file under OUT, whatever bytes its name holds."""
    return urllib.parse.quote(os.fsencode(path))


def read_json(path):
    """The value in a JSON file, or {} when it is missing or not a JSON object."""
    try:
        with open(path, encoding="utf-8") as file:
            value = json.load(file)
    except (OSError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


def write_json(path, value):
    write_durably(path, json.dumps(value, indent=1).encode("ascii"))


TEMPORARY_NAME = re.compile(r"\.[0-9a-f]{12}\.[0-9]+\.tmp")


def temporary_name(path):
    return os.path.join(os.path.dirname(path) or ".",
                        ".%s.%d.tmp" % (key(path)[:12], os.getpid()))


def remove_stale_temporaries(folders):
    """Temporary files of write_durably that a killed process left in these folders."""
    for folder in folders:
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            if TEMPORARY_NAME.fullmatch(name):
                remove_file(os.path.join(folder, name))


def write_durably(path, data):
    """Writes a whole new file under a temporary name, syncs it, renames it over
    `path` and syncs the folder: after a power cut the old file or the new one is
    there, never a part."""
    folder = os.path.dirname(path) or "."
    make_folders(folder)
    temporary = temporary_name(path)
    try:
        with open(temporary, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        remove_file(temporary)
        raise
    sync_folder(folder)


def make_folders(folder):
    """os.makedirs, with every new folder synced into its parent."""
    if os.path.isdir(folder):
        return
    parent = os.path.dirname(folder.rstrip("/"))
    if parent:
        make_folders(parent)
    try:
        os.mkdir(folder)
    except FileExistsError:
        return
    sync_folder(parent or ".")


def sync_folder(folder):
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def remove_file(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def remove_stale_attempts():
    """Removes every staging folder whose attempt is gone, on whatever host it ran:
    its lock file is free, or missing. Called by the walk, while no job of the run
    has started; an attempt of a killed run that still runs holds its lock."""
    try:
        names = os.listdir(STAGING)
    except FileNotFoundError:
        return
    for name in names:
        path = os.path.join(STAGING, name)
        if name.endswith(ATTEMPT_FOLDER_ENDING):
            if not os.path.lexists(path[: -len(ATTEMPT_FOLDER_ENDING)]):
                shutil.rmtree(path, ignore_errors=True)
        elif os.path.isfile(path):
            remove_if_unlocked(path)
        elif os.path.isdir(path):
            remove_if_dead_on_this_host(path, name)


def remove_if_unlocked(lock_path):
    try:
        lock = open(lock_path, "ab")
    except OSError:
        return
    with lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return  # its attempt is at work
        shutil.rmtree(lock_path + ATTEMPT_FOLDER_ENDING, ignore_errors=True)
        remove_file(lock_path)


def remove_if_dead_on_this_host(path, name):
    """A folder of the former naming, KEY.HOST.PID.XXXXXX, whose process on this host
    is gone."""
    parts = name.split(".")
    if len(parts) >= 4 and ".".join(parts[1:-2]) == os.uname().nodename and parts[-2].isdigit():
        try:
            os.kill(int(parts[-2]), 0)
        except ProcessLookupError:
            shutil.rmtree(path, ignore_errors=True)
        except PermissionError:
            pass


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()
