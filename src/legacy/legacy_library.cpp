#include "legacy/legacy_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string_view>

namespace vorrel {
namespace {

constexpr size_t kHeaderBytes = 20;
constexpr size_t kBlockBytes = 44;
constexpr size_t kPeakBytes = 8;

int32_t decodeI32(const unsigned char* p) { return static_cast<int32_t>(decodeU32(p)); }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string describeErrno(const std::string& path, int error) {
  return path + ": " + std::strerror(error);
}

// Reads an open input into memory, as far as asked. A regular file is read into one
// buffer of its size plus the byte that sees its end, and is never moved to a larger
// one (which would copy it and double the peak memory). Anything else grows by one
// chunk per read: a pipe is never trusted for more room than it has filled, and each
// read zero-fills no more than one chunk.
class InputReader {
 public:
  InputReader(int fd, const std::string& path, size_t fileSize)
      : fd_(fd), path_(path), regularFile_(fileSize > 0) {
    if (regularFile_) bytes_.reserve(fileSize + 1);
  }

  const std::vector<unsigned char>& bytes() const { return bytes_; }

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
      const void* feed = std::memchr(bytes_.data() + scanned, '\n', bytes_.size() - scanned);
      if (feed) {
        return static_cast<size_t>(static_cast<const unsigned char*>(feed) - bytes_.data()) + 1;
      }
      scanned = bytes_.size();
      if (!fill(scanned + 1)) return 0;
    }
  }

  std::vector<unsigned char> take() { return std::move(bytes_); }

 private:
  void readChunk() {
    const size_t held = bytes_.size();
    const size_t spare = bytes_.capacity() - held;
    bytes_.resize(held + (regularFile_ && spare > 0 ? spare : kChunkBytes));
    for (;;) {
      const ssize_t got = ::read(fd_, bytes_.data() + held, bytes_.size() - held);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw LibraryOpenError(describeErrno(path_, errno));
      bytes_.resize(held + static_cast<size_t>(got));
      ended_ = got == 0;
      return;
    }
  }

  static constexpr size_t kChunkBytes = 1 << 16;
  int fd_;
  const std::string& path_;
  const bool regularFile_;
  std::vector<unsigned char> bytes_;
  bool ended_ = false;
};

// Follows the layout through a pipe or device until the announced records are in
// (or the input ends), so that an endless source is not drained; the parse then
// checks what was read.
void readAnnouncedContent(InputReader& in) {
  if (!in.fill(kHeaderBytes)) return;
  const int32_t announced = decodeI32(in.bytes().data());
  size_t end = kHeaderBytes;
  for (int32_t record = 0; record < announced; ++record) {
    if (!in.fill(end + kBlockBytes)) return;
    const int32_t peakCount = decodeI32(in.bytes().data() + end + 20);
    end = in.lineEnd(end + kBlockBytes);
    if (end != 0) end = in.lineEnd(end);
    if (end == 0 || peakCount < 0 || peakCount > static_cast<int32_t>(UINT32_MAX / kPeakBytes)) {
      return;
    }
    end += static_cast<size_t>(peakCount) * kPeakBytes;
    if (!in.fill(end)) return;
  }
}

// Reads a regular file whole, anything else as far as its header reaches.
std::vector<unsigned char> readInput(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw LibraryOpenError(describeErrno(path, errno));
  if (S_ISDIR(info.st_mode)) throw LibraryOpenError(describeErrno(path, EISDIR));
  const bool regular = S_ISREG(info.st_mode);
  InputReader in(fd, path, regular ? static_cast<size_t>(info.st_size) : 0);
  if (regular) {
    // Up to the end, which also takes in a file that grew while being read.
    while (in.fill(in.bytes().size() + 1)) {
    }
  } else {
    readAnnouncedContent(in);
  }
  return in.take();
}

// Walks the loaded bytes, failing with the file, record and part that is cut short.
class RecordCursor {
 public:
  RecordCursor(const std::vector<unsigned char>& bytes, const std::string& path)
      : at_(bytes.data()), end_(bytes.data() + bytes.size()), path_(path) {}

  size_t remaining() const { return static_cast<size_t>(end_ - at_); }

  const unsigned char* take(size_t count, uint32_t record, const char* what) {
    if (count > remaining()) fail(record, std::string(what) + " cut short");
    const unsigned char* start = at_;
    at_ += count;
    return start;
  }

  std::string_view takeLine(uint32_t record, const char* what) {
    const void* feed = std::memchr(at_, '\n', remaining());
    if (feed == nullptr) fail(record, std::string(what) + " cut short (no line feed)");
    auto* line_end = static_cast<const unsigned char*>(feed);
    std::string_view line(reinterpret_cast<const char*>(at_), static_cast<size_t>(line_end - at_));
    at_ = line_end + 1;
    return line;
  }

  [[noreturn]] void fail(uint32_t record, const std::string& what) const {
    // Record 0 is the header, which `what` names itself.
    if (record == 0) throw LibraryFormatError(path_ + ": " + what);
    throw LibraryFormatError(path_ + ": record " + std::to_string(record) + ": " + what);
  }

 private:
  const unsigned char* at_;
  const unsigned char* end_;
  const std::string& path_;
};

LibraryEntry decodeBlock(const unsigned char* block) {
  LibraryEntry entry;
  entry.word0 = decodeI32(block + 0);
  entry.word1 = decodeI32(block + 4);
  entry.precursorMz = decodeF32(block + 8);
  entry.charge = decodeI32(block + 12);
  entry.word4 = decodeI32(block + 16);
  entry.peakCount = decodeI32(block + 20);
  entry.word7 = decodeI32(block + 28);
  entry.word8 = decodeI32(block + 32);
  entry.copies = decodeI32(block + 36);
  entry.sortKey = decodeI32(block + 40);
  return entry;
}

}  // namespace


LegacyLibrary::LegacyLibrary(const std::string& path, std::ostream& out)
    : path_(path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    int error = errno;
    out << "Could not open library file " << path << '\n';
    throw LibraryOpenError(describeErrno(path, error));
  }
  try {
    bytes_ = readInput(file.get(), path);
  } catch (const LibraryOpenError&) {
    out << "Could not open library file " << path << '\n';
    throw;
  }
  out << "Reading in library from file\n";
  parse();
}

void LegacyLibrary::parse() {
  RecordCursor cursor(bytes_, path_);
  const unsigned char* head = cursor.take(kHeaderBytes, 0, "header");
  header_.numSpecs = decodeI32(head + 0);
  header_.flag = head[4];
  header_.majorVersion = decodeI32(head + 8);
  header_.minorVersion = decodeI32(head + 12);
  header_.word4 = decodeI32(head + 16);
  if (header_.numSpecs <= 0) return;

  // Every record takes at least its block and two line feeds, so no more is reserved
  // than the rest of the file can fill; a count that lies is then reported at the
  // record where the file ends.
  const uint32_t announced = static_cast<uint32_t>(header_.numSpecs);
  entries_.reserve(std::min<size_t>(announced, cursor.remaining() / (kBlockBytes + 2)));
  for (uint32_t record = 1; record <= announced; ++record) {
    LibraryEntry entry = decodeBlock(cursor.take(kBlockBytes, record, "fixed block"));
    entry.recordNumber = record;
    entry.sequence = cursor.takeLine(record, "sequence line");
    entry.modCodes = cursor.takeLine(record, "modification code line");
    if (entry.peakCount < 0) {
      cursor.fail(record, "negative peak count " + std::to_string(entry.peakCount));
    }
    const uint64_t peakBytes = uint64_t{static_cast<uint32_t>(entry.peakCount)} * kPeakBytes;
    if (peakBytes > UINT32_MAX) {
      cursor.fail(record, "peak count " + std::to_string(entry.peakCount) + " is too large");
    }
    if (peakBytes > cursor.remaining()) {
      cursor.fail(record, "peak list cut short (" + std::to_string(entry.peakCount) +
                              " peaks need " + std::to_string(peakBytes) + " bytes, " +
                              std::to_string(cursor.remaining()) + " remain)");
    }
    entry.peaks = PeakList(cursor.take(peakBytes, record, "peak list"),
                           static_cast<uint32_t>(entry.peakCount));
    entries_.push_back(entry);
  }
}

}  // namespace vorrel
