/*
 * Keeps the process-wide monitor and engine instance in a Globals that is never destroyed, with
 * each slot behind its own mutex. Readers first try a per-thread copy kept under the slot's stamp.
 * Every write takes a fresh stamp, so a copy kept under the old stamp no longer matches and the
 * next read goes through the lock. createSharedInstanceOnce and setSharedInstance share
 * creationAttempted, so the engine is created at most once unless it is reset with nullptr.
 */
#include "measurement/foundation/QZMMeasurementBase.h"

#include <charconv>
#include <mutex>
#include <utility>

#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMThreadKept.h"

namespace {

struct Globals {
  // Guards the monitor slot; held while the monitor is made, so it is made once.
  std::mutex monitorMutex;
  // The thread caches compare against monitorStamp, so it must change whenever this pointer
  // changes, which monitor() and setMonitor() both do under monitorMutex.
  std::shared_ptr<QZMMonitor> monitor;
  // Moves with the monitor and the instance, under their locks.
  std::atomic<std::uint64_t> monitorStamp{QZMNextSlotStamp()};
  // The engine's global lock around its shared instance.
  std::mutex instanceMutex;
  std::shared_ptr<QZMMeasurementBase> instance;
  std::atomic<std::uint64_t> instanceStamp{QZMNextSlotStamp()};
  // Set by the first createSharedInstanceOnce even when make answers nullptr; only
  // setSharedInstance(nullptr) clears it.
  bool creationAttempted = false;
  std::mutex previewHeadersMutex;
  std::optional<foundation::Dictionary> previewHeaders;
};
// Never destroyed: components log from destructors at exit.
Globals& globals() {
  static auto* g = new Globals;
  return *g;
}

}  // namespace

// Starts at 1 and never repeats within the process, so two writes to a slot never share a stamp.
// Relaxed ordering is enough because only uniqueness matters here.
std::uint64_t QZMNextSlotStamp() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The last three characters are dropped and the rest must parse whole as a decimal: "111400000"
// gives 111400, "1234" gives 1, and "12a000" gives 0 because parsing stops before the end.
// Out-of-range text also gives 0.
std::int64_t QZMLibraryVersionFromBuildString(std::string_view build) {
  if (build.size() < 4) return 0;
  std::string_view digits = build.substr(0, build.size() - 3);
  std::int64_t version = 0;
  auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) return 0;
  return version;
}

std::shared_ptr<QZMMonitor> QZMMeasurementBase::monitor() {
  Globals& g = globals();
  thread_local QZMThreadKept<QZMMonitor> kept;
  // When tQZMThreadKeptGone is set, the thread copy is skipped and every call takes the lock path.
  if (auto monitor = tQZMThreadKeptGone ? nullptr : kept.find(g.monitorStamp)) return monitor;
  std::lock_guard lock(g.monitorMutex);
  if (!g.monitor) {
    g.monitor = QZMMonitor::initWithLibraryVersion(QZMLibraryVersionFromBuildString(kQZMLibraryBuildString));
    // The stamp is bumped after the monitor is stored, so a thread that reads the new stamp also
    // finds the new pointer through its lock path.
    g.monitorStamp.store(QZMNextSlotStamp(), std::memory_order_release);
  }
  if (!tQZMThreadKeptGone) kept.keep(g.monitorStamp.load(std::memory_order_relaxed), g.monitor);
  return g.monitor;
}

std::shared_ptr<QZMMonitor> QZMMeasurementBase::existingMonitor() {
  Globals& g = globals();
  std::lock_guard lock(g.monitorMutex);
  return g.monitor;
}

void QZMMeasurementBase::setMonitor(std::shared_ptr<QZMMonitor> monitor) {
  Globals& g = globals();
  std::lock_guard lock(g.monitorMutex);
  g.monitor = std::move(monitor);
  g.monitorStamp.store(QZMNextSlotStamp(), std::memory_order_release);
}

bool QZMMeasurementBase::hasSharedInstance() {
  Globals& g = globals();
  std::lock_guard lock(g.instanceMutex);
  return g.instance != nullptr;
}

std::shared_ptr<QZMMeasurementBase> QZMMeasurementBase::sharedInstance() {
  Globals& g = globals();
  thread_local QZMThreadKept<QZMMeasurementBase> kept;
  // The instance may be nullptr, and the locked path then keeps and returns nullptr.
  if (auto instance = tQZMThreadKeptGone ? nullptr : kept.find(g.instanceStamp)) return instance;
  std::lock_guard lock(g.instanceMutex);
  if (!tQZMThreadKeptGone) kept.keep(g.instanceStamp.load(std::memory_order_relaxed), g.instance);
  return g.instance;
}

void QZMMeasurementBase::setSharedInstance(std::shared_ptr<QZMMeasurementBase> instance) {
  Globals& g = globals();
  // Declared outside the lock scope so the old instance's destructor runs after instanceMutex is
  // released.
  std::shared_ptr<QZMMeasurementBase> replaced;
  {
    std::lock_guard lock(g.instanceMutex);
    g.creationAttempted = instance != nullptr;
    replaced = std::exchange(g.instance, std::move(instance));
    g.instanceStamp.store(QZMNextSlotStamp(), std::memory_order_release);
  }
  // Released outside the lock: an engine's teardown may ask for the instance.
}

bool QZMMeasurementBase::createSharedInstanceOnce(const std::function<std::shared_ptr<QZMMeasurementBase>()>& make) {
  Globals& g = globals();
  std::lock_guard lock(g.instanceMutex);
  if (g.creationAttempted) return false;
  g.creationAttempted = true;
  // make runs with instanceMutex held. If it throws, creationAttempted is already true, so later
  // calls answer false while the slot keeps its old value.
  g.instance = make();
  g.instanceStamp.store(QZMNextSlotStamp(), std::memory_order_release);
  return true;
}

bool QZMMeasurementBase::wasSharedInstanceCreationAttempted() {
  Globals& g = globals();
  std::lock_guard lock(g.instanceMutex);
  return g.creationAttempted;
}

std::optional<foundation::Dictionary> QZMMeasurementBase::KRPXPreviewHeaders() {
  Globals& g = globals();
  std::lock_guard lock(g.previewHeadersMutex);
  // Answers a copy, taken under the lock, so callers never share the stored dictionary.
  return g.previewHeaders;
}

void QZMMeasurementBase::setKRPXPreviewHeaders(std::optional<foundation::Dictionary> headers) {
  Globals& g = globals();
  std::lock_guard lock(g.previewHeadersMutex);
  g.previewHeaders = std::move(headers);
}
