// A host program on a desktop, for the desktop host test: it configures the
// app through the public API with no life-cycle code of its own and ends by
// returning from main (or by calling exit from inside the SDK).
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
//   desktop_host listener-asleep <count>  a listener blocks the facade's
//                                   queue; <count> events wait behind it
//   desktop_host before-startup <count>  blocks the facade's queue before
//                                   configuring, so the start-up waits;
//                                   logs <count> events and returns
//   desktop_host threads            returns, once the first of their events
//                                   is handled, while eight threads log;
//                                   they keep logging through the exit
//
// Every run ends by printing the event account as the exit left it, after
// one more event logged once the SDK's exit is over:
//   account: accepted <n>, after the exit <n>
// Other arguments are launch arguments for the SDK, which reads them from the
// process's command line. Roots come from $TOLV_HOME, $TOLV_KEYCHAIN_HOME and
// $TOLV_RESOURCES.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "measurement/api/ZNHAnalytics.h"
#include "measurement/engine/QZMEventAccount.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMScheduler.h"
#include "platform/foundation/Clock.h"

namespace {

constexpr const char* kAppID = "1:1234:ios:abcd";

// Set by SDK callbacks on other threads; plain atomics outlive the exit.
std::atomic<bool> gStored{false};
std::atomic<bool> gInterceptorBlocked{false};
std::atomic<bool> gWorkerHeld{false};

// Bounds a wait that a sound run ends early; an unsound one fails the test.
void waitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 6000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void hang() {
  for (int i = 0; i < 6000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Registered before the app is configured, so it runs after the SDK's exit.
void reportAccount() {
  const std::int64_t accepted = QZMEventAccount::accepted();
  ZNHAnalytics::logEventWithName("after_exit", {});
  const std::int64_t afterwards = QZMEventAccount::accepted();
  // What the late call was told reaches the output first.
  (void)QZMMeasurement::monitor()->monitorQueue()->sync([] {});
  std::printf("account: accepted %lld, after the exit %lld\n", static_cast<long long>(accepted),
              static_cast<long long>(afterwards));
  std::fflush(stdout);
}

void logBurst(long count) {
  for (long sequence = 0; sequence < count; ++sequence) {
    ZNHAnalytics::logEventWithName("burst", {{"seq", static_cast<std::int64_t>(sequence)}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s burst <count>|session|session-still-clock|exit-in-listener|exit-in-interceptor|stuck|"
                 "worker-held <count>|listener-asleep <count>|before-startup <count>|threads\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const long count = argc > 2 ? std::atol(argv[2]) : 0;
  // However slowly the machine writes, the test decides by what was written,
  // not by how long it took; a host that leaves events waiting keeps the
  // SDK's own bound.
  const bool leavesEventsWaiting = mode == "stuck" || mode == "worker-held" || mode == "listener-asleep" ||
                                   mode == "before-startup" || mode == "threads";
  if (!leavesEventsWaiting) QZMMeasurement::setExitWriteTimeLimit(3600);
  std::atexit(reportAccount);

  if (mode == "session-still-clock") {
    foundation::setClock(std::make_shared<foundation::FakeClock>(foundation::now(), foundation::uptimeNanos()));
  }
  if (mode == "before-startup") {
    // The engine is made on the facade's queue, behind this block.
    ZNHAnalytics::dispatchAsyncOnSerialQueue([] { hang(); });
  }
  if (!ZNHApp::configure(ZNHOptions(kAppID)).ok()) return 1;

  if (mode == "burst" || mode == "before-startup") {
    logBurst(count);
    return 0;
  }
  if (mode == "session" || mode == "session-still-clock") {
    ZNHAnalytics::logEventWithName("ping", {});
    return 0;
  }
  if (mode == "worker-held" || mode == "listener-asleep") {
    // Heard once the start-up and this event were handled.
    const bool asleep = mode == "listener-asleep";
    ZNHAnalytics::addLogEventListener([asleep](const QZMEvent& event) {
      if (event.name() != "ready") return;
      gStored = true;
      if (asleep) hang();
    });
    ZNHAnalytics::logEventWithName("ready", {});
    waitFor(gStored);
    auto engine = QZMMeasurement::sharedInstance();
    if (!gStored || !engine) return 4;
    if (!asleep) {
      engine->scheduler()->scheduleOnWorkerQueueBlockID("desktop_host:hold", [] {
        gWorkerHeld = true;
        hang();
      });
      waitFor(gWorkerHeld);
    }
    logBurst(count);
    return 0;
  }
  if (mode == "threads") {
    constexpr int kThreads = 8;
    // Calls each thread makes once the exit has closed the account.
    constexpr int kCallsAfterTheExit = 10;
    ZNHAnalytics::addLogEventListener([](const QZMEvent& event) {
      if (event.name() == "through") gStored = true;
    });
    for (int t = 0; t < kThreads; ++t) {
      std::thread([t] {
        int afterTheExit = 0;
        for (std::int64_t sequence = 0; afterTheExit < kCallsAfterTheExit; ++sequence) {
          // A slow worker's backlog is kept small.
          for (int i = 0; i < 60000 && QZMEventAccount::unwritten() > 2000 && !QZMEventAccount::isClosed(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          if (QZMEventAccount::isClosed()) ++afterTheExit;
          ZNHAnalytics::logEventWithName("through", {{"thread", t}, {"seq", sequence}});
        }
      }).detach();
    }
    // The exit begins while they log and the worker writes.
    waitFor(gStored);
    return gStored ? 0 : 4;
  }
  if (mode == "exit-in-listener") {
    ZNHAnalytics::addLogEventListener([](const QZMEvent& event) {
      if (event.name() == "ping") std::exit(0);
    });
    ZNHAnalytics::logEventWithName("ping", {});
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
    ZNHAnalytics::logEventWithName("ping", {});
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
