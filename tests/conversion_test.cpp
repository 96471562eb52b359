// Whole conversions through the executable, read back through SQLite: the rows of
// every spectrum, the order they are written in, the progress counter, and what a
// failing insert leaves behind.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "coding/little_endian.h"
#include "test_support.h"

namespace vorrel::testing {
namespace {

using fixture::FixtureLibrary;
using fixture::FixturePeak;
using fixture::FixtureSpectrum;

// What SQLite stores for a decimal text: the REAL nearest to it.
double real(const char* text) { return std::strtod(text, nullptr); }

// The uncompressed arrays of a peak list: m/z widened to little-endian doubles,
// intensities as little-endian floats.
std::string rawMz(const std::vector<FixturePeak>& peaks) {
  // Gives 8 bytes per peak and an empty string for no peaks; expectStoredArray takes this length
  // as the raw length of the column.
  std::string bytes;
  for (const FixturePeak& peak : peaks) {
    // Widening a float to double is exact, so the bit pattern compared here carries no rounding of
    // its own.
    appendU64(bytes, std::bit_cast<uint64_t>(static_cast<double>(peak.mz)));
  }
  return bytes;
}

// Gives 4 bytes per peak, half of what rawMz gives for the same list, so the two columns of one
// spectrum can differ in whether they are compressed.
std::string rawIntensity(const std::vector<FixturePeak>& peaks) {
  std::string bytes;
  for (const FixturePeak& peak : peaks) {
    appendU32(bytes, std::bit_cast<uint32_t>(peak.intensity));
  }
  return bytes;
}

// A stored peak column as a reader sees it: raw when it has the raw length, else a
// zlib stream of the raw array; and compressed exactly when that saves a byte.
void expectStoredArray(const Value& column, const std::string& raw, const char* name) {
  // Both peak columns go through this helper; the trace tells in a failure message which of them
  // was wrong.
  SCOPED_TRACE(name);
  // A fatal failure leaves this helper alone, and the calling test goes on to its next check. It
  // has to come before std::get, which would throw on a value that is not a blob.
  ASSERT_TRUE(std::holds_alternative<Blob>(column));
  const std::string& stored = std::get<Blob>(column).bytes;
  const size_t packed = zlibCompress(raw).size();
  // A tie keeps the raw form, because a stream as long as the raw array could not be told from it
  // by length. For no peaks the raw length is 0, no stream is shorter, and the column has to be an
  // empty blob.
  EXPECT_EQ(stored.size(), packed < raw.size() ? packed : raw.size());
  // Length alone picks the branch, just as it does for a reader: equal means the bytes are the
  // array itself, anything else has to inflate to exactly the raw length.
  if (stored.size() == raw.size()) {
    EXPECT_EQ(stored, raw);
  } else {
    EXPECT_EQ(inflateExactly(stored, raw.size()), raw);
  }
}

// Builds peaks that hardly repeat, a contrast to the regular lists of evenPeaks. The fixed start
// value makes each run produce the same list.
std::vector<FixturePeak> noisyPeaks(int count) {
  std::vector<FixturePeak> peaks;
  uint32_t state = 12345;
  for (int k = 0; k < count; ++k) {
    // The arithmetic is unsigned and wraps modulo 2^32, which is well defined; a signed state
    // would overflow.
    state = state * 1664525u + 1013904223u;
    // The shifts keep the random bits clear of the sign. For the m/z, 23 random bits fill the
    // mantissa under the exponent of 128.0f, giving values from 128 to just below 256. For the
    // intensity, 29 random bits also reach into the exponent, giving values from 2 to just below
    // 2^65. Neither can become an infinity or a NaN, and the m/z values come out unsorted.
    peaks.push_back({std::bit_cast<float>((state >> 9) | 0x43000000u),
                     std::bit_cast<float>((state >> 3) | 0x40000000u)});
  }
  return peaks;
}

// One input spectrum and the rows it must give, written out by hand.
struct MixedEntry {
  FixtureSpectrum spectrum;
  const char* precursorText;  // the two-decimal text the m/z is stored from
  // Expected peptideModSeq; it is empty when the spectrum has no modification codes.
  std::string modifiedSequence;
  // Positions count residues from 1, and the pairs stand in the order their rows are written.
  std::vector<std::pair<int64_t, const char*>> modifications;  // position, mass text
};

std::vector<MixedEntry> mixedEntries() {
  // Keys at both ends of the 32-bit range catch an ordering that subtracts keys, since such a
  // difference would overflow.
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  return {
      {{.precursorMz = 445.127f, .charge = 2, .copies = 3, .sortKey = 5,
        .sequence = "PEP'TIDE'K", .modCodes = "0000000000", .peaks = {{100.1f, 5.5f}}},
       "445.13", "PEP'TIDE'K", {}},
      {{.precursorMz = 500.25f, .charge = 3, .sequence = "ACDEFCK", .modCodes = "00o0000"},
       "500.25", "AC[+57.0]D[+16.0]EFC[+57.0]K", {{2, "57.0"}, {3, "16.0"}, {6, "57.0"}}},
      {{.precursorMz = 0.005f, .charge = 1, .copies = 0, .sortKey = 0, .sequence = "MSK",
        .modCodes = "0s0", .peaks = evenPeaks(200)},
       "0.00", "MS[+79.9]K", {{2, "79.9"}}},
      {{.precursorMz = 1234.5678f, .charge = 0, .copies = 12, .sortKey = -7,
        .sequence = "CCK", .modCodes = "c00", .peaks = noisyPeaks(64)},
       "1234.57", "C[+43.0]C[+57.0]K", {{1, "43.0"}, {2, "57.0"}}},
      {{.precursorMz = 300.0f, .charge = 2, .copies = 7, .sortKey = 5, .sequence = "TIEK",
        .modCodes = "", .peaks = {{200.5f, 1.0f}, {300.25f, 2.0f}}},
       "300.00", "", {}},
      {{.precursorMz = 99.995f, .charge = 4, .sortKey = kMax, .sequence = "CPEPCK",
        .modCodes = "00", .peaks = evenPeaks(3)},
       "100.00", "C[+57.0]P", {{1, "57.0"}}},
      // Written first, and without peaks: no earlier spectrum has left a buffer behind.
      {{.precursorMz = 2.675f, .charge = -1, .sortKey = kMin, .sequence = "LMNK",
        .modCodes = "0M00"},
       "2.67", "LM[+57.0]NK", {{2, "57.0"}}},
  };
}

// Converts the whole mixed library in one run, then finds the entry behind each row by its
// sequence. Contents are thus checked without assuming an order, and the order is checked
// separately through the sort keys.
TEST(ConversionRows, EveryColumnOfAMixedLibrary) {
  const std::vector<MixedEntry> entries = mixedEntries();
  FixtureLibrary library;
  std::map<std::string, const MixedEntry*> bySequence;
  std::vector<int32_t> sortedKeys;
  for (const MixedEntry& entry : entries) {
    library.spectra.push_back(entry.spectrum);
    // Sequences have to be unique among the entries, because a repeat would overwrite the earlier
    // pointer here. The pointers lead into the entries vector, which is const and outlives the
    // map.
    bySequence[entry.spectrum.sequence] = &entry;
    sortedKeys.push_back(entry.spectrum.sortKey);
  }
  std::sort(sortedKeys.begin(), sortedKeys.end());

  ScratchDir dir;
  fixture::writeLibrary(dir.file("in.old"), library);
  const CommandResult result = runVorrel({dir.file("in.old"), dir.file("out.db")});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  // Seven spectra are too few for a progress number, so the reading line has to be the entire
  // output.
  EXPECT_EQ(result.out, kReading);
  EXPECT_EQ(result.err, "");

  Database db(dir.file("out.db"));
  const std::vector<Row> spectra = db.query(
      "SELECT id, peptideSeq, precursorMZ, precursorCharge, peptideModSeq, prevAA, nextAA, "
      "copies, numPeaks FROM RefSpectra ORDER BY id");
  // Reading by rowid gives the order of insertion, which lets the loop below pair peaks[i] with
  // spectra[i]. The typeof columns tell a blob from a text holding the same bytes.
  const std::vector<Row> peaks = db.query(
      "SELECT RefSpectraID, peakMZ, peakIntensity, typeof(peakMZ), typeof(peakIntensity) "
      "FROM RefSpectraPeaks ORDER BY rowid");
  // These two checks are fatal because the loop indexes both results with one counter.
  ASSERT_EQ(spectra.size(), entries.size());
  ASSERT_EQ(peaks.size(), entries.size());

  std::vector<int32_t> writtenKeys;
  std::vector<Row> expectedModifications;
  for (size_t i = 0; i < spectra.size(); ++i) {
    const Row& row = spectra[i];
    ASSERT_TRUE(std::holds_alternative<std::string>(row[1]));
    const auto found = bySequence.find(std::get<std::string>(row[1]));
    ASSERT_NE(found, bySequence.end()) << std::get<std::string>(row[1]);
    // This refers to the element in entries and not to the map node, so it stays valid after the
    // erase that follows.
    const MixedEntry& entry = *found->second;
    bySequence.erase(found);  // each spectrum once
    const FixtureSpectrum& spectrum = entry.spectrum;
    SCOPED_TRACE(spectrum.sequence);
    writtenKeys.push_back(spectrum.sortKey);

    // The output file is new, so ids run from 1 without gaps in the order of writing.
    const auto id = static_cast<int64_t>(i + 1);
    // Rows compare by stored type as well as by value, hence the int64_t conversions. The m/z can
    // be compared exactly because both sides are the double nearest to the same decimal text.
    // Charges of 0 and -1, negative sort keys and 0 copies are ordinary input and must not be
    // dropped or clamped.
    EXPECT_EQ(row, (Row{id, spectrum.sequence, real(entry.precursorText),
                        int64_t{spectrum.charge}, entry.modifiedSequence, std::string("-"),
                        std::string("-"), int64_t{spectrum.copies},
                        static_cast<int64_t>(spectrum.peaks.size())}));

    EXPECT_EQ(peaks[i][0], Value{id});
    EXPECT_EQ(peaks[i][3], Value{std::string("blob")});
    EXPECT_EQ(peaks[i][4], Value{std::string("blob")});
    expectStoredArray(peaks[i][1], rawMz(spectrum.peaks), "peakMZ");
    expectStoredArray(peaks[i][2], rawIntensity(spectrum.peaks), "peakIntensity");

    // Expected rows are gathered in id order and compared with the whole table after the loop, so
    // a surplus or misplaced modification row shows up too.
    for (const auto& [position, mass] : entry.modifications) {
      expectedModifications.push_back({id, position, real(mass)});
    }
  }
  // The two spectra with key 5 may swap here without a failure; the next test covers the order
  // within a tie.
  EXPECT_EQ(writtenKeys, sortedKeys);
  EXPECT_EQ(db.query("SELECT RefSpectraID, position, mass FROM Modifications ORDER BY id"),
            expectedModifications);
}

// Equal keys keep their file order at every size: std::sort is stable by accident
// below 17 elements, so the tie groups here are large and interleaved in the file.
TEST(ConversionRows, EqualKeysKeepFileOrderAmongAscendingKeys) {
  // The pattern repeats through the file, so 3000 spectra give 500 with key -7, 1000 with -1, 500
  // with 0 and 1000 with 5. Ids 1 to 500 belong to -7, starting with PEPK5 and PEPK11; id 501 is
  // PEPK0 and id 502 is PEPK2.
  constexpr int32_t kKeys[] = {-1, 5, -1, 0, 5, -7};
  FixtureLibrary library;
  std::vector<std::pair<int32_t, std::string>> expected;  // (key, sequence) in id order
  for (int i = 0; i < 3000; ++i) {
    FixtureSpectrum spectrum;
    spectrum.sortKey = kKeys[static_cast<size_t>(i) % std::size(kKeys)];
    // The file position is part of the sequence, so a row read back tells where its spectrum stood
    // in the input.
    spectrum.sequence = "PEPK" + std::to_string(i);
    spectrum.modCodes = "";
    library.spectra.push_back(spectrum);
    expected.emplace_back(spectrum.sortKey, spectrum.sequence);
  }
  // The comparison looks at the key alone. Comparing whole pairs would order ties by text and put
  // PEPK10 before PEPK2.
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  ScratchDir dir;
  fixture::writeLibrary(dir.file("in.old"), library);
  ASSERT_EQ(runInProcess({dir.file("in.old"), dir.file("out.db")}).status, 0);
  const std::vector<Row> rows =
      Database(dir.file("out.db")).query("SELECT peptideSeq FROM RefSpectra ORDER BY id");
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // Fatal on purpose: one misplaced row shifts those after it, and the first mismatch says
    // enough.
    ASSERT_EQ(rows[i][0], Value{expected[i].second}) << "id " << i + 1;
  }
}

// An existing library whose REAL columns were declared without a type keeps what a
// literal gives it, a REAL, where a bound decimal text would stay a text: such a
// database takes the statement texts themselves, and their rows must land.
TEST(ConversionRows, ColumnsWithoutNumericAffinityStoreTheStatementTextsValues) {
  ScratchDir dir;
  const std::string output = dir.file("out.db");
  // The tables have to exist before the run, which then works with them as they are. In this
  // schema precursorMZ and mass have no declared type, so SQLite converts nothing that is stored
  // there.
  ASSERT_NO_THROW(runSql(
      output,
      "CREATE TABLE LibInfo(libLSID TEXT, createTime TEXT, numSpecs INTEGER, majorVersion "
      "INTEGER, minorVersion INTEGER);"
      "CREATE TABLE RefSpectra (id INTEGER primary key autoincrement not null, peptideSeq "
      "VARCHAR(150), precursorMZ, precursorCharge INTEGER, peptideModSeq VARCHAR(200), prevAA "
      "CHAR(1), nextAA CHAR(1), copies INTEGER, numPeaks INTEGER);"
      "CREATE TABLE RefSpectraPeaks(RefSpectraID INTEGER, peakMZ BLOB, peakIntensity BLOB);"
      "CREATE TABLE Modifications (id INTEGER primary key autoincrement not null, RefSpectraID "
      "INTEGER, position INTEGER, mass)"));
  FixtureLibrary library;
  library.spectra = {{.precursorMz = 445.127f, .sequence = "PMK", .modCodes = "0o0"}};
  fixture::writeLibrary(dir.file("in.old"), library);
  const CommandResult result = runVorrel({dir.file("in.old"), output});
  // Finding its tables already present is not a failure for the run; it still ends with status 0.
  ASSERT_EQ(result.status, 0) << result.out << result.err;

  const Database db(output);
  // typeof tells the cases apart: a text 445.13 in this column would be reported as "text" and
  // would not equal the double.
  EXPECT_EQ(db.query("SELECT typeof(precursorMZ), precursorMZ, peptideModSeq FROM RefSpectra"),
            (std::vector<Row>{{"real", real("445.13"), "PM[+16.0]K"}}));
  EXPECT_EQ(db.query("SELECT RefSpectraID, position, typeof(mass), mass FROM Modifications"),
            (std::vector<Row>{{int64_t{1}, int64_t{2}, "real", 16.0}}));
  // The spectrum has no peaks and still gets its row in RefSpectraPeaks.
  EXPECT_EQ(db.count("RefSpectraPeaks"), 1);
}

// An existing library whose ids have passed 2^31 - 1 (SQLite's ids are 64-bit): the
// rows of each new spectrum name that spectrum, through the bound inserts and through
// the statement texts alike.
TEST(ConversionRows, IdsPastThe32BitRangeNameTheirOwnSpectrum) {
  // The value is 2147483648, one more than a signed 32-bit integer can hold; cut to 32 bits it
  // would turn into -2147483648 and name no spectrum.
  constexpr int64_t kFirstId = int64_t{1} << 31;
  const struct {
    const char* name;
    const char* tables;  // empty: the tables of an earlier run
  } cases[] = {
      {"bound inserts", ""},
      {"statement texts",
       "CREATE TABLE LibInfo(libLSID, createTime, numSpecs, majorVersion, minorVersion);"
       "CREATE TABLE RefSpectra (id INTEGER primary key autoincrement not null, peptideSeq, "
       "precursorMZ, precursorCharge, peptideModSeq, prevAA, nextAA, copies, numPeaks);"
       "CREATE TABLE RefSpectraPeaks(RefSpectraID INTEGER, peakMZ BLOB, peakIntensity BLOB);"
       "CREATE TABLE Modifications (id INTEGER primary key autoincrement not null, "
       "RefSpectraID INTEGER, position INTEGER, mass)"},
  };
  FixtureLibrary library;
  // Peak counts and modifications differ between the spectra, and CSK has two modifications, so
  // rows attached to the wrong spectrum change the joined results below.
  library.spectra = {
      {.sortKey = 1, .sequence = "PMK", .modCodes = "0o0", .peaks = evenPeaks(4)},
      {.sortKey = 2, .sequence = "ACDK", .modCodes = "0000", .peaks = evenPeaks(2)},
      {.sortKey = 3, .sequence = "CSK", .modCodes = "cs0", .peaks = evenPeaks(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case keeps the id sequence of one case out of the next.
    ScratchDir dir;
    const std::string output = dir.file("out.db");
    // Converting an empty library creates the program's own tables without adding a spectrum.
    if (*c.tables == '\0') {
      fixture::writeLibrary(dir.file("empty.old"), {});
      ASSERT_EQ(runVorrel({dir.file("empty.old"), output}).status, 0);
    } else {
      ASSERT_NO_THROW(runSql(output, c.tables));
    }
    // The id sequence remembers the largest id ever given.
    ASSERT_NO_THROW(runSql(output, "INSERT INTO RefSpectra(id) VALUES(" +
                                       std::to_string(kFirstId - 1) + "); DELETE FROM RefSpectra"));
    // The tables are empty again at this point, but the sequence stands at 2147483647, so the
    // first new spectrum gets kFirstId.
    fixture::writeLibrary(dir.file("in.old"), library);
    const CommandResult result = runVorrel({dir.file("in.old"), output});
    ASSERT_EQ(result.status, 0) << result.out << result.err;

    const Database db(output);
    EXPECT_EQ(db.query("SELECT id, peptideSeq FROM RefSpectra ORDER BY id"),
              (std::vector<Row>{{kFirstId, "PMK"}, {kFirstId + 1, "ACDK"}, {kFirstId + 2, "CSK"}}));
    // With a LEFT JOIN, a row whose id matches no spectrum stays in the result as a null; an inner
    // join would drop it and show only a shorter list.
    EXPECT_EQ(db.query("SELECT s.peptideSeq FROM RefSpectraPeaks p "
                       "LEFT JOIN RefSpectra s ON s.id = p.RefSpectraID ORDER BY p.rowid"),
              (std::vector<Row>{{"PMK"}, {"ACDK"}, {"CSK"}}));
    EXPECT_EQ(db.query("SELECT s.peptideSeq, m.position FROM Modifications m "
                       "LEFT JOIN RefSpectra s ON s.id = m.RefSpectraID ORDER BY m.id"),
              (std::vector<Row>{
                  {"PMK", int64_t{2}}, {"ACDK", int64_t{2}}, {"CSK", int64_t{1}}, {"CSK", int64_t{2}}}));
  }
}

struct ProgressCase {
  size_t entries;
  // Expected output after the reading line. A thousand is printed once a further spectrum follows
  // it: 1000 spectra print nothing, 1001 print "1000 ". The line end follows the same rule, so it
  // appears with 10001 spectra and not with 10000.
  const char* progress;
};

// GoogleTest finds this overload through the namespace of the type, so it has to stay beside the
// struct. Without it, failure messages would show the raw bytes of the parameter.
void PrintTo(const ProgressCase& param, std::ostream* out) { *out << param.entries << " entries"; }

class ConversionProgress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ConversionProgress, PrintsEveryThousandAndALineEndEveryTenThousand) {
  const ProgressCase& param = GetParam();
  FixtureLibrary library;
  // CK with codes 00 yields exactly one modification, for the C. One spectrum therefore means one
  // row in each of the three tables, and a single number checks them all.
  library.spectra.assign(param.entries, {.sequence = "CK", .modCodes = "00"});
  ScratchDir dir;
  fixture::writeLibrary(dir.file("in.old"), library);
  const CommandResult result = runVorrel({dir.file("in.old"), dir.file("out.db")});
  ASSERT_EQ(result.status, 0) << result.err;
  // Comparing the entire output also rules out stray error lines between the progress numbers.
  EXPECT_EQ(result.out, kReading + std::string(param.progress));
  Database db(dir.file("out.db"));
  EXPECT_EQ(db.count("RefSpectra"), static_cast<int64_t>(param.entries));
  EXPECT_EQ(db.count("RefSpectraPeaks"), static_cast<int64_t>(param.entries));
  EXPECT_EQ(db.count("Modifications"), static_cast<int64_t>(param.entries));
}

// The counts stand on both sides of the first printed number and of the first line end, and 11001
// shows a new line being started. The name generator uses the count, so counts must not repeat.
INSTANTIATE_TEST_SUITE_P(
    Counts, ConversionProgress,
    ::testing::Values(ProgressCase{0, ""}, ProgressCase{999, ""}, ProgressCase{1000, ""},
                      ProgressCase{1001, "1000 "}, ProgressCase{2001, "1000 2000 "},
                      ProgressCase{10000, "1000 2000 3000 4000 5000 6000 7000 8000 9000 "},
                      ProgressCase{10001,
                                   "1000 2000 3000 4000 5000 6000 7000 8000 9000 10000 \n"},
                      ProgressCase{11001,
                                   "1000 2000 3000 4000 5000 6000 7000 8000 9000 10000 \n"
                                   "11000 "}),
    [](const auto& test) { return std::to_string(test.param.entries); });

// An existing output that refuses some of the run's writes: a library an earlier run
// wrote, with a trigger added, or a new file that holds one table of another shape.
// Each case gives the error lines, the rows that must be missing because of them, and
// everything else written and committed. The run goes on past a refused row but not
// past a statement that cannot compile.
struct FailureCase {
  bool onEarlierLibrary;  // `sql` runs on a library an earlier run wrote, else on a new file
  // Becomes part of the test name, so it may hold only characters GoogleTest accepts there and has
  // to be unique.
  const char* name;
  const char* sql;
  // The ends of the reports of failed writes: every "Error in statement:" but the
  // "already exists" ones, then the prepare failure.
  std::vector<std::string> failures;
  std::vector<std::string> spectra;        // peptideSeq of the RefSpectra rows, by id
  std::vector<std::string> peaks;          // peptideSeq each RefSpectraPeaks row is under
  std::vector<std::string> modifications;  // peptideSeq:position of each row
  // A run adds one row: 2 after an earlier run, 1 in a new file, 0 when this very insert is
  // refused.
  int64_t libInfoRows;                     // -1: nothing of the run is committed
};

void PrintTo(const FailureCase& param, std::ostream* out) { *out << param.name; }

// The report quotes the complete statement, so this text has to match the BADPEPK spectrum of the
// test below: codes 0o0p000 put 16.0 on residue 2 and 80.0 on residue 4, the last value is its two
// peaks, and the m/z, charge and copies are the fixture's defaults. A change to any of these has
// to be made here as well.
const char* const kBadInsert =
    "INSERT INTO RefSpectra(peptideSeq, precursorMZ, precursorCharge, peptideModSeq, prevAA, "
    "nextAA, copies, numPeaks) VALUES('BADPEPK', 500.25, 2, 'BA[+16.0]DP[+80.0]EPK', '-', "
    "'-', 1, 2)";

class ConversionFailure : public ::testing::TestWithParam<FailureCase> {};

std::vector<std::string> column(const Database& db, const std::string& sql) {
  std::vector<std::string> values;
  for (const Row& row : db.query(sql)) {
    values.push_back(std::holds_alternative<std::string>(row[0]) ? std::get<std::string>(row[0])
                                                                 : "<none>");
  }
  return values;
}

// The reports of failed writes, in order; a statement's report may span lines, as the
// LibInfo row's does (its creation time ends in a line feed).
std::vector<std::string> failureReports(const std::string& out) {
  std::vector<std::string> reports;
  for (size_t at = out.find("Error in statement: "); at != std::string::npos;
       at = out.find("Error in statement: ", at + 1)) {
    // A report ends at "]." followed by a line feed, not at the first line feed, which may lie
    // inside the statement.
    const size_t end = out.find("].\n", at);
    // Adding 2 keeps the closing "]." and leaves out the line feed. If no end is found, the length
    // is npos and the rest of the output is taken.
    std::string report = out.substr(at, end == std::string::npos ? end : end + 2 - at);
    // Creating tables in a database that has them prints such reports in good runs too. The
    // message "there is already a table named idxPeptide" ends differently and is kept.
    if (!report.ends_with(" already exists].")) reports.push_back(std::move(report));
  }
  // Prepare failures are appended after the others wherever they stood in the output, and the
  // expected lists follow that order.
  for (std::string& line : linesStartingWith(out, "can't prepare SQL statement!")) {
    reports.push_back(std::move(line));
  }
  return reports;
}

// Prepares the output, converts three spectra into it, then compares reports and tables with the
// case. Tables are compared by peptide and not by id, so the expectations hold whichever ids
// follow a refused row.
TEST_P(ConversionFailure, SkipsOnlyWhatWasRefusedAndEndsWithStatusOne) {
  const FailureCase& param = GetParam();
  ScratchDir dir;
  const std::string output = dir.file("out.db");
  // The earlier run has to come first, since the triggers in sql need its tables; it also leaves
  // the first LibInfo row.
  if (param.onEarlierLibrary) {
    fixture::writeLibrary(dir.file("empty.old"), {});
    ASSERT_EQ(runVorrel({dir.file("empty.old"), output}).status, 0);
  }
  ASSERT_NO_THROW(runSql(output, param.sql));

  FixtureLibrary library;
  // Sort keys make the writing order ACK, BADPEPK, CPEK, so the refused spectrum would be id 2,
  // the number in the expected reports. It stands in the middle so that CPEK proves the run went
  // on after the refusal.
  library.spectra = {
      {.sortKey = 3, .sequence = "CPEK", .modCodes = "0000", .peaks = evenPeaks(1)},
      {.sortKey = 1, .sequence = "ACK", .modCodes = "000", .peaks = evenPeaks(3)},
      {.sortKey = 2, .sequence = "BADPEPK", .modCodes = "0o0p000", .peaks = evenPeaks(2)},
  };
  fixture::writeLibrary(dir.file("in.old"), library);
  const CommandResult result = runVorrel({dir.file("in.old"), output});
  EXPECT_EQ(result.status, 1);
  // However many writes were refused, standard error gets a single closing line.
  EXPECT_EQ(linesStartingWith(result.err, "vorrel: ").size(), 1u) << result.err;
  const std::vector<std::string> failures = failureReports(result.out);
  ASSERT_EQ(failures.size(), param.failures.size()) << result.out;
  for (size_t i = 0; i < failures.size(); ++i) {
    // Matching the end alone lets a case leave out text that varies, such as the creation time in
    // the LibInfo statement.
    EXPECT_TRUE(failures[i].ends_with(param.failures[i])) << failures[i];
  }

  Database db(output);
  // The one remaining table is the one the case created, so the tables of the run itself were
  // rolled back. The queries further down would fail on the absent tables, hence the early return.
  if (param.libInfoRows < 0) {
    EXPECT_EQ(db.count("sqlite_master"), 1) << "only the table that was there";
    return;
  }
  // Ordering by rowid works for the RefSpectra table with a single column too, which has no id;
  // where id is the integer primary key, the two are the same number.
  EXPECT_EQ(column(db, "SELECT peptideSeq FROM RefSpectra ORDER BY rowid"), param.spectra);
  EXPECT_EQ(column(db,
                   "SELECT s.peptideSeq FROM RefSpectraPeaks p LEFT JOIN RefSpectra s "
                   "ON s.rowid = p.RefSpectraID ORDER BY p.rowid"),
            param.peaks);
  EXPECT_EQ(column(db,
                   "SELECT s.peptideSeq || ':' || m.position FROM Modifications m "
                   "LEFT JOIN RefSpectra s ON s.rowid = m.RefSpectraID ORDER BY m.id"),
            param.modifications);
  EXPECT_EQ(db.count("LibInfo"), param.libInfoRows);
}

// Expected where no spectrum is refused: peptides in sort-key order.
const std::vector<std::string> kAll = {"ACK", "BADPEPK", "CPEK"};
// The C of ACK and of CPEK gives a row without any code, at residues 2 and 1; BADPEPK has its two
// coded residues.
const std::vector<std::string> kAllModifications = {"ACK:2", "BADPEPK:2", "BADPEPK:4", "CPEK:1"};

// ABORT makes the insert fail with a message, while IGNORE lets the statement succeed without a
// row, which the run has to notice and report itself. A refused spectrum takes its peaks and
// modifications with it, but refused peaks or modifications leave the spectrum in place.
// ModificationsIgnored refuses position 4 alone, and BADPEPK:2 has to survive. With RefSpectra of
// another shape, three inserts and both indexes fail, giving five reports.
INSTANTIATE_TEST_SUITE_P(
    ExistingDatabases, ConversionFailure,
    ::testing::Values(
        FailureCase{true, "RefSpectra",
                    "CREATE TRIGGER refuse BEFORE INSERT ON RefSpectra "
                    "WHEN NEW.peptideSeq = 'BADPEPK' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                    {std::string("Error in statement: ") + kBadInsert + " [refused]."},
                    {"ACK", "CPEK"},
                    {"ACK", "CPEK"},
                    {"ACK:2", "CPEK:1"}, 2},
        FailureCase{true, "RefSpectraIgnored",
                    "CREATE TRIGGER refuse BEFORE INSERT ON RefSpectra "
                    "WHEN NEW.peptideSeq = 'BADPEPK' BEGIN SELECT RAISE(IGNORE); END",
                    {std::string("Error in statement: ") + kBadInsert +
                     " [the row was not inserted]."},
                    {"ACK", "CPEK"},
                    {"ACK", "CPEK"},
                    {"ACK:2", "CPEK:1"}, 2},
        FailureCase{true, "RefSpectraPeaks",
                    "CREATE TRIGGER refuse BEFORE INSERT ON RefSpectraPeaks WHEN NEW.RefSpectraID "
                    "= (SELECT id FROM RefSpectra WHERE peptideSeq = 'BADPEPK') "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                    {"Error in statement: INSERT INTO RefSpectraPeaks VALUES(2,?,?) [refused]."},
                    {"ACK", "BADPEPK", "CPEK"},
                    {"ACK", "CPEK"},
                    {"ACK:2", "BADPEPK:2", "BADPEPK:4", "CPEK:1"}, 2},
        FailureCase{true, "Modifications",
                    "CREATE TRIGGER refuse BEFORE INSERT ON Modifications WHEN NEW.RefSpectraID "
                    "= (SELECT id FROM RefSpectra WHERE peptideSeq = 'BADPEPK') "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                    {"Error in statement: INSERT INTO Modifications(RefSpectraID, position,mass) "
                     "VALUES(2,2,16.0) [refused].",
                     "Error in statement: INSERT INTO Modifications(RefSpectraID, position,mass) "
                     "VALUES(2,4,80.0) [refused]."},
                    {"ACK", "BADPEPK", "CPEK"},
                    {"ACK", "BADPEPK", "CPEK"},
                    {"ACK:2", "CPEK:1"}, 2},
        FailureCase{true, "RefSpectraPeaksIgnored",
                    "CREATE TRIGGER refuse BEFORE INSERT ON RefSpectraPeaks WHEN NEW.RefSpectraID "
                    "= (SELECT id FROM RefSpectra WHERE peptideSeq = 'BADPEPK') "
                    "BEGIN SELECT RAISE(IGNORE); END",
                    {"Error in statement: INSERT INTO RefSpectraPeaks VALUES(2,?,?) [the row was "
                     "not inserted]."},
                    {"ACK", "BADPEPK", "CPEK"},
                    {"ACK", "CPEK"},
                    {"ACK:2", "BADPEPK:2", "BADPEPK:4", "CPEK:1"}, 2},
        FailureCase{true, "ModificationsIgnored",
                    "CREATE TRIGGER refuse BEFORE INSERT ON Modifications WHEN NEW.position = 4 "
                    "BEGIN SELECT RAISE(IGNORE); END",
                    {"Error in statement: INSERT INTO Modifications(RefSpectraID, position,mass) "
                     "VALUES(2,4,80.0) [the row was not inserted]."},
                    {"ACK", "BADPEPK", "CPEK"},
                    {"ACK", "BADPEPK", "CPEK"},
                    {"ACK:2", "BADPEPK:2", "CPEK:1"}, 2},
        FailureCase{false, "LibInfoOfAnotherShape", "CREATE TABLE LibInfo(x)",
                    {"[table LibInfo has 1 columns but 5 values were supplied]."},
                    kAll, kAll, kAllModifications, 0},
        FailureCase{false, "RefSpectraOfAnotherShape", "CREATE TABLE RefSpectra(peptideSeq)",
                    {"[table RefSpectra has no column named precursorMZ].",
                     "[table RefSpectra has no column named precursorMZ].",
                     "[table RefSpectra has no column named precursorMZ].",
                     "idxPeptide ON RefSpectra (peptideSeq, precursorCharge) [no such column: "
                     "precursorCharge].",
                     "idxPeptideMod ON RefSpectra (peptideModSeq, precursorCharge) [no such "
                     "column: peptideModSeq]."},
                    {}, {}, {}, 1},
        FailureCase{false, "TableUnderAnIndexName", "CREATE TABLE idxPeptide(x)",
                    {"[there is already a table named idxPeptide]."},
                    kAll, kAll, kAllModifications, 1},
        // The three-value peaks insert cannot compile: the run stops.
        FailureCase{false, "PeaksTableOfAnotherShape",
                    "CREATE TABLE RefSpectraPeaks(RefSpectraID INTEGER, peakMZ BLOB)",
                    {"can't prepare SQL statement!1"}, {}, {}, {}, -1}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace vorrel::testing
