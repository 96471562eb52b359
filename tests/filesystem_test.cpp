// The real file system in the way: outputs and inputs that permissions or the shape
// of the directory tree make unusable. Each run ends with status 1 and a message that
// says what went wrong, and leaves every file as it found it. (A missing input, a
// missing output directory, an input or output that is a directory and an existing
// file that is not a database are covered in run_test.cpp.)
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace vorrel::testing {
namespace {

namespace fs = std::filesystem;


// Root writes through any permission bit, so as root the converter is run as
// "nobody", whom permissions bind.
std::vector<std::string> boundByPermissions(const std::vector<std::string>& args) {
  std::vector<std::string> argv{VORREL_EXECUTABLE};
  if (::geteuid() == 0) {
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Every file under `dir` with its bytes; what a failed run must leave unchanged.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string bytes = "<directory>";
    if (!entry.is_directory()) {
      try {
        bytes = readFile(entry.path().string());
      } catch (const std::runtime_error&) {
        bytes = "<unreadable>";
      }
    }
    files[fs::relative(entry.path(), dir).string()] = bytes;
  }
  return files;
}

void makeLibrary(const std::string& input, const std::string& output) {
  const CommandResult made = runVorrel({input, output});
  ASSERT_EQ(made.status, 0) << made.err;
}

void makeReadOnly(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

// What a refused run says on standard output.
enum class Says {
  kCannotOpenInput,     // "Could not open library file <input>"
  kCannotOpenDatabase,  // "Could not open database."
  kStatementErrors,     // the existing tables, then the first write that failed, and no more
};

struct FilesystemCase {
  const char* name;
  // Prepares the scratch directory, which holds the valid library `input`; `output`
  // does not exist yet.
  std::function<void(const ScratchDir& dir, const std::string& input, const std::string& output)>
      prepare;
  Says says;
  std::string err;  // standard error after "vorrel: <path>: "
  bool outputUnderInput = false;  // the output path names a file inside the input file
};

void PrintTo(const FilesystemCase& c, std::ostream* out) { *out << c.name; }

// As root, the runs need a "nobody" who can reach the converter and the scratch
// directories; a missing input shows whether they can.
void skipUnlessPermissionsBind() {
  if (::geteuid() != 0) return;
  const ScratchDir dir;
  const CommandResult probe = runCommand(boundByPermissions({dir.file("a.old"), dir.file("a.db")}));
  if (!probe.err.ends_with(": No such file or directory\n")) {
    GTEST_SKIP() << "running as root, and nobody cannot run the converter here: " << probe.err;
  }
}

class Filesystem : public ::testing::TestWithParam<FilesystemCase> {
 protected:
  void SetUp() override { skipUnlessPermissionsBind(); }
};

TEST_P(Filesystem, RefusesWithStatusOneAndChangesNothing) {
  const FilesystemCase& c = GetParam();
  ScratchDir dir;
  const std::string input = dir.file("in.old");
  fixture::writeLibrary(input, fixture::randomLibrary(3, {.meanPeaks = 5}));
  const std::string output = c.outputUnderInput ? input + "/out.db" : dir.file("out.db");
  c.prepare(dir, input, output);
  const auto before = snapshot(dir.path());

  const CommandResult result = runCommand(boundByPermissions({input, output}));
  EXPECT_EQ(result.status, 1);
  switch (c.says) {
    case Says::kCannotOpenInput:
      EXPECT_EQ(result.out, "Could not open library file " + input + "\n");
      break;
    case Says::kCannotOpenDatabase:
      EXPECT_EQ(result.out, std::string(kReading) + "Could not open database.");
      break;
    case Says::kStatementErrors: {
      EXPECT_TRUE(result.out.starts_with(kReading)) << result.out;
      const auto errors = linesStartingWith(result.out, "Error in statement: ");
      ASSERT_EQ(errors.size(), 2u) << result.out;
      EXPECT_TRUE(errors[0].starts_with("Error in statement: CREATE TABLE LibInfo")) << errors[0];
      EXPECT_TRUE(errors[1].starts_with("Error in statement: INSERT INTO LibInfo")) << errors[1];
      break;
    }
  }
  const std::string named = c.says == Says::kCannotOpenInput ? input : output;
  EXPECT_EQ(result.err, "vorrel: " + named + ": " + c.err + "\n");
  EXPECT_EQ(snapshot(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Filesystem,
    ::testing::Values(
        FilesystemCase{"ReadOnlyLibrary",
                       [](const ScratchDir&, const std::string& input, const std::string& output) {
                         makeLibrary(input, output);
                         makeReadOnly(output);
                       },
                       Says::kCannotOpenDatabase, "the file cannot be written"},
        FilesystemCase{"NewFileInReadOnlyDirectory",
                       [](const ScratchDir& dir, const std::string&, const std::string&) {
                         makeReadOnly(dir.path());
                       },
                       Says::kCannotOpenDatabase, "unable to open database file (Permission denied)"},
        // The file itself may be written by anyone, but no journal can be created
        // beside it.
        FilesystemCase{"WritableLibraryInReadOnlyDirectory",
                       [](const ScratchDir& dir, const std::string& input,
                          const std::string& output) {
                         makeLibrary(input, output);
                         fs::permissions(output, static_cast<fs::perms>(0666));
                         makeReadOnly(dir.path());
                       },
                       Says::kStatementErrors,
                       "attempt to write a readonly database (its folder cannot be written, so no "
                       "journal can be made beside it); nothing of this conversion was committed"},
        FilesystemCase{"OutputUnderARegularFile",
                       [](const ScratchDir&, const std::string&, const std::string&) {},
                       Says::kCannotOpenDatabase, "unable to open database file (Not a directory)",
                       true},
        FilesystemCase{"UnreadableInput",
                       [](const ScratchDir&, const std::string& input, const std::string&) {
                         fs::permissions(input, fs::perms::none);
                       },
                       Says::kCannotOpenInput, "Permission denied"}),
    [](const auto& test) { return std::string(test.param.name); });

class FolderSync : public ::testing::Test {
 protected:
  void SetUp() override { skipUnlessPermissionsBind(); }
};

// A folder that can be written but not read (mode 0333) takes the library, but cannot
// be opened to be synced, so the file's name, or the journal's removal, may be lost
// to a power cut: the run says so and ends with status 1, its library committed.
TEST_F(FolderSync, AFolderThatCannotBeSyncedIsNamedAndTheRunFails) {
  for (const bool existingLibrary : {false, true}) {
    SCOPED_TRACE(existingLibrary ? "existing library" : "new file");
    ScratchDir dir;
    const std::string input = dir.file("in.old");
    fixture::writeLibrary(input, fixture::randomLibrary(3, {.meanPeaks = 5}));
    const fs::path folder = dir.path() / "unlisted";
    fs::create_directory(folder);
    const std::string output = (folder / "out.db").string();
    if (existingLibrary) {
      makeLibrary(input, output);
      fs::permissions(output, static_cast<fs::perms>(0666));
    }
    fs::permissions(folder, static_cast<fs::perms>(0333));

    const CommandResult result = runCommand(boundByPermissions({input, output}));
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.starts_with(kReading)) << result.out;
    EXPECT_EQ(result.err, "vorrel: " + output +
                              ": the library is committed, but its folder cannot be synced "
                              "(Permission denied), so it may not survive a power cut\n");
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(Database(output).count("RefSpectra"), existingLibrary ? 6 : 3);
    EXPECT_EQ(entriesOf(folder), std::set<std::string>{"out.db"});
  }
}

// The longest full path of a database that this SQLite opens: its file layer's limit
// less the "-journal" that the journal's name adds.
size_t longestDatabasePath() {
  return static_cast<size_t>(sqlite3_vfs_find(nullptr)->mxPathname) - std::strlen("-journal");
}

// A name under `dir`, through real folders of at most 200 bytes each, whose full path
// is `length` bytes; empty when `dir` itself is too long for that.
std::string nameOfFullLength(const fs::path& dir, size_t length) {
  fs::path at = fs::canonical(dir);
  const auto left = [&] { return length - at.string().size() - 1; };
  if (at.string().size() + 1 + 1 + std::strlen(".db") > length) return {};
  while (left() > 200 + std::strlen(".db")) {
    at /= std::string(199, 'd');
    fs::create_directories(at);
  }
  return (at / (std::string(left() - std::strlen(".db"), 'f') + ".db")).string();
}

// SQLite opens no database whose full path is longer than its limit, saying only
// "unable to open database file": both programs refuse such a name with the limit,
// before the input is read. The path is measured as SQLite does: absolute, with
// every symbolic link followed.
TEST(PathLimit, NamesLongerThanSQLiteCanOpenAreRefusedWithTheLimit) {
  ScratchDir dir;
  const std::string input = dir.file("in.old");
  fixture::writeLibrary(input, fixture::randomLibrary(3, {.meanPeaks = 5}));
  const size_t longest = longestDatabasePath();
  const std::string fits = nameOfFullLength(dir.path(), longest);
  const std::string over = nameOfFullLength(dir.path(), longest + 1);
  if (fits.empty()) GTEST_SKIP() << "the scratch folder's path is too long already";
  ASSERT_EQ(over.size(), longest + 1);
  // SQLite's own limit, so that the rule is the real one.
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(over.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr),
            SQLITE_CANTOPEN);
  sqlite3_close(raw);

  makeLibrary(input, fits);
  const CommandResult checked = runVorrelCheck({"--source", input, fits});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;

  const fs::path folder = fs::path(over).parent_path();
  fs::create_directory_symlink(folder, dir.path() / "link");
  const std::string reason = ": its full path is " + std::to_string(longest + 1) +
                             " bytes, longer than the " + std::to_string(longest) +
                             " bytes that SQLite can open\n";
  // SQLite makes the full path element by element from the working folder: one
  // longer than its buffer fails a name whose full path is short.
  const fs::path deep = fs::canonical(dir.path()) / std::string(200, 'e') /
                        std::string(200, 'e') / std::string(200, 'e');
  fs::create_directories(deep);
  const struct {
    const char* name;
    std::string output;
    std::string workingDir;
    std::string reason;
  } cases[] = {
      {"absolute", over, "", reason},
      {"relative to the working folder", fs::path(over).filename().string(), folder.string(),
       reason},
      {"through a symbolic link", (dir.path() / "link" / fs::path(over).filename()).string(), "",
       reason},
      {"from a working folder too long", "../../../short.db", deep.string(),
       ": SQLite cannot make its full path within " +
           std::to_string(sqlite3_vfs_find(nullptr)->mxPathname - 1) +
           " bytes (the working folder or a symbolic link on the way is longer)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult converted =
        runCommand(vorrelCommand({input, c.output}), {.workingDir = c.workingDir});
    EXPECT_EQ(converted.status, 1);
    EXPECT_EQ(converted.out, "");
    EXPECT_EQ(converted.err, "vorrel: " + c.output + c.reason);
    EXPECT_FALSE(fs::exists(over));
    EXPECT_FALSE(fs::exists(dir.path() / "short.db"));
  }
  // A file made there by other means still cannot be checked.
  fs::copy_file(fits, over);
  const CommandResult refused = runVorrelCheck({over});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "vorrel-check: " + over + reason);
}

}  // namespace
}  // namespace vorrel::testing
