#include "app/support/Watchdog.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "app/support/AppLog.h"
#include "platform/foundation/Log.h"

namespace app {

namespace {

std::string stalledLine(std::chrono::milliseconds allowed) {
  return foundation::format("A frame has not ended and nothing ran for it in %g s: the program stalls and ends "
                            "(status %d)\n",
                            std::chrono::duration<double>(allowed).count(), Watchdog::kStalledStatus);
}

}  // namespace

Watchdog::Watchdog(std::chrono::milliseconds limit, Work otherWork)
    : limit_(limit),
      otherWork_(std::move(otherWork)),
      stalledLine_(stalledLine(limit)),
      stalledStartLine_(stalledLine(std::max(limit, kLimit))) {
  clocked_ = pthread_getcpuclockid(pthread_self(), &watched_) == 0;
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

std::int64_t Watchdog::work() const {
  std::int64_t ns = otherWork_ ? otherWork_().count() : 0;
  timespec used{};
  if (clocked_ && clock_gettime(watched_, &used) == 0) ns += used.tv_sec * 1'000'000'000LL + used.tv_nsec;
  return ns;
}

void* Watchdog::watch(void* self) {
  auto& dog = *static_cast<Watchdog*>(self);
  using Clock = std::chrono::steady_clock;
  const Clock::duration period =
      std::clamp<Clock::duration>(dog.limit_ / 10, std::chrono::milliseconds(50), std::chrono::seconds(1));
  Clock::duration stalled{};
  Clock::time_point looked = Clock::now();
  std::uint64_t beats = dog.beats_.load(std::memory_order_relaxed);
  std::int64_t work = dog.work();
  std::unique_lock lock(dog.mutex_);
  while (!dog.woken_.wait_for(lock, period, [&dog] { return dog.stop_; })) {
    const Clock::time_point now = Clock::now();
    // A process that was stopped (Ctrl+Z) counts no more than a look's
    // worth for the time it did not run.
    const Clock::duration step = std::min<Clock::duration>(now - looked, 2 * period);
    looked = now;
    const std::uint64_t beatsNow = dog.beats_.load(std::memory_order_relaxed);
    const std::int64_t workNow = dog.work();
    stalled = beatsNow != beats || workNow != work ? Clock::duration{} : stalled + step;
    beats = beatsNow;
    work = workNow;
    // The start may wait on what runs elsewhere (the X server, libraries
    // read from a busy disk): it has the stated limit whatever a test gives.
    const Clock::duration allowed = beats > 0 ? dog.limit_ : std::max<Clock::duration>(dog.limit_, kLimit);
    if (stalled < allowed) continue;

    // Made before: the stalled thread may hold the allocator's lock, or the
    // console's. Whoever reads the output may be gone or stalled as well.
    const std::string& line = beats > 0 ? dog.stalledLine_ : dog.stalledStartLine_;
    pollfd room{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&room, 1, 1000) == 1) (void)!::write(STDERR_FILENO, line.data(), line.size());
    // What must outlive the program is tried all the same.
    const std::function<void()> beforeEnd = std::move(dog.beforeEnd_);
    lock.unlock();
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
