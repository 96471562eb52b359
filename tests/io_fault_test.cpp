// Output faults, injected the way SQLite tests itself: a VFS that wraps the default
// one fails the Nth write, sync or truncate with an I/O error, or reports a full disk
// from the Nth write on. A small complete conversion runs for N = 1, 2, ... until it finishes without reaching the
// fault. Each run must end either with status 0 and the whole library, exactly as an
// undisturbed run writes it, or with status 1 and an error line; and whatever it
// leaves must still be a sound database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.h"
#include "watched_vfs.h"

namespace vorrel::testing {
namespace {

enum class Operation { kWrite, kSync, kTruncate, kAllocate };

// Counts the calls of one kind of operation and fails the chosen one: only that call,
// or that one and every later one (a full disk stays full).
class FaultPlan : public FileEvents {
 public:
  int write(const char*, const void*, int, sqlite3_int64) override {
    return next(Operation::kWrite);
  }
  int truncate(const char*, sqlite3_int64) override { return next(Operation::kTruncate); }
  int sync(const char*) override { return next(Operation::kSync); }

  void arm(Operation operation, int failAt, int error, bool persistent) {
    operation_ = operation;
    failAt_ = failAt;
    error_ = error;
    persistent_ = persistent;
    calls_ = 0;
    hit_ = false;
  }
  void disarm() { failAt_ = 0; }
  bool hit() const { return hit_; }

  // SQLITE_OK to let the call through, or the error it fails with.
  int next(Operation operation) {
    if (failAt_ == 0 || operation != operation_) return SQLITE_OK;
    ++calls_;
    if (calls_ < failAt_ || (calls_ > failAt_ && !persistent_)) return SQLITE_OK;
    hit_ = true;
    return error_;
  }

 private:
  Operation operation_ = Operation::kWrite;
  int failAt_ = 0;
  int error_ = SQLITE_OK;
  bool persistent_ = false;
  int calls_ = 0;
  bool hit_ = false;
};

// SQLite's own allocator with every allocation, and every reallocation that grows,
// passed through a FaultPlan, as SQLite's out-of-memory tests do. SQLite is shut
// down to swap allocators, so no connection may be open while one comes or goes;
// make it before a WatchedVfs, whose registration a restart would undo.
class FaultyAllocator {
 public:
  explicit FaultyAllocator(FaultPlan& plan) {
    plan_ = &plan;
    sqlite3_shutdown();
    sqlite3_config(SQLITE_CONFIG_GETMALLOC, &base_);
    sqlite3_mem_methods methods = base_;
    methods.xMalloc = [](int size) {
      return plan_->next(Operation::kAllocate) != SQLITE_OK ? nullptr : base_.xMalloc(size);
    };
    methods.xRealloc = [](void* old, int size) {
      if (size > base_.xSize(old) && plan_->next(Operation::kAllocate) != SQLITE_OK) {
        return static_cast<void*>(nullptr);
      }
      return base_.xRealloc(old, size);
    };
    sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
    sqlite3_initialize();
  }
  ~FaultyAllocator() {
    sqlite3_shutdown();
    sqlite3_config(SQLITE_CONFIG_MALLOC, &base_);
    sqlite3_initialize();
  }
  FaultyAllocator(const FaultyAllocator&) = delete;
  FaultyAllocator& operator=(const FaultyAllocator&) = delete;

 private:
  static inline FaultPlan* plan_ = nullptr;
  static inline sqlite3_mem_methods base_{};
};

// Whether `after` still holds every row of `before` (none for a new file) as it was,
// its schema unchanged.
bool keepsEverything(const Contents& after, const Contents& before) {
  if (before.empty()) return true;
  if (after[0] != before[0]) return false;
  for (size_t table = 1; table < before.size(); ++table) {
    const std::vector<Row>& rows = after[table];
    if (rows.size() < before[table].size() ||
        !std::equal(before[table].begin(), before[table].end(), rows.begin())) {
      return false;
    }
  }
  return true;
}

// Whether `after` is exactly `before`: the empty database for a new file, else the
// earlier library, every row as it was and no row more.
bool commitsNothing(const Contents& after, const Contents& before) {
  if (!before.empty()) return after == before;
  return std::all_of(after.begin(), after.end(), [](const auto& rows) { return rows.empty(); });
}

bool reportsAnError(const std::string& out) {
  return out.find("Error in statement: ") != std::string::npos ||
         out.find("Could not open database.") != std::string::npos ||
         out.find("can't prepare SQL statement!") != std::string::npos;
}

// Five spectra with and without peaks and modifications, in an order that differs
// from the file's.
fixture::FixtureLibrary smallLibrary() {
  fixture::FixtureLibrary library = fixture::randomLibrary(5, {.seed = 6, .meanPeaks = 40});
  library.spectra[2].peaks.clear();
  library.spectra[3].sequence = "ACMDEFK";
  library.spectra[3].modCodes = "000o000";
  return library;
}

struct FaultCase {
  const char* name;
  Operation operation;
  int error;
  bool persistent;
  bool reached;  // whether a run makes such calls at all, so that there are fault points
};

// Where the library goes: a new file, or a library written by an earlier run, which a
// fault must leave as it was.
enum class Target { kNewFile, kExistingLibrary };

using FaultParam = std::tuple<FaultCase, Target>;

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }
void PrintTo(Target target, std::ostream* out) {
  *out << (target == Target::kNewFile ? "new file" : "existing library");
}

std::string paramName(const ::testing::TestParamInfo<FaultParam>& info) {
  const auto& [fault, target] = info.param;
  return std::string(fault.name) + (target == Target::kNewFile ? "_NewFile" : "_ExistingLibrary");
}

class OutputFault : public ::testing::TestWithParam<FaultParam> {};

TEST_P(OutputFault, EveryFaultPointEndsInTheWholeLibraryOrStatusOne) {
  // Not a structured binding: clang 14 cannot capture one in the lambda below.
  const FaultCase& fault = std::get<0>(GetParam());
  const Target target = std::get<1>(GetParam());
  ScratchDir dir;
  const std::string input = dir.file("in.old");
  const std::string earlier = dir.file("earlier.db");
  const std::string output = dir.file("out.db");
  fixture::writeLibrary(input, smallLibrary());
  FaultPlan plan;
  const FaultyAllocator allocator(plan);
  WatchedVfs vfs(plan);

  Contents before;
  if (target == Target::kExistingLibrary) {
    ASSERT_EQ(runInProcess({input, earlier}).status, 0);
    before = contents(earlier);
  }
  const auto prepareOutput = [&] {
    std::filesystem::remove(output);
    std::filesystem::remove(output + "-journal");
    if (target == Target::kExistingLibrary) std::filesystem::copy_file(earlier, output);
  };
  prepareOutput();
  const CommandResult clean = runInProcess({input, output});
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  const Contents whole = contents(output);
  ASSERT_TRUE(keepsEverything(whole, before));
  ASSERT_EQ(whole[2].size(), before.empty() ? 5u : before[2].size() + 5);

  int runs = 0;
  int failed = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("fault at call " + std::to_string(n));
    prepareOutput();
    plan.arm(fault.operation, n, fault.error, fault.persistent);
    const CommandResult result = runInProcess({input, output});
    const bool hit = plan.hit();
    plan.disarm();
    runs = n;

    const std::string integrity = integrityCheck(output);
    if (result.status == 0) {
      EXPECT_EQ(integrity, "ok");
      EXPECT_EQ(contents(output), whole) << "status 0 claims a library that is not whole";
    } else {
      ++failed;
      EXPECT_EQ(result.status, 1) << result.err;
      EXPECT_TRUE(reportsAnError(result.out)) << result.out;
      EXPECT_EQ(linesStartingWith(result.err, "vorrel: ").size(), 1u) << result.err;
      EXPECT_TRUE(integrity == "ok" || (integrity == "absent" && before.empty())) << integrity;
      if (integrity == "ok") {
        EXPECT_TRUE(commitsNothing(contents(output), before)) << "a failed run committed rows";
      }
    }
    if (!hit) {
      EXPECT_EQ(result.status, 0) << "a run without a fault must succeed\n" << result.out;
      break;
    }
    ASSERT_LT(n, 10000) << "the fault points do not run out";
  }
  if (fault.reached) {
    EXPECT_GT(runs, 1) << "no call of this kind went through the faulty VFS or allocator";
  } else {
    EXPECT_EQ(runs, 1) << "a run now makes calls of this kind: they have fault points to test";
  }
  RecordProperty("faultPoints", runs - 1);
  std::cout << "[ faults   ] " << paramName({GetParam(), 0}) << ": " << runs - 1
            << " fault points, " << failed << " runs ended with status 1\n";
}

// The rollback journal is deleted, never truncated: that kind finds no fault point and
// stands guard for a change of settings.
INSTANTIATE_TEST_SUITE_P(
    Kinds, OutputFault,
    ::testing::Combine(
        ::testing::Values(
            FaultCase{"WriteFailsOnce", Operation::kWrite, SQLITE_IOERR_WRITE, false, true},
            FaultCase{"WritesFailFromThenOn", Operation::kWrite, SQLITE_IOERR_WRITE, true, true},
            FaultCase{"DiskFull", Operation::kWrite, SQLITE_FULL, true, true},
            FaultCase{"SyncFailsOnce", Operation::kSync, SQLITE_IOERR_FSYNC, false, true},
            FaultCase{"TruncateFailsOnce", Operation::kTruncate, SQLITE_IOERR_TRUNCATE, false,
                      false},
            FaultCase{"AllocationFailsOnce", Operation::kAllocate, SQLITE_NOMEM, false, true},
            FaultCase{"AllocationsFailFromThenOn", Operation::kAllocate, SQLITE_NOMEM, true,
                      true}),
        ::testing::Values(Target::kNewFile, Target::kExistingLibrary)),
    paramName);

}  // namespace
}  // namespace vorrel::testing
