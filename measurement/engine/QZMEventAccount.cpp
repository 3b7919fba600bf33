#include "measurement/engine/QZMEventAccount.h"

#include <algorithm>
#include <atomic>
#include <climits>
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

// What waits, all kinds together, and its charge: the bounds' measure.
std::atomic<std::int64_t> gWaiting{0};
std::atomic<std::int64_t> gWaitingBytes{0};
std::atomic<std::int64_t> gMaxEntriesForTests{0};
std::atomic<std::int64_t> gMaxBytesForTests{0};
// Refused for what waited: in all, and not yet summed up in a line.
std::array<std::atomic<std::int64_t>, QZMEventAccount::kKinds> gRefusedFull{};
std::array<std::atomic<std::int64_t>, QZMEventAccount::kKinds> gRefusedInSpell{};
// A spell of such refusals is under way; its beginning is still to be told.
std::atomic<bool> gSpell{false};
std::atomic<bool> gSpellBegunUntold{false};

std::int64_t maxEntries() {
  const std::int64_t set = gMaxEntriesForTests.load(std::memory_order_relaxed);
  return set > 0 ? set : QZMEventAccount::kMaxWaitingEntries;
}

std::int64_t maxBytes() {
  const std::int64_t set = gMaxBytesForTests.load(std::memory_order_relaxed);
  return set > 0 ? set : QZMEventAccount::kMaxWaitingBytes;
}

// Calls accepted or refused on this thread, by kind: a call is counted once,
// by whichever came first.
constinit thread_local std::array<std::int64_t, QZMEventAccount::kKinds> tlDecided{};

// Other calls are admitted while their work waits, but never written: never
// among the unwritten.
bool countsUnwritten(int kind) { return kind != QZMEventAccount::kOtherCall; }

// Plain pointers: still valid while a thread's objects are destroyed.
thread_local QZMEventAccount::Handling* tlHandling = nullptr;
thread_local QZMEventAccount::Write* tlWrite = nullptr;
thread_local QZMEventAccount::Commit* tlCommit = nullptr;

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

void refuse(QZMEventAccount::Kind kind) {
  gRefused[kind].fetch_add(1);
  ++tlDecided[kind];
}

void refuseWhileFull(QZMEventAccount::Kind kind) {
  ++tlDecided[kind];
  gRefusedFull[kind].fetch_add(1, std::memory_order_relaxed);
  gRefusedInSpell[kind].fetch_add(1, std::memory_order_relaxed);
  if (!gSpell.load(std::memory_order_relaxed) && !gSpell.exchange(true)) gSpellBegunUntold.store(true);
}

// Leaves the bounds' measure (the count by kind is the caller's).
void stopWaiting(std::int32_t charge) {
  gWaiting.fetch_sub(1, std::memory_order_relaxed);
  gWaitingBytes.fetch_sub(charge, std::memory_order_relaxed);
}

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
  if (tlCommit) {
    // A batch's commit carries its own rows, none of a write in scope.
    tlCommit->committing_ = true;
  } else {
    for (Write* write = tlWrite; write; write = write->outer_) {
      if (write->entry_ && !write->spent_) write->committing_ = true;
    }
  }
  if (auto inside = gInsideCommitForTests.load()) inside();
  return true;
}

// Settles the entries of the commit mayCommit let go on, closed or not: the
// close is waiting for exactly this. A commit that failed leaves them to
// their writes, which end them as rows never written.
void QZMEventAccount::commitEnded(bool durable) {
  if (Commit* commit = tlCommit; commit && commit->committing_) {
    commit->committing_ = false;
    if (durable) {
      for (Entry& entry : commit->entries_) entry.settle();
    }
  }
  for (Write* write = tlWrite; write; write = write->outer_) {
    if (!write->committing_) continue;
    write->committing_ = false;
    write->spent_ = true;
    if (durable) write->entry_.settle();
  }
  --tlChanges;
  gGate.fetch_sub(1);
}

void QZMEventAccount::Entry::settle() {
  if (kind_ < 0) return;
  if (countsUnwritten(kind_)) gOpen[kind_].fetch_sub(1);
  stopWaiting(charge_);
  kind_ = -1;
  charge_ = 0;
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
  const std::int32_t charge = std::exchange(charge_, 0);
  // Closed, the account keeps the entry among the unwritten; what it holds
  // is let go of either way.
  stopWaiting(charge);
  if (!countsUnwritten(kind)) return;
  Change change;
  if (change.open()) gOpen[kind].fetch_sub(1);
}

void QZMEventAccount::Entry::refuseWantingMemory() {
  if (kind_ < 0) return;
  const int kind = std::exchange(kind_, -1);
  stopWaiting(std::exchange(charge_, 0));
  Change change;
  if (!change.open()) return;
  if (countsUnwritten(kind)) gOpen[kind].fetch_sub(1);
  gAccepted[kind].fetch_sub(1);
  refuseWhileFull(static_cast<Kind>(kind));
}

void QZMEventAccount::Entry::keepUnwritten() {
  if (kind_ < 0) return;
  kind_ = -1;
  stopWaiting(std::exchange(charge_, 0));
}

QZMEventAccount::Entry QZMEventAccount::accept(Kind kind, std::int64_t charge) { return admit(kind, charge, true); }

QZMEventAccount::Entry QZMEventAccount::acceptWritten(Kind kind) { return admit(kind, kBaseCharge, false); }

QZMEventAccount::Entry QZMEventAccount::admit(Kind kind, std::int64_t charge, bool bounded) {
  const auto held = static_cast<std::int32_t>(std::clamp<std::int64_t>(charge, kBaseCharge, INT32_MAX));
  {
    Change change;
    if (change.open()) {
      if (auto inside = gInsideChangeForTests.load()) inside();
      // Taken first and given back when past a bound, so that callers
      // racing for the last places never pass it together.
      const std::int64_t waiting = gWaiting.fetch_add(1, std::memory_order_relaxed) + 1;
      const std::int64_t bytes = gWaitingBytes.fetch_add(held, std::memory_order_relaxed) + held;
      if (bounded && (waiting > maxEntries() || bytes > maxBytes())) {
        stopWaiting(held);
        refuseWhileFull(kind);
        return {};
      }
      if (countsUnwritten(kind)) gOpen[kind].fetch_add(1);
      gAccepted[kind].fetch_add(1);
      ++tlDecided[kind];
      Entry entry;
      entry.kind_ = static_cast<signed char>(kind);
      entry.charge_ = held;
      return entry;
    }
  }
  refuse(kind);
  return {};
}

bool QZMEventAccount::admitCall() {
  {
    Change change;
    if (change.open()) {
      gAccepted[kOtherCall].fetch_add(1);
      ++tlDecided[kOtherCall];
      return true;
    }
  }
  refuse(kOtherCall);
  return false;
}

std::int64_t QZMEventAccount::decidedOnThisThread(Kind kind) { return tlDecided[kind]; }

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
  // A row made now waits for nothing: no bound refuses it.
  if (!entry_ && row == Row::kEvent) entry_ = acceptWritten(kSDKEvent);
  // A change of mind comes at the commit, which the closed account refuses.
  open_ = !isClosed();
}

QZMEventAccount::Write::Write(Entry entry) : outer_(tlWrite), entry_(std::move(entry)) {
  installCommitGate();
  tlWrite = this;
  open_ = !isClosed();
}

// The entry, if still held, ends with the write (refused when an exception
// unwinds it).
QZMEventAccount::Write::~Write() { tlWrite = outer_; }

QZMEventAccount::Commit::Commit(std::vector<Entry>& entries) : entries_(entries), outer_(tlCommit) {
  installCommitGate();
  tlCommit = this;
}

QZMEventAccount::Commit::~Commit() { tlCommit = outer_; }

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

void QZMEventAccount::setBoundsForTests(std::int64_t entries, std::int64_t bytes) {
  gMaxEntriesForTests.store(entries);
  gMaxBytesForTests.store(bytes);
}

void QZMEventAccount::refuseWantingMemory(Kind kind) { refuseWhileFull(kind); }

std::int64_t QZMEventAccount::waitingEntries() { return gWaiting.load(); }

std::int64_t QZMEventAccount::waitingBytes() { return gWaitingBytes.load(); }

QZMEventAccount::Tally QZMEventAccount::refusedWhileFull() { return read(gRefusedFull); }

bool QZMEventAccount::takeSpellBegun() { return gSpellBegunUntold.exchange(false); }

void QZMEventAccount::giveBackSpellSummary(const Tally& summary) {
  for (int kind = 0; kind < kKinds; ++kind) gRefusedInSpell[kind].fetch_add(summary[kind]);
}

std::optional<QZMEventAccount::Tally> QZMEventAccount::takeSpellSummary(bool evenUnderWay) {
  if (!gSpell.load()) {
    // Refusals counted after a spell was summed up, by callers racing its end.
    if (!evenUnderWay) return std::nullopt;
  } else if (!evenUnderWay) {
    // Over once what waits is down to half the bounds.
    if (gWaiting.load() > maxEntries() / 2 || gWaitingBytes.load() > maxBytes() / 2) return std::nullopt;
    if (!gSpell.exchange(false)) return std::nullopt;
  }
  Tally tally{};
  bool any = false;
  for (int kind = 0; kind < kKinds; ++kind) {
    tally[kind] = gRefusedInSpell[kind].exchange(0);
    any = any || tally[kind] != 0;
  }
  if (!any) return std::nullopt;
  return tally;
}
