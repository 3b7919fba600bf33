// Who waits for a database file, among the processes that use it. SQLite's
// locks go to whoever asks first once they are let go; a process that writes
// one batch after another asks again within microseconds of its commit,
// while the others poll, so left alone it would keep the file and the others
// would store almost nothing. A process waiting for the file says so with a
// shared lock on byte 1 of "<file>-turn"; one about to take the file while
// another says it waits first leaves it a moment to that one.
//
// Nobody ever waits for these locks: saying so and asking never block, and
// the moment left is bounded. So no process can keep another from the file
// through them, whatever either holds of the file's own locks. The locks are
// the process's own, as SQLite's are: a child it forks holds none of them,
// and they go with the process however it ends. Stores of one process do not
// see each other wait. Where no such file can be made or locked, nothing is
// said and nothing is left.
#pragma once

#include <string>

class QZMSqliteWaiting {
 public:
  explicit QZMSqliteWaiting(std::string databasePath);
  ~QZMSqliteWaiting();
  QZMSqliteWaiting(const QZMSqliteWaiting&) = delete;
  QZMSqliteWaiting& operator=(const QZMSqliteWaiting&) = delete;

  // Says this process waits for the file, until endWait.
  void beginWait();
  void endWait();
  // Whether another process says it waits now.
  bool isWantedByAnother() const;
  // Before taking the file while holding none of it: while another process
  // says it waits, leaves it the file for a moment (a few milliseconds at
  // most), so that the one that has just had it does not take it again
  // before the waiter's next try.
  void leaveToWaiter();
  // Closes the file (ending any wait said).
  void close();

 private:
  bool open();

  const std::string path_;
  int fd_ = -1;
  bool unusable_ = false;
  bool waiting_ = false;
};
