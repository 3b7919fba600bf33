// Another connection on a store's file, as a second process would hold it:
// just before the store's Nth statement on that file (or before every one)
// it takes a lock of the chosen kind, and it lets go as soon as the store
// waits for it (or at the end). Works through the store's hooks for tests;
// one at a time.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <string>

namespace testkit {

class OtherConnectionLock {
 public:
  enum class Kind {
    // A long read: no other connection can commit while it lasts.
    kRead,
    // A write under way (a row of its own, committed at the release): no
    // other connection can begin one.
    kWrite,
    // The whole file: no other connection can even read.
    kExclusive,
  };
  static const char* nameOf(Kind kind);

  // atStatement counts from 1; 0 takes no lock and only counts statements,
  // kEveryStatement takes it before each statement when it is not held.
  static constexpr int kEveryStatement = -1;
  // Unless it lets go when waited for, it holds the lock until released.
  OtherConnectionLock(std::string databasePath, Kind kind, int atStatement, bool letGoWhenWaitedFor = true);
  ~OtherConnectionLock();
  OtherConnectionLock(const OtherConnectionLock&) = delete;
  OtherConnectionLock& operator=(const OtherConnectionLock&) = delete;

  // The store's statements on the file so far.
  int statements() const { return statements_.load(); }
  // How often the lock was taken (not where the store held the file itself)
  // and how often the store waited for it.
  int taken() const { return taken_.load(); }
  int waitedFor() const { return waitedFor_.load(); }
  // Rows the other connection committed, as kWrite does at each release.
  static constexpr const char* kOtherRowsTable = "other_connection_rows";
  // Lets go now, if held.
  void release();
  // Ends the meddling of the one in place, if any: it lets go and takes the
  // file no more. Store statements still running after a road (the
  // monitor's, a timer's) would otherwise take it again at any moment.
  static void stopActive();

 private:
  static void beforeStep(const std::string& databasePath, sqlite3_stmt* statement);
  static void beforeBusyWait();
  void take();
  void releaseLocked();

  const std::string path_;
  const Kind kind_;
  const int atStatement_;
  const bool letGoWhenWaitedFor_;
  // Takes and releases come from the store's threads and the test's.
  std::mutex mutex_;
  bool stopped_ = false;
  sqlite3* other_ = nullptr;
  std::atomic<int> statements_{0};
  std::atomic<bool> held_{false};
  std::atomic<int> taken_{0};
  std::atomic<int> waitedFor_{0};
};

}  // namespace testkit
