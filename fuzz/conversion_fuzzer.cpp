// Fuzzes a whole run: arbitrary bytes as an old-version library file, through the
// reader and the conversion into a new database, in this process. Any crash, leak,
// undefined behaviour, hang or runaway allocation on the way is a fault, and so is a
// status 0 for a database that does not hold one spectrum per record.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "driver/run.h"
#include "legacy/legacy_library.h"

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

int64_t storedSpectra(const std::string& path) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  sqlite3_stmt* query = nullptr;
  if (opened != SQLITE_OK ||
      sqlite3_prepare_v2(raw, "SELECT count(*) FROM RefSpectra", -1, &query, nullptr) != SQLITE_OK) {
    fault("status 0, but the library cannot be read: " + std::string(sqlite3_errmsg(raw)));
  }
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(query,
                                                                             &sqlite3_finalize);
  if (sqlite3_step(query) != SQLITE_ROW) fault("status 0, but RefSpectra cannot be counted");
  return sqlite3_column_int64(query, 0);
}

// A run that claims success has written every record of the input.
void checkClaim(const ScratchFiles& files) {
  std::ostringstream ignored;
  const vorrel::LegacyLibrary library(files.input, ignored);
  const int64_t stored = storedSpectra(files.output);
  if (stored != static_cast<int64_t>(library.entryCount())) {
    fault("status 0 with " + std::to_string(stored) + " spectra stored of " +
          std::to_string(library.entryCount()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ScratchFiles& files = scratchFiles();
  writeInput(files.input, data, size);
  const char* argv[] = {"vorrel", files.input.c_str(), files.output.c_str()};
  std::ostringstream out, err;
  const int status = vorrel::runConversion(3, argv, out, err);
  if (status == 0) checkClaim(files);
  if (status != 0 && status != 1) fault("exit status " + std::to_string(status));
  // Every input starts from a missing output, as a fresh run would.
  std::remove(files.input.c_str());
  std::remove(files.output.c_str());
  std::remove(files.journal.c_str());
  return 0;
}
