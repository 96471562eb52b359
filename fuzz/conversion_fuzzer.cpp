// Fuzzes a whole run: arbitrary bytes as an old-version library file, through the
// reader and the conversion into a new database, in this process. Any crash, leak,
// undefined behaviour, hang or runaway allocation on the way is a fault, and so is a
// status 0 for a database that vorrel-check --source does not prove against its input,
// or, where the conversion named bytes after the announced records, one whose proof
// fails for anything but those bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "check/library_check.h"
#include "driver/run.h"

namespace {

struct ScratchFiles {
  std::string input;
  std::string output;
  std::string journal;
};

// One pair of files per fuzzing process, in memory when a tmpfs is at hand, so that
// an input costs no disk I/O.
const ScratchFiles& scratchFiles() {
  static const ScratchFiles files = [] {
    std::error_code error;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, error)) base = std::filesystem::temp_directory_path();
    const std::string stem = (base / ("vorrel-fuzz-" + std::to_string(::getpid()))).string();
    return ScratchFiles{stem + ".old", stem + ".db", stem + ".db-journal"};
  }();
  return files;
}

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "conversion_fuzzer: %s\n", what.c_str());
  std::abort();
}

void writeInput(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // A fuzzing run that cannot write its input tests nothing.
  if (!out.flush()) fault("cannot write " + path);
}

// A run that claims success has written the library whole and as the checker's
// rules want it: vorrel-check proves the database against its input. Bytes after the
// announced records are never converted, so the check must fail such a library, and for
// those bytes alone.
void checkClaim(const ScratchFiles& files, bool bytesLeftOver) {
  const char* argv[] = {"vorrel-check", "--source", files.input.c_str(), files.output.c_str()};
  std::ostringstream out, err;
  const int status = vorrel::runCheck(4, argv, out, err);
  const std::string report = out.str();
  const bool onlyLeftOverBytes = status == 1 &&
                                 report.find(", 1 difference\n") != std::string::npos &&
                                 report.find("\n  trailing ") != std::string::npos;
  if (bytesLeftOver ? !onlyLeftOverBytes : status != 0) {
    fault("status 0, but vorrel-check --source finds fault with it:\n" + report + err.str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ScratchFiles& files = scratchFiles();
  writeInput(files.input, data, size);
  const char* argv[] = {"vorrel", files.input.c_str(), files.output.c_str()};
  std::ostringstream out, err;
  const int status = vorrel::runConversion(3, argv, out, err);
  if (status == 0) checkClaim(files, err.str().find(" were not converted") != std::string::npos);
  if (status != 0 && status != 1) fault("exit status " + std::to_string(status));
  // Every input starts from a missing output, as a fresh run would.
  std::remove(files.input.c_str());
  std::remove(files.output.c_str());
  std::remove(files.journal.c_str());
  return 0;
}
