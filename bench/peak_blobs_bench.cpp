#include "convert/peak_blobs.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "bench_support.h"
#include "coding/little_endian.h"
#include "convert/deflate_stream.h"

namespace vorrel::bench {
namespace {

// Both stored arrays of one entry; argument 1 means whole-number intensities.
void BM_PackPeaks(benchmark::State& state) {
  const LoadedLibrary library(1000, randomOptions(state.range(0) != 0));
  PeakPacker packer;
  size_t i = 0;
  int64_t rawBytes = 0;
  for (auto _ : state) {
    const LibraryEntry& entry = library.entry(i++);
    const PeakBlobs blobs = packer.packPeaks(entry.peaks);
    benchmark::DoNotOptimize(blobs.mz.data());
    rawBytes += int64_t{entry.peaks.size()} * 12;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(rawBytes);
}
BENCHMARK(BM_PackPeaks)->ArgName("whole")->Arg(0)->Arg(1);

// The raw m/z array of a typical entry (100 peaks), for the two ways of deflating it.
std::vector<unsigned char> typicalMzArray() {
  const LoadedLibrary library(1, randomOptions(false));
  const PeakList& peaks = library.entry(0).peaks;
  std::vector<unsigned char> raw;
  for (uint32_t k = 0; k < peaks.size(); ++k) {
    appendU64(raw, std::bit_cast<uint64_t>(static_cast<double>(peaks.mz(k))));
  }
  return raw;
}

// compress(): a deflate state set up and torn down for every array.
void BM_DeflateCompress(benchmark::State& state) {
  const std::vector<unsigned char> raw = typicalMzArray();
  std::vector<unsigned char> out(compressBound(raw.size()));
  for (auto _ : state) {
    uLongf length = out.size();
    benchmark::DoNotOptimize(compress(out.data(), &length, raw.data(), raw.size()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_DeflateCompress);

// The same bytes from one stream, reset for every array.
void BM_DeflateReusedStream(benchmark::State& state) {
  const std::vector<unsigned char> raw = typicalMzArray();
  std::vector<unsigned char> out(compressBound(raw.size()));
  DeflateStream stream;
  for (auto _ : state) benchmark::DoNotOptimize(stream.compress(raw, out));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_DeflateReusedStream);

}  // namespace
}  // namespace vorrel::bench
