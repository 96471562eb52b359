/*
 * Matches the spectra of a database against the records of its source library and tallies each
 * difference by kind. The validating pass feeds see(), which collects the records that can be
 * stored; start() then sorts them into places, and spectrum() takes the rows in ascending id
 * order, id n against place n - 1. One group of records with equal keys is open at a time: matches
 * set flags in found_, failures wait in failed_, and closing the group turns what is left of both
 * into difference lines. finish() closes the groups that the rows never reached. compareLibInfo()
 * and print() also read library_, so start() must come first.
 */
#include "check/source_check.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string_view>

#include "contract/entry_order.h"
#include "contract/lib_info.h"
#include "contract/spectrum_values.h"

namespace vorrel::check {
namespace {

constexpr const char* kDifferenceNames[] = {VORREL_DIFFERENCE_KINDS(VORREL_KIND_NAME)};

std::string counted(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + ' ' + (count == 1 ? one : many);
}

}  // namespace

// A copy of a stored spectrum, whose texts, arrays and modification rows it owns.
// It stays where it was made, so that the view's texts can point into it.
class SourceCheck::HeldSpectrum {
 public:
  explicit HeldSpectrum(const StoredSpectrum& stored) : view_(stored) {
    // The order here decides only which slot of texts_ backs which value; the count must equal the
    // size of texts_, since the loop below runs over that.
    StoredValue* values[] = {&view_.peptideSeq, &view_.precursorMZ,   &view_.precursorCharge,
                             &view_.peptideModSeq, &view_.prevAA,     &view_.nextAA,
                             &view_.copies,     &view_.numPeaks};
    for (size_t i = 0; i < texts_.size(); ++i) {
      texts_[i] = values[i]->text;
      // The copied view still points at the walk's text, which ends with the sink's call, so it is
      // turned to the copy.
      values[i]->text = texts_[i];
    }
    view_.mz = hold(stored.mz, mz_);
    view_.intensity = hold(stored.intensity, intensity_);
    modifications_.assign(stored.modifications.begin(), stored.modifications.end());
    view_.modifications = modifications_;
  }
  // A copied object's view would still point into the texts and arrays of the first one.
  HeldSpectrum(const HeldSpectrum&) = delete;
  HeldSpectrum& operator=(const HeldSpectrum&) = delete;

  const StoredSpectrum& view() const { return view_; }

 private:
  static std::optional<std::span<const unsigned char>> hold(
      const std::optional<std::span<const unsigned char>>& values,
      std::vector<unsigned char>& storage) {
    // None stays none, apart from an array that is there but empty.
    if (!values) return std::nullopt;
    storage.assign(values->begin(), values->end());
    return std::span<const unsigned char>(storage);
  }

  StoredSpectrum view_;
  std::array<std::string, 8> texts_;
  std::vector<unsigned char> mz_, intensity_;
  std::vector<StoredModification> modifications_;
};

SourceCheck::SourceCheck(sqlite3* db) : comparison_(db) {}

void SourceCheck::see(const LibraryEntry& entry) {
  ++records_;
  maxPeaks_ = std::max<uint64_t>(maxPeaks_, entry.peaks.size());
  if (const Status stored = storable(entry); !stored.ok()) {
    add(Difference::Missing, "record " + std::to_string(entry.recordNumber) +
                                 ", no id: a conversion cannot store it: " + stored.reason());
  } else {
    // Positions count from 0 and record numbers from 1. When record 2 of three cannot be stored,
    // places_ holds 0 and 2, and the later record moves up one place.
    places_.push_back(entry.recordNumber - 1);
  }
}

Status SourceCheck::start(const LibrarySource& library) {
  library_ = &library;
  reader_.emplace(library);
  // Sorting comes before openGroup(), which finds a group's end by walking neighbours and so needs
  // equal keys side by side.
  orderForWriting(places_, library.records());
  found_.assign(places_.size(), false);
  openGroup(0);
  return countTrailingBytes(library);
}

// The comparison of a spectrum with the record of its place, on a worker: it reads
// the record itself and reads no decimal text through SQLite, so that only its
// "same" is sure. A record that reads otherwise than it did is left to the walk's
// thread, which reads it again in its own order and tells so as one thread would.
class SourceCheck::PlacePrecheck final : public SpectrumPrecheck {
 public:
  // Each precheck has its own reader and comparison, as several may run at once; places_ is
  // shared, but the walk does not change it.
  explicit PlacePrecheck(const SourceCheck& check)
      : places_(check.places_), reader_(*check.library_), comparison_(nullptr) {}

  bool holdsItsRecord(const StoredSpectrum& stored) override {
    if (stored.id < 1 || static_cast<uint64_t>(stored.id) > places_.size()) return false;
    try {
      const LibraryEntry& entry = reader_.read(places_[static_cast<size_t>(stored.id - 1)]);
      return comparison_.same(comparison_.written(entry), stored);
    } catch (const LibraryChangedError&) {
      return false;
    }
  }

 private:
  const std::vector<uint32_t>& places_;
  RecordReader reader_;
  SpectrumComparison comparison_;
};

std::unique_ptr<SpectrumPrecheck> SourceCheck::precheck() const {
  return std::make_unique<PlacePrecheck>(*this);
}

Status SourceCheck::countTrailingBytes(const LibrarySource& library) {
  const TrailingBytes& trailing = library.trailingBytes();
  if (trailing.count == 0) return {};
  const Result<TrailingReading> read = library.readTrailingBytes();
  if (!read.ok()) return read.status();
  const TrailingReading& reading = read.value();
  std::string line = "offset " + std::to_string(trailing.offset) + ": " +
                     counted(trailing.count, "byte", "bytes") +
                     " after the last announced record, not converted; ";
  if (reading.limited) {
    line += "their first " + std::to_string(TrailingReading::kTrailingReadLimit) + " bytes ";
  } else {
    line += "they ";
  }
  if (reading.records == 0) {
    line += "do not read as records";
  } else {
    line += std::string("read as ") + (reading.afterHeader ? "a header and " : "") +
            counted(reading.records, "whole record", "whole records");
  }
  add(Difference::Trailing, line);
  return {};
}

// Defined here, where HeldSpectrum is complete, because failed_ owns objects of that type.
SourceCheck::~SourceCheck() = default;

std::string SourceCheck::where(size_t place, int64_t id) const {
  return "record " + std::to_string(recordAt(place).recordNumber) + ", id " + std::to_string(id);
}

void SourceCheck::openGroup(size_t begin) {
  // With begin at the end of places_ the group stays empty, which stops the loop in
  // closeGroupsBefore(). For keys A, A, B and begin 0, the group becomes places 0 and 1.
  groupBegin_ = groupEnd_ = begin;
  if (begin == places_.size()) return;
  // The places are in order, so a place that the first does not go before shares its key.
  while (groupEnd_ < places_.size() && !keyedBefore(recordAt(begin), recordAt(groupEnd_))) {
    ++groupEnd_;
  }
}

// Closing a group opens the next, so the loop moves on by itself. No live spectrum is passed,
// since the one at hand belongs to a later group or to none.
void SourceCheck::closeGroupsBefore(size_t place) {
  while (groupBegin_ < places_.size() && groupEnd_ <= place) closeGroup(nullptr);
}

void SourceCheck::spectrum(const StoredSpectrum& stored, bool holdsItsRecord) {
  if (stored.id < 1) {
    add(Difference::Extra, "id " + std::to_string(stored.id) + ": no record has this place");
    return;
  }
  const auto place = static_cast<uint64_t>(stored.id - 1);
  if (place >= places_.size()) {
    // No later id can reach a place any more, so the remaining groups are closed and their
    // differences recorded ahead of this one.
    closeGroupsBefore(places_.size());
    add(Difference::Extra, "id " + std::to_string(stored.id) + ": no record has this place");
    return;
  }
  const auto at = static_cast<size_t>(place);
  closeGroupsBefore(at);
  // The record of this place may already be taken by an earlier spectrum of the group that matched
  // it by content. This spectrum must then find another record, even if the precheck said yes.
  if (!found_[at] &&
      (holdsItsRecord || comparison_.same(comparison_.written(entryAt(at)), stored))) {
    found_[at] = true;
  } else if (const std::optional<size_t> match = matchInGroup(stored)) {
    found_[*match] = true;
  } else {
    fail(stored, at);
  }
  // Ids come in ascending order: no other spectrum of this group follows.
  if (at + 1 == groupEnd_) closeGroup(&stored);
}

void SourceCheck::finish() { closeGroupsBefore(places_.size()); }

const std::vector<std::pair<uint64_t, uint32_t>>& SourceCheck::index() {
  if (indexed_) return index_;
  indexed_ = true;
  index_.reserve(places_.size());
  for (size_t place = 0; place < places_.size(); ++place) {
    // The hash is taken at once, because the entry is valid only until the next read. Building the
    // index reads every stored record, hence the wait until a spectrum fails its own place.
    index_.emplace_back(hash_.of(entryAt(place)), static_cast<uint32_t>(place));
  }
  std::sort(index_.begin(), index_.end());
  return index_;
}

std::optional<size_t> SourceCheck::matchInGroup(const StoredSpectrum& stored) {
  // A group of one has only the record of this place, which was just compared.
  if (groupEnd_ - groupBegin_ < 2) return std::nullopt;
  return unfoundWith(stored, groupBegin_, groupEnd_);
}

std::optional<size_t> SourceCheck::unfoundWith(const StoredSpectrum& stored, size_t begin,
                                               size_t end) {
  const std::optional<uint64_t> hash = hash_.of(stored);
  if (!hash) return std::nullopt;
  const auto& candidates = index();
  // Pairs sort by hash, then by place, so the search starts at the first candidate not before
  // `begin`. With places 2, 5 and 9 under one hash and the range 4 to 6, it starts at 5 and stops
  // at 9.
  auto it = std::lower_bound(candidates.begin(), candidates.end(),
                             std::pair<uint64_t, uint32_t>(*hash, static_cast<uint32_t>(begin)));
  for (; it != candidates.end() && it->first == *hash && it->second < end; ++it) {
    if (!found_[it->second] && comparison_.same(comparison_.written(entryAt(it->second)), stored)) {
      return it->second;
    }
  }
  return std::nullopt;
}

void SourceCheck::fail(const StoredSpectrum& stored, size_t place) {
  FailedRow row;
  row.id = stored.id;
  // The record found here is not marked as found: it stays open for the spectrum of its own place.
  row.holds = unfoundWith(stored, 0, places_.size());
  // The group's last spectrum is still at hand when the group closes; earlier ones
  // are copied, as many as there are lines left to show them.
  if (!row.holds && place + 1 != groupEnd_ &&
      tallies_.placesLeft(Difference::Changed) > heldRows_) {
    row.held = std::make_unique<const HeldSpectrum>(stored);
    // Copies count against the lines left: with two left, a third failed row of the group is kept
    // without its values.
    ++heldRows_;
  }
  failed_.push_back(std::move(row));
}

void SourceCheck::closeGroup(const StoredSpectrum* live) {
  // Each spectrum of the group that did not fail found one of its records, so there
  // are at least as many records not found as failed spectra.
  size_t paired = 0;
  // Failed rows go to unfound records in place order. If places 0 and 2 are not found and one row
  // failed, place 0 is reported with that row and place 2 as missing under id 3.
  for (size_t place = groupBegin_; place < groupEnd_; ++place) {
    if (found_[place]) continue;
    if (paired < failed_.size()) {
      report(place, failed_[paired++], live);
    } else {
      add(Difference::Missing, where(place, static_cast<int64_t>(place) + 1) + ": no spectrum");
    }
  }
  failed_.clear();
  heldRows_ = 0;
  openGroup(groupEnd_);
}

void SourceCheck::report(size_t place, const FailedRow& row, const StoredSpectrum* live) {
  if (row.holds) {
    add(Difference::OutOfOrder, where(place, row.id) + ": holds record " +
                                    std::to_string(recordAt(*row.holds).recordNumber) +
                                    ", whose place is id " + std::to_string(*row.holds + 1));
    return;
  }
  // Only the group's last spectrum can be live, so an earlier row without a copy has no values to
  // show; the id test keeps it from being described with another row's values.
  const StoredSpectrum* stored = row.held ? &row.held->view() : live;
  if (stored == nullptr || stored->id != row.id) {
    tallies_.addUnplaced(Difference::Changed);
    return;
  }
  // The line is passed as a function, so the record is read again only if the tally asks for the
  // text.
  tallies_.add(Difference::Changed, [&] {
    return where(place, row.id) + ", " +
           comparison_.difference(comparison_.written(entryAt(place)), *stored);
  });
}

void SourceCheck::compareLibInfo(sqlite3* db) {
  const auto numbers = libInfoNumbers(library_->header());
  std::string sql = "SELECT ";
  for (const LibInfoNumber& number : numbers) {
    // The first element is known by its address and gets no comma before it.
    sql += std::string(&number == numbers.data() ? "" : ", ") + number.column;
  }
  Query rows(db, (sql + " FROM LibInfo").c_str());
  int64_t row = 0;
  while (rows.step()) {
    ++row;
    for (size_t column = 0; column < numbers.size(); ++column) {
      const StoredValue value = rows.value(static_cast<int>(column));
      const auto& [name, expected] = numbers[column];
      // The stored type counts too: a number kept as text is a difference even when its digits
      // agree.
      if (value.type == SQLITE_INTEGER && value.integer == expected) continue;
      add(Difference::LibInfo, "LibInfo row " + std::to_string(row) + ", " + name + ": expected " +
                             std::to_string(expected) + ", found " + shown(value));
    }
  }
  if (row == 0) add(Difference::LibInfo, "LibInfo: no row");
}

uint64_t SourceCheck::differences() const { return tallies_.total(); }

void SourceCheck::print(std::ostream& out, bool compared) const {
  out << "source         " << library_->path() << ": " << counted(records_, "record", "records") << ", ";
  if (!compared) {
    out << "not compared: tables or columns are missing\n";
    return;
  }
  if (differences() == 0) {
    out << "all found\n";
    return;
  }
  out << counted(differences(), "difference", "differences") << '\n';
  for (size_t k = 0; k < kDifferenceKinds; ++k) {
    // The enumerators and kDifferenceNames come from one macro list, so k serves as index for
    // both.
    const auto kind = static_cast<Difference>(k);
    const std::vector<std::string>& lines = tallies_.places(kind);
    char name[32];
    // Two spaces and a name padded to 14 make 16 characters, which fit the buffer; the longest
    // name, "out-of-order", has 12.
    std::snprintf(name, sizeof name, "  %-14s", kDifferenceNames[k]);
    for (const std::string& line : lines) out << name << line << '\n';
    // Differences beyond the kept lines appear only as a number: 25 counted with 20 lines gives
    // "... 5 more".
    if (tallies_.count(kind) > lines.size()) {
      out << "  ... " << tallies_.count(kind) - lines.size() << " more " << kDifferenceNames[k]
          << '\n';
    }
  }
}

}  // namespace vorrel::check
