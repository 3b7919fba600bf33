// Reset and wipe of the stored data, at the host's request and at start-up,
// and the answers that read stored data: the session ID and the first-open
// time.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/api/QZMAnalytics.h"
#include "measurement/api/ZNHAnalyticsConnector.h"
#include "measurement/consent/ConsentModel.h"
#include "platform/dispatch/OperationQueue.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/engine/QZMPSMContext.h"
#include "measurement/engine/SeenEventsTestKit.h"
#include "measurement/engine/testing/SqliteFile.h"
#include "measurement/foundation/QZMAlarm.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMFileLocations.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/foundation/QZMSqliteStore.h"
#include "measurement/foundation/testkit/ErasedData.h"
#include "measurement/experiments/QZMEDatabase.h"
#include "measurement/experiments/QZMEManager.h"
#include "measurement/experiments/QZMETaskManager.h"
#include "measurement/identity/QZMIdentity.h"
#include "platform/foundation/Files.h"

namespace reset_test {

namespace {

using foundation::Dictionary;
using foundation::Object;

constexpr const char* kOldPlatformAppID = "1:9999:ios:old";

class Reset : public testkit::SeenEventsHost {
 protected:
  std::optional<QZMStoredUserAttribute> attribute(std::string_view name) {
    auto stored = fromWorkerQueue([&] { return engine()->database()->userAttributeWithName(name); });
    return stored.ok() ? *stored : std::nullopt;
  }
  void storeAttribute(const std::string& name, double setTime) {
    ASSERT_TRUE(fromWorkerQueue([&] {
      return engine()->database()->updateUserAttribute({"app", name, Object("v"), setTime}).ok();
    }));
  }
};

TEST_F(Reset, AnEmptyAppInstanceIDIsRefusedUnlessAnalyticsStorageIsDenied) {
  ASSERT_TRUE(configure().ok());
  storeAttribute("plan", clock->now());
  EXPECT_FALSE(engine()->resetAnalyticsDataWithAppInstanceID(std::nullopt));
  EXPECT_EQ(linesWithCode(23167).size(), 1u);
  EXPECT_TRUE(attribute("plan")) << "nothing was wiped";

  QZMConsentSettingsUtil::setConsentSettings(Dictionary{{"analytics_storage", "denied"}});
  ASSERT_TRUE(QZMConsentSettingsUtil::isAnalyticsStorageDenied());
  EXPECT_TRUE(engine()->resetAnalyticsDataWithAppInstanceID(std::nullopt));
  EXPECT_EQ(linesWithCode(23218).size(), 1u);
  EXPECT_FALSE(attribute("plan"));
}

TEST_F(Reset, TheHostsResetWipesTheDataAndReportsANewFirstOpenAtOnce) {
  ASSERT_TRUE(configure().ok());
  settle();
  storeAttribute("plan", clock->now());
  engine()->persistedConfig()->setSessionNumber(5);
  auto lookups = std::make_shared<QZMPSMContext>();
  onWorkerQueue([&] { engine()->setODM1Context(lookups); });
  clock->advance(600);
  forgetSeenEvents();

  QZMAnalytics::resetAnalyticsData();
  settle();
  EXPECT_EQ(linesWithCode(23168).size(), 1u);
  std::shared_ptr<QZMPSMContext> afterReset;
  onWorkerQueue([&] { afterReset = engine()->ODM1Context(); });
  EXPECT_TRUE(afterReset && afterReset != lookups) << "the membership lookups start afresh";
  EXPECT_FALSE(attribute("plan"));
  EXPECT_EQ(engine()->persistedConfig()->sessionNumber(), 0);
  EXPECT_EQ(QZMAnalytics::resetRetryCount(), 0);
  EXPECT_EQ(engine()->persistedConfig()->appInstanceID(), QZMIdentity::sharedInstance()->appInstanceID());

  auto firstOpens = eventsNamed("_f");
  ASSERT_EQ(firstOpens.size(), 1u);
  // The first open before the reset counts as an earlier one; the platform
  // app ID of the data wiped goes with the new one once.
  EXPECT_EQ(firstOpens[0].parameters,
            (Dictionary{{"_pfo", 1}, {"_uwa", 0}, {"_pgmp", std::string(testkit::kTestAppID)}}));
  EXPECT_EQ(firstOpens[0].timestamp, clock->now());
  EXPECT_EQ(attribute("_fi")->value, Object(1));
}

// A reset asked for while the worker is inside an interceptor, whose host
// code then waits for a block of the facade's queue (which the reset's own
// block there is ahead of), holds neither the SDK nor the host: the reset
// is handed to the worker without a wait, the facade's queue goes on, and
// the data is wiped once the interceptor has returned.
TEST_F(Reset, AResetAskedForWhileAnInterceptorWaitsForTheFacadesQueueGoesThrough) {
  ASSERT_TRUE(configure().ok());
  settle();
  storeAttribute("plan", clock->now());
  // Shared with the interceptor, which a failing test may leave waiting.
  struct Host {
    std::promise<void> intercepting, resetAsked;
    std::promise<bool> answered;
  };
  auto host = std::make_shared<Host>();
  engine()->logEventWithOrigin(
      "app", true, "held", {}, clock->now(), true, false, false,
      [host](const std::string&, const std::string&, const QZMDictionary&, double) {
        host->intercepting.set_value();
        (void)host->resetAsked.get_future().wait_for(std::chrono::seconds(30));
        auto ran = std::make_shared<std::promise<void>>();
        std::future<void> reached = ran->get_future();
        QZMAnalytics::dispatchAsyncOnSerialQueue([ran] { ran->set_value(); });
        host->answered.set_value(reached.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
      },
      {});
  ASSERT_EQ(host->intercepting.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  QZMAnalytics::resetAnalyticsData();
  // Its block is on the facade's queue before the host's.
  ASSERT_TRUE(QZMAnalytics::operationQueue()->waitUntilAllOperationsAreFinished());
  host->resetAsked.set_value();
  std::future<bool> answered = host->answered.get_future();
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(answered.get()) << "the facade's queue stood still while the host waited";
  settle();
  EXPECT_EQ(linesWithCode(23168).size(), 1u);
  EXPECT_FALSE(attribute("plan"));
  EXPECT_EQ(QZMAnalytics::resetRetryCount(), 0);
}

// A reset takes the conditional user properties with it at its call, in the
// line of the caller's changes: while the worker has yet to wipe, the
// connector answers none of those stored before it, and those set after it.
TEST_F(Reset, TheConditionalUserPropertiesGoWithTheResetAtItsCall) {
  ASSERT_TRUE(configure().ok());
  auto connector = std::make_shared<ZNHAnalyticsConnector>();
  auto set = [&](const char* name) {
    connector->setConditionalUserProperty(
        {{"name", name}, {"origin", "wqm"}, {"value", "v"}, {"timeToLive", 3600}, {"triggerTimeout", 60}});
  };
  auto names = [&] {
    std::vector<std::string> found;
    for (const auto& property : connector->conditionalUserProperties("wqm", std::nullopt)) {
      found.push_back(property.at("name").description());
    }
    return found;
  };
  set("before");
  settle();
  ASSERT_EQ(names(), std::vector<std::string>{"before"});

  auto release = std::make_shared<std::promise<void>>();
  engine()->scheduler()->scheduleOnWorkerQueueBlockID("held", [held = release->get_future().share()] {
    (void)held.wait_for(std::chrono::seconds(60));
  });
  QZMAnalytics::resetAnalyticsData();
  EXPECT_EQ(names(), std::vector<std::string>{}) << "while the worker has yet to wipe";
  set("after");
  EXPECT_EQ(names(), std::vector<std::string>{"after"});
  release->set_value();
  settle();
  EXPECT_EQ(linesWithCode(23168).size(), 1u) << "the wipe ran";
  EXPECT_EQ(names(), std::vector<std::string>{"after"});
}

// ---- Consent across a reset ----

// The calls that change the ad-personalisation consent.
enum class ConsentCall { kNone, kHost, kFirstParty, kTCF, kSwitch };

const char* nameOf(ConsentCall call) {
  switch (call) {
    case ConsentCall::kNone: return "None";
    case ConsentCall::kHost: return "Host";
    case ConsentCall::kFirstParty: return "FirstParty";
    case ConsentCall::kTCF: return "TCF";
    case ConsentCall::kSwitch: return "Switch";
  }
  return "?";
}

// The call, made to the SDK and to the consent model.
void changeConsent(ConsentCall call, bool granted, consentmodel::Program& model) {
  const Dictionary settings{{"ad_personalization", granted ? "granted" : "denied"}};
  const consentmodel::Settings given{{"ad_personalization", granted ? "granted" : "denied"}};
  switch (call) {
    case ConsentCall::kNone:
      return;
    case ConsentCall::kHost:
      model.setConsent(given, consentmodel::kSourceHost);
      return QZMAnalytics::setConsent(settings, kQZMConsentSettings3PKey);
    case ConsentCall::kFirstParty:
      model.setConsent(given, consentmodel::kSourceFirstParty);
      return QZMAnalytics::setConsent(settings);
    case ConsentCall::kTCF:
      model.setConsent(given, consentmodel::kSourceTCF);
      return QZMAnalytics::setConsent(settings, kQZMConsentSettingsTCFKey);
    case ConsentCall::kSwitch:
      model.setSwitch(granted);
      return QZMAnalytics::setUserPropertyString(QZMObject(granted ? "YES" : "NO"),
                                                 kQZMAllowPersonalizedAdsPropertyName);
  }
}

struct ConsentAcrossResetCase {
  ConsentCall before, after;
};

class ConsentAcrossReset : public testkit::SeenEventsHost,
                           public ::testing::WithParamInterface<ConsentAcrossResetCase> {};

// Consent is changed at the call, and so is the reset's part in it: a read
// right after the reset sees it, and the caller's last change is what the
// consent reads once the worker is idle (its wipe and every "_npa" row it
// writes come later). The reset unsets the value for its own run; what the
// next process of the program finds is what the consent model gives: the
// first stored copy of TCF and host, with the value it kept through the
// reset, the switch's value only where that copy holds none (first-party
// consent does not outlive its run under the public API, and the switch
// goes with the reset).
TEST_P(ConsentAcrossReset, TheCallersLastChangeIsWhatIsReadAndWhatTheNextRunFinds) {
  const ConsentAcrossResetCase& c = GetParam();
  consentmodel::Program model;
  model.beginRun(consentmodel::TCFData::kNone);
  model.configure();
  ASSERT_TRUE(configure().ok());
  settle();
  changeConsent(c.before, true, model);
  ASSERT_EQ(QZMConsentSettingsUtil::adPersonalization(), true);
  model.reset();
  QZMAnalytics::resetAnalyticsData();
  EXPECT_EQ(QZMConsentSettingsUtil::adPersonalization(), std::nullopt) << "read after the reset's call";
  changeConsent(c.after, false, model);
  const std::optional<bool> last = c.after == ConsentCall::kNone ? std::nullopt : std::optional(false);
  ASSERT_EQ(model.adPersonalization(), last) << "the model";
  EXPECT_EQ(QZMConsentSettingsUtil::adPersonalization(), last) << "read after the last call";
  settle();
  EXPECT_EQ(linesWithCode(23168).size(), 1u) << "the wipe ran";
  EXPECT_EQ(QZMConsentSettingsUtil::adPersonalization(), last) << "once the worker is idle";

  relaunch();
  model.beginRun(consentmodel::TCFData::kNone);
  model.configure();
  ASSERT_TRUE(configure().ok());
  settle();
  EXPECT_EQ(QZMConsentSettingsUtil::adPersonalization(), model.adPersonalization()) << "in the next run";
}

std::vector<ConsentAcrossResetCase> consentAcrossResetCases() {
  std::vector<ConsentAcrossResetCase> cases;
  for (ConsentCall before : {ConsentCall::kHost, ConsentCall::kFirstParty, ConsentCall::kTCF, ConsentCall::kSwitch}) {
    for (ConsentCall after : {ConsentCall::kNone, ConsentCall::kHost, ConsentCall::kTCF, ConsentCall::kSwitch}) {
      cases.push_back({before, after});
    }
  }
  cases.push_back({ConsentCall::kFirstParty, ConsentCall::kFirstParty});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Calls, ConsentAcrossReset, ::testing::ValuesIn(consentAcrossResetCases()),
                         [](const auto& info) {
                           return std::string(nameOf(info.param.before)) + "Then" + nameOf(info.param.after);
                         });

// ---- The wipe at start-up ----

struct StartupWipeCase {
  const char* name;
  const char* persistedPlatformAppID;
  std::int64_t retryCount;
  bool wiped;
  // The consent the last run stored after its reset's call stays; another
  // app's goes with its data.
  std::optional<bool> adPersonalization;
};

class StartupWipe : public testkit::SeenEventsHost, public ::testing::WithParamInterface<StartupWipeCase> {};

TEST_P(StartupWipe, DataOfAnotherAppOrAnUnfinishedResetIsWipedBeforeTheDatabaseOpens) {
  const StartupWipeCase& c = GetParam();
  // What an earlier run left: its database, settings and bookkeeping.
  auto config = QZMPersistedConfig::sharedInstance();
  {
    auto database = QZMDatabase::initWithDatabaseName(kQZMDatabaseFileName, config);
    ASSERT_TRUE(database.ok());
    ASSERT_TRUE((*database)->updateUserAttribute({"app", "plan", Object("old"), 1}).ok());
  }
  config->setAppIDFromDXV(c.persistedPlatformAppID);
  config->setSessionNumber(7);
  QZMAnalytics::setResetRetryCount(c.retryCount);
  QZMAnalytics::persistConsentSettings(Dictionary{{"ad_personalization", "denied"}}, kQZMConsentSourceAPI);

  ASSERT_TRUE(configure().ok());
  settle();
  auto plan = fromWorkerQueue([&] { return engine()->database()->userAttributeWithName("plan"); });
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->has_value(), !c.wiped);
  EXPECT_EQ(config->sessionNumber(), c.wiped ? 0 : 7);
  EXPECT_EQ(QZMAnalytics::resetRetryCount(), c.wiped ? 0 : c.retryCount);
  EXPECT_EQ(QZMConsentSettingsUtil::adPersonalization(), c.adPersonalization);
  auto firstOpens = eventsNamed("_f");
  if (c.wiped) {
    ASSERT_EQ(firstOpens.size(), 1u);
    EXPECT_EQ(firstOpens[0].parameters.at("_pgmp"), Object(c.persistedPlatformAppID));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupWipe,
    ::testing::Values(StartupWipeCase{"PlatformAppIDChanged", kOldPlatformAppID, 0, true, std::nullopt},
                      StartupWipeCase{"UnfinishedReset", testkit::kTestAppID, 3, true, false},
                      StartupWipeCase{"LastOfTheRetries", testkit::kTestAppID, 9, true, false},
                      StartupWipeCase{"RetriesSpent", testkit::kTestAppID, 10, false, false},
                      StartupWipeCase{"NothingToDo", testkit::kTestAppID, 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An engine whose database does not open at its start-up, so that a wipe
// finds none open; later opens go through once allowed.
class EngineWithoutDatabase : public QZMMeasurement {
 public:
  static std::shared_ptr<EngineWithoutDatabase> make() {
    auto scheduler = QZMScheduler::initWithWorkerQueueLabel(kQZMWorkerQueueLabel);
    std::shared_ptr<EngineWithoutDatabase> engine(new EngineWithoutDatabase(scheduler));
    engine->finishInitialization();
    return engine;
  }
  foundation::Status wipe() {
    foundation::Status status;
    scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [&] { status = wipeoutAnalyticsDataAndResetComponents(); });
    return status;
  }
  std::atomic<bool> opens{false};

 protected:
  foundation::Result<std::shared_ptr<QZMDatabase>> makeDatabase() override {
    if (opens) return QZMMeasurement::makeDatabase();
    return foundation::Error("SQLite", 14, "unable to open database file");
  }

 private:
  explicit EngineWithoutDatabase(std::shared_ptr<QZMScheduler> scheduler)
      : QZMMeasurement(kQZMDatabaseFileName, QZMPersistedConfig::sharedInstance(), nullptr, scheduler,
                       QZMAlarm::initWithDispatchQueue(scheduler->workerQueue(), kQZMMeasurementTimerName),
                       testkit::kTestAppID, true, false, std::nullopt, nullptr) {}
};

// The wipe before the database opens never deletes the file: another
// process of the program, connected to it beforehand, goes on writing to
// the very file the next open reads. A file that cannot be opened is left
// whole, and the wipe fails; without a file, a journal left beside it goes.
TEST_F(Reset, AWipeBeforeTheDatabaseOpensEmptiesItsFileInPlaceOrLeavesItWhole) {
  const std::string path = QZMApplicationSupportFilePath(kQZMDatabaseFileName);
  {
    auto database = QZMDatabase::initWithDatabaseName(kQZMDatabaseFileName, QZMPersistedConfig::sharedInstance());
    ASSERT_TRUE(database.ok());
    ASSERT_TRUE((*database)->updateUserAttribute({"app", "plan", Object("old"), 1}).ok());
  }
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  testkit::SqliteFile otherProcess(path);
  ASSERT_NE(otherProcess.handle, nullptr);
  auto measurement = EngineWithoutDatabase::make();
  settleEngine();
  for (int i = 0; i < 3; ++i) testkit::settle(measurement->scheduler()->workerQueue());
  ASSERT_FALSE(measurement->database());
  auto count = [&](const char* sql) {
    testkit::SqliteFile file(path);
    auto rows = file.rows(sql);
    return rows.empty() ? std::string("?") : rows[0][0];
  };

  EXPECT_FALSE(measurement->wipe().ok());
  EXPECT_EQ(linesWithCode(23014).size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM user_attributes"), "1") << "a wipe that failed left the data whole";

  measurement->opens = true;
  EXPECT_TRUE(measurement->wipe().ok());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced under its other connections";
  EXPECT_EQ(count("SELECT count(*) FROM user_attributes"), "0");
  EXPECT_EQ(count("SELECT count(*) FROM app_metadata"), "1");
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(otherProcess.handle, "INSERT INTO purchase_transactions (fingerprint) VALUES ('later')",
                         nullptr, nullptr, &message),
            SQLITE_OK)
      << (message ? message : "");
  sqlite3_free(message);
  EXPECT_EQ(count("SELECT fingerprint FROM purchase_transactions"), "later");

  ASSERT_TRUE(QZMSqliteStore::deleteDatabaseFilesAtPath(path).ok());
  ASSERT_TRUE(foundation::writeFileAtomically(path + "-journal", std::string("old journal")).ok());
  EXPECT_TRUE(measurement->wipe().ok());
  EXPECT_FALSE(foundation::fileExists(path)) << "a wipe of nothing made a file";
  EXPECT_FALSE(foundation::fileExists(path + "-journal")) << "a journal would be played into the next file";
  for (int i = 0; i < 3; ++i) testkit::settle(measurement->scheduler()->workerQueue());
}

// ---- Nothing of a wipe stays readable ----

constexpr const char* kMarker = "ERASE-ME-";
constexpr int kMarkedRows = 5000;
// What a database holds beside its schema after a wipe: the app metadata
// row, and the few rows the engine writes right after it.
constexpr std::uintmax_t kPageMargin = 4 * 4096;

// Runs the statements through a connection of the test's own, as another
// writer of the file would.
void runOnFile(const std::string& path, const std::vector<std::string>& statements) {
  testkit::SqliteFile file(path);
  ASSERT_NE(file.handle, nullptr) << path;
  sqlite3_busy_timeout(file.handle, 60000);
  for (const std::string& sql : statements) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(file.handle, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "") << "\n" << sql;
    sqlite3_free(message);
  }
}

// Rows of each kind a wipe removes, every one carrying the marker: raw
// events and their metadata, queued bundles and user properties.
void fillWithMarkers(const std::string& path) {
  const std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                           std::to_string(kMarkedRows) + ") ";
  const std::string marked = "CAST(printf('" + std::string(kMarker) + "%08d-%s', i, hex(randomblob(24))) AS BLOB)";
  runOnFile(path, {
      rows + "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) SELECT 'marked', "
             "1700000000 + i, i % 5, " + marked + " FROM n",
      rows + "INSERT OR REPLACE INTO raw_events_metadata (metadata_fingerprint, metadata) SELECT i % 5, " + marked +
             " FROM n WHERE i <= 5",
      rows + "INSERT INTO queue (data, bundle_end_timestamp) SELECT " + marked + ", 1700000000 FROM n WHERE i % 10 = 0",
      rows + "INSERT OR REPLACE INTO user_attributes (name, set_timestamp, value) SELECT printf('" +
             std::string(kMarker) + "%d', i), 1700000000, " + marked + " FROM n WHERE i <= 500",
  });
}

std::uintmax_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

struct ErasureCase {
  const char* name;
  bool atStartUp;  // the wipe before the database opens (data of another app); else the host's reset
};

class Erasure : public testkit::SeenEventsHost, public ::testing::WithParamInterface<ErasureCase> {
 protected:
  // The experiments' database is opened and reset on their own queues.
  static void settleExperiments() {
    if (auto manager = QZMEManager::sharedInstance()) {
      manager->dispatchSyncOnSerialQueue([] {});
      if (manager->taskManager()) testkit::settle(manager->taskManager()->workerQueue());
    }
  }
};

// A wipe leaves nothing of what it removed in any file of the database, even
// where SQLite keeps deleted content in the pages it frees: not in the file,
// its journal or its write-ahead log; the file shrinks to the size of an
// empty one. The host's reset does the same to the experiments' database.
TEST_P(Erasure, NothingTheWipeRemovedCanBeReadBackFromTheFiles) {
  const ErasureCase& c = GetParam();
  testkit::SecureDeleteOff secureDeleteOff;
  const std::string path = QZMApplicationSupportFilePath(kQZMDatabaseFileName);
  const std::string experiments = QZMApplicationSupportFilePath(kQZMEDatabaseFileName);
  // Empty files of the same schemas, for their sizes.
  ASSERT_TRUE(QZMDatabase::initWithDatabaseName("empty.sql", nullptr).ok());
  ASSERT_TRUE(QZMEDatabase::initWithPath(QZMApplicationSupportFilePath("empty-experiments.sql")));
  const std::uintmax_t empty = fileSize(QZMApplicationSupportFilePath("empty.sql"));
  const std::uintmax_t emptyExperiments = fileSize(QZMApplicationSupportFilePath("empty-experiments.sql"));
  ASSERT_GT(empty, 0u);

  if (c.atStartUp) {
    auto config = QZMPersistedConfig::sharedInstance();
    ASSERT_TRUE(QZMDatabase::initWithDatabaseName(kQZMDatabaseFileName, config).ok());
    fillWithMarkers(path);
    config->setAppIDFromDXV(kOldPlatformAppID);
  } else {
    // Started, as in a program, so that its database is open.
    QZMEManager::sharedInstance()->taskManager()->startTaskManager();
    ASSERT_TRUE(configure().ok());
    settle();
    settleExperiments();
    fillWithMarkers(path);
    runOnFile(experiments, {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                            "INSERT INTO pending_snapshot_table (sdk_name, snapshotProto, timestamp) SELECT printf('" +
                            std::string(kMarker) + "%d', i), randomblob(400), 1700000000 FROM n"});
    ASSERT_GT(testkit::markersReadable(experiments, kMarker), 0u);
  }
  const std::size_t markedBefore = testkit::markersReadable(path, kMarker);
  const std::uintmax_t filled = fileSize(path);
  ASSERT_GT(markedBefore, 0u);
  ASSERT_GT(filled, 4 * empty);

  if (c.atStartUp) {
    ASSERT_TRUE(configure().ok());
  } else {
    QZMAnalytics::resetAnalyticsData();
  }
  settle();
  settleExperiments();
  EXPECT_EQ(linesWithCode(23171).size(), 1u);

  EXPECT_EQ(testkit::markersReadable(path, kMarker), 0u);
  EXPECT_LE(fileSize(path), empty + kPageMargin);
  std::cout << c.name << ": " << markedBefore << " markers in " << filled << " bytes before, "
            << testkit::markersReadable(path, kMarker) << " in " << fileSize(path) << " bytes after (empty: " << empty
            << ")\n";
  if (!c.atStartUp) {
    EXPECT_EQ(testkit::markersReadable(experiments, kMarker), 0u);
    EXPECT_LE(fileSize(experiments), emptyExperiments + kPageMargin);
  }
  // The wipe's rows are gone, and the engine goes on storing into the file.
  testkit::SqliteFile file(path);
  EXPECT_EQ(file.rows("SELECT count(*) FROM raw_events WHERE name = 'marked'"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  EXPECT_FALSE(file.rows("SELECT count(*) FROM raw_events WHERE name = '_f'")[0][0] == "0");
}

INSTANTIATE_TEST_SUITE_P(Cases, Erasure,
                         ::testing::Values(ErasureCase{"TheHostsReset", false},
                                           ErasureCase{"TheWipeAtStartUpOfAnotherAppsData", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Answers from the stored data ----

TEST_F(Reset, TheSessionIDIsAnsweredOnlyForALiveSession) {
  ASSERT_TRUE(configure().ok());
  settle();
  struct Case {
    bool enabled;
    double sinceActivity;
    std::optional<std::int64_t> storedID;
    std::int64_t answer;
    std::optional<std::string> error;
  } cases[] = {
      {true, 10, 1'700'000'000, 1'700'000'000, std::nullopt},
      {true, 10, std::nullopt, 0, "Session ID not found"},
      {true, 4 * 3600, 1'700'000'000, 0, "Session expired"},
      {false, 10, 1'700'000'000, 0, "Analytics disabled"},
  };
  for (const auto& c : cases) {
    engine()->setEnabled(c.enabled);
    settle();
    engine()->persistedConfig()->setLastSessionActivityClockTime(clock->now() - c.sinceActivity);
    if (c.storedID) {
      ASSERT_TRUE(fromWorkerQueue([&] {
        return engine()->database()->updateUserAttribute({"auto", "_sid", Object(*c.storedID), 1}).ok();
      }));
    } else {
      ASSERT_TRUE(fromWorkerQueue([&] { return engine()->database()->deleteUserAttributeWithName("_sid").ok(); }));
    }
    std::mutex mutex;
    int answers = 0;
    std::int64_t answer = -1;
    std::optional<foundation::Error> error;
    engine()->sessionIDWithCompletion([&](std::int64_t sessionID, const std::optional<foundation::Error>& failure) {
      std::lock_guard lock(mutex);
      ++answers;
      answer = sessionID;
      error = failure;
    });
    settle();
    std::lock_guard lock(mutex);
    ASSERT_EQ(answers, 1);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(error ? std::optional<std::string>(error->description) : std::nullopt, c.error);
    if (error) {
      EXPECT_EQ(error->code, 13);
    }
  }
}

TEST_F(Reset, TheFirstOpenTimeIsTheFirstOpenPropertysElseTheOldestProperty) {
  ASSERT_TRUE(configure().ok());
  settle();
  double firstOpen = attribute("_fot")->setTimestamp;
  storeAttribute("plan", firstOpen - 100);
  double answer = 0;
  auto ask = [&] { onWorkerQueue([&] { answer = engine()->firstOpenTimestamp(); }); };
  ask();
  EXPECT_EQ(answer, firstOpen);

  ASSERT_TRUE(fromWorkerQueue([&] { return engine()->database()->deleteUserAttributeWithName("_fot").ok(); }));
  ask();
  EXPECT_EQ(answer, firstOpen - 100);

  auto all = fromWorkerQueue([&] { return engine()->database()->allUserAttributes(); });
  ASSERT_TRUE(all.ok());
  for (const auto& stored : *all) {
    ASSERT_TRUE(fromWorkerQueue([&] { return engine()->database()->deleteUserAttributeWithName(stored.name).ok(); }));
  }
  ask();
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(linesWithCode(23124).size(), 1u);
}

}  // namespace

}  // namespace reset_test
