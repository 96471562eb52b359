/*
 * Runs conversions end to end and checks the exit status, the text on standard output and standard
 * error, and what is left on disk. A test makes a scratch directory, writes a fixture library or a
 * broken input into it, calls the converter and compares. The failing cases come in tables whose
 * rows give the setup and the wanted messages, with the paths filled in at run time. The last test
 * opens the finished database and reads its schema and its LibInfo row.
 */
#include "driver/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "output/output_database.h"
#include "test_support.h"

namespace vorrel::testing {
namespace {

namespace fs = std::filesystem;


// Two records of three peaks each; the second one's texts can be changed.
fixture::FixtureLibrary twoSpectra(const std::string& sequence = "PEPK",
                                   const std::string& modCodes = "0000") {
  // The given texts go to the second record alone, so a fault made through them is reported as
  // record 2.
  fixture::FixtureLibrary library;
  library.spectra.resize(2);
  for (fixture::FixtureSpectrum& s : library.spectra) s.peaks = {{1, 2}, {3, 4}, {5, 6}};
  library.spectra[1].sequence = sequence;
  library.spectra[1].modCodes = modCodes;
  return library;
}


// Anything but an input and an output, a glob that expands to more names than meant
// included, is refused before anything is read or written.
TEST(Run, AnythingButTwoArgumentsPrintsTheUsageLine) {
  using Runner = CommandResult (*)(const std::vector<std::string>&);
  for (const Runner run : {&runVorrel, &runInProcess}) {
    // Two is the accepted count, so the loop takes zero, one and one too many; with 3 the names
    // are in.old, a.db and b.db.
    for (const size_t count : {size_t{0}, size_t{1}, size_t{3}}) {
      ScratchDir dir;
      fixture::writeLibrary(dir.file("in.old"), twoSpectra());
      const std::vector<std::string> names{dir.file("in.old"), dir.file("a.db"), dir.file("b.db")};
      const CommandResult result = run({names.begin(), names.begin() + static_cast<long>(count)});
      EXPECT_EQ(result.status, 1) << count;
      EXPECT_EQ(result.err, "Usage: Vorrel <old version lib> <new lib name>\n");
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"in.old"});
    }
  }
}

TEST(Run, UnusableInputEndsTheRunBeforeTheOutputIsTouched) {
  const struct {
    const char* name;
    std::function<void(const std::string& input)> write;
    std::string out;
    std::string err;  // after "vorrel: <input>"
  } cases[] = {
      {"missing input", [](const std::string&) {},
       "Could not open library file ", ": No such file or directory\n"},
      {"input is a directory", [](const std::string& input) { fs::create_directory(input); },
       "Could not open library file ", ": Is a directory\n"},
      {"peak list cut short",
       [](const std::string& input) {
         const std::string bytes = fixture::encodeLibrary(twoSpectra());
         // The peaks close the file: the last record has 3 peaks of 8 bytes, 24 in all, and
         // dropping 14 leaves the 10 that the message counts.
         writeFile(input, bytes.substr(0, bytes.size() - 14));
       },
       kReading, ": record 2: peak list cut short (3 peaks need 24 bytes, 10 remain)\n"},
      {"more codes than residues",
       [](const std::string& input) { fixture::writeLibrary(input, twoSpectra("PEPK", "00000")); },
       kReading,
       ": record 2 (PEPK): modification codes longer than sequence (5 codes, 4 residues)\n"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const std::string input = dir.file("in.old");
    c.write(input);
    const CommandResult result = runVorrel({input, dir.file("out.db")});
    EXPECT_EQ(result.status, 1) << c.name;
    // A library that opens but cannot be decoded leaves just the kReading text; one that cannot be
    // opened gets its path and a newline after the text.
    const std::string wantOut = c.out == kReading ? c.out : c.out + input + "\n";
    EXPECT_EQ(result.out, wantOut) << c.name;
    EXPECT_EQ(result.err, "vorrel: " + input + c.err) << c.name;
    EXPECT_FALSE(fs::exists(dir.file("out.db"))) << c.name;
  }
}

TEST(Run, OutputThatCannotBeOpenedAsADatabaseFails) {
  const struct {
    const char* name;
    std::string output;  // relative to the scratch directory
    std::string existing;  // content written there first, when not empty
    std::string reason;    // standard error after "vorrel: <output>: "
  } cases[] = {
      {"existing file that is not a database", "notes.txt",
       std::string("plain text, not a database\n\0\x01\x02", 30), "file is not a database"},
      {"missing directory", "absent/out.db", "",
       "unable to open database file (No such file or directory)"},
      {"output is a directory", ".", "", "unable to open database file (Is a directory)"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    fixture::writeLibrary(dir.file("in.old"), twoSpectra());
    const std::string output = dir.file(c.output);
    // The content is built with its length of 30, so the bytes after the embedded NUL are written
    // and compared too. Rows without content write nothing, which keeps absent/ missing.
    if (!c.existing.empty()) writeFile(output, c.existing);
    const auto before = entriesOf(dir.path());
    const CommandResult result = runVorrel({dir.file("in.old"), output});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.out, std::string(kReading) + "Could not open database.") << c.name;
    EXPECT_EQ(result.err, "vorrel: " + output + ": " + c.reason + "\n") << c.name;
    // No journal, empty database or new directory may stay behind.
    EXPECT_EQ(entriesOf(dir.path()), before) << c.name;
    if (!c.existing.empty()) {
      EXPECT_EQ(readFile(output), c.existing) << c.name;
    }
  }
}

TEST(Run, EmptyLibraryGivesTheWholeSchemaAndLibInfo) {
  ScratchDir dir;
  fixture::FixtureLibrary library;
  library.majorVersion = 4;
  library.minorVersion = 2;
  fixture::writeLibrary(dir.file("in.old"), library);
  const CommandResult result = runVorrel({dir.file("in.old"), dir.file("out.db")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, kReading) << "no progress output";
  EXPECT_EQ(result.err, "");

  const Database db(dir.file("out.db"));
  // Names are joined as sqlite_master lists them, so the order of creation counts too; SQLite's
  // own objects, whose names begin with sqlite, are filtered out.
  EXPECT_EQ(db.scalar("SELECT group_concat(type || ' ' || name, ', ') FROM sqlite_master WHERE "
                      "name NOT LIKE 'sqlite%'"),
            Value{"table LibInfo, table RefSpectra, table RefSpectraPeaks, table Modifications, "
                  "index idxPeptide, index idxPeptideMod, index idxRefIdPeaks"});
  const std::vector<Row> info = db.query("SELECT * FROM LibInfo");
  // The row is indexed below, so a wrong count must stop the test here.
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0][0],
            Value{lsidOf(dir.file("out.db"))});
  const std::string createTime = std::get<std::string>(info[0][1]);
  // This is the form that ctime gives: 24 characters of date and time, then a newline.
  EXPECT_EQ(createTime.size(), 25u) << createTime;
  EXPECT_EQ(createTime.back(), '\n');
  EXPECT_EQ(info[0][2], Value{int64_t{0}});
  EXPECT_EQ(info[0][3], Value{int64_t{4}});
  EXPECT_EQ(info[0][4], Value{int64_t{2}});
}

}  // namespace
}  // namespace vorrel::testing
