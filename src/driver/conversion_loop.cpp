#include "driver/conversion_loop.h"

#include <algorithm>
#include <memory>
#include <ostream>
#include <span>
#include <vector>

#include "convert/peak_blobs.h"
#include "output/spectrum_rows.h"
#include "parallel/batch_pipeline.h"

namespace vorrel {
namespace {

void showProgress(size_t written, std::ostream& progress) {
  if (written > 0 && written % 1000 == 0) progress << written << ' ' << std::flush;
  if (written > 0 && written % 10000 == 0) progress << '\n' << std::flush;
}

// One batch of spectra with their packed arrays, back to back in one buffer; the
// reader and the buffers are kept from batch to batch.
struct PackedBatch {
  struct Extent {
    size_t mz, mzSize, intensity, intensitySize;
  };
  explicit PackedBatch(const LibrarySource& source) : reader(source) {}
  RecordReader reader;
  std::span<const LibraryEntry> entries;
  std::vector<unsigned char> packed;
  std::vector<Extent> extents;

  void add(const PeakBlobs& blobs) {
    const size_t mz = packed.size();
    packed.insert(packed.end(), blobs.mz.begin(), blobs.mz.end());
    const size_t intensity = packed.size();
    packed.insert(packed.end(), blobs.intensity.begin(), blobs.intensity.end());
    extents.push_back({mz, blobs.mz.size(), intensity, blobs.intensity.size()});
  }
  PeakBlobs blobs(size_t k) const {
    const Extent& at = extents[k];
    return {{packed.data() + at.mz, at.mzSize}, {packed.data() + at.intensity, at.intensitySize}};
  }
};

}  // namespace

void convertEntries(const LibrarySource& source, std::span<const uint32_t> order,
                    OutputDatabase& db, std::ostream& progress, unsigned threads) {
  const size_t count = order.size();
  const size_t batches = (count + kPackBatchEntries - 1) / kPackBatchEntries;
  const unsigned workers = std::max(threads, 1u) - 1;
  // Enough slots that every worker has one to fill while the writer drains others.
  std::vector<PackedBatch> slots(size_t{4} * (workers + 1), PackedBatch(source));
  std::vector<std::unique_ptr<PeakPacker>> packers(workers + 1);
  const auto fill = [&](size_t index, size_t slot, unsigned worker) {
    std::unique_ptr<PeakPacker>& packer = packers[worker];
    if (!packer) packer = std::make_unique<PeakPacker>();
    PackedBatch& batch = slots[slot];
    batch.packed.clear();
    batch.extents.clear();
    const size_t first = index * kPackBatchEntries;
    batch.entries = batch.reader.read(order.subspan(first, std::min(kPackBatchEntries, count - first)));
    for (const LibraryEntry& entry : batch.entries) batch.add(packer->packPeaks(entry.peaks));
  };
  BatchPipeline pipeline(batches, slots.size(), workers, fill);

  SpectrumWriter writer(db);
  for (size_t index = 0; index < batches; ++index) {
    const PackedBatch& batch = slots[pipeline.await(index)];
    const size_t first = index * kPackBatchEntries;
    for (size_t k = 0; k < batch.entries.size(); ++k) {
      showProgress(first + k, progress);
      writer.writeSpectrum(batch.entries[k], batch.blobs(k));
    }
    pipeline.release(index);
  }
}

}  // namespace vorrel
