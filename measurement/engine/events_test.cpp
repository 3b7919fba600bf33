// The road of an event inside the engine: entry and routing, default
// parameters and backfill, handling (allowlist, background sessions,
// de-duplication, block list, daily limits) and the one transaction that
// stores counts, aggregates, metadata and the raw event together.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "measurement/api/QZMAnalytics.h"
#include "measurement/config/runtime/testkit/QZMPAssembler.h"
#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/engine/EventTestKit.h"
#include "measurement/engine/QZMEventAccount.h"
#include "measurement/engine/reporters/QZMSessionReporter.h"
#include "measurement/engine/reporters/QZMScreenViewReporter.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMSqliteStore.h"
#include "measurement/foundation/testkit/DatabaseTestKit.h"
#include "measurement/foundation/testkit/OtherConnectionLock.h"
#include "measurement/foundation/testkit/SqliteLockCounter.h"
#include "measurement/identity/QZMIdentitySupport.h"
#include "measurement/identity/QZMKeychainWrapper.h"
#include "measurement/model/QZMConditionalUserPropertyController.h"
#include "measurement/model/QZMEvent.h"
#include "measurement/model/QZMUserAttribute.h"
#include "measurement/model/audience/QZMEventAggregatesStorage.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/NANOFieldHelpers.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/foundation/Files.h"

namespace events_test {

namespace {

using eventkit::parameterOf;

// Fixture that starts a new engine before each test and adds helpers to record interceptor calls,
// restart with an allowlist, set and read default event parameters, and fetch the newest stored
// raw event.
class EngineEvents : public eventkit::EngineTest {
 protected:
  // The base set-up runs first, so startEngine sees the environment it prepares, and every test
  // then begins with a running engine.
  void SetUp() override {
    EngineTest::SetUp();
    startEngine();
  }

  // What an interceptor was handed.
  struct Intercepted {
    // Held by value, so a record stays valid after the interceptor call that made it has returned.
    std::string origin, name;
    QZMDictionary parameters;
    double timestamp;
  };
  // The returned interceptor appends every call it receives to intercepted, under
  // interceptedMutex. The lock lets the engine run it on a thread other than the test's while the
  // test reads or clears the vector between drains.
  QZMLogEventInterceptor recordingInterceptor() {
    return [this](const std::string& origin, const std::string& name, const QZMDictionary& parameters,
                  double timestamp) {
      std::lock_guard lock(interceptedMutex);
      intercepted.push_back({origin, name, parameters, timestamp});
    };
  }

  // TearDown is called here by hand, and gtest calls it again when the test ends, so one test can
  // run several engines in turn. The default nullopt brings the engine up with no allowlist.
  void restart(QZMMeasurement::SafelistedEvents safelistedEvents = std::nullopt) {
    TearDown();
    EngineTest::SetUp();
    startEngine(std::move(safelistedEvents));
  }

  // Drains after setting so that the stored defaults, and any backfill of stored events they
  // cause, are in place before the caller reads them.
  void setDefaults(const std::optional<QZMDictionary>& parameters) {
    engine->setDefaultEventParameters(parameters);
    drain();
  }
  // An unset value reads as an empty dictionary, so clearing every default compares equal to {}.
  foundation::Dictionary storedDefaults() {
    return engine->persistedConfig()->defaultEventParameters().value_or(foundation::Dictionary());
  }

  // Each call reads the store again and keeps the result in last. The returned reference points
  // into last and is valid only until the next call replaces it.
  const QZMEvent& lastRawEvent() {
    last = rawEvents();
    EXPECT_FALSE(last.empty());
    return *last.back().rawEvent();
  }

  // Guards intercepted, which the interceptor fills and the tests read and clear.
  std::mutex interceptedMutex;
  std::vector<Intercepted> intercepted;
  // Holds the events that the reference returned by lastRawEvent points into.
  std::vector<QZMRawEventData> last;
};

TEST_F(EngineEvents, AnEventReachesItsRowWithCountsAggregatesAndMetadata) {
  logEvent("level_up", {{"level", 3}});
  logEvent("level_up", {{"level", 4}});

  // Events come back in stored order: index 0 is the level 3 event and index 1 is the level 4
  // event.
  auto events = rawEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].rawEvent()->origin(), "app");
  EXPECT_EQ(parameterOf(*events[1].rawEvent(), "level"), QZMValue::initWithInt64(4));
  // Equal context, one metadata row under one fingerprint.
  EXPECT_EQ(events[0].metadataFingerprint(), events[1].metadataFingerprint());
  EXPECT_EQ(rowCount(kQZMRawEventsMetadataTable), 1);
  // The events table keeps one aggregate row per event name, so both level_up events share one
  // row.
  EXPECT_EQ(rowCount(kQZMEventsTable), 1);

  QZMDailyCounts counts = dailyCounts();
  EXPECT_EQ(counts.allEventsCount(), 2);
  EXPECT_EQ(counts.publicEventsCount(), 2);
  // Each stored event writes one line with this code, so two events give two lines.
  EXPECT_EQ(linesWithCode(23072).size(), 2u);

  std::shared_ptr<QZMPBMeasurementBundle> metadata;
  // The metadata is read on the worker queue, the same queue the engine uses for its own database
  // work.
  onWorkerQueue([&] {
    metadata = *engine->database()->queryRawEventsMetadataWithFingerprint(events[0].metadataFingerprint());
  });
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(NANOGetInt32(metadata.get(), QZMPBMeasurementBundle::kProtocolVersion), 1);
  EXPECT_EQ(NANOGetString(metadata.get(), QZMPBMeasurementBundle::kPlatform), "ios");
  EXPECT_EQ(NANOGetInt64(metadata.get(), QZMPBMeasurementBundle::kLibraryVersion), 111400);
  EXPECT_TRUE(NANOHasField(metadata.get(), QZMPBMeasurementBundle::kAppInstanceId));
  // No user properties yet: the field stays unset.
  EXPECT_TRUE(NANOGetArray(metadata.get(), QZMPBMeasurementBundle::kUserAttributes)->empty());
}

// Each case below sends one event and checks where it ended up. An intercepted event is never
// stored. Listeners hear only the events that are stored, that keep collection on, and whose
// origin is not "am".
TEST_F(EngineEvents, RoutingBetweenInterceptorListenersHandlingAndTheEnabledSwitch) {
  // The facade runs listeners on its operation queue, which the start opens.
  QZMAnalytics::unsuspendOperationQueue();
  std::mutex heardMutex;
  std::vector<QZMParameters> heard;
  // The token is kept so the listener can be removed before heard and heardMutex go out of scope.
  auto token = QZMAnalytics::addLogEventListener([&](const QZMEvent& event) {
    std::lock_guard lock(heardMutex);
    heard.push_back(event.parameters());
  });
  // Waits for both the facade's operation queue and its dispatch queue before counting. Without
  // both waits, a listener call queued by the last drain could land after the read and leave the
  // count one short.
  auto listened = [&] {
    QZMAnalytics::operationQueue()->waitUntilAllOperationsAreFinished();
    testkit::settle(QZMAnalytics::queue());
    std::lock_guard lock(heardMutex);
    return heard.size();
  };

  struct Case {
    const char* name;
    std::string origin;
    std::string eventName;
    bool isPublic;
    bool enabled;
    bool ignoreEnabled;
    bool ignoreInterceptor;
    bool intercepted;
    bool listened;
  };
  const std::vector<Case> cases = {
      {"public event goes to the interceptor", "app", "tap", true, true, false, false, true, false},
      {"internal event is never intercepted", "auto", "_x", false, true, false, false, false, true},
      {"ad component's events stay hidden", "am", "tap", true, true, false, false, false, false},
      {"ignoring the interceptor", "app", "tap", true, true, false, true, false, true},
      {"collection off still reaches handling, unheard", "app", "tap", true, false, false, false, false, false},
      {"ignoring the switch", "app", "tap", true, false, true, false, true, false},
  };
  // Every count is taken as a difference from its value before the case, and intercepted is
  // cleared first, so events from earlier cases do not carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t storedBefore = rawEvents().size();
    std::size_t heardBefore = listened();
    intercepted.clear();
    // The last dictionary holds extra parameters. The interceptor receives them merged with the
    // event's own, which the "_si" check below shows.
    engine->logEventWithOrigin(c.origin, c.isPublic, c.eventName, {{"p", 1}}, clock->now(), c.enabled,
                               c.ignoreEnabled, c.ignoreInterceptor, recordingInterceptor(), {{"_si", 7}});
    drain();
    EXPECT_EQ(intercepted.size(), c.intercepted ? 1u : 0u);
    // An intercepted event is handed over instead of being stored. Every other case stores one
    // row, including the case with collection off.
    EXPECT_EQ(rawEvents().size(), storedBefore + (c.intercepted ? 0 : 1));
    EXPECT_EQ(listened(), heardBefore + (c.listened ? 1 : 0));
    // The emptiness check stops the code from indexing an empty vector when the count check above
    // has already failed.
    if (c.intercepted && !intercepted.empty()) {
      EXPECT_EQ(intercepted[0].name, c.eventName);
      EXPECT_TRUE(intercepted[0].parameters.contains("p"));
      EXPECT_TRUE(intercepted[0].parameters.contains("_si"));
    }
  }
  // Removing the listener keeps later events from reaching a lambda whose captured locals are
  // about to be destroyed.
  QZMAnalytics::removeLogEventListener(token);
}

// A time that cannot make a bundle, or one far ahead of the clock, never
// enters: such a row would hold back every event stored after it.
TEST_F(EngineEvents, EventsWithTimesThatCannotBeBundledAreRefusedAtEveryEntry) {
  // Taken once, so every case's time is measured from the same clock reading.
  const double now = clock->now();
  struct Case {
    const char* name;
    double timestamp;
    bool accepted;
  };
  // These cases bound the accepted window: an hour ahead is still accepted, two days ahead is not,
  // and a value a thousand times now is refused just as 0 and NaN are.
  const std::vector<Case> cases = {
      {"zero", 0, false},
      {"negative", -5, false},
      {"not a number", std::nan(""), false},
      {"infinite", INFINITY, false},
      {"enormous", 1e300, false},
      {"in milliseconds", now * 1000, false},
      {"two days ahead", now + 2 * 86400, false},
      {"an hour ahead", now + 3600, true},
      {"a year ago", now - 365 * 86400, true},
  };
  // Each case enters through both entry points, the public log call and the internal worker-queue
  // handler. An accepted time therefore adds two rows, and a refused time adds two lines with the
  // refusal code.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t stored = rawEvents().size();
    const std::size_t refusals = linesWithCode(23296).size();
    engine->logEventWithOrigin("app", true, "public_entry", {}, c.timestamp, true, false, false, nullptr, {});
    drain();
    // The internal handler is called on the worker queue, as its name requires.
    onWorkerQueue([&] {
      engine->handleInternalEventOnWorkerQueue(QZMEvent::initWithOrigin("auto", false, "_internal_entry", c.timestamp,
                                                                        0, QZMDictionary{}));
    });
    drain();
    EXPECT_EQ(rawEvents().size(), stored + (c.accepted ? 2 : 0));
    EXPECT_EQ(linesWithCode(23296).size(), refusals + (c.accepted ? 0 : 2));
  }
}

TEST_F(EngineEvents, DefaultParametersMergeIntoEventsButNeverIntoErrors) {
  // Dictionary equality ignores the order in which keys were given, so the stored {level, plan}
  // matches the {plan, level} that was set.
  setDefaults(QZMDictionary{{"plan", "pro"}, {"level", 1}});
  EXPECT_EQ(storedDefaults(), (foundation::Dictionary{{"level", 1}, {"plan", "pro"}}));

  // The event's own level of 9 wins over the default of 1, while plan, which the event lacks, is
  // filled in from the defaults.
  logEvent("tap", {{"level", 9}});
  EXPECT_EQ(parameterOf(lastRawEvent(), "plan"), QZMValue::initWithString("pro"));
  EXPECT_EQ(parameterOf(lastRawEvent(), "level"), QZMValue::initWithInt64(9));

  // An "_err" logged through the public entry gets no defaults, even though it passes through the
  // same merge that gave "tap" its plan.
  engine->logEventWithOrigin("auto", false, "_err", {{"_err", 2}}, clock->now(), true, false, false, nullptr, {});
  drain();
  EXPECT_EQ(lastRawEvent().name(), "_err");
  EXPECT_FALSE(parameterOf(lastRawEvent(), "plan"));
  handleEvent("_err", {{"_err", 3}});
  // The engine's own events get them too, "_err" again excepted.
  onWorkerQueue([&] {
    engine->handleInternalEventOnWorkerQueue(QZMEvent::initWithOrigin("auto", false, "_err", clock->now(), 0,
                                                                      QZMDictionary{{"_err", 4}}));
    engine->handleInternalEventOnWorkerQueue(QZMEvent::initWithOrigin("auto", false, "_au", clock->now(), 0,
                                                                      QZMDictionary{}));
  });
  drain();
  auto events = rawEvents();
  ASSERT_GE(events.size(), 2u);
  // The second-to-last row is the "_err" from the worker-queue call, and the last row is the
  // "_au".
  EXPECT_FALSE(parameterOf(*events[events.size() - 2].rawEvent(), "plan"));
  EXPECT_EQ(parameterOf(*events.back().rawEvent(), "plan"), QZMValue::initWithString("pro"));

  // A campaign event takes no "dxd_" default; other events do.
  engine->persistedConfig()->setDefaultEventParameters(foundation::Dictionary{{"plan", "pro"}, {"dxd_x", "1"}});
  onWorkerQueue([&] {
    // Logs "_cmp" first and "_au" second, so the campaign event is the second-to-last row.
    for (const char* name : {"_cmp", "_au"}) {
      engine->handleInternalEventOnWorkerQueue(QZMEvent::initWithOrigin("auto", false, name, clock->now(), 0,
                                                                        QZMDictionary{}));
    }
  });
  drain();
  events = rawEvents();
  ASSERT_GE(events.size(), 2u);
  const QZMEvent& campaign = *events[events.size() - 2].rawEvent();
  ASSERT_EQ(campaign.name(), "_cmp");
  EXPECT_FALSE(parameterOf(campaign, "dxd_x"));
  EXPECT_EQ(parameterOf(campaign, "plan"), QZMValue::initWithString("pro"));
  EXPECT_EQ(parameterOf(*events.back().rawEvent(), "dxd_x"), QZMValue::initWithString("1"));
}

TEST_F(EngineEvents, SettingDefaultParameters) {
  setDefaults(QZMDictionary{{"a", 1}, {"b", "x"}, {"c", 2.5}});
  struct Case {
    const char* name;
    std::optional<QZMDictionary> given;
    foundation::Dictionary expected;
    std::vector<std::int64_t> errorCodes;
  };
  const std::vector<Case> cases = {
      {"a null removes its key", QZMDictionary{{"a", foundation::Object()}}, {{"b", "x"}, {"c", 2.5}}, {}},
      {"an invalid value keeps the earlier one", QZMDictionary{{"b", std::string(600, 'v')}}, {{"b", "x"}, {"c", 2.5}},
       {}},
      {"an array is refused with error 27", QZMDictionary{{"d", QZMArray{QZMDictionary{{"item_id", "1"}}}}},
       {{"b", "x"}, {"c", 2.5}}, {27}},
      {"a reserved name is refused", QZMDictionary{{"_d", 1}, {"zarnholt_d", 2}}, {{"b", "x"}, {"c", 2.5}}, {}},
      {"nothing clears them all", std::nullopt, {}, {}},
  };
  // The cases build on one another. After the first case removes "a", every later expectation
  // starts from {b, c}, until the last case clears everything.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only error codes added during this case are compared, because earlier cases may already have
    // logged error events.
    std::size_t errorsBefore = errorEventCodes().size();
    setDefaults(c.given);
    EXPECT_EQ(storedDefaults(), c.expected);
    auto errors = errorEventCodes();
    EXPECT_EQ(std::vector<std::int64_t>(errors.begin() + errorsBefore, errors.end()), c.errorCodes);
  }

  // Lowers the parameter limit so the next set of defaults goes over it.
  setSettings({{"measurement.upload.max_public_event_params", "25"}});
  QZMDictionary many;
  // Makes thirty keys, p10 to p39. All have two digits, so text order and number order agree.
  for (int i = 10; i < 40; ++i) many.emplace("p" + std::to_string(i), i);
  setDefaults(many);
  foundation::Dictionary kept = storedDefaults();
  // With a limit of 25, the first 25 keys survive, p10 through p34, and p35 onward are dropped.
  // The drop logs one error event with code 26 and one line with its code.
  EXPECT_EQ(kept.size(), 25u);
  EXPECT_TRUE(kept.contains("p34"));
  EXPECT_FALSE(kept.contains("p35"));
  EXPECT_EQ(errorEventCodes().back(), 26);
  EXPECT_EQ(linesWithCode(23215).size(), 1u);
}

TEST_F(EngineEvents, DefaultsBackfillTheEventsStoredSinceStartUntilTheAppsOwnEvent) {
  // An engine event stored before any defaults exist. The setDefaults call below is expected to
  // rewrite this row.
  handleEvent("_s", {}, "auto");
  setDefaults(QZMDictionary{{"plan", "pro"}});
  EXPECT_EQ(parameterOf(lastRawEvent(), "plan"), QZMValue::initWithString("pro"));
  // The backfill logs one line with this code.
  EXPECT_EQ(linesWithCode(23272).size(), 1u);

  // "tap" is the app's own event, so from here on stored rows are no longer backfilled.
  logEvent("tap");
  handleEvent("_e", {}, "auto");
  setDefaults(QZMDictionary{{"plan", "max"}});
  // After the app's own event nothing stored is rewritten.
  auto events = rawEvents();
  // Row 0 is "_s" (plan filled in by the backfill), row 1 is "tap" (plan merged when it was
  // logged), and row 2 is "_e" (no plan). The "max" value reaches none of them.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(parameterOf(*events[0].rawEvent(), "plan"), QZMValue::initWithString("pro"));
  EXPECT_EQ(parameterOf(*events[1].rawEvent(), "plan"), QZMValue::initWithString("pro"));
  EXPECT_FALSE(parameterOf(*events[2].rawEvent(), "plan"));
  EXPECT_EQ(linesWithCode(23216).size(), 1u);
}

// A backfill rewrites each event at the row ID it was read from. Whenever
// another connection vacuums the file, which renumbers the stored events,
// no event may land on another's row.
TEST_F(EngineEvents, ABackfillRewritesEachEventInItsOwnRowWheneverAVacuumComes) {
  // A second connection to the same file. Its VACUUM renumbers row IDs underneath the engine.
  testkit::OtherConnection other(engine->database()->databasePath());
  int statements = 0;
  // Round at = -1 never matches a step, so it runs the backfill without a VACUUM and counts its
  // statements. Each later round puts a VACUUM before one of those statements. For example, if the
  // count is 5, at runs through -1, 0, 1, 2, 3 and 4.
  for (int at = -1; at < statements; ++at) {
    SCOPED_TRACE("VACUUM before statement " + std::to_string(at));
    // Clears the defaults and the table each round, so that every round's backfill starts with the
    // same four rows and has something to rewrite.
    setDefaults(std::nullopt);
    onWorkerQueue([&] { ASSERT_TRUE(engine->database()->sqliteStore()->executeSQL("DELETE FROM raw_events").ok()); });
    // Four rows, "_x0" to "_x3", each with n set to its index. The values of n let a row that
    // landed in the wrong place be spotted.
    for (int i = 0; i < 4; ++i) handleEvent("_x" + std::to_string(i), {{"n", i}});
    // The oldest went: the rest sit above a gap, which a VACUUM closes.
    onWorkerQueue([&] {
      ASSERT_TRUE(engine->database()
                      ->sqliteStore()
                      ->executeSQL("DELETE FROM raw_events WHERE rowid = (SELECT min(rowid) FROM raw_events)")
                      .ok());
    });

    // A lock of the SDK's may keep the VACUUM out.
    testkit::StatementSteps steps([&](int step) {
      // tryExecute may fail when the engine's own lock keeps the VACUUM out. The round still runs
      // and checks the rows either way.
      if (step == at) (void)other.tryExecute("VACUUM");
    });
    // Attaching and detaching run on the worker queue, where the engine's handle is used, so the
    // hook sees only the backfill's statements.
    onWorkerQueue([&] { steps.attach(engine->database()->sqliteStore()->sqliteHandle()); });
    const std::string plan = "plan " + std::to_string(at);
    setDefaults(QZMDictionary{{"plan", plan}});
    onWorkerQueue([&] { testkit::StatementSteps::detach(engine->database()->sqliteStore()->sqliteHandle()); });
    // Only the first round sets the number of statements that the later rounds step through.
    if (at < 0) statements = steps.count();

    auto events = rawEvents();
    ASSERT_EQ(events.size(), 3u);
    // After the oldest row was deleted, rows "_x1" to "_x3" remain. Each must keep its own n and
    // receive this round's plan. A rewrite that landed on a renumbered row would pair a name with
    // the wrong n.
    for (int i = 1; i <= 3; ++i) {
      const QZMEvent& event = *events[i - 1].rawEvent();
      EXPECT_EQ(event.name(), "_x" + std::to_string(i));
      EXPECT_EQ(parameterOf(event, "n"), QZMValue::initWithInt64(i)) << event.name();
      EXPECT_EQ(parameterOf(event, "plan"), QZMValue::initWithString(plan)) << event.name();
    }
  }
  // Checks that the first round counted enough statements for the VACUUM rounds to reach into the
  // rewrite of all three events.
  EXPECT_GT(statements, 3);
}

TEST_F(EngineEvents, SessionStartBackfillsTheEventsLoggedJustBeforeIt) {
  const double start = clock->now();
  // Converts an offset from start into whole seconds, the form the "_sid" value takes.
  auto seconds = [&](double offset) { return static_cast<std::int64_t>(start + offset); };
  handleEvent("early");  // 20 s before the session's time
  clock->setNow(start + 10);
  handleEvent("_x1");  // within 15 s
  clock->setNow(start + 20);
  // "_s" at start + 20. "_x1" at start + 10 gets the session, while "early", 20 s before "_s",
  // does not.
  handleEvent("_s", {{"_sid", seconds(20)}, {"_sno", 4}});

  auto events = rawEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_FALSE(parameterOf(*events[0].rawEvent(), "_sid"));
  EXPECT_EQ(parameterOf(*events[1].rawEvent(), "_sid"), QZMValue::initWithInt64(seconds(20)));
  EXPECT_EQ(parameterOf(*events[1].rawEvent(), "_sno"), QZMValue::initWithInt64(4));

  // With a first open stored the session reaches back to it, but an event
  // whose metadata already carries a session keeps its own. The session is
  // live, so background handling leaves its properties alone.
  clock->setNow(start + 100);
  // Marks the session as live at start + 100, so the events below are handled without expiring it.
  engine->persistedConfig()->setLastSessionActivityClockTime(clock->now());
  handleEvent("_f");
  // A "_sid" user property makes the metadata of "_y" carry a session. It is deleted again once
  // "_y" is stored.
  onWorkerQueue([&] {
    auto sid = QZMUserAttribute::initWithOrigin("auto", "_sid", QZMValue::initWithInt64(1), clock->now());
    ASSERT_TRUE(engine->setUserPropertyInDatabaseOnWorkerQueue(*sid));
  });
  clock->setNow(start + 110);
  handleEvent("_y");
  onWorkerQueue([&] { ASSERT_TRUE(engine->database()->deleteUserAttributeWithName("_sid")); });
  clock->setNow(start + 200);
  // This "_s" comes 100 s after "_f", much further back than the 15 s window, yet it still reaches
  // "_f" because "_f" is a first open.
  handleEvent("_s", {{"_sid", seconds(200)}, {"_sno", 5}});

  events = rawEvents();
  // The rows in order are: early, _x1, _s, _f, _y, _s.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(parameterOf(*events[3].rawEvent(), "_sno"), QZMValue::initWithInt64(5)) << "the first open";
  EXPECT_FALSE(parameterOf(*events[4].rawEvent(), "_sno")) << "its metadata had a session";
  EXPECT_EQ(parameterOf(*events[1].rawEvent(), "_sno"), QZMValue::initWithInt64(4)) << "before the first open";
}

TEST_F(EngineEvents, HandlingDropsWhatItMust) {
  // The first subscription purchase with _did 77 is stored, and its identifier is remembered for
  // the duplicate case below.
  handleEvent("_iap", {{"subscription", 1}, {"_did", 77}, {"product_id", "p"}});
  ASSERT_EQ(rawEvents().size(), 1u);
  // Returns a setup step that stores the given rollouts value, or clears it when given nullopt, on
  // the persisted config.
  auto rollouts = [this](std::optional<std::string> stored) {
    return [this, stored] { engine->persistedConfig()->setZarnholtFeatureRollouts(stored); };
  };
  // Returns a setup step that turns on one upload setting.
  auto settings = [this](std::string name) { return [this, name] { setSettings({{name, "1"}}); }; };
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string eventName;
    QZMDictionary parameters;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"subscription seen before", [] {}, "_iap", {{"subscription", 1}, {"_did", 77}}, false},
      {"another subscription", [] {}, "_iap", {{"subscription", 1}, {"_did", 78}}, true},
      {"purchase without subscription", [] {}, "_iap", {{"_did", 77}}, true},
      {"public events blocked", settings("measurement.upload.blacklist_public"), "tap", {}, false},
      {"internal events pass the public block", settings("measurement.upload.blacklist_public"), "_x", {}, true},
      {"internal events blocked", settings("measurement.upload.blacklist_internal"), "_x", {}, false},
      {"rollouts repeated", rollouts("r1"), "_ssr", {{"_ffr", "r1"}}, false},
      {"no rollouts and none given", rollouts(std::nullopt), "_ssr", {}, false},
      {"new rollouts", rollouts("r1"), "_ssr", {{"_ffr", "r2"}}, true},
  };
  // Settings are reset after every case so that a block does not carry into the next case. Stored
  // rollouts are not reset, so the rollout cases build on one another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    std::size_t before = rawEvents().size();
    // The origin follows the name: names starting with an underscore go in as "auto", all others
    // as "app".
    handleEvent(c.eventName, c.parameters, c.eventName.starts_with('_') ? "auto" : "app");
    EXPECT_EQ(rawEvents().size(), before + (c.stored ? 1 : 0));
    engine->remoteConfigInstance()->resetSettings();
  }
  // A kept "_ssr" makes its value the stored one; blanket blocks log no error.
  EXPECT_EQ(engine->persistedConfig()->zarnholtFeatureRollouts(), "r2");
  EXPECT_EQ(linesWithCode(23182).size(), 1u);
  EXPECT_EQ(linesWithCode(23052).size(), 2u);
  EXPECT_TRUE(errorEventCodes().empty());

  // With the engine disabled, handling drops the event and logs one line with this code.
  engine->setEnabled(false);
  drain();
  std::size_t before = rawEvents().size();
  handleEvent("tap", {}, "app");
  EXPECT_EQ(rawEvents().size(), before);
  EXPECT_EQ(linesWithCode(23049).size(), 1u);
}

// A configuration of the test app holding the programs and blocking one name.
std::shared_ptr<QZMPBMeasurementConfig> configurationWithPrograms(const std::string& appID,
                                                                  const std::vector<std::string>& programs,
                                                                  const std::string& blockedName) {
  // A configuration for the given app ID, holding one event rule and the assembled editing
  // programs.
  auto config = QZMPBMeasurementConfig::initWithMessageInfo(nullptr);
  NANOSetInt64(config.get(), QZMPBMeasurementConfig::kVersion, 1);
  NANOSetString(config.get(), QZMPBMeasurementConfig::kAppId, appID);
  // The single rule marks blockedName as blocklisted, so the configuration itself drops that
  // event.
  NANOObjectArray rules;
  auto rule = QZMPBEventConfig::initWithMessageInfo(nullptr);
  NANOSetString(rule.get(), QZMPBEventConfig::kName, blockedName);
  NANOSetBool(rule.get(), QZMPBEventConfig::kBlocklisted, true);
  rules.emplace_back(std::shared_ptr<NANOMessageBase>(std::move(rule)));
  NANOSetArray(config.get(), QZMPBMeasurementConfig::kEventConfig, &rules);
  NANOObjectArray assembled;
  // Each program text is prefixed with a const form that binds "register" and "logEvent" to
  // required internals. The programs call these as $register and $logEvent.
  for (const std::string& text : programs) {
    auto program = QZMPAssembleProgram(
        "(const \"register\" ($require \"internal.registerCallback\") \"logEvent\" ($require "
        "\"internal.eventLogger\")) " +
        text);
    // A text that does not assemble records a failure and is left out, so the configuration holds
    // only programs that assembled.
    EXPECT_TRUE(program.ok()) << text;
    if (program.ok()) assembled.emplace_back(std::shared_ptr<NANOMessageBase>(*program));
  }
  NANOSetArray(config.get(), QZMPBMeasurementConfig::kDynamicEventEditing, &assembled);
  return config;
}

TEST_F(EngineEvents, EditingProgramsChangeEventsAndAddTheirOwn) {
  struct Case {
    const char* name;
    const char* program;
    // Stored rows: name, origin, and the "added" parameter when set.
    std::vector<std::tuple<std::string, std::string, std::string>> stored;
    bool failed;
  };
  // In each case the triples list the rows expected after logging "tap", in order. An empty third
  // string means the row has no "added" parameter.
  const std::vector<Case> cases = {
      {"an edit renames and adds a parameter",
       R"((function "edit" (array "e")
            (call (get "e") "setEventName" (array "tapped"))
            (call (get "e") "setParamValue" (array "added" "yes"))
            (return 0))
          ($register 0 (get "edit") (map "type" "edit")))",
       {{"tapped", "app", "yes"}},
       false},
      {"created events follow, with their own origin or the app's",
       R"((function "make" (array "e")
            ($logEvent "follow_up" 5 (map "_o" "auto" "added" "one"))
            ($logEvent "second" 6 (map "added" "two")))
          ($register 0 (get "make") (map "type" "create")))",
       {{"tap", "app", ""}, {"follow_up", "auto", "one"}, {"second", "app", "two"}},
       false},
      {"created events whose time cannot be stored are dropped, the rest kept",
       R"((function "make" (array "e")
            ($logEvent "zero_time" 0 (map "n" 1))
            ($logEvent "in_milliseconds" 1700000000000 (map "n" 1))
            ($logEvent "kept" 7 (map "added" "three")))
          ($register 0 (get "make") (map "type" "create")))",
       {{"tap", "app", ""}, {"kept", "app", "three"}},
       false},
      {"a failing program leaves the event as it came",
       R"((function "edit" (array "e")
            (call (get "e") "setEventName" (array "tapped"))
            (return 0))
          (function "make" (array "e") ($logEvent "n" 1))
          ($register 0 (get "edit") (map "type" "edit"))
          ($register 0 (get "make") (map "type" "create")))",
       {{"tap", "app", ""}},
       true},
  };
  // Each case replaces the previous configuration, so only one case's program is in force at a
  // time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = configurationWithPrograms(engine->appID(), {c.program}, "blocked");
    // Configurations are applied off the main thread, as a fetch does.
    std::atomic<bool> updated = false;
    // The worker queue sets updated and the test thread reads it after the drain, which is why it
    // is atomic.
    engine->scheduler()->scheduleOnWorkerQueueBlockID(
        "EditingTest", [&] { updated = engine->remoteConfigInstance()->updateMeasurementConfig(config.get()); });
    drain();
    ASSERT_TRUE(updated);
    // Editing must be in place before the event is logged. Otherwise the case would only show the
    // event passing through unchanged.
    ASSERT_NE(engine->remoteConfigInstance()->eventEditing(), nullptr);
    const std::size_t before = rawEvents().size();
    const std::size_t failures = linesWithCode(23223).size();
    handleEvent("tap", {{"label", "x"}}, "app");
    auto events = rawEvents();
    // The rows added by this case are the original event, possibly edited, followed by any created
    // events, in order.
    ASSERT_EQ(events.size(), before + c.stored.size());
    for (std::size_t i = 0; i < c.stored.size(); ++i) {
      const QZMEvent& event = *events[before + i].rawEvent();
      const auto& [name, origin, added] = c.stored[i];
      EXPECT_EQ(event.name(), name);
      EXPECT_EQ(event.origin(), origin);
      auto value = parameterOf(event, "added");
      // A missing "added" compares as the empty string, matching the triples' way of writing "not
      // set".
      EXPECT_EQ(value ? *value->stringValue() : "", added) << name;
    }
    EXPECT_EQ(linesWithCode(23223).size(), failures + (c.failed ? 1 : 0));
  }

  // The configuration's own block drops the event and reports it by name.
  const std::size_t before = rawEvents().size();
  handleEvent("blocked", {}, "app");
  EXPECT_EQ(rawEvents().size(), before);
  // The error event for the blocked name is the only error event logged in this whole test.
  EXPECT_EQ(errorEventCodes(), std::vector<std::int64_t>{11});
}

TEST_F(EngineEvents, AllowlistKeepsOnlyItsEventsAndMarksThem) {
  // Restarts with an allowlist of "tap" and "_s". Any event not on the list is dropped.
  restart(std::vector<std::string>{"tap", "_s"});
  logEvent("tap");
  logEvent("swipe");
  handleEvent("_s");
  // "swipe" is not on the list and is dropped. The two allowed events are stored in the order they
  // were logged.
  EXPECT_EQ(rawEventNames(), (std::vector<std::string>{"tap", "_s"}));
  EXPECT_EQ(parameterOf(*rawEvents()[0].rawEvent(), "qvz_safelisted"), QZMValue::initWithInt64(1));
  EXPECT_EQ(linesWithCode(23174).size(), 1u);
}

TEST_F(EngineEvents, BackgroundEventsExtendOrStartSessionsAndExpiredSessionsLoseTheirProperties) {
  // Stands in for the screen-view reporter so the test can flip foreground and background. active
  // is atomic because the engine reads it while the test changes it.
  struct Reporter : QZMScreenViewReporter {
    bool isAppActive() override { return active; }
    std::atomic<bool> active = false;
  };
  auto reporter = std::make_shared<Reporter>();
  QZMScreenViewReporter::setSharedInstance(reporter);
  auto sessions = engine->sessionReporter();
  ASSERT_NE(sessions, nullptr);
  // Sessions expire after 1800 s without activity. The jumps below of 100 s and 3600 s fall on
  // either side of this limit.
  sessions->setTimeoutSessionInterval(1800);
  auto config = engine->persistedConfig();

  // A live session is extended to the event's time.
  config->setLastSessionActivityClockTime(clock->now());
  // 100 s is well inside the 1800 s timeout, so the event extends the session and starts no new
  // one.
  clock->setNow(clock->now() + 100);
  handleEvent("tap", {{"extend_session", 1}}, "app");
  EXPECT_EQ(config->lastSessionActivityClockTime(), clock->now());
  EXPECT_TRUE(engine->sessionStarts().empty());

  // An expired one is started anew, and its properties go.
  onWorkerQueue([&] {
    for (const char* name : {"_sid", "_sno", "_se", "_fot"}) {
      auto attribute = QZMUserAttribute::initWithOrigin("auto", name, QZMValue::initWithInt64(1), clock->now());
      ASSERT_TRUE(engine->setUserPropertyInDatabaseOnWorkerQueue(*attribute));
    }
  });
  // 3600 s exceeds the 1800 s timeout, so the next background event finds the session expired.
  clock->setNow(clock->now() + 3600);
  handleEvent("tap", {{"extend_session", 1}}, "app");
  ASSERT_EQ(engine->sessionStarts().size(), 1u);
  // The session start is recorded at the event's time, with a flag of true.
  EXPECT_EQ(engine->sessionStarts()[0], std::make_pair(clock->now(), true));
  EXPECT_EQ(rowCount(kQZMUserAttributesTable), 1) << "only _fot is left";

  // A text value for "extend_session" is not accepted. It logs one line with this code and starts
  // no session.
  handleEvent("tap", {{"extend_session", "yes"}}, "app");
  EXPECT_EQ(linesWithCode(23179).size(), 1u);

  // In the foreground the parameter means nothing.
  reporter->active = true;
  handleEvent("tap", {{"extend_session", 1}}, "app");
  EXPECT_EQ(engine->sessionStarts().size(), 1u);

  // A disabled engine stops before any of it.
  reporter->active = false;
  engine->setEnabled(false);
  drain();
  handleEvent("tap", {{"extend_session", 1}}, "app");
  EXPECT_EQ(engine->sessionStarts().size(), 1u);
  QZMScreenViewReporter::setSharedInstance(nullptr);
}

TEST_F(EngineEvents, DailyLimitsDropEventsButKeepTheirCounts) {
  // The 3rd public event of the day is over the limit of 2.
  setSettings({{"measurement.upload.max_public_events_per_day", "2"}});
  logEvent("tap");
  logEvent("tap");
  logEvent("add_to_cart", {{"items", QZMArray{QZMDictionary{{"item_id", "a"}}, QZMDictionary{{"item_id", "b"}}}}});
  EXPECT_EQ(rawEvents().size(), 2u);
  QZMDailyCounts counts = dailyCounts();
  // Raised by its effective count (1 + 2 items); all events by one less.
  EXPECT_EQ(counts.publicEventsCount(), 5);
  EXPECT_EQ(counts.allEventsCount(), 4);
  // The drop logs one error event with code 16 and one line.
  EXPECT_EQ(errorEventCodes(), std::vector<std::int64_t>{16});
  EXPECT_EQ(linesWithCode(23057).size(), 1u);
  logEvent("tap");
  EXPECT_EQ(linesWithCode(23057).size(), 1u) << "logged again only a thousand later";

  // At the all-events limit the counts still rise.
  setSettings({{"measurement.upload.max_events_per_day", "4"}});
  ASSERT_EQ(dailyCounts().allEventsCount(), 4);
  handleEvent("_x");
  // The dropped "_x" is never stored, so "tap" is still the last row, yet the count rises from 4
  // to 5.
  EXPECT_EQ(rawEventNames().back(), "tap");
  EXPECT_EQ(dailyCounts().allEventsCount(), 5);
  EXPECT_EQ(linesWithCode(23055).size(), 1u);

  // A new day starts afresh.
  clock->setNow(clock->now() + 86400);
  handleEvent("_x");
  EXPECT_EQ(rawEventNames().back(), "_x");
  EXPECT_EQ(dailyCounts().allEventsCount(), 1);
}

// A daily count no day can reach is unknown: the day's counting starts
// again rather than dropping every event until the day changes. A count at
// the end of its range no longer moves, so each of its drops is told.
TEST_F(EngineEvents, DamagedDailyCountsDropNothingAndCountsThatCannotMoveSayEachDrop) {
  struct Case {
    const char* stored;
    bool dropped;
  } cases[] = {
      {"9223372036854775807", false}, {"-9223372036854775808", false}, {"4294967296", false},
      {"1e300", false},               {"'all'", false},                {"2147483647", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Takes today's day so that only the count is damaged and the day itself still matches.
    const std::int32_t today = dailyCounts().day();
    onWorkerQueue([&] {
      ASSERT_TRUE(engine->database()
                      ->sqliteStore()
                      ->executeSQL("UPDATE app_metadata SET day = " + std::to_string(today) +
                                   ", daily_events_count = " + c.stored)
                      .ok());
    });
    const std::size_t before = rawEvents().size();
    // Clears the lines so each case counts exactly its own two events' lines.
    clearMonitorLines();
    logEvent("tap");
    logEvent("tap");
    EXPECT_EQ(rawEvents().size(), before + (c.dropped ? 0 : 2));
    EXPECT_EQ(linesWithCode(23055).size(), c.dropped ? 2u : 0u);
    EXPECT_EQ(dailyCounts().allEventsCount(), c.dropped ? 2147483647 : 2);
  }
}

// Another writer deleting the single app metadata row, between events or
// while they are written, stops nothing: the next event's counts make it
// anew.
TEST_F(EngineEvents, AnotherWriterDeletingTheAppMetadataRowStopsNoEvent) {
  logEvent("tap");
  testkit::OtherConnection other(engine->database()->databasePath());
  // Each round deletes the row and then logs a public and an internal event. The first event after
  // a deletion creates the row again.
  for (int i = 0; i < 3; ++i) {
    other.execute("DELETE FROM app_metadata");
    logEvent("swipe");
    handleEvent("_internal");
  }
  EXPECT_EQ(rawEventNames(), (std::vector<std::string>{"tap", "swipe", "_internal", "swipe", "_internal", "swipe",
                                                       "_internal"}));
  // Only the two events after the last deletion are counted. Earlier counts went with the rows
  // that were deleted.
  EXPECT_EQ(dailyCounts().allEventsCount(), 2);
  EXPECT_EQ(rowCount(kQZMAppMetadataTable), 1);
  // One line with this code for each of the three deletions.
  EXPECT_EQ(linesWithCode(12072).size(), 3u);
  EXPECT_TRUE(linesWithCode(23061).empty());
}

// Shared with the step hook, which is a plain function pointer and so cannot capture state. It
// runs on the engine's thread while the test sets the values, hence atomics.
std::atomic<int> gCloseAtStatement{0};
std::atomic<int> gStatementsSeen{0};

// Counts every statement step. When the count reaches the target, it closes the event account. A
// target of 0 never matches, because the first increment already yields 1.
void closeAtStatement(const std::string&, sqlite3_stmt*) {
  if (++gStatementsSeen == gCloseAtStatement.load()) (void)QZMEventAccount::close();
}

// At the stored-event limit each event's write trims the oldest rows in its
// transaction. Wherever among the statements of its handling and write the
// exit comes, the event is either stored whole, or not at all and counted as
// unwritten, with no line that says it is lost; nothing is trimmed for an
// event not stored, and the file is never set aside.
TEST_F(EngineEvents, TheExitAtAnyStatementOfAnEventWrittenAtTheLimitLosesNothing) {
  // Three stored events fill the limit of 3, so every later event's write must trim the oldest
  // row.
  setSettings({{"measurement.store.max_stored_events_per_app", "3"}});
  for (const char* name : {"a", "b", "c"}) logEvent(name);
  // Removes the hook when the test ends, including when an ASSERT ends it early.
  absl::Cleanup unhook = [] { QZMSqliteStore::setBeforeStepForTests(nullptr); };
  QZMSqliteStore::setBeforeStepForTests(&closeAtStatement);
  // Logs one event with the exit at the statement given (0 for none) and
  // answers the statements its road ran.
  int round = 0;
  // Each round uses a new name ("e0", "e1", …), so a stored event can be recognised by its name
  // alone.
  auto logClosingAt = [&](int closeAt) {
    const std::string name = "e" + std::to_string(round++);
    const std::vector<std::string> before = rawEventNames();
    const QZMEventAccount::Tally unwrittenBefore = QZMEventAccount::unwritten();
    clearMonitorLines();
    gStatementsSeen = 0;
    gCloseAtStatement = closeAt;
    {
      // The event is accepted before it is logged and its Handling scope closes right after the
      // call, before drain lets the worker run it.
      QZMEventAccount::Handling handling(QZMEventAccount::accept(QZMEventAccount::kAppEvent));
      engine->logEventWithOrigin("app", true, name, {}, clock->now(), true, false, false, nullptr, {});
    }
    drain();
    const int statements = gStatementsSeen.load();
    gCloseAtStatement = 0;
    // The closed state is read before reopening, so the next round starts with an open account.
    const bool closed = QZMEventAccount::isClosed();
    QZMEventAccount::reopenForTests();
    const std::vector<std::string> after = rawEventNames();
    const bool stored = std::find(after.begin(), after.end(), name) != after.end();
    const std::int64_t unwritten =
        QZMEventAccount::unwritten()[QZMEventAccount::kAppEvent] - unwrittenBefore[QZMEventAccount::kAppEvent];
    EXPECT_EQ(unwritten, stored ? 0 : 1) << "stored or counted as unwritten, once";
    // An event that is missing can only be explained by the exit having come.
    EXPECT_TRUE(stored || closed);
    if (stored) {
      // Stored at the limit: still three rows, with the new event last, so the oldest row was
      // trimmed in the same write.
      EXPECT_EQ(after.size(), 3u);
      EXPECT_EQ(after.back(), name);
    } else {
      EXPECT_EQ(after, before) << "nothing trimmed for an event not stored";
    }
    EXPECT_TRUE(linesWithCode(23071).empty());
    return statements;
  };
  // A first round with no exit counts the statements that an event's road runs. The later rounds
  // place the exit at each of them.
  const int statements = logClosingAt(0);
  ASSERT_GT(statements, 3);
  // Stops at the first fatal failure, so one broken round does not repeat its errors across every
  // remaining statement.
  for (int closeAt = 1; closeAt <= statements && !HasFatalFailure(); ++closeAt) {
    SCOPED_TRACE("the exit at statement " + std::to_string(closeAt) + " of " + std::to_string(statements));
    (void)logClosingAt(closeAt);
  }
  // A ".corrupt" file next to the database would mean the engine had set the file aside.
  EXPECT_FALSE(foundation::fileExists(engine->database()->databasePath() + ".corrupt"));
}

// At the stored-event limit, another connection takes the file (a long
// read, a write of its own, the whole file) before every statement of an
// event's handling, write and trim where the engine does not hold it
// itself, and lets go once the engine waits for it. The engine waits each
// time: every event is stored once, the limit keeps the newest, nothing is
// said lost and the file is never set aside.
TEST_F(EngineEvents, AnotherConnectionHoldingTheFileAtAnyStatementOfAnEventAtTheLimitIsWaitedFor) {
  using Kind = testkit::OtherConnectionLock::Kind;
  setSettings({{"measurement.store.max_stored_events_per_app", "3"}});
  for (const char* name : {"a", "b", "c"}) logEvent(name);
  int round = 0;
  // Three events for each lock kind. round keeps the names unique across kinds, from "e0" to "e8".
  for (Kind kind : {Kind::kRead, Kind::kWrite, Kind::kExclusive}) {
    SCOPED_TRACE(testkit::OtherConnectionLock::nameOf(kind));
    for (int event = 0; event < 3; ++event) {
      const std::string name = "e" + std::to_string(round++);
      clearMonitorLines();
      const QZMEventAccount::Tally unwrittenBefore = QZMEventAccount::unwritten();
      int waits = 0;
      {
        // The other connection takes its lock before every statement and lets go once the engine
        // waits for it.
        testkit::OtherConnectionLock other(engine->database()->databasePath(), kind,
                                           testkit::OtherConnectionLock::kEveryStatement);
        {
          QZMEventAccount::Handling handling(QZMEventAccount::accept(QZMEventAccount::kAppEvent));
          engine->logEventWithOrigin("app", true, name, {}, clock->now(), true, false, false, nullptr, {});
        }
        drain();
        // Read while the lock object is still alive, before its scope closes.
        waits = other.waitedFor();
      }
      EXPECT_GT(waits, 0);
      const std::vector<std::string> after = rawEventNames();
      // The limit keeps three rows, and the new event is the newest of them.
      ASSERT_EQ(after.size(), 3u);
      EXPECT_EQ(after.back(), name);
      EXPECT_EQ(std::count(after.begin(), after.end(), name), 1);
      EXPECT_EQ(QZMEventAccount::unwritten(), unwrittenBefore);
      EXPECT_TRUE(linesWithCode(23071).empty());
      EXPECT_TRUE(linesWithCode(12056).empty());
    }
  }
  EXPECT_FALSE(foundation::fileExists(engine->database()->databasePath() + ".corrupt"));
}

// An event written while another connection holds the file (a long read, a
// write of its own, the whole file) waits for it however long it is held,
// past what a wait once lasted, and is stored once it is let go. Only the
// process's end stops the wait: the event is then not stored and is counted
// as unwritten, with no line that says it is lost. Either way the events
// after it are stored. TOLV_LONG_HOLDS=1 adds holds of 30 s.
TEST_F(EngineEvents, AnEventWrittenWhileAnotherConnectionHoldsTheFileWaitsUntilItIsLetGoOrTheExit) {
  using Kind = testkit::OtherConnectionLock::Kind;
  using std::chrono::milliseconds;
  struct Case {
    std::string title;
    Kind hold;
    milliseconds heldFor;
    bool exitDuringWait;
  };
  std::vector<Case> cases = {
      {"another connection writes, then lets go", Kind::kWrite, milliseconds(0), false},
      {"another connection reads, then lets go", Kind::kRead, milliseconds(0), false},
      {"another connection reads for 1 s", Kind::kRead, milliseconds(1000), false},
      {"another connection writes for 1 s", Kind::kWrite, milliseconds(1000), false},
      {"another connection holds the whole file for 1 s", Kind::kExclusive, milliseconds(1000), false},
      {"another connection reads for 6 s", Kind::kRead, milliseconds(6000), false},
      {"the exit comes while a read is held", Kind::kRead, milliseconds(100), true},
      {"the exit comes while a write is held", Kind::kWrite, milliseconds(100), true},
  };
  // The 30 s holds run only when this variable is set.
  if (std::getenv("TOLV_LONG_HOLDS")) {
    cases.push_back({"another connection reads for 30 s", Kind::kRead, milliseconds(30000), false});
    cases.push_back({"another connection writes for 30 s", Kind::kWrite, milliseconds(30000), false});
  }
  // Every name expected in the store, in order, across all cases.
  std::vector<std::string> stored;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    logEvent("before");
    stored.push_back("before");
    const QZMDailyCounts before = dailyCounts();
    clearMonitorLines();
    const QZMEventAccount::Tally unwrittenBefore = QZMEventAccount::unwritten();
    {
      // Taken before the event's first statement.
      testkit::OtherConnectionLock other(engine->database()->databasePath(), c.hold, 1,
                                         /*letGoWhenWaitedFor=*/c.heldFor.count() == 0);
      {
        QZMEventAccount::Handling handling(QZMEventAccount::accept(QZMEventAccount::kAppEvent));
        engine->logEventWithOrigin("app", true, "while_held", {}, clock->now(), true, false, false, nullptr, {});
      }
      // Polls in 1 ms sleeps, up to 60000 times, until the engine is seen waiting for the lock.
      for (int i = 0; i < 60000 && other.waitedFor() == 0; ++i) std::this_thread::sleep_for(milliseconds(1));
      ASSERT_EQ(other.taken(), 1);
      ASSERT_GT(other.waitedFor(), 0);
      std::this_thread::sleep_for(c.heldFor);
      // The exit comes during the wait. close() already counts the event as unwritten, and the
      // drain lets the abandoned write finish before the account is reopened.
      if (c.exitDuringWait) {
        const QZMEventAccount::Tally closed = QZMEventAccount::close();
        EXPECT_EQ(closed[QZMEventAccount::kAppEvent], unwrittenBefore[QZMEventAccount::kAppEvent] + 1);
        drain();
        QZMEventAccount::reopenForTests();
      }
      other.release();
      drain();
    }
    EXPECT_TRUE(linesWithCode(23071).empty());
    // A wait the exit ended is no failed transaction.
    EXPECT_TRUE(linesWithCode(12056).empty());
    if (c.exitDuringWait) {
      EXPECT_EQ(dailyCounts(), before) << "nothing of the unwritten event is stored";
      EXPECT_EQ(QZMEventAccount::unwritten()[QZMEventAccount::kAppEvent],
                unwrittenBefore[QZMEventAccount::kAppEvent] + 1);
    } else {
      stored.push_back("while_held");
      // The held event was written once, so the all-events count rose by one.
      EXPECT_EQ(dailyCounts().allEventsCount(), before.allEventsCount() + 1);
      EXPECT_EQ(QZMEventAccount::unwritten(), unwrittenBefore);
    }
    EXPECT_EQ(rawEventNames(), stored);
    logEvent("after");
    stored.push_back("after");
    // An event logged after the hold is stored whatever happened to the held one.
    EXPECT_EQ(rawEventNames(), stored);
  }
  EXPECT_FALSE(foundation::fileExists(engine->database()->databasePath() + ".corrupt"));
}

TEST_F(EngineEvents, ErrorEventsOverTheirLimitAreLoggedOncePerThousand) {
  setSettings({{"measurement.upload.max_error_events_per_day", "2"}});
  // Four "_err" events against a limit of 2: the first two are stored and the last two dropped,
  // with a single line for both drops.
  for (int i = 0; i < 4; ++i) handleEvent("_err", {{"_err", 2}}, "auto");
  EXPECT_EQ(rawEvents().size(), 2u);
  EXPECT_EQ(linesWithCode(23056).size(), 1u);
  QZMDailyCounts counts = dailyCounts();
  // All four are counted as errors, while the all-events count rises only for the two that were
  // stored.
  EXPECT_EQ(counts.errorEventsCount(), 4);
  EXPECT_EQ(counts.allEventsCount(), 2);
}

TEST_F(EngineEvents, ANewEventNameOverTheCardinalityFailsTheWholeTransaction) {
  setSettings({{"measurement.upload.max_event_name_cardinality", "500"}});
  // Fills the table with exactly 500 names, "name0" to "name499", in one transaction, so the
  // cardinality limit is reached.
  onWorkerQueue([&] {
    ASSERT_TRUE(engine->database()->performTransaction([&] {
      for (int i = 0; i < 500; ++i) {
        auto aggregates = QZMEventAggregates::initWithName("name" + std::to_string(i), 0, 0, 0, 0);
        if (!engine->database()->updateEventAggregates(QZMStoredEventAggregatesFrom(*aggregates))) return false;
      }
      return true;
    }));
  });
  // "name7" already has an aggregate, so logging it adds no new name and it is stored.
  logEvent("name7");
  QZMDailyCounts before = dailyCounts();
  // "brand_new" would be the 501st name. Its whole transaction rolls back, logging error event 8
  // and one line with its code.
  logEvent("brand_new");
  EXPECT_EQ(rawEventNames(), std::vector<std::string>{"name7"});
  EXPECT_EQ(dailyCounts(), before) << "the counts roll back with the event";
  EXPECT_EQ(rowCount(kQZMEventsTable), 500);
  EXPECT_EQ(errorEventCodes(), std::vector<std::int64_t>{8});
  EXPECT_EQ(linesWithCode(23065).size(), 1u);
}

// The events conditional user properties make reach their rows through the
// engine: the one their trigger fires, and those of properties that timed out.
TEST_F(EngineEvents, ConditionalUserPropertiesWriteTheirEventsThroughTheEngine) {
  // Builds a property that triggers on trigger, with a 60 s trigger timeout and a one-hour
  // lifetime. Its event, named eventName, is set as the triggered event or the timed-out event,
  // depending on onTimeout.
  auto property = [&](const std::string& name, const std::string& trigger, const std::string& eventName,
                      bool onTimeout) {
    QZMConditionalUserProperty made;
    made.setName(name);
    made.setOrigin("app");
    made.setValue(QZMValue::initWithString("pro"));
    made.setTriggerEventName(trigger);
    made.setTriggerTimeout(60);
    made.setTimeToLive(3600);
    made.setCreationTimestamp(clock->now());
    std::shared_ptr<const QZMEvent> event = QZMEvent::initWithOrigin("app", true, eventName, clock->now(), 0, QZMDictionary());
    if (onTimeout) {
      made.setTimedOutEvent(event);
    } else {
      made.setTriggeredEvent(event);
    }
    return made;
  };
  auto controller = QZMConditionalUserPropertyController::sharedInstance();
  // The lambda captures the controller and the property by value, because it runs on the worker
  // queue. The drain then makes its effect visible.
  auto setProperty = [&](const QZMConditionalUserProperty& made) {
    engine->scheduler()->scheduleOnWorkerQueueBlockID(
        "CUPTest", [controller, made] { controller->setConditionalUserPropertyOnWorkerQueue(made); });
    drain();
  };
  setProperty(property("plan", "purchase_done", "plan_applied", false));
  setProperty(property("trial", "never_logged", "trial_timed_out", true));

  logEvent("purchase_done");
  // The trigger fires, and the property's event is stored right after the triggering event.
  EXPECT_EQ(rawEventNames(), (std::vector<std::string>{"purchase_done", "plan_applied"}));
  std::optional<QZMUserAttribute> plan;
  onWorkerQueue([&] {
    auto stored = engine->database()->userAttributeWithName("plan");
    ASSERT_TRUE(stored.ok());
    if (*stored) plan = QZMUserAttribute::fromStored(**stored);
  });
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->value(), QZMValue::initWithString("pro"));

  // 61 s is past the 60 s trigger timeout, so the next event finds "trial" timed out.
  clock->setNow(clock->now() + 61);
  logEvent("tap");
  // The timed-out event is stored before "tap", the event that found it.
  EXPECT_EQ(rawEventNames(), (std::vector<std::string>{"purchase_done", "plan_applied", "trial_timed_out", "tap"}));
  EXPECT_TRUE(linesWithCode(23050).empty());
}

// An event's reads share its transaction: whatever the event meets on its
// road, handling it holds the measurement file once per transaction it
// commits, and once when it commits none.
TEST_F(EngineEvents, HandlingAnEventHoldsTheFileOncePerTransaction) {
  // Counts the connections opened after it: the engine's, once restarted.
  testkit::SqliteLockCounter locks;
  // Restarts so the new engine's connection is opened after the counter and is therefore counted.
  restart();
  // Stored before counting starts. reset() in each case keeps it out of the counts.
  logEvent("warm_up");
  auto controller = QZMConditionalUserPropertyController::sharedInstance();
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string name;
    int holds;
  } cases[] = {
      // The app is in the background, its session expired: each event looks
      // for the session's properties, which the first one deleted.
      {"a public event", {}, "tap", 1},
      {"an event of a name seen before", {}, "tap", 1},
      {"an internal event", {}, "_internal", 1},
      {"an event blocked by the configuration",
       [&] { setSettings({{"measurement.upload.blacklist_public", "1"}}); }, "blocked", 1},
      {"an event over the day's limit",
       [&] {
         engine->remoteConfigInstance()->resetSettings();
         setSettings({{"measurement.upload.max_events_per_day", "1"}});
       },
       "over", 1},
      {"an event that deletes the expired session's properties, then writes",
       [&] {
         engine->remoteConfigInstance()->resetSettings();
         onWorkerQueue([&] {
           for (const char* name : {"_sid", "_sno", "_se"}) {
             auto attribute = QZMUserAttribute::initWithOrigin("auto", name, QZMValue::initWithInt64(1), clock->now());
             ASSERT_TRUE(engine->setUserPropertyInDatabaseOnWorkerQueue(*attribute));
           }
         });
       },
       "tap", 2},
      // Its check joins the event's batch: one commit for both.
      {"an event while a conditional user property waits for another",
       [&] {
         QZMConditionalUserProperty made;
         made.setName("plan");
         made.setOrigin("app");
         made.setValue(QZMValue::initWithString("pro"));
         made.setTriggerEventName("purchase_done");
         made.setTriggerTimeout(600);
         made.setTimeToLive(3600);
         made.setCreationTimestamp(clock->now());
         engine->scheduler()->scheduleOnWorkerQueueBlockID(
             "CUPTest", [controller, made] { controller->setConditionalUserPropertyOnWorkerQueue(made); });
       },
       "tap", 1},
  };
  for (const Case& c : cases) {
    // Cases with no prepare step leave the function empty, so it is skipped.
    if (c.prepare) c.prepare();
    drain();
    locks.reset();
    logEvent(c.name);
    // Each case counts only the holds taken while handling its own event.
    EXPECT_EQ(locks.holds(), c.holds) << c.what;
  }
  // "blocked" and "over" were dropped. The other names appear in the order they were logged.
  EXPECT_EQ(rawEventNames(), (std::vector<std::string>{"warm_up", "tap", "tap", "_internal", "tap", "tap"}));
  // The expired session's properties were deleted, and "plan" was never set because
  // "purchase_done" was not logged.
  EXPECT_EQ(rowCount(kQZMUserAttributesTable), 0);
}

TEST_F(EngineEvents, AFailedWriteRollsBackCountsAggregatesAndMetadataTogether) {
  logEvent("tap");
  QZMDailyCounts before = dailyCounts();
  onWorkerQueue([&] {
    // The trigger makes every insert into raw_events abort, so the event's write fails at its last
    // table.
    ASSERT_TRUE(engine->database()->sqliteStore()->executeSQL(
        "CREATE TRIGGER refuse_events BEFORE INSERT ON raw_events BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  });
  // A new name and new metadata, so every row of the write is new.
  onWorkerQueue([&] {
    auto plan = QZMUserAttribute::initWithOrigin("app", "plan", *QZMValue::initWithString("pro"), clock->now());
    ASSERT_TRUE(engine->setUserPropertyInDatabaseOnWorkerQueue(*plan));
  });
  // The write fails, and the counts, the new "swipe" aggregate and the new metadata row roll back
  // with it.
  logEvent("swipe");
  EXPECT_EQ(rawEventNames(), std::vector<std::string>{"tap"});
  EXPECT_EQ(dailyCounts(), before);
  EXPECT_EQ(rowCount(kQZMEventsTable), 1);
  EXPECT_EQ(rowCount(kQZMRawEventsMetadataTable), 1);
  EXPECT_EQ(linesWithCode(23071).size(), 1u);
  EXPECT_EQ(linesWithCode(12056).size(), 1u) << "the rolled-back transaction is reported";

  // With the trigger gone, the same event writes normally, and the count rises by one.
  onWorkerQueue([&] { ASSERT_TRUE(engine->database()->sqliteStore()->executeSQL("DROP TRIGGER refuse_events")); });
  logEvent("swipe");
  EXPECT_EQ(rawEventNames(), (std::vector<std::string>{"tap", "swipe"}));
  EXPECT_EQ(dailyCounts().allEventsCount(), before.allEventsCount() + 1);
}

// Bundles are read back only up to the largest the SDK writes: an event no
// bundle could hold is refused with everything its write changed.
TEST_F(EngineEvents, AnEventNoBundleCouldHoldIsRefusedWhole) {
  logEvent("tap");
  QZMDailyCounts before = dailyCounts();
  // Only the SDK's own events and edits escape the value length limits; a
  // text holds at most a mebibyte.
  QZMDictionary texts;
  // Adds one 1 MiB text per step from 0 to the limit in MiB, inclusive, so the total is one MiB
  // over the limit. For a limit of 4 MiB, i runs from 0 to 4, giving five texts and 5 MiB.
  for (std::int64_t i = 0; i <= QZMDatabase::kLargestStoredEventBytes >> 20; ++i) {
    texts.emplace("text" + std::to_string(i), std::string(std::size_t{1} << 20, 'x'));
  }
  handleEvent("bulk", texts);
  EXPECT_EQ(rawEventNames(), std::vector<std::string>{"tap"});
  EXPECT_EQ(dailyCounts(), before);
  EXPECT_EQ(rowCount(kQZMEventsTable), 1);
  // The refusal is not a failed write. It logs one line with a different code, at level 1.
  EXPECT_EQ(linesWithCode(23071).size(), 0u);
  ASSERT_EQ(linesWithCode(23062).size(), 1u);
  EXPECT_EQ(linesWithCode(23062)[0].level, 1);

  // A normal event after the refusal is stored as usual.
  logEvent("swipe");
  EXPECT_EQ(rawEventNames(), (std::vector<std::string>{"tap", "swipe"}));
}

// A text longer than a decode takes cannot travel in a message: the event
// is stored, read back and bundled without it, and with everything else.
TEST_F(EngineEvents, ATextTooLongToDecodeAgainIsTheOnlyThingItsEventLoses) {
  const struct {
    const char* title;
    std::size_t bytes;
    bool kept;
  } cases[] = {{"the longest text a decode takes", NANOMaxStringLength, true},
               {"one byte more", NANOMaxStringLength + 1, false},
               {"two mebibytes", std::size_t{2} << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    clearMonitorLines();
    handleEvent("long_text", {{"body", std::string(c.bytes, 'x')}, {"level", 3}});
    auto events = rawEvents();
    // One row in each case, because bundling moved the previous case's row out of the raw table.
    ASSERT_EQ(events.size(), 1u) << "the stored event reads back";
    EXPECT_EQ(parameterOf(*events[0].rawEvent(), "level"), QZMValue::initWithInt64(3));
    EXPECT_EQ(parameterOf(*events[0].rawEvent(), "body").has_value(), c.kept);

    std::vector<QZMQueuedBundle> queued;
    onWorkerQueue([&] {
      ASSERT_TRUE(engine->bundleRawEvents());
      // Reads up to 10 bundles, with a size cap large enough for the whole test event.
      auto read = engine->database()->queryBundlesWithCountLimit(10, 100'000'000);
      ASSERT_TRUE(read.ok());
      queued = *read;
      for (const QZMQueuedBundle& bundle : queued) {
        // Deletes the bundles that were read, so the next case reads only its own bundle.
        ASSERT_TRUE(engine->database()->deleteBundlesWithRowIDs({bundle.rowID}).ok());
      }
    });
    EXPECT_TRUE(linesWithCode(23096).empty()) << "bundling found the row unreadable";
    ASSERT_EQ(queued.size(), 1u);
    // The event is decoded back from the bundle to show that the text is dropped on the way out as
    // well, not only in the stored row.
    auto bundled = NANOGetArray<QZMPBEvent>(queued[0].bundle.get(), QZMPBMeasurementBundle::kEvents).value();
    ASSERT_EQ(bundled.size(), 1u);
    auto back = QZMEvent::initWithEventProto(bundled[0].get());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name(), "long_text");
    EXPECT_EQ(parameterOf(*back, "level"), QZMValue::initWithInt64(3));
    EXPECT_EQ(parameterOf(*back, "body").has_value(), c.kept);
  }
}

TEST_F(EngineEvents, ASubscriptionStaysWhenTheTrimOfOldIdentifiersFails) {
  // Stores 1000 old identifiers, then adds a trigger that makes every delete from subscriptions
  // abort, so any trim of them fails.
  onWorkerQueue([&] {
    ASSERT_TRUE(engine->database()->performTransaction([&] {
      for (int i = 0; i < 1000; ++i) {
        if (!engine->database()->insertIfNotDuplicateSubscriptionID("old" + std::to_string(i)).ok()) return false;
      }
      return true;
    }));
    ASSERT_TRUE(engine->database()->sqliteStore()->executeSQL(
        "CREATE TRIGGER keep_subscriptions BEFORE DELETE ON subscriptions BEGIN SELECT RAISE(ABORT, 'no'); END"));
  });
  // The trim fails and logs one line with its code, yet the purchase is still stored.
  handleEvent("_iap", {{"subscription", 1}, {"_did", 5}});
  EXPECT_EQ(rawEventNames(), std::vector<std::string>{"_iap"});
  EXPECT_EQ(linesWithCode(23183).size(), 1u);
  // Its identifier was stored: the same purchase again is a duplicate.
  handleEvent("_iap", {{"subscription", 1}, {"_did", 5}});
  EXPECT_EQ(rawEvents().size(), 1u);
}

TEST_F(EngineEvents, RealtimeMarksWithinTheDailyLimits) {
  // A limit of 0 realtime events per day means the first "_r" event already goes over it.
  setSettings({{"measurement.upload.max_realtime_events_per_day", "0"}});
  handleEvent("_x", {{"_r", 1}});
  handleEvent("_iap", {{"_r", 1}});
  auto events = rawEvents();
  ASSERT_EQ(events.size(), 2u);
  // Over the limit, the event is stored without the realtime mark and one line is logged.
  EXPECT_FALSE(events[0].rawEvent()->isRealtime());
  EXPECT_EQ(linesWithCode(23060).size(), 1u);
  // A purchase is exempt from the limit.
  EXPECT_TRUE(events[1].rawEvent()->isRealtime());
  EXPECT_TRUE(events[1].rawEvent()->isConversion());
}

TEST_F(EngineEvents, FirstOpensAreCountedInTheKeychain) {
  auto count = [] {
    // Reads the "_pfo" count from the keychain. It is nullopt while no value is stored.
    return QZMKeychainWrapper::keychainValueWithIdentifier("_pfo", eventkit::kEngineTestBundleID).value();
  };
  EXPECT_EQ(count(), std::nullopt);
  handleEvent("_f");
  EXPECT_EQ(count(), "1");
  // Stores the largest 64-bit value. The next first open leaves it unchanged rather than wrapping
  // it.
  ASSERT_TRUE(QZMKeychainWrapper::upsertKeychainValue(foundation::Object("9223372036854775807"), "_pfo",
                                                      eventkit::kEngineTestBundleID));
  handleEvent("_f");
  EXPECT_EQ(count(), "9223372036854775807");
  // A negative stored count is replaced, and the next first open writes "1".
  ASSERT_TRUE(QZMKeychainWrapper::upsertKeychainValue(foundation::Object("-4"), "_pfo", eventkit::kEngineTestBundleID));
  handleEvent("_f");
  EXPECT_EQ(count(), "1");
}

// A platform that offers an advertising identifier, tracking authorised.
class AdvertisingIdentifier : public QZMIdentitySupport {
 public:
  bool hasAppDataConsentStatus() override { return true; }
  std::uint64_t appDataConsentStatus() override { return 3; }
  bool hasLimitedAdTracking() override { return true; }
  bool limitedAdTracking() override { return false; }
  std::optional<std::string> resettableDeviceID() override { return "6D92078A-8246-4BA4-AE5B-76104861E7DC"; }
};

TEST_F(EngineEvents, AFirstOpenWithoutAdvertisingIDIsMatchedOnceOneAppears) {
  auto config = engine->persistedConfig();
  // Three first opens counted before. The matched event reports this value.
  ASSERT_TRUE(QZMKeychainWrapper::upsertKeychainValue(foundation::Object("3"), "_pfo", eventkit::kEngineTestBundleID));
  // A first open whose write rolls back leaves nothing to match.
  onWorkerQueue([&] {
    ASSERT_TRUE(engine->database()->sqliteStore()->executeSQL(
        "CREATE TRIGGER refuse_events BEFORE INSERT ON raw_events BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  });
  // The first open's write aborts, so nothing is left to match and the flag stays unset.
  handleEvent("_f");
  EXPECT_FALSE(config->unmatchedFirstOpenWithoutIDFA());
  onWorkerQueue([&] { ASSERT_TRUE(engine->database()->sqliteStore()->executeSQL("DROP TRIGGER refuse_events")); });
  // With the trigger dropped, the first open is stored without an identifier, and the flag is set.
  handleEvent("_f");
  EXPECT_TRUE(config->unmatchedFirstOpenWithoutIDFA());

  // Installs the advertising identifier for the rest of the test and removes it on scope exit, so
  // later tests get the default identity.
  struct Installed {
    Installed() {
      QZMDefaultIdentitySupport::setSharedInstance(
          QZMDefaultIdentitySupport::initWithPlatformIdentitySupport(std::make_shared<AdvertisingIdentifier>()));
    }
    ~Installed() { QZMDefaultIdentitySupport::setSharedInstance(nullptr); }
  } installed;
  // Past the time the identity keeps the identifiers it read.
  clock->setNow(clock->now() + 86401);
  handleEvent("tap", {}, "app");
  handleEvent("tap", {}, "app");
  // The first "tap" after the identifier appears causes "_fx", which is stored after that tap, and
  // the match clears the flag.
  EXPECT_EQ(rawEventNames(), (std::vector<std::string>{"_f", "tap", "_fx", "tap"}));
  EXPECT_FALSE(config->unmatchedFirstOpenWithoutIDFA());
  auto events = rawEvents();
  ASSERT_EQ(events.size(), 4u);
  const QZMEvent& matched = *events[2].rawEvent();
  EXPECT_EQ(parameterOf(matched, "_pfo"), QZMValue::initWithInt64(3)) << "first opens before this one";
  EXPECT_EQ(parameterOf(matched, "_uwa"), QZMValue::initWithInt64(0));
}

TEST_F(EngineEvents, MetadataCarriesUserPropertiesAndConsent) {
  onWorkerQueue([&] {
    // Two user properties, so the metadata carries two attributes.
    for (auto [name, value] : {std::pair{"_npa", 1}, std::pair{"score", 7}}) {
      auto attribute = QZMUserAttribute::initWithOrigin("app", name, QZMValue::initWithInt64(value), clock->now());
      ASSERT_TRUE(engine->setUserPropertyInDatabaseOnWorkerQueue(*attribute));
    }
  });
  // Both storage types are denied before the event is logged, so its metadata is built under
  // denied consent.
  QZMConsentSettingsUtil::setConsentSettings(
      foundation::Dictionary{{"ad_storage", "denied"}, {"analytics_storage", "denied"}});
  logEvent("tap");
  auto events = rawEvents();
  ASSERT_EQ(events.size(), 1u);
  std::shared_ptr<QZMPBMeasurementBundle> metadata;
  onWorkerQueue([&] {
    metadata = *engine->database()->queryRawEventsMetadataWithFingerprint(events[0].metadataFingerprint());
  });
  ASSERT_NE(metadata, nullptr);
  auto attributes = NANOGetArray<QZMPBUserAttribute>(metadata.get(), QZMPBMeasurementBundle::kUserAttributes);
  ASSERT_EQ(attributes->size(), 2u);
  EXPECT_EQ(NANOGetString(metadata.get(), QZMPBMeasurementBundle::kConsentSignals), "G100");
  // Unlike the metadata in the first test, with these settings the metadata carries neither an app
  // instance ID nor a session stitching token.
  EXPECT_FALSE(NANOHasField(metadata.get(), QZMPBMeasurementBundle::kAppInstanceId));
  EXPECT_FALSE(NANOHasField(metadata.get(), QZMPBMeasurementBundle::kSessionStitchingToken));
}

}  // namespace

}  // namespace events_test
