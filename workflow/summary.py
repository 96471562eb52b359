"""summary.tsv and summary.html of an archive conversion, written in OUT from the
run's walk and the files of every library: a library is proved when its database
and proof are there and the proof names the library file as it is now. The figures
are those the job took from the check's output when it proved the library.

A failed library's message is, first, the job's own (from this run's record), then
the reason that another tool (the batch system's side) left in
OUT/.snakemake/vorrel/reasons/KEY when it ended the job. Files that the walk left out
for another reason than their name's suffix have rows of their own ("left out").

The summary is always this run's: the run's start removes the last one, and one that
cannot be written (a full disk, a folder in the way) is absent, with one line that
says why. OUT/.snakemake/vorrel/outcome.json tells archive_run.py how many rows
failed, or that the summary is missing.
"""
import html
import os
import sys

import archive_layout as layout

COLUMNS = ("library", "result", "records", "spectra", "peaks", "input_bytes",
           "output_bytes", "seconds", "message")
NOT_CONVERTED = "not converted yet (stopped, or its database was removed)"
UNSAID = ("its job ended before it could say how (stopped, or its record could not be "
          "written: see its log)")
LEFT_OUT = "left out"


def start(walk):
    """At the start of a run (not of a dry run): the last run's summary goes, and the
    outcome says that this run has started."""
    try:
        for name in layout.SUMMARY_FILES:
            if not os.path.isdir(name):
                layout.remove_file(name)
        layout.write_json(layout.OUTCOME, {"run": walk["run"]})
    except OSError as error:
        print("summary: %s" % layout.escape(failure_text(error)), file=sys.stderr)


def write(walk):
    """Writes the summary at the end of a run, or says why it cannot be."""
    out = os.getcwd()
    try:
        rows = [library_row(walk, entry) for entry in walk["libraries"]]
        rows += [refused_row(walk, entry) for entry in walk["refused"]]
        rows += [left_out_row(entry) for entry in walk.get("left_out_files", ())]
        rows.sort(key=lambda row: row["library"])
        layout.write_durably("summary.tsv", tsv(rows).encode("utf-8"))
        layout.write_durably("summary.html", page(walk, rows).encode("utf-8"))
        failed = sum(row["result"] == "failed" for row in rows)
        layout.write_json(layout.OUTCOME, {"run": walk["run"], "failed": failed})
    except OSError as error:
        for name in layout.SUMMARY_FILES:
            if not os.path.isdir(name):
                layout.remove_file(name)
        print("summary: not written, %s; the run's status is 1"
              % layout.escape(failure_text(error)), file=sys.stderr)
        return
    print("summary: %s and %s" % tuple(layout.escape(os.path.join(out, name))
                                       for name in ("summary.html", "summary.tsv")),
          file=sys.stderr)


def failure_text(error):
    if error.strerror and error.filename:
        return "%s: %s" % (error.filename, error.strerror)
    return error.strerror or str(error)


def library_row(walk, entry):
    files = layout.LibraryFiles(entry["library"], walk["suffix"], entry["key"])
    path = os.path.join(walk["archive"], entry["library"])
    status = layout.proof_status(files, path)
    record = layout.read_json(files.record)
    row = dict.fromkeys(COLUMNS, "")
    row.update(library=entry["library"], input_bytes=file_size(path),
               seconds=record.get("seconds", ""), proof=files.proof, log=files.log)
    if status == "proved":
        row["result"] = "proved"
        row["output_bytes"] = file_size(files.db)
        if record.get("result") == "proved":
            row.update((name, record.get(name, "")) for name in ("records", "spectra", "peaks"))
        return row
    row["result"] = "failed"
    reason = read_reason(files.reason)
    if record.get("result") == "failed":
        message = record.get("message", "")
    elif record.get("result") == "proved":
        message = status
    elif record.get("result") == "started" and not reason:
        message = UNSAID
    else:
        message, row["seconds"] = "" if reason else NOT_CONVERTED, ""
    row["message"] = "; ".join(part for part in (message, reason) if part) or UNSAID
    return row


def refused_row(walk, entry):
    row = dict.fromkeys(COLUMNS, "")
    row.update(library=entry["path"], result="failed", message=entry["reason"],
               unreadable=not entry["is_library"])
    return row


def left_out_row(entry):
    row = dict.fromkeys(COLUMNS, "")
    row.update(library=entry["path"], result=LEFT_OUT, message=entry["why"])
    return row


def read_reason(path):
    try:
        with open(path, "rb") as file:
            return " ".join(file.read().decode("utf-8", "surrogateescape").split())
    except OSError:
        return ""


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return ""


def tsv(rows):
    lines = ["\t".join(COLUMNS)]
    lines += ["\t".join(layout.escape(str(row[column])) for column in COLUMNS) for row in rows]
    return "\n".join(lines) + "\n"


def page(walk, rows):
    left_out_rows = [row for row in rows if row["result"] == LEFT_OUT]
    rows = [row for row in rows if row["result"] != LEFT_OUT]
    failed = [row for row in rows if row["result"] == "failed"]
    unreadable = sum(1 for row in rows if row.get("unreadable"))
    total = lambda column: sum(row[column] for row in rows if row[column] != "")
    counts = [("libraries", grouped(len(rows) - unreadable)),
              ("proved", grouped(len(rows) - len(failed))),
              ("failed", grouped(len(failed) - unreadable)),
              ("folders and files that cannot be read", grouped(unreadable)),
              ("spectra proved", grouped(total("spectra"))),
              ("input size", size(total("input_bytes"))),
              ("output size", size(total("output_bytes")))]
    left_out = [("left out: " + name, grouped(count)) for name, count in walk["left_out"].items()]
    if walk.get("verified"):
        left_out.append(("proofs verified in full", grouped(walk["verified"]["hashed"])))
        left_out.append(("of those no longer matching", grouped(walk["verified"]["mismatched"])))
    title = "Archive conversion: " + html.escape(layout.escape(walk["archive"]))
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8"><title>%s</title>' % title,
        "<style>" + STYLE + "</style></head><body>",
        "<h1>%s</h1>" % title,
        '<h2>Counts</h2><table id="counts">',
    ]
    parts += ["<tr><th>%s</th><td>%s</td></tr>" % (html.escape(name), value)
              for name, value in counts + left_out]
    parts += ["</table>", "<h2>Failed</h2>"]
    if failed:
        parts += message_table("failed", ("library", "message"), failed, '<tr class="failed">')
    else:
        parts.append("<p>None: every library is proved.</p>")
    if left_out_rows:
        parts.append("<h2>Left out</h2>")
        parts += message_table("left-out", ("file", "why"), left_out_rows, "<tr>")
    parts += ['<h2>All libraries</h2><table id="libraries">',
              "<tr><th>library</th><th>result</th><th>records</th><th>spectra</th><th>peaks</th>"
              "<th>input</th><th>output</th><th>seconds</th><th>files</th><th>message</th></tr>"]
    parts += [all_row(row) for row in rows]
    parts += ["</table>", "</body></html>"]
    return "\n".join(parts) + "\n"


def message_table(table_id, headings, rows, row_start):
    """A table of files, each with its message."""
    return (['<table id="%s"><tr><th>%s</th><th>%s</th></tr>' % ((table_id,) + headings)] +
            ['%s<td class="path">%s</td><td class="message">%s</td></tr>'
             % (row_start, library_cell(row), html.escape(layout.escape(row["message"])))
             for row in rows] +
            ["</table>"])


STYLE = ("body{font-family:sans-serif;margin:1em 2em}table{border-collapse:collapse}"
         "td,th{border:1px solid #ccc;padding:2px 6px;text-align:left;vertical-align:top}"
         "td.number{text-align:right;white-space:nowrap}"
         "td.path div{white-space:pre;font-family:monospace;max-width:45em;overflow-x:auto}"
         "td.result,td.files{white-space:nowrap}td.message{overflow-wrap:anywhere;min-width:20em}"
         "tr.failed td{background:#fdecec}tr.failed td.result{color:#a00;font-weight:bold}"
         "#counts td{text-align:right}")


def all_row(row):
    links = []
    if row["result"] == "proved":
        links.append('<a href="%s">proof</a>' % layout.url(row["proof"]))
    if "log" in row and os.path.exists(row["log"]):
        links.append('<a href="%s">log</a>' % layout.url(row["log"]))
    cells = ['<td class="path">%s</td>' % library_cell(row),
             '<td class="result">%s</td>' % ("proved" if row["result"] == "proved" else "&#x2717; failed")]
    cells += ['<td class="number">%s</td>' % grouped(row[column])
              for column in ("records", "spectra", "peaks")]
    cells += ['<td class="number">%s</td>' % size(row[column])
              for column in ("input_bytes", "output_bytes")]
    cells += ['<td class="number">%s</td>' % row["seconds"],
              '<td class="files">%s</td>' % " ".join(links),
              '<td class="message">%s</td>' % html.escape(layout.escape(row["message"]))]
    return '<tr class="%s">%s</tr>' % (row["result"], "".join(cells))


def library_cell(row):
    return "<div>%s</div>" % html.escape(layout.escape(row["library"]))


def grouped(value):
    return "" if value == "" else "{:,}".format(value)


def size(value):
    """1,234,567 bytes as "1.2 MB", with the exact figure on hover."""
    if value == "":
        return ""
    shown = "%d B" % value
    for unit, scale in (("kB", 1e3), ("MB", 1e6), ("GB", 1e9), ("TB", 1e12)):
        if value >= scale:
            shown = "%.1f %s" % (value / scale, unit)
    return '<span title="%s bytes">%s</span>' % (grouped(value), shown)
