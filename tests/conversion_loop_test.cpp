// A conversion on any number of threads writes the database of the one-thread run,
// file byte for file byte, and says the same: for the library shapes where the
// batches of packed peaks meet their edges (nothing, one spectrum, fewer spectra than
// threads, a batch boundary), for spectra that fail their insert, and for inputs that
// the run refuses. The clock is fixed with SOURCE_DATE_EPOCH, and every run writes
// out.db in a folder of its own, since the LSID names the output.
#include "driver/conversion_loop.h"
#include "parallel/ordered_pipeline.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace vorrel::testing {
namespace {

namespace fs = std::filesystem;
using fixture::FixtureLibrary;

constexpr const char kEpoch[] = "SOURCE_DATE_EPOCH=1700000000";

struct ConversionRun {
  CommandResult result;
  std::string database;  // the bytes of out.db; empty when there is none
};

// Converts `input` into out.db in a new folder under `dir` named after the threads.
ConversionRun convertWith(const ScratchDir& dir, const std::string& input,
                          const std::string& threads, ChildOptions options = {},
                          std::vector<std::string> prefix = {}) {
  const fs::path folder = dir.path() / ("threads-" + threads);
  fs::create_directory(folder);
  options.workingDir = folder.string();
  options.environment.insert(options.environment.end(), {kEpoch, "VORREL_THREADS=" + threads});
  std::vector<std::string> argv = std::move(prefix);
  const std::vector<std::string> vorrel = vorrelCommand({input, "out.db"});
  argv.insert(argv.end(), vorrel.begin(), vorrel.end());
  ConversionRun run{runCommand(argv, options), {}};
  if (fs::exists(folder / "out.db")) run.database = readFile((folder / "out.db").string());
  return run;
}

void expectSameRun(const ConversionRun& found, const ConversionRun& oneThread) {
  EXPECT_EQ(found.result.status, oneThread.result.status);
  EXPECT_EQ(found.result.out, oneThread.result.out);
  EXPECT_EQ(found.result.err, oneThread.result.err);
  // Compared whole and not through EXPECT_EQ, which would print megabytes.
  EXPECT_EQ(found.database.size(), oneThread.database.size());
  EXPECT_TRUE(found.database == oneThread.database) << "the database files differ";
}

FixtureLibrary randomSpectra(size_t count) {
  return fixture::randomLibrary(count, {.seed = count + 7, .meanPeaks = 40});
}

struct Shape {
  const char* name;
  std::function<FixtureLibrary()> library;
  int status;  // of every run
  bool leavesDatabase;
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

const size_t kBatch = kPackingShape.items;

const std::vector<Shape> kShapes = {
    {"Empty", [] { return FixtureLibrary{}; }, 0, true},
    {"OneSpectrum", [] { return randomSpectra(1); }, 0, true},
    {"FewerSpectraThanThreads", [] { return randomSpectra(5); }, 0, true},
    {"OneBatch", [] { return randomSpectra(kBatch); }, 0, true},
    {"OneMoreThanABatch", [] { return randomSpectra(kBatch + 1); }, 0, true},
    {"ManyBatchesAndAPart", [] { return randomSpectra(40 * kBatch + 17); }, 0, true},
    {"ProgressPastTenThousand", [] { return randomSpectra(10001); }, 0, true},
    {"NanAndInfinitePrecursors",
     [] {
       FixtureLibrary library = randomSpectra(3 * kBatch);
       for (size_t k = 0; k < library.spectra.size(); k += 7) {
         library.spectra[k].precursorMz = k % 2 ? std::numeric_limits<float>::quiet_NaN()
                                                : std::numeric_limits<float>::infinity();
       }
       return library;
     },
     1, true},
    {"NulInASequenceOfTheLastBatch",
     [] {
       FixtureLibrary library = randomSpectra(2 * kBatch + 3);
       for (auto& spectrum : library.spectra) spectrum.sortKey = 1;  // file order
       library.spectra.back().sequence[2] = '\0';
       return library;
     },
     1, true},
    {"CodesPastTheSequenceInTheLastBatch",
     [] {
       FixtureLibrary library = randomSpectra(2 * kBatch + 3);
       library.spectra.back().modCodes += "0";
       return library;
     },
     1, false},
    {"PeaksCutShortInTheLastRecord",
     [] {
       FixtureLibrary library = randomSpectra(2 * kBatch + 3);
       library.spectra.back().peakCount =
           static_cast<int32_t>(library.spectra.back().peaks.size() + 1);
       return library;
     },
     1, false},
};

class ThreadedConversion : public ::testing::TestWithParam<Shape> {};

TEST_P(ThreadedConversion, EveryThreadCountWritesTheOneThreadFile) {
  const Shape& shape = GetParam();
  ScratchDir dir;
  const std::string input = dir.file("in.old");
  fixture::writeLibrary(input, shape.library());
  const ConversionRun oneThread = convertWith(dir, input, "1");
  ASSERT_EQ(oneThread.result.status, shape.status) << oneThread.result.err;
  EXPECT_EQ(!oneThread.database.empty(), shape.leavesDatabase);
  for (const char* threads : {"2", "3", "8", "33"}) {
    SCOPED_TRACE(std::string("VORREL_THREADS=") + threads);
    expectSameRun(convertWith(dir, input, threads), oneThread);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ThreadedConversion, ::testing::ValuesIn(kShapes),
                         [](const auto& shape) { return std::string(shape.param.name); });

// With no thread to be had beyond its own (a limit on processes), a run asked for
// many packs on the one it has. Root is not held to that limit, so as root the run
// goes as a user without privileges.
// A user id without a name, chosen per test process, that no running process has.
uid_t idOfNoProcess() {
  std::vector<uid_t> taken;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    struct stat info;
    if (std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0])) &&
        ::stat(entry.path().c_str(), &info) == 0) {
      taken.push_back(info.st_uid);
    }
  }
  for (uid_t id = 1'500'000'000 + static_cast<uid_t>(::getpid()) * 16;; ++id) {
    if (::getpwuid(id) == nullptr && std::find(taken.begin(), taken.end(), id) == taken.end()) {
      return id;
    }
  }
}

TEST(ThreadedConversion, NoThreadToBeHadFallsBackToOne) {
  ScratchDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const std::string input = dir.file("in.old");
  fixture::writeLibrary(input, randomSpectra(5 * kBatch));
  fs::permissions(input, fs::perms::all);
  const ConversionRun oneThread = convertWith(dir, input, "1");
  ASSERT_EQ(oneThread.result.status, 0) << oneThread.result.err;

  // The limit counts every process of the user, so as root the run takes a user id
  // that no process has: with "nobody", any other test running as nobody at the time
  // would leave the child no process to exec.
  std::vector<std::string> asUser;
  if (::geteuid() == 0) {
    const std::string id = std::to_string(idOfNoProcess());
    asUser = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  }
  fs::create_directory(dir.path() / "threads-8");
  fs::permissions(dir.path() / "threads-8", fs::perms::all);
  ChildOptions limit{.processLimit = 1};
  // The leak check runs on a thread of its own, which the limit does not allow.
  if (kAddressSanitizer) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    limit.environment = {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"};
  }
  const ConversionRun limited = convertWith(dir, input, "8", limit, asUser);
  expectSameRun(limited, oneThread);
}

TEST(ThreadedConversion, AThreadSettingThatIsNoCountStopsTheRunBeforeItReads) {
  ScratchDir dir;
  const std::string input = dir.file("in.old");
  fixture::writeLibrary(input, randomSpectra(3));
  for (const char* setting : {"0", "-2", "four", "", "4x", "1025", "99999999999999999999"}) {
    SCOPED_TRACE(setting);
    ChildOptions options;
    options.workingDir = dir.path().string();
    options.environment = {std::string("VORREL_THREADS=") + setting};
    const CommandResult run = runCommand(vorrelCommand({input, "out.db"}), options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("vorrel: VORREL_THREADS=") + setting +
                           ": expected a number of threads from 1 to 1024\n");
    EXPECT_FALSE(fs::exists(dir.path() / "out.db"));
  }
}

TEST(ThreadedConversion, SourceDateEpochFixesTheCreationTime) {
  ScratchDir dir;
  const std::string input = dir.file("in.old");
  fixture::writeLibrary(input, randomSpectra(3));
  ChildOptions options;
  options.workingDir = dir.path().string();
  options.environment = {"SOURCE_DATE_EPOCH=86400", "TZ=UTC"};
  ASSERT_EQ(runCommand(vorrelCommand({input, "out.db"}), options).status, 0);
  EXPECT_EQ(Database(dir.file("out.db")).scalar("SELECT createTime FROM LibInfo"),
            Value(std::string("Fri Jan  2 00:00:00 1970\n")));

  for (const char* setting : {"", "soon", "-1", "1e9", "99999999999999999999999"}) {
    SCOPED_TRACE(setting);
    options.environment = {std::string("SOURCE_DATE_EPOCH=") + setting};
    const CommandResult run = runCommand(vorrelCommand({input, "other.db"}), options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, std::string("vorrel: SOURCE_DATE_EPOCH=") + setting +
                           ": expected the seconds since 1970-01-01 00:00 UTC\n");
    EXPECT_FALSE(fs::exists(dir.path() / "other.db"));
  }
}

// A pipe cannot be read twice: it is held whole, and gives the file a regular file
// gives.
TEST(ThreadedConversion, APipedLibraryWritesTheFileOfTheFile) {
  ScratchDir dir;
  const std::string input = dir.file("in.old");
  fixture::writeLibrary(input, randomSpectra(7 * kBatch + 5));
  const ConversionRun fromFile = convertWith(dir, input, "1");
  ASSERT_EQ(fromFile.result.status, 0) << fromFile.result.err;
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(std::string("VORREL_THREADS=") + threads);
    ScratchDir pipeDir;
    const ConversionRun piped = convertWith(pipeDir, "/dev/stdin", threads, {},
                                            {"/bin/sh", "-c", "cat \"$0\" | \"$@\"", input});
    expectSameRun(piped, fromFile);
  }
}

// The input changes after the first read and before the records are read again (a
// copy still running, a restore): the run stops with one line and commits nothing.
// The output is held by another writer, so that the change comes while the run waits
// for it, between the two reads. A file put in the input's place under its name is
// another file: the run goes on with the one it opened.
TEST(ThreadedConversion, AFileThatChangesBetweenTheTwoReadsStopsTheRun) {
  const struct {
    const char* name;
    std::function<void(const std::string& input)> change;
    bool stops;
  } cases[] = {
      {"cut to half",
       [](const std::string& input) { fs::resize_file(input, fs::file_size(input) / 2); }, true},
      {"emptied", [](const std::string& input) { fs::resize_file(input, 0); }, true},
      {"a byte of the last record changed",
       [](const std::string& input) {
         std::string bytes = readFile(input);
         bytes[bytes.size() - 3] = static_cast<char>(bytes[bytes.size() - 3] ^ 0x40);
         std::FILE* file = std::fopen(input.c_str(), "r+b");
         std::fwrite(bytes.data(), 1, bytes.size(), file);
         std::fclose(file);
       },
       true},
      {"replaced under its name",
       [](const std::string& input) {
         fixture::writeLibrary(input + ".new", randomSpectra(9));
         fs::rename(input + ".new", input);
       },
       false},
  };
  for (const auto& c : cases) {
    for (const char* threads : {"1", "8"}) {
      SCOPED_TRACE(std::string(c.name) + ", VORREL_THREADS=" + threads);
      ScratchDir dir;
      const std::string input = dir.file("in.old");
      const FixtureLibrary library = randomSpectra(5 * kBatch);
      fixture::writeLibrary(input, library);
      const std::string output = dir.file("out.db");
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(output.c_str(), &raw), SQLITE_OK);
      const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> writer(raw, &sqlite3_close);
      ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

      Child run(vorrelCommand({input, output}),
                {.environment = {std::string("VORREL_THREADS=") + threads}});
      ASSERT_TRUE(run.awaitError("waiting up to 10 minutes")) << "the run did not wait";
      c.change(input);
      ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
      const CommandResult result = run.wait();
      const std::vector<std::string> lines = linesStartingWith(result.err, "vorrel: ");
      if (!c.stops) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(Database(output).count("RefSpectra"),
                  static_cast<int64_t>(library.spectra.size()));
        continue;
      }
      EXPECT_EQ(result.status, 1);
      ASSERT_EQ(lines.size(), 2u) << result.err;  // the wait, then the stop
      EXPECT_TRUE(lines[1].starts_with("vorrel: " + input + ": record ")) << lines[1];
      EXPECT_TRUE(
          lines[1].ends_with(" since it was first read; the file changed in between"))
          << lines[1];
      EXPECT_EQ(Database(output).count("sqlite_master"), 0) << "something was committed";
    }
  }
}

}  // namespace
}  // namespace vorrel::testing
