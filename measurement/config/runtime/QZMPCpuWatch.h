// The CPU net's clock: one thread of the process watches the CPU clocks of
// the threads running programs and raises a run's flag once its thread has
// spent the run's CPU time. The run looks at the flag (a plain load)
// wherever its work can loop, so the net holds whatever the work costs and
// whatever the charges say of it.
//
// A thread's CPU time never grows faster than the time on the wall: the
// watcher sleeps until the soonest moment any watched run could be past its
// deadline, then reads their clocks, so it wakes a few times per run that
// comes near its net and never for runs that end well before it. No signal
// is taken from the host, and the watched thread makes no system call for
// the watch beyond the clock reads its meter makes at a run's start and end.
// The watcher lingers a little after the last run, for the next, then
// sleeps until one comes.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

// Nanoseconds of CPU time of the calling thread.
using QZMPCpuClock = std::uint64_t (*)();
std::uint64_t QZMPThreadCpuNanoseconds();

class QZMPCpuWatch {
 public:
  // A run's watch: its thread's clock (or the clock a test owns), the
  // thread CPU time it must not pass, and the flag raised once it does.
  struct Entry {
    clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
    QZMPCpuClock ownClock = nullptr;  // read in place of `clock` when set
    std::atomic<bool> tripped{false};
    // Guarded by the watcher's lock.
    std::uint64_t deadline = 0;
    bool watched = false;
  };

  // Watches the calling thread's clock (or the entry's own) for the entry
  // until unwatch, against a new deadline, its flag lowered; `remaining` is
  // the CPU time left before it, measured by the caller just now.
  static void watch(Entry& entry, std::uint64_t deadline, std::uint64_t remaining);
  // Once this returns the watcher no longer touches the entry.
  static void unwatch(Entry& entry);
};
