// What the engine reports when it starts: the first open with its times,
// the campaign link stored at launch, app and OS updates, the "_npa"
// property and the launch session of a prewarmed launch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "measurement/api/QZMAnalytics.h"
#include "measurement/api/QZMStoredDeepLink.h"
#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/engine/SeenEventsTestKit.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMUserDefaults.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/store/StoreKit.h"
#include "platform/ui/Application.h"

namespace startup_reports_test {

namespace {

using foundation::Dictionary;
using foundation::Object;

// Milliseconds in one hour (3600 × 1000). Every expected rounded time below is built from this
// step.
constexpr std::int64_t kHour = 3'600'000;

// The rounding always moves forward. 10:20:30.500 becomes 11:00, and an exact 10:00 still becomes
// 11:00. One millisecond before 10:00 becomes 10:00, and both 0 and -1 become 1:00. The largest
// int64 comes back unchanged instead of passing the top of the range.
TEST(HourRounding, MovesToTheNextWholeHourEvenFromAnExactOne) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t milliseconds;
    std::int64_t expected;
  } cases[] = {
      {10 * kHour + 20 * 60'000 + 30'500, 11 * kHour},
      {10 * kHour, 11 * kHour},
      {10 * kHour - 1, 10 * kHour},
      {0, kHour},
      {-1, kHour},
      {kMax, kMax},
  };
  for (const auto& c : cases) {
    // The streamed input names the failing case in the gtest output.
    EXPECT_EQ(QZMMeasurement::timestampMillisRoundedUpToNextHour(c.milliseconds), c.expected) << c.milliseconds;
  }
}

// Fixture that pins the clock and the SDK's load time to one fixed moment, so every time a startup
// report carries can be checked exactly.
class StartupReports : public testkit::SeenEventsHost {
 protected:
  void SetUp() override {
    SeenEventsHost::SetUp();
    // The SKAdNetwork registration count is process-wide. It is reset so that a count of one
    // belongs to the test that reads it.
    store::SKAdNetwork::resetForTests();
    // Loaded at 10:20:30.500 of a day.
    midnight = 1'700'000'000.0 - std::fmod(1'700'000'000.0, 86'400.0);
    loadTime = midnight + 10 * 3600 + 20 * 60 + 30.5;
    // The clock and the load timestamp get the same value, so "now" at configure time and the
    // recorded load time agree.
    clock->setNow(loadTime);
    QZMAnalytics::setLoadTimestamp(loadTime);
  }
  void TearDown() override {
    // Undoes the system version and environment overrides some tests set, since both outlive a
    // single test.
    foundation::Device::setSystemVersion(std::nullopt);
    foundation::ProcessInfo::clearEnvironmentOverrides();
    SeenEventsHost::TearDown();
  }
  std::shared_ptr<QZMPersistedConfig> config() { return engine()->persistedConfig(); }
  // Reads on the worker queue, where the database is used. A failed read yields nullopt, the same
  // as a missing attribute.
  std::optional<QZMStoredUserAttribute> attribute(std::string_view name) {
    auto stored = fromWorkerQueue([&] { return engine()->database()->userAttributeWithName(name); });
    return stored.ok() ? *stored : std::nullopt;
  }
  // Runs one engine step, chosen by member pointer, on the worker queue, then waits until the
  // events it logs have been seen.
  void runOnWorkerQueue(void (QZMMeasurement::*step)()) {
    onWorkerQueue([&] { (engine().get()->*step)(); });
    settle();
  }

  double midnight = 0;
  double loadTime = 0;
};

TEST_F(StartupReports, TheFirstOpenIsReportedOnceWithItsTimes) {
  ASSERT_TRUE(configure().ok());
  settle();
  // The exact load time in milliseconds, not rounded.
  const std::int64_t firstOpenMillis = static_cast<std::int64_t>(loadTime * 1000);
  ASSERT_TRUE(attribute("_fot"));
  // _fot holds the load time rounded up to the next whole hour: 10:20:30.5 becomes 11:00 of the
  // same day.
  EXPECT_EQ(attribute("_fot")->value, Object(static_cast<std::int64_t>((midnight + 11 * 3600) * 1000)));
  EXPECT_EQ(attribute("_fi")->value, Object(1));
  // The persisted config keeps the exact first-open time, unlike the rounded _fot attribute.
  EXPECT_EQ(config()->firstOpenTimestampMilliseconds(), firstOpenMillis);
  EXPECT_FALSE(config()->loadTimestampValue()) << "the load time is kept until the first open only";

  auto firstOpens = eventsNamed("_f");
  ASSERT_EQ(firstOpens.size(), 1u);
  // The first open carries both parameters at 0. It is timed at the load time, not at the moment
  // it was logged.
  EXPECT_EQ(firstOpens[0].parameters, (Dictionary{{"_pfo", 0}, {"_uwa", 0}}));
  EXPECT_EQ(firstOpens[0].timestamp, loadTime);
  auto engagements = eventsNamed("_e");
  ASSERT_EQ(engagements.size(), 1u);
  // The first open is joined by one engagement event whose _et is 1, and by one SKAdNetwork
  // registration.
  EXPECT_EQ(engagements[0].parameters, (Dictionary{{"_et", 1}}));
  EXPECT_EQ(store::SKAdNetwork::registrationCount(), 1);

  // The next start finds the first open and counts it for later installs.
  forgetSeenEvents();
  // Run again, the report finds the stored first open. No second _f is logged, and the
  // previous-first-open count reads "1".
  runOnWorkerQueue(&QZMMeasurement::reportFirstOpenOnWorkerQueue);
  EXPECT_TRUE(eventsNamed("_f").empty());
  EXPECT_EQ(engine()->previousFirstOpenCount().value(), std::optional<std::string>("1"));
}

TEST_F(StartupReports, TheStoredLaunchLinkIsReportedWithTheFirstOpen) {
  auto links = QZMUserDefaults::sharedUserDefaults();
  // The link's timestamp is set 1800 s before the load time, inside the attribution window, so its
  // campaign is reported at the start.
  QZMStoreDeepLink(*links, "tolv://open?utm_source=mail&utm_campaign=spring");
  links->setDouble(loadTime - 1800, kQZMStoredDeepLinkTimestampKey);
  ASSERT_TRUE(configure().ok());
  settle();

  auto campaigns = eventsNamed("_cmp");
  ASSERT_EQ(campaigns.size(), 1u);
  // The utm_ query parameters appear as source and campaign, without the prefix. _cc is midnight
  // plus 8 h in milliseconds, and click_timestamp is the load time in milliseconds minus one.
  EXPECT_EQ(campaigns[0].parameters,
            (Dictionary{{"source", "mail"},
                        {"campaign", "spring"},
                        {"_cc", static_cast<std::int64_t>((midnight + 8 * 3600) * 1000)},
                        {"click_timestamp", static_cast<std::int64_t>(loadTime * 1000) - 1}}));
  EXPECT_EQ(campaigns[0].timestamp, loadTime) << "not before the first open";
  // Once reported, both the link and its timestamp are removed, so a later start has nothing to
  // report again.
  EXPECT_FALSE(links->objectForKey(kQZMStoredDeepLinkKey));
  EXPECT_FALSE(links->objectForKey(kQZMStoredDeepLinkTimestampKey));
}

TEST_F(StartupReports, AnExpiredLaunchLinkOnlyTellsThatACampaignWasThere) {
  ASSERT_TRUE(configure().ok());
  auto links = QZMUserDefaults::sharedUserDefaults();
  QZMStoreDeepLink(*links, "tolv://open?utm_source=mail&gclid=G");
  // Steps one unit past the attribution cache TTL, so the stored link counts as expired.
  clock->advance(engine()->remoteConfigInstance()->attributionCacheTTLInterval() + 1);
  forgetSeenEvents();
  // Called directly with nullopt after the first-open events were forgotten, so any campaign event
  // seen comes from this call alone.
  onWorkerQueue([&] { engine()->reportStoredCampaignEventOnWorkerQueue(std::nullopt); });
  settle();

  EXPECT_TRUE(eventsNamed("_cmp").empty());
  auto restored = eventsNamed("_cmpx");
  ASSERT_EQ(restored.size(), 1u);
  // Neither the link's source nor its medium is kept. _cmpx only marks, with _cc 1, that a
  // campaign was there, and the link is still removed.
  EXPECT_EQ(restored[0].parameters,
            (Dictionary{{"source", "(not set)"}, {"medium", "(not set)"}, {"_cc", 1}}));
  EXPECT_FALSE(links->objectForKey(kQZMStoredDeepLinkKey));
}

TEST_F(StartupReports, UpdatesAreReportedWhenAnEarlierVersionWasKnown) {
  home->setInfoPlist({{"CFBundleShortVersionString", "2.0"}});
  foundation::Device::setSystemVersion("17.1");
  ASSERT_TRUE(configure().ok());
  // Before any case runs, the first configure has stored the current app and OS versions.
  EXPECT_EQ(config()->appVersion(), "2.0") << "the first run stores the versions";
  EXPECT_EQ(config()->osVersion(), "17.1");

  // Each case writes a previous version, runs one report and checks for the update event. An
  // absent, empty or equal previous version gives no event. A different one, such as 1.0 before
  // 2.0, is reported under _pv or _po.
  struct Case {
    void (QZMPersistedConfig::*setPrevious)(const std::optional<std::string>&);
    std::optional<std::string> (QZMPersistedConfig::*stored)();
    void (QZMMeasurement::*report)();
    const char* event;
    const char* parameter;
    std::string current;
    std::optional<std::string> previous;
    bool reported;
  } cases[] = {
      {&QZMPersistedConfig::setAppVersion, &QZMPersistedConfig::appVersion,
       &QZMMeasurement::reportAppUpdateOnWorkerQueue, "_au", "_pv", "2.0", std::nullopt, false},
      {&QZMPersistedConfig::setAppVersion, &QZMPersistedConfig::appVersion,
       &QZMMeasurement::reportAppUpdateOnWorkerQueue, "_au", "_pv", "2.0", "", false},
      {&QZMPersistedConfig::setAppVersion, &QZMPersistedConfig::appVersion,
       &QZMMeasurement::reportAppUpdateOnWorkerQueue, "_au", "_pv", "2.0", "2.0", false},
      {&QZMPersistedConfig::setAppVersion, &QZMPersistedConfig::appVersion,
       &QZMMeasurement::reportAppUpdateOnWorkerQueue, "_au", "_pv", "2.0", "1.0", true},
      {&QZMPersistedConfig::setOsVersion, &QZMPersistedConfig::osVersion,
       &QZMMeasurement::reportOSUpdateOnWorkerQueue, "_ou", "_po", "17.1", std::nullopt, false},
      {&QZMPersistedConfig::setOsVersion, &QZMPersistedConfig::osVersion,
       &QZMMeasurement::reportOSUpdateOnWorkerQueue, "_ou", "_po", "17.1", "17.1", false},
      {&QZMPersistedConfig::setOsVersion, &QZMPersistedConfig::osVersion,
       &QZMMeasurement::reportOSUpdateOnWorkerQueue, "_ou", "_po", "17.1", "16.4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " after " + c.previous.value_or("(none)"));
    (config().get()->*c.setPrevious)(c.previous);
    forgetSeenEvents();
    // Runs the case's report step on the worker queue after the previous value was written from
    // the test thread.
    runOnWorkerQueue(c.report);
    auto updates = eventsNamed(c.event);
    ASSERT_EQ(updates.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(updates[0].parameters, (Dictionary{{c.parameter, *c.previous}}));
    }
    // In every case the report leaves the stored version equal to the current one, so each case
    // starts from the value its own setPrevious writes.
    EXPECT_EQ((config().get()->*c.stored)(), c.current);
  }
}

TEST_F(StartupReports, AnNPAPropertyThatNothingDecidesAnyMoreIsRemoved) {
  ASSERT_TRUE(configure().ok());
  // Writes an _npa attribute with origin "auto" straight into the database, without the code that
  // would normally set it.
  ASSERT_TRUE(fromWorkerQueue([&] {
    return engine()->database()->updateUserAttribute({"auto", "_npa", Object(1), loadTime}).ok();
  }));
  clearMonitorLines();
  runOnWorkerQueue(&QZMMeasurement::setPersonalizedAdsUserPropertyOnWorkerQueue);
  EXPECT_FALSE(attribute("_npa"));
  EXPECT_EQ(linesWithCode(23180).size(), 1u);
}

TEST_F(StartupReports, AGBRAIDPropertyFromBeforeBecomesTheCampaignRecord) {
  ASSERT_TRUE(configure().ok());
  // Clears the record the start may have made, so the conversion below has something to do.
  config()->setAdCampaignInfoBuffer(std::nullopt);
  ASSERT_TRUE(fromWorkerQueue([&] {
    // The attribute's time of 1234.5 s becomes the click time in milliseconds, 1,234,500.
    return engine()->database()->updateUserAttribute({"auto", "_gbraid", Object("B7"), 1234.5}).ok();
  }));
  runOnWorkerQueue(&QZMMeasurement::updateCachedAdCampaignInfoWithExistingGBRAIDProperty);
  std::optional<Object> buffer = config()->adCampaignInfoBuffer();
  ASSERT_TRUE(buffer && buffer->isData());
  auto record = QZMPBAdCampaignInfo::initWithBuffer(*buffer->data());
  ASSERT_TRUE(record);
  EXPECT_EQ(NANOGetString(record.get(), QZMPBAdCampaignInfo::kBraidId), "B7");
  EXPECT_EQ(NANOGetInt64(record.get(), QZMPBAdCampaignInfo::kClickTimestampMillis), 1'234'500);
  // Only the braid ID and the click time are set; no click ID is written.
  EXPECT_FALSE(NANOHasField(record.get(), QZMPBAdCampaignInfo::kClickId));

  // A record that exists is kept.
  ASSERT_TRUE(fromWorkerQueue([&] {
    // A newer _gbraid, B8 at 99 s, does not replace a record already cached: the buffer stays
    // exactly the same.
    return engine()->database()->updateUserAttribute({"auto", "_gbraid", Object("B8"), 99}).ok();
  }));
  runOnWorkerQueue(&QZMMeasurement::updateCachedAdCampaignInfoWithExistingGBRAIDProperty);
  EXPECT_EQ(config()->adCampaignInfoBuffer(), buffer);
}

TEST_F(StartupReports, APrewarmedLaunchStartsItsSessionWhenItsSceneConnects) {
  // System version 16.0, a scene manifest and the ActivePrewarm variable together form the
  // prewarmed launch being tested.
  foundation::Device::setSystemVersion("16.0");
  ASSERT_TRUE(configure().ok());
  home->setInfoPlist({{"UIApplicationSceneManifest", Dictionary{}}});
  foundation::ProcessInfo::setEnvironmentOverride("ActivePrewarm", "1");
  forgetSeenEvents();
  // In a prewarmed launch the first-open report starts no session; the session waits for the
  // scene.
  runOnWorkerQueue(&QZMMeasurement::reportFirstOpenOnWorkerQueue);
  EXPECT_TRUE(eventsNamed("_s").empty());

  // The notification is posted twice. Only the first connection starts a session, and that session
  // carries the load time, not the time of connection.
  for (int i = 0; i < 2; ++i) {
    foundation::NotificationCenter::defaultCenter().postNotificationName(ui::kSceneWillConnectNotification);
    settle();
  }
  auto sessions = eventsNamed("_s");
  ASSERT_EQ(sessions.size(), 1u) << "the first connection only";
  EXPECT_EQ(sessions[0].timestamp, loadTime);
}

}  // namespace

}  // namespace startup_reports_test
