// A record as a conversion writes it, compared value for value with a stored
// spectrum.
//
// The expected values come from the converter's own code: the modified sequence and
// the masses from appendModifiedSequence, the precursor m/z and each mass as the REAL
// that its "%.2f" or "%.1f" text reads as. The peak arrays are compared by value,
// never by their stored bytes: raw or compressed, by whatever program or level, an
// array is right when it decodes to the record's values bit for bit (m/z widened to
// double), so that the database of another faithful converter compares equal too.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check/query.h"
#include "check/row_walk.h"
#include "convert/modified_sequence.h"
#include "legacy/legacy_library.h"

namespace vorrel::check {

// What a conversion writes for one record, apart from what the record holds as is.
struct WrittenSpectrum {
  const LibraryEntry* entry = nullptr;
  std::string mzText;  // "%.2f" of the precursor m/z
  double mz = 0;       // that text read by strtod
  std::string modifiedSequence;
  ModMasses masses;
};

class SpectrumComparison {
 public:
  // `db` is the database being checked: decimal texts are read the way it reads them.
  explicit SpectrumComparison(sqlite3* db);

  // What a conversion writes for `entry`; valid until the next call.
  const WrittenSpectrum& written(const LibraryEntry& entry);
  bool same(const WrittenSpectrum& written, const StoredSpectrum& stored);
  // The first field that differs, as "field: expected E, found F", followed by the
  // names of the other fields that differ.
  std::string difference(const WrittenSpectrum& written, const StoredSpectrum& stored);

 private:
  // A decimal text as a REAL.
  struct Decimal {
    std::string text;
    double read = 0;  // by strtod
  };
  bool readsAs(const std::string& text, double read, double stored);
  const Decimal& massDecimal(double mass);
  bool sameModifications(const WrittenSpectrum& written, const StoredSpectrum& stored);
  std::span<const StoredMass> byPosition(std::span<const StoredMass> rows);

  Query cast_;  // SQLite's own reading of a decimal text
  WrittenSpectrum written_;
  std::vector<std::pair<uint64_t, Decimal>> massDecimals_;  // bits of a mass, its text
  std::vector<StoredMass> sorted_;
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
  std::string modifiedSequence_;
  ModMasses masses_;
  std::vector<int64_t> positions_;
};

// A stored value as a difference shows it: a text quoted, with bytes that are not
// printable escaped.
std::string shown(const StoredValue& value);

}  // namespace vorrel::check
