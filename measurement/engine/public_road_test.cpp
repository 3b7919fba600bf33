// One event and one user property traced from the public API, through the
// facade's queues and the engine's worker queue, to their rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "measurement/api/ZNHAnalytics.h"
#include "measurement/api/ZNHAnalyticsConnector.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/consent/QZMTCFData.h"
#include "measurement/engine/QZMEventAccount.h"
#include "measurement/engine/reporters/QZMScreenViewReporter.h"
#include "measurement/engine/reporters/QZMSessionReporter.h"
#include "measurement/foundation/QZMUserDefaults.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/identity/QZMIdentity.h"
#include "measurement/model/QZMConditionalUserPropertyController.h"
#include "measurement/model/QZMUserAttribute.h"
#include "measurement/model/audience/QZMRawEventData.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/dispatch/Semaphore.h"
#include "testing/MeasurementHost.h"

namespace public_road_test {

namespace {

// The app's events and the SDK's own, which a screen view becomes.
std::int64_t eventsIn(const QZMEventAccount::Tally& tally) {
  return tally[QZMEventAccount::kAppEvent] + tally[QZMEventAccount::kSDKEvent];
}

class PublicRoad : public testkit::MeasurementHost {
 protected:
  std::vector<QZMRawEventData> rawEvents() {
    std::vector<QZMRawEventData> events;
    engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID("PublicRoad", [&] {
      auto read = engine()->database()->allRawEventsWithError<QZMRawEventData>(QZMRawEventDataFromDictionary);
      ASSERT_TRUE(read.ok());
      events = std::move(*read);
    });
    return events;
  }
};

TEST_F(PublicRoad, AnEventFromTheAppReachesItsRowAndTheListeners) {
  std::mutex mutex;
  std::vector<std::string> heard;
  auto token = ZNHAnalytics::addLogEventListener([&](const QZMEvent& event) {
    std::lock_guard lock(mutex);
    heard.push_back(event.name());
  });
  ASSERT_TRUE(configure().ok());
  ZNHAnalytics::setUserID("user-7");
  ZNHAnalytics::setUserPropertyString("pro", "plan");
  ZNHAnalytics::setDefaultEventParameters(QZMDictionary{{"build", "qa"}});
  ZNHAnalytics::logEventWithName("level_up", {{"level", 3}, {"character", "otter"}});
  settleEngine();
  // The listeners hear of it on the facade's queue, after the write.
  settleEngine();

  std::vector<QZMRawEventData> stored;
  for (const QZMRawEventData& raw : rawEvents()) {
    if (raw.rawEvent()->name() == "level_up") stored.push_back(raw);
  }
  ASSERT_EQ(stored.size(), 1u);
  const QZMEvent& event = *stored[0].rawEvent();
  EXPECT_EQ(event.origin(), "app");
  EXPECT_EQ(event.parameters().at("level"), QZMValue::initWithInt64(3));
  EXPECT_EQ(event.parameters().at("character"), QZMValue::initWithString("otter"));
  EXPECT_EQ(event.parameters().at("build"), QZMValue::initWithString("qa"));

  std::shared_ptr<QZMPBMeasurementBundle> metadata;
  engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID("PublicRoad", [&] {
    metadata = *engine()->database()->queryRawEventsMetadataWithFingerprint(stored[0].metadataFingerprint());
  });
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(NANOGetString(metadata.get(), QZMPBMeasurementBundle::kAppId), engine()->identity()->appID());
  std::vector<std::string> properties;
  auto attributes = NANOGetArray<QZMPBUserAttribute>(metadata.get(), QZMPBMeasurementBundle::kUserAttributes);
  for (const auto& attribute : *attributes) {
    properties.push_back(*NANOGetString(attribute.get(), QZMPBUserAttribute::kName));
  }
  EXPECT_NE(std::find(properties.begin(), properties.end(), "_id"), properties.end());
  EXPECT_NE(std::find(properties.begin(), properties.end(), "plan"), properties.end());

  std::lock_guard lock(mutex);
  EXPECT_NE(std::find(heard.begin(), heard.end(), "level_up"), heard.end());
  ZNHAnalytics::removeLogEventListener(token);
}

// The app's TCF data, read at start, gives consent the TCF source and leaves
// its "_tcf" event in the database.
// The process's exit closes the event account wherever the writing is: with
// callers logging from several threads, each event they got accepted is then
// stored or counted as unwritten, and nothing is written after.
TEST_F(PublicRoad, EveryAcceptedEventIsStoredOrCountedWhenTheAccountClosesMidStream) {
  ASSERT_TRUE(configure().ok());
  // The rows written before the account closes.
  const int moments[] = {0, 1, 40, 250};
  for (int moment : moments) {
    SCOPED_TRACE(moment);
    settleEngine();
    // Left open by earlier tests' engines, if any: counted too.
    const std::int64_t openBefore = eventsIn(QZMEventAccount::unwritten());
    const std::size_t storedBefore = rawEvents().size();
    const std::int64_t acceptedBefore = eventsIn(QZMEventAccount::accepted());
    // Shared with the listener, which the facade may call after the test.
    auto written = std::make_shared<std::atomic<int>>(0);
    auto token = ZNHAnalytics::addLogEventListener([written](const QZMEvent& event) {
      if (event.name() == "tap") ++*written;
    });
    constexpr int kCallers = 4;
    constexpr int kEach = 100;
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) ZNHAnalytics::logEventWithName("tap", {{"n", t * kEach + i}});
      });
    }
    // Listeners hear of an event after its write.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (*written < moment && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(*written, moment);
    const std::int64_t counted = eventsIn(QZMEventAccount::close()) - openBefore;
    for (auto& caller : callers) caller.join();
    // What still waited is handled now, and refused its write.
    settleEngine();
    const auto stored = static_cast<std::int64_t>(rawEvents().size() - storedBefore);
    const std::int64_t accepted = eventsIn(QZMEventAccount::accepted()) - acceptedBefore;
    EXPECT_EQ(stored + counted, accepted) << "stored " << stored << ", counted " << counted;
    EXPECT_GE(stored, moment);
    EXPECT_LE(accepted, kCallers * kEach);
    QZMEventAccount::reopenForTests();
    ZNHAnalytics::removeLogEventListener(token);
  }
}

// A screen view goes through the screen reporter's queue before it becomes
// its "_vs" event: accepted by the call, it is stored or counted whenever
// the account closes, also while it waits there.
TEST_F(PublicRoad, AScreenViewWaitingInTheScreenReporterIsCountedWhenTheAccountCloses) {
  // Holds the reporter's queue inside the screen view's block, at its first
  // look at the app's state there.
  struct HeldReporter : QZMScreenViewReporter {
    std::atomic<bool> hold{true};
    dispatch::Semaphore entered, release;
    bool isAppActive() override {
      if (queue()->isCurrent() && hold.exchange(false)) {
        entered.signal();
        release.wait(foundation::Deadline::afterSeconds(60));
      }
      return QZMScreenViewReporter::isAppActive();
    }
  };
  ASSERT_TRUE(configure().ok());
  settleEngine();
  auto reporter = std::make_shared<HeldReporter>();
  QZMScreenViewReporter::setSharedInstance(reporter);
  auto viewsStored = [&] {
    std::int64_t count = 0;
    for (const QZMRawEventData& row : rawEvents()) count += row.rawEvent()->name() == "_vs";
    return count;
  };
  const std::int64_t openBefore = eventsIn(QZMEventAccount::unwritten());
  const std::int64_t storedBefore = viewsStored();
  clearMonitorLines();

  ZNHAnalytics::logEventWithName("screen_view", {{"screen_name", "Shop"}});
  ASSERT_TRUE(reporter->entered.wait(foundation::Deadline::afterSeconds(60)));
  const std::int64_t counted = eventsIn(QZMEventAccount::close()) - openBefore;
  reporter->release.signal();
  (void)reporter->queue()->sync([] {});
  settleEngine();

  EXPECT_EQ(viewsStored() - storedBefore + counted, 1);
  EXPECT_TRUE(linesWithCode(25022).empty()) << "a call made before the exit is refused";
  QZMEventAccount::reopenForTests();
  QZMScreenViewReporter::setSharedInstance(nullptr);
}

// Once the exit's account has closed, no write reaches the database or the
// settings, whoever asks for it, and a call that would have made one is
// refused and counted by its kind. Reopened, the same write goes through,
// so each row's check sees it when it is made.
TEST_F(PublicRoad, NothingIsWrittenOnceTheAccountHasClosed) {
  ASSERT_TRUE(configure().ok());
  settleEngine();
  // Read and set up through the engine's own connection, which no other
  // connection's lock can keep from its writes.
  auto count = [&](const char* sql) {
    std::int64_t rows = -1;
    onWorkerQueue([&] {
      auto number = engine()->database()->sqliteStore()->numberForQuery(sql, {});
      if (number && *number) rows = (*number)->int64Value();
    });
    return rows;
  };
  auto onWorker = [&](std::function<foundation::Status(QZMDatabase&)> write) {
    onWorkerQueue([&] { (void)write(*engine()->database()); });
  };
  // Left by the start-up.
  (void)QZMEventAccount::takeRefused();

  constexpr int kNone = QZMEventAccount::kKinds;
  struct Case {
    const char* write;
    std::function<void()> make;
    std::function<bool()> made;
    int refusedKind;
  } cases[] = {
      {"an app's event", [] { ZNHAnalytics::logEventWithName("late_event", {}); },
       [&] { return count("SELECT COUNT(*) FROM raw_events WHERE name = 'late_event'") > 0; },
       QZMEventAccount::kAppEvent},
      {"an event of the SDK's own",
       [&] { engine()->logEvent(QZMEvent::initWithOrigin("auto", false, "_late", foundation::now(), 0, QZMDictionary())); },
       [&] { return count("SELECT COUNT(*) FROM raw_events WHERE name = '_late'") > 0; }, QZMEventAccount::kSDKEvent},
      {"an app's user property", [] { ZNHAnalytics::setUserPropertyString("gold", "tier"); },
       [&] { return count("SELECT COUNT(*) FROM user_attributes WHERE name = 'tier'") > 0; },
       QZMEventAccount::kUserProperty},
      {"a user property the engine sets",
       [&] {
         onWorkerQueue([&] {
           (void)engine()->setUserPropertyInDatabaseOnWorkerQueue(
               *QZMUserAttribute::initWithOrigin("auto", "engine_set", QZMValue::initWithInt64(1), foundation::now()));
         });
       },
       [&] { return count("SELECT COUNT(*) FROM user_attributes WHERE name = 'engine_set'") > 0; }, kNone},
      {"an app's user property removed", [] { ZNHAnalytics::setUserPropertyString(std::nullopt, "kept"); },
       [&] { return count("SELECT COUNT(*) FROM user_attributes WHERE name = 'kept'") == 0; },
       QZMEventAccount::kUserProperty},
      {"a conditional user property",
       [] {
         QZMConditionalUserProperty property;
         property.setName("vip");
         property.setOrigin("wqm");
         property.setValue(QZMValue::initWithString("yes"));
         property.setCreationTimestamp(foundation::now());
         property.setTriggerTimeout(60);
         property.setTimeToLive(3600);
         QZMConditionalUserPropertyController::sharedInstance()->setConditionalUserProperty(&property, "vip");
       },
       [&] { return count("SELECT COUNT(*) FROM conditional_properties WHERE name = 'vip'") > 0; }, kNone},
      {"consent", [] { ZNHAnalytics::setConsent({{"ad_storage", "denied"}}); },
       [] { return QZMAnalytics::consentSettings3P().has_value(); }, QZMEventAccount::kOtherCall},
      {"audiences",
       [&] {
         onWorker([](QZMDatabase& db) { return db.updateEventFilters({{7, 1, "purchase", {0x08, 0x01}, false}}); });
       },
       [&] { return count("SELECT COUNT(*) FROM event_filters WHERE audience_id = 7") > 0; }, kNone},
      {"the stored configuration's time",
       [&] { onWorker([](QZMDatabase& db) { return db.updateRemoteConfigSuccessfulTimestamp(12345); }); },
       [&] { return count("SELECT COUNT(*) FROM app_metadata WHERE remote_config_timestamp = 12345") > 0; }, kNone},
      {"the session timeout setting", [] { ZNHAnalytics::setSessionTimeoutInterval(4242); },
       [&] { return engine()->sessionReporter()->timeoutSessionInterval() == 4242; },
       QZMEventAccount::kOtherCall},
      {"an uploaded bundle's removal",
       [&] { onWorker([](QZMDatabase& db) { return db.deleteBundlesWithRowIDs({1}); }); },
       [&] { return count("SELECT COUNT(*) FROM queue WHERE rowid = 1") == 0; }, kNone},
  };
  // What the removals remove.
  ZNHAnalytics::setUserPropertyString("gold", "kept");
  onWorker([](QZMDatabase& db) {
    return db.sqliteStore()->executeSQL("INSERT INTO queue (rowid, data, bundle_end_timestamp) VALUES (1, x'00', 1)");
  });
  settleEngine();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    ASSERT_FALSE(c.made());
    (void)QZMEventAccount::close();
    c.make();
    settleEngine();
    EXPECT_FALSE(c.made()) << "written after the close";
    QZMEventAccount::Tally refused = QZMEventAccount::takeRefused();
    for (int kind = 0; kind < QZMEventAccount::kKinds; ++kind) {
      EXPECT_EQ(refused[kind], kind == c.refusedKind ? 1 : 0) << kind;
    }

    QZMEventAccount::reopenForTests();
    c.make();
    settleEngine();
    settleEngine();
    EXPECT_TRUE(c.made()) << "not written while open";
  }
}

TEST_F(PublicRoad, TCFDataReachesConsentAndItsEventRow) {
  std::string vendorBits(kQZMTCFVendorID + 3, '1');
  const foundation::Dictionary keys{
      {"IABTCF_gdprApplies", 1},
      {"IABTCF_EnableAdvertiserConsentMode", 1},
      {"IABTCF_PurposeConsents", "1111111111"},
      {"IABTCF_PurposeLegitimateInterests", "1111111111"},
      {"IABTCF_VendorConsents", vendorBits},
      {"IABTCF_VendorLegitimateInterests", vendorBits},
      {"IABTCF_PolicyVersion", 4},
      {"IABTCF_CmpSdkID", 300},
  };
  auto defaults = QZMUserDefaults::sharedUserDefaults();
  for (const auto& [key, value] : keys) defaults->setObject(value, key);
  ASSERT_TRUE(configure().ok());
  settleEngine();
  settleEngine();

  std::vector<std::string> names;
  for (const QZMRawEventData& raw : rawEvents()) names.push_back(raw.rawEvent()->name());
  EXPECT_NE(std::find(names.begin(), names.end(), "_tcf"), names.end());
  EXPECT_EQ(QZMConsentSettingsUtil::consentSource(), kQZMConsentSourceTCF);
}

// Sixty-four host threads log without pause; once they are well under way
// the main thread makes the calls a host makes, the connector's question
// among them: each returns while the threads still log, and the worker goes
// on storing their events after them. The flood stops once both are seen,
// or at its bound, which it reaches only if a call or the worker was kept
// waiting until it ended. How long each call took is printed.
// What waits to be written is bounded, in calls and in what their data
// holds: with the worker held, the calls past a bound are refused at once
// and counted, a line says so as their spell begins and one more gives
// their sum once it has ended; what was taken is written.
TEST_F(PublicRoad, CallsPastTheBoundOnWhatWaitsAreRefusedAtOnceAndCounted) {
  ASSERT_TRUE(configure().ok());
  settleEngine();
  const struct {
    const char* title;
    std::int64_t entries;
    std::int64_t bytes;
    std::size_t text;
  } cases[] = {
      {"the number of calls", 50, 0, 10},
      {"the bytes their data holds", 0, 64 << 10, 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    clearMonitorLines();
    const std::int64_t storedBefore = static_cast<std::int64_t>(rawEvents().size());
    QZMEventAccount::setBoundsForTests(c.entries, c.bytes);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    engine()->scheduler()->scheduleOnWorkerQueueBlockID("PublicRoad:hold", [released] { released.wait(); });
    constexpr int kCalls = 200;
    for (int i = 0; i < kCalls; ++i) {
      ZNHAnalytics::logEventWithName("tap", {{"index", i}, {"text", std::string(c.text, 't')}});
    }
    const std::int64_t waiting = QZMEventAccount::waitingEntries();
    const std::int64_t waitingBytes = QZMEventAccount::waitingBytes();
    release.set_value();
    settleEngine();
    settleEngine();
    QZMEventAccount::setBoundsForTests(0, 0);
    EXPECT_LE(waiting, c.entries > 0 ? c.entries : QZMEventAccount::kMaxWaitingEntries);
    EXPECT_LE(waitingBytes, c.bytes > 0 ? c.bytes : QZMEventAccount::kMaxWaitingBytes);
    const std::int64_t stored = static_cast<std::int64_t>(rawEvents().size()) - storedBefore;
    EXPECT_GT(stored, 0);
    EXPECT_LT(stored, kCalls);
    EXPECT_EQ(linesWithCode(25031).size(), 1u) << "as the spell began";
    const auto sums = linesWithCode(25023);
    ASSERT_EQ(sums.size(), 1u) << "once the spell was over";
    ASSERT_EQ(sums[0].contexts.size(), 4u);
    EXPECT_EQ(sums[0].contexts[0], std::to_string(kCalls - stored)) << "every call not stored was refused";
    EXPECT_EQ(QZMEventAccount::waitingEntries(), 0);
  }
}

TEST_F(PublicRoad, CallsReturnAndTheWorkerStoresWhileSixtyFourThreadsLogWithoutPause) {
  // Pauses end by themselves, as in a host.
  foundation::setClock(nullptr);
  ASSERT_TRUE(configure().ok());
  settleEngine();
  // The worker has a sixty-fifth of the processors while the threads log:
  // the disk, which this test is not about, is left out of its share.
  onWorkerQueue([&] { ASSERT_TRUE(engine()->database()->sqliteStore()->executeSQL("PRAGMA synchronous=OFF").ok()); });
  auto connector = ZNHApp::defaultApp()->instance<ZNHAnalyticsInterop>(kZNHAnalyticsInteropProtocol);
  ASSERT_TRUE(connector);
  struct Call {
    const char* name;
    std::function<void()> make;
  };
  const Call calls[] = {
      {"setUserID", [] { ZNHAnalytics::setUserID("user-7"); }},
      {"setUserPropertyString", [] { ZNHAnalytics::setUserPropertyString("gold", "tier"); }},
      {"setDefaultEventParameters", [] { ZNHAnalytics::setDefaultEventParameters(QZMDictionary{{"build", "qa"}}); }},
      {"setConsent", [] { ZNHAnalytics::setConsent({{"analytics_storage", "granted"}}); }},
      {"setAnalyticsCollectionEnabled", [] { ZNHAnalytics::setAnalyticsCollectionEnabled(true); }},
      {"initiateOnDeviceConversionMeasurementWithEmailAddress",
       [] { ZNHAnalytics::initiateOnDeviceConversionMeasurementWithEmailAddress("otter@example.com"); }},
      {"sessionIDWithCompletion", [] { ZNHAnalytics::sessionIDWithCompletion([](std::int64_t, auto&&) {}); }},
      {"appInstanceID", [] { (void)ZNHAnalytics::appInstanceID(); }},
      {"the connector's maxUserProperties", [connector] { EXPECT_EQ(connector->maxUserProperties("wqm"), 25); }},
  };
  constexpr int kLoggers = 64;
  // The calls come once the flood is well under way, with its calls waiting
  // in every queue.
  constexpr std::int64_t kCallsFrom = kLoggers * 25'000 / 8;
  // The flood lasts until the worker has stored, however slowly a loaded
  // machine lets it run; only a worker that stores nothing while this many
  // calls are made fails.
  constexpr std::int64_t kBound = kLoggers * 1'000'000;
  // Stored, by the account's own count, while the threads log.
  constexpr std::int64_t kStoredMeanwhile = 5;
  // Never more than were stored: what is accepted between the two looks
  // counts as unwritten.
  auto stored = [] {
    const std::int64_t accepted = QZMEventAccount::accepted()[QZMEventAccount::kAppEvent];
    return accepted - QZMEventAccount::unwritten()[QZMEventAccount::kAppEvent];
  };
  struct Flood {
    std::atomic<bool> stop{false};
    // Counted before each call; past the bound, none is made.
    std::atomic<std::int64_t> counted{0};
  } flood;
  auto logged = [&] { return std::min(flood.counted.load(), kBound); };
  std::vector<std::thread> loggers;
  for (int t = 0; t < kLoggers; ++t) {
    loggers.emplace_back([&] {
      while (!flood.stop.load() && flood.counted.fetch_add(1) < kBound) ZNHAnalytics::logEventWithName("flood", {});
    });
  }
  while (logged() < kCallsFrom) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::duration> took(std::size(calls));
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    const auto start = Clock::now();
    calls[i].make();
    took[i] = Clock::now() - start;
  }
  const bool callsDuringTheFlood = logged() < kBound;
  const std::int64_t storedBefore = stored();
  std::int64_t storedMeanwhile = 0;
  bool storedDuringTheFlood = false;
  while (!storedDuringTheFlood && logged() < kBound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    storedMeanwhile = stored() - storedBefore;
    storedDuringTheFlood = storedMeanwhile >= kStoredMeanwhile && logged() < kBound;
  }
  const std::int64_t loggedInAll = logged();
  flood.stop = true;
  for (auto& logger : loggers) logger.join();

  EXPECT_TRUE(callsDuringTheFlood) << "a call returned only once the flood had ended";
  EXPECT_TRUE(storedDuringTheFlood) << "the worker stored " << storedMeanwhile << " events before the flood's end";
  std::string figures;
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    char figure[160];
    std::snprintf(figure, sizeof figure, "%s%s %.2f ms", figures.empty() ? "" : ", ", calls[i].name,
                  std::chrono::duration<double, std::milli>(took[i]).count());
    figures += figure;
  }
  std::printf("[ figures  ] %d threads logging (%lld events meanwhile): %s\n", kLoggers,
              static_cast<long long>(loggedInAll), figures.c_str());
  // What still waits is handled at once now, and refused its write.
  QZMEventAccount::close();
  settleEngine();
  QZMEventAccount::reopenForTests();
}

}  // namespace

}  // namespace public_road_test
