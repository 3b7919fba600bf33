// A thread's own copy of a shared pointer that every event reads and hardly
// anything replaces, so that a read takes no lock. Its slot carries a stamp
// that moves, under the slot's lock, whenever the pointer is replaced;
// stamps come from one counter, so no two slots or states share one. The
// copy is a weak reference, kept with the stamp it was read at: it answers
// while the stamp stays and its object lives, and the object's life is never
// lengthened by it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

// A stamp no slot had before; never 0.
std::uint64_t QZMNextSlotStamp();

// Set once any kept copy of this thread is destroyed. A thread that calls
// exit() destroys its copies before the exit handlers run on it, and those
// read the slots too: from then on the thread reads each slot under its
// lock. Trivially destructible, so it outlives the copies.
inline thread_local bool tQZMThreadKeptGone = false;

template <class T>
class QZMThreadKept {
 public:
  QZMThreadKept() = default;
  QZMThreadKept(const QZMThreadKept&) = delete;
  QZMThreadKept& operator=(const QZMThreadKept&) = delete;
  ~QZMThreadKept() { tQZMThreadKeptGone = true; }

  // The kept object when the slot's stamp is still the one it was read at;
  // nullptr otherwise, and the caller reads the slot under its lock.
  std::shared_ptr<T> find(const std::atomic<std::uint64_t>& slotStamp) const {
    if (stamp_ == 0 || stamp_ != slotStamp.load(std::memory_order_acquire)) return nullptr;
    return value_.lock();
  }
  // What the slot held at this stamp, read under its lock.
  void keep(std::uint64_t slotStamp, const std::shared_ptr<T>& value) {
    stamp_ = slotStamp;
    value_ = value;
  }

 private:
  std::uint64_t stamp_ = 0;
  std::weak_ptr<T> value_;
};
