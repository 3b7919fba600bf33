/*
 * Implements the locked side of OperationLine: moving the inbox into the line, taking the front a
 * bounded number of nodes at a time, and dropping everything. The inbox arrives as one chain,
 * newest first. join links chains through nextChain, and takeChain hands out the oldest.
 * takeFront, or takeToTurn then turn then putTurned, reverse a chain into ready_ so the oldest
 * runs first. takeAll gathers every part into a Dropped, whose nodes are freed later by release.
 */
#include "platform/dispatch/OperationLine.h"

#include <utility>

namespace dispatch {

OperationLine::~OperationLine() {
  (void)takeAll().release();
}

void OperationLine::freeChain(Node* node, std::size_t& count) {
  while (node) {
    // std::exchange reads next before the node is deleted, so freed memory is never touched.
    delete std::exchange(node, node->next);
    ++count;
  }
}

void OperationLine::collect() {
  (void)TOLV_DISPATCH_STEP(inboxLoad);
  std::uint64_t seen = inbox_.load(std::memory_order_seq_cst);
  if (!nodeOf(seen)) return;
  for (;;) {
    (void)TOLV_DISPATCH_STEP(inboxExchange);
    // The head becomes a null pointer while the count above the pointer bits rises by one, so an
    // addUnlocked that loaded the old head fails even if its address returns. On failure, seen is
    // reloaded.
    if (inbox_.compare_exchange_weak(seen, tagOf(seen) + (kPointerMask + 1), std::memory_order_seq_cst,
                                     std::memory_order_acquire)) {
      break;
    }
  }
  join(nodeOf(seen));
}

void OperationLine::join(Node* newest) {
  if (!newest) return;
  newest->nextChain = nullptr;
  if (chainsBack_) {
    chainsBack_->nextChain = newest;
  } else {
    chainsFront_ = newest;
  }
  chainsBack_ = newest;
  // The newest node holds the chain's highest ticket.
  last_ = newest->ticket;
}

OperationLine::Node* OperationLine::takeChain() {
  Node* chain = chainsFront_;
  if (!chain) return nullptr;
  chainsFront_ = std::exchange(chain->nextChain, nullptr);
  if (!chainsFront_) chainsBack_ = nullptr;
  return chain;
}

// Example: rest_ is 5,4,3,2,1 with steps 2. The first call moves 5 and 4 into turned_ and answers
// unturned. Once rest_ empties, turned_ reads 1..5 and becomes ready_.
OperationLine::Front OperationLine::takeFront(int& steps, Block& operation, std::uint64_t& ticket) {
  for (;;) {
    if (ready_) {
      Node* front = std::exchange(ready_, ready_->next);
      operation = std::move(front->operation);
      ticket = front->ticket;
      delete front;
      return Front::taken;
    }
    // turned_ holds newer nodes than the part out for turning, so they must not run ahead of it.
    if (turning_) return Front::turning;
    if (!rest_ && !turned_) {
      if (!chainsFront_) return Front::empty;
      rest_ = takeChain();
    }
    for (; rest_ && steps > 0; --steps) {
      Node* node = std::exchange(rest_, rest_->next);
      node->next = std::exchange(turned_, node);
    }
    if (rest_) return Front::unturned;
    ready_ = std::exchange(turned_, nullptr);
  }
}

OperationLine::Chain OperationLine::takeToTurn() {
  Chain chain;
  if (turning_ || ready_) return chain;
  if (!rest_ && !turned_ && chainsFront_) rest_ = takeChain();
  chain.newest = std::exchange(rest_, nullptr);
  turning_ = chain.newest != nullptr;
  return chain;
}

OperationLine::Chain OperationLine::turn(Chain chain) {
  // Turned round, the newest comes last and the oldest first; the fields
  // then name the first (`newest`) and the last (`oldest`) to run.
  Chain turned;
  turned.oldest = chain.newest;
  for (Node* node = chain.newest; node;) {
    Node* next = node->next;
    node->next = turned.newest;
    turned.newest = node;
    node = next;
  }
  return turned;
}

OperationLine::Dropped OperationLine::putTurned(Chain turned) {
  Dropped dropped;
  turning_ = false;
  // If takeAll ran while the chain was out, the chain is dropped instead of made ready; the flag
  // is cleared either way.
  if (std::exchange(dropTurned_, false)) {
    if (turned.newest) dropped.chains_.push_back(turned.newest);
    return dropped;
  }
  if (!turned.newest) return dropped;
  // The turned part runs first, then the newer nodes already turned.
  turned.oldest->next = std::exchange(turned_, nullptr);
  ready_ = turned.newest;
  return dropped;
}

OperationLine::Dropped OperationLine::takeAll() {
  collect();
  Dropped dropped;
  for (Node* part : {std::exchange(ready_, nullptr), std::exchange(turned_, nullptr), std::exchange(rest_, nullptr)}) {
    if (part) dropped.chains_.push_back(part);
  }
  while (Node* chain = takeChain()) dropped.chains_.push_back(chain);
  // What a thread is turning round goes when it comes back.
  if (turning_) dropTurned_ = true;
  return dropped;
}

OperationLine::Dropped& OperationLine::Dropped::operator=(Dropped&& other) noexcept {
  if (this != &other) {
    // Frees its own nodes first and empties other, so no node is freed twice.
    release();
    chains_ = std::move(other.chains_);
    other.chains_.clear();
  }
  return *this;
}

std::size_t OperationLine::Dropped::release() {
  std::size_t count = 0;
  for (Node* chain : chains_) freeChain(chain, count);
  chains_.clear();
  return count;
}

}  // namespace dispatch
