/*
 * Turns fixture structs into the bytes of an old-layout library and makes up random spectra to
 * fill one. A library is encoded as its header, then its records in order, then the trailer, and
 * the header and record encoders also work alone. Both ways of making a random library draw from
 * one seeded generator class, so the same options give the same spectra whether they are held in
 * memory or streamed.
 */
#include "library_writer.h"

#include <bit>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "coding/little_endian.h"

namespace vorrel::fixture {
namespace {

// The cast keeps the bit pattern, so -1 goes out as 0xffffffff.
void putI32(std::string& out, int32_t value) { appendU32(out, static_cast<uint32_t>(value)); }
void putF32(std::string& out, float value) { appendU32(out, std::bit_cast<uint32_t>(value)); }

// The order matters twice: kResidueMass runs parallel to it, and next() picks K and R by their
// indices 8 and 14.
constexpr char kResidues[] = "ACDEFGHIKLMNPQRSTVWY";
// Monoisotopic residue masses, in the order of kResidues.
constexpr double kResidueMass[] = {71.037, 103.009, 115.027, 129.043, 147.068, 57.021, 137.059,
                                   113.084, 128.095, 113.084, 131.040, 114.043, 97.053, 128.059,
                                   156.101, 87.032,  101.048, 99.068,  186.079, 163.063};

}  // namespace

// The count is taken from the argument and library.numSpecs is not looked at, so a caller has to
// settle any override first, as encodeLibrary does.
std::string encodeHeader(const FixtureLibrary& library, int32_t numSpecs) {
  std::string out;
  putI32(out, numSpecs);
  out += static_cast<char>(library.flag);
  for (uint8_t byte : library.filler) out += static_cast<char>(byte);
  putI32(out, library.majorVersion);
  putI32(out, library.minorVersion);
  putI32(out, library.word4);
  return out;
}

std::string encodeSpectrum(const FixtureSpectrum& spectrum) {
  std::string out;
  // 44 is eleven fields of 4 bytes, 2 the newlines after the texts, and 8 one peak's two floats.
  out.reserve(44 + spectrum.sequence.size() + spectrum.modCodes.size() + 2 +
              spectrum.peaks.size() * 8);
  putI32(out, spectrum.word0);
  putI32(out, spectrum.word1);
  putF32(out, spectrum.precursorMz);
  putI32(out, spectrum.charge);
  putI32(out, spectrum.word4);
  // An override changes this number alone: peakCount 5 with two peaks writes 5 and then only 16
  // bytes of peaks.
  putI32(out, spectrum.peakCount.value_or(static_cast<int32_t>(spectrum.peaks.size())));
  appendU32(out, spectrum.peakSlot);
  putI32(out, spectrum.word7);
  putI32(out, spectrum.word8);
  putI32(out, spectrum.copies);
  putI32(out, spectrum.sortKey);
  // Neither text has a length field; the newline alone marks its end.
  out += spectrum.sequence;
  out += '\n';
  out += spectrum.modCodes;
  out += '\n';
  for (const FixturePeak& peak : spectrum.peaks) {
    putF32(out, peak.mz);
    putF32(out, peak.intensity);
  }
  return out;
}

std::string encodeLibrary(const FixtureLibrary& library) {
  std::string out = encodeHeader(
      library, library.numSpecs.value_or(static_cast<int32_t>(library.spectra.size())));
  for (const FixtureSpectrum& spectrum : library.spectra) out += encodeSpectrum(spectrum);
  out += library.trailer;
  return out;
}

void writeLibrary(const std::string& path, const FixtureLibrary& library) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = encodeLibrary(library);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open or write leaves the stream in a failed state, so this one test covers all three
  // steps.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

RandomSpectra::RandomSpectra(const RandomOptions& options)
    : options_(options), rng_(options.seed) {}

// Yields 0 to bound - 1; bound must not be 0, since it is the divisor.
uint32_t RandomSpectra::below(uint32_t bound) { return static_cast<uint32_t>(rng_() % bound); }
// The top 53 bits fit a double exactly, and the scaling gives [0, 1): never 1, which next() relies
// on for its logarithm.
double RandomSpectra::unit() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

// Every draw advances the one generator, so adding, removing or reordering draws changes what a
// given seed produces from there on.
FixtureSpectrum RandomSpectra::next() {
  FixtureSpectrum spectrum;
  // 7 to 25 residues.
  const uint32_t length = 7 + below(19);
  spectrum.sequence.clear();
  spectrum.modCodes.clear();
  double mass = 18.011;
  for (uint32_t i = 0; i < length; ++i) {
    const uint32_t pick = i + 1 == length ? (below(2) ? 8 : 14) : below(20);  // ends in K or R
    const char residue = kResidues[pick];
    mass += kResidueMass[pick];
    char code = '0';
    if (residue == 'M' && below(3) == 0) code = 'o';
    if ((residue == 'S' || residue == 'T' || residue == 'Y') && below(8) == 0) code = 'p';
    // Comes last, so on the first residue it replaces an 'o' or 'p'. There is one code per
    // residue, which keeps both texts the same length.
    if (i == 0 && below(20) == 0) code = 'a';
    spectrum.sequence += residue;
    spectrum.modCodes += code;
  }
  spectrum.charge = 1 + static_cast<int32_t>(below(4));
  // A mass of 1000 at charge 2 gives (1000 + 2.014) / 2 = 501.007.
  spectrum.precursorMz = static_cast<float>((mass + spectrum.charge * 1.007) / spectrum.charge);
  spectrum.copies = 1 + static_cast<int32_t>(below(10));
  // Leaves 30 bits, so the key is never negative.
  spectrum.sortKey = static_cast<int32_t>(rng_() >> 34);
  spectrum.word0 = static_cast<int32_t>(below(1000));

  const uint32_t mean = options_.meanPeaks;
  // A mean of 100 gives 50 + (0 to 100) peaks.
  const uint32_t count = mean == 0 ? 0 : mean / 2 + below(mean + 1);
  spectrum.peaks.reserve(count);
  double mz = 100.0;
  const double step = 1900.0 / (count + 1);
  for (uint32_t k = 0; k < count; ++k) {
    // Each advance is 0.5 to 1.5 steps and so above zero, which keeps the list ascending. With 99
    // peaks the step is 19 and the advances run from 9.5 to 28.5.
    mz += step * (0.5 + unit());
    // Exponentially distributed with mean 5000. 1 - unit() lies in (0, 1], so the logarithm never
    // sees 0.
    const double noisy = -std::log(1.0 - unit()) * 5000.0;
    const float intensity =
        options_.wholeIntensities ? std::floor(static_cast<float>(noisy)) : static_cast<float>(noisy);
    spectrum.peaks.push_back({static_cast<float>(mz), intensity});
  }
  return spectrum;
}

FixtureLibrary randomLibrary(size_t count, const RandomOptions& options) {
  FixtureLibrary library;
  RandomSpectra spectra(options);
  for (size_t i = 0; i < count; ++i) library.spectra.push_back(spectra.next());
  return library;
}

// The header goes out first, so its count is the one asked for. Write errors stay in the stream's
// state for the caller to test.
void writeRandomLibrary(std::ostream& out, size_t count, const RandomOptions& options) {
  FixtureLibrary header;
  const std::string head = encodeHeader(header, static_cast<int32_t>(count));
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  RandomSpectra spectra(options);
  for (size_t i = 0; i < count; ++i) {
    const std::string record = encodeSpectrum(spectra.next());
    out.write(record.data(), static_cast<std::streamsize>(record.size()));
  }
}

}  // namespace vorrel::fixture
