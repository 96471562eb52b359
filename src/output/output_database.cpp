#include "output/output_database.h"

#include <cstring>
#include <ostream>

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

bool schemaHas(sqlite3* db, const char* type, const char* name) {
  const Statement statement =
      prepareStatement(db, "SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2");
  if (!statement) return false;
  sqlite3_bind_text(statement.get(), 1, type, -1, SQLITE_STATIC);
  sqlite3_bind_text(statement.get(), 2, name, -1, SQLITE_STATIC);
  return sqlite3_step(statement.get()) == SQLITE_ROW;
}

}  // namespace

Statement prepareStatement(sqlite3* db, const char* sql, int* rc) {
  sqlite3_stmt* raw = nullptr;
  const int result = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  Statement statement(raw);
  if (rc) *rc = result;
  if (result != SQLITE_OK) statement.reset();
  return statement;
}

void appendSqlQuoted(std::string& out, std::string_view text) {
  out += '\'';
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

std::string sqlQuote(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  appendSqlQuoted(quoted, text);
  return quoted;
}

std::string libraryLsid(std::string_view outputPath) {
  std::string lsid = "urn:lsid:" VORREL_LSID_AUTHORITY ":spectral_library:quorvane:redundant:";
  lsid += outputPath;
  return lsid;
}

std::string creationTime(std::time_t when) {
  char text[64];
  return ctime_r(&when, text) ? std::string(text) : std::string();
}

std::unique_ptr<OutputDatabase> OutputDatabase::open(const std::string& path,
                                                     std::ostream& report,
                                                     std::string& reason) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr);
  std::unique_ptr<OutputDatabase> db(raw ? new OutputDatabase(raw, report) : nullptr);
  if (!db) {
    reason = "out of memory";
    return nullptr;
  }
  if (rc != SQLITE_OK) {
    reason = sqlite3_errmsg(raw);
    return nullptr;
  }
  if (sqlite3_db_readonly(raw, "main") == 1) {
    reason = "the file cannot be written";
    return nullptr;
  }
  // SQLite reads the file lazily: look at the schema now, so that a file that is not
  // a database is refused here instead of failing every statement of the run.
  if (sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    reason = sqlite3_errmsg(raw);
    return nullptr;
  }
  return db;
}

void OutputDatabase::printFailure(const std::string& sql, const char* message) {
  // The statement is shown as SQLite saw it: up to its first NUL byte.
  report_ << "Error in statement: " << sql.c_str() << " [" << message << "].\n";
}

bool OutputDatabase::execReport(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return true;
  printFailure(sql, message ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return false;
}

bool OutputDatabase::execRequired(const std::string& sql) {
  if (execReport(sql)) return true;
  lostWrites_ = true;
  return false;
}

void OutputDatabase::reportFailure(const std::string& sql) {
  reportFailure(sql, sqlite3_errmsg(db_.get()));
}

void OutputDatabase::reportFailure(const std::string& sql, const char* message) {
  printFailure(sql, message);
  lostWrites_ = true;
}

void OutputDatabase::configure() {
  execReport("PRAGMA cache_size=750000");
  execReport("PRAGMA synchronous=OFF");
  execReport("PRAGMA temp_store=MEMORY");
}

// A CREATE that fails because the object is already there (a second run onto the
// same library) loses nothing; any other failure, a table squatting on an index's
// name included, leaves the library incomplete.
void OutputDatabase::createSchemaObject(const std::string& sql, const char* type,
                                        const char* name) {
  if (!execReport(sql) && !schemaHas(db_.get(), type, name)) lostWrites_ = true;
}

void OutputDatabase::createTablesAndLibInfo(const LibraryHeader& header,
                                            std::string_view createTime,
                                            std::string_view lsid) {
  createSchemaObject(kCreateLibInfo, "table", "LibInfo");
  std::string row = "INSERT INTO LibInfo VALUES(";
  appendSqlQuoted(row, lsid);
  row += ", ";
  appendSqlQuoted(row, createTime);
  row += ", " + std::to_string(header.numSpecs) + ", " + std::to_string(header.majorVersion) +
         ", " + std::to_string(header.minorVersion) + ")";
  execRequired(row);
  createSchemaObject(kCreateRefSpectra, "table", "RefSpectra");
  createSchemaObject(kCreateRefSpectraPeaks, "table", "RefSpectraPeaks");
  createSchemaObject(kCreateModifications, "table", "Modifications");
  execReport("BEGIN");
}

void OutputDatabase::finish() {
  createSchemaObject(kIndexPeptide, "index", "idxPeptide");
  createSchemaObject(kIndexPeptideMod, "index", "idxPeptideMod");
  createSchemaObject(kIndexRefIdPeaks, "index", "idxRefIdPeaks");
  execRequired("COMMIT");
}

}  // namespace vorrel
