#include "output/spectrum_rows.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string_view>

namespace vorrel {
namespace {

// Each statement text begins as its bound insert does: one column list for both.
#define VORREL_REFSPECTRA_INSERT                                                 \
  "INSERT INTO RefSpectra(peptideSeq, precursorMZ, precursorCharge, peptideModSeq, " \
  "prevAA, nextAA, copies, numPeaks) VALUES("
#define VORREL_MODIFICATION_INSERT \
  "INSERT INTO Modifications(RefSpectraID, position,mass) VALUES("
constexpr const char* kRefSpectraInsert =
    VORREL_REFSPECTRA_INSERT "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr const char* kPeaksInsert = "INSERT INTO RefSpectraPeaks VALUES(?1,?2,?3)";
constexpr const char* kModificationInsert = VORREL_MODIFICATION_INSERT "?1,?2,?3)";

// The RefSpectra statement text is at most twice its two texts (quotes doubled)
// plus less than this: the column list, the quotes, the m/z and three integers.
constexpr size_t kRefSpectraTextOverhead = 512;

// Binds a text without copying; an empty text stays an empty text, never NULL.
int bindText(sqlite3_stmt* statement, int index, std::string_view text) {
  return sqlite3_bind_text(statement, index, text.empty() ? "" : text.data(),
                           static_cast<int>(text.size()), SQLITE_STATIC);
}

// Binds an array as a blob without copying; an empty array stays an empty blob,
// never NULL.
int bindArray(sqlite3_stmt* statement, int index, std::span<const unsigned char> bytes) {
  if (bytes.empty()) return sqlite3_bind_zeroblob(statement, index, 0);
  return sqlite3_bind_blob(statement, index, bytes.data(), static_cast<int>(bytes.size()),
                           SQLITE_STATIC);
}

// Makes a statement that has run, or failed to bind, ready for the next values.
class ResetAfter {
 public:
  explicit ResetAfter(sqlite3_stmt* statement) : statement_(statement) {}
  ~ResetAfter() { sqlite3_reset(statement_); }
  ResetAfter(const ResetAfter&) = delete;
  ResetAfter& operator=(const ResetAfter&) = delete;

 private:
  sqlite3_stmt* statement_;
};

// SQLite's affinity rule for a declared column type, reduced to the question
// whether the column converts a text to a number: INTEGER, REAL and NUMERIC do,
// TEXT ("CHAR", "CLOB", "TEXT") and BLOB (also no type at all) do not.
bool hasNumericAffinity(const char* declaredType) {
  std::string type = declaredType ? declaredType : "";
  for (char& c : type) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const auto has = [&type](const char* word) { return type.find(word) != std::string::npos; };
  if (has("INT")) return true;
  return !type.empty() && !has("CHAR") && !has("CLOB") && !has("TEXT") && !has("BLOB");
}

// Whether a decimal text bound for `column` of `table` is stored as that text's
// literal would be: true for an ordinary table (not a view, whose triggers see the
// values unconverted, nor a virtual or STRICT table) whose column converts texts to
// numbers.
bool storesDecimalTextAsLiteral(sqlite3* db, const char* table, const char* column) {
  const std::string sql = "PRAGMA table_list('" + std::string(table) + "')";
  const Statement list = prepareStatement(db, sql.c_str());
  if (!list) return false;
  int tables = 0;
  bool ordinary = false;
  while (sqlite3_step(list.get()) == SQLITE_ROW) {
    ++tables;
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(list.get(), 2));
    ordinary = type && std::strcmp(type, "table") == 0 && sqlite3_column_int(list.get(), 5) == 0;
  }
  const char* declaredType = nullptr;
  return tables == 1 && ordinary &&
         sqlite3_table_column_metadata(db, nullptr, table, column, &declaredType, nullptr,
                                       nullptr, nullptr, nullptr) == SQLITE_OK &&
         hasNumericAffinity(declaredType);
}

constexpr const char* kRowDropped = "the row was not inserted";

}  // namespace

sqlite3_stmt* SpectrumWriter::BoundInsert::get(sqlite3* db) {
  if (tried_) return statement_.get();
  tried_ = true;
  Statement statement = prepareStatement(db, sql_);
  if (statement && storesDecimalTextAsLiteral(db, table_, realColumn_)) {
    statement_ = std::move(statement);
  }
  return statement_.get();
}

SpectrumWriter::SpectrumWriter(OutputDatabase& db, Inserts inserts)
    : db_(db),
      inserts_(inserts),
      maxTextBytes_(static_cast<size_t>(
          std::min(sqlite3_limit(db.handle(), SQLITE_LIMIT_SQL_LENGTH, -1),
                   sqlite3_limit(db.handle(), SQLITE_LIMIT_LENGTH, -1)))),
      refSpectra_(kRefSpectraInsert, "RefSpectra", "precursorMZ"),
      modifications_(kModificationInsert, "Modifications", "mass") {}

Status SpectrumWriter::writeSpectrum(const LibraryEntry& entry) {
  const SpectrumValues& values = values_.build(entry);
  return writeRows(entry, values, packer_.packPeaks(entry.peaks));
}

Status SpectrumWriter::writeSpectrum(const LibraryEntry& entry, const PeakBlobs& blobs) {
  return writeRows(entry, values_.build(entry), blobs);
}

// Each insert that fails asks the database whether the writing may go on: only a
// failure of the statement lets it.
Status SpectrumWriter::writeRows(const LibraryEntry& entry, const SpectrumValues& values,
                                 const PeakBlobs& blobs) {
  if (!db_.failure().ok() || !insertRefSpectra(entry, values)) return db_.failure();
  // An existing library's ids may be past the 32-bit range.
  const int64_t spectrumId = sqlite3_last_insert_rowid(db_.handle());
  insertPeaks(spectrumId, blobs);
  if (!db_.failure().ok()) return db_.failure();
  insertModifications(spectrumId, values.modifications);
  return db_.failure();
}

sqlite3_stmt* SpectrumWriter::bound(BoundInsert& insert) {
  return inserts_ == Inserts::Bound ? insert.get(db_.handle()) : nullptr;
}

// The text stops at a NUL byte and "%.2f" writes no number for an m/z that is not
// finite, and a text too long for SQLite fails as a statement text, not as a value.
bool SpectrumWriter::bindingMatchesStatementText(const LibraryEntry& entry,
                                                 const SpectrumValues& values) const {
  return storable(entry).ok() &&
         2 * (values.peptideSeq.size() + values.peptideModSeq.size()) +
                 kRefSpectraTextOverhead <
             maxTextBytes_;
}

bool SpectrumWriter::insertRefSpectra(const LibraryEntry& entry, const SpectrumValues& values) {
  sqlite3_stmt* statement =
      bindingMatchesStatementText(entry, values) ? bound(refSpectra_) : nullptr;
  if (!statement) {
    composeRefSpectra(values);
    if (!db_.execRequired(statement_).ok()) return false;
  } else if (!runRefSpectra(statement, values)) {
    return false;
  }
  // A dropped spectrum row leaves the last row id naming an earlier spectrum.
  if (rowLanded()) return true;
  composeRefSpectra(values);
  db_.reportFailure(statement_, kRowDropped);
  return false;
}

bool SpectrumWriter::runRefSpectra(sqlite3_stmt* statement, const SpectrumValues& values) {
  const ResetAfter reset(statement);
  if (bindText(statement, 1, values.peptideSeq) == SQLITE_OK &&
      bindText(statement, 2, values.precursorMZ) == SQLITE_OK &&
      sqlite3_bind_int(statement, 3, values.precursorCharge) == SQLITE_OK &&
      bindText(statement, 4, values.peptideModSeq) == SQLITE_OK &&
      bindText(statement, 5, values.prevAA) == SQLITE_OK &&
      bindText(statement, 6, values.nextAA) == SQLITE_OK &&
      sqlite3_bind_int(statement, 7, values.copies) == SQLITE_OK &&
      sqlite3_bind_int64(statement, 8, values.numPeaks) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_DONE) {
    return true;
  }
  composeRefSpectra(values);
  db_.reportFailure(statement_);
  return false;
}

sqlite3_stmt* SpectrumWriter::peaksStatement() {
  if (peaks_) return peaks_.get();
  int rc = SQLITE_OK;
  peaks_ = prepareStatement(db_.handle(), kPeaksInsert, &rc);
  if (!peaks_) {
    db_.report() << "can't prepare SQL statement!" << rc << '\n';
    static_cast<void>(
        db_.stop(failureCode(rc), std::string("the peaks insert cannot be compiled: ") +
                                      sqlite3_errmsg(db_.handle())));
  }
  return peaks_.get();
}

// A trigger or an ON CONFLICT IGNORE of an existing database can drop a row
// without an error.
bool SpectrumWriter::rowLanded() const { return sqlite3_changes(db_.handle()) == 1; }

void SpectrumWriter::insertPeaks(int64_t spectrumId, const PeakBlobs& blobs) {
  sqlite3_stmt* statement = peaksStatement();
  if (!statement) return;
  const ResetAfter reset(statement);
  if (sqlite3_bind_int64(statement, 1, spectrumId) != SQLITE_OK ||
      bindArray(statement, 2, blobs.mz) != SQLITE_OK ||
      bindArray(statement, 3, blobs.intensity) != SQLITE_OK ||
      sqlite3_step(statement) != SQLITE_DONE) {
    composePeaks(spectrumId);
    db_.reportFailure(statement_);
  } else if (!rowLanded()) {
    composePeaks(spectrumId);
    db_.reportFailure(statement_, kRowDropped);
  }
}

void SpectrumWriter::insertModifications(int64_t spectrumId,
                                         std::span<const ModificationValues> rows) {
  sqlite3_stmt* statement = rows.empty() ? nullptr : bound(modifications_);
  for (const ModificationValues& row : rows) {
    if (!statement) {
      composeModification(spectrumId, row);
      if (db_.execRequired(statement_).ok() && !rowLanded()) {
        db_.reportFailure(statement_, kRowDropped);
      }
      if (!db_.failure().ok()) return;
      continue;
    }
    const ResetAfter reset(statement);
    if (sqlite3_bind_int64(statement, 1, spectrumId) != SQLITE_OK ||
        sqlite3_bind_int(statement, 2, row.position) != SQLITE_OK ||
        bindText(statement, 3, row.massText) != SQLITE_OK ||
        sqlite3_step(statement) != SQLITE_DONE) {
      composeModification(spectrumId, row);
      db_.reportFailure(statement_);
    } else if (!rowLanded()) {
      composeModification(spectrumId, row);
      db_.reportFailure(statement_, kRowDropped);
    }
    if (!db_.failure().ok()) return;
  }
}

void SpectrumWriter::composeRefSpectra(const SpectrumValues& values) {
  statement_ = VORREL_REFSPECTRA_INSERT;
  statement_ += sqlQuote(values.peptideSeq);
  statement_ += ", ";
  statement_ += values.precursorMZ;
  statement_ += ", " + std::to_string(values.precursorCharge) + ", ";
  statement_ += sqlQuote(values.peptideModSeq);
  statement_ += ", ";
  statement_ += sqlQuote(values.prevAA);
  statement_ += ", ";
  statement_ += sqlQuote(values.nextAA);
  statement_ += ", " + std::to_string(values.copies) + ", " + std::to_string(values.numPeaks) + ")";
}

void SpectrumWriter::composePeaks(int64_t spectrumId) {
  statement_ = "INSERT INTO RefSpectraPeaks VALUES(" + std::to_string(spectrumId) + ",?,?)";
}

void SpectrumWriter::composeModification(int64_t spectrumId, const ModificationValues& row) {
  statement_ = VORREL_MODIFICATION_INSERT + std::to_string(spectrumId) + "," +
               std::to_string(row.position) + ",";
  statement_ += row.massText;
  statement_ += ')';
}

}  // namespace vorrel
