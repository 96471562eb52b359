#include "driver/conversion_loop.h"

#include <memory>
#include <ostream>

#include "convert/peak_blobs.h"
#include "output/spectrum_rows.h"
#include "parallel/batch_pipeline.h"

namespace vorrel {
namespace {

void showProgress(size_t written, std::ostream& progress) {
  if (written > 0 && written % 1000 == 0) progress << written << ' ' << std::flush;
  if (written > 0 && written % 10000 == 0) progress << '\n' << std::flush;
}

// The packed arrays of one batch of spectra, back to back in one buffer that is kept
// from batch to batch.
struct PackedBatch {
  struct Extent {
    size_t mz, mzSize, intensity, intensitySize;
  };
  std::vector<unsigned char> bytes;
  std::vector<Extent> extents;

  void clear() {
    bytes.clear();
    extents.clear();
  }
  void add(const PeakBlobs& blobs) {
    const size_t mz = bytes.size();
    bytes.insert(bytes.end(), blobs.mz.begin(), blobs.mz.end());
    const size_t intensity = bytes.size();
    bytes.insert(bytes.end(), blobs.intensity.begin(), blobs.intensity.end());
    extents.push_back({mz, blobs.mz.size(), intensity, blobs.intensity.size()});
  }
  PeakBlobs blobs(size_t k) const {
    const Extent& at = extents[k];
    return {{bytes.data() + at.mz, at.mzSize}, {bytes.data() + at.intensity, at.intensitySize}};
  }
};

void convertOnWorkers(const std::vector<const LibraryEntry*>& ordered, OutputDatabase& db,
                      std::ostream& progress, unsigned threads) {
  const size_t batches = (ordered.size() + kPackBatchEntries - 1) / kPackBatchEntries;
  const unsigned workers = threads - 1;
  // Enough slots that every worker has one to fill while the writer drains others.
  std::vector<PackedBatch> slots(size_t{4} * (workers + 1));
  std::vector<std::unique_ptr<PeakPacker>> packers(workers + 1);
  const auto fill = [&](size_t index, size_t slot, unsigned worker) {
    std::unique_ptr<PeakPacker>& packer = packers[worker];
    if (!packer) packer = std::make_unique<PeakPacker>();
    PackedBatch& batch = slots[slot];
    batch.clear();
    const size_t end = std::min(ordered.size(), (index + 1) * kPackBatchEntries);
    for (size_t j = index * kPackBatchEntries; j < end; ++j) {
      batch.add(packer->packPeaks(ordered[j]->peaks));
    }
  };
  BatchPipeline pipeline(batches, slots.size(), workers, fill);

  SpectrumWriter writer(db);
  for (size_t index = 0; index < batches; ++index) {
    const PackedBatch& batch = slots[pipeline.await(index)];
    const size_t first = index * kPackBatchEntries;
    for (size_t k = 0; k < batch.extents.size(); ++k) {
      showProgress(first + k, progress);
      writer.writeSpectrum(*ordered[first + k], batch.blobs(k));
    }
    pipeline.release(index);
  }
}

}  // namespace

void convertEntries(const std::vector<const LibraryEntry*>& ordered, OutputDatabase& db,
                    std::ostream& progress, unsigned threads) {
  if (threads > 1) {
    convertOnWorkers(ordered, db, progress, threads);
    return;
  }
  SpectrumWriter writer(db);
  for (size_t j = 0; j < ordered.size(); ++j) {
    showProgress(j, progress);
    writer.writeSpectrum(*ordered[j]);
  }
}

}  // namespace vorrel
