/*
 * Runs the checker's SQL statements and turns SQLite failures into exceptions. A query is prepared
 * on construction, bound if it has parameters, then stepped; the column readers work on the row
 * last reached. Failed prepares, binds and steps throw what lastError reads from the connection.
 */
#include "check/query.h"

#include "sqlite/system_reason.h"

namespace vorrel::check {

// Call this right after the failure: a later SQLite call on `db` can replace the error it reads.
DatabaseError lastError(sqlite3* db) {
  // A writer that died before its commit (an interrupted conversion) leaves a hot
  // journal; only a writable connection may roll it back.
  if (sqlite3_extended_errcode(db) == SQLITE_READONLY_ROLLBACK) {
    return DatabaseError(
        "its journal holds a write that was never finished; vorrel-check does not roll it "
        "back: opening the file for writing (vorrel again, or sqlite3) does, and deleting the "
        "journal can corrupt the database");
  }
  return DatabaseError(withSystemReason(db, sqlite3_errmsg(db)));
}

Query::Query(sqlite3* db, const char* sql) : db_(db) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  statement_.reset(raw);
  if (rc != SQLITE_OK) throw lastError(db);
}

void Query::bindText(int index, std::string_view text) {
  // An empty view may hold a null pointer, which SQLite would bind as NULL.
  if (sqlite3_bind_text(statement_.get(), index, text.empty() ? "" : text.data(),
                        static_cast<int>(text.size()), SQLITE_STATIC) != SQLITE_OK) {
    throw lastError(db_);
  }
}

bool Query::step() {
  const int rc = sqlite3_step(statement_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw lastError(db_);
}

std::optional<int64_t> Query::integerOrNone(int column) const {
  // Without this test SQLite would convert: a text '12' would come back as 12.
  if (type(column) != SQLITE_INTEGER) return std::nullopt;
  return integer(column);
}

std::string_view Query::text(int column) const {
  // Fetched before its size, since the fetch may convert the value and change its byte count.
  const unsigned char* text = sqlite3_column_text(statement_.get(), column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text),
          static_cast<size_t>(sqlite3_column_bytes(statement_.get(), column))};
}

std::span<const unsigned char> Query::blob(int column) const {
  const auto* bytes =
      static_cast<const unsigned char*>(sqlite3_column_blob(statement_.get(), column));
  // A zero-length blob gives a null pointer too, so only type() tells it from NULL.
  if (bytes == nullptr) return {};
  return {bytes, static_cast<size_t>(sqlite3_column_bytes(statement_.get(), column))};
}

StoredValue Query::value(int column) const {
  StoredValue value;
  value.type = type(column);
  if (value.type == SQLITE_INTEGER) value.integer = integer(column);
  if (value.type == SQLITE_FLOAT) value.real = real(column);
  if (value.type == SQLITE_TEXT) value.text = text(column);
  if (value.type == SQLITE_BLOB) value.blobBytes = blob(column).size();
  return value;
}

}  // namespace vorrel::check
