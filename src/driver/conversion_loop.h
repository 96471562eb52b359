// The loop that writes the spectra in their order, with a progress counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>

#include "legacy/library_source.h"
#include "output/output_database.h"
#include "status/status.h"

namespace vorrel {

// Writes the records of `source` in `order` (contract/entry_order.h: positions in
// source.records()) and prints on `progress` the number written at every thousand
// ("1000 2000 ..."), with a line end after every ten thousand. The records are read
// and their peaks packed in batches, on up to threads - 1 workers beside the calling
// thread (parallel/ordered_pipeline.h), which writes the batches in order: every
// SQLite call is made on the calling thread, in the same order whatever the threads,
// so the database is the same file byte for byte; with one thread no other thread is
// started. Ends at the first failure, once the batches before it are written: the
// database's failure(), or a record that is no longer what the validating pass read
// (kChanged, naming the file and the record). Memory that runs out in reading or
// packing a batch is rethrown on the calling thread as std::bad_alloc.
Status convertEntries(const LibrarySource& source, std::span<const uint32_t> order,
                      OutputDatabase& db, std::ostream& progress, unsigned threads = 1);

}  // namespace vorrel
