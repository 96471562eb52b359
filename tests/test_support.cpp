/*
 * Runs conversions inside the test process, builds input records and bytes, and reads back what
 * was written. readLibrary opens and validates a legacy library, then hands it to HeldLibrary,
 * which decodes its records up front and lends them out in write order. Database turns query
 * results into typed rows, and scalar, count and contents build on that. Most failures to read,
 * write or open throw std::runtime_error, so a broken setup stops a test, while inflateExactly and
 * integrityCheck report bad data in their return values.
 */
#include "test_support.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "contract/entry_order.h"
#include "driver/run.h"

namespace vorrel::testing {

CommandResult runInProcess(const std::vector<std::string>& args) {
  // The pointers borrow from `args`, which outlives the call. The program name comes first, so two
  // arguments give an argc of 3.
  std::vector<const char*> argv{"vorrel"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out, err;
  CommandResult result;
  result.status = runConversion(static_cast<int>(argv.size()), argv.data(), out, err);
  result.out = out.str();
  result.err = err.str();
  return result;
}

fixture::FixtureSpectrum record(int32_t sortKey, std::string sequence, std::string modCodes,
                                std::vector<fixture::FixturePeak> peaks) {
  // Fields not named here keep their default values.
  return {.sortKey = sortKey, .sequence = std::move(sequence), .modCodes = std::move(modCodes),
          .peaks = std::move(peaks)};
}

// A count of 3 gives m/z 100, 110 and 120, each with intensity 1000; zero gives no peaks.
std::vector<fixture::FixturePeak> evenPeaks(int count) {
  std::vector<fixture::FixturePeak> peaks;
  for (int k = 0; k < count; ++k) {
    peaks.push_back({100.0f + 10.0f * static_cast<float>(k), 1000.0f});
  }
  return peaks;
}

// The path is appended exactly as given, so it must be spelled as it was for the conversion. The
// authority macro must be a string literal, since it is joined to its neighbours at compile time.
std::string lsidOf(const std::string& outputPath) {
  return "urn:lsid:" VORREL_LSID_AUTHORITY ":spectral_library:quorvane:redundant:" + outputPath;
}

// Lists names without descending into subfolders. The set sorts them, because directory iteration
// has no defined order.
std::set<std::string> entriesOf(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string zlibCompress(std::string_view raw) {
  // uLong is 32 bits on Windows.
  std::string out(compressBound(static_cast<uLong>(raw.size())), '\0');
  // On entry this is the room in the buffer; compress replaces it with the bytes used, to which
  // the string is then cut.
  uLongf length = static_cast<uLongf>(out.size());
  if (compress(reinterpret_cast<Bytef*>(out.data()), &length,
               reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size())) != Z_OK) {
    throw std::runtime_error("compress failed");
  }
  out.resize(length);
  return out;
}

// Keeps the order of the text and drops the line ends. A last line without an end still counts.
std::vector<std::string> linesStartingWith(const std::string& text, std::string_view prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  // An empty file inserts nothing and sets the fail bit on `bytes`, but str() still returns the
  // empty string.
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing here brings out a failed write while it can still be reported; the destructor would
  // swallow it.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

HeldLibrary::HeldLibrary(std::unique_ptr<LibrarySource> source) : source_(std::move(source)) {
  RecordReader reader(*source_);
  // Entries are stored in record order, so entries_[k] belongs to record k, which ordered() relies
  // on.
  for (size_t k = 0; k < source_->records().size(); ++k) entries_.push_back(reader.read(k));
}

// The pointers lead into entries_, so they are valid only while this object lives.
std::vector<const LibraryEntry*> HeldLibrary::ordered() const {
  std::vector<const LibraryEntry*> ordered;
  for (const uint32_t k : writeOrder(source_->records())) ordered.push_back(&entries_[k]);
  return ordered;
}

std::unique_ptr<HeldLibrary> readLibrary(const std::string& path) {
  Result<std::unique_ptr<SourceFile>> file = openSourceFile(path);
  if (!file.ok()) throw std::runtime_error(file.status().reason());
  Result<std::unique_ptr<LibrarySource>> source =
      LibrarySource::open(path, asStream(std::move(file.value())));
  if (!source.ok()) throw std::runtime_error(source.status().reason());
  // Validation comes before HeldLibrary is built, because its constructor reads every record.
  if (const Status valid = source.value()->validate(); !valid.ok()) {
    throw std::runtime_error(valid.reason());
  }
  return std::make_unique<HeldLibrary>(std::move(source.value()));
}

void runSql(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Wrapped before the result is checked, since SQLite can hand back a handle that needs closing
  // even when opening fails.
  const Connection db(raw);
  char* message = nullptr;
  if (opened != SQLITE_OK ||
      sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // `message` stays null when opening failed, as sqlite3_exec is then skipped, so the text comes
    // from the connection. It is copied before the message is freed.
    const std::string text = message ? message : sqlite3_errmsg(raw);
    sqlite3_free(message);
    throw std::runtime_error(path + ": " + sql + ": " + text);
  }
}

Database::Database(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // The destructor does not run when a constructor throws, so the handle is closed here, after
    // its message has been copied.
    const std::string message = sqlite3_errmsg(db_);
    sqlite3_close(db_);
    throw std::runtime_error("cannot open " + path + ": " + message);
  }
}

Database::~Database() { sqlite3_close(db_); }

std::vector<Row> Database::query(const std::string& sql) const {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
  }
  std::vector<Row> rows;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      // SQLite types each value, not each column, so the type is asked for every cell and kept as
      // the variant's alternative.
      switch (sqlite3_column_type(statement, i)) {
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(statement, i)));
          break;
        case SQLITE_FLOAT:
          row.emplace_back(sqlite3_column_double(statement, i));
          break;
        case SQLITE_TEXT:
          // The explicit length keeps any zero bytes inside the text.
          row.emplace_back(std::string(
              reinterpret_cast<const char*>(sqlite3_column_text(statement, i)),
              static_cast<size_t>(sqlite3_column_bytes(statement, i))));
          break;
        case SQLITE_BLOB: {
          // SQLite returns a null pointer for a blob of length zero, which becomes an empty Blob
          // and stays distinct from NULL.
          const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, i));
          const auto length = static_cast<size_t>(sqlite3_column_bytes(statement, i));
          row.emplace_back(Blob{bytes ? std::string(bytes, length) : std::string()});
          break;
        }
        default:
          row.emplace_back(std::monostate{});
      }
    }
    rows.push_back(std::move(row));
  }
  // Copied before the statement is finalized, and used only if stepping ended in an error; the
  // rows read so far are then discarded.
  const std::string message = sqlite3_errmsg(db_);
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": " + message);
  return rows;
}

// No row, several rows or several columns all throw, so a query that misses its target cannot pass
// for a value.
Value Database::scalar(const std::string& sql) const {
  const std::vector<Row> rows = query(sql);
  if (rows.size() != 1 || rows[0].size() != 1) throw std::runtime_error(sql + ": not one value");
  return rows[0][0];
}

int64_t Database::count(const std::string& table) const {
  return std::get<int64_t>(scalar("SELECT count(*) FROM " + table));
}

std::optional<std::string> inflateExactly(const std::string& stream, size_t rawLength) {
  // The spare byte exposes a stream that is too long: with rawLength 10, one that inflates to 11
  // bytes fits but fails the length test, and a longer one makes uncompress fail.
  std::string raw(rawLength + 1, '\0');
  uLongf length = static_cast<uLongf>(raw.size());
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &length,
                 reinterpret_cast<const Bytef*>(stream.data()),
                 static_cast<uLong>(stream.size())) != Z_OK ||
      length != rawLength) {
    return std::nullopt;
  }
  raw.resize(length);
  return raw;
}

// Returns SQLite's own verdict, "ok" for a sound database, or a text saying why there is none.
std::string integrityCheck(const std::string& path) {
  if (!std::filesystem::exists(path)) return "absent";
  sqlite3* raw = nullptr;
  // Write access lets SQLite roll back a journal left by an interrupted run; without the create
  // flag, no new file appears.
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  const Connection db(raw);
  if (opened != SQLITE_OK) return std::string("cannot open: ") + sqlite3_errmsg(raw);
  std::string result;
  char* message = nullptr;
  // Each problem arrives as a row of its own, and the callback appends them without a separator.
  const int rc = sqlite3_exec(
      raw, "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += values[0] ? values[0] : "NULL";
        return 0;
      },
      &result, &message);
  if (rc != SQLITE_OK) result = std::string("integrity_check failed: ") + (message ? message : "");
  sqlite3_free(message);
  return result;
}

Contents contents(const std::string& path) {
  const Database db(path);
  // Without tables the queries below would fail, so this returns one empty result for each of the
  // five.
  if (db.count("sqlite_master") == 0) return Contents(5);  // nothing was committed
  Contents tables;
  // Only the length of createTime is read, so files written at different times can still compare
  // equal.
  for (const char* sql : {
           "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name",
           "SELECT libLSID, length(createTime), numSpecs, majorVersion, minorVersion FROM LibInfo "
           "ORDER BY rowid",
           "SELECT * FROM RefSpectra ORDER BY id",
           "SELECT * FROM RefSpectraPeaks ORDER BY rowid",
           "SELECT * FROM Modifications ORDER BY id",
       }) {
    tables.push_back(db.query(sql));
  }
  return tables;
}

std::string hexLiteral(const std::string& bytes) {
  std::string out = "X'";
  for (const char c : bytes) {
    char digits[3];
    // The cast stops a negative char from being sign-extended: byte E9 would otherwise print as
    // FFFFFFE9 and be cut to FF.
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned char>(c));
    out += digits;
  }
  return out + "'";
}

std::string littleEndian(uint64_t bits, int bytes) {
  std::string out;
  // The lowest byte goes first, so 0x1234 in two bytes gives 34 12. `bytes` must not exceed 8, as
  // shifting a 64-bit value by 64 is undefined.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(bits >> (8 * i));
  return out;
}

}  // namespace vorrel::testing
