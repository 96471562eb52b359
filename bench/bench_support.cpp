#include "bench_support.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

namespace vorrel::bench {

LoadedLibrary::LoadedLibrary(size_t count, const fixture::RandomOptions& options) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("vorrel-bench-" + std::to_string(getpid()) + ".old");
  fixture::writeLibrary(path.string(), fixture::randomLibrary(count, options));
  std::ostringstream messages;
  library_ = std::make_unique<LegacyLibrary>(path.string(), messages);
  std::filesystem::remove(path);  // the library holds the whole file in memory
}

fixture::RandomOptions randomOptions(bool wholeIntensities) {
  fixture::RandomOptions options;
  options.seed = 7;
  options.wholeIntensities = wholeIntensities;
  return options;
}

}  // namespace vorrel::bench
