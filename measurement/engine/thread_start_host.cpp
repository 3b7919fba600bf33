// A host program for the thread-start test: it meets one place that starts a
// thread of ours while no thread can be had there, then again once threads
// can be had, checks what it saw and says so.
//
//   thread_start_host <place> refused     the place's starts are refused
//                                         through dispatch's test gate
//   thread_start_host <place> limit <uid> the process drops to the unused
//                                         user <uid> and lowers its
//                                         RLIMIT_NPROC to the threads it
//                                         has: every start fails for real
//
// Places: global, timer, pool, network, exit, link. Each is met the first
// time in the process, so nothing it needs was started before the refusal,
// except what a place needs from the others (started first on purpose).
// Prints "ok <place>" when everything held, "FAIL: <what>" lines otherwise,
// and exits 0, 1 (a check failed) or 77 (the limit cannot be had here).
#include <curl/curl.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "measurement/api/ZNHAnalytics.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/engine/testing/SqliteFile.h"
#include "measurement/foundation/QZMFileLocations.h"
#include "platform/core/ZNHApp.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Thread.h"
#include "platform/dispatch/WorkerPool.h"
#include "platform/foundation/Clock.h"
#include "platform/store/store.h"
#include "platform/utilities/DRKNetwork.h"
#include "platform/utilities/Endpoints.h"
#include "testing/TemporaryHome.h"
#include "testing/TlsServer.h"

namespace {

using foundation::Deadline;

bool gFailed = false;

void check(bool holds, const std::string& what) {
  if (holds) return;
  gFailed = true;
  std::printf("FAIL: %s\n", what.c_str());
  std::fflush(stdout);
}

// How starts are made to fail, and made to work again.
class Refusal {
 public:
  virtual ~Refusal() = default;
  virtual void begin() = 0;
  virtual void end() = 0;
};

class GateRefusal : public Refusal {
 public:
  explicit GateRefusal(std::string site) : site_(std::move(site)) {
    dispatch::setThreadStartGate([this](std::string_view site) { return !refusing_.load() || site != site_; });
  }
  void begin() override { refusing_ = true; }
  void end() override { refusing_ = false; }

 private:
  const std::string site_;
  std::atomic<bool> refusing_{false};
};

int threadsOfProcess() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// The user is one no other process has, so its process count is this
// process's threads, and root's exemption from the limit is gone.
class LimitRefusal : public Refusal {
 public:
  static std::unique_ptr<LimitRefusal> become(uid_t uid) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return nullptr;
    // LeakSanitizer inspects the threads at the end.
    ::prctl(PR_SET_DUMPABLE, 1);
    return std::unique_ptr<LimitRefusal>(new LimitRefusal);
  }
  void begin() override {
    rlimit limit{};
    ::getrlimit(RLIMIT_NPROC, &limit);
    hard_ = limit.rlim_max;
    // A thread that was ending when counted leaves room behind it: count
    // again until a start is refused, the real proof that the limit holds.
    bool holds = false;
    for (int i = 0; i < 1000 && !holds; ++i) {
      limit.rlim_cur = static_cast<rlim_t>(threadsOfProcess());
      check(::setrlimit(RLIMIT_NPROC, &limit) == 0, "RLIMIT_NPROC lowered");
      holds = !dispatch::startThread("probe", [] {}).ok();
      if (!holds) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    check(holds, "no thread can be started under the limit");
  }
  void end() override {
    rlimit limit{hard_, hard_};
    check(::setrlimit(RLIMIT_NPROC, &limit) == 0, "RLIMIT_NPROC raised");
  }

 private:
  LimitRefusal() = default;
  rlim_t hard_ = RLIM_INFINITY;
};

// Waits, bounded, for a condition another thread makes true.
bool eventually(const std::function<bool()>& holds) {
  for (int i = 0; i < 30000; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return holds();
}

// A serial queue of the shared pool with a thread already made for it.
std::shared_ptr<dispatch::Queue> warmQueue(const char* label) {
  auto queue = dispatch::Queue::create(label);
  (void)queue->sync([] {});
  dispatch::Semaphore ran;
  queue->async([&] { ran.signal(); });
  check(ran.wait(Deadline::afterSeconds(30)), std::string("a thread for ") + label);
  return queue;
}

// The global queue's first use: its blocks wait for its threads, none is
// lost or run twice, and a sync still runs.
void global(Refusal& refusal) {
  refusal.begin();
  auto global = dispatch::Queue::global();
  std::atomic<int> runs[4] = {};
  for (int i = 0; i < 3; ++i) global->async([&runs, i] { ++runs[i]; });
  bool synced = false;
  check(global->sync([&] { synced = true; }).ok() && synced, "a sync on the global queue runs on its caller");
  for (int i = 0; i < 3; ++i) check(runs[i] == 0, "no global block runs without a thread");
  refusal.end();
  global->async([&runs] { ++runs[3]; });
  check(eventually([&] { return runs[0] && runs[1] && runs[2] && runs[3]; }), "every global block runs");
  dispatch::Semaphore later;
  global->async([&] { later.signal(); });
  check(later.wait(Deadline::afterSeconds(30)), "the global queue runs blocks afterwards");
  for (auto& run : runs) check(run == 1, "each global block runs once");
}

// The first timers: they wait for the timer thread, never fire early, the
// main queue's drain hands over those due, and once the thread can be had
// it takes over.
void timer(Refusal& refusal) {
  auto clock = std::make_shared<foundation::FakeClock>();
  foundation::setClock(clock);
  auto serial = warmQueue("com.tolv.thread_start.timer");
  refusal.begin();
  std::atomic<int> onMain{0}, onSerial{0}, later{0}, cancelled{0}, afterwards{0};
  dispatch::Queue::main()->asyncAfter(10, [&] { ++onMain; });
  serial->asyncAfter(10, [&] { ++onSerial; });
  dispatch::Queue::main()->asyncAfter(20, [&] { ++later; });
  dispatch::Queue::main()->asyncAfter(10, [&] { ++cancelled; })->cancel();
  clock->advance(9.5);
  dispatch::drainMainQueue();
  check(onMain == 0 && onSerial == 0, "no delayed block runs before its time");
  clock->advance(0.5);
  dispatch::drainMainQueue();
  check(onMain == 1, "the main queue's drain runs a due main-queue block");
  check(eventually([&] { return onSerial == 1; }), "the drain hands a due block to its own queue");
  check(cancelled == 0, "a cancelled timer never runs");
  refusal.end();
  // A new timer brings the thread; the block due at 20 s then needs no drain
  // to be handed to the main queue, and one on another queue none at all.
  serial->asyncAfter(15, [&] { ++afterwards; });
  clock->advance(10);
  check(eventually([&] { return !dispatch::Queue::main()->isIdle(); }),
        "the timer thread hands the block due at 20 s to the main queue");
  dispatch::drainMainQueue();
  check(later == 1, "the block due at 20 s runs once");
  check(afterwards == 0, "the block due at 25 s waits");
  clock->advance(10);
  check(eventually([&] { return afterwards == 1; }), "the timer thread fires without any drain");
  dispatch::drainMainQueue();
  check(onMain == 1 && onSerial == 1 && later == 1 && afterwards == 1 && cancelled == 0, "each runs once");
  foundation::setClock(nullptr);
}

// A serial queue of a pool that cannot grow: a sync caller runs it, async
// blocks wait and then run in order.
void pool(Refusal& refusal) {
  auto pool = dispatch::WorkerPool::make({});
  auto queue = dispatch::Queue::create("com.tolv.thread_start.pool", pool);
  std::mutex mutex;
  std::string order;
  auto note = [&](char c) {
    return [&, c] {
      std::lock_guard lock(mutex);
      order += c;
    };
  };
  refusal.begin();
  queue->async(note('A'));
  check(queue->sync(note('B')).ok(), "a sync returns with no thread for its queue");
  queue->async(note('C'));
  refusal.end();
  queue->async(note('D'));
  check(eventually([&] {
          std::lock_guard lock(mutex);
          return order.size() == 4;
        }),
        "every block of the queue runs");
  std::lock_guard lock(mutex);
  check(order == "ABCD", "the queue's blocks run once each, in order: " + order);
}

struct NetworkLog : DRKNetworkLoggerDelegate {
  std::mutex mutex;
  std::vector<std::string> lines;
  void DRKNetwork_logWithLevel(int, std::int64_t, const std::string& message) override {
    std::lock_guard lock(mutex);
    lines.push_back(message);
  }
};

bool answersOnThisThread(const std::string& url, const std::string& caBundle) {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caBundle.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  long status = 0;
  const bool answered = curl_easy_perform(curl) == CURLE_OK &&
                        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  curl_easy_cleanup(curl);
  return answered;
}

// A transfer with no thread fails its own request, once, with the error of a
// transfer that could not start; the next one goes through.
void network(Refusal& refusal) {
  testkit::TlsServer server;
  server.answer("POST", "/probe", {.status = 200, .body = "fine"});
  utilities::Endpoints::setCABundleOverride(server.caBundlePath());
  auto log = std::make_shared<NetworkLog>();
  DRKNetwork network;
  network.setLoggerDelegate(log);
  auto queue = warmQueue("com.tolv.thread_start.network");
  struct Heard {
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, std::optional<foundation::Error>>> answers;
  };
  auto heard = std::make_shared<Heard>();
  auto post = [&] {
    return network.postURL(server.baseURL() + "/probe", {}, foundation::Data{1, 2, 3}, queue, false,
                           [heard](const DRKHTTPURLResponse& response, const foundation::Data&,
                                   const std::optional<foundation::Error>& error) {
                             std::lock_guard lock(heard->mutex);
                             heard->answers.emplace_back(response.statusCode, error);
                           });
  };
  auto answers = [&] {
    std::lock_guard lock(heard->mutex);
    return heard->answers.size();
  };
  // The server makes its own threads once it listens: it answers one
  // request before the limit, asked on this thread so that no thread of
  // ours is still ending when the limit counts them.
  check(answersOnThisThread(server.baseURL() + "/probe", server.caBundlePath()), "the server answers");
  refusal.begin();
  check(!post().empty(), "the request is accepted");
  check(eventually([&] { return answers() == 1; }), "the failed request hears its answer");
  check(!network.hasUploadInProgress(), "no upload stays in progress");
  refusal.end();
  check(!post().empty(), "the later request is accepted");
  check(eventually([&] { return answers() == 2; }), "the later request hears its answer");
  (void)queue->sync([] {});
  std::lock_guard lock(heard->mutex);
  check(heard->answers.size() == 2, "each request is answered once");
  const auto& [status, error] = heard->answers[0];
  check(status == 0 && error && error->domain == kDRKNetworkErrorDomain && error->code == 2 &&
            error->description.find("cannot start a transfer: no thread could be started") == 0,
        "the failed request's error: " + (error ? error->text() : std::string("none")));
  check(heard->answers[1].first == 200 && !heard->answers[1].second, "the later request succeeds");
  check(server.requests().size() == 2, "the request without a thread never reached the server");
  std::lock_guard logged(log->mutex);
  bool lineFound = false;
  for (const auto& line : log->lines) {
    lineFound = lineFound || line.find("POST " + server.baseURL() + "/probe failed: cannot start a transfer") == 0;
  }
  check(lineFound, "the client logs the failed request");
}

// The opener was started and its end cannot be awaited: the caller hears it
// at once, with the reason; the next link is awaited as before.
void link(Refusal& refusal) {
  char pattern[] = "/tmp/tolv_thread_start_XXXXXX";
  check(::mkdtemp(pattern) != nullptr, "a folder for the opener");
  const std::string dir = pattern;
  std::ofstream(dir + "/xdg-open") << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(dir + "/xdg-open", std::filesystem::perms::owner_all);
  ::setenv("PATH", dir.c_str(), 1);
  std::vector<foundation::Status> outcomes;
  std::mutex mutex;
  auto record = [&](foundation::Status opened) {
    std::lock_guard lock(mutex);
    outcomes.push_back(std::move(opened));
  };
  {
    store::LinkOpener opener;
    refusal.begin();
    opener.open("https://example.invalid/first", record);
    {
      std::lock_guard lock(mutex);
      check(outcomes.size() == 1 && !outcomes[0].ok() && outcomes[0].error().code == 4 &&
                outcomes[0].error().description.find("cannot be awaited: no thread could be started") !=
                    std::string::npos,
            "the link without a thread is told at once why");
    }
    refusal.end();
    opener.open("https://example.invalid/second", record);
    opener.waitForOpeners();
  }
  std::lock_guard lock(mutex);
  check(outcomes.size() == 2 && outcomes[1].ok(), "the later link opens");
  std::filesystem::remove_all(dir);
}

Refusal* gRefusal = nullptr;
testkit::TemporaryHome* gHome = nullptr;
std::atomic<bool> gStored{false};

// After the SDK's exit (registered before it): what the exit wrote.
void afterTheSDKsExit() {
  gRefusal->end();
  testkit::SqliteFile db(QZMApplicationSupportFilePath("dralix-kestro-meter.sql"));
  check(db.handle != nullptr, "the database is there");
  if (db.handle) {
    auto pings = db.rows("SELECT COUNT(*) FROM raw_events WHERE name = 'ping'");
    auto ends = db.rows("SELECT COUNT(*) FROM raw_events WHERE name = '_e'");
    check(pings == decltype(pings){{"1"}}, "the host's event is stored once");
    check(!ends.empty() && ends[0][0] != "0", "the goodbye's engagement event is stored");
  }
  delete gHome;
  if (!gFailed) std::printf("ok exit\n");
  std::fflush(stdout);
  if (gFailed) std::_Exit(1);
}

// The SDK's exit with no thread for its goodbye: the goodbye runs on the
// exiting thread, and the process ends normally.
int exitWithoutThreads(Refusal& refusal) {
  gRefusal = &refusal;
  QZMMeasurement::setExitWriteTimeLimit(3600);
  std::atexit(afterTheSDKsExit);
  if (!ZNHApp::configure(ZNHOptions("1:1234:ios:abcd")).ok()) return 1;
  ZNHAnalytics::addLogEventListener([](const QZMEvent& event) {
    if (event.name() == "ping") gStored = true;
  });
  ZNHAnalytics::logEventWithName("ping", {});
  check(eventually([] { return gStored.load(); }), "the event is stored");
  refusal.begin();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s global|timer|pool|network|exit|link refused|limit <uid>\n", argv[0]);
    return 2;
  }
  const std::string place = argv[1];
  const std::string how = argv[2];
  const std::map<std::string, std::string> sites = {
      {"global", "global queue"},          {"timer", "timer"}, {"pool", "worker pool"},
      {"network", kDRKNetworkThreadSite}, {"exit", QZMMeasurement::kExitThreadSite},
      {"link", store::kLinkOpenerThreadSite}};
  if (!sites.count(place)) return 2;

  std::unique_ptr<Refusal> refusal;
  if (how == "refused") {
    refusal = std::make_unique<GateRefusal>(sites.at(place));
  } else if (how == "limit" && argc > 3) {
    refusal = LimitRefusal::become(static_cast<uid_t>(std::atol(argv[3])));
    if (!refusal) {
      std::printf("SKIP: cannot become another user here\n");
      return 77;
    }
  } else {
    return 2;
  }
  // Made by the user the process runs as; kept past the exit's writes.
  auto* home = gHome = new testkit::TemporaryHome;
  // Before any thread of the SDK's.
  for (const testkit::EnvironmentChange& change : home->environment()) {
    change.value ? ::setenv(change.name.c_str(), change.value->c_str(), 1) : ::unsetenv(change.name.c_str());
  }

  // The exit's gate outlives main.
  if (place == "exit") return exitWithoutThreads(*refusal.release());
  if (place == "global") global(*refusal);
  if (place == "timer") timer(*refusal);
  if (place == "pool") pool(*refusal);
  if (place == "network") network(*refusal);
  if (place == "link") link(*refusal);
  delete home;
  if (gFailed) return 1;
  std::printf("ok %s\n", place.c_str());
  return 0;
}
