#include "platform/foundation/Memory.h"

#include <sys/mman.h>

namespace foundation {

bool memoryAvailable(std::size_t bytes) {
  if (bytes == 0) return true;
  // Writable and private, as allocations are, so a system that commits
  // strictly counts it too; never touched, so no page is made.
  void* probe = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return false;
  ::munmap(probe, bytes);
  return true;
}

std::size_t memoryAvailableUpTo(std::size_t most) {
  constexpr std::size_t kStep = std::size_t{1} << 20;
  if (memoryAvailable(most)) return most;
  // Mebibytes known to be had, and known not to be.
  std::size_t had = 0, short_ = most / kStep + 1;
  while (short_ - had > 1) {
    const std::size_t middle = had + (short_ - had) / 2;
    (memoryAvailable(middle * kStep) ? had : short_) = middle;
  }
  return had * kStep;
}

}  // namespace foundation
