// Power cuts, simulated the way SQLite's crash tests do. A conversion runs with a VFS
// that records what it does to its files: creations, writes, truncations, syncs,
// deletions, and the syncs of their folder as they happen (by SQLite or by the
// converter), all passed through to the real files. The record is then replayed up to
// a cut point (before each sync of a file or of the folder, and after the run has
// ended with status 0), and the files are rebuilt as the disk could hold them had the
// power gone then: what the syncs before the cut made durable, and of the later
// changes none, all, those before a point, all but one, or a random part, whole or
// torn at 512-byte sectors. A name made or removed lasts only once its folder is
// synced, as on a file system that orders nothing; a name removed and made again
// names a new file, and the old one comes back with the old name when the cut takes
// both changes away.
//
// Each rebuilt state is opened with the normal storage layer, which rolls back a
// journal it finds hot and recovers a write-ahead log. It must then hold the state
// before the run (no table for a new file, the old rows of an existing library) or
// the whole new one. Neither PRAGMA integrity_check nor vorrel-check may find it
// damaged, and after status 0 every state must hold the whole library.
//
// The runs: onto a new file; onto an existing library; onto one in WAL mode, whose
// log moves into the file, or stays where a reader holds the old state; and a rerun
// onto a file that a cut left with a hot journal, the recovery man/vorrel.1 gives.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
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
  enum Kind { kCreate, kWrite, kTruncate, kSync, kDelete, kSyncFolder } kind;
  std::string file{};   // none for a folder sync
  int64_t offset = 0;   // write: where; truncate: the new size
  std::string bytes{};  // write
};

class Recorder : public FileEvents {
 public:
  explicit Recorder(const fs::path& folder) : folder_(fs::canonical(folder)) {}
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
  int sync(const char* file) override {
    changes_.push_back({Change::kSync, nameOf(file)});
    return SQLITE_OK;
  }
  void opened(const char* file, int, bool created) override {
    if (created) changes_.push_back({Change::kCreate, nameOf(file)});
  }
  void deleting(const char* file) override { changes_.push_back({Change::kDelete, nameOf(file)}); }
  void folderSynced(const char* folder) override {
    if (fs::path(folder) == folder_) changes_.push_back({Change::kSyncFolder});
  }

 private:
  static std::string nameOf(const char* file) { return fs::path(file).filename().string(); }

  fs::path folder_;
  std::vector<Change> changes_;
};

// Which of the changes that no sync has made durable reach the disk before the cut;
// changes are known by their place in the record.
struct Survivors {
  enum Kind { kNone, kAll, kBefore, kAllBut, kRandomWhole, kRandomSectors } kind;
  size_t place = 0;    // kBefore: the first change lost; kAllBut: the one change lost
  uint32_t seed = 0;   // kRandomWhole, kRandomSectors

  // A number drawn for the change at `at`, the same on every call.
  uint32_t draw(size_t at) const {
    std::seed_seq seq{seed, static_cast<uint32_t>(at)};
    std::mt19937 random(seq);
    return static_cast<uint32_t>(random());
  }
  bool keeps(size_t at) const {
    switch (kind) {
      case kNone: return false;
      case kAll: return true;
      case kBefore: return at < place;
      case kAllBut: return at != place;
      default: return (draw(at) & 1) != 0;
    }
  }
  std::string describe() const {
    const char* names[] = {"none", "all", "before", "all but", "random", "random sectors"};
    std::string text = names[kind];
    if (kind == kBefore || kind == kAllBut) text += " change " + std::to_string(place);
    if (kind >= kRandomWhole) text += ", seed " + std::to_string(seed);
    return text;
  }
};

// The files of the folder as the disk holds them: each file its durable content and
// the changes since its last sync, and each name the file it durably names and the
// changes of names since the folder's last sync.
class Disk {
 public:
  explicit Disk(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with("-shm")) continue;  // not watched; rebuilt from the log
      live_[name] = durableNames_[name] = files_.size();
      files_.push_back({readFile(entry.path().string()), {}});
    }
  }

  void apply(const Change& change, size_t at) {
    switch (change.kind) {
      case Change::kCreate:
        live_[change.file] = files_.size();
        files_.emplace_back();
        pendingNames_.push_back({at, change.kind, change.file, live_[change.file]});
        break;
      case Change::kWrite:
      case Change::kTruncate:
        files_[liveFile(change.file)].pending.push_back({at, change});
        break;
      case Change::kSync: {
        File& file = files_[liveFile(change.file)];
        for (const Pending& pending : file.pending) applyTo(file.durable, pending.change, 0, true);
        file.pending.clear();
        break;
      }
      case Change::kDelete:
        pendingNames_.push_back({at, change.kind, change.file, liveFile(change.file)});
        live_.erase(change.file);
        break;
      case Change::kSyncFolder:
        for (const NameChange& name : pendingNames_) applyTo(durableNames_, name);
        pendingNames_.clear();
        break;
    }
  }

  // The places of the changes that are not yet durable, in order.
  std::vector<size_t> pendingPlaces() const {
    std::vector<size_t> places;
    for (const NameChange& name : pendingNames_) places.push_back(name.at);
    for (const File& file : files_) {
      for (const Pending& pending : file.pending) places.push_back(pending.at);
    }
    std::sort(places.begin(), places.end());
    return places;
  }

  // Writes the files into `folder` as the disk holds them after a cut now.
  void cut(const Survivors& survivors, const fs::path& folder) const {
    std::map<std::string, size_t> names = durableNames_;
    for (const NameChange& name : pendingNames_) {
      if (survivors.keeps(name.at)) applyTo(names, name);
    }
    for (const auto& [name, index] : names) {
      const File& file = files_[index];
      std::string bytes = file.durable;
      for (const Pending& pending : file.pending) {
        if (survivors.kind == Survivors::kRandomSectors && pending.change.kind == Change::kWrite) {
          applyTo(bytes, pending.change, survivors.draw(pending.at), false);
        } else if (survivors.keeps(pending.at)) {
          applyTo(bytes, pending.change, 0, true);
        }
      }
      writeFile((folder / name).string(), bytes);
    }
  }

 private:
  struct Pending {
    size_t at;
    Change change;
  };
  struct File {
    std::string durable;
    std::vector<Pending> pending;
  };
  struct NameChange {
    size_t at;
    Change::Kind kind;  // kCreate or kDelete
    std::string name;
    size_t file;
  };

  size_t liveFile(const std::string& name) const {
    const auto found = live_.find(name);
    if (found != live_.end()) return found->second;
    ADD_FAILURE() << "a change of " << name << ", which no file has as its name";
    return 0;
  }

  static void applyTo(std::map<std::string, size_t>& names, const NameChange& change) {
    if (change.kind == Change::kCreate) {
      names[change.name] = change.file;
    } else if (const auto named = names.find(change.name);
               named != names.end() && named->second == change.file) {
      names.erase(named);
    }
  }

  // A write lands whole, or sector by sector as `seed` picks them.
  static void applyTo(std::string& bytes, const Change& change, uint32_t seed, bool whole) {
    std::mt19937 pick(seed);
    if (change.kind == Change::kTruncate) {
      if (whole || (pick() & 1)) bytes.resize(static_cast<size_t>(change.offset));
      return;
    }
    const size_t at = static_cast<size_t>(change.offset);
    if (bytes.size() < at + change.bytes.size()) bytes.resize(at + change.bytes.size(), '\0');
    for (size_t done = 0; done < change.bytes.size(); done += kSector) {
      const size_t length = std::min(kSector, change.bytes.size() - done);
      if (whole || (pick() & 1)) bytes.replace(at + done, length, change.bytes, done, length);
    }
  }

  std::vector<File> files_;
  std::map<std::string, size_t> live_;          // the names as the run sees them
  std::map<std::string, size_t> durableNames_;  // the names the folder durably holds
  std::vector<NameChange> pendingNames_;
};

// The disk states a cut may leave when `pending` are the changes not yet durable:
// every one of them lost alone, the changes before every one of them landed, and
// random draws.
// `places` bounds the pending changes taken one by one (kBefore, kAllBut): beyond it,
// that many spread evenly from the first to the last, for a run of thousands of writes.
std::vector<Survivors> survivorsFor(const std::vector<size_t>& pending, size_t places = SIZE_MAX) {
  constexpr uint32_t kSeeds = 8;
  std::vector<Survivors> all = {{Survivors::kNone}, {Survivors::kAll}};
  if (pending.empty()) return all;
  std::vector<size_t> taken = pending;
  if (pending.size() > places && places > 1) {
    taken.clear();
    for (size_t k = 0; k < places; ++k) {
      taken.push_back(pending[k * (pending.size() - 1) / (places - 1)]);
    }
  }
  for (const size_t place : taken) {
    if (place != pending.front()) all.push_back({Survivors::kBefore, place});
    all.push_back({Survivors::kAllBut, place});
  }
  for (uint32_t seed = 0; seed < kSeeds; ++seed) {
    all.push_back({Survivors::kRandomWhole, 0, seed});
    all.push_back({Survivors::kRandomSectors, 0, seed});
  }
  return all;
}

// What vorrel-check says of `path`, without the line that names it.
std::pair<int, std::string> checkerVerdict(const std::string& path) {
  const CommandResult result = runVorrelCheck({path});
  const size_t firstLineEnd = result.out.find('\n');
  return {result.status, result.out.substr(firstLineEnd == std::string::npos ? 0 : firstLineEnd)};
}

// A library as found after a cut: once SQLite has rolled back or recovered what it
// finds, its rows and what vorrel-check says of it.
struct Found {
  std::string integrity;
  Contents contents;
  std::pair<int, std::string> verdict;
  bool operator==(const Found&) const = default;
};

// What the folder holds as "out.db"; a file that is not there yet is found empty.
Found found(const fs::path& folder) {
  const std::string db = (folder / "out.db").string();
  if (!fs::exists(db)) writeFile(db, "");
  std::string integrity = integrityCheck(db);  // rolls back a hot journal, recovers a log
  try {
    return {std::move(integrity), contents(db), checkerVerdict(db)};
  } catch (const std::runtime_error& error) {
    return {integrity + "; unreadable: " + error.what(), {}, {}};
  }
}

// The files of `folder` with their bytes, but for the shared memory of a log.
std::map<std::string, std::string> filesOf(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with("-shm")) files[name] = readFile(entry.path().string());
  }
  return files;
}

// One recorded run onto `folder`/out.db, and its disk as it was before; the states it
// rebuilds go into a folder of `scratch` of the same name.
class RecordedRun {
 public:
  RecordedRun(const fs::path& folder, const std::string& input, const fs::path& scratch)
      : folder_(folder), scratch_(scratch / folder.filename()), start_(folder), recorder_(folder) {
    fs::create_directory(scratch_);
    const fs::path before = rebuildAt(start_, {Survivors::kAll});
    before_ = found(before);
    WatchedVfs vfs(recorder_);
    result_ = runInProcess({input, (folder / "out.db").string()});
  }

  const CommandResult& result() const { return result_; }
  const Found& before() const { return before_; }

  // Whether pages went to the database while the transaction still wrote its journal,
  // as they do once the library outgrows the page cache.
  bool wroteTheDatabaseBeforeTheJournalWasDone() const {
    const auto firstDatabaseWrite = std::find_if(
        changes().begin(), changes().end(),
        [](const Change& c) { return c.kind == Change::kWrite && c.file == "out.db"; });
    return std::any_of(firstDatabaseWrite, changes().end(), [](const Change& c) {
      return c.kind == Change::kWrite && c.file == "out.db-journal";
    });
  }

  // The record, replayed whole, gives the files as they are.
  void expectRecordGivesTheFiles() { EXPECT_EQ(filesOf(rebuildAll()), filesOf(folder_)); }


  // The disk after the whole record.
  fs::path rebuildAll() { return rebuildAt(replayedTo(changes().size()), {Survivors::kAll}); }

  // The disk of a cut before the last sync of `file`, with the first half of the
  // changes since landed.
  fs::path rebuildHalfwayToLastSyncOf(const std::string& file) {
    size_t lastSync = 0;
    for (size_t i = 0; i < changes().size(); ++i) {
      if (changes()[i].kind == Change::kSync && changes()[i].file == file) lastSync = i;
    }
    const Disk disk = replayedTo(lastSync);
    const std::vector<size_t> pending = disk.pendingPlaces();
    EXPECT_GT(pending.size(), 1u);
    return rebuildAt(disk, {Survivors::kBefore, pending.empty() ? 0 : pending[pending.size() / 2]});
  }

  // Every cut leaves the state before the run or `whole`, and after status 0 only
  // `whole`.
  void expectEveryCutLeavesTheOldStateOrTheWhole(const Found& whole, const char* name,
                                                 size_t places = SIZE_MAX) {
    std::vector<size_t> cuts;  // before each sync of a file or the folder, and after the run
    for (size_t i = 0; i < changes().size(); ++i) {
      const Change::Kind kind = changes()[i].kind;
      if (kind == Change::kSync || kind == Change::kSyncFolder) cuts.push_back(i);
    }
    cuts.push_back(changes().size());
    Disk disk = start_;
    size_t applied = 0;
    size_t states = 0;
    for (const size_t cutAt : cuts) {
      for (; applied < cutAt; ++applied) disk.apply(changes()[applied], applied);
      for (const Survivors& survivors : survivorsFor(disk.pendingPlaces(), places)) {
        SCOPED_TRACE("cut before change " + std::to_string(cutAt) + " of " +
                     std::to_string(changes().size()) + ", survivors " + survivors.describe());
        const fs::path rebuilt = rebuildAt(disk, survivors);
        const Found state = found(rebuilt);
        fs::remove_all(rebuilt);
        ++states;
        ASSERT_EQ(state.integrity, "ok");
        if (cutAt == changes().size()) {
          EXPECT_TRUE(state == whole) << "status 0 came before the library was durable";
        } else {
          EXPECT_TRUE(state == whole || state == before_)
              << "neither the old state nor the whole library";
        }
      }
    }
    std::cout << "[ cuts     ] " << name << ": " << cuts.size() << " cut points, " << states
              << " disk states\n";
  }

 private:
  const std::vector<Change>& changes() const { return recorder_.changes(); }

  Disk replayedTo(size_t end) const {
    Disk disk = start_;
    for (size_t i = 0; i < end; ++i) disk.apply(changes()[i], i);
    return disk;
  }

  fs::path rebuildAt(const Disk& disk, const Survivors& survivors) {
    const fs::path rebuilt = scratch_ / ("state" + std::to_string(rebuilt_++));
    EXPECT_TRUE(fs::create_directory(rebuilt)) << rebuilt;
    disk.cut(survivors, rebuilt);
    return rebuilt;
  }

  fs::path folder_;
  fs::path scratch_;
  Disk start_;
  Recorder recorder_;
  Found before_;
  CommandResult result_;
  size_t rebuilt_ = 0;
};

fixture::FixtureLibrary library(uint64_t seed) {
  return fixture::randomLibrary(300, {.seed = seed, .meanPeaks = 30});
}

// A library whose database outgrows the page cache (2000 pages), so that pages reach
// the file before COMMIT, after the journal is synced.
fixture::FixtureLibrary libraryLargerThanTheCache() {
  return fixture::randomLibrary(2200, {.seed = 3, .meanPeaks = 400});
}

enum class Target {
  kNewFile,
  kExistingLibrary,
  kLogLibrary,            // an existing library in WAL mode
  kLogLibraryWithReader,  // the same, read by another connection all along
  kRerunNewFile,          // a run onto a new file cut short, then a run again
  kRerunExistingLibrary,
  kLargerThanTheCache,    // a new file whose pages reach it before COMMIT
};

const char* nameOf(Target target) {
  switch (target) {
    case Target::kNewFile: return "NewFile";
    case Target::kExistingLibrary: return "ExistingLibrary";
    case Target::kLogLibrary: return "LogLibrary";
    case Target::kLogLibraryWithReader: return "LogLibraryWithReader";
    case Target::kRerunNewFile: return "RerunNewFile";
    case Target::kRerunExistingLibrary: return "RerunExistingLibrary";
    case Target::kLargerThanTheCache: return "LargerThanTheCache";
  }
  return "";
}
void PrintTo(Target target, std::ostream* out) { *out << nameOf(target); }

// A read transaction on the library, open until it goes.
class Reader {
 public:
  explicit Reader(const std::string& path) : db_(path) {
    db_.query("BEGIN");
    db_.count("RefSpectra");
  }

 private:
  Database db_;
};

class PowerCut : public ::testing::TestWithParam<Target> {};

TEST_P(PowerCut, EveryCutLeavesTheOldStateOrTheWholeLibrary) {
  const Target target = GetParam();
  const bool rerun = target == Target::kRerunNewFile || target == Target::kRerunExistingLibrary;
  const bool existing = target != Target::kNewFile && target != Target::kRerunNewFile &&
                        target != Target::kLargerThanTheCache;
  const bool log = target == Target::kLogLibrary || target == Target::kLogLibraryWithReader;
  ScratchDir dir;
  const fs::path work = dir.path() / "run";
  fs::create_directory(work);
  const std::string input = dir.file("in.old");
  const std::string output = (work / "out.db").string();
  fixture::writeLibrary(
      input, target == Target::kLargerThanTheCache ? libraryLargerThanTheCache() : library(1));
  if (existing) {
    fixture::writeLibrary(dir.file("earlier.old"), library(2));
    ASSERT_EQ(runVorrel({dir.file("earlier.old"), output}).status, 0);
    if (log) runSql(output, "PRAGMA journal_mode=WAL");
  }

  const fs::path scratch = dir.path() / "states";
  fs::create_directory(scratch);
  std::optional<Reader> reader;
  if (target == Target::kLogLibraryWithReader) reader.emplace(output);
  auto run = std::make_unique<RecordedRun>(work, input, scratch);
  ASSERT_EQ(run->result().status, 0) << run->result().out << run->result().err;
  if (reader) {
    ASSERT_TRUE(run->result().err.ends_with("another connection still reads from it\n"))
        << run->result().err;
  }
  run->expectRecordGivesTheFiles();
  if (target == Target::kLargerThanTheCache) {
    EXPECT_TRUE(run->wroteTheDatabaseBeforeTheJournalWasDone())
        << "the library fitted in the cache; nothing reached the file before COMMIT";
  }

  if (rerun) {
    // Cut before the database's last sync with half of its writes landed: a torn file
    // and the hot journal that mends it. The rerun finds it so.
    const fs::path cut = run->rebuildHalfwayToLastSyncOf("out.db");
    ASSERT_TRUE(fs::exists(cut / "out.db-journal"));
    const Found before = run->before();
    const fs::path again = dir.path() / "rerun";
    fs::copy(cut, again);
    run = std::make_unique<RecordedRun>(again, input, scratch);
    ASSERT_EQ(run->result().status, 0) << run->result().out << run->result().err;
    ASSERT_TRUE(run->before() == before) << "the cut chosen does not roll back to the old state";
    run->expectRecordGivesTheFiles();
  }
  const Found whole = found(run->rebuildAll());
  ASSERT_EQ(whole.integrity, "ok");
  ASSERT_FALSE(whole == run->before()) << "the run changed nothing";
  // Thousands of page writes between two syncs: a sample of them one by one.
  run->expectEveryCutLeavesTheOldStateOrTheWhole(
      whole, nameOf(target), target == Target::kLargerThanTheCache ? 24 : SIZE_MAX);
}

INSTANTIATE_TEST_SUITE_P(Targets, PowerCut,
                         ::testing::Values(Target::kNewFile, Target::kExistingLibrary,
                                           Target::kLogLibrary, Target::kLogLibraryWithReader,
                                           Target::kRerunNewFile, Target::kRerunExistingLibrary,
                                           Target::kLargerThanTheCache),
                         [](const auto& target) { return std::string(nameOf(target.param)); });

}  // namespace
}  // namespace vorrel::testing
