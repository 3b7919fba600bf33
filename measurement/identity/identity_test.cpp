/*
 * Tests how the identity component derives app versions, the app instance ID, the advertising
 * identifier and its hash, tracking status, session tokens and app IDs from consent, plist files,
 * remote settings and a fake platform provider. SetUp installs a FakeProvider as the shared
 * default identity support before any identity exists, so every identity built afterwards reads
 * the fake. Tests change consent, plists or the provider state and then call makeIdentity, because
 * the values checked here are taken when an identity is created. Remote settings reach the
 * identity only through an engine double that runEngine installs as the shared measurement
 * instance. Time moves only through the fixture's fake clock, which is what drives every cache and
 * expiry check.
 */
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/foundation/QZMFoundationCategories.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/testkit/FoundationTestKit.h"
#include "measurement/identity/QZMIdentifiers.h"
#include "measurement/identity/QZMIdentity.h"
#include "measurement/identity/QZMIdentitySupport.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"

namespace identity_test {

namespace {

using foundation::Dictionary;

// Two different advertising identifiers, so that a switch from one to the other shows up as a new
// stored hash and a reset instance ID.
constexpr const char* kAdvertisingIDA = "6D92078A-8246-4BA4-AE5B-76104861E7DC";
constexpr const char* kAdvertisingIDB = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// The platform's advertising services as a test sets them.
class FakeProvider : public QZMIdentitySupport {
 public:
  // Each override reads one State field through get(), under the mutex, because the identity's
  // queue reads these while the test thread calls set or setIdentifier.
  bool hasAppDataConsentStatus() override { return get(&State::hasStatus); }
  std::uint64_t appDataConsentStatus() override { return get(&State::status); }
  bool hasLimitedAdTracking() override { return get(&State::hasLimitedAdTracking); }
  bool limitedAdTracking() override { return get(&State::limitedAdTracking); }
  std::optional<std::string> resettableDeviceID() override { return get(&State::identifier); }

  // Defaults give an available status of 3 (reported as authorized in
  // AdvertisingIdentifierRefreshAcrossTheCacheTime) and an available limited-ad-tracking flag of
  // false, with no identifier until a test sets one.
  struct State {
    bool hasStatus = true;
    std::uint64_t status = 3;
    bool hasLimitedAdTracking = true;
    bool limitedAdTracking = false;
    std::optional<std::string> identifier;
  };
  // Replaces every field, the identifier included, so TrackingStatusAndTheAttGate fills in the
  // identifier before calling this.
  void set(State state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  void setIdentifier(std::optional<std::string> identifier) {
    std::lock_guard lock(mutex_);
    state_.identifier = std::move(identifier);
  }

 private:
  // A pointer to member lets one locked accessor serve every field; the value is returned by copy,
  // so nothing refers into state_ once the lock is released.
  template <class T>
  T get(T State::*field) {
    std::lock_guard lock(mutex_);
    return state_.*field;
  }
  // Guards state_ against the test thread and the identity's worker reading or writing it at the
  // same time.
  std::mutex mutex_;
  State state_;
};

// The engine as the identity sees it: a running configuration and identity.
struct EngineDouble : testkit::MeasurementDouble {
  // Both accessors return whatever the test stored; engineIdentity stays null unless a test
  // assigns it, as SharedInstanceAndIdentifiers does.
  std::shared_ptr<QZMRemoteConfig> remoteConfigInstance() const override { return remoteConfig; }
  std::shared_ptr<QZMIdentity> identity() const override { return engineIdentity; }
  std::shared_ptr<QZMRemoteConfig> remoteConfig;
  std::shared_ptr<QZMIdentity> engineIdentity;
};

// The hash in the form the persisted config stores it, for comparison with
// hashedResettableDeviceID.
std::string md5(const char* text) { return *qzm_MD5String(text); }

class IdentityTest : public testkit::FoundationTest {
 protected:
  // Consent is cleared and the system version pinned before the provider is installed, so each
  // test starts with no consent choice on a newer system; cases with an older version set their
  // own.
  void SetUp() override {
    FoundationTest::SetUp();
    QZMConsentSettingsUtil::clearAllSettings();
    foundation::Device::setSystemVersion("17.2");
    provider = std::make_shared<FakeProvider>();
    // Installed as the shared default support before any identity exists, so identities made later
    // ask the fake provider.
    QZMDefaultIdentitySupport::setSharedInstance(QZMDefaultIdentitySupport::initWithPlatformIdentitySupport(provider));
    config = QZMPersistedConfig::initWithSuiteName(kQZMPersistedConfigSuiteName);
  }
  void TearDown() override {
    // The identity's queue is settled before the shared instances are reset, so no queued work
    // runs against a support or config that is already gone.
    if (identity) testkit::settle(identity->queue());
    identity.reset();
    QZMIdentity::setSharedInstance(nullptr);
    QZMDefaultIdentitySupport::setSharedInstance(nullptr);
    foundation::Device::setSystemVersion(std::nullopt);
    QZMConsentSettingsUtil::clearAllSettings();
    config.reset();
    FoundationTest::TearDown();
  }

  // Replaces the fixture's identity with a new one built from the same persisted config; stored
  // values carry over, but values read at creation are read again.
  std::shared_ptr<QZMIdentity> makeIdentity() {
    identity = QZMIdentity::initWithPersistedConfig(config);
    return identity;
  }

  // Installs a running engine whose configuration holds these settings.
  std::shared_ptr<EngineDouble> runEngine(const std::vector<QZMMeasurementSettings::Text>& settings) {
    // Settings texts become the remote config's settings, and the double becomes the shared
    // measurement instance, so identities see its cache time, gate and identity.
    auto engine = std::make_shared<EngineDouble>();
    engine->remoteConfig = std::make_shared<QZMRemoteConfig>();
    engine->remoteConfig->setSettings(QZMMeasurementSettings::settingsWithTexts(settings));
    QZMMeasurementBase::setSharedInstance(engine);
    return engine;
  }

  void writeServicePlist(const Dictionary& values) {
    // Creating the directory fails once it exists, so an existing directory also passes; the file
    // is rewritten each time, and an empty dictionary leaves a file with no app ID.
    ASSERT_TRUE(foundation::createDirectory(home->bundleDirectory()).ok() ||
                foundation::isDirectory(home->bundleDirectory()));
    ASSERT_TRUE(foundation::writePropertyListFile(home->bundleDirectory() + "/DralixService-Info.plist",
                                                  foundation::Object(values), 0644)
                    .ok());
  }

  std::shared_ptr<FakeProvider> provider;
  std::shared_ptr<QZMPersistedConfig> config;
  // Set by makeIdentity; TearDown settles its queue before dropping it.
  std::shared_ptr<QZMIdentity> identity;
};

TEST_F(IdentityTest, AppVersionFields) {
  struct Case {
    const char* version;
    std::vector<std::int32_t> fields;
    std::size_t warnings;
  };
  // Traced cases: "2.10.3b" gives 2, 10, 3 and one line with code 20002; "1..4" skips the empty
  // field; "x.5" gives 0 for the non-numeric field and one line; "99999999999" is clamped to the
  // int32 maximum.
  const Case cases[] = {
      {"2.10.3b", {2, 10, 3}, 1},
      {"1..4", {1, 4}, 0},
      {"", {}, 0},
      {"x.5", {0, 5}, 1},
      {"7.0.0.9", {7, 0, 0, 9}, 0},
      {"99999999999", {std::numeric_limits<std::int32_t>::max()}, 0},
  };
  for (const Case& c : cases) {
    // Lines are cleared per case so each version's warning count stands alone.
    clearMonitorLines();
    EXPECT_EQ(QZMIdentity::numericFieldsFromAppVersionNumeric(c.version), c.fields) << c.version;
    EXPECT_EQ(linesWithCode(20002).size(), c.warnings) << c.version;
  }

  // CFBundleShortVersionString becomes appVersion, while the numeric fields come from
  // CFBundleVersion, here "2.10.3b" giving major 2, minor 10, release 3.
  home->setInfoPlist({{"CFBundleIdentifier", "com.example.fluid"},
                      {"CFBundleShortVersionString", "3.1"},
                      {"CFBundleVersion", "2.10.3b"}});
  makeIdentity();
  EXPECT_EQ(identity->appID(), "com.example.fluid");
  EXPECT_EQ(identity->appVersion(), "3.1");
  EXPECT_EQ(identity->appVersionMajor(), 2);
  EXPECT_EQ(identity->appVersionMinor(), 10);
  EXPECT_EQ(identity->appVersionRelease(), 3);

  // With only CFBundleVersion "5", there is no appVersion, the major is 5 and later fields are
  // absent.
  home->setInfoPlist({{"CFBundleVersion", "5"}});
  makeIdentity();
  EXPECT_EQ(identity->appVersion(), std::nullopt);
  EXPECT_EQ(identity->appVersionMajor(), 5);
  EXPECT_EQ(identity->appVersionMinor(), std::nullopt);
}

TEST_F(IdentityTest, AppInstanceIDFollowsAnalyticsConsent) {
  // With analytics storage denied, the new identity stores no instance ID, and the token and
  // vendor identifier are withheld too.
  QZMConsentSettingsUtil::setConsentSettings(Dictionary{{"analytics_storage", "denied"}});
  makeIdentity();
  EXPECT_EQ(config->appInstanceID(), std::nullopt);
  EXPECT_EQ(identity->appInstanceID(), std::nullopt);
  EXPECT_EQ(identity->sessionStitchingTokenWithSessionNumber(1, false, false), std::nullopt);
  EXPECT_EQ(identity->identifierForVendor(), std::nullopt);

  QZMConsentSettingsUtil::setConsentSettings(Dictionary{{"analytics_storage", "granted"}});
  // Once consent is granted, a rebuilt identity creates the instance ID: 32 uppercase hex
  // characters, stored in the config and returned as is.
  makeIdentity();
  auto stored = config->appInstanceID();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 32u);
  EXPECT_EQ(stored->find_first_not_of("0123456789ABCDEF"), std::string::npos) << *stored;
  EXPECT_EQ(identity->appInstanceID(), stored);
}

TEST_F(IdentityTest, AdvertisingIdentifierRefreshAcrossTheCacheTime) {
  provider->setIdentifier(kAdvertisingIDA);
  makeIdentity();
  // The instance ID created at first start; later steps compare against it to see whether a new
  // identifier reset it.
  const auto firstID = config->appInstanceID();
  ASSERT_TRUE(firstID);

  // First sight of an identifier: its hash is stored, the instance ID stays.
  identity->updateIdentifiersAndWait();
  EXPECT_EQ(config->hashedResettableDeviceID(), md5(kAdvertisingIDA));
  EXPECT_EQ(config->appInstanceID(), firstID);
  EXPECT_FALSE(identity->shouldSetLastAdvertisingIDResetUserProperty());
  EXPECT_EQ(identity->resettableDeviceID(), kAdvertisingIDA);
  EXPECT_EQ(identity->appleConsentStatus(), kQZMAppleConsentStatusAuthorized);

  // Within the cache time (1 s by default) nothing is asked again.
  provider->setIdentifier(kAdvertisingIDB);
  // 0.5 s after the first refresh is inside the default 1 s cache time, so the provider's new
  // identifier B is not read yet.
  clock->advance(0.5);
  identity->updateIdentifiersAndWait();
  EXPECT_EQ(config->hashedResettableDeviceID(), md5(kAdvertisingIDA));
  EXPECT_EQ(identity->resettableDeviceID(), kAdvertisingIDA);

  // After it, the new identifier resets the instance ID.
  clock->advance(0.5);
  // After 0.5 + 0.5 = 1 s, equal to the cache time, the provider is asked again; B differs from
  // the stored hash of A, so the instance ID is replaced and the reset user property is flagged.
  identity->updateIdentifiersAndWait();
  EXPECT_EQ(config->hashedResettableDeviceID(), md5(kAdvertisingIDB));
  const auto secondID = config->appInstanceID();
  ASSERT_TRUE(secondID);
  EXPECT_NE(secondID, firstID);
  EXPECT_TRUE(identity->shouldSetLastAdvertisingIDResetUserProperty());
  EXPECT_EQ(identity->hashedResettableDeviceID(), md5(kAdvertisingIDB));

  // The running configuration's cache time counts (milliseconds on the wire).
  runEngine({{"measurement.ad_id_cache_time", "60000"}});
  provider->setIdentifier(kAdvertisingIDA);
  // The setting 60000 ms gives a 60 s cache time: 59 s is inside it and keeps B's hash, while one
  // more second reaches 60 s and stores A's hash with a new instance ID.
  clock->advance(59);
  identity->updateIdentifiersAndWait();
  EXPECT_EQ(config->hashedResettableDeviceID(), md5(kAdvertisingIDB));
  clock->advance(1);
  identity->updateIdentifiersAndWait();
  EXPECT_EQ(config->hashedResettableDeviceID(), md5(kAdvertisingIDA));
  EXPECT_NE(config->appInstanceID(), secondID);

  // A last refresh in the future (the clock was set back) does not hold.
  provider->setIdentifier(kAdvertisingIDB);
  // Setting the clock back an hour places the last refresh in the future; the identity refreshes
  // at once rather than waiting for the clock to catch up.
  clock->setNow(clock->now() - 3600);
  identity->updateIdentifiersAndWait();
  EXPECT_EQ(config->hashedResettableDeviceID(), md5(kAdvertisingIDB));
}

TEST_F(IdentityTest, TrackingStatusAndTheAttGate) {
  struct Case {
    const char* name;
    const char* systemVersion;
    FakeProvider::State state;
    bool gate;
    std::uint64_t status;
    std::optional<std::string> identifier;
  };
  // State fields are, in order, hasStatus, status, hasLimitedAdTracking, limitedAdTracking.
  // Traced: no limited-ad-tracking flag or an older system gives 6; no status or a status above 3
  // gives 5; 0 gives 4; 1, 2 and 3 pass through. With the gate on, the identifier is kept only
  // when the reported status is 3.
  const Case cases[] = {
      {"no identifier manager", "17.2", {true, 3, false, false}, false, 6, kAdvertisingIDA},
      {"no status", "17.2", {false, 3, true, false}, false, 5, kAdvertisingIDA},
      {"status above 3", "17.2", {true, 9, true, false}, false, 5, kAdvertisingIDA},
      {"not determined", "17.2", {true, 0, true, false}, false, 4, kAdvertisingIDA},
      {"restricted", "17.2", {true, 1, true, false}, false, 1, kAdvertisingIDA},
      {"denied, gate off", "17.2", {true, 2, true, false}, false, 2, kAdvertisingIDA},
      {"denied, gate on", "17.2", {true, 2, true, false}, true, 2, std::nullopt},
      {"authorised, gate on", "17.2", {true, 3, true, false}, true, 3, kAdvertisingIDA},
      {"older system", "13.7", {true, 3, true, false}, false, 6, kAdvertisingIDA},
      {"older system, gate on", "13.7", {true, 3, true, false}, true, 6, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    foundation::Device::setSystemVersion(c.systemVersion);
    FakeProvider::State state = c.state;
    // Every case offers the same identifier, so only the status, system version and gate decide
    // whether it is reported.
    state.identifier = kAdvertisingIDA;
    provider->set(state);
    // A fresh engine per case carries this case's gate setting.
    runEngine({{"measurement.attmas_gate", c.gate ? "1" : "0"}});
    // Stored values from the previous case would otherwise show up as a hash for this one.
    config->clearValues();
    makeIdentity();
    EXPECT_EQ(identity->appleConsentStatus(), c.status);
    EXPECT_EQ(identity->resettableDeviceID(), c.identifier);
    // The hash is stored exactly when the identifier is reported.
    EXPECT_EQ(config->hashedResettableDeviceID().has_value(), c.identifier.has_value());
  }
}

TEST_F(IdentityTest, ZeroUUIDAndDeniedAdStorage) {
  // The all-zero UUID counts as no identifier: nothing is reported or stored, and limited ad
  // tracking reads as true although the provider says false.
  provider->setIdentifier(kQZMZeroUUID);
  makeIdentity();
  identity->updateIdentifiersAndWait();
  EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
  EXPECT_EQ(config->hashedResettableDeviceID(), std::nullopt);
  EXPECT_TRUE(QZMDefaultIdentitySupport::sharedInstance()->limitedAdTracking());
  EXPECT_TRUE(identity->limitedAdTracking());

  provider->setIdentifier(kAdvertisingIDA);
  // One second later the read alone refreshes: the identifier, the tracking flag and the stored
  // hash update with no explicit update call.
  clock->advance(1);
  EXPECT_EQ(identity->resettableDeviceID(), kAdvertisingIDA);
  EXPECT_FALSE(identity->limitedAdTracking());
  EXPECT_EQ(config->hashedResettableDeviceID(), md5(kAdvertisingIDA));

  // Denied ad storage hides the identifier and its hash and keeps what is stored.
  QZMConsentSettingsUtil::setConsentSettings(Dictionary{{"ad_storage", "denied"}});
  provider->setIdentifier(kAdvertisingIDB);
  clock->advance(1);
  // B is hidden while ad storage is denied, and the stored hash stays A's.
  EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
  EXPECT_EQ(identity->hashedResettableDeviceID(), std::nullopt);
  EXPECT_EQ(config->hashedResettableDeviceID(), md5(kAdvertisingIDA));
}

TEST_F(IdentityTest, SessionStitchingToken) {
  makeIdentity();
  auto t1 = identity->sessionStitchingTokenWithSessionNumber(1, false, false);
  ASSERT_TRUE(t1);
  // The same session number with the same flags gives the same token.
  EXPECT_EQ(identity->sessionStitchingTokenWithSessionNumber(1, false, false), t1);
  // Session 2 after session 1 ended normally is a new session.
  auto t2 = identity->sessionStitchingTokenWithSessionNumber(2, false, false);
  EXPECT_NE(t2, t1);
  // Session 3 right after an expired request continues the token.
  auto t3 = identity->sessionStitchingTokenWithSessionNumber(2, true, false);
  EXPECT_NE(t3, t2);
  // Session 3 after the token issued with the second flag set keeps t3.
  EXPECT_EQ(identity->sessionStitchingTokenWithSessionNumber(3, false, false), t3);

  // Without a user ID the token lasts a day.
  clock->advance(86399);
  EXPECT_EQ(identity->sessionStitchingTokenWithSessionNumber(3, false, false), t3);
  clock->advance(1);
  auto t4 = identity->sessionStitchingTokenWithSessionNumber(3, false, false);
  EXPECT_NE(t4, t3);
  // With one it does not expire.
  clock->advance(86400 * 3);
  // The third argument set to true keeps t4 three days later.
  EXPECT_EQ(identity->sessionStitchingTokenWithSessionNumber(3, false, true), t4);

  identity->resetSessionStitchingToken();
  // After a reset, even the never-expiring case gets a new token.
  EXPECT_NE(identity->sessionStitchingTokenWithSessionNumber(3, false, true), t4);
}

TEST_F(IdentityTest, DiversionKeyAndEphemeralID) {
  makeIdentity();
  // A stored 4-character key is not used: diversionKey returns a 5-character key and stores it in
  // the config, while a stored 5-character key is returned as is.
  config->setDiversionKey("ABCD");
  auto key = identity->diversionKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 5u);
  EXPECT_EQ(config->diversionKey(), key);
  config->setDiversionKey("ABCDE");
  EXPECT_EQ(identity->diversionKey(), "ABCDE");

  // The ephemeral ID stays the same between calls until reset, and it never equals the persisted
  // instance ID.
  auto ephemeral = identity->ephemeralAppInstanceID();
  ASSERT_TRUE(ephemeral);
  EXPECT_EQ(identity->ephemeralAppInstanceID(), ephemeral);
  identity->resetEphemeralAppInstanceID();
  EXPECT_NE(identity->ephemeralAppInstanceID(), ephemeral);
  EXPECT_NE(config->appInstanceID(), identity->ephemeralAppInstanceID());
}

// The app ID comes from the service file, else from the first one the app's
// configuration hands over; only when neither gave one is it missing.
TEST_F(IdentityTest, AppIDFromTheServiceFileAndSetOnce) {
  // With this class registered and no service file, creating the identity logs no 20006 line; the
  // line appears only when warnIfAppIDFromDXVIsMissing is called.
  utilities->addClass("ZNHAnalytics");
  makeIdentity();
  EXPECT_EQ(identity->appIDFromDXV(), std::nullopt);
  EXPECT_TRUE(linesWithCode(20006).empty()) << "warned before the configuration could hand its ID over";
  identity->warnIfAppIDFromDXVIsMissing();
  EXPECT_EQ(linesWithCode(20006).size(), 1u);

  // An ID in the service file is used at creation, so the later check logs nothing.
  writeServicePlist({{"DRALIX_APP_ID", "1:123:ios:abc"}});
  clearMonitorLines();
  makeIdentity();
  EXPECT_EQ(identity->appIDFromDXV(), "1:123:ios:abc");
  identity->warnIfAppIDFromDXVIsMissing();
  EXPECT_TRUE(linesWithCode(20006).empty());

  writeServicePlist({});
  makeIdentity();
  // An empty ID is refused with one 20005 line; after that, the first non-empty ID stays and the
  // second is ignored.
  identity->setAppIDFromDXV("");
  EXPECT_EQ(linesWithCode(20005).size(), 1u);
  identity->setAppIDFromDXV("1:first");
  identity->setAppIDFromDXV("1:second");
  EXPECT_EQ(identity->appIDFromDXV(), "1:first");
  identity->warnIfAppIDFromDXVIsMissing();
  EXPECT_TRUE(linesWithCode(20006).empty()) << "the configuration's ID counts";
}

TEST_F(IdentityTest, VendorIdentifierNeverWaitsForTheMainThread) {
  makeIdentity();
  // Runs the call on another thread and blocks until it answers, so the main thread never runs the
  // call; this holds only because the call does not wait for the main queue.
  auto offMain = [&] { return std::async(std::launch::async, [&] { return identity->identifierForVendor(); }).get(); };
  // Nothing cached yet and the main queue not run: answered at once, empty.
  EXPECT_EQ(offMain(), std::nullopt);
  // Draining the main queue, then settling the identity's queue, lets the identity cache the
  // device's vendor identifier for later calls from other threads.
  dispatch::drainMainQueue();
  testkit::settle(identity->queue());
  const std::string expected = foundation::Device::identifierForVendor();
  EXPECT_EQ(offMain(), expected);
  // On the main thread it is read directly.
  EXPECT_EQ(identity->identifierForVendor(), expected);

  // Not while an advertising identifier exists.
  provider->setIdentifier(kAdvertisingIDA);
  // One second after an identifier appears, the vendor identifier is withheld even on the main
  // thread.
  clock->advance(1);
  EXPECT_EQ(identity->identifierForVendor(), std::nullopt);
}

TEST_F(IdentityTest, VendorIdentifierSwitchInTheInfoPlist) {
  // The switch set to false logs one 20009 line with its value and disables collection, so no
  // vendor identifier is given.
  home->setInfoPlist({{"DRALIX_ANALYTICS_IDFV_COLLECTION_ENABLED", false}});
  makeIdentity();
  ASSERT_EQ(linesWithCode(20009).size(), 1u);
  EXPECT_EQ(linesWithCode(20009)[0].message, "DRALIX_ANALYTICS_IDFV_COLLECTION_ENABLED = NO");
  EXPECT_EQ(identity->isIDFVCollectionEnabled(), false);
  EXPECT_EQ(identity->identifierForVendor(), std::nullopt);
}

TEST_F(IdentityTest, DefaultSupportWithAndWithoutProvider) {
  clearMonitorLines();
  // With no provider, init logs one 44003 line and every answer is neutral; limited ad tracking
  // reads true on 17.2 but false once the system version is 13.0.
  auto none = QZMDefaultIdentitySupport::init();
  EXPECT_EQ(linesWithCode(44003).size(), 1u);
  EXPECT_FALSE(none->hasAppDataConsentStatus());
  EXPECT_EQ(none->appDataConsentStatus(), kQZMUnknownAppDataConsentStatus);
  EXPECT_FALSE(none->hasLimitedAdTracking());
  EXPECT_EQ(none->resettableDeviceID(), std::nullopt);
  EXPECT_TRUE(none->limitedAdTracking());
  foundation::Device::setSystemVersion("13.0");
  EXPECT_FALSE(none->limitedAdTracking());

  // The provider is found by its class name; without the advertising
  // services it is linked but cannot tell limited ad tracking.
  utilities->addClass(kQZMPlatformIdentitySupportClassName);
  clearMonitorLines();
  // Registering the provider's class name lets init find it, logging 44000 and 44002.
  auto found = QZMDefaultIdentitySupport::init();
  EXPECT_NE(found->platformIdentitySupport(), nullptr);
  EXPECT_EQ(linesWithCode(44000).size(), 1u);
  EXPECT_EQ(linesWithCode(44002).size(), 1u);

  clearMonitorLines();
  (void)QZMDefaultIdentitySupport::initWithPlatformIdentitySupport(provider);
  EXPECT_EQ(linesWithCode(44000).size(), 1u);
  EXPECT_EQ(linesWithCode(44001).size(), 1u);
}

TEST_F(IdentityTest, PlatformSupportOverTheAdvertisingServices) {
  struct Identifiers : store::AdvertisingIdentifierManager {
    std::optional<bool> isAdvertisingTrackingEnabled() const override { return enabled; }
    std::optional<std::string> advertisingIdentifier() const override { return identifier; }
    std::optional<bool> enabled;
    std::optional<std::string> identifier;
  };
  struct Tracking : store::TrackingManager {
    std::optional<std::uint64_t> trackingAuthorizationStatus() const override { return status; }
    std::optional<std::uint64_t> status;
  };
  auto identifiers = std::make_shared<Identifiers>();
  auto tracking = std::make_shared<Tracking>();
  // Tracking manager first, identifier manager second; while both managers are unset, each
  // question gets its neutral answer.
  QZMPlatformIdentitySupport support(tracking, identifiers);
  EXPECT_TRUE(support.hasAppDataConsentStatus());
  EXPECT_TRUE(support.hasLimitedAdTracking());
  // Questions a service does not answer get the neutral answers.
  EXPECT_EQ(support.appDataConsentStatus(), kQZMUnknownAppDataConsentStatus);
  EXPECT_FALSE(support.limitedAdTracking());
  EXPECT_EQ(support.resettableDeviceID(), std::nullopt);

  // Denied tracking reads as status 2, and tracking disabled reads as limited ad tracking.
  tracking->status = store::kTrackingDenied;
  identifiers->enabled = false;
  identifiers->identifier = kAdvertisingIDA;
  EXPECT_EQ(support.appDataConsentStatus(), 2u);
  EXPECT_TRUE(support.limitedAdTracking());
  EXPECT_EQ(support.resettableDeviceID(), kAdvertisingIDA);

  // With neither service, nothing can be told.
  QZMPlatformIdentitySupport without(nullptr, nullptr);
  EXPECT_FALSE(without.hasAppDataConsentStatus());
  EXPECT_FALSE(without.hasLimitedAdTracking());
  EXPECT_EQ(without.appDataConsentStatus(), kQZMUnknownAppDataConsentStatus);
}

TEST_F(IdentityTest, SlowAdvertisingIdentifierAnswersAfterTheBoundedWait) {
  struct SlowProvider : FakeProvider {
    std::optional<std::string> resettableDeviceID() override {
      // Blocks until the test fulfils `released`, standing in for a provider that does not answer.
      gate.wait();
      return kAdvertisingIDA;
    }
    std::promise<void> released;
    std::shared_future<void> gate = released.get_future().share();
  };
  auto slow = std::make_shared<SlowProvider>();
  auto support = QZMDefaultIdentitySupport::initWithPlatformIdentitySupport(slow);
  auto pending = std::async(std::launch::async, [&] { return support->resettableDeviceID(); });
  // The wait runs on the fake clock: move it on until the caller gives up.
  for (int i = 0; i < 500 && pending.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i)
    clock->advance(0.011);
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(pending.get(), std::nullopt);
  // Once released, the provider answers, and a later call returns the identifier.
  slow->released.set_value();
  EXPECT_EQ(support->resettableDeviceID(), kAdvertisingIDA);
}

TEST_F(IdentityTest, SharedInstanceAndIdentifiers) {
  writeServicePlist({{"DRALIX_APP_ID", "1:shared"}});
  // The shared identity is built from the shared persisted config, and every later call returns
  // the same one.
  QZMPersistedConfig::setSharedInstance(config);
  auto shared = QZMIdentity::sharedInstance();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(QZMIdentity::sharedInstance(), shared);

  auto identifiers = QZMIdentifiers::sharedInstance();
  // The shared identifiers read the service file's ID, the config's instance ID and the library
  // version as a string and as a number.
  EXPECT_EQ(identifiers->dralixAppID(), "1:shared");
  EXPECT_EQ(identifiers->appInstanceID(), config->appInstanceID());
  EXPECT_EQ(identifiers->libraryVersion(), "111400");
  EXPECT_EQ(QZMIdentity::kestrometerLibraryVersion(), 111400);

  // A running engine's identity is asked first.
  auto engine = runEngine({});
  writeServicePlist({});
  // The engine's identity, created with an empty service file, answers first: both app IDs are
  // absent, each with its own monitor line.
  engine->engineIdentity = makeIdentity();
  clearMonitorLines();
  EXPECT_EQ(identifiers->dralixAppID(), std::nullopt);
  EXPECT_EQ(linesWithCode(37000).size(), 1u);
  EXPECT_EQ(identifiers->analyticsAppID(), std::nullopt);
  EXPECT_EQ(linesWithCode(37005).size(), 1u);

  // Each call gives the next integer.
  const std::int64_t first = std::stoll(identifiers->adEventID());
  EXPECT_EQ(std::stoll(identifiers->adEventID()), first + 1);

  identifiers->setOrigin("zq");
  // The empty origin is refused with one 37004 line, and the earlier origin stays.
  identifiers->setOrigin("");
  EXPECT_EQ(identifiers->origin(), "zq");
  EXPECT_EQ(linesWithCode(37004).size(), 1u);
}

}  // namespace

}  // namespace identity_test
