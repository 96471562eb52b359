// The new library database: its connection, schema, LibInfo row and transaction.
//
// Statements are run as text through execReport, which prints a failing statement
// and SQLite's message on the report stream and lets the run go on. The database
// remembers whether any write that the library needs was lost (the LibInfo row, a
// spectrum row, a schema object that is missing), so that the run can end with a
// status that tells the truth.
//
// Everything the run writes, schema and LibInfo row included, goes into the one
// transaction that COMMIT ends, so a run that stops early commits nothing. A failure
// of the file or the process rather than of the statement (a full disk, an I/O
// error, no memory, a file that cannot be written or stays locked), and any failure
// after which SQLite has ended the transaction by itself, throws OutputFailure: once
// that happens no later write can land where the library needs it.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "legacy/legacy_library.h"
#include "sqlite/handles.h"
#include "status/status.h"

namespace vorrel {

// The SQL string literal of `text`: quoted, with every single quote doubled.
std::string sqlQuote(std::string_view text);

// "urn:lsid:<authority>:spectral_library:quorvane:redundant:<outputPath>".
std::string libraryLsid(std::string_view outputPath);

// The local time `when` in the 25-character ctime layout, line feed included.
std::string creationTime(std::time_t when);

// Compiles `sql`: null when it does not compile, SQLite's result code in `rc`.
Statement prepareStatement(sqlite3* db, const char* sql, int* rc = nullptr);

// The output can take no more writes; nothing of the run is committed. The text is
// SQLite's message.
class OutputFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OutputDatabase {
 public:
  // How long a statement waits for other connections (a viewer, a second run) to
  // release the file before it fails as locked: long enough to close a viewer.
  static constexpr std::chrono::minutes kBusyWait{10};

  // Opens, or creates, the database file at `path` for reading and writing; a name
  // that SQLite would read as a URI is taken as a plain file name. Fails, saying
  // why, when the name is empty or ":memory:" (SQLite would open no file), when
  // SQLite cannot open it, when it opens read-only, or when the file is not a
  // database. `onWait` runs once, when a wait for another connection has lasted a
  // second.
  static Result<std::unique_ptr<OutputDatabase>> open(const std::string& path,
                                                      std::ostream& report,
                                                      std::function<void()> onWait = [] {});

  // Runs one statement; on failure writes "Error in statement: <sql> [<message>]."
  // to the report stream and fails with SQLite's message. Throws OutputFailure
  // after the line when the failure leaves the output unusable.
  Status execReport(const std::string& sql);
  // As execReport, and a failure counts as a lost write.
  Status execRequired(const std::string& sql);

  // The three connection settings, then BEGIN IMMEDIATE: everything after is one
  // transaction, which holds the write lock from its start. Throws OutputFailure when
  // the commit cannot be set to sync.
  void configure();
  void createTablesAndLibInfo(const LibraryHeader& header, std::string_view createTime,
                              std::string_view lsid);
  // The indices, then COMMIT; a COMMIT that fails throws OutputFailure.
  void finish();
  // Moves a library committed into a write-ahead log (an existing library in WAL
  // mode) into the database file; succeeds too when there is no log. When that
  // cannot be finished (a full disk, a reader of an older state), fails with the
  // reason: the library is committed, but the "-wal" file beside the database then
  // holds part of it.
  Status moveLogIntoFile();
  // Syncs the folder that holds the database file, so that the file's name and the
  // journal's removal last a power cut: SQLite skips that sync without a word when it
  // cannot open the folder (one that can be written but not read). Fails with the
  // reason when the sync cannot be done.
  Status syncFolder();

  // Prints a failure of a statement that is not run through execReport, in the same
  // form, counts it as a lost write, and throws as execReport does.
  void reportFailure(const std::string& sql);
  // As above, with a message of the converter's own where SQLite has none.
  void reportFailure(const std::string& sql, const char* message);
  bool lostWrites() const { return lostWrites_; }

  sqlite3* handle() const { return db_.get(); }
  std::ostream& report() const { return report_; }

 private:
  OutputDatabase(sqlite3* db, std::ostream& report, std::function<void()> onWait)
      : db_(db), report_(report), onWait_(std::move(onWait)) {}
  static int waitWhileBusy(void* self, int attempt);
  // The synchronous level in force, or -1 when it cannot be read.
  int synchronousLevel();
  bool schemaHas(const char* type, const char* name);
  void createSchemaObject(const std::string& sql, const char* type, const char* name);
  void printFailure(const std::string& sql, const char* message);
  void stopIfUnusable(int rc, const char* message);

  Connection db_;
  std::ostream& report_;
  std::function<void()> onWait_;
  std::chrono::steady_clock::time_point waitStart_;
  bool announcedWait_ = false;
  bool inTransaction_ = false;
  bool lostWrites_ = false;
};

}  // namespace vorrel
