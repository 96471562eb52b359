#include "convert/modified_sequence.h"

#include <benchmark/benchmark.h>

#include "bench_support.h"

namespace vorrel::bench {
namespace {

// One entry's modified sequence and masses, into buffers reused as the converter
// reuses them.
void BM_ModifiedSequence(benchmark::State& state) {
  const LoadedLibrary library(1000, randomOptions(false));
  std::string sequence;
  ModMasses masses;
  size_t i = 0;
  for (auto _ : state) {
    const LibraryEntry& entry = library.entry(i++);
    sequence.clear();
    masses.clear();
    appendModifiedSequence(entry.sequence, entry.modCodes, sequence, masses);
    benchmark::DoNotOptimize(sequence.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ModifiedSequence);

}  // namespace
}  // namespace vorrel::bench
