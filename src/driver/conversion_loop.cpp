#include "driver/conversion_loop.h"

#include <algorithm>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include "convert/peak_blobs.h"
#include "output/spectrum_rows.h"
#include "parallel/ordered_pipeline.h"

namespace vorrel {
namespace {

void showProgress(size_t written, std::ostream& progress) {
  if (written > 0 && written % 1000 == 0) progress << written << ' ' << std::flush;
  if (written > 0 && written % 10000 == 0) progress << '\n' << std::flush;
}

// One batch of spectra with their packed arrays, back to back in one buffer; the
// reader and the buffers are kept from batch to batch.
struct PackedBatch {
  size_t first = 0, count = 0;  // the spectra, by their place in the write order
  struct Extent {
    size_t mz, mzSize, intensity, intensitySize;
  };
  std::optional<RecordReader> reader;  // made on the batch's first use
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

Status convertEntries(const LibrarySource& source, std::span<const uint32_t> order,
                      OutputDatabase& db, std::ostream& progress, unsigned threads) {
  const auto pack = [&source, order](PackedBatch& batch, PeakPacker& packer) {
    if (!batch.reader) batch.reader.emplace(source);
    batch.packed.clear();
    batch.extents.clear();
    batch.entries = batch.reader->read(order.subspan(batch.first, batch.count));
    for (const LibraryEntry& entry : batch.entries) batch.add(packer.packPeaks(entry.peaks));
  };
  OrderedPipeline<PackedBatch, PeakPacker> pipeline(kPackingShape, threads, pack);

  const size_t count = order.size();
  size_t next = 0;
  SpectrumWriter writer(db);
  Status written;
  try {
    pipeline.run(
        [&](PackedBatch& batch) {
          batch.first = next;
          batch.count = std::min(kPackingShape.items, count - next);
          next += batch.count;
          return batch.count > 0;
        },
        [&](const PackedBatch& batch) {
          for (size_t k = 0; k < batch.entries.size(); ++k) {
            showProgress(batch.first + k, progress);
            written = writer.writeSpectrum(batch.entries[k], batch.blobs(k));
            if (!written.ok()) return false;
          }
          return true;
        });
  } catch (const LibraryChangedError& changed) {
    // Thrown by the reader on whichever thread read the record; a failure from here on.
    return Status::failure(Status::Code::kChanged, changed.what());
  }
  return written;
}

}  // namespace vorrel
