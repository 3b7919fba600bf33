// The operations an operation queue holds in line, in the order they were
// added. Most are added under the queue's lock; a caller that must not wait
// for that lock (which a thread of the queue may hold while the system has
// it preempted) adds through an inbox of its own without any lock: one
// atomic exchange of the inbox's head, retried only when another caller got
// there first. The inbox joins the line when an operation is taken from it
// or added under the lock, so the order of adding holds across both ways.
// Only callers that go on to start what they find, or know who will, move
// it: a caller letting go of the queue looks at the inbox afterwards, and
// must not miss an operation moved meanwhile by a mere onlooker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Steps.h"

namespace dispatch {

class OperationLine {
 public:
  OperationLine() = default;
  ~OperationLine();
  OperationLine(const OperationLine&) = delete;
  OperationLine& operator=(const OperationLine&) = delete;

  // Without the lock. `stamp` runs right before each attempt to add, so
  // what it records (a time, say) follows the order the operations take in
  // the line. Answers false, adding nothing, when the operation cannot go
  // through the inbox; the caller then adds it under the lock.
  template <class Stamp>
  bool addUnlocked(Block& operation, Stamp& stamp) {
    auto* node = new Node{std::move(operation), nullptr};
    const auto address = reinterpret_cast<std::uintptr_t>(node);
    if ((address >> kPointerBits) || TOLV_DISPATCH_STEP(inboxRefuses)) {
      operation = std::move(node->operation);
      delete node;
      return false;
    }
    (void)TOLV_DISPATCH_STEP(inboxLoad);
    std::uint64_t seen = inbox_.load(std::memory_order_acquire);
    for (;;) {
      node->next = nodeOf(seen);
      stamp();
      (void)TOLV_DISPATCH_STEP(inboxExchange);
      if (inbox_.compare_exchange_weak(seen, tagOf(seen) | address, std::memory_order_seq_cst,
                                       std::memory_order_acquire)) {
        return true;
      }
    }
  }
  // Whether operations wait in the inbox; from any thread.
  bool hasUnlocked() const {
    (void)TOLV_DISPATCH_STEP(inboxLoad);
    return nodeOf(inbox_.load(std::memory_order_seq_cst)) != nullptr;
  }

  // The rest under the queue's lock.
  // Adds the operation behind every one added before it, either way, and
  // answers its ticket: the count of operations ever added.
  std::uint64_t push_back(Block operation) {
    collect();
    line_.push_back(std::move(operation));
    return ++added_;
  }
  // Whether no operation waits, either way; moves nothing.
  bool empty() const { return line_.empty() && !hasUnlocked(); }
  std::size_t size() const;
  // Moves the inbox into the line; answers whether the line holds any.
  bool gather() {
    collect();
    return !line_.empty();
  }
  // The oldest operation, which the caller starts.
  Block takeFront();
  // Every operation, for dropping at once.
  std::deque<Block> takeAll();
  std::uint64_t added() const { return added_; }

 private:
  struct Node {
    Block operation;
    Node* next;
  };
  // A pointer in the low bits of the inbox's head; above it, a count of the
  // takings, so that a caller whose attempt began before a taking (after
  // which the same address may come back) fails and tries again.
  static constexpr int kPointerBits = 48;
  static constexpr std::uint64_t kPointerMask = (std::uint64_t{1} << kPointerBits) - 1;
  static Node* nodeOf(std::uint64_t head) { return reinterpret_cast<Node*>(head & kPointerMask); }
  static std::uint64_t tagOf(std::uint64_t head) { return head & ~kPointerMask; }
  // Moves the inbox to the end of the line, oldest first, counting each.
  void collect();

  std::deque<Block> line_;
  std::atomic<std::uint64_t> inbox_{0};
  std::uint64_t added_ = 0;
};

}  // namespace dispatch
