// Peak lists to the two stored arrays of a spectrum.
//
// m/z values are stored as little-endian IEEE binary64 (widened from the file's
// single precision), intensities as little-endian binary32, unchanged. Each array is
// stored as the zlib stream of zlib's compress() at the default level when that
// stream is strictly shorter than the raw array, and raw otherwise. Readers tell the
// two forms apart by length alone: raw is exactly numPeaks * 8 (m/z) or
// numPeaks * 4 (intensity) bytes, compressed is shorter.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "convert/deflate_stream.h"
#include "legacy/legacy_library.h"

namespace vorrel {

// One stored element of each array: its width, and its bits from the file's value.
// These are what a conversion stores and what vorrel-check --source compares with.
constexpr uint32_t kMzBytes = 8;         // peakMZ, binary64
constexpr uint32_t kIntensityBytes = 4;  // peakIntensity, binary32
// The m/z widened to double, which is exact.
inline uint64_t storedMzBits(float mz) { return std::bit_cast<uint64_t>(static_cast<double>(mz)); }
inline uint32_t storedIntensityBits(float intensity) { return std::bit_cast<uint32_t>(intensity); }

// The stored bytes of both arrays. They point into the PeakPacker that made them.
struct PeakBlobs {
  std::span<const unsigned char> mz;
  std::span<const unsigned char> intensity;
};

// Packs one peak list after another, reusing its buffers and its deflate stream.
class PeakPacker {
 public:
  // The blobs stay valid until the next call. Throws std::length_error when an
  // array's byte size does not fit in 32 bits.
  PeakBlobs packPeaks(const PeakList& peaks);

 private:
  // Compresses `raw` into `packed`; returns whichever of the two is stored.
  std::span<const unsigned char> packArray(const std::vector<unsigned char>& raw,
                                           std::vector<unsigned char>& packed);

  DeflateStream deflate_;
  std::vector<unsigned char> rawMz_, rawIntensity_, packedMz_, packedIntensity_;
};

}  // namespace vorrel
