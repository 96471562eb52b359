// The loop that writes the spectra in their order, with a progress counter.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <vector>

#include "contract/entry_order.h"
#include "legacy/legacy_library.h"
#include "output/output_database.h"

namespace vorrel {

// The spectra of a run in the order they are written, as the reader hands them over.
class OrderedSpectra {
 public:
  virtual ~OrderedSpectra() = default;
  virtual size_t size() const = 0;
  // Appends entries [first, first + count) to `entries`. Entries that are read anew
  // keep their bytes in `bytes`, which is resized for them. Called on several threads
  // at once, each with buffers of its own.
  virtual void take(size_t first, size_t count, std::vector<unsigned char>& bytes,
                    std::vector<LibraryEntry>& entries) const = 0;
};

// A library held in memory, in the order of orderEntries.
class HeldSpectra final : public OrderedSpectra {
 public:
  explicit HeldSpectra(std::vector<const LibraryEntry*> ordered) : ordered_(std::move(ordered)) {}
  size_t size() const override { return ordered_.size(); }
  void take(size_t first, size_t count, std::vector<unsigned char>& bytes,
            std::vector<LibraryEntry>& entries) const override;

 private:
  std::vector<const LibraryEntry*> ordered_;
};

// The records of an indexed library in the order of its records(), each read again
// from the file (LibraryChangedError when the file has changed since).
class RereadSpectra final : public OrderedSpectra {
 public:
  explicit RereadSpectra(const IndexedLibrary& library) : library_(library) {}
  size_t size() const override { return library_.records().size(); }
  void take(size_t first, size_t count, std::vector<unsigned char>& bytes,
            std::vector<LibraryEntry>& entries) const override;

 private:
  const IndexedLibrary& library_;
};

// Writes every spectrum in order and prints on `progress` the number written at every
// thousand ("1000 2000 ..."), with a line end after every ten thousand. The spectra
// are taken and their peaks packed in batches, on up to threads - 1 workers beside
// the calling thread (parallel/ordered_pipeline.h), which writes the batches in order: every SQLite call is made on the
// calling thread, in the same order whatever the threads, so the database is the
// same file byte for byte. A failure in taking or packing a batch (no memory, a file
// that changed) is rethrown on the calling thread once the batches before it are
// written; with one thread no other thread is started.
void convertEntries(const OrderedSpectra& spectra, OutputDatabase& db, std::ostream& progress,
                    unsigned threads = 1);

}  // namespace vorrel
