// How every program here names a database file to SQLite.
#pragma once

#include <string>

namespace vorrel {

// The name to hand SQLite for the file at `path`. SQLite may be built to read names
// that begin with "file:" as URIs; "./" keeps such a name a plain file in the current
// directory, so a name always means the file of that name.
inline std::string databaseFileName(const std::string& path) {
  return path.starts_with("file:") ? "./" + path : path;
}

}  // namespace vorrel
