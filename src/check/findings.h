// What a check finds: problems and notes, counted by kind, with the first few places
// of each kind kept for the summary.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace vorrel::check {

enum class Kind {
  // Problems: the file does not have the layout vorrel writes.
  MissingTable,
  MissingColumn,
  MissingIndex,
  LibInfoRows,
  SpectraCount,
  BadNumPeaks,
  MissingPeaks,
  DuplicatePeaks,
  OrphanPeaks,
  NotABlob,
  BlobLength,
  BadCompressed,
  OrphanModification,
  ModificationPosition,
  BadModSeq,
  ModificationMass,
  // Notes: values that old libraries may hold; they do not fail the check.
  NonFinite,
  MzNotAscending,
};
constexpr size_t kKindCount = static_cast<size_t>(Kind::MzNotAscending) + 1;

// The totals of the row walk, for the summary.
struct Totals {
  bool rowsChecked = false;
  uint64_t spectra = 0;
  uint64_t peaks = 0;
  uint64_t modifications = 0;
  uint64_t peakRows = 0;  // spectra whose peaks row was checked
  uint64_t compressedMz = 0;
  uint64_t compressedIntensity = 0;
};

class Findings {
 public:
  void add(Kind kind, std::string_view where);
  // `where` is an id, with the column it concerns when `column` is set.
  void add(Kind kind, int64_t id, const char* column = nullptr);

  uint64_t problems() const;
  // The summary: totals, then notes and problems by kind.
  void print(std::ostream& out, std::string_view path, const Totals& totals) const;

 private:
  struct Tally {
    uint64_t count = 0;
    std::vector<std::string> examples;
  };
  bool wantsExample(Kind kind);
  uint64_t total(bool problems) const;
  void printKinds(std::ostream& out, bool problems) const;

  std::array<Tally, kKindCount> tallies_{};
};

}  // namespace vorrel::check
