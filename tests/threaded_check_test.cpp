// vorrel-check, with --source and without, says on any number of threads what it
// says on one, with the same status: for the library shapes where the batches of
// the row walk meet their edges (nothing, one spectrum, fewer spectra than threads,
// a batch boundary) and for databases whose differences and problems fall in the
// last batch or spread over many, past the lines the summary shows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "parallel/ordered_pipeline.h"
#include "test_support.h"

namespace vorrel::testing {
namespace {

using fixture::FixtureLibrary;

constexpr size_t kBatch = kRowCheckShape.items;

FixtureLibrary randomSpectra(size_t count) {
  return fixture::randomLibrary(count, {.seed = count + 11, .meanPeaks = 40});
}

struct Shape {
  const char* name;
  std::function<FixtureLibrary()> library;
  std::string damage;  // SQL run on the converted database
  int status;          // of the proof on one thread
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

// Spectra of one sortKey, so that the proof matches them by content.
FixtureLibrary tiedSpectra(size_t count) {
  FixtureLibrary library = randomSpectra(count);
  for (auto& spectrum : library.spectra) spectrum.sortKey = 7;
  return library;
}

// Exchanges the ids of spectra a and b in all three tables.
std::string swapSpectra(size_t a, size_t b) {
  const std::string pair = "(" + std::to_string(a) + ", " + std::to_string(b) + ")";
  const std::string negated = "(-" + std::to_string(a) + ", -" + std::to_string(b) + ")";
  std::string sql;
  for (const auto& [table, column] : {std::pair{"RefSpectra", "id"},
                                      {"RefSpectraPeaks", "RefSpectraID"},
                                      {"Modifications", "RefSpectraID"}}) {
    sql += std::string("UPDATE ") + table + " SET " + column + " = -" + column + " WHERE " +
           column + " IN " + pair + "; UPDATE " + table + " SET " + column + " = CASE " +
           column + " WHEN -" + std::to_string(a) + " THEN " + std::to_string(b) + " ELSE " +
           std::to_string(a) + " END WHERE " + column + " IN " + negated + "; ";
  }
  return sql;
}

const std::string kLast = "(SELECT max(id) FROM RefSpectra)";

const std::vector<Shape> kShapes = {
    {"Empty", [] { return FixtureLibrary{}; }, "", 0},
    {"OneSpectrum", [] { return randomSpectra(1); }, "", 0},
    {"FewerSpectraThanThreads", [] { return randomSpectra(5); }, "", 0},
    {"OneBatch", [] { return randomSpectra(kBatch); }, "", 0},
    {"OneMoreThanABatch", [] { return randomSpectra(kBatch + 1); }, "", 0},
    {"ManyBatchesOfTiedKeys", [] { return tiedSpectra(30 * kBatch + 5); }, "", 0},
    {"DifferencesAndProblemsInTheLastBatch", [] { return randomSpectra(6 * kBatch + 9); },
     "UPDATE RefSpectra SET peptideSeq = 'CHANGED' WHERE id = " + kLast +
         "; UPDATE RefSpectraPeaks SET peakMZ = x'789c0001' WHERE RefSpectraID = " + kLast +
         " - 1; UPDATE RefSpectraPeaks SET peakIntensity = 5 WHERE RefSpectraID = " + kLast +
         " - 2; DELETE FROM RefSpectraPeaks WHERE RefSpectraID = " + kLast +
         " - 3; UPDATE RefSpectra SET precursorMZ = precursorMZ + 1e-9 WHERE id = " + kLast +
         " - 4; DELETE FROM RefSpectra WHERE id = " + kLast + " - 5",
     1},
    {"TwoSpectraSwappedInTheLastBatch", [] { return randomSpectra(4 * kBatch + 3); },
     swapSpectra(4 * kBatch + 2, 4 * kBatch + 3), 1},
    {"ChangesInEveryBatchPastTheLinesShown", [] { return randomSpectra(40 * kBatch + 17); },
     "UPDATE RefSpectra SET copies = copies + 1 WHERE id % 37 = 0; "
     "UPDATE RefSpectraPeaks SET peakMZ = zeroblob(length(peakMZ) + 1) "
     "WHERE RefSpectraID % 101 = 0",
     1},
};

struct CheckRun {
  CommandResult plain, proof;
};

CheckRun checkWith(const std::string& library, const std::string& db, const char* threads) {
  ChildOptions options;
  options.environment = {std::string("VORREL_THREADS=") + threads};
  return {runCommand({VORREL_CHECK_EXECUTABLE, db}, options),
          runCommand({VORREL_CHECK_EXECUTABLE, "--source", library, db}, options)};
}

void expectSameResult(const CommandResult& found, const CommandResult& oneThread) {
  EXPECT_EQ(found.status, oneThread.status);
  EXPECT_EQ(found.out, oneThread.out);
  EXPECT_EQ(found.err, oneThread.err);
}

class ThreadedCheck : public ::testing::TestWithParam<Shape> {};

TEST_P(ThreadedCheck, EveryThreadCountSaysWhatOneThreadSays) {
  const Shape& shape = GetParam();
  ScratchDir dir;
  const std::string library = dir.file("in.old"), db = dir.file("out.db");
  fixture::writeLibrary(library, shape.library());
  const CommandResult converted = runVorrel({library, db});
  ASSERT_EQ(converted.status, 0) << converted.err;
  // Drops the ids' order too, so that the damage needs no care with the schema.
  if (!shape.damage.empty()) runSql(db, "PRAGMA foreign_keys = OFF; " + shape.damage);

  const CheckRun oneThread = checkWith(library, db, "1");
  ASSERT_EQ(oneThread.proof.status, shape.status) << oneThread.proof.out << oneThread.proof.err;
  if (shape.status != 0) {
    EXPECT_NE(oneThread.proof.out.find(" difference"), std::string::npos);
  }
  for (const char* threads : {"2", "3", "8", "33"}) {
    SCOPED_TRACE(std::string("VORREL_THREADS=") + threads);
    const CheckRun run = checkWith(library, db, threads);
    expectSameResult(run.plain, oneThread.plain);
    expectSameResult(run.proof, oneThread.proof);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ThreadedCheck, ::testing::ValuesIn(kShapes),
                         [](const auto& shape) { return std::string(shape.param.name); });

// Too little memory for the threads asked for, in steps from the least limit at which
// the program loads up to enough: threads whose stacks cannot be had are done without,
// and wherever an allocation fails (on a worker or on the thread that reads the rows)
// the proof ends with status 2 and one line, never with a signal; once it runs through
// it says what it says without a limit, and so it does at every limit above.
TEST(ThreadedCheck, EveryMemoryLimitGivesTheWholeProofOrOneLine) {
  if (kAddressSanitizer || kThreadSanitizer) {
    GTEST_SKIP() << "a limit on the address space means nothing here";
  }
  ScratchDir dir;
  const std::string library = dir.file("in.old"), db = dir.file("out.db");
  fixture::writeLibrary(library, randomSpectra(3 * kBatch + 1));
  ASSERT_EQ(runVorrel({library, db}).status, 0);
  runSql(db, "UPDATE RefSpectra SET copies = copies + 1 WHERE id % 5 = 0");
  const std::vector<std::string> argv = {VORREL_CHECK_EXECUTABLE, "--source", library, db};
  const CheckRun unlimited = checkWith(library, db, "1");
  ASSERT_EQ(unlimited.proof.status, 1) << unlimited.proof.err;

  constexpr uint64_t kStep = 512 << 10;
  const auto proveUnder = [&](uint64_t limit) {
    return runCommand(argv, {.addressSpaceLimit = limit, .environment = {"VORREL_THREADS=8"}});
  };
  int failed = 0;
  uint64_t enough = 0;
  for (uint64_t limit = 8 << 20;; limit += kStep) {
    SCOPED_TRACE(std::to_string(limit >> 10) + " KB");
    ASSERT_LT(limit, uint64_t{1} << 30) << "the proof never fits";
    const CommandResult run = proveUnder(limit);
    if (run.status == 127) continue;  // the loader could not start it
    if (run.status != 2) {
      expectSameResult(run, unlimited.proof);
      enough = limit;
      break;
    }
    ++failed;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(linesStartingWith(run.err, "vorrel-check: ").size(), 1u) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
  }
  EXPECT_GT(failed, 0) << "no limit was too little";
  // Past the first limit that is enough, every limit is, up to room for every thread's
  // malloc arena (64 MB each with glibc) and stack.
  for (uint64_t limit = enough + (3 << 20); limit <= enough + (640u << 20); limit += 3 << 20) {
    SCOPED_TRACE(std::to_string(limit >> 10) + " KB, above the first that was enough");
    const CommandResult run = proveUnder(limit);
    ASSERT_EQ(run.status, 1) << run.err;
    expectSameResult(run, unlimited.proof);
  }
}

TEST(ThreadedCheck, AThreadSettingThatIsNoCountIsAUsageError) {
  ScratchDir dir;
  const std::string library = dir.file("in.old"), db = dir.file("out.db");
  fixture::writeLibrary(library, randomSpectra(3));
  ASSERT_EQ(runVorrel({library, db}).status, 0);
  for (const char* setting : {"0", "four", "1025"}) {
    SCOPED_TRACE(setting);
    ChildOptions options;
    options.environment = {std::string("VORREL_THREADS=") + setting};
    const CommandResult run =
        runCommand({VORREL_CHECK_EXECUTABLE, "--source", library, db}, options);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("vorrel-check: VORREL_THREADS=") + setting +
                           ": expected a number of threads from 1 to 1024\n");
  }
}

}  // namespace
}  // namespace vorrel::testing
