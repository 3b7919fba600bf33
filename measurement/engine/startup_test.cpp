// The engine's instance and its start: creation once per process, enabling
// and disabling on the worker queue, the fixed order of the first start and
// what a failed start leaves behind.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "measurement/api/QZMAnalytics.h"
#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/consent/QZMTCFClient.h"
#include "measurement/engine/QZMEventAccount.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/experiments/QZMEManager.h"
#include "measurement/foundation/QZMAlarm.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMFileLocations.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/foundation/QZMSqliteStore.h"
#include "measurement/foundation/testkit/FoundationTestKit.h"
#include "measurement/foundation/testkit/OtherConnectionLock.h"
#include "measurement/identity/QZMIdentifiers.h"
#include "measurement/identity/QZMIdentity.h"
#include "platform/foundation/Files.h"

namespace startup_test {

namespace {

using foundation::Dictionary;
using foundation::Object;

// An engine that records the steps of its first start and can fail them.
class RecordingEngine : public QZMMeasurement {
 public:
  // Hands the base the database file name, the persisted config, the scheduler and an alarm on the
  // scheduler's worker queue named kQZMMeasurementTimerName; the null and nullopt arguments are
  // left empty.
  RecordingEngine(std::string appID, std::shared_ptr<QZMPersistedConfig> config, bool enabled, bool deactivated,
                  std::shared_ptr<QZMScheduler> scheduler)
      : QZMMeasurement(kQZMDatabaseFileName, config, nullptr, scheduler,
                       QZMAlarm::initWithDispatchQueue(scheduler->workerQueue(), kQZMMeasurementTimerName),
                       std::move(appID), enabled, deactivated, std::nullopt, nullptr) {}

  // Each engine gets a worker queue of its own. The database failure count is set before
  // finishInitialization, so it is in place before the start that runs on that queue reaches
  // makeDatabase.
  static std::shared_ptr<RecordingEngine> make(std::string appID, bool enabled = true, bool deactivated = false,
                                               int databaseFailures = 0) {
    auto scheduler = QZMScheduler::initWithWorkerQueueLabel(kQZMWorkerQueueLabel);
    auto engine = std::make_shared<RecordingEngine>(std::move(appID), QZMPersistedConfig::sharedInstance(), enabled,
                                                    deactivated, scheduler);
    engine->databaseFailures = databaseFailures;
    engine->finishInitialization();
    return engine;
  }

  // Returns a copy taken under the lock, because record runs on the worker queue while the test
  // thread reads.
  std::vector<std::string> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  void clearSteps() {
    std::lock_guard lock(mutex_);
    steps_.clear();
  }
  // The number of database openings still to fail.
  std::atomic<int> databaseFailures{0};
  // Set if any start runs outside the worker queue; every test that checks it expects false.
  std::atomic<bool> startedOffWorkerQueue{false};

  // Each override records its step name and then calls the base. The recorded list is therefore
  // the order in which the base start calls them.
  foundation::Status startMeasurementOnWorkerQueue() override {
    if (!scheduler()->isOnWorkerQueue()) startedOffWorkerQueue = true;
    record("start");
    return QZMMeasurement::startMeasurementOnWorkerQueue();
  }
  void setProspectiveConsentSettings() override {
    record("consent");
    QZMMeasurement::setProspectiveConsentSettings();
  }
  void updatePersistedAppIDFromDXV() override {
    record("platform app ID");
    QZMMeasurement::updatePersistedAppIDFromDXV();
  }
  void tcfClientSetConsentFromData() override {
    record("TCF consent");
    QZMMeasurement::tcfClientSetConsentFromData();
  }

 protected:
  std::shared_ptr<QZMIdentity> makeIdentity() override {
    record("identity");
    return QZMMeasurement::makeIdentity();
  }
  foundation::Result<std::shared_ptr<QZMDatabase>> makeDatabase() override {
    record("database");
    // While the count is above zero, each opening fails with SQLite error 14 and uses up one
    // failure. With 1000, every opening of a start fails; with 1, the second opening succeeds.
    if (databaseFailures > 0) {
      --databaseFailures;
      return foundation::Error("SQLite", 14, "unable to open database file");
    }
    return QZMMeasurement::makeDatabase();
  }
  foundation::Result<std::shared_ptr<QZMRemoteConfig>> makeRemoteConfig() override {
    record("remote configuration");
    return QZMMeasurement::makeRemoteConfig();
  }
  foundation::Status makeAudience() override {
    record("audiences");
    return QZMMeasurement::makeAudience();
  }
  std::shared_ptr<QZMTCFClient> makeTCFClient() override {
    record("TCF client");
    return QZMMeasurement::makeTCFClient();
  }

 private:
  // Appends under the same lock that steps and clearSteps take.
  void record(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

// Fixture that clears consent, analytics and experiments state before and after each test, since
// that state is shared by every engine in the process.
class EngineStartup : public testkit::FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    QZMConsentSettingsUtil::clearAllSettings();
    QZMAnalytics::resetForTests();
    // Not started: no experiments fetch leaves a test.
    QZMEManager::setSharedInstance(QZMEManager::init());
  }

  void TearDown() override {
    // The fixture's engine is drained before release, so no queued start or disabling runs against
    // state that the next lines clear.
    if (engine) drain(engine);
    engine.reset();
    // Without this, shared instances would carry over into the next test and change what
    // sharedInstance returns there.
    QZMMeasurementBase::setSharedInstance(nullptr);
    QZMIdentity::setSharedInstance(nullptr);
    QZMEManager::setSharedInstance(nullptr);
    QZMConsentSettingsUtil::clearAllSettings();
    FoundationTest::TearDown();
  }

  // The lines telling the host to configure the app first.
  std::size_t configureAppWarnings() const {
    std::size_t count = 0;
    // Counts matching lines among those kept since the last clearing.
    for (const auto& line : utilities->lines()) count += line.messageCode == "I-ACS023147";
    return count;
  }

  // Runs the worker queue until the enabling, and the disabling a failed
  // start queues behind it, have run.
  static void drain(const std::shared_ptr<QZMMeasurement>& measurement) {
    for (int i = 0; i < 3; ++i) testkit::settle(measurement->scheduler()->workerQueue());
  }

  // The one file path every engine here opens, and the one tests delete, read or lock.
  static std::string databasePath() { return QZMApplicationSupportFilePath(kQZMDatabaseFileName); }

  std::shared_ptr<RecordingEngine> engine;
};

TEST_F(EngineStartup, TheFirstStartMakesTheComponentsInTheirFixedOrder) {
  // With this origin set, the platform app ID step copies the app's own ID; this is checked below.
  QZMIdentifiers::sharedInstance()->setOrigin(kQZMOriginZarnholt);
  engine = RecordingEngine::make("1:1234:ios:abcd");
  drain(engine);

  // Every step runs once. Identity comes first, then consent and the platform app ID, then the
  // database and remote configuration, then audiences. The TCF client comes last, with its consent
  // applied after it exists.
  EXPECT_EQ(engine->steps(), (std::vector<std::string>{"start", "identity", "consent", "platform app ID", "database",
                                                        "remote configuration", "audiences", "TCF client",
                                                        "TCF consent"}));
  EXPECT_FALSE(engine->startedOffWorkerQueue);
  EXPECT_TRUE(engine->isEnabled());
  EXPECT_TRUE(engine->didInitializeComponents());
  ASSERT_NE(engine->database(), nullptr);
  EXPECT_EQ(engine->database()->databasePath(), databasePath());
  EXPECT_TRUE(foundation::fileExists(databasePath()));
  ASSERT_NE(engine->remoteConfigInstance(), nullptr);
  EXPECT_EQ(engine->remoteConfigInstance()->appID(), "1:1234:ios:abcd");
  EXPECT_NE(engine->tcfClient(), nullptr);
  EXPECT_EQ(engine->identity(), QZMIdentity::sharedInstance());
  // Under the core framework's origin the app's ID is the platform app ID.
  EXPECT_EQ(engine->persistedConfig()->appIDFromDXV(), "1:1234:ios:abcd");

  // Ready before the switch-on is announced, each once.
  auto lines = monitorLines();
  // Gives the index of the first line with the code, or the line count when none exists, so a
  // missing 23016 also fails the ordering check.
  auto position = [&](std::int64_t code) {
    return std::find_if(lines.begin(), lines.end(), [&](const auto& line) { return line.messageCode == code; }) -
           lines.begin();
  };
  // Each line appears once. 23011, the line a failed start logs, must not appear.
  EXPECT_EQ(linesWithCode(23016).size(), 1u);
  EXPECT_EQ(linesWithCode(23012).size(), 1u);
  EXPECT_LT(position(23016), position(23012));
  EXPECT_TRUE(linesWithCode(23011).empty());
}

TEST_F(EngineStartup, EnablingAndDisablingRunOnTheWorkerQueueAndMakeTheComponentsOnce) {
  engine = RecordingEngine::make("1:1234:ios:abcd");
  drain(engine);
  ASSERT_TRUE(engine->isEnabled());
  // The first switch was remembered as the app's deferred choice (on) until
  // the first open reported it.
  EXPECT_EQ(QZMAnalytics::deferredAnalyticsCollection(), std::nullopt);
  // A delayed task is queued so that its cancellation on disabling can be seen.
  engine->alarm()->runAfterDelay(3600, [] {});
  ASSERT_TRUE(engine->alarm()->scheduledTimestamp());

  // Disabling runs on the worker queue. It cancels the alarm and logs 23013 once, but keeps the
  // components and the database the start made.
  engine->setEnabled(false);
  drain(engine);
  EXPECT_FALSE(engine->isEnabled());
  EXPECT_FALSE(engine->alarm()->scheduledTimestamp());
  EXPECT_EQ(linesWithCode(23013).size(), 1u);
  EXPECT_TRUE(engine->didInitializeComponents());
  auto database = engine->database();
  EXPECT_NE(database, nullptr);

  engine->clearSteps();
  // Enabling again runs only the start step. Nothing is made again, the database is the same
  // object, and 23012 is logged a second time.
  engine->setEnabled(true);
  drain(engine);
  EXPECT_TRUE(engine->isEnabled());
  EXPECT_EQ(engine->steps(), std::vector<std::string>{"start"});
  EXPECT_EQ(engine->database(), database);
  EXPECT_EQ(linesWithCode(23012).size(), 2u);
  EXPECT_FALSE(engine->startedOffWorkerQueue);
  // Only the first switch after the first open is remembered: off.
  EXPECT_EQ(QZMAnalytics::deferredAnalyticsCollection(), Object(1));
}

TEST_F(EngineStartup, TheHostOptionThePersistedStateAndDeactivationDecideTheFirstSwitch) {
  struct Case {
    bool deactivated;
    std::int64_t persistedState;
    bool hostOption;
    bool expected;
  };
  // Persisted state 0 leaves the choice to the host option. State 1 enables and state 2 disables
  // whatever the option says. A deactivated engine is never enabled, even with state 1 and the
  // option on.
  const Case cases[] = {
      {false, 0, true, true},  {false, 0, false, false}, {false, 1, false, true},
      {false, 2, true, false}, {true, 1, true, false},   {true, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "deactivated " << c.deactivated << ", state " << c.persistedState
                                    << ", option " << c.hostOption);
    clearMonitorLines();
    QZMPersistedConfig::sharedInstance()->setMeasurementEnabledState(c.persistedState);
    // A fresh engine per case reads, at creation, the state written just above.
    auto measurement = RecordingEngine::make("1:1234:ios:abcd", c.hostOption, c.deactivated);
    EXPECT_EQ(measurement->shouldEnableMeasurement(), c.expected);
    // The decision is already made at creation, before any drain, and the start on the worker
    // queue keeps it.
    EXPECT_EQ(measurement->wasEnabledDuringInitialization(), c.expected);
    drain(measurement);
    EXPECT_EQ(measurement->isEnabled(), c.expected);
    EXPECT_EQ(measurement->didInitializeComponents(), c.expected);

    if (c.deactivated) {
      // Enabling cannot undo the host's deactivation.
      measurement->setEnabled(true);
      drain(measurement);
      EXPECT_FALSE(measurement->isEnabled());
      // The refused enabling logs 23206 once and is not remembered as a deferred choice.
      EXPECT_EQ(linesWithCode(23206).size(), 1u);
      EXPECT_FALSE(QZMAnalytics::deferredAnalyticsCollection());
    }
    // The deferred choice is process-wide. It is cleared so it does not carry into the next case.
    QZMAnalytics::setDeferredAnalyticsCollection(std::nullopt);
  }
}

TEST_F(EngineStartup, TheSharedEngineIsAnsweredForEveryKindOfEngineAndNoneForAStandInThatIsNoEngine) {
  // Registers the class name that the tests treat as the presence of the public API.
  utilities->addClass("ZNHAnalytics");
  auto recording = RecordingEngine::make("1:1234:ios:abcd");
  QZMMeasurementBase::setSharedInstance(recording);
  // While the shared base instance is a QZMMeasurement, sharedInstance returns it. A double of the
  // base that is not one yields nullptr.
  EXPECT_EQ(QZMMeasurement::sharedInstance(), recording);

  QZMMeasurementBase::setSharedInstance(std::make_shared<testkit::MeasurementDouble>());
  EXPECT_EQ(QZMMeasurement::sharedInstance(), nullptr);
  EXPECT_EQ(configureAppWarnings(), 0u) << "an instance was set: nobody is told to configure the app";
  // This engine is not the fixture's, so TearDown would not drain it; it is drained here.
  drain(recording);
}

TEST_F(EngineStartup, AnEmptyAppIDMakesNoEngineAndNoLaterCallMakesOne) {
  utilities->addClass("ZNHAnalytics");
  EXPECT_EQ(QZMMeasurement::sharedInstance(), nullptr);
  // Asking for the shared engine when none was created logs the configure warning once.
  EXPECT_EQ(configureAppWarnings(), 1u);

  // An empty app ID creates nothing and logs 23170.
  QZMMeasurement::initializeSharedInstanceWithAppID("", true, false, std::nullopt);
  EXPECT_FALSE(QZMMeasurement::hasSharedInstance());
  EXPECT_EQ(linesWithCode(23170).size(), 1u);
  // The failed attempt still counts as the one creation, so a valid ID afterwards makes no engine
  // either.
  QZMMeasurement::initializeSharedInstanceWithAppID("1:1234:ios:abcd", true, false, std::nullopt);
  EXPECT_FALSE(QZMMeasurement::hasSharedInstance());
  EXPECT_EQ(QZMMeasurement::sharedInstance(), nullptr);
  // Once creation was tried, nobody is told to configure the app again.
  EXPECT_EQ(configureAppWarnings(), 1u);
  // With no engine, the default remote configuration is answered.
  EXPECT_EQ(QZMMeasurement::remoteConfig(), QZMRemoteConfig::defaultInstance());

  // initWithAppID also refuses an empty ID, with a second 23170 line.
  EXPECT_EQ(QZMMeasurement::initWithAppID("", true, false, std::nullopt, nullptr), nullptr);
  EXPECT_EQ(linesWithCode(23170).size(), 2u);
}

TEST_F(EngineStartup, TwoThreadsCreatingTheEngineAtOnceMakeOne) {
  // The barrier releases both threads at once, so both calls race into creation.
  std::barrier start(2);
  auto create = [&] {
    start.arrive_and_wait();
    QZMMeasurement::initializeSharedInstanceWithAppID("1:1234:ios:abcd", true, false, std::nullopt);
  };
  std::thread first(create);
  std::thread second(create);
  first.join();
  second.join();

  auto shared = QZMMeasurement::sharedInstance();
  ASSERT_NE(shared, nullptr);
  // Each new engine logs 23007 once, as the version test checks, so a single line means a single
  // engine was made.
  EXPECT_EQ(linesWithCode(23007).size(), 1u);
  drain(shared);
  EXPECT_TRUE(shared->didInitializeComponents());
  // The running engine's configuration is the one every component reads.
  EXPECT_EQ(QZMMeasurement::remoteConfig(), shared->remoteConfigInstance());
  EXPECT_EQ(QZMRemoteConfig::current(), shared->remoteConfigInstance());
}

TEST_F(EngineStartup, ADatabaseThatOpensAtTheSecondAttemptIsAccepted) {
  engine = RecordingEngine::make("1:1234:ios:abcd", true, false, /*databaseFailures=*/1);
  drain(engine);
  auto steps = engine->steps();
  // The failed opening is retried within the same start: two database steps, and no 23011 failure
  // line.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "database"), 2);
  EXPECT_TRUE(engine->isEnabled());
  EXPECT_TRUE(engine->didInitializeComponents());
  EXPECT_TRUE(linesWithCode(23011).empty());
}

// Another process on the same data home holds the database before every
// statement of the start, at a first run and at a relaunch: a long read, a
// write of its own, or the whole file, taken again as soon as the start has
// waited for it and it let go. The start waits each time, is never switched
// off, takes nothing for damage, and stores what it stores alone.
TEST_F(EngineStartup, ADatabaseAnotherProcessHoldsAtEveryStepOfTheStartIsWaitedFor) {
  using Kind = testkit::OtherConnectionLock::Kind;
  // The start, with two events logged at once that wait for it on the
  // worker queue; then the app's events stored, and the first open if it
  // is (what else the SDK stores of its own depends on earlier tests).
  auto startOnce = [&] {
    clearMonitorLines();
    // The two events are logged before the start has run, so they queue behind it on the worker
    // queue.
    auto measurement = RecordingEngine::make("1:1234:ios:abcd");
    for (const char* name : {"first", "second"}) {
      measurement->logEvent(QZMEvent::initWithOrigin("app", true, name, clock->now(), 0, QZMDictionary()));
    }
    drain(measurement);
    // Read before the engine is released. The shared instance is then cleared so the next call
    // makes a new engine.
    const bool started = measurement->isEnabled() && measurement->didInitializeComponents();
    measurement.reset();
    QZMMeasurementBase::setSharedInstance(nullptr);
    std::vector<std::string> names;
    sqlite3* reader = nullptr;
    // A separate connection reads what reached the file. If it cannot open or prepare, names stays
    // empty and the comparisons below fail.
    if (sqlite3_open_v2(databasePath().c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(reader, "SELECT name FROM raw_events ORDER BY rowid", -1, &statement, nullptr) ==
          SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
          std::string name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
          // Only app events, whose names have no leading underscore, and _f are kept. Other SDK
          // events vary with earlier tests.
          if (!name.starts_with('_') || name == "_f") names.push_back(std::move(name));
        }
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(reader);
    return std::make_pair(started, names);
  };
  for (const bool firstRun : {true, false}) {
    SCOPED_TRACE(firstRun ? "first run" : "relaunch");
    // A first run finds no file; a relaunch finds the last one's, emptied
    // of its events.
    auto fresh = [&] {
      if (firstRun) {
        ASSERT_TRUE(QZMSqliteStore::deleteDatabaseFilesAtPath(databasePath()).ok());
        return;
      }
      sqlite3* writer = nullptr;
      ASSERT_EQ(sqlite3_open_v2(databasePath().c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(writer, "DELETE FROM raw_events", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(writer);
    };
    // A relaunch needs a file left by an earlier start, made here before fresh deletes its events.
    if (!firstRun) (void)startOnce();
    fresh();
    int statements = 0;
    std::pair<bool, std::vector<std::string>> alone;
    {
      // This lock is used to count the start's statements. Its run is the reference: more than ten
      // statements, and each app event stored once.
      testkit::OtherConnectionLock counting(databasePath(), Kind::kRead, 0);
      alone = startOnce();
      statements = counting.statements();
    }
    ASSERT_TRUE(alone.first);
    ASSERT_GT(statements, 10);
    ASSERT_EQ(std::count(alone.second.begin(), alone.second.end(), "first"), 1);
    ASSERT_EQ(std::count(alone.second.begin(), alone.second.end(), "second"), 1);
    for (Kind kind : {Kind::kRead, Kind::kWrite, Kind::kExclusive}) {
      SCOPED_TRACE(testkit::OtherConnectionLock::nameOf(kind));
      fresh();
      std::pair<bool, std::vector<std::string>> held;
      int waits = 0;
      {
        // Held again at every statement, for each kind in turn. The run must store the same names
        // as the reference, log no 23011, leave no .corrupt file and have waited at least once.
        testkit::OtherConnectionLock other(databasePath(), kind, testkit::OtherConnectionLock::kEveryStatement);
        held = startOnce();
        waits = other.waitedFor();
      }
      EXPECT_TRUE(held.first);
      EXPECT_TRUE(linesWithCode(23011).empty());
      EXPECT_FALSE(foundation::fileExists(databasePath() + ".corrupt"));
      EXPECT_EQ(held.second, alone.second);
      EXPECT_GT(waits, 0);
    }
  }
}

// The rows of raw_events as a connection of its own finds them: (name, count).
std::map<std::string, std::int64_t> storedEventNames(const std::string& path) {
  // If the file cannot be opened or has no raw_events table, the map comes back empty.
  std::map<std::string, std::int64_t> names;
  sqlite3* reader = nullptr;
  if (sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(reader, "SELECT name, count(*) FROM raw_events GROUP BY name", -1, &statement, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        names[reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))] = sqlite3_column_int64(statement, 1);
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(reader);
  return names;
}

// Sums the counts, so an empty map gives 0.
std::int64_t total(const std::map<std::string, std::int64_t>& names) {
  std::int64_t sum = 0;
  for (const auto& [name, count] : names) sum += count;
  return sum;
}

// True only when the first row of integrity_check reads "ok". A failed open, prepare or step gives
// false.
bool passesIntegrityCheck(const std::string& path) {
  sqlite3* reader = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    ok = sqlite3_prepare_v2(reader, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
         sqlite3_step(statement) == SQLITE_ROW &&
         std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) == "ok";
    sqlite3_finalize(statement);
  }
  sqlite3_close(reader);
  return ok;
}

// Held by another connection at the start, however long, the file is waited
// for: the start says so once, as the wait begins, and opens the file once
// it is free, storing what was logged meanwhile. An exit during the wait ends
// it: the start stops without saying it failed, the file is left as it was,
// and the event logged meanwhile is counted as unwritten. TOLV_LONG_HOLDS=1
// adds a hold of 30 s.
TEST_F(EngineStartup, ADatabaseHeldAtTheStartIsWaitedForUntilItIsFreeOrTheExit) {
  using std::chrono::milliseconds;
  struct Case {
    std::string title;
    milliseconds heldFor;
    bool exitDuringWait;
  };
  std::vector<Case> cases = {
      {"held for 1 s", milliseconds(1000), false},
      {"held for 6 s", milliseconds(6000), false},
      {"the exit comes during the first wait", milliseconds(100), true},
  };
  // The 30-second case is added whenever the variable is set, whatever its value.
  if (std::getenv("TOLV_LONG_HOLDS")) cases.push_back({"held for 30 s", milliseconds(30000), false});
  // The directory must exist before the other connection can create the file.
  ASSERT_TRUE(foundation::createDirectory(foundation::deletingLastPathComponent(databasePath())).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    clearMonitorLines();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(databasePath().c_str(), &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE IF NOT EXISTS other_rows (v INTEGER)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The exclusive transaction keeps the file locked against the engine until the COMMIT below.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The tallies and the row count are process-wide or file-wide, so each case compares against
    // values taken before its engine exists.
    const QZMEventAccount::Tally unwrittenBefore = QZMEventAccount::unwritten();
    const std::int64_t storedBefore = total(storedEventNames(databasePath()));
    auto measurement = RecordingEngine::make("1:1234:ios:abcd");
    measurement->logEvent(QZMEvent::initWithOrigin("app", true, "meanwhile", clock->now(), 0, QZMDictionary()));
    for (int i = 0; i < 60000 && linesWithCode(23299).empty(); ++i) std::this_thread::sleep_for(milliseconds(1));
    ASSERT_EQ(linesWithCode(23299).size(), 1u);
    std::this_thread::sleep_for(c.heldFor);
    // Still waiting after the hold: no component is made while the file is locked.
    EXPECT_FALSE(measurement->didInitializeComponents());
    // In the exit case the account is closed and the queue drained while the lock is still held,
    // so the start ends during its wait.
    if (c.exitDuringWait) (void)QZMEventAccount::close();
    if (c.exitDuringWait) drain(measurement);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    drain(measurement);

    EXPECT_EQ(linesWithCode(23299).size(), 1u);
    EXPECT_TRUE(linesWithCode(23011).empty());
    EXPECT_TRUE(linesWithCode(12002).empty());
    EXPECT_FALSE(foundation::fileExists(databasePath() + ".corrupt"));
    const auto steps = measurement->steps();
    // One database step only: the wait happens inside that opening, not by retrying it.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "database"), 1);
    if (c.exitDuringWait) {
      EXPECT_FALSE(measurement->didInitializeComponents());
      // After an exit, no row was added, and the one event logged meanwhile raises the unwritten
      // SDK tally by one.
      EXPECT_EQ(total(storedEventNames(databasePath())), storedBefore);
      EXPECT_EQ(QZMEventAccount::unwritten()[QZMEventAccount::kSDKEvent],
                unwrittenBefore[QZMEventAccount::kSDKEvent] + 1);
    } else {
      EXPECT_TRUE(measurement->isEnabled());
      EXPECT_TRUE(measurement->didInitializeComponents());
      EXPECT_EQ(storedEventNames(databasePath())["meanwhile"], 1);
      EXPECT_EQ(QZMEventAccount::unwritten(), unwrittenBefore);
    }
    measurement.reset();
    QZMMeasurementBase::setSharedInstance(nullptr);
    // Reopens the account the exit case closed and deletes the file, so each case begins with no
    // file.
    QZMEventAccount::reopenForTests();
    ASSERT_TRUE(QZMSqliteStore::deleteDatabaseFilesAtPath(databasePath()).ok());
  }
}

// The statement at which the exit closes the account (0 for none), and the
// statements on the database file so far.
std::atomic<int> gCloseAtStatement{0};
// Counts statements on the database file only; it is reset at each start.
std::atomic<int> gStatements{0};

// Runs before each SQLite step. Statements on other files are ignored. When the count reaches
// gCloseAtStatement, the account is closed. Since the count starts at 1, a target of 0 never
// closes it.
void closeAtStatement(const std::string& path, sqlite3_stmt*) {
  if (path != QZMApplicationSupportFilePath(kQZMDatabaseFileName)) return;
  if (++gStatements == gCloseAtStatement.load()) (void)QZMEventAccount::close();
}

// A file of an older schema, with rows, whose start migrates it: wherever
// among the start's statements the exit comes, the file is never set aside
// or emptied, every row it held is still there, the start does not say it
// failed, and each event the SDK took on is either stored or counted as
// unwritten.
TEST_F(EngineStartup, TheExitAtAnyStatementOfAStartThatMigratesTheFileNeverSetsItAside) {
  constexpr int kOlderRows = 40;
  // Rebuilds the file from nothing in one transaction: raw_events and app_metadata in the older
  // layout, one metadata row and 40 rows named "older".
  auto writeOlderFile = [&] {
    ASSERT_TRUE(QZMSqliteStore::deleteDatabaseFilesAtPath(databasePath()).ok());
    ASSERT_TRUE(foundation::createDirectory(foundation::deletingLastPathComponent(databasePath())).ok());
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open_v2(databasePath().c_str(), &writer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    std::string sql =
        "BEGIN;"
        "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, metadata_fingerprint INTEGER NOT "
        "NULL, data BLOB NOT NULL);"
        "CREATE TABLE app_metadata (last_bundle_index INTEGER NOT NULL, last_bundle_end_timestamp REAL NOT NULL);"
        "INSERT INTO app_metadata (rowid, last_bundle_index, last_bundle_end_timestamp) VALUES (1, 3, 0);";
    for (int i = 0; i < kOlderRows; ++i) sql += "INSERT INTO raw_events VALUES ('older', 1700000000, 7, x'0a');";
    sql += "COMMIT;";
    ASSERT_EQ(sqlite3_exec(writer, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);
  };
  // Removes the step hook when the test ends, even when an ASSERT returns early.
  absl::Cleanup unhook = [] { QZMSqliteStore::setBeforeStepForTests(nullptr); };
  QZMSqliteStore::setBeforeStepForTests(&closeAtStatement);
  // One start with two events logged at once, closed at the statement given.
  auto startOnce = [&](int closeAt) {
    clearMonitorLines();
    gStatements = 0;
    gCloseAtStatement = closeAt;
    const QZMEventAccount::Tally acceptedBefore = QZMEventAccount::accepted();
    const QZMEventAccount::Tally unwrittenBefore = QZMEventAccount::unwritten();
    auto measurement = RecordingEngine::make("1:1234:ios:abcd");
    for (const char* name : {"first", "second"}) {
      measurement->logEvent(QZMEvent::initWithOrigin("app", true, name, clock->now(), 0, QZMDictionary()));
    }
    drain(measurement);
    measurement.reset();
    QZMMeasurementBase::setSharedInstance(nullptr);
    const auto names = storedEventNames(databasePath());
    EXPECT_FALSE(foundation::fileExists(databasePath() + ".corrupt"));
    EXPECT_TRUE(passesIntegrityCheck(databasePath()));
    EXPECT_EQ(names.count("older") ? names.at("older") : 0, kOlderRows) << "the file's rows are all kept";
    EXPECT_TRUE(linesWithCode(12002).empty());
    EXPECT_TRUE(linesWithCode(23011).empty());
    // Every SDK event accepted during this start is either a row beyond the 40 older ones or an
    // unwritten count. For example, 3 new rows and 1 unwritten require 4 accepted.
    const std::int64_t accepted =
        QZMEventAccount::accepted()[QZMEventAccount::kSDKEvent] - acceptedBefore[QZMEventAccount::kSDKEvent];
    const std::int64_t unwritten =
        QZMEventAccount::unwritten()[QZMEventAccount::kSDKEvent] - unwrittenBefore[QZMEventAccount::kSDKEvent];
    EXPECT_EQ(accepted, total(names) - kOlderRows + unwritten) << "each event is stored or counted as unwritten";
    QZMEventAccount::reopenForTests();
    return gStatements.load();
  };
  writeOlderFile();
  // A run without an exit counts the statements of a full migrating start.
  const int statements = startOnce(0);
  ASSERT_GT(statements, 10);
  // Then one run per statement index, each on a freshly written older file. With N statements that
  // makes N runs, stopping at the first fatal failure.
  for (int closeAt = 1; closeAt <= statements && !HasFatalFailure(); ++closeAt) {
    SCOPED_TRACE("the exit at statement " + std::to_string(closeAt) + " of " + std::to_string(statements));
    writeOlderFile();
    (void)startOnce(closeAt);
  }
}

TEST_F(EngineStartup, AFailedStartIsLoggedWithItsErrorAndLeavesNothingHalfStarted) {
  struct Case {
    const char* name;
    std::string appID;
    int databaseFailures;
    std::string expectedError;
  };
  const Case cases[] = {
      {"database never opens", "1:1234:ios:abcd", 1000, "SQLite 14: unable to open database file"},
      {"configuration refused", "", 0, "Cannot init remote configuration without valid Dralix App ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearMonitorLines();
    auto measurement = RecordingEngine::make(c.appID, true, false, c.databaseFailures);
    drain(measurement);

    auto failures = linesWithCode(23011);
    ASSERT_EQ(failures.size(), 1u);
    // The failure line has level 0 and carries the error as its only context.
    EXPECT_EQ(failures[0].level, 0);
    ASSERT_EQ(failures[0].contexts.size(), 1u);
    EXPECT_NE(failures[0].contexts[0].find(c.expectedError), std::string::npos) << failures[0].contexts[0];
    // The failed start is followed by one disabling (23013) and no enabling line (23012). Every
    // component stays null.
    EXPECT_EQ(linesWithCode(23013).size(), 1u);
    EXPECT_TRUE(linesWithCode(23012).empty());
    EXPECT_FALSE(measurement->isEnabled());
    EXPECT_FALSE(measurement->didInitializeComponents());
    EXPECT_EQ(measurement->database(), nullptr);
    EXPECT_EQ(measurement->remoteConfigInstance(), nullptr);
    EXPECT_EQ(measurement->tcfClient(), nullptr);
  }

  // The next enabling tries the whole start again.
  engine = RecordingEngine::make("1:1234:ios:abcd", true, false, 1000);
  drain(engine);
  ASSERT_FALSE(engine->isEnabled());
  // Lifting the failures and enabling runs the whole start again, and this time it succeeds.
  engine->databaseFailures = 0;
  engine->setEnabled(true);
  drain(engine);
  EXPECT_TRUE(engine->isEnabled());
  EXPECT_TRUE(engine->didInitializeComponents());
  EXPECT_NE(engine->database(), nullptr);
}

TEST_F(EngineStartup, DataIsDueForAWipeAfterAnUnfinishedResetOrAChangedPlatformAppID) {
  struct Case {
    std::int64_t retryCount;
    std::optional<std::string> fromIdentity;
    std::optional<std::string> persisted;
    bool expected;
  };
  // Retry counts 1 through 9 call for a wipe whatever the IDs. For 0, 10 and -1, the IDs decide: a
  // wipe only when both are given, the identity's is not empty, and they differ, as "a" and "b"
  // do.
  const Case cases[] = {
      {0, "a", "a", false},          {0, "a", "b", true},   {0, std::nullopt, "b", false},
      {0, "a", std::nullopt, false}, {0, "", "b", false},   {1, "a", "a", true},
      {3, std::nullopt, std::nullopt, true}, {9, "a", "a", true}, {10, "a", "a", false},
      {-1, "a", "a", false},
  };
  engine = RecordingEngine::make("1:1234:ios:abcd");
  // Its own start reads and resets the count.
  drain(engine);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "retries " << c.retryCount << ", " << c.fromIdentity.value_or("(nil)")
                                    << " vs " << c.persisted.value_or("(nil)"));
    QZMAnalytics::settingsStore()->setInteger(c.retryCount, kQZMResetRetryCountKey);
    // The first argument is "ignored" in every case. The result follows the stored retry count and
    // the two optional IDs.
    EXPECT_EQ(engine->shouldWipeDataWithAppID("ignored", c.fromIdentity, c.persisted), c.expected);
  }
}

TEST_F(EngineStartup, StartPicksTheHighestRankingConsentKnown) {
  const Dictionary granted = {{"ad_storage", "granted"}};
  const Dictionary denied = {{"ad_storage", "denied"}};
  // What the run holds once the stored consent is loaded, and a call or a
  // reset made before the start changed it.
  const Dictionary unsetByAReset = {{"ad_storage", "denied"}};
  const Dictionary storedBeforeTheReset = {{"ad_storage", "denied"}, {"ad_personalization", "denied"}};
  struct Case {
    const char* name;
    QZMConsentSource current;
    std::optional<Dictionary> held;
    std::optional<Dictionary> tcf;
    std::optional<Dictionary> host;
    std::optional<Dictionary> start;
    bool plistGranted;
    bool publicAPI;
    std::optional<Dictionary> expectedSettings;
    QZMConsentSource expectedSource;
  };
  // TCF alone wins when nothing is set, but the host's call outranks it. A current TCF source
  // keeps TCF. The granted property list and plain start settings each set their own source. Under
  // the public API, first-party consent is dropped. A higher source in force ignores start
  // settings.
  const Case cases[] = {
      {"TCF alone", kQZMConsentSourceUnset, {}, granted, {}, {}, false, false, granted, kQZMConsentSourceTCF},
      {"the host's call keeps TCF out", kQZMConsentSourceUnset, {}, granted, denied, {}, false, false, denied,
       kQZMConsentSourceAPI},
      {"TCF again over its own source", kQZMConsentSourceTCF, granted, granted, denied, {}, false, false, granted,
       kQZMConsentSourceTCF},
      {"the property list", kQZMConsentSourceUnset, {}, {}, {}, denied, true, false, granted,
       kQZMConsentSourceInfoPlist},
      {"start settings", kQZMConsentSourceUnset, {}, {}, {}, denied, false, false, denied,
       kQZMConsentSourceFirstParty},
      {"first-party consent ends under the public API", kQZMConsentSourceOtherKey, {}, {}, {}, denied, false, true,
       std::nullopt, kQZMConsentSourceUnset},
      {"lower-ranking start settings change nothing", kQZMConsentSourceAPI, {}, {}, {}, denied, false, false,
       std::nullopt, kQZMConsentSourceAPI},
      // The stored copy of the source in force is in force already: put in
      // again, it would bring back what a reset unset for this run.
      {"what a reset unset stays unset", kQZMConsentSourceAPI, unsetByAReset, {}, storedBeforeTheReset, {}, false,
       false, unsetByAReset, kQZMConsentSourceAPI},
      {"what a reset unset stays unset over TCF", kQZMConsentSourceTCF, unsetByAReset, storedBeforeTheReset, {}, {},
       false, false, unsetByAReset, kQZMConsentSourceTCF},
  };
  // The engine is made disabled, so the consent step runs only when called below.
  engine = RecordingEngine::make("1:1234:ios:abcd", /*enabled=*/false);
  drain(engine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from cleared consent. The source key is stored only together with held
    // settings.
    QZMAnalytics::clearConsent();
    if (c.held) QZMConsentSettingsUtil::setConsentSettings(c.held);
    if (c.current != kQZMConsentSourceUnset) QZMConsentSettingsUtil::setConsentSource(c.current);
    auto store = QZMAnalytics::settingsStore();
    if (c.held) store->setInteger(c.current, kQZMConsentSourceKey);
    if (c.tcf) store->setObject(Object(*c.tcf), kQZMConsentSettingsTCFKey);
    if (c.host) store->setObject(Object(*c.host), kQZMConsentSettings3PKey);
    if (c.start) store->setObject(Object(*c.start), kQZMConsentSettingsOnStartKey);
    Dictionary info;
    if (c.plistGranted) info["DRALIX_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE"] = true;
    home->setInfoPlist(info);
    if (c.publicAPI) utilities->addClass("ZNHAnalytics");

    // Called directly, so the case's stored keys, property list and public API class are its only
    // inputs.
    engine->setProspectiveConsentSettings();
    EXPECT_EQ(QZMConsentSettingsUtil::consentSource(), c.expectedSource);
    if (c.expectedSettings) {
      EXPECT_EQ(QZMConsentSettingsUtil::consentSettings(), c.expectedSettings);
      EXPECT_EQ(QZMAnalytics::persistedConsentSource(), c.expectedSource);
    } else if (c.publicAPI) {
      // Forgotten, persisted keys too.
      EXPECT_FALSE(store->objectForKey(kQZMConsentSettingsOnStartKey));
      // The persisted source is reset as well as the settings in memory.
      EXPECT_EQ(QZMAnalytics::persistedConsentSource(), kQZMConsentSourceUnset);
    }
  }
}

TEST_F(EngineStartup, TheFirstStartAppliesAnAppInstanceIDLeftByAResetAndDropsStaleRollouts) {
  // The first start applies an app instance ID left by a reset and then clears it. The on-start
  // consent, stored rollouts and Vornad app ID are cleared too.
  QZMAnalytics::setAppInstanceIDAfterReset("0123456789abcdef0123456789abcdef");
  QZMAnalytics::settingsStore()->setObject(Object(Dictionary{{"ad_storage", "granted"}}),
                                           kQZMConsentSettingsOnStartKey);
  auto config = QZMPersistedConfig::sharedInstance();
  config->setZarnholtFeatureRollouts("rollouts");
  config->setAppIDFromVornad("old");

  engine = RecordingEngine::make("1:1234:ios:abcd");
  drain(engine);
  ASSERT_TRUE(engine->didInitializeComponents());
  EXPECT_EQ(engine->identity()->appInstanceID(), "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(QZMAnalytics::appInstanceIDAfterReset());
  EXPECT_FALSE(QZMAnalytics::consentSettings1PStart());
  EXPECT_FALSE(config->zarnholtFeatureRollouts());
  EXPECT_FALSE(config->appIDFromVornad());

  // With the remote-config SDK in the process its rollouts stay.
  utilities->addClass("ZNHRemoteConfig");
  // With the ZNHRemoteConfig class registered, a second start leaves the rollouts in place.
  config->setZarnholtFeatureRollouts("rollouts");
  auto other = RecordingEngine::make("1:1234:ios:abcd");
  drain(other);
  EXPECT_EQ(config->zarnholtFeatureRollouts(), "rollouts");
}

TEST_F(EngineStartup, TheLoadTimeIsKeptUntilTheFirstOpenIsReported) {
  QZMAnalytics::setLoadTimestamp(1000);
  auto config = QZMPersistedConfig::sharedInstance();
  // Both engines are disabled, so neither reports a first open, and the stored load time stays.
  engine = RecordingEngine::make("1:1234:ios:abcd", false);
  // The first load time becomes the init time and is persisted as 1000.0.
  EXPECT_EQ(engine->initTimestamp(), 1000);
  EXPECT_EQ(config->loadTimestampValue(), Object(1000.0));

  // A later launch that has not reported its first open keeps the first time.
  QZMAnalytics::setLoadTimestamp(2000);
  // The second launch's load time of 2000 is ignored in favour of the stored 1000.
  auto relaunched = RecordingEngine::make("1:1234:ios:abcd", false);
  EXPECT_EQ(relaunched->initTimestamp(), 1000);
  drain(relaunched);
}

TEST_F(EngineStartup, ScreenReportingIsAnnouncedUnlessTheInfoPlistTurnsItOff) {
  struct Case {
    Dictionary info;
    bool announced;
  };
  // An absent or true key leads to the 23220 announcement, and either key set to false turns it
  // off. ScreenReportingEnabled true outweighs the other key set to false. A string "NO" is not a
  // boolean false, so it still announces.
  const Case cases[] = {
      {{}, true},
      {{{"ZarnholtScreenReportingEnabled", false}}, false},
      {{{"ZarnholtAutomaticScreenReportingEnabled", false}}, false},
      {{{"ZarnholtScreenReportingEnabled", true}, {"ZarnholtAutomaticScreenReportingEnabled", false}}, true},
      {{{"ZarnholtScreenReportingEnabled", "NO"}}, true},
  };
  utilities->addClass("ZNHAnalytics");
  for (const Case& c : cases) {
    SCOPED_TRACE(Object(c.info).description());
    home->setInfoPlist(c.info);
    clearMonitorLines();
    auto measurement = RecordingEngine::make("1:1234:ios:abcd");
    // Logged at once: they wait for the start on the worker queue.
    for (const char* name : {"first", "second"}) {
      measurement->logEvent(QZMEvent::initWithOrigin("app", true, name, clock->now(), 0, QZMDictionary()));
    }
    drain(measurement);
    ASSERT_TRUE(measurement->isEnabled());
    // Each case uses a fresh engine and fresh lines, so the count reflects only that case's
    // property list.
    EXPECT_EQ(linesWithCode(23220).size(), c.announced ? 1u : 0u);
  }
}

TEST_F(EngineStartup, TheEngineAnnouncesItsVersionAndTheLoggingSwitches) {
  struct Case {
    bool publicAPI;
    std::string version;
    std::string debugHint;
  };
  // Without the public API, the version is shown as one number and the debug argument uses the QZM
  // prefix. With it, the version is dotted and the prefix is ZNH.
  const Case cases[] = {
      {false, "Analytics v.111400000 started", "application argument: -QZMAnalyticsDebugEnabled"},
      {true, "Analytics v.11.14.0 started", "application argument: -ZNHAnalyticsDebugEnabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    clearMonitorLines();
    if (c.publicAPI) utilities->addClass("ZNHAnalytics");
    // initWithAppID makes the engine directly. It is disabled, so no start follows on the queue.
    auto measurement = QZMMeasurement::initWithAppID("1:1234:ios:abcd", false, false, std::nullopt, nullptr);
    ASSERT_NE(measurement, nullptr);
    drain(measurement);
    ASSERT_EQ(linesWithCode(23007).size(), 1u);
    EXPECT_EQ(linesWithCode(23007)[0].message, c.version);
    // 23222 appears only with the public API. 23008, 23009 and 23207 appear once each in both
    // cases.
    EXPECT_EQ(linesWithCode(23222).size(), c.publicAPI ? 1u : 0u);
    ASSERT_EQ(linesWithCode(23008).size(), 1u);
    EXPECT_NE(linesWithCode(23008)[0].message.find(c.debugHint), std::string::npos);
    EXPECT_EQ(linesWithCode(23009).size(), 1u);
    EXPECT_EQ(linesWithCode(23207).size(), 1u);
    EXPECT_EQ(measurement->scheduler()->workerQueue()->label(), kQZMWorkerQueueLabel);
    EXPECT_EQ(measurement->alarm()->name(), kQZMMeasurementTimerName);
    EXPECT_EQ(measurement->databaseName(), kQZMDatabaseFileName);
    EXPECT_NE(measurement->network(), nullptr);
  }
}

TEST_F(EngineStartup, NetworkLogLinesReachTheMonitorAtItsLevels) {
  engine = RecordingEngine::make("1:1234:ios:abcd", false);
  // Pairs of network level and expected monitor level: 3→1, 4→4, 5→3, 6→6, 7→7. Levels 2 and 8,
  // outside those, both map to 3.
  const std::pair<int, std::int64_t> levels[] = {{3, 1}, {4, 4}, {5, 3}, {6, 6}, {7, 7}, {2, 3}, {8, 3}};
  for (auto [networkLevel, monitorLevel] : levels) {
    SCOPED_TRACE(networkLevel);
    clearMonitorLines();
    engine->DRKNetwork_logWithLevel(networkLevel, 901001, "network line");
    auto lines = linesWithCode(901001);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, monitorLevel);
    EXPECT_EQ(lines[0].message, "network line");
  }
  clearMonitorLines();
  // A context passed with the line reaches the monitor as its only context.
  engine->DRKNetwork_logWithLevel(4, 901002, "with context", {QZMLogContext("host")});
  ASSERT_EQ(linesWithCode(901002).size(), 1u);
  EXPECT_EQ(linesWithCode(901002)[0].contexts, std::vector<std::string>{"host"});
}

}  // namespace

}  // namespace startup_test
