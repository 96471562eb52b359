// Output faults, injected the way SQLite tests itself: a VFS that wraps the default
// one and is registered as the default for the test fails the Nth write, sync or
// truncate with an I/O error, or reports a full disk from the Nth write on. A small
// complete conversion runs for N = 1, 2, ... until it finishes without reaching the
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

namespace vorrel::testing {
namespace {

enum class Operation { kWrite, kSync, kTruncate, kAllocate };

// Counts the calls of one kind of operation and fails the chosen one: only that call,
// or that one and every later one (a full disk stays full).
class FaultPlan {
 public:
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

// The default VFS with every file's writes, syncs and truncates passed through a
// FaultPlan. Registered as the default while it lives; the previous default is
// restored when it goes.
class FaultyVfs {
 public:
  explicit FaultyVfs(FaultPlan& plan) : base_(sqlite3_vfs_find(nullptr)), plan_(plan) {
    vfs_.iVersion = 2;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.mxPathname = base_->mxPathname;
    vfs_.zName = "vorrel-faulty";
    vfs_.pAppData = this;
    vfs_.xOpen = &openFile;
    vfs_.xDelete = [](sqlite3_vfs* v, const char* name, int syncDir) {
      return base(v)->xDelete(base(v), name, syncDir);
    };
    vfs_.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
      return base(v)->xAccess(base(v), name, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* v, const char* name, int size, char* out) {
      return base(v)->xFullPathname(base(v), name, size, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs* v, const char* name) { return base(v)->xDlOpen(base(v), name); };
    vfs_.xDlError = [](sqlite3_vfs* v, int size, char* out) {
      base(v)->xDlError(base(v), size, out);
    };
    vfs_.xDlSym = [](sqlite3_vfs* v, void* handle, const char* symbol) {
      return base(v)->xDlSym(base(v), handle, symbol);
    };
    vfs_.xDlClose = [](sqlite3_vfs* v, void* handle) { base(v)->xDlClose(base(v), handle); };
    vfs_.xRandomness = [](sqlite3_vfs* v, int size, char* out) {
      return base(v)->xRandomness(base(v), size, out);
    };
    vfs_.xSleep = [](sqlite3_vfs* v, int micros) { return base(v)->xSleep(base(v), micros); };
    vfs_.xCurrentTime = [](sqlite3_vfs* v, double* out) {
      return base(v)->xCurrentTime(base(v), out);
    };
    vfs_.xGetLastError = [](sqlite3_vfs* v, int size, char* out) {
      return base(v)->xGetLastError(base(v), size, out);
    };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
      return base(v)->xCurrentTimeInt64(base(v), out);
    };
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FaultyVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
  }
  FaultyVfs(const FaultyVfs&) = delete;
  FaultyVfs& operator=(const FaultyVfs&) = delete;

 private:
  // SQLite's file object for this VFS; the default VFS's own object follows it.
  struct File {
    sqlite3_file file;
    FaultPlan* plan;
    sqlite3_file* real;
  };

  static sqlite3_vfs* base(sqlite3_vfs* v) { return static_cast<FaultyVfs*>(v->pAppData)->base_; }
  static File& self(sqlite3_file* f) { return *reinterpret_cast<File*>(f); }
  static sqlite3_file* real(sqlite3_file* f) { return self(f).real; }
  static const sqlite3_io_methods* methods(sqlite3_file* f) { return real(f)->pMethods; }

  static int openFile(sqlite3_vfs* v, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    File& file = self(f);
    file.plan = &static_cast<FaultyVfs*>(v->pAppData)->plan_;
    file.real = reinterpret_cast<sqlite3_file*>(&file + 1);
    const int rc = base(v)->xOpen(base(v), name, file.real, flags, outFlags);
    // SQLite closes a file whose methods are set, even after a failed open.
    file.file.pMethods = file.real->pMethods ? &kMethods : nullptr;
    return rc;
  }

  static constexpr sqlite3_io_methods kMethods = {
      .iVersion = 1,
      .xClose = [](sqlite3_file* f) { return methods(f)->xClose(real(f)); },
      .xRead = [](sqlite3_file* f, void* out, int size, sqlite3_int64 offset) {
        return methods(f)->xRead(real(f), out, size, offset);
      },
      .xWrite = [](sqlite3_file* f, const void* data, int size, sqlite3_int64 offset) {
        const int rc = self(f).plan->next(Operation::kWrite);
        return rc != SQLITE_OK ? rc : methods(f)->xWrite(real(f), data, size, offset);
      },
      .xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
        const int rc = self(f).plan->next(Operation::kTruncate);
        return rc != SQLITE_OK ? rc : methods(f)->xTruncate(real(f), size);
      },
      .xSync = [](sqlite3_file* f, int flags) {
        const int rc = self(f).plan->next(Operation::kSync);
        return rc != SQLITE_OK ? rc : methods(f)->xSync(real(f), flags);
      },
      .xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
        return methods(f)->xFileSize(real(f), size);
      },
      .xLock = [](sqlite3_file* f, int level) { return methods(f)->xLock(real(f), level); },
      .xUnlock = [](sqlite3_file* f, int level) { return methods(f)->xUnlock(real(f), level); },
      .xCheckReservedLock = [](sqlite3_file* f, int* out) {
        return methods(f)->xCheckReservedLock(real(f), out);
      },
      .xFileControl = [](sqlite3_file* f, int op, void* arg) {
        return methods(f)->xFileControl(real(f), op, arg);
      },
      .xSectorSize = [](sqlite3_file* f) { return methods(f)->xSectorSize(real(f)); },
      .xDeviceCharacteristics = [](sqlite3_file* f) {
        return methods(f)->xDeviceCharacteristics(real(f));
      },
      // Version 1: no shared memory (no WAL) and no memory mapping, so that every
      // write goes through xWrite.
      .xShmMap = nullptr,
      .xShmLock = nullptr,
      .xShmBarrier = nullptr,
      .xShmUnmap = nullptr,
      .xFetch = nullptr,
      .xUnfetch = nullptr,
  };

  sqlite3_vfs vfs_{};
  sqlite3_vfs* base_;
  FaultPlan& plan_;
};

// SQLite's own allocator with every allocation, and every reallocation that grows,
// passed through a FaultPlan, as SQLite's out-of-memory tests do. SQLite is shut
// down to swap allocators, so no connection may be open while one comes or goes;
// make it before a FaultyVfs, whose registration a restart would undo.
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

// "ok" when the database at `path` is sound, after SQLite has rolled back whatever
// an interrupted commit left in its journal; "absent" when there is no file.
std::string integrityCheck(const std::string& path) {
  if (!std::filesystem::exists(path)) return "absent";
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  if (opened != SQLITE_OK) return std::string("cannot open: ") + sqlite3_errmsg(raw);
  std::string result;
  char* message = nullptr;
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

// Every row the library consists of, and its schema: what two runs of one input onto
// equal outputs must agree on. The creation time differs from run to run and is left
// out; its presence is kept.
using Contents = std::vector<std::vector<Row>>;
Contents contents(const std::string& path) {
  const Database db(path);
  if (db.count("sqlite_master") == 0) return Contents(5);  // nothing was committed
  Contents tables;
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
  FaultyVfs vfs(plan);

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

// With synchronous=OFF and the rollback journal, a run makes no sync or truncate call:
// those kinds find no fault point, and the test says so when a change of settings
// brings such calls in.
INSTANTIATE_TEST_SUITE_P(
    Kinds, OutputFault,
    ::testing::Combine(
        ::testing::Values(
            FaultCase{"WriteFailsOnce", Operation::kWrite, SQLITE_IOERR_WRITE, false, true},
            FaultCase{"WritesFailFromThenOn", Operation::kWrite, SQLITE_IOERR_WRITE, true, true},
            FaultCase{"DiskFull", Operation::kWrite, SQLITE_FULL, true, true},
            FaultCase{"SyncFailsOnce", Operation::kSync, SQLITE_IOERR_FSYNC, false, false},
            FaultCase{"TruncateFailsOnce", Operation::kTruncate, SQLITE_IOERR_TRUNCATE, false,
                      false},
            FaultCase{"AllocationFailsOnce", Operation::kAllocate, SQLITE_NOMEM, false, true},
            FaultCase{"AllocationsFailFromThenOn", Operation::kAllocate, SQLITE_NOMEM, true,
                      true}),
        ::testing::Values(Target::kNewFile, Target::kExistingLibrary)),
    paramName);

}  // namespace
}  // namespace vorrel::testing
