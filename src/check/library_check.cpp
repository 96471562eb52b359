#include "check/library_check.h"

#include <sqlite3.h>

#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "check/findings.h"
#include "check/query.h"
#include "check/row_walk.h"
#include "check/schema_check.h"
#include "check/source_check.h"
#include "contract/convertible_library.h"
#include "legacy/library_source.h"
#include "parallel/thread_count.h"
#include "sqlite/database_file.h"
#include "sqlite/handles.h"
#include "status/status.h"
#include "system/files.h"

namespace vorrel {
namespace {

constexpr const char* kUsage = "Usage: vorrel-check [--help] [--version] [--source LIBRARY] DB\n";
constexpr const char* kHelp =
    "Usage: vorrel-check [--help] [--version] [--source LIBRARY] DB\n"
    "Checks that the library database DB has the layout vorrel writes: its tables,\n"
    "indices and LibInfo row, and every spectrum's peaks and modifications rows.\n"
    "DB is opened read-only and never changed.\n"
    "\n"
    "  --source LIBRARY  also prove that DB holds what the old-layout LIBRARY holds,\n"
    "                    as a conversion writes it: every record, value for value\n"
    "  --help            print this help and exit\n"
    "  --version         print the version and exit\n"
    "\n"
    "Exit status: 0 no problem (notes allowed) and, with --source, every record found,\n"
    "1 problems or differences found, 2 DB or LIBRARY cannot be read, or a usage error.\n";

// Whether the file can be read, naming it and in the system's words when not: SQLite
// says only "unable to open database file" for a missing or unreadable file and "disk
// I/O error" for a directory.
Status readable(const std::string& path) {
  const Result<InputFile> file = InputFile::open(path);
  return file.ok() ? Status() : file.status();
}

// One pass over the rows, which runs the comparison with the source too when given.
// The schema is read first, so that a file that is no database is told before a
// large library has been read. Returns the check's exit status, or the failure that
// kept it from being made.
Result<int> checkDatabase(sqlite3* db, const std::string& path, const char* sourcePath,
                          unsigned threads, std::ostream& out) {
  check::Findings findings;
  check::Totals totals;
  const check::SchemaCheck schema = check::checkSchema(db, findings);
  std::unique_ptr<LibrarySource> library;
  std::optional<check::SourceCheck> source;
  if (sourcePath != nullptr) {
    source.emplace(db);
    Result<std::unique_ptr<LibrarySource>> read =
        readConvertible(sourcePath, {}, [&](const LibraryEntry& entry) { source->see(entry); });
    if (!read.ok()) return read.status();
    library = std::move(read.value());
    if (const Status started = source->start(*library); !started.ok()) return started;
  }
  if (schema.rows) {
    totals = check::walkRows(db, findings, source ? &*source : nullptr, threads);
    if (source) source->finish();
  }
  if (source && schema.libInfo) source->compareLibInfo(db);
  findings.print(out, path, totals);
  if (source) source->print(out, schema.rows);
  const bool differs = source && (!schema.rows || source->differences() > 0);
  return findings.problems() == 0 && !differs ? 0 : 1;
}

// The check of the database at `path`, as checkDatabase; a failure names what could
// not be read.
Result<int> checkFile(const std::string& path, const char* sourcePath, unsigned threads,
                      std::ostream& out) {
  if (const std::optional<std::string> tooLong = sqlitePathTooLong(path)) {
    return Status::failure(Status::Code::kUsage, path + ": " + *tooLong);
  }
  if (const Status file = readable(path); !file.ok()) return file;
  sqlite3* raw = nullptr;
  // The connection is used by this thread alone, so SQLite's own mutex is not needed.
  const int rc = sqlite3_open_v2(databaseFileName(path).c_str(), &raw,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  const Connection db(raw);
  if (!raw) return Status::failure(Status::Code::kMemory, path + ": out of memory");
  try {
    if (rc != SQLITE_OK) throw check::lastError(raw);
    return checkDatabase(db.get(), path, sourcePath, threads, out);
  } catch (const check::DatabaseError& error) {
    return Status::failure(Status::Code::kInput, path + ": " + error.what());
  } catch (const LibraryChangedError& error) {
    // A library read again that is not the one read first proves nothing.
    return Status::failure(Status::Code::kChanged, error.what());
  }
}

}  // namespace

int runCheck(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  const char* path = nullptr;
  const char* source = nullptr;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && arg == "--source") {
      if (i + 1 == argc) {
        err << "vorrel-check: --source needs a LIBRARY\n" << kUsage;
        return 2;
      }
      if (source != nullptr) {
        err << "vorrel-check: more than one LIBRARY\n" << kUsage;
        return 2;
      }
      source = argv[++i];
    } else if (options && (arg == "--help" || arg == "-h")) {
      out << kHelp;
      return 0;
    } else if (options && arg == "--version") {
      out << "vorrel-check " VORREL_VERSION "\n";
      return 0;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      err << "vorrel-check: unknown option " << arg << '\n' << kUsage;
      return 2;
    } else if (path != nullptr) {
      err << "vorrel-check: more than one DB\n" << kUsage;
      return 2;
    } else {
      path = argv[i];
    }
  }
  // SQLite takes an empty name for a new temporary database.
  if (path == nullptr || *path == '\0') {
    err << kUsage;
    return 2;
  }
  return runProgram(kChecker, out, err, [&] {
    const Result<int> checked = checkFile(path, source, threadsToUse(), out);
    if (checked.ok()) return checked.value();
    err << "vorrel-check: " << checked.status().reason() << '\n';
    return kChecker.failureStatus;
  });
}

}  // namespace vorrel
