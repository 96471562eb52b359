// compare-databases: tells whether two library databases hold the same, table by
// table and value by value, storage classes included: texts and blobs byte for byte,
// reals bit for bit. Two conversions of one library differ only in LibInfo's
// createTime, left out, and in the output path that ends each libLSID, so each
// database is named as it was given to vorrel and its libLSID is compared without it.
//   compare-databases A.db B.db
// Status 0: the same; 1: they differ (the first difference is printed); 2: unreadable.
#include <sqlite3.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sqlite/database_file.h"
#include "sqlite/handles.h"

namespace {

class Unreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Value {
  int type = SQLITE_NULL;
  std::string bytes;  // text or blob as stored; integer and real as decimal of their bits
  bool operator==(const Value&) const = default;
};

struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

Value columnValue(sqlite3_stmt* statement, int column) {
  Value value{sqlite3_column_type(statement, column), {}};
  if (value.type == SQLITE_INTEGER) {
    value.bytes = std::to_string(sqlite3_column_int64(statement, column));
  } else if (value.type == SQLITE_FLOAT) {
    value.bytes = std::to_string(std::bit_cast<uint64_t>(sqlite3_column_double(statement, column)));
  } else if (value.type != SQLITE_NULL) {
    // A text's bytes come unconverted this way too.
    const void* data = sqlite3_column_blob(statement, column);
    const auto size = static_cast<size_t>(sqlite3_column_bytes(statement, column));
    if (size > 0) value.bytes.assign(static_cast<const char*>(data), size);
  }
  return value;
}

class Database {
 public:
  explicit Database(const std::string& path) : path_(path) {
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(vorrel::databaseFileName(path).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    db_.reset(db);
    if (rc != SQLITE_OK) fail();
  }

  const std::string& path() const { return path_; }

  Table query(const std::string& sql) const {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) fail();
    const vorrel::Statement statement(raw);
    Table table;
    const int columns = sqlite3_column_count(raw);
    for (int c = 0; c < columns; ++c) table.columns.emplace_back(sqlite3_column_name(raw, c));
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      std::vector<Value>& row = table.rows.emplace_back();
      for (int c = 0; c < columns; ++c) row.push_back(columnValue(raw, c));
    }
    if (rc != SQLITE_DONE) fail();
    return table;
  }

 private:
  [[noreturn]] void fail() const {
    throw Unreadable(path_ + ": " + (db_ ? sqlite3_errmsg(db_.get()) : "out of memory"));
  }

  std::string path_;
  vorrel::Connection db_;
};

std::string quoteName(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + '"';
}

// Printable ASCII as it is, every other byte as \xHH; long values cut short.
std::string describe(const Value& value) {
  static constexpr const char* kTypes[] = {"", "integer", "real", "text", "blob", "null"};
  std::string text = std::string(kTypes[value.type]) + ' ';
  for (size_t i = 0; i < value.bytes.size() && i < 64; ++i) {
    const auto byte = static_cast<unsigned char>(value.bytes[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      text += static_cast<char>(byte);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      text += escaped;
    }
  }
  if (value.bytes.size() > 64) text += "... (" + std::to_string(value.bytes.size()) + " bytes)";
  return text;
}

// The libLSID without the output path it ends in.
Value withoutPath(Value lsid, const std::string& path) {
  const std::string& text = lsid.bytes;
  if (lsid.type == SQLITE_TEXT && text.size() >= path.size() &&
      text.compare(text.size() - path.size(), path.size(), path) == 0) {
    lsid.bytes.resize(text.size() - path.size());
  }
  return lsid;
}

// Whether the two tables hold the same rows in rowid order; prints the first difference.
bool sameRows(const std::string& name, const Table& a, const Table& b, const Database& dbA,
              const Database& dbB) {
  if (a.columns != b.columns || a.rows.size() != b.rows.size()) {
    std::cout << name << ": " << a.rows.size() << " rows of " << a.columns.size()
              << " columns against " << b.rows.size() << " rows of " << b.columns.size() << '\n';
    return false;
  }
  for (size_t r = 0; r < a.rows.size(); ++r) {
    for (size_t c = 0; c < a.columns.size(); ++c) {
      const std::string& column = a.columns[c];
      if (name == "LibInfo" && column == "createTime") continue;
      const bool lsid = name == "LibInfo" && column == "libLSID";
      const Value va = lsid ? withoutPath(a.rows[r][c], dbA.path()) : a.rows[r][c];
      const Value vb = lsid ? withoutPath(b.rows[r][c], dbB.path()) : b.rows[r][c];
      if (va == vb) continue;
      std::cout << name << " row " << r + 1 << " column " << column << ":\n  " << dbA.path()
                << ": " << describe(va) << "\n  " << dbB.path() << ": " << describe(vb) << '\n';
      return false;
    }
  }
  return true;
}

bool sameDatabases(const Database& a, const Database& b) {
  // Without rootpage: where a table's pages lie is storage, not content.
  const std::string schema =
      "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name";
  if (!sameRows("sqlite_master", a.query(schema), b.query(schema), a, b)) return false;
  const Table tables = a.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  for (const std::vector<Value>& table : tables.rows) {
    const std::string& name = table[0].bytes;
    const std::string sql = "SELECT * FROM " + quoteName(name) + " ORDER BY rowid";
    const Table rowsA = a.query(sql);
    if (!sameRows(name, rowsA, b.query(sql), a, b)) return false;
    std::cout << name << ": " << rowsA.rows.size() << " rows the same\n";
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: compare-databases A.db B.db\n";
    return 2;
  }
  try {
    const Database a(argv[1]);
    const Database b(argv[2]);
    return sameDatabases(a, b) ? 0 : 1;
  } catch (const Unreadable& error) {
    std::cerr << "compare-databases: " << error.what() << '\n';
    return 2;
  }
}
