/*
 * Decides whether a stored spectrum holds the values a conversion writes for a record, and words
 * what differs. `written` builds the expected values; compareFields then walks the fields in one
 * fixed order and hands each mismatch to a callback, with which `same` stops at the first and
 * `difference` collects them all. Texts and integers compare exactly, peaks by their bits, and the
 * precursor m/z and masses through readsAs, which may ask SQLite. ContentHash mixes both sides in
 * the same order, so that likely matches can be found before they are compared. Built values and
 * sorted rows live in the objects and are overwritten by later calls.
 */
#include "check/spectrum_comparison.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "check/peak_array_check.h"

namespace vorrel::check {
namespace {

constexpr size_t kShownBytes = 40;        // of a text
constexpr size_t kShownModifications = 8;

// The values a conversion stores for peak k.
uint64_t mzBits(const PeakList& peaks, uint32_t k) { return storedMzBits(peaks.mz(k)); }
uint32_t intensityBits(const PeakList& peaks, uint32_t k) {
  return storedIntensityBits(peaks.intensity(k));
}

// The index of the first value of `stored` that is not the record's, or the peak
// count when all are; `stored` holds as many values as the record has peaks.
uint32_t firstOtherValue(PeakColumn column, const PeakList& peaks,
                         std::span<const unsigned char> stored) {
  for (uint32_t k = 0; k < peaks.size(); ++k) {
    const unsigned char* at = stored.data() + size_t{k} * elementBytes(column);
    // Bits are compared, not numbers: a NaN matches a NaN of the same payload, and -0.0 does not
    // match +0.0.
    const bool same = column == PeakColumn::Mz ? loadU64(at) == mzBits(peaks, k)
                                               : loadU32(at) == intensityBits(peaks, k);
    if (!same) return k;
  }
  return peaks.size();
}

// The length test must come before firstOtherValue, which reads one value per peak without looking
// at the end of the array. A record without peaks matches an empty array, but not an absent one.
bool holdsAllValues(PeakColumn column, const PeakList& peaks,
                    const std::optional<std::span<const unsigned char>>& stored) {
  return stored && stored->size() == size_t{peaks.size()} * elementBytes(column) &&
         firstOtherValue(column, peaks, *stored) == peaks.size();
}

bool isText(const StoredValue& value, std::string_view text) {
  return value.type == SQLITE_TEXT && value.text == text;
}

// The type counts as well as the value: a charge stored as the text '2' is not the integer 2.
bool isInteger(const StoredValue& value, int64_t integer) {
  return value.type == SQLITE_INTEGER && value.integer == integer;
}

std::string quoted(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    // The limit counts bytes of the text, not characters shown, so escapes can make the result
    // longer. A text of exactly 40 bytes is shown whole, without dots.
    if (i == kShownBytes) return out + "'...";
    const char c = text[i];
    // Bytes from 0x80 up are negative where char is signed; unsigned, they pass the range test
    // below and print as two hex digits.
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, so that a text that really contains \x09 is not taken for an
    // escaped tab.
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The shortest text that reads back as `value`, `maxDigits` being enough for any
// value of its type; whole numbers up to that many digits are written out in full.
template <typename Real, typename Read>
std::string shortest(Real value, int maxDigits, Read read) {
  char text[32];
  const auto wide = static_cast<double>(value);
  // A NaN never equals what is read back, and the logarithm of an infinity has no int value, so
  // both leave before the search.
  if (!std::isfinite(value)) {
    std::snprintf(text, sizeof text, "%g", wide);
    return text;
  }
  int digits = 1;
  // Tries one digit more each time until the text reads back as the value. When none of the
  // shorter texts does, `digits` ends at maxDigits, which needs no test.
  for (; digits < maxDigits; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, wide);
    if (read(text) == value) break;
  }
  // "%g" turns to an exponent when the digits end before the decimal point.
  const int exponent = value == 0 ? 0 : static_cast<int>(std::floor(std::log10(std::fabs(wide))));
  std::snprintf(text, sizeof text, "%.*g", std::clamp(exponent + 1, digits, maxDigits), wide);
  return text;
}

std::string shortest(double value) {
  return shortest(value, 17, [](const char* text) { return std::strtod(text, nullptr); });
}
// Read back with strtof: strtod's 0.1 is not equal to the float 0.1 widened, so the search would
// run on to nine digits.
std::string shortest(float value) {
  return shortest(value, 9, [](const char* text) { return std::strtof(text, nullptr); });
}

// A REAL as its text with `decimals` places when that reads back as it, so that a
// value that was written with them shows as written.
std::string withDecimals(double value, int decimals) {
  char text[512];  // "%.1f" of the largest double takes 311 characters
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  // With one decimal, 57.0 shows as "57.0" rather than "57", while 57.02 would print as "57.0",
  // fails to read back and shows as "57.02".
  return std::strtod(text, nullptr) == value ? text : shortest(value);
}

// A value of another type is left to `shown`, so that an integer 445 appears as "445" and not as a
// REAL with decimals.
std::string shownReal(const StoredValue& value, int decimals) {
  return value.type == SQLITE_FLOAT ? withDecimals(value.real, decimals) : shown(value);
}

std::string valueCount(size_t count) {
  return std::to_string(count) + (count == 1 ? " value" : " values");
}

// Called when holdsAllValues has said no. Once absence and a wrong length are ruled out, some
// value must differ, so the index found below is less than the peak count and the loads stay
// inside the array.
FieldDifference arrayDifference(PeakColumn column, const PeakList& peaks,
                                const std::optional<std::span<const unsigned char>>& stored) {
  const char* name = column == PeakColumn::Mz ? "peakMZ" : "peakIntensity";
  const std::string expected = valueCount(peaks.size());
  if (!stored) return {name, expected, "no array that decodes"};
  const size_t width = elementBytes(column);
  if (stored->size() != size_t{peaks.size()} * width) {
    return {name, expected, valueCount(stored->size() / width)};
  }
  const uint32_t k = firstOtherValue(column, peaks, *stored);
  const unsigned char* at = stored->data() + size_t{k} * width;
  // Peaks are numbered from 1 for the reader: index 0 is "value 1".
  FieldDifference difference{std::string(name) + " value " + std::to_string(k + 1), "", ""};
  uint64_t expectedBits = 0, foundBits = 0;
  if (column == PeakColumn::Mz) {
    expectedBits = mzBits(peaks, k);
    foundBits = loadU64(at);
    // The m/z is shown as the double that is stored, which can have more digits than the float it
    // came from: 0.1 widened reads 0.10000000149011612.
    difference.expected = shortest(std::bit_cast<double>(expectedBits));
    difference.found = shortest(std::bit_cast<double>(foundBits));
  } else {
    expectedBits = intensityBits(peaks, k);
    foundBits = loadU32(at);
    difference.expected = shortest(peaks.intensity(k));
    difference.found = shortest(std::bit_cast<float>(static_cast<uint32_t>(foundBits)));
  }
  if (difference.expected == difference.found) {  // NaNs of other payloads
    char bits[32];
    std::snprintf(bits, sizeof bits, " (bits %#llx)", static_cast<unsigned long long>(expectedBits));
    difference.expected += bits;
    std::snprintf(bits, sizeof bits, " (bits %#llx)", static_cast<unsigned long long>(foundBits));
    difference.found += bits;
  }
  return difference;
}

// "(position, mass)"; appended piece by piece, since GCC 12 warns of an overlap
// that is none (-Wrestrict) in "(" + a string.
std::string pairOf(const std::string& position, const std::string& mass) {
  std::string pair = "(";
  pair += position;
  pair += ", ";
  pair += mass;
  pair += ')';
  return pair;
}

// "(position, mass), ..." of `count` modifications, `show(i)` giving the i-th.
template <typename Show>
std::string listOf(size_t count, Show show) {
  if (count == 0) return "none";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    // Eight modifications are shown in full; a ninth turns the rest into dots.
    if (i == kShownModifications) return out + ", ...";
    if (i > 0) out += ", ";
    out += show(i);
  }
  return out;
}

}  // namespace

std::string shown(const StoredValue& value) {
  switch (value.type) {
    case SQLITE_INTEGER:
      return std::to_string(value.integer);
    case SQLITE_FLOAT:
      return shortest(value.real);
    case SQLITE_TEXT:
      return quoted(value.text);
    case SQLITE_BLOB:
      return "a blob of " + std::to_string(value.blobBytes) + (value.blobBytes == 1 ? " byte" : " bytes");
    default:
      return "NULL";
  }
}

SpectrumComparison::SpectrumComparison(sqlite3* db) {
  // Prepared once and bound anew for each text. Without a database it stays empty, and readsAs
  // then has just the strtod reading to go by.
  if (db != nullptr) cast_.emplace(db, "SELECT CAST(?1 AS REAL)");
}

const WrittenSpectrum& SpectrumComparison::written(const LibraryEntry& entry) {
  written_.entry = &entry;
  written_.values = builder_.build(entry);
  // The copy into a string gives strtod the terminating zero that a string_view does not promise.
  written_.mz = std::strtod(std::string(written_.values.precursorMZ).c_str(), nullptr);
  return written_;
}

// Compared with ==, not by bits: SQLite stores a REAL -0.0 as the integer 0 and reads
// it back as +0.0. A decimal text is never NaN.
bool SpectrumComparison::readsAs(std::string_view text, double read, double stored) {
  // Most of the cost is avoided here: SQLite is asked just when the strtod reading does not match.
  if (read == stored) return true;
  if (!cast_) return false;
  // SQLite has its own routine for reading decimal texts, which on some builds
  // differs from strtod in the last bit; what it reads is what it stores.
  cast_->bindText(1, text);
  // The column is read before the reset, which ends the row. The reset in turn must come before
  // the next call, since SQLite refuses to bind to a statement that is still being stepped.
  const bool same = cast_->step() && cast_->type(0) == SQLITE_FLOAT && cast_->real(0) == stored;
  cast_->reset();
  return same;
}

double SpectrumComparison::massRead(std::string_view massText) {
  for (const auto& [text, read] : massReadings_) {
    if (text == massText) return read;
  }
  std::string text(massText);
  // Read before the move below, which takes the characters out of `text`.
  const double read = std::strtod(text.c_str(), nullptr);
  massReadings_.emplace_back(std::move(text), read);
  return read;
}

// Rows by ascending position, as a conversion writes them; another converter may
// have written them in another order.
std::span<const StoredModification> SpectrumComparison::byPosition(std::span<const StoredModification> rows) {
  const auto before = [](const StoredModification& a, const StoredModification& b) {
    // A row without a position sorts first, which keeps the ordering consistent for the sort.
    return a.position.value_or(INT64_MIN) < b.position.value_or(INT64_MIN);
  };
  // Rows already in order are returned as they are, without a copy. Otherwise the result points
  // into sorted_ and holds until the next call that has to sort.
  if (std::is_sorted(rows.begin(), rows.end(), before)) return rows;
  sorted_.assign(rows.begin(), rows.end());
  // Rows that share a position keep their stored order, so two masses at one position must also be
  // stored in the expected order to compare equal.
  std::stable_sort(sorted_.begin(), sorted_.end(), before);
  return sorted_;
}

bool SpectrumComparison::sameModifications(const WrittenSpectrum& written,
                                           const StoredSpectrum& stored) {
  const std::span<const ModificationValues> expected = written.values.modifications;
  // Equal counts are what makes expected[k] valid for each row below.
  if (stored.modifications.size() != expected.size()) return false;
  const std::span<const StoredModification> rows = byPosition(stored.modifications);
  for (size_t k = 0; k < rows.size(); ++k) {
    // An absent position is unequal to any number, and an absent mass returns here before it is
    // dereferenced.
    if (rows[k].position != expected[k].position || !rows[k].mass) return false;
    if (!readsAs(expected[k].massText, massRead(expected[k].massText), *rows[k].mass)) {
      return false;
    }
  }
  return true;
}

// Gives both lists rather than the first row that differs, because their lengths may differ. The
// rows are sorted again so that they line up with the expected ones; an absent position or mass
// shows as "?".
FieldDifference SpectrumComparison::modificationsDifference(const WrittenSpectrum& written,
                                                            const StoredSpectrum& stored) {
  const std::span<const ModificationValues> expected = written.values.modifications;
  const std::span<const StoredModification> rows = byPosition(stored.modifications);
  return {"Modifications", listOf(expected.size(), [&](size_t i) {
            return pairOf(std::to_string(expected[i].position), std::string(expected[i].massText));
          }),
          listOf(rows.size(), [&](size_t i) {
            return pairOf(rows[i].position ? std::to_string(*rows[i].position) : "?",
                          rows[i].mass ? withDecimals(*rows[i].mass, 1) : "?");
          })};
}

template <typename Differs>
bool SpectrumComparison::compareFields(const WrittenSpectrum& written,
                                       const StoredSpectrum& stored, Differs differs) {
  const SpectrumValues& want = written.values;
  const PeakList& peaks = written.entry->peaks;
  // The difference is passed as a function, so its texts are built just when the callback calls
  // it. The result is true when the field matches or the callback wants to go on; false ends the
  // chain of && below.
  const auto field = [&](bool same, auto makeDifference) {
    return same || differs(makeDifference);
  };
  const auto text = [&](const char* name, const StoredValue& value, std::string_view expected) {
    return field(isText(value, expected),
                 [&] { return FieldDifference{name, quoted(expected), shown(value)}; });
  };
  const auto integer = [&](const char* name, const StoredValue& value, int64_t expected) {
    return field(isInteger(value, expected),
                 [&] { return FieldDifference{name, std::to_string(expected), shown(value)}; });
  };
  const auto array = [&](PeakColumn column,
                         const std::optional<std::span<const unsigned char>>& values) {
    return field(holdsAllValues(column, peaks, values),
                 [&] { return arrayDifference(column, peaks, values); });
  };
  const StoredValue& mz = stored.precursorMZ;
  // The order of this chain is the order of the report: the first mismatch is the one `difference`
  // gives with its values. The type test on the m/z comes before its `real` is used.
  return text("peptideSeq", stored.peptideSeq, want.peptideSeq) &&
         field(mz.type == SQLITE_FLOAT && readsAs(want.precursorMZ, written.mz, mz.real),
               [&] {
                 return FieldDifference{"precursorMZ", std::string(want.precursorMZ),
                                        shownReal(mz, 2)};
               }) &&
         integer("precursorCharge", stored.precursorCharge, want.precursorCharge) &&
         text("peptideModSeq", stored.peptideModSeq, want.peptideModSeq) &&
         text("prevAA", stored.prevAA, want.prevAA) && text("nextAA", stored.nextAA, want.nextAA) &&
         integer("copies", stored.copies, want.copies) &&
         integer("numPeaks", stored.numPeaks, want.numPeaks) &&
         array(PeakColumn::Mz, stored.mz) && array(PeakColumn::Intensity, stored.intensity) &&
         field(sameModifications(written, stored),
               [&] { return modificationsDifference(written, stored); });
}

bool SpectrumComparison::same(const WrittenSpectrum& written, const StoredSpectrum& stored) {
  // Returning false ends the walk at the first mismatch, and no difference text is made.
  return compareFields(written, stored, [](const auto&) { return false; });
}

std::string SpectrumComparison::difference(const WrittenSpectrum& written,
                                           const StoredSpectrum& stored) {
  std::vector<FieldDifference> found;
  compareFields(written, stored, [&found](const auto& makeDifference) {
    found.push_back(makeDifference());
    // Returning true carries the walk through to the last field. compareFields then returns true
    // whatever differed, so the list tells the outcome.
    return true;
  });
  if (found.empty()) return {};
  std::string line =
      found[0].field + ": expected " + found[0].expected + ", found " + found[0].found;
  // Three differing fields read, for example, "copies: expected 2, found 3 (also numPeaks,
  // Modifications)"; the closing bracket is added just when there is a second one.
  for (size_t k = 1; k < found.size(); ++k) line += (k == 1 ? " (also " : ", ") + found[k].field;
  return found.size() > 1 ? line + ")" : line;
}

namespace {

// Mixes one value at a time into a 64-bit state; not for adversaries, only to find
// the candidates that the comparison then proves.
class Mixer {
 public:
  void add(uint64_t value) {
    // Each step can be undone (the multiplier is odd), so from one state two different values lead
    // to two different states. The shift brings high bits down, since a multiplication carries
    // changes only upward.
    state_ = (state_ ^ value) * 0x9E3779B97F4A7C15ull;
    state_ ^= state_ >> 29;
  }
  void add(std::string_view bytes) {
    // The length goes in first, so that "AB" then "C" differs from "A" then "BC", and a trailing
    // zero byte differs from the padding of the tail.
    add(bytes.size());
    size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
      add(loadU64(reinterpret_cast<const unsigned char*>(bytes.data() + at)));
    }
    uint64_t tail = 0;
    for (size_t shift = 0; at < bytes.size(); ++at, shift += 8) {
      tail |= uint64_t{static_cast<unsigned char>(bytes[at])} << shift;
    }
    // Mixed in even when no bytes are left: 10 bytes give the length, one word and a tail of two
    // bytes, 16 bytes give the length, two words and a zero tail.
    add(tail);
  }
  uint64_t value() const { return state_; }

 private:
  uint64_t state_ = 0x243F6A8885A308D3ull;
};

void addInteger(Mixer& mixer, int64_t value) { mixer.add(static_cast<uint64_t>(value)); }

}  // namespace

// Must mix the same values in the same order as the overload for stored spectra, or equal spectra
// would hash apart. prevAA and nextAA are not mixed in either, so spectra that differ just there
// share a hash and are told apart by the comparison.
uint64_t ContentHash::of(const LibraryEntry& entry) {
  const SpectrumValues& values = builder_.build(entry);
  Mixer mixer;
  mixer.add(values.peptideSeq);
  addInteger(mixer, values.precursorCharge);
  mixer.add(values.peptideModSeq);
  addInteger(mixer, values.copies);
  addInteger(mixer, values.numPeaks);
  for (uint32_t k = 0; k < entry.peaks.size(); ++k) mixer.add(mzBits(entry.peaks, k));
  for (uint32_t k = 0; k < entry.peaks.size(); ++k) mixer.add(intensityBits(entry.peaks, k));
  // Goes in the builder's row order, which has to be ascending by position to agree with the
  // sorted positions of a stored spectrum.
  for (const ModificationValues& row : values.modifications) addInteger(mixer, row.position);
  return mixer.value();
}

std::optional<uint64_t> ContentHash::of(const StoredSpectrum& stored) {
  if (stored.peptideSeq.type != SQLITE_TEXT || stored.precursorCharge.type != SQLITE_INTEGER ||
      stored.peptideModSeq.type != SQLITE_TEXT || stored.copies.type != SQLITE_INTEGER ||
      stored.numPeaks.type != SQLITE_INTEGER || stored.numPeaks.integer < 0 || !stored.mz ||
      !stored.intensity) {
    return std::nullopt;
  }
  const auto count = static_cast<uint64_t>(stored.numPeaks.integer);
  // The arrays must hold exactly as many values as numPeaks says, so the loops below, which step
  // by whole values, end at the end of each array.
  if (stored.mz->size() != count * kMzBytes || stored.intensity->size() != count * kIntensityBytes) {
    return std::nullopt;
  }
  positions_.clear();
  for (const StoredModification& row : stored.modifications) {
    // Masses are not looked at here: a row without one still gets a hash, and sameModifications
    // turns it down later.
    if (!row.position) return std::nullopt;
    positions_.push_back(*row.position);
  }
  // A plain sort will do, as equal positions are interchangeable once the masses are left out.
  std::sort(positions_.begin(), positions_.end());
  Mixer mixer;
  mixer.add(stored.peptideSeq.text);
  addInteger(mixer, stored.precursorCharge.integer);
  mixer.add(stored.peptideModSeq.text);
  addInteger(mixer, stored.copies.integer);
  mixer.add(count);
  for (size_t at = 0; at < stored.mz->size(); at += kMzBytes) {
    mixer.add(loadU64(stored.mz->data() + at));
  }
  for (size_t at = 0; at < stored.intensity->size(); at += kIntensityBytes) {
    mixer.add(loadU32(stored.intensity->data() + at));
  }
  for (const int64_t position : positions_) addInteger(mixer, position);
  return mixer.value();
}

}  // namespace vorrel::check
