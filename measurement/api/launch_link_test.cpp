// The launch link kept for the engine and the interceptor that carries the
// app delegate's links to the facade.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "measurement/api/AnalyticsTestKit.h"
#include "measurement/api/QZMAppDelegateInterceptor.h"
#include "measurement/api/QZMStoredDeepLink.h"
#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/foundation/QZMUserDefaults.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/utilities/DRKAppDelegateSwizzler.h"

namespace launch_link_test {

namespace {

using foundation::Object;

// Input at the very bottom of the signed 64-bit range: cutting it to an hour and going back
// another hour would fall below the range, and the case expects kMin back, not a wrapped value.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Worked cases: 7'199'999 cuts toward zero to 3'600'000, minus an hour gives 0. -1 cuts toward
// zero to 0, minus an hour gives -3'600'000. kMin + 3'600'000 cuts to -9'223'372'036'850'400'000,
// minus an hour gives -9'223'372'036'854'000'000, which still fits.
TEST(PreviousHourStart, CutsTowardZeroThenGoesBackAnHour) {
  struct Case {
    std::int64_t milliseconds;
    std::int64_t expected;
  } cases[] = {
      {7'200'000, 3'600'000},  {7'199'999, 0},       {3'600'000, 0},
      {0, -3'600'000},         {-1, -3'600'000},     {-3'600'001, -7'200'000},
      {kMin, kMin},            {kMin + 3'600'000, -9'223'372'036'854'000'000},
  };
  // Streams the input after a failure so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(QZMPreviousHourStartMilliseconds(c.milliseconds), c.expected) << c.milliseconds;
}

class StoredLaunchLink : public testkit::FoundationTest {
 protected:
  // The shared defaults instance. QZMExpireStoredDeepLink is given no store, yet the test reads
  // its result here, so both act on the same defaults.
  std::shared_ptr<QZMUserDefaults> store = QZMUserDefaults::sharedUserDefaults();
};

TEST_F(StoredLaunchLink, IsKeptWithItsTimeUntilCleared) {
  QZMStoreDeepLink(*store, "tolv://open?utm_source=mail");
  EXPECT_EQ(store->stringForKey(kQZMStoredDeepLinkKey), "tolv://open?utm_source=mail");
  // The stored time is the fixture clock's now(), read back as a double.
  EXPECT_EQ(store->doubleForKey(kQZMStoredDeepLinkTimestampKey), clock->now());
  QZMClearStoredDeepLink(*store);
  EXPECT_FALSE(store->objectForKey(kQZMStoredDeepLinkKey));
  EXPECT_FALSE(store->objectForKey(kQZMStoredDeepLinkTimestampKey));
}

TEST_F(StoredLaunchLink, AgeCountsEitherWayFromNow) {
  // With no timestamp stored, the link never counts as old, even against an age of 0.
  EXPECT_FALSE(QZMIsStoredDeepLinkOlderThan(*store, 0)) << "nothing stored";
  struct Case {
    double storedOffset;  // seconds from now
    bool olderThanAMinute;
  } cases[] = {{-60, false}, {-61, true}, {60, false}, {61, true}, {0, false}};
  for (const auto& c : cases) {
    // Only the timestamp key is written and the link key is never set, so the age check depends on
    // the timestamp alone.
    store->setDouble(clock->now() + c.storedOffset, kQZMStoredDeepLinkTimestampKey);
    EXPECT_EQ(QZMIsStoredDeepLinkOlderThan(*store, 60), c.olderThanAMinute) << c.storedOffset;
  }
}

TEST_F(StoredLaunchLink, ExpiresAfterTheAttributionLifetimeOnly) {
  auto config = QZMRemoteConfig::defaultInstance();
  EXPECT_FALSE(QZMExpireStoredDeepLink(*config)) << "nothing stored";

  QZMStoreDeepLink(*store, "tolv://open?gclid=1");
  clock->advance(config->attributionCacheTTLInterval());
  EXPECT_FALSE(QZMExpireStoredDeepLink(*config));
  EXPECT_TRUE(store->objectForKey(kQZMStoredDeepLinkKey));

  clock->advance(1);
  EXPECT_TRUE(QZMExpireStoredDeepLink(*config));
  EXPECT_FALSE(store->objectForKey(kQZMStoredDeepLinkKey));
  EXPECT_FALSE(store->objectForKey(kQZMStoredDeepLinkTimestampKey));
}

class Interceptor : public testkit::FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    // User activities need a system that has them.
    foundation::Device::setSystemVersion("17.0");
    // Must follow the system-version change so the configured facade sees version 17.0.
    configureWithRecordingEngine();
    // The facade registered the interceptor on the main queue.
    dispatch::drainMainQueue();
  }
  void TearDown() override {
    // Resets the system version so later suites get the default device again.
    foundation::Device::setSystemVersion(std::nullopt);
    FacadeTest::TearDown();
  }
};

TEST_F(Interceptor, LinksReachTheEngineButAreLeftToTheApp) {
  // A false result means the interceptor does not claim the link. The app's own delegate still
  // decides.
  EXPECT_FALSE(DRKAppDelegateSwizzler::applicationOpenURL("tolv://open?utm_source=a"));
  EXPECT_FALSE(DRKAppDelegateSwizzler::applicationContinueUserActivity(
      {kDRKUserActivityTypeBrowsingWeb, "https://tolv.example/p?utm_source=b"}));
  // Settles first because the interceptor hands links to the engine asynchronously. Reading the
  // recorder earlier would find nothing.
  settleEngine();
  std::vector<std::string> opened;
  // Only the URLs are compared. The timestamps come from the clock and are dropped.
  for (const auto& [url, timestamp] : recorder->openedURLs()) opened.push_back(url);
  EXPECT_EQ(opened, (std::vector<std::string>{"tolv://open?utm_source=a", "https://tolv.example/p?utm_source=b"}));
}

TEST_F(Interceptor, ActivitiesWithoutALinkReachNothing) {
  // Three refusals: a non-browsing activity type, a browsing activity with an empty URL, and text
  // that is not a link.
  DRKUserActivity activities[] = {
      {"com.tolv.handoff", "https://tolv.example/p?utm_source=b"},
      {kDRKUserActivityTypeBrowsingWeb, ""},
      {kDRKUserActivityTypeBrowsingWeb, "not a link"},
  };
  for (const auto& activity : activities) {
    EXPECT_FALSE(DRKAppDelegateSwizzler::applicationContinueUserActivity(activity));
  }
  settleEngine();
  EXPECT_TRUE(recorder->openedURLs().empty());
  // Each refused activity writes one line with code 23006.
  EXPECT_EQ(linesWithCode(23006).size(), 3u);
}

TEST_F(Interceptor, BackgroundSessionEventsCompleteOnce) {
  int completions = 0;
  // The completion runs synchronously and exactly once, before the call returns.
  DRKAppDelegateSwizzler::applicationHandleEventsForBackgroundURLSession("session", [&] { ++completions; });
  EXPECT_EQ(completions, 1);
}

}  // namespace

}  // namespace launch_link_test
