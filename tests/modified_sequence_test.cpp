#include "convert/modified_sequence.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace vorrel {
namespace {

using Masses = std::vector<ModMasses::Entry>;

// The stored masses are the single-precision constants widened, not the decimal values.
constexpr double kDefault = static_cast<double>(57.02f);
constexpr double kPhospho = static_cast<double>(79.9f);

Masses entries(const ModMasses& masses) { return {masses.begin(), masses.end()}; }

// The modified sequence as a text of its own.
std::string modifiedSequence(std::string_view sequence, std::string_view modCodes,
                             ModMasses& masses) {
  std::string out;
  appendModifiedSequence(sequence, modCodes, out, masses);
  return out;
}

TEST(ModificationMass, EveryByteHasItsSinglePrecisionConstant) {
  for (int byte = 0; byte < 256; ++byte) {
    uint32_t bits = 0x4264147B;  // 57.02f, the default for every unlisted byte
    switch (byte) {
      case 'a':
      case 't': bits = 0x42280000; break;  // 42
      case 'c': bits = 0x422C0000; break;  // 43
      case 'd': bits = 0x41E00000; break;  // 28
      case 'm': bits = 0x41600000; break;  // 14
      case 'o': bits = 0x41800000; break;  // 16
      case 'p': bits = 0x42A00000; break;  // 80
      case 's': bits = 0x429FCCCD; break;  // 79.9f
    }
    EXPECT_EQ(std::bit_cast<uint32_t>(modificationMass(static_cast<unsigned char>(byte))), bits)
        << "code byte " << byte;
  }
}

// A "C" is modified under every code, so this reaches the text of every byte: it must
// be the widened single-precision mass rounded to one decimal.
TEST(ModifiedSequence, BracketTextOfEveryCodeByteIsTheMassToOneDecimal) {
  for (int byte = 0; byte < 256; ++byte) {
    const std::string code(1, static_cast<char>(byte));
    const double mass = static_cast<double>(modificationMass(static_cast<unsigned char>(byte)));
    char text[64];
    std::snprintf(text, sizeof text, "C[+%.1f]", mass);
    ModMasses masses;
    EXPECT_EQ(modifiedSequence("C", code, masses), text) << "code byte " << byte;
    EXPECT_EQ(entries(masses), (Masses{{1, mass}})) << "code byte " << byte;
  }
}

struct Case {
  const char* name;
  std::string sequence;
  std::string modCodes;
  std::string modifiedSequence;
  Masses masses;
};

const Case kCases[] = {
    {"unmodified", "PEPTIDEK", "00000000", "PEPTIDEK", {}},
    {"every listed code",
     "KKKKKKKKK",
     "atcdmopsK",
     "K[+42.0]K[+42.0]K[+43.0]K[+28.0]K[+14.0]K[+16.0]K[+80.0]K[+79.9]K[+57.0]",
     {{1, 42.0}, {2, 42.0}, {3, 43.0}, {4, 28.0}, {5, 14.0}, {6, 16.0}, {7, 80.0},
      {8, kPhospho}, {9, kDefault}}},
    {"uppercase codes are not in the table",
     "PESTPK",
     "00S0P0",
     "PES[+57.0]TP[+57.0]K",
     {{3, kDefault}, {5, kDefault}}},
    {"high bytes, digits and punctuation take the default",
     "ABCDE",
     "\x80" "1\xff" "0.",
     "A[+57.0]B[+57.0]C[+57.0]DE[+57.0]",
     {{1, kDefault}, {2, kDefault}, {3, kDefault}, {5, kDefault}}},
    {"C with code 0 is modified, lowercase c residue is not",
     "ACcK",
     "0000",
     "AC[+57.0]cK",
     {{2, kDefault}}},
    {"C takes a listed code's mass", "CMC", "cos", "C[+43.0]M[+16.0]C[+79.9]",
     {{1, 43.0}, {2, 16.0}, {3, kPhospho}}},
    {"short codes leave later residues, and their C, out", "PMPCTIDEC", "0o0", "PM[+16.0]P",
     {{2, 16.0}}},
    {"empty codes", "PEPTIDEC", "", "", {}},
    {"residue bytes pass through", "P\xe9P\r", "0000", "P\xe9P\r", {}},
};

TEST(ModifiedSequence, TableOfCodesAndResidues) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ModMasses built;
    EXPECT_EQ(modifiedSequence(c.sequence, c.modCodes, built), c.modifiedSequence);
    EXPECT_EQ(entries(built), c.masses);

    // The writer appends to a reused text and map it has cleared itself.
    std::string out = "prefix";
    ModMasses appended;
    appendModifiedSequence(c.sequence, c.modCodes, out, appended);
    EXPECT_EQ(out, "prefix" + c.modifiedSequence);
    EXPECT_EQ(entries(appended), c.masses);
  }
}

TEST(ModifiedSequence, CodesLongerThanSequenceThrow) {
  const std::pair<std::string, std::string> cases[] = {{"PEP", "0000"}, {"", "0"}, {"C", "cc"}};
  for (const auto& [sequence, modCodes] : cases) {
    ModMasses masses;
    EXPECT_THROW(modifiedSequence(sequence, modCodes, masses), ModCodesTooLong) << sequence;
    std::string out;
    EXPECT_THROW(appendModifiedSequence(sequence, modCodes, out, masses), ModCodesTooLong)
        << sequence;
  }
}

}  // namespace
}  // namespace vorrel
