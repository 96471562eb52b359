#include "output/spectrum_rows.h"

#include <cstdio>
#include <memory>
#include <ostream>

namespace vorrel {
namespace {

void appendFormatted(std::string& out, const char* format, double value) {
  char text[512];  // "%.2f" of the largest float takes 42 characters
  const int length = std::snprintf(text, sizeof text, format, value);
  out.append(text, static_cast<size_t>(length));
}

// Binds an array as a blob without copying; an empty array stays an empty blob,
// never NULL.
int bindArray(sqlite3_stmt* statement, int index, std::span<const unsigned char> bytes) {
  if (bytes.empty()) return sqlite3_bind_zeroblob(statement, index, 0);
  return sqlite3_bind_blob(statement, index, bytes.data(), static_cast<int>(bytes.size()),
                           SQLITE_STATIC);
}

}  // namespace

void SpectrumWriter::writeSpectrum(const LibraryEntry& entry) {
  modifiedSequence_.clear();
  masses_.clear();
  appendModifiedSequence(entry.sequence, entry.modCodes, modifiedSequence_, masses_);
  const PeakBlobs blobs = packer_.packPeaks(entry.peaks);

  if (!insertRefSpectra(entry, entry.peaks.size())) return;
  const auto spectrumId = static_cast<int32_t>(sqlite3_last_insert_rowid(db_.handle()));
  insertPeaks(spectrumId, blobs);
  insertModifications(spectrumId);
}

bool SpectrumWriter::insertRefSpectra(const LibraryEntry& entry, uint32_t numPeaks) {
  statement_ =
      "INSERT INTO RefSpectra(peptideSeq, precursorMZ, precursorCharge, peptideModSeq, "
      "prevAA, nextAA, copies, numPeaks) VALUES(";
  appendSqlQuoted(statement_, entry.sequence);
  statement_ += ", ";
  appendFormatted(statement_, "%.2f", static_cast<double>(entry.precursorMz));
  statement_ += ", " + std::to_string(entry.charge) + ", ";
  appendSqlQuoted(statement_, modifiedSequence_);
  statement_ += ", '-', '-', " + std::to_string(entry.copies) + ", " +
                std::to_string(numPeaks) + ")";
  if (!db_.execRequired(statement_)) return false;
  // A trigger or an ON CONFLICT IGNORE of an existing database can drop the row
  // without an error; the last row id would then name an earlier spectrum.
  if (sqlite3_changes(db_.handle()) == 1) return true;
  db_.reportFailure(statement_, "the row was not inserted");
  return false;
}

void SpectrumWriter::insertPeaks(int32_t spectrumId, const PeakBlobs& blobs) {
  statement_ = "INSERT INTO RefSpectraPeaks VALUES(" + std::to_string(spectrumId) + ",?,?)";
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db_.handle(), statement_.c_str(), -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
  if (rc != SQLITE_OK) {
    db_.report() << "can't prepare SQL statement!" << rc << '\n';
    throw PeaksStatementError("the peaks insert cannot be compiled");
  }
  if (bindArray(raw, 1, blobs.mz) != SQLITE_OK || bindArray(raw, 2, blobs.intensity) != SQLITE_OK ||
      sqlite3_step(raw) != SQLITE_DONE) {
    db_.reportFailure(statement_);
  }
}

void SpectrumWriter::insertModifications(int32_t spectrumId) {
  for (const auto& [position, mass] : masses_) {
    statement_ = "INSERT INTO Modifications(RefSpectraID, position,mass) VALUES(" +
                 std::to_string(spectrumId) + "," + std::to_string(position) + ",";
    appendFormatted(statement_, "%.1f", mass);
    statement_ += ")";
    db_.execRequired(statement_);
  }
}

}  // namespace vorrel
