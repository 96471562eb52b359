#include "driver/conversion_loop.h"

#include <ostream>

#include "output/spectrum_rows.h"

namespace vorrel {

void convertEntries(const std::vector<const LibraryEntry*>& ordered, OutputDatabase& db,
                    std::ostream& progress) {
  SpectrumWriter writer(db);
  for (size_t j = 0; j < ordered.size(); ++j) {
    if (j > 0 && j % 1000 == 0) progress << j << ' ' << std::flush;
    if (j > 0 && j % 10000 == 0) progress << '\n' << std::flush;
    writer.writeSpectrum(*ordered[j]);
  }
}

}  // namespace vorrel
