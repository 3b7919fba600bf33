// Makes every write to a database's files fail, as a full disk or a failing
// device would, while it is armed: SQLite meets the failure itself, at
// whatever statement writes next (a rollback journal is written as pages
// change, the database file at a commit). It wraps SQLite's default file
// system and stands in as the default until it ends; only connections opened
// while it lives can be failed. Reads go on as usual. One at a time.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <string>
#include <utility>

namespace testkit {

class SqliteWriteFailure {
 public:
  SqliteWriteFailure();
  ~SqliteWriteFailure();
  SqliteWriteFailure(const SqliteWriteFailure&) = delete;
  SqliteWriteFailure& operator=(const SqliteWriteFailure&) = delete;

  // From now on every write to the database's files (the file and its
  // journals) fails with the code: SQLITE_FULL, SQLITE_IOERR_WRITE, ...
  void arm(int code, std::string databasePath) {
    failed_ = 0;
    path_ = std::move(databasePath);
    code_ = code;
  }
  void disarm() { code_ = SQLITE_OK; }
  // Writes failed since the last arm.
  int failedWrites() const { return failed_.load(); }
  // Whether a write to the file named fails now, and with which code
  // (SQLITE_OK for none); counted as failed.
  int failureOfWriteTo(const char* fileName);

 private:
  std::string path_;
  std::atomic<int> code_{SQLITE_OK};
  std::atomic<int> failed_{0};
};

}  // namespace testkit
