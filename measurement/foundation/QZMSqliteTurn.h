// Turns at a database file among the processes that write it. SQLite's own
// locks are taken by whoever asks first after they are let go, and a process
// that writes one transaction after another asks again within microseconds,
// while the others poll: left to itself, one process would keep the file and
// the others would store almost nothing. A turn is the process's lock on
// byte 0 of "<file>-turn", held around each write transaction; a process
// that waits for one says so with a shared lock on byte 1, and the holder,
// before its next turn, lets a waiting process take the file first.
//
// The locks are the process's own, as SQLite's are: a child it forks holds
// none of them, and they go with the process however it ends. Stores of one
// process share them, and so take no turns between them (SQLite's locks
// still keep them apart). Where no turn file can be made or locked,
// transactions go on without turns.
//
// A holder waits for the file's lock, so whoever waits for a turn must hold
// no lock on the file: its holder could be waiting for it. A connection that
// already holds the file takes the turn only if it is free (takeIfFree).
#pragma once

#include <functional>
#include <string>

class QZMSqliteTurn {
 public:
  explicit QZMSqliteTurn(std::string databasePath);
  ~QZMSqliteTurn();
  QZMSqliteTurn(const QZMSqliteTurn&) = delete;
  QZMSqliteTurn& operator=(const QZMSqliteTurn&) = delete;

  // Takes the turn, waiting for another holder as long as mayGoOn answers
  // true; false when it ended the wait. Taking a turn already held is done.
  bool take(const std::function<bool()>& mayGoOn);
  // Takes the turn when nobody holds it, without waiting.
  void takeIfFree();
  void release();
  bool isHeld() const { return held_; }
  // Whether another process waits for a turn now.
  bool isWanted() const;
  // Closes the turn file (releasing the turn).
  void close();

 private:
  bool open();
  // Whether another description holds a lock on the byte that conflicts
  // with a lock of the given type.
  bool isLockedByOther(int byte, short type) const;
  bool lock(int byte, short type, bool wait = false) const;
  void unlock(int byte) const;

  const std::string path_;
  int fd_ = -1;
  bool unusable_ = false;
  bool held_ = false;
};
