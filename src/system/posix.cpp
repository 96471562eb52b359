// The system layer on Linux and the other POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>

#include "system/files.h"
#include "system/process.h"

namespace vorrel {
namespace {

std::string describeErrno(const std::string& path, int error) {
  return path + ": " + std::strerror(error);
}

struct FolderCloser {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

}  // namespace

PathKind pathKind(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return PathKind::missing;
  if (S_ISREG(info.st_mode)) return PathKind::regular;
  return S_ISDIR(info.st_mode) ? PathKind::folder : PathKind::other;
}

Result<InputFile> InputFile::open(const std::string& path) {
  // The InputFile owns the descriptor from here on, so each early return below closes it.
  InputFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.handle_ < 0) return Status::failure(Status::Code::kInput, describeErrno(path, errno));
  struct stat info {};
  if (::fstat(static_cast<int>(file.handle_), &info) != 0) {
    return Status::failure(Status::Code::kInput, describeErrno(path, errno));
  }
  // Opening a folder read-only succeeds on POSIX, so it has to be turned away here, with the words
  // a failed open would use.
  if (S_ISDIR(info.st_mode)) return Status::failure(Status::Code::kInput, describeErrno(path, EISDIR));
  file.regular_ = S_ISREG(info.st_mode);
  file.size_ = file.regular_ ? static_cast<uint64_t>(info.st_size) : 0;
  return file;
}

InputFile::~InputFile() { close(); }

void InputFile::close() {
  // Resetting the handle makes a second call harmless, and a moved-from file, which holds
  // kNoHandle, closes nothing.
  if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

Result<uint64_t> InputFile::currentSize() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) return Status::failure(Status::Code::kInput, std::strerror(errno));
  return static_cast<uint64_t>(info.st_size);
}

Result<size_t> InputFile::read(unsigned char* into, size_t count) {
  for (;;) {
    // The kernel keeps the position, so position_ is not needed here. A call may return fewer
    // bytes than asked before the end; only a signal's interruption is retried.
    const ssize_t got = ::read(static_cast<int>(handle_), into, count);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Status::failure(Status::Code::kInput, std::strerror(errno));
  }
}

// Repeats pread until `count` bytes are in: if 100 are asked at offset 500 and 60 arrive, the next
// call asks for 40 at 560. pread takes its own offset and never moves the shared position, which
// is what lets threads use one file together.
Result<size_t> InputFile::readAt(unsigned char* into, size_t count, uint64_t offset) const {
  size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(static_cast<int>(handle_), into + done, count - done,
                                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Status::failure(Status::Code::kInput, std::strerror(errno));
    // The end of the file: the caller gets the shorter count, not a failure.
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

// SQLite's errno is that of its last attempt, a read-only retry, which says "No such
// file or directory" for a new file in a folder that cannot be written.
std::string whyNotWritable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "";
  // Only a missing name goes on to the folder check; other errors, such as a path component that
  // is not a folder, are already the reason.
  if (errno != ENOENT) return std::strerror(errno);
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const char* folder = parent.empty() ? "." : parent.c_str();
  // Creating a name needs both write and search permission on its folder. AT_EACCESS asks for the
  // effective user, the one that a real open is judged by.
  if (::faccessat(AT_FDCWD, folder, W_OK | X_OK, AT_EACCESS) != 0) {
    return std::strerror(errno);
  }
  return {};
}

Status syncFolderOf(const std::string& path) {
  const std::filesystem::path file = path;
  const std::unique_ptr<DIR, FolderCloser> folder(::opendir(file.parent_path().c_str()));
  // The failure's text is made before `folder` is closed on return, so closedir cannot change the
  // errno it reports.
  if (!folder || ::fsync(::dirfd(folder.get())) != 0) return Status::failure(Status::Code::kOutput, std::strerror(errno));
  return {};
}

std::string systemErrorText(int error) { return std::strerror(error); }

std::string systemPath(const std::string& path) { return path; }

std::vector<std::string> commandLine(int argc, char** argv) { return {argv, argv + argc}; }

void prepareStandardStreams() {
  // With both signals ignored, writing to a closed pipe or past the file size limit fails with
  // EPIPE or EFBIG, which the writer can report, where the default action would kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

void endAtOnceOnInterrupt() {}

void writeToStandardError(std::string_view text) noexcept {
  // Goes straight to the descriptor, with no buffer or allocation, so it also serves when memory
  // has run out. The result is dropped because there is nowhere left to report it.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

bool standardStreamsShareATerminal() {
  struct stat out {}, err {};
  // Two descriptors on one terminal have the same device number in st_rdev, even when they were
  // opened separately.
  return ::isatty(STDOUT_FILENO) && ::isatty(STDERR_FILENO) && ::fstat(STDOUT_FILENO, &out) == 0 &&
         ::fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}

std::optional<unsigned> affinityCpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // Process id 0 stands for the calling thread. The call fails when the kernel's mask is larger
  // than cpu_set_t, and the caller then chooses its own fallback.
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return std::nullopt;
  return static_cast<unsigned>(std::max(CPU_COUNT(&mask), 1));
}

std::optional<std::tm> localCalendarTime(std::time_t when) {
  std::tm calendar{};
  if (!localtime_r(&when, &calendar)) return std::nullopt;
  return calendar;
}


}  // namespace vorrel
