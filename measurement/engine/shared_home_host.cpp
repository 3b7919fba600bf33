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
//
// Other arguments are launch arguments for the SDK. Every accepted event is
// written before the process ends, however long that takes. Its last line:
//   host: logged <n>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "measurement/api/ZNHAnalytics.h"
#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/foundation/QZMFileLocations.h"
#include "platform/core/ZNHApp.h"
#include "platform/foundation/Files.h"

namespace {

std::atomic<long> gLogged{0};

struct LastWord {
  ~LastWord() {
    std::printf("host: logged %ld\n", gLogged.load());
    std::fflush(stdout);
  }
} gLastWord;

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s log <app-id> <tag> <interval-ms> <stop-file> | flood <app-id> <tag> <threads> <count> | "
                 "drain <app-id>\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  QZMMeasurement::setExitWriteTimeLimit(3600);
  if (!ZNHApp::configure(ZNHOptions(argv[2])).ok()) return 1;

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
  if (mode == "drain") {
    logEvent("drain", {});
    for (int i = 0; i < 600 && waitingForUpload() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return waitingForUpload() == 0 ? 0 : 4;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
