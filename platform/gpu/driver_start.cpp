#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Memory.h"
#include "platform/gpu/gpu.h"

namespace gpu {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// What a thread the driver starts takes of the address space: its stack, of
// the size threads are given by default, and the guard page below it.
std::size_t threadBytes() {
  std::size_t stack = 8 * kMiB;
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
  }
  return stack + 4096;
}

// The threads llvmpipe would start for each it is given: one rasterizing, one
// running compute shaders.
constexpr std::size_t kThreadsPerDriverThread = 2;

// The address space left under `limit`, from the kernel's own count of what
// the process holds (what the limit is held against): a probe as large as
// the room would stand as the process's peak. Without the count, probed up
// to `most`.
std::size_t roomUnder(std::size_t limit, std::size_t most) {
  unsigned long long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "re")) {
    if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages == 0 || pageSize <= 0) return foundation::memoryAvailableUpTo(most);
  const std::size_t held = static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize);
  return limit > held ? limit - held : 0;
}

// Set once the room was found to hold the driver's start: the driver is
// then loaded, and a later surface in the process is not held to it again.
std::atomic<bool> driverStarted{false};

}  // namespace

foundation::Status prepareDriverStart() {
  if (driverStarted.load()) return {};
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  // The C library gives each thread that allocates a heap of its own, up to
  // eight per core, and each heap takes 64 MiB of the address space however
  // little it holds: the driver's threads alone would take more than most
  // limits leave, past every check the toy makes. One heap for all threads,
  // set before any of them allocates.
  mallopt(M_ARENA_MAX, 1);

  const std::size_t fixed = kDriverStartBytes + kPipelineBytes + kMemoryHeadroom;
  const std::size_t perThread = kThreadsPerDriverThread * threadBytes();
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t room = roomUnder(static_cast<std::size_t>(limit.rlim_cur), fixed + 8 * cores * perThread);
  std::size_t threads = 0;
  if (const char* given = std::getenv("LP_NUM_THREADS")) {
    // The user's choice stands; the room must hold it.
    threads = std::strtoull(given, nullptr, 10);
  } else {
    // Threads draw faster, but each pair's stacks are address space the
    // picture would have: an eighth of what is spare at most, whatever the
    // cores. None at all draws on the calling thread.
    const std::size_t spare = room > fixed ? room - fixed : 0;
    threads = std::min(cores, spare / 8 / perThread);
    ::setenv("LP_NUM_THREADS", std::to_string(threads).c_str(), 1);
    if (threads < cores) {
      foundation::printText(absl::StrCat("The address space is limited (", room / kMiB,
                                         " MiB left): the GPU driver draws with ", threads, " of ", cores,
                                         " threads\n"));
    }
  }
  const std::size_t need = fixed + threads * perThread;
  if (room < need) {
    return error(ErrorCode::unavailable, absl::StrCat("the GPU driver cannot be started: ", room / kMiB,
                                                      " MiB of memory is left and it needs ", need / kMiB, " MiB"));
  }
  driverStarted.store(true);
  return {};
}

}  // namespace gpu
