#include "driver/run.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/convertible_library.h"
#include "contract/entry_order.h"
#include "driver/conversion_loop.h"
#include "legacy/library_source.h"
#include "output/output_database.h"
#include "parallel/thread_count.h"
#include "sqlite/database_file.h"
#include "status/program.h"
#include "status/status.h"
#include "system/files.h"

namespace vorrel {
namespace {

// The one way the converter speaks for itself: "vorrel: <what>" on standard error,
// after whatever standard output holds, so that the two read in order.
void say(std::ostream& out, std::ostream& err, std::string_view what) {
  out << std::flush;
  err << "vorrel: " << what << '\n';
}

// The time that createTime records: now, or SOURCE_DATE_EPOCH when it is set, so that
// two conversions of one library can give the same file byte for byte.
// Fails, naming the setting, when it holds something else.
Result<std::time_t> creationClock() {
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  if (!epoch) return std::time(nullptr);
  const std::string text = epoch;
  char* end = nullptr;
  errno = 0;
  const long long seconds = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || errno != 0 ||
      *end != '\0' || static_cast<std::time_t>(seconds) != seconds) {
    return Status::failure(Status::Code::kUsage,
                           "SOURCE_DATE_EPOCH=" + text +
                               ": expected the seconds since 1970-01-01 00:00 UTC");
  }
  return static_cast<std::time_t>(seconds);
}

// Reads the library as a conversion reads it, telling on `out` whether it could be
// opened before the layout is walked.
Result<std::unique_ptr<LibrarySource>> readLibrary(const std::string& inputPath,
                                                   std::ostream& out) {
  bool opened = false;
  Result<std::unique_ptr<LibrarySource>> library = readConvertible(inputPath, [&] {
    opened = true;
    out << "Reading in library from file\n";
  });
  if (!opened) out << "Could not open library file " << inputPath << '\n';
  return library;
}

// Writes the library into the open database in `order`, then commits it. The input
// goes before the indices and the commit, which need nothing of it: its memory goes
// back before they add theirs. Fails with the first failure that ended the writing,
// memory that ran out in the converter's own work included; or, with the library
// committed, with the lost writes of finish().
Status writeLibrary(std::unique_ptr<LibrarySource>& library, std::vector<uint32_t>& order,
                    OutputDatabase& db, const std::string& createTime,
                    const std::string& lsid, std::ostream& out, unsigned threads) {
  try {
    if (Status configured = db.configure(); !configured.ok()) return configured;
    if (Status created = db.createTablesAndLibInfo(library->header(), createTime, lsid);
        !created.ok()) {
      return created;
    }
    if (Status converted = convertEntries(*library, order, db, out, threads); !converted.ok()) {
      return converted;
    }
    library.reset();
    order = {};
    return db.finish();
  } catch (const std::bad_alloc&) {
    return db.stop(Status::Code::kMemory, "out of memory");
  }
}

int convert(const std::string& inputPath, const std::string& outputPath, std::ostream& out,
            std::ostream& err) {
  // Refused before the input is read: SQLite would fail the open only after it.
  if (const std::optional<std::string> tooLong = sqlitePathTooLong(outputPath)) {
    say(out, err, outputPath + ": " + *tooLong);
    return 1;
  }
  const unsigned threads = threadsToUse();
  const Result<std::time_t> created = creationClock();
  if (!created.ok()) {
    say(out, err, created.status().reason());
    return 1;
  }
  Result<std::unique_ptr<LibrarySource>> read = readLibrary(inputPath, out);
  if (!read.ok()) {
    say(out, err, read.status().reason());
    return 1;
  }
  if (const TrailingBytes& trailing = read.value()->trailingBytes(); trailing.count > 0) {
    say(out, err,
        inputPath + ": the " + std::to_string(read.value()->records().size()) +
            " records that its header announces end at offset " +
            std::to_string(trailing.offset) + "; the " + std::to_string(trailing.count) +
            " bytes after them were not converted");
  }
  std::unique_ptr<LibrarySource> library = std::move(read.value());
  std::vector<uint32_t> order = writeOrder(library->records());
  const std::string createTime = creationTime(created.value());
  const std::string lsid = libraryLsid(outputPath);

  const auto announceWait = [&] {
    say(out, err,
        outputPath + ": another connection is using the database; waiting up to " +
            std::to_string(OutputDatabase::kBusyWait.count()) + " minutes for it");
  };
  Result<std::unique_ptr<OutputDatabase>> opened = OutputDatabase::open(outputPath, out, announceWait);
  if (!opened.ok()) {
    out << "Could not open database.";
    say(out, err, outputPath + ": " + opened.status().reason());
    return 1;
  }
  const std::unique_ptr<OutputDatabase> db = std::move(opened.value());
  if (const Status written = writeLibrary(library, order, *db, createTime, lsid, out, threads);
      !written.ok()) {
    // A library that changed names itself; any other failure is the output's.
    say(out, err,
        written.code() == Status::Code::kChanged ? written.reason()
                                                 : outputPath + ": " + written.reason());
    return 1;
  }
  if (const Status moved = db->moveLogIntoFile(); !moved.ok()) {
    say(out, err,
        outputPath + ": the library is committed, but " + outputPath +
            "-wal holds part of it and must stay with the database: " + moved.reason());
  }
  if (const Status synced = db->syncFolder(); !synced.ok()) {
    say(out, err,
        outputPath + ": the library is committed, but its folder cannot be synced (" +
            synced.reason() + "), so it may not survive a power cut");
    return 1;
  }
  out << std::flush;
  return 0;
}

}  // namespace

int runConversion(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // A glob that expands to more names than meant must not go unnoticed.
  if (argc != 3) {
    err << "Usage: Vorrel <old version lib> <new lib name>\n";
    return 1;
  }
  return runProgram(kConverter, out, err, [&] { return convert(argv[1], argv[2], out, err); });
}

}  // namespace vorrel
