// The system's reason behind SQLite's words for a failure of the file layer.
#pragma once

#include <sqlite3.h>

#include <string>

#include "system/files.h"

namespace vorrel {

// `message` with the system's reason after it, for a failure of the file layer on `db`
// ("unable to open database file" stands for a missing folder, a folder in its place
// and too many open files alike); `message` alone otherwise, or when there is none.
inline std::string withSystemReason(sqlite3* db, const std::string& message) {
  const int rc = sqlite3_extended_errcode(db) & 0xff;
  if (rc != SQLITE_CANTOPEN && rc != SQLITE_IOERR) return message;
  // A failed COMMIT leaves no errno with the connection; the file keeps its own.
  int systemError = sqlite3_system_errno(db);
  if (systemError == 0) sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &systemError);
  if (systemError == 0) return message;
  return message + " (" + systemErrorText(systemError) + ")";
}

}  // namespace vorrel
