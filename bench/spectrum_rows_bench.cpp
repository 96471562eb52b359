#include "output/spectrum_rows.h"

#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "bench_support.h"
#include "output/output_database.h"

namespace vorrel::bench {
namespace {

// One entry's rows (modified sequence, both arrays, the three inserts) into a new
// database file set up as a run sets up its output, inside the transaction.
void BM_WriteSpectrum(benchmark::State& state) {
  const LoadedLibrary library(1000, randomOptions(false));
  const ScratchDir dir;
  const std::string path = dir.file("out.db");
  std::ostringstream report;
  Result<std::unique_ptr<OutputDatabase>> opened = OutputDatabase::open(path, report);
  if (!opened.ok()) {
    state.SkipWithError(opened.status().reason().c_str());
    return;
  }
  const std::unique_ptr<OutputDatabase> db = std::move(opened.value());
  static_cast<void>(db->configure());
  static_cast<void>(
      db->createTablesAndLibInfo(LibraryHeader{}, creationTime(0), libraryLsid(path)));
  {
    SpectrumWriter writer(*db);
    size_t i = 0;
    for (auto _ : state) static_cast<void>(writer.writeSpectrum(library.entry(i++)));
  }
  if (const Status finished = db->finish(); !finished.ok()) {
    state.SkipWithError(finished.reason().c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_WriteSpectrum);

}  // namespace
}  // namespace vorrel::bench
