/*
 * Implements the test's second connection, which locks the store's file just before a chosen
 * statement. The constructor makes itself the single active lock in a global and installs two
 * static hooks in QZMSqliteStore: beforeStep counts the store's statements on the matching path
 * and calls take, and beforeBusyWait counts waits and may release. take opens the other connection
 * lazily and begins the chosen kind of transaction. A mutex orders take, release and stopActive,
 * which can come from the store's threads and the test's.
 */
#include "measurement/foundation/testkit/OtherConnectionLock.h"

#include <gtest/gtest.h>

#include "measurement/foundation/QZMSqliteStore.h"

namespace testkit {
namespace {

// The one lock the static hooks act on; constructing a newer lock replaces the older one here.
std::atomic<OtherConnectionLock*> gActive{nullptr};

bool exec(sqlite3* handle, const char* sql) {
  return sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

const char* OtherConnectionLock::nameOf(Kind kind) {
  switch (kind) {
    case Kind::kRead: return "read";
    case Kind::kWrite: return "write";
    case Kind::kExclusive: return "exclusive";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

OtherConnectionLock::OtherConnectionLock(std::string databasePath, Kind kind, int atStatement,
                                         bool letGoWhenWaitedFor)
    : path_(std::move(databasePath)), kind_(kind), atStatement_(atStatement), letGoWhenWaitedFor_(letGoWhenWaitedFor) {
  // Set before the hooks are installed, so their first call already finds this lock.
  gActive = this;
  QZMSqliteStore::setBeforeStepForTests(&OtherConnectionLock::beforeStep);
  QZMSqliteStore::setBeforeBusyWaitForTests(&OtherConnectionLock::beforeBusyWait);
}

OtherConnectionLock::~OtherConnectionLock() {
  // Unhooking first keeps store threads from taking the lock again between the release and the
  // close.
  stopActive();
  release();
  sqlite3_close(other_);
}

void OtherConnectionLock::stopActive() {
  QZMSqliteStore::setBeforeStepForTests(nullptr);
  QZMSqliteStore::setBeforeBusyWaitForTests(nullptr);
  // Only the one caller that exchanges out the lock stops it, so it is stopped once.
  if (OtherConnectionLock* lock = gActive.exchange(nullptr)) {
    // A take already under way on another thread comes first or not at all.
    // Rolled back, not committed: a commit would wait for the store's
    // readers, and the store may be waiting for this very lock.
    std::lock_guard held(lock->mutex_);
    lock->stopped_ = true;
    if (lock->held_.exchange(false) && !exec(lock->other_, "ROLLBACK")) {
      ADD_FAILURE() << "the other connection's rollback failed: " << sqlite3_errmsg(lock->other_);
    }
  }
}

void OtherConnectionLock::beforeStep(const std::string& databasePath, sqlite3_stmt*) {
  OtherConnectionLock* lock = gActive.load();
  if (!lock || databasePath != lock->path_) return;
  // Incremented before use, so the first statement is 1, matching atStatement's numbering.
  const int statement = ++lock->statements_;
  // With kEveryStatement a lock already held is not taken again.
  if (statement == lock->atStatement_ || (lock->atStatement_ == kEveryStatement && !lock->held_.load())) lock->take();
}

void OtherConnectionLock::beforeBusyWait() {
  if (OtherConnectionLock* lock = gActive.load(); lock && lock->held_.load()) {
    ++lock->waitedFor_;
    // Releasing during the wait lets the store's retry succeed.
    if (lock->letGoWhenWaitedFor_) lock->release();
  }
}

void OtherConnectionLock::take() {
  std::lock_guard held(mutex_);
  // Once stopped, a take that reached here from a hook does nothing.
  if (stopped_) return;
  if (!other_ && sqlite3_open_v2(path_.c_str(), &other_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "the other connection cannot open " << path_;
    return;
  }
  // No busy handler: where the store holds the file itself, nothing is taken.
  bool took = false;
  switch (kind_) {
    // The select acquires the shared lock; a plain BEGIN is deferred and locks nothing by itself.
    case Kind::kRead: took = exec(other_, "BEGIN; SELECT count(*) FROM sqlite_master;"); break;
    case Kind::kWrite:
      // BEGIN IMMEDIATE takes the reserved lock, and the insert gives the release's commit a row
      // to write.
      took = exec(other_, "BEGIN IMMEDIATE") &&
             exec(other_, "CREATE TABLE IF NOT EXISTS other_connection_rows (v INTEGER); "
                          "INSERT INTO other_connection_rows VALUES (1);");
      break;
    case Kind::kExclusive: took = exec(other_, "BEGIN EXCLUSIVE"); break;
  }
  // A failed begin or statement is rolled back, so the connection is outside any transaction for
  // the next take.
  if (!took) {
    (void)exec(other_, "ROLLBACK");
    return;
  }
  ++taken_;
  held_ = true;
}

void OtherConnectionLock::release() {
  std::lock_guard held(mutex_);
  releaseLocked();
}

void OtherConnectionLock::releaseLocked() {
  // Clearing held_ atomically makes a second release do nothing.
  if (!held_.exchange(false)) return;
  if (!exec(other_, "COMMIT")) {
    ADD_FAILURE() << "the other connection's commit failed: " << sqlite3_errmsg(other_);
    (void)exec(other_, "ROLLBACK");
  }
}

}  // namespace testkit
