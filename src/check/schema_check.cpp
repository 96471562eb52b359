#include "check/schema_check.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "check/query.h"

namespace vorrel::check {
namespace {

using Names = std::span<const char* const>;

constexpr const char* kLibInfoColumns[] = {"libLSID", "createTime", "numSpecs", "majorVersion",
                                           "minorVersion"};
constexpr const char* kRefSpectraColumns[] = {
    "id",     "peptideSeq", "precursorMZ", "precursorCharge", "peptideModSeq",
    "prevAA", "nextAA",     "copies",      "numPeaks"};
constexpr const char* kPeaksColumns[] = {"RefSpectraID", "peakMZ", "peakIntensity"};
constexpr const char* kModificationsColumns[] = {"id", "RefSpectraID", "position", "mass"};

struct TableLayout {
  const char* name;
  Names columns;
};
constexpr TableLayout kLibInfo = {"LibInfo", kLibInfoColumns};
constexpr TableLayout kSpectrumTables[] = {{"RefSpectra", kRefSpectraColumns},
                                           {"RefSpectraPeaks", kPeaksColumns},
                                           {"Modifications", kModificationsColumns}};

constexpr const char* kPeptideColumns[] = {"peptideSeq", "precursorCharge"};
constexpr const char* kPeptideModColumns[] = {"peptideModSeq", "precursorCharge"};
constexpr const char* kRefIdColumns[] = {"RefSpectraID"};

struct IndexLayout {
  const char* name;
  const char* table;
  Names columns;
};
constexpr IndexLayout kIndices[] = {{"idxPeptide", "RefSpectra", kPeptideColumns},
                                    {"idxPeptideMod", "RefSpectra", kPeptideModColumns},
                                    {"idxRefIdPeaks", "RefSpectraPeaks", kRefIdColumns}};

// SQLite names match without regard to case.
bool sameName(std::string_view a, const char* b) {
  return sqlite3_strnicmp(a.data(), b, static_cast<int>(a.size())) == 0 && b[a.size()] == '\0';
}

bool tableExists(sqlite3* db, const char* name) {
  Query query(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE");
  query.bindText(1, name);
  return query.step();
}

struct Column {
  std::string name;
  bool integerKey;  // the table's only primary key column, declared INTEGER
};

// The table names are the layout's own, so they can go into the statement text.
std::vector<Column> columnsOf(sqlite3* db, const char* table) {
  Query query(db, (std::string("PRAGMA table_info(") + table + ")").c_str());
  std::vector<Column> columns;
  size_t keys = 0;
  while (query.step()) {  // cid, name, type, notnull, dflt_value, pk
    const bool key = query.integer(5) > 0;
    keys += key ? 1 : 0;
    columns.push_back({std::string(query.text(1)), key && sameName(query.text(2), "INTEGER")});
  }
  if (keys != 1) {
    for (Column& column : columns) column.integerKey = false;
  }
  return columns;
}

// Whether the table exists with every column of its layout; records what is missing.
bool checkTable(sqlite3* db, const TableLayout& layout, Findings& findings) {
  if (!tableExists(db, layout.name)) {
    findings.add(Kind::MissingTable, layout.name);
    return false;
  }
  const std::vector<Column> present = columnsOf(db, layout.name);
  bool complete = true;
  for (const char* wanted : layout.columns) {
    const Column* found = nullptr;
    for (const Column& column : present) {
      if (sameName(column.name, wanted)) found = &column;
    }
    const std::string where = std::string(layout.name) + '.' + wanted;
    if (found == nullptr) {
      findings.add(Kind::MissingColumn, where);
      complete = false;
    } else if (sameName(where, "RefSpectra.id") && !found->integerKey) {
      // The walk merges the tables by spectrum id; it must be unique and an integer.
      findings.add(Kind::MissingColumn, where + " (as INTEGER PRIMARY KEY)");
      complete = false;
    }
  }
  return complete;
}

bool indexMatches(sqlite3* db, const IndexLayout& layout) {
  Query owner(
      db, "SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = ?1 COLLATE NOCASE");
  owner.bindText(1, layout.name);
  if (!owner.step() || !sameName(owner.text(0), layout.table)) return false;
  Query columns(db, (std::string("PRAGMA index_info(") + layout.name + ")").c_str());
  for (const char* wanted : layout.columns) {  // seqno, cid, name in index order
    if (!columns.step() || !sameName(columns.text(2), wanted)) return false;
  }
  return !columns.step();
}

// Whether LibInfo holds the one row of one conversion.
bool checkLibInfoRows(sqlite3* db, Findings& findings) {
  Query count(db, "SELECT count(*) FROM LibInfo");
  count.step();
  const int64_t rows = count.integer(0);
  if (rows != 1) findings.add(Kind::LibInfoRows, std::to_string(rows) + " rows");
  return rows == 1;
}

// A conversion writes every record its header announces (none for a count below
// one); fewer rows mean spectra were lost, or written outside the conversion's
// transaction.
void checkSpectraCount(sqlite3* db, Findings& findings) {
  Query counts(db, "SELECT numSpecs, (SELECT count(*) FROM RefSpectra) FROM LibInfo");
  counts.step();
  const std::optional<int64_t> announced = counts.integerOrNone(0);
  const int64_t rows = counts.integer(1);
  if (announced && std::max<int64_t>(*announced, 0) == rows) return;
  const std::string said = announced ? std::to_string(*announced) : std::string(counts.text(0));
  findings.add(Kind::SpectraCount, said + ", RefSpectra holds " + std::to_string(rows));
}

}  // namespace

SchemaCheck checkSchema(sqlite3* db, Findings& findings) {
  SchemaCheck readable;
  // What a conversion that failed or was stopped leaves: one finding, not one for
  // every table and index that is not there.
  if (!Query(db, "SELECT 1 FROM sqlite_master WHERE type = 'table'").step()) {
    findings.add(Kind::NoLibrary);
    return readable;
  }
  readable.libInfo = checkTable(db, kLibInfo, findings);
  if (tableExists(db, kLibInfo.name) && checkLibInfoRows(db, findings) &&
      tableExists(db, "RefSpectra")) {
    checkSpectraCount(db, findings);
  }
  readable.rows = true;
  for (const TableLayout& table : kSpectrumTables) {
    readable.rows = checkTable(db, table, findings) && readable.rows;
  }
  for (const IndexLayout& index : kIndices) {
    if (!indexMatches(db, index)) findings.add(Kind::MissingIndex, index.name);
  }
  return readable;
}

}  // namespace vorrel::check
