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

// A value that names a row in the summary, whatever its type. It is read as an
// integer first and then, unless it is one, as text, which converts it in place.
struct RowName {
  int type = SQLITE_NULL;
  int64_t integer = 0;    // as SQLite converts it to an integer
  std::string_view text;  // for a text or a real
  // The spectrum id it gives, when it is an integer (NULL and texts sort apart).
  std::optional<int64_t> key() const {
    return type == SQLITE_INTEGER ? std::optional<int64_t>(integer) : std::nullopt;
  }
};

RowName readName(const Query& row, int column) {
  RowName name;
  name.type = row.type(column);
  name.integer = row.integer(column);
  if (name.type == SQLITE_TEXT || name.type == SQLITE_FLOAT) name.text = row.text(column);
  return name;
}

// A stored value as the summary shows it, whatever its type.
std::string describe(const RowName& name) {
  switch (name.type) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_BLOB:
      return "(blob)";
    case SQLITE_INTEGER:
      return std::to_string(name.integer);
    default:
      return std::string(name.text.substr(0, 40));
  }
}

// Each row is read once, into named values, before anything checks it: every value
// in its stored type first, and only then the texts that a check reads from values
// of any type, since reading a value as text converts it in place.

constexpr const char* kSpectraQuery =
    "SELECT id, numPeaks, peptideSeq, peptideModSeq, precursorMZ, precursorCharge, prevAA, "
    "nextAA, copies FROM RefSpectra ORDER BY id";

struct SpectrumRow {
  StoredSpectrum stored;  // its arrays and modifications are added by the walk
  // peptideSeq and peptideModSeq as texts, whatever they hold.
  std::string_view sequence;
  std::string_view modSeq;
};

SpectrumRow readSpectrum(const Query& row) {
  enum { Id, NumPeaks, PeptideSeq, PeptideModSeq, PrecursorMZ, PrecursorCharge, PrevAA, NextAA,
         Copies };
  SpectrumRow read;
  StoredSpectrum& stored = read.stored;
  stored.id = row.integer(Id);  // the integer primary key
  stored.numPeaks = row.value(NumPeaks);
  stored.peptideSeq = row.value(PeptideSeq);
  stored.peptideModSeq = row.value(PeptideModSeq);
  stored.precursorMZ = row.value(PrecursorMZ);
  stored.precursorCharge = row.value(PrecursorCharge);
  stored.prevAA = row.value(PrevAA);
  stored.nextAA = row.value(NextAA);
  stored.copies = row.value(Copies);
  read.sequence = row.text(PeptideSeq);
  read.modSeq = row.text(PeptideModSeq);
  return read;
}

constexpr const char* kPeaksQuery =
    "SELECT RefSpectraID, peakMZ, peakIntensity FROM RefSpectraPeaks ORDER BY RefSpectraID";

// A peak column: a blob, or some other value.
struct StoredArray {
  bool isBlob = false;
  std::span<const unsigned char> bytes;
};

struct PeaksRow {
  RowName spectrum;
  StoredArray mz;
  StoredArray intensity;
  const StoredArray& array(PeakColumn column) const {
    return column == PeakColumn::Mz ? mz : intensity;
  }
};

StoredArray readArray(const Query& row, int column) {
  if (row.type(column) != SQLITE_BLOB) return {};
  return {true, row.blob(column)};
}

PeaksRow readPeaks(const Query& row) {
  enum { RefSpectraID, PeakMZ, PeakIntensity };
  return {readName(row, RefSpectraID), readArray(row, PeakMZ), readArray(row, PeakIntensity)};
}

constexpr const char* kModificationsQuery =
    "SELECT RefSpectraID, id, position, mass FROM Modifications ORDER BY RefSpectraID, id";

struct ModificationRow {
  RowName spectrum;
  RowName id;
  std::optional<int64_t> position;  // none unless an integer
  int massType = SQLITE_NULL;
  double mass = 0;  // when an integer or a real
};

ModificationRow readModification(const Query& row) {
  enum { RefSpectraID, Id, Position, Mass };
  ModificationRow read{readName(row, RefSpectraID), readName(row, Id),
                       row.integerOrNone(Position), row.type(Mass), 0};
  if (read.massType == SQLITE_INTEGER || read.massType == SQLITE_FLOAT) read.mass = row.real(Mass);
  return read;
}

// A query ordered by the spectrum id, read a row at a time with `read`.
template <typename Row, Row (*read)(const Query&)>
class Cursor {
 public:
  Cursor(sqlite3* db, const char* sql) : query_(db, sql) { next(); }

  void next() {
    hasRow_ = query_.step();
    if (hasRow_) row_ = read(query_);
  }
  bool hasRow() const { return hasRow_; }
  // The current row belongs to no spectrum up to `id`: its id is smaller or is no
  // integer at all.
  bool before(int64_t id) const {
    return hasRow_ && (!row_.spectrum.key() || *row_.spectrum.key() < id);
  }
  bool at(int64_t id) const { return hasRow_ && row_.spectrum.key() == id; }
  // Valid until the next step.
  const Row& row() const { return row_; }

 private:
  Query query_;
  bool hasRow_ = false;
  Row row_;
};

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

// The text of a mass in peptideModSeq as this reading expects it: its sign, then one
// decimal.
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
        spectra_(db, kSpectraQuery),
        peaks_(db, kPeaksQuery),
        modifications_(db, kModificationsQuery) {}

  Totals run() {
    while (spectra_.step()) {
      SpectrumRow row = readSpectrum(spectra_);
      StoredSpectrum& stored = row.stored;
      ++totals_.spectra;
      const bool onPeaksRow = checkPeaks(stored, numPeaks(stored));
      checkModifications(stored, row.sequence, row.modSeq);
      // The sink sees the arrays while the peaks row is still current.
      if (sink_) sink_->spectrum(stored);
      if (onPeaksRow) leavePeaksOf(stored.id);
    }
    for (; peaks_.hasRow(); peaks_.next()) {
      findings_.add(Kind::OrphanPeaks, describe(peaks_.row().spectrum));
    }
    for (; modifications_.hasRow(); modifications_.next()) orphanModification();
    totals_.rowsChecked = true;
    return totals_;
  }

 private:
  std::optional<int64_t> numPeaks(const StoredSpectrum& stored) {
    const StoredValue& count = stored.numPeaks;
    if (count.type != SQLITE_INTEGER || count.integer < 0 || count.integer > kMaxPeaks) {
      findings_.add(Kind::BadNumPeaks, stored.id);
      return std::nullopt;
    }
    totals_.peaks += static_cast<uint64_t>(count.integer);
    return count.integer;
  }

  // Checks the spectrum's first peaks row and stays on it; whether there is one.
  bool checkPeaks(StoredSpectrum& stored, std::optional<int64_t> count) {
    for (; peaks_.before(stored.id); peaks_.next()) {
      findings_.add(Kind::OrphanPeaks, describe(peaks_.row().spectrum));
    }
    if (!peaks_.at(stored.id)) {
      findings_.add(Kind::MissingPeaks, stored.id);
      return false;
    }
    if (count) {
      ++totals_.peakRows;
      stored.mz = checkArray(stored.id, PeakColumn::Mz, *count, totals_.compressedMz);
      stored.intensity =
          checkArray(stored.id, PeakColumn::Intensity, *count, totals_.compressedIntensity);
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
    const char* name = column == PeakColumn::Mz ? "peakMZ" : "peakIntensity";
    const StoredArray& array = peaks_.row().array(column);
    if (!array.isBlob) {
      findings_.add(Kind::NotABlob, id, name);
      return std::nullopt;
    }
    const auto values = static_cast<uint64_t>(count);
    const bool keep = sink_ && values <= sink_->maxPeaksKept();
    const ArrayCheck result = arrays_.check(column, array.bytes, values, keep);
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
    findings_.add(Kind::OrphanModification, describe(modifications_.row().id));
  }

  void checkModifications(StoredSpectrum& stored, std::string_view sequence,
                          std::string_view modSeq) {
    for (; modifications_.before(stored.id); modifications_.next()) orphanModification();
    rowMasses_.clear();
    storedModifications_.clear();
    for (; modifications_.at(stored.id); modifications_.next()) {
      ++totals_.modifications;
      const ModificationRow& row = modifications_.row();
      if (sink_) storedModifications_.push_back(storedModification(row));
      if (!row.position || *row.position < 1 ||
          static_cast<uint64_t>(*row.position) > sequence.size()) {
        findings_.add(Kind::ModificationPosition, describe(row.id));
        continue;
      }
      const bool numeric = row.massType == SQLITE_INTEGER || row.massType == SQLITE_FLOAT;
      rowMasses_.push_back({*row.position, numeric ? row.mass : std::nan("")});
    }
    compareWrittenMasses(stored.id, sequence, modSeq);
    stored.modifications = storedModifications_;
  }

  static StoredModification storedModification(const ModificationRow& row) {
    StoredModification stored;
    stored.id = row.id.integer;
    stored.position = row.position;
    if (row.massType == SQLITE_FLOAT) stored.mass = row.mass;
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
  Cursor<PeaksRow, readPeaks> peaks_;
  Cursor<ModificationRow, readModification> modifications_;
  PeakArrayChecker arrays_;
  std::vector<RowMass> rowMasses_;
  std::vector<WrittenMass> writtenMasses_;
  std::string writtenModSeq_;  // the text the rows give, kept for its buffer
  std::vector<StoredModification> storedModifications_;
  Totals totals_;
};

}  // namespace

Totals walkRows(sqlite3* db, Findings& findings, SpectrumSink* sink) {
  return RowWalk(db, findings, sink).run();
}

}  // namespace vorrel::check
