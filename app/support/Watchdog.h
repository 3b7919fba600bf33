// The watch over the main thread, from a thread of its own that the program
// starts before anything else. A stall is a turn of the main thread (a
// frame, or the start before the first) that does not end while neither
// that thread nor the work it waits for (the GPU driver's drawing threads)
// runs at all: nothing in the program can undo it (typically the driver
// waiting for good, which no signal reaches, so that the window would not
// even end on SIGTERM). A turn that is merely slow, on a loaded machine or
// drawing a large picture on one thread, keeps its threads running and is
// never taken for one. After `limit` of a stall the watchdog says so in one
// line, runs what must outlive the program (its settings written), and ends
// the process with kStalledStatus: never by a signal.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace app {

class Watchdog {
 public:
  static constexpr int kStalledStatus = 3;
  // Nothing at all ran for the frame for this long. On a machine at a load
  // of 30, with the disk busy, a start waited over 10 s with its thread idle
  // (on the X server, or a library read in); a frame that is merely slow
  // keeps its threads running.
  static constexpr std::chrono::milliseconds kLimit = std::chrono::seconds(60);
  // The CPU time the threads the main thread waits for have used so far.
  using Work = std::function<std::chrono::nanoseconds()>;

  // Watches the calling thread. Between the looks it takes no lock but its
  // own and allocates nothing: a thread that forks (as a library starting a
  // helper program does) leaves its child no lock held, and a stalled thread
  // that holds one does not stall the watch. `otherWork` must do the same.
  // `limit` holds from the first turn's end; the start before it has kLimit
  // at least. A thread that cannot be
  // started (no room under a thread limit) is said in a line; nothing is
  // watched then.
  explicit Watchdog(std::chrono::milliseconds limit = kLimit, Work otherWork = {});
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // What runs on the watchdog's thread before the process ends.
  void setBeforeEnd(std::function<void()> beforeEnd);
  // A turn ended.
  void beat() { beats_.fetch_add(1, std::memory_order_relaxed); }

 private:
  static void* watch(void* self);
  // The watched thread's CPU time and the other work's, in ns.
  std::int64_t work() const;

  const std::chrono::milliseconds limit_;
  const Work otherWork_;
  // What it says, for a turn after the first and for the start.
  const std::string stalledLine_, stalledStartLine_;
  clockid_t watched_{};
  bool clocked_ = false;
  std::atomic<std::uint64_t> beats_{0};
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stop_ = false;
  std::function<void()> beforeEnd_;
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace app
