// Owning handles for SQLite's connection and compiled statement, so that every
// program here closes and finalizes them one way.
#pragma once

#include <sqlite3.h>

#include <memory>

namespace vorrel {

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

}  // namespace vorrel
