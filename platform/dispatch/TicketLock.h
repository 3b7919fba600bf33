// A lock handed to its askers in the order they asked: whoever keeps taking
// it again goes behind those already waiting, so every asker gets it after
// at most one turn of each thread ahead of it, however busy the others keep
// it. A thread that does not get it at once waits briefly on the processor,
// then sleeps until its turn comes.
#pragma once

#include <atomic>
#include <cstdint>

namespace dispatch {

class TicketLock {
 public:
  TicketLock() = default;
  TicketLock(const TicketLock&) = delete;
  TicketLock& operator=(const TicketLock&) = delete;

  void lock();
  void unlock();

 private:
  // Sleepers wait on the slot of their ticket, so that a turn ending wakes
  // only the thread whose turn comes (and any sharing its slot).
  static constexpr std::uint32_t kSlots = 32;
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> word{0};
    std::atomic<std::uint32_t> sleepers{0};
  };
  alignas(64) std::atomic<std::uint32_t> next_{0};
  alignas(64) std::atomic<std::uint32_t> serving_{0};
  Slot slots_[kSlots];
};

}  // namespace dispatch
