#include "driver/run.h"

#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "convert/modified_sequence.h"
#include "driver/conversion_loop.h"
#include "legacy/legacy_library.h"
#include "output/output_database.h"
#include "status/status.h"

namespace vorrel {
namespace {

// The one way the converter speaks for itself: "vorrel: <what>" on standard error,
// after whatever standard output holds, so that the two read in order.
void say(std::ostream& out, std::ostream& err, std::string_view what) {
  out << std::flush;
  err << "vorrel: " << what << '\n';
}

// Reads the input whole, telling on `out` whether it could be opened before the
// layout is decoded, and refuses a library that cannot be converted at all.
Result<std::unique_ptr<LegacyLibrary>> readLibrary(const std::string& inputPath,
                                                   std::ostream& out) {
  Result<LibraryFile> file = LibraryFile::open(inputPath);
  if (!file.ok()) {
    out << "Could not open library file " << inputPath << '\n';
    return file.status();
  }
  out << "Reading in library from file\n";
  Result<std::unique_ptr<LegacyLibrary>> library = LegacyLibrary::decode(std::move(file.value()));
  if (!library.ok()) return library;
  if (Status convertible = checkModCodes(*library.value()); !convertible.ok()) return convertible;
  return library;
}

int convert(const std::string& inputPath, const std::string& outputPath, std::ostream& out,
            std::ostream& err) {
  Result<std::unique_ptr<LegacyLibrary>> read = readLibrary(inputPath, out);
  if (!read.ok()) {
    say(out, err, read.status().reason());
    return 1;
  }
  std::unique_ptr<LegacyLibrary> library = std::move(read.value());
  const LibraryHeader header = library->header();
  std::vector<const LibraryEntry*> ordered = orderEntries(*library);
  const std::string createTime = creationTime(std::time(nullptr));
  const std::string lsid = libraryLsid(outputPath);

  const auto announceWait = [&] {
    say(out, err,
        outputPath + ": another connection is using the database; waiting up to " +
            std::to_string(OutputDatabase::kBusyWait.count()) + " minutes for it");
  };
  Result<std::unique_ptr<OutputDatabase>> opened = OutputDatabase::open(outputPath, out, announceWait);
  if (!opened.ok()) {
    out << "Could not open database.";
    say(out, err, outputPath + ": " + opened.status().reason());
    return 1;
  }
  const std::unique_ptr<OutputDatabase> db = std::move(opened.value());
  db->configure();
  db->createTablesAndLibInfo(header, createTime, lsid);
  convertEntries(ordered, *db, out);
  // The indices and the commit need nothing of the input: its memory goes back
  // before they add theirs, which keeps the peak near input plus output.
  ordered = {};
  library.reset();
  db->finish();
  if (db->lostWrites()) {
    say(out, err, outputPath + ": some statements failed; the library is incomplete");
    return 1;
  }
  if (const Status moved = db->moveLogIntoFile(); !moved.ok()) {
    say(out, err,
        outputPath + ": the library is committed, but " + outputPath +
            "-wal holds part of it and must stay with the database: " + moved.reason());
  }
  if (const Status synced = db->syncFolder(); !synced.ok()) {
    say(out, err,
        outputPath + ": the library is committed, but its folder cannot be synced (" +
            synced.reason() + "), so it may not survive a power cut");
    return 1;
  }
  out << std::flush;
  return 0;
}

}  // namespace

int runConversion(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // A glob that expands to more names than meant must not go unnoticed.
  if (argc != 3) {
    err << "Usage: Vorrel <old version lib> <new lib name>\n";
    return 1;
  }
  try {
    return convert(argv[1], argv[2], out, err);
  } catch (const OutputFailure& failure) {
    say(out, err,
        std::string(argv[2]) + ": " + failure.what() + "; nothing of this conversion was committed");
  } catch (const std::bad_alloc&) {
    say(out, err, "out of memory");
  } catch (const std::exception& error) {
    say(out, err, error.what());
  }
  return 1;
}

}  // namespace vorrel
