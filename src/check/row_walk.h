// The rows of every spectrum: one pass over RefSpectra in id order, merged with
// RefSpectraPeaks and Modifications read in the order of the spectrum id they name.
//
// The walk reads what the layout of check/schema_check.h asks for, columns by name,
// and reads peptideModSeq on its own: the text of residues each followed by its mass
// with sign and one decimal, "[+57.0]", checked against the spectrum's Modifications
// rows. That is a second reading, apart from the converter's writing
// (convert/modified_sequence.h), so that it holds of libraries that other programs
// wrote; the tests tie the two together with the modified sequence of every code
// byte, which checks clean.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "check/findings.h"
#include "check/query.h"

namespace vorrel::check {

// One Modifications row.
struct StoredModification {
  int64_t id = 0;
  std::optional<int64_t> position;  // none unless an integer
  std::optional<double> mass;       // none unless a real
};

// A spectrum as the walk read it, valid during the sink's call only.
struct StoredSpectrum {
  int64_t id = 0;
  StoredValue peptideSeq, precursorMZ, precursorCharge, peptideModSeq, prevAA, nextAA, copies,
      numPeaks;
  // The raw little-endian arrays (inflated when stored compressed); none when there
  // is no peaks row or an array does not decode to numPeaks values.
  std::optional<std::span<const unsigned char>> mz, intensity;
  std::span<const StoredModification> modifications;  // in id order
};

// What a sink works out of one spectrum ahead of its turn, on a worker thread: it
// makes no SQLite call and reads none of the sink's state that spectrum() changes.
class SpectrumPrecheck {
 public:
  virtual ~SpectrumPrecheck() = default;
  // True only when the spectrum surely holds the values of the record of its place;
  // false when it does not, or when only the sink's own thread can tell.
  virtual bool holdsItsRecord(const StoredSpectrum& stored) = 0;
};

// Receives every spectrum of the walk, in id order.
class SpectrumSink {
 public:
  virtual ~SpectrumSink() = default;
  // Arrays of more values than this are checked but not decoded for the sink: no
  // record the sink compares with has that many.
  virtual uint64_t maxPeaksKept() const = 0;
  // A precheck for one thread, or none; called on the thread that uses it.
  virtual std::unique_ptr<SpectrumPrecheck> precheck() const { return nullptr; }
  // `holdsItsRecord` is the precheck's verdict, false without one.
  virtual void spectrum(const StoredSpectrum& stored, bool holdsItsRecord) = 0;
};

// Checks each spectrum's numPeaks, its one peaks row and both arrays, and its
// modification rows against peptideSeq and peptideModSeq; peaks and modification
// rows of no spectrum are recorded too. Needs every column that checkSchema asks for.
// Each spectrum then goes to `sink`, when given.
//
// The rows are read in batches on the calling thread, which makes every SQLite call
// in one order; the arrays of a batch are inflated and scanned, and the sink's
// precheck run, on up to `threads` - 1 workers beside it (parallel/ordered_pipeline.h).
// The findings and the sink's calls then follow in id order on the calling thread, so
// that what the walk reports does not depend on the threads. A worker's failure (no
// memory) is rethrown on the calling thread.
Totals walkRows(sqlite3* db, Findings& findings, SpectrumSink* sink = nullptr,
                unsigned threads = 1);

}  // namespace vorrel::check
