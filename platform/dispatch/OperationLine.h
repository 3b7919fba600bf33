// The operations an operation queue holds in line, in the order they were
// added. Most are added through an inbox without any lock: one atomic
// exchange of the inbox's head, retried only when another caller got there
// first, so a caller never waits for the queue's lock (which a thread of the
// queue may hold while the system has it preempted). The rest are added
// under the lock, with the same exchange, which takes the inbox along.
//
// Each operation is numbered (its ticket) right before the exchange that
// adds it, so tickets follow the order of the line whichever way operations
// come: an exchange that succeeds found the head unchanged since before its
// number was drawn, and so after every earlier one's. Numbers drawn by
// attempts that failed are never handed out.
//
// Under the lock every step is short, however many operations wait: the
// inbox joins the line whole, as one chain, newest first; the chain is
// turned round a bounded number of operations at a time, and only when the
// front is needed. Only callers that go on to start what they find, or know
// who will, move the inbox: a caller letting go of the queue looks at the
// inbox afterwards, and must not miss an operation moved meanwhile by a mere
// onlooker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Steps.h"

#if defined(__SANITIZE_ADDRESS__)
#define TOLV_DISPATCH_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define TOLV_DISPATCH_LEAK_CHECKED 1
#endif
#endif
#ifdef TOLV_DISPATCH_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace dispatch {

class OperationLine {
  struct Node;

 public:
  OperationLine() = default;
  ~OperationLine();
  OperationLine(const OperationLine&) = delete;
  OperationLine& operator=(const OperationLine&) = delete;

  // Without the lock. `stamp` runs right before each attempt to add, so
  // what it records (a time, say) follows the order the operations take in
  // the line. Answers the operation's ticket, or 0, adding nothing, when the
  // operation cannot go through the inbox; the caller then adds it under
  // the lock.
  template <class Stamp>
  std::uint64_t addUnlocked(Block& operation, Stamp& stamp) {
    Node* node = newNode(std::move(operation));
    const auto address = reinterpret_cast<std::uintptr_t>(node);
    if ((address >> kPointerBits) || TOLV_DISPATCH_STEP(inboxRefuses)) {
      operation = std::move(node->operation);
      delete node;
      return 0;
    }
    (void)TOLV_DISPATCH_STEP(inboxLoad);
    std::uint64_t seen = inbox_.load(std::memory_order_acquire);
    for (;;) {
      node->next = nodeOf(seen);
      node->ticket = drawTicket();
      stamp();
      (void)TOLV_DISPATCH_STEP(inboxExchange);
      const std::uint64_t ticket = node->ticket;
      if (inbox_.compare_exchange_weak(seen, tagOf(seen) | address, std::memory_order_seq_cst,
                                       std::memory_order_acquire)) {
        return ticket;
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
  // answers its ticket. `stamp` runs as in addUnlocked.
  template <class Stamp>
  std::uint64_t push_back(Block operation, Stamp& stamp) {
    Node* node = newNode(std::move(operation));
    (void)TOLV_DISPATCH_STEP(inboxLoad);
    std::uint64_t seen = inbox_.load(std::memory_order_acquire);
    for (;;) {
      node->ticket = drawTicket();
      stamp();
      (void)TOLV_DISPATCH_STEP(inboxExchange);
      // Emptied, with a taking counted: an add that drew its number before
      // this one's fails, and draws again.
      if (inbox_.compare_exchange_weak(seen, tagOf(seen) + (kPointerMask + 1), std::memory_order_seq_cst,
                                       std::memory_order_acquire)) {
        break;
      }
    }
    join(nodeOf(seen));
    join(node);
    return node->ticket;
  }
  std::uint64_t push_back(Block operation) {
    auto none = [] {};
    return push_back(std::move(operation), none);
  }
  // Under the lock, for an operation run at once rather than put in line:
  // answers its ticket when the line is empty, or 0. `stamp` runs as in
  // addUnlocked. The ticket is drawn as push_back draws one, so an add that
  // drew an earlier number without the lock draws again; a number drawn by
  // an attempt that found an add got in first is never handed out.
  template <class Stamp>
  std::uint64_t claimEmpty(Stamp& stamp) {
    if (gather()) return 0;
    (void)TOLV_DISPATCH_STEP(inboxLoad);
    std::uint64_t seen = inbox_.load(std::memory_order_acquire);
    if (nodeOf(seen)) return 0;
    const std::uint64_t ticket = drawTicket();
    stamp();
    (void)TOLV_DISPATCH_STEP(inboxExchange);
    // An add that got in since the look is ahead of this one.
    if (!inbox_.compare_exchange_strong(seen, tagOf(seen) + (kPointerMask + 1), std::memory_order_seq_cst,
                                        std::memory_order_acquire)) {
      return 0;
    }
    last_ = ticket;
    return ticket;
  }
  // Moves the inbox into the line; answers whether the line holds any.
  bool gather() {
    collect();
    return ready_ || rest_ || turned_ || turning_ || chainsFront_;
  }
  enum class Front {
    taken,
    empty,
    // The oldest chain needs turning round further first.
    unturned,
    // Another thread is turning it round (see takeToTurn).
    turning,
  };
  // Takes the oldest operation and its ticket, turning round the chain it
  // is in as it goes, at most `steps` operations (counted off).
  Front takeFront(int& steps, Block& operation, std::uint64_t& ticket);
  // What is left to turn round of the oldest chain, for turning round
  // without the lock (turn), then putting back (putTurned).
  class Chain {
   private:
    friend class OperationLine;
    Node* newest = nullptr;
    Node* oldest = nullptr;
  };
  Chain takeToTurn();
  static Chain turn(Chain chain);
  bool isTurning() const { return turning_; }
  // The ticket of the last operation to join the line.
  std::uint64_t lastTicket() const { return last_; }

  // Every operation, dropped once the lock is let go.
  class Dropped {
   public:
    Dropped() = default;
    Dropped(Dropped&& other) noexcept : chains_(std::move(other.chains_)) { other.chains_.clear(); }
    Dropped& operator=(Dropped&& other) noexcept;
    ~Dropped() { release(); }
    bool empty() const { return chains_.empty(); }
    // Frees them; answers how many there were.
    std::size_t release();

   private:
    friend class OperationLine;
    std::deque<Node*> chains_;
  };
  Dropped takeAll();
  // Puts a chain turned round back at the front; answers it to be dropped
  // when the line was dropped meanwhile.
  Dropped putTurned(Chain turned);

 private:
  struct Node {
    Block operation;
    Node* next;
    std::uint64_t ticket;
    // On a chain's newest node, while it waits in the line: the next chain.
    Node* nextChain = nullptr;
  };
  // A pointer in the low bits of the inbox's head; above it, a count of the
  // takings, so that a caller whose attempt began before a taking (after
  // which the same address may come back) fails and tries again.
  static constexpr int kPointerBits = 48;
  static constexpr std::uint64_t kPointerMask = (std::uint64_t{1} << kPointerBits) - 1;
  static Node* newNode(Block&& operation) {
#ifdef TOLV_DISPATCH_LEAK_CHECKED
    // The count in the head's high bits hides the newest node from a leak
    // checker, which would report it whenever the process ends with it in
    // the inbox. The line frees its nodes itself; the checker leaves them
    // out, and takes what they hold as reachable.
    __lsan::ScopedDisabler unchecked;
#endif
    return new Node{std::move(operation), nullptr, 0, nullptr};
  }
  static Node* nodeOf(std::uint64_t head) { return reinterpret_cast<Node*>(head & kPointerMask); }
  static std::uint64_t tagOf(std::uint64_t head) { return head & ~kPointerMask; }
  std::uint64_t drawTicket() { return tickets_.fetch_add(1, std::memory_order_seq_cst) + 1; }
  static void freeChain(Node* node, std::size_t& count);
  // Moves the inbox to the end of the line, as one chain.
  void collect();
  // Puts a chain (newest first) at the end of the line.
  void join(Node* newest);
  // Takes the oldest chain waiting, or nullptr.
  Node* takeChain();

  std::atomic<std::uint64_t> inbox_{0};
  std::atomic<std::uint64_t> tickets_{0};
  // Oldest first: ready_; then the chain being turned round: its older
  // part rest_, still newest first (or taken out by a thread turning it,
  // while turning_), and its newer part turned_, turned already; then
  // the chains from chainsFront_ to chainsBack_, each newest first, linked
  // through their newest nodes: joining one needs no memory, so a chain
  // taken from the inbox is never lost for want of it.
  Node* ready_ = nullptr;
  Node* rest_ = nullptr;
  Node* turned_ = nullptr;
  bool turning_ = false;
  // The line was dropped while a thread turned a part of it round.
  bool dropTurned_ = false;
  Node* chainsFront_ = nullptr;
  Node* chainsBack_ = nullptr;
  std::uint64_t last_ = 0;
};

}  // namespace dispatch
