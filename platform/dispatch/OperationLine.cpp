#include "platform/dispatch/OperationLine.h"

#include <utility>

namespace dispatch {

OperationLine::~OperationLine() {
  for (Node* node = nodeOf(inbox_.load()); node;) delete std::exchange(node, node->next);
}

void OperationLine::collect() {
  (void)TOLV_DISPATCH_STEP(inboxLoad);
  std::uint64_t seen = inbox_.load(std::memory_order_acquire);
  if (!nodeOf(seen)) return;
  for (;;) {
    (void)TOLV_DISPATCH_STEP(inboxExchange);
    if (inbox_.compare_exchange_weak(seen, tagOf(seen) + (kPointerMask + 1), std::memory_order_seq_cst,
                                     std::memory_order_acquire)) {
      break;
    }
  }
  // Newest first in the inbox: turned round.
  Node* oldest = nullptr;
  for (Node* node = nodeOf(seen); node;) {
    Node* next = node->next;
    node->next = oldest;
    oldest = node;
    node = next;
  }
  while (oldest) {
    line_.push_back(std::move(oldest->operation));
    ++added_;
    delete std::exchange(oldest, oldest->next);
  }
}

std::size_t OperationLine::size() const {
  std::size_t count = line_.size();
  // Nodes are freed only under the lock, which the caller holds.
  for (Node* node = nodeOf(inbox_.load(std::memory_order_acquire)); node; node = node->next) ++count;
  return count;
}

Block OperationLine::takeFront() {
  collect();
  if (line_.empty()) return nullptr;
  Block operation = std::move(line_.front());
  line_.pop_front();
  return operation;
}

std::deque<Block> OperationLine::takeAll() {
  collect();
  return std::exchange(line_, {});
}

}  // namespace dispatch
