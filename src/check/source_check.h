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
// What is held: the library as read, one reference per record and, only once a
// spectrum is not the record of its place, one hash per record; copies of the few
// spectra whose difference lines wait for the end of their group.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check/row_walk.h"
#include "check/spectrum_comparison.h"
#include "legacy/legacy_library.h"

namespace vorrel::check {

class SourceCheck final : public SpectrumSink {
 public:
  // `library` must outlive the check; `db` is the database being checked.
  SourceCheck(const LegacyLibrary& library, sqlite3* db);
  ~SourceCheck() override;
  SourceCheck(const SourceCheck&) = delete;
  SourceCheck& operator=(const SourceCheck&) = delete;

  uint64_t maxPeaksKept() const override { return maxPeaks_; }
  void spectrum(const StoredSpectrum& stored) override;
  // After the walk: records whose place no spectrum reached are missing.
  void finish();
  // Every LibInfo row against the library's header; needs the LibInfo columns.
  void compareLibInfo(sqlite3* db);

  uint64_t differences() const;
  // The source line and the differences by kind, or, when the walk could not read
  // the rows, that nothing was compared.
  void print(std::ostream& out, bool compared) const;

 private:
  enum class Kind { Missing, Extra, Changed, OutOfOrder, LibInfo };
  static constexpr size_t kKinds = 5;
  struct Tally {
    uint64_t count = 0;
    std::vector<std::string> lines;
  };
  class HeldSpectrum;
  // A spectrum of the open group that holds none of the group's records.
  struct FailedRow {
    int64_t id = 0;
    std::optional<size_t> holds;  // the place of another record whose values it holds
    std::unique_ptr<const HeldSpectrum> held;  // for its difference line, while lines are left
  };

  bool wantsLine(Kind kind) const;
  void add(Kind kind, const std::string& line);
  void count(Kind kind) { ++tallies_[static_cast<size_t>(kind)].count; }

  void openGroup(size_t begin);
  void closeGroupsBefore(size_t place);
  // Pairs the group's records that were not found with its failed rows, in order;
  // `live` is the spectrum being handed over, when it is the group's last.
  void closeGroup(const StoredSpectrum* live);
  void report(size_t place, const FailedRow& row, const StoredSpectrum* live);
  std::optional<size_t> matchInGroup(const StoredSpectrum& stored);
  void fail(const StoredSpectrum& stored, size_t place);
  // The first record not yet found, anywhere, whose values `stored` holds.
  std::optional<size_t> unfoundWith(const StoredSpectrum& stored);
  const std::vector<std::pair<uint64_t, uint32_t>>& index();
  std::string where(size_t place, int64_t id) const;

  const LegacyLibrary& library_;
  SpectrumComparison comparison_;
  ContentHash hash_;
  std::vector<const LibraryEntry*> places_;  // the records a conversion stores, in its order
  std::vector<bool> found_;                  // by place
  uint64_t maxPeaks_ = 0;
  size_t groupBegin_ = 0, groupEnd_ = 0;  // the open group: places of one sortKey
  std::vector<FailedRow> failed_;
  size_t heldRows_ = 0;
  std::vector<std::pair<uint64_t, uint32_t>> index_;  // content hash, place; built when needed
  bool indexed_ = false;
  std::array<Tally, kKinds> tallies_{};
};

}  // namespace vorrel::check
