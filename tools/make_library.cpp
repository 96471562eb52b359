// make-library: writes a random old-version library file, optionally with single
// fields set by hand, for tests, benchmarks and examples.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>
#include <iostream>
#include <string>
#include <string_view>

#include "library_writer.h"

namespace {

using vorrel::fixture::FixtureLibrary;
using vorrel::fixture::FixtureSpectrum;

constexpr const char* kUsage =
    "usage: make-library [--count N] [--seed S] [--peaks MEAN] [--whole-intensities]\n"
    "                    [--num-specs N] [--set RECORD.FIELD=VALUE]... [--cut BYTES] OUTPUT\n"
    "RECORD counts from 1; FIELD is one of precursorMz charge peakCount copies sortKey\n"
    "sequence modCodes word0 word1 word4 word7 word8, or peaks (MZ:INTENSITY,... or empty).\n";

// Ends the process, so the parsing code below needs no error path of its own. Status 2 is for bad
// arguments; main returns 1 when the output file fails.
[[noreturn]] void usageError(const std::string& why) {
  std::cerr << "make-library: " << why << '\n' << kUsage;
  std::exit(2);
}

// strtoll stops at the first character it cannot use, so the whole text was a number only if that
// is the terminator: "12x" is refused. An empty text also stops at its terminator and needs its
// own test.
long long number(const std::string& text) {
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') usageError("not a number: " + text);
  return value;
}

// "MZ:INTENSITY,..." in strtof's syntax, so that nan, inf and -0 can be written too;
// an empty text is an empty peak list.
std::vector<vorrel::fixture::FixturePeak> peakList(const std::string& text) {
  // For "100:5,200:7" the first pass reads 100, steps over the colon, reads 5 and moves past the
  // comma; the second ends on the terminator, which stops the loop.
  std::vector<vorrel::fixture::FixturePeak> peaks;
  const char* at = text.c_str();
  while (*at != '\0') {
    char* end = nullptr;
    const float mz = std::strtof(at, &end);
    // strtof leaves end at the start when it finds no number, which catches a missing value as
    // well as a wrong separator.
    if (end == at || *end != ':') usageError("expected MZ:INTENSITY,...: " + text);
    at = end + 1;
    const float intensity = std::strtof(at, &end);
    if (end == at || (*end != ',' && *end != '\0')) {
      usageError("expected MZ:INTENSITY,...: " + text);
    }
    peaks.push_back({mz, intensity});
    // A comma at the very end leads to the terminator too, so "100:5," is one peak.
    at = *end == ',' ? end + 1 : end;
  }
  return peaks;
}

// Fields are set independently. New peaks leave peakCount as it was, so the written count follows
// the list unless it was set as well; likewise a new sequence does not adjust modCodes.
void setField(FixtureSpectrum& spectrum, std::string_view field, const std::string& value) {
  // A lambda, so that the value is parsed as a number only for the fields that hold one.
  const auto asInt = [&] { return static_cast<int32_t>(number(value)); };
  if (field == "precursorMz") spectrum.precursorMz = std::strtof(value.c_str(), nullptr);
  else if (field == "charge") spectrum.charge = asInt();
  else if (field == "peakCount") spectrum.peakCount = asInt();
  else if (field == "copies") spectrum.copies = asInt();
  else if (field == "sortKey") spectrum.sortKey = asInt();
  else if (field == "sequence") spectrum.sequence = value;
  else if (field == "modCodes") spectrum.modCodes = value;
  else if (field == "word0") spectrum.word0 = asInt();
  else if (field == "word1") spectrum.word1 = asInt();
  else if (field == "word4") spectrum.word4 = asInt();
  else if (field == "word7") spectrum.word7 = asInt();
  else if (field == "word8") spectrum.word8 = asInt();
  else if (field == "peaks") spectrum.peaks = peakList(value);
  else usageError("unknown field: " + std::string(field));
}

// Splits at the first dot and the first equals sign: "2.charge=3" has them at 1 and 8, giving
// record 2, field "charge" and value "3". The value may contain more of either, as in
// "1.precursorMz=500.5".
void applySetting(FixtureLibrary& library, const std::string& setting) {
  const size_t dot = setting.find('.');
  const size_t equals = setting.find('=');
  // The last test catches a text whose only dot is in the value, such as "5=1.5".
  if (dot == std::string::npos || equals == std::string::npos || equals < dot) {
    usageError("expected RECORD.FIELD=VALUE: " + setting);
  }
  const long long record = number(setting.substr(0, dot));
  // The test for less than 1 comes first, so the cast only sees positive numbers.
  if (record < 1 || static_cast<size_t>(record) > library.spectra.size()) {
    usageError("no record " + setting.substr(0, dot));
  }
  setField(library.spectra[static_cast<size_t>(record - 1)],
           std::string_view(setting).substr(dot + 1, equals - dot - 1),
           setting.substr(equals + 1));
}

}  // namespace

// The options are read to the end before the output is opened, so an error among them leaves an
// existing file untouched.
int main(int argc, char** argv) {
  size_t count = 300;
  // Negative means no cut; 0 is a real request and gives an empty file.
  long long cut = -1;
  std::optional<int32_t> numSpecs;
  std::vector<std::string> settings;
  std::string output;
  vorrel::fixture::RandomOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances i, so the loop does not take the value for an argument of its own. Call it once per
    // option.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--count") count = static_cast<size_t>(number(value()));
    else if (arg == "--seed") options.seed = static_cast<uint64_t>(number(value()));
    else if (arg == "--peaks") options.meanPeaks = static_cast<uint32_t>(number(value()));
    else if (arg == "--whole-intensities") options.wholeIntensities = true;
    else if (arg == "--num-specs") numSpecs = static_cast<int32_t>(number(value()));
    else if (arg == "--set") settings.push_back(value());
    else if (arg == "--cut") cut = number(value());
    else if (arg == "-h" || arg == "--help") { std::cout << kUsage; return 0; }
    else if (!arg.empty() && arg[0] == '-') usageError("unknown option " + arg);
    else if (output.empty()) output = arg;
    else usageError("more than one output");
  }
  if (output.empty()) usageError("no output file");

  // Binary, so that the newlines inside records are not translated on platforms that do so.
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::cerr << "make-library: cannot create " << output << '\n';
    return 1;
  }
  // With nothing to alter, the records are streamed and count is not bound by memory. Settings and
  // cuts need the whole library at hand, so the other branch builds it first.
  if (settings.empty() && !numSpecs && cut < 0) {
    vorrel::fixture::writeRandomLibrary(out, count, options);
  } else {
    FixtureLibrary library = vorrel::fixture::randomLibrary(count, options);
    // When the option was not given this stays empty, and the true number of spectra is written.
    library.numSpecs = numSpecs;
    // Applied in the order given, so the last setting of a field wins.
    for (const std::string& setting : settings) applySetting(library, setting);
    std::string bytes = vorrel::fixture::encodeLibrary(library);
    // Only ever shortens: without the size test, resize would pad the file with zero bytes.
    if (cut >= 0 && static_cast<size_t>(cut) < bytes.size()) bytes.resize(static_cast<size_t>(cut));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Stream errors persist, so this also reports a write that failed in either branch.
  if (!out.flush()) {
    std::cerr << "make-library: cannot write " << output << '\n';
    return 1;
  }
  return 0;
}
