"""vorrel.exe and vorrel-check.exe of the Windows build (scripts/build-windows --tests),
run under Wine against the Linux programs of the build under test:

    windows_test.py --bin DIR --make-library PATH --windows-build DIR [unittest arguments]
    windows_test.py --list      # every test case, one a line

Each case runs in the Wine prefix named by WINEPREFIX (scripts/test makes one for
all), or else in one of its own under a temporary folder, whose wineserver it stops
on the way out. Without Wine or without a Windows build, every case is skipped and
says why.
"""
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import unittest

import script_cases

BIN = None
MAKE_LIBRARY = None
WINDOWS_BUILD = None
# Fixed creation time and zone, so that two conversions of a library are the same file.
SAME_FILE = {"SOURCE_DATE_EPOCH": "1", "TZ": "UTC"}
# Libraries of several shapes: make-library options.
SHAPES = {
    "empty": ["--count", "0"],
    "one": ["--count", "1", "--set", "1.modCodes=atcdmops"],
    "ties and hostile texts": [
        "--count", "3000", "--seed", "12", "--set", "5.sequence=PEP'TIDE''K",
        "--set", "6.sequence=K'); DROP TABLE RefSpectra; --", "--set", "7.sequence=PE\"P\\K%s%n",
        "--set", "5.modCodes=", "--set", "6.modCodes=", "--set", "7.modCodes=",
        "--set", "8.sequence=KMSTYCPEPK", "--set", "8.modCodes=\xe9\"\r;-5_ a", "--set", "9.peaks=",
        "--set", "10.peaks=500:nan,400:inf,300:-inf,-0:-0,1e-45:3.4e38,100:1",
        "--set", "11.precursorMz=0.125", "--set", "12.precursorMz=2.675",
        "--set", "13.precursorMz=3.4e38", "--set", "14.copies=2147483647",
    ] + [arg for i in range(20, 3000, 7) for arg in ("--set", f"{i}.sortKey=-1")],
    "large peak lists": ["--count", "300", "--seed", "5", "--peaks", "2000"],
}
NON_ASCII = "biblioth\u00e8que \u03a9\u03bc\u03ad\u03b3\u03b1 \u5e93"

_prefix = None


def setUpModule():
    global _prefix
    if shutil.which("wine") is None:
        return
    if os.environ.get("WINEPREFIX"):
        return
    _prefix = tempfile.mkdtemp(prefix="vorrel-wine-")
    os.environ["WINEPREFIX"] = _prefix
    # One server and one start of Wine's own services for every program of the case:
    # a program started while the last one's server is going away can fail unseen,
    # and services started by a program would hold its output pipes open. The server
    # stays a minute past its last program, not for ever, should the case be killed.
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineboot", "--init"], **quiet)
    subprocess.run(["wineserver", "-w"], **quiet)
    subprocess.run(["wineserver", "-p60"], check=True, **quiet)
    subprocess.run(["wine", "cmd", "/c", "exit"], env=dict(os.environ, WINEDEBUG="-all"), **quiet)


def tearDownModule():
    if _prefix is None:
        return
    subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=_prefix),
                   capture_output=True)
    shutil.rmtree(_prefix, ignore_errors=True)


def windows_program(name):
    return os.path.join(WINDOWS_BUILD, "src", name + ".exe")


def text_of(output):
    """A program's output as text, with Windows' line ends as Linux's."""
    return output.decode("utf-8", "replace").replace("\r\n", "\n")


class WindowsBuildTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("wine") is None:
            self.skipTest("Wine is not installed (packages wine, wine64)")
        if not WINDOWS_BUILD or not os.path.exists(windows_program("vorrel")):
            self.skipTest("no Windows build: run scripts/build-windows --tests BUILD and "
                          "configure this build with -DVORREL_WINDOWS_BUILD=BUILD")
        self.scratch = tempfile.TemporaryDirectory(prefix="vorrel-windows-")
        self.dir = self.scratch.name
        os.makedirs(self.path("linux"))
        os.makedirs(self.path("windows"))

    def tearDown(self):
        self.scratch.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def make_library(self, name, options):
        subprocess.run([MAKE_LIBRARY] + options + [self.path(name)], check=True,
                       capture_output=True)

    def run_program(self, command, cwd, env=None, **options):
        environment = dict(os.environ, WINEDEBUG="-all", **(env or {}))
        return subprocess.run(command, cwd=cwd, env=environment, capture_output=True,
                              stdin=subprocess.DEVNULL, **options)

    def both(self, args, env=None):
        """Runs the Linux vorrel in linux/ and vorrel.exe in windows/ with `args`."""
        linux = self.run_program([os.path.join(BIN, "vorrel")] + args, self.path("linux"), env)
        windows = self.run_program(["wine", windows_program("vorrel")] + args,
                                   self.path("windows"), env)
        return linux, windows

    def assertSameRun(self, linux, windows):
        self.assertEqual((windows.returncode, text_of(windows.stdout), text_of(windows.stderr)),
                         (linux.returncode, text_of(linux.stdout), text_of(linux.stderr)))

    def assertSameBytes(self, name):
        with open(self.path("linux", name), "rb") as a, open(self.path("windows", name), "rb") as b:
            self.assertTrue(a.read() == b.read(), f"{name}: vorrel.exe wrote other bytes")

    def assertProvedOnWindows(self, library, database, cwd):
        check = self.run_program(["wine", windows_program("vorrel-check"), "--source", library,
                                  database], cwd)
        self.assertEqual(check.returncode, 0, text_of(check.stdout) + text_of(check.stderr))
        self.assertIn("all found", text_of(check.stdout))

    def assertNothingLooksWhole(self, database):
        """No file, or one that the Linux vorrel-check does not take as a library."""
        if os.path.exists(database):
            check = self.run_program([os.path.join(BIN, "vorrel-check"), database], self.dir)
            self.assertNotEqual(check.returncode, 0, text_of(check.stdout))

    def test_the_programs_need_no_library_that_windows_lacks(self):
        objdump = shutil.which("x86_64-w64-mingw32-objdump")
        if objdump is None:
            self.skipTest("x86_64-w64-mingw32-objdump is not installed (package "
                          "binutils-mingw-w64-x86-64)")
        for program in ("vorrel", "vorrel-check"):
            dump = subprocess.run([objdump, "-p", windows_program(program)], check=True,
                                  capture_output=True, text=True).stdout
            libraries = {line.split(":", 1)[1].strip().lower() for line in dump.splitlines()
                         if line.strip().startswith("DLL Name:")}
            self.assertLessEqual(libraries, {"kernel32.dll", "msvcrt.dll", "shell32.dll"},
                                 program)

    def test_every_shape_gives_the_linux_bytes_on_one_and_several_threads(self):
        for shape, options in SHAPES.items():
            library = shape.replace(" ", "-") + ".old"
            self.make_library(library, options)
            for threads in ("1", "4"):
                with self.subTest(shape=shape, threads=threads):
                    name = f"{shape.replace(' ', '-')}-{threads}.db"
                    linux, windows = self.both(["../" + library, name],
                                               dict(SAME_FILE, VORREL_THREADS=threads))
                    self.assertEqual(linux.returncode, 0, text_of(linux.stderr))
                    self.assertSameRun(linux, windows)
                    self.assertSameBytes(name)
                    self.assertProvedOnWindows("../" + library, name, self.path("windows"))

    def test_failures_give_the_linux_messages_statuses_and_no_library(self):
        self.make_library("cut.old", ["--count", "50", "--cut", "1500"])
        self.make_library("sound.old", ["--count", "5"])
        os.makedirs(self.path("folder.old"))
        cases = {
            "usage": [],
            "three arguments": ["../sound.old", "a.db", "b.db"],
            "a cut library": ["../cut.old", "cut.db"],
            "a missing file": ["../missing.old", "missing.db"],
            "a folder as the library": ["../folder.old", "folder.db"],
            "a missing output folder": ["../sound.old", "no/such/folder/out.db"],
            "a folder as the output": ["../sound.old", ".."],
        }
        for case, args in cases.items():
            with self.subTest(case=case):
                linux, windows = self.both(args, SAME_FILE)
                self.assertEqual(linux.returncode, 1, case)
                self.assertSameRun(linux, windows)
                if len(args) == 2:
                    self.assertNothingLooksWhole(self.path("windows", args[1]))
        bad_setting = self.both(["../sound.old", "threads.db"], {"VORREL_THREADS": "0"})
        self.assertSameRun(*bad_setting)

    def test_vorrel_check_gives_the_linux_output_and_statuses(self):
        self.make_library("sound.old", ["--count", "20"])
        self.make_library("other.old", ["--count", "20", "--seed", "2"])
        subprocess.run([os.path.join(BIN, "vorrel"), "sound.old", "sound.db"], cwd=self.dir,
                       env=dict(os.environ, **SAME_FILE), check=True, capture_output=True)
        with open(self.path("notes.txt"), "w") as notes:
            notes.write("not a database\n" * 100)
        cases = {
            "usage": [],
            "an unknown option": ["--bogus"],
            "the version": ["--version"],
            "the help": ["--help"],
            "a sound library": ["sound.db"],
            "its proof": ["--source", "sound.old", "sound.db"],
            "another library's records": ["--source", "other.old", "sound.db"],
            "a missing database": ["missing.db"],
            "a folder": ["linux"],
            "no database": ["notes.txt"],
            "a missing library": ["--source", "missing.old", "sound.db"],
        }
        for case, args in cases.items():
            with self.subTest(case=case):
                self.assertSameRun(*[self.run_program(command + args, self.dir) for command in
                                     ([os.path.join(BIN, "vorrel-check")],
                                      ["wine", windows_program("vorrel-check")])])

    def test_a_name_outside_ascii_is_opened_and_held_as_utf8(self):
        library = NON_ASCII + ".old"
        self.make_library(library, ["--count", "40"])
        name = NON_ASCII + " r\u00e9sultat.db"
        linux, windows = self.both(["../" + library, name], SAME_FILE)
        self.assertEqual(linux.returncode, 0, text_of(linux.stderr))
        self.assertSameRun(linux, windows)
        self.assertSameBytes(name)
        lsid = sqlite3.connect(self.path("windows", name)).execute(
            "SELECT libLSID FROM LibInfo").fetchone()[0]
        self.assertTrue(lsid.endswith(":" + name), lsid)
        self.assertProvedOnWindows("../" + library, name, self.path("windows"))

    def test_paths_past_260_characters(self):
        deep = "/".join(["a-folder-of-a-deeply-nested-archive"] * 9)
        self.assertGreater(len(deep), 300)
        for side in ("linux", "windows"):
            os.makedirs(self.path(side, deep))
        self.make_library(os.path.join("linux", deep, "lib.old"), ["--count", "30"])
        shutil.copy(self.path("linux", deep, "lib.old"), self.path("windows", deep, "lib.old"))
        relative = [deep + "/lib.old", deep + "/out.db"]
        linux, windows = self.both(relative, SAME_FILE)
        self.assertEqual(linux.returncode, 0, text_of(linux.stderr))
        self.assertSameRun(linux, windows)
        self.assertSameBytes(os.path.join(deep, "out.db"))
        # The same by absolute Windows names, with backslashes.
        absolute = "Z:" + self.path("windows", deep).replace("/", "\\")
        windows = self.run_program(["wine", windows_program("vorrel"), absolute + "\\lib.old",
                                    absolute + "\\abs.db"], self.dir, SAME_FILE)
        self.assertEqual(windows.returncode, 0, text_of(windows.stderr))
        self.assertProvedOnWindows(absolute + "\\lib.old", absolute + "\\abs.db", self.dir)

    def test_a_library_held_open_without_sharing_is_refused_in_one_line(self):
        self.make_library("held.old", ["--count", "10"])
        holder = subprocess.Popen(["wine", os.path.join(WINDOWS_BUILD, "tests", "hold-file.exe"),
                                   "held.old"], cwd=self.dir, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, env=dict(os.environ, WINEDEBUG="-all"))
        try:
            self.assertEqual(holder.stdout.readline().strip(), b"held")
            result = self.run_program(["wine", windows_program("vorrel"), "held.old", "held.db"],
                                      self.dir, SAME_FILE)
        finally:
            holder.communicate()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(text_of(result.stdout), "Could not open library file held.old\n")
        self.assertEqual(text_of(result.stderr), "vorrel: held.old: another program holds the "
                                                 "file open without sharing it\n")
        self.assertFalse(os.path.exists(self.path("held.db")))

    def test_a_library_changed_between_the_reads_commits_nothing(self):
        self.make_library("changing.old", ["--count", "60000", "--seed", "9"])
        size = os.path.getsize(self.path("changing.old"))
        run = subprocess.Popen(["wine", windows_program("vorrel"), "changing.old", "changing.db"],
                               cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE,
                               env=dict(os.environ, WINEDEBUG="-all", VORREL_THREADS="2"))
        # The first progress count comes once every record has been read once; the
        # records are read again as they are written, in their sort order, so most of
        # the second half of the file is still to be read again.
        out = run.stdout.read(len("Reading in library from file\r\n") + 1)
        self.assertTrue(out.startswith(b"Reading in library from file"), out)
        with open(self.path("changing.old"), "r+b") as library:
            library.seek(size // 2)
            changed = bytes(b ^ 0x5a for b in library.read())
            library.seek(size // 2)
            library.write(changed)
        rest, err = run.communicate()
        out += rest
        self.assertEqual(run.returncode, 1, text_of(out))
        self.assertRegex(text_of(err), r"^vorrel: changing\.old: record \d+ (has other bytes|is cut "
                                       r"short|could not be read again).* since it was first "
                                       r"read; the file changed in between\n")
        self.assertEqual(text_of(err).count("\n"), 1, text_of(err))
        self.assertNothingLooksWhole(self.path("changing.db"))

    def test_ctrl_c_ends_with_a_failure_and_no_library_that_looks_whole(self):
        self.make_library("stopped.old", ["--count", "60000", "--seed", "10"])
        run = subprocess.Popen(["wine", windows_program("vorrel"), "stopped.old", "stopped.db"],
                               cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=dict(os.environ, WINEDEBUG="-all"))
        # Wine turns SIGINT into the console's Ctrl-C, once the writing is under way.
        out = run.stdout.read(len("Reading in library from file\r\n") + 1)
        run.send_signal(signal.SIGINT)
        rest, err = run.communicate()
        self.assertNotEqual(run.returncode, 0, text_of(out + rest) + text_of(err))
        self.assertNothingLooksWhole(self.path("stopped.db"))


def main():
    if "--windows-build" in sys.argv:
        at = sys.argv.index("--windows-build")
        global WINDOWS_BUILD
        WINDOWS_BUILD = os.path.abspath(sys.argv[at + 1])
        del sys.argv[at:at + 2]
    script_cases.main(sys.modules[__name__])


if __name__ == "__main__":
    main()
