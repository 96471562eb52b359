// The order in which a conversion writes the spectra, which fixes their ids.
#pragma once

#include <vector>

#include "legacy/legacy_library.h"

namespace vorrel {

// References to the library's entries in ascending sortKey; entries with equal keys
// keep their file order, so the ids do not depend on the standard library's sort.
// The references do not own the entries.
std::vector<const LibraryEntry*> orderEntries(const LegacyLibrary& library);

}  // namespace vorrel
