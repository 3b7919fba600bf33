// User properties in the engine: the limits of each kind and origin, the
// user ID and what hangs on it, the switch, the read-back calls, and the
// sources that decide whether ads may be personalised.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/engine/EventTestKit.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/identity/QZMIdentity.h"
#include "measurement/model/QZMUserAttribute.h"
#include "platform/dispatch/Queue.h"

namespace user_properties_test {

namespace {

using foundation::Dictionary;
using foundation::Object;

// Fixture that starts the engine before each test and adds helpers: they build attributes stamped
// with the test clock, store them either through the asynchronous entry point or directly on the
// worker queue, and read rows back from the database on the worker queue.
class EngineUserProperties : public eventkit::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    startEngine();
  }

  // Every attribute gets the fixture clock's current time, and a failed construction is reported
  // under the property's name so the failing case is easy to find.
  QZMUserAttribute attribute(const std::string& origin, const std::string& name, QZMValue value) {
    auto made = QZMUserAttribute::initWithOrigin(origin, name, std::move(value), clock->now());
    EXPECT_TRUE(made.has_value()) << name;
    return *made;
  }
  QZMUserAttribute text(const std::string& origin, const std::string& name, const std::string& value) {
    return attribute(origin, name, *QZMValue::initWithString(value));
  }
  QZMUserAttribute number(const std::string& origin, const std::string& name, std::int64_t value) {
    return attribute(origin, name, QZMValue::initWithInt64(value));
  }

  // Through the asynchronous entry point, as the facade sets them.
  void set(const QZMUserAttribute& userAttribute) {
    engine->setUserAttribute(userAttribute);
    drain();
  }
  // Calls the storing routine directly on the worker queue, past the asynchronous entry point and
  // its enabled check, as the disabled-engine test shows. It returns whether a row was written.
  bool setOnWorkerQueue(const QZMUserAttribute& userAttribute) {
    bool stored = false;
    onWorkerQueue([&] { stored = engine->setUserPropertyInDatabaseOnWorkerQueue(userAttribute); });
    return stored;
  }
  // Empty means no row has that name. A failed database read fails the test from inside the worker
  // block.
  std::optional<Object> stored(const std::string& name) {
    std::optional<Object> value;
    onWorkerQueue([&] {
      auto read = engine->database()->userAttributeWithName(name);
      ASSERT_TRUE(read.ok());
      if (*read) value = (*read)->value;
    });
    return value;
  }

  // Records a failure when the callback has not answered within ten seconds, then takes the answer
  // with get.
  template <class T>
  static T await(std::future<T>& future) {
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }
};

// Names _p0 to _p24 fill the crash origin's 25. The 26th new name is refused with one error event
// of code 9 and one logged line. Changing an existing name, such as _p3 to 300, still succeeds
// because it adds no row.
TEST_F(EngineUserProperties, EachOriginKeepsAtMost25NewPropertiesButMayChangeThem) {
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(setOnWorkerQueue(number("crash", "_p" + std::to_string(i), i)));
  EXPECT_FALSE(setOnWorkerQueue(number("crash", "_p25", 25)));
  EXPECT_EQ(errorEventCodes(), std::vector<std::int64_t>{9});
  EXPECT_EQ(linesWithCode(23084).size(), 1u);
  EXPECT_FALSE(stored("_p25"));

  EXPECT_TRUE(setOnWorkerQueue(number("crash", "_p3", 300)));
  EXPECT_EQ(stored("_p3"), Object(300));
  // Another origin has its own 25.
  EXPECT_TRUE(setOnWorkerQueue(number("auto", "_p25", 25)));
}

// The parity of i alternates the origin between "app" and "app+x", so both draw on one shared
// public total of 25. After that a new name is refused, but an existing one can still change.
TEST_F(EngineUserProperties, PublicPropertiesStopAtTheConfiguredLimit) {
  setSettings({{"measurement.upload.max_public_user_properties", "25"}});
  // Spread over origins: the public limit counts them all.
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(setOnWorkerQueue(text(i % 2 ? "app" : "app+x", "prop" + std::to_string(i), "v")));
  }
  EXPECT_FALSE(setOnWorkerQueue(text("app", "prop25", "v")));
  EXPECT_TRUE(setOnWorkerQueue(text("app", "prop4", "changed")));
  EXPECT_EQ(stored("prop4"), Object("changed"));
  EXPECT_EQ(errorEventCodes(), std::vector<std::int64_t>{9});
}

TEST_F(EngineUserProperties, TheUserIDKeepsOrResetsWhatHangsOnIt) {
  auto identity = engine->identity();
  // The stitching token for session 1 stands in for the identity state that a change of user ID
  // resets.
  auto token = [&] { return identity->sessionStitchingTokenWithSessionNumber(1, false, true); };

  set(text("app", "_id", "user-1"));
  set(number("auto", "_lair", 1));
  // The first ID plus a pending _lair row give the baseline token. Repeating the same ID must
  // leave both untouched.
  auto first = token();
  ASSERT_TRUE(first);

  set(text("app", "_id", "user-1"));
  EXPECT_EQ(stored("_lair"), Object(1)) << "the same ID keeps it";
  EXPECT_EQ(token(), first);

  set(text("app", "_id", "user-2"));
  EXPECT_FALSE(stored("_lair")) << "another ID removes it";
  EXPECT_EQ(stored("_id"), Object("user-2"));
  EXPECT_NE(token(), first);

  // Removing the ID deletes its row, logs one line and changes the token again, just as switching
  // to another ID did.
  auto second = token();
  engine->removeUserAttribute(text("app", "_id", "user-2"));
  drain();
  EXPECT_FALSE(stored("_id"));
  EXPECT_EQ(linesWithCode(23078).size(), 1u);
  EXPECT_NE(token(), second);
}

// While no _id exists, the _lair flag stays pending across events. The first event after an ID is
// set writes _lair = 1 and clears the flag.
TEST_F(EngineUserProperties, AnAdvertisingIDResetIsRecordedOnlyForAUserWithAnID) {
  auto identity = engine->identity();
  identity->setShouldSetLastAdvertisingIDResetUserProperty(true);
  logEvent("tap");
  EXPECT_FALSE(stored("_lair"));
  EXPECT_TRUE(identity->shouldSetLastAdvertisingIDResetUserProperty());

  set(text("app", "_id", "user-1"));
  logEvent("tap");
  EXPECT_EQ(stored("_lair"), Object(1));
  EXPECT_FALSE(identity->shouldSetLastAdvertisingIDResetUserProperty());
}

// After the switch is off, the two sets are each skipped and logged under one code, and the
// removal is skipped and logged once under another. The row stored before disabling survives.
TEST_F(EngineUserProperties, ADisabledEngineSetsAndRemovesNothing) {
  set(text("app", "kept", "v"));
  engine->setEnabled(false);
  drain();
  set(text("app", "other", "v"));
  set(number("auto", "_se", 5));
  engine->removeUserAttribute(text("app", "kept", "v"));
  drain();
  EXPECT_FALSE(stored("other"));
  EXPECT_FALSE(stored("_se"));
  EXPECT_EQ(stored("kept"), Object("v"));
  EXPECT_EQ(linesWithCode(23081).size(), 2u);
  EXPECT_EQ(linesWithCode(23076).size(), 1u);
  // The storing routine itself does not look at the switch.
  EXPECT_TRUE(setOnWorkerQueue(number("auto", "_se", 5)));
}

TEST_F(EngineUserProperties, ReadBackCallsAnswerOnTheGlobalQueue) {
  set(text("app", "plan", "pro"));
  set(attribute("app", "ratio", QZMValue::initWithDouble(0.5)));
  set(number("auto", "_fot", 1700000000000));

  // Collects the dictionary handed to the callback and checks that the callback runs off the
  // worker queue.
  auto readAll = [&](bool includeInternal) {
    std::promise<Dictionary> answered;
    auto future = answered.get_future();
    engine->userPropertiesIncludingInternal(includeInternal, [&](const Dictionary& properties) {
      EXPECT_FALSE(engine->scheduler()->isOnWorkerQueue());
      answered.set_value(properties);
    });
    return await(future);
  };
  // The non-internal read leaves out _fot, while the internal read adds it with its int64 value
  // intact.
  EXPECT_EQ(readAll(false), (Dictionary{{"plan", "pro"}, {"ratio", 0.5}}));
  EXPECT_EQ(readAll(true), (Dictionary{{"_fot", std::int64_t{1700000000000}}, {"plan", "pro"}, {"ratio", 0.5}}));

  std::promise<std::optional<QZMUserAttribute>> one;
  auto oneFuture = one.get_future();
  engine->userAttributeWithName("plan", [&](const std::optional<QZMUserAttribute>& found) { one.set_value(found); });
  auto found = await(oneFuture);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->origin(), "app");
  EXPECT_EQ(*found->value().stringValue(), "pro");

  // All three origins report the same limit of 25.
  for (const char* origin : {"app", "auto", "crash"}) {
    std::promise<std::int32_t> limit;
    auto limitFuture = limit.get_future();
    engine->maxUserPropertiesForOrigin(origin, [&](std::int32_t value) { limit.set_value(value); });
    EXPECT_EQ(await(limitFuture), 25) << origin;
  }
  // An empty origin and a null callback are each answered with no call and one logged line. The
  // lines are counted only after the global queue settles.
  engine->maxUserPropertiesForOrigin("", [](std::int32_t) { ADD_FAILURE() << "no answer for an empty origin"; });
  engine->userPropertiesIncludingInternal(true, nullptr);
  testkit::settle(dispatch::Queue::global());
  EXPECT_EQ(linesWithCode(23093).size(), 1u);
  EXPECT_EQ(linesWithCode(23090).size(), 1u);
}

TEST_F(EngineUserProperties, WhoDecidesWhetherAdsArePersonalised) {
  // In each case, expected 1 means personalisation is disabled, 0 means it is allowed, and empty
  // means no source decided. Sources are checked in order: persisted switch, consent, Info.plist,
  // defaults. In the second case, for example, the persisted false beats three sources that all
  // allow, so the answer is 1.
  struct Case {
    const char* name;
    std::optional<Object> persisted;
    std::optional<const char*> consent;
    std::optional<Object> plist;
    std::optional<const char*> defaults;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"nothing says", {}, {}, {}, {}, std::nullopt},
      {"the app's own switch wins", Object(false), "granted", Object(true), "granted", 1},
      {"consent next", {}, "denied", Object(true), "granted", 1},
      {"granted consent", {}, "granted", Object(false), "denied", 0},
      {"the Info.plist number", {}, {}, Object(false), "granted", 1},
      {"another Info.plist value", {}, {}, Object("no"), "denied", 0},
      {"defaults ignore case", {}, {}, {}, "DENIED", 1},
      {"granted defaults", {}, {}, {}, "granted", 0},
      {"unknown defaults", {}, {}, {}, "maybe", std::nullopt},
  };
  // Every case resets the persisted switch, clears all consent and rebuilds Info.plist, so no
  // source leaks from the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->persistedConfig()->setAllowPersonalizedAds(c.persisted);
    QZMConsentSettingsUtil::clearAllSettings();
    if (c.consent) QZMConsentSettingsUtil::setConsentSettings(Dictionary{{"ad_personalization", *c.consent}});
    if (c.defaults) QZMConsentSettingsUtil::setDefaultSettings(Dictionary{{"ad_personalization", *c.defaults}});
    // The bundle ID is always present. Only the personalisation key comes and goes.
    Dictionary info{{"CFBundleIdentifier", eventkit::kEngineTestBundleID}};
    if (c.plist) info.emplace("DRALIX_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS", *c.plist);
    home->setInfoPlist(info);
    std::optional<std::int64_t> answer;
    onWorkerQueue([&] { answer = engine->shouldDisableAdPersonalization(); });
    EXPECT_EQ(answer, c.expected);
  }
}

// The row's value was taken from consent or the switch at an earlier call:
// writing it moves no consent, which a later call may have changed.
TEST_F(EngineUserProperties, TheNonPersonalisedAdsPropertyMovesNoConsent) {
  // Covers both consent values crossed with both _npa values. Writing the row must leave the
  // consent dictionary exactly as it was set.
  for (const char* consent : {"granted", "denied"}) {
    QZMConsentSettingsUtil::setConsentSettings(Dictionary{{"ad_personalization", consent}});
    for (std::int64_t npa : {0, 1}) {
      set(number("auto", "_npa", npa));
      EXPECT_EQ(QZMConsentSettingsUtil::consentSettings(), (Dictionary{{"ad_personalization", consent}})) << npa;
    }
  }
}

// Where consent holds no value, the worker's own "_npa" answer fills it,
// in one step with the check: a value set meanwhile is never replaced.
TEST_F(EngineUserProperties, TheNonPersonalisedAdsAnswerFillsOnlyAnUnsetConsent) {
  // The persisted false makes the worker's _npa answer 1, and that fills the unset consent as ad
  // personalisation false, with the diagnostics tail expected as shown.
  engine->persistedConfig()->setAllowPersonalizedAds(Object(false));
  onWorkerQueue([&] { engine->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
  EXPECT_EQ(QZMConsentSettingsUtil::adPersonalization(), false);
  EXPECT_EQ(QZMConsentSettingsUtil::consentDiagnostics().substr(4), "5");

  // Consent is granted first. A later _npa value of 1 therefore finds consent already set and
  // leaves it true.
  QZMConsentSettingsUtil::updateSettings(Dictionary{{"ad_personalization", "granted"}});
  onWorkerQueue([&] { engine->updateAdPersonalizationConsentFromNPAValue(1); });
  EXPECT_EQ(QZMConsentSettingsUtil::adPersonalization(), true);
}

}  // namespace

}  // namespace user_properties_test
