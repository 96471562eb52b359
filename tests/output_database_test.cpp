/*
 * Drives an output database in scratch folders and checks the stored content, the text sent to the
 * report stream and the status each call returns. A normal run is open, configure(),
 * createTablesAndLibInfo(), finish(): configure() leaves a transaction open and finish() commits
 * it, so a separate reader on the same path sees the tables only after finish(). Failures come in
 * two kinds: some are reported while writing goes on, and one that ends the transaction is kept
 * and returned by the calls after it. One test runs the whole command twice instead of calling the
 * class directly.
 */
#include "output/output_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <sstream>

#include "output/spectrum_rows.h"
#include "test_support.h"

namespace vorrel::testing {
namespace {

// A local time; by default 2026-03-05 14:07:09, a Thursday, and a day of month
// below ten.
std::time_t fixedLocalTime(int year = 2026, int month = 3, int day = 5, int hour = 14,
                           int minute = 7, int second = 9) {
  std::tm when{};
  // std::tm counts years from 1900 and months from zero, so 2026 and 3 become 126 and 2.
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  // A negative value makes mktime work out whether daylight saving applies on that date. A fixed 0
  // or 1 could shift the hour in some time zones, and the expected texts would then fail there.
  when.tm_isdst = -1;
  return std::mktime(&when);
}

// Gives null when the open fails, after recording the reason. An ASSERT cannot be used in a
// function that returns a value, so callers must check the pointer before using it.
std::unique_ptr<OutputDatabase> openOrFail(const std::string& path, std::ostream& report) {
  Result<std::unique_ptr<OutputDatabase>> db = OutputDatabase::open(path, report);
  EXPECT_TRUE(db.ok()) << path << ": " << db.status().reason();
  return db.ok() ? std::move(db.value()) : nullptr;
}

// Reads the setting through the database's own handle, because SQLite keeps these settings per
// connection: a second connection to the same file would show its own values.
int64_t pragma(const OutputDatabase& db, const std::string& name) {
  sqlite3_stmt* raw = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.handle(), ("PRAGMA " + name).c_str(), -1, &raw, nullptr),
            SQLITE_OK);
  const Statement statement(raw);
  EXPECT_EQ(sqlite3_step(raw), SQLITE_ROW);
  return sqlite3_column_int64(raw, 0);
}

// SQLite keeps the text of each CREATE statement in sqlite_master, so spacing counts too:
// "LibInfo(" has no blank before the parenthesis and "RefSpectra (" has one. Sorting by rowid also
// fixes the order in which the objects are created.
TEST(OutputDatabase, SchemaTextsAreStoredExactly) {
  ScratchDir dir;
  std::ostringstream report;
  {
    auto db = openOrFail(dir.file("new.db"), report);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->configure().ok());
    ASSERT_TRUE(
        db->createTablesAndLibInfo(LibraryHeader{}, creationTime(fixedLocalTime()), "lsid").ok());
    const Status finished = db->finish();
    EXPECT_TRUE(finished.ok()) << finished.reason();
  }
  EXPECT_EQ(report.str(), "");
  const std::vector<Row> want = {
      {"table", "LibInfo",
       "CREATE TABLE LibInfo(libLSID TEXT, createTime TEXT, numSpecs INTEGER, majorVersion "
       "INTEGER, minorVersion INTEGER)"},
      {"table", "RefSpectra",
       "CREATE TABLE RefSpectra (id INTEGER primary key autoincrement not null, peptideSeq "
       "VARCHAR(150),precursorMZ REAL,precursorCharge INTEGER,peptideModSeq VARCHAR(200), "
       "prevAA CHAR(1), nextAA CHAR(1), copies INTEGER, numPeaks INTEGER)"},
      {"table", "RefSpectraPeaks",
       "CREATE TABLE RefSpectraPeaks(RefSpectraID INTEGER, peakMZ BLOB, peakIntensity BLOB)"},
      {"table", "Modifications",
       "CREATE TABLE Modifications (id INTEGER primary key autoincrement not "
       "null,RefSpectraID INTEGER, position INTEGER, mass REAL)"},
      {"index", "idxPeptide",
       "CREATE INDEX idxPeptide ON RefSpectra (peptideSeq, precursorCharge)"},
      {"index", "idxPeptideMod",
       "CREATE INDEX idxPeptideMod ON RefSpectra (peptideModSeq, precursorCharge)"},
      {"index", "idxRefIdPeaks", "CREATE INDEX idxRefIdPeaks ON RefSpectraPeaks (RefSpectraID)"},
  };
  // The name filter leaves out sqlite_sequence, the table SQLite adds by itself for the
  // autoincrement columns.
  EXPECT_EQ(Database(dir.file("new.db"))
                .query("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite%' "
                       "ORDER BY rowid"),
            want);
}

TEST(OutputDatabase, ConfigureAppliesTheThreeSettings) {
  ScratchDir dir;
  std::ostringstream report;
  auto db = openOrFail(dir.file("new.db"), report);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->configure().ok());
  // A positive cache size counts pages; a negative one would count KiB.
  EXPECT_EQ(pragma(*db, "cache_size"), 2000);
  EXPECT_EQ(pragma(*db, "synchronous"), 3);  // EXTRA
  EXPECT_EQ(pragma(*db, "temp_store"), 2);   // MEMORY
  EXPECT_EQ(report.str(), "");
}

// A new database whose path holds a quote, which must reach the database as one
// quote: doubled in the statement only.
class OutputDatabaseAtQuotedPath : public ::testing::Test {
 protected:
  // The order of these members matters. Each initializer uses the members above it, and
  // destruction runs in reverse, so the database closes before the report stream and the folder go
  // away.
  ScratchDir dir;
  const std::string path = dir.file("it's.db");
  std::ostringstream report;
  std::unique_ptr<OutputDatabase> db = openOrFail(path, report);
};

TEST_F(OutputDatabaseAtQuotedPath, NothingIsCommittedBeforeTheCommit) {
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->configure().ok());
  EXPECT_EQ(sqlite3_get_autocommit(db->handle()), 0) << "BEGIN follows the settings";
  LibraryHeader header;
  // A negative count must be stored as given, and the three numbers differ so that two swapped
  // columns would show.
  header.numSpecs = -5;
  header.majorVersion = 3;
  header.minorVersion = 9;
  ASSERT_TRUE(
      db->createTablesAndLibInfo(header, creationTime(fixedLocalTime()), libraryLsid(path)).ok());
  // This opens a second connection, which can see only committed content, while the writing
  // connection still holds its transaction open.
  EXPECT_EQ(Database(path).count("sqlite_master"), 0) << "a reader sees no table yet";

  const Status finished = db->finish();
  EXPECT_TRUE(finished.ok()) << finished.reason();
  EXPECT_EQ(sqlite3_get_autocommit(db->handle()), 1) << "COMMIT has run";
  const Database reader(path);
  // SELECT * checks the column order along with the values. The identifier is expected with the
  // path's single quote, although the INSERT statement carried it doubled.
  EXPECT_EQ(reader.query("SELECT * FROM LibInfo"),
            (std::vector<Row>{{lsidOf(path), "Thu Mar  5 14:07:09 2026\n", int64_t{-5},
                               int64_t{3}, int64_t{9}}}));
  EXPECT_EQ(reader.count("sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%'"), 4);
  EXPECT_EQ(report.str(), "");
}

// The day of month is padded with a blank, the hour, minute and second with zeros.
TEST(OutputDatabase, CreationTimeHasTheCtimeLayout) {
  const struct {
    std::time_t when;
    const char* text;
  } cases[] = {
      {fixedLocalTime(2000, 2, 29, 9, 5, 3), "Tue Feb 29 09:05:03 2000\n"},
      {fixedLocalTime(2026, 12, 31, 23, 59, 59), "Thu Dec 31 23:59:59 2026\n"},
      {fixedLocalTime(2031, 7, 1, 12, 0, 0), "Tue Jul  1 12:00:00 2031\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(creationTime(c.when), c.text);
}

// A failed statement is reported and lets the run go on; a lost write that the
// library needs lets it commit the rest, and then fails the run.
TEST_F(OutputDatabaseAtQuotedPath, FailedStatementsAreReportedAndLibInfoLossIsKept) {
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->configure().ok());
  // The misspelled keyword fails to parse, so nothing runs. The call itself returns the error,
  // while failure() stays ok and the open transaction can still be used.
  EXPECT_FALSE(db->execReport("SELEC 1").ok());
  EXPECT_EQ(report.str(), "Error in statement: SELEC 1 [near \"SELEC\": syntax error].\n");
  EXPECT_TRUE(db->failure().ok()) << "a failed statement does not stop the writing";

  // A LibInfo of another shape: its CREATE fails harmlessly, the row cannot go in.
  ASSERT_TRUE(db->execReport("CREATE TABLE LibInfo(x)").ok());
  // Clears the earlier syntax error so that the next comparison holds only the two messages from
  // createTablesAndLibInfo().
  report.str("");
  LibraryHeader header;
  header.majorVersion = 1;
  EXPECT_TRUE(
      db->createTablesAndLibInfo(header, creationTime(fixedLocalTime()), libraryLsid(path)).ok());
  // The report quotes the statement as it was sent, hence the doubled quote in the path and the
  // real line break after the year. The final 0, 1, 0 are the header's count, major version and
  // minor version.
  EXPECT_EQ(report.str(),
            "Error in statement: CREATE TABLE LibInfo(libLSID TEXT, createTime TEXT, numSpecs "
            "INTEGER, majorVersion INTEGER, minorVersion INTEGER) [table LibInfo already "
            "exists].\n"
            "Error in statement: INSERT INTO LibInfo VALUES('" +
                lsidOf(dir.file("it''s.db")) +
                "', 'Thu Mar  5 14:07:09 2026\n', 0, 1, 0) [table LibInfo has 1 columns but 5 "
                "values were supplied].\n");
  // createTablesAndLibInfo() returned ok although its row was lost; the loss shows up only here,
  // after the commit.
  const Status finished = db->finish();
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.reason(), "some statements failed; the library is incomplete");
  EXPECT_EQ(Database(path).count("sqlite_master WHERE type = 'index'"), 3)
      << "the rest is committed";

  // Only writes that the library needs count.
  std::ostringstream otherReport;
  // The counterpart: the same syntax error on a database whose own writes all succeed must leave
  // finish() ok.
  const auto other = openOrFail(dir.file("other.db"), otherReport);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->configure().ok());
  EXPECT_FALSE(other->execReport("SELEC 1").ok());
  ASSERT_TRUE(other->createTablesAndLibInfo(header, "time\n", "lsid").ok());
  EXPECT_TRUE(other->finish().ok());
}

int countStatement(unsigned, void* count, void*, void*) {
  ++*static_cast<int*>(count);
  return 0;
}

// A failure that ends the transaction (here a trigger of an existing database that
// rolls it back) is kept: every later call returns it and runs nothing, the spectrum
// writer's included, and nothing is committed.
TEST(OutputDatabase, TheFirstFailureThatEndsTheWritingIsKept) {
  ScratchDir dir;
  const std::string path = dir.file("out.db");
  // The existing LibInfo has the expected five columns, so the INSERT gets as far as the trigger,
  // and RAISE(ROLLBACK) then ends the whole transaction rather than just that statement.
  runSql(path,
         "CREATE TABLE LibInfo(libLSID TEXT, createTime TEXT, numSpecs INTEGER, majorVersion "
         "INTEGER, minorVersion INTEGER);"
         "CREATE TRIGGER refuse BEFORE INSERT ON LibInfo BEGIN "
         "SELECT RAISE(ROLLBACK, 'no more rows'); END");
  std::ostringstream report;
  const auto db = openOrFail(path, report);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->configure().ok());
  const Status created = db->createTablesAndLibInfo(LibraryHeader{}, "time\n", "lsid");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.code(), Status::Code::kOutput);
  EXPECT_EQ(created.reason(), "no more rows; nothing of this conversion was committed");
  // Two reports are expected: LibInfo already exists, and the INSERT was refused.
  EXPECT_EQ(linesStartingWith(report.str(), "Error in statement: ").size(), 2u) << report.str();

  int statements = 0;
  // Tracing starts after the failure, so the counter covers only the calls below. SQLite invokes
  // the callback when a statement starts running.
  sqlite3_trace_v2(db->handle(), SQLITE_TRACE_STMT, countStatement, &statements);
  report.str("");
  // The braced list runs the calls in the order written. stop() is among them with a different
  // code and reason, to show that a later failure does not replace the first.
  const Status later[] = {
      db->execReport("SELECT 1"),
      db->execRequired("SELECT 1"),
      db->configure(),
      db->createTablesAndLibInfo(LibraryHeader{}, "time\n", "lsid"),
      SpectrumWriter(*db).writeSpectrum(LibraryEntry{}),
      db->stop(Status::Code::kMemory, "out of memory"),
      db->finish(),
      db->moveLogIntoFile(),
      db->syncFolder(),
  };
  for (const Status& status : later) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.code(), Status::Code::kOutput);
    EXPECT_EQ(status.reason(), created.reason());
  }
  EXPECT_EQ(statements, 0) << "a statement ran after the failure";
  EXPECT_EQ(report.str(), "") << "a later call reported something";
  // The counter is declared after the database and so is destroyed before it. Removing the
  // callback here keeps a statement run while closing from writing to a dead variable.
  sqlite3_trace_v2(db->handle(), 0, nullptr, nullptr);
  EXPECT_EQ(Database(path).count("sqlite_master WHERE type = 'table'"), 1) << "only the old table";
}

// Objects that already exist are reported on standard output, yet the command still exits with 0
// and adds its rows to the old ones.
TEST(OutputDatabase, SecondRunOntoOneLibraryReportsEveryCreateAndAddsRows) {
  ScratchDir dir;
  fixture::writeLibrary(dir.file("in.old"), fixture::randomLibrary(3, {}));
  const CommandResult first = runVorrel({dir.file("in.old"), dir.file("out.db")});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, kReading);

  const CommandResult second = runVorrel({dir.file("in.old"), dir.file("out.db")});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");
  std::string want = kReading;
  // The expected messages are built from the SQL stored by the first run. Descending type puts
  // "table" before "index", and rowid keeps creation order within each, which is the order the
  // second run must report.
  for (const Row& object : Database(dir.file("out.db"))
                               .query("SELECT type, name, sql FROM sqlite_master WHERE name "
                                      "NOT LIKE 'sqlite%' ORDER BY type DESC, rowid")) {
    want += "Error in statement: " + std::get<std::string>(object[2]) + " [" +
            std::get<std::string>(object[0]) + " " + std::get<std::string>(object[1]) +
            " already exists].\n";
  }
  EXPECT_EQ(second.out, want);

  const Database db(dir.file("out.db"));
  EXPECT_EQ(db.count("LibInfo"), 2);
  EXPECT_EQ(db.count("RefSpectra"), 6);
  EXPECT_EQ(db.count("RefSpectraPeaks"), 6);
  // Three spectra per run give six rows, and the second run continues the ids at 4 instead of
  // starting again at 1.
  EXPECT_EQ(db.scalar("SELECT min(id) || '-' || max(id) FROM RefSpectra"), Value{"1-6"});
}

// In the fifth row the three quotes become six, and the enclosing pair makes eight: five before
// the x and three after it. Double quotes, backslashes and line breaks pass unchanged. The last
// row gives explicit lengths, since a string built from the bare literal would end at the zero
// byte.
TEST(OutputDatabase, SqlQuoteDoublesSingleQuotesOnly) {
  const struct {
    std::string text, quoted;
  } cases[] = {
      {"", "''"},
      {"PEPTIDEK", "'PEPTIDEK'"},
      {"'", "''''"},
      {"it's", "'it''s'"},
      {"''x'", "'''''x'''"},
      {"a\"b\\c\n\r", "'a\"b\\c\n\r'"},
      {std::string("a\0b", 3), std::string("'a\0b'", 5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sqlQuote(c.text), c.quoted) << c.text;
  }
}

}  // namespace
}  // namespace vorrel::testing
