// One wrapping of SQLite's default file system serves the tests' watches
// over the files: SqliteLockCounter and SqliteWriteFailure.
#include "measurement/foundation/testkit/SqliteLockCounter.h"
#include "measurement/foundation/testkit/SqliteWriteFailure.h"

#include <cstring>
#include <mutex>
#include <new>

namespace testkit {
namespace {

// The wrapped file's own handle lives right after the wrapper.
struct Wrapper {
  // Placed first, so a Wrapper pointer is also a valid sqlite3_file pointer for SQLite.
  sqlite3_file base;
  bool isMainDatabase;
  // As SQLite gave it: valid while the file is open; null for a temporary
  // file.
  const char* name;
};

sqlite3_file* realOf(sqlite3_file* file) {
  // Steps one Wrapper past the start; szOsFile reserves the base file's structure right after it,
  // so this points at the wrapped file.
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<Wrapper*>(file) + 1);
}

// These methods forward unchanged to the wrapped file; only lock and write add behaviour.
int close(sqlite3_file* f) { return realOf(f)->pMethods->xClose(realOf(f)); }
int read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return realOf(f)->pMethods->xRead(realOf(f), buffer, amount, offset);
}
int write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset);
int truncate(sqlite3_file* f, sqlite3_int64 size) { return realOf(f)->pMethods->xTruncate(realOf(f), size); }
int sync(sqlite3_file* f, int flags) { return realOf(f)->pMethods->xSync(realOf(f), flags); }
int fileSize(sqlite3_file* f, sqlite3_int64* size) { return realOf(f)->pMethods->xFileSize(realOf(f), size); }
int unlock(sqlite3_file* f, int level) { return realOf(f)->pMethods->xUnlock(realOf(f), level); }
int checkReservedLock(sqlite3_file* f, int* out) { return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out); }
int fileControl(sqlite3_file* f, int op, void* arg) { return realOf(f)->pMethods->xFileControl(realOf(f), op, arg); }
int sectorSize(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int deviceCharacteristics(sqlite3_file* f) { return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f)); }
int shmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return realOf(f)->pMethods->xShmMap(realOf(f), page, size, extend, out);
}
int shmLock(sqlite3_file* f, int offset, int n, int flags) {
  return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
}
void shmBarrier(sqlite3_file* f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); }
int shmUnmap(sqlite3_file* f, int deleteFlag) { return realOf(f)->pMethods->xShmUnmap(realOf(f), deleteFlag); }
int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return realOf(f)->pMethods->xFetch(realOf(f), offset, amount, out);
}
int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return realOf(f)->pMethods->xUnfetch(realOf(f), offset, page);
}

// The wrapping file system outlives every counter: connections opened
// through it keep using it after their counter has gone.
struct Wrapping {
  // Copied from the default file system, so every entry not replaced forwards there.
  sqlite3_vfs vfs{};
  sqlite3_vfs* base = nullptr;
  sqlite3_io_methods methods{};
  // Points at the live counter's count; null while there is none, and then locks are not counted.
  std::atomic<std::atomic<int>*> holds{nullptr};
  std::atomic<SqliteWriteFailure*> writeFailure{nullptr};
  // Watches alive: the wrapping is the default while there is one.
  std::mutex mutex;
  int users = 0;
};

int lock(sqlite3_file* file, int level);
int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags);

Wrapping& wrapping() {
  // Built once and never freed, so SQLite may keep its pointers after every watch has ended.
  static Wrapping* made = [] {
    auto* w = new Wrapping;
    w->base = sqlite3_vfs_find(nullptr);
    w->vfs = *w->base;
    w->vfs.zName = "tolv-lock-counter";
    // Each open file holds the Wrapper followed by the base file's own structure.
    w->vfs.szOsFile = static_cast<int>(sizeof(Wrapper)) + w->base->szOsFile;
    w->vfs.xOpen = &open;
    // Version 3 of the methods includes the shared-memory and fetch entries, all forwarded.
    w->methods = {3,        &close,      &read,        &write,      &truncate,           &sync,
                  &fileSize, &lock,      &unlock,      &checkReservedLock,  &fileControl,
                  &sectorSize, &deviceCharacteristics, &shmMap, &shmLock, &shmBarrier, &shmUnmap, &fetch, &unfetch};
    return w;
  }();
  return *made;
}

int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  Wrapping& w = wrapping();
  // Built in SQLite's own memory for the file; the base's methods start null so a failed open can
  // be detected.
  auto* wrapper = new (file) Wrapper{{nullptr}, (flags & SQLITE_OPEN_MAIN_DB) != 0, name};
  sqlite3_file* real = realOf(file);
  real->pMethods = nullptr;
  int result = w.base->xOpen(w.base, name, real, flags, outFlags);
  // A file the wrapped system did not open has no methods, and is not closed.
  wrapper->base.pMethods = real->pMethods ? &w.methods : nullptr;
  return result;
}

int lock(sqlite3_file* file, int level) {
  int result = realOf(file)->pMethods->xLock(realOf(file), level);
  // Only successful shared locks on a main database file are counted; journals and other lock
  // levels are not.
  if (result == SQLITE_OK && level == SQLITE_LOCK_SHARED && reinterpret_cast<Wrapper*>(file)->isMainDatabase) {
    if (std::atomic<int>* holds = wrapping().holds.load()) ++*holds;
  }
  return result;
}

int write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  if (SqliteWriteFailure* failure = wrapping().writeFailure.load()) {
    // A code other than SQLITE_OK from the failure watch replaces the write, so nothing reaches
    // the file.
    if (const int code = failure->failureOfWriteTo(reinterpret_cast<Wrapper*>(f)->name); code != SQLITE_OK) {
      return code;
    }
  }
  return realOf(f)->pMethods->xWrite(realOf(f), buffer, amount, offset);
}

void use() {
  Wrapping& w = wrapping();
  std::lock_guard lock(w.mutex);
  // The first user makes the wrapping SQLite's default for connections opened from then on.
  if (w.users++ == 0) sqlite3_vfs_register(&w.vfs, 1);
}

void release() {
  Wrapping& w = wrapping();
  std::lock_guard lock(w.mutex);
  // The last user restores the base as default; the wrapping stays registered for connections
  // still using it.
  if (--w.users == 0) sqlite3_vfs_register(w.base, 1);
}

}  // namespace

SqliteLockCounter::SqliteLockCounter() {
  // Set before use, so counting is on as soon as the wrapping becomes the default.
  wrapping().holds = &holds_;
  use();
}

SqliteLockCounter::~SqliteLockCounter() {
  wrapping().holds = nullptr;
  release();
}

SqliteWriteFailure::SqliteWriteFailure() {
  wrapping().writeFailure = this;
  use();
}

SqliteWriteFailure::~SqliteWriteFailure() {
  wrapping().writeFailure = nullptr;
  release();
}

int SqliteWriteFailure::failureOfWriteTo(const char* fileName) {
  const int code = code_.load();
  // Writes fail only for names starting with path_, which includes the journal and write-ahead log
  // beside the database; a null name, as for a temporary file, never fails.
  if (code == SQLITE_OK || !fileName || std::strncmp(fileName, path_.c_str(), path_.size()) != 0) return SQLITE_OK;
  // Counts each write made to fail.
  ++failed_;
  return code;
}

}  // namespace testkit
