// vorrel-check --source: a conversion is proved against its old library, whatever
// order its tied spectra stand in and however its arrays are packed, and every
// change that leaves the database sound in itself is named with its record and id.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "check/library_check.h"
#include "test_support.h"

namespace vorrel::testing {
namespace {

using fixture::FixtureLibrary;
using fixture::FixturePeak;
using fixture::FixtureSpectrum;

// Twelve records; a conversion gives them these ids (ties in braces keep file order):
//   id 1  record 8   sortKey -5  MMM with ooo, precursor m/z 445.127 (stored 445.13)
//   id 2  record 6   {-1}        K, no codes, no peaks
//   id 3  record 7   {-1}        SQL, a quote and bytes of 0x80 and above; no peaks
//   id 4  record 2   10          every listed code: A[+42.0]C[+42.0]D[+43.0]... I[+79.9]KM
//   id 5  record 3   {20}        codes not listed (S x 0xff #) and a C with 0: all 57.0
//   id 6  record 4   {20}        m/z going down and a NaN intensity (two notes)
//   id 7  record 5   {20}        quotes, a backslash and a carriage return; 4 codes for 9 residues
//   id 8  record 1   30          fifty peaks, both arrays compressed
//   id 9  record 9   {40}        precursor m/z -0.0, charge -3, copies 0
//   id 10 record 10  {40}        precursor m/z -0.001 (stored as -0.00)
//   id 11 record 11  50          precursor m/z the largest float; one peak
//   id 12 record 12  60          precursor m/z 1e-30; two peaks like record 9's
FixtureLibrary provedLibrary() {
  // Record numbers count from 1 and the vector from 0, so spectra[7] is record 8. Ids follow the
  // rising sort key, the first argument of record(): -5 gives id 1, the two records with -1 get
  // ids 2 and 3, 10 gives id 4, and the three with 20 get ids 5 to 7. The expected texts in the
  // cases below rest on this, so a changed key, charge or peak moves ids or values there.
  FixtureLibrary library;
  library.majorVersion = 3;
  library.minorVersion = 7;
  // In "Sx\xff#00" the hex escape ends at '#', which is no hex digit, so the text is six codes for
  // six residues. Record 5 has fewer codes than residues, which is accepted; more codes than
  // residues are refused.
  library.spectra = {
      record(30, "PEPTIDEK", "00000000", evenPeaks(50)),
      record(10, "ACDEFGHIKM", "atcdmops00", {{110, 5}, {220, 6}, {330, 7}}),
      record(20, "SXYZCW", "Sx\xff#00", {{120, 1}}),
      record(20, "LEAK", "0000", {{300, std::numeric_limits<float>::quiet_NaN()}, {200, 9}}),
      record(20, "IT'S\"A\\B\r", "0000", {{130, 2}, {140, 3}}),
      record(-1, "K", "", {}),
      record(-1, "'); DROP TABLE RefSpectra; --\x80\xfe\xff", "0000", {}),
      record(-5, "MMM", "ooo", {{150, 4}}),
      record(40, "GGG", "000", {{100, 1}, {200, 2}}),
      record(40, "GGH", "000", {{101, 1}}),
      record(50, "HUGE", "0000", {{440, 8}}),
      record(60, "TINY", "0000", {{150, 3}, {250, 4}}),
  };
  // Written with two decimals, 445.127 becomes 445.13; the comparison must expect the rounded
  // value, not the float of the library.
  library.spectra[7].precursorMz = 445.127f;
  library.spectra[8].precursorMz = -0.0f;
  library.spectra[8].charge = -3;
  library.spectra[8].copies = 0;
  library.spectra[9].precursorMz = -0.001f;
  library.spectra[10].precursorMz = FLT_MAX;
  library.spectra[11].precursorMz = 1e-30f;
  return library;
}

struct Converted {
  std::string library;
  std::string db;
};

// Writes name.old and converts it to name.db, so two names in one directory do not collide. A
// failed conversion throws, since the function returns a value and gtest's ASSERT macros need a
// void one; the test then ends instead of going on with half a database.
Converted convert(const ScratchDir& dir, const FixtureLibrary& library, const std::string& name) {
  const Converted files{dir.file(name + ".old"), dir.file(name + ".db")};
  fixture::writeLibrary(files.library, library);
  const CommandResult converted = runVorrel({files.library, files.db});
  if (converted.status != 0) throw std::runtime_error("conversion failed: " + converted.err);
  return files;
}

// The source line and the difference lines after it.
std::vector<std::string> sourceLines(const std::string& out) {
  // The newline before "source " ties the match to the start of a line, so a source line that
  // opened the output would not be found. The empty result then differs from the nonempty lists
  // that the tests expect.
  const size_t start = out.find("\nsource ");
  if (start == std::string::npos) return {};
  std::vector<std::string> lines;
  size_t at = start + 1;
  // Each round takes the text up to the next newline; a last piece without a newline is dropped,
  // so a line must be ended to be seen.
  for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(out.substr(at, end - at));
  }
  return lines;
}

std::string sourceLine(const std::string& library, const std::string& result) {
  return "source         " + library + ": " + result;
}

// One difference line: its kind, then what it says.
std::string difference(const char* kind, const std::string& text) {
  // Two spaces and a kind padded to 14 make 16 characters, so 32 holds them and the ending NUL.
  // The longest kind here, out-of-order with 12, still leaves two spaces before the text.
  char head[32];
  std::snprintf(head, sizeof head, "  %-14s", kind);
  return head + text;
}

std::string deflated(const std::string& raw, int level) {
  // length goes in as the room available, compressBound's upper limit, and comes back as the bytes
  // used; without the resize the array would carry zero bytes after the stream.
  uLongf length = compressBound(raw.size());
  std::string packed(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &length,
                reinterpret_cast<const Bytef*>(raw.data()), raw.size(), level) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  packed.resize(length);
  return packed;
}

// Exchanges the ids of two spectra in all three tables.
std::string swapSpectra(int a, int b) {
  const std::string pair = "(" + std::to_string(a) + ", " + std::to_string(b) + ")";
  // For 5 and 7 this gives CASE RefSpectraID WHEN 5 THEN 7 ELSE 5 END. The ELSE is right only
  // because the WHERE clauses limit the update to the pair; on another row it would give 5.
  const std::string other = [&](const char* column) {
    return std::string("CASE ") + column + " WHEN " + std::to_string(a) + " THEN " +
           std::to_string(b) + " ELSE " + std::to_string(a) + " END";
  }("RefSpectraID");
  // id is the key of RefSpectra, so two rows cannot share one even for a moment. Both are first
  // made negative, -5 and -7, then turned into 7 and 5; this needs a table with no other negative
  // id. The text ends without a semicolon, so callers put one between it and further statements.
  return "UPDATE RefSpectra SET id = -id WHERE id IN " + pair +
         "; UPDATE RefSpectra SET id = CASE -id WHEN " + std::to_string(a) + " THEN " +
         std::to_string(b) + " ELSE " + std::to_string(a) + " END WHERE id < 0" +
         "; UPDATE RefSpectraPeaks SET RefSpectraID = " + other + " WHERE RefSpectraID IN " +
         pair + "; UPDATE Modifications SET RefSpectraID = " + other +
         " WHERE RefSpectraID IN " + pair;
}

TEST(SourceCheck, FaithfulConversionIsProvedAndThePlainSummaryStaysAsItWas) {
  ScratchDir dir;
  const Converted files = convert(dir, provedLibrary(), "proved");
  // Kept to show at the end that checking, with or without --source, leaves the database file byte
  // for byte as it was.
  const std::string before = readFile(files.db);

  const CommandResult plain = runVorrelCheck({files.db});
  const CommandResult sourced = runVorrelCheck({"--source", files.library, files.db});
  EXPECT_EQ(plain.status, 0) << plain.out;
  // Both notes come from record 4, its falling m/z and its NaN; notes do not raise the status, so
  // it stays 0.
  EXPECT_NE(plain.out.find("notes          2\n"), std::string::npos) << plain.out;
  EXPECT_EQ(sourced.status, 0) << sourced.out << sourced.err;
  EXPECT_EQ(sourced.err, "");
  // --source may only add its line at the end: what stands before it is the plain report
  // unchanged.
  EXPECT_EQ(sourced.out, plain.out + sourceLine(files.library, "12 records, all found") + "\n");
  EXPECT_EQ(readFile(files.db), before);
}

// A regular file is indexed and read again record by record, a pipe held whole: both
// give the same proof, of a sound database and of a changed one.
TEST(SourceCheck, APipedLibraryIsProvedAsTheFileIs) {
  ScratchDir dir;
  const Converted files = convert(dir, provedLibrary(), "proved");
  // SELECT 1 leaves the database alone, so both rounds can use one file without restoring it.
  for (const char* change :
       {"SELECT 1", "UPDATE RefSpectra SET precursorCharge = 9 WHERE id IN (3, 8)"}) {
    SCOPED_TRACE(change);
    runSql(files.db, change);
    const CommandResult fromFile = runVorrelCheck({"--source", files.library, files.db});
    // With sh -c the words after the script are $0, $1 and $2: library, checker and database. The
    // quotes keep paths whole, and the status of a pipeline is that of its last command, the
    // checker.
    const CommandResult piped =
        runCommand({"/bin/sh", "-c", "cat \"$0\" | \"$1\" --source /dev/stdin \"$2\"",
                    files.library, VORREL_CHECK_EXECUTABLE, files.db});
    EXPECT_EQ(fromFile.status, std::string(change) == "SELECT 1" ? 0 : 1) << fromFile.out;
    EXPECT_EQ(piped.status, fromFile.status);
    std::string expected = fromFile.out;
    // Apart from the library's name the two reports must be equal. find must hit, as replace
    // throws on npos, and just the first mention is exchanged, so the path may stand in the report
    // once.
    expected.replace(expected.find(files.library), files.library.size(), "/dev/stdin");
    EXPECT_EQ(piped.out, expected);
    EXPECT_EQ(piped.err, fromFile.err);
  }
}

// Changes that another faithful converter may make: ties in another order, arrays
// packed otherwise, modification rows in another order.
TEST(SourceCheck, AnotherFaithfulWritingIsProvedToo) {
  ScratchDir dir;
  const Converted files = convert(dir, provedLibrary(), "proved");
  const std::string clean = readFile(files.db);
  std::string mzRaw, mzLevel1;
  {
    // The block closes the connection before the cases below overwrite the file. Id 8 holds record
    // 1 with its fifty peaks, so the inflated m/z array is 50 doubles, 400 bytes.
    const Database db(files.db);
    const std::string stored = std::get<Blob>(db.scalar(
        "SELECT peakMZ FROM RefSpectraPeaks WHERE RefSpectraID = 8")).bytes;
    mzRaw = inflateExactly(stored, 50 * 8).value();
    mzLevel1 = deflated(mzRaw, 1);
    // If level 1 gave the stored bytes again, the case on another level would change nothing and
    // prove nothing.
    ASSERT_NE(mzLevel1, stored);
  }
  // Ids 5, 6 and 7 hold records 3, 4 and 5, which share key 20. Swapping 5 with 6 and then 6 with
  // 7 leaves records 4, 5 and 3 there, an order that no single swap gives.
  const struct {
    const char* name;
    std::string sql;
  } cases[] = {
      {"two tied spectra swapped", swapSpectra(5, 7)},
      {"two tied spectra of another group swapped", swapSpectra(9, 10)},
      {"three tied spectra in another order", swapSpectra(5, 6) + "; " + swapSpectra(6, 7)},
      {"an array stored raw instead of compressed",
       "UPDATE RefSpectraPeaks SET peakMZ = " + hexLiteral(mzRaw) + " WHERE RefSpectraID = 8"},
      {"an array compressed at another level",
       "UPDATE RefSpectraPeaks SET peakMZ = " + hexLiteral(mzLevel1) + " WHERE RefSpectraID = 8"},
      {"modification rows in descending position",
       "CREATE TEMP TABLE m AS SELECT * FROM Modifications WHERE RefSpectraID = 4; "
       "DELETE FROM Modifications WHERE RefSpectraID = 4; "
       "INSERT INTO Modifications(RefSpectraID, position, mass) "
       "SELECT RefSpectraID, position, mass FROM m ORDER BY position DESC"},
  };
  for (const auto& c : cases) {
    // Each case starts from the converted bytes, since runSql changes the file and a case would
    // otherwise inherit the one before.
    writeFile(files.db, clean);
    runSql(files.db, c.sql);
    // Makes sure that the statement did change the file; otherwise the proof would only repeat the
    // first test.
    ASSERT_NE(readFile(files.db), clean) << c.name;
    const CommandResult result = runVorrelCheck({"--source", files.library, files.db});
    EXPECT_EQ(result.status, 0) << c.name << '\n' << result.out;
    EXPECT_EQ(sourceLines(result.out),
              std::vector<std::string>{sourceLine(files.library, "12 records, all found")})
        << c.name;
  }
}

// One change to a converted database and the lines it must bring, in the order in which they are
// printed; where both occur, spectra come before LibInfo.
struct Damage {
  const char* name;
  std::string sql;
  std::vector<std::pair<const char*, std::string>> differences;  // kind, text
};

// Each leaves the database sound in itself: the plain check finds no problem.
std::vector<Damage> damages() {
  // A changed line gives the first differing field with both values and the rest after "also". It
  // names the record that the id now holds: once 5 and 7 are swapped, id 5 holds record 5, so the
  // wrong charge is reported there and the swap is not. Removed or added spectra come with their
  // rows and a matching numSpecs, as the plain check must pass; the source then contradicts
  // numSpecs, hence the second line. Mass 16.04 still reads 16.0 with one decimal, so
  // peptideModSeq agrees and the exact mass alone shows it.
  return {
      {"charge changed",
       "UPDATE RefSpectra SET precursorCharge = 4 WHERE id = 4",
       {{"changed", "record 2, id 4, precursorCharge: expected 2, found 4"}}},
      {"charge changed in a tie group",
       "UPDATE RefSpectra SET precursorCharge = 9 WHERE id = 5",
       {{"changed", "record 3, id 5, precursorCharge: expected 2, found 9"}}},
      {"tied spectra swapped and one of them changed",
       swapSpectra(5, 7) + "; UPDATE RefSpectra SET precursorCharge = 9 WHERE id = 5",
       {{"changed", "record 5, id 5, precursorCharge: expected 2, found 9"}}},
      {"peptide changed",
       "UPDATE RefSpectra SET peptideSeq = 'PEPTIDEKR' WHERE id = 8",
       {{"changed", "record 1, id 8, peptideSeq: expected 'PEPTIDEK', found 'PEPTIDEKR'"}}},
      {"peptide changed with its modified sequence",
       "UPDATE RefSpectra SET peptideSeq = 'LLL', "
       "peptideModSeq = 'L[+16.0]L[+16.0]L[+16.0]' WHERE id = 1",
       {{"changed", "record 8, id 1, peptideSeq: expected 'MMM', found 'LLL' (also peptideModSeq)"}}},
      {"hostile peptide changed",
       "UPDATE RefSpectra SET peptideSeq = peptideSeq || 'x' WHERE id = 7",
       {{"changed",
         "record 5, id 7, peptideSeq: expected 'IT\\'S\"A\\\\B\\x0d', found 'IT\\'S\"A\\\\B\\x0dx'"}}},
      {"precursor m/z off by one hundredth",
       "UPDATE RefSpectra SET precursorMZ = 445.14 WHERE id = 1",
       {{"changed", "record 8, id 1, precursorMZ: expected 445.13, found 445.14"}}},
      {"copies changed",
       "UPDATE RefSpectra SET copies = 1 WHERE id = 9",
       {{"changed", "record 9, id 9, copies: expected 0, found 1"}}},
      {"prevAA changed",
       "UPDATE RefSpectra SET prevAA = 'K' WHERE id = 2",
       {{"changed", "record 6, id 2, prevAA: expected '-', found 'K'"}}},
      {"a peak array replaced by another valid one",
       "UPDATE RefSpectraPeaks SET peakIntensity = (SELECT peakIntensity FROM RefSpectraPeaks "
       "WHERE RefSpectraID = 9) WHERE RefSpectraID = 12",
       {{"changed", "record 12, id 12, peakIntensity value 1: expected 3, found 1"}}},
      {"an m/z value changed",
       "UPDATE RefSpectraPeaks SET peakMZ = X'0000000000907B40' WHERE RefSpectraID = 11",
       {{"changed", "record 11, id 11, peakMZ value 1: expected 440, found 441"}}},
      {"a modification mass changed within its written decimal",
       "UPDATE Modifications SET mass = 16.04 WHERE RefSpectraID = 1 AND position = 2",
       {{"changed",
         "record 8, id 1, Modifications: expected (1, 16.0), (2, 16.0), (3, 16.0), "
         "found (1, 16.0), (2, 16.04), (3, 16.0)"}}},
      {"a modification mass changed with its text",
       "UPDATE Modifications SET mass = 15.9 WHERE RefSpectraID = 1 AND position = 2; "
       "UPDATE RefSpectra SET peptideModSeq = 'M[+16.0]M[+15.9]M[+16.0]' WHERE id = 1",
       {{"changed",
         "record 8, id 1, peptideModSeq: expected 'M[+16.0]M[+16.0]M[+16.0]', "
         "found 'M[+16.0]M[+15.9]M[+16.0]' (also Modifications)"}}},
      {"last spectrum removed with its rows",
       "DELETE FROM RefSpectra WHERE id = 12; DELETE FROM RefSpectraPeaks WHERE RefSpectraID = 12; "
       "UPDATE LibInfo SET numSpecs = 11",
       {{"missing", "record 12, id 12: no spectrum"},
        {"libinfo", "LibInfo row 1, numSpecs: expected 12, found 11"}}},
      {"a spectrum in the middle removed with its rows",
       "DELETE FROM RefSpectra WHERE id = 4; DELETE FROM RefSpectraPeaks WHERE RefSpectraID = 4; "
       "DELETE FROM Modifications WHERE RefSpectraID = 4; UPDATE LibInfo SET numSpecs = 11",
       {{"missing", "record 2, id 4: no spectrum"},
        {"libinfo", "LibInfo row 1, numSpecs: expected 12, found 11"}}},
      {"a tied spectrum removed with its rows",
       "DELETE FROM RefSpectra WHERE id = 6; DELETE FROM RefSpectraPeaks WHERE RefSpectraID = 6; "
       "UPDATE LibInfo SET numSpecs = 11",
       {{"missing", "record 4, id 6: no spectrum"},
        {"libinfo", "LibInfo row 1, numSpecs: expected 12, found 11"}}},
      {"a spectrum added",
       "INSERT INTO RefSpectra(peptideSeq, precursorMZ, precursorCharge, peptideModSeq, prevAA, "
       "nextAA, copies, numPeaks) VALUES('K', 1.0, 1, '', '-', '-', 1, 0); "
       "INSERT INTO RefSpectraPeaks VALUES(13, zeroblob(0), zeroblob(0)); "
       "UPDATE LibInfo SET numSpecs = 13",
       {{"extra", "id 13: no record has this place"},
        {"libinfo", "LibInfo row 1, numSpecs: expected 12, found 13"}}},
      {"two spectra of different keys swapped",
       swapSpectra(1, 2),
       {{"out-of-order", "record 8, id 1: holds record 6, whose place is id 2"},
        {"out-of-order", "record 6, id 2: holds record 8, whose place is id 1"}}},
      {"LibInfo majorVersion changed",
       "UPDATE LibInfo SET majorVersion = 4",
       {{"libinfo", "LibInfo row 1, majorVersion: expected 3, found 4"}}},
      {"LibInfo minorVersion changed",
       "UPDATE LibInfo SET minorVersion = 7.5",
       {{"libinfo", "LibInfo row 1, minorVersion: expected 7, found 7.5"}}},
  };
}

TEST(SourceCheck, EachDamageSoundInItselfIsNamedWithItsRecordAndId) {
  ScratchDir dir;
  const Converted files = convert(dir, provedLibrary(), "proved");
  const std::string clean = readFile(files.db);
  // Swapping ids 1 and 2 is no exchange of ties, as their keys are -5 and -1: id 1 then holds
  // record 6, so both places are out of order, and neither is reported as changed.
  for (const Damage& damage : damages()) {
    writeFile(files.db, clean);
    runSql(files.db, damage.sql);
    const CommandResult plain = runVorrelCheck({files.db});
    // A case counts only if the plain check passes; otherwise the damage could be found without
    // the library.
    ASSERT_EQ(plain.status, 0) << damage.name << '\n' << plain.out;

    const CommandResult result = runVorrelCheck({"--source", files.library, files.db});
    const size_t count = damage.differences.size();
    std::vector<std::string> expected{sourceLine(
        files.library, count == 1 ? "12 records, 1 difference"
                                  : "12 records, " + std::to_string(count) + " differences")};
    for (const auto& [kind, text] : damage.differences) expected.push_back(difference(kind, text));
    EXPECT_EQ(result.status, 1) << damage.name;
    // The whole list is compared, so one more line, or the right lines in another order, fails. A
    // removed id 4 must not shift the spectra after it: those keep their ids and bring no line.
    EXPECT_EQ(sourceLines(result.out), expected) << damage.name << '\n' << result.out;
    EXPECT_EQ(result.err, "") << damage.name;
  }
}

TEST(SourceCheck, SecondConversionOntoTheSameFileLeavesExtraSpectra) {
  ScratchDir dir;
  const Converted files = convert(dir, provedLibrary(), "proved");
  // The second run adds its spectra to the tables already there, with ids 13 to 24, while ids 1 to
  // 12 still match the library. So the proof fails on the twelve new ones alone.
  runVorrel({files.library, files.db});

  const CommandResult result = runVorrelCheck({"--source", files.library, files.db});
  EXPECT_EQ(result.status, 1);
  std::vector<std::string> expected{sourceLine(files.library, "12 records, 12 differences")};
  for (int id = 13; id <= 24; ++id) {
    expected.push_back(difference("extra", "id " + std::to_string(id) + ": no record has this place"));
  }
  EXPECT_EQ(sourceLines(result.out), expected) << result.out;
}

TEST(SourceCheck, AnotherLibrarysDatabaseDiffersInEverySpectrumShownTwentyAtMost) {
  ScratchDir dir;
  fixture::RandomOptions options;
  options.meanPeaks = 4;
  const Converted ours = convert(dir, fixture::randomLibrary(25, options), "ours");
  // The same options are used again with another seed; with equal seeds the two libraries would be
  // alike and nothing would differ.
  options.seed = 2;
  const Converted theirs = convert(dir, fixture::randomLibrary(25, options), "theirs");

  const CommandResult result = runVorrelCheck({"--source", ours.library, theirs.db});
  EXPECT_EQ(result.status, 1);
  const std::vector<std::string> lines = sourceLines(result.out);
  // One source line, 20 shown and one for the remaining 25 - 20 = 5 make 22. A wrong count must
  // stop the test here, as the lines are indexed up to 21.
  ASSERT_EQ(lines.size(), 22u) << result.out;
  EXPECT_EQ(lines[0], sourceLine(ours.library, "25 records, 25 differences"));
  for (size_t k = 1; k <= 20; ++k) {
    EXPECT_TRUE(lines[k].starts_with(difference("changed", "record "))) << lines[k];
    // Lines come by rising id. The record number is left open, since it depends on where the
    // random sort keys put each record.
    EXPECT_NE(lines[k].find(", id " + std::to_string(k) + ", "), std::string::npos) << lines[k];
  }
  EXPECT_EQ(lines[21], "  ... 5 more changed");
}

// A NUL byte ends SQLite's statement text, and "%.2f" writes no number for NaN or
// an infinity: no conversion stores such a record, so no database is whole.
TEST(SourceCheck, RecordsNoConversionCanStoreAreMissingWithTheReason) {
  FixtureLibrary library;
  // The length 5 keeps the NUL and the two letters after it; built from the bare literal, the
  // string would end at PE.
  library.spectra = {record(1, "FIRSTK", "000000", {{100, 1}}),
                     record(2, std::string("PE\0PK", 5), "00000", {{100, 1}}),
                     record(3, "NANK", "0000", {}), record(4, "INFK", "0000", {}),
                     record(5, "LASTK", "00000", {{200, 2}})};
  library.spectra[2].precursorMz = std::numeric_limits<float>::quiet_NaN();
  library.spectra[3].precursorMz = -std::numeric_limits<float>::infinity();
  ScratchDir dir;
  const std::string input = dir.file("in.old");
  const std::string db = dir.file("in.db");
  fixture::writeLibrary(input, library);
  // The run ends with status 1 but has still stored what it can: records 1 and 5 are found below,
  // as just records 2, 3 and 4 bring a line.
  ASSERT_EQ(runVorrel({input, db}).status, 1);

  const CommandResult result = runVorrelCheck({"--source", input, db});
  EXPECT_EQ(result.status, 1);
  const char* cannot = ", no id: a conversion cannot store it: ";
  EXPECT_EQ(sourceLines(result.out),
            (std::vector<std::string>{
                sourceLine(input, "5 records, 3 differences"),
                difference("missing", std::string("record 2") + cannot +
                                          "its sequence holds a NUL byte"),
                difference("missing", std::string("record 3") + cannot +
                                          "its precursor m/z is not a finite number"),
                difference("missing", std::string("record 4") + cannot +
                                          "its precursor m/z is not a finite number")}))
      << result.out;
}

TEST(SourceCheck, WithoutTheSpectrumTablesNothingIsCompared) {
  ScratchDir dir;
  const Converted files = convert(dir, provedLibrary(), "proved");
  // Without Modifications the spectra cannot be compared, so a single line replaces the
  // differences; its 12 comes from the library, which is still read.
  runSql(files.db, "DROP TABLE Modifications");
  const CommandResult result = runVorrelCheck({"--source", files.library, files.db});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(sourceLines(result.out),
            std::vector<std::string>{sourceLine(
                files.library, "12 records, not compared: tables or columns are missing")});
}

// The library is refused as a conversion refuses it, with the converter's words.
TEST(SourceCheck, LibraryThatCannotBeReadGivesStatusTwoAndTheReadersMessage) {
  ScratchDir dir;
  const Converted files = convert(dir, provedLibrary(), "proved");
  const std::string whole = fixture::encodeLibrary(provedLibrary());
  FixtureLibrary longCodes = provedLibrary();
  longCodes.spectra[3].modCodes = "000000";
  const struct {
    const char* name;
    std::string bytes;  // of the library; none: the path is a directory or missing
  } cases[] = {
      {"missing", ""},
      {"directory", ""},
      {"header cut", whole.substr(0, 10)},
      {"block cut", whole.substr(0, 30)},
      {"cut in the last peak list", whole.substr(0, whole.size() - 3)},
      {"modification codes longer than the sequence", fixture::encodeLibrary(longCodes)},
  };
  for (const auto& c : cases) {
    const std::string library = dir.file(std::string(c.name) + ".old");
    // The missing and the directory case both have no bytes; the name tells them apart, and for
    // the missing one nothing is made.
    if (std::string(c.name) == "directory") std::filesystem::create_directory(library);
    if (!c.bytes.empty()) writeFile(library, c.bytes);
    const CommandResult converted = runVorrel({library, dir.file("unused.db")});
    ASSERT_TRUE(converted.err.starts_with("vorrel: ")) << c.name << ": " << converted.err;

    const CommandResult result = runVorrelCheck({"--source", library, files.db});
    // Status 2 means that no check took place, and the empty output that no part of the report
    // came first; differences give 1.
    EXPECT_EQ(result.status, 2) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    // The 8 characters cut off are the prefix "vorrel: ", which the ASSERT above has made sure of;
    // the rest, path and newline included, must be the same.
    EXPECT_EQ(result.err, "vorrel-check: " + converted.err.substr(8)) << c.name;
  }
}

// The bytes that read(2) calls of this process have returned so far; nothing where
// the system keeps no count.
std::optional<uint64_t> bytesReadByThisProcess() {
  std::ifstream io("/proc/self/io");
  // The file holds pairs such as "rchar: 4096", so names are read with their colon. Where it
  // cannot be opened, the loop does not run and the result is empty.
  for (std::string name; io >> name;) {
    uint64_t value = 0;
    if (!(io >> value)) break;
    if (name == "rchar:") return value;
  }
  return std::nullopt;
}

// Bytes after the last announced record are converted by nobody: the conversion says
// how many it left, and the proof fails on them, telling what they read as, without
// reading a large file of holes whole.
TEST(SourceCheck, BytesAfterTheLastAnnouncedRecordAreNeverProved) {
  ScratchDir dir;
  FixtureLibrary ten = provedLibrary();
  ten.spectra.resize(10);
  FixtureLibrary three = ten;
  // The header says 3 while ten records follow, so 7 whole ones stand after the last announced
  // record.
  three.numSpecs = 3;
  const std::string first = fixture::encodeLibrary(ten);
  FixtureLibrary firstThree = ten;
  firstThree.spectra.resize(3);
  // The header has the same size whatever the count, so the length of a library of three records
  // is the offset where the third ends in the longer file.
  const size_t threeEnd = fixture::encodeLibrary(firstThree).size();
  constexpr uint64_t kSparse = uint64_t{20} << 30;
  const struct {
    const char* name;
    std::string bytes;
    uint64_t grownTo;  // the file is then made this long with a hole, when not 0
    size_t records, end;
    uint64_t trailing;
    const char* reading;
  } cases[] = {
      {"header count too low", fixture::encodeLibrary(three), 0, 3, threeEnd,
       first.size() - threeEnd, "they read as 7 whole records"},
      {"two libraries in one file", first + fixture::encodeLibrary(provedLibrary()), 0, 10,
       first.size(), fixture::encodeLibrary(provedLibrary()).size(),
       "they read as a header and 12 whole records"},
      {"a large file of holes", first, kSparse, 10, first.size(), kSparse - first.size(),
       "their first 16777216 bytes do not read as records"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string library = dir.file(std::string(c.name) + ".old");
    const std::string db = dir.file(std::string(c.name) + ".db");
    writeFile(library, c.bytes);
    // Growing with truncate adds a hole that reads as zero bytes and takes little disk. A file
    // system that refuses makes the case drop out with a printed notice instead of a failure.
    if (c.grownTo != 0 && ::truncate(library.c_str(), static_cast<off_t>(c.grownTo)) != 0) {
      std::cout << "case left out: " << c.name << ": this file system cannot hold a "
                << c.grownTo << "-byte file with a hole (" << std::strerror(errno) << ")\n";
      continue;
    }
    const CommandResult converted = runVorrel({library, db});
    // Leftover bytes do not fail a conversion: status 0 with a message on standard error. The
    // check with --source gives 1 for the same file.
    EXPECT_EQ(converted.status, 0);
    EXPECT_EQ(converted.err, "vorrel: " + library + ": the " + std::to_string(c.records) +
                                 " records that its header announces end at offset " +
                                 std::to_string(c.end) + "; the " + std::to_string(c.trailing) +
                                 " bytes after them were not converted\n");
    EXPECT_EQ(Database(db).count("RefSpectra"), static_cast<int64_t>(c.records));

    std::vector<const char*> argv{"vorrel-check", "--source", library.c_str(), db.c_str()};
    std::ostringstream out, err;
    const std::optional<uint64_t> before = bytesReadByThisProcess();
    // Called in this process and not as a command, because /proc/self/io counts for the calling
    // process alone.
    const int status = runCheck(static_cast<int>(argv.size()), argv.data(), out, err);
    const std::optional<uint64_t> after = bytesReadByThisProcess();
    EXPECT_EQ(status, 1) << err.str();
    EXPECT_EQ(sourceLines(out.str()),
              (std::vector<std::string>{
                  sourceLine(library, std::to_string(c.records) + " records, 1 difference"),
                  difference("trailing", "offset " + std::to_string(c.end) + ": " +
                                             std::to_string(c.trailing) +
                                             " bytes after the last announced record, not "
                                             "converted; " + c.reading)}))
        << out.str();
    if (before && after) {
      // 64 MiB leaves room for the records, the database and the first 16 MiB (16777216 bytes) of
      // the rest, but is far below 20 GiB, so reading through the hole fails here.
      EXPECT_LT(*after - *before, uint64_t{64} << 20);
    }
  }
}

TEST(SourceCheck, ManualNamesEveryKindOfDifference) {
  const std::string manual = readFile(VORREL_MANUAL_DIR "/vorrel-check.1");
  // The hyphens are written \- as in the manual's source, and the newline after the kind requires
  // that nothing follows it on its .B line.
  for (const char* kind :
       {"missing", "extra", "changed", "out\\-of\\-order", "libinfo", "trailing"}) {
    EXPECT_NE(manual.find(std::string(".B ") + kind + "\n"), std::string::npos) << kind;
  }
  EXPECT_NE(manual.find("\\-\\-source"), std::string::npos);
}

}  // namespace
}  // namespace vorrel::testing
