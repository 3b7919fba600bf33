#include <dirent.h>
#include <epoxy/gl.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// llvmpipe starts no more than 32 of its threads' pairs whatever it is told;
// a larger number is told as this many, so that what it starts never
// exceeds what was tried.
constexpr std::size_t kMostDriverThreads = 64;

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

// Threads that start, each to learn where /proc shows it, then wait until
// they are let go all at once: while they wait, each holds its place under
// every limit on threads.
struct Trial {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
};

struct Starter {
  Trial* trial;
  char where[64] = {};  // "PID/task/TID" under /proc, or empty
};

void* waitForTheGate(void* argument) {
  auto* starter = static_cast<Starter*>(argument);
  const ssize_t length = ::readlink("/proc/thread-self", starter->where, sizeof starter->where - 1);
  starter->where[length > 0 ? length : 0] = '\0';
  std::unique_lock lock(starter->trial->mutex);
  starter->trial->opened.wait(lock, [starter] { return starter->trial->open; });
  return nullptr;
}

// A thread ends in the kernel a moment after it is joined; until /proc no
// longer shows it, it may still be held against a limit.
bool gone(const Starter& starter) {
  return ::access((std::string("/proc/") + starter.where).c_str(), F_OK) != 0 && errno == ENOENT;
}

// How many more threads the process can start now, up to `wanted`: found by
// starting them, whatever limits them (RLIMIT_NPROC at every user namespace
// up to the first, a cgroup's pids.max, the kernel's own), none of which
// what the process can see of the user's threads tells reliably. They are
// ended, and no longer held against any limit, when it returns; one the
// kernel still holds after a second, or that /proc does not show, is not
// counted.
std::size_t threadsThatCanStart(std::size_t wanted) {
  Trial trial;
  std::vector<Starter> starters(wanted, Starter{&trial});
  std::vector<pthread_t> threads;
  threads.reserve(wanted);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // Stacks of the driver's size would take address space, which is checked
  // apart.
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  for (Starter& starter : starters) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, waitForTheGate, &starter) != 0) break;
    threads.push_back(thread);
  }
  pthread_attr_destroy(&attributes);
  {
    std::lock_guard lock(trial.mutex);
    trial.open = true;
  }
  trial.opened.notify_all();
  for (pthread_t thread : threads) pthread_join(thread, nullptr);

  const auto ended = starters.begin() + static_cast<std::ptrdiff_t>(threads.size());
  const auto unseen = static_cast<std::size_t>(
      std::count_if(starters.begin(), ended, [](const Starter& s) { return s.where[0] == '\0'; }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::size_t shown = 0;
  for (;;) {
    shown = static_cast<std::size_t>(std::count_if(starters.begin(), ended, [](const Starter& s) {
      return s.where[0] != '\0' && !gone(s);
    }));
    if (shown == 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return threads.size() - unseen - shown;
}

// The number of driver threads that `text` (LP_NUM_THREADS) asks for: a
// decimal number, nothing else, up to kMostDriverThreads; none when it is
// not one. The driver reads some other texts as numbers of its own (hex,
// octal, a number before other characters, its default for none): only a
// number both read alike is passed on.
std::optional<std::size_t> driverThreadsAsked(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failed == std::errc::result_out_of_range) value = kMostDriverThreads;
  return std::min<std::uint64_t>(value, kMostDriverThreads);
}

// Threads the toy starts once the driver has started (its queues, timers,
// the audio mixer's) and the driver's own beside its pairs (a shader cache
// writer): kept free of the driver's pairs, so that they start too.
constexpr std::size_t kOwnThreads = 4;

// llvmpipe's drawing threads, named so in /proc, as many as it was told up
// to this many. It goes on when one of them cannot start, and its first
// frame then waits for good for the missing one's share; one running
// compute shaders or writing its shader cache that cannot start is merely
// missed.
constexpr std::string_view kDrawingThreadName = "llvmpipe-";
constexpr std::size_t kMostDrawingThreads = 32;

// Reads /proc/self/task/TID/FILE (through `tasks`, the open folder) into
// `text`, ended by a NUL; answers its length, or -1. Takes no lock and
// allocates nothing: the watchdog reads through it while another thread
// may hold the allocator's lock, or fork.
ssize_t readTaskFile(int tasks, const char* tid, const char* file, char* text, std::size_t size) {
  char path[64];
  const std::size_t tidLength = std::strlen(tid), fileLength = std::strlen(file);
  if (tidLength + fileLength + 2 > sizeof path || size == 0) return -1;
  std::memcpy(path, tid, tidLength);
  path[tidLength] = '/';
  std::memcpy(path + tidLength + 1, file, fileLength + 1);
  const int fd = ::openat(tasks, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t length = ::read(fd, text, size - 1);
  ::close(fd);
  text[length > 0 ? length : 0] = '\0';
  return length;
}

// Calls `each(tasks, tid)` for each of the process's threads whose name
// starts with `name`; as readTaskFile, without a lock or an allocation.
template <typename Each>
void forThreadsNamed(std::string_view name, Each&& each) {
  const int tasks = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return;
  alignas(dirent64) char entries[4096];
  for (ssize_t n; (n = ::getdents64(tasks, entries, sizeof entries)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      char comm[32];
      if (entry->d_name[0] != '.' && readTaskFile(tasks, entry->d_name, "comm", comm, sizeof comm) > 0 &&
          std::string_view(comm).starts_with(name)) {
        each(tasks, entry->d_name);
      }
    }
  }
  ::close(tasks);
}

std::size_t threadsNamed(std::string_view name) {
  std::size_t found = 0;
  forThreadsNamed(name, [&found](int, const char*) { ++found; });
  return found;
}

// The driver's start, from the trial to the threads found running. Touched
// by the thread that makes surfaces.
struct Start {
  bool confirmed = false;  // the driver runs with every thread it was told
  std::size_t told = 0;    // LP_NUM_THREADS, as set for the start under way
  bool asked = false;      // by the user
  // Set when a start found fewer drawing threads than it told: the next
  // start tells none.
  std::optional<std::string> shortOfThreads;
  // How many threads it draws with, when not one per core: said once they
  // are found running.
  std::string line;
  std::function<void(DriverStartStep)> stepped;
  void step(DriverStartStep at) const {
    if (stepped) stepped(at);
  }
};

Start& start() {
  static Start s;
  return s;
}

}  // namespace

void setDriverStartStepForTesting(std::function<void(DriverStartStep)> hook) { start().stepped = std::move(hook); }

foundation::Status prepareDriverStart() {
  Start& s = start();
  if (s.confirmed) return {};
  const std::size_t cores = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostDriverThreads);
  if (s.shortOfThreads) {
    // Whatever room there is now may be gone again by the time the driver
    // starts: none it could miss.
    ::setenv("LP_NUM_THREADS", "0", 1);
    s.told = 0;
    s.line = absl::StrCat("Threads are limited (", *s.shortOfThreads, "): the GPU driver draws with 0 of ", cores,
                          " threads\n");
    return {};
  }
  s.line.clear();
  const char* given = std::getenv("LP_NUM_THREADS");
  std::optional<std::size_t> asked;
  if (given != nullptr) {
    asked = driverThreadsAsked(given);
    if (!asked) {
      return error(ErrorCode::invalid, absl::StrCat("the GPU driver cannot be started: LP_NUM_THREADS is \"", given,
                                                    "\", not a number of threads"));
    }
  }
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
  // The user's choice stands; the limits must hold it.
  std::size_t threads = asked ? *asked : std::min(cores, spaceFit);
  const std::size_t need = fixed + threads * perThread;
  if (spaceLimited && room < need) {
    return error(ErrorCode::unavailable, absl::StrCat("the GPU driver cannot be started: ", room / kMiB,
                                                      " MiB of memory is left and it needs ", need / kMiB, " MiB"));
  }
  // The driver waits for good for a drawing thread it could not start. It
  // is told a number of threads only once that many have started and ended
  // (with room beside them for the toy's own), or none, and then draws on
  // the calling thread. Another program may take the room before the
  // driver starts: confirmDriverStart finds that out.
  const std::size_t pairs = threads * kThreadsPerDriverThread;
  s.step(DriverStartStep::beforeTrial);
  if (asked) {
    const std::size_t started = pairs > 0 ? threadsThatCanStart(pairs) : 0;
    if (started < pairs) {
      return error(ErrorCode::unavailable,
                   absl::StrCat("the GPU driver cannot be started with ", given, " threads (LP_NUM_THREADS): ",
                                started, " more threads can be started and it needs ", pairs));
    }
  } else if (threads > 0) {
    const std::size_t wanted = pairs + kOwnThreads;
    const std::size_t started = threadsThatCanStart(wanted);
    if (started < wanted) {
      threads = (started > kOwnThreads ? started - kOwnThreads : 0) / kThreadsPerDriverThread;
      s.line = absl::StrCat("Threads are limited (", started, " more can be started): the GPU driver draws with ",
                            threads, " of ", cores, " threads\n");
    } else if (threads < cores) {
      s.line = absl::StrCat("The address space is limited (", room / kMiB, " MiB left): the GPU driver draws with ",
                            threads, " of ", cores, " threads\n");
    }
  } else {
    s.line = absl::StrCat("The address space is limited (", room / kMiB,
                          " MiB left): the GPU driver draws with 0 of ", cores, " threads\n");
  }
  s.step(DriverStartStep::afterTrial);
  // The driver reads exactly the number that was tried.
  ::setenv("LP_NUM_THREADS", std::to_string(threads).c_str(), 1);
  s.told = threads;
  s.asked = asked.has_value();
  return {};
}

std::chrono::nanoseconds drawingThreadsCpuTime() {
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (ticksPerSecond <= 0) return {};
  unsigned long long ticks = 0;
  forThreadsNamed(kDrawingThreadName, [&ticks](int tasks, const char* tid) {
    char stat[1024];
    if (readTaskFile(tasks, tid, "stat", stat, sizeof stat) <= 0) return;
    // The user and system time are the 14th and 15th fields; the 3rd comes
    // after the name's closing parenthesis.
    const char* field = std::strrchr(stat, ')');
    for (int skipped = 0; field != nullptr && skipped < 12; ++skipped) field = std::strchr(field + 1, ' ');
    if (field == nullptr) return;
    char* end = nullptr;
    const unsigned long long user = std::strtoull(field, &end, 10);
    const unsigned long long system = std::strtoull(end, nullptr, 10);
    ticks += user + system;
  });
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ticks * 1'000'000'000ULL / ticksPerSecond));
}

foundation::Status confirmDriverStart() {
  Start& s = start();
  if (s.confirmed) return {};
  const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  const std::size_t wanted = std::min(s.told, kMostDrawingThreads);
  // Only llvmpipe reads LP_NUM_THREADS.
  const bool threaded = renderer != nullptr && std::strstr(renderer, "llvmpipe") != nullptr && wanted > 0;
  const std::size_t running = threaded ? threadsNamed(kDrawingThreadName) : wanted;
  if (running >= wanted) {
    s.confirmed = true;
    s.step(DriverStartStep::started);
    if (!s.line.empty()) foundation::printText(s.line);
    return {};
  }
  if (s.asked) {
    return error(ErrorCode::unavailable,
                 absl::StrCat("the GPU driver cannot be started with ", s.told, " threads (LP_NUM_THREADS): ",
                              running, " of its ", wanted, " drawing threads started"));
  }
  s.shortOfThreads = absl::StrCat("the GPU driver started ", running, " of its ", wanted, " drawing threads");
  return error(ErrorCode::driverThreads, absl::StrCat(*s.shortOfThreads, ": it is started again with none"));
}

}  // namespace gpu
