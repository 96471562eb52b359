// The order in which a conversion writes the spectra, which fixes their ids.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "legacy/legacy_library.h"

namespace vorrel {

// Whether `a` goes before `b` whatever their places in the file: by ascending sortKey.
// Records of which neither goes before the other share their key, and a conversion
// writes them in file order.
inline bool keyedBefore(const RecordIndex& a, const RecordIndex& b) {
  return a.sortKey < b.sortKey;
}

// The positions in `records` (a source's records, in file order) of the records
// that `positions` names, ordered as a conversion writes them, in place: by
// keyedBefore, and records with equal keys in file order, so that the ids do not
// depend on the standard library's sort.
void orderForWriting(std::vector<uint32_t>& positions, std::span<const RecordIndex> records);

// The write order of all of `records`: the n-th spectrum written is
// records[writeOrder(records)[n]].
std::vector<uint32_t> writeOrder(std::span<const RecordIndex> records);

}  // namespace vorrel
