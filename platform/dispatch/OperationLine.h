// The operations an operation queue holds in line, in the order they were
// added. Most are added under the queue's lock; a caller that must not wait
// for that lock (which a thread of the queue may hold while the system has
// it preempted) adds through an inbox of its own without any lock: one
// atomic exchange of the inbox's head, retried only when another caller got
// there first. The inbox joins the line whenever the line is looked at
// under the lock, so the order of adding holds across both ways.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "platform/dispatch/Queue.h"

namespace dispatch {

class OperationLine {
 public:
  // `added` counts the operations that join the line from the inbox; those
  // added under the lock are counted by their caller.
  explicit OperationLine(std::uint64_t* added) : added_(added) {}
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
    if (address >> kPointerBits) {
      operation = std::move(node->operation);
      delete node;
      return false;
    }
    std::uint64_t seen = inbox_.load(std::memory_order_acquire);
    for (;;) {
      node->next = nodeOf(seen);
      stamp();
      if (inbox_.compare_exchange_weak(seen, tagOf(seen) | address, std::memory_order_seq_cst,
                                       std::memory_order_acquire)) {
        return true;
      }
    }
  }
  // Whether operations wait in the inbox; from any thread.
  bool hasUnlocked() const { return nodeOf(inbox_.load(std::memory_order_seq_cst)) != nullptr; }

  // Under the queue's lock, as a std::deque's.
  bool empty() {
    collect();
    return line_.empty();
  }
  std::size_t size() {
    collect();
    return line_.size();
  }
  Block& front() {
    collect();
    return line_.front();
  }
  void pop_front() { line_.pop_front(); }
  // The caller counts the operation in `added`.
  void push_back(Block operation) {
    collect();
    line_.push_back(std::move(operation));
  }
  // The whole line, for swapping out at once.
  operator std::deque<Block>&() {
    collect();
    return line_;
  }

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
  // Moves the inbox to the end of the line, oldest first.
  void collect();

  std::deque<Block> line_;
  std::atomic<std::uint64_t> inbox_{0};
  std::uint64_t* const added_;
};

}  // namespace dispatch
