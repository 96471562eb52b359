// The rows of one spectrum: RefSpectra, RefSpectraPeaks and Modifications.
#pragma once

#include <string>

#include "convert/modified_sequence.h"
#include "convert/peak_blobs.h"
#include "legacy/legacy_library.h"
#include "output/output_database.h"

namespace vorrel {

// The peaks insert cannot be compiled; its message has been printed.
class PeaksStatementError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes spectra into an open database, keeping its working buffers from one
// spectrum to the next.
class SpectrumWriter {
 public:
  explicit SpectrumWriter(OutputDatabase& db) : db_(db) {}

  // Writes the entry's RefSpectra row, then its peaks and modifications under the
  // new row's id. When the RefSpectra row cannot be written the entry is skipped
  // after its error line. Throws ModCodesTooLong before anything of the entry is
  // written, and PeaksStatementError when the peaks insert does not compile.
  void writeSpectrum(const LibraryEntry& entry);

 private:
  bool insertRefSpectra(const LibraryEntry& entry, uint32_t numPeaks);
  void insertPeaks(int32_t spectrumId, const PeakBlobs& blobs);
  void insertModifications(int32_t spectrumId);

  OutputDatabase& db_;
  PeakPacker packer_;
  ModMasses masses_;
  std::string modifiedSequence_;
  std::string statement_;
};

}  // namespace vorrel
