#include "measurement/engine/QZMEventAccount.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "measurement/foundation/QZMSqliteStore.h"

namespace {

// The closed flag and the changes under way, in one word: a change enters,
// learning in the same step whether the account is closed, and leaves when
// done. The close sets the flag and waits for those that entered before, so
// the counts it then reads move no more.
constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;
std::atomic<std::uint64_t> gGate{0};

std::array<std::atomic<std::int64_t>, QZMEventAccount::kKinds> gOpen{};
std::array<std::atomic<std::int64_t>, QZMEventAccount::kKinds> gAccepted{};
std::array<std::atomic<std::int64_t>, QZMEventAccount::kKinds> gRefused{};

// Plain pointers: still valid while a thread's objects are destroyed.
thread_local QZMEventAccount::Handling* tlHandling = nullptr;
thread_local QZMEventAccount::Write* tlWrite = nullptr;

// Changes under way on this thread: a signal handler that ends the process
// here cannot wait for the one it interrupted.
constinit thread_local std::uint64_t tlChanges = 0;
std::atomic<void (*)()> gInsideChangeForTests{nullptr};
std::atomic<void (*)()> gInsideCommitForTests{nullptr};

class Change {
 public:
  // Counted in the gate first: a handler that comes between the two waits
  // for its own change only until the close gives up.
  Change() : open_((gGate.fetch_add(1) & kClosed) == 0) { ++tlChanges; }
  ~Change() {
    --tlChanges;
    gGate.fetch_sub(1);
  }
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;
  // False once the account has closed: nothing may change then.
  bool open() const { return open_; }

 private:
  const bool open_;
};

void refuse(QZMEventAccount::Kind kind) { gRefused[kind].fetch_add(1); }

QZMEventAccount::Tally read(const std::array<std::atomic<std::int64_t>, QZMEventAccount::kKinds>& counts) {
  QZMEventAccount::Tally tally{};
  for (int kind = 0; kind < QZMEventAccount::kKinds; ++kind) tally[kind] = counts[kind].load();
  return tally;
}

}  // namespace

// The rows of the writes in scope on this thread are committed with it. The
// commit is a change under way until it is over, so a close waits for it:
// its entries leave the count only once their rows are on disk. Closed, it
// refuses.
bool QZMEventAccount::mayCommit() {
  if ((gGate.fetch_add(1) & kClosed) != 0) {
    gGate.fetch_sub(1);
    return false;
  }
  ++tlChanges;
  for (Write* write = tlWrite; write; write = write->outer_) {
    if (write->entry_ && !write->spent_) write->committing_ = true;
  }
  if (auto inside = gInsideCommitForTests.load()) inside();
  return true;
}

// Settles the entries of the commit mayCommit let go on, closed or not: the
// close is waiting for exactly this. A commit that failed leaves them to
// their writes, which end them as rows never written.
void QZMEventAccount::commitEnded(bool durable) {
  for (Write* write = tlWrite; write; write = write->outer_) {
    if (!write->committing_) continue;
    write->committing_ = false;
    write->spent_ = true;
    if (durable && write->entry_) {
      gOpen[write->entry_.kind()].fetch_sub(1);
      (void)write->entry_.release();
    }
  }
  --tlChanges;
  gGate.fetch_sub(1);
}

// Once closed, no wait for another connection's lock: the write that waits
// would be refused its commit anyway.
bool QZMEventAccount::mayWait() { return !isClosed(); }

void QZMEventAccount::installCommitGate() {
  static const bool installed = (QZMSqliteStore::setCommitGate({&mayCommit, &commitEnded, &mayWait}), true);
  (void)installed;
}

void QZMEventAccount::Entry::end() {
  if (kind_ < 0) return;
  const int kind = std::exchange(kind_, -1);
  Change change;
  if (change.open()) gOpen[kind].fetch_sub(1);
}

QZMEventAccount::Entry QZMEventAccount::accept(Kind kind) {
  {
    Change change;
    if (change.open()) {
      if (auto inside = gInsideChangeForTests.load()) inside();
      gOpen[kind].fetch_add(1);
      gAccepted[kind].fetch_add(1);
      Entry entry;
      entry.kind_ = static_cast<signed char>(kind);
      return entry;
    }
  }
  refuse(kind);
  return {};
}

bool QZMEventAccount::admitCall() {
  if (!isClosed()) return true;
  refuse(kOtherCall);
  return false;
}

QZMEventAccount::Handling::Handling(Entry entry) : entry_(std::move(entry)), outer_(tlHandling) {
  tlHandling = this;
}

QZMEventAccount::Handling::~Handling() { tlHandling = outer_; }

QZMEventAccount::Entry QZMEventAccount::takeHandled() {
  if (!tlHandling || !tlHandling->entry_ || tlHandling->entry_.kind() == kUserProperty) return {};
  return std::move(tlHandling->entry_);
}

QZMEventAccount::Entry QZMEventAccount::takeHandledUserProperty() {
  if (!tlHandling || !tlHandling->entry_ || tlHandling->entry_.kind() != kUserProperty) return {};
  return std::move(tlHandling->entry_);
}

QZMEventAccount::Write::Write(Row row) : outer_(tlWrite) {
  installCommitGate();
  tlWrite = this;
  entry_ = row == Row::kEvent ? takeHandled() : takeHandledUserProperty();
  if (!entry_ && row == Row::kEvent) entry_ = accept(kSDKEvent);
  // A change of mind comes at the commit, which the closed account refuses.
  open_ = !isClosed();
}

QZMEventAccount::Write::~Write() {
  tlWrite = outer_;
  entry_.end();
}

QZMEventAccount::Tally QZMEventAccount::close() {
  installCommitGate();
  gGate.fetch_or(kClosed);
  // Each change under way is a few instructions long, but its thread may be
  // preempted for any time on a loaded machine: it is waited for, however
  // long. Only one that a signal handler interrupted on this thread could
  // never finish, and is not waited for; the bound is for a thread stopped
  // inside one for good.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((gGate.load() & ~kClosed) > tlChanges && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::yield();
  }
  return unwritten();
}

bool QZMEventAccount::isClosed() { return (gGate.load() & kClosed) != 0; }

QZMEventAccount::Tally QZMEventAccount::unwritten() { return read(gOpen); }

QZMEventAccount::Tally QZMEventAccount::accepted() { return read(gAccepted); }

QZMEventAccount::Tally QZMEventAccount::takeRefused() {
  Tally tally{};
  for (int kind = 0; kind < kKinds; ++kind) tally[kind] = gRefused[kind].exchange(0);
  return tally;
}

void QZMEventAccount::setInsideChangeForTests(void (*inside)()) { gInsideChangeForTests.store(inside); }

void QZMEventAccount::setInsideCommitForTests(void (*inside)()) { gInsideCommitForTests.store(inside); }

void QZMEventAccount::reopenForTests() { gGate.fetch_and(~kClosed); }
