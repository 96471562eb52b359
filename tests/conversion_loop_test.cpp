// A conversion on any number of threads writes the database of the one-thread run,
// file byte for file byte, and says the same: for the library shapes where the
// batches of packed peaks meet their edges (nothing, one spectrum, fewer spectra than
// threads, a batch boundary), for spectra that fail their insert, and for inputs that
// the run refuses. The clock is fixed with SOURCE_DATE_EPOCH, and every run writes
// out.db in a folder of its own, since the LSID names the output.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "driver/conversion_loop.h"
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
ConversionRun convertWith(const ScratchDir& dir, const std::string& input, const std::string& threads,
                ChildOptions options = {}, std::vector<std::string> prefix = {}) {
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

const size_t kBatch = kPackBatchEntries;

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
       library.spectra.back().peakCount = static_cast<int32_t>(library.spectra.back().peaks.size() + 1);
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
TEST(ThreadedConversion, NoThreadToBeHadFallsBackToOne) {
  ScratchDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const std::string input = dir.file("in.old");
  fixture::writeLibrary(input, randomSpectra(5 * kBatch));
  fs::permissions(input, fs::perms::all);
  const ConversionRun oneThread = convertWith(dir, input, "1");
  ASSERT_EQ(oneThread.result.status, 0) << oneThread.result.err;

  std::vector<std::string> asUser;
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody to run without privileges";
    asUser = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
              "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--"};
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

}  // namespace
}  // namespace vorrel::testing
