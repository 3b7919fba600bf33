// Uploads against an HTTPS server on 127.0.0.1: what a batch holds, how
// each kind of answer is handled (no bundle lost, none sent again after the
// server took it), which bundles may travel together, the suspension
// after sent bundles could not be deleted, and another connection moving or
// locking rows at any moment of an upload.
#include <gtest/gtest.h>

#include <absl/cleanup/cleanup.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "measurement/engine/EngineTestKit.h"
#include "measurement/engine/QZMEventAccount.h"
#include "measurement/foundation/QZMAlarm.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/testkit/DatabaseTestKit.h"
#include "measurement/foundation/testkit/OtherConnectionLock.h"
#include "measurement/foundation/testkit/SqliteWriteFailure.h"
#include "measurement/foundation/QZMSqliteStore.h"
#include "measurement/identity/QZMIdentity.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"

namespace upload_test {

namespace {

using testkit::Answer;
using testkit::Bundle;
using testkit::Metadata;
using testkit::RecordedRequest;

class Upload : public testkit::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    startServer();
    start();
    // A configuration fetched just now: uploads do not stop for a fetch.
    applyConfiguration(*testkit::configuration({}));
    server->answer("POST", "/a", Answer{204});
  }

  void upload() {
    onWorkerQueue([&] { engine()->uploadData(); });
    waitForNetwork();
  }

  std::vector<RecordedRequest> posts() {
    std::vector<RecordedRequest> found;
    for (const RecordedRequest& request : server->requests()) {
      if (request.method == "POST" && request.path == "/a") found.push_back(request);
    }
    return found;
  }

  static std::vector<std::shared_ptr<Bundle>> bundlesOf(const RecordedRequest& request) {
    auto batch = QZMPBMeasurementBatch::initWithBuffer(
        std::span(reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size()));
    EXPECT_TRUE(batch) << "the body is no batch";
    if (!batch) return {};
    return NANOGetArray<Bundle>(batch.get(), QZMPBMeasurementBatch::kBundles).value_or(std::vector<std::shared_ptr<Bundle>>());
  }

  // How many posted bundles carry an event of the name.
  int timesSent(const std::string& name) {
    int count = 0;
    for (const RecordedRequest& request : posts()) {
      for (const auto& bundle : bundlesOf(request)) {
        auto names = testkit::eventNames(*bundle);
        count += static_cast<int>(std::count(names.begin(), names.end(), name));
      }
    }
    return count;
  }
};

TEST_F(Upload, EveryAnswerKeepsOrDeletesTheBundlesAndSetsTheRetryTimes) {
  struct Case {
    const char* title;
    Answer answer;
    bool accepted;
    bool backsOff;
    // No thread can be had for the transfer: nothing reaches the server.
    bool noThread = false;
  };
  Answer retryAfter{503};
  retryAfter.headers.emplace("Retry-After", "120");
  Answer dropped{200};
  dropped.dropConnection = true;
  Answer silent;
  silent.neverAnswer = true;
  const std::vector<Case> cases = {
      {"204", Answer{204}, true, false},
      {"200", Answer{200}, true, false},
      {"500", Answer{500}, false, false},
      {"503 with Retry-After", retryAfter, false, true},
      {"429", Answer{429}, false, true},
      {"a connection dropped after a 200 status line", dropped, false, false},
      {"a server that never answers", silent, false, false},
      {"no thread for the transfer", Answer{204}, false, false, true},
  };
  // A silent server is given up on after this long.
  engine()->network()->setMaximumTimeoutInterval(1);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::string name = "case_" + std::to_string(index++);
    applyConfiguration(*testkit::configuration({}));
    persistedConfig()->setLastSuccessfulUploadTimestamp(0);
    persistedConfig()->setLastBackoffTimestamp(0);
    persistedConfig()->setLastFailedUploadTimestamp(0);
    storeEvent(storeMetadata(), name, clock->now());
    server->answerInTurn("POST", "/a", {c.answer, Answer{204}});
    double sentAt = clock->now();

    clearMonitorLines();
    if (c.noThread) {
      dispatch::setThreadStartGate([](std::string_view site) { return site != kDRKNetworkThreadSite; });
    }
    upload();
    dispatch::setThreadStartGate(nullptr);
    const int reached = c.noThread ? 0 : 1;
    EXPECT_EQ(timesSent(name), reached);
    if (c.noThread) {
      auto failed = linesWithCode(23043);
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].message, "Network upload failed. Will retry later. Code, error");
      ASSERT_EQ(failed[0].contexts.size(), 2u);
      EXPECT_EQ(failed[0].contexts[0], "0");
      EXPECT_NE(failed[0].contexts[1].find("cannot start a transfer: no thread could be started for the network transfer"),
                std::string::npos)
          << failed[0].contexts[1];
    }
    std::vector<QZMQueuedBundle> queued = queuedBundles();
    if (c.accepted) {
      EXPECT_TRUE(queued.empty());
      EXPECT_EQ(persistedConfig()->lastSuccessfulUploadTimestamp(), sentAt);
      EXPECT_EQ(persistedConfig()->lastFailedUploadTimestamp(), 0);
    } else {
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_EQ(NANOGetInt32(queued[0].bundle.get(), Bundle::kRetryCount), 1);
      EXPECT_EQ(persistedConfig()->lastFailedUploadTimestamp(), sentAt);
      EXPECT_EQ(persistedConfig()->lastBackoffTimestamp(), c.backsOff ? sentAt : 0);
      auto scheduled = engine()->alarm()->scheduledTimestamp();
      ASSERT_TRUE(scheduled);
      // The retry time, and for a back-off the whole period after it.
      EXPECT_DOUBLE_EQ(scheduled->secondsSince1970, c.backsOff ? sentAt + 43200 : sentAt + 15 + 1800);

      // The retry fires and the server takes the bundle this time.
      clock->setNow(scheduled->secondsSince1970);
      settleEngine();
      waitForNetwork();
      EXPECT_EQ(timesSent(name), reached + 1);
      EXPECT_TRUE(queuedBundles().empty());
    }
    // Once taken, a bundle is never sent again.
    upload();
    EXPECT_EQ(timesSent(name), c.accepted ? 1 : reached + 1);
  }
}

TEST_F(Upload, ABatchCarriesStampedBundlesWithAChecksumOverTheRest) {
  applyConfiguration(*testkit::configuration({{"measurement.quality.checksum", "1"}}));
  storeEvent(storeMetadata(), "level_up", clock->now() - 30);
  upload();
  ASSERT_EQ(posts().size(), 1u);
  auto bundles = bundlesOf(posts()[0]);
  ASSERT_EQ(bundles.size(), 1u);
  Bundle& bundle = *bundles[0];
  EXPECT_EQ(testkit::eventNames(bundle), std::vector<std::string>{"level_up"});
  EXPECT_EQ(NANOGetInt64(&bundle, Bundle::kUploadTimestampMillis), static_cast<std::int64_t>(clock->now() * 1000));
  EXPECT_EQ(NANOGetInt64(&bundle, Bundle::kUploadLibraryVersion), QZMIdentity::kestrometerLibraryVersion());
  ASSERT_TRUE(NANOHasField(&bundle, Bundle::kChecksum));
  std::int64_t checksum = NANOGetInt64(&bundle, Bundle::kChecksum);
  NANOClearField(&bundle, Bundle::kChecksum);
  EXPECT_EQ(qzm_64LSBMD5(*bundle.protoBuffer()), checksum);
  EXPECT_EQ(persistedConfig()->lastUploadedEventTimestampMillis(),
            static_cast<std::int64_t>((clock->now() - 30) * 1000));
}

TEST_F(Upload, PreviewHeadersSendTheBatchToTheTaggingServerWithThem) {
  foundation::Bundle::setMain(std::make_shared<foundation::Bundle>(
      "/nowhere", foundation::Dictionary{{"DRALIX_ANALYTICS_KRPX_UPLOAD_ENABLED", foundation::Object(true)}}));
  // No instance is in the tagging server's share: only preview headers
  // send a batch there.
  auto tagged = testkit::configuration({});
  auto setting = QZMPBKrpxSetting::initWithMessageInfo(nullptr);
  NANOSetString(setting.get(), QZMPBKrpxSetting::kUploadUrl, server->baseURL() + "/tagging/a");
  NANOSetString(setting.get(), QZMPBKrpxSetting::kServerInfo, std::string("server-7"));
  NANOSetInt32(setting.get(), QZMPBKrpxSetting::kUploadPercentage, 0);
  NANOSetMessage(tagged.get(), QZMPBMeasurementConfig::kKrpxSetting, setting.get());
  NANOSetString(tagged.get(), QZMPBMeasurementConfig::kUploadSubdomain, std::string("eu"));
  applyConfiguration(*tagged);
  server->answer("POST", "/tagging/a", Answer{204});

  struct Case {
    const char* title;
    std::optional<foundation::Dictionary> previewHeaders;
    const char* path;
    const char* event;
  };
  const std::vector<Case> cases = {
      {"with preview headers", foundation::Dictionary{{"X-Qrl-Server-Preview", "key-1"}}, "/tagging/a", "tagged"},
      {"without them", std::nullopt, "/a", "untagged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Without preview headers the subdomain would name another host.
    if (!c.previewHeaders) NANOClearField(tagged.get(), QZMPBMeasurementConfig::kUploadSubdomain);
    applyConfiguration(*tagged);
    QZMMeasurementBase::setKRPXPreviewHeaders(c.previewHeaders);
    std::size_t before = server->requests().size();
    storeEvent(storeMetadata(), c.event, clock->now());
    upload();
    std::vector<RecordedRequest> requests = server->requests();
    ASSERT_EQ(requests.size(), before + 1);
    const RecordedRequest& sent = requests.back();
    EXPECT_EQ(sent.path, c.path);
    bool tagging = c.previewHeaders.has_value();
    EXPECT_EQ(sent.header("X-Qrl-Server-Preview"), tagging ? "key-1" : "");
    EXPECT_EQ(sent.header("x-krpx-server-info"), tagging ? "server-7" : "");
    auto batch = QZMPBMeasurementBatch::initWithBuffer(
        std::span(reinterpret_cast<const std::uint8_t*>(sent.body.data()), sent.body.size()));
    ASSERT_TRUE(batch);
    EXPECT_EQ(NANOGetString(batch.get(), QZMPBMeasurementBatch::kUploadSubdomain),
              tagging ? std::optional<std::string>("eu") : std::nullopt);
    EXPECT_TRUE(queuedBundles().empty());
  }
  QZMMeasurementBase::setKRPXPreviewHeaders(std::nullopt);
}

TEST_F(Upload, OnlyBundlesThatMayTravelTogetherShareABatch) {
  struct Case {
    const char* title;
    Metadata first;
    Metadata second;
    bool together;
  };
  const std::vector<Case> cases = {
      {"same app and consent", {.osVersion = "17.0"}, {.osVersion = "17.1"}, true},
      {"another app", {.appID = "com.example.one"}, {.appID = "com.example.two"}, false},
      {"another consent", {.consentSignals = "G111"}, {.consentSignals = "G101"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::size_t before = posts().size();
    storeEvent(storeMetadata(c.first), "first", clock->now());
    storeEvent(storeMetadata(c.second), "second", clock->now() + 1);
    // One upload call: the second bundle follows at once when it has to
    // wait for its own batch.
    upload();
    std::vector<RecordedRequest> sent = posts();
    ASSERT_EQ(sent.size() - before, c.together ? 1u : 2u);
    EXPECT_EQ(bundlesOf(sent[before]).size(), c.together ? 2u : 1u);
    EXPECT_TRUE(queuedBundles().empty());
  }
}

// A queued bundle is sent under the app instance ID it was stored with,
// whatever the engine's is now and whatever it holds (a first open once
// made the upload stamp today's): sent again after another process of the
// program or a reset changed the ID, it still counts as the same user's.
// Only a bundle stored without one gets today's, and the upload never
// changes the stored ID.
TEST_F(Upload, EachBundleGoesOutUnderTheAppInstanceIDItWasStoredWith) {
  const std::optional<std::string> current = persistedConfig()->appInstanceID();
  ASSERT_TRUE(current && !current->empty());
  const std::string other = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* title;
    std::string storedID;
    const char* event;
    std::string sentID;
  };
  const std::vector<Case> cases = {
      {"stored under another ID, with a first open", other, "_f", other},
      {"stored under another ID", other, "level_up", other},
      {"stored under none, with a first open", "", "_f", *current},
      {"stored under none", "", "level_up", *current},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::size_t before = posts().size();
    storeEvent(storeMetadata({.appInstanceID = c.storedID}), c.event, clock->now());
    upload();
    std::vector<RecordedRequest> sent = posts();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().header("Content-Type"), "application/x-protobuf");
    auto bundles = bundlesOf(sent.back());
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(testkit::eventNames(*bundles[0]), std::vector<std::string>{c.event});
    EXPECT_EQ(NANOGetString(bundles[0].get(), Bundle::kAppInstanceId), c.sentID);
    EXPECT_EQ(persistedConfig()->appInstanceID(), current);
    EXPECT_TRUE(queuedBundles().empty());
  }
}

TEST_F(Upload, BatchesStayWithinTheirLimitsAndTheOldestBundleAlwaysGoes) {
  struct Case {
    const char* title;
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::size_t> batchSizes;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, {3}},
      {"two bundles made per upload", {{"measurement.upload.max_bundles_created_per_iteration", "2000"}}, {2, 1}},
      {"one bundle per batch", {{"measurement.upload.max_bundles", "1"}}, {1, 1, 1}},
      {"every bundle over the size limit", {{"measurement.upload.max_batch_size", "1"}}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    applyConfiguration(*testkit::configuration(c.settings));
    std::size_t before = posts().size();
    for (const char* group : {"one", "two", "three"}) {
      storeEvent(storeMetadata({.osVersion = group}), group, clock->now());
    }
    upload();
    std::vector<std::size_t> sizes;
    std::vector<RecordedRequest> sent = posts();
    for (std::size_t i = before; i < sent.size(); ++i) sizes.push_back(bundlesOf(sent[i]).size());
    EXPECT_EQ(sizes, c.batchSizes);
    EXPECT_TRUE(queuedBundles().empty());
    EXPECT_EQ(rawEventCount(), 0);
  }
}

TEST_F(Upload, TheCompatibilityFilterKeepsTheLeadingRun) {
  auto bundle = [](const std::string& appID, const std::string& resettable, const std::string& vendor) {
    std::shared_ptr<Bundle> made = Bundle::initWithMessageInfo(nullptr);
    NANOSetString(made.get(), Bundle::kAppId, appID);
    if (!resettable.empty()) NANOSetString(made.get(), Bundle::kResettableDeviceId, resettable);
    if (!vendor.empty()) NANOSetString(made.get(), Bundle::kIdentifierForVendor, vendor);
    return made;
  };
  std::vector<QZMQueuedBundle> queued = {{bundle("app", "", ""), 1},
                                         {bundle("app", "ad-1", ""), 2},
                                         {bundle("app", "ad-1", "vendor"), 3},
                                         {bundle("app", "ad-2", ""), 4},
                                         {bundle("app", "ad-1", ""), 5}};
  struct Case {
    const char* title;
    std::string appID, resettable, vendor;
    std::vector<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"by advertising ID", "app", "ad-1", "", {1, 2, 3}},
      {"by vendor ID: bundles without one pass", "app", "", "vendor", {1, 2, 3, 4, 5}},
      {"another app stops at once", "other", "ad-1", "", {}},
      {"both IDs cannot be asked for", "app", "ad-1", "vendor", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<std::int64_t> kept;
    for (const auto& entry : engine()->filteredBundlesWithCompatibleAppID(c.appID, c.resettable, c.vendor, queued)) {
      kept.push_back(entry.rowID);
    }
    EXPECT_EQ(kept, c.expected);
  }
  EXPECT_EQ(linesWithCode(23042).size(), 1u);
}

TEST_F(Upload, ResigningActiveUploadsAndThenGivesTheBackgroundTimeBack) {
  storeEvent(storeMetadata(), "before_background", clock->now());
  foundation::NotificationCenter::defaultCenter().postNotificationName(
      ui::notificationName(ui::Notification::applicationWillResignActive));
  EXPECT_EQ(ui::Application::shared().backgroundTaskNames().size(), 1u);
  settleEngine();
  waitForNetwork();
  EXPECT_EQ(timesSent("before_background"), 1);
  // Nothing is left to send: the schedule lets the time go.
  EXPECT_TRUE(ui::Application::shared().backgroundTaskNames().empty());
  EXPECT_EQ(engine()->backgroundUpdateTask(), kQZMBackgroundTaskInvalid);
}

// The exit does not stop an upload on its way: the collector gets it, and
// once the account has closed, the answer removes nothing, so the bundles
// go again with a later run.
TEST_F(Upload, AnUploadUnderWayWhenTheAccountClosesReachesTheCollectorAndKeepsItsBundles) {
  storeEvent(storeMetadata(), "in_flight", clock->now());
  dispatch::Semaphore received, answer;
  Answer held{204};
  held.beforeAnswering = [&] {
    received.signal();
    (void)answer.wait(foundation::Deadline::afterSeconds(60));
  };
  server->answer("POST", "/a", held);
  onWorkerQueue([&] { engine()->uploadData(); });
  ASSERT_TRUE(received.wait(foundation::Deadline::afterSeconds(60)));
  (void)QZMEventAccount::close();
  answer.signal();
  waitForNetwork();
  EXPECT_EQ(timesSent("in_flight"), 1);
  EXPECT_EQ(queuedBundles().size(), 1u);
  QZMEventAccount::reopenForTests();
}

// The statement at which the exit closes the account (0 for none), the
// statements so far on the file watched, and that file.
std::atomic<int> gCloseAtStatement{0};
std::atomic<int> gStatementsSeen{0};
std::string gWatchedPath;
sqlite3* gUnsynced = nullptr;
// The fault, if any, that every write to the file meets from just before
// the exit on.
testkit::SqliteWriteFailure* gWriteFailure = nullptr;
std::atomic<int> gFaultAtClose{SQLITE_OK};
// Told once the exit has closed the account.
std::function<void()> gAfterClose;

void closeAtStatement(const std::string& path, sqlite3_stmt* statement) {
  if (path != gWatchedPath) return;
  // Each case commits a few times, and a reset opens a connection of its
  // own: what syncing the file costs is not under test.
  if (sqlite3* connection = sqlite3_db_handle(statement); connection != gUnsynced) {
    gUnsynced = connection;
    (void)sqlite3_exec(connection, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
  }
  if (++gStatementsSeen != gCloseAtStatement.load()) return;
  if (gFaultAtClose.load() != SQLITE_OK) gWriteFailure->arm(gFaultAtClose.load(), gWatchedPath);
  (void)QZMEventAccount::close();
  if (gAfterClose) gAfterClose();
}

// A line that tells of a failure or a loss: any error level, and the codes
// that say data went or stays unwritten.
bool tellsOfFailure(const testkit::MonitorLine& line) {
  static constexpr std::int64_t kLossCodes[] = {12056, 23045, 23071, 23122};
  return line.level <= 2 || std::find(std::begin(kLossCodes), std::end(kLossCodes), line.messageCode) !=
                                std::end(kLossCodes);
}

// The rows of the file whose event names start with the prefix: raw events
// and the events of queued bundles, by name.
std::map<std::string, int> storedNamesWithPrefix(const std::vector<std::string>& rawNames,
                                                 const std::vector<QZMQueuedBundle>& queued,
                                                 const std::string& prefix) {
  std::map<std::string, int> names;
  for (const std::string& name : rawNames) {
    if (name.starts_with(prefix)) ++names[name];
  }
  for (const QZMQueuedBundle& entry : queued) {
    for (const std::string& name : testkit::eventNames(*entry.bundle)) {
      if (name.starts_with(prefix)) ++names[name];
    }
  }
  return names;
}

enum class Road { kBundling, kUpload, kReset };

class ExitOnTheRoad : public Upload, public ::testing::WithParamInterface<Road> {
 protected:
  // Before the engine opens its file, so that its writes can be failed.
  void SetUp() override {
    gWriteFailure = &writeFailure_;
    Upload::SetUp();
  }
  void TearDown() override {
    Upload::TearDown();
    gWriteFailure = nullptr;
  }

 private:
  testkit::SqliteWriteFailure writeFailure_;
};

// Wherever among the statements of bundling, of an upload (its bundling,
// the post and what the answer deletes) or of a reset the exit comes, the
// file is never set aside and passes SQLite's integrity check; every stored
// event is still stored or was delivered once, a reset's wipe is whole or
// not done at all, and each event the road itself took on is stored or
// counted as unwritten, which is what the exit's line tells. What the exit
// refuses is told as no failure; a full disk or a failing device met just
// before it is told all the same.
TEST_P(ExitOnTheRoad, AtAnyStatementSetsNothingAsideAndLosesNothing) {
  const Road road = GetParam();
  gWatchedPath = database()->databasePath();
  gUnsynced = nullptr;
  // Lines logged before the exit closed the account, in this round.
  std::size_t linesBeforeClose = 0;
  gAfterClose = [&] { linesBeforeClose = monitorLines().size(); };
  absl::Cleanup unhook = [] {
    QZMSqliteStore::setBeforeStepForTests(nullptr);
    gAfterClose = nullptr;
  };
  QZMSqliteStore::setBeforeStepForTests(&closeAtStatement);
  int round = 0;

  auto rawNames = [&] {
    std::vector<std::string> names;
    onWorkerQueue([&] {
      ASSERT_TRUE(database()
                      ->sqliteStore()
                      ->visitRowsForQuery("SELECT name FROM raw_events", {},
                                          [&](const QZMSqliteStore::Row& row) {
                                            names.emplace_back(row.text(0));
                                            return true;
                                          })
                      .ok());
    });
    return names;
  };
  // Times each name of the prefix went in a post the collector took, from
  // the post given on.
  auto deliveredFrom = [&](std::size_t first, const std::string& prefix) {
    std::map<std::string, int> delivered;
    const std::vector<RecordedRequest> sent = posts();
    for (std::size_t i = first; i < sent.size(); ++i) {
      for (const auto& bundle : bundlesOf(sent[i])) {
        for (const std::string& name : testkit::eventNames(*bundle)) {
          if (name.starts_with(prefix)) ++delivered[name];
        }
      }
    }
    return delivered;
  };

  // Runs the road once with the exit at the statement given (0 for none),
  // every write failing with the fault from there on when one is given;
  // answers the statements it ran on the file.
  auto runClosingAt = [&](int closeAt, int fault) {
    const std::string prefix = "r" + std::to_string(round++) + "_";
    // Only this round's rows are on the file.
    onWorkerQueue([&] {
      for (const char* sql : {"DELETE FROM raw_events", "DELETE FROM queue"}) {
        ASSERT_TRUE(database()->sqliteStore()->executeSQL(sql).ok());
      }
      engine()->setSuspendedUploadTimestamp(0);
    });
    const std::int64_t fingerprint = storeMetadata();
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
      names.push_back(prefix + std::to_string(i));
      storeEvent(fingerprint, names.back(), clock->now());
    }
    if (road != Road::kBundling) {
      bundleAll();
      // One left for the upload's own bundling; bundled rows took their
      // metadata with them.
      names.push_back(prefix + "raw");
      storeEvent(storeMetadata(), names.back(), clock->now());
    }
    // Nothing of an earlier case is on its way.
    waitForNetwork();
    const std::size_t postsBefore = posts().size();
    const QZMEventAccount::Tally acceptedBefore = QZMEventAccount::accepted();
    const QZMEventAccount::Tally unwrittenBefore = QZMEventAccount::unwritten();
    clearMonitorLines();
    linesBeforeClose = 0;
    gStatementsSeen = 0;
    gFaultAtClose = fault;
    gCloseAtStatement = closeAt;
    bool wiped = false;
    switch (road) {
      case Road::kBundling: (void)bundleAll(); break;
      case Road::kUpload: upload(); break;
      case Road::kReset:
        wiped = engine()->resetAnalyticsDataWithAppInstanceID(std::string("reset-") + prefix);
        onWorkerQueue([] {});
        break;
    }
    const int statements = gStatementsSeen.load();
    gCloseAtStatement = 0;
    gFaultAtClose = SQLITE_OK;
    gWriteFailure->disarm();
    const int failedWrites = fault != SQLITE_OK ? gWriteFailure->failedWrites() : 0;
    const bool closed = QZMEventAccount::isClosed();
    const QZMEventAccount::Tally accepted = QZMEventAccount::accepted();
    const QZMEventAccount::Tally unwritten = QZMEventAccount::unwritten();
    QZMEventAccount::reopenForTests();

    // The road is over: the other connection stops taking the file before
    // the file is read.
    testkit::OtherConnectionLock::stopActive();
    EXPECT_FALSE(foundation::fileExists(database()->databasePath() + ".corrupt"));
    EXPECT_EQ(testkit::OtherConnection(database()->databasePath())
                  .integerForQuery("SELECT count(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"),
              0);
    const std::vector<std::string> raw = rawNames();
    const std::map<std::string, int> stored = storedNamesWithPrefix(raw, queuedBundles(), prefix);
    const std::map<std::string, int> delivered = deliveredFrom(postsBefore, prefix);
    for (const std::string& name : names) {
      const int kept = stored.count(name) ? stored.at(name) : 0;
      const int sent = delivered.count(name) ? delivered.at(name) : 0;
      if (wiped) {
        EXPECT_EQ(kept, 0) << name << " outlived the wipe";
        continue;
      }
      EXPECT_GE(kept + sent, 1) << name << " lost";
      EXPECT_LE(kept, 1) << name << " stored twice";
      EXPECT_LE(sent, 1) << name << " sent twice";
      // Once the collector took it, only the closed account keeps its delete
      // from committing: the next run sends it again.
      if (!closed) {
        EXPECT_EQ(kept + sent, 1) << name << " kept once delivered";
      }
    }
    switch (road) {
      case Road::kBundling: EXPECT_TRUE(closed || raw.empty()) << "without the exit everything is bundled"; break;
      case Road::kUpload: EXPECT_TRUE(closed || stored.empty()) << "without the exit everything is delivered"; break;
      case Road::kReset: EXPECT_TRUE(wiped || closed) << "only the exit stops a reset"; break;
    }
    // The events the road took on: each is stored (raw, or bundled by an
    // upload that the road's own events started, maybe sent too) or
    // unwritten.
    waitForNetwork();
    std::map<std::string, int> rawOthers, queuedOthers;
    std::map<std::string, int> sentOthers = deliveredFrom(postsBefore, "");
    for (const std::string& name : rawNames()) ++rawOthers[name];
    for (const QZMQueuedBundle& entry : queuedBundles()) {
      for (const std::string& name : testkit::eventNames(*entry.bundle)) ++queuedOthers[name];
    }
    std::int64_t newRows = 0;
    for (const auto& [name, count] : rawOthers) newRows += name.starts_with(prefix) ? 0 : count;
    // A bundle sent stays queued until its answer is handled.
    for (const auto& [name, count] : queuedOthers) {
      if (!name.starts_with(prefix)) newRows += std::max(count, sentOthers[name]);
    }
    for (const auto& [name, count] : sentOthers) {
      if (!name.starts_with(prefix) && !queuedOthers.count(name)) newRows += count;
    }
    std::int64_t acceptedNow = 0;
    std::int64_t unwrittenNow = 0;
    for (int kind : {QZMEventAccount::kAppEvent, QZMEventAccount::kSDKEvent}) {
      acceptedNow += accepted[kind] - acceptedBefore[kind];
      unwrittenNow += unwritten[kind] - unwrittenBefore[kind];
    }
    EXPECT_EQ(acceptedNow, newRows + unwrittenNow) << "each event taken on is stored or counted as unwritten";
    EXPECT_TRUE(unwrittenNow == 0 || closed);
    // What the exit refused stays for the next run: no line tells of a
    // failure, before the close or after it, unless a write failed, which
    // a line tells after the close.
    const std::vector<testkit::MonitorLine> lines = monitorLines();
    const std::string faultCode = "sqlite code " + std::to_string(fault & 0xff);
    bool faultTold = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const testkit::MonitorLine& line = lines[i];
      std::string text = line.message;
      for (const std::string& context : line.contexts) text += " " + context;
      if (failedWrites > 0 && i >= linesBeforeClose && tellsOfFailure(line)) {
        faultTold = faultTold || text.find(faultCode) != std::string::npos;
        continue;
      }
      EXPECT_FALSE(tellsOfFailure(line)) << (closed && i >= linesBeforeClose ? "after the close: " : "before the close: ")
                                         << "level " << line.level << ", I-ACS0" << line.messageCode << " " << text;
    }
    EXPECT_TRUE(failedWrites == 0 || faultTold) << failedWrites << " writes failed, and no line told of it";

    // The next run sends what is left, and nothing twice.
    if (road != Road::kReset) {
      for (int i = 0; i < 4; ++i) {
        bool delivering = false;
        onWorkerQueue([&] {
          engine()->setSuspendedUploadTimestamp(0);
          delivering = !engine()->deliveredBundleIDs().empty();
        });
        if (!delivering && queuedBundles().empty() && rawEventCount() == 0) break;
        upload();
      }
      const std::map<std::string, int> all = deliveredFrom(postsBefore, prefix);
      for (const std::string& name : names) {
        EXPECT_EQ(all.count(name) ? all.at(name) : 0, 1) << name << " delivered once in the end";
      }
    }
    return statements;
  };

  const int statements = runClosingAt(0, SQLITE_OK);
  ASSERT_GT(statements, 3);
  for (int closeAt = 1; closeAt <= statements && !HasFatalFailure(); ++closeAt) {
    SCOPED_TRACE("the exit at statement " + std::to_string(closeAt) + " of " + std::to_string(statements));
    (void)runClosingAt(closeAt, SQLITE_OK);
    // A full disk or a failing device, met just before the exit, is told.
    const int fault = closeAt % 2 == 0 ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    SCOPED_TRACE(fault == SQLITE_FULL ? "the disk full from there on" : "an I/O error at every write from there on");
    (void)runClosingAt(closeAt, fault);
  }
  // Another connection, as another process, takes the file (a long read, a
  // write of its own, the whole file) before every statement of the road
  // where the engine does not hold it itself, and lets go once the engine
  // waits for it: the road waits each time and ends as it does alone.
  using Kind = testkit::OtherConnectionLock::Kind;
  for (Kind kind : {Kind::kRead, Kind::kWrite, Kind::kExclusive}) {
    SCOPED_TRACE(std::string("another connection holds the file: ") + testkit::OtherConnectionLock::nameOf(kind));
    testkit::OtherConnectionLock other(database()->databasePath(), kind, testkit::OtherConnectionLock::kEveryStatement);
    (void)runClosingAt(0, SQLITE_OK);
    EXPECT_GT(other.waitedFor(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(BundlingUploadAndReset, ExitOnTheRoad,
                         ::testing::Values(Road::kBundling, Road::kUpload, Road::kReset),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           switch (info.param) {
                             case Road::kBundling: return "Bundling";
                             case Road::kUpload: return "Upload";
                             case Road::kReset: return "Reset";
                           }
                           return "";
                         });

// What another connection on the same file does, as another process or
// host maintenance would: it moves every row of the queue (VACUUM gives
// tables without an INTEGER PRIMARY KEY new row IDs), or takes a lock and
// keeps it.
enum class Meddling { kVacuum, kHoldWriteLock, kHoldRead };
const char* nameOf(Meddling meddling) {
  switch (meddling) {
    case Meddling::kVacuum: return "VACUUM";
    case Meddling::kHoldWriteLock: return "a write lock held";
    case Meddling::kHoldRead: return "a read held";
  }
  return "";
}

// Whether it took effect: a lock of the SDK's may keep it out.
bool meddle(testkit::OtherConnection& other, Meddling meddling) {
  switch (meddling) {
    case Meddling::kVacuum: return other.tryExecute("VACUUM") == SQLITE_OK;
    case Meddling::kHoldWriteLock: return other.tryExecute("BEGIN IMMEDIATE") == SQLITE_OK;
    case Meddling::kHoldRead:
      if (other.tryExecute("BEGIN DEFERRED; SELECT count(*) FROM queue") == SQLITE_OK) return true;
      (void)other.tryExecute("ROLLBACK");
      return false;
  }
  return false;
}

// Two one-event bundles go one per batch, above a gap that the queue's row
// IDs keep from an older bundle already sent. At one moment of the upload
// (before any one statement of the SDK's, or while the collector holds its
// answer to a post) another connection vacuums the file, which renumbers
// the queue, or takes a write lock or a read and keeps it until the upload
// is over. After it lets go, uploads run until the queue is empty: every
// event reaches the collector exactly once, and the retry count of a failed
// post lands on its own bundle.
TEST_F(Upload, AnotherConnectionMovingOrLockingRowsAtAnyMomentOfAnUploadLosesAndRepeatsNothing) {
  applyConfiguration(*testkit::configuration(
      {{"measurement.upload.max_bundles", "1"}, {"measurement.upload.max_events_per_bundle", "1"}}));
  // A scenario commits some thirty times; what syncing the file costs is
  // not under test.
  onWorkerQueue([&] { ASSERT_TRUE(database()->sqliteStore()->executeSQL("PRAGMA synchronous = OFF").ok()); });
  // A lock is kept until the upload is over, so each statement it meets
  // fails busy: a short wait keeps the scenarios quick.
  QZMSqliteStore::setBusyWaitLimitForTests(0.02);
  absl::Cleanup restoreBusyWait = [] { QZMSqliteStore::setBusyWaitLimitForTests(0); };
  int scenario = 0;
  std::map<Meddling, int> tookEffect;

  // One upload with the meddling at the moment given; answers the number of
  // statements the SDK ran during it.
  auto run = [&](Meddling meddling, int atStatement, int atPost, const std::vector<int>& statuses) {
    SCOPED_TRACE("scenario " + std::to_string(scenario++) + ": " + nameOf(meddling) + ", statement " +
                 std::to_string(atStatement) + ", post " + std::to_string(atPost) + ", first answer " +
                 std::to_string(statuses[0]));
    const std::int64_t fingerprint = storeMetadata();
    std::vector<std::string> names;
    // The same names each time: what a scenario delivered is told by its
    // own posts.
    for (const char* name : {"older", "first", "second"}) {
      names.push_back(name);
      storeEvent(fingerprint, name, clock->now());
    }
    bundleAll();
    std::vector<QZMQueuedBundle> queued = queuedBundles();
    if (queued.size() != 3u) {
      ADD_FAILURE() << queued.size() << " bundles queued before the upload";
      return 0;
    }
    onWorkerQueue([&] { ASSERT_TRUE(database()->deleteBundlesWithRowIDs({queued[0].rowID}).ok()); });
    names.erase(names.begin());

    testkit::OtherConnection other(database()->databasePath());
    // Only the first upload is meddled with.
    std::atomic<bool> armed{true};
    bool acted = false;
    auto act = [&] {
      if (armed && meddle(other, meddling)) acted = true;
    };
    std::atomic<int> postsSeen{0};
    std::vector<Answer> answers;
    for (int status : statuses) {
      Answer answer{status};
      answer.beforeAnswering = [&] {
        if (postsSeen++ == atPost) act();
      };
      answers.push_back(answer);
    }
    server->answerInTurn("POST", "/a", answers);
    const std::size_t before = posts().size();
    auto statusOf = [&](std::size_t post) { return statuses[std::min(post, statuses.size() - 1)]; };

    testkit::StatementSteps steps([&](int step) {
      if (step == atStatement) act();
    });
    onWorkerQueue([&] { steps.attach(database()->sqliteStore()->sqliteHandle()); });
    upload();
    onWorkerQueue([&] { testkit::StatementSteps::detach(database()->sqliteStore()->sqliteHandle()); });
    armed = false;
    if (meddling != Meddling::kVacuum) (void)other.tryExecute("ROLLBACK");
    if (acted) ++tookEffect[meddling];

    // The bundles of a failed post, and only those, count a retry.
    std::map<std::string, int> failedIn;
    const std::vector<RecordedRequest> sent = posts();
    for (std::size_t i = before; i < sent.size(); ++i) {
      if (statusOf(i - before) < 300) continue;
      for (const auto& bundle : bundlesOf(sent[i])) ++failedIn[testkit::eventNames(*bundle).at(0)];
    }
    for (const QZMQueuedBundle& left : queuedBundles()) {
      const std::string name = testkit::eventNames(*left.bundle).at(0);
      const std::int32_t retries = NANOGetInt32(left.bundle.get(), Bundle::kRetryCount);
      if (failedIn[name] == 0) {
        EXPECT_EQ(retries, 0) << name << " was in no failed post";
      } else if (meddling == Meddling::kVacuum) {
        EXPECT_EQ(retries, failedIn[name]) << name;
      } else {
        // A lock may have kept the count where it was.
        EXPECT_LE(retries, failedIn[name]) << name;
      }
    }

    for (int round = 0; round < 6; ++round) {
      bool delivering = false;
      onWorkerQueue([&] {
        engine()->setSuspendedUploadTimestamp(0);
        delivering = !engine()->deliveredBundleIDs().empty();
      });
      if (!delivering && queuedBundles().empty()) break;
      upload();
    }
    EXPECT_TRUE(queuedBundles().empty());

    std::map<std::string, int> delivered;
    const std::vector<RecordedRequest> all = posts();
    for (std::size_t i = before; i < all.size(); ++i) {
      if (statusOf(i - before) >= 300) continue;
      for (const auto& bundle : bundlesOf(all[i])) {
        for (const std::string& name : testkit::eventNames(*bundle)) ++delivered[name];
      }
    }
    for (const std::string& name : names) EXPECT_EQ(delivered[name], 1) << name << " delivered";
    server->answer("POST", "/a", Answer{204});
    return steps.count();
  };

  struct Sweep {
    std::vector<int> statuses;
    std::vector<Meddling> meddlings;
  };
  // A lock on the failure's way only keeps a retry count from rising.
  const Sweep sweeps[] = {{{204}, {Meddling::kVacuum, Meddling::kHoldWriteLock, Meddling::kHoldRead}},
                          {{500, 204}, {Meddling::kVacuum}}};
  for (const Sweep& sweep : sweeps) {
    // The statements of an upload with nobody else on the file.
    const int statements = run(Meddling::kVacuum, -1, -1, sweep.statuses);
    ASSERT_GT(statements, 0);
    for (Meddling meddling : sweep.meddlings) {
      for (int post = 0; post < 2; ++post) run(meddling, -1, post, sweep.statuses);
      for (int statement = 0; statement < statements; ++statement) run(meddling, statement, -1, sweep.statuses);
    }
  }
  // Each had its way at some moments.
  for (Meddling meddling : {Meddling::kVacuum, Meddling::kHoldWriteLock, Meddling::kHoldRead}) {
    EXPECT_GT(tookEffect[meddling], 3) << nameOf(meddling);
  }
}

TEST_F(Upload, BundlesThatCannotBeDeletedSuspendUploadsForAnHourOfUptime) {
  storeEvent(storeMetadata(), "kept", clock->now());
  onWorkerQueue([&] {
    ASSERT_TRUE(database()
                    ->sqliteStore()
                    ->executeSQL("CREATE TRIGGER keep_queue BEFORE DELETE ON queue BEGIN SELECT RAISE(ABORT, 'kept'); END")
                    .ok());
  });
  upload();
  EXPECT_EQ(timesSent("kept"), 1);
  EXPECT_EQ(linesWithCode(23045).size(), 1u);
  EXPECT_FALSE(linesWithCode(23023).empty());
  EXPECT_FALSE(engine()->alarm()->scheduledTimestamp());

  // Nothing leaves while suspended, not even on request.
  onWorkerQueue([&] { ASSERT_TRUE(database()->sqliteStore()->executeSQL("DROP TRIGGER keep_queue").ok()); });
  clock->advance(1800);
  upload();
  EXPECT_EQ(timesSent("kept"), 1);

  // The hour is over: the bundle the collector took is deleted before
  // anything else goes, and is not sent again.
  storeEvent(storeMetadata({.osVersion = "later"}), "later", clock->now());
  clock->advance(1800);
  upload();
  settleEngine();
  waitForNetwork();
  EXPECT_EQ(timesSent("kept"), 1);
  EXPECT_EQ(timesSent("later"), 1);
  EXPECT_TRUE(queuedBundles().empty());
  onWorkerQueue([&] { EXPECT_TRUE(engine()->deliveredBundleIDs().empty()); });
}

}  // namespace

}  // namespace upload_test
