#include <dirent.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The threads of the processes whose real user is `uid`, as /proc shows
// them: what RLIMIT_NPROC is held against.
std::size_t threadsOfUser(uid_t uid) {
  std::size_t threads = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    bool mine = false;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) == 0) mine = std::strtoul(line.c_str() + 4, nullptr, 10) == uid;
      if (line.rfind("Threads:", 0) == 0) {
        if (mine) threads += std::strtoull(line.c_str() + 8, nullptr, 10);
        break;
      }
    }
  }
  ::closedir(proc);
  return threads;
}

std::optional<std::uint64_t> readCount(const std::string& path) {
  std::ifstream file(path);
  std::string word;
  if (!(file >> word) || word.empty() || word[0] < '0' || word[0] > '9') return std::nullopt;
  return std::strtoull(word.c_str(), nullptr, 10);
}

// The tasks that can still be started under the pids.max of the process's
// cgroup and of every cgroup above it, at the version-2 and at the pids
// controller's version-1 mount; SIZE_MAX under none.
std::size_t roomInCgroups() {
  std::size_t room = SIZE_MAX;
  std::ifstream cgroups("/proc/self/cgroup");
  for (std::string line; std::getline(cgroups, line);) {
    // hierarchy:controllers:path
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    std::vector<std::string> mounts;
    if (controllers.empty()) mounts = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
    std::stringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      if (name == "pids") mounts = {"/sys/fs/cgroup/pids"};
    }
    for (const std::string& mount : mounts) {
      for (std::string at = path;; at = at.substr(0, at.rfind('/'))) {
        const std::string folder = mount + at;
        const auto most = readCount(folder + "/pids.max"), now = readCount(folder + "/pids.current");
        if (most && now) room = std::min<std::size_t>(room, *most > *now ? *most - *now : 0);
        if (at.empty() || at == "/") break;
      }
    }
  }
  return room;
}

// How many more threads the process can start now: under RLIMIT_NPROC
// (held against every thread of its user's, but not root's) and its
// cgroups' pids.max. SIZE_MAX under neither.
std::size_t threadRoom() {
  std::size_t room = roomInCgroups();
  rlimit limit{};
  if (::getuid() != 0 && ::getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::size_t running = threadsOfUser(::getuid());
    const auto most = static_cast<std::size_t>(limit.rlim_cur);
    room = std::min(room, most > running ? most - running : 0);
  }
  return room;
}

// Threads the toy starts once the driver has started (its queues, timers,
// the audio mixer's): kept free of the driver's, so that they start too.
constexpr std::size_t kOwnThreads = 4;

// Set once the room was found to hold the driver's start: the driver is
// then loaded, and a later surface in the process is not held to it again.
std::atomic<bool> driverStarted{false};

}  // namespace

foundation::Status prepareDriverStart() {
  if (driverStarted.load()) return {};
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // The driver waits for every thread it starts, for good when one could not
  // be started: it is given only threads that can all start, or none, and
  // then draws on the calling thread.
  const std::size_t threadsFree = threadRoom();
  const std::size_t threadsFit =
      threadsFree == SIZE_MAX ? cores
                              : (threadsFree > kOwnThreads ? threadsFree - kOwnThreads : 0) / kThreadsPerDriverThread;
  rlimit limit{};
  const bool spaceLimited = ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
  std::size_t room = SIZE_MAX, spaceFit = cores;
  // What textures need is checked as they are made.
  const std::size_t fixed = kDriverStartBytes;
  const std::size_t perThread = kThreadsPerDriverThread * threadBytes();
  if (spaceLimited) {
    // The C library gives each thread that allocates a heap of its own, up
    // to eight per core, and each heap takes 64 MiB of the address space
    // however little it holds: the driver's threads alone would take more
    // than most limits leave, past every check the toy makes. One heap for
    // all threads, set before any of them allocates.
    mallopt(M_ARENA_MAX, 1);
    room = roomUnder(static_cast<std::size_t>(limit.rlim_cur), fixed + 8 * cores * perThread);
    // Threads draw faster, but each pair's stacks are address space the
    // picture would have: an eighth of what is spare at most.
    const std::size_t spare = room > fixed ? room - fixed : 0;
    spaceFit = spare / 8 / perThread;
  }
  const char* given = std::getenv("LP_NUM_THREADS");
  // The user's choice stands; the limits must hold it.
  const std::size_t threads = given ? std::strtoull(given, nullptr, 10) : std::min({cores, threadsFit, spaceFit});
  const std::size_t need = fixed + threads * perThread;
  if (spaceLimited && room < need) {
    return error(ErrorCode::unavailable, absl::StrCat("the GPU driver cannot be started: ", room / kMiB,
                                                      " MiB of memory is left and it needs ", need / kMiB, " MiB"));
  }
  if (threads > 0 && threadsFree != SIZE_MAX && threads * kThreadsPerDriverThread > threadsFree) {
    return error(ErrorCode::unavailable,
                 absl::StrCat("the GPU driver cannot be started with ", threads, " threads (LP_NUM_THREADS): ",
                              threadsFree, " more threads can be started and it needs ",
                              threads * kThreadsPerDriverThread));
  }
  if (given == nullptr && (spaceLimited || threadsFree != SIZE_MAX)) {
    ::setenv("LP_NUM_THREADS", std::to_string(threads).c_str(), 1);
    if (threads < cores) {
      const std::string why = threadsFit <= spaceFit
                                  ? absl::StrCat("Threads are limited (", threadsFree, " more can be started)")
                                  : absl::StrCat("The address space is limited (", room / kMiB, " MiB left)");
      foundation::printText(absl::StrCat(why, ": the GPU driver draws with ", threads, " of ", cores, " threads\n"));
    }
  }
  driverStarted.store(true);
  return {};
}

}  // namespace gpu
