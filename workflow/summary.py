"""summary.tsv and summary.html of an archive conversion, written from the files of
every library in the current folder (the output folder): a library is proved when
its .db and its .proof are both there, which only a proved conversion leaves."""
import html
import os

COLUMNS = ("library", "result", "records", "spectra", "peaks", "input_bytes",
           "output_bytes", "seconds", "message")


def write(archive, suffix, libraries):
    rows = [library_row(archive, suffix, library) for library in libraries]
    replace_file("summary.tsv", tsv(rows))
    replace_file("summary.html", page(archive, rows))


def library_row(archive, suffix, library):
    record = read_record(os.path.join("logs", library + ".result"))
    proved = os.path.isfile(library + ".db") and os.path.isfile(library + ".proof")
    row = dict.fromkeys(COLUMNS, "")
    row["library"] = library + suffix
    row["result"] = "proved" if proved else "failed"
    row["input_bytes"] = str(file_size(os.path.join(archive, library + suffix)))
    row["seconds"] = record.get("seconds", "")
    if proved:
        row.update(proof_counts(library + ".proof"))
        row["output_bytes"] = str(file_size(library + ".db"))
    elif record.get("result") == "failed":
        row["message"] = record.get("message", "")
    else:
        row["message"] = (slurm_ending(library)
                          or "not converted yet (stopped, or its database was removed)")
        row["seconds"] = ""
    return row


def slurm_ending(library):
    """What SLURM said of a job that it ended before the job could say anything
    (the cluster profile's status command keeps it beside the library's logs)."""
    ending = read_record(os.path.join("logs", library + ".slurm"))
    if "state" not in ending:
        return ""
    return "SLURM ended job %s: %s (its log: logs/%s.slurm.log)" % (
        ending.get("job", "?"), ending["state"], library)


def read_record(path):
    try:
        with open(path) as file:
            return dict(line.rstrip("\n").split("\t", 1) for line in file if "\t" in line)
    except OSError:
        return {}


def proof_counts(path):
    """records, spectra and peaks from the check's lines "spectra N", "peaks N" and
    "source PATH: N records, ..."."""
    counts = {}
    with open(path) as file:
        for line in file:
            key, _, value = line.partition(" ")
            value = value.strip()
            if key in ("spectra", "peaks"):
                counts[key] = value
            elif key == "source":
                counts["records"] = value.rsplit(": ", 1)[-1].split(" ", 1)[0]
    return counts


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return ""


def tsv(rows):
    lines = ["\t".join(COLUMNS)]
    lines += ["\t".join(" ".join(str(row[column]).split()) for column in COLUMNS)
              for row in rows]
    return "\n".join(lines) + "\n"


def page(archive, rows):
    failed = [row for row in rows if row["result"] == "failed"]
    proved = len(rows) - len(failed)
    total = lambda column: sum(int(row[column]) for row in rows if row[column] != "")
    counts = [("libraries", len(rows)), ("proved", proved), ("failed", len(failed)),
              ("spectra proved", total("spectra")), ("input bytes", total("input_bytes")),
              ("output bytes", total("output_bytes"))]
    parts = [
        "<!DOCTYPE html>",
        '<html><head><meta charset="utf-8"><title>Archive conversion: %s</title>'
        % html.escape(archive),
        "<style>body{font-family:sans-serif}table{border-collapse:collapse}"
        "td,th{border:1px solid #ccc;padding:2px 6px;text-align:left}"
        ".failed{color:#a00}</style></head><body>",
        "<h1>Archive conversion: %s</h1>" % html.escape(archive),
        "<h2>Counts</h2>",
        table(None, counts),
        "<h2>Failed libraries</h2>",
    ]
    if failed:
        parts.append("<ul>" + "".join(
            '<li class="failed"><b>%s</b>: %s</li>'
            % (html.escape(row["library"]), html.escape(row["message"])) for row in failed)
            + "</ul>")
    else:
        parts.append("<p>None: every library is proved.</p>")
    parts += ["<h2>All libraries</h2>",
              table(COLUMNS, [[row[column] for column in COLUMNS] for row in rows]),
              "</body></html>"]
    return "\n".join(parts) + "\n"


def table(columns, rows):
    """An HTML table, with a header row when columns are given."""
    lines = ["<table>"]
    if columns:
        lines.append("<tr>" + "".join("<th>%s</th>" % html.escape(c) for c in columns) + "</tr>")
    for row in rows:
        lines.append("<tr>" + "".join("<td>%s</td>" % html.escape(str(v)) for v in row) + "</tr>")
    lines.append("</table>")
    return "\n".join(lines)


def replace_file(path, text):
    with open(path + ".part", "w") as file:
        file.write(text)
    os.replace(path + ".part", path)
