// SpectrumComparison on stored spectra made by hand. A database that vorrel writes
// holds each value in its column's type, so through vorrel-check a value of another
// type that reads alike (a text '3' for copies 3) is never compared; here every
// field is changed alone, in value or in type, and same() must agree with the line
// that difference() gives.
#include "check/spectrum_comparison.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "check/row_walk.h"
#include "legacy/legacy_library.h"
#include "sqlite/handles.h"
#include "test_support.h"

namespace vorrel::testing {
namespace {

using check::StoredModification;
using check::StoredSpectrum;
using check::StoredValue;

// A value of `type`, holding what the one member of its type holds.
StoredValue valueOf(int type, int64_t integer, double real, std::string_view text,
                    uint64_t blobBytes) {
  StoredValue value;
  value.type = type;
  value.integer = integer;
  value.real = real;
  value.text = text;
  value.blobBytes = blobBytes;
  return value;
}
StoredValue text(std::string_view value) { return valueOf(SQLITE_TEXT, 0, 0, value, 0); }
StoredValue integer(int64_t value) { return valueOf(SQLITE_INTEGER, value, 0, {}, 0); }
StoredValue real(double value) { return valueOf(SQLITE_FLOAT, 0, value, {}, 0); }
// A blob is given by its byte count alone, which is what a difference line says of it: found a
// blob of 4 bytes.
StoredValue blob(uint64_t bytes) { return valueOf(SQLITE_BLOB, 0, 0, {}, bytes); }

// The span points into the given string, which must outlive it; a temporary would leave it
// dangling. The arrays below are therefore constants or named locals.
std::span<const unsigned char> bytesOf(const std::string& bytes) {
  return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

// PMCK with codes 0o00 at m/z 445.127, charge 2, copies 3, peaks (100.5, 5) and
// (200.25, 7); then K at m/z -0.0 with nothing else.
fixture::FixtureLibrary comparedLibrary() {
  fixture::FixtureLibrary library;
  // Code o on M gives 16.0 and the C with code 0 gives 57.0, so modifications stand at positions 2
  // and 3 though one code alone is other than 0.
  library.spectra = {{.precursorMz = 445.127f,
                      .charge = 2,
                      .copies = 3,
                      .sequence = "PMCK",
                      .modCodes = "0o00",
                      .peaks = {{100.5f, 5.0f}, {200.25f, 7.0f}}},
                     {.precursorMz = -0.0f, .charge = 1, .sequence = "K", .modCodes = ""}};
  return library;
}

// The m/z values are 8-byte doubles and the intensities 4-byte floats, both low byte first: 16 and
// 8 bytes for two peaks.
const std::string kMz = littleEndian(std::bit_cast<uint64_t>(100.5), 8) +
                        littleEndian(std::bit_cast<uint64_t>(200.25), 8);
const std::string kIntensity =
    littleEndian(std::bit_cast<uint32_t>(5.0f), 4) + littleEndian(std::bit_cast<uint32_t>(7.0f), 4);
// Differs from kMz in the second value alone, 200.5 for 200.25, so the line must name value 2.
const std::string kOtherMz = littleEndian(std::bit_cast<uint64_t>(100.5), 8) +
                             littleEndian(std::bit_cast<uint64_t>(200.5), 8);
// Position and mass are the second and third members: 16.0 at 2 and 57.0 at 3.
const std::vector<StoredModification> kMasses = {{1, 2, 16.0}, {2, 3, 57.0}};

// A spectrum as a conversion stores it, from the values of its columns.
StoredSpectrum storedAs(int64_t id, std::string_view sequence, double mz, int64_t charge,
                        std::string_view modSeq, int64_t copies, const std::string& mzArray,
                        const std::string& intensityArray, std::span<const StoredModification> masses) {
  // Arrays and modification rows are held as views, so what the caller passes must live as long as
  // the result.
  StoredSpectrum stored;
  stored.id = id;
  stored.peptideSeq = text(sequence);
  stored.precursorMZ = real(mz);
  stored.precursorCharge = integer(charge);
  stored.peptideModSeq = text(modSeq);
  stored.prevAA = text("-");
  stored.nextAA = text("-");
  stored.copies = integer(copies);
  // Counted from the intensities at 4 bytes each: 8 / 4 = 2 peaks. A case that shortens an array
  // afterwards leaves this count as it is.
  stored.numPeaks = integer(static_cast<int64_t>(intensityArray.size() / 4));
  stored.mz = bytesOf(mzArray);
  stored.intensity = bytesOf(intensityArray);
  stored.modifications = masses;
  return stored;
}

// The first record as a conversion stores it.
StoredSpectrum asWritten() {
  // 445.127 is stored as 445.13, its two-decimal text read back as a number.
  return storedAs(1, "PMCK", 445.13, 2, "PM[+16.0]C[+57.0]K", 3, kMz, kIntensity, kMasses);
}

// Reads the two records back with readLibrary and compares them with spectra made by hand; the
// in-memory database gets no tables and serves just as the connection that SpectrumComparison
// takes.
class SpectrumComparisonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::writeLibrary(dir_.file("in.old"), comparedLibrary());
    library_ = readLibrary(dir_.file("in.old"));
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    db_.reset(raw);
    comparison_ = std::make_unique<check::SpectrumComparison>(db_.get());
  }

  // The difference line, after checking that same() agrees with it.
  std::string differenceFrom(size_t record, const StoredSpectrum& stored) {
    const check::WrittenSpectrum& written = comparison_->written(library_->entry(record));
    const bool same = comparison_->same(written, stored);
    const std::string line = comparison_->difference(written, stored);
    // same() gives the verdict and difference() the words; the line must be empty exactly when the
    // two are equal. Kept in the helper, this check covers each comparison below.
    EXPECT_EQ(same, line.empty()) << line;
    return line;
  }

  // Members are destroyed in reverse order, so comparison_ goes before the connection whose
  // pointer it was given, then the library, then the directory.
  ScratchDir dir_;
  std::unique_ptr<HeldLibrary> library_;
  Connection db_;
  std::unique_ptr<check::SpectrumComparison> comparison_;
};

TEST_F(SpectrumComparisonTest, EachFieldChangedInValueOrTypeIsTheDifference) {
  // These rows are locals of the test because a changed spectrum only views them. A mass of
  // nullopt stands for a stored value that is no real and is written as a question mark.
  const std::vector<StoredModification> reversed = {kMasses[1], kMasses[0]};
  const std::vector<StoredModification> integerMass = {{1, 2, std::nullopt}, kMasses[1]};
  const std::vector<StoredModification> oneRow = {kMasses[1]};
  const struct {
    const char* name;
    std::function<void(StoredSpectrum&)> change;
    std::string line;
  } cases[] = {
      {"nothing", [](StoredSpectrum&) {}, ""},
      {"modification rows in another order", [&](StoredSpectrum& s) { s.modifications = reversed; },
       ""},
      {"peptideSeq a blob", [](StoredSpectrum& s) { s.peptideSeq = blob(4); },
       "peptideSeq: expected 'PMCK', found a blob of 4 bytes"},
      {"precursorMZ a text", [](StoredSpectrum& s) { s.precursorMZ = text("445.13"); },
       "precursorMZ: expected 445.13, found '445.13'"},
      {"precursorMZ one step above its text",
       [](StoredSpectrum& s) { s.precursorMZ = real(std::nextafter(445.13, 500.0)); },
       "precursorMZ: expected 445.13, found 445.13000000000005"},
      {"precursorCharge a text", [](StoredSpectrum& s) { s.precursorCharge = text("2"); },
       "precursorCharge: expected 2, found '2'"},
      {"peptideModSeq without a mass",
       [](StoredSpectrum& s) { s.peptideModSeq = text("PM[+16.0]CK"); },
       "peptideModSeq: expected 'PM[+16.0]C[+57.0]K', found 'PM[+16.0]CK'"},
      {"prevAA another text", [](StoredSpectrum& s) { s.prevAA = text("K"); },
       "prevAA: expected '-', found 'K'"},
      {"nextAA NULL", [](StoredSpectrum& s) { s.nextAA = {}; }, "nextAA: expected '-', found NULL"},
      {"copies a real", [](StoredSpectrum& s) { s.copies = real(3.5); },
       "copies: expected 3, found 3.5"},
      {"numPeaks another count", [](StoredSpectrum& s) { s.numPeaks = integer(3); },
       "numPeaks: expected 2, found 3"},
      {"no m/z array", [](StoredSpectrum& s) { s.mz.reset(); },
       "peakMZ: expected 2 values, found no array that decodes"},
      {"one intensity short", [](StoredSpectrum& s) { s.intensity = bytesOf(kIntensity).first(4); },
       "peakIntensity: expected 2 values, found 1 value"},
      {"an m/z value changed", [](StoredSpectrum& s) { s.mz = bytesOf(kOtherMz); },
       "peakMZ value 2: expected 200.25, found 200.5"},
      {"a mass stored as no real", [&](StoredSpectrum& s) { s.modifications = integerMass; },
       "Modifications: expected (2, 16.0), (3, 57.0), found (2, ?), (3, 57.0)"},
      {"a modification row missing", [&](StoredSpectrum& s) { s.modifications = oneRow; },
       "Modifications: expected (2, 16.0), (3, 57.0), found (3, 57.0)"},
      {"two fields",
       [](StoredSpectrum& s) {
         // Both are wrong, but just the first in field order is shown with its values; the other
         // is listed by name.
         s.precursorCharge = integer(3);
         s.numPeaks = integer(3);
       },
       "precursorCharge: expected 2, found 3 (also numPeaks)"},
      {"the first, an array and the modifications",
       [&](StoredSpectrum& s) {
         // An array difference carries its value number into the list as well, while Modifications
         // is named as a whole.
         s.peptideSeq = text("PMCR");
         s.mz = bytesOf(kOtherMz);
         s.modifications = oneRow;
       },
       "peptideSeq: expected 'PMCK', found 'PMCR' (also peakMZ value 2, Modifications)"},
  };
  for (const auto& c : cases) {
    StoredSpectrum stored = asWritten();
    c.change(stored);
    // The line prints enough digits to tell neighbours apart: one step above 445.13 shows as
    // 445.13000000000005, not as 445.13 again.
    EXPECT_EQ(differenceFrom(0, stored), c.line) << c.name;
  }
}

// SQLite stores a REAL -0.0 as the integer 0 and reads it back as +0.0; the record
// after one with modifications has none of its own.
TEST_F(SpectrumComparisonTest, NegativeZeroReadsBackAsZeroAndNothingCarriesOver) {
  // Record 0 goes first so that its modifications would show in record 1 if they were kept.
  EXPECT_EQ(differenceFrom(0, asWritten()), "");
  const std::string none;
  // K has no codes, so the modified sequence is empty, and the empty arrays give numPeaks 0.
  StoredSpectrum stored = storedAs(2, "K", 0.0, 1, "", 1, none, none, {});
  EXPECT_EQ(differenceFrom(1, stored), "");
  stored.precursorMZ = real(0.01);
  // The expected side still shows -0.00, the text written for -0.0, though the comparison above
  // took a stored 0.0 as equal to it.
  EXPECT_EQ(differenceFrom(1, stored), "precursorMZ: expected -0.00, found 0.01");
}

}  // namespace
}  // namespace vorrel::testing
