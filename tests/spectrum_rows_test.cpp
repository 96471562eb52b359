// The two ways SpectrumWriter inserts a spectrum: the statement texts, which define
// what is stored, and the bound values that the run uses for speed. Both must store
// the same rows, value for value and type for type.
#include "output/spectrum_rows.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "contract/entry_order.h"
#include "legacy/legacy_library.h"
#include "output/output_database.h"
#include "test_support.h"

namespace vorrel::testing {
namespace {

using fixture::FixtureLibrary;
using fixture::FixtureSpectrum;

// Values whose texts round at their last digit, or are long, or odd in some other way.
FixtureLibrary edgeLibrary() {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  FixtureLibrary library;
  // 0.125 and 0.375 are exact in binary, so rounding them to two decimals meets a true tie.
  // 16777217 has no float of its own and becomes 16777216, and 1e-45f becomes the least subnormal.
  const float mzs[] = {445.127f,    0.005f, 99.995f, 2.675f,  1.005f,    -0.0f,
                       -0.001f,     1e-30f, 1e-45f,  FLT_MIN, FLT_MAX,   -FLT_MAX,
                       16777217.0f, 1e20f,  0.125f,  0.375f,  1234.5678f};
  const char* sequences[] = {
      "PEP'TIDE'K",         "", "'); DROP TABLE RefSpectra; --", "IT\\S\r", "\x80\xfe\xff", "A[B]C",
      "ACDEFGHIKMNPQRSTVWY"};
  const char* codes[] = {"0000000000", "", "0", "atcd0", "000", "0o0", "atcdmops0SxC#00000"};
  // Both text arrays hold seven items, so a sequence is always paired with the codes at the same
  // index, and each pair comes round at least twice with a different m/z.
  for (size_t i = 0; i < std::size(mzs); ++i) {
    FixtureSpectrum spectrum;
    spectrum.precursorMz = mzs[i];
    spectrum.sequence = sequences[i % std::size(sequences)];
    spectrum.modCodes = codes[i % std::size(codes)];
    // Every third charge is the smallest int32; the others run from -4 at i = 1 through 0 at i = 5
    // to 11 at i = 16, so negative, zero and positive values are all stored.
    spectrum.charge = i % 3 == 0 ? kMin : static_cast<int32_t>(i) - 5;
    spectrum.copies = i % 4 == 0 ? kMax : static_cast<int32_t>(i);
    // The keys cycle through -2 to 2, so equal keys recur and the file is not in key order: i = 4
    // gets 2, then i = 5 gets -2.
    spectrum.sortKey = static_cast<int32_t>(i % 5) - 2;
    // Entry i has i peaks, so the first has none. Entry 3 gets m/z 100, 101 and 104 with
    // intensities 0, 1 and 2.
    for (size_t k = 0; k < i; ++k) {
      spectrum.peaks.push_back({100.0f + static_cast<float>(k * k), static_cast<float>(k)});
    }
    library.spectra.push_back(spectrum);
  }
  FixtureSpectrum longSequence;
  longSequence.sequence = std::string(5000, 'C');
  longSequence.modCodes = std::string(5000, '0');
  library.spectra.push_back(longSequence);
  // The odd values above come first, then ordinary random ones; the fixed seed gives every run the
  // same input.
  for (const FixtureSpectrum& spectrum : fixture::randomLibrary(300, {.seed = 19}).spectra) {
    library.spectra.push_back(spectrum);
  }
  return library;
}

// The compiled form of every insert the writer runs, in order.
int recordStatement(unsigned, void* statements, void* statement, void*) {
  // sqlite3_sql returns the text as it was prepared, with its ?1 placeholders unexpanded, which is
  // what tells a bound insert from a literal one. The text is copied because it belongs to the
  // statement.
  static_cast<std::vector<std::string>*>(statements)
      ->emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
  return 0;
}

// Writes the library's entries in their order into a new database at `path`, and
// returns the inserts that ran.
std::vector<std::string> writeAll(const HeldLibrary& library, const std::string& path,
                                  SpectrumWriter::Inserts inserts) {
  std::ostringstream report;
  Result<std::unique_ptr<OutputDatabase>> opened = OutputDatabase::open(path, report);
  if (!opened.ok()) throw std::runtime_error(path + ": " + opened.status().reason());
  const std::unique_ptr<OutputDatabase> db = std::move(opened.value());
  EXPECT_TRUE(db->configure().ok()) << path;
  // The time and the LSID are constants, so the LibInfo rows of two databases can be compared
  // whole.
  EXPECT_TRUE(db->createTablesAndLibInfo(library.header(), "time\n", "lsid").ok()) << path;
  std::vector<std::string> statements;
  // Tracing starts only after the tables and LibInfo exist, so the statements that set them up are
  // not recorded.
  sqlite3_trace_v2(db->handle(), SQLITE_TRACE_STMT, recordStatement, &statements);
  {
    // The block destroys the writer before tracing stops and the database is finished.
    SpectrumWriter writer(*db, inserts);
    // Both databases are filled in this same order, which lets their rows be compared position by
    // position.
    for (const LibraryEntry* entry : library.ordered()) {
      EXPECT_TRUE(writer.writeSpectrum(*entry).ok()) << path;
    }
  }
  // The callback holds a pointer to the local `statements`, so it must be removed before this
  // function returns; this also keeps what finish() runs out of the list.
  sqlite3_trace_v2(db->handle(), 0, nullptr, nullptr);
  const Status finished = db->finish();
  EXPECT_TRUE(finished.ok()) << path << ": " << finished.reason();
  EXPECT_EQ(report.str(), "") << path;
  return statements;
}

// A statement that is compiled once and run many times counts once for each run, since the trace
// reports runs.
size_t countStartingWith(const std::vector<std::string>& statements, const std::string& start) {
  size_t count = 0;
  for (const std::string& statement : statements) count += statement.starts_with(start);
  return count;
}

// Reals compared by their bits, so that -0.0 and 0.0 differ.
bool sameBits(const Value& a, const Value& b) {
  if (std::holds_alternative<double>(a) && std::holds_alternative<double>(b)) {
    return std::bit_cast<uint64_t>(std::get<double>(a)) ==
           std::bit_cast<uint64_t>(std::get<double>(b));
  }
  // Comparing variants also compares which alternative they hold, so the integer 1 and the real
  // 1.0 differ here.
  return a == b;
}

// Writes one library twice, once in each insert mode, then checks two things: that the traced
// statements show each mode was really used, and that the two databases hold equal rows. Without
// the first check, two runs in the same mode would agree and prove nothing.
TEST(SpectrumRows, BoundValuesStoreWhatTheStatementTextsStore) {
  ScratchDir dir;
  const FixtureLibrary fixture = edgeLibrary();
  // The entries go through a library file and back, so the writer gets them as the reader delivers
  // them.
  fixture::writeLibrary(dir.file("in.old"), fixture);
  const std::unique_ptr<HeldLibrary> read = readLibrary(dir.file("in.old"));
  const HeldLibrary& library = *read;

  const std::vector<std::string> bound =
      writeAll(library, dir.file("bound.db"), SpectrumWriter::Inserts::Bound);
  const std::vector<std::string> texts =
      writeAll(library, dir.file("texts.db"), SpectrumWriter::Inserts::StatementText);
  // Each database was written the way it is named: every spectrum row and
  // modification row by one compiled insert, or by its own statement text.
  const size_t spectra = fixture.spectra.size();
  // The fixture does not say how many modifications its codes yield, so the count from the
  // statement texts serves as the reference for the bound run.
  const size_t modifications = countStartingWith(texts, "INSERT INTO Modifications(");
  // Guards against an empty comparison: with no modification rows, the counts below would match at
  // zero.
  ASSERT_GT(modifications, spectra);
  EXPECT_EQ(countStartingWith(bound,
                              "INSERT INTO RefSpectra(peptideSeq, precursorMZ, "
                              "precursorCharge, peptideModSeq, prevAA, nextAA, copies, "
                              "numPeaks) VALUES(?1,"),
            spectra);
  // The prefix runs up to ?1, so an insert with literal values would not be counted and the total
  // would fall short.
  EXPECT_EQ(countStartingWith(bound,
                              "INSERT INTO Modifications(RefSpectraID, position,mass) "
                              "VALUES(?1,"),
            modifications);
  EXPECT_EQ(countStartingWith(texts, "INSERT INTO RefSpectra("), spectra);
  // The same column list followed by a placeholder must not occur, which rules out the bound form
  // in this run.
  EXPECT_EQ(countStartingWith(texts,
                              "INSERT INTO RefSpectra(peptideSeq, precursorMZ, "
                              "precursorCharge, peptideModSeq, prevAA, nextAA, copies, "
                              "numPeaks) VALUES(?"),
            0u);
  EXPECT_EQ(countStartingWith(texts,
                              "INSERT INTO Modifications(RefSpectraID, position,mass) "
                              "VALUES(?"),
            0u);

  // typeof adds the storage class of the columns where text, real or blob could be confused. The
  // row queries are sorted, so that both databases return their rows in a comparable order.
  const char* queries[] = {
      "SELECT * FROM LibInfo",
      "SELECT *, typeof(precursorMZ) FROM RefSpectra ORDER BY id",
      "SELECT *, typeof(peakMZ), typeof(peakIntensity) FROM RefSpectraPeaks ORDER BY rowid",
      "SELECT *, typeof(mass) FROM Modifications ORDER BY id",
  };
  const Database boundDb(dir.file("bound.db"));
  const Database textsDb(dir.file("texts.db"));
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    // The statement texts define what is stored, so their database gives the expected rows.
    const std::vector<Row> want = textsDb.query(query);
    const std::vector<Row> got = boundDb.query(query);
    // The sizes are asserted, not just expected, because the loops below index both results by the
    // size of `want`.
    ASSERT_EQ(got.size(), want.size());
    for (size_t row = 0; row < want.size(); ++row) {
      ASSERT_EQ(got[row].size(), want[row].size());
      for (size_t column = 0; column < want[row].size(); ++column) {
        EXPECT_TRUE(sameBits(got[row][column], want[row][column]))
            << "row " << row + 1 << ", column " << column + 1;
      }
    }
  }
}

}  // namespace
}  // namespace vorrel::testing
