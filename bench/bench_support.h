// Shared set-up for the micro-benchmarks: random libraries read back through the
// reader, so that the benchmarks see the entries the converter sees.
#pragma once

#include <cstddef>
#include <memory>

#include "legacy/legacy_library.h"
#include "library_writer.h"
#include "scratch_dir.h"

namespace vorrel::bench {

using fixture::ScratchDir;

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
