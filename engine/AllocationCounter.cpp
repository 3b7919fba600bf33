/*
 * Counts heap allocations made through the replaced global operator new while counting is on;
 * every request goes to malloc, with zero-byte requests raised to one byte.
 */
#include "engine/AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* counted(std::size_t size) noexcept {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
}  // namespace

namespace engine {
void countAllocations(bool on) { counting.store(on); }
long allocationCount() { return allocations.load(); }
}  // namespace engine

#define TOLV_REPLACED_NEW_ALLOCATE counted
#include "base/replaced_new.inc"
