// The new library database: its connection, schema, LibInfo row and transaction.
//
// Statements are run as text through execReport, which prints a failing statement
// and SQLite's message on the report stream and lets the run go on. The database
// remembers whether any write that the library needs was lost (the LibInfo row, a
// spectrum row, a schema object that is missing, the final COMMIT), so that the run
// can end with a status that tells the truth.
#pragma once

#include <sqlite3.h>

#include <ctime>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "legacy/legacy_library.h"

namespace vorrel {

// The SQL string literal of `text`: quoted, with every single quote doubled.
std::string sqlQuote(std::string_view text);
void appendSqlQuoted(std::string& out, std::string_view text);

// "urn:lsid:<authority>:spectral_library:quorvane:redundant:<outputPath>".
std::string libraryLsid(std::string_view outputPath);

// The local time `when` in the 25-character ctime layout, line feed included.
std::string creationTime(std::time_t when);

// A compiled statement, finalized when it goes.
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Compiles `sql`: null when it does not compile, SQLite's result code in `rc`.
Statement prepareStatement(sqlite3* db, const char* sql, int* rc = nullptr);

class OutputDatabase {
 public:
  // Opens, or creates, the database at `path` for reading and writing. Returns null
  // when SQLite cannot open it, when it opens read-only, or when the file is not a
  // database; `reason` then says why.
  static std::unique_ptr<OutputDatabase> open(const std::string& path, std::ostream& report,
                                              std::string& reason);

  // Runs one statement; on failure writes "Error in statement: <sql> [<message>]."
  // to the report stream. Returns whether it succeeded.
  bool execReport(const std::string& sql);
  // As execReport, and a failure counts as a lost write.
  bool execRequired(const std::string& sql);

  void configure();
  void createTablesAndLibInfo(const LibraryHeader& header, std::string_view createTime,
                              std::string_view lsid);
  void finish();

  // Prints a failure of a statement that is not run through execReport, in the same
  // form, and counts it as a lost write.
  void reportFailure(const std::string& sql);
  // As above, with a message of the converter's own where SQLite has none.
  void reportFailure(const std::string& sql, const char* message);
  void noteLostWrite() { lostWrites_ = true; }
  bool lostWrites() const { return lostWrites_; }

  sqlite3* handle() const { return db_.get(); }
  std::ostream& report() const { return report_; }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  OutputDatabase(sqlite3* db, std::ostream& report) : db_(db), report_(report) {}
  void createSchemaObject(const std::string& sql, const char* type, const char* name);
  void printFailure(const std::string& sql, const char* message);

  std::unique_ptr<sqlite3, Closer> db_;
  std::ostream& report_;
  bool lostWrites_ = false;
};

}  // namespace vorrel
