// Read-only queries over the library being checked.
//
// Any SQLite error while reading means the file cannot be read as a database; it is
// thrown as DatabaseError and ends the check with status 2.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "sqlite/handles.h"

namespace vorrel::check {

class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// DatabaseError for the last failure on `db`, in words that say what to do about it.
DatabaseError lastError(sqlite3* db);

// One stored value with its SQLite type. A text points into the row it was read
// from; of a blob only the size is kept.
struct StoredValue {
  int type = SQLITE_NULL;
  int64_t integer = 0;     // SQLITE_INTEGER
  double real = 0;         // SQLITE_FLOAT
  std::string_view text;   // SQLITE_TEXT
  uint64_t blobBytes = 0;  // SQLITE_BLOB
};

class Query {
 public:
  Query(sqlite3* db, const char* sql);

  // The text must outlive the next step; an empty text stays a text, never NULL.
  void bindText(int index, std::string_view text);
  // Advances to the next row; false at the end.
  bool step();
  // Back to before the first row, keeping the bound values, so that it can be bound
  // and run again.
  void reset() { sqlite3_reset(statement_.get()); }

  int type(int column) const { return sqlite3_column_type(statement_.get(), column); }
  int64_t integer(int column) const { return sqlite3_column_int64(statement_.get(), column); }
  double real(int column) const { return sqlite3_column_double(statement_.get(), column); }
  // The integer in `column`, or none when it holds another type.
  std::optional<int64_t> integerOrNone(int column) const;
  // Valid until the next step.
  std::string_view text(int column) const;
  std::span<const unsigned char> blob(int column) const;
  // The value as stored, without converting it to another type.
  StoredValue value(int column) const;

 private:
  sqlite3* db_;
  Statement statement_;
};

}  // namespace vorrel::check
