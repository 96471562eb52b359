"""The one walk of an archive per run. scripts/convert-archive runs it before
Snakemake; it writes OUT/.snakemake/vorrel/walk.json, which the workflow, its jobs
(on any node) and the summary read, so the archive is listed once per run.

    archive_walk.py ARCHIVE OUT SUFFIX [VERIFY]

ARCHIVE and OUT are absolute. VERIFY "full" hashes every library and database that
has a proof and compares them with it. Status 0 with the list written; 1 with one
line on standard error when the run cannot be sorted out.

The list holds every library (a regular file, or a link to one, whose name ends in
SUFFIX) with its key, size and whether it is due: it is due unless its database and
proof are there and the proof names the library file as it is now. Everything else
the walk meets is either left out by rule and counted (files without the suffix,
links to folders, other kinds of file, OUT itself) or refused, with a reason: a
folder or entry that cannot be read, a library whose output name would be too long
or would fall inside Snakemake's own folder. A refused entry fails the run.
"""
import concurrent.futures
import errno
import hashlib
import os
import stat
import sys

import archive_layout as layout

LEFT_OUT = ("files without the suffix", "files named only the suffix", "links to folders",
            "not files or folders", "the output folder")


class Refusal(Exception):
    pass


def walk(archive, out, suffix, verify=False):
    if not suffix:
        raise Refusal("the suffix is empty")
    out_status = os.stat(out)
    archive_status = os.stat(archive)
    if (os.path.samestat(out_status, archive_status)
            or is_inside(os.path.realpath(archive), os.path.realpath(out))):
        raise Refusal("%s: OUT is ARCHIVE or holds it, so outputs would mix with libraries; "
                      "give an OUT outside ARCHIVE or inside it" % layout.escape(out))
    found = Found(archive, suffix, out_status)
    found.folder("")
    limits = (os.pathconf(out, "PC_NAME_MAX"), os.pathconf(out, "PC_PATH_MAX"))
    libraries = []
    for library, status in sorted(found.libraries):
        files = layout.LibraryFiles(library, suffix, layout.key(library))
        reason = output_problem(library, files, out, limits)
        if reason:
            found.refuse(library, reason, is_library=True)
            continue
        entry = {"key": layout.key(library), "library": library, "size": status.st_size,
                 "due": layout.proof_status(files, os.path.join(archive, library)) != "proved"}
        libraries.append(entry)
    verified = verify_in_full(archive, suffix, libraries) if verify else None
    for entry in libraries:
        if entry["due"]:
            layout.remove_file(os.path.join(layout.PROVED, entry["key"]))
            layout.remove_file(os.path.join(layout.PROVED, entry["key"] + layout.ALONE))
    return {"archive": archive, "suffix": suffix, "libraries": libraries,
            "refused": sorted(found.refused, key=lambda entry: entry["path"]),
            "left_out": found.left_out, "verified": verified}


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
                    self.left_out["the output folder"] += 1
                else:
                    self.folder(relative)
                return
            is_link = entry.is_symlink()
            if is_link and self.points_to_folder(entry):
                self.left_out["links to folders"] += 1
            elif not entry.name.endswith(self.suffix):
                self.left_out["files without the suffix"] += 1
            elif entry.name == self.suffix:
                self.left_out["files named only the suffix"] += 1
            else:
                status = entry.stat(follow_symlinks=True)
                if stat.S_ISREG(status.st_mode):
                    self.libraries.append((relative, status))
                else:
                    self.left_out["not files or folders"] += 1
        except OSError as error:
            self.refuse(relative, "cannot be read: " + unreadable_reason(error))

    @staticmethod
    def points_to_folder(entry):
        try:
            return entry.is_dir(follow_symlinks=True)
        except OSError:
            return False

    def refuse(self, path, reason, is_library=False):
        self.refused.append({"key": layout.key(path), "path": path, "reason": reason,
                             "is_library": is_library})


def unreadable_reason(error):
    if error.errno == errno.ENOENT:
        return "a link to nothing (%s)" % error.strerror
    if error.errno == errno.ELOOP:
        return "a loop of links (%s)" % error.strerror
    return error.strerror


def output_problem(library, files, out, limits):
    name_max, path_max = limits
    if library.split(os.sep, 1)[0] == ".snakemake":
        return ("its outputs would fall inside OUT/.snakemake, Snakemake's own folder; "
                "convert ARCHIVE/.snakemake as an archive of its own")
    longest = max((files.db, files.proof, files.log), key=lambda path: len(os.fsencode(path)))
    if len(os.fsencode(os.path.basename(files.proof))) > name_max:
        return ("its proof's name %s would be longer than the %d bytes a file name may have"
                % (layout.escape(os.path.basename(files.proof)), name_max))
    if len(os.fsencode(os.path.join(out, longest))) >= path_max:
        return "its output path would be longer than the %d bytes a path may have" % path_max
    return None


def verify_in_full(archive, suffix, libraries):
    """Hashes each library with a proof, and its database, on every core, and marks
    those that no longer match their proof due. Returns how many were hashed and
    how many failed."""
    proved = [entry for entry in libraries if not entry["due"]]

    def matches(entry):
        files = layout.LibraryFiles(entry["library"], suffix, entry["key"])
        trailer = layout.read_proof_trailer(files.proof)
        return (trailer is not None
                and sha256(os.path.join(archive, entry["library"])) == trailer["library_sha256"]
                and sha256(files.db) == trailer["database_sha256"])

    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
        results = list(pool.map(matches, proved))
    for entry, match in zip(proved, results):
        entry["due"] = not match
    return {"hashed": len(proved), "mismatched": results.count(False)}


def sha256(path):
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as file:
            for block in iter(lambda: file.read(1 << 20), b""):
                digest.update(block)
    except OSError:
        return None
    return digest.hexdigest()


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


def main(archive, out, suffix, verify=""):
    if verify not in ("", "full"):
        raise Refusal("verify=%s: the only value is full" % layout.escape(verify))
    os.chdir(out)
    sync_ancestors(out)
    found = walk(archive, out, suffix, verify == "full")
    layout.write_json(layout.WALK_LIST, found)
    left_out = sum(found["left_out"].values())
    due = sum(entry["due"] for entry in found["libraries"])
    line = "%d libraries, %d to convert and prove, %d left out by rule, %d that cannot be read or converted" % (
        len(found["libraries"]), due, left_out, len(found["refused"]))
    if found["verified"]:
        line += "; %(hashed)d proofs verified in full, %(mismatched)d no longer match" % found["verified"]
    print("archive: " + line, file=sys.stderr)


if __name__ == "__main__":
    try:
        main(*sys.argv[1:])
    except Refusal as refusal:
        print("scripts/convert-archive: %s" % refusal, file=sys.stderr)
        sys.exit(1)
