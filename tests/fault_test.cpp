// Real faults around a conversion, through the executable: too little memory, other
// connections on the output, a signal, a slow or endless pipe as input, a progress
// reader that goes away, and names that are no file. Every run must end either with
// status 0 and the whole library on disk, or with status 1 (or the signal) and
// nothing of the run committed.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "test_support.h"

namespace vorrel::testing {
namespace {

constexpr const char kNothingCommitted[] = "; nothing of this conversion was committed\n";

// Opens `path` for writing, which rolls back what an interrupted run left in its
// journal, and counts the schema objects that are then committed.
int64_t committedObjects(const std::string& path) {
  runSql(path, "SELECT 1");  // rolls back a hot journal
  return Database(path).count("sqlite_master");
}

// Whether the database holds exactly `spectra` spectra with their peaks, and one
// LibInfo row per run in `runs`.
void expectWholeLibrary(const std::string& path, int64_t spectra, int64_t runs = 1) {
  const Database db(path);
  EXPECT_EQ(db.count("LibInfo"), runs);
  EXPECT_EQ(db.count("RefSpectra"), spectra);
  EXPECT_EQ(db.count("RefSpectraPeaks"), spectra);
  EXPECT_EQ(db.count("sqlite_master WHERE type = 'index'"), 3);
}

fixture::FixtureLibrary libraryOf(size_t count, uint64_t seed, const std::string& prefix = "") {
  fixture::FixtureLibrary library = fixture::randomLibrary(count, {.seed = seed, .meanPeaks = 10});
  for (fixture::FixtureSpectrum& spectrum : library.spectra) {
    spectrum.sequence = prefix + spectrum.sequence;
    spectrum.modCodes = std::string(prefix.size(), '0') + spectrum.modCodes;
  }
  return library;
}

// The run under a limit on its address space, on eight threads: status 127 when the
// loader cannot even start it.
CommandResult runUnderMemoryLimit(const std::vector<std::string>& argv, uint64_t bytes) {
  return runCommand(argv, {.addressSpaceLimit = bytes, .environment = {"VORREL_THREADS=8"}});
}

// The least limit, to `kStep`, at which the loader starts the program.
uint64_t leastLoadingLimit(const std::vector<std::string>& argv, uint64_t step) {
  uint64_t low = 0;          // known not to load
  uint64_t high = 1u << 30;  // known to load
  while (high - low > step) {
    const uint64_t middle = low + (high - low) / 2;
    (runUnderMemoryLimit(argv, middle).status == 127 ? low : high) = middle;
  }
  return high;
}

// Too little memory, in fine steps from the least limit at which the program loads up
// to enough: wherever the allocations fail (the runtime's own, the reader's, SQLite's,
// the exception that reports it), the run ends with status 1 and one line, never with
// a signal; SQLite ends the transaction by itself when an allocation fails, and a run
// that wrote on would commit the rest of the library on its own, renumbered. Past the
// first limit that is enough, every limit is: more room lets more threads start, and
// each takes address space of its own (a stack, with glibc a malloc arena of 64 MB),
// which must not leave the run too little.
TEST(Fault, EveryMemoryLimitGivesTheWholeLibraryOrNothing) {
  if (kAddressSanitizer) GTEST_SKIP() << "a limit on the address space means nothing here";
  ScratchDir dir;
  const std::string input = dir.file("in.old");
  const std::string output = dir.file("out.db");
  constexpr size_t kSpectra = 1500;  // enough for a progress line
  fixture::writeLibrary(input, libraryOf(kSpectra, 3));
  const std::vector<std::string> argv = vorrelCommand({input, output});
  constexpr uint64_t kStep = 8 << 10;
  const uint64_t loads = leastLoadingLimit(argv, kStep);
  const auto run = [&](uint64_t limit) {
    std::filesystem::remove(output);
    std::filesystem::remove(output + "-journal");
    return runUnderMemoryLimit(argv, limit);
  };

  int failedWhileWriting = 0;
  uint64_t enough = 0;
  for (uint64_t limit = loads;; limit += kStep) {
    SCOPED_TRACE(std::to_string(limit >> 10) + " KB");
    const CommandResult result = run(limit);
    if (result.status == 0) {
      expectWholeLibrary(output, kSpectra);
      enough = limit;
      break;
    }
    ASSERT_LT(limit - loads, uint64_t{256} << 20) << "the conversion never fits";
    if (result.status == 127) continue;  // the loader's own margin varies from run to run

    ASSERT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(linesStartingWith(result.err, "vorrel: ").size(), 1u) << result.err;
    EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
    EXPECT_LE(linesStartingWith(result.out, "Error in statement: ").size(), 1u) << result.out;
    // The database is made only once the input has been read: a run that leaves one
    // failed while writing, whether the allocation that failed was SQLite's (which
    // tests/io_fault_test.cpp also fails one by one) or the packer's. Its line names
    // the output and says that nothing of it was committed.
    if (std::filesystem::exists(output)) {
      ++failedWhileWriting;
      EXPECT_EQ(committedObjects(output), 0);
      EXPECT_TRUE(result.err.starts_with("vorrel: " + output + ": ")) << result.err;
      EXPECT_TRUE(result.err.ends_with(kNothingCommitted)) << result.err;
    }
  }
  EXPECT_GT(failedWhileWriting, 0) << "no limit let the run reach the database";

  // Up to room for every thread's arena and stack, in steps finer than either.
  constexpr uint64_t kAboveStep = 3 << 20;
  for (uint64_t limit = enough + kAboveStep; limit <= enough + (640u << 20);
       limit += kAboveStep) {
    SCOPED_TRACE(std::to_string(limit >> 10) + " KB, above the first that was enough");
    const CommandResult result = run(limit);
    ASSERT_EQ(result.status, 0) << result.err;
    expectWholeLibrary(output, kSpectra);
  }
}

// The first letter of each spectrum's sequence tells which library it came from: the
// letters in id order, one entry per block of ids, with the block's length.
std::vector<Row> blocksOf(const std::string& path) {
  return Database(path).query(
      "SELECT letter, count(*) FROM (SELECT id, substr(peptideSeq, 1, 1) AS letter, "
      "id - row_number() OVER (PARTITION BY substr(peptideSeq, 1, 1) ORDER BY id) AS block "
      "FROM RefSpectra) GROUP BY letter, block ORDER BY min(id)");
}

Connection openConnection(const std::string& path) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  return Connection(raw);
}

// Another connection holds the output: a second converter stopped in the middle of
// its run or a connection in a write transaction, when the run opens its transaction;
// a viewer with a read transaction open, when the run commits. The run waits for it,
// says so once, and goes on when it lets go, so that each conversion is one block of
// ids, after those of an existing library.
TEST(Fault, ARunWaitsForAnotherConnectionToItsOutput) {
  enum class Holder { kConverter, kWriteTransaction, kReadTransaction };
  const struct {
    const char* name;
    bool existingLibrary;
    Holder holder;
  } cases[] = {
      {"new file, a second converter", false, Holder::kConverter},
      {"new file, a write transaction", false, Holder::kWriteTransaction},
      {"existing library, a second converter", true, Holder::kConverter},
      {"existing library, a write transaction", true, Holder::kWriteTransaction},
      {"existing library, a read transaction", true, Holder::kReadTransaction},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string output = dir.file("out.db");
    // Large enough that the first run is still writing when it is stopped, a while
    // after it has said it passed 1000, on a busy machine too.
    fixture::writeLibrary(dir.file("a.old"), libraryOf(30000, 1, "A"));
    fixture::writeLibrary(dir.file("b.old"), libraryOf(300, 2, "B"));
    std::vector<Row> blocks;
    if (c.existingLibrary) {
      fixture::writeLibrary(dir.file("e.old"), libraryOf(20, 3, "E"));
      ASSERT_EQ(runVorrel({dir.file("e.old"), output}).status, 0);
      blocks.push_back({"E", int64_t{20}});
    }

    std::optional<Child> first;
    auto other = openConnection(output);
    if (c.holder == Holder::kConverter) {
      first.emplace(vorrelCommand({dir.file("a.old"), output}));
      ASSERT_TRUE(first->awaitOutput("1000 ")) << "the first run is not writing";
      first->signal(SIGSTOP);
      blocks.push_back({"A", int64_t{30000}});
    } else {
      const char* hold = c.holder == Holder::kWriteTransaction
                             ? "BEGIN IMMEDIATE"
                             : "BEGIN; SELECT count(*) FROM RefSpectra";
      ASSERT_EQ(sqlite3_exec(other.get(), hold, nullptr, nullptr, nullptr), SQLITE_OK);
    }
    Child second(vorrelCommand({dir.file("b.old"), output}));
    ASSERT_TRUE(second.awaitError("waiting up to 10 minutes")) << "the second run did not wait";
    if (first) {
      first->signal(SIGCONT);
      const CommandResult a = first->wait();
      EXPECT_EQ(a.status, 0) << a.err;
    } else {
      ASSERT_EQ(sqlite3_exec(other.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    other.reset();
    const CommandResult b = second.wait();
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.err, "vorrel: " + output +
                         ": another connection is using the database; waiting up to 10 "
                         "minutes for it\n");
    blocks.push_back({"B", int64_t{300}});
    int64_t spectra = 0;
    for (const Row& block : blocks) spectra += std::get<int64_t>(block[1]);
    expectWholeLibrary(output, spectra, static_cast<int64_t>(blocks.size()));
    EXPECT_EQ(blocksOf(output), blocks);
  }
}

// A limit on the size of the files the run may write: a database that would outgrow
// it stops the run with the system's reason, and commits nothing.
TEST(Fault, ADatabaseThatOutgrowsTheFileSizeLimitCommitsNothing) {
  ScratchDir dir;
  const std::string input = dir.file("in.old");
  fixture::writeLibrary(input, libraryOf(2000, 10));
  const std::string unlimited = dir.file("unlimited.db");
  ASSERT_EQ(runVorrel({input, unlimited}).status, 0);
  const uint64_t librarySize = std::filesystem::file_size(unlimited);
  for (const bool existingLibrary : {false, true}) {
    SCOPED_TRACE(existingLibrary ? "existing library" : "new file");
    const std::string output = dir.file(existingLibrary ? "existing.db" : "new.db");
    if (existingLibrary) std::filesystem::copy_file(unlimited, output);
    const uint64_t limit = existingLibrary ? librarySize + 65536 : librarySize / 2;
    const CommandResult result =
        runCommand(vorrelCommand({input, output}), {.fileSizeLimit = limit});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vorrel: " + output + ": disk I/O error (File too large)" +
                              kNothingCommitted);
    EXPECT_EQ(committedObjects(output),
              existingLibrary ? Database(unlimited).count("sqlite_master") : 0);
    if (existingLibrary) expectWholeLibrary(output, 2000);
  }
}

// An existing library in WAL mode takes the new spectra into its log first. A disk
// that fills while they move into the database file leaves the library committed,
// but in two files: the run says so, since the database file alone is not the library.
TEST(Fault, ALibraryLeftInTheWriteAheadLogIsNamed) {
  ScratchDir dir;
  fixture::writeLibrary(dir.file("a.old"), libraryOf(2000, 11));
  fixture::writeLibrary(dir.file("b.old"), libraryOf(2000, 12));
  const std::string earlier = dir.file("earlier.db");
  ASSERT_EQ(runVorrel({dir.file("a.old"), earlier}).status, 0);
  runSql(earlier, "PRAGMA journal_mode=WAL");
  const uint64_t librarySize = std::filesystem::file_size(earlier);
  for (const bool diskFills : {false, true}) {
    SCOPED_TRACE(diskFills ? "the file cannot grow" : "room enough");
    const std::string output = dir.file(diskFills ? "full.db" : "room.db");
    std::filesystem::copy_file(earlier, output);
    // The log takes about one library, and the file cannot grow by another.
    const CommandResult result =
        runCommand(vorrelCommand({dir.file("b.old"), output}),
                   {.fileSizeLimit = diskFills ? librarySize * 3 / 2 : 0});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, diskFills ? "vorrel: " + output + ": the library is committed, but " +
                                          output +
                                          "-wal holds part of it and must stay with the "
                                          "database: disk I/O error (File too large)\n"
                                    : "");
    EXPECT_EQ(std::filesystem::exists(output + "-wal"), diskFills);
    expectWholeLibrary(output, 4000, 2);
  }
}

// What an authorizer on every new connection answers to "PRAGMA synchronous=...".
int synchronousVerdict = SQLITE_OK;

int refuseSettingSynchronous(sqlite3* db, char**, const sqlite3_api_routines*) {
  return sqlite3_set_authorizer(
      db,
      [](void*, int action, const char* pragma, const char* value, const char*, const char*) {
        const bool setsSynchronous = action == SQLITE_PRAGMA && value != nullptr &&
                                     std::string_view(pragma) == "synchronous";
        return setsSynchronous ? synchronousVerdict : SQLITE_OK;
      },
      nullptr);
}

// A commit that would not be synced cannot give status 0: a setting of synchronous
// that fails, or that an authorizer quietly skips, stops the run before it writes.
TEST(Fault, ACommitThatCannotBeSetToSyncCommitsNothing) {
  ScratchDir dir;
  fixture::writeLibrary(dir.file("in.old"), libraryOf(20, 13));
  const struct {
    const char* name;
    int verdict;
    const char* statementError;  // what standard output says after the reading line
  } cases[] = {
      {"refused", SQLITE_DENY, "Error in statement: PRAGMA synchronous=EXTRA [not authorized].\n"},
      {"skipped", SQLITE_IGNORE, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = dir.file(std::string(c.name) + ".db");
    synchronousVerdict = c.verdict;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&refuseSettingSynchronous));
    const CommandResult result = runInProcess({dir.file("in.old"), output});
    sqlite3_reset_auto_extension();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, std::string(kReading) + c.statementError);
    EXPECT_EQ(result.err, "vorrel: " + output +
                              ": the commit cannot be made durable: PRAGMA synchronous=EXTRA did "
                              "not take" + kNothingCommitted);
    EXPECT_EQ(committedObjects(output), 0);
  }
}

// A run stopped halfway commits nothing, so a rerun onto the same path gives one
// whole library.
TEST(Fault, ARunStoppedBySignalCommitsNothing) {
  ScratchDir dir;
  const std::string input = dir.file("in.old");
  constexpr size_t kSpectra = 30000;
  fixture::writeLibrary(input, libraryOf(kSpectra, 4));
  for (const int signal : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    const std::string output = dir.file("out" + std::to_string(signal) + ".db");
    Child run(vorrelCommand({input, output}));
    ASSERT_TRUE(run.awaitOutput("10000 \n"));  // the first progress line
    run.signal(signal);
    EXPECT_EQ(run.wait().status, 128 + signal);
    // The file holds no library, which is one finding of the checker.
    const CommandResult empty = runVorrelCheck({output});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(linesStartingWith(empty.out, "  "),
              std::vector<std::string>{"  no-library                    1  the file holds no "
                                       "table: nothing was committed to it, as a conversion "
                                       "that failed or was stopped leaves it"})
        << empty.out;
    EXPECT_EQ(committedObjects(output), 0);

    const CommandResult rerun = runVorrel({input, output});
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(linesStartingWith(rerun.out, "Error in statement: "), std::vector<std::string>{});
    expectWholeLibrary(output, kSpectra);
  }
}

// Standard output that cannot be written costs the progress text, not the library.
// 1001 spectra are the fewest that print progress while writing.
TEST(Fault, AnUnwritableStandardOutputCostsOnlyTheText) {
  ScratchDir dir;
  const std::string input = dir.file("in.old");
  constexpr size_t kSpectra = 1001;
  fixture::writeLibrary(input, libraryOf(kSpectra, 5));
  const std::string progress = dir.file("progress.txt");
  writeFile(progress, "");
  constexpr uint64_t kProgressLimit = 64 << 20;
  const struct {
    const char* name;
    ChildOptions options;
  } cases[] = {
      {"a pipe whose reader is gone", {.stdoutReaderGone = true}},
      {"a full device", {.stdoutFile = "/dev/full"}},
      // A file as large as the file-size limit allows: each write fails with EFBIG,
      // and the signal the limit raises is ignored.
      {"a file at the size limit", {.fileSizeLimit = kProgressLimit, .stdoutFile = progress}},
  };
  std::filesystem::resize_file(progress, kProgressLimit);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = dir.file(std::string(c.name) + ".db");
    const CommandResult result = runCommand(vorrelCommand({input, output}), c.options);
    EXPECT_EQ(result.status, 0) << result.err;
    expectWholeLibrary(output, kSpectra);
  }
  EXPECT_EQ(std::filesystem::file_size(progress), kProgressLimit);
}

// An input read through a named pipe, written by a thread: the library in pieces,
// then either the pipe held open or endless zeros. The run must stop reading once the
// announced records are in.
class PipeWriter {
 public:
  PipeWriter(const std::string& path, std::string library, bool endlessZeros,
             size_t pieceBytes = 37)
      : thread_([this, path, library = std::move(library), endlessZeros, pieceBytes] {
          const int fd = ::open(path.c_str(), O_WRONLY);
          if (fd < 0) return;
          for (size_t at = 0; at < library.size(); at += pieceBytes) {
            write(fd, library.data() + at, std::min(pieceBytes, library.size() - at));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          const std::string zeros(65536, '\0');
          const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          bool readerGone = false;
          while (!readerDone_ && !readerGone && std::chrono::steady_clock::now() < giveUp) {
            if (endlessZeros) {
              readerGone = !write(fd, zeros.data(), zeros.size());
            } else {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
          }
          heldOpenToTheEnd_ = readerDone_ || readerGone;
          ::close(fd);
        }) {}
  ~PipeWriter() { finish(); }
  // Tells the writer that the run has ended; whether the pipe was open all along.
  bool finish() {
    readerDone_ = true;
    if (thread_.joinable()) thread_.join();
    return heldOpenToTheEnd_;
  }

 private:
  // False once the reader has closed its end.
  static bool write(int fd, const char* data, size_t size) {
    return ::write(fd, data, size) >= 0 || errno != EPIPE;
  }

  std::atomic<bool> readerDone_ = false;
  bool heldOpenToTheEnd_ = false;
  std::thread thread_;
};

TEST(Fault, APipedInputIsReadOnlyAsFarAsItsRecords) {
  std::signal(SIGPIPE, SIG_IGN);  // the writer learns of the run's end from EPIPE
  for (const bool endlessZeros : {false, true}) {
    SCOPED_TRACE(endlessZeros ? "then endless zeros" : "then held open");
    ScratchDir dir;
    const std::string fifo = dir.file("in.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    PipeWriter writer(fifo, fixture::encodeLibrary(libraryOf(3, 6)), endlessZeros);
    const CommandResult result = runVorrel({fifo, dir.file("out.db")});
    EXPECT_TRUE(writer.finish()) << "the run waited for the end of the pipe";
    EXPECT_EQ(result.status, 0) << result.err;
    expectWholeLibrary(dir.file("out.db"), 3);
  }
}

// A pipe whose one record announces 536,870,911 peaks and ends: the reader must not
// reserve room for what was never sent.
TEST(Fault, APipeThatLiesAboutItsPeaksFailsWithoutReservingThem) {
  ScratchDir dir;
  fixture::FixtureLibrary library = libraryOf(1, 7);
  library.spectra[0].peakCount = 536870911;
  const std::string fifo = dir.file("lie.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes = fixture::encodeLibrary(library);
  PipeWriter writer(fifo, bytes, false, bytes.size());
  std::thread closer([&] { writer.finish(); });  // the pipe ends after the record
  const CommandResult result = runCommand(vorrelCommand({fifo, dir.file("out.db")}),
                                          {.addressSpaceLimit = kAddressSanitizer ? 0 : 256u << 20});
  closer.join();
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find(": record 1: peak list cut short"), std::string::npos) << result.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.db")));
}

// Names SQLite would take for no file, or for a URI, are the file named or refused,
// by the converter and by the programs that read what it wrote.
TEST(Fault, TheOutputIsAlwaysTheFileNamed) {
  ScratchDir dir;
  fixture::writeLibrary(dir.file("in.old"), libraryOf(2, 8));
  for (const char* name : {"", ":memory:"}) {
    SCOPED_TRACE(name);
    const CommandResult result =
        runCommand(vorrelCommand({dir.file("in.old"), name}), {.workingDir = dir.path().string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, kReading + std::string("Could not open database."));
    EXPECT_TRUE(result.err.starts_with("vorrel: " + std::string(name) + ": ")) << result.err;
  }
  const std::string uri = "file:x?mode=memory";
  const CommandResult result =
      runCommand(vorrelCommand({dir.file("in.old"), uri}), {.workingDir = dir.path().string()});
  EXPECT_EQ(result.status, 0) << result.err;
  expectWholeLibrary(dir.file(uri), 2);
  EXPECT_EQ(Database(dir.file(uri)).scalar("SELECT libLSID FROM LibInfo"),
            Value{lsidOf(uri)});
  for (const std::vector<std::string>& reader : {
           std::vector<std::string>{VORREL_CHECK_EXECUTABLE, uri},
           std::vector<std::string>{VORREL_CHECK_EXECUTABLE, "--source", "in.old", uri},
           std::vector<std::string>{VORREL_COMPARE_EXECUTABLE, uri, uri},
       }) {
    SCOPED_TRACE(reader[0]);
    const CommandResult read = runCommand(reader, {.workingDir = dir.path().string()});
    EXPECT_EQ(read.status, 0) << read.err;
  }
}

// A name whose journal's name is too long for the file system: the first write fails,
// and nothing more is tried.
TEST(Fault, AnOutputWhoseJournalCannotBeMadeStopsAtTheFirstWrite) {
  ScratchDir dir;
  fixture::writeLibrary(dir.file("in.old"), libraryOf(200, 9));
  const std::string output = dir.file(std::string(255, 'n'));
  const CommandResult result = runVorrel({dir.file("in.old"), output});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(linesStartingWith(result.out, "Error in statement: ").size(), 1u) << result.out;
  EXPECT_TRUE(result.err.ends_with(kNothingCommitted)) << result.err;
  if (std::filesystem::exists(output)) {
    EXPECT_EQ(committedObjects(output), 0);
  }
}

}  // namespace
}  // namespace vorrel::testing
