#include "driver/run.h"

#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <ostream>
#include <string>

#include "driver/conversion_loop.h"
#include "legacy/legacy_library.h"
#include "output/output_database.h"
#include "output/spectrum_rows.h"

namespace vorrel {
namespace {

std::string describeRecord(const LegacyLibrary& library, const LibraryEntry& entry) {
  return library.path() + ": record " + std::to_string(entry.recordNumber) + " (" +
         std::string(entry.sequence) + ")";
}

int convert(const std::string& inputPath, const std::string& outputPath, std::ostream& out,
            std::ostream& err) {
  auto library = std::make_unique<LegacyLibrary>(inputPath, out);
  const LibraryHeader header = library->header();
  checkModCodes(*library);
  std::vector<const LibraryEntry*> ordered = orderEntries(*library);
  const std::string createTime = creationTime(std::time(nullptr));
  const std::string lsid = libraryLsid(outputPath);

  std::string reason;
  const auto announceWait = [&] {
    out << std::flush;
    err << "vorrel: " << outputPath << ": another connection is using the database; waiting up to "
        << OutputDatabase::kBusyWait.count() << " minutes for it\n";
  };
  std::unique_ptr<OutputDatabase> db = OutputDatabase::open(outputPath, out, reason, announceWait);
  if (!db) {
    out << "Could not open database." << std::flush;
    err << "vorrel: " << outputPath << ": " << reason << '\n';
    return 1;
  }
  db->configure();
  db->createTablesAndLibInfo(header, createTime, lsid);
  convertEntries(ordered, *db, out);
  // The indices and the commit need nothing of the input: its memory goes back
  // before they add theirs, which keeps the peak near input plus output.
  ordered = {};
  library.reset();
  db->finish();
  out << std::flush;
  if (db->lostWrites()) {
    err << "vorrel: " << outputPath << ": some statements failed; the library is incomplete\n";
    return 1;
  }
  return 0;
}

}  // namespace

// Refused before the output is touched, so that a library that cannot be converted
// leaves no database behind.
void checkModCodes(const LegacyLibrary& library) {
  for (const LibraryEntry& entry : library.entries()) {
    if (entry.modCodes.size() > entry.sequence.size()) {
      throw ModCodesTooLong(describeRecord(library, entry) +
                            ": modification codes longer than sequence (" +
                            std::to_string(entry.modCodes.size()) + " codes, " +
                            std::to_string(entry.sequence.size()) + " residues)");
    }
  }
}

int runConversion(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  if (argc < 3) {
    err << "Usage: Vorrel <old version lib> <new lib name>\n";
    return 1;
  }
  try {
    return convert(argv[1], argv[2], out, err);
  } catch (const OutputFailure& failure) {
    out << std::flush;
    err << "vorrel: " << argv[2] << ": " << failure.what()
        << "; nothing of this conversion was committed\n";
  } catch (const std::bad_alloc&) {
    out << std::flush;
    err << "vorrel: out of memory\n";
  } catch (const std::exception& error) {
    out << std::flush;
    err << "vorrel: " << error.what() << '\n';
  }
  return 1;
}

}  // namespace vorrel
