#include "measurement/foundation/QZMSqliteWaiting.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/foundation/Files.h"

namespace {

// Byte 0 is left alone: older builds took it, and waited for it.
constexpr int kWaitingByte = 1;
// How often a process leaving the file to a waiter looks whether it took it:
// well below the time one of its polls takes.
constexpr auto kPoll = std::chrono::microseconds(200);
// How long a process leaves the file to a waiter at most: a few of a
// waiter's polls (a waiter that went away, or is slow to run, costs no more).
constexpr auto kLeaveToWaiter = std::chrono::milliseconds(5);

struct flock waitingByte(short type) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kWaitingByte;
  lock.l_len = 1;
  return lock;
}

}  // namespace

QZMSqliteWaiting::QZMSqliteWaiting(std::string databasePath) : path_(std::move(databasePath) + "-turn") {}

QZMSqliteWaiting::~QZMSqliteWaiting() { close(); }

bool QZMSqliteWaiting::open() {
  if (fd_ >= 0) return true;
  if (unusable_) return false;
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, foundation::kPrivateFileMode);
  if (fd_ < 0) unusable_ = true;
  return fd_ >= 0;
}

void QZMSqliteWaiting::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  waiting_ = false;
}

void QZMSqliteWaiting::beginWait() {
  if (waiting_ || !open()) return;
  struct flock request = waitingByte(F_RDLCK);
  waiting_ = ::fcntl(fd_, F_SETLK, &request) == 0;
}

void QZMSqliteWaiting::endWait() {
  if (!waiting_) return;
  waiting_ = false;
  struct flock request = waitingByte(F_UNLCK);
  (void)::fcntl(fd_, F_SETLK, &request);
}

bool QZMSqliteWaiting::isWantedByAnother() const {
  if (fd_ < 0) return false;
  // A write lock would conflict with any other process's shared one.
  struct flock request = waitingByte(F_WRLCK);
  return ::fcntl(fd_, F_GETLK, &request) == 0 && request.l_type != F_UNLCK;
}

void QZMSqliteWaiting::leaveToWaiter() {
  if (!open() || !isWantedByAnother()) return;
  const auto until = std::chrono::steady_clock::now() + kLeaveToWaiter;
  do {
    std::this_thread::sleep_for(kPoll);
  } while (isWantedByAnother() && std::chrono::steady_clock::now() < until);
}
