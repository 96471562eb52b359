/*
 * Puts a SQLite VFS in front of the default one, so that a FileEvents object hears of file
 * operations and can refuse some of them. While a WatchedVfs lives it is the process's default
 * VFS, and an open through it builds a File whose methods report to the events and then call the
 * real file. Folder syncs come by another way: fsync and fdatasync are replaced for the whole
 * program, and syncAndTell finds the listener through the global folderEvents. Connections opened
 * through the VFS have to be closed before it is destroyed, because their files point back to its
 * events.
 */
#include "watched_vfs.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace vorrel::testing {
namespace {

// Who hears of folder syncs: the events of the WatchedVfs that lives, if any.
std::atomic<FileEvents*> folderEvents{nullptr};

using SyncCall = int (*)(int);

// Runs the C library's sync of `fd`, then tells of it when `fd` is a folder.
int syncAndTell(const char* name, int fd) {
  // RTLD_NEXT looks past this program's own fsync and fdatasync; calling them by name here would
  // recurse without end.
  const auto sync = reinterpret_cast<SyncCall>(::dlsym(RTLD_NEXT, name));
  const int rc = sync(fd);
  FileEvents* events = folderEvents.load();
  struct stat info {};
  // A failed sync returns before any further system call, so errno still holds the sync's own
  // error.
  if (rc != 0 || events == nullptr || ::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
    return rc;
  }
  char folder[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink writes no terminating null, so one byte of the buffer is held back for it.
  const ssize_t length = ::readlink(link.c_str(), folder, sizeof folder - 1);
  if (length > 0) {
    folder[length] = '\0';
    events->folderSynced(folder);
  }
  return rc;
}

// SQLite's file object for this VFS; the default VFS's own object follows it.
struct File {
  // Must stay the first member: SQLite passes a pointer to it, which self() casts back to the
  // whole File.
  sqlite3_file file;
  FileEvents* events;
  const char* name;  // SQLite keeps it alive until the file is closed
  sqlite3_file* real;
};

File& self(sqlite3_file* f) { return *reinterpret_cast<File*>(f); }
sqlite3_file* real(sqlite3_file* f) { return self(f).real; }
const sqlite3_io_methods* methods(sqlite3_file* f) { return real(f)->pMethods; }

// Write, truncate and sync ask the events first: a result other than SQLITE_OK goes back to SQLite
// as the call's error, and the real file is not touched. The other methods go straight to the real
// file. Version 2 takes in the shared-memory methods but not xFetch and xUnfetch, so SQLite does
// not look at those two null entries.
constexpr sqlite3_io_methods kMethods = {
    .iVersion = 2,
    .xClose = [](sqlite3_file* f) { return methods(f)->xClose(real(f)); },
    .xRead = [](sqlite3_file* f, void* out, int size, sqlite3_int64 offset) {
      return methods(f)->xRead(real(f), out, size, offset);
    },
    .xWrite = [](sqlite3_file* f, const void* data, int size, sqlite3_int64 offset) {
      const int rc = self(f).events->write(self(f).name, data, size, offset);
      return rc != SQLITE_OK ? rc : methods(f)->xWrite(real(f), data, size, offset);
    },
    .xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      const int rc = self(f).events->truncate(self(f).name, size);
      return rc != SQLITE_OK ? rc : methods(f)->xTruncate(real(f), size);
    },
    .xSync = [](sqlite3_file* f, int flags) {
      const int rc = self(f).events->sync(self(f).name);
      return rc != SQLITE_OK ? rc : methods(f)->xSync(real(f), flags);
    },
    .xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return methods(f)->xFileSize(real(f), size);
    },
    .xLock = [](sqlite3_file* f, int level) { return methods(f)->xLock(real(f), level); },
    .xUnlock = [](sqlite3_file* f, int level) { return methods(f)->xUnlock(real(f), level); },
    .xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return methods(f)->xCheckReservedLock(real(f), out);
    },
    .xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return methods(f)->xFileControl(real(f), op, arg);
    },
    .xSectorSize = [](sqlite3_file* f) { return methods(f)->xSectorSize(real(f)); },
    .xDeviceCharacteristics = [](sqlite3_file* f) {
      return methods(f)->xDeviceCharacteristics(real(f));
    },
    .xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
      return methods(f)->xShmMap(real(f), region, size, extend, out);
    },
    .xShmLock = [](sqlite3_file* f, int offset, int count, int flags) {
      return methods(f)->xShmLock(real(f), offset, count, flags);
    },
    .xShmBarrier = [](sqlite3_file* f) { methods(f)->xShmBarrier(real(f)); },
    .xShmUnmap = [](sqlite3_file* f, int deleteFlag) {
      return methods(f)->xShmUnmap(real(f), deleteFlag);
    },
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

}  // namespace

sqlite3_vfs* WatchedVfs::base(sqlite3_vfs* vfs) {
  return static_cast<WatchedVfs*>(vfs->pAppData)->base_;
}

int WatchedVfs::openFile(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags,
                         int* outFlags) {
  File& file = self(f);
  file.events = &static_cast<WatchedVfs*>(vfs->pAppData)->events_;
  file.name = name;
  // The real object starts right behind this one in the block SQLite allocated; with 8-byte
  // pointers File takes 32 bytes, so it begins at byte 32. The constructor's szOsFile makes room
  // for both.
  file.real = reinterpret_cast<sqlite3_file*>(&file + 1);
  int existed = 0;
  // Asked before xOpen, which may create the file and so hide that it was new. SQLite passes a
  // null name for some temporary files; those are neither looked up nor reported as opened.
  if (name != nullptr) base(vfs)->xAccess(base(vfs), name, SQLITE_ACCESS_EXISTS, &existed);
  const int rc = base(vfs)->xOpen(base(vfs), name, file.real, flags, outFlags);
  // SQLite closes a file whose methods are set, even after a failed open.
  file.file.pMethods = file.real->pMethods ? &kMethods : nullptr;
  if (rc == SQLITE_OK && name != nullptr) file.events->opened(name, flags, !existed);
  return rc;
}

// The default VFS syncs the folder within the delete, so the delete is told first.
int WatchedVfs::deleteFile(sqlite3_vfs* vfs, const char* name, int syncDirectory) {
  // Only a file that exists is reported, but xDelete runs either way, so SQLite gets the default
  // VFS's own result for a missing one.
  int exists = 0;
  base(vfs)->xAccess(base(vfs), name, SQLITE_ACCESS_EXISTS, &exists);
  if (exists) static_cast<WatchedVfs*>(vfs->pAppData)->events_.deleting(name);
  return base(vfs)->xDelete(base(vfs), name, syncDirectory);
}

// The default VFS is looked up before this one is registered; afterwards the same lookup would
// return this object, and each call would forward to itself.
WatchedVfs::WatchedVfs(FileEvents& events) : base_(sqlite3_vfs_find(nullptr)), events_(events) {
  vfs_.iVersion = 2;
  vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
  vfs_.mxPathname = base_->mxPathname;
  vfs_.zName = "vorrel-watched";
  // The static callbacks get back to this object through pAppData, so it must stay at one address
  // while registered.
  vfs_.pAppData = this;
  vfs_.xOpen = &openFile;
  vfs_.xDelete = &deleteFile;
  vfs_.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
    return base(v)->xAccess(base(v), name, flags, out);
  };
  vfs_.xFullPathname = [](sqlite3_vfs* v, const char* name, int size, char* out) {
    return base(v)->xFullPathname(base(v), name, size, out);
  };
  vfs_.xDlOpen = [](sqlite3_vfs* v, const char* name) { return base(v)->xDlOpen(base(v), name); };
  vfs_.xDlError = [](sqlite3_vfs* v, int size, char* out) { base(v)->xDlError(base(v), size, out); };
  vfs_.xDlSym = [](sqlite3_vfs* v, void* handle, const char* symbol) {
    return base(v)->xDlSym(base(v), handle, symbol);
  };
  vfs_.xDlClose = [](sqlite3_vfs* v, void* handle) { base(v)->xDlClose(base(v), handle); };
  vfs_.xRandomness = [](sqlite3_vfs* v, int size, char* out) {
    return base(v)->xRandomness(base(v), size, out);
  };
  vfs_.xSleep = [](sqlite3_vfs* v, int micros) { return base(v)->xSleep(base(v), micros); };
  vfs_.xCurrentTime = [](sqlite3_vfs* v, double* out) { return base(v)->xCurrentTime(base(v), out); };
  vfs_.xGetLastError = [](sqlite3_vfs* v, int size, char* out) {
    return base(v)->xGetLastError(base(v), size, out);
  };
  vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
    return base(v)->xCurrentTimeInt64(base(v), out);
  };
  // The 1 makes this the default, so connections that name no VFS go through it too.
  sqlite3_vfs_register(&vfs_, 1);
  folderEvents = &events_;
}

// Unregistering the default VFS leaves SQLite to choose another arbitrarily, so the earlier
// default is registered again explicitly.
WatchedVfs::~WatchedVfs() {
  folderEvents = nullptr;
  sqlite3_vfs_unregister(&vfs_);
  sqlite3_vfs_register(base_, 1);
}

}  // namespace vorrel::testing

// These stand over the C library's for the whole test program, SQLite's calls
// included; each passes the call on.
extern "C" int fsync(int fd) { return vorrel::testing::syncAndTell("fsync", fd); }
extern "C" int fdatasync(int fd) { return vorrel::testing::syncAndTell("fdatasync", fd); }
