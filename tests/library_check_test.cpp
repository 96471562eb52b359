#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace vorrel::testing {
namespace {

namespace fs = std::filesystem;
using fixture::FixtureLibrary;
using fixture::FixtureSpectrum;

// Five spectra with ids 1 to 5 in file order:
//   1  fifty evenly spaced peaks of one intensity: both arrays stored compressed
//   2  ACDMK, codes 000o0: Modifications 1 (C[+57.0], position 2), 2 (M[+16.0], position 4);
//      three peaks, m/z compressed (widened floats hold many zero bytes)
//   3  no peaks: two empty blobs
//   4  one peak: both arrays raw; four codes for eight residues, so that its
//      modified sequence is PEPT
//   5  m/z going down and a NaN intensity: two notes, no problem
FixtureLibrary checkedLibrary() {
  FixtureLibrary library;
  library.spectra = {
      record(1, "PEPTIDEK", "00000000", evenPeaks(50)),
      record(2, "ACDMK", "000o0", {{110, 5}, {220, 6}, {330, 7}}),
      record(3, "K", "0", {}),
      record(4, "PEPTIDER", "0000", {{440, 8}}),
      record(5, "LEAK", "0000", {{300, std::numeric_limits<float>::quiet_NaN()}, {200, 9}}),
  };
  return library;
}

// The library above as vorrel converts it, at dir/clean.db.
std::string convertedLibrary(const ScratchDir& dir) {
  fixture::writeLibrary(dir.file("in.old"), checkedLibrary());
  const CommandResult converted = runVorrel({dir.file("in.old"), dir.file("clean.db")});
  if (converted.status != 0) throw std::runtime_error("conversion failed: " + converted.err);
  return dir.file("clean.db");
}

// The problem lines of a summary: kind to the places listed after its count.
std::map<std::string, std::string> problemsOf(const std::string& summary) {
  std::map<std::string, std::string> problems;
  std::istringstream lines(summary);
  bool listing = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  ", 0) != 0) {
      listing = line.rfind("problems ", 0) == 0;
    } else if (listing) {
      std::istringstream fields(line);
      std::string kind, count, places;
      fields >> kind >> count >> std::ws;
      std::getline(fields, places);
      problems[kind] = places;
    }
  }
  return problems;
}

TEST(LibraryCheck, ConvertedLibraryChecksCleanAndStaysUnchanged) {
  ScratchDir dir;
  const std::string db = convertedLibrary(dir);
  const std::string before = readFile(db);
  const std::set<std::string> files = entriesOf(dir.path());

  const CommandResult result = runVorrelCheck({db});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  const std::string summary =
      "spectra        5\n"
      "peaks          56\n"
      "modifications  2\n"
      "compressed     peakMZ 2 of 5 (40.0%), peakIntensity 1 of 5 (20.0%)\n"
      "notes          2\n"
      "  non-finite                    1  RefSpectra id 5 (peakIntensity)\n"
      "  mz-not-ascending              1  RefSpectra id 5\n"
      "problems       0\n";
  EXPECT_EQ(result.out, "library        " + db + "\n" + summary);
  EXPECT_EQ(readFile(db), before);
  EXPECT_EQ(entriesOf(dir.path()), files);  // no journal or other side file
}

struct Damage {
  const char* name;
  const char* sql;
  std::map<std::string, std::string> problems;  // kind: places listed
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> cases = {
      {"peaks row deleted",
       "DELETE FROM RefSpectraPeaks WHERE RefSpectraID = 2",
       {{"missing-peaks", "RefSpectra id 2"}}},
      {"peaks row duplicated",
       "INSERT INTO RefSpectraPeaks SELECT * FROM RefSpectraPeaks WHERE RefSpectraID = 4",
       {{"duplicate-peaks", "RefSpectra id 4"}}},
      {"peaks row of no spectrum",
       "INSERT INTO RefSpectraPeaks VALUES(9, zeroblob(0), zeroblob(0))",
       {{"orphan-peaks", "RefSpectraID 9"}}},
      {"raw array a byte too long",
       "UPDATE RefSpectraPeaks SET peakIntensity = zeroblob(5) WHERE RefSpectraID = 4",
       {{"blob-length", "RefSpectra id 4 (peakIntensity)"}}},
      {"a byte where there are no peaks",
       "UPDATE RefSpectraPeaks SET peakMZ = x'00' WHERE RefSpectraID = 3",
       {{"blob-length", "RefSpectra id 3 (peakMZ)"}}},
      {"NULL for an empty array",
       "UPDATE RefSpectraPeaks SET peakMZ = NULL WHERE RefSpectraID = 3",
       {{"not-a-blob", "RefSpectra id 3 (peakMZ)"}}},
      {"compressed array cut short",
       "UPDATE RefSpectraPeaks SET peakMZ = substr(peakMZ, 1, length(peakMZ) - 1) "
       "WHERE RefSpectraID = 1",
       {{"bad-compressed", "RefSpectra id 1 (peakMZ)"}}},
      {"compressed array with a wrong checksum",
       "UPDATE RefSpectraPeaks SET peakIntensity = CAST(substr(peakIntensity, 1, "
       "length(peakIntensity) - 1) || CASE WHEN substr(peakIntensity, -1) = x'00' THEN x'01' "
       "ELSE x'00' END AS BLOB) WHERE RefSpectraID = 1",
       {{"bad-compressed", "RefSpectra id 1 (peakIntensity)"}}},
      {"compressed array with a byte after its end",
       "UPDATE RefSpectraPeaks SET peakMZ = CAST(peakMZ || x'00' AS BLOB) WHERE RefSpectraID = 1",
       {{"bad-compressed", "RefSpectra id 1 (peakMZ)"}}},
      {"numPeaks other than the arrays hold",
       "UPDATE RefSpectra SET numPeaks = 49 WHERE id = 1",
       {{"bad-compressed", "RefSpectra id 1 (peakMZ), 1 (peakIntensity)"}}},
      {"negative numPeaks",
       "UPDATE RefSpectra SET numPeaks = -1 WHERE id = 4",
       {{"bad-num-peaks", "RefSpectra id 4"}}},
      {"modification of no spectrum",
       "INSERT INTO Modifications(RefSpectraID, position, mass) VALUES(9, 1, 57.0)",
       {{"orphan-modification", "Modifications id 3"}}},
      {"position beyond the sequence",
       "UPDATE Modifications SET position = 6 WHERE id = 2",
       {{"modification-position", "Modifications id 2"}, {"modification-mass", "RefSpectra id 2"}}},
      {"mass other than written",
       "UPDATE Modifications SET mass = 16.1 WHERE id = 2",
       {{"modification-mass", "RefSpectra id 2"}}},
      {"modification row missing",
       "DELETE FROM Modifications WHERE id = 1",
       {{"modification-mass", "RefSpectra id 2"}}},
      {"modified sequence unreadable",
       "UPDATE RefSpectra SET peptideModSeq = 'AC[+57.0' WHERE id = 2",
       {{"bad-mod-seq", "RefSpectra id 2"}}},
      {"first spectrum gone with its rows",
       "DELETE FROM RefSpectra WHERE id = 1; DELETE FROM RefSpectraPeaks WHERE RefSpectraID = 1",
       {{"spectra-count", "numSpecs 5, RefSpectra holds 4"}}},
      {"numSpecs below zero for a library with spectra",
       "UPDATE LibInfo SET numSpecs = -5",
       {{"spectra-count", "numSpecs -5, RefSpectra holds 5"}}},
      {"index missing", "DROP INDEX idxRefIdPeaks", {{"missing-index", "index idxRefIdPeaks"}}},
      {"index over other columns",
       "DROP INDEX idxPeptide; CREATE INDEX idxPeptide ON RefSpectra (peptideSeq)",
       {{"missing-index", "index idxPeptide"}}},
      {"table missing", "DROP TABLE Modifications", {{"missing-table", "table Modifications"}}},
      {"column missing",
       "ALTER TABLE RefSpectra DROP COLUMN nextAA",
       {{"missing-column", "column RefSpectra.nextAA"}}},
      {"spectra copied into a table without a key",
       "ALTER TABLE RefSpectra RENAME TO Old; CREATE TABLE RefSpectra AS SELECT * FROM Old; "
       "DROP TABLE Old",
       {{"missing-column", "column RefSpectra.id (as INTEGER PRIMARY KEY)"},
        {"missing-index", "index idxPeptide, idxPeptideMod"}}},
  };
  return cases;
}

TEST(LibraryCheck, EachDamageIsNamedWithItsPlace) {
  ScratchDir dir;
  const std::string clean = readFile(convertedLibrary(dir));
  for (const Damage& damage : damages()) {
    const std::string db = dir.file("damaged.db");
    writeFile(db, clean);
    runSql(db, damage.sql);
    const std::string before = readFile(db);

    const CommandResult result = runVorrelCheck({db});
    EXPECT_EQ(result.status, 1) << damage.name;
    EXPECT_EQ(problemsOf(result.out), damage.problems) << damage.name << '\n' << result.out;
    EXPECT_EQ(readFile(db), before) << damage.name;
  }
}

// Residues may be any byte, brackets and mass texts included: the modified sequence
// of such a peptide is still checked against its rows without a false problem.
TEST(LibraryCheck, BracketsAmongTheResiduesCheckClean) {
  ScratchDir dir;
  fixture::FixtureLibrary library;
  library.spectra = {{.sequence = "AV]G[+1.0]K", .modCodes = "0xp0000000"},
                     {.sequence = "[C]", .modCodes = "0o0"}};
  fixture::writeLibrary(dir.file("in.old"), library);
  ASSERT_EQ(runVorrel({dir.file("in.old"), dir.file("out.db")}).status, 0);
  EXPECT_EQ(Database(dir.file("out.db")).query("SELECT peptideModSeq FROM RefSpectra ORDER BY id"),
            (std::vector<Row>{{"AV[+57.0]][+80.0]G[+1.0]"}, {"[C[+16.0]]"}}));
  const CommandResult result = runVorrelCheck({dir.file("out.db")});
  EXPECT_EQ(result.status, 0) << result.out;
}

// The plain check reads peptideModSeq apart from the converter's writing of it: the
// two agree on the text of every code byte, after a residue that the code modifies
// (A) and after one that is always modified (C).
TEST(LibraryCheck, TheModifiedSequenceOfEveryCodeChecksClean) {
  ScratchDir dir;
  std::string codes;
  for (int byte = 0; byte < 256; ++byte) {
    if (byte != '\n') codes += static_cast<char>(byte);
  }
  fixture::FixtureLibrary library;
  library.spectra = {{.sequence = std::string(codes.size(), 'A'), .modCodes = codes},
                     {.sequence = std::string(codes.size(), 'C'), .modCodes = codes}};
  fixture::writeLibrary(dir.file("in.old"), library);
  ASSERT_EQ(runVorrel({dir.file("in.old"), dir.file("out.db")}).status, 0);
  const CommandResult result = runVorrelCheck({dir.file("out.db")});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("\nmodifications  509\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\nproblems       0\n"), std::string::npos) << result.out;
}

TEST(LibraryCheck, SecondRunOntoOneFileLeavesTwoLibInfoRows) {
  ScratchDir dir;
  const std::string db = convertedLibrary(dir);
  convertedLibrary(dir);  // the same input onto the same path again

  const CommandResult result = runVorrelCheck({db});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(problemsOf(result.out),
            (std::map<std::string, std::string>{{"libinfo-rows", "LibInfo holds 2 rows"}}))
      << result.out;
}

// A copy of `db` and of the journal of a write that is still open on it: the copy is
// a database whose writer died before it committed. As in a conversion, the writer
// does not sync, which makes its journal live from the first change.
void copyWithHotJournal(const std::string& db, const std::string& copy) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  const Connection writer(raw);
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA synchronous=OFF; BEGIN; DELETE FROM RefSpectraPeaks;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  writeFile(copy, readFile(db));
  writeFile(copy + "-journal", readFile(db + "-journal"));
  sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
}

TEST(LibraryCheck, FilesThatAreNoDatabaseGiveStatusTwo) {
  const struct {
    const char* name;
    void (*make)(const ScratchDir& dir, const std::string& path);
    std::string reason;  // after "vorrel-check: <path>: "
  } cases[] = {
      {"missing file", [](const ScratchDir&, const std::string&) {}, "No such file or directory"},
      {"directory", [](const ScratchDir&, const std::string& path) { fs::create_directory(path); },
       "Is a directory"},
      {"text file",
       [](const ScratchDir&, const std::string& path) { writeFile(path, std::string(4096, 'x')); },
       "file is not a database"},
      {"database cut in half",
       [](const ScratchDir& dir, const std::string& path) {
         const std::string bytes = readFile(convertedLibrary(dir));
         writeFile(path, bytes.substr(0, bytes.size() / 2));
       },
       "database disk image is malformed"},
      {"unfinished write",
       [](const ScratchDir& dir, const std::string& path) {
         copyWithHotJournal(convertedLibrary(dir), path);
       },
       "its journal holds a write that was never finished; vorrel-check does not roll it back: "
       "opening the file for writing (vorrel again, or sqlite3) does, and deleting the journal "
       "can corrupt the database"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const std::string path = dir.file("library.db");
    c.make(dir, path);
    const std::set<std::string> names = entriesOf(dir.path());
    std::map<std::string, std::string> before;
    for (const std::string& name : names) {
      if (fs::is_regular_file(dir.file(name))) before[name] = readFile(dir.file(name));
    }

    const CommandResult result = runVorrelCheck({path});
    EXPECT_EQ(result.status, 2) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, "vorrel-check: " + path + ": " + c.reason + "\n") << c.name;
    for (const auto& [name, bytes] : before) EXPECT_EQ(readFile(dir.file(name)), bytes) << c.name;
    EXPECT_EQ(entriesOf(dir.path()), names) << c.name;
  }
}

// A database in WAL mode needs two more files opened beside it: at an open-file limit
// that leaves too few, the check names the system's reason as the converter does.
TEST(LibraryCheck, TooFewOpenFilesAreNamedWithTheSystemsReason) {
  if (kAddressSanitizer || kThreadSanitizer) {
    GTEST_SKIP() << "the sanitizers open files of their own, and fail first at such a limit";
  }
  ScratchDir dir;
  const std::string db = convertedLibrary(dir);
  runSql(db, "PRAGMA journal_mode=WAL");
  bool refusedBySQLite = false;
  for (uint64_t limit = 4; limit <= 64; ++limit) {
    const CommandResult result =
        runCommand({VORREL_CHECK_EXECUTABLE, db}, {.openFileLimit = limit});
    if (result.status == 0) break;
    if (result.status != 2) continue;  // too few for the loader to start the program
    const std::string opening = "vorrel-check: " + db + ": unable to open database file";
    refusedBySQLite = refusedBySQLite || result.err.starts_with(opening);
    EXPECT_TRUE(result.err == opening + " (Too many open files)\n" ||
                result.err == "vorrel-check: " + db + ": Too many open files\n")
        << "limit " << limit << ": " << result.err;
  }
  EXPECT_TRUE(refusedBySQLite);
}

// Every form of vorrel-check's command line, with and without --source.
TEST(LibraryCheck, CommandLine) {
  ScratchDir dir;
  const std::string db = convertedLibrary(dir);
  const std::string library = dir.file("in.old");
  const std::string usage = kCheckUsage;
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // a prefix of standard output
    std::string err;
  } cases[] = {
      {{}, 2, "", usage},
      {{"--help"}, 0, usage + "Checks", ""},
      {{db, "--help"}, 0, "Usage:", ""},
      {{"--version"}, 0, "vorrel-check " VORREL_VERSION "\n", ""},
      {{"--verbose", db}, 2, "", "vorrel-check: unknown option --verbose\n" + usage},
      {{db, db}, 2, "", "vorrel-check: more than one DB\n" + usage},
      {{""}, 2, "", usage},
      {{"--", db}, 0, "library        " + db + "\n", ""},
      {{"--source"}, 2, "", "vorrel-check: --source needs a LIBRARY\n" + usage},
      {{db, "--source"}, 2, "", "vorrel-check: --source needs a LIBRARY\n" + usage},
      {{"--source", library, "--source", library, db},
       2,
       "",
       "vorrel-check: more than one LIBRARY\n" + usage},
      {{"--source", library}, 2, "", usage},
      {{"--source", library, dir.file("none.db")},
       2,
       "",
       "vorrel-check: " + dir.file("none.db") + ": No such file or directory\n"},
      {{db, "--source", library}, 0, "library        " + db + "\n", ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += " '" + arg + "'";
    const CommandResult result = runVorrelCheck(c.args);
    EXPECT_EQ(result.status, c.status) << shown;
    EXPECT_EQ(result.out.substr(0, c.out.size()), c.out) << shown;
    if (c.out.empty()) {
      EXPECT_EQ(result.out, "") << shown;
    }
    EXPECT_EQ(result.err, c.err) << shown;
  }
}

// Every kind the checks above produce, and both notes, are explained in the manual.
TEST(LibraryCheck, ManualNamesEveryKind) {
  const std::string manual = readFile(VORREL_MANUAL_DIR "/vorrel-check.1");
  std::set<std::string> kinds = {"no-library", "libinfo-rows", "non-finite",
                                 "mz-not-ascending"};
  for (const Damage& damage : damages()) {
    for (const auto& [kind, places] : damage.problems) kinds.insert(kind);
  }
  for (std::string kind : kinds) {
    // roff writes a hyphen to be typed as "\-".
    for (size_t at = kind.find('-'); at != std::string::npos; at = kind.find('-', at + 2)) {
      kind.replace(at, 1, "\\-");
    }
    EXPECT_NE(manual.find(".B " + kind + "\n"), std::string::npos) << kind;
  }
}

}  // namespace
}  // namespace vorrel::testing
