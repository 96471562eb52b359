#include "check/library_check.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <string_view>

#include "check/findings.h"
#include "check/query.h"
#include "check/row_walk.h"
#include "check/schema_check.h"

namespace vorrel {
namespace {

constexpr const char* kUsage = "Usage: vorrel-check [--help] [--version] DB\n";
constexpr const char* kHelp =
    "Usage: vorrel-check [--help] [--version] DB\n"
    "Checks that the library database DB has the layout vorrel writes: its tables,\n"
    "indices and LibInfo row, and every spectrum's peaks and modifications rows.\n"
    "DB is opened read-only and never changed.\n"
    "\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status: 0 no problem (notes allowed), 1 problems found,\n"
    "2 DB cannot be read as a database, or a usage error.\n";

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

// SQLite says only "unable to open database file" for a missing or unreadable file
// and "disk I/O error" for a directory; the system's own words say it better.
std::string unreadable(const std::string& path) {
  const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"),
                                                                &std::fclose);
  if (!file) return std::strerror(errno);
  struct stat info {};
  if (::fstat(::fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
    return std::strerror(EISDIR);
  }
  return {};
}

int checkFile(const std::string& path, std::ostream& out, std::ostream& err) {
  const std::string reason = unreadable(path);
  if (!reason.empty()) {
    err << "vorrel-check: " << path << ": " << reason << '\n';
    return 2;
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  const std::unique_ptr<sqlite3, Closer> db(raw);
  try {
    if (rc != SQLITE_OK) {
      throw raw ? check::lastError(raw) : check::DatabaseError("out of memory");
    }
    check::Findings findings;
    check::Totals totals;
    if (check::checkSchema(db.get(), findings)) totals = check::walkRows(db.get(), findings);
    findings.print(out, path, totals);
    return findings.problems() == 0 ? 0 : 1;
  } catch (const check::DatabaseError& error) {
    err << "vorrel-check: " << path << ": " << error.what() << '\n';
    return 2;
  }
}

}  // namespace

int runCheck(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  const char* path = nullptr;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && (arg == "--help" || arg == "-h")) {
      out << kHelp;
      return 0;
    } else if (options && arg == "--version") {
      out << "vorrel-check " VORREL_VERSION "\n";
      return 0;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      err << "vorrel-check: unknown option " << arg << '\n' << kUsage;
      return 2;
    } else if (path != nullptr) {
      err << "vorrel-check: more than one DB\n" << kUsage;
      return 2;
    } else {
      path = argv[i];
    }
  }
  // SQLite takes an empty name for a new temporary database.
  if (path == nullptr || *path == '\0') {
    err << kUsage;
    return 2;
  }
  try {
    return checkFile(path, out, err);
  } catch (const std::bad_alloc&) {
    err << "vorrel-check: out of memory\n";
    return 2;
  }
}

}  // namespace vorrel
