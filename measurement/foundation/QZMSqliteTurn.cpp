#include "measurement/foundation/QZMSqliteTurn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/foundation/Files.h"

namespace {

constexpr int kTurnByte = 0;
constexpr int kWaitingByte = 1;
// How often a waiting process looks for the turn: well below the time one
// transaction of another takes.
constexpr auto kPoll = std::chrono::microseconds(200);
// How long a holder leaves the file to a waiting process before taking it
// again regardless (a waiter that went away, or one that is slow to run).
constexpr auto kLeaveToWaiter = std::chrono::milliseconds(5);

struct flock range(int byte, short type) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return lock;
}

}  // namespace

QZMSqliteTurn::QZMSqliteTurn(std::string databasePath) : path_(std::move(databasePath) + "-turn") {}

QZMSqliteTurn::~QZMSqliteTurn() { close(); }

bool QZMSqliteTurn::open() {
  if (fd_ >= 0) return true;
  if (unusable_) return false;
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, foundation::kPrivateFileMode);
  if (fd_ < 0) unusable_ = true;
  return fd_ >= 0;
}

void QZMSqliteTurn::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  held_ = false;
}

bool QZMSqliteTurn::lock(int byte, short type, bool wait) const {
  struct flock request = range(byte, type);
  return ::fcntl(fd_, wait ? F_SETLKW : F_SETLK, &request) == 0;
}

void QZMSqliteTurn::unlock(int byte) const {
  struct flock request = range(byte, F_UNLCK);
  (void)::fcntl(fd_, F_SETLK, &request);
}

bool QZMSqliteTurn::isLockedByOther(int byte, short type) const {
  struct flock request = range(byte, type);
  return ::fcntl(fd_, F_GETLK, &request) == 0 && request.l_type != F_UNLCK;
}

bool QZMSqliteTurn::take(const std::function<bool()>& mayGoOn) {
  if (held_) return true;
  if (!open()) return true;
  // Another process waits: it takes the file first, as this one has just
  // had it or is about to keep it from the other for a whole transaction.
  if (isLockedByOther(kWaitingByte, F_WRLCK)) {
    const auto until = std::chrono::steady_clock::now() + kLeaveToWaiter;
    while (!isLockedByOther(kTurnByte, F_WRLCK) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kPoll);
    }
  }
  bool waiting = false;
  for (;;) {
    if (lock(kTurnByte, F_WRLCK)) {
      held_ = true;
      break;
    }
    if (errno != EAGAIN && errno != EACCES) {
      // Locks that do not work here: the file goes without turns.
      unusable_ = true;
      close();
      break;
    }
    if (!waiting) waiting = lock(kWaitingByte, F_RDLCK);
    if (!mayGoOn()) {
      if (waiting) unlock(kWaitingByte);
      return false;
    }
    std::this_thread::sleep_for(kPoll);
  }
  if (waiting) unlock(kWaitingByte);
  return true;
}

bool QZMSqliteTurn::isWanted() const { return fd_ >= 0 && isLockedByOther(kWaitingByte, F_WRLCK); }

void QZMSqliteTurn::takeIfFree() {
  if (held_ || !open()) return;
  held_ = lock(kTurnByte, F_WRLCK);
}

void QZMSqliteTurn::release() {
  if (!held_) return;
  held_ = false;
  unlock(kTurnByte);
}
