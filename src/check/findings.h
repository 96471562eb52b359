// What a check finds: problems and notes, counted by kind, with the first few places
// of each kind kept for the summary.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "check/tallies.h"

namespace vorrel::check {

// Every kind of finding, in summary order: its enumerator, its name in the summary,
// what the places listed for it are, and whether it is a problem (else a note).
// The enum and the table of names are both made from this one list (check/tallies.h).
#define VORREL_FINDING_KINDS(KIND)                                                  \
  /* Problems: the file does not have the layout vorrel writes. */                 \
  KIND(NoLibrary, "no-library",                                                     \
       "the file holds no table: nothing was committed to it, as a conversion that "\
       "failed or was stopped leaves it", true)                                     \
  KIND(MissingTable, "missing-table", "table", true)                                \
  KIND(MissingColumn, "missing-column", "column", true)                             \
  KIND(MissingIndex, "missing-index", "index", true)                                \
  KIND(LibInfoRows, "libinfo-rows", "LibInfo holds", true)                          \
  KIND(SpectraCount, "spectra-count", "numSpecs", true)                             \
  KIND(BadNumPeaks, "bad-num-peaks", "RefSpectra id", true)                         \
  KIND(MissingPeaks, "missing-peaks", "RefSpectra id", true)                        \
  KIND(DuplicatePeaks, "duplicate-peaks", "RefSpectra id", true)                    \
  KIND(OrphanPeaks, "orphan-peaks", "RefSpectraID", true)                           \
  KIND(NotABlob, "not-a-blob", "RefSpectra id", true)                               \
  KIND(BlobLength, "blob-length", "RefSpectra id", true)                            \
  KIND(BadCompressed, "bad-compressed", "RefSpectra id", true)                      \
  KIND(OrphanModification, "orphan-modification", "Modifications id", true)         \
  KIND(ModificationPosition, "modification-position", "Modifications id", true)     \
  KIND(BadModSeq, "bad-mod-seq", "RefSpectra id", true)                             \
  KIND(ModificationMass, "modification-mass", "RefSpectra id", true)                \
  /* Notes: values that old libraries may hold; they do not fail the check. */     \
  KIND(NonFinite, "non-finite", "RefSpectra id", false)                             \
  KIND(MzNotAscending, "mz-not-ascending", "RefSpectra id", false)

enum class Kind { VORREL_FINDING_KINDS(VORREL_KIND_ENUMERATOR) };
constexpr size_t kKindCount = 0 VORREL_FINDING_KINDS(VORREL_KIND_ONE);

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
  // A finding that names no place.
  void add(Kind kind);
  void add(Kind kind, std::string_view where);
  // `where` is an id, with the column it concerns when `column` is set.
  void add(Kind kind, int64_t id, const char* column = nullptr);

  uint64_t problems() const;
  // The summary: totals, then notes and problems by kind.
  void print(std::ostream& out, std::string_view path, const Totals& totals) const;

 private:
  static constexpr size_t kExamples = 5;  // places shown per kind

  uint64_t total(bool problems) const;
  void printKinds(std::ostream& out, bool problems) const;

  Tallies<Kind, kKindCount, kExamples> tallies_;
};

}  // namespace vorrel::check
