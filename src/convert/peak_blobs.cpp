#include "convert/peak_blobs.h"

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "coding/little_endian.h"

namespace vorrel {
namespace {

uint32_t arrayBytes(uint32_t count, uint32_t width) {
  if (count > std::numeric_limits<uint32_t>::max() / width) {
    throw std::length_error("peak array of " + std::to_string(count) +
                            " values is too large");
  }
  return count * width;
}

}  // namespace

PeakBlobs PeakPacker::packPeaks(const PeakList& peaks) {
  const uint32_t n = peaks.size();
  rawMz_.resize(arrayBytes(n, kMzBytes));
  rawIntensity_.resize(arrayBytes(n, kIntensityBytes));
  for (uint32_t k = 0; k < n; ++k) {
    const Peak peak = peaks[k];
    storeU64(rawMz_.data() + size_t{k} * kMzBytes, storedMzBits(peak.mz));
    storeU32(rawIntensity_.data() + size_t{k} * kIntensityBytes,
             storedIntensityBits(peak.intensity));
  }
  return {packArray(rawMz_, packedMz_), packArray(rawIntensity_, packedIntensity_)};
}

std::span<const unsigned char> PeakPacker::packArray(const std::vector<unsigned char>& raw,
                                                     std::vector<unsigned char>& packed) {
  // Only a stream strictly shorter than the raw array is stored, so it gets one byte
  // less room than that, and deflate may stop as soon as the room is full. Nothing
  // is shorter than an empty array.
  if (raw.empty()) return {};
  packed.resize(raw.size() - 1);
  if (const std::optional<size_t> length = deflate_.compress(raw, packed)) {
    return {packed.data(), *length};
  }
  return {raw.data(), raw.size()};
}

}  // namespace vorrel
