#include <algorithm>
#include <new>
#include <atomic>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Thread.h"

namespace dispatch {

// One thread watches every pending timer and hands each to its queue when its
// deadline passes on the current clock. It starts with the first timer; while
// it cannot be started, timers wait for it (it is tried again with each new
// timer) and a main-queue drain hands over those that are due.
class TimerThread {
 public:
  static TimerThread& shared() {
    // Never destroyed: timers may be pending when the program ends.
    static auto* instance = new TimerThread;
    return *instance;
  }

  void add(std::shared_ptr<Timer> timer) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      timers_.push_back(std::move(timer));
      changed_ = true;
      cv_.notify_all();
      start = !promised_;
      promised_ = true;
    }
    if (start) {
      startThreadWhenPossible("timer", [this] {
        running_ = true;
        run();
      });
    } else if (!running_.load()) {
      retryWaitingThreads();
    }
  }

  void fireDueWithoutThread() {
    if (running_.load()) return;
    std::vector<std::shared_ptr<Timer>> due;
    {
      std::lock_guard lock(mutex_);
      if (running_.load()) return;
      takeDue(due);
    }
    for (auto& timer : due) timer->fire();
  }

 private:
  TimerThread() = default;

  // Moves the timers whose deadline has passed into `due` and drops the
  // cancelled ones; answers the nearest deadline of those left.
  // Throws (std::bad_alloc) only before it has taken any.
  foundation::Deadline takeDue(std::vector<std::shared_ptr<Timer>>& due) {
    due.reserve(due.size() + timers_.size());
    foundation::Deadline nearest = foundation::Deadline::distantFuture();
    std::int64_t nearestRemaining = nearest.remainingNanos();
    for (auto it = timers_.begin(); it != timers_.end();) {
      if ((*it)->isCancelled()) {
        it = timers_.erase(it);
        continue;
      }
      std::int64_t remaining = (*it)->deadline().remainingNanos();
      if (remaining <= 0) {
        due.push_back(std::move(*it));
        it = timers_.erase(it);
        continue;
      }
      if (remaining < nearestRemaining) {
        nearestRemaining = remaining;
        nearest = (*it)->deadline();
      }
      ++it;
    }
    return nearest;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      std::vector<std::shared_ptr<Timer>> due;
      foundation::Deadline nearest = foundation::Deadline::distantFuture();
      try {
        nearest = takeDue(due);
      } catch (const std::bad_alloc&) {
        // No memory to take the due timers out: they stay, and are looked
        // at again shortly or at the next change.
        changed_ = false;
        foundation::waitUntil(cv_, lock, foundation::Deadline::afterSeconds(0.001), [this] { return changed_; });
        continue;
      }
      if (!due.empty()) {
        lock.unlock();
        for (auto& timer : due) timer->fire();
        due.clear();
        lock.lock();
        continue;
      }
      changed_ = false;
      foundation::waitUntil(cv_, lock, nearest, [this] { return changed_; });
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Timer>> timers_;
  bool changed_ = false;
  // The thread was asked for; it runs.
  bool promised_ = false;
  std::atomic<bool> running_{false};
};

void fireDueTimersWithoutTimerThread() { TimerThread::shared().fireDueWithoutThread(); }

Timer::Timer(std::shared_ptr<Queue> queue, foundation::Deadline deadline, Block handler)
    : queue_(std::move(queue)), deadline_(deadline), handler_(std::move(handler)) {}

std::shared_ptr<Timer> Timer::schedule(std::shared_ptr<Queue> queue, foundation::Deadline deadline, Block handler) {
  std::shared_ptr<Timer> timer(new Timer(std::move(queue), deadline, std::move(handler)));
  TimerThread::shared().add(timer);
  return timer;
}

void Timer::cancel() {
  Block released;
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  // The handler's captures are let go now, outside the lock.
  released = std::move(handler_);
  handler_ = nullptr;
}

bool Timer::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool Timer::hasFired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void Timer::fire() {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || fired_) return;
    fired_ = true;
  }
  // Without memory to hand the handler over, the timer fires again with the
  // next look at the timers.
  try {
    queue_->async([self = shared_from_this()] {
      Block handler;
      {
        std::lock_guard lock(self->mutex_);
        if (self->cancelled_) return;
        handler = std::move(self->handler_);
        self->handler_ = nullptr;
      }
      if (handler) handler();
    });
  } catch (const std::bad_alloc&) {
    {
      std::lock_guard lock(mutex_);
      fired_ = false;
    }
    try {
      TimerThread::shared().add(shared_from_this());
    } catch (const std::bad_alloc&) {
    }
  }
}

}  // namespace dispatch
