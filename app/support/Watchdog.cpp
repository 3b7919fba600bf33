#include "app/support/Watchdog.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "app/support/AppLog.h"
#include "platform/foundation/Log.h"

namespace app {

Watchdog::Watchdog(std::chrono::milliseconds limit) : limit_(limit), lastBeat_(std::chrono::steady_clock::now()) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // It writes a line and the settings: a default stack would only take
  // address space, which a limit may hold tight.
  pthread_attr_setstacksize(&attributes, std::size_t{1} << 20);
  const int failed = pthread_create(&thread_, &attributes, watch, this);
  pthread_attr_destroy(&attributes);
  started_ = failed == 0;
  if (started_) {
    pthread_setname_np(thread_, "tolv:watchdog");
  } else {
    app::log("The watchdog cannot start (%s): a frame that stalls is not noticed", std::strerror(failed));
  }
}

Watchdog::~Watchdog() {
  if (!started_) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  woken_.notify_all();
  pthread_join(thread_, nullptr);
}

void Watchdog::setBeforeEnd(std::function<void()> beforeEnd) {
  std::lock_guard lock(mutex_);
  beforeEnd_ = std::move(beforeEnd);
}

void Watchdog::beat() {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    lastBeat_ = std::chrono::steady_clock::now();
    first = !beaten_;
    beaten_ = true;
  }
  // The watch waits for the start's deadline, which may be later than the
  // next turn's.
  if (first) woken_.notify_all();
}

void* Watchdog::watch(void* self) {
  auto& dog = *static_cast<Watchdog*>(self);
  std::unique_lock lock(dog.mutex_);
  // A later beat moves the deadline on without waking the watch: it looks
  // again at the deadline it had.
  while (!dog.stop_) {
    // The start (the driver's, the shaders compiled) is allowed the stated
    // limit, whatever a test gives the frames.
    const std::chrono::milliseconds allowed = dog.beaten_ ? dog.limit_ : std::max(dog.limit_, kLimit);
    const auto deadline = dog.lastBeat_ + allowed;
    if (std::chrono::steady_clock::now() < deadline) {
      dog.woken_.wait_until(lock, deadline);
      continue;
    }
    std::function<void()> beforeEnd = dog.beforeEnd_;
    lock.unlock();
    {
      // Whoever reads the output may be gone or stalled as well.
      foundation::LogLinesWithin within(std::chrono::seconds(1));
      app::log("A frame has not ended in %g s: the program stalls and ends (status %d)",
               std::chrono::duration<double>(allowed).count(), kStalledStatus);
    }
    if (beforeEnd) beforeEnd();
    // What the stalled thread may be holding is not waited for.
    if (ftrylockfile(stdout) == 0) {
      std::fflush(stdout);
      funlockfile(stdout);
    }
    ::_exit(kStalledStatus);
  }
  return nullptr;
}

}  // namespace app
