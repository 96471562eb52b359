#include "bench_support.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace vorrel::bench {

LoadedLibrary::LoadedLibrary(size_t count, const fixture::RandomOptions& options) {
  const ScratchDir dir;  // the library holds the whole file in memory
  const std::string path = dir.file("library.old");
  fixture::writeLibrary(path, fixture::randomLibrary(count, options));
  Result<std::unique_ptr<LegacyLibrary>> library = LegacyLibrary::read(path);
  if (!library.ok()) throw std::runtime_error(library.status().reason());
  library_ = std::move(library.value());
}

fixture::RandomOptions randomOptions(bool wholeIntensities) {
  fixture::RandomOptions options;
  options.seed = 7;
  options.wholeIntensities = wholeIntensities;
  return options;
}

}  // namespace vorrel::bench
