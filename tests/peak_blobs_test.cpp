#include "convert/peak_blobs.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <cstdint>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "coding/little_endian.h"
#include "test_support.h"

namespace vorrel {
namespace {

using testing::inflateExactly;
using testing::zlibCompress;

// Peaks as the file holds them, float32 pairs, with the raw arrays they must become.
struct Peaks {
  std::string pairs, rawMz, rawIntensity;

  void add(float mz, float intensity) {
    addBits(std::bit_cast<uint32_t>(mz), std::bit_cast<uint32_t>(intensity));
  }
  void addBits(uint32_t mz, uint32_t intensity) {
    appendU32(pairs, mz);
    appendU32(pairs, intensity);
    const double widened = std::bit_cast<float>(mz);
    appendU64(rawMz, std::bit_cast<uint64_t>(widened));
    appendU32(rawIntensity, intensity);
  }
  PeakList list() const {
    return {reinterpret_cast<const unsigned char*>(pairs.data()),
            static_cast<uint32_t>(pairs.size() / 8)};
  }
};

std::string bytes(std::span<const unsigned char> blob) { return {blob.begin(), blob.end()}; }

enum class Form { kRaw, kCompressed };

// The stored array is zlib's compress() of the raw array when that is strictly shorter,
// and the raw array otherwise.
void expectStored(const std::string& stored, const std::string& raw, Form form) {
  const std::string stream = zlibCompress(raw);
  if (form == Form::kCompressed) {
    ASSERT_LT(stream.size(), raw.size());
    EXPECT_EQ(stored, stream);
    EXPECT_EQ(inflateExactly(stored, raw.size()), raw);
  } else {
    EXPECT_GE(stream.size(), raw.size());
    EXPECT_EQ(stored, raw);
  }
}

TEST(PeakBlobs, SmallListLayoutByteForByte) {
  Peaks peaks;
  peaks.add(100.1f, 1234.5f);
  peaks.add(250.75f, 0.1f);
  PeakPacker packer;
  const PeakBlobs blobs = packer.packPeaks(peaks.list());
  // 100.1f widens to 0x4059066660000000, not to 0x4059066666666666, the double
  // nearest 100.1.
  EXPECT_EQ(bytes(blobs.mz), std::string("\x00\x00\x00\x60\x66\x06\x59\x40"
                                         "\x00\x00\x00\x00\x00\x58\x6f\x40", 16));
  EXPECT_EQ(bytes(blobs.intensity), std::string("\x00\x50\x9a\x44"
                                                "\xcd\xcc\xcc\x3d", 8));
}

Peaks regularPeaks(int count) {
  Peaks peaks;
  for (int k = 0; k < count; ++k) peaks.add(200.0f + 0.5f * static_cast<float>(k), 100.0f);
  return peaks;
}

Peaks randomPeaks(int count, uint32_t seed) {
  std::mt19937 rng(seed);
  Peaks peaks;
  for (int k = 0; k < count; ++k) {
    const auto mz = static_cast<uint32_t>(rng()), intensity = static_cast<uint32_t>(rng());
    peaks.addBits(mz, intensity);
  }
  return peaks;
}

struct Case {
  const char* name;
  Peaks peaks;
  Form mz, intensity;
};

TEST(PeakBlobs, EachArrayStoredCompressedOnlyWhenShorter) {
  const Case cases[] = {
      {"regular values compress", regularPeaks(500), Form::kCompressed, Form::kCompressed},
      // Widened floats end in zero bits, so only the intensities stay incompressible.
      {"random bits", randomPeaks(500, 7), Form::kCompressed, Form::kRaw},
      {"single peak", regularPeaks(1), Form::kRaw, Form::kRaw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeakPacker packer;
    const PeakBlobs blobs = packer.packPeaks(c.peaks.list());
    expectStored(bytes(blobs.mz), c.peaks.rawMz, c.mz);
    expectStored(bytes(blobs.intensity), c.peaks.rawIntensity, c.intensity);
  }
}

// A run of zero intensities before random ones, grown until zlib's stream is exactly as
// long as the raw intensities: the tie that must store the raw array.
Peaks intensitiesCompressingToTheirOwnLength() {
  for (const int count : {16, 32, 64, 128}) {
    for (int zeros = 0; zeros < count; ++zeros) {
      std::mt19937 rng(static_cast<uint32_t>(count));
      Peaks peaks;
      for (int k = 0; k < count; ++k) {
        const uint32_t intensity = k < zeros ? 0 : static_cast<uint32_t>(rng());
        peaks.addBits(std::bit_cast<uint32_t>(300.0f), intensity);
      }
      if (zlibCompress(peaks.rawIntensity).size() == peaks.rawIntensity.size()) return peaks;
    }
  }
  return {};
}

TEST(PeakBlobs, CompressedAsLongAsRawIsStoredRaw) {
  const Peaks peaks = intensitiesCompressingToTheirOwnLength();
  ASSERT_FALSE(peaks.pairs.empty()) << "this zlib gives no stream as long as its input here";
  PeakPacker packer;
  EXPECT_EQ(bytes(packer.packPeaks(peaks.list()).intensity), peaks.rawIntensity);
}

TEST(PeakBlobs, ZeroPeaksGiveTwoEmptyArrays) {
  PeakPacker packer;
  const PeakBlobs blobs = packer.packPeaks(PeakList());
  EXPECT_TRUE(blobs.mz.empty());
  EXPECT_TRUE(blobs.intensity.empty());
}

// The packer keeps its buffers between spectra; what a larger one left behind must not
// leak into the next.
TEST(PeakBlobs, ReusedPackerMatchesFreshPacker) {
  const Peaks lists[] = {regularPeaks(2000), regularPeaks(3), Peaks(), randomPeaks(1000, 3),
                         regularPeaks(40), randomPeaks(2, 5)};
  PeakPacker reused;
  for (const Peaks& peaks : lists) {
    SCOPED_TRACE(peaks.pairs.size() / 8);
    const PeakBlobs again = reused.packPeaks(peaks.list());
    const std::string mz = bytes(again.mz), intensity = bytes(again.intensity);
    PeakPacker fresh;
    const PeakBlobs first = fresh.packPeaks(peaks.list());
    EXPECT_EQ(mz, bytes(first.mz));
    EXPECT_EQ(intensity, bytes(first.intensity));
  }
}

TEST(PeakBlobs, ArrayByteSizeBeyond32BitsThrowsBeforeReadingPeaks) {
  // 2^29 peaks make 2^32 m/z bytes; the pairs are never read, so none are supplied.
  PeakPacker packer;
  EXPECT_THROW(packer.packPeaks(PeakList(nullptr, uint32_t{1} << 29)), std::length_error);
}

}  // namespace
}  // namespace vorrel
