#include "platform/dispatch/Parker.h"

#include "platform/dispatch/Futex.h"

namespace dispatch {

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
    if (left > std::chrono::nanoseconds::zero()) futex::waitFor(state_, kParked, left);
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
  if (state_.exchange(kUnparked) == kParked) futex::wake(state_, 1);
}

}  // namespace dispatch
