// Shared helpers for the tests: scratch directories, running the executable, and
// reading a database back.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "legacy/library_source.h"
#include "library_writer.h"
#include "sqlite/handles.h"
#include "scratch_dir.h"

namespace vorrel::testing {

using fixture::ScratchDir;

struct CommandResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Sanitizers reserve terabytes of address space, so a limit on it means nothing there.
// GCC names a sanitizer by a macro, clang by a feature.
#if defined(__has_feature)
#define VORREL_HAS_FEATURE(feature) __has_feature(feature)
#else
#define VORREL_HAS_FEATURE(feature) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || VORREL_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__) || VORREL_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// How a child process is started; by default with no standard input and both output
// streams read through pipes.
struct ChildOptions {
  std::string workingDir{};         // the directory it runs in, when set
  uint64_t addressSpaceLimit = 0;   // its RLIMIT_AS in bytes, when not 0
  uint64_t fileSizeLimit = 0;       // its RLIMIT_FSIZE in bytes, when not 0
  std::string stdoutFile{};         // its standard output is appended to this file, when set
  bool stdoutReaderGone = false;    // its standard output is a pipe nobody reads
  std::vector<std::string> environment{};  // NAME=VALUE settings added to its environment
  uint64_t processLimit = 0;        // its RLIMIT_NPROC, when not 0
  uint64_t openFileLimit = 0;       // its RLIMIT_NOFILE, when not 0
};

// A running child process whose output streams are read as it runs.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~Child();  // kills and reaps a child that still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads on until standard output (or error) holds `text`; false when it ends first.
  bool awaitOutput(std::string_view text) { return await(out_, text); }
  bool awaitError(std::string_view text) { return await(err_, text); }
  void signal(int number) const;
  // Reads both streams to their end and reaps the child.
  CommandResult wait();

 private:
  bool await(const std::string& stream, std::string_view text);
  bool readSome();  // false when both streams have ended

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
};

// Runs `argv` (argv[0] is the program path) with no standard input.
CommandResult runCommand(const std::vector<std::string>& argv, const ChildOptions& options = {});
// The vorrel command line for these arguments.
std::vector<std::string> vorrelCommand(const std::vector<std::string>& args);
// Runs the vorrel executable with these arguments.
CommandResult runVorrel(const std::vector<std::string>& args);
// Runs the conversion in this process, capturing both streams.
CommandResult runInProcess(const std::vector<std::string>& args);
// Runs the vorrel-check executable with these arguments.
CommandResult runVorrelCheck(const std::vector<std::string>& args);

// What the converter prints once it has read its input.
inline constexpr char kReading[] = "Reading in library from file\n";

// vorrel-check's usage line, which every command-line error ends with.
inline constexpr char kCheckUsage[] =
    "Usage: vorrel-check [--help] [--version] [--source LIBRARY] DB\n";

// One old-layout record with these fields; the others keep FixtureSpectrum's defaults.
fixture::FixtureSpectrum record(int32_t sortKey, std::string sequence, std::string modCodes,
                                std::vector<fixture::FixturePeak> peaks);

// `count` peaks at m/z 100, 110, 120, ... of intensity 1000: both arrays compress.
std::vector<fixture::FixturePeak> evenPeaks(int count);

// The libLSID of a library converted to `outputPath`.
std::string lsidOf(const std::string& outputPath);

// The names of the entries of `dir`.
std::set<std::string> entriesOf(const std::filesystem::path& dir);

// zlib's compress() of `raw` at the default level.
std::string zlibCompress(std::string_view raw);

// The lines of `text` that start with `prefix`, without their line ends.
std::vector<std::string> linesStartingWith(const std::string& text, std::string_view prefix);

// A library held in memory, as a pipe's is, with its entries at hand in file order.
class HeldLibrary {
 public:
  explicit HeldLibrary(std::unique_ptr<LibrarySource> source);
  const LibrarySource& source() const { return *source_; }
  const LibraryHeader& header() const { return source_->header(); }
  const std::string& path() const { return source_->path(); }
  size_t entryCount() const { return entries_.size(); }
  const LibraryEntry& entry(size_t k) const { return entries_[k]; }
  const std::vector<LibraryEntry>& entries() const { return entries_; }
  // The entries in the order a conversion writes them.
  std::vector<const LibraryEntry*> ordered() const;

 private:
  std::unique_ptr<LibrarySource> source_;
  std::vector<LibraryEntry> entries_;  // views into the source's bytes
};

// The library at `path` read through the converter's reader and held; throws
// std::runtime_error with the reader's reason when it cannot be read.
std::unique_ptr<HeldLibrary> readLibrary(const std::string& path);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

// Runs SQL on the database file at `path` (created when missing) through a writable
// connection of its own;
// throws std::runtime_error with SQLite's message when it fails.
void runSql(const std::string& path, const std::string& sql);

// One SQL value as read back: NULL, integer, real, text or blob (as bytes).
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;
using Row = std::vector<Value>;

// A read-only connection for checking what a run wrote.
class Database {
 public:
  explicit Database(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  std::vector<Row> query(const std::string& sql) const;
  // The single value of a one-row, one-column query.
  Value scalar(const std::string& sql) const;
  int64_t count(const std::string& table) const;

 private:
  sqlite3* db_ = nullptr;
};

// "ok" when the database at `path` is sound, after SQLite has rolled back whatever
// an interrupted commit left in its journal; "absent" when there is no file.
std::string integrityCheck(const std::string& path);

// Every row the library consists of, and its schema: what two runs of one input onto
// equal outputs must agree on. The creation time differs from run to run and is left
// out; its presence is kept. A file without a table gives five empty lists.
using Contents = std::vector<std::vector<Row>>;
Contents contents(const std::string& path);

// zlib's inflate of `stream` into exactly `rawLength` bytes; nullopt when the stream
// is not valid or does not inflate to that length.
std::optional<std::string> inflateExactly(const std::string& stream, size_t rawLength);

// The SQL blob literal of `bytes`: X'...'.
std::string hexLiteral(const std::string& bytes);

// The low `bytes` bytes of `bits`, least significant first.
std::string littleEndian(uint64_t bits, int bytes);

}  // namespace vorrel::testing
