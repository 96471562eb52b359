// Texts that must not be mistaken for SQL or changed on their way into the database:
// sequences holding SQL, quotes, bytes of 0x80 and above and a NUL byte, and an
// output path with quotes, blanks and bytes that are not UTF-8.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace vorrel::testing {
namespace {

using fixture::FixtureLibrary;
using fixture::FixtureSpectrum;


// The schema objects a run creates, and nothing else.
const char kSchemaObjects[] =
    "index idxPeptide, index idxPeptideMod, index idxRefIdPeaks, table LibInfo, "
    "table Modifications, table RefSpectra, table RefSpectraPeaks";

// Joins the names into one string so that a single comparison catches a missing object as well as
// an extra one. The inner ORDER BY puts indexes before tables, as kSchemaObjects lists them, and
// the LIKE leaves out SQLite's own internal objects.
Value schemaObjects(const Database& db) {
  return db.scalar(
      "SELECT group_concat(entry, ', ') FROM (SELECT type || ' ' || name AS entry FROM "
      "sqlite_master WHERE name NOT LIKE 'sqlite%' ORDER BY type, name)");
}

// Gives every entry the same two peaks, so the entries differ only in their texts and each stored
// one accounts for one RefSpectraPeaks row.
FixtureSpectrum withText(int32_t sortKey, std::string sequence, std::string modCodes) {
  return record(sortKey, std::move(sequence), std::move(modCodes),
                {{150.5f, 10.0f}, {250.25f, 20.0f}});
}

// The modified sequence covers only as many residues as there are codes: "Q'); DELETE..." with
// codes "o0" gives "Q[+16.0]'", and empty codes give an empty text.
TEST(HostileText, IsStoredByteForByteAndNeverRunsAsSql) {
  const struct {
    std::string sequence;
    std::string modCodes;
    std::string modifiedSequence;
  } texts[] = {
      {"'); DROP TABLE RefSpectra; --", "0", "'"},
      {"Q'); DELETE FROM LibInfo; --", "o0", "Q[+16.0]'"},
      {"PEP'TIDE''K\"", "000000000000", "PEP'TIDE''K\""},
      {"'", "0", "'"},
      {"\x80\x81\xfe\xff", "0o00", "\x80\x81[+16.0]\xfe\xff"},
      {"\xc3\x28 \xed\xa0\x80 \xc3\xa9", "", ""},
      {"semi;colon\\back\r", "0000", "semi"},
  };
  FixtureLibrary library;
  for (const auto& text : texts) {
    // The keys rise from 0 to 6 in step with the array, so sorting by key keeps its order and row
    // i can be compared with texts[i].
    library.spectra.push_back(withText(static_cast<int32_t>(library.spectra.size()), text.sequence,
                                       text.modCodes));
  }
  ScratchDir dir;
  fixture::writeLibrary(dir.file("in.old"), library);
  const CommandResult result = runVorrel({dir.file("in.old"), dir.file("out.db")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, kReading);

  const Database db(dir.file("out.db"));
  EXPECT_EQ(schemaObjects(db), Value{kSchemaObjects});
  // A DELETE that ran would leave the schema as it was, so the row count has to show it.
  EXPECT_EQ(db.count("LibInfo"), 1);
  const std::vector<Row> rows = db.query(
      "SELECT peptideSeq, peptideModSeq, typeof(peptideSeq), typeof(peptideModSeq) "
      "FROM RefSpectra ORDER BY id");
  // Stops the test on a mismatch, since the loop below indexes texts by row number.
  ASSERT_EQ(rows.size(), std::size(texts));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i], (Row{texts[i].sequence, texts[i].modifiedSequence, std::string("text"),
                            std::string("text")}))
        << "entry " << i;
  }
  EXPECT_EQ(db.count("RefSpectraPeaks"), static_cast<int64_t>(std::size(texts)));
  // One row for each "o" code: the Q of the second text and the byte 0x81 of the fifth.
  EXPECT_EQ(db.count("Modifications"), 2);
}

// SQLite ends a statement text at its first NUL, so a text holding one cannot be
// stored as given: that entry is refused with its error line, whatever follows the
// NUL is never run, and every other entry is written.
TEST(HostileText, WithANulByteEndsOnlyItsEntryAndTheStatus) {
  // The lengths are given because a std::string built from a plain literal would end at the NUL;
  // 33 is 3 letters, the NUL and 29 bytes of SQL.
  const std::string afterNul[] = {
      std::string("PEP\0'); DROP TABLE RefSpectra; --", 33),
      std::string("'\0'); DELETE FROM LibInfo; --", 29),
      std::string("\0", 1),
  };
  for (const std::string& hostile : afterNul) {
    SCOPED_TRACE(hostile.substr(hostile.find('\0') + 1));
    FixtureLibrary library;
    // The refused entry stands between two good ones, so the test shows that work goes on after
    // the error.
    library.spectra = {withText(1, "FIRSTK", "000000"),
                       withText(2, hostile, std::string(hostile.size(), '0')),
                       withText(3, "LASTCK", "000000")};
    ScratchDir dir;
    fixture::writeLibrary(dir.file("in.old"), library);
    const CommandResult result = runVorrel({dir.file("in.old"), dir.file("out.db")});
    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> errors = linesStartingWith(result.out, "Error in statement: ");
    ASSERT_EQ(errors.size(), 1u) << result.out;
    EXPECT_TRUE(errors[0].starts_with("Error in statement: INSERT INTO RefSpectra(")) << errors[0];
    EXPECT_NE(result.err, "");

    const Database db(dir.file("out.db"));
    EXPECT_EQ(schemaObjects(db), Value{kSchemaObjects});
    EXPECT_EQ(db.count("LibInfo"), 1);
    // Peaks of the refused entry filed under a neighbour's id would repeat that neighbour's
    // sequence here.
    EXPECT_EQ(db.query("SELECT s.peptideSeq FROM RefSpectra s JOIN RefSpectraPeaks p "
                       "ON p.RefSpectraID = s.id ORDER BY s.id"),
              (std::vector<Row>{{std::string("FIRSTK")}, {std::string("LASTCK")}}));
    // C is modified even with code 0, and it is the fifth residue of LASTCK, counted from 1.
    EXPECT_EQ(db.query("SELECT s.peptideSeq, m.position FROM Modifications m "
                       "JOIN RefSpectra s ON s.id = m.RefSpectraID"),
              (std::vector<Row>{{std::string("LASTCK"), int64_t{5}}}));
  }
}

TEST(HostilePath, QuotesBlanksAndNonUtf8BytesAreKeptInTheFileNameAndLsid) {
  ScratchDir dir;
  const std::string name = "it's a \"lib\"'); DROP TABLE LibInfo; -- \xff\xfe\x80";
  const std::string input = dir.file(name + ".old");
  const std::string output = dir.file(name + ".db");
  FixtureLibrary library;
  library.spectra = {withText(1, "PEPTIDEK", "00000000")};
  fixture::writeLibrary(input, library);
  const CommandResult result = runVorrel({input, output});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, kReading);

  // Comparing the whole directory also catches a file left under an altered name or a leftover
  // journal.
  EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{name + ".db", name + ".old"}));

  const Database db(output);
  EXPECT_EQ(schemaObjects(db), Value{kSchemaObjects});
  EXPECT_EQ(db.scalar("SELECT libLSID FROM LibInfo"),
            Value{lsidOf(output)});
  EXPECT_EQ(db.count("RefSpectra"), 1);
}

}  // namespace
}  // namespace vorrel::testing
