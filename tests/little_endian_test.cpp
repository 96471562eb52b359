// The little-endian helpers against bytes written out by hand: the reader and the
// fixture writer share them, so a round trip alone would not show a wrong byte order.
#include "coding/little_endian.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vorrel {
namespace {

using Bytes = std::vector<unsigned char>;

// Each row is checked in both directions: the bytes are loaded as unsigned and signed, then the
// unsigned value is stored and appended and must give the same bytes back. The last row, fe ff ff
// 7f, is 0x7ffffffe read lowest byte first; read the other way it would be 0xfeffff7f.
TEST(LittleEndian, ThirtyTwoBitValues) {
  const struct {
    Bytes bytes;
    uint32_t unsignedValue;
    int32_t signedValue;
  } cases[] = {
      {{0x78, 0x56, 0x34, 0x12}, 0x12345678u, 0x12345678},
      {{0x01, 0x00, 0x00, 0x00}, 1u, 1},
      {{0x00, 0x00, 0x00, 0x80}, 0x80000000u, std::numeric_limits<int32_t>::min()},
      {{0xff, 0xff, 0xff, 0xff}, 0xffffffffu, -1},
      {{0xfe, 0xff, 0xff, 0x7f}, 0x7ffffffeu, std::numeric_limits<int32_t>::max() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unsignedValue);
    EXPECT_EQ(loadU32(c.bytes.data()), c.unsignedValue);
    EXPECT_EQ(loadI32(c.bytes.data()), c.signedValue);
    Bytes stored(4);
    storeU32(stored.data(), c.unsignedValue);
    EXPECT_EQ(stored, c.bytes);
    // The vector already holds one byte, so the comparison also shows that appending keeps what
    // was there and adds exactly four bytes after it.
    Bytes appended = {0xaa};
    appendU32(appended, c.unsignedValue);
    EXPECT_EQ(appended, (Bytes{0xaa, c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3]}));
  }
}

TEST(LittleEndian, SixtyFourBitValues) {
  const Bytes bytes = {0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01};
  EXPECT_EQ(loadU64(bytes.data()), 0x0123456789abcdefu);
  Bytes stored(8);
  storeU64(stored.data(), 0x0123456789abcdefu);
  EXPECT_EQ(stored, bytes);
  std::string text = "x";
  appendU64(text, 0x0123456789abcdefu);
  EXPECT_EQ(text, "x\xef\xcd\xab\x89\x67\x45\x23\x01");
}

// The second row reads as 0x43fa0000: exponent field 0x87 gives 2^8 and the fraction gives
// 1.953125, whose product is 500. All three values are exact in binary32, so plain equality is
// enough.
TEST(LittleEndian, FloatsAreTheirBinary32Bits) {
  const struct {
    Bytes bytes;
    float value;
  } cases[] = {
      {{0x00, 0x00, 0x80, 0x3f}, 1.0f},
      {{0x00, 0x00, 0xfa, 0x43}, 500.0f},
      {{0x00, 0x00, 0x00, 0xc0}, -2.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(loadF32(c.bytes.data()), c.value) << c.value;
}

}  // namespace
}  // namespace vorrel
