// The row walk as its sink sees it. Through vorrel-check a spectrum's values only
// ever show as differences from a library, and the sink keeps every array that any
// record could match, so what the sink is handed is tested here directly: each value
// in the type it is stored with, arrays raw or inflated, none where they are not
// kept, and modification rows in id order.
#include "check/row_walk.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "check/findings.h"
#include "check/spectrum_comparison.h"
#include "sqlite/handles.h"
#include "test_support.h"

namespace vorrel::testing {
namespace {

// What the sink was handed for one spectrum, in words.
struct Seen {
  int64_t id = 0;
  std::string values;  // the eight values as the proof shows them
  std::optional<std::string> mz, intensity;
  std::string modifications;  // "(position, mass)" in the order handed over
};

class RecordingSink final : public check::SpectrumSink {
 public:
  explicit RecordingSink(uint64_t maxPeaks) : maxPeaks_(maxPeaks) {}
  uint64_t maxPeaksKept() const override { return maxPeaks_; }
  void spectrum(const check::StoredSpectrum& stored, bool) override {
    Seen seen;
    seen.id = stored.id;
    for (const check::StoredValue* value :
         {&stored.peptideSeq, &stored.precursorMZ, &stored.precursorCharge, &stored.peptideModSeq,
          &stored.prevAA, &stored.nextAA, &stored.copies, &stored.numPeaks}) {
      seen.values += (seen.values.empty() ? "" : " ") + check::shown(*value);
    }
    const auto bytes = [](const std::optional<std::span<const unsigned char>>& array) {
      return array ? std::optional<std::string>(std::string(array->begin(), array->end()))
                   : std::nullopt;
    };
    seen.mz = bytes(stored.mz);
    seen.intensity = bytes(stored.intensity);
    for (const check::StoredModification& row : stored.modifications) {
      seen.modifications += "(" + (row.position ? std::to_string(*row.position) : "none") + ", " +
                            (row.mass ? std::to_string(*row.mass) : "none") + ")";
    }
    seen_.push_back(seen);
  }
  const std::vector<Seen>& seen() const { return seen_; }

 private:
  uint64_t maxPeaks_;
  std::vector<Seen> seen_;
};

// `count` peaks of one m/z and one intensity, as raw arrays.
std::string rawMz(int count, double mz) {
  std::string out;
  for (int k = 0; k < count; ++k) out += littleEndian(std::bit_cast<uint64_t>(mz), 8);
  return out;
}
std::string rawIntensity(int count, float intensity) {
  std::string out;
  for (int k = 0; k < count; ++k) out += littleEndian(std::bit_cast<uint32_t>(intensity), 4);
  return out;
}

TEST(RowWalk, TheSinkSeesEveryValueAsStored) {
  ScratchDir dir;
  const std::string path = dir.file("rows.db");
  const std::string oneMz = rawMz(1, 100.0), oneIntensity = rawIntensity(1, 5.0f);
  const std::string manyMz = rawMz(50, 200.0), manyIntensity = rawIntensity(50, 7.0f);
  const auto peaksRow = [](const char* id, const std::string& mz, const std::string& intensity) {
    return std::string("INSERT INTO RefSpectraPeaks VALUES(") + id + ", " + mz + ", " + intensity +
           ")";
  };
  const std::string statements[] = {
      // Columns without a declared type keep every value in the type it was given.
      "CREATE TABLE RefSpectra(id INTEGER PRIMARY KEY, peptideSeq, precursorMZ, "
      "precursorCharge, peptideModSeq, prevAA, nextAA, copies, numPeaks)",
      "CREATE TABLE RefSpectraPeaks(RefSpectraID, peakMZ, peakIntensity)",
      "CREATE TABLE Modifications(id INTEGER PRIMARY KEY, RefSpectraID, position, mass)",
      // As a conversion writes it.
      "INSERT INTO RefSpectra VALUES(1, 'PMK', 445.13, 2, 'PM[+16.0]K', '-', '-', 3, 1)",
      peaksRow("1", hexLiteral(oneMz), hexLiteral(oneIntensity)),
      "INSERT INTO Modifications VALUES(1, 1, 2, 16.0)",
      // Values of other types that read alike as texts; both arrays compressed.
      "INSERT INTO RefSpectra VALUES(2, 123, '445.13', 2.5, 123, X'2D', NULL, '1', 50)",
      peaksRow("2", hexLiteral(zlibCompress(manyMz)), hexLiteral(zlibCompress(manyIntensity))),
      // numPeaks that is no count: no arrays; modification rows of odd types, in id
      // order, which is not the order of their positions.
      "INSERT INTO RefSpectra VALUES(3, 'PMK', 445.13, 2, 'PM[+16.0]K', '-', '-', 3, '1')",
      peaksRow("3", hexLiteral(oneMz), hexLiteral(oneIntensity)),
      "INSERT INTO Modifications VALUES(2, 3, 3, 16.0)",
      "INSERT INTO Modifications VALUES(3, 3, '1', 57)",
      "INSERT INTO Modifications VALUES(4, 3, 2, 'x')",
      // No peaks row.
      "INSERT INTO RefSpectra VALUES(4, 'K', 1.0, 1, '', '-', '-', 1, 0)",
      // Sound arrays of more values than the sink keeps; a peakIntensity that is no blob.
      "INSERT INTO RefSpectra VALUES(5, 'K', 1.0, 1, '', '-', '-', 1, 50)",
      peaksRow("5", hexLiteral(manyMz), hexLiteral(manyIntensity)),
      "INSERT INTO RefSpectra VALUES(6, 'K', 1.0, 1, '', '-', '-', 1, 1)",
      peaksRow("6", hexLiteral(oneMz), "5.0"),
      // Rows of no spectrum, whose ids are no integers.
      peaksRow("2.5", "X''", "X''"),
      peaksRow("'abc'", "X''", "X''"),
      "INSERT INTO Modifications VALUES(5, X'00', 1, 1.0)",
  };
  for (const std::string& statement : statements) runSql(path, statement);

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const Connection db(raw);
  check::Findings findings;
  RecordingSink sink(49);
  const check::Totals totals = check::walkRows(db.get(), findings, &sink);

  const std::vector<Seen> want = {
      {1, "'PMK' 445.13 2 'PM[+16.0]K' '-' '-' 3 1", oneMz, oneIntensity, "(2, 16.000000)"},
      {2, "123 '445.13' 2.5 123 a blob of 1 byte NULL '1' 50", std::nullopt, std::nullopt, ""},
      {3, "'PMK' 445.13 2 'PM[+16.0]K' '-' '-' 3 '1'", std::nullopt, std::nullopt,
       "(3, 16.000000)(none, none)(2, none)"},
      {4, "'K' 1 1 '' '-' '-' 1 0", std::nullopt, std::nullopt, ""},
      {5, "'K' 1 1 '' '-' '-' 1 50", std::nullopt, std::nullopt, ""},
      {6, "'K' 1 1 '' '-' '-' 1 1", oneMz, std::nullopt, ""},
  };
  ASSERT_EQ(sink.seen().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Seen& got = sink.seen()[i];
    SCOPED_TRACE("id " + std::to_string(want[i].id));
    EXPECT_EQ(got.id, want[i].id);
    EXPECT_EQ(got.values, want[i].values);
    EXPECT_EQ(got.mz, want[i].mz);
    EXPECT_EQ(got.intensity, want[i].intensity);
    EXPECT_EQ(got.modifications, want[i].modifications);
  }

  // With a sink that keeps more, the compressed arrays come inflated.
  check::Findings again;
  RecordingSink keepsAll(50);
  check::walkRows(db.get(), again, &keepsAll);
  ASSERT_EQ(keepsAll.seen().size(), want.size());
  EXPECT_EQ(keepsAll.seen()[1].mz, manyMz);
  EXPECT_EQ(keepsAll.seen()[1].intensity, manyIntensity);
  EXPECT_EQ(keepsAll.seen()[4].mz, manyMz);

  EXPECT_EQ(totals.spectra, 6u);
  EXPECT_EQ(totals.modifications, 5u);
  EXPECT_EQ(totals.compressedMz, 1u);
  EXPECT_EQ(totals.compressedIntensity, 1u);
  std::ostringstream summary;
  findings.print(summary, "rows.db", totals);
  EXPECT_EQ(linesStartingWith(summary.str(), "  orphan"),
            (std::vector<std::string>{"  orphan-peaks                  2  RefSpectraID 2.5, abc",
                                      "  orphan-modification           1  Modifications id 5"}));
  EXPECT_EQ(linesStartingWith(summary.str(), "  bad-num-peaks"),
            std::vector<std::string>{"  bad-num-peaks                 1  RefSpectra id 3"});
  EXPECT_EQ(linesStartingWith(summary.str(), "  not-a-blob"),
            std::vector<std::string>{
                "  not-a-blob                    1  RefSpectra id 6 (peakIntensity)"});
}

}  // namespace
}  // namespace vorrel::testing
