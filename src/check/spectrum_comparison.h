// A record as a conversion writes it, compared value for value with a stored
// spectrum.
//
// The expected values are the converter's own, from contract/spectrum_values.h: the
// texts and integers as they are, the precursor m/z and each mass as the REAL that
// its decimal text reads as. The peak arrays are compared by value,
// never by their stored bytes: raw or compressed, by whatever program or level, an
// array is right when it decodes to the record's values bit for bit (m/z widened to
// double), so that the database of another faithful converter compares equal too.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check/query.h"
#include "check/row_walk.h"
#include "legacy/legacy_library.h"
#include "contract/spectrum_values.h"

namespace vorrel::check {

// What a conversion writes for one record.
struct WrittenSpectrum {
  const LibraryEntry* entry = nullptr;  // its peaks, which are compared by value
  SpectrumValues values;
  double mz = 0;  // the precursorMZ text read by strtod
};

// One field that differs: its name, what a conversion writes and what is stored.
struct FieldDifference {
  std::string field;
  std::string expected;
  std::string found;
};

class SpectrumComparison {
 public:
  // `db` is the database being checked: decimal texts are read the way it reads them.
  // Without one (nullptr, on a thread that makes no SQLite call) a text that strtod
  // reads otherwise than its stored REAL counts as a difference, so that `same` is
  // then sure and a difference is not.
  explicit SpectrumComparison(sqlite3* db);

  // What a conversion writes for `entry`; valid until the next call.
  const WrittenSpectrum& written(const LibraryEntry& entry);
  bool same(const WrittenSpectrum& written, const StoredSpectrum& stored);
  // The first field that differs, as "field: expected E, found F", followed by the
  // names of the other fields that differ.
  std::string difference(const WrittenSpectrum& written, const StoredSpectrum& stored);

 private:
  // Compares the fields in column order. Each field that differs is handed to
  // `differs` as a function that makes its FieldDifference, and the comparison goes on
  // while `differs` returns true. True when no field differed.
  template <typename Differs>
  bool compareFields(const WrittenSpectrum& written, const StoredSpectrum& stored,
                     Differs differs);
  bool readsAs(std::string_view text, double read, double stored);
  double massRead(std::string_view massText);
  bool sameModifications(const WrittenSpectrum& written, const StoredSpectrum& stored);
  FieldDifference modificationsDifference(const WrittenSpectrum& written,
                                          const StoredSpectrum& stored);
  std::span<const StoredModification> byPosition(std::span<const StoredModification> rows);

  std::optional<Query> cast_;  // SQLite's own reading of a decimal text
  SpectrumValueBuilder builder_;
  WrittenSpectrum written_;
  // Mass texts come from a table of a few values, so each is read by strtod once.
  std::vector<std::pair<std::string, double>> massReadings_;
  std::vector<StoredModification> sorted_;
};

// A hash of the values that compare exactly, so that equal spectra hash alike; the
// two kinds of REAL are left out, whose readings may differ in the last bit.
class ContentHash {
 public:
  uint64_t of(const LibraryEntry& entry);
  // None when the spectrum's types or arrays are not what a conversion writes, so
  // that it equals no record.
  std::optional<uint64_t> of(const StoredSpectrum& stored);

 private:
  SpectrumValueBuilder builder_;
  std::vector<int64_t> positions_;
};

// A stored value as a difference shows it: a text quoted, with bytes that are not
// printable escaped.
std::string shown(const StoredValue& value);

}  // namespace vorrel::check
