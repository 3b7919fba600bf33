#include "measurement/engine/QZMEventAccount.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace {

// One word, so that accepting, ending and closing are each one atomic step:
// the closed flag, the entries accepted (wrapping) and the entries open.
constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;
constexpr int kAcceptedShift = 32;
constexpr std::uint64_t kAcceptedMask = 0x7fffffff;
constexpr std::uint64_t kOpenMask = 0xffffffff;

std::atomic<std::uint64_t> gAccount{0};

// Held by a write from before its transaction to after it, and by the exit
// while it closes the account.
std::mutex& writeGate() {
  static auto* gate = new std::mutex;
  return *gate;
}

// Plain pointers: still valid while a thread's objects are destroyed.
thread_local QZMEventAccount::Handling* tlHandling = nullptr;
thread_local bool tlWriting = false;

}  // namespace

void QZMEventAccount::Entry::end() {
  if (std::exchange(held_, false)) gAccount.fetch_sub(1);
}

QZMEventAccount::Entry QZMEventAccount::accept() {
  std::uint64_t word = gAccount.load();
  std::uint64_t next;
  do {
    if (word & kClosed) return {};
    const std::uint64_t accepted = (((word >> kAcceptedShift) & kAcceptedMask) + 1) & kAcceptedMask;
    next = (accepted << kAcceptedShift) | ((word & kOpenMask) + 1);
  } while (!gAccount.compare_exchange_weak(word, next));
  return Entry::adopt(true);
}

QZMEventAccount::Handling::Handling(Entry entry) : entry_(std::move(entry)), outer_(tlHandling) {
  tlHandling = this;
}

QZMEventAccount::Handling::~Handling() { tlHandling = outer_; }

QZMEventAccount::Entry QZMEventAccount::takeHandled() {
  return tlHandling ? std::move(tlHandling->entry_) : Entry();
}

QZMEventAccount::Write::Write() : nested_(tlWriting) {
  // A write made inside another on this thread holds the gate already.
  if (!nested_) writeGate().lock();
  if (isClosed()) {
    if (!nested_) writeGate().unlock();
    return;
  }
  open_ = true;
  tlWriting = true;
  entry_ = takeHandled();
  // Cannot be refused: the account closes only under the gate.
  if (!entry_) entry_ = accept();
}

QZMEventAccount::Write::~Write() {
  if (!open_) return;
  entry_.end();
  if (nested_) return;
  tlWriting = false;
  writeGate().unlock();
}

std::int64_t QZMEventAccount::close(std::chrono::steady_clock::time_point deadline) {
  // The exit may come from inside a write, on the writing thread. Polled
  // rather than a timed lock, which goes through a call the thread
  // sanitizer does not see and then reports its unlock.
  bool gated = false;
  if (!tlWriting) {
    while (!(gated = writeGate().try_lock()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  const std::uint64_t word = gAccount.fetch_or(kClosed);
  if (gated) writeGate().unlock();
  return static_cast<std::int64_t>(word & kOpenMask);
}

bool QZMEventAccount::isClosed() { return gAccount.load() & kClosed; }

std::int64_t QZMEventAccount::unwritten() { return static_cast<std::int64_t>(gAccount.load() & kOpenMask); }

std::int64_t QZMEventAccount::accepted() {
  return static_cast<std::int64_t>((gAccount.load() >> kAcceptedShift) & kAcceptedMask);
}

void QZMEventAccount::reopenForTests() { gAccount.fetch_and(~kClosed); }
