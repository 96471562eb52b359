// How a library file is read: the one interface between the library source and the
// system.
//
// The library source reads its input through a SourceFile: front to back once for
// the validating pass, and, for a file that can be read again at an offset (a regular
// file), record by record later, on several threads at once. openSourceFile gives the
// system's own file (system/files.h: read(2) and pread(2) on POSIX, ReadFile on
// Windows); tests put a file of their own behind the same interface to fail or
// change a read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "status/status.h"

namespace vorrel {

class SourceFile {
 public:
  virtual ~SourceFile() = default;

  // Whether readAt may be used: the file keeps its bytes where they are (a regular
  // file), so that a record can be read again by its offset.
  virtual bool rereadable() const = 0;
  // The size now, for a regular file; 0 when it is not known. A failure's reason is
  // the system's.
  virtual Result<uint64_t> size() const = 0;
  // Reads up to `count` bytes where the last read ended (read(2)); 0 at the end. A
  // failure's reason is the system's ("Input/output error").
  virtual Result<size_t> read(unsigned char* into, size_t count) = 0;
  // Reads up to `count` bytes at `offset` (pread(2)); 0 at the end. Safe on several
  // threads at once, and beside read().
  virtual Result<size_t> readAt(unsigned char* into, size_t count, uint64_t offset) const = 0;
};

// Opens `path` for reading. Fails, naming `path` and the system's reason ("x.old: No
// such file or directory", "x.old: Is a directory"), when it cannot be opened or a
// regular file cannot be read at all.
Result<std::unique_ptr<SourceFile>> openSourceFile(const std::string& path);

// `file` read front to back only, as a pipe is: a library source holds it whole.
// For benchmarks and tests that want a regular file's library held in memory.
std::unique_ptr<SourceFile> asStream(std::unique_ptr<SourceFile> file);

}  // namespace vorrel
