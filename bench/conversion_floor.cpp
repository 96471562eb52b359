// conversion_floor OLD NEW: the least a conversion can cost on one thread, to
// measure the converter against.
//
// It holds the library with the converter's reader, orders the entries as the
// converter does (so that the rows get the same ids), builds the raw arrays, deflates each array
// once with one reused zlib stream, inserts the same rows with statements compiled
// once, builds the indices and commits; the database is opened, set up and
// finished by the converter's own code. Nothing else: no checks, no progress, no
// error lines; a failing insert just ends it with status 1. Apart from the
// creation time, its database holds what the converter's holds.
#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coding/little_endian.h"
#include "convert/modified_sequence.h"
#include "convert/peak_blobs.h"
#include "contract/entry_order.h"
#include "driver/conversion_loop.h"
#include "legacy/library_source.h"
#include "output/output_database.h"

namespace {

using vorrel::LibraryEntry;
using vorrel::storeU32;
using vorrel::storeU64;

[[noreturn]] void fail(sqlite3* db, const char* what) {
  std::cerr << "conversion_floor: " << what << ": " << sqlite3_errmsg(db) << '\n';
  std::exit(1);
}

using vorrel::Statement;

Statement prepare(sqlite3* db, const char* sql) {
  Statement statement = vorrel::prepareStatement(db, sql);
  if (!statement) fail(db, sql);
  return statement;
}

void stepOnce(sqlite3* db, sqlite3_stmt* statement) {
  if (sqlite3_step(statement) != SQLITE_DONE) fail(db, sqlite3_sql(statement));
  sqlite3_reset(statement);
}

void bindText(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text(statement, index, text.empty() ? "" : text.data(),
                    static_cast<int>(text.size()), SQLITE_STATIC);
}

void bindBytes(sqlite3_stmt* statement, int index, const unsigned char* bytes, size_t size) {
  if (size == 0) {
    sqlite3_bind_zeroblob(statement, index, 0);
  } else {
    sqlite3_bind_blob(statement, index, bytes, static_cast<int>(size), SQLITE_STATIC);
  }
}

// The modification text and mass text of every code byte, made once.
struct CodeTexts {
  std::array<std::string, 256> suffix;  // "[+57.0]"
  std::array<std::string, 256> mass;    // "57.0"
  CodeTexts() {
    for (size_t code = 0; code < 256; ++code) {
      mass[code] = vorrel::massText(
          static_cast<double>(vorrel::modificationMass(static_cast<unsigned char>(code))));
      suffix[code] = "[+" + mass[code] + "]";
    }
  }
};

class Floor {
 public:
  explicit Floor(sqlite3* db)
      : db_(db),
        refSpectra_(prepare(db,
                            "INSERT INTO RefSpectra(peptideSeq, precursorMZ, precursorCharge, "
                            "peptideModSeq, prevAA, nextAA, copies, numPeaks) "
                            "VALUES(?1, ?2, ?3, ?4, '-', '-', ?5, ?6)")),
        peaks_(prepare(db, "INSERT INTO RefSpectraPeaks VALUES(?1,?2,?3)")),
        modifications_(prepare(
            db, "INSERT INTO Modifications(RefSpectraID, position,mass) VALUES(?1,?2,?3)")) {
    stream_.zalloc = nullptr;
    stream_.zfree = nullptr;
    stream_.opaque = nullptr;
    if (deflateInit(&stream_, Z_DEFAULT_COMPRESSION) != Z_OK) fail(db, "deflateInit");
  }
  ~Floor() { deflateEnd(&stream_); }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  void write(const LibraryEntry& entry) {
    modifiedSequence_.clear();
    modified_.clear();
    for (size_t i = 0; i < entry.modCodes.size(); ++i) {
      const auto code = static_cast<unsigned char>(entry.modCodes[i]);
      modifiedSequence_ += entry.sequence[i];
      if (code != '0' || entry.sequence[i] == 'C') {
        modifiedSequence_ += texts_.suffix[code];
        modified_.emplace_back(static_cast<int>(i + 1), code);
      }
    }
    const uint32_t n = entry.peaks.size();
    rawMz_.resize(size_t{n} * vorrel::kMzBytes);
    rawIntensity_.resize(size_t{n} * vorrel::kIntensityBytes);
    for (uint32_t k = 0; k < n; ++k) {
      storeU64(rawMz_.data() + size_t{k} * vorrel::kMzBytes,
               vorrel::storedMzBits(entry.peaks.mz(k)));
      storeU32(rawIntensity_.data() + size_t{k} * vorrel::kIntensityBytes,
               vorrel::storedIntensityBits(entry.peaks.intensity(k)));
    }

    char mzText[64];
    const int mzLength =
        std::snprintf(mzText, sizeof mzText, "%.2f", static_cast<double>(entry.precursorMz));
    bindText(refSpectra_.get(), 1, entry.sequence);
    bindText(refSpectra_.get(), 2, std::string_view(mzText, static_cast<size_t>(mzLength)));
    sqlite3_bind_int(refSpectra_.get(), 3, entry.charge);
    bindText(refSpectra_.get(), 4, modifiedSequence_);
    sqlite3_bind_int(refSpectra_.get(), 5, entry.copies);
    sqlite3_bind_int64(refSpectra_.get(), 6, n);
    stepOnce(db_, refSpectra_.get());
    const sqlite3_int64 id = sqlite3_last_insert_rowid(db_);

    sqlite3_bind_int64(peaks_.get(), 1, id);
    bindPacked(2, rawMz_, packedMz_);
    bindPacked(3, rawIntensity_, packedIntensity_);
    stepOnce(db_, peaks_.get());

    for (const auto& [position, code] : modified_) {
      sqlite3_bind_int64(modifications_.get(), 1, id);
      sqlite3_bind_int(modifications_.get(), 2, position);
      bindText(modifications_.get(), 3, texts_.mass[code]);
      stepOnce(db_, modifications_.get());
    }
  }

 private:
  // Deflates `raw` once and binds the stream when it is shorter, the raw array
  // otherwise.
  void bindPacked(int index, const std::vector<unsigned char>& raw,
                  std::vector<unsigned char>& packed) {
    if (raw.size() > 1) {
      packed.resize(raw.size() - 1);
      deflateReset(&stream_);
      stream_.next_in = const_cast<Bytef*>(raw.data());
      stream_.avail_in = static_cast<uInt>(raw.size());
      stream_.next_out = packed.data();
      stream_.avail_out = static_cast<uInt>(packed.size());
      if (deflate(&stream_, Z_FINISH) == Z_STREAM_END) {
        bindBytes(peaks_.get(), index, packed.data(), packed.size() - stream_.avail_out);
        return;
      }
    }
    bindBytes(peaks_.get(), index, raw.data(), raw.size());
  }

  sqlite3* db_;
  Statement refSpectra_, peaks_, modifications_;
  z_stream stream_;
  const CodeTexts texts_;
  std::string modifiedSequence_;
  std::vector<std::pair<int, unsigned char>> modified_;
  std::vector<unsigned char> rawMz_, rawIntensity_, packedMz_, packedIntensity_;
};

// The library at `path` held in memory, so that no reading is timed after the first.
vorrel::Status holdLibrary(const char* path, std::unique_ptr<const vorrel::LibrarySource>& library) {
  vorrel::Result<std::unique_ptr<vorrel::SourceFile>> file = vorrel::openSourceFile(path);
  if (!file.ok()) return file.status();
  vorrel::Result<std::unique_ptr<vorrel::LibrarySource>> read =
      vorrel::LibrarySource::open(path, vorrel::asStream(std::move(file.value())));
  if (!read.ok()) return read.status();
  if (vorrel::Status valid = read.value()->validate(); !valid.ok()) return valid;
  library = std::move(read.value());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: conversion_floor OLD NEW\n";
    return 2;
  }
  std::unique_ptr<const vorrel::LibrarySource> library;
  if (const vorrel::Status read = holdLibrary(argv[1], library); !read.ok()) {
    std::cerr << "conversion_floor: " << read.reason() << '\n';
    return 1;
  }
  std::vector<uint32_t> ordered = vorrel::writeOrder(library->records());

  // Setting up the database and building the indices cost the same in any design:
  // the converter's own code does it.
  vorrel::Result<std::unique_ptr<vorrel::OutputDatabase>> opened =
      vorrel::OutputDatabase::open(argv[2], std::cerr);
  if (!opened.ok()) {
    std::cerr << "conversion_floor: " << argv[2] << ": " << opened.status().reason() << '\n';
    return 1;
  }
  const std::unique_ptr<vorrel::OutputDatabase> db = std::move(opened.value());
  // A failure of the settings is kept: the next call returns it.
  static_cast<void>(db->configure());
  if (const vorrel::Status ready =
          db->createTablesAndLibInfo(library->header(), vorrel::creationTime(std::time(nullptr)),
                                     vorrel::libraryLsid(argv[2]));
      !ready.ok()) {
    std::cerr << "conversion_floor: " << argv[2] << ": " << ready.reason() << '\n';
    return 1;
  }
  {
    Floor floor(db->handle());
    vorrel::RecordReader reader(*library);
    for (const uint32_t position : ordered) floor.write(reader.read(position));
  }
  // The indices need none of the input, so it goes first, as in the converter.
  ordered = {};
  library.reset();
  if (const vorrel::Status finished = db->finish(); !finished.ok()) {
    std::cerr << "conversion_floor: " << argv[2] << ": " << finished.reason() << '\n';
    return 1;
  }
  return 0;
}
