/*
 * Checks whether an entry can be stored and, separately, turns an entry into the values of its
 * rows. A build first refills the builder's text and list buffers, then points the views in
 * values_ at them and at the entry. Only the cache of mass texts carries over from one call to the
 * next.
 */
#include "contract/spectrum_values.h"

#include <bit>
#include <cmath>
#include <cstdio>

namespace vorrel {
namespace {

constexpr std::string_view kNoNeighbour = "-";  // prevAA and nextAA

void formatDecimal(std::string& out, const char* format, double value) {
  char text[512];  // "%.1f" of the largest double takes 311 characters
  const int length = std::snprintf(text, sizeof text, format, value);
  out.assign(text, static_cast<size_t>(length));
}

}  // namespace

Status storable(const LibraryEntry& entry) {
  if (entry.sequence.find('\0') != std::string_view::npos) {
    return Status::failure(Status::Code::kRefused, "its sequence holds a NUL byte");
  }
  if (!std::isfinite(entry.precursorMz)) {
    return Status::failure(Status::Code::kRefused, "its precursor m/z is not a finite number");
  }
  return {};
}

const SpectrumValues& SpectrumValueBuilder::build(const LibraryEntry& entry) {
  modifiedSequence_.clear();
  masses_.clear();
  appendModifiedSequence(entry.sequence, entry.modCodes, modifiedSequence_, masses_);
  // Two decimals are kept, so an m/z of 500.256 becomes "500.26".
  formatDecimal(precursorMZ_, "%.2f", static_cast<double>(entry.precursorMz));
  modifications_.clear();
  for (const auto& [position, mass] : masses_) modifications_.push_back({position, knownMassText(mass)});

  // The views are taken only once the buffers are complete, since appending to a string or vector
  // may move its storage.
  values_.peptideSeq = entry.sequence;
  values_.precursorMZ = precursorMZ_;
  values_.precursorCharge = entry.charge;
  values_.peptideModSeq = modifiedSequence_;
  values_.prevAA = kNoNeighbour;
  values_.nextAA = kNoNeighbour;
  values_.copies = entry.copies;
  values_.numPeaks = entry.peaks.size();
  values_.modifications = modifications_;
  return values_;
}

// Masses come from a table of a few values, so each one's text is made once.
const std::string& SpectrumValueBuilder::knownMassText(double mass) {
  // Comparing bit patterns makes the lookup exact, without rounding or the special cases of
  // floating-point equality.
  const auto bits = std::bit_cast<uint64_t>(mass);
  for (const auto& [known, text] : massTexts_) {
    if (known == bits) return text;
  }
  return massTexts_.emplace_back(bits, vorrel::massText(mass)).second;
}

}  // namespace vorrel
