#include "platform/dispatch/OperationLine.h"

#include <utility>

namespace dispatch {

OperationLine::~OperationLine() {
  for (Node* node = nodeOf(inbox_.load()); node;) delete std::exchange(node, node->next);
}

void OperationLine::collect() {
  std::uint64_t seen = inbox_.load(std::memory_order_acquire);
  if (!nodeOf(seen)) return;
  while (!inbox_.compare_exchange_weak(seen, tagOf(seen) + (kPointerMask + 1), std::memory_order_seq_cst,
                                       std::memory_order_acquire)) {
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
    ++*added_;
    delete std::exchange(oldest, oldest->next);
  }
}

}  // namespace dispatch
