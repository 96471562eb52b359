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
    walk.json                         the libraries of this run, from one walk
    staging/KEY.HOST.PID.XXXXXX/      one attempt at one library, its own folder
    records/KEY.json                  what the last attempt at a library gave
    reasons/KEY                       why a job failed, as another tool saw it
    locks/KEY                         held while a proof and its database move in
    proved/KEY, proved/KEY.alone      Snakemake's mark that a job of this run ended,
                                      named by its first library (.alone: a library
                                      with a job of its own)
    benchmarks/KEY.tsv                Snakemake's record of a finished job's peak
                                      memory and time
"""
import hashlib
import json
import os
import urllib.parse

STATE = os.path.join(".snakemake", "vorrel")
WALK_LIST = os.path.join(STATE, "walk.json")
STAGING = os.path.join(STATE, "staging")
RECORDS = os.path.join(STATE, "records")
REASONS = os.path.join(STATE, "reasons")
LOCKS = os.path.join(STATE, "locks")
PROVED = os.path.join(STATE, "proved")
ALONE = ".alone"
BENCHMARKS = os.path.join(STATE, "benchmarks")
REFUSED = os.path.join(STATE, "refused")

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


def library_fingerprint(status):
    """What a proof records of the library file it proved. Any write to the file
    moves its ctime, which no user can set back; a copy or a restore gives another
    inode or ctime, whatever mtime it is given."""
    return {"size": status.st_size, "inode": status.st_ino, "mtime_ns": status.st_mtime_ns,
            "ctime_ns": status.st_ctime_ns}


def database_fingerprint(status):
    """A rename into place moves the ctime, so the database is known by size and inode."""
    return {"size": status.st_size, "inode": status.st_ino}


def fingerprint_line(label, fingerprint):
    return label.ljust(LABEL_WIDTH) + " ".join(
        "%s=%d" % (name, value) for name, value in fingerprint.items()) + "\n"


def read_proof_trailer(path):
    """The fingerprints and checksums that a proof ends with, or None when the file
    is missing or is not a proof of this workflow. The checksum lines are in the form
    sha256sum prints, one line each whatever the name."""
    try:
        with open(path, "rb") as file:
            lines = file.read().decode("utf-8", "surrogateescape").split("\n")
    except OSError:
        return None
    if len(lines) < 7 or lines[-1] != "":
        return None
    sha_library, sha_db, library_file, database_file = lines[-7:-3]
    try:
        return {"library": parse_fingerprint(library_file, LIBRARY_FILE),
                "database": parse_fingerprint(database_file, DATABASE_FILE),
                "library_sha256": parse_checksum(sha_library),
                "database_sha256": parse_checksum(sha_db)}
    except ValueError:
        return None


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
    if trailer["library"] != library_fingerprint(library):
        return "the library is no longer the file that was proved"
    if trailer["database"] != database_fingerprint(db):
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
    try:
        with open(path, encoding="utf-8") as file:
            return json.load(file)
    except (OSError, ValueError):
        return {}


def write_json(path, value):
    write_durably(path, json.dumps(value, indent=1).encode("ascii"))


def write_durably(path, data):
    """Writes a whole new file under a temporary name, syncs it, renames it over
    `path` and syncs the folder: after a power cut the old file or the new one is
    there, never a part."""
    folder = os.path.dirname(path) or "."
    make_folders(folder)
    temporary = os.path.join(folder, ".%s.%d.tmp" % (key(path)[:12], os.getpid()))
    with open(temporary, "wb") as file:
        file.write(data)
        file.flush()
        os.fsync(file.fileno())
    os.replace(temporary, path)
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
