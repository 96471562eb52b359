// The values of the LibInfo row that come from the old library's header. The writer
// puts them after libLSID and createTime, and vorrel-check --source compares every
// LibInfo row with them.
#pragma once

#include <array>
#include <cstdint>

#include "legacy/legacy_library.h"

namespace vorrel {

struct LibInfoNumber {
  const char* column;
  int32_t value;
};

// numSpecs, majorVersion and minorVersion, in the table's column order.
inline std::array<LibInfoNumber, 3> libInfoNumbers(const LibraryHeader& header) {
  return {{{"numSpecs", header.numSpecs},
           {"majorVersion", header.majorVersion},
           {"minorVersion", header.minorVersion}}};
}

}  // namespace vorrel
