// How every program here names a database file to SQLite.
#pragma once

#include <sqlite3.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "system/files.h"

namespace vorrel {

// The name to hand SQLite for the file at `path`. SQLite may be built to read names
// that begin with "file:" as URIs; "./" keeps such a name a plain file in the current
// directory, so a name always means the file of that name. On Windows a long name is
// given in the form that opens past 260 characters.
inline std::string databaseFileName(const std::string& path) {
  return systemPath(path.starts_with("file:") ? "./" + path : path);
}

// SQLite's file layer turns every name into a full path (joined to the working
// folder, "." and ".." dropped, every symbolic link on the way followed) in a buffer
// of its own limit, and opens no database whose full path with "-journal" after it
// would be longer than that limit: it then says only "unable to open database
// file". The reason, naming the limit, why SQLite cannot open `path`; nothing when
// it can, or when the full path cannot be made for another reason (the open then
// tells that reason).
inline std::optional<std::string> sqlitePathTooLong(const std::string& path) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr || vfs->xFullPathname == nullptr) return std::nullopt;
  const std::string name = databaseFileName(path);
  const auto fullPath = [&](int room) -> std::optional<size_t> {
    std::vector<char> full(static_cast<size_t>(room) + 1, '\0');
    // SQLITE_OK_SYMLINK, a success, tells that a link was followed.
    if ((vfs->xFullPathname(vfs, name.c_str(), room, full.data()) & 0xff) != SQLITE_OK) {
      return std::nullopt;
    }
    return std::strlen(full.data());
  };
  constexpr int kJournalSuffix = 8;  // "-journal"
  const auto longest = static_cast<size_t>(vfs->mxPathname - kJournalSuffix);
  const std::optional<size_t> within = fullPath(vfs->mxPathname + 1);
  if (within && *within <= longest) return std::nullopt;
  const std::optional<size_t> length = fullPath(1 << 16);
  if (!length) return std::nullopt;
  if (*length <= longest) {
    return "SQLite cannot make its full path within " + std::to_string(vfs->mxPathname - 1) +
           " bytes (the working folder or a symbolic link on the way is longer)";
  }
  return "its full path is " + std::to_string(*length) + " bytes, longer than the " +
         std::to_string(longest) + " bytes that SQLite can open";
}

}  // namespace vorrel
