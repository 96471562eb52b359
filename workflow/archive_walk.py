"""The one walk of an archive per run. archive_run.py calls it before Snakemake, with
the run's lock held; the list it returns becomes OUT/.snakemake/vorrel/walk.json,
which the workflow, its jobs (on any node) and the summary read, so the archive is
listed once per run.

The list holds every library (a regular file, or a link to one, whose name ends in
the suffix) with its key, size and whether it is due: it is due unless its database
and proof are there and the proof names the library file and the database as they
are now. Where a fingerprint no longer matches, or the file system cannot vouch for
a file by its metadata, the file is hashed and compared with the proof's sha256:
equal bytes refresh the proof's fingerprints, other bytes make the library due. A
file whose size is not the proved one is not read at all.

Everything else the walk meets is either left out by rule and counted, and named
when it has the suffix (links to folders, other kinds of file, OUT itself), or
refused with a reason: a folder or entry that cannot be read, a library whose
outputs cannot be (a name too long for the file system or for SQLite, inside
Snakemake's folder or the summary's names, the same file or a folder of another
library's outputs on an OUT that folds case or Unicode forms). A refused entry
fails the run and nothing else.
"""
import concurrent.futures
import errno
import os
import stat
import sys
import unicodedata

import archive_layout as layout

LEFT_OUT = ("files without the suffix", "files named only the suffix", "links to folders",
            "not files or folders", "the output folder")

# SQLite's Unix file layer opens a database only when its full path is at most 512
# bytes (mxPathname) less the 8 of "-journal": measured on Debian 12's SQLite 3.40.1,
# as vorrel and vorrel-check check it too.
SQLITE_PATH_MAX = 504
# SQLite writes a database's rollback journal beside it, under its name and this.
SQLITE_JOURNAL_ENDING = b"-journal"
# The longest staging folder name of an attempt (KEY.XXXXXXXX.d, tempfile's 8 letters).
ATTEMPT_FOLDER_LENGTH = 32 + 1 + 8 + len(layout.ATTEMPT_FOLDER_ENDING)

# Names of statfs's f_type for the console, where a file system cannot vouch.
FILE_SYSTEM_NAMES = {0x65735546: "FUSE", 0x2011BAB0: "exFAT", 0x4D44: "FAT", 0x5346544E: "NTFS",
                     0x7366746E: "NTFS", 0xFF534D42: "SMB", 0xFE534D42: "SMB", 0x01021997: "9p"}


class Refusal(Exception):
    pass


def walk(archive, out, suffix, verify=False, announce=None):
    """The run's list. ARCHIVE and OUT are absolute and resolved; the working
    directory is OUT. announce(line) takes the walk's lines for the console."""
    if not suffix:
        raise Refusal("the suffix is empty")
    out_status = os.stat(out)
    archive_status = os.stat(archive)
    if (os.path.samestat(out_status, archive_status)
            or is_inside(os.path.realpath(archive), os.path.realpath(out))):
        raise Refusal("%s: OUT is ARCHIVE or holds it, so outputs would mix with libraries; "
                      "give an OUT outside ARCHIVE or inside it" % layout.escape(out))
    layout.remove_stale_attempts()
    layout.remove_stale_temporaries([".", layout.STATE, layout.RECORDS, layout.REASONS])
    found = Found(archive, suffix, out_status)
    found.folder("")
    outputs = Outputs(out, suffix, folding(out))
    for library, status in sorted(found.libraries):
        outputs.add(library)
    libraries = []
    for library, status in sorted(found.libraries):
        reason = outputs.problem(library)
        if reason:
            found.refuse(library, reason, is_library=True)
            continue
        libraries.append({"key": layout.key(library), "library": library,
                          "size": status.st_size, "due": True})
    judged = judge_all(archive, suffix, libraries, verify, announce or (lambda line: None))
    for entry in libraries:
        if entry["due"]:
            files = layout.LibraryFiles(entry["library"], suffix, entry["key"])
            for stale in (os.path.join(layout.PROVED, entry["key"]),
                          os.path.join(layout.PROVED, entry["key"] + layout.ALONE),
                          files.record, files.reason):
                layout.remove_file(stale)
    return {"run": layout.key(os.urandom(16)), "archive": archive, "suffix": suffix,
            "libraries": libraries,
            "refused": sorted(found.refused, key=lambda entry: entry["path"]),
            "left_out": found.left_out, "left_out_files": sorted(
                found.left_out_files, key=lambda entry: entry["path"]),
            "verified": judged if verify else None}


def is_inside(path, folder):
    return os.path.commonpath([path, folder]) == folder


class Found:
    """What a walk finds, folder by folder, without following links to folders."""

    def __init__(self, archive, suffix, out_status):
        self.archive = archive
        self.suffix = suffix
        self.out_status = out_status
        self.libraries = []
        self.refused = []
        self.left_out = dict.fromkeys(LEFT_OUT, 0)
        self.left_out_files = []

    def folder(self, relative):
        try:
            with os.scandir(os.path.join(self.archive, relative)) as entries:
                entries = sorted(entries, key=lambda entry: entry.name)
        except OSError as error:
            self.refuse(relative + "/" if relative else "./",
                        "this folder cannot be read (%s); its libraries are not listed"
                        % error.strerror)
            return
        for entry in entries:
            self.entry(os.path.join(relative, entry.name), entry)

    def entry(self, relative, entry):
        try:
            if entry.is_dir(follow_symlinks=False):
                if os.path.samestat(entry.stat(follow_symlinks=False), self.out_status):
                    self.leave_out(relative + "/", "the output folder", "OUT itself")
                else:
                    self.folder(relative)
                return
            is_link = entry.is_symlink()
            if is_link and self.points_to_folder(entry):
                self.leave_out(relative, "links to folders",
                               "a link to a folder, which the walk does not follow")
            elif not entry.name.endswith(self.suffix):
                self.left_out["files without the suffix"] += 1
            elif entry.name == self.suffix:
                self.leave_out(relative, "files named only the suffix",
                               "its name is only the suffix")
            else:
                status = entry.stat(follow_symlinks=True)
                if stat.S_ISREG(status.st_mode):
                    self.libraries.append((relative, status))
                else:
                    self.leave_out(relative, "not files or folders",
                                   "%s, not a regular file" % kind_of_file(status.st_mode))
        except OSError as error:
            self.refuse(relative, "cannot be read: " + unreadable_reason(error))

    def leave_out(self, path, rule, why):
        self.left_out[rule] += 1
        self.left_out_files.append({"path": path, "why": why})

    @staticmethod
    def points_to_folder(entry):
        try:
            return entry.is_dir(follow_symlinks=True)
        except OSError:
            return False

    def refuse(self, path, reason, is_library=False):
        self.refused.append({"key": layout.key(path), "path": path, "reason": reason,
                             "is_library": is_library})


def kind_of_file(mode):
    for test, kind in ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device")):
        if test(mode):
            return kind
    return "not a file or a folder"


def unreadable_reason(error):
    if error.errno == errno.ENOENT:
        return "a link to nothing (%s)" % error.strerror
    if error.errno == errno.ELOOP:
        return "a loop of links (%s)" % error.strerror
    return error.strerror


def folding(out):
    """How OUT's file system compares names: whether it folds case and whether it
    takes the Unicode forms of one name (composed or not) as one, found by making a
    file under one spelling and looking for it under the other."""
    probe = os.path.join(layout.STATE, ".probe-%d-" % os.getpid())
    layout.make_folders(layout.STATE)
    found = []
    for made, other in (("a", "A"), ("\u00e9", "e\u0301")):
        try:
            with open(probe + made, "w"):
                pass
            found.append(os.path.lexists(probe + other))
        except OSError:
            found.append(False)
        finally:
            layout.remove_file(probe + made)
    return tuple(found)


class Outputs:
    """The outputs of every library under OUT (database, proof, log) and the folders
    they make, as OUT's file system tells names apart, so that a library whose outputs
    would be another library's file, or a folder of another library's outputs, is
    found before any job runs."""

    def __init__(self, out, suffix, folds):
        self.out = out
        self.suffix = suffix
        self.folds_case, self.folds_forms = folds
        self.files = {}  # name as the file system sees it: [(library, kind, path)]
        self.folders = {}  # folder as the file system sees it: the first library it is made for
        self.name_max = os.pathconf(out, "PC_NAME_MAX")
        self.path_max = os.pathconf(out, "PC_PATH_MAX")

    def same(self, path):
        if self.folds_forms:
            path = unicodedata.normalize("NFC", path)
        if self.folds_case:
            path = path.casefold()
        return path

    def outputs(self, library):
        files = layout.LibraryFiles(library, self.suffix, layout.key(library))
        return files, (("database", files.db), ("proof", files.proof), ("log", files.log))

    def add(self, library):
        _, outputs = self.outputs(library)
        for kind, path in outputs:
            self.files.setdefault(self.same(path), []).append((library, kind, path))
            folder = os.path.dirname(path)
            while folder:
                self.folders.setdefault(self.same(folder), library)
                folder = os.path.dirname(folder)

    def problem(self, library):
        files, outputs = self.outputs(library)
        top = self.same(library.split(os.sep, 1)[0])
        if top == self.same(".snakemake"):
            return ("its outputs would fall inside OUT/.snakemake, Snakemake's own folder; "
                    "convert ARCHIVE/.snakemake as an archive of its own")
        if top in {self.same(name) for name in layout.SUMMARY_FILES} and os.sep in library:
            return ("its outputs would fall inside OUT/%s, the name of the run's summary"
                    % layout.escape(library.split(os.sep, 1)[0]))
        name_max = self.name_max
        if len(os.fsencode(os.path.basename(files.proof))) > name_max:
            return ("its proof's name %s would be longer than the %d bytes a file name may have"
                    % (layout.escape(os.path.basename(files.proof)), name_max))
        journal = os.fsencode(os.path.basename(files.db)) + SQLITE_JOURNAL_ENDING
        if len(journal) > name_max:
            return ("its database's name leaves no room for SQLite's journal beside it: %s "
                    "would be %d bytes, longer than the %d bytes a file name may have"
                    % (layout.escape(os.fsdecode(journal)), len(journal), name_max))
        longest = max((files.db, files.proof, files.log), key=lambda path: len(os.fsencode(path)))
        path_max = self.path_max
        if len(os.fsencode(os.path.join(self.out, longest))) >= path_max:
            return "its output path would be longer than the %d bytes a path may have" % path_max
        for where, length in (("OUT/" + files.db, len(os.fsencode(os.path.join(self.out, files.db)))),
                              ("its staging folder", self.staging_length(files.db))):
            if length > SQLITE_PATH_MAX:
                return ("its database's full path in %s would be %d bytes, longer than the %d "
                        "bytes that SQLite can open" % (layout.escape(where), length,
                                                        SQLITE_PATH_MAX))
        for kind, path in outputs:
            others = [other for other in self.files[self.same(path)] if other[0] != library]
            if others:
                other, other_kind, other_path = others[0]
                return ("its %s OUT/%s would be the same file as the %s OUT/%s of %s, since "
                        "OUT's file system does not tell their names apart"
                        % (kind, layout.escape(path), other_kind, layout.escape(other_path),
                           layout.escape(other)))
            maker = self.folders.get(self.same(path))
            if maker is not None:
                return ("its %s OUT/%s would be a folder of the outputs of %s"
                        % (kind, layout.escape(path), layout.escape(maker)))
        return None

    def staging_length(self, db):
        return len(os.fsencode(os.path.join(self.out, layout.STAGING))) + 1 + \
            ATTEMPT_FOLDER_LENGTH + 1 + len(os.fsencode(os.path.basename(db)))


def judge_all(archive, suffix, libraries, verify, announce):
    """Sets each library's due; hashes (on every core) what its fingerprint cannot
    settle. Returns how many libraries with a proof were hashed and how many of those
    no longer matched."""
    vouching = {}

    def vouches(path, status):
        if verify:
            return False
        if status.st_dev not in vouching:
            vouching[status.st_dev] = layout.vouches_by_metadata(path)
            if not vouching[status.st_dev]:
                kind = layout.file_system_type(path)
                announce("archive: %s is on a file system (%s) that cannot vouch for a file by "
                         "its size, inode and times; every proved file on it is compared by "
                         "content with its proof's sha256" % (
                             layout.escape(os.path.dirname(os.path.abspath(path))),
                             FILE_SYSTEM_NAMES.get(kind, "type 0x%x" % kind if kind else "unknown")))
        return vouching[status.st_dev]

    to_hash = []
    for entry in libraries:
        files = layout.LibraryFiles(entry["library"], suffix, entry["key"])
        trailer = layout.read_proof_trailer(files.proof)
        if trailer is None:
            continue
        try:
            sides = [(os.path.join(archive, entry["library"]), "library"), (files.db, "database")]
            statuses = [os.stat(path) for path, _ in sides]
        except OSError:
            continue
        fingerprints = [layout.fingerprint(status) for status in statuses]
        trusted = all(fingerprints[i] == trailer[side] and vouches(path, statuses[i])
                      for i, (path, side) in enumerate(sides))
        if trusted:
            entry["due"] = False
        elif all(statuses[i].st_size == trailer[side].get("size")
                 for i, (_, side) in enumerate(sides)):
            to_hash.append((entry, files, trailer, sides, fingerprints))

    def same_bytes(job):
        entry, files, trailer, sides, fingerprints = job
        try:
            if any(layout.sha256(path) != trailer[side + "_sha256"] for path, side in sides):
                return False
            if fingerprints != [trailer["library"], trailer["database"]]:
                layout.refresh_fingerprints(files.proof, *fingerprints)
            return True
        except OSError:
            return False

    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
        results = list(pool.map(same_bytes, to_hash))
    for (entry, *_), same in zip(to_hash, results):
        entry["due"] = not same
    return {"hashed": len(to_hash), "mismatched": results.count(False)}


def sync_ancestors(out):
    """OUT may be new (made by mkdir -p): its entry and those of any new folder above
    it are made durable, so that a power cut cannot take the whole output folder."""
    folder = out
    while True:
        parent = os.path.dirname(folder)
        try:
            layout.sync_folder(parent)
        except OSError:
            pass  # a folder that only lets us pass through
        if parent == folder:
            return
        folder = parent


def console_line(found):
    left_out = sum(found["left_out"].values())
    due = sum(entry["due"] for entry in found["libraries"])
    line = "%d libraries, %d to convert and prove, %d left out by rule, %d that cannot be read or converted" % (
        len(found["libraries"]), due, left_out, len(found["refused"]))
    if found["verified"]:
        line += "; %(hashed)d proofs verified in full, %(mismatched)d no longer match" % found["verified"]
    return "archive: " + line


def announce(line):
    print(line, file=sys.stderr)
