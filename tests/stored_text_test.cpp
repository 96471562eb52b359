// The decimal texts that a conversion stores, against what glibc's printf gives: C
// runtimes differ in rounding halfway cases and in printing exact digits, and every
// build must write the same bytes (the Windows one formats with mingw-w64's own
// printf, not that of msvcrt.dll).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "contract/spectrum_values.h"
#include "convert/modified_sequence.h"

namespace vorrel {
namespace {

TEST(StoredText, PrecursorMzHasTwoDecimalsRoundedAsGlibcRoundsThem) {
  // The float's bits, then its text: ties of the exact binary value go to even, and
  // large values print every digit of their exact value.
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0x3e000000u, "0.12"},  // 0.125
      {0x3ec00000u, "0.38"},  // 0.375
      {0x402b3333u, "2.67"},  // 2.675f lies below 2.675
      {0x3f80a3d7u, "1.00"},
      {0x3ba3d70au, "0.00"},
      {0x80000000u, "-0.00"},
      {0x00000001u, "0.00"},  // the least subnormal
      {0x7f7fc99eu, "339999995214436424907732413799364296704.00"},
      {0x4ceb79a3u, "123456792.00"},
      {0x4479ffaeu, "999.99"},
      {0x501502f9u, "10000000000.00"},
      {0x3c75c28fu, "0.01"},
      {0x43fa1000u, "500.12"},  // 500.125
      {0x4b800000u, "16777216.00"},
  };
  SpectrumValueBuilder builder;
  for (const auto& [bits, text] : cases) {
    LibraryEntry entry;
    entry.sequence = "PEPTIDEK";
    entry.precursorMz = std::bit_cast<float>(bits);
    EXPECT_EQ(builder.build(entry).precursorMZ, text) << "float bits " << std::hex << bits;
  }
}

TEST(StoredText, MassHasOneDecimalRoundedAsGlibcRoundsIt) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0x3fd0000000000000ull, "0.2"},  // 0.25
      {0x3fa999999999999aull, "0.1"},  // 0.05 lies above 0.05
      {0xbfa999999999999aull, "-0.1"},
      {0x3fd6666666666666ull, "0.3"},  // 0.35 lies below 0.35
      {0x3fdccccccccccccdull, "0.5"},  // 0.45 lies above 0.45
      {0x404c828f60000000ull, "57.0"},  // 57.02f widened
      {0x4053f999a0000000ull, "79.9"},  // 79.9f widened
      {0x402ffd657fb69985ull, "16.0"},
      {0x81a56e1fc2f8f359ull, "-0.0"},
      {0x4321c37937e08000ull, "2500000000000000.0"},
      {0x7e37e43c8800759cull,
       "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786"
       "371375080447864043704443832883878176942523235360430575644792184786706982848387200926"
       "575803737830233794788090059368953234970799945081119038967640880074652742780142494579"
       "258788820056842838115669472196386865459400540160.0"},  // 1e300
  };
  for (const auto& [bits, text] : cases) {
    EXPECT_EQ(massText(std::bit_cast<double>(bits)), text) << "double bits " << std::hex << bits;
  }
}

}  // namespace
}  // namespace vorrel
