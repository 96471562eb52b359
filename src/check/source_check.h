// vorrel-check --source: proves that a database holds what its old library held.
//
// The library is read with the converter's own reader and ordered as a conversion
// orders it. A conversion gives the n-th record that it can store the id n, its
// place; the walk hands the spectra over in id order and each is compared with the
// record of its place. Records of equal sortKey may stand in any order among
// themselves, as another converter, or a vorrel from before ties kept their file
// order, may write them: within a group of them a spectrum is matched by content (a
// hash of its values finds the candidates, the comparison proves them), so that order
// counts only across keys. A record that no insert can store is missing from every
// database and is reported with the reason.
//
// What is held: the library source (legacy/library_source.h: a regular file's index,
// each record read again when it is compared, or a piped library as read); one place
// per record and, only once a spectrum is not the record of its place, one hash per
// record; copies of the few spectra whose difference lines wait for the end of their
// group. What the proof needs of every record before the walk (which a conversion
// stores, the largest peak count) it takes from the source's validating pass. A
// regular file whose records change while they are read again ends the proof:
// LibraryChangedError out of a comparison, a kChanged failure out of start().
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check/row_walk.h"
#include "check/spectrum_comparison.h"
#include "check/tallies.h"
#include "legacy/library_source.h"
#include "status/status.h"

namespace vorrel::check {

// Every kind of difference, in summary order: its enumerator and its name in the
// summary (check/tallies.h makes the enum and the names from it).
#define VORREL_DIFFERENCE_KINDS(KIND) \
  KIND(Missing, "missing")            \
  KIND(Extra, "extra")                \
  KIND(Changed, "changed")            \
  KIND(OutOfOrder, "out-of-order")    \
  KIND(LibInfo, "libinfo")            \
  KIND(Trailing, "trailing")

class SourceCheck final : public SpectrumSink {
 public:
  // `db` is the database being checked.
  explicit SourceCheck(sqlite3* db);
  ~SourceCheck() override;
  SourceCheck(const SourceCheck&) = delete;
  SourceCheck& operator=(const SourceCheck&) = delete;

  // Sees each entry of the library's validating pass (LibrarySource::Visit), in file
  // order: records that no insert can store are missing from every database.
  void see(const LibraryEntry& entry);
  // After the pass, before the walk: the records that a conversion stores, in its
  // order. `library` must outlive the check. Fails when the bytes after the last
  // announced record cannot be read.
  Status start(const LibrarySource& library);

  uint64_t maxPeaksKept() const override { return maxPeaks_; }
  // Compares a spectrum with the record of its place, reading the record itself.
  std::unique_ptr<SpectrumPrecheck> precheck() const override;
  void spectrum(const StoredSpectrum& stored, bool holdsItsRecord) override;
  // After the walk: records whose place no spectrum reached are missing.
  void finish();
  // Every LibInfo row against the library's header; needs the LibInfo columns.
  void compareLibInfo(sqlite3* db);

  uint64_t differences() const;
  // The source line and the differences by kind, or, when the walk could not read
  // the rows, that nothing was compared.
  void print(std::ostream& out, bool compared) const;

 private:
  enum class Difference { VORREL_DIFFERENCE_KINDS(VORREL_KIND_ENUMERATOR) };
  static constexpr size_t kDifferenceKinds = 0 VORREL_DIFFERENCE_KINDS(VORREL_KIND_ONE);
  static constexpr size_t kLinesPerKind = 20;
  class HeldSpectrum;
  class PlacePrecheck;
  // A spectrum of the open group that holds none of the group's records.
  struct FailedRow {
    int64_t id = 0;
    std::optional<size_t> holds;  // the place of another record whose values it holds
    std::unique_ptr<const HeldSpectrum> held;  // for its difference line, while lines are left
  };

  void add(Difference kind, const std::string& line) {
    tallies_.add(kind, [&line] { return line; });
  }

  void openGroup(size_t begin);
  void closeGroupsBefore(size_t place);
  // Pairs the group's records that were not found with its failed rows, in order;
  // `live` is the spectrum being handed over, when it is the group's last.
  void closeGroup(const StoredSpectrum* live);
  void report(size_t place, const FailedRow& row, const StoredSpectrum* live);
  std::optional<size_t> matchInGroup(const StoredSpectrum& stored);
  void fail(const StoredSpectrum& stored, size_t place);
  // The first record not yet found, with a place in [begin, end), whose values
  // `stored` holds.
  std::optional<size_t> unfoundWith(const StoredSpectrum& stored, size_t begin, size_t end);
  const std::vector<std::pair<uint64_t, uint32_t>>& index();
  std::string where(size_t place, int64_t id) const;
  const RecordIndex& recordAt(size_t place) const { return library_->records()[places_[place]]; }
  // Bytes after the last announced record are a library's spectra that no
  // conversion stores, or no library at all: neither is proved.
  Status countTrailingBytes(const LibrarySource& library);
  // The entry of the record of `place`; valid until the next call.
  const LibraryEntry& entryAt(size_t place) { return reader_->read(places_[place]); }

  const LibrarySource* library_ = nullptr;  // from start() on
  size_t records_ = 0;
  std::optional<RecordReader> reader_;
  SpectrumComparison comparison_;
  ContentHash hash_;
  std::vector<uint32_t> places_;  // the positions of the records a conversion stores, in its order
  std::vector<bool> found_;                  // by place
  uint64_t maxPeaks_ = 0;
  size_t groupBegin_ = 0, groupEnd_ = 0;  // the open group: places of one sortKey
  std::vector<FailedRow> failed_;
  size_t heldRows_ = 0;
  std::vector<std::pair<uint64_t, uint32_t>> index_;  // content hash, place; built when needed
  bool indexed_ = false;
  Tallies<Difference, kDifferenceKinds, kLinesPerKind> tallies_;
};

}  // namespace vorrel::check
