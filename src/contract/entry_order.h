// The order in which a conversion writes the spectra, which fixes their ids.
#pragma once

#include <vector>

#include "legacy/legacy_library.h"

namespace vorrel {

// Whether `a` goes before `b` whatever their places in the file: by ascending sortKey.
// Entries of which neither goes before the other share their key, and a conversion
// writes them in file order.
inline bool keyedBefore(const LibraryEntry& a, const LibraryEntry& b) {
  return a.sortKey < b.sortKey;
}
// The same for the records of an indexed library, which keep the key of each entry.
inline bool keyedBefore(const RecordIndex& a, const RecordIndex& b) {
  return a.sortKey < b.sortKey;
}

// References to the library's entries ordered by keyedBefore; entries with equal keys
// keep their file order, so the ids do not depend on the standard library's sort.
// The references do not own the entries.
std::vector<const LibraryEntry*> orderEntries(const LegacyLibrary& library);

// The same order for the records of an indexed library, in place.
void orderRecords(std::vector<RecordIndex>& records);

}  // namespace vorrel
