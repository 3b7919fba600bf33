// The road of an event, from the public API through the facade's queues and
// the engine's worker queue to the file, beside the floor: a plain program
// over SQLite's C interface (bench/EventRoadReference.h) that stores the rows
// the engine stores, byte for byte, with the statements the engine runs, in a
// copy of the engine's file, encoding each event's row as it comes. The
// engine runs with its batches off (each event in a durable transaction of
// its own) against the plain program's commit per event, and with them on
// (the events waiting on the worker in one commit) against itself and
// against the batching plain program. Before any figure, both sides are
// followed over a few events, batches off and on, and must run the same
// statements. Both keep
// SQLite's default journal and synchronous settings, as the engine does. Two
// events are measured: the small one the timed figures use (two parameters,
// no user property), and a rich one (ten parameters while five user
// properties are set), each in a process of its own.
//
// Each data folder (one on disk, one in RAM) is measured by a process of its
// own, started fresh. Every engine run is paired with a run of the plain
// program of the same shape: one caller against one writer, eight callers
// against eight writers (threads sharing one connection, each writing its own
// events). The two sides of a pair take turns at going first, round after
// round; each figure is the median of its rounds with their range beside it,
// and each ratio the median of the rounds' ratios. CPU is the engine's whole
// process against the plain program's own threads, in all and in user space
// alone (where system calls are slow, as in a virtual machine, the kernel's
// share flatters the ratio in all). An engine run ends once
// every queue on the road has been drained in turn: the app registers no
// event listener, as most apps do not, so no event pays for telling one.
//
// The callers' time inside logEventWithName is set against a plain queue a
// careful program would write (a mutex, a condition variable, items freed
// outside the lock), fed the same way: one caller or eight in a burst, one
// call every 25 ms (a game's frame loop) and every 1 ms, and one call after
// the last was taken. Then the threads started per thousand events once warm, the memory
// a queued event holds, and the time from a fresh process start to its first
// stored event in an empty data home. Both folders are measured again beside
// busy loops on every core, where throughput only measures the shares the
// scheduler hands out: the CPU ratio is the figure there. Last, an event
// stored when the store holds maxEventsStored events is set against one
// stored just below that, with one caller and with eight.
//
// The flood (also alone: --flood) has 1, 8 and 64 threads log without pause
// for a few seconds, on disk and in RAM, each case in a process of its own:
// the engine, the engine while one more thread makes every other public call
// 50 times a second each (and again without the on-device conversion
// initiations, whose pauses hold the events up by design), the engine with
// its batches off, the engine
// committing as SQLite's default synchronous setting does (the journal's
// deletion not synced, as before commits were made durable), and the
// batching plain program. Per case: the events committed per second within the window, the
// calls refused, the peak resident memory, the longest call, and the CPU of
// the callers and of the rest of the process; then the goals, each a ratio
// within the run. TOLV_FLOOD_DIAGNOSE=1 adds where the long calls' time went
// (on a core, waiting for one, asleep, yielding, and a sampler's view of the
// system call each slept in), at some cost to the figures, and the 64 threads
// once more with the allocator growing its heaps in large steps; the flood
// alone always adds it, and what one durable commit costs beside one under
// the default setting.
//
// Every figure that has a goal is printed with it, and with whether it was
// met. The goals other than the loaded CPU ratio are for a quiet machine:
// each process prints the load average it started and ended with, and one
// that starts busier than its cores says its figures are not judged.
//
// Instructions per event are counted beside the times, for both sides of a
// pair: by the hardware counter where the machine has one, or under
// callgrind (--instructions, which scripts/bench --instructions runs). No
// load or kernel moves them, so the engine's ratio to the plain program and
// the store-limit ratio are judged by them at any load.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/EventRoadReference.h"
#include "bench/PublicCalls.h"
#include "measurement/api/ZNHAnalytics.h"
#include "measurement/config/QZMMeasurementSettings.h"
#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/engine/QZMEventAccount.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMFileLocations.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/foundation/QZMSqliteStore.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/ProcessInfo.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TOLV_HAS_CALLGRIND 1
#endif

extern char** environ;

namespace {

std::atomic<long> gThreadsStarted{0};

}  // namespace

// Every thread the process starts passes here, the SDK's and the C++
// library's alike.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  gThreadsStarted.fetch_add(1, std::memory_order_relaxed);
  return real(thread, attributes, start, argument);
}

namespace {

// The yields of this thread: a call that yields its core may wait long for
// it back under a flood, which the flood's diagnosis tells apart.
thread_local long tYields = 0;

}  // namespace

extern "C" int sched_yield() noexcept {
  static const auto real = reinterpret_cast<int (*)()>(dlsym(RTLD_NEXT, "sched_yield"));
  ++tYields;
  return real();
}

namespace {

using Clock = std::chrono::steady_clock;

int envInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : fallback;
}

// Rounds of each pair; their medians settle from about seven on a shared
// machine.
const int kRounds = envInt("TOLV_ROAD_ROUNDS", 9);
const int kEventsPerRound = envInt("TOLV_ROAD_EVENTS", 2000);
// A loaded disk stores a few dozen events a second.
const int kLoadedDiskEventsPerRound = envInt("TOLV_ROAD_LOADED_DISK_EVENTS", 300);
const int kLoadedDiskRounds = envInt("TOLV_ROAD_LOADED_DISK_ROUNDS", 5);
const int kLimitEvents = envInt("TOLV_ROAD_LIMIT_EVENTS", 400);
const int kLimitRounds = envInt("TOLV_ROAD_LIMIT_ROUNDS", 7);
const int kCallers = 8;
const int kIdleSamples = envInt("TOLV_ROAD_IDLE_SAMPLES", 200);
const int kPacedSamples = envInt("TOLV_ROAD_PACED_SAMPLES", 200);
constexpr std::chrono::microseconds kPacing{25000};
// The same calls 1 ms apart: what the 25 ms pause adds is the call's path
// fetched again into caches that other work used meanwhile.
constexpr std::chrono::microseconds kShortPacing{1000};
const int kBacklogEvents = 20000;
constexpr int kWarmUp = 50;

// A figure's goal. Those of a quiet machine are not judged on a busy one;
// instructions are the same at any load.
struct Goal {
  double limit;
  bool quietOnly = false;
  // The figure is to reach the limit rather than stay within it.
  bool atLeast = false;
};
Goal quietGoal(double limit) { return {limit, true}; }

// The goals: ratios to the plain program, the callers' times, the limit.
constexpr double kCpuRatioGoal = 2.5;
constexpr double kThroughputRatioGoal = 2.5;
constexpr double kDiskRatioGoal = 1.2;
constexpr double kCallP99GoalMicros = 50;
constexpr double kCallMaxGoalMicros = 2000;
constexpr double kCallersP99OverQueueGoal = 3;
// The engine as it ships against the plain program that batches as it does:
// instructions per stored event (judged at any load), and stored events per
// second on a quiet machine, on disk and in RAM.
constexpr Goal kBatchingInstructionRatioGoal{2.5};
constexpr double kBatchingRateRatioGoal = 2;
// Instructions of an event at the store's limit against one below it.
constexpr Goal kLimitInstructionRatioGoal{1.2};
// Every row the engine stores is the plain program's, byte for byte.
constexpr Goal kRowsUnlikeGoal{0};
// The engine's batches may cost no instruction per event over its commit
// per event.
constexpr Goal kBatchedInstructionRatioGoal{1.0};

std::string gSuffix;
// Why this process's quiet-machine goals are not judged; empty when they are.
std::string gNotJudged;

// The load average over the last minute, as the kernel reports it.
double loadAverage() {
  double load = -1;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// A machine busier than its cores at the start of a leg is not quiet.
void judgeQuietGoalsAtLoad(double load) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  gNotJudged = load > cores ? "not judged, load average " + number(load) + " over " + std::to_string(cores) +
                                  " cores at the start"
                            : "";
}

// "goal <= 2.5 x: met" (or ">=" for a figure to reach), or an empty text
// without a goal.
std::string verdict(double value, std::optional<Goal> goal, const char* unit) {
  if (!goal) return "";
  std::string text = std::string("  goal ") + (goal->atLeast ? ">= " : "<= ") + number(goal->limit) + " " + unit + ": ";
  if (goal->quietOnly && !gNotJudged.empty()) return text + gNotJudged;
  text += (goal->atLeast ? value >= goal->limit : value <= goal->limit) ? "met" : "MISSED";
  return text;
}

void printLine(const std::string& name, double value, const char* unit, const std::string& rest) {
  std::printf("%s_%s %.3f %s%s\n", name.c_str(), gSuffix.c_str(), value, unit, rest.c_str());
  std::fflush(stdout);
}

void report(const std::string& name, double value, const char* unit, std::optional<Goal> goal = std::nullopt) {
  printLine(name, value, unit, verdict(value, goal, unit));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The median of the rounds, their range beside it.
void reportRounds(const std::string& name, const std::vector<double>& rounds, const char* unit,
                  std::optional<Goal> goal = std::nullopt) {
  const auto [low, high] = std::minmax_element(rounds.begin(), rounds.end());
  const double middle = median(rounds);
  printLine(name, middle, unit,
            "  [range " + number(*low) + "-" + number(*high) + " over " + std::to_string(rounds.size()) +
                " rounds]" + verdict(middle, goal, unit));
}

double cpuSeconds(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  timespec now{};
  clock_gettime(clock, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// Time spent in the program's own code, apart from the kernel's: the part
// that does not depend on what a system call costs on this machine. The
// kernel splits a thread's time at its clock ticks, so one short round
// cannot carry it: it is summed over all of a side's rounds.
double userSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
}

// The instructions every thread of the process runs in user space between
// start and stop: counted by callgrind when the program runs under it
// (scripts/bench --instructions), else by the hardware counter where the
// machine has one. That counter is opened before the SDK starts a thread,
// so that it follows every thread started after it.
class InstructionCounter {
 public:
  static InstructionCounter& shared() {
    static InstructionCounter counter;
    return counter;
  }
  void start() {
#ifdef TOLV_HAS_CALLGRIND
    if (callgrind_) {
      CALLGRIND_START_INSTRUMENTATION;
      CALLGRIND_ZERO_STATS;
      return;
    }
#endif
    startCount_ = perfCount();
  }
  std::optional<double> stop() {
#ifdef TOLV_HAS_CALLGRIND
    if (callgrind_) {
      CALLGRIND_DUMP_STATS_AT("event road");
      CALLGRIND_STOP_INSTRUMENTATION;
      return callgrindTotal(++dumps_);
    }
#endif
    if (perf_ < 0) return std::nullopt;
    return static_cast<double>(perfCount() - startCount_);
  }

 private:
  InstructionCounter() {
#ifdef TOLV_HAS_CALLGRIND
    const char* folder = std::getenv("TOLV_CALLGRIND_DIR");
    callgrind_ = RUNNING_ON_VALGRIND && folder && *folder;
    if (callgrind_) dumpPrefix_ = std::string(folder) + "/road." + std::to_string(::getpid()) + ".";
    if (callgrind_) return;
#endif
    perf_event_attr attributes{};
    attributes.type = PERF_TYPE_HARDWARE;
    attributes.size = sizeof attributes;
    attributes.config = PERF_COUNT_HW_INSTRUCTIONS;
    attributes.inherit = 1;
    attributes.exclude_kernel = 1;
    attributes.exclude_hv = 1;
    perf_ = static_cast<int>(::syscall(SYS_perf_event_open, &attributes, 0, -1, -1, 0));
  }
  std::uint64_t perfCount() const {
    std::uint64_t count = 0;
    if (perf_ >= 0 && ::read(perf_, &count, sizeof count) != sizeof count) count = 0;
    return count;
  }
  // The "totals:" line of the dump callgrind wrote for the request.
  std::optional<double> callgrindTotal(int dump) const {
    std::ifstream file(dumpPrefix_ + std::to_string(dump));
    for (std::string line; std::getline(file, line);) {
      if (line.rfind("totals:", 0) == 0) return std::stod(line.substr(7));
    }
    std::fprintf(stderr, "no callgrind totals in %s%d\n", dumpPrefix_.c_str(), dump);
    return std::nullopt;
  }

  bool callgrind_ = false;
  std::string dumpPrefix_;
  int dumps_ = 0;
  int perf_ = -1;
  std::uint64_t startCount_ = 0;
};

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  std::size_t index = static_cast<std::size_t>(fraction * (values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

// Counts the stored events of one name; the listeners hear of each after
// its write. Only the count waited for wakes the waiting thread.
struct StoredCounter {
  ~StoredCounter() { ZNHAnalytics::removeLogEventListener(token); }
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  int awaited = 0;
  std::optional<QZMLogEventListenerToken> token;

  void waitFor(int expected) {
    std::unique_lock lock(mutex);
    awaited = expected;
    changed.wait(lock, [&] { return count >= expected; });
  }
  int stored() {
    std::lock_guard lock(mutex);
    return count;
  }
  void add() {
    bool reached;
    {
      std::lock_guard lock(mutex);
      reached = ++count == awaited;
    }
    if (reached) changed.notify_all();
  }
};

void configureAnalytics() {
  if (!ZNHApp::configure(ZNHOptions("1:1234:ios:abcd")).ok()) {
    std::fprintf(stderr, "analytics not configured\n");
    std::exit(1);
  }
}

// Counts from the listener's start; the listener goes with the counter.
std::shared_ptr<StoredCounter> countStoredEvents(const std::string& name = bench::smallRoadEvent().name) {
  auto counter = std::make_shared<StoredCounter>();
  counter->token =
      ZNHAnalytics::addLogEventListener([weak = std::weak_ptr<StoredCounter>(counter), name](const QZMEvent& event) {
        if (auto alive = weak.lock(); alive && event.name() == name) alive->add();
      });
  return counter;
}

// The parameters a host logs the index-th event with, made as a map written
// out in the call would be.
ZNHAnalytics::Parameters hostParameters(const bench::RoadEvent& event, std::int64_t index) {
  ZNHAnalytics::Parameters parameters;
  for (const bench::RoadParameter& parameter : event.parameters) {
    auto at = parameters.end();
    switch (parameter.type) {
      case bench::RoadParameter::Type::integer:
        parameters.emplace_hint(at, parameter.name, std::strcmp(parameter.name, "index") ? parameter.integer : index);
        break;
      case bench::RoadParameter::Type::real: parameters.emplace_hint(at, parameter.name, parameter.real); break;
      case bench::RoadParameter::Type::text: parameters.emplace_hint(at, parameter.name, parameter.text); break;
    }
  }
  return parameters;
}

// Sets the user properties the event is logged with.
void setUserProperties(const bench::RoadEvent& event) {
  for (const auto& [name, value] : event.userProperties) ZNHAnalytics::setUserPropertyString(value, name);
}

// Every event logged so far has been written: each queue on the road is
// drained in turn, the facade's operation queue, its serial queue, then the
// engine's worker queue. The timed runs wait this way rather than through
// an event listener, which would add a hand-off of its own to every event.
void waitUntilHandled() {
  QZMAnalytics::operationQueue()->waitUntilAllOperationsAreFinished();
  (void)QZMAnalytics::queue()->sync([] {});
  (void)QZMMeasurement::sharedInstance()->scheduler()->workerQueue()->sync([] {});
}

// One side's run of a pair.
struct Run {
  int events = 0;
  double eventsPerSecond = 0;
  double cpuPerEvent = 0;
  double userCpuSeconds = 0;
  // Per event, where they can be counted.
  std::optional<double> instructions;
  std::vector<double> callMicros;
};

// Each call at its time; `call` answers the microseconds it took.
template <class Call>
std::vector<double> pacedCalls(int samples, const Call& call, std::chrono::microseconds pacing) {
  std::vector<double> micros;
  auto next = Clock::now();
  for (int i = 0; i < samples; ++i) {
    next += pacing;
    std::this_thread::sleep_until(next);
    micros.push_back(call(i));
  }
  return micros;
}

// The engine, started once; each call times one round of events.
class EngineRoad {
 public:
  explicit EngineRoad(const bench::RoadEvent& event = bench::smallRoadEvent()) : event_(event) {
    setUserProperties(event_);
    for (int i = 0; i < kWarmUp; ++i) (void)log();
    waitUntilHandled();
  }

  // Events from `callers` threads at once, each call timed.
  Run run(int events, int callers) {
    Run round;
    std::vector<std::vector<double>> calls(callers);
    const int base = logged_;
    InstructionCounter::shared().start();
    const double cpu = cpuSeconds();
    const double user = userSeconds(RUSAGE_SELF);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&, t] {
        calls[t].reserve(events / callers + 1);
        for (int i = t; i < events; i += callers) calls[t].push_back(log(base + i));
      });
    }
    for (auto& thread : threads) thread.join();
    logged_ = base + events;
    waitUntilHandled();
    round.events = events;
    round.eventsPerSecond = events / std::chrono::duration<double>(Clock::now() - start).count();
    round.cpuPerEvent = (cpuSeconds() - cpu) / events;
    round.userCpuSeconds = userSeconds(RUSAGE_SELF) - user;
    if (auto counted = InstructionCounter::shared().stop()) round.instructions = *counted / events;
    for (auto& list : calls) round.callMicros.insert(round.callMicros.end(), list.begin(), list.end());
    return round;
  }

  // Each call made once the one before it is stored.
  std::vector<double> idleCalls(int samples) {
    std::vector<double> micros;
    for (int i = 0; i < samples; ++i) {
      micros.push_back(log());
      waitUntilHandled();
    }
    return micros;
  }

  // One call each `pacing`, whether or not the one before it is stored.
  std::vector<double> pacedCalls(int samples, std::chrono::microseconds pacing = kPacing) {
    std::vector<double> micros = ::pacedCalls(samples, [&](int) { return log(); }, pacing);
    waitUntilHandled();
    return micros;
  }

  // The index the next event is logged with.
  int nextIndex() const { return logged_; }

  // Heap bytes held per accepted event that waits, just after a burst.
  double bytesPerQueuedEvent(int events) {
    auto counter = countStoredEvents(event_.name);
    const auto before = mallinfo2();
    for (int i = 0; i < events; ++i) (void)log();
    const auto after = mallinfo2();
    const int waiting = events - counter->stored();
    counter->waitFor(events);
    const double grown = static_cast<double>(after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd);
    return waiting > 0 ? grown / waiting : 0;
  }

 private:
  double log() { return log(logged_++); }
  double log(int index) {
    auto start = Clock::now();
    ZNHAnalytics::logEventWithName(event_.name, hostParameters(event_, index));
    return microseconds(Clock::now() - start);
  }

  const bench::RoadEvent& event_;
  int logged_ = 0;
};

// The hand-off a careful plain program makes: the call's values copied into
// a queue under a mutex, a writer thread woken to take them. The writer
// takes everything queued at once and frees it outside the lock.
class ReferenceQueue {
 public:
  ReferenceQueue() : writer_([this] { drain(); }) {}
  ~ReferenceQueue() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_one();
    writer_.join();
  }

  // Each hand-off made once the one before it was taken.
  std::vector<double> idleCalls(int samples) {
    std::vector<double> micros;
    for (int i = 0; i < samples; ++i) {
      micros.push_back(handOver(i));
      std::unique_lock lock(mutex_);
      taken_.wait(lock, [&] { return items_.empty(); });
    }
    return micros;
  }

  std::vector<double> pacedCalls(int samples, std::chrono::microseconds pacing = kPacing) {
    return ::pacedCalls(samples, [&](int i) { return handOver(i); }, pacing);
  }

  // Values from `callers` threads at once, each hand-off timed.
  std::vector<double> burstCalls(int items, int callers) {
    std::vector<std::vector<double>> calls(callers);
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&, t] {
        calls[t].reserve(items / callers + 1);
        for (int i = t; i < items; i += callers) calls[t].push_back(handOver(i));
      });
    }
    for (auto& thread : threads) thread.join();
    std::vector<double> micros;
    for (auto& list : calls) micros.insert(micros.end(), list.begin(), list.end());
    return micros;
  }

 private:
  struct Item {
    std::string name;
    foundation::Dictionary parameters;
    double timestamp;
  };
  double handOver(int index) {
    auto start = Clock::now();
    Item item{"bench", {{"index", index}, {"level", "castle"}}, 1.7e9 + index};
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    changed_.notify_one();
    return microseconds(Clock::now() - start);
  }
  void drain() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return done_ || !items_.empty(); });
      if (done_) return;
      std::deque<Item> taken;
      taken.swap(items_);
      taken_.notify_all();
      lock.unlock();
      taken.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_, taken_;
  std::deque<Item> items_;
  bool done_ = false;
  std::thread writer_;
};

bool ok(int result, sqlite3* db) {
  if (result == SQLITE_OK || result == SQLITE_DONE || result == SQLITE_ROW) return true;
  std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
  std::exit(1);
}

double secondsSince1970() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The plain program (bench/EventRoadReference.h), in a copy of the engine's
// file taken once the engine has stored its first events of the name: the
// same rows, written with the same statements, each row encoded as its event
// comes. Like the engine, it writes a few events before it is timed.
class ReferenceRoad {
 public:
  ReferenceRoad(const std::string& path, const bench::RoadEvent& event, std::int64_t metadataFingerprint,
                double midnightOffset)
      : writer_(path, event, metadataFingerprint, midnightOffset) {
    if (!writer_.ok()) {
      std::fprintf(stderr, "plain program: %s\n", writer_.error().c_str());
      std::exit(1);
    }
    for (int i = 0; i < kWarmUp; ++i) write();
  }

  // `events` from `writers` threads at once; the CPU is that of the writer
  // threads alone, the instructions the whole process's.
  Run run(int events, int writers) {
    const int base = written_;
    std::vector<double> cpu(writers), user(writers);
    InstructionCounter::shared().start();
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t) {
      threads.emplace_back([&, t] {
        const double before = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const double userBefore = userSeconds(RUSAGE_THREAD);
        for (int i = t; i < events; i += writers) write(base + i);
        cpu[t] = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - before;
        user[t] = userSeconds(RUSAGE_THREAD) - userBefore;
      });
    }
    for (auto& thread : threads) thread.join();
    const std::optional<double> instructions = InstructionCounter::shared().stop();
    written_ = base + events;
    Run round;
    round.events = events;
    round.eventsPerSecond = events / std::chrono::duration<double>(Clock::now() - start).count();
    if (instructions) round.instructions = *instructions / events;
    for (double seconds : cpu) round.cpuPerEvent += seconds;
    round.cpuPerEvent /= events;
    for (double seconds : user) round.userCpuSeconds += seconds;
    return round;
  }

  void write() { write(written_++); }
  // The next event in a batch of its own, as the engine's batch holds an
  // event that waited alone.
  void writeAloneInBatch() {
    const double now = secondsSince1970();
    const bench::ReferenceEvent event = writer_.encode(written_++, now, now);
    if (!writer_.writeBatch(&event, 1)) {
      std::fprintf(stderr, "plain program: %s\n", writer_.error().c_str());
      std::exit(1);
    }
  }
  sqlite3* handle() const { return writer_.handle(); }

 private:
  // An event logged now.
  void write(int index) {
    const double now = secondsSince1970();
    if (!writer_.write(index, now, now)) {
      std::fprintf(stderr, "plain program: %s\n", writer_.error().c_str());
      std::exit(1);
    }
  }

  bench::ReferenceWriter writer_;
  int written_ = 0;
};

// The batching plain program beside the engine with its batches on: the
// callers hand their events to its queue, its writer commits what waits.
// CPU and instructions are the whole process's, as the engine's are.
class BatchingReferenceRoad {
 public:
  BatchingReferenceRoad(const std::string& path, const bench::RoadEvent& event, std::int64_t metadataFingerprint,
                        double midnightOffset)
      : writer_(path, event, metadataFingerprint, midnightOffset,
                static_cast<std::size_t>(QZMEventAccount::kMaxWaitingEntries)) {
    for (int i = 0; i < kWarmUp; ++i) log(written_++);
    finish();
  }

  Run run(int events, int callers) {
    const int base = written_;
    InstructionCounter::shared().start();
    const double cpu = cpuSeconds();
    const double user = userSeconds(RUSAGE_SELF);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < events; i += callers) log(base + i);
      });
    }
    for (auto& thread : threads) thread.join();
    finish();
    written_ = base + events;
    Run round;
    round.events = events;
    round.eventsPerSecond = events / std::chrono::duration<double>(Clock::now() - start).count();
    round.cpuPerEvent = (cpuSeconds() - cpu) / events;
    round.userCpuSeconds = userSeconds(RUSAGE_SELF) - user;
    if (auto counted = InstructionCounter::shared().stop()) round.instructions = *counted / events;
    return round;
  }

 private:
  // A round holds fewer events than the bound: none may be refused.
  void log(int index) {
    const double now = secondsSince1970();
    if (!writer_.log(index, now, now)) fail();
  }
  void finish() {
    writer_.waitUntilWritten();
    if (!writer_.ok()) fail();
  }
  [[noreturn]] void fail() {
    std::fprintf(stderr, "batching plain program: %s\n", writer_.ok() ? "an event refused" : writer_.error().c_str());
    std::exit(1);
  }

  bench::BatchingReferenceWriter writer_;
  int written_ = 0;
};

// Runs the block on the engine's worker queue, where its connection is used.
void onWorkerQueue(const std::function<void()>& block) {
  (void)QZMMeasurement::sharedInstance()->scheduler()->workerQueue()->sync(block);
}

// Copies the engine's file for the plain program; answers the metadata
// fingerprint of the last event of the name the engine stored.
std::int64_t copyEngineFile(const std::string& path, const bench::RoadEvent& event) {
  const std::string enginePath = QZMApplicationSupportFilePath("dralix-kestro-meter.sql");
  sqlite3* source = nullptr;
  sqlite3* copy = nullptr;
  ok(sqlite3_open_v2(enginePath.c_str(), &source, SQLITE_OPEN_READONLY, nullptr), source);
  ok(sqlite3_open_v2(path.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), copy);
  sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
  if (!backup || sqlite3_backup_step(backup, -1) != SQLITE_DONE) ok(SQLITE_ERROR, copy);
  sqlite3_backup_finish(backup);
  sqlite3_stmt* last = nullptr;
  ok(sqlite3_prepare_v2(source, "SELECT metadata_fingerprint FROM raw_events WHERE name = ? ORDER BY rowid DESC LIMIT 1",
                        -1, &last, nullptr),
     source);
  sqlite3_bind_text(last, 1, event.name, -1, SQLITE_STATIC);
  if (sqlite3_step(last) != SQLITE_ROW) {
    std::fprintf(stderr, "the engine's file holds no %s event\n", event.name);
    std::exit(1);
  }
  const std::int64_t fingerprint = sqlite3_column_int64(last, 0);
  sqlite3_finalize(last);
  sqlite3_close(copy);
  sqlite3_close(source);
  return fingerprint;
}

// The plain program beside the engine, in a copy of the engine's file.
ReferenceRoad referenceBeside(const std::string& path, const bench::RoadEvent& event) {
  const std::int64_t fingerprint = copyEngineFile(path, event);
  return ReferenceRoad(path, event, fingerprint, QZMMeasurement::sharedInstance()->persistedConfig()->midnightOffset());
}

// The same for the batching plain program.
std::unique_ptr<BatchingReferenceRoad> batchingReferenceBeside(const std::string& path, const bench::RoadEvent& event) {
  const std::int64_t fingerprint = copyEngineFile(path, event);
  return std::make_unique<BatchingReferenceRoad>(
      path, event, fingerprint, QZMMeasurement::sharedInstance()->persistedConfig()->midnightOffset());
}

// The engine's newest `count` rows of the event, oldest first, from
// `firstIndex` on, set against the rows the plain program encodes for the
// same events at the same times: answers how many differ.
int rowsUnlikeThePlainPrograms(const bench::RoadEvent& event, int firstIndex, int count) {
  sqlite3* db = nullptr;
  ok(sqlite3_open_v2(QZMApplicationSupportFilePath("dralix-kestro-meter.sql").c_str(), &db, SQLITE_OPEN_READONLY,
                     nullptr),
     db);
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* rows = nullptr;
  ok(sqlite3_prepare_v2(db,
                        "SELECT data, timestamp FROM (SELECT rowid, data, timestamp FROM raw_events WHERE name = ? "
                        "ORDER BY rowid DESC LIMIT ?) ORDER BY rowid",
                        -1, &rows, nullptr),
     db);
  sqlite3_bind_text(rows, 1, event.name, -1, SQLITE_STATIC);
  sqlite3_bind_int(rows, 2, count);
  int differing = count;
  for (int i = 0; sqlite3_step(rows) == SQLITE_ROW; ++i) {
    std::uint8_t expected[1024];
    const std::size_t size =
        bench::encodeRoadEventRow(event, firstIndex + i, sqlite3_column_double(rows, 1), expected, sizeof expected);
    const auto* stored = static_cast<const std::uint8_t*>(sqlite3_column_blob(rows, 0));
    if (size > 0 && static_cast<std::size_t>(sqlite3_column_bytes(rows, 0)) == size &&
        std::memcmp(stored, expected, size) == 0) {
      --differing;
    }
  }
  sqlite3_finalize(rows);
  sqlite3_close(db);
  return differing;
}

// No figure is set against a plain program that does not run, event for
// event, the statements the engine runs: both are followed over a few, with
// the engine's batches off and on. The engine's rows of those events are
// then the plain program's, byte for byte, as they were before any change
// to the engine.
void checkTheSidesRunTheSameStatements(EngineRoad& engine, ReferenceRoad& reference, const bench::RoadEvent& event) {
  constexpr int kEvents = 5;
  sqlite3* handle = nullptr;
  onWorkerQueue([&] { handle = QZMMeasurement::sharedInstance()->database()->sqliteStore()->sqliteHandle(); });
  int differing = 0;
  for (const bool batched : {false, true}) {
    QZMMeasurement::setBatchesEventWritesForTests(batched);
    bench::SqlTrace engineTrace;
    onWorkerQueue([&] { engineTrace.follow(handle); });
    // Each stored before the next: the engine's batches hold one event each.
    const int firstIndex = engine.nextIndex();
    (void)engine.idleCalls(kEvents);
    onWorkerQueue([&] { bench::SqlTrace::stop(handle); });
    differing += rowsUnlikeThePlainPrograms(event, firstIndex, kEvents);
    bench::SqlTrace referenceTrace;
    referenceTrace.follow(reference.handle());
    for (int i = 0; i < kEvents; ++i) batched ? reference.writeAloneInBatch() : reference.write();
    bench::SqlTrace::stop(reference.handle());
    const std::vector<std::string> perEvent =
        batched ? bench::referenceBatchStatements(1) : bench::referenceEventStatements();
    std::vector<std::string> expected;
    for (int i = 0; i < kEvents; ++i) expected.insert(expected.end(), perEvent.begin(), perEvent.end());
    // A read-only look of other work on the worker queue may fall among the
    // events; it is none of theirs.
    int otherLooks = 0;
    const std::vector<std::string> engineStatements =
        bench::withoutReadOnlyTransactions(engineTrace.statements(), &otherLooks);
    if (otherLooks > 0) {
      std::fprintf(stderr, "%d read-only transactions of other work among the engine's %d events left out\n",
                   otherLooks, kEvents);
    }
    for (auto [side, statements] : {std::pair<const char*, std::vector<std::string>>("engine", engineStatements),
                                    {"plain program", referenceTrace.statements()}}) {
      if (statements == expected) continue;
      std::fprintf(stderr, "The %s ran other statements than the plain program's for %d events%s:\n", side, kEvents,
                   batched ? " in batches" : "");
      for (const std::string& sql : statements) std::fprintf(stderr, "  %s\n", sql.c_str());
      std::exit(1);
    }
  }
  QZMMeasurement::setBatchesEventWritesForTests(true);
  report("event_road_rows_unlike_the_plain_programs", differing, "rows", kRowsUnlikeGoal);
}

void useHome(const std::string& root) {
  ::setenv("TOLV_HOME", (root + "/home").c_str(), 1);
  ::setenv("TOLV_KEYCHAIN_HOME", (root + "/keychain").c_str(), 1);
  ::setenv("TOLV_RESOURCES", (root + "/bundle").c_str(), 1);
  ::unsetenv("TOLV_ENDPOINTS_FILE");
  // A machine with no language set (the C locale) has the SDK warn at every
  // event; a user's device has one.
  if (foundation::Device::preferredLanguages().empty()) foundation::Device::setPreferredLanguages({{"en-US"}});
}

// A data home of its own in `folder`, before the SDK reads its roots.
std::string makeHome(const std::string& folder, const char* prefix = "tolv-road") {
  std::string root = folder + "/" + prefix + "-XXXXXX";
  if (!::mkdtemp(root.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  useHome(root);
  return root;
}

[[noreturn]] void finish(const std::string& root) {
  (void)foundation::removeItem(root);
  // The SDK's queues keep running; nothing of theirs needs to end cleanly here.
  std::fflush(stdout);
  std::_Exit(0);
}

// From the parent's clock reading just before this process was started to
// the first event stored in an empty data home.
void firstEvent(const std::string& folder, long long spawnedNanos) {
  std::string root = makeHome(folder);
  configureAnalytics();
  auto counter = countStoredEvents();
  ZNHAnalytics::logEventWithName(bench::smallRoadEvent().name, hostParameters(bench::smallRoadEvent(), 0));
  counter->waitFor(1);
  const long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  report("event_road_first_event_after_process_start", (now - spawnedNanos) / 1e6, "ms");
  finish(root);
}

// The day's and the store's limits, raised to the most the settings allow,
// so that no measured event is dropped or trimmed for them: a leg logs more
// than the day's default of public events. Once the engine has started.
constexpr std::int64_t kRaisedEventLimit = 1000000;

void raiseEventLimits() {
  const std::string limit = std::to_string(kRaisedEventLimit);
  auto config = QZMMeasurement::remoteConfig();
  config->setSettings(QZMMeasurementSettings::settingsWithTexts({
      {"measurement.upload.max_events_per_day", limit},
      {"measurement.upload.max_public_events_per_day", limit},
      {"measurement.store.max_stored_events_per_app", limit},
  }));
  if (config->maxEventsPerDay() != kRaisedEventLimit || config->maxPublicEventsPerDay() != kRaisedEventLimit ||
      config->maxEventsStored() != kRaisedEventLimit) {
    std::fprintf(stderr, "the event limits could not be raised\n");
    std::exit(1);
  }
}

// Whether the goals of a quiet machine apply to this process's figures.
struct Leg {
  bool quiet = true;
  bool onDisk = false;
  // Under callgrind only the instructions mean anything: the road's pairs
  // are run and nothing else.
  bool instructionsOnly = false;
  const bench::RoadEvent* event = &bench::smallRoadEvent();
  // The callers' times and the memory are taken with the small event alone.
  bool pairsOnly() const { return instructionsOnly || event != &bench::smallRoadEvent(); }
};

// One side's runs of a shape, round by round.
struct Side {
  std::vector<double> rates, cpu, calls, instructions;
  double userCpuSeconds = 0;
  long events = 0;
  double userCpuPerEvent() const { return userCpuSeconds * 1e6 / std::max(events, 1L); }
  void add(const Run& run) {
    rates.push_back(run.eventsPerSecond);
    cpu.push_back(run.cpuPerEvent * 1e6);
    userCpuSeconds += run.userCpuSeconds;
    events += run.events;
    calls.insert(calls.end(), run.callMicros.begin(), run.callMicros.end());
    if (run.instructions) instructions.push_back(*run.instructions);
  }
};

void reportCalls(const std::string& name, const std::vector<double>& micros, bool withGoals) {
  auto goal = [&](double value) { return withGoals ? std::optional<Goal>(quietGoal(value)) : std::nullopt; };
  report(name + "_p50", percentile(micros, 0.5), "us");
  report(name + "_p99", percentile(micros, 0.99), "us", goal(kCallP99GoalMicros));
  report(name + "_max", percentile(micros, 1.0), "us", goal(kCallMaxGoalMicros));
}

// The instructions a host spends making the map each of its calls takes,
// counted as the engine's are: part of every engine figure, while the plain
// programs are handed the event's values without one.
std::optional<double> hostParametersInstructions(const bench::RoadEvent& event, int events) {
  InstructionCounter::shared().start();
  std::size_t made = 0;
  for (int i = 0; i < events; ++i) made += hostParameters(event, i).size();
  const std::optional<double> counted = InstructionCounter::shared().stop();
  if (made != event.parameters.size() * static_cast<std::size_t>(events)) std::abort();
  if (!counted) return std::nullopt;
  return *counted / events;
}

void road(const std::string& folder, int eventsPerRound, int rounds, Leg leg) {
  const double load = loadAverage();
  report("event_road_load_average_at_start", load, "");
  judgeQuietGoalsAtLoad(load);
  if (leg.instructionsOnly) gNotJudged = "not judged, timed under callgrind";
  std::string root = makeHome(folder);
  configureAnalytics();
  EngineRoad engine(*leg.event);
  raiseEventLimits();
  ReferenceRoad reference = referenceBeside(root + "/reference.sql", *leg.event);
  const std::unique_ptr<BatchingReferenceRoad> batching =
      batchingReferenceBeside(root + "/reference-batching.sql", *leg.event);
  checkTheSidesRunTheSameStatements(engine, reference, *leg.event);

  // Indexed by shape: one caller, eight callers. The engine with its
  // batches off is set against the plain program's commit per event; with
  // them on, against itself with them off and against the batching plain
  // program.
  const int shapes[] = {1, kCallers};
  Side engineSide[2], batchedSide[2], referenceSide[2], batchingSide[2];
  std::vector<double> rateRatios[2], cpuRatios[2], instructionRatios[2], batchedInstructionRatios[2];
  std::vector<double> batchingCpuRatios[2], batchingInstructionRatios[2], batchingRateRatios[2];
  long threads = 0;
  long engineEvents = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int shape = 0; shape < 2; ++shape) {
      auto runEngine = [&] {
        QZMMeasurement::setBatchesEventWritesForTests(false);
        const long started = gThreadsStarted.load();
        engineSide[shape].add(engine.run(eventsPerRound, shapes[shape]));
        // Less the callers the round itself started.
        threads += gThreadsStarted.load() - started - shapes[shape];
        engineEvents += eventsPerRound;
      };
      auto runBatched = [&] {
        QZMMeasurement::setBatchesEventWritesForTests(true);
        batchedSide[shape].add(engine.run(eventsPerRound, shapes[shape]));
      };
      auto runReference = [&] { referenceSide[shape].add(reference.run(eventsPerRound, shapes[shape])); };
      auto runBatching = [&] { batchingSide[shape].add(batching->run(eventsPerRound, shapes[shape])); };
      // Each side goes first, second, third and last in turn.
      const std::function<void()> sides[] = {runEngine, runReference, runBatched, runBatching};
      for (int turn = 0; turn < 4; ++turn) sides[(round + shape + turn) % 4]();
      batchingCpuRatios[shape].push_back(batchedSide[shape].cpu.back() / batchingSide[shape].cpu.back());
      batchingRateRatios[shape].push_back(batchingSide[shape].rates.back() / batchedSide[shape].rates.back());
      if (batchingSide[shape].instructions.size() == batchedSide[shape].instructions.size() &&
          !batchingSide[shape].instructions.empty()) {
        batchingInstructionRatios[shape].push_back(batchedSide[shape].instructions.back() /
                                                   batchingSide[shape].instructions.back());
      }
      rateRatios[shape].push_back(referenceSide[shape].rates.back() / engineSide[shape].rates.back());
      cpuRatios[shape].push_back(engineSide[shape].cpu.back() / referenceSide[shape].cpu.back());
      if (engineSide[shape].instructions.size() == referenceSide[shape].instructions.size() &&
          !engineSide[shape].instructions.empty()) {
        instructionRatios[shape].push_back(engineSide[shape].instructions.back() /
                                           referenceSide[shape].instructions.back());
      }
      if (engineSide[shape].instructions.size() == batchedSide[shape].instructions.size() &&
          !batchedSide[shape].instructions.empty()) {
        batchedInstructionRatios[shape].push_back(batchedSide[shape].instructions.back() /
                                                  engineSide[shape].instructions.back());
      }
    }
  }
  // The rest measures the engine as it ships.
  QZMMeasurement::setBatchesEventWritesForTests(true);
  auto quietLegGoal = [&](double goal) { return leg.quiet ? std::optional<Goal>(quietGoal(goal)) : std::nullopt; };
  const std::optional<Goal> rateGoal = quietLegGoal(leg.onDisk ? kDiskRatioGoal : kThroughputRatioGoal);
  // The CPU goal holds on a quiet machine's RAM folder, and on a loaded
  // machine wherever.
  std::optional<Goal> cpuGoal;
  if (!leg.quiet) cpuGoal = Goal{kCpuRatioGoal};
  if (leg.quiet && !leg.onDisk) cpuGoal = quietGoal(kCpuRatioGoal);
  const char* shapeNames[] = {"1_caller", "8_callers"};
  const char* writerNames[] = {"1_writer", "8_writers"};
  for (int shape = 0; shape < 2; ++shape) {
    const std::string callers = shapeNames[shape];
    reportRounds("event_road_engine_" + callers, engineSide[shape].rates, "events/s");
    reportRounds(std::string("event_road_sqlite_reference_") + writerNames[shape], referenceSide[shape].rates,
                 "events/s");
    reportRounds("event_road_reference_over_engine_" + callers, rateRatios[shape], "x", rateGoal);
    reportRounds("event_road_engine_" + callers + "_cpu_per_event", engineSide[shape].cpu, "us");
    reportRounds(std::string("event_road_sqlite_reference_") + writerNames[shape] + "_cpu_per_event",
                 referenceSide[shape].cpu, "us");
    reportRounds("event_road_engine_cpu_over_reference_" + callers, cpuRatios[shape], "x", cpuGoal);
    // Where system calls cost little, the whole ratio comes near this one.
    const double engineUser = engineSide[shape].userCpuPerEvent();
    const double referenceUser = referenceSide[shape].userCpuPerEvent();
    report("event_road_engine_user_cpu_per_event_" + callers, engineUser, "us");
    report(std::string("event_road_sqlite_reference_user_cpu_per_event_") + writerNames[shape], referenceUser, "us");
    if (referenceUser > 0) {
      report("event_road_engine_user_cpu_over_reference_" + callers, engineUser / referenceUser, "x");
    }
    reportRounds("event_road_engine_batched_" + callers, batchedSide[shape].rates, "events/s");
    reportRounds("event_road_plain_batching_" + callers, batchingSide[shape].rates, "events/s");
    reportRounds("event_road_plain_batching_over_engine_batched_" + callers, batchingRateRatios[shape], "x",
                 quietLegGoal(kBatchingRateRatioGoal));
    reportRounds("event_road_engine_batched_" + callers + "_cpu_per_event", batchedSide[shape].cpu, "us");
    reportRounds("event_road_plain_batching_" + callers + "_cpu_per_event", batchingSide[shape].cpu, "us");
    reportRounds("event_road_engine_batched_cpu_over_plain_batching_" + callers, batchingCpuRatios[shape], "x");
    report("event_road_engine_batched_user_cpu_per_event_" + callers, batchedSide[shape].userCpuPerEvent(), "us");
    report("event_road_plain_batching_user_cpu_per_event_" + callers, batchingSide[shape].userCpuPerEvent(), "us");
    // What neither the machine's load nor its system calls move.
    if (!instructionRatios[shape].empty()) {
      reportRounds("event_road_engine_" + callers + "_instructions_per_event", engineSide[shape].instructions, "");
      reportRounds(std::string("event_road_sqlite_reference_") + writerNames[shape] + "_instructions_per_event",
                   referenceSide[shape].instructions, "");
      reportRounds("event_road_engine_instructions_over_reference_" + callers, instructionRatios[shape], "x");
    }
    if (!batchedInstructionRatios[shape].empty()) {
      reportRounds("event_road_engine_batched_" + callers + "_instructions_per_event",
                   batchedSide[shape].instructions, "");
      reportRounds("event_road_engine_batched_over_unbatched_instructions_" + callers,
                   batchedInstructionRatios[shape], "x", kBatchedInstructionRatioGoal);
    }
    if (!batchingInstructionRatios[shape].empty()) {
      reportRounds("event_road_plain_batching_" + callers + "_instructions_per_event", batchingSide[shape].instructions,
                   "");
      reportRounds("event_road_engine_batched_over_plain_batching_instructions_" + callers,
                   batchingInstructionRatios[shape], "x", kBatchingInstructionRatioGoal);
    }
    if (!batchingInstructionRatios[shape].empty() && shape == 0) {
      if (auto host = hostParametersInstructions(*leg.event, eventsPerRound)) {
        report("event_road_host_parameter_map_instructions_per_event", *host, "");
        std::vector<double> less;
        const std::size_t paired =
            std::min(batchedSide[shape].instructions.size(), batchingSide[shape].instructions.size());
        for (std::size_t i = 0; i < paired; ++i) {
          less.push_back((batchedSide[shape].instructions[i] - *host) / batchingSide[shape].instructions[i]);
        }
        reportRounds("event_road_engine_batched_less_host_map_over_plain_batching_instructions_" + callers, less, "x");
      }
    }
    if (instructionRatios[shape].empty() && shape == 0) {
      std::printf("event_road_instructions_%s: no instruction counter on this machine; scripts/bench "
                  "--instructions counts them under callgrind\n",
                  gSuffix.c_str());
    }
  }
  report("event_road_threads_started_per_1000_events", threads * 1000.0 / engineEvents, "threads");
  if (leg.pairsOnly()) finish(root);

  // The callers' time, against the plain queue fed the same way.
  std::vector<double> idle = engine.idleCalls(kIdleSamples);
  std::vector<double> paced = engine.pacedCalls(kPacedSamples);
  std::vector<double> pacedShort = engine.pacedCalls(kPacedSamples, kShortPacing);
  std::vector<double> queueIdle, queuePaced, queuePacedShort, queueBurst1, queueBurst8;
  {
    ReferenceQueue queue;
    queueIdle = queue.idleCalls(kIdleSamples);
    queuePaced = queue.pacedCalls(kPacedSamples);
    queuePacedShort = queue.pacedCalls(kPacedSamples, kShortPacing);
    queueBurst1 = queue.burstCalls(static_cast<int>(batchedSide[0].calls.size()), 1);
    queueBurst8 = queue.burstCalls(static_cast<int>(batchedSide[1].calls.size()), kCallers);
  }
  reportCalls("event_road_call_idle", idle, false);
  reportCalls("event_road_reference_queue_idle", queueIdle, false);
  reportCalls("event_road_call_every_25ms", paced, leg.quiet);
  reportCalls("event_road_reference_queue_every_25ms", queuePaced, false);
  reportCalls("event_road_call_every_1ms", pacedShort, false);
  reportCalls("event_road_reference_queue_every_1ms", queuePacedShort, false);
  reportCalls("event_road_call_1_caller", batchedSide[0].calls, leg.quiet);
  reportCalls("event_road_reference_queue_1_caller", queueBurst1, false);
  reportCalls("event_road_call_8_callers", batchedSide[1].calls, leg.quiet);
  reportCalls("event_road_reference_queue_8_callers", queueBurst8, false);
  report("event_road_call_8_callers_p99_over_reference_queue",
         percentile(batchedSide[1].calls, 0.99) / percentile(queueBurst8, 0.99), "x",
         quietLegGoal(kCallersP99OverQueueGoal));
  report("event_road_queued_event_bytes", engine.bytesPerQueuedEvent(kBacklogEvents), "bytes");
  report("event_road_load_average_at_end", loadAverage(), "");
  finish(root);
}

// The engine alone, for a profiler or syscall counter to watch: `events`
// from `callers` threads at once, then the figures of that one round. With
// no callers, the plain program instead, in a copy of the engine's file.
void profile(const std::string& folder, int events, int callers, const bench::RoadEvent& event) {
  gSuffix = "profile";
  std::string root = makeHome(folder);
  configureAnalytics();
  EngineRoad engine(event);
  if (callers == 0) {
    ReferenceRoad reference = referenceBeside(root + "/reference.sql", event);
    Run run = reference.run(events, 1);
    report("event_road_sqlite_reference", run.eventsPerSecond, "events/s");
    report("event_road_sqlite_reference_cpu_per_event", run.cpuPerEvent * 1e6, "us");
  } else {
    Run run = engine.run(events, callers);
    report("event_road_engine", run.eventsPerSecond, "events/s");
    report("event_road_engine_cpu_per_event", run.cpuPerEvent * 1e6, "us");
    reportCalls("event_road_call_burst", run.callMicros, true);
    std::vector<double> paced = engine.pacedCalls(kPacedSamples);
    reportCalls("event_road_call_every_25ms", paced, true);
  }
  finish(root);
}

// Keeps every core busy until the parent ends it (or ends itself).
[[noreturn]] void spin(int threads) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (int i = 0; i < threads; ++i) {
    std::thread([] {
      volatile unsigned long turns = 0;
      for (;;) turns = turns + 1;
    }).detach();
  }
  for (;;) ::pause();
}

// The data home of a store-limit round: the engine makes its file and
// stores one event, then that row is copied until the store holds
// `below` events fewer than maxEventsStored.
[[noreturn]] void seedStore(const std::string& root, int below) {
  useHome(root);
  configureAnalytics();
  auto counter = countStoredEvents();
  ZNHAnalytics::logEventWithName(bench::smallRoadEvent().name, hostParameters(bench::smallRoadEvent(), 0));
  counter->waitFor(1);
  const int rows = QZMMeasurement::remoteConfig()->maxEventsStored() - below;
  sqlite3* db = nullptr;
  const std::string path = QZMApplicationSupportFilePath("dralix-kestro-meter.sql");
  ok(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
  sqlite3_busy_timeout(db, 10000);
  const std::string copies =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows - 1) +
      ") INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
      "SELECT r.name, r.timestamp, r.metadata_fingerprint, r.data, r.is_realtime FROM n, "
      "(SELECT * FROM raw_events WHERE name = '" + std::string(bench::smallRoadEvent().name) + "' LIMIT 1) AS r";
  ok(sqlite3_exec(db, copies.c_str(), nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
  std::fflush(stdout);
  std::_Exit(0);
}

// Events stored by `callers` threads in a seeded home; the rate and the
// instructions per event (0 when they cannot be counted) go to `resultFile`.
[[noreturn]] void storeRound(const std::string& root, int callers, const std::string& resultFile) {
  useHome(root);
  configureAnalytics();
  EngineRoad engine;
  Run round = engine.run(kLimitEvents, callers);
  std::ofstream(resultFile) << round.eventsPerSecond << " " << round.instructions.value_or(0) << "\n";
  std::fflush(stdout);
  std::_Exit(0);
}

// The measured children run under callgrind, which counts their
// instructions, when scripts/bench --instructions asks for it.
bool gChildrenUnderCallgrind = false;
std::string gCallgrindFolder;

// Starts this program again with `arguments`, under callgrind when
// `measured` and the children are to be counted there.
pid_t startChild(const std::vector<std::string>& arguments, bool measured = false) {
  // valgrind would take /proc/self/exe for its own.
  std::string self(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0) {
    std::perror("readlink");
    std::exit(1);
  }
  self.resize(static_cast<std::size_t>(length));
  std::vector<std::string> command;
  if (measured && gChildrenUnderCallgrind) {
    command = {"valgrind", "--tool=callgrind", "--instr-atstart=no", "--quiet",
               "--callgrind-out-file=" + gCallgrindFolder + "/road.%p"};
  }
  command.push_back(self);
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, argv.front(), nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  return child;
}

// Runs this program again with `arguments` and waits for it.
void runChild(const std::vector<std::string>& arguments, bool measured = false) {
  pid_t child = startChild(arguments, measured);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "benchmark child %s failed\n", arguments.front().c_str());
    std::exit(1);
  }
}

long long nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct StoreRound {
  double eventsPerSecond = 0;
  // Per event; 0 when they could not be counted.
  double instructions = 0;
};

// A store-limit round in a fresh home holding `below` events fewer than the
// limit.
StoreRound limitRound(const std::string& folder, int below, int callers) {
  std::string root = folder + "/tolv-limit-XXXXXX";
  if (!::mkdtemp(root.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  runChild({"--seed-store", root, std::to_string(below)});
  const std::string resultFile = root + "/rate";
  runChild({"--store-round", root, std::to_string(callers), resultFile}, true);
  StoreRound round;
  std::ifstream(resultFile) >> round.eventsPerSecond >> round.instructions;
  (void)foundation::removeItem(root);
  return round;
}

// Events at the limit (each one makes room by deleting the oldest) against
// events stored just below it, in alternating fresh processes. The rates
// move with the machine's load; the instructions are what is judged.
void limit(const std::string& folder, const std::string& label, int rounds) {
  gSuffix = label;
  // Below by more than the warm-up and the timed events together.
  const int below = kLimitEvents + 1000;
  for (int callers : {1, kCallers}) {
    std::vector<double> atLimit, underLimit, ratios, atLimitInstructions, underLimitInstructions, instructionRatios;
    for (int round = 0; round < rounds; ++round) {
      StoreRound at, under;
      if (round % 2 == 0) {
        at = limitRound(folder, 0, callers);
        under = limitRound(folder, below, callers);
      } else {
        under = limitRound(folder, below, callers);
        at = limitRound(folder, 0, callers);
      }
      atLimit.push_back(at.eventsPerSecond);
      underLimit.push_back(under.eventsPerSecond);
      ratios.push_back(under.eventsPerSecond / at.eventsPerSecond);
      if (at.instructions > 0 && under.instructions > 0) {
        atLimitInstructions.push_back(at.instructions);
        underLimitInstructions.push_back(under.instructions);
        instructionRatios.push_back(at.instructions / under.instructions);
      }
    }
    const std::string shape = callers == 1 ? "1_caller" : "8_callers";
    reportRounds("event_road_store_at_limit_" + shape, atLimit, "events/s");
    reportRounds("event_road_store_below_limit_" + shape, underLimit, "events/s");
    reportRounds("event_road_event_at_limit_over_below_" + shape, ratios, "x");
    if (!instructionRatios.empty()) {
      reportRounds("event_road_store_at_limit_instructions_per_event_" + shape, atLimitInstructions, "");
      reportRounds("event_road_store_below_limit_instructions_per_event_" + shape, underLimitInstructions, "");
      reportRounds("event_road_event_at_limit_over_below_instructions_" + shape, instructionRatios, "x",
                   kLimitInstructionRatioGoal);
    }
  }
}

// The event road's instructions, counted by callgrind: the paired rounds on
// a RAM folder, for the small event and the rich one, and the store-limit
// rounds, each in a process of its own under it. Slow (callgrind runs a program some fifty times slower), so the
// rounds are few and short; instructions need no more.
const bench::RoadEvent* roadEvent(const std::string& name) {
  return name == "rich" ? &bench::richRoadEvent() : &bench::smallRoadEvent();
}

void instructions() {
  std::string folder = "/dev/shm/tolv-callgrind-XXXXXX";
  if (!::mkdtemp(folder.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  gChildrenUnderCallgrind = true;
  gCallgrindFolder = folder;
  ::setenv("TOLV_CALLGRIND_DIR", folder.c_str(), 1);
  for (const char* event : {"small", "rich"}) {
    runChild({"--road", "/dev/shm", std::string(event) == "rich" ? "ram_rich_callgrind" : "ram_callgrind",
              std::to_string(envInt("TOLV_ROAD_CALLGRIND_EVENTS", 400)),
              std::to_string(envInt("TOLV_ROAD_CALLGRIND_ROUNDS", 3)), "quiet", "ram", event, "instructions"},
             true);
  }
  limit("/dev/shm", "ram_callgrind", envInt("TOLV_ROAD_CALLGRIND_LIMIT_ROUNDS", 2));
  (void)foundation::removeItem(folder);
}

// ---- The flood ----
//
// Host threads (1, 8 and 64) log without pause for a fixed time, each case
// in a fresh process and data home of its own: the engine as it ships, alone
// and beside every other public call at a host's pace (resets among them, so
// its rows are not counted in the file), the engine with its batches off
// (one commit per event, as before batches),
// and the batching plain program fed the same way (its callers encode the
// row and hand it to its bounded queue). Stored events are those committed
// within the window: for the engine, the accepted app events the account
// has settled (an entry settles once its row's commit is on disk), for the
// plain program the events of its committed batches. The store's limits
// are raised to their most, and the window is kept short of them, so that
// no event is dropped or trimmed for them; where the engine's backlog
// drains soon enough, its rows are counted in the file and set against
// what was settled.

const double kFloodSeconds = envInt("TOLV_FLOOD_SECONDS", 3);
// How long a case waits for the engine's backlog to drain before its rows
// are counted; one that has not drained by then is not checked.
const double kFloodDrainSeconds = envInt("TOLV_FLOOD_DRAIN_SECONDS", 3);
constexpr int kFloodThreads[] = {1, 8, 64};
constexpr Goal kBatchedOverUnbatchedGoal{50, false, true};
constexpr Goal kPlainOverBatchedGoal{2};
// The flood alone against the same flood with every other call beside it.
constexpr Goal kAloneOverMixedGoal{2};
constexpr Goal kManyOverOneThreadGoal{0.5, false, true};
constexpr Goal kFloodPeakRssGoalMiB{static_cast<double>(QZMEventAccount::kMaxWaitingBytes >> 20) + 64};
constexpr Goal kFloodLongestCallGoalMs{25};

// The engine as it ships, alone and with every other public call beside the
// events, and with every one of them but the on-device conversion
// initiations (each pauses the facade's queue, and so the events, for half
// a second: at 50 a second the events wait most of the time); the engine
// with its batches off; the engine committing as SQLite's default does; the
// batching plain program.
enum class FloodSide { batched, mixed, mixedUnpaused, unbatched, defaultSync, plain };
constexpr FloodSide kFloodSides[] = {FloodSide::batched,   FloodSide::mixed,       FloodSide::mixedUnpaused,
                                     FloodSide::unbatched, FloodSide::defaultSync, FloodSide::plain};
// Each of the other public calls, this many times a second.
constexpr double kMixedCallsPerSecond = 50;

const char* sideName(FloodSide side) {
  switch (side) {
    case FloodSide::batched: return "engine";
    case FloodSide::mixed: return "engine_mixed";
    case FloodSide::mixedUnpaused: return "engine_mixed_unpaused";
    case FloodSide::unbatched: return "engine_unbatched";
    case FloodSide::defaultSync: return "engine_default_sync";
    case FloodSide::plain: return "plain_batching";
  }
  return "";
}

// Where a thread in a long call was, as /proc/<thread>/syscall tells: on a
// core or waiting for one; asleep in a call that changes the address space
// (each takes the process's address-space lock, as the allocator does when
// it makes or grows an arena); asleep on a futex (a lock or an event, the
// allocator's or the SDK's); blocked outside any call (a page fault); or in
// any other call.
enum Whereabouts { kRunning, kChangingAddressSpace, kOnFutex, kInPageFault, kElsewhere, kWhereabouts };
constexpr const char* kWhereaboutsNames[] = {"running or waiting for a core", "asleep changing the address space",
                                             "asleep on a futex", "blocked in a page fault", "elsewhere"};

Whereabouts whereabouts(int fd) {
  char text[32] = {};
  if (fd < 0 || ::pread(fd, text, sizeof text - 1, 0) <= 0) return kElsewhere;
  if (std::strncmp(text, "running", 7) == 0) return kRunning;
  switch (std::strtol(text, nullptr, 10)) {
    case SYS_mmap:
    case SYS_munmap:
    case SYS_mprotect:
    case SYS_mremap:
    case SYS_brk:
    case SYS_madvise: return kChangingAddressSpace;
    case SYS_futex: return kOnFutex;
    case -1: return kInPageFault;
    default: return kElsewhere;
  }
}

// One case's figures, passed from its process to the parent as a line of
// numbers.
struct FloodResult {
  double stored = 0;
  double seconds = 0;
  double calls = 0;
  double refused = 0;
  double longestCallMicros = 0;
  double peakRssKiB = 0;
  double loadAtStart = 0;
  double loadAtEnd = 0;
  // Whether the rows in the file matched the count: -1 not checked (the
  // backlog had not drained), -2 not checked (the calls beside the events
  // wiped them), 0 no, 1 yes.
  double rowsMatch = -1;
  // CPU within the window: the whole process's, and the callers' threads'.
  double processCpuSeconds = 0;
  double callerCpuSeconds = 0;
  // With TOLV_FLOOD_DIAGNOSE set, -1 otherwise: the longest call's time on
  // a core, waiting for one (preempted, or woken and not yet run) and
  // asleep (waiting for a lock or an event), and its yields; the calls over
  // the longest call's goal, those of them that yielded, and the sums of
  // their times, of their waits for a core and of their sleep; the longest
  // call that did not yield.
  double longestCallOnCoreMicros = -1;
  double longestCallWaitingForCoreMicros = -1;
  double longestCallAsleepMicros = -1;
  double longestCallYields = -1;
  double callsOverGoal = -1;
  double callsOverGoalThatYielded = -1;
  double overGoalTimeMicros = -1;
  double overGoalWaitingForCoreMicros = -1;
  double overGoalAsleepMicros = -1;
  double longestCallWithoutYieldMicros = -1;
  // With TOLV_FLOOD_DIAGNOSE set: where a sampler found the callers while
  // a call had lasted over a millisecond, per place (see Whereabouts), for
  // the longest call and for every call past the goal.
  std::array<double, kWhereabouts> longestCallSamples{};
  std::array<double, kWhereabouts> pastGoalSamples{};

  double storedPerSecond() const { return seconds > 0 ? stored / seconds : 0; }
  // The CPU of every thread but the callers', per event stored: the
  // engine's worker and queues, or the plain program's writer.
  double backgroundCpuPerStoredMicros() const {
    return stored > 0 ? (processCpuSeconds - callerCpuSeconds) * 1e6 / stored : 0;
  }
  double callerCpuPerCallMicros() const { return calls > 0 ? callerCpuSeconds * 1e6 / calls : 0; }

  auto fields() {
    std::vector<double*> fields{&stored,
                                &seconds,
                                &calls,
                                &refused,
                                &longestCallMicros,
                                &peakRssKiB,
                                &loadAtStart,
                                &loadAtEnd,
                                &rowsMatch,
                                &processCpuSeconds,
                                &callerCpuSeconds,
                                &longestCallOnCoreMicros,
                                &longestCallWaitingForCoreMicros,
                                &longestCallAsleepMicros,
                                &longestCallYields,
                                &callsOverGoal,
                                &callsOverGoalThatYielded,
                                &overGoalTimeMicros,
                                &overGoalWaitingForCoreMicros,
                                &overGoalAsleepMicros,
                      &longestCallWithoutYieldMicros};
    for (double& samples : longestCallSamples) fields.push_back(&samples);
    for (double& samples : pastGoalSamples) fields.push_back(&samples);
    return fields;
  }
  void write(const std::string& path) {
    std::ofstream out(path);
    out.precision(17);
    for (double* field : fields()) out << *field << " ";
  }
  static FloodResult read(const std::string& path) {
    FloodResult result;
    std::ifstream in(path);
    for (double* field : result.fields()) in >> *field;
    return result;
  }
};

// The process's peak resident memory, in KiB.
double peakRssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

const bool kFloodDiagnose = envInt("TOLV_FLOOD_DIAGNOSE", 0) != 0;

// The calling thread's time on a core and waiting for one, as the
// scheduler keeps them (nanoseconds); the rest of a call's time it slept.
class ThreadSchedule {
 public:
  ThreadSchedule() : fd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
  ~ThreadSchedule() {
    if (fd_ >= 0) ::close(fd_);
  }
  ThreadSchedule(const ThreadSchedule&) = delete;
  ThreadSchedule& operator=(const ThreadSchedule&) = delete;
  struct Times {
    double onCore = 0;
    double waitingForCore = 0;
  };
  Times read() const {
    char text[96] = {};
    Times times;
    if (fd_ >= 0 && ::pread(fd_, text, sizeof text - 1, 0) > 0) {
      std::sscanf(text, "%lf %lf", &times.onCore, &times.waitingForCore);
    }
    return times;
  }

 private:
  const int fd_;
};

// One caller's calls: each timed, and with TOLV_FLOOD_DIAGNOSE set, where
// the time of the long ones went.
struct CallerRecord {
  std::int64_t calls = 0;
  Clock::duration longest{};
  double cpuSeconds = 0;
  // The longest call's time on a core, waiting for one and asleep, and
  // its yields.
  double longestOnCore = -1;
  double longestWaitingForCore = -1;
  double longestAsleep = -1;
  long longestYields = -1;
  // The calls over the goal: their count, those that yielded, and the sums
  // of their times (microseconds).
  std::int64_t overGoal = 0;
  std::int64_t overGoalThatYielded = 0;
  double overGoalTime = 0;
  double overGoalWaitingForCore = 0;
  double overGoalAsleep = 0;
  Clock::duration longestWithoutYield{};
  std::uint64_t longestSequence = 0;
};

// A caller's timed call as the sampler sees it: the sequence is odd while
// a call runs, so that a sample is kept only for the call it was taken in.
struct CallerSlot {
  std::atomic<std::uint64_t> sequence{0};
  std::atomic<std::int64_t> startNanos{0};
  int syscallFile = -1;
};

thread_local CallerSlot* tCallerSlot = nullptr;

// Called by each flood's timed part as it starts.
Clock::time_point timedCallStarts() {
  const Clock::time_point now = Clock::now();
  if (tCallerSlot) {
    tCallerSlot->startNanos.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    tCallerSlot->sequence.fetch_add(1, std::memory_order_release);
  }
  return now;
}

// Every millisecond, each caller whose timed call has run for over a
// millisecond: where it is, kept per call.
class CallSampler {
 public:
  using Samples = std::array<double, kWhereabouts>;
  CallSampler(CallerSlot* slots, int count, Clock::duration goal) : slots_(slots), count_(count), goal_(goal) {
    thread_ = std::thread([this] { run(); });
  }
  ~CallSampler() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After stop(): the samples of one call, and of every call past `goal`.
  Samples of(int caller, std::uint64_t sequence) const {
    auto it = perCall_.find({caller, sequence});
    return it == perCall_.end() ? Samples{} : it->second;
  }
  const Samples& pastGoal() const { return pastGoal_; }

 private:
  void run() {
    while (!stopping_.load(std::memory_order_relaxed)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (int caller = 0; caller < count_; ++caller) {
        CallerSlot& slot = slots_[caller];
        const std::uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
        if (sequence % 2 == 0) continue;
        const auto running = Clock::now().time_since_epoch() -
                             Clock::duration(slot.startNanos.load(std::memory_order_relaxed));
        if (running < std::chrono::milliseconds(1)) continue;
        const Whereabouts where = whereabouts(slot.syscallFile);
        if (slot.sequence.load(std::memory_order_acquire) != sequence) continue;
        perCall_[{caller, sequence}][where] += 1;
        if (running > goal_) pastGoal_[where] += 1;
      }
    }
  }

  CallerSlot* const slots_;
  const int count_;
  const Clock::duration goal_;
  std::map<std::pair<int, std::uint64_t>, Samples> perCall_;
  Samples pastGoal_{};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// `threads` threads call without pause for `seconds`, from one moment on:
// `atStart` runs just before it, `atEnd` just as the window closes while
// they still call. `call(index)` answers the time its timed part took.
void floodCalls(int threads, double seconds, const std::function<Clock::duration(std::int64_t)>& call,
                const std::function<void()>& atStart, const std::function<void()>& atEnd, FloodResult& result) {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<CallerRecord> records(threads);
  const auto slots = std::make_unique<CallerSlot[]>(threads);
  std::vector<std::thread> callers;
  const auto goal = std::chrono::duration<double, std::milli>(kFloodLongestCallGoalMs.limit);
  std::atomic<int> ready{0};
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      CallerRecord& record = records[t];
      const ThreadSchedule schedule;
      if (kFloodDiagnose) {
        // Bound to this thread as it opens, read by the sampler.
        slots[t].syscallFile = ::open("/proc/thread-self/syscall", O_RDONLY | O_CLOEXEC);
        tCallerSlot = &slots[t];
      }
      ready.fetch_add(1);
      ready.notify_one();
      go.wait(false);
      const double cpuAtStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      for (std::int64_t index = t; !stop.load(std::memory_order_relaxed); index += threads) {
        ++record.calls;
        if (!kFloodDiagnose) {
          record.longest = std::max(record.longest, call(index));
          continue;
        }
        const ThreadSchedule::Times before = schedule.read();
        const long yieldsBefore = tYields;
        const Clock::duration took = call(index);
        slots[t].sequence.fetch_add(1, std::memory_order_release);
        const long yields = tYields - yieldsBefore;
        const ThreadSchedule::Times after = schedule.read();
        const double wall = microseconds(took);
        const double onCore = (after.onCore - before.onCore) / 1e3;
        const double waiting = (after.waitingForCore - before.waitingForCore) / 1e3;
        const double asleep = std::max(0.0, wall - onCore - waiting);
        if (took > goal) {
          ++record.overGoal;
          if (yields > 0) ++record.overGoalThatYielded;
          record.overGoalTime += wall;
          record.overGoalWaitingForCore += waiting;
          record.overGoalAsleep += asleep;
        }
        if (yields == 0) record.longestWithoutYield = std::max(record.longestWithoutYield, took);
        if (took > record.longest) {
          record.longest = took;
          record.longestOnCore = onCore;
          record.longestWaitingForCore = waiting;
          record.longestAsleep = asleep;
          record.longestYields = yields;
          record.longestSequence = slots[t].sequence.load(std::memory_order_relaxed) - 1;
        }
      }
      record.cpuSeconds = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuAtStart;
    });
  }
  for (int now = ready.load(); now < threads; now = ready.load()) ready.wait(now);
  std::optional<CallSampler> sampler;
  if (kFloodDiagnose) sampler.emplace(slots.get(), threads, std::chrono::duration_cast<Clock::duration>(goal));
  atStart();
  const double processCpuAtStart = cpuSeconds();
  const auto start = Clock::now();
  go = true;
  go.notify_all();
  std::this_thread::sleep_until(start + std::chrono::duration<double>(seconds));
  stop = true;
  const auto end = Clock::now();
  const double processCpuAtEnd = cpuSeconds();
  atEnd();
  for (auto& caller : callers) caller.join();
  if (sampler) sampler->stop();
  for (int t = 0; t < threads; ++t) {
    if (slots[t].syscallFile >= 0) ::close(slots[t].syscallFile);
  }
  result.seconds = std::chrono::duration<double>(end - start).count();
  result.processCpuSeconds = processCpuAtEnd - processCpuAtStart;
  Clock::duration longest{};
  if (kFloodDiagnose) {
    result.callsOverGoal = result.callsOverGoalThatYielded = 0;
    result.overGoalTimeMicros = result.overGoalWaitingForCoreMicros = result.overGoalAsleepMicros = 0;
    result.longestCallWithoutYieldMicros = 0;
  }
  for (const CallerRecord& record : records) {
    result.calls += static_cast<double>(record.calls);
    result.callerCpuSeconds += record.cpuSeconds;
    if (kFloodDiagnose) {
      result.callsOverGoal += static_cast<double>(record.overGoal);
      result.callsOverGoalThatYielded += static_cast<double>(record.overGoalThatYielded);
      result.overGoalTimeMicros += record.overGoalTime;
      result.overGoalWaitingForCoreMicros += record.overGoalWaitingForCore;
      result.overGoalAsleepMicros += record.overGoalAsleep;
      result.longestCallWithoutYieldMicros =
          std::max(result.longestCallWithoutYieldMicros, microseconds(record.longestWithoutYield));
    }
    if (record.longest > longest) {
      longest = record.longest;
      result.longestCallOnCoreMicros = record.longestOnCore;
      result.longestCallWaitingForCoreMicros = record.longestWaitingForCore;
      result.longestCallAsleepMicros = record.longestAsleep;
      result.longestCallYields = static_cast<double>(record.longestYields);
      if (sampler) {
        result.longestCallSamples = sampler->of(static_cast<int>(&record - records.data()), record.longestSequence);
      }
    }
  }
  if (sampler) result.pastGoalSamples = sampler->pastGoal();
  result.longestCallMicros = microseconds(longest);
}

// The app events whose entries have left the account's count: stored, as
// no rule drops the flood's events.
std::int64_t settledAppEvents() {
  const std::int64_t accepted = QZMEventAccount::accepted()[QZMEventAccount::kAppEvent];
  return accepted - QZMEventAccount::unwritten()[QZMEventAccount::kAppEvent];
}

std::int64_t rowsOfEvent(const std::string& path, const char* name) {
  sqlite3* db = nullptr;
  ok(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* count = nullptr;
  ok(sqlite3_prepare_v2(db, "SELECT count(*) FROM raw_events WHERE name = ?", -1, &count, nullptr), db);
  sqlite3_bind_text(count, 1, name, -1, SQLITE_STATIC);
  ok(sqlite3_step(count), db);
  const std::int64_t rows = sqlite3_column_int64(count, 0);
  sqlite3_finalize(count);
  sqlite3_close(db);
  return rows;
}

const char* const kFloodPlainFile = "/plain.sql";
const char* const kFloodPlainArguments = "/plain.arguments";

// The plain program's file: the engine's after its first events, copied,
// with the fingerprint and midnight offset it writes with. The engine is
// done with before the plain program's process starts.
[[noreturn]] void floodSeed(const std::string& root) {
  useHome(root);
  configureAnalytics();
  { EngineRoad engine; }
  const std::int64_t fingerprint = copyEngineFile(root + kFloodPlainFile, bench::smallRoadEvent());
  std::ofstream(root + kFloodPlainArguments)
      << fingerprint << " " << QZMMeasurement::sharedInstance()->persistedConfig()->midnightOffset() << "\n";
  std::fflush(stdout);
  std::_Exit(0);
}

// Makes each of the other public calls kMixedCallsPerSecond times a second
// on a thread of its own, from its start to its end.
class MixedCalls {
 public:
  // TOLV_FLOOD_MIXED_CALLS, a list of call names each followed by a comma,
  // keeps those calls alone: what each costs the flood is weighed apart.
  explicit MixedCalls(bool withPauses)
      : calls_(bench::publicCallsBesideEvents(
            ZNHApp::defaultApp()->instance<ZNHAnalyticsInterop>(kZNHAnalyticsInteropProtocol),
            dispatch::Queue::create("com.tolv.bench.host"))) {
    if (!withPauses) {
      std::erase_if(calls_, [](const bench::PublicCall& call) {
        return std::string_view(call.name).starts_with("initiateOnDeviceConversion");
      });
    }
    const char* kept = std::getenv("TOLV_FLOOD_MIXED_CALLS");
    if (!kept || !*kept) return;
    const std::string names = "," + std::string(kept);
    std::erase_if(calls_, [&](const bench::PublicCall& call) {
      return names.find("," + std::string(call.name) + ",") == std::string::npos;
    });
  }
  ~MixedCalls() { stop(); }
  void start() {
    thread_ = std::thread([this] {
      const auto round = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / kMixedCallsPerSecond));
      for (auto next = Clock::now(); !stopping_.load(std::memory_order_relaxed); next += round) {
        for (bench::PublicCall& call : calls_) call.make();
        std::this_thread::sleep_until(next + round);
      }
    });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::vector<bench::PublicCall> calls_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// With mixedWithPauses, the other calls beside the events: all of them, or
// all but those that pause the facade's queue.
[[noreturn]] void floodEngine(const std::string& root, bool batched, std::optional<bool> mixedWithPauses,
                              bool defaultSync, int threads, const std::string& resultFile) {
  FloodResult result;
  result.loadAtStart = loadAverage();
  QZMSqliteStore::setDefaultSynchronousForTests(defaultSync);
  useHome(root);
  configureAnalytics();
  QZMMeasurement::setBatchesEventWritesForTests(batched);
  std::optional<MixedCalls> others;
  if (mixedWithPauses) others.emplace(*mixedWithPauses);
  const bench::RoadEvent& event = bench::smallRoadEvent();
  // Its warm-up leaves the engine started, its configuration made.
  { EngineRoad warm(event); }
  raiseEventLimits();
  const std::string name = event.name;
  std::int64_t settledAtStart = 0;
  std::int64_t settledAtEnd = 0;
  std::int64_t refusedAtStart = 0;
  std::int64_t refusedAtEnd = 0;
  auto refused = [] { return QZMEventAccount::refusedWhileFull()[QZMEventAccount::kAppEvent]; };
  floodCalls(
      threads, kFloodSeconds,
      [&](std::int64_t index) {
        ZNHAnalytics::Parameters parameters = hostParameters(event, kWarmUp + index);
        const auto start = timedCallStarts();
        ZNHAnalytics::logEventWithName(name, std::move(parameters));
        return Clock::now() - start;
      },
      [&] {
        if (others) others->start();
        settledAtStart = settledAppEvents();
        refusedAtStart = refused();
      },
      [&] {
        settledAtEnd = settledAppEvents();
        refusedAtEnd = refused();
        if (others) others->stop();
      },
      result);
  result.stored = static_cast<double>(settledAtEnd - settledAtStart);
  result.refused = static_cast<double>(refusedAtEnd - refusedAtStart);
  if (QZMEventAccount::accepted()[QZMEventAccount::kAppEvent] >= kRaisedEventLimit) {
    std::fprintf(stderr, "the flood reached the store's limits: shorten it (TOLV_FLOOD_SECONDS)\n");
    std::exit(1);
  }
  // Once the backlog has drained, every settled event is a row in the file.
  const auto drainBy = Clock::now() + std::chrono::duration<double>(kFloodDrainSeconds);
  while (QZMEventAccount::waitingEntries() > 0 && Clock::now() < drainBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (others) {
    result.rowsMatch = -2;
  } else if (QZMEventAccount::waitingEntries() == 0) {
    waitUntilHandled();
    const std::int64_t rows =
        rowsOfEvent(QZMApplicationSupportFilePath("dralix-kestro-meter.sql"), event.name);
    result.rowsMatch = rows == settledAppEvents() ? 1 : 0;
    if (!result.rowsMatch) {
      std::fprintf(stderr, "%lld rows of the flood's event in the file, %lld settled\n", static_cast<long long>(rows),
                   static_cast<long long>(settledAppEvents()));
    }
  }
  result.peakRssKiB = peakRssKiB();
  result.loadAtEnd = loadAverage();
  result.write(resultFile);
  std::fflush(stdout);
  std::_Exit(0);
}

[[noreturn]] void floodPlain(const std::string& root, int threads, const std::string& resultFile) {
  FloodResult result;
  result.loadAtStart = loadAverage();
  std::int64_t fingerprint = 0;
  double midnightOffset = 0;
  std::ifstream(root + kFloodPlainArguments) >> fingerprint >> midnightOffset;
  const bench::RoadEvent& event = bench::smallRoadEvent();
  const std::int64_t rowsBefore = rowsOfEvent(root + kFloodPlainFile, event.name);
  bench::BatchingReferenceWriter writer(root + kFloodPlainFile, event, fingerprint, midnightOffset,
                                        static_cast<std::size_t>(QZMEventAccount::kMaxWaitingEntries));
  for (int i = 0; i < kWarmUp; ++i) {
    const double now = secondsSince1970();
    (void)writer.log(i, now, now);
  }
  writer.waitUntilWritten();
  if (!writer.ok()) {
    std::fprintf(stderr, "plain program: %s\n", writer.error().c_str());
    std::exit(1);
  }
  std::int64_t writtenAtStart = 0;
  std::int64_t writtenAtEnd = 0;
  floodCalls(
      threads, kFloodSeconds,
      [&](std::int64_t index) {
        const auto start = timedCallStarts();
        const double now = secondsSince1970();
        (void)writer.log(kWarmUp + index, now, now);
        return Clock::now() - start;
      },
      [&] { writtenAtStart = writer.written(); }, [&] { writtenAtEnd = writer.written(); }, result);
  if (!writer.ok()) {
    std::fprintf(stderr, "plain program: %s\n", writer.error().c_str());
    std::exit(1);
  }
  result.stored = static_cast<double>(writtenAtEnd - writtenAtStart);
  result.refused = static_cast<double>(writer.refused());
  writer.waitUntilWritten();
  result.rowsMatch = rowsOfEvent(root + kFloodPlainFile, event.name) == rowsBefore + writer.written() ? 1 : 0;
  result.peakRssKiB = peakRssKiB();
  result.loadAtEnd = loadAverage();
  result.write(resultFile);
  std::fflush(stdout);
  std::_Exit(0);
}

// One case in a fresh data home in `folder`.
FloodResult floodCase(const std::string& folder, FloodSide side, int threads) {
  std::string root = folder + "/tolv-flood-XXXXXX";
  if (!::mkdtemp(root.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const std::string resultFile = root + "/result";
  if (side == FloodSide::plain) runChild({"--flood-seed", root});
  runChild({"--flood-case", root, sideName(side), std::to_string(threads), resultFile});
  FloodResult result = FloodResult::read(resultFile);
  (void)foundation::removeItem(root);
  return result;
}

// One commit of a batch, in a store of the SDK's on disk, durable (its
// journal's deletion synced) and as SQLite's default synchronous setting
// commits: the time of each, and what the durable one costs more.
void commitCost(const std::string& folder) {
  constexpr int kCommits = 100;
  constexpr int kRowsPerCommit = 64;
  double millis[2] = {0, 0};
  for (int round = 0; round < 2; ++round) {
    for (const bool defaultSync : {false, true}) {
      std::string root = folder + "/tolv-commit-XXXXXX";
      if (!::mkdtemp(root.data())) {
        std::perror("mkdtemp");
        std::exit(1);
      }
      QZMSqliteStore::setDefaultSynchronousForTests(defaultSync);
      auto store = QZMSqliteStore::initWithDatabasePath(root + "/commits.sql");
      QZMSqliteStore::setDefaultSynchronousForTests(false);
      if (!store || !(*store)->executeSQL("CREATE TABLE rows (data BLOB)")) {
        std::fprintf(stderr, "the commit store cannot be made\n");
        std::exit(1);
      }
      const auto start = Clock::now();
      for (int i = 0; i < kCommits; ++i) {
        (void)(*store)->performTransactionWithError([&] {
          return (*store)->executeSQL("INSERT INTO rows SELECT randomblob(200) FROM (WITH RECURSIVE n(i) AS (SELECT 1 "
                                      "UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                      std::to_string(kRowsPerCommit) + ") SELECT i FROM n)")
              .ok();
        });
      }
      millis[defaultSync ? 1 : 0] += std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kCommits;
      store->reset();
      (void)foundation::removeItem(root);
    }
  }
  report("event_road_commit_durable", millis[0] / 2, "ms");
  report("event_road_commit_default_sync", millis[1] / 2, "ms");
  report("event_road_commit_durable_costs_more", millis[0] / 2 - millis[1] / 2, "ms");
}

double sum(const std::array<double, kWhereabouts>& samples) {
  double total = 0;
  for (double count : samples) total += count;
  return total;
}

std::string whereaboutsShares(const std::array<double, kWhereabouts>& samples) {
  const double total = std::max(sum(samples), 1.0);
  std::string text = "  [";
  for (int where = 0; where < kWhereabouts; ++where) {
    if (where > 0) text += ", ";
    text += number(100 * samples[where] / total) + "% " + kWhereaboutsNames[where];
  }
  return text + "]";
}

// With TOLV_FLOOD_DIAGNOSE set: where the longest call and those over the
// goal spent their time.
void reportWhereLongCallsWaited(const std::string& name, const FloodResult& result) {
  if (result.longestCallOnCoreMicros < 0) return;
  printLine(name + "_longest_call_on_core", result.longestCallOnCoreMicros / 1000, "ms",
            "  [waiting for a core " + number(result.longestCallWaitingForCoreMicros / 1000) + " ms, asleep " +
                number(result.longestCallAsleepMicros / 1000) + " ms, yielded " +
                number(result.longestCallYields) + " times]");
  const double overGoal = std::max(result.overGoalTimeMicros, 1.0);
  printLine(name + "_calls_over_goal", result.callsOverGoal, "calls",
            "  [over " + number(kFloodLongestCallGoalMs.limit) + " ms; " +
                number(result.callsOverGoalThatYielded) + " of them yielded; of their time " +
                number(100 * result.overGoalWaitingForCoreMicros / overGoal) + "% waiting for a core, " +
                number(100 * result.overGoalAsleepMicros / overGoal) + "% asleep]");
  report(name + "_longest_call_without_yield", result.longestCallWithoutYieldMicros / 1000, "ms");
  printLine(name + "_longest_call_sampled", sum(result.longestCallSamples), "samples",
            whereaboutsShares(result.longestCallSamples));
  printLine(name + "_calls_past_goal_sampled", sum(result.pastGoalSamples), "samples",
            whereaboutsShares(result.pastGoalSamples));
}

void flood(const std::string& folder, const std::string& label) {
  gSuffix = label;
  report("event_road_flood_load_average_at_start", loadAverage(), "");
  std::map<std::pair<FloodSide, int>, FloodResult> results;
  int turn = 0;
  for (int threads : kFloodThreads) {
    // Each side goes first in turn.
    for (std::size_t i = 0; i < std::size(kFloodSides); ++i) {
      const FloodSide side = kFloodSides[(turn + i) % std::size(kFloodSides)];
      results[{side, threads}] = floodCase(folder, side, threads);
    }
    ++turn;
  }
  for (int threads : kFloodThreads) {
    for (FloodSide side : kFloodSides) {
      const FloodResult& result = results[{side, threads}];
      const std::string name =
          std::string("event_road_flood_") + sideName(side) + "_" + std::to_string(threads) + "_threads";
      const bool engine = side != FloodSide::plain;
      report(name + "_stored", result.storedPerSecond(), "events/s");
      printLine(name + "_refused_calls", result.refused, "calls",
                "  [of " + number(result.calls) + " in " + number(result.seconds) + " s; load average " +
                    number(result.loadAtStart) + " -> " + number(result.loadAtEnd) + "; rows " +
                    (result.rowsMatch == -2 ? "not checked, the resets beside the events wipe them"
                     : result.rowsMatch < 0 ? "not checked, backlog still draining"
                     : result.rowsMatch > 0 ? "match the count"
                                            : "DO NOT MATCH the count") +
                    "]");
      report(name + "_peak_rss", result.peakRssKiB / 1024, "MiB",
             engine ? std::optional<Goal>(kFloodPeakRssGoalMiB) : std::nullopt);
      report(name + "_longest_call", result.longestCallMicros / 1000, "ms",
             side == FloodSide::batched && threads == 64 ? std::optional<Goal>(kFloodLongestCallGoalMs)
                                                         : std::nullopt);
      reportWhereLongCallsWaited(name, result);
      // Where the CPU went: the callers' own, and the rest of the process's.
      report(name + "_caller_cpu_per_call", result.callerCpuPerCallMicros(), "us");
      report(name + "_background_cpu_per_stored_event", result.backgroundCpuPerStoredMicros(), "us");
      // The cores those threads had: stored per second is these over the CPU per event.
      report(name + "_background_cores", result.seconds > 0 ? (result.processCpuSeconds - result.callerCpuSeconds) /
                                                                  result.seconds
                                                            : 0,
             "cores");
    }
  }
  const bool onDisk = label.rfind("disk", 0) == 0;
  for (int threads : kFloodThreads) {
    const double batched = results[{FloodSide::batched, threads}].storedPerSecond();
    const double mixed = results[{FloodSide::mixed, threads}].storedPerSecond();
    const double mixedUnpaused = results[{FloodSide::mixedUnpaused, threads}].storedPerSecond();
    const double unbatched = results[{FloodSide::unbatched, threads}].storedPerSecond();
    const double plain = results[{FloodSide::plain, threads}].storedPerSecond();
    const std::string shape = std::to_string(threads) + "_threads";
    // 64 threads on 8 processors measure the scheduler more than the road.
    const bool judged = threads != 64;
    report("event_road_flood_engine_over_unbatched_" + shape, unbatched > 0 ? batched / unbatched : 0, "x",
           judged && onDisk ? std::optional<Goal>(kBatchedOverUnbatchedGoal) : std::nullopt);
    report("event_road_flood_plain_batching_over_engine_" + shape, batched > 0 ? plain / batched : 0, "x",
           judged ? std::optional<Goal>(kPlainOverBatchedGoal) : std::nullopt);
    report("event_road_flood_engine_over_engine_mixed_" + shape, mixed > 0 ? batched / mixed : 0, "x",
           judged ? std::optional<Goal>(kAloneOverMixedGoal) : std::nullopt);
    report("event_road_flood_engine_over_engine_mixed_unpaused_" + shape,
           mixedUnpaused > 0 ? batched / mixedUnpaused : 0, "x");
    // What durable commits cost a flood: stored per second with them, over
    // stored per second committing as SQLite's default does.
    const double defaultSync = results[{FloodSide::defaultSync, threads}].storedPerSecond();
    report("event_road_flood_engine_over_default_sync_" + shape, defaultSync > 0 ? batched / defaultSync : 0, "x");
  }
  const double one = results[{FloodSide::batched, 1}].storedPerSecond();
  report("event_road_flood_engine_64_over_1_threads", one > 0 ? results[{FloodSide::batched, 64}].storedPerSecond() / one : 0,
         "x", kManyOverOneThreadGoal);
  // Read again: --flood sets it after the constant was made.
  if (envInt("TOLV_FLOOD_DIAGNOSE", 0) != 0) {
    // The 64 threads again with the allocator growing its heaps 64 MiB at a
    // time, so that it seldom takes the address-space lock: what is left of
    // the longest call is what the SDK and the scheduler make of it.
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    const std::string before = tunables ? tunables : "";
    ::setenv("GLIBC_TUNABLES", (before.empty() ? "" : before + ":").append("glibc.malloc.top_pad=67108864").c_str(), 1);
    const FloodResult result = floodCase(folder, FloodSide::batched, 64);
    if (tunables) {
      ::setenv("GLIBC_TUNABLES", before.c_str(), 1);
    } else {
      ::unsetenv("GLIBC_TUNABLES");
    }
    const std::string name = "event_road_flood_engine_64_threads_large_heap_steps";
    report(name + "_stored", result.storedPerSecond(), "events/s");
    report(name + "_longest_call", result.longestCallMicros / 1000, "ms", kFloodLongestCallGoalMs);
    reportWhereLongCallsWaited(name, result);
  }
  report("event_road_flood_load_average_at_end", loadAverage(), "");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // Opened before the SDK starts any thread, so that it counts them all.
  (void)InstructionCounter::shared();
  if (arguments.size() == 4 && arguments[0] == "--first-event") {
    gSuffix = arguments[2];
    firstEvent(arguments[1], std::stoll(arguments[3]));
  }
  // --road <folder> <label> <events> <rounds> quiet|loaded ram|disk small|rich [instructions]
  if ((arguments.size() == 8 || arguments.size() == 9) && arguments[0] == "--road") {
    gSuffix = arguments[2];
    road(arguments[1], std::stoi(arguments[3]), std::stoi(arguments[4]),
         Leg{arguments[5] == "quiet", arguments[6] == "disk", arguments.size() == 9, roadEvent(arguments[7])});
  }
  if (arguments.size() == 1 && arguments[0] == "--instructions") {
    instructions();
    return 0;
  }
  // --profile <folder> <events> <callers, 0 for the plain program> [small|rich]
  if ((arguments.size() == 4 || arguments.size() == 5) && arguments[0] == "--profile") {
    profile(arguments[1], std::stoi(arguments[2]), std::stoi(arguments[3]),
            *roadEvent(arguments.size() == 5 ? arguments[4] : "small"));
  }
  if (arguments.size() == 3 && arguments[0] == "--limit") {
    // The store-limit leg alone.
    limit(arguments[1], arguments[2], kLimitRounds);
    return 0;
  }
  if (arguments.size() == 2 && arguments[0] == "--spin") spin(std::stoi(arguments[1]));
  if (arguments.size() == 2 && arguments[0] == "--flood-seed") floodSeed(arguments[1]);
  // --flood-case <root> engine|engine_mixed|engine_mixed_unpaused|engine_unbatched|engine_default_sync|plain_batching
  //   <threads> <result file>
  if (arguments.size() == 5 && arguments[0] == "--flood-case") {
    const int threads = std::stoi(arguments[3]);
    if (arguments[2] == sideName(FloodSide::plain)) floodPlain(arguments[1], threads, arguments[4]);
    const std::string& side = arguments[2];
    std::optional<bool> mixedWithPauses;
    if (side == sideName(FloodSide::mixed)) mixedWithPauses = true;
    if (side == sideName(FloodSide::mixedUnpaused)) mixedWithPauses = false;
    floodEngine(arguments[1], side != sideName(FloodSide::unbatched), mixedWithPauses,
                side == sideName(FloodSide::defaultSync), threads, arguments[4]);
  }
  if (arguments.size() == 3 && arguments[0] == "--seed-store") seedStore(arguments[1], std::stoi(arguments[2]));
  if (arguments.size() == 4 && arguments[0] == "--store-round") {
    storeRound(arguments[1], std::stoi(arguments[2]), arguments[3]);
  }
  // The temporary folder is on disk; /dev/shm is RAM, where syncs cost nothing.
  const char* tmp = std::getenv("TMPDIR");
  const std::string disk = tmp && *tmp ? tmp : "/tmp";
  if (arguments.size() == 1 && arguments[0] == "--flood") {
    // The flood alone, with where its long calls waited.
    ::setenv("TOLV_FLOOD_DIAGNOSE", "1", 0);
    commitCost(disk);
    flood(disk, "disk");
    flood("/dev/shm", "ram");
    return 0;
  }
  const std::vector<std::pair<std::string, std::string>> folders = {{"/dev/shm", "ram"}, {disk, "disk"}};
  for (const auto& [folder, label] : folders) {
    runChild({"--first-event", folder, label, std::to_string(nowNanos())});
  }
  auto roadChild = [](const std::string& folder, const std::string& label, int events, int rounds, bool quiet,
                      bool onDisk, const char* event = "small") {
    runChild({"--road", folder, label, std::to_string(events), std::to_string(rounds), quiet ? "quiet" : "loaded",
              onDisk ? "disk" : "ram", event});
  };
  roadChild("/dev/shm", "ram", kEventsPerRound, kRounds, true, false);
  roadChild("/dev/shm", "ram_rich", kEventsPerRound, kRounds, true, false, "rich");
  roadChild(disk, "disk", kEventsPerRound, kRounds, true, true);
  flood(disk, "disk");
  flood("/dev/shm", "ram");
  {
    // Busy loops on every core, through both sides' rounds.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    pid_t spinner = startChild({"--spin", std::to_string(cores)});
    roadChild("/dev/shm", "ram_loaded", kEventsPerRound, kRounds, false, false);
    roadChild(disk, "disk_loaded", kLoadedDiskEventsPerRound, kLoadedDiskRounds, false, true);
    ::kill(spinner, SIGKILL);
    waitpid(spinner, nullptr, 0);
  }
  limit("/dev/shm", "ram", kLimitRounds);
  return 0;
}
