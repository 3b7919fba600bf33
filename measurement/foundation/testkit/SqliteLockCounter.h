// Counts how often connections opened while it lives take a database file's
// lock: each move from no lock to a shared one is one hold of the file, the
// lock-and-look that every read outside a transaction and every transaction
// pays. It wraps SQLite's default file system and stands in as the default
// until it ends; connections opened before it are not counted, and those
// opened through it go on working after it. One counter at a time.
#pragma once

#include <sqlite3.h>

#include <atomic>

namespace testkit {

class SqliteLockCounter {
 public:
  SqliteLockCounter();
  ~SqliteLockCounter();
  SqliteLockCounter(const SqliteLockCounter&) = delete;
  SqliteLockCounter& operator=(const SqliteLockCounter&) = delete;

  // Holds of main database files taken since the start or the last reset.
  int holds() const { return holds_.load(); }
  void reset() { holds_ = 0; }

 private:
  std::atomic<int> holds_{0};
};

}  // namespace testkit
