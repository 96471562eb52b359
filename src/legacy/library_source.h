// The library a run reads: opened once, checked in one pass, then read by records.
//
// A LibrarySource is made from one open input. A regular file is walked front to back
// once, through a window of a few chunks, keeping only where each record lies and a
// checksum of its bytes; its records are read again, by offset, as they are needed.
// Anything else (a pipe, a device) cannot be read twice and is held in memory whole.
// Both shapes check every record in the same single validating pass
// (legacy/legacy_library.h says what is checked) and offer the same things after it:
// the header, the records in file order, and a RecordReader for each thread that
// reads them. Neither says anything: what a user sees of the reading is the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "legacy/source_file.h"
#include "legacy/legacy_library.h"
#include "status/status.h"

namespace vorrel {

class LibrarySource {
 public:
  // Sees each entry of the validating pass, in file order, while its bytes are at
  // hand: its views last only for the call.
  using Visit = std::function<void(const LibraryEntry&)>;

  // Opens the input at `path`; a pipe or a device is read in here, as far as its
  // announced records reach. Fails, naming `path` and the system's reason, when the
  // input cannot be opened or read.
  static Result<std::unique_ptr<LibrarySource>> open(const std::string& path);
  // The same for an input already open; `path` names it in messages.
  static Result<std::unique_ptr<LibrarySource>> open(const std::string& path,
                                                     std::unique_ptr<SourceFile> file);
  ~LibrarySource();
  LibrarySource(const LibrarySource&) = delete;
  LibrarySource& operator=(const LibrarySource&) = delete;

  // The validating pass, made once before anything below is used: fails, naming the
  // file and the record, when the layout is cut short or announces more than the
  // file holds, or when a read fails.
  Status validate(const Visit& visit = {});

  const std::string& path() const { return path_; }
  const LibraryHeader& header() const { return header_; }
  // Every record in file order: records()[k] is record number k + 1.
  std::span<const RecordIndex> records() const { return records_; }
  // The bytes of a file read again after its last announced record, known from the
  // file's size without reading them; none when the file ends there, and none for a
  // held input, whose size is not known.
  const TrailingBytes& trailingBytes() const { return trailing_; }
  // Reads the start of the trailing bytes as records (see TrailingReading). Fails
  // (kChanged, naming the file) when they cannot be read.
  Result<TrailingReading> readTrailingBytes() const;

 private:
  friend class RecordReader;
  LibrarySource(const std::string& path, std::unique_ptr<SourceFile> file)
      : path_(path), file_(std::move(file)), held_(!file_->rereadable()) {}
  Status readWhole();
  Status walkHeld(const Visit& visit);
  Status walkFile(const Visit& visit);
  // The entry of `record`, whose bytes are at `bytes`.
  LibraryEntry decode(const RecordIndex& record, const unsigned char* bytes) const;
  LibraryEntry reread(const RecordIndex& record, unsigned char* into) const;

  std::string path_;
  std::unique_ptr<SourceFile> file_;  // while it may be read
  const bool held_;                  // the records are read from bytes_, not from file_
  std::vector<unsigned char> bytes_;  // the whole input, when held
  LibraryHeader header_;
  std::vector<RecordIndex> records_;
  TrailingBytes trailing_;
};

// Reads the records of a validated source on one thread at a time; each thread that
// reads makes a reader of its own. Throws LibraryChangedError, naming the file and the
// record, when a record read again from the file is not what the validating pass
// found.
class RecordReader {
 public:
  explicit RecordReader(const LibrarySource& source) : source_(source) {}

  // The entry of records()[position]. Valid until the next read of this reader (and,
  // in a held source, for as long as the source lives).
  const LibraryEntry& read(size_t position);
  // The entries of records()[p] for each p of `positions`, in that order; valid until
  // the next read of this reader.
  std::span<const LibraryEntry> read(std::span<const uint32_t> positions);

 private:
  const LibrarySource& source_;
  std::vector<unsigned char> bytes_;  // of the records read last, from the file
  std::vector<LibraryEntry> entries_;
};

}  // namespace vorrel
