// The rows of one spectrum: RefSpectra, RefSpectraPeaks and Modifications.
//
// Each insert is defined by its statement text, composed from the values of
// contract/spectrum_values.h: the texts quoted, the decimal texts as they are. For
// speed the three inserts are compiled once and run with bound values that SQLite
// stores exactly as it stores the literals of that text: the same texts, the same
// integers, and the decimal texts bound to the REAL columns, which SQLite converts
// with the routine it reads the literals with. An entry for which that cannot hold
// (a text with a NUL byte, which ends the statement text there; an m/z that is not a
// finite number; a statement text too long for SQLite; columns without numeric
// affinity in an existing database; a statement that does not compile) runs the
// statement text itself. A failing insert prints the same "Error in statement: ..."
// line either way.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>

#include "convert/peak_blobs.h"
#include "legacy/legacy_library.h"
#include "output/output_database.h"
#include "contract/spectrum_values.h"

namespace vorrel {

// Writes spectra into an open database, keeping its working buffers and compiled
// statements from one spectrum to the next. Destroy it before the schema changes
// (the indices) so that no compiled statement outlives the bulk load.
class SpectrumWriter {
 public:
  enum class Inserts {
    // Bound values wherever they store what the statement text would: the run.
    Bound,
    // Every RefSpectra and Modifications row through its statement text, which
    // defines what the bound values must store; tests compare the two.
    StatementText,
  };

  explicit SpectrumWriter(OutputDatabase& db, Inserts inserts = Inserts::Bound);

  // Writes the entry's RefSpectra row, then its peaks and modifications under the
  // new row's id. When the RefSpectra row cannot be written the entry is skipped
  // after its error line. Throws ModCodesTooLong before anything of the entry is
  // written. Fails with the database's failure(), which a peaks insert that does not
  // compile makes too, after the line "can't prepare SQL statement!<result code>".
  Status writeSpectrum(const LibraryEntry& entry);
  // The same with the entry's peaks already packed (packPeaks of entry.peaks), as
  // workers of a threaded run pack them.
  Status writeSpectrum(const LibraryEntry& entry, const PeakBlobs& blobs);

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

  Status writeRows(const LibraryEntry& entry, const SpectrumValues& values,
                   const PeakBlobs& blobs);
  // The compiled insert, or null when the statement text is to run.
  sqlite3_stmt* bound(BoundInsert& insert);
  bool insertRefSpectra(const LibraryEntry& entry, const SpectrumValues& values);
  // Binds and runs the compiled insert; a failure gets its error line.
  bool runRefSpectra(sqlite3_stmt* statement, const SpectrumValues& values);
  // Whether the bound values are stored as the statement text would store them.
  bool bindingMatchesStatementText(const LibraryEntry& entry,
                                   const SpectrumValues& values) const;
  bool rowLanded() const;
  void insertPeaks(int64_t spectrumId, const PeakBlobs& blobs);
  // Null when it does not compile, which stops the writing.
  sqlite3_stmt* peaksStatement();
  void insertModifications(int64_t spectrumId, std::span<const ModificationValues> rows);
  // The statement texts, composed into statement_.
  void composeRefSpectra(const SpectrumValues& values);
  void composePeaks(int64_t spectrumId);
  void composeModification(int64_t spectrumId, const ModificationValues& row);

  OutputDatabase& db_;
  const Inserts inserts_;
  SpectrumValueBuilder values_;
  PeakPacker packer_;
  std::string statement_;
  size_t maxTextBytes_;  // SQLite's limit on a statement text and on a text value
  BoundInsert refSpectra_;
  Statement peaks_;
  BoundInsert modifications_;
};

}  // namespace vorrel
