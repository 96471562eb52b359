#include "check/row_walk.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check/peak_array_check.h"
#include "check/query.h"

namespace vorrel::check {
namespace {

// numPeaks as vorrel writes it is a non-negative 32-bit count.
constexpr int64_t kMaxPeaks = std::numeric_limits<int32_t>::max();

// A query ordered by the spectrum id in its first column.
class Cursor {
 public:
  Cursor(sqlite3* db, const char* sql) : query_(db, sql) { next(); }

  void next() {
    hasRow_ = query_.step();
    if (hasRow_) key_ = query_.integerOrNone(0);
  }
  bool hasRow() const { return hasRow_; }
  // The current row belongs to no spectrum up to `id`: its id is smaller or is no
  // integer at all (NULL and texts sort apart from the integers).
  bool before(int64_t id) const { return hasRow_ && (!key_ || *key_ < id); }
  bool at(int64_t id) const { return hasRow_ && key_ == id; }
  const Query& row() const { return query_; }

 private:
  Query query_;
  bool hasRow_ = false;
  std::optional<int64_t> key_;
};

// A stored value as the summary shows it, whatever its type.
std::string describe(const Query& row, int column) {
  switch (row.type(column)) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_BLOB:
      return "(blob)";
    default:
      return std::string(row.text(column).substr(0, 40));
  }
}

struct RowMass {
  int64_t position;
  double mass;
};

struct WrittenMass {
  int64_t position;
  std::string_view text;  // between the brackets
};

// Reads the masses written after residues of `modSeq` ("PEPC[+57.0]K"); false when
// a bracket does not follow a residue or is not closed, or when the residues are not
// the start of `sequence`.
bool readWrittenMasses(std::string_view sequence, std::string_view modSeq,
                       std::vector<WrittenMass>& masses) {
  int64_t residues = 0;
  for (size_t at = 0; at < modSeq.size();) {
    const char c = modSeq[at];
    if (c == '[') {
      if (residues == 0 || (!masses.empty() && masses.back().position == residues)) return false;
      const size_t close = modSeq.find(']', at + 1);
      if (close == std::string_view::npos) return false;
      masses.push_back({residues, modSeq.substr(at + 1, close - at - 1)});
      at = close + 1;
    } else {
      if (c == ']' || static_cast<size_t>(residues) >= sequence.size() ||
          sequence[static_cast<size_t>(residues)] != c) {
        return false;
      }
      ++residues;
      ++at;
    }
  }
  return true;
}

// The text vorrel writes for a mass: its sign, then one decimal.
std::string massText(double mass) {
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%+.1f", mass);
  return length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

bool writtenAs(std::string_view text, double mass) { return text == massText(mass); }

// Whether `modSeq` is the text vorrel writes for `sequence` with these masses (sorted
// by position): the first residues, each followed by its bracketed mass. Residues may
// be any byte, brackets included, which reading the text alone cannot always tell
// apart; writing it (into `written`) can.
bool writtenFromRows(std::string_view sequence, std::string_view modSeq,
                     const std::vector<RowMass>& rows, std::string& written) {
  written.clear();
  size_t next = 0;
  for (size_t residue = 0; written.size() < modSeq.size() && residue < sequence.size();
       ++residue) {
    written += sequence[residue];
    if (next < rows.size() && rows[next].position == static_cast<int64_t>(residue) + 1) {
      written += '[' + massText(rows[next++].mass) + ']';
    }
    if (!modSeq.starts_with(written)) return false;
  }
  return written == modSeq && next == rows.size();
}

class RowWalk {
 public:
  RowWalk(sqlite3* db, Findings& findings, SpectrumSink* sink)
      : findings_(findings),
        sink_(sink),
        spectra_(db,
                 "SELECT id, numPeaks, peptideSeq, peptideModSeq, precursorMZ, precursorCharge, "
                 "prevAA, nextAA, copies FROM RefSpectra ORDER BY id"),
        peaks_(db,
               "SELECT RefSpectraID, peakMZ, peakIntensity FROM RefSpectraPeaks "
               "ORDER BY RefSpectraID"),
        modifications_(db,
                       "SELECT RefSpectraID, id, position, mass FROM Modifications "
                       "ORDER BY RefSpectraID, id") {}

  Totals run() {
    while (spectra_.step()) {
      const int64_t id = spectra_.integer(0);
      ++totals_.spectra;
      // Before the checks ask for texts, which converts values of other types.
      if (sink_) readColumns(id);
      const bool onPeaksRow = checkPeaks(id, numPeaks(id));
      checkModifications(id, spectra_.text(2), spectra_.text(3));
      // The sink sees the arrays while the peaks row is still current.
      if (sink_) sink_->spectrum(stored_);
      if (onPeaksRow) leavePeaksOf(id);
    }
    for (; peaks_.hasRow(); peaks_.next()) {
      findings_.add(Kind::OrphanPeaks, describe(peaks_.row(), 0));
    }
    for (; modifications_.hasRow(); modifications_.next()) orphanModification();
    totals_.rowsChecked = true;
    return totals_;
  }

 private:
  std::optional<int64_t> numPeaks(int64_t id) {
    const std::optional<int64_t> count = spectra_.integerOrNone(1);
    if (!count || *count < 0 || *count > kMaxPeaks) {
      findings_.add(Kind::BadNumPeaks, id);
      return std::nullopt;
    }
    totals_.peaks += static_cast<uint64_t>(*count);
    return count;
  }

  void readColumns(int64_t id) {
    stored_ = StoredSpectrum{};
    stored_.id = id;
    stored_.numPeaks = spectra_.value(1);
    stored_.peptideSeq = spectra_.value(2);
    stored_.peptideModSeq = spectra_.value(3);
    stored_.precursorMZ = spectra_.value(4);
    stored_.precursorCharge = spectra_.value(5);
    stored_.prevAA = spectra_.value(6);
    stored_.nextAA = spectra_.value(7);
    stored_.copies = spectra_.value(8);
  }

  // Checks the spectrum's first peaks row and stays on it; whether there is one.
  bool checkPeaks(int64_t id, std::optional<int64_t> count) {
    for (; peaks_.before(id); peaks_.next()) {
      findings_.add(Kind::OrphanPeaks, describe(peaks_.row(), 0));
    }
    if (!peaks_.at(id)) {
      findings_.add(Kind::MissingPeaks, id);
      return false;
    }
    if (count) {
      ++totals_.peakRows;
      stored_.mz = checkArray(id, PeakColumn::Mz, *count, totals_.compressedMz);
      stored_.intensity =
          checkArray(id, PeakColumn::Intensity, *count, totals_.compressedIntensity);
    }
    return true;
  }

  void leavePeaksOf(int64_t id) {
    peaks_.next();
    if (!peaks_.at(id)) return;
    findings_.add(Kind::DuplicatePeaks, id);
    while (peaks_.at(id)) peaks_.next();
  }

  // The array's raw values, when the sink wants them and they decode.
  std::optional<std::span<const unsigned char>> checkArray(int64_t id, PeakColumn column,
                                                           int64_t count, uint64_t& compressed) {
    const int index = column == PeakColumn::Mz ? 1 : 2;
    const char* name = column == PeakColumn::Mz ? "peakMZ" : "peakIntensity";
    const Query& row = peaks_.row();
    if (row.type(index) != SQLITE_BLOB) {
      findings_.add(Kind::NotABlob, id, name);
      return std::nullopt;
    }
    const auto values = static_cast<uint64_t>(count);
    const bool keep = sink_ && values <= sink_->maxPeaksKept();
    const ArrayCheck result = arrays_.check(column, row.blob(index), values, keep);
    switch (result.form) {
      case ArrayForm::Raw:
        break;
      case ArrayForm::Compressed:
        ++compressed;
        break;
      case ArrayForm::TooLong:
        findings_.add(Kind::BlobLength, id, name);
        break;
      case ArrayForm::BadCompressed:
        findings_.add(Kind::BadCompressed, id, name);
        break;
    }
    if (result.nonFinite) findings_.add(Kind::NonFinite, id, name);
    if (result.descending) findings_.add(Kind::MzNotAscending, id);
    return result.values;
  }

  void orphanModification() {
    ++totals_.modifications;
    findings_.add(Kind::OrphanModification, describe(modifications_.row(), 1));
  }

  void checkModifications(int64_t id, std::string_view sequence, std::string_view modSeq) {
    for (; modifications_.before(id); modifications_.next()) orphanModification();
    rowMasses_.clear();
    storedMasses_.clear();
    for (; modifications_.at(id); modifications_.next()) {
      ++totals_.modifications;
      const Query& row = modifications_.row();
      if (sink_) storedMasses_.push_back(storedMass(row));
      const std::optional<int64_t> position = row.integerOrNone(2);
      if (!position || *position < 1 || static_cast<uint64_t>(*position) > sequence.size()) {
        findings_.add(Kind::ModificationPosition, describe(row, 1));
        continue;
      }
      const int type = row.type(3);
      const bool numeric = type == SQLITE_INTEGER || type == SQLITE_FLOAT;
      rowMasses_.push_back({*position, numeric ? row.real(3) : std::nan("")});
    }
    compareWrittenMasses(id, sequence, modSeq);
    stored_.modifications = storedMasses_;
  }

  // Read before the checks describe the row, which turns its id into a text.
  static StoredMass storedMass(const Query& row) {
    StoredMass stored;
    stored.id = row.integer(1);
    stored.position = row.integerOrNone(2);
    if (row.type(3) == SQLITE_FLOAT) stored.mass = row.real(3);
    return stored;
  }

  void compareWrittenMasses(int64_t id, std::string_view sequence, std::string_view modSeq) {
    std::sort(rowMasses_.begin(), rowMasses_.end(),
              [](const RowMass& a, const RowMass& b) { return a.position < b.position; });
    if (writtenFromRows(sequence, modSeq, rowMasses_, writtenModSeq_)) return;
    // The text and the rows disagree; reading the text tells how.
    writtenMasses_.clear();
    if (!readWrittenMasses(sequence, modSeq, writtenMasses_)) {
      findings_.add(Kind::BadModSeq, id);
      return;
    }
    bool agree = rowMasses_.size() == writtenMasses_.size();
    for (size_t k = 0; agree && k < rowMasses_.size(); ++k) {
      agree = rowMasses_[k].position == writtenMasses_[k].position &&
              writtenAs(writtenMasses_[k].text, rowMasses_[k].mass);
    }
    if (!agree) findings_.add(Kind::ModificationMass, id);
  }

  Findings& findings_;
  SpectrumSink* sink_;
  Query spectra_;
  Cursor peaks_;
  Cursor modifications_;
  PeakArrayChecker arrays_;
  std::vector<RowMass> rowMasses_;
  std::vector<WrittenMass> writtenMasses_;
  std::string writtenModSeq_;  // the text the rows give, kept for its buffer
  StoredSpectrum stored_;
  std::vector<StoredMass> storedMasses_;
  Totals totals_;
};

}  // namespace

Totals walkRows(sqlite3* db, Findings& findings, SpectrumSink* sink) {
  return RowWalk(db, findings, sink).run();
}

}  // namespace vorrel::check
