#include "measurement/config/runtime/QZMPCpuWatch.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Wall = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// A run near its deadline is looked at no more often than this; the
// watcher lingers this long after the last run before it sleeps for good.
constexpr nanoseconds kLeastSleep = std::chrono::microseconds(200);
constexpr nanoseconds kLinger = std::chrono::milliseconds(250);

std::uint64_t nanosecondsOf(const timespec& time) {
  return static_cast<std::uint64_t>(time.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(time.tv_nsec);
}

// The calling thread's CPU clock as another thread of the process reads it.
clockid_t threadClock() {
  thread_local const clockid_t clock = [] {
    clockid_t id = CLOCK_THREAD_CPUTIME_ID;
    if (pthread_getcpuclockid(pthread_self(), &id) != 0) id = CLOCK_THREAD_CPUTIME_ID;
    return id;
  }();
  return clock;
}

struct Watcher {
  std::mutex lock;
  std::condition_variable wake;
  std::vector<QZMPCpuWatch::Entry*> entries;
  // When the watcher looks next (max while it sleeps for good).
  Wall::time_point wakeAt = Wall::time_point::max();
  bool running = false;

  void loop();
  // The CPU time of an entry's thread, or nothing when it cannot be read.
  static bool read(const QZMPCpuWatch::Entry& entry, std::uint64_t* cpu);
};

Watcher& watcher();

void beforeFork() { watcher().lock.lock(); }
void afterForkInParent() { watcher().lock.unlock(); }
// The child has none of the parent's threads: no watcher, and no run of
// the parent's other threads. Its condition variable may still count the
// watcher as waiting, so it gets a fresh one.
void afterForkInChild() {
  Watcher& w = watcher();
  for (QZMPCpuWatch::Entry* entry : w.entries) entry->watched = false;
  w.entries.clear();
  w.running = false;
  w.wakeAt = Wall::time_point::max();
  new (&w.wake) std::condition_variable;
  w.lock.unlock();
}

Watcher& watcher() {
  // Never destroyed: its thread may still wait on it while the process
  // exits.
  static Watcher* const instance = [] {
    auto* made = new Watcher;
    pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild);
    return made;
  }();
  return *instance;
}

bool Watcher::read(const QZMPCpuWatch::Entry& entry, std::uint64_t* cpu) {
  if (entry.ownClock != nullptr) {
    *cpu = entry.ownClock();
    return true;
  }
  timespec now{};
  if (clock_gettime(entry.clock, &now) != 0) return false;
  *cpu = nanosecondsOf(now);
  return true;
}

void Watcher::loop() {
  pthread_setname_np(pthread_self(), "tolv-cpu-net");
  std::unique_lock<std::mutex> held(lock);
  Wall::time_point lastSeen = Wall::now();
  for (;;) {
    // Every wait ends in a new look: wakeAt always says when the watcher
    // looks next, which is what a new run's watch compares with.
    const Wall::time_point now = Wall::now();
    if (entries.empty()) {
      if (now - lastSeen >= kLinger) {
        wakeAt = Wall::time_point::max();
        wake.wait(held);
        lastSeen = Wall::now();
      } else {
        wakeAt = lastSeen + kLinger;
        wake.wait_until(held, wakeAt);
      }
      continue;
    }
    lastSeen = now;
    nanoseconds soonest = nanoseconds::max();
    for (QZMPCpuWatch::Entry* entry : entries) {
      if (entry->tripped.load(std::memory_order_relaxed)) continue;
      std::uint64_t cpu = 0;
      if (!read(*entry, &cpu)) continue;
      if (cpu >= entry->deadline) {
        entry->tripped.store(true, std::memory_order_relaxed);
      } else {
        soonest = std::min(soonest, nanoseconds(entry->deadline - cpu));
      }
    }
    // No thread's CPU clock runs ahead of the wall's: none can pass its
    // deadline before then.
    wakeAt = soonest == nanoseconds::max() ? now + kLinger : now + std::max(soonest, kLeastSleep);
    wake.wait_until(held, wakeAt);
  }
}

}  // namespace

std::uint64_t QZMPThreadCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return nanosecondsOf(now);
}

void QZMPCpuWatch::watch(Entry& entry, std::uint64_t deadline, std::uint64_t remaining) {
  const clockid_t clock = threadClock();
  const Wall::time_point now = Wall::now();
  const Wall::time_point soonest =
      remaining >= static_cast<std::uint64_t>(nanoseconds::max().count()) / 2 ? Wall::time_point::max()
                                                                              : now + nanoseconds(remaining);
  Watcher& w = watcher();
  const std::lock_guard<std::mutex> held(w.lock);
  entry.clock = clock;
  entry.deadline = deadline;
  entry.tripped.store(false, std::memory_order_relaxed);
  if (!entry.watched) {
    w.entries.push_back(&entry);
    entry.watched = true;
  }
  if (!w.running) {
    try {
      std::thread(&Watcher::loop, &w).detach();
      w.running = true;
    } catch (const std::system_error&) {
      // No thread to be had now: the next run tries again; this one is
      // held by its charges alone.
    }
  }
  if (soonest < w.wakeAt) {
    w.wakeAt = soonest;
    w.wake.notify_one();
  }
}

void QZMPCpuWatch::unwatch(Entry& entry) {
  Watcher& w = watcher();
  const std::lock_guard<std::mutex> held(w.lock);
  if (!entry.watched) return;
  w.entries.erase(std::find(w.entries.begin(), w.entries.end(), &entry));
  entry.watched = false;
}
