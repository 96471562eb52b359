// The loop that writes the spectra in their order, with a progress counter.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <vector>

#include "driver/entry_order.h"
#include "legacy/legacy_library.h"
#include "output/output_database.h"

namespace vorrel {

// Spectra whose peaks one worker packs in one go: enough to make handing them over
// cheap, few enough that the writer soon has its first batch.
inline constexpr size_t kPackBatchEntries = 64;

// Writes every entry, in the order of orderEntries, and prints on `progress` the
// number of entries written at every thousand ("1000 2000 ..."), with a line end
// after every ten thousand. With more than one thread the peaks are packed on
// threads - 1 workers, in batches that the calling thread writes in order: every
// SQLite call is made on the calling thread, in the order of the one-thread run, so
// the database is the same file, byte for byte. A worker's failure ends the run on
// the calling thread, as the same failure would without workers.
void convertEntries(const std::vector<const LibraryEntry*>& ordered, OutputDatabase& db,
                    std::ostream& progress, unsigned threads = 1);

}  // namespace vorrel
