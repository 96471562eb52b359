/*
 * Opens a library, tells the caller so, and makes one validating pass that shows the entries to
 * the visitor while checking that they can be converted.
 */
#include "contract/convertible_library.h"

#include <utility>

#include "convert/modified_sequence.h"

namespace vorrel {

Result<std::unique_ptr<LibrarySource>> readConvertible(const std::string& path,
                                                       const std::function<void()>& opened,
                                                       const LibrarySource::Visit& visit) {
  Result<std::unique_ptr<LibrarySource>> source = LibrarySource::open(path);
  if (!source.ok()) return source;
  if (opened) opened();
  Status convertible;
  const Status walked = source.value()->validate([&](const LibraryEntry& entry) {
    // Keeps the first refusal; the pass goes on, so `visit` still sees the later entries.
    if (convertible.ok()) convertible = checkModCodes(path, entry);
    if (visit) visit(entry);
  });
  if (!walked.ok()) return walked;
  if (!convertible.ok()) return convertible;
  return source;
}

}  // namespace vorrel
