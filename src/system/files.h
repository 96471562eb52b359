// Files as the operating system gives them. Names are UTF-8 on every system, as
// users wrote them: on Windows they are opened by their UTF-16 form, and past 260
// characters too. Failures read the same on every system ("No such file or
// directory"), so that a message does not depend on where the program runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "status/status.h"

namespace vorrel {

enum class PathKind { missing, regular, folder, other };

// What is at `path`, following links; `missing` also when it cannot be looked at.
PathKind pathKind(const std::string& path);

// A file opened for reading, shared with other programs as files are on Linux: they
// may read, write, rename or delete it meanwhile.
class InputFile {
 public:
  // Fails with "<path>: <reason>" when the file cannot be opened, or is a folder.
  static Result<InputFile> open(const std::string& path);
  InputFile(InputFile&& other) noexcept
      : handle_(std::exchange(other.handle_, kNoHandle)), regular_(other.regular_),
        size_(other.size_), position_(other.position_) {}
  InputFile& operator=(InputFile&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, kNoHandle);
      regular_ = other.regular_;
      size_ = other.size_;
      position_ = other.position_;
    }
    return *this;
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  bool regular() const { return regular_; }
  // The size when it was opened, for a regular file; 0 for anything else.
  uint64_t size() const { return size_; }
  // The size now, which a file that grows has changed since. Fails with the reason.
  Result<uint64_t> currentSize() const;
  // Up to `count` bytes from the current position into `into`; 0 at the end. Fails
  // with the reason alone.
  Result<size_t> read(unsigned char* into, size_t count);
  // Up to `count` bytes from `offset`, leaving the current position alone; fewer only
  // at the end. Safe on several threads at once.
  Result<size_t> readAt(unsigned char* into, size_t count, uint64_t offset) const;

 private:
  // A closed file: -1 is both systems' "no file" (a descriptor never is; Windows'
  // INVALID_HANDLE_VALUE is).
  static constexpr std::intptr_t kNoHandle = -1;
  explicit InputFile(std::intptr_t handle) : handle_(handle) {}
  void close();
  std::intptr_t handle_;
  bool regular_ = false;
  uint64_t size_ = 0;
  uint64_t position_ = 0;  // where read() goes on, on a system that needs it kept
};

// Why a file at `path` could not be created or opened for writing, when a look at the
// path tells ("Is a directory", "Permission denied"); "" when it does not.
std::string whyNotWritable(const std::string& path);

// Makes the name of the file at `path` durable in its folder. Fails with the reason.
Status syncFolderOf(const std::string& path);

// The words for an error number of the system's own file calls (errno, or Windows'
// GetLastError()), as sqlite3_system_errno() gives it.
std::string systemErrorText(int error);

// `path` in the form that the system's own calls open at any length: on Windows, a
// path too long for them is made absolute under "\\?\"; elsewhere `path` itself.
std::string systemPath(const std::string& path);

}  // namespace vorrel
