// Shared set-up for the micro-benchmarks: random libraries read back through the
// reader, so that the benchmarks see the entries the converter sees.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "legacy/library_source.h"
#include "library_writer.h"
#include "scratch_dir.h"

namespace vorrel::bench {

using fixture::ScratchDir;

class LoadedLibrary {
 public:
  LoadedLibrary(size_t count, const fixture::RandomOptions& options);
  // Entry `i` modulo the library size, so a benchmark can run past the end.
  const LibraryEntry& entry(size_t i) const { return entries_[i % entries_.size()]; }

 private:
  std::unique_ptr<LibrarySource> library_;  // held in memory, where the entries point
  std::vector<LibraryEntry> entries_;
};

// Noisy float intensities, or whole numbers.
fixture::RandomOptions randomOptions(bool wholeIntensities);

}  // namespace vorrel::bench
