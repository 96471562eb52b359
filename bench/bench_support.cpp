/*
 * Writes a random library to a scratch file, reads it back through the converter's own reader and
 * keeps its entries for the benchmark loops. Any step that fails ends the constructor with a
 * runtime_error that carries the status's reason.
 */
#include "bench_support.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace vorrel::bench {

LoadedLibrary::LoadedLibrary(size_t count, const fixture::RandomOptions& options) {
  const ScratchDir dir;  // the library holds the whole file in memory
  const std::string path = dir.file("library.old");
  fixture::writeLibrary(path, fixture::randomLibrary(count, options));
  Result<std::unique_ptr<SourceFile>> file = openSourceFile(path);
  if (!file.ok()) throw std::runtime_error(file.status().reason());
  Result<std::unique_ptr<LibrarySource>> library =
      LibrarySource::open(path, asStream(std::move(file.value())));
  if (!library.ok()) throw std::runtime_error(library.status().reason());
  library_ = std::move(library.value());
  if (const Status valid = library_->validate(); !valid.ok()) throw std::runtime_error(valid.reason());
  // Entries of a held library stay valid while it lives.
  RecordReader reader(*library_);
  // `count` must be at least 1, because entry() takes its index modulo the number of entries read
  // here.
  for (size_t k = 0; k < library_->records().size(); ++k) entries_.push_back(reader.read(k));
}

fixture::RandomOptions randomOptions(bool wholeIntensities) {
  fixture::RandomOptions options;
  // The seed is fixed, so benchmarks asking for the same count and kind of intensities pass
  // identical options.
  options.seed = 7;
  options.wholeIntensities = wholeIntensities;
  return options;
}

}  // namespace vorrel::bench
