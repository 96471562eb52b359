#include "bench_support.h"

#include <string>

namespace vorrel::bench {

LoadedLibrary::LoadedLibrary(size_t count, const fixture::RandomOptions& options) {
  const ScratchDir dir;  // the library holds the whole file in memory
  const std::string path = dir.file("library.old");
  fixture::writeLibrary(path, fixture::randomLibrary(count, options));
  library_ = std::make_unique<LegacyLibrary>(path);
}

fixture::RandomOptions randomOptions(bool wholeIntensities) {
  fixture::RandomOptions options;
  options.seed = 7;
  options.wholeIntensities = wholeIntensities;
  return options;
}

}  // namespace vorrel::bench
