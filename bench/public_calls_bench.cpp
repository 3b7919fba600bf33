// Every public call under an unpaced flood. Sixty-four host threads log
// events without pause from the start; meanwhile one more thread makes each
// of the host's public calls (and the connector's) in turn, round after
// round, for the given number of seconds. Printed, one line each: every
// call's longest and median time, the worker's stored events per second
// while the calls were made against the events accepted per second, where
// the events not yet written wait, and last
// how long the program's exit took with the 64 threads still logging
// through it (from the call of exit to the last exit handler).
//
//   public_calls_bench [seconds=10] [threads=64] [left-out call names, comma-separated]
//   (the data home goes in $TMPDIR, else /tmp)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/PublicCalls.h"
#include "measurement/api/QZMAnalytics.h"
#include "measurement/api/ZNHAnalytics.h"
#include "measurement/api/ZNHAnalyticsConnector.h"
#include "measurement/engine/QZMEventAccount.h"
#include "platform/core/ZNHApp.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/ProcessInfo.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> gExitCalledAt{0};
// The data home, removed once the SDK's exit is over.
std::string gRoot;

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Registered before the SDK's own handlers, so it runs after them.
void afterTheSDKsExit() {
  const std::int64_t calledAt = gExitCalledAt.load();
  if (calledAt == 0) return;
  std::printf("exit_with_loggers %.0f ms\n", static_cast<double>(nowNanos() - calledAt) / 1e6);
  std::fflush(stdout);
  (void)foundation::removeItem(gRoot);
}

std::string makeHome() {
  // $TMPDIR picks the disk the SDK's data home is on (/dev/shm: no syncs).
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolv-public-calls-XXXXXX";
  if (!::mkdtemp(root.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  ::setenv("TOLV_HOME", (root + "/home").c_str(), 1);
  ::setenv("TOLV_KEYCHAIN_HOME", (root + "/keychain").c_str(), 1);
  ::setenv("TOLV_RESOURCES", (root + "/bundle").c_str(), 1);
  ::unsetenv("TOLV_ENDPOINTS_FILE");
  if (foundation::Device::preferredLanguages().empty()) foundation::Device::setPreferredLanguages({{"en-US"}});
  return root;
}

// App events stored so far, by the account's own count: what is accepted
// between the two looks counts as unwritten, so it never overstates.
std::int64_t storedAppEvents() {
  const std::int64_t accepted = QZMEventAccount::accepted()[QZMEventAccount::kAppEvent];
  return accepted - QZMEventAccount::unwritten()[QZMEventAccount::kAppEvent];
}

struct Call {
  const char* name;
  std::function<void()> make;
  std::vector<double> millis;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 64;
  const std::string leftOut = argc > 3 ? "," + std::string(argv[3]) + "," : "";
  gRoot = makeHome();
  std::atexit(afterTheSDKsExit);
  if (!ZNHApp::configure(ZNHOptions("1:1234:ios:abcd")).ok()) {
    std::fprintf(stderr, "analytics not configured\n");
    return 1;
  }
  auto connector = ZNHApp::defaultApp()->instance<ZNHAnalyticsInterop>(kZNHAnalyticsInteropProtocol);
  if (!connector) {
    std::fprintf(stderr, "no connector\n");
    return 1;
  }
  auto hostQueue = dispatch::Queue::create("com.tolv.bench.host");

  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t) {
    loggers.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) ZNHAnalytics::logEventWithName("flood", {});
    });
  }

  std::vector<Call> calls = {{"logEventWithName", [] { ZNHAnalytics::logEventWithName("probe", {{"n", 1}}); }, {}}};
  for (bench::PublicCall& call : bench::publicCallsBesideEvents(connector, hostQueue)) {
    calls.push_back({call.name, std::move(call.make), {}});
  }

  std::erase_if(calls, [&](const Call& call) { return leftOut.find("," + std::string(call.name) + ",") != std::string::npos; });
  // The flood first fills every queue on the road.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto acceptedAtStart = QZMEventAccount::accepted()[QZMEventAccount::kAppEvent];
  const std::int64_t storedAtStart = storedAppEvents();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  int rounds = 0;
  while (Clock::now() < end) {
    for (Call& call : calls) {
      const auto before = Clock::now();
      call.make();
      call.millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    }
    ++rounds;
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const std::int64_t stored = storedAppEvents() - storedAtStart;
  const auto accepted = QZMEventAccount::accepted()[QZMEventAccount::kAppEvent] - acceptedAtStart;

  std::printf("# %d threads logging without pause, %d rounds of every call in %.1f s\n", threads, rounds, took);
  for (Call& call : calls) {
    std::sort(call.millis.begin(), call.millis.end());
    std::printf("%s_longest %.2f ms\n", call.name, call.millis.back());
    std::printf("%s_median %.3f ms\n", call.name, call.millis[call.millis.size() / 2]);
  }
  std::printf("worker_stored_events %.0f per_s\n", static_cast<double>(stored) / took);
  std::printf("events_accepted %.0f per_s\n", static_cast<double>(accepted) / took);
  // Where the unwritten ones wait: still in the operation queue's line, or
  // handed on towards the worker.
  const std::int64_t unwritten = QZMEventAccount::unwritten()[QZMEventAccount::kAppEvent];
  const auto inLine = static_cast<std::int64_t>(QZMAnalytics::operationQueue()->operationCount());
  std::printf("unwritten_in_operation_queue %lld\n", static_cast<long long>(inLine));
  std::printf("unwritten_past_it %lld\n", static_cast<long long>(unwritten - inLine));
  std::fflush(stdout);

  // The loggers go on through the exit, as a host's threads would.
  gExitCalledAt = nowNanos();
  std::exit(0);
}
