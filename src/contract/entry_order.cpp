/*
 * Sorts positions rather than the records themselves; writeOrder numbers all records and leaves
 * the sorting to orderForWriting.
 */
#include "contract/entry_order.h"

#include <algorithm>

namespace vorrel {

void orderForWriting(std::vector<uint32_t>& positions, std::span<const RecordIndex> records) {
  // Equal keys keep the order they came in, which is file order when `positions` starts out
  // ascending.
  std::stable_sort(positions.begin(), positions.end(), [&](uint32_t a, uint32_t b) {
    return keyedBefore(records[a], records[b]);
  });
}

std::vector<uint32_t> writeOrder(std::span<const RecordIndex> records) {
  std::vector<uint32_t> positions(records.size());
  for (size_t k = 0; k < positions.size(); ++k) positions[k] = static_cast<uint32_t>(k);
  orderForWriting(positions, records);
  return positions;
}

}  // namespace vorrel
