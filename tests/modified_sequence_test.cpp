#include "convert/modified_sequence.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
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

// What each code byte stands for, written out by hand: the bits of its
// single-precision mass and the text of that mass to one decimal.
struct CodeMass {
  uint32_t bits;
  const char* text;
};
CodeMass codeMass(int byte) {
  switch (byte) {
    case 'a':
    case 't': return {0x42280000, "42.0"};
    case 'c': return {0x422C0000, "43.0"};
    case 'd': return {0x41E00000, "28.0"};
    case 'm': return {0x41600000, "14.0"};
    case 'o': return {0x41800000, "16.0"};
    case 'p': return {0x42A00000, "80.0"};
    case 's': return {0x429FCCCD, "79.9"};  // 79.9f, which is 79.90000153
    default: return {0x4264147B, "57.0"};   // 57.02f, the default for every unlisted byte
  }
}

TEST(ModificationMass, EveryByteHasItsSinglePrecisionConstant) {
  for (int byte = 0; byte < 256; ++byte) {
    EXPECT_EQ(std::bit_cast<uint32_t>(modificationMass(static_cast<unsigned char>(byte))),
              codeMass(byte).bits)
        << "code byte " << byte;
  }
}

// A "C" is modified under every code, so this reaches the text of every byte, and the
// mass kept for it is the single-precision one widened.
TEST(ModifiedSequence, BracketTextOfEveryCodeByteIsTheMassToOneDecimal) {
  for (int byte = 0; byte < 256; ++byte) {
    const CodeMass want = codeMass(byte);
    ModMasses masses;
    EXPECT_EQ(modifiedSequence("C", std::string(1, static_cast<char>(byte)), masses),
              std::string("C[+") + want.text + "]")
        << "code byte " << byte;
    EXPECT_EQ(entries(masses), (Masses{{1, static_cast<double>(std::bit_cast<float>(want.bits))}}))
        << "code byte " << byte;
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
    EXPECT_TRUE(masses.empty()) << sequence;
  }
}

}  // namespace
}  // namespace vorrel
