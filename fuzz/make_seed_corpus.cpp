// make_seed_corpus DIR: writes the conversion fuzzer's seed inputs into DIR, one
// old-version library per file: valid small libraries, empty and negative counts,
// zero peaks, every modification code, hostile texts, counts that lie, and a valid
// library cut inside each of its parts.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "library_writer.h"

namespace {

using vorrel::fixture::FixtureLibrary;
using vorrel::fixture::FixtureSpectrum;
using vorrel::fixture::randomLibrary;

struct Seed {
  std::string name;
  std::string bytes;
};

// The options not named here keep their defaults.
FixtureLibrary small(size_t count, uint64_t seed, uint32_t meanPeaks) {
  return randomLibrary(count, {.seed = seed, .meanPeaks = meanPeaks});
}

std::string encoded(const FixtureLibrary& library) {
  return vorrel::fixture::encodeLibrary(library);
}

FixtureLibrary withSpectrum(const FixtureSpectrum& spectrum) {
  FixtureLibrary library;
  library.spectra.push_back(spectrum);
  return library;
}

// Every code the converter knows, an unknown one, and cysteines with and without a code.
FixtureSpectrum everyCode() {
  // Residues and codes pair up by index, so both strings keep the same length, twelve here: the
  // first M takes 'a', while the S and the K take '0'.
  FixtureSpectrum spectrum;
  spectrum.sequence = "MATCDMOPSCCK";
  spectrum.modCodes = "atcdmops0xC0";
  spectrum.peaks = {{110.5f, 3.0f}, {220.25f, 7.5f}};
  return spectrum;
}

FixtureSpectrum hostileText(std::string sequence) {
  FixtureSpectrum spectrum;
  // The codes are sized before the move below, which leaves `sequence` with unspecified contents.
  spectrum.modCodes = std::string(sequence.size(), '0');
  spectrum.sequence = std::move(sequence);
  return spectrum;
}

std::vector<Seed> valid() {
  std::vector<Seed> seeds;
  seeds.push_back({"empty", encoded(FixtureLibrary{})});
  FixtureLibrary negative;
  // The count is set apart from the spectra, so this library announces -5 records and holds none.
  negative.numSpecs = -5;
  seeds.push_back({"negative-count", encoded(negative)});
  seeds.push_back({"one", encoded(small(1, 1, 8))});
  seeds.push_back({"three", encoded(small(3, 2, 4))});
  seeds.push_back({"ten-whole-intensities",
                   encoded(randomLibrary(10, {.seed = 3, .meanPeaks = 6, .wholeIntensities = true}))});
  seeds.push_back({"zero-peaks", encoded(small(4, 4, 0))});
  seeds.push_back({"every-code", encoded(withSpectrum(everyCode()))});

  FixtureLibrary texts;
  // In turn: quotes that would end an SQL string literal, doubled and single quotes, bytes that
  // are not valid UTF-8, a carriage return right before the line's end, and no text at all.
  for (const char* text : {"PEP'); DROP TABLE RefSpectra; --", "Q''UOTE\"D", "\x80\xff\xc3\x28",
                           "CR\r", ""}) {
    texts.spectra.push_back(hostileText(text));
  }
  // The explicit length keeps all nine characters; built from the bare literal, the string would
  // stop at the NUL and hold three.
  texts.spectra.push_back(hostileText(std::string("NUL\0AFTER", 9)));
  seeds.push_back({"hostile-texts", encoded(texts)});

  FixtureLibrary odd = small(3, 5, 3);
  odd.spectra[0].precursorMz = std::numeric_limits<float>::quiet_NaN();
  odd.spectra[1].precursorMz = std::numeric_limits<float>::infinity();
  odd.spectra[2].precursorMz = std::numeric_limits<float>::max();
  // Two records share the lowest possible key, which gives a tie as well as an extreme value.
  odd.spectra[0].sortKey = odd.spectra[1].sortKey = std::numeric_limits<int32_t>::min();
  odd.spectra[2].charge = std::numeric_limits<int32_t>::min();
  odd.trailer = "bytes after the last record";
  seeds.push_back({"odd-values", encoded(odd)});
  return seeds;
}

std::vector<Seed> lying() {
  std::vector<Seed> seeds;
  FixtureLibrary more = small(2, 6, 3);
  more.numSpecs = 1000000;
  seeds.push_back({"count-too-high", encoded(more)});
  // Counted as two 4-byte floats a peak, 0x1fffffff peaks need 4294967288 bytes, just under 2^32,
  // while 0x20000000 need exactly 2^32, which a 32-bit product would wrap to 0.
  for (int32_t count : {-1, 0x1fffffff, 0x20000000, std::numeric_limits<int32_t>::max()}) {
    // A fresh library for each count leaves the second record intact, so only the first one's
    // count lies.
    FixtureLibrary library = small(2, 7, 3);
    library.spectra[0].peakCount = count;
    seeds.push_back({"peak-count-" + std::to_string(count), encoded(library)});
  }
  FixtureSpectrum longCodes;
  longCodes.modCodes = "000000000000";
  seeds.push_back({"codes-longer-than-sequence", encoded(withSpectrum(longCodes))});
  return seeds;
}

// A valid library cut inside the header, the first block, each text line and the
// peak list, and one byte short of its end.
std::vector<Seed> cut() {
  const FixtureLibrary library = small(2, 8, 3);
  const std::string bytes = encoded(library);
  const FixtureSpectrum& first = library.spectra[0];
  // The offsets follow the encoded layout: a 20-byte header, a 44-byte block, then two text lines
  // with a one-byte end each. The first sequence thus starts at 64; with ten residues its codes
  // would start at 75 and, with ten codes, its peaks at 86. A change to that layout must be
  // repeated here, or the cuts land in other parts than intended.
  const size_t sequenceStart = 20 + 44;
  const size_t codesStart = sequenceStart + first.sequence.size() + 1;
  const size_t peaksStart = codesStart + first.modCodes.size() + 1;
  std::vector<Seed> seeds;
  for (size_t at : {size_t{7}, size_t{20 + 21}, sequenceStart + 2, codesStart + 1,
                    peaksStart + 5, bytes.size() - 1}) {
    seeds.push_back({"cut-at-" + std::to_string(at), bytes.substr(0, at)});
  }
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_seed_corpus DIR\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  for (const auto& group : {valid(), lying(), cut()}) {
    for (const Seed& seed : group) {
      // A file of the same name is replaced, but other files already in the directory stay, so
      // seeds that were renamed or dropped linger.
      std::ofstream out(dir / seed.name, std::ios::binary | std::ios::trunc);
      out.write(seed.bytes.data(), static_cast<std::streamsize>(seed.bytes.size()));
      // Flushing here brings a failed write to light, since the stream's destructor reports
      // nothing. The first failure ends the program and leaves the seeds written so far.
      if (!out.flush()) {
        std::cerr << "make_seed_corpus: cannot write " << (dir / seed.name).string() << '\n';
        return 1;
      }
    }
  }
  return 0;
}
