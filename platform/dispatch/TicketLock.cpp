#include "platform/dispatch/TicketLock.h"

#include "platform/dispatch/Futex.h"

namespace dispatch {

void TicketLock::lock() {
  const std::uint32_t mine = next_.fetch_add(1, std::memory_order_relaxed);
  // Turns are short: the one ahead usually ends before a sleep would begin.
  constexpr int kSpins = 100;
  for (int i = 0; i < kSpins; ++i) {
    if (serving_.load(std::memory_order_acquire) == mine) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  Slot& slot = slots_[mine % kSlots];
  slot.sleepers.fetch_add(1);
  for (;;) {
    // The word is read before the turn: a turn that comes after this look
    // changes the word, and the sleep below then does not begin.
    const std::uint32_t seen = slot.word.load();
    if (serving_.load() == mine) break;
    futex::wait(slot.word, seen);
  }
  slot.sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void TicketLock::unlock() {
  const std::uint32_t next = serving_.fetch_add(1) + 1;
  Slot& slot = slots_[next % kSlots];
  // A sleeper counted after this look sees the turn before it sleeps.
  if (slot.sleepers.load() == 0) return;
  slot.word.fetch_add(1);
  futex::wake(slot.word, INT32_MAX);
}

}  // namespace dispatch
