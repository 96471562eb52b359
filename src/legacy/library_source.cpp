#include "legacy/library_source.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace vorrel {
namespace {

// Carry a failure out of the reading (an error of the system) and out of the walk of
// the layout (a part cut short) to the source's entry points, which return it.
class LibraryReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class LibraryFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr size_t kHeaderBytes = 20;
constexpr size_t kBlockBytes = 44;
constexpr size_t kPeakBytes = 8;

// One read of up to `count` bytes where the last one ended; 0 at the end.
size_t readSome(SourceFile& file, unsigned char* into, size_t count, const std::string& path) {
  Result<size_t> got = file.read(into, count);
  if (!got.ok()) throw LibraryReadError(path + ": " + got.status().reason());
  return got.value();
}

// The offset just past the first line feed in the `size` bytes at `bytes` at or
// after `from`; 0 when there is none.
size_t lineEndWithin(const unsigned char* bytes, size_t size, size_t from) {
  const void* feed = std::memchr(bytes + from, '\n', size - from);
  if (feed == nullptr) return 0;
  return static_cast<size_t>(static_cast<const unsigned char*>(feed) - bytes) + 1;
}

// Bytes already in memory: nothing more arrives.
class LoadedBytes {
 public:
  LoadedBytes(const unsigned char* bytes, size_t size) : bytes_(bytes), size_(size) {}
  explicit LoadedBytes(const std::vector<unsigned char>& bytes)
      : LoadedBytes(bytes.data(), bytes.size()) {}
  const unsigned char* at(size_t offset) const { return bytes_ + offset; }
  size_t end() const { return size_; }
  bool fill(size_t size) const { return size_ >= size; }
  size_t lineEnd(size_t from) const { return lineEndWithin(bytes_, size_, from); }

 private:
  const unsigned char* bytes_;
  size_t size_;
};

// Reads an open input into memory, as far as asked. An input whose size is known (a
// regular file) is read into one buffer of that size plus the byte that sees its end,
// and is never moved to a larger one (which would copy it and double the peak
// memory). Anything else grows by one chunk per read: a pipe is never trusted for
// more room than it has filled, and each read zero-fills no more than one chunk.
class InputReader {
 public:
  InputReader(SourceFile& file, const std::string& path, size_t knownSize)
      : file_(file), path_(path), sizeKnown_(knownSize > 0) {
    if (sizeKnown_) bytes_.reserve(knownSize + 1);
  }

  const std::vector<unsigned char>& bytes() const { return bytes_; }
  const unsigned char* at(size_t offset) const { return bytes_.data() + offset; }
  size_t end() const { return bytes_.size(); }

  // Reads until at least `size` bytes are held or the input ends; whether they are.
  bool fill(size_t size) {
    while (bytes_.size() < size && !ended_) readChunk();
    return bytes_.size() >= size;
  }

  // The offset just past the first line feed at or after `from`, reading on as
  // needed; 0 when the input ends first. Every byte is searched once, however the
  // line arrives.
  size_t lineEnd(size_t from) {
    for (size_t scanned = from;;) {
      if (const size_t end = lineEndWithin(bytes_.data(), bytes_.size(), scanned)) return end;
      scanned = bytes_.size();
      if (!fill(scanned + 1)) return 0;
    }
  }

  std::vector<unsigned char> take() { return std::move(bytes_); }

 private:
  void readChunk() {
    const size_t held = bytes_.size();
    const size_t spare = bytes_.capacity() - held;
    bytes_.resize(held + (sizeKnown_ && spare > 0 ? spare : kChunkBytes));
    const size_t got = readSome(file_, bytes_.data() + held, bytes_.size() - held, path_);
    bytes_.resize(held + got);
    ended_ = got == 0;
  }

  static constexpr size_t kChunkBytes = 1 << 16;
  SourceFile& file_;
  const std::string& path_;
  const bool sizeKnown_;
  std::vector<unsigned char> bytes_;
  bool ended_ = false;
};

// Reads a file front to back through a window that keeps only the bytes from the
// record being read on, so that a walk of the whole file holds a few chunks at a
// time (or one record, when a record is larger). Offsets are those of the file.
class WindowReader {
 public:
  WindowReader(SourceFile& file, const std::string& path) : file_(file), path_(path) {}

  const unsigned char* at(size_t offset) const { return bytes_.data() + (offset - base_); }
  size_t end() const { return base_ + bytes_.size(); }
  // Bytes before `offset` are no longer needed.
  void keepFrom(size_t offset) { keepFrom_ = offset; }

  bool fill(size_t size) {
    while (end() < size && !ended_) readChunk();
    return end() >= size;
  }

  size_t lineEnd(size_t from) {
    for (size_t scanned = from;;) {
      if (const size_t found = lineEndWithin(bytes_.data(), bytes_.size(), scanned - base_)) {
        return base_ + found;
      }
      scanned = end();
      if (!fill(scanned + 1)) return 0;
    }
  }

 private:
  void readChunk() {
    // Dropping the bytes already walked past moves the rest once per chunk read.
    const size_t unneeded = keepFrom_ - base_;
    if (unneeded > 0 && unneeded >= bytes_.size() / 2) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(unneeded));
      base_ = keepFrom_;
    }
    const size_t held = bytes_.size();
    bytes_.resize(held + kChunkBytes);
    const size_t got = readSome(file_, bytes_.data() + held, kChunkBytes, path_);
    bytes_.resize(held + got);
    ended_ = got == 0;
  }

  static constexpr size_t kChunkBytes = 1 << 20;
  SourceFile& file_;
  const std::string& path_;
  std::vector<unsigned char> bytes_;
  size_t base_ = 0;  // the file offset of bytes_[0]
  size_t keepFrom_ = 0;
  bool ended_ = false;
};

LibraryEntry decodeBlock(const unsigned char* block) {
  LibraryEntry entry;
  entry.word0 = loadI32(block + 0);
  entry.word1 = loadI32(block + 4);
  entry.precursorMz = loadF32(block + 8);
  entry.charge = loadI32(block + 12);
  entry.word4 = loadI32(block + 16);
  entry.peakCount = loadI32(block + 20);
  entry.word7 = loadI32(block + 28);
  entry.word8 = loadI32(block + 32);
  entry.copies = loadI32(block + 36);
  entry.sortKey = loadI32(block + 40);
  return entry;
}

// The one walk of the layout, over the loaded file (LoadedBytes) or over an input
// still being read (InputReader), which reads on as far as the walk needs. It fails
// with the file, the record and the part that is cut short or announces more than
// the file can hold. It keeps offsets, since reading on may move the bytes: an
// entry's views are made once all of its bytes are in, and stay valid until the
// source reads on.
template <class Source>
class LayoutCursor {
 public:
  LayoutCursor(Source& source, const std::string& path) : source_(source), path_(path) {}

  // Bytes held beyond the cursor.
  size_t remaining() const { return source_.end() - at_; }
  // Where the cursor is in the source.
  size_t offset() const { return at_; }

  LibraryHeader header() {
    const unsigned char* head = bytesAt(take(kHeaderBytes, 0, "header"));
    LibraryHeader header;
    header.numSpecs = loadI32(head + 0);
    header.flag = head[4];
    header.majorVersion = loadI32(head + 8);
    header.minorVersion = loadI32(head + 12);
    header.word4 = loadI32(head + 16);
    return header;
  }

  LibraryEntry record(uint32_t number) {
    LibraryEntry entry = decodeBlock(bytesAt(take(kBlockBytes, number, "fixed block")));
    entry.recordNumber = number;
    const Line sequence = takeLine(number, "sequence line");
    const Line modCodes = takeLine(number, "modification code line");
    const uint32_t peakCount = checkedPeakCount(entry);
    const size_t peaks = takePeaks(peakCount, number);
    entry.sequence = text(sequence);
    entry.modCodes = text(modCodes);
    entry.peaks = PeakList(bytesAt(peaks), peakCount);
    return entry;
  }

 private:
  struct Line {
    size_t start, length;
  };

  const unsigned char* bytesAt(size_t offset) const { return source_.at(offset); }
  std::string_view text(Line line) const {
    return {reinterpret_cast<const char*>(bytesAt(line.start)), line.length};
  }

  size_t take(size_t count, uint32_t record, const char* what) {
    if (!source_.fill(at_ + count)) fail(record, std::string(what) + " cut short");
    const size_t start = at_;
    at_ += count;
    return start;
  }

  Line takeLine(uint32_t record, const char* what) {
    const size_t end = source_.lineEnd(at_);
    if (end == 0) fail(record, std::string(what) + " cut short (no line feed)");
    const Line line{at_, end - 1 - at_};
    at_ = end;
    return line;
  }

  // The entry's peak count, once it is known to be one whose bytes fit in 32 bits.
  uint32_t checkedPeakCount(const LibraryEntry& entry) const {
    if (entry.peakCount < 0) {
      fail(entry.recordNumber, "negative peak count " + std::to_string(entry.peakCount));
    }
    const auto count = static_cast<uint32_t>(entry.peakCount);
    if (count > UINT32_MAX / kPeakBytes) {
      fail(entry.recordNumber, "peak count " + std::to_string(count) + " is too large");
    }
    return count;
  }

  size_t takePeaks(uint32_t count, uint32_t record) {
    const size_t bytes = size_t{count} * kPeakBytes;
    if (!source_.fill(at_ + bytes)) {
      fail(record, "peak list cut short (" + std::to_string(count) + " peaks need " +
                       std::to_string(bytes) + " bytes, " + std::to_string(remaining()) +
                       " remain)");
    }
    const size_t start = at_;
    at_ += bytes;
    return start;
  }

  // Record 0 is the header.
  [[noreturn]] void fail(uint32_t record, const std::string& what) const {
    if (record == 0) throw LibraryFormatError(path_ + ": " + what);
    throw LibraryFormatError(path_ + ": record " + std::to_string(record) + ": " + what);
  }

  Source& source_;
  const std::string& path_;
  size_t at_ = 0;
};

// A numSpecs of zero or less announces no record.
uint32_t announcedRecords(const LibraryHeader& header) {
  return header.numSpecs > 0 ? static_cast<uint32_t>(header.numSpecs) : 0;
}

// Follows the layout through a pipe or device until the announced records are in
// (or the input ends), so that an endless source is not drained. Where the walk
// fails, reading stops; the parse of what was read then reports it.
void readAnnouncedContent(InputReader& in, const std::string& path) {
  LayoutCursor cursor(in, path);
  try {
    const uint32_t announced = announcedRecords(cursor.header());
    for (uint32_t record = 1; record <= announced; ++record) cursor.record(record);
  } catch (const LibraryFormatError&) {
  }
}

// The size of a file that can be read again, as it is now.
uint64_t sizeOf(const SourceFile& file, const std::string& path) {
  Result<uint64_t> size = file.size();
  if (!size.ok()) throw LibraryReadError(path + ": " + size.status().reason());
  return size.value();
}

uint32_t checksumOf(const unsigned char* bytes, size_t size) {
  return static_cast<uint32_t>(crc32_z(0, bytes, size));
}

}  // namespace

Result<std::unique_ptr<LibrarySource>> LibrarySource::open(const std::string& path) {
  Result<std::unique_ptr<SourceFile>> file = openSourceFile(path);
  if (!file.ok()) return file.status();
  return open(path, std::move(file.value()));
}

Result<std::unique_ptr<LibrarySource>> LibrarySource::open(const std::string& path,
                                                           std::unique_ptr<SourceFile> file) {
  std::unique_ptr<LibrarySource> source(new LibrarySource(path, std::move(file)));
  if (source->held_) {
    if (Status read = source->readWhole(); !read.ok()) return read;
    // Closed once read: a writer behind a pipe learns at once that nothing more is
    // read, as it would if the run had ended.
    source->file_.reset();
  }
  return source;
}

LibrarySource::~LibrarySource() = default;

// Reads an input of known size up to its end, which also takes in a file that grew
// while being read; anything else as far as its announced records reach.
Status LibrarySource::readWhole() {
  try {
    const auto size = static_cast<size_t>(sizeOf(*file_, path_));
    InputReader in(*file_, path_, size);
    if (size > 0) {
      while (in.fill(in.bytes().size() + 1)) {
      }
    } else {
      readAnnouncedContent(in, path_);
    }
    bytes_ = in.take();
  } catch (const LibraryReadError& error) {
    return Status::failure(Status::Code::kInput, error.what());
  }
  return {};
}

Status LibrarySource::validate(const Visit& visit) {
  try {
    return held_ ? walkHeld(visit) : walkFile(visit);
  } catch (const LibraryFormatError& error) {
    return Status::failure(Status::Code::kFormat, error.what());
  } catch (const LibraryReadError& error) {
    return Status::failure(Status::Code::kInput, error.what());
  }
}

Status LibrarySource::walkHeld(const Visit& visit) {
  LoadedBytes loaded(bytes_);
  LayoutCursor cursor(loaded, path_);
  header_ = cursor.header();
  // Every record takes at least its block and two line feeds, so no more is reserved
  // than the rest of the file can fill; a count that lies is then reported at the
  // record where the file ends.
  const uint32_t announced = announcedRecords(header_);
  records_.reserve(std::min<size_t>(announced, cursor.remaining() / (kBlockBytes + 2)));
  for (uint32_t number = 1; number <= announced; ++number) {
    const size_t start = cursor.offset();
    const LibraryEntry entry = cursor.record(number);
    records_.push_back({start, static_cast<uint32_t>(cursor.offset() - start), number,
                        entry.sortKey, 0});
    if (visit) visit(entry);
  }
  return {};
}

Status LibrarySource::walkFile(const Visit& visit) {
  WindowReader window(*file_, path_);
  LayoutCursor cursor(window, path_);
  header_ = cursor.header();
  const uint32_t announced = announcedRecords(header_);
  records_.reserve(std::min<size_t>(announced, static_cast<size_t>(sizeOf(*file_, path_)) /
                                                   (kBlockBytes + 2)));
  for (uint32_t number = 1; number <= announced; ++number) {
    const size_t start = cursor.offset();
    window.keepFrom(start);
    const LibraryEntry entry = cursor.record(number);
    const size_t size = cursor.offset() - start;
    records_.push_back({start, static_cast<uint32_t>(size), number, entry.sortKey,
                        checksumOf(window.at(start), size)});
    if (visit) visit(entry);
  }
  // The size now, so that bytes appended while the file was walked count too.
  const uint64_t end = cursor.offset();
  const uint64_t size = sizeOf(*file_, path_);
  if (size > end) trailing_ = {end, size - end};
  return {};
}

LibraryEntry LibrarySource::decode(const RecordIndex& record, const unsigned char* bytes) const {
  LoadedBytes loaded(bytes, record.size);
  LayoutCursor cursor(loaded, path_);
  return cursor.record(record.recordNumber);
}

namespace {

// How many whole records the layout reads from `bytes`, with or without a header of
// their own first.
uint32_t wholeRecordsIn(LoadedBytes bytes, const std::string& path, bool header) {
  LayoutCursor cursor(bytes, path);
  uint32_t records = 0;
  try {
    const uint32_t announced = header ? announcedRecords(cursor.header()) : UINT32_MAX;
    while (records < announced) {
      cursor.record(records + 1);
      ++records;
    }
  } catch (const LibraryFormatError&) {
  }
  return records;
}

}  // namespace

Result<TrailingReading> LibrarySource::readTrailingBytes() const {
  std::vector<unsigned char> bytes(
      std::min<uint64_t>(trailing_.count, TrailingReading::kTrailingReadLimit));
  size_t done = 0;
  while (done < bytes.size()) {
    Result<size_t> got =
        file_->readAt(bytes.data() + done, bytes.size() - done, trailing_.offset + done);
    if (!got.ok()) {
      return Status::failure(
          Status::Code::kChanged,
          path_ + ": the bytes after the last announced record cannot be read (" +
              got.status().reason() + ")");
    }
    if (got.value() == 0) break;
    done += got.value();
  }
  bytes.resize(done);
  const uint32_t plain = wholeRecordsIn(LoadedBytes(bytes), path_, false);
  const uint32_t headed = wholeRecordsIn(LoadedBytes(bytes), path_, true);
  TrailingReading reading;
  reading.afterHeader = headed > plain;
  reading.records = std::max(plain, headed);
  reading.limited = trailing_.count > bytes.size();
  return reading;
}

LibraryEntry LibrarySource::reread(const RecordIndex& record, unsigned char* into) const {
  const auto changed = [&](const std::string& how) {
    return LibraryChangedError(path_ + ": record " + std::to_string(record.recordNumber) + " " +
                               how + " since it was first read; the file changed in between");
  };
  size_t done = 0;
  while (done < record.size) {
    Result<size_t> got = file_->readAt(into + done, record.size - done, record.offset + done);
    if (!got.ok()) throw changed("could not be read again (" + got.status().reason() + ")");
    if (got.value() == 0) throw changed("is cut short");
    done += got.value();
  }
  if (checksumOf(into, record.size) != record.checksum) throw changed("has other bytes");
  // Other bytes with the same checksum are rare, but they are other bytes all the same.
  try {
    return decode(record, into);
  } catch (const LibraryFormatError&) {
    throw changed("has other bytes");
  }
}

const LibraryEntry& RecordReader::read(size_t position) {
  const uint32_t one = static_cast<uint32_t>(position);
  return read(std::span<const uint32_t>(&one, 1)).front();
}

std::span<const LibraryEntry> RecordReader::read(std::span<const uint32_t> positions) {
  const std::span<const RecordIndex> records = source_.records();
  entries_.clear();
  if (source_.held_) {
    for (const uint32_t p : positions) {
      entries_.push_back(source_.decode(records[p], source_.bytes_.data() + records[p].offset));
    }
    return entries_;
  }
  size_t total = 0;
  for (const uint32_t p : positions) total += records[p].size;
  // Sized once, so that no entry's views move.
  bytes_.resize(total);
  size_t at = 0;
  for (const uint32_t p : positions) {
    entries_.push_back(source_.reread(records[p], bytes_.data() + at));
    at += records[p].size;
  }
  return entries_;
}

}  // namespace vorrel
