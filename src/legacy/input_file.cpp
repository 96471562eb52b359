/*
 * Opens a path as an input that can be read in sequence or at an offset, over one POSIX
 * descriptor. openInputFile turns away what cannot be read before it builds a PosixFile, which
 * then owns the descriptor. asStream wraps such an input so that it reports itself as not
 * rereadable, while its reads and size still come from the wrapped one.
 */
#include "legacy/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vorrel {
namespace {

std::string describeErrno(const std::string& path, int error) {
  return path + ": " + std::strerror(error);
}

class PosixFile final : public InputFile {
 public:
  PosixFile(int fd, bool regular) : fd_(fd), regular_(regular) {}
  ~PosixFile() override { ::close(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  bool rereadable() const override { return regular_; }
  Result<uint64_t> size() const override {
    // Zero stands for "no known size" here, but an empty regular file gives zero too.
    if (!regular_) return uint64_t{0};
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return Status::failure(std::strerror(errno));
    return static_cast<uint64_t>(info.st_size);
  }

  Result<size_t> read(unsigned char* into, size_t count) override {
    for (;;) {
      const ssize_t got = ::read(fd_, into, count);
      // A short count is passed on as it is, and 0 means the end; only a call interrupted by a
      // signal is repeated.
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Status::failure(std::strerror(errno));
    }
  }

  // pread leaves the descriptor's position alone, so these reads don't disturb the sequence that
  // read() follows.
  Result<size_t> readAt(unsigned char* into, size_t count, uint64_t offset) const override {
    for (;;) {
      const ssize_t got = ::pread(fd_, into, count, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Status::failure(std::strerror(errno));
    }
  }

 private:
  const int fd_;
  const bool regular_;
};

class StreamOf final : public InputFile {
 public:
  explicit StreamOf(std::unique_ptr<InputFile> file) : file_(std::move(file)) {}
  bool rereadable() const override { return false; }
  Result<uint64_t> size() const override { return file_->size(); }
  Result<size_t> read(unsigned char* into, size_t count) override {
    return file_->read(into, count);
  }
  Result<size_t> readAt(unsigned char* into, size_t count, uint64_t offset) const override {
    return file_->readAt(into, count, offset);
  }

 private:
  std::unique_ptr<InputFile> file_;
};

}  // namespace

Result<std::unique_ptr<InputFile>> openInputFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::failure(describeErrno(path, errno));
  struct stat info {};
  // Takes the error by value, so that close cannot overwrite errno before the message is made.
  const auto fail = [&](int error) {
    ::close(fd);
    return Status::failure(describeErrno(path, error));
  };
  if (::fstat(fd, &info) != 0) return fail(errno);
  // open with O_RDONLY succeeds on a directory, so it is refused here.
  if (S_ISDIR(info.st_mode)) return fail(EISDIR);
  const bool regular = S_ISREG(info.st_mode);
  // A regular file that cannot be read at all fails here, as an unreadable input.
  unsigned char first = 0;
  // Reading at offset 0 consumes nothing, and an empty file passes, since 0 is not below 0.
  if (regular && ::pread(fd, &first, 1, 0) < 0) return fail(errno);
  return std::unique_ptr<InputFile>(new PosixFile(fd, regular));
}

std::unique_ptr<InputFile> asStream(std::unique_ptr<InputFile> file) {
  return std::make_unique<StreamOf>(std::move(file));
}

}  // namespace vorrel
