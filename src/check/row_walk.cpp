#include "check/row_walk.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check/peak_array_check.h"
#include "check/query.h"
#include "parallel/ordered_pipeline.h"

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

// One spectrum of a batch, with what the walk read of it and, once a thread has
// checked them, what its arrays hold.
struct BatchSpectrum {
  StoredSpectrum stored;  // its texts and modifications point into the batch
  std::array<size_t, 8> textAt{};  // where each value's text starts in the batch's texts
  size_t modificationsAt = 0, modificationCount = 0;
  bool arraysRead = false;  // a peaks row and a numPeaks to check its arrays against
  struct Array {
    bool isBlob = false;
    size_t at = 0, size = 0;  // the blob, in the batch's blobs
    ArrayCheck check;         // its values not yet placed
    bool inflated = false;    // the values kept are in the batch's inflated bytes
    size_t valuesAt = 0, valuesSize = 0;
  };
  std::array<Array, 2> arrays;  // by column
  bool holdsItsRecord = false;
};

// A batch of spectra read on the walk's thread, with every byte the checks need.
struct WalkBatch {
  std::vector<BatchSpectrum> spectra;
  std::string texts;
  std::vector<unsigned char> blobs, inflated;
  std::vector<StoredModification> modifications;

  void clear() {
    spectra.clear();
    texts.clear();
    blobs.clear();
    inflated.clear();
    modifications.clear();
  }
};

StoredValue* valuesOf(StoredSpectrum& stored, size_t k) {
  StoredValue* values[] = {&stored.peptideSeq, &stored.precursorMZ,   &stored.precursorCharge,
                           &stored.peptideModSeq, &stored.prevAA,     &stored.nextAA,
                           &stored.copies,     &stored.numPeaks};
  return values[k];
}

PeakColumn columnOf(size_t k) { return k == 0 ? PeakColumn::Mz : PeakColumn::Intensity; }

// What one thread keeps from batch to batch.
struct CheckerState {
  std::unique_ptr<PeakArrayChecker> arrays;
  std::unique_ptr<SpectrumPrecheck> precheck;
};

class RowWalk {
 public:
  RowWalk(sqlite3* db, Findings& findings, SpectrumSink* sink)
      : findings_(findings),
        sink_(sink),
        spectra_(db, kSpectraQuery),
        peaks_(db, kPeaksQuery),
        modifications_(db, kModificationsQuery) {}

  Totals run(unsigned threads) {
    OrderedPipeline<WalkBatch, CheckerState> pipeline(
        kRowCheckShape, threads,
        [this](WalkBatch& batch, CheckerState& state) { checkArrays(batch, state); });
    bool more = true;
    pipeline.run(
        [&](WalkBatch& batch) {
          if (!more) return false;
          more = readBatch(batch);
          return !batch.spectra.empty();
        },
        [this](WalkBatch& batch) { report(batch); });
    for (; peaks_.hasRow(); peaks_.next()) {
      findings_.add(Kind::OrphanPeaks, describe(peaks_.row().spectrum));
    }
    for (; modifications_.hasRow(); modifications_.next()) orphanModification();
    totals_.rowsChecked = true;
    return totals_;
  }

 private:
  // Reads up to a batch of spectra with their rows; false once RefSpectra ends.
  bool readBatch(WalkBatch& batch) {
    batch.clear();
    while (batch.spectra.size() < kRowCheckShape.items) {
      if (!spectra_.step()) {
        placeViews(batch);
        return false;
      }
      readSpectrumRows(batch);
    }
    placeViews(batch);
    return true;
  }

  void readSpectrumRows(WalkBatch& batch) {
    SpectrumRow row = readSpectrum(spectra_);
    BatchSpectrum& spectrum = batch.spectra.emplace_back();
    spectrum.stored = row.stored;
    StoredSpectrum& stored = spectrum.stored;
    ++totals_.spectra;
    copyPeaks(batch, spectrum, numPeaks(stored));
    checkModifications(batch, spectrum, row.sequence, row.modSeq);
    for (size_t k = 0; k < spectrum.textAt.size(); ++k) {
      const StoredValue& value = *valuesOf(stored, k);
      spectrum.textAt[k] = batch.texts.size();
      if (value.type == SQLITE_TEXT) batch.texts += value.text;
    }
  }

  // The views of the batch's spectra into its buffers, now that they grow no more.
  static void placeViews(WalkBatch& batch) {
    for (BatchSpectrum& spectrum : batch.spectra) {
      for (size_t k = 0; k < spectrum.textAt.size(); ++k) {
        StoredValue& value = *valuesOf(spectrum.stored, k);
        if (value.type == SQLITE_TEXT) {
          value.text = std::string_view(batch.texts).substr(spectrum.textAt[k], value.text.size());
        }
      }
      spectrum.stored.modifications = std::span<const StoredModification>(
          batch.modifications.data() + spectrum.modificationsAt, spectrum.modificationCount);
    }
  }

  std::optional<int64_t> numPeaks(const StoredSpectrum& stored) {
    const StoredValue& count = stored.numPeaks;
    if (count.type != SQLITE_INTEGER || count.integer < 0 || count.integer > kMaxPeaks) {
      findings_.add(Kind::BadNumPeaks, stored.id);
      return std::nullopt;
    }
    totals_.peaks += static_cast<uint64_t>(count.integer);
    return count.integer;
  }

  // Copies the spectrum's first peaks row, when there is one and numPeaks to check it
  // against, and steps past its peaks rows.
  void copyPeaks(WalkBatch& batch, BatchSpectrum& spectrum, std::optional<int64_t> count) {
    const int64_t id = spectrum.stored.id;
    for (; peaks_.before(id); peaks_.next()) {
      findings_.add(Kind::OrphanPeaks, describe(peaks_.row().spectrum));
    }
    if (!peaks_.at(id)) {
      findings_.add(Kind::MissingPeaks, id);
      return;
    }
    if (count) {
      spectrum.arraysRead = true;
      for (size_t k = 0; k < spectrum.arrays.size(); ++k) {
        const StoredArray& array = peaks_.row().array(columnOf(k));
        BatchSpectrum::Array& copy = spectrum.arrays[k];
        copy.isBlob = array.isBlob;
        copy.at = batch.blobs.size();
        copy.size = array.bytes.size();
        batch.blobs.insert(batch.blobs.end(), array.bytes.begin(), array.bytes.end());
      }
    }
    peaks_.next();
    if (!peaks_.at(id)) return;
    findings_.add(Kind::DuplicatePeaks, id);
    while (peaks_.at(id)) peaks_.next();
  }

  // The pure work on a batch, on any thread: inflating and scanning its arrays, and
  // the sink's precheck.
  void checkArrays(WalkBatch& batch, CheckerState& state) const {
    if (!state.arrays) state.arrays = std::make_unique<PeakArrayChecker>();
    if (!state.precheck && sink_) state.precheck = sink_->precheck();
    for (BatchSpectrum& spectrum : batch.spectra) {
      if (!spectrum.arraysRead) continue;
      const auto values = static_cast<uint64_t>(spectrum.stored.numPeaks.integer);
      const bool keep = sink_ && values <= sink_->maxPeaksKept();
      for (size_t k = 0; k < spectrum.arrays.size(); ++k) {
        BatchSpectrum::Array& array = spectrum.arrays[k];
        if (!array.isBlob) continue;
        const std::span<const unsigned char> bytes(batch.blobs.data() + array.at, array.size);
        array.check = state.arrays->check(columnOf(k), bytes, values, keep);
        if (!array.check.values) continue;
        array.inflated = array.check.form == ArrayForm::Compressed;
        if (array.inflated) {
          array.valuesAt = batch.inflated.size();
          batch.inflated.insert(batch.inflated.end(), array.check.values->begin(),
                                array.check.values->end());
        } else {
          array.valuesAt = array.at;
        }
        array.valuesSize = array.check.values->size();
      }
    }
    // The inflated bytes grow no more: the values can be placed.
    for (BatchSpectrum& spectrum : batch.spectra) {
      std::optional<std::span<const unsigned char>>* placed[] = {&spectrum.stored.mz,
                                                                 &spectrum.stored.intensity};
      for (size_t k = 0; k < spectrum.arrays.size(); ++k) {
        const BatchSpectrum::Array& array = spectrum.arrays[k];
        if (!array.check.values) continue;
        const unsigned char* base = array.inflated ? batch.inflated.data() : batch.blobs.data();
        *placed[k] = std::span<const unsigned char>(base + array.valuesAt, array.valuesSize);
      }
      if (state.precheck) spectrum.holdsItsRecord = state.precheck->holdsItsRecord(spectrum.stored);
    }
  }

  // The findings of a checked batch and its spectra for the sink, in id order.
  void report(const WalkBatch& batch) {
    for (const BatchSpectrum& spectrum : batch.spectra) {
      if (spectrum.arraysRead) {
        ++totals_.peakRows;
        reportArray(spectrum, PeakColumn::Mz, totals_.compressedMz);
        reportArray(spectrum, PeakColumn::Intensity, totals_.compressedIntensity);
      }
      if (sink_) sink_->spectrum(spectrum.stored, spectrum.holdsItsRecord);
    }
  }

  void reportArray(const BatchSpectrum& spectrum, PeakColumn column, uint64_t& compressed) {
    const int64_t id = spectrum.stored.id;
    const char* name = column == PeakColumn::Mz ? "peakMZ" : "peakIntensity";
    const BatchSpectrum::Array& array = spectrum.arrays[column == PeakColumn::Mz ? 0 : 1];
    if (!array.isBlob) {
      findings_.add(Kind::NotABlob, id, name);
      return;
    }
    switch (array.check.form) {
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
    if (array.check.nonFinite) findings_.add(Kind::NonFinite, id, name);
    if (array.check.descending) findings_.add(Kind::MzNotAscending, id);
  }

  void orphanModification() {
    ++totals_.modifications;
    findings_.add(Kind::OrphanModification, describe(modifications_.row().id));
  }

  void checkModifications(WalkBatch& batch, BatchSpectrum& spectrum, std::string_view sequence,
                          std::string_view modSeq) {
    const int64_t id = spectrum.stored.id;
    for (; modifications_.before(id); modifications_.next()) orphanModification();
    rowMasses_.clear();
    spectrum.modificationsAt = batch.modifications.size();
    for (; modifications_.at(id); modifications_.next()) {
      ++totals_.modifications;
      const ModificationRow& row = modifications_.row();
      if (sink_) batch.modifications.push_back(storedModification(row));
      if (!row.position || *row.position < 1 ||
          static_cast<uint64_t>(*row.position) > sequence.size()) {
        findings_.add(Kind::ModificationPosition, describe(row.id));
        continue;
      }
      const bool numeric = row.massType == SQLITE_INTEGER || row.massType == SQLITE_FLOAT;
      rowMasses_.push_back({*row.position, numeric ? row.mass : std::nan("")});
    }
    spectrum.modificationCount = batch.modifications.size() - spectrum.modificationsAt;
    compareWrittenMasses(id, sequence, modSeq);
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
  std::vector<RowMass> rowMasses_;
  std::vector<WrittenMass> writtenMasses_;
  std::string writtenModSeq_;  // the text the rows give, kept for its buffer
  Totals totals_;
};

}  // namespace

Totals walkRows(sqlite3* db, Findings& findings, SpectrumSink* sink, unsigned threads) {
  return RowWalk(db, findings, sink).run(threads);
}

}  // namespace vorrel::check
