// The loop that writes the spectra in their order, with a progress counter.
#pragma once

#include <iosfwd>
#include <vector>

#include "contract/entry_order.h"
#include "legacy/legacy_library.h"
#include "output/output_database.h"

namespace vorrel {

// Writes every entry, in the order of orderEntries, and prints on `progress` the
// number of entries written at every thousand ("1000 2000 ..."), with a line end
// after every ten thousand.
void convertEntries(const std::vector<const LibraryEntry*>& ordered, OutputDatabase& db,
                    std::ostream& progress);

}  // namespace vorrel
