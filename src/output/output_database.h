// The new library database: its connection, schema, LibInfo row and transaction.
//
// Statements are run as text through execReport, which prints a failing statement
// and SQLite's message on the report stream and lets the run go on. A write that the
// library needs and that was lost (the LibInfo row, a spectrum row, a schema object
// that is missing) is kept as the failure that finish() returns once it has committed
// the rest, so that the run ends with a status that tells the truth.
//
// Everything the run writes, schema and LibInfo row included, goes into the one
// transaction that COMMIT ends, so a run that stops early commits nothing. A failure
// of the file or the process rather than of the statement (a full disk, an I/O
// error, no memory, a file that cannot be written or stays locked), and any failure
// after which SQLite has ended the transaction by itself, is the output's failure():
// once it happens no later write can land where the library needs it, so the
// database keeps the first such failure and every later call returns it at once,
// without running anything.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <memory>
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

// The kind of failure that SQLite's result code `rc` is: kMemory for SQLITE_NOMEM,
// kOutput for anything else.
Status::Code failureCode(int rc);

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
  // to the report stream and fails with SQLite's message, or, when the failure leaves
  // the output unusable, with failure().
  Status execReport(const std::string& sql);
  // As execReport, and a failure counts as a lost write.
  Status execRequired(const std::string& sql);

  // The three connection settings, then BEGIN IMMEDIATE: everything after is one
  // transaction, which holds the write lock from its start. Fails with failure(),
  // which the commit that cannot be set to sync makes too.
  Status configure();
  // Fails with failure(); a lost write lets the run go on.
  Status createTablesAndLibInfo(const LibraryHeader& header, std::string_view createTime,
                                std::string_view lsid);
  // The indices, then COMMIT, which a COMMIT that fails makes failure(). Once the rest
  // is committed, fails all the same when a write that the library needs was lost:
  // "some statements failed; the library is incomplete".
  Status finish();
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
  // form, counts it as a lost write, and makes it failure() as execReport does.
  void reportFailure(const std::string& sql);
  // As above, with a message of the converter's own where SQLite has none.
  void reportFailure(const std::string& sql, const char* message);

  // Ok, or the first failure after which nothing can be written: its reason (one
  // line, "database or disk is full; nothing of this conversion was committed") says
  // that nothing of the run was committed. Whoever writes through handle() asks it
  // first.
  const Status& failure() const { return failure_; }
  // Ends the writing with a failure that stops it from outside SQLite too (the peaks
  // insert that does not compile, memory that runs out while a spectrum is packed),
  // unless an earlier failure ended it already. Returns failure().
  Status stop(Status::Code code, const std::string& reason);

  sqlite3* handle() const { return db_.get(); }
  std::ostream& report() const { return report_; }

 private:
  OutputDatabase(std::ostream& report, std::function<void()> onWait)
      : report_(report), onWait_(std::move(onWait)) {}
  static int waitWhileBusy(void* self, int attempt);
  bool failed() const { return !failure_.ok(); }
  // The synchronous level in force, or -1 when it cannot be read.
  int synchronousLevel();
  bool schemaHas(const char* type, const char* name);
  void createSchemaObject(const std::string& sql, const char* type, const char* name);
  void printFailure(const std::string& sql, const char* message);
  // Makes a failure with result code `rc` failure() when it leaves the output unusable;
  // returns whether the output has failed.
  bool stopIfUnusable(int rc, const char* message);
  void loseWrite();

  Connection db_;
  std::ostream& report_;
  std::function<void()> onWait_;
  std::chrono::steady_clock::time_point waitStart_;
  bool announcedWait_ = false;
  bool inTransaction_ = false;
  Status failure_;
  Status incomplete_;  // once a write that the library needs was lost
};

}  // namespace vorrel
