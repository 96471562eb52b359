/*
 * Maps one-byte modification codes to mass shifts and writes them into the sequence text.
 * appendModifiedSequence walks codes and residues in step, taking the number from modificationMass
 * and the bracketed text from a table built out of the same function, so the two agree. The length
 * rule is shared by checkModCodes, which reports a violation as a status, and the append, which
 * throws.
 */
#include "convert/modified_sequence.h"

#include <array>
#include <cstdio>

#include "legacy/legacy_library.h"

namespace vorrel {
namespace {

// The text written after a residue, "[+" mass "]"; built once per code byte.
const std::array<std::string, 256>& residueSuffixes() {
  // The static is initialised on the first call, and C++ makes that safe when several threads
  // arrive at once.
  static const std::array<std::string, 256> texts = [] {
    std::array<std::string, 256> built;
    for (size_t code = 0; code < 256; ++code) {
      const auto mass = static_cast<double>(modificationMass(static_cast<unsigned char>(code)));
      built[code] = "[+" + massText(mass) + "]";
    }
    return built;
  }();
  return texts;
}

}  // namespace

float modificationMass(unsigned char code) {
  switch (code) {
    case 'a':
    case 't':
      return 42.0f;
    case 'c':
      return 43.0f;
    case 'd':
      return 28.0f;
    case 'm':
      return 14.0f;
    case 'o':
      return 16.0f;
    case 'p':
      return 80.0f;
    case 's':
      return 79.9f;
    // '0' lands here too, which is how an unmodified cysteine gets its mass.
    default:
      return 57.02f;
  }
}

std::string massText(double mass) {
  char text[512];  // "%.1f" of the largest double takes 311 characters
  const int length = std::snprintf(text, sizeof text, "%.1f", mass);
  return std::string(text, static_cast<size_t>(length));
}

namespace {

bool codesFit(std::string_view sequence, std::string_view modCodes) {
  return modCodes.size() <= sequence.size();
}

std::string codesTooLong(std::string_view sequence, std::string_view modCodes) {
  return "modification codes longer than sequence (" + std::to_string(modCodes.size()) +
         " codes, " + std::to_string(sequence.size()) + " residues)";
}

}  // namespace

Status checkModCodes(const std::string& path, const LibraryEntry& entry) {
  if (codesFit(entry.sequence, entry.modCodes)) return {};
  return Status::failure(Status::Code::kRefused, path + ": record " + std::to_string(entry.recordNumber) + " (" +
                         std::string(entry.sequence) +
                         "): " + codesTooLong(entry.sequence, entry.modCodes));
}


void appendModifiedSequence(std::string_view sequence, std::string_view modCodes,
                            std::string& out, ModMasses& masses) {
  // Tested before anything is appended, so a throw leaves both outputs as they were.
  if (!codesFit(sequence, modCodes)) throw ModCodesTooLong(codesTooLong(sequence, modCodes));
  const auto& texts = residueSuffixes();
  for (size_t i = 0; i < modCodes.size(); ++i) {
    // Plain char may be signed; without the cast a byte above 127 could become a wrong index into
    // the table.
    const auto code = static_cast<unsigned char>(modCodes[i]);
    const char residue = sequence[i];
    out += residue;
    // Sequence "ACM" with codes "00o" gives "AC[+57.0]M[+16.0]" and masses at positions 2 and 3.
    if (code != '0' || residue == 'C') {
      masses.add(static_cast<int32_t>(i + 1), static_cast<double>(modificationMass(code)));
      out += texts[code];
    }
  }
}

}  // namespace vorrel
