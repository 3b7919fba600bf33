#include "platform/dispatch/Parker.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace dispatch {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec relative{static_cast<std::time_t>(seconds.count()),
                    static_cast<long>((timeout - seconds).count())};
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &relative, nullptr,
            0);
}

void futexWakeOne(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

bool Parker::parkFor(std::chrono::nanoseconds timeout) {
  std::uint32_t seen = kEmpty;
  if (!state_.compare_exchange_strong(seen, kParked)) {
    // Unparked before it could sleep.
    state_.store(kEmpty);
    return true;
  }
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left > std::chrono::nanoseconds::zero()) futexWait(state_, kParked, left);
    // Woken, interrupted or out of time: only the state tells.
    if (state_.load() == kUnparked) {
      state_.store(kEmpty);
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) {
      seen = kParked;
      if (state_.compare_exchange_strong(seen, kEmpty)) return false;
      // An unpark came between the last look and leaving.
      state_.store(kEmpty);
      return true;
    }
  }
}

void Parker::unpark() {
  if (state_.exchange(kUnparked) == kParked) futexWakeOne(state_);
}

}  // namespace dispatch
