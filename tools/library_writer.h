// Writes old-version library files for tests, benchmarks and the example library.
//
// A FixtureLibrary is written byte for byte in the old layout; every field, including
// the ones the converter does not interpret, can be set, and the counts can be made
// to lie (numSpecs, peakCount) to build damaged files.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vorrel::fixture {

struct FixturePeak {
  float mz;
  float intensity;
};

struct FixtureSpectrum {
  int32_t word0 = 0;
  int32_t word1 = 1;
  float precursorMz = 500.25f;
  int32_t charge = 2;
  int32_t word4 = 0;
  std::optional<int32_t> peakCount{};  // written instead of peaks.size() when set
  uint32_t peakSlot = 0;
  int32_t word7 = 0;
  int32_t word8 = -1;
  int32_t copies = 1;
  int32_t sortKey = -1;
  std::string sequence = "PEPTIDEK";
  std::string modCodes = "00000000";
  std::vector<FixturePeak> peaks{};
};

struct FixtureLibrary {
  std::optional<int32_t> numSpecs;  // written instead of spectra.size() when set
  uint8_t flag = 0;
  uint8_t filler[3] = {0, 0, 0};
  int32_t majorVersion = 1;
  int32_t minorVersion = 0;
  int32_t word4 = 1;
  std::vector<FixtureSpectrum> spectra;
  std::string trailer;  // bytes after the last record
};

// The bytes of a whole library, of its header alone, and of one record.
std::string encodeLibrary(const FixtureLibrary& library);
std::string encodeHeader(const FixtureLibrary& library, int32_t numSpecs);
std::string encodeSpectrum(const FixtureSpectrum& spectrum);
void writeLibrary(const std::string& path, const FixtureLibrary& library);

struct RandomOptions {
  uint64_t seed = 1;
  uint32_t meanPeaks = 100;       // peak counts spread evenly over [mean/2, 3*mean/2]
  bool wholeIntensities = false;  // intensities as whole numbers instead of noisy floats
};

// Plausible tryptic peptides with charges, precursor m/z, a few modification codes,
// ascending peak lists and shuffled sort keys, reproducible from the seed.
class RandomSpectra {
 public:
  explicit RandomSpectra(const RandomOptions& options);
  FixtureSpectrum next();

 private:
  uint32_t below(uint32_t bound);
  double unit();

  RandomOptions options_;
  std::mt19937_64 rng_;
};

FixtureLibrary randomLibrary(size_t count, const RandomOptions& options);

// Streams a random library of `count` spectra without holding it in memory.
void writeRandomLibrary(std::ostream& out, size_t count, const RandomOptions& options);

}  // namespace vorrel::fixture
