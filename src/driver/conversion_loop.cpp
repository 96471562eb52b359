#include "driver/conversion_loop.h"

#include <algorithm>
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

// One batch of spectra with their packed arrays, back to back in one buffer; the
// buffers are kept from batch to batch.
struct PackedBatch {
  struct Extent {
    size_t mz, mzSize, intensity, intensitySize;
  };
  std::vector<unsigned char> records;
  std::vector<LibraryEntry> entries;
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

void HeldSpectra::take(size_t first, size_t count, std::vector<unsigned char>&,
                       std::vector<LibraryEntry>& entries) const {
  for (size_t j = first; j < first + count; ++j) entries.push_back(*ordered_[j]);
}

void RereadSpectra::take(size_t first, size_t count, std::vector<unsigned char>& bytes,
                         std::vector<LibraryEntry>& entries) const {
  const RecordIndex* records = library_.records().data() + first;
  size_t total = 0;
  for (size_t k = 0; k < count; ++k) total += records[k].size;
  // Sized once, so that no entry's views move.
  bytes.resize(total);
  size_t at = 0;
  for (size_t k = 0; k < count; ++k) {
    entries.push_back(library_.reread(records[k], bytes.data() + at));
    at += records[k].size;
  }
}

void convertEntries(const OrderedSpectra& spectra, OutputDatabase& db, std::ostream& progress,
                    unsigned threads) {
  const size_t count = spectra.size();
  const size_t batches = (count + kPackBatchEntries - 1) / kPackBatchEntries;
  const unsigned workers = std::max(threads, 1u) - 1;
  // Enough slots that every worker has one to fill while the writer drains others.
  std::vector<PackedBatch> slots(size_t{4} * (workers + 1));
  std::vector<std::unique_ptr<PeakPacker>> packers(workers + 1);
  const auto fill = [&](size_t index, size_t slot, unsigned worker) {
    std::unique_ptr<PeakPacker>& packer = packers[worker];
    if (!packer) packer = std::make_unique<PeakPacker>();
    PackedBatch& batch = slots[slot];
    batch.entries.clear();
    batch.packed.clear();
    batch.extents.clear();
    const size_t first = index * kPackBatchEntries;
    spectra.take(first, std::min(kPackBatchEntries, count - first), batch.records, batch.entries);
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
