#include "output/output_database.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <ostream>

#include "contract/lib_info.h"
#include "sqlite/database_file.h"
#include "sqlite/system_reason.h"
#include "system/files.h"
#include "system/process.h"

namespace vorrel {
namespace {

constexpr const char* kCreateLibInfo =
    "CREATE TABLE LibInfo(libLSID TEXT, createTime TEXT, numSpecs INTEGER, majorVersion "
    "INTEGER, minorVersion INTEGER)";
constexpr const char* kCreateRefSpectra =
    "CREATE TABLE RefSpectra (id INTEGER primary key autoincrement not null, peptideSeq "
    "VARCHAR(150),precursorMZ REAL,precursorCharge INTEGER,peptideModSeq VARCHAR(200), "
    "prevAA CHAR(1), nextAA CHAR(1), copies INTEGER, numPeaks INTEGER)";
constexpr const char* kCreateRefSpectraPeaks =
    "CREATE TABLE RefSpectraPeaks(RefSpectraID INTEGER, peakMZ BLOB, peakIntensity BLOB)";
constexpr const char* kCreateModifications =
    "CREATE TABLE Modifications (id INTEGER primary key autoincrement not null,RefSpectraID "
    "INTEGER, position INTEGER, mass REAL)";
constexpr const char* kIndexPeptide =
    "CREATE INDEX idxPeptide ON RefSpectra (peptideSeq, precursorCharge)";
constexpr const char* kIndexPeptideMod =
    "CREATE INDEX idxPeptideMod ON RefSpectra (peptideModSeq, precursorCharge)";
constexpr const char* kIndexRefIdPeaks =
    "CREATE INDEX idxRefIdPeaks ON RefSpectraPeaks (RefSpectraID)";

// Errors of the file or the process rather than of the statement: every later
// statement would fail the same way, and SQLite may have rolled the transaction back.
bool failsTheFile(int rc) {
  switch (rc & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_BUSY:  // the wait for other connections is over
    case SQLITE_LOCKED:
      return true;
    default:
      return false;
  }
}

// Refuses names SQLite would not take as a file: "" opens a temporary database and
// ":memory:" one in memory.
Status namesAFile(const std::string& path) {
  if (path.empty()) return Status::failure(Status::Code::kOutput, "an empty name names no file");
  if (path == ":memory:") {
    return Status::failure(Status::Code::kOutput, "\":memory:\" names a database in memory, not a file");
  }
  return {};
}

// SQLite's message for the last failure on `db`, with the reason where SQLite's own
// words cover many: "unable to open database file" stands for a missing folder, a
// folder in its place and too many open files alike.
std::string explainedFailure(sqlite3* db, const char* message) {
  if (sqlite3_extended_errcode(db) == SQLITE_READONLY_DIRECTORY) {
    return std::string(message) +
           " (its folder cannot be written, so no journal can be made beside it)";
  }
  return withSystemReason(db, message);
}

// The same for SQLite's own message of that failure.
std::string explainedFailure(sqlite3* db) { return explainedFailure(db, sqlite3_errmsg(db)); }

// The level at which a commit syncs the journal, the database and, once the journal
// is gone, its folder.
constexpr int kSynchronousExtra = 3;

}  // namespace

Status::Code failureCode(int rc) {
  return (rc & 0xff) == SQLITE_NOMEM ? Status::Code::kMemory : Status::Code::kOutput;
}

Statement prepareStatement(sqlite3* db, const char* sql, int* rc) {
  sqlite3_stmt* raw = nullptr;
  const int result = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  Statement statement(raw);
  if (rc) *rc = result;
  if (result != SQLITE_OK) statement.reset();
  return statement;
}

std::string sqlQuote(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  for (char c : text) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::string libraryLsid(std::string_view outputPath) {
  std::string lsid = "urn:lsid:" VORREL_LSID_AUTHORITY ":spectral_library:quorvane:redundant:";
  lsid += outputPath;
  return lsid;
}

// Formatted here rather than by ctime(), whose layout differs between C runtimes
// (Windows' pads the day with a zero): this is glibc's.
std::string creationTime(std::time_t when) {
  static constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::optional<std::tm> local = localCalendarTime(when);
  if (!local || local->tm_wday < 0 || local->tm_wday > 6 || local->tm_mon < 0 ||
      local->tm_mon > 11 || local->tm_year > std::numeric_limits<int>::max() - 1900) {
    return {};
  }
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n",
                                   kDays[local->tm_wday], kMonths[local->tm_mon], local->tm_mday,
                                   local->tm_hour, local->tm_min, local->tm_sec,
                                   local->tm_year + 1900);
  return std::string(text, static_cast<size_t>(length));
}

Result<std::unique_ptr<OutputDatabase>> OutputDatabase::open(const std::string& path,
                                                             std::ostream& report,
                                                             std::function<void()> onWait) {
  if (Status named = namesAFile(path); !named.ok()) return named;
  const std::string fileName = databaseFileName(path);
  // Made before the file, so that memory that runs out after SQLite has made it
  // cannot leave a file behind that no message names.
  std::unique_ptr<OutputDatabase> db(new OutputDatabase(report, std::move(onWait)));
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(fileName.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  db->db_.reset(raw);
  if (!raw) return Status::failure(Status::Code::kMemory, "out of memory");
  sqlite3_busy_handler(raw, &OutputDatabase::waitWhileBusy, db.get());
  if (rc != SQLITE_OK) {
    const std::string look = (rc & 0xff) == SQLITE_CANTOPEN ? whyNotWritable(path) : "";
    return Status::failure(failureCode(rc), look.empty() ? explainedFailure(raw)
                                        : std::string(sqlite3_errmsg(raw)) + " (" + look + ")");
  }
  if (sqlite3_db_readonly(raw, "main") == 1) return Status::failure(Status::Code::kOutput, "the file cannot be written");
  // SQLite reads the file lazily: look at the schema now, so that a file that is not
  // a database is refused here instead of failing every statement of the run.
  if (sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return Status::failure(failureCode(sqlite3_errcode(raw)), explainedFailure(raw));
  }
  return db;
}

// SQLite calls this while another connection holds a lock it needs; returning 0 ends
// the wait and fails the statement with SQLITE_BUSY.
int OutputDatabase::waitWhileBusy(void* self, int attempt) {
  auto& db = *static_cast<OutputDatabase*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) db.waitStart_ = now;
  const auto waited = now - db.waitStart_;
  if (waited >= kBusyWait) return 0;
  // A moment's contention, such as a reader loading the schema, is not worth a word.
  if (!db.announcedWait_ && waited >= std::chrono::seconds(1)) {
    db.announcedWait_ = true;
    db.onWait_();
  }
  sqlite3_sleep(std::min(100, 1 + 10 * attempt));
  return 1;
}

Status OutputDatabase::stop(Status::Code code, const std::string& reason) {
  if (!failed()) {
    failure_ = Status::failure(code, reason + "; nothing of this conversion was committed");
  }
  return failure_;
}

bool OutputDatabase::stopIfUnusable(int rc, const char* message) {
  if (failed()) return true;
  if (failsTheFile(rc) || (inTransaction_ && sqlite3_get_autocommit(db_.get()))) {
    static_cast<void>(stop(failureCode(rc), explainedFailure(db_.get(), message)));
  }
  return failed();
}

void OutputDatabase::loseWrite() {
  if (incomplete_.ok()) {
    incomplete_ =
        Status::failure(Status::Code::kOutput, "some statements failed; the library is incomplete");
  }
}

void OutputDatabase::printFailure(const std::string& sql, const char* message) {
  // The statement is shown as SQLite saw it: up to its first NUL byte.
  report_ << "Error in statement: " << sql.c_str() << " [" << message << "].\n";
}

Status OutputDatabase::execReport(const std::string& sql) {
  if (failed()) return failure_;
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  printFailure(sql, text.c_str());
  if (stopIfUnusable(rc, text.c_str())) return failure_;
  return Status::failure(Status::Code::kOutput, std::move(text));
}

Status OutputDatabase::execRequired(const std::string& sql) {
  Status status = execReport(sql);
  if (!status.ok()) loseWrite();
  return status;
}

void OutputDatabase::reportFailure(const std::string& sql) {
  if (failed()) return;
  const std::string message = sqlite3_errmsg(db_.get());
  printFailure(sql, message.c_str());
  loseWrite();
  stopIfUnusable(sqlite3_extended_errcode(db_.get()), message.c_str());
}

void OutputDatabase::reportFailure(const std::string& sql, const char* message) {
  if (failed()) return;
  printFailure(sql, message);
  loseWrite();
  stopIfUnusable(SQLITE_OK, message);
}

// Each step runs only while the output has not failed: execReport returns at once
// after a failure, so the steps need not be guarded one by one.
Status OutputDatabase::configure() {
  // A cache of about 8 MB, whatever the size of the library: pages that do not fit
  // go to the file before COMMIT (the journal synced first), which writes the same
  // bytes as a cache that holds them all and keeps the memory from growing with it.
  // A setting that fails has its error line and is passed over.
  static_cast<void>(execReport("PRAGMA cache_size=2000"));
  // EXTRA: the commit returns only once the database is synced and the folder that
  // no longer holds the journal too, so status 0 survives a power cut. A setting that
  // did not take (a failed statement, or one an authorizer quietly skipped) would
  // leave that promise unkept: the run stops before anything is written.
  static_cast<void>(execReport("PRAGMA synchronous=EXTRA"));
  if (synchronousLevel() != kSynchronousExtra) {
    return stop(Status::Code::kOutput,
                "the commit cannot be made durable: PRAGMA synchronous=EXTRA did not take");
  }
  static_cast<void>(execReport("PRAGMA temp_store=MEMORY"));
  // From here on a run that is stopped, or fails, has committed nothing: a BEGIN
  // that does not open the transaction stops the run before anything is written.
  // IMMEDIATE takes the write lock now, waited for by the busy handler: a read lock
  // taken first could not wait to become a write lock while another writer holds on.
  inTransaction_ = true;
  static_cast<void>(execReport("BEGIN IMMEDIATE"));
  stopIfUnusable(SQLITE_OK, "the transaction could not be opened");
  return failure_;
}

// A read that fails is reported as a failed statement, and stops the writing as
// execReport does.
int OutputDatabase::synchronousLevel() {
  if (failed()) return -1;
  constexpr const char* kRead = "PRAGMA synchronous";
  int rc = SQLITE_OK;
  const Statement statement = prepareStatement(db_.get(), kRead, &rc);
  if (statement) rc = sqlite3_step(statement.get());
  if (rc == SQLITE_ROW) return sqlite3_column_int(statement.get(), 0);
  if (rc != SQLITE_DONE) {
    const std::string message = sqlite3_errmsg(db_.get());
    printFailure(kRead, message.c_str());
    stopIfUnusable(rc, message.c_str());
  }
  return -1;  // an authorizer skipped the read
}

// A lookup in the schema fails only when the file or the process does: that stops
// the writing.
bool OutputDatabase::schemaHas(const char* type, const char* name) {
  const Statement statement =
      prepareStatement(db_.get(), "SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2");
  if (statement) {
    sqlite3_bind_text(statement.get(), 1, type, -1, SQLITE_STATIC);
    sqlite3_bind_text(statement.get(), 2, name, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc == SQLITE_ROW;
  }
  static_cast<void>(
      stop(failureCode(sqlite3_errcode(db_.get())), explainedFailure(db_.get())));
  return false;
}

// A CREATE that fails because the object is already there (a second run onto the
// same library) loses nothing; any other failure, a table squatting on an index's
// name included, leaves the library incomplete.
void OutputDatabase::createSchemaObject(const std::string& sql, const char* type,
                                        const char* name) {
  if (!execReport(sql).ok() && !failed() && !schemaHas(type, name)) loseWrite();
}

Status OutputDatabase::createTablesAndLibInfo(const LibraryHeader& header,
                                              std::string_view createTime,
                                              std::string_view lsid) {
  createSchemaObject(kCreateLibInfo, "table", "LibInfo");
  std::string row = "INSERT INTO LibInfo VALUES(" + sqlQuote(lsid) + ", " + sqlQuote(createTime);
  for (const LibInfoNumber& number : libInfoNumbers(header)) {
    row += ", " + std::to_string(number.value);
  }
  // A lost row counts against the run, which goes on.
  static_cast<void>(execRequired(row + ")"));
  createSchemaObject(kCreateRefSpectra, "table", "RefSpectra");
  createSchemaObject(kCreateRefSpectraPeaks, "table", "RefSpectraPeaks");
  createSchemaObject(kCreateModifications, "table", "Modifications");
  return failure_;
}

Status OutputDatabase::finish() {
  createSchemaObject(kIndexPeptide, "index", "idxPeptide");
  createSchemaObject(kIndexPeptideMod, "index", "idxPeptideMod");
  createSchemaObject(kIndexRefIdPeaks, "index", "idxRefIdPeaks");
  if (failed()) return failure_;
  // A COMMIT that fails leaves everything uncommitted; the run cannot claim any of it.
  if (!execReport("COMMIT").ok() || !sqlite3_get_autocommit(db_.get())) {
    return stop(failureCode(sqlite3_errcode(db_.get())), explainedFailure(db_.get()));
  }
  inTransaction_ = false;
  return incomplete_;
}

Status OutputDatabase::syncFolder() {
  if (failed()) return failure_;
  return syncFolderOf(sqlite3_db_filename(db_.get(), "main"));
}

Status OutputDatabase::moveLogIntoFile() {
  if (failed()) return failure_;
  int logFrames = 0;
  int movedFrames = 0;
  // PASSIVE: no waiting for readers; one that still reads an older state only keeps
  // its frames in the log.
  const int rc = sqlite3_wal_checkpoint_v2(db_.get(), "main", SQLITE_CHECKPOINT_PASSIVE,
                                           &logFrames, &movedFrames);
  if (rc != SQLITE_OK) return Status::failure(Status::Code::kOutput, explainedFailure(db_.get()));
  if (logFrames != movedFrames) return Status::failure(Status::Code::kOutput, "another connection still reads from it");
  return {};  // both are -1 without a log
}

}  // namespace vorrel
