// The system layer on Windows. Names go to the system as UTF-16 and come back as
// UTF-8; failures are told in the words the Linux build uses for them.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>

#include "system/files.h"
#include "system/process.h"

namespace vorrel {
namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                      nullptr, nullptr);
  return text;
}

// The longest name that the calls without "\\?\" take: MAX_PATH less the room a
// folder's name must leave for an 8.3 file name in it.
constexpr size_t kShortPathLimit = MAX_PATH - 12;

std::wstring wideSystemPath(const std::string& path) {
  std::wstring wide = widen(path);
  if (wide.size() < kShortPathLimit || wide.starts_with(L"\\\\?\\")) return wide;
  const DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (length == 0) return wide;
  std::wstring full(length, L'\0');
  const DWORD written = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
  if (written == 0 || written >= length) return wide;
  full.resize(written);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The texts of glibc's strerror() for the failures that a user meets, so that a
// message reads as it does on Linux; others in the system's own words.
std::string errorText(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
      return "No such file or directory";
    case ERROR_ACCESS_DENIED:
      return "Permission denied";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "another program holds the file open without sharing it";
    case ERROR_TOO_MANY_OPEN_FILES:
      return "Too many open files";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "Cannot allocate memory";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "No space left on device";
    case ERROR_FILENAME_EXCED_RANGE:
      return "File name too long";
    case ERROR_WRITE_PROTECT:
      return "Read-only file system";
    case ERROR_CRC:
    case ERROR_READ_FAULT:
      return "Input/output error";
    default:
      break;
  }
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide(text ? text : L"", length);
  LocalFree(text);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.')) {
    wide.pop_back();
  }
  return wide.empty() ? "Windows error " + std::to_string(error) : narrow(wide);
}

HANDLE handleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// One ReadFile of at most a gigabyte, at `offset` when one is given.
Result<size_t> readOnce(HANDLE handle, unsigned char* into, size_t count,
                        const uint64_t* offset) {
  OVERLAPPED at{};
  if (offset) {
    at.Offset = static_cast<DWORD>(*offset);
    at.OffsetHigh = static_cast<DWORD>(*offset >> 32);
  }
  DWORD got = 0;
  const auto asked = static_cast<DWORD>(std::min<size_t>(count, size_t{1} << 30));
  if (ReadFile(handle, into, asked, &got, offset ? &at : nullptr)) return size_t{got};
  const DWORD error = GetLastError();
  // The end of a file read at an offset, or of a pipe whose writer is gone.
  if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return size_t{0};
  return Status::failure(Status::Code::kInput, errorText(error));
}

UINT consoleCodePage = 0;
void restoreConsoleCodePage() { SetConsoleOutputCP(consoleCodePage); }

}  // namespace

PathKind pathKind(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(wideSystemPath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::missing;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::folder;
  return attributes & FILE_ATTRIBUTE_DEVICE ? PathKind::other : PathKind::regular;
}

Result<InputFile> InputFile::open(const std::string& path) {
  const HANDLE handle = CreateFileW(wideSystemPath(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A folder cannot be opened as a file at all: say so as Linux does.
    if (error == ERROR_ACCESS_DENIED && pathKind(path) == PathKind::folder) {
      return Status::failure(Status::Code::kInput, path + ": Is a directory");
    }
    return Status::failure(Status::Code::kInput, path + ": " + errorText(error));
  }
  InputFile file(reinterpret_cast<std::intptr_t>(handle));
  file.regular_ = GetFileType(handle) == FILE_TYPE_DISK;
  if (file.regular_) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size)) return Status::failure(Status::Code::kInput, path + ": " + errorText(GetLastError()));
    file.size_ = static_cast<uint64_t>(size.QuadPart);
  }
  return file;
}

InputFile::~InputFile() { close(); }

void InputFile::close() {
  if (handle_ != kNoHandle) CloseHandle(handleOf(handle_));
  handle_ = kNoHandle;
}

Result<uint64_t> InputFile::currentSize() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handleOf(handle_), &size)) return Status::failure(Status::Code::kInput, errorText(GetLastError()));
  return static_cast<uint64_t>(size.QuadPart);
}

// A read at an offset moves the handle's own position, so a file on disk is read
// front to back at offsets too, from a position of this object's own.
Result<size_t> InputFile::read(unsigned char* into, size_t count) {
  if (!regular_) return readOnce(handleOf(handle_), into, count, nullptr);
  Result<size_t> got = readOnce(handleOf(handle_), into, count, &position_);
  if (got.ok()) position_ += got.value();
  return got;
}

// Concurrent reads of one handle are safe: the system takes them one at a time.
Result<size_t> InputFile::readAt(unsigned char* into, size_t count, uint64_t offset) const {
  size_t done = 0;
  while (done < count) {
    const uint64_t at = offset + done;
    Result<size_t> got = readOnce(handleOf(handle_), into + done, count - done, &at);
    if (!got.ok()) return got;
    if (got.value() == 0) break;
    done += got.value();
  }
  return done;
}

// Windows tells little of why a file cannot be written before trying: what it tells
// is a folder in the way, or a folder that is not there.
std::string whyNotWritable(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(wideSystemPath(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? "Is a directory" : "";
  }
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND ? "" : errorText(error);
}

// Windows has no folder to flush: the file's data and size are flushed by SQLite
// (FlushFileBuffers), and the new name is kept by the file system's own journal.
Status syncFolderOf(const std::string&) { return {}; }

std::string systemErrorText(int error) { return errorText(static_cast<DWORD>(error)); }

std::string systemPath(const std::string& path) { return narrow(wideSystemPath(path)); }

std::vector<std::string> commandLine(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return {argv, argv + argc};
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(narrow(wide[i]));
  LocalFree(wide);
  return arguments;
}

// A console shows the UTF-8 that the messages hold once its code page says so; the
// code page belongs to the console, so it is given back at the end. No signal ends a
// process whose output reader is gone: the write fails.
void prepareStandardStreams() {
  consoleCodePage = GetConsoleOutputCP();
  if (consoleCodePage != 0 && consoleCodePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    std::atexit(restoreConsoleCodePage);
  }
}

// Windows' own default ends the process through ExitProcess, which runs the C++
// runtime's exit handlers; Wine's gives status 0. Ended here, the process runs
// nothing more and ends with the status Windows gives a process stopped by Ctrl-C.
BOOL WINAPI endAtOnce(DWORD) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  return TRUE;
}

void endAtOnceOnInterrupt() { SetConsoleCtrlHandler(endAtOnce, TRUE); }

void writeToStandardError(std::string_view text) noexcept {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

bool standardStreamsShareATerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) &&
         GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode);
}

// The mask covers the processor group the process runs in, up to 64 processors.
std::optional<unsigned> affinityCpus() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) {
    return std::nullopt;
  }
  return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
}

std::optional<std::tm> localCalendarTime(std::time_t when) {
  std::tm calendar{};
  if (localtime_s(&calendar, &when) != 0) return std::nullopt;
  return calendar;
}

}  // namespace vorrel
