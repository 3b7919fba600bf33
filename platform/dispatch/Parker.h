// One thread's place to sleep until another wakes it, on a futex word of its
// own. Waking a thread that has not gone to sleep yet costs no system call
// (it simply does not sleep), and a woken thread leaves without taking any
// lock: a condition variable's sleeper takes its mutex back on waking and
// marks it contended, so that its next unlock makes a wake-up call for
// nobody.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace dispatch {

class Parker {
 public:
  // Sleeps until unpark() or until the time has passed; an unpark() made
  // since the last park counts and ends the call at once. Answers whether
  // it was unparked.
  bool parkFor(std::chrono::nanoseconds timeout);
  // Wakes the thread parked here, or has its next park return at once.
  void unpark();

 private:
  enum : std::uint32_t { kEmpty, kParked, kUnparked };
  std::atomic<std::uint32_t> state_{kEmpty};
};

}  // namespace dispatch
