// How every program here names a database file to SQLite.
#pragma once

#include <string>

#include "system/files.h"

namespace vorrel {

// The name to hand SQLite for the file at `path`. SQLite may be built to read names
// that begin with "file:" as URIs; "./" keeps such a name a plain file in the current
// directory, so a name always means the file of that name. On Windows a long name is
// given in the form that opens past 260 characters.
inline std::string databaseFileName(const std::string& path) {
  return systemPath(path.starts_with("file:") ? "./" + path : path);
}

}  // namespace vorrel
