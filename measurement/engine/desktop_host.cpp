// A host program on a desktop, for the desktop host test: it configures the
// app through the public API with no life-cycle code of its own and ends the
// way a host ends.
//
//   desktop_host burst <count>      logs <count> events, returns at once
//   desktop_host session            logs one event, returns at once
//   desktop_host session-still-clock  the same under a clock that stands
//                                   still, so no delayed write comes before
//                                   the exit
//   desktop_host exit-in-listener   calls exit from an event listener
//   desktop_host exit-in-interceptor  calls exit from the event interceptor
//   desktop_host stuck              returns while the worker queue is blocked
//   desktop_host worker-held <count>  blocks the worker queue once started,
//                                   logs <count> events and returns
//   desktop_host property-held <count>  the same, then sets a user property;
//                                   the worker goes on once the SDK's exit
//                                   is over, and the host waits for it
//   desktop_host listener-asleep <count>  a listener blocks the facade's
//                                   queue; <count> events wait behind it
//   desktop_host before-startup <count>  blocks the facade's queue before
//                                   configuring, so the start-up waits;
//                                   logs <count> events and returns
//   desktop_host flood <ending> <threads> [monitor-held] [endless] [slow-commits] [heard]
//                                   <threads> threads log as fast as they
//                                   can from the start-up on, through the
//                                   exit, until the SDK's exit is over. The
//                                   ending: return (from main), exit (from
//                                   main), exit-thread (exit on another
//                                   thread), static (return, and a static
//                                   object's destructor logs 5 events after
//                                   every exit handler). monitor-held: the
//                                   host holds the monitor's queue and fills
//                                   its waiting lines before it ends.
//                                   endless: the threads go on logging
//                                   until the process has ended.
//                                   slow-commits: each commit of the worker
//                                   takes 0.3 s more, as on a slow disk.
//                                   heard: the host keeps which of its
//                                   events a listener heard, and writes
//                                   them ("<thread> <seq>" a line) to
//                                   $TOLV_HOME/heard as its last word; the
//                                   day's event limits are raised, so that
//                                   none of the flood's events is dropped.
//                                   Before its last word the host prints
//                                   how long the SDK's exit took:
//                                     host: the SDK's exit took <n> ms
//   desktop_host flood-for <seconds> <threads> [exit-in-listener] [heard] [mib]
//                                   <threads> threads log as fast as they
//                                   can for <seconds>, then the host returns
//                                   from main (or a listener calls exit),
//                                   the threads logging on through the exit.
//                                   Outside a sanitizer build its address
//                                   space is limited to <mib> MiB (512 when
//                                   not given). Before its last word the
//                                   host prints how far its heap grew
//                                   meanwhile:
//                                     host: the heap grew at most <n> bytes
//                                   heard: as for flood.
//   desktop_host flood-failing <seconds> <threads> <one-in> <seed>
//                                   the same, with no limit, while one in
//                                   <one-in> allocations of any thread
//                                   fails (std::bad_alloc) for <seconds>;
//                                   the host returns from main once they
//                                   no longer fail, and prints how many did:
//                                     host: allocations failed <n>
//   desktop_host failing-steps free|full
//                                   makes each public call (see hostCalls;
//                                   not the reset) with its first allocation on
//                                   the calling thread failing, then its
//                                   second, ... until one makes fewer;
//                                   full: the bound refuses every call, and
//                                   a spell of refusals ends after each
//                                   (an event "spell_end" heard stored,
//                                   then the worker idle); returns from
//                                   main and says how many steps failed:
//                                     host: failed steps <n>
//   desktop_host calls <call> <seconds> held|free
//                                   makes one public call (see kCalls) in a
//                                   loop for <seconds> while another
//                                   connection holds the database file
//                                   (held, through the exit) or not, with
//                                   the bound on what waits lowered to
//                                   kCallsBoundBytes; prints how far the
//                                   heap grew, and returns from main
//   desktop_host flood-heard <seconds> <threads> <rate>
//                                   logs as paced does, each event with a
//                                   "mark" of its own ("pc:<thread>:<seq>",
//                                   fixed width), and tells each heard by a
//                                   listener to the power-cut recorder when
//                                   it is linked in (as a note)
//   desktop_host forks-then-floods  once its database is open, forks a child
//                                   that does not exec and
//                                   sleeps (a minute at most), says
//                                   "host: child <pid>", then logs as fast
//                                   as it can until it is killed
//   desktop_host quick-exit|_exit   logs 100 events and ends without exit
//                                   handlers
//   desktop_host experiments-fetch  returns once the experiments fetch (10 s
//                                   after the start, on a clock the host
//                                   moves) has been tried and has failed
//   desktop_host commit-at-exit     returns while the worker is inside the
//                                   commit of an event's row, which goes on
//                                   only once the SDK's exit has closed its
//                                   account, and then slowly
//   desktop_host shared <tag> <threads> <count>
//                                   <threads> threads each log <count>
//                                   events "shared" with the parameters
//                                   tag, thread and seq from the first
//                                   call on, and return; for two processes
//                                   on one data home
//   desktop_host paced <tag> <threads> <rate> <seconds> [heard]
//                                   the same events, <rate> a second on
//                                   each thread (0: as fast as it can) for
//                                   <seconds>, and returns; the exit leaves
//                                   what still waits unwritten, as a
//                                   flood's does. Before it returns it says
//                                   how many of its events it heard stored
//                                   and how long the longest of those
//                                   waited, from its call or the first
//                                   heard, whichever came later:
//                                     host: heard <n> stored, the longest after <ms> ms
//                                   heard: as for flood.
//   desktop_host flood-resets <tag> <threads> <rounds> <processes>
//                                   <threads> threads log events ("t0",
//                                   "t1", ...), each keeping at most 16 not
//                                   yet heard stored, while the host resets
//                                   the analytics data <rounds> times, each
//                                   time waiting until an event "mark"
//                                   logged after the reset is heard stored.
//                                   Then the threads stop, the host leaves
//                                   "<tag>.ended" in its data home, waits for
//                                   <processes> such files (its peers' on
//                                   the home) and for its event "final",
//                                   logged after them, to be heard stored,
//                                   and returns. A step that lasts 120 s
//                                   ends it at once with 3, saying:
//                                     host: waited 120 s for <step>
//                                   and a finished run says:
//                                     host: <rounds> resets, each followed by a stored event
//
// Once the SDK's exit is over, the host makes one more call of each kind (an
// event "after_exit", a user property, a consent change). Last of all it
// prints its own count of its calls, the SDK's count of events it accepted
// of its own (no call of the host's can tell those) and of the other calls
// it took on:
//   host: app events <n>, user properties <n>, other calls <n>; sdk events accepted <n>, other calls taken <n>
// Other arguments are launch arguments for the SDK, which reads them from the
// process's command line. Roots come from $TOLV_HOME, $TOLV_KEYCHAIN_HOME and
// $TOLV_RESOURCES.
#include <malloc.h>
#include <sqlite3.h>
#include <stddef.h>
#include <sys/resource.h>
#include <unistd.h>
#include "platform/foundation/Sanitizers.h"
#if defined(TOLV_ADDRESS_SANITIZER)
// The address sanitizer's count of the heap in use (it replaces malloc).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "measurement/api/ZNHAnalytics.h"
#include "measurement/api/ZNHAnalyticsConnector.h"
#include "measurement/api/ZNHAnalyticsConveniences.h"
#include "measurement/config/QZMMeasurementSettings.h"
#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/engine/QZMEventAccount.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/foundation/QZMFileLocations.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/experiments/QZMETaskManager.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/foundation/QZMUserDefaults.h"
#include "platform/foundation/Clock.h"

// ---- Allocations that fail on demand ----
//
// While gFailOneIn is set, one in that many allocations of any thread fails,
// at random from the seed: the host's own calls and the SDK's queues alike.

namespace {
std::atomic<std::uint64_t> gFailOneIn{0};
std::atomic<std::uint64_t> gFailSeed{1};
std::atomic<std::int64_t> gFailedAllocations{0};
constinit thread_local std::uint64_t tFailState = 0;
// The host's own work, which it does not expect to fail, is spared.
constinit thread_local int tHostsOwn = 0;
// Or, on one thread, the allocation at a given step of a call fails: each
// step in turn (see failingSteps).
constinit thread_local std::int64_t tFailAtStep = 0;
constinit thread_local std::int64_t tSteps = 0;

bool allocationFails() {
  if (tHostsOwn > 0) return false;
  if (tFailAtStep > 0 && ++tSteps == tFailAtStep) {
    gFailedAllocations.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  const std::uint64_t oneIn = gFailOneIn.load(std::memory_order_relaxed);
  if (oneIn == 0) return false;
  if (tFailState == 0) tFailState = gFailSeed.fetch_add(0x9E3779B97F4A7C15, std::memory_order_relaxed) | 1;
  tFailState ^= tFailState << 13;
  tFailState ^= tFailState >> 7;
  tFailState ^= tFailState << 17;
  if (tFailState % oneIn != 0) return false;
  gFailedAllocations.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void* allocated(std::size_t size) noexcept { return allocationFails() ? nullptr : std::malloc(size ? size : 1); }
}  // namespace

#define TOLV_REPLACED_NEW_ALLOCATE allocated
#include "base/replaced_new.inc"

// Defined by the power-cut recorder, where a host program links it in.
extern "C" void tolvPowerCutNote(const char* text, std::size_t size) __attribute__((weak));

namespace {

constexpr const char* kAppID = "1:1234:ios:abcd";

// The host's own count of the calls it made.
std::atomic<std::int64_t> gAppEvents{0};
std::atomic<std::int64_t> gUserProperties{0};
std::atomic<std::int64_t> gOtherCalls{0};

// Set by SDK callbacks and the host's threads; plain atomics outlive the
// exit.
std::atomic<bool> gStored{false};
std::atomic<bool> gInterceptorBlocked{false};
std::atomic<bool> gWorkerHeld{false};
std::atomic<bool> gReleaseWorker{false};
std::atomic<bool> gStopLogging{false};
std::atomic<int> gLoggersRunning{0};
std::atomic<int> gLoggersStarted{0};
std::atomic<bool> gLogInStaticDestructor{false};
std::atomic<bool> gEndless{false};
std::atomic<bool> gCommitHeld{false};
// From the host's ending to the SDK's exit being over, in a flood.
std::atomic<std::int64_t> gEndingAt{0};
std::atomic<std::int64_t> gSDKsExitTook{-1};

// The host's events a listener heard (flood ... heard): thread and sequence,
// packed, in a list that never grows (plain memory outlives the exit).
constexpr std::int64_t kMostHeard = std::int64_t{1} << 21;
std::atomic<std::int64_t> gHeardCount{0};
std::atomic<bool> gKeepHeard{false};
std::int64_t* gHeard = nullptr;

std::int64_t steadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Bounds a wait that a sound run ends early; an unsound one fails the test.
void waitFor(const std::atomic<bool>& flag, int seconds = 600) {
  for (int i = 0; i < seconds * 10 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void hang() {
  for (int i = 0; i < 6000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void logEvent(const std::string& name, ZNHAnalytics::Parameters parameters = {}) {
  ZNHAnalytics::logEventWithName(name, std::move(parameters));
  ++gAppEvents;
}

// Logs "ready" and waits for a listener the caller added to hear it stored:
// the worker is then up and writing.
bool readyStored() {
  logEvent("ready");
  waitFor(gStored);
  return gStored;
}

void logBurst(long count) {
  for (long sequence = 0; sequence < count; ++sequence) logEvent("burst", {{"seq", static_cast<std::int64_t>(sequence)}});
}

// The host's own listener, counted among its other calls as the SDK counts
// it.
void listen(QZMLogEventListener listener) {
  (void)ZNHAnalytics::addLogEventListener(std::move(listener));
  ++gOtherCalls;
}

// With `heard`, which of the host's logged events a listener hears is kept
// (see noteHeard).
void keepHeardEvents() {
  gHeard = new std::int64_t[kMostHeard];
  gKeepHeard = true;
}

// The value of an integer parameter of the event, or -1.
std::int64_t intParameterOf(const QZMEvent& event, const char* name) {
  auto found = event.parameters().find(name);
  return found == event.parameters().end() ? -1 : found->second.int64Value();
}

void noteHeard(const QZMEvent& event) {
  if (!gKeepHeard.load() || (event.name() != "through" && event.name() != "shared")) return;
  const std::int64_t at = gHeardCount.fetch_add(1);
  if (at < kMostHeard) gHeard[at] = intParameterOf(event, "thread") << 32 | intParameterOf(event, "seq");
}

// So high that a flood's events are never dropped for them.
void raiseEventLimits() {
  const std::string limit = "10000000";
  QZMMeasurement::remoteConfig()->setSettings(QZMMeasurementSettings::settingsWithTexts({
      {"measurement.upload.max_events_per_day", limit},
      {"measurement.upload.max_public_events_per_day", limit},
      {"measurement.store.max_stored_events_per_app", limit},
  }));
}

// Threads that log as fast as they can until the SDK's exit is over.
void startLoggers(int count) {
  for (int t = 0; t < count; ++t) {
    ++gLoggersRunning;
    std::thread([t] {
      for (std::int64_t sequence = 0; !gStopLogging.load(); ++sequence) {
        ZNHAnalytics::Parameters parameters;
        ++tHostsOwn;
        parameters = {{"thread", t}, {"seq", sequence}};
        --tHostsOwn;
        logEvent("through", std::move(parameters));
        if (sequence == 0) ++gLoggersStarted;
      }
      --gLoggersRunning;
    }).detach();
  }
  for (int i = 0; i < 60000 && gLoggersStarted.load() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Registered before the app is configured, so it runs after the SDK's exit.
void afterTheSDKsExit() {
  if (gEndingAt.load() != 0) gSDKsExitTook = steadyMilliseconds() - gEndingAt.load();
  if (!gEndless.load()) gStopLogging = true;
  for (int i = 0; i < 120000 && gLoggersRunning.load() > 0 && !gEndless.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (gWorkerHeld.load()) {
    // What the worker held back runs now, and must write nothing.
    static std::atomic<bool> drained{false};
    gReleaseWorker = true;
    if (auto engine = QZMMeasurement::sharedInstance()) {
      engine->scheduler()->scheduleOnWorkerQueueBlockID("desktop_host:drained", [] { drained = true; });
      waitFor(drained);
    }
  }
  logEvent("after_exit");
  ZNHAnalytics::setUserPropertyString("late", "plan");
  ++gUserProperties;
  ZNHAnalytics::setConsent({{"analytics_storage", "granted"}});
  ++gOtherCalls;
}

// Every heard event of the host's, as "<thread> <seq>" lines, in the home.
void writeHeard() {
  const char* home = std::getenv("TOLV_HOME");
  if (!home) return;
  std::ofstream out(std::string(home) + "/heard");
  const std::int64_t count = std::min(gHeardCount.load(), kMostHeard);
  for (std::int64_t i = 0; i < count; ++i) out << (gHeard[i] >> 32) << " " << (gHeard[i] & 0xffffffff) << "\n";
}

// Destroyed after every exit handler: its destructor is the host's last word.
struct LastWord {
  ~LastWord() {
    if (gLogInStaticDestructor.load()) {
      for (int i = 0; i < 5; ++i) logEvent("late");
    }
    if (gSDKsExitTook.load() >= 0) {
      std::printf("host: the SDK's exit took %lld ms\n", static_cast<long long>(gSDKsExitTook.load()));
    }
    if (gKeepHeard.load()) writeHeard();
    std::printf(
        "host: app events %lld, user properties %lld, other calls %lld; sdk events accepted %lld, other calls taken "
        "%lld\n",
        static_cast<long long>(gAppEvents.load()), static_cast<long long>(gUserProperties.load()),
        static_cast<long long>(gOtherCalls.load()),
        static_cast<long long>(QZMEventAccount::accepted()[QZMEventAccount::kSDKEvent]),
        static_cast<long long>(QZMEventAccount::accepted()[QZMEventAccount::kOtherCall]));
    std::fflush(stdout);
  }
} gLastWord;

// The monitor's queue never runs again in this process, and more lines wait
// for it than it keeps.
void holdAndFillTheMonitor() {
  auto monitor = QZMMeasurement::monitor();
  static std::atomic<bool> held{false};
  monitor->monitorQueue()->async([] {
    held = true;
    hang();
  });
  waitFor(held);
  for (int i = 0; i < static_cast<int>(kQZMMonitorMaxPendingLines) + 500; ++i) {
    monitor->logWithLevel(3, 99001, "A line of the host's", i);
  }
}

// Holds the worker's next commit (on an idle worker, that of the next event)
// until the exit has closed the account, and a moment more: a close that did
// not wait for it would let the process end first.
void holdTheNextEventCommitPastTheClose() {
  QZMEventAccount::setInsideCommitForTests([] {
    auto engine = QZMMeasurement::sharedInstance();
    if (!engine || !engine->scheduler()->isOnWorkerQueue() || gCommitHeld.exchange(true)) return;
    for (int i = 0; i < 60000 && !QZMEventAccount::isClosed(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
}

// Every commit of the worker takes 0.3 s longer, as on a slow disk: an exit
// then mostly finds the worker inside one.
void slowDownCommits() {
  QZMEventAccount::setInsideCommitForTests([] {
    auto engine = QZMMeasurement::sharedInstance();
    if (engine && engine->scheduler()->isOnWorkerQueue()) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
}

// Each thread logs its events from the start, with the process's tag.
int shared(const std::string& tag, int threads, long count) {
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t) {
    loggers.emplace_back([tag, t, count] {
      for (long sequence = 0; sequence < count; ++sequence) {
        logEvent("shared", {{"tag", tag}, {"thread", t}, {"seq", static_cast<std::int64_t>(sequence)}});
      }
    });
  }
  for (auto& logger : loggers) logger.join();
  return 0;
}

int paced(const std::string& tag, int threads, double rate, double seconds, bool keepHeard) {
  QZMMeasurement::setExitWriteTimeLimit(0.25);
  // How long its events waited to be stored: a listener hears of a stored
  // event once its commit is on disk. Counted from the first event heard at
  // the earliest: the start-up, which may wait for the other processes'
  // own, is no part of it.
  static std::atomic<std::int64_t> longestWaitMillis{0};
  static std::atomic<std::int64_t> heard{0};
  static std::atomic<double> firstHeardAt{0};
  listen([](const QZMEvent& event) {
    if (event.name() != "shared") return;
    const double now = foundation::now();
    double first = 0;
    (void)firstHeardAt.compare_exchange_strong(first, now);
    const auto waited = static_cast<std::int64_t>((now - std::max(event.timestamp(), firstHeardAt.load())) * 1000);
    for (std::int64_t longest = longestWaitMillis.load();
         waited > longest && !longestWaitMillis.compare_exchange_weak(longest, waited);) {
    }
    ++heard;
  });
  if (keepHeard) {
    // From a worker that is ready, so that it writes while they log.
    keepHeardEvents();
    listen([](const QZMEvent& event) {
      if (event.name() == "ready") gStored = true;
      noteHeard(event);
    });
    if (!readyStored()) return 4;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  // No rate: as fast as the thread can.
  const auto interval = std::chrono::duration<double>(rate > 0 ? 1.0 / rate : 0.0);
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t) {
    loggers.emplace_back([&, t] {
      std::int64_t sequence = 0;
      for (auto next = start; next < end && std::chrono::steady_clock::now() < end;
           next += std::chrono::duration_cast<std::chrono::nanoseconds>(interval)) {
        if (rate > 0) std::this_thread::sleep_until(next);
        logEvent("shared", {{"tag", tag}, {"thread", t}, {"seq", sequence++}});
      }
    });
  }
  for (auto& logger : loggers) logger.join();
  std::printf("host: heard %lld stored, the longest after %lld ms\n", static_cast<long long>(heard.load()),
              static_cast<long long>(longestWaitMillis.load()));
  std::fflush(stdout);
  return 0;
}

// A watchdog over the steps of a run paced by events: a step that never
// ends (two processes waiting for each other for good) ends the process,
// saying what it waited for, instead of hanging the test.
class StepWatchdog {
 public:
  explicit StepWatchdog(int seconds) : seconds_(seconds) {
    std::thread([this] {
      std::uint64_t seen = step_.load();
      auto since = std::chrono::steady_clock::now();
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (const std::uint64_t now = step_.load(); now != seen) {
          seen = now;
          since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(seconds_)) {
          std::printf("host: waited %d s for %s\n", seconds_, what_.load());
          std::fflush(stdout);
          std::_Exit(3);
        }
      }
    }).detach();
  }
  // `what` is a literal: the watchdog reads it from its own thread.
  void begin(const char* what) {
    what_ = what;
    ++step_;
  }

 private:
  const int seconds_;
  std::atomic<std::uint64_t> step_{0};
  std::atomic<const char*> what_{"the start"};
};

int floodResets(const std::string& tag, int threads, int rounds, int processes) {
  constexpr int kMaxThreads = 16;
  constexpr std::int64_t kWindow = 16;
  if (threads < 1 || threads > kMaxThreads || rounds < 1 || processes < 1) return 2;
  static StepWatchdog watchdog(120);
  static std::array<std::atomic<std::int64_t>, kMaxThreads> heard{};
  static std::atomic<int> marksHeard{0};
  static std::atomic<bool> finalHeard{false};
  listen([](const QZMEvent& event) {
    const std::string& name = event.name();
    if (name == "mark") {
      ++marksHeard;
    } else if (name == "final") {
      finalHeard = true;
    } else if (name.size() > 1 && name[0] == 't') {
      const int thread = std::atoi(name.c_str() + 1);
      if (thread >= 0 && thread < kMaxThreads) ++heard[thread];
    }
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t) {
    loggers.emplace_back([&stop, t] {
      const std::string name = "t" + std::to_string(t);
      for (std::int64_t logged = 0; !stop.load(); ++logged) {
        // Paced by what is stored, not by the clock, so the bound never
        // fills on a slow machine. A reset may drop what waited for it
        // unheard: the next mark heard lets the thread go on.
        for (const int marks = marksHeard.load(); logged - heard[t].load() >= kWindow && marksHeard.load() == marks &&
                                                   !stop.load();) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        logEvent(name, {{"seq", logged}});
      }
    });
  }
  auto until = [](const auto& done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  for (int round = 0; round < rounds; ++round) {
    watchdog.begin("a reset and the event after it to be stored");
    ZNHAnalytics::resetAnalyticsData();
    ++gOtherCalls;
    logEvent("mark", {{"round", static_cast<std::int64_t>(round)}});
    until([round] { return marksHeard.load() > round; });
  }
  watchdog.begin("the logging threads to stop");
  stop = true;
  for (auto& logger : loggers) logger.join();
  watchdog.begin("every process on the home to end its resets");
  const std::string home =
      std::filesystem::path(QZMApplicationSupportFilePath("dralix-kestro-meter.sql")).parent_path().string();
  std::FILE* ended = std::fopen((home + "/" + tag + ".ended").c_str(), "w");
  if (!ended) return 5;
  std::fclose(ended);
  until([&home, processes] {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(home, error)) {
      count += entry.path().extension() == ".ended" ? 1 : 0;
    }
    return count >= processes;
  });
  watchdog.begin("the final event to be stored");
  logEvent("final", {{"tag", tag}});
  until([] { return finalHeard.load(); });
  watchdog.begin("the exit");
  std::printf("host: %d resets, each followed by a stored event\n", rounds);
  std::fflush(stdout);
  return 0;
}

// The heap in use: the sanitizer's count where it replaces malloc.
std::int64_t heapInUse() {
#if defined(TOLV_ADDRESS_SANITIZER)
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#endif
}

// The heap's growth from construction to stopAndPrint, at its peak (sampled
// every 2 ms), printed as: host: the heap grew at most <n> bytes
class HeapPeak {
 public:
  HeapPeak() : before_(heapInUse()), peak_(before_) {
    sampler_ = std::thread([this] {
      while (sampling_.load()) {
        const std::int64_t now = heapInUse();
        if (now > peak_.load()) peak_ = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  void stopAndPrint() {
    sampling_ = false;
    sampler_.join();
    std::printf("host: the heap grew at most %lld bytes\n", static_cast<long long>(peak_.load() - before_));
    std::fflush(stdout);
  }

 private:
  const std::int64_t before_;
  std::atomic<std::int64_t> peak_;
  std::atomic<bool> sampling_{true};
  std::thread sampler_;
};

// Logging threads flood the SDK for a while, then the host ends: what waits
// to be written stays within the SDK's bound, and every call is stored,
// counted or refused.
int floodFor(double seconds, int threads, bool exitInListener, long megabytes, bool keepHeard) {
#if !defined(TOLV_ADDRESS_SANITIZER)
  const struct rlimit limit{static_cast<rlim_t>(megabytes) << 20, static_cast<rlim_t>(megabytes) << 20};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return 5;
#else
  (void)megabytes;
#endif
  QZMMeasurement::setExitWriteTimeLimit(0.25);
  static std::atomic<bool> timeUp{false};
  listen([exitInListener](const QZMEvent& event) {
    if (event.name() == "ready") gStored = true;
    noteHeard(event);
    // Called back while the flood goes on, with calls waiting to the bound.
    if (exitInListener && timeUp.load()) {
      gEndingAt = steadyMilliseconds();
      std::exit(0);
    }
  });
  if (keepHeard) keepHeardEvents();
  if (!readyStored()) return 4;
  if (keepHeard) raiseEventLimits();
  HeapPeak heap;
  startLoggers(threads);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  heap.stopAndPrint();
  if (exitInListener) {
    timeUp = true;
    hang();
    return 4;
  }
  gEndingAt = steadyMilliseconds();
  return 0;
}

// Logging threads flood the SDK while allocations fail at random on every
// thread: each failure refuses the call whose work it hit, counted, and
// ends nothing.
int floodFailing(double seconds, int threads, std::uint64_t oneIn, std::uint64_t seed) {
  QZMMeasurement::setExitWriteTimeLimit(0.25);
  listen([](const QZMEvent& event) {
    if (event.name() == "ready") gStored = true;
  });
  if (!readyStored()) return 4;
  startLoggers(threads);
  gFailSeed = seed;
  gFailOneIn = oneIn;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  gFailOneIn = 0;
  std::printf("host: allocations failed %lld\n", static_cast<long long>(gFailedAllocations.load()));
  std::fflush(stdout);
  gEndingAt = steadyMilliseconds();
  return 0;
}

// The bound on what waits while a call is made in a loop: low, so that a
// second's calls go past it, and set in bytes alone, so that what the calls
// hold is what it measures.
constexpr std::int64_t kCallsBoundBytes = std::int64_t{1} << 20;

// A public call of the host's, and which of its counts one adds to (none
// for the SDK's own events, which it counts itself).
struct HostCall {
  const char* name;
  std::atomic<std::int64_t>* counted;
  std::function<void(std::int64_t index)> make;
};

// Every public call that hands work to the SDK's queues, and those that
// change settings at the call.
std::vector<HostCall> hostCalls() {
  auto connector = ZNHApp::defaultApp()->instance<ZNHAnalyticsInterop>(kZNHAnalyticsInteropProtocol);
  auto answers = dispatch::Queue::create("desktop_host.answers");
  const foundation::Data digest(32, 0xab);
  return {
      {"logEventWithName", &gAppEvents, [](std::int64_t i) { ZNHAnalytics::logEventWithName("call", {{"seq", i}}); }},
      {"setUserPropertyString", &gUserProperties,
       [](std::int64_t i) { ZNHAnalytics::setUserPropertyString(std::to_string(i), "plan"); }},
      {"setUserID", &gUserProperties, [](std::int64_t i) { ZNHAnalytics::setUserID("user-" + std::to_string(i)); }},
      {"setAnalyticsCollectionEnabled", &gOtherCalls,
       [](std::int64_t) { ZNHAnalytics::setAnalyticsCollectionEnabled(true); }},
      {"setSessionTimeoutInterval", &gOtherCalls,
       [](std::int64_t i) { ZNHAnalytics::setSessionTimeoutInterval(1800 + static_cast<double>(i % 7)); }},
      {"sessionIDWithCompletion", &gOtherCalls,
       [](std::int64_t) { ZNHAnalytics::sessionIDWithCompletion([](std::int64_t, const auto&) {}); }},
      {"resetAnalyticsData", &gOtherCalls, [](std::int64_t) { ZNHAnalytics::resetAnalyticsData(); }},
      {"setConsent", &gOtherCalls,
       [](std::int64_t i) { ZNHAnalytics::setConsent({{"analytics_storage", i % 2 ? "granted" : "denied"}}); }},
      {"setDefaultEventParameters", &gOtherCalls,
       [](std::int64_t i) { ZNHAnalytics::setDefaultEventParameters(QZMDictionary{{"build", std::to_string(i)}}); }},
      {"initiateOnDeviceConversionMeasurementWithEmailAddress", &gOtherCalls,
       [](std::int64_t) { ZNHAnalytics::initiateOnDeviceConversionMeasurementWithEmailAddress("otter@example.com"); }},
      {"initiateOnDeviceConversionMeasurementWithPhoneNumber", &gOtherCalls,
       [](std::int64_t) { ZNHAnalytics::initiateOnDeviceConversionMeasurementWithPhoneNumber("+15555550100"); }},
      {"initiateOnDeviceConversionMeasurementWithHashedEmailAddress", &gOtherCalls,
       [digest](std::int64_t) { ZNHAnalytics::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(digest); }},
      {"initiateOnDeviceConversionMeasurementWithHashedPhoneNumber", &gOtherCalls,
       [digest](std::int64_t) { ZNHAnalytics::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(digest); }},
      {"handleOpenURL", &gOtherCalls,
       [](std::int64_t i) { ZNHAnalytics::handleOpenURL("https://example.com/open?seq=" + std::to_string(i)); }},
      {"handleUserActivity", &gOtherCalls,
       [](std::int64_t) { ZNHAnalytics::handleUserActivity({"browsing", "https://example.com/activity"}); }},
      {"setLogEventInterceptor", &gOtherCalls, [](std::int64_t) { ZNHAnalytics::setLogEventInterceptor(nullptr); }},
      {"addLogEventListener and removeLogEventListener", &gOtherCalls,
       [](std::int64_t) {
         ZNHAnalytics::removeLogEventListener(ZNHAnalytics::addLogEventListener([](const QZMEvent&) {}));
         ++gOtherCalls;
       }},
      {"notifyEventListeners", &gOtherCalls,
       [](std::int64_t) {
         static const std::shared_ptr<const QZMEvent> event = QZMEvent::initWithOrigin("app", true, "told", 1, 0, QZMDictionary());
         ZNHAnalytics::notifyEventListeners(event);
       }},
      {"setOpenURLListener", &gOtherCalls,
       [](std::int64_t) { ZNHAnalytics::setOpenURLListener([](const std::string&) {}); }},
      {"logInternalEventWithOrigin", nullptr,
       [](std::int64_t i) { ZNHAnalytics::logInternalEventWithOrigin("auto", "_internal", {{"seq", i}}); }},
      {"logEventWithOrigin with a timestamp", nullptr,
       [](std::int64_t i) {
         ZNHAnalytics::logEventWithOrigin("auto", false, "_timed", {{"seq", i}}, foundation::now(), false, false);
       }},
      {"logComponentEventWithOrigin", nullptr,
       [](std::int64_t i) { ZNHAnalytics::sharedInstance()->logComponentEventWithOrigin("am", "_ac", {{"seq", i}}); }},
      {"setInternalUserProperty", &gUserProperties,
       [](std::int64_t i) {
         ZNHAnalytics::sharedInstance()->setInternalUserProperty(QZMObject(std::to_string(i)), "tier", "app");
       }},
      {"userPropertiesIncludingInternal", &gOtherCalls,
       [answers](std::int64_t) { ZNHAnalytics::userPropertiesIncludingInternal(true, answers, [](const auto&) {}); }},
      {"maxUserPropertiesForOrigin", &gOtherCalls,
       [answers](std::int64_t) {
         ZNHAnalytics::sharedInstance()->maxUserPropertiesForOrigin("app", answers, [](std::int32_t) {});
       }},
      {"dispatchAsyncOnSerialQueue", &gOtherCalls, [](std::int64_t) { ZNHAnalytics::dispatchAsyncOnSerialQueue([] {}); }},
      {"queueOperationWithBlock", &gOtherCalls, [](std::int64_t) { ZNHAnalytics::queueOperationWithBlock([] {}); }},
      {"logTransactionWithProductID", &gOtherCalls,
       [](std::int64_t) {
         ZNHAnalytics::logTransactionWithProductID("gems", "1001", "1001", std::nullopt, 1, false, false, 1,
                                                   foundation::Date(), foundation::Date(), std::nullopt, std::nullopt,
                                                   "Production");
       }},
      {"the connector's setConditionalUserProperty", &gOtherCalls,
       [connector](std::int64_t i) {
         connector->setConditionalUserProperty(
             {{"name", "cup"}, {"value", std::to_string(i)}, {"origin", "app"}, {"triggerTimeout", 60.0},
              {"timeToLive", 3600.0}});
       }},
      {"the connector's clearConditionalUserProperty", &gOtherCalls,
       [connector](std::int64_t) { connector->clearConditionalUserProperty("cup", "app", "", {}); }},
  };
}

// Holds the database file as another program would: an exclusive
// transaction of a connection of its own, kept until the process ends.
sqlite3* gFileHolder = nullptr;

bool holdTheFile() {
  const std::string path = QZMApplicationSupportFilePath("dralix-kestro-meter.sql");
  if (sqlite3_open_v2(path.c_str(), &gFileHolder, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return false;
  sqlite3_busy_timeout(gFileHolder, 60000);
  return sqlite3_exec(gFileHolder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// One public call in a loop: what waits stays within the bound, whatever
// the call, and the exit balances.
int calls(const std::string& name, double seconds, bool held) {
  QZMMeasurement::setExitWriteTimeLimit(0.25);
  listen([](const QZMEvent& event) {
    if (event.name() == "ready") gStored = true;
  });
  if (!readyStored()) return 4;
  const std::vector<HostCall> table = hostCalls();
  auto call = std::find_if(table.begin(), table.end(), [&](const HostCall& c) { return c.name == name; });
  if (call == table.end()) {
    std::fprintf(stderr, "unknown call %s\n", name.c_str());
    return 2;
  }
  if (held && !holdTheFile()) return 6;
  QZMEventAccount::setBoundsForTests(std::int64_t{1} << 40, kCallsBoundBytes);
  HeapPeak heap;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (std::int64_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
    call->make(i);
    if (call->counted) ++*call->counted;
  }
  heap.stopAndPrint();
  gEndingAt = steadyMilliseconds();
  return 0;
}

// Whatever the SDK has accepted or refused for what waited, all kinds.
std::int64_t sdkCounts() {
  std::int64_t sum = 0;
  for (std::int64_t count : QZMEventAccount::accepted()) sum += count;
  for (std::int64_t count : QZMEventAccount::refusedWhileFull()) sum += count;
  return sum;
}

// Each public call with its n-th allocation on the calling thread failing,
// for every n until the call makes fewer: while the bound has room, or while
// it refuses every call, each refusal beginning a spell of its own (its
// first line is made after the refusal was counted). Every call is stored,
// counted or refused once.
int failingSteps(bool full) {
  constexpr std::int64_t kMostSteps = 2000;
  QZMMeasurement::setExitWriteTimeLimit(0.25);
  static std::atomic<std::int64_t> spellsEnded{0};
  listen([](const QZMEvent& event) {
    if (event.name() == "ready") gStored = true;
    if (event.name() == "spell_end") ++spellsEnded;
  });
  if (!readyStored()) return 4;
  auto engine = QZMMeasurement::sharedInstance();
  if (!engine) return 4;
  // What waits is refused past a byte, which any call's charge is.
  auto refuseAll = [full] {
    if (full) QZMEventAccount::setBoundsForTests(std::int64_t{1} << 40, 1);
  };
  // A spell ends once the worker, idle with room again, sums it up.
  auto endSpell = [&engine, full] {
    if (!full) return;
    QZMEventAccount::setBoundsForTests(0, 0);
    const std::int64_t ended = spellsEnded.load();
    logEvent("spell_end");
    for (int i = 0; i < 600000 && spellsEnded.load() == ended; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    auto idle = std::make_shared<std::atomic<bool>>(false);
    engine->scheduler()->scheduleOnWorkerQueueBlockID("desktop_host:idle", [idle] { *idle = true; });
    for (int i = 0; i < 600000 && !idle->load(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  };
  std::vector<HostCall> table = hostCalls();
  // A reset wipes the rows the balance is read from.
  std::erase_if(table, [](const HostCall& call) { return std::string_view(call.name) == "resetAnalyticsData"; });
  std::int64_t steps = 0;
  static const char* current = "";
  static std::int64_t currentStep = 0;
  std::set_terminate([] {
    std::fprintf(stderr, "host: ended at step %lld of %s\n", static_cast<long long>(currentStep), current);
    std::abort();
  });
  for (const HostCall& call : table) {
    current = call.name;
    for (std::int64_t step = 1; step <= kMostSteps; ++step) {
      currentStep = step;
      refuseAll();
      const std::int64_t before = sdkCounts();
      tSteps = 0;
      tFailAtStep = step;
      bool made = true;
      try {
        call.make(step);
      } catch (const std::bad_alloc&) {
        // Building the call's arguments is the host's own work, and may
        // fail; once the SDK has counted the call nothing may reach here.
        made = false;
      }
      const bool failed = tSteps >= step;
      tFailAtStep = 0;
      if (!made && sdkCounts() != before) {
        std::printf("host: an exception reached the host at step %lld of %s\n", static_cast<long long>(step),
                    call.name);
        return 5;
      }
      if (made && call.counted) ++*call.counted;
      endSpell();
      if (!failed) break;
      ++steps;
    }
  }
  std::printf("host: failed steps %lld\n", static_cast<long long>(steps));
  std::fflush(stdout);
  gEndingAt = steadyMilliseconds();
  return 0;
}

// What a listener hears goes, each event as its mark, into the power-cut
// recorder's log as notes; the marks are found in the database's rows as
// they are.
int floodHeard(double seconds, int threads, double rate) {
  QZMMeasurement::setExitWriteTimeLimit(0.25);
  listen([](const QZMEvent& event) {
    if (event.name() == "ready") gStored = true;
    auto mark = event.parameters().find("mark");
    const std::string* text = mark == event.parameters().end() ? nullptr : mark->second.stringValue();
    if (text && tolvPowerCutNote) tolvPowerCutNote(text->data(), text->size());
  });
  if (!readyStored()) return 4;
  raiseEventLimits();
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0 / rate));
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t) {
    loggers.emplace_back([&, t] {
      char mark[32];
      std::int64_t sequence = 0;
      for (auto next = start; next < end; next += interval) {
        std::this_thread::sleep_until(next);
        std::snprintf(mark, sizeof mark, "pc:%02d:%08lld", t, static_cast<long long>(sequence++));
        logEvent("heard", {{"mark", std::string(mark)}});
      }
    });
  }
  for (auto& logger : loggers) logger.join();
  gEndingAt = steadyMilliseconds();
  return 0;
}

int flood(const std::string& ending, int threads, bool monitorHeld, bool keepHeard) {
  // The worker stays behind the loggers: the exit's wait runs out, and its
  // budget bounds how long they log.
  QZMMeasurement::setExitWriteTimeLimit(0.25);
  if (keepHeard) keepHeardEvents();
  listen([](const QZMEvent& event) {
    if (event.name() == "ready") gStored = true;
    noteHeard(event);
  });
  if (!readyStored()) return 4;
  if (keepHeard) raiseEventLimits();
  startLoggers(threads);
  if (monitorHeld) holdAndFillTheMonitor();
  gEndingAt = steadyMilliseconds();
  if (ending == "return") return 0;
  if (ending == "static") {
    gLogInStaticDestructor = true;
    return 0;
  }
  if (ending == "exit") std::exit(0);
  if (ending == "exit-thread") {
    std::thread([] { std::exit(0); }).detach();
    hang();
    return 4;
  }
  std::fprintf(stderr, "unknown ending %s\n", ending.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s burst <count>|session|session-still-clock|exit-in-listener|exit-in-interceptor|stuck|"
                 "worker-held <count>|property-held <count>|listener-asleep <count>|before-startup <count>|"
                 "flood <ending> <threads> [monitor-held] [endless] [slow-commits]|quick-exit|_exit|experiments-fetch|commit-at-exit|"
                 "shared <tag> <threads> <count>|paced <tag> <threads> <rate> <seconds> [heard]|"
                 "flood-for <seconds> <threads> [exit-in-listener] [heard] [mib]|"
                 "flood-failing <seconds> <threads> <one-in> <seed>|failing-steps free|full|"
                 "calls <call> <seconds> held|free|"
                 "flood-heard <seconds> <threads> <rate>|flood-resets <tag> <threads> <rounds> <processes>\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const long count = argc > 2 ? std::atol(argv[2]) : 0;
  // However slowly the machine writes, the test decides by what was written,
  // not by how long it took; a host that leaves events waiting keeps the
  // SDK's own bound.
  const bool leavesEventsWaiting = mode == "stuck" || mode == "worker-held" || mode == "property-held" ||
                                   mode == "listener-asleep" || mode == "before-startup" || mode == "flood" ||
                                   mode == "commit-at-exit" || mode == "paced" || mode == "flood-for" ||
                                   mode == "forks-then-floods" || mode == "flood-failing" || mode == "calls" ||
                                   mode == "failing-steps" ||
                                   mode == "flood-heard";
  if (!leavesEventsWaiting) QZMMeasurement::setExitWriteTimeLimit(3600);
  std::atexit(afterTheSDKsExit);

  if (mode == "session-still-clock" || mode == "experiments-fetch") {
    foundation::setClock(std::make_shared<foundation::FakeClock>(foundation::now(), foundation::uptimeNanos()));
  }
  if (mode == "before-startup") {
    // The engine is made on the facade's queue, behind this block.
    ZNHAnalytics::dispatchAsyncOnSerialQueue([] { hang(); });
    ++gOtherCalls;
  }
  if (!ZNHApp::configure(ZNHOptions(kAppID)).ok()) return 1;

  if (mode == "burst" || mode == "before-startup") {
    logBurst(count);
    return 0;
  }
  if (mode == "quick-exit" || mode == "_exit") {
    logBurst(100);
    if (mode == "quick-exit") std::quick_exit(0);
    ::_exit(0);
  }
  if (mode == "experiments-fetch") {
    // Once the start-up is over the experiments have their client, so the
    // fetch is not put off for want of one.
    listen([](const QZMEvent& event) {
      if (event.name() == "ready") gStored = true;
    });
    if (!readyStored()) return 4;
    auto clock = std::dynamic_pointer_cast<foundation::FakeClock>(foundation::clock());
    auto suite = QZMUserDefaults::initWithSuiteName(std::string(kQZMExperimentSuiteName));
    // A second at a time: the fetch is due 10 s after the experiments start,
    // whenever that was.
    for (int i = 0; i < 6000 && suite->doubleForKey(kQZMEFetchFailureTimestampKey) <= 0; ++i) {
      clock->advance(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return suite->doubleForKey(kQZMEFetchFailureTimestampKey) > 0 ? 0 : 4;
  }
  if (mode == "session" || mode == "session-still-clock") {
    logEvent("ping");
    return 0;
  }
  if (mode == "worker-held" || mode == "property-held" || mode == "listener-asleep") {
    // Heard once the start-up and this event were handled.
    const bool asleep = mode == "listener-asleep";
    listen([asleep](const QZMEvent& event) {
      if (event.name() != "ready") return;
      gStored = true;
      if (asleep) hang();
    });
    logEvent("ready");
    waitFor(gStored);
    auto engine = QZMMeasurement::sharedInstance();
    if (!gStored || !engine) return 4;
    if (!asleep) {
      engine->scheduler()->scheduleOnWorkerQueueBlockID("desktop_host:hold", [] {
        gWorkerHeld = true;
        for (int i = 0; i < 6000 && !gReleaseWorker.load(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      waitFor(gWorkerHeld);
    }
    logBurst(count);
    if (mode == "property-held") {
      ZNHAnalytics::setUserPropertyString("pro", "plan");
      ++gUserProperties;
    }
    return 0;
  }
  if (mode == "flood" && argc > 3) {
    bool monitorHeld = false;
    bool keepHeard = false;
    for (int i = 4; i < argc; ++i) {
      monitorHeld = monitorHeld || std::string(argv[i]) == "monitor-held";
      keepHeard = keepHeard || std::string(argv[i]) == "heard";
      if (std::string(argv[i]) == "endless") gEndless = true;
      if (std::string(argv[i]) == "slow-commits") slowDownCommits();
    }
    return flood(argv[2], std::atoi(argv[3]), monitorHeld, keepHeard);
  }
  if (mode == "flood-for" && argc > 3) {
    bool exitInListener = false;
    bool keepHeard = false;
    long megabytes = 512;
    for (int i = 4; i < argc; ++i) {
      if (std::string(argv[i]) == "exit-in-listener") {
        exitInListener = true;
      } else if (std::string(argv[i]) == "heard") {
        keepHeard = true;
      } else {
        megabytes = std::atol(argv[i]);
      }
    }
    return floodFor(std::atof(argv[2]), std::atoi(argv[3]), exitInListener, megabytes, keepHeard);
  }
  if (mode == "flood-failing" && argc > 5) {
    return floodFailing(std::atof(argv[2]), std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10),
                        std::strtoull(argv[5], nullptr, 10));
  }
  if (mode == "failing-steps" && argc > 2) return failingSteps(std::string(argv[2]) == "full");
  if (mode == "calls" && argc > 4) return calls(argv[2], std::atof(argv[3]), std::string(argv[4]) == "held");
  if (mode == "flood-heard" && argc > 4) return floodHeard(std::atof(argv[2]), std::atoi(argv[3]), std::atof(argv[4]));
  if (mode == "forks-then-floods") {
    // The child is forked once the store's files are open, so that it
    // inherits what they are open with.
    const std::string turn = QZMApplicationSupportFilePath("dralix-kestro-meter.sql") + "-turn";
    for (int poll = 0; poll < 30000 && ::access(turn.c_str(), F_OK) != 0; ++poll) {
      logEvent("ready");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const pid_t child = ::fork();
    if (child < 0) return 5;
    if (child == 0) {
      // Holds whatever a forked child holds of its parent's, for a minute.
      ::sleep(60);
      std::_Exit(0);
    }
    std::printf("host: child %d\n", static_cast<int>(child));
    std::fflush(stdout);
    for (std::int64_t sequence = 0;; ++sequence) logEvent("flood", {{"seq", sequence}});
  }
  if (mode == "shared" && argc > 4) return shared(argv[2], std::atoi(argv[3]), std::atol(argv[4]));
  if (mode == "paced" && argc > 5) {
    return paced(argv[2], std::atoi(argv[3]), std::atof(argv[4]), std::atof(argv[5]),
                 argc > 6 && std::string(argv[6]) == "heard");
  }
  if (mode == "flood-resets" && argc > 5) {
    return floodResets(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (mode == "commit-at-exit") {
    // The worker's queue runs dry first: the next commit is the event's.
    QZMMeasurement::setExitWriteTimeLimit(0.25);
    listen([](const QZMEvent& event) {
      if (event.name() == "ready") gStored = true;
    });
    logEvent("ready");
    waitFor(gStored);
    auto engine = QZMMeasurement::sharedInstance();
    if (!gStored || !engine) return 4;
    static std::atomic<bool> idle{false};
    engine->scheduler()->scheduleOnWorkerQueueBlockID("desktop_host:idle", [] { idle = true; });
    waitFor(idle);
    holdTheNextEventCommitPastTheClose();
    logEvent("held");
    waitFor(gCommitHeld, 60);
    return gCommitHeld ? 0 : 4;
  }
  if (mode == "exit-in-listener") {
    listen([](const QZMEvent& event) {
      if (event.name() == "ping") std::exit(0);
    });
    logEvent("ping");
    hang();
    return 4;
  }
  if (mode == "exit-in-interceptor" || mode == "stuck") {
    const bool stuck = mode == "stuck";
    ZNHAnalytics::setLogEventInterceptor([stuck](const std::string&, const std::string& name, const QZMDictionary&,
                                                 double) {
      if (name != "ping") return;
      if (!stuck) std::exit(0);
      gInterceptorBlocked = true;
      hang();
    });
    ++gOtherCalls;
    logEvent("ping");
    if (!stuck) {
      hang();
      return 4;
    }
    waitFor(gInterceptorBlocked);
    return gInterceptorBlocked ? 0 : 4;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
