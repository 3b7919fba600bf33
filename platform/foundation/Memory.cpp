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

}  // namespace foundation
