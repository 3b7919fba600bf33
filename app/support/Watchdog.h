// The watch over the main thread, from a thread of its own that the program
// starts before anything else: a turn of the main thread (a frame, or the
// start before the first) that has not ended within the limit is a stall
// nothing in the program can undo (typically the GPU driver waiting for
// good, which no signal reaches, so that the window would not even end on
// SIGTERM). The watchdog then says so in one line, runs what must outlive
// the program (its settings written), and ends the process with
// kStalledStatus: never by a signal.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace app {

class Watchdog {
 public:
  static constexpr int kStalledStatus = 3;
  // Some four times the slowest start with its first frame seen (13 s), the
  // largest drawing (2880 x 2880) with no driver thread, in a sanitizer
  // build on a loaded machine; a later frame took about 1 s.
  static constexpr std::chrono::milliseconds kLimit = std::chrono::seconds(60);

  // `limit` holds for each turn after the first; the first (the start) has
  // kLimit at least. A thread that cannot be started (no room under a
  // thread limit) is said in a line; nothing is watched then.
  explicit Watchdog(std::chrono::milliseconds limit = kLimit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // What runs on the watchdog's thread before the process ends.
  void setBeforeEnd(std::function<void()> beforeEnd);
  // A turn ended: the next one has the limit from now.
  void beat();

 private:
  static void* watch(void* self);

  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stop_ = false;
  std::chrono::steady_clock::time_point lastBeat_;
  bool beaten_ = false;
  std::function<void()> beforeEnd_;
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace app
