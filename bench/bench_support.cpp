#include "bench_support.h"

#include <stdlib.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace vorrel::bench {

ScratchDir::ScratchDir() {
  std::string name = (std::filesystem::temp_directory_path() / "vorrel-bench-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot create " + name);
  path_ = name;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

LoadedLibrary::LoadedLibrary(size_t count, const fixture::RandomOptions& options) {
  const ScratchDir dir;  // the library holds the whole file in memory
  const std::string path = dir.file("library.old");
  fixture::writeLibrary(path, fixture::randomLibrary(count, options));
  std::ostringstream messages;
  library_ = std::make_unique<LegacyLibrary>(path, messages);
}

fixture::RandomOptions randomOptions(bool wholeIntensities) {
  fixture::RandomOptions options;
  options.seed = 7;
  options.wholeIntensities = wholeIntensities;
  return options;
}

}  // namespace vorrel::bench
