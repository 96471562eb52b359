// What the rows of one spectrum hold, as a conversion writes them. The writer binds
// these values or composes them into statement texts, and vorrel-check --source
// compares a database with them, so each written value is defined here once. None of
// it needs a database.
//
//   RefSpectra       peptideSeq       the entry's sequence, as is
//                    precursorMZ      the m/z widened to double and written "%.2f"; the
//                                     column holds the REAL that SQLite reads from it
//                    precursorCharge  the entry's charge
//                    peptideModSeq    the modified sequence (convert/modified_sequence.h)
//                    prevAA, nextAA   "-" each
//                    copies           the entry's copies
//                    numPeaks         the number of peaks
//   RefSpectraPeaks  peakMZ, ...      packPeaks of the entry's peaks (convert/peak_blobs.h)
//   Modifications    position, mass   per modified residue, by ascending position: the
//                                     position, and its massText (convert/
//                                     modified_sequence.h), read as REAL
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/modified_sequence.h"
#include "legacy/legacy_library.h"
#include "status/status.h"

namespace vorrel {

// Whether an insert can store the entry, and when not, why: SQLite ends a statement
// text at a NUL byte, so a sequence holding one cannot be quoted into it, and "%.2f"
// writes no number for a precursor m/z that is not finite.
Status storable(const LibraryEntry& entry);

// One Modifications row, apart from its ids.
struct ModificationValues {
  int32_t position = 0;
  std::string_view massText;
};

// The values of one entry's rows, apart from the ids and the peak arrays.
struct SpectrumValues {
  std::string_view peptideSeq;
  std::string_view precursorMZ;  // the decimal text
  int32_t precursorCharge = 0;
  std::string_view peptideModSeq;
  std::string_view prevAA;
  std::string_view nextAA;
  int32_t copies = 0;
  uint32_t numPeaks = 0;
  std::span<const ModificationValues> modifications;
};

// Turns one entry after another into the values of its rows, reusing its buffers.
class SpectrumValueBuilder {
 public:
  // The values of `entry`'s rows; their texts point into the entry and into the
  // builder, and stay valid until the next call. Throws ModCodesTooLong when the
  // entry's modification codes run past its sequence.
  const SpectrumValues& build(const LibraryEntry& entry);

 private:
  const std::string& knownMassText(double mass);

  SpectrumValues values_;
  std::string precursorMZ_;
  std::string modifiedSequence_;
  ModMasses masses_;
  std::vector<ModificationValues> modifications_;
  // Bits of a mass and its text; a deque, so that no text moves once made.
  std::deque<std::pair<uint64_t, std::string>> massTexts_;
};

}  // namespace vorrel
