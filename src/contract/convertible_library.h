// The library as a conversion reads it, for the converter and for the proof alike.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "legacy/library_source.h"
#include "status/status.h"

namespace vorrel {

// Opens the library at `path` and makes its validating pass, refusing a library that
// a conversion cannot convert at all (convert/modified_sequence.h, checkModCodes).
// `opened` is called once the input is open, before the pass, so that a caller can
// tell its user an input that cannot be opened from one that is cut short; `visit`
// sees every entry of the pass. A failure of the pass goes before a refusal.
Result<std::unique_ptr<LibrarySource>> readConvertible(const std::string& path,
                                                       const std::function<void()>& opened,
                                                       const LibrarySource::Visit& visit = {});

}  // namespace vorrel
