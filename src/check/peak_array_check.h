// Checks one stored peak array against the rule that tells raw from compressed.
//
// An array of n elements is raw when its blob is exactly n * 8 bytes (peakMZ,
// little-endian binary64) or n * 4 bytes (peakIntensity, little-endian binary32), and
// a zlib stream when it is shorter; that stream must inflate to exactly the raw
// length, with nothing after it. A longer blob is a fault. The values are scanned
// for NaN and infinities, and m/z values for a descent, which are notes only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "convert/peak_blobs.h"

namespace vorrel::check {

enum class PeakColumn { Mz, Intensity };

// The bytes of one stored element, as a conversion writes them.
inline size_t elementBytes(PeakColumn column) {
  return column == PeakColumn::Mz ? kMzBytes : kIntensityBytes;
}

enum class ArrayForm { Raw, Compressed, TooLong, BadCompressed };

struct ArrayCheck {
  ArrayForm form = ArrayForm::Raw;
  bool nonFinite = false;
  bool descending = false;  // an m/z value below the one before it
  // The raw array, when it was asked for and the form is sound: the stored blob
  // itself, or its inflated copy, which stays valid until the next check of the
  // same column.
  std::optional<std::span<const unsigned char>> values;
};

// Reuses one inflate stream and one output chunk for every array it checks.
class PeakArrayChecker {
 public:
  PeakArrayChecker();
  ~PeakArrayChecker();
  PeakArrayChecker(const PeakArrayChecker&) = delete;
  PeakArrayChecker& operator=(const PeakArrayChecker&) = delete;

  ArrayCheck check(PeakColumn column, std::span<const unsigned char> stored, uint64_t count,
                   bool keepValues = false);

 private:
  class InflateStream;  // zlib's, kept out of this header
  std::unique_ptr<InflateStream> stream_;
  std::vector<unsigned char> chunk_;
  std::array<std::vector<unsigned char>, 2> inflated_;  // kept values, by column
};

}  // namespace vorrel::check
