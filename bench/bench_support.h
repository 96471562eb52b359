// Shared set-up for the micro-benchmarks: random libraries read back through the
// reader, so that the benchmarks see the entries the converter sees.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "legacy/legacy_library.h"
#include "library_writer.h"

namespace vorrel::bench {

// A new directory under the system's temporary directory, removed with what it holds.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

class LoadedLibrary {
 public:
  LoadedLibrary(size_t count, const fixture::RandomOptions& options);
  // Entry `i` modulo the library size, so a benchmark can run past the end.
  const LibraryEntry& entry(size_t i) const {
    return library_->entry(i % library_->entryCount());
  }

 private:
  std::unique_ptr<LegacyLibrary> library_;
};

// Noisy float intensities, or whole numbers.
fixture::RandomOptions randomOptions(bool wholeIntensities);

}  // namespace vorrel::bench
