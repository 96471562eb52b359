// Counts of what a check reports, by kind, with the places of the first few of each
// kind kept for the summary.
//
// Each set of kinds is one list, an X-macro whose entries begin
// KIND(enumerator, name, ...). Its enum, its count and its table of names are all
// made from that list with the macros below, so that they cannot drift apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define VORREL_KIND_ENUMERATOR(kind, name, ...) kind,
#define VORREL_KIND_NAME(kind, name, ...) name,
#define VORREL_KIND_ONE(kind, name, ...) +1

namespace vorrel::check {

// `Kind` is an enum of `kKinds` enumerators from 0; `kPlaces` places are kept per kind.
template <typename Kind, size_t kKinds, size_t kPlaces>
class Tallies {
 public:
  // Counts one report of `kind` and, while fewer than kPlaces of its kind are kept,
  // keeps the place that `place()` makes; `place` is not called otherwise.
  template <typename MakePlace>
  void add(Kind kind, MakePlace place) {
    Tally& tally = tallies_[static_cast<size_t>(kind)];
    ++tally.count;
    if (tally.places.size() < kPlaces) tally.places.push_back(place());
  }
  // Counts one report of `kind` whose place cannot be told.
  void addUnplaced(Kind kind) { ++tallies_[static_cast<size_t>(kind)].count; }

  size_t placesLeft(Kind kind) const { return kPlaces - places(kind).size(); }
  uint64_t count(Kind kind) const { return tallies_[static_cast<size_t>(kind)].count; }
  const std::vector<std::string>& places(Kind kind) const {
    return tallies_[static_cast<size_t>(kind)].places;
  }
  uint64_t total() const {
    uint64_t sum = 0;
    for (const Tally& tally : tallies_) sum += tally.count;
    return sum;
  }

 private:
  struct Tally {
    uint64_t count = 0;
    std::vector<std::string> places;
  };
  std::array<Tally, kKinds> tallies_{};
};

}  // namespace vorrel::check
