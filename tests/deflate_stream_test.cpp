#include "convert/deflate_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "coding/little_endian.h"
#include "test_support.h"

namespace vorrel {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes compressed(const Bytes& raw) {
  const std::string out =
      testing::zlibCompress({reinterpret_cast<const char*>(raw.data()), raw.size()});
  return {out.begin(), out.end()};
}

// Contents that take deflate down different paths: stored, fixed and dynamic
// blocks, long matches, no matches, windows that slide.
enum class Content { kZeros, kRandom, kText, kMzDoubles, kNoisyFloats, kWholeFloats };

Bytes makeArray(Content content, size_t size, std::mt19937_64& rng) {
  Bytes out;
  out.reserve(size + 8);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  double mz = 100.0;
  while (out.size() < size) {
    switch (content) {
      case Content::kZeros:
        out.push_back(0);
        break;
      case Content::kRandom:
        out.push_back(static_cast<unsigned char>(rng()));
        break;
      case Content::kText:
        out.push_back(static_cast<unsigned char>("ACDEFGHIKLMNPQRSTVWY"[rng() % 20]));
        break;
      case Content::kMzDoubles:
        mz += 20.0 * unit(rng);
        appendU64(out, std::bit_cast<uint64_t>(static_cast<double>(static_cast<float>(mz))));
        break;
      case Content::kNoisyFloats:
        appendU32(out,
                  std::bit_cast<uint32_t>(static_cast<float>(-std::log(1.0 - unit(rng)) * 5000.0)));
        break;
      case Content::kWholeFloats:
        appendU32(out, std::bit_cast<uint32_t>(static_cast<float>(rng() % 20000)));
        break;
    }
  }
  out.resize(size);
  return out;
}

// One stream, reset for every array, gives compress()'s bytes for every size and
// content, whatever it compressed before (large arrays slide the window and fill
// the hash chains that the next array must not see).
TEST(DeflateStream, ReusedStreamGivesCompressBytesForEveryArray) {
  const size_t sizes[] = {0,    1,     2,     3,     4,     8,     12,     100,    400,
                          800,  1200,  4095,  4096,  16384, 32767, 32768,  32769,  65536,
                          65537, 100000, 262144};
  const Content contents[] = {Content::kZeros,     Content::kRandom,      Content::kText,
                              Content::kMzDoubles, Content::kNoisyFloats, Content::kWholeFloats};
  std::mt19937_64 rng(20240611);
  DeflateStream stream;
  for (int round = 0; round < 2; ++round) {  // the second round starts on a used stream
    for (const Content content : contents) {
      for (const size_t size : sizes) {
        const Bytes raw = makeArray(content, size, rng);
        const Bytes expected = compressed(raw);
        Bytes out(compressBound(static_cast<uLong>(raw.size())));
        const std::optional<size_t> length = stream.compress(raw, out);
        ASSERT_TRUE(length) << "content " << static_cast<int>(content) << ", " << size << " bytes";
        out.resize(*length);
        EXPECT_EQ(out, expected) << "content " << static_cast<int>(content) << ", " << size
                                 << " bytes";
      }
    }
  }
}

// A stream fits exactly when the room holds all of it; one that does not fit leaves
// the stream usable for the next array.
TEST(DeflateStream, FitsOnlyWhenTheRoomHoldsTheWholeStream) {
  std::mt19937_64 rng(7);
  DeflateStream stream;
  for (const Content content : {Content::kMzDoubles, Content::kNoisyFloats, Content::kRandom}) {
    for (const size_t size : {size_t{0}, size_t{12}, size_t{800}, size_t{70000}}) {
      const Bytes raw = makeArray(content, size, rng);
      const Bytes expected = compressed(raw);

      Bytes tooSmall(expected.size() - 1);
      EXPECT_FALSE(stream.compress(raw, tooSmall)) << size << " bytes";

      Bytes exact(expected.size());
      ASSERT_EQ(stream.compress(raw, exact), expected.size()) << size << " bytes";
      EXPECT_EQ(exact, expected) << size << " bytes";
    }
  }
}

TEST(DeflateStream, NoRoomFitsNothing) {
  DeflateStream stream;
  const Bytes raw(10, 'x');
  EXPECT_FALSE(stream.compress(raw, {}));
  EXPECT_FALSE(stream.compress({}, {}));
}

}  // namespace
}  // namespace vorrel
