// A VFS that wraps the default one and shows a test what SQLite does to its files,
// with the power to fail any write, sync or truncate: the way SQLite's own I/O-error
// and crash tests see the disk. Registered as the default while it lives.
//
// Version 2 file methods: shared memory passes through, so that a library in WAL mode
// works as it does anywhere (its "-shm" file, which SQLite rebuilds from the log after
// a crash, is not watched); no memory mapping, so that every change of a file goes
// through a write or a truncate.
//
// A folder is synced outside any VFS method: the default VFS opens the folder and
// syncs it itself, and so does the converter after its commit. While a WatchedVfs
// lives, this test program's fsync and fdatasync tell it of every folder they sync.
#pragma once

#include <sqlite3.h>

namespace vorrel::testing {

// What a test hears of the files. Each of the first three returns SQLITE_OK to let
// the call through to the real file, or the error the call fails with.
class FileEvents {
 public:
  virtual ~FileEvents() = default;
  virtual int write(const char* /*file*/, const void* /*data*/, int /*size*/,
                    sqlite3_int64 /*offset*/) {
    return SQLITE_OK;
  }
  virtual int truncate(const char* /*file*/, sqlite3_int64 /*size*/) { return SQLITE_OK; }
  virtual int sync(const char* /*file*/) { return SQLITE_OK; }
  // After a successful open; `created` when the file did not exist before it.
  virtual void opened(const char* /*file*/, int /*flags*/, bool /*created*/) {}
  // Before an existing file is deleted, which is then done.
  virtual void deleting(const char* /*file*/) {}
  // After a folder has been synced.
  virtual void folderSynced(const char* /*folder*/) {}
};

class WatchedVfs {
 public:
  explicit WatchedVfs(FileEvents& events);
  ~WatchedVfs();  // the previous default comes back
  WatchedVfs(const WatchedVfs&) = delete;
  WatchedVfs& operator=(const WatchedVfs&) = delete;

 private:
  static int openFile(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                      int* outFlags);
  static int deleteFile(sqlite3_vfs* vfs, const char* name, int syncDirectory);
  static sqlite3_vfs* base(sqlite3_vfs* vfs);

  sqlite3_vfs vfs_{};
  sqlite3_vfs* base_;
  FileEvents& events_;
};

}  // namespace vorrel::testing
