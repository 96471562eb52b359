#include "contract/entry_order.h"

#include <algorithm>

namespace vorrel {

std::vector<const LibraryEntry*> orderEntries(const LegacyLibrary& library) {
  std::vector<const LibraryEntry*> ordered;
  ordered.reserve(library.entryCount());
  for (const LibraryEntry& entry : library.entries()) ordered.push_back(&entry);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const LibraryEntry* a, const LibraryEntry* b) { return keyedBefore(*a, *b); });
  return ordered;
}

void orderRecords(std::vector<RecordIndex>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const RecordIndex& a, const RecordIndex& b) { return keyedBefore(a, b); });
}

}  // namespace vorrel
