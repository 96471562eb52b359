// Power cuts, simulated the way SQLite's crash tests do. A conversion runs with a VFS
// that records what it does to its files: creations, writes, truncations, syncs and
// deletions, all passed through to the real files. The record is then replayed up to
// a cut point (before each sync, and after the run has ended with status 0), and the
// files are rebuilt as the disk could hold them had the power gone then: what the
// syncs before the cut made durable, and of the later changes none, all, the first
// few, or a random part, whole or torn at 512-byte sectors. A file's name lasts only
// once its folder is synced, as on a file system that orders nothing.
//
// Each rebuilt state is opened with the normal storage layer, which rolls back a
// journal it finds hot. A new file must then hold no table or the whole library; an
// existing library exactly its old rows, or those and the whole new block. Neither
// PRAGMA integrity_check nor vorrel-check may find it damaged, and after status 0
// nothing may be lost at all.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "watched_vfs.h"

namespace vorrel::testing {
namespace {

namespace fs = std::filesystem;

constexpr size_t kSector = 512;

// One change of the disk, as the VFS saw it; files are named without their folder.
struct Change {
  enum Kind { kCreate, kWrite, kTruncate, kSync, kDelete } kind;
  std::string file{};
  int64_t offset = 0;        // write: where; truncate: the new size
  std::string bytes{};       // write
  bool syncsFolder = false;  // sync, delete: the folder is synced too
};

class Recorder : public FileEvents {
 public:
  const std::vector<Change>& changes() const { return changes_; }

  int write(const char* file, const void* data, int size, sqlite3_int64 offset) override {
    changes_.push_back({Change::kWrite, nameOf(file), offset,
                        std::string(static_cast<const char*>(data), static_cast<size_t>(size))});
    return SQLITE_OK;
  }
  int truncate(const char* file, sqlite3_int64 size) override {
    changes_.push_back({Change::kTruncate, nameOf(file), size});
    return SQLITE_OK;
  }
  // The default VFS syncs the folder too on the first sync of a journal it created.
  int sync(const char* file) override {
    const std::string name = nameOf(file);
    const bool newJournal = newJournals_.erase(name) > 0;
    changes_.push_back({.kind = Change::kSync, .file = name, .syncsFolder = newJournal});
    return SQLITE_OK;
  }
  void opened(const char* file, int flags, bool created) override {
    if (!created) return;
    changes_.push_back({Change::kCreate, nameOf(file)});
    if (flags & SQLITE_OPEN_MAIN_JOURNAL) newJournals_.insert(nameOf(file));
  }
  void deleted(const char* file, bool syncDirectory) override {
    changes_.push_back(
        {.kind = Change::kDelete, .file = nameOf(file), .syncsFolder = syncDirectory});
  }

 private:
  static std::string nameOf(const char* file) { return fs::path(file).filename().string(); }

  std::vector<Change> changes_;
  std::set<std::string> newJournals_;
};

// Which of the changes that no sync has made durable reach the disk before the cut.
enum class Survivors { kNone, kAll, kFirstHalf, kRandomWhole, kRandomSectors };

// The files of the folder, each as the disk holds it: durable content, and the
// changes since its last sync. Names come and go durably only with a folder sync.
class Disk {
 public:
  explicit Disk(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      files_[name] = {readFile(entry.path().string()), {}};
      durablyThere_.insert(name);
    }
  }

  void apply(const Change& change) {
    File& file = files_[change.file];
    switch (change.kind) {
      case Change::kCreate:
        // One run makes each of its files once; a second life of a name is not modelled.
        EXPECT_TRUE(file.durable.empty() && file.pending.empty()) << change.file;
        file = {};
        pendingNames_.push_back(change);
        break;
      case Change::kWrite:
      case Change::kTruncate:
        file.pending.push_back(change);
        break;
      case Change::kSync:
        for (const Change& pending : file.pending) applyTo(file.durable, pending, 0, kAll);
        file.pending.clear();
        if (change.syncsFolder) syncFolder();
        break;
      case Change::kDelete:
        pendingNames_.push_back(change);
        if (change.syncsFolder) syncFolder();
        break;
    }
  }

  // Writes the files into `folder` as the disk holds them after a cut now.
  void cut(Survivors survivors, std::mt19937& random, const fs::path& folder) const {
    std::set<std::string> there = durablyThere_;
    const auto keeps = [&](size_t index, size_t count) {
      switch (survivors) {
        case Survivors::kNone: return false;
        case Survivors::kAll: return true;
        case Survivors::kFirstHalf: return index < count / 2;
        default: return (random() & 1) != 0;
      }
    };
    for (size_t i = 0; i < pendingNames_.size(); ++i) {
      if (!keeps(i, pendingNames_.size())) continue;
      const Change& change = pendingNames_[i];
      if (change.kind == Change::kCreate) there.insert(change.file);
      else there.erase(change.file);
    }
    for (const std::string& name : there) {
      const File& file = files_.at(name);
      std::string bytes = file.durable;
      for (size_t i = 0; i < file.pending.size(); ++i) {
        if (survivors == Survivors::kRandomSectors) {
          applyTo(bytes, file.pending[i], static_cast<uint32_t>(random()), kRandomSectors);
        } else if (keeps(i, file.pending.size())) {
          applyTo(bytes, file.pending[i], 0, kAll);
        }
      }
      writeFile((folder / name).string(), bytes);
    }
  }

 private:
  struct File {
    std::string durable;
    std::vector<Change> pending;
  };
  enum Sectors { kAll, kRandomSectors };

  void syncFolder() {
    for (const Change& change : pendingNames_) {
      if (change.kind == Change::kCreate) durablyThere_.insert(change.file);
      else durablyThere_.erase(change.file);
    }
    pendingNames_.clear();
  }

  // A write lands whole, or sector by sector as `seed` picks them.
  static void applyTo(std::string& bytes, const Change& change, uint32_t seed, Sectors sectors) {
    if (change.kind == Change::kTruncate) {
      if (sectors == kAll || (seed & 1)) bytes.resize(static_cast<size_t>(change.offset));
      return;
    }
    const size_t at = static_cast<size_t>(change.offset);
    if (bytes.size() < at + change.bytes.size()) bytes.resize(at + change.bytes.size(), '\0');
    std::mt19937 pick(seed);
    for (size_t done = 0; done < change.bytes.size(); done += kSector) {
      const size_t length = std::min(kSector, change.bytes.size() - done);
      if (sectors == kAll || (pick() & 1)) {
        bytes.replace(at + done, length, change.bytes, done, length);
      }
    }
  }

  std::map<std::string, File> files_;
  std::set<std::string> durablyThere_;
  std::vector<Change> pendingNames_;
};

// What vorrel-check says of `path`, without the line that names it.
std::pair<int, std::string> checkerVerdict(const std::string& path) {
  const CommandResult result = runVorrelCheck({path});
  const size_t firstLineEnd = result.out.find('\n');
  return {result.status, result.out.substr(firstLineEnd == std::string::npos ? 0 : firstLineEnd)};
}

fixture::FixtureLibrary library(uint64_t seed) {
  return fixture::randomLibrary(300, {.seed = seed, .meanPeaks = 30});
}

// A library whose database outgrows the page cache (2000 pages), so that pages reach
// the file before COMMIT, after the journal is synced.
fixture::FixtureLibrary libraryLargerThanTheCache() {
  return fixture::randomLibrary(2500, {.seed = 3, .meanPeaks = 400});
}

enum class Target { kNewFile, kExistingLibrary, kLargerThanTheCache };
const char* nameOf(Target target) {
  switch (target) {
    case Target::kNewFile:
      return "NewFile";
    case Target::kExistingLibrary:
      return "ExistingLibrary";
    case Target::kLargerThanTheCache:
      return "LargerThanTheCache";
  }
  return "";
}
void PrintTo(Target target, std::ostream* out) { *out << nameOf(target); }

class PowerCut : public ::testing::TestWithParam<Target> {};

TEST_P(PowerCut, EveryCutLeavesTheOldStateOrTheWholeLibrary) {
  const bool existing = GetParam() == Target::kExistingLibrary;
  ScratchDir dir;
  const fs::path work = dir.path() / "run";
  fs::create_directory(work);
  const std::string input = dir.file("in.old");
  const std::string output = (work / "out.db").string();
  fixture::writeLibrary(
      input, GetParam() == Target::kLargerThanTheCache ? libraryLargerThanTheCache() : library(1));

  // The states a cut may leave: nothing (or the earlier library), and everything.
  const std::string before = dir.file("before.db");
  if (existing) {
    fixture::writeLibrary(dir.file("earlier.old"), library(2));
    ASSERT_EQ(runVorrel({dir.file("earlier.old"), before}).status, 0);
    fs::copy_file(before, output);
  } else {
    writeFile(before, "");
  }
  const Disk start(work);
  Recorder recorder;
  {
    WatchedVfs vfs(recorder);
    const CommandResult run = runInProcess({input, output});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }
  const std::string after = dir.file("after.db");
  fs::copy_file(output, after);
  const Contents oldContents = contents(before);
  const Contents newContents = contents(after);
  const auto oldVerdict = checkerVerdict(before);
  const auto newVerdict = checkerVerdict(after);

  const std::vector<Change>& changes = recorder.changes();
  if (GetParam() == Target::kLargerThanTheCache) {
    // Pages went to the database while the transaction still wrote its journal.
    const auto firstDatabaseWrite = std::find_if(
        changes.begin(), changes.end(),
        [](const Change& c) { return c.kind == Change::kWrite && c.file == "out.db"; });
    EXPECT_TRUE(std::any_of(firstDatabaseWrite, changes.end(), [](const Change& c) {
      return c.kind == Change::kWrite && c.file == "out.db-journal";
    })) << "the library fitted in the cache; nothing reached the file before COMMIT";
  }
  std::vector<size_t> cuts;  // before each sync, and after the run
  for (size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].kind == Change::kSync) cuts.push_back(i);
  }
  cuts.push_back(changes.size());

  Disk disk = start;
  size_t applied = 0;
  size_t states = 0;
  for (const size_t cutAt : cuts) {
    for (; applied < cutAt; ++applied) disk.apply(changes[applied]);
    for (const Survivors survivors : {Survivors::kNone, Survivors::kAll, Survivors::kFirstHalf,
                                      Survivors::kRandomWhole, Survivors::kRandomSectors}) {
      const int tries = survivors >= Survivors::kRandomWhole ? 4 : 1;
      for (int seed = 0; seed < tries; ++seed) {
        const std::string where = "cut before change " + std::to_string(cutAt) + " of " +
                                  std::to_string(changes.size()) + ", survivors " +
                                  std::to_string(static_cast<int>(survivors)) + ", seed " +
                                  std::to_string(seed);
        SCOPED_TRACE(where);
        const fs::path rebuilt = dir.path() / ("cut" + std::to_string(states++));
        fs::create_directory(rebuilt);
        std::mt19937 random(static_cast<uint32_t>(seed));
        disk.cut(survivors, random, rebuilt);
        const std::string db = (rebuilt / "out.db").string();
        if (!fs::exists(db)) writeFile(db, "");  // the name was not durable yet

        ASSERT_EQ(integrityCheck(db), "ok");  // rolls back a hot journal
        const Contents found = contents(db);
        const bool whole = found == newContents;
        EXPECT_TRUE(whole || found == oldContents) << "neither the old state nor the whole library";
        EXPECT_EQ(checkerVerdict(db), whole ? newVerdict : oldVerdict);
        if (cutAt == changes.size() && survivors == Survivors::kNone) {
          EXPECT_TRUE(whole) << "status 0 came before the library was durable";
        }
      }
    }
  }
  std::cout << "[ cuts     ] " << nameOf(GetParam()) << ": " << cuts.size() << " cut points, "
            << states << " disk states\n";
}

INSTANTIATE_TEST_SUITE_P(Targets, PowerCut,
                         ::testing::Values(Target::kNewFile, Target::kExistingLibrary,
                                           Target::kLargerThanTheCache),
                         [](const auto& target) { return std::string(nameOf(target.param)); });

}  // namespace
}  // namespace vorrel::testing
