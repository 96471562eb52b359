// The order in which spectra are written, and the loop that writes them.
#pragma once

#include <iosfwd>
#include <vector>

#include "legacy/legacy_library.h"
#include "output/output_database.h"

namespace vorrel {

// References to the library's entries in ascending sortKey; entries with equal keys
// keep their file order, so the ids do not depend on the standard library's sort.
// The references do not own the entries.
std::vector<const LibraryEntry*> orderEntries(const LegacyLibrary& library);

// Writes every entry, in order, and prints on `progress` the number of entries
// written at every thousand ("1000 2000 ..."), with a line end after every ten
// thousand.
void convertEntries(const std::vector<const LibraryEntry*>& ordered, OutputDatabase& db,
                    std::ostream& progress);

}  // namespace vorrel
