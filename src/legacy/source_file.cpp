/*
 * Puts the system's file behind the SourceFile interface, and wraps a SourceFile so that it passes
 * for a stream; both adapters own the file inside and forward reads to it.
 */
#include "legacy/source_file.h"

#include <utility>

#include "system/files.h"

namespace vorrel {
namespace {

// The system's own file (system/files.h: read(2) and pread(2) on POSIX, ReadFile on
// Windows).
class SystemFile final : public SourceFile {
 public:
  explicit SystemFile(InputFile file) : file_(std::move(file)) {}

  bool rereadable() const override { return file_.regular(); }
  Result<uint64_t> size() const override {
    // 0 means the size is not known, so a caller cannot take it as proof of an empty input.
    if (!file_.regular()) return uint64_t{0};
    return file_.currentSize();
  }
  Result<size_t> read(unsigned char* into, size_t count) override {
    return file_.read(into, count);
  }
  Result<size_t> readAt(unsigned char* into, size_t count, uint64_t offset) const override {
    return file_.readAt(into, count, offset);
  }

 private:
  InputFile file_;
};

// Only the answer of rereadable() changes: LibrarySource sets held_ from it when constructed, and
// so reads its records from memory. size() still gives the wrapped file's answer.
class StreamOf final : public SourceFile {
 public:
  explicit StreamOf(std::unique_ptr<SourceFile> file) : file_(std::move(file)) {}
  bool rereadable() const override { return false; }
  Result<uint64_t> size() const override { return file_->size(); }
  Result<size_t> read(unsigned char* into, size_t count) override {
    return file_->read(into, count);
  }
  Result<size_t> readAt(unsigned char* into, size_t count, uint64_t offset) const override {
    return file_->readAt(into, count, offset);
  }

 private:
  std::unique_ptr<SourceFile> file_;
};

}  // namespace

Result<std::unique_ptr<SourceFile>> openSourceFile(const std::string& path) {
  Result<InputFile> file = InputFile::open(path);
  if (!file.ok()) return file.status();
  // A regular file that cannot be read at all fails here, as an unreadable input.
  unsigned char first = 0;
  if (file.value().regular()) {
    // Reading one byte at offset 0 leaves the position of read() at the front for the validating
    // pass. An empty file gives 0 bytes, which is no failure, and so still opens.
    if (const Result<size_t> read = file.value().readAt(&first, 1, 0); !read.ok()) {
      return Status::failure(read.status().code(), path + ": " + read.status().reason());
    }
  }
  return std::unique_ptr<SourceFile>(new SystemFile(std::move(file.value())));
}

std::unique_ptr<SourceFile> asStream(std::unique_ptr<SourceFile> file) {
  return std::make_unique<StreamOf>(std::move(file));
}

}  // namespace vorrel
