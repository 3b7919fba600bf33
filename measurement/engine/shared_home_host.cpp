// A host program for the shared-home test: several of its processes, or
// processes of other programs, run on one account at the same time.
//
//   shared_home_host log <app-id> <tag> <interval-ms> <stop-file>
//       logs an event "tick" {tag, seq} every <interval-ms> until the stop
//       file exists (two minutes at most), then returns
//   shared_home_host flood <app-id> <tag> <threads> <count>
//       <threads> threads each log <count> events "flood" {tag, thread, seq}
//       as fast as they can; then it returns once an upload of its own is
//       under way, so that its answer may come after the process has
//       ended, or nothing is left to send (a minute at most)
//   shared_home_host drain <app-id>
//       logs one event "drain", newer than any failed upload of an earlier
//       run (so the upload comes at once rather than at that failure's
//       retry), and returns once nothing of the data home waits for upload
//       (a minute at most)
//   shared_home_host roads <app-id> <run> <seed> <milliseconds> <ending>
//       one process of the shared-home generator: 1 to 4 threads log events
//       "g" {r: run, t: thread, s: seq}, in floods and pauses drawn from the
//       seed, while another thread takes the other roads at random: user
//       properties, consent changes, resets, and children forked without
//       exec that say whether they hold a lock. After <milliseconds> it
//       ends as <ending> says: return (from main), exit, exit-thread (exit
//       on another thread), exit-in-listener, quick-exit, _exit, or none (it
//       logs until it is killed, two minutes at most). Its exit waits for
//       the SDK as a host's does. It says, times in wall-clock milliseconds:
//         host: started <ms>                once its start-up has run
//         host: heard <t> <first> <last> <ms>  the events first..last of
//                                           thread t were heard stored, the
//                                           first of them called at <ms>
//         host: wipe from <ms>, host: wipe to <ms>  around each reset
//         host: forked a child, host: a child holds <path>  a child
//                                           forked, and one that held a lock
//         host: thread <t> logged <n>       at its end
//   shared_home_host consent-read <app-id>
//       once started, says "host: consent <settings>" (the consent in force
//       after the start, each type's value or "-") and returns
//   shared_home_host before <app-id> <tag> <count> configure|exit <call>...
//       before it configures, makes each call in turn: "reset"; "consent"
//       refuses ad storage; "user-id" sets "user-<tag>"; "user-property"
//       sets early_prop to "p-<tag>"; "collection" switches collection on;
//       "session-timeout" sets 1234 s; "default-parameters" sets {dp: <tag>};
//       "events" logs <count> events "early" {tag, seq}; "conversion" gives
//       an email address for on-device conversion; "user-defaults" sets
//       host_setting and host_setting_<tag> to <tag> in the program's own
//       defaults and in the suite com.example.suite. Then it configures,
//       logs <count> events "flood" {tag, thread 0, seq} and says
//       "host: session timeout <seconds>" (the one in force), or returns
//       without configuring
//
// Other arguments are launch arguments for the SDK. Every accepted event is
// written before the process ends, however long that takes (but in the
// roads). Its last line:
//   host: logged <n>
#include <sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "measurement/api/QZMAnalytics.h"
#include "measurement/api/ZNHAnalytics.h"
#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/engine/reporters/QZMSessionReporter.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/foundation/QZMFileLocations.h"
#include "platform/core/ZNHApp.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/UserDefaults.h"
#include "testing/ForkedChild.h"

namespace {

std::atomic<long> gLogged{0};

struct LastWord {
  ~LastWord() {
    std::printf("host: logged %ld\n", gLogged.load());
    std::fflush(stdout);
  }
} gLastWord;

// Once all asked of the SDK so far has run on the worker: the facade hands
// each call on through its operation queue, then its serial queue, and the
// start too, so a wait on the worker alone can come before them.
void waitUntilHandedOn() {
  QZMAnalytics::operationQueue()->waitUntilAllOperationsAreFinished();
  (void)QZMAnalytics::queue()->sync([] {});
  if (auto engine = QZMMeasurement::sharedInstance()) {
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("shared_home_host", [] {});
  }
}

void logEvent(const std::string& name, ZNHAnalytics::Parameters parameters) {
  ZNHAnalytics::logEventWithName(name, std::move(parameters));
  ++gLogged;
}

// Raw events and queued bundles in the home's database, by a connection of
// the host's own; -1 when it cannot tell.
long waitingForUpload() {
  sqlite3* db = nullptr;
  const std::string path = QZMApplicationSupportFilePath(kQZMDatabaseFileName);
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  sqlite3_busy_timeout(db, 5000);
  long count = -1;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT (SELECT count(*) FROM raw_events) + (SELECT count(*) FROM queue)", -1,
                         &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    count = static_cast<long>(sqlite3_column_int64(statement, 0));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return count;
}

// ---- The generator's roads ----

std::int64_t wallMillis() { return static_cast<std::int64_t>(foundation::now() * 1000); }

// One line in one write, so that lines of threads and of forked children
// never mix, and a line said before a kill is there after it.
void say(const std::string& line) {
  const std::string whole = line + "\n";
  (void)!::write(STDOUT_FILENO, whole.data(), whole.size());
}

// The events heard stored, by thread, as runs of consecutive numbers: said
// once a run ends, or every 50 ms while one goes on.
class Heard {
 public:
  void add(std::int64_t thread, std::int64_t seq, std::int64_t calledAt) {
    std::lock_guard lock(mutex_);
    Run& run = runs_[thread];
    if (run.first >= 0 && seq == run.last + 1) {
      run.last = seq;
      return;
    }
    if (run.first >= 0) sayRun(thread, run);
    run = {seq, seq, calledAt};
  }
  void flush() {
    std::lock_guard lock(mutex_);
    for (auto& [thread, run] : runs_) {
      if (run.first < 0) continue;
      sayRun(thread, run);
      run = {};
    }
  }

 private:
  struct Run {
    std::int64_t first = -1, last = -1, calledAt = 0;
  };
  static void sayRun(std::int64_t thread, const Run& run) {
    say("host: heard " + std::to_string(thread) + " " + std::to_string(run.first) + " " + std::to_string(run.last) +
        " " + std::to_string(run.calledAt));
  }
  std::mutex mutex_;
  std::map<std::int64_t, Run> runs_;
};

Heard& heard() {
  static auto* kept = new Heard;
  return *kept;
}

std::atomic<bool> gEnding{false};
std::atomic<bool> gStopLogging{false};
std::atomic<int> gLoggersRunning{0};
std::atomic<std::int64_t> gThreadLogged[4];
std::atomic<int> gThreads{0};

// Registered before the app is configured, so it runs after the SDK's exit:
// the loggers, which log on through the exit, stop before the SDK's last
// count of what it refused.
void afterTheSDKsExit() {
  gStopLogging = true;
  for (int i = 0; i < 60000 && gLoggersRunning.load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  heard().flush();
  for (int t = 0; t < gThreads.load(); ++t) {
    say("host: thread " + std::to_string(t) + " logged " + std::to_string(gThreadLogged[t].load()));
  }
}

// Forks a child that does not exec, as a pre-fork server does: the child
// says whether it holds a lock of its parent's, now and a moment later (a
// lock its parent was about to take would be taken on a descriptor it
// shares), then lives on a while.
void forkAChild(const std::string& home, std::mt19937& random) {
  const int lives = static_cast<int>(random() % 400);
  const pid_t child = ::fork();
  if (child > 0) say("host: forked a child");
  if (child != 0) {
    // Collected by whichever fork comes next, or by the process's end.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return;
  }
  char found[512];
  for (int look = 0; look < 2; ++look) {
    if (testkit::holdsUnder(home.c_str(), testkit::Held::kLock, found, sizeof found)) {
      char line[640];
      const int n = std::snprintf(line, sizeof line, "host: a child holds %s\n", found);
      (void)!::write(STDOUT_FILENO, line, static_cast<std::size_t>(std::max(0, n)));
      break;
    }
    ::usleep(100000);
  }
  ::usleep(static_cast<useconds_t>(lives) * 1000);
  ::_exit(0);
}

int roads(const std::string& run, unsigned seed, long milliseconds, const std::string& ending) {
  std::mt19937 random(seed);
  const char* homeVariable = std::getenv("TOLV_HOME");
  const std::string home = homeVariable ? homeVariable : "/nonexistent";
  const bool exitInListener = ending == "exit-in-listener";
  ZNHAnalytics::addLogEventListener([exitInListener](const QZMEvent& event) {
    if (event.name() != "g") return;
    const auto& parameters = event.parameters();
    auto thread = parameters.find("t");
    auto seq = parameters.find("s");
    if (thread == parameters.end() || seq == parameters.end()) return;
    heard().add(thread->second.int64Value(), seq->second.int64Value(),
                static_cast<std::int64_t>(event.timestamp() * 1000));
    if (exitInListener && gEnding.load()) std::exit(0);
  });
  // Once the start, a wipe in it included, has run.
  waitUntilHandedOn();
  say("host: started " + std::to_string(wallMillis()));

  const int threads = 1 + static_cast<int>(random() % 4);
  gThreads = threads;
  const auto until = std::chrono::steady_clock::now() +
                     (ending == "none" ? std::chrono::milliseconds(120000) : std::chrono::milliseconds(milliseconds));
  for (int t = 0; t < threads; ++t) {
    ++gLoggersRunning;
    std::thread([run, t, seed] {
      std::mt19937 own(seed * 31 + static_cast<unsigned>(t));
      // A flood, or a pause of up to 2 ms after each event.
      const bool floods = own() % 2 == 0;
      for (std::int64_t seq = 0; !gStopLogging.load(); ++seq) {
        ZNHAnalytics::logEventWithName("g", {{"r", run}, {"t", t}, {"s", seq}});
        gThreadLogged[t] = seq + 1;
        if (!floods) std::this_thread::sleep_for(std::chrono::microseconds(own() % 2000));
      }
      --gLoggersRunning;
    }).detach();
  }
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      heard().flush();
    }
  }).detach();
  // The other roads, one every 10 to 200 ms.
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + random() % 190));
    const unsigned road = random() % 100;
    if (road < 25) {
      ZNHAnalytics::setUserPropertyString(std::to_string(random() % 10), "gp");
    } else if (road < 45) {
      static const char* const kTypes[] = {"ad_storage", "analytics_storage", "ad_user_data", "ad_personalization"};
      ZNHAnalytics::setConsent({{kTypes[random() % 4], random() % 2 ? "granted" : "denied"}});
    } else if (road < 70) {
      say("host: wipe from " + std::to_string(wallMillis()));
      ZNHAnalytics::resetAnalyticsData();
      // Said once the worker has done the wipe, without waiting for it here:
      // what the loggers left before it may take long.
      if (auto engine = QZMMeasurement::sharedInstance()) {
        engine->scheduler()->scheduleOnWorkerQueueBlockID(
            "shared_home_host", [] { say("host: wipe to " + std::to_string(wallMillis())); });
      }
    } else if (road < 80) {
      forkAChild(home, random);
    } else if (road < 90) {
      ZNHAnalytics::setUserID(random() % 2 ? std::optional<std::string>("u" + std::to_string(random() % 5))
                                            : std::nullopt);
    }
  }
  gEnding = true;
  if (ending == "exit-in-listener") {
    // The next event heard ends the process from inside the listener.
    std::this_thread::sleep_for(std::chrono::seconds(30));
  }
  if (ending == "quick-exit") std::quick_exit(0);
  if (ending == "_exit") ::_exit(0);
  if (ending == "exit") std::exit(0);
  if (ending == "exit-thread") {
    std::thread([] { std::exit(0); }).detach();
    std::this_thread::sleep_for(std::chrono::seconds(30));
  }
  // Returning: the loggers go on through the exit, as a host's threads do.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s log <app-id> <tag> <interval-ms> <stop-file> | flood <app-id> <tag> <threads> <count> | "
                 "drain <app-id> | consent-read <app-id> | before <app-id> <tag> <count> configure|exit <call>... | "
                 "roads <app-id> <run> <seed> <milliseconds> <ending>\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  // The generator's processes end as a host does.
  if (mode == "roads") {
    std::atexit(afterTheSDKsExit);
  } else {
    QZMMeasurement::setExitWriteTimeLimit(3600);
  }
  if (mode == "before") {
    if (argc < 6) return 2;
    const std::string tag = argv[3];
    const long count = std::atol(argv[4]);
    for (int i = 6; i < argc; ++i) {
      const std::string_view call = argv[i];
      if (call == "reset") {
        ZNHAnalytics::resetAnalyticsData();
      } else if (call == "consent") {
        ZNHAnalytics::setConsent({{"ad_storage", "denied"}});
      } else if (call == "user-id") {
        ZNHAnalytics::setUserID("user-" + tag);
      } else if (call == "user-property") {
        ZNHAnalytics::setUserPropertyString("p-" + tag, "early_prop");
      } else if (call == "collection") {
        ZNHAnalytics::setAnalyticsCollectionEnabled(true);
      } else if (call == "session-timeout") {
        ZNHAnalytics::setSessionTimeoutInterval(1234);
      } else if (call == "default-parameters") {
        ZNHAnalytics::setDefaultEventParameters(ZNHAnalytics::Parameters{{"dp", tag}});
      } else if (call == "events") {
        // Not counted: the count is of events it may expect stored.
        for (long seq = 0; seq < count; ++seq) {
          ZNHAnalytics::logEventWithName("early", {{"tag", tag}, {"seq", static_cast<std::int64_t>(seq)}});
        }
      } else if (call == "conversion") {
        ZNHAnalytics::initiateOnDeviceConversionMeasurementWithEmailAddress(tag + "@example.com");
      } else if (call == "user-defaults") {
        for (const auto& domain : {foundation::UserDefaults::standard(), foundation::UserDefaults::suite("com.example.suite")}) {
          if (!domain->setObject(foundation::Object(tag), "host_setting").ok() ||
              !domain->setObject(foundation::Object(tag), "host_setting_" + tag).ok()) {
            return 5;
          }
        }
      } else {
        std::fprintf(stderr, "unknown call %s\n", argv[i]);
        return 2;
      }
    }
    if (std::string_view(argv[5]) != "configure") return 0;
  }
  if (!ZNHApp::configure(ZNHOptions(argv[2])).ok()) return 1;

  if (mode == "roads" && argc > 6) {
    return roads(argv[3], static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)), std::atol(argv[5]), argv[6]);
  }

  if (mode == "log" && argc > 5) {
    const std::string tag = argv[3];
    const auto interval = std::chrono::milliseconds(std::atol(argv[4]));
    const std::string stopFile = argv[5];
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (std::int64_t seq = 0; !foundation::fileExists(stopFile) && std::chrono::steady_clock::now() < until; ++seq) {
      logEvent("tick", {{"tag", tag}, {"seq", seq}});
      std::this_thread::sleep_for(interval);
    }
    return 0;
  }
  if (mode == "before") {
    const long count = std::atol(argv[4]);
    for (long seq = 0; seq < count; ++seq) {
      logEvent("flood", {{"tag", argv[3]}, {"thread", 0}, {"seq", static_cast<std::int64_t>(seq)}});
    }
    double timeout = -1;
    waitUntilHandedOn();
    if (auto engine = QZMMeasurement::sharedInstance()) {
      engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("shared_home_host", [&] {
        if (auto sessions = engine->sessionReporter()) timeout = sessions->timeoutSessionInterval();
      });
    }
    std::printf("host: session timeout %g\n", timeout);
    return 0;
  }
  if (mode == "flood" && argc > 5) {
    const std::string tag = argv[3];
    const int threads = std::atoi(argv[4]);
    const long count = std::atol(argv[5]);
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t) {
      loggers.emplace_back([tag, t, count] {
        for (long seq = 0; seq < count; ++seq) {
          logEvent("flood", {{"tag", tag}, {"thread", t}, {"seq", static_cast<std::int64_t>(seq)}});
        }
      });
    }
    for (auto& logger : loggers) logger.join();
    // With no collector named, no upload ever comes to wait for.
    if (std::getenv("TOLV_ENDPOINTS_FILE") == nullptr) return 0;
    // Pending with a configuration at hand: an upload, not the fetch; or
    // nothing left that one would send. Asked on the worker queue, as the
    // database is the worker's alone.
    auto uploadingOrDone = [] {
      auto engine = QZMMeasurement::sharedInstance();
      if (!engine) return std::string();
      std::string state;
      engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("shared_home_host", [&] {
        auto config = engine->remoteConfigInstance();
        if (!config || config->isExpired()) return;
        if (engine->isNetworkRequestPending()) {
          state = "an upload under way";
        } else if (!engine->hasDataToUpload()) {
          state = "nothing left to send";
        }
      });
      return state;
    };
    const auto began = std::chrono::steady_clock::now();
    std::string state;
    for (int i = 0; i < 6000 && (state = uploadingOrDone()).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("host: after %lld ms, %s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - began)
                                           .count()),
                state.empty() ? "no upload came" : state.c_str());
    return 0;
  }
  if (mode == "consent-read") {
    // Once the start and what was asked of it meanwhile have run.
    waitUntilHandedOn();
    const auto settings = QZMConsentSettingsUtil::consentSettings().value_or(foundation::Dictionary());
    std::string said;
    for (const char* type : {"ad_storage", "analytics_storage", "ad_user_data", "ad_personalization"}) {
      auto it = settings.find(type);
      said += std::string(said.empty() ? "" : " ") + type + "=" +
              (it != settings.end() && it->second.isString() ? *it->second.string() : "-");
    }
    std::printf("host: consent %s\n", said.c_str());
    return 0;
  }
  if (mode == "drain") {
    logEvent("drain", {});
    for (int i = 0; i < 600 && waitingForUpload() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return waitingForUpload() == 0 ? 0 : 4;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
