// The rows of one spectrum: RefSpectra, RefSpectraPeaks and Modifications.
//
// Each insert is defined by its statement text: the texts quoted, the m/z written
// with two decimals, the mass with one. For speed the three inserts are compiled
// once and run with bound values that SQLite stores exactly as it stores the
// literals of that text: the same texts, the same integers, and the decimal texts
// bound to the REAL columns, which SQLite converts with the routine it reads the
// literals with. An entry for which that cannot hold (a text with a NUL byte, which
// ends the statement text there; an m/z that is not a finite number; a statement
// text too long for SQLite; columns without numeric affinity in an existing
// database; a statement that does not compile) runs the statement text itself. A
// failing insert prints the same "Error in statement: ..." line either way.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "convert/modified_sequence.h"
#include "convert/peak_blobs.h"
#include "legacy/legacy_library.h"
#include "output/output_database.h"

namespace vorrel {

// Why no insert can store the entry, or null when one can: SQLite ends a statement
// text at a NUL byte, so a sequence holding one cannot be quoted into it, and "%.2f"
// writes no number for a precursor m/z that is not finite.
const char* unstorableReason(const LibraryEntry& entry);

// The peaks insert cannot be compiled; its message has been printed.
class PeaksStatementError : public OutputFailure {
 public:
  using OutputFailure::OutputFailure;
};

// Writes spectra into an open database, keeping its working buffers and compiled
// statements from one spectrum to the next. Destroy it before the schema changes
// (the indices) so that no compiled statement outlives the bulk load.
class SpectrumWriter {
 public:
  explicit SpectrumWriter(OutputDatabase& db);

  // Writes the entry's RefSpectra row, then its peaks and modifications under the
  // new row's id. When the RefSpectra row cannot be written the entry is skipped
  // after its error line. Throws ModCodesTooLong before anything of the entry is
  // written, and PeaksStatementError when the peaks insert does not compile.
  void writeSpectrum(const LibraryEntry& entry);

 private:
  // A bound insert, compiled on first use. Null when it cannot be compiled or when
  // `realColumn` of `table` would not store a bound decimal text as its literal;
  // the statement text is then run for every row.
  class BoundInsert {
   public:
    BoundInsert(const char* sql, const char* table, const char* realColumn)
        : sql_(sql), table_(table), realColumn_(realColumn) {}
    sqlite3_stmt* get(sqlite3* db);

   private:
    const char* sql_;
    const char* table_;
    const char* realColumn_;
    bool tried_ = false;
    Statement statement_;
  };

  bool insertRefSpectra(const LibraryEntry& entry);
  // Binds and runs the compiled insert; a failure gets its error line.
  bool runRefSpectra(sqlite3_stmt* statement, const LibraryEntry& entry);
  bool bindsAsStatementText(const LibraryEntry& entry) const;
  bool rowLanded() const;
  void insertPeaks(int32_t spectrumId, const PeakBlobs& blobs);
  sqlite3_stmt* peaksStatement();
  void insertModifications(int32_t spectrumId);
  // The statement texts, composed into statement_.
  void composeRefSpectra(const LibraryEntry& entry);
  void composePeaks(int32_t spectrumId);
  void composeModification(int32_t spectrumId, int32_t position, const std::string& massText);
  const std::string& massText(double mass);

  OutputDatabase& db_;
  PeakPacker packer_;
  ModMasses masses_;
  std::string modifiedSequence_;
  std::string statement_;
  std::string mzText_;  // the "%.2f" text of the entry's precursor m/z
  std::vector<std::pair<uint64_t, std::string>> massTexts_;  // bits of a mass, its text
  size_t maxTextBytes_;  // SQLite's limit on a statement text and on a text value
  BoundInsert refSpectra_;
  Statement peaks_;
  BoundInsert modifications_;
};

}  // namespace vorrel
