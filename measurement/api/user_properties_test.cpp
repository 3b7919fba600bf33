// User properties through the facade: name and value checks on the caller's
// thread with their error events, the user ID, the personalised-ads switch
// and the queries.
#include <gtest/gtest.h>

#include <future>

#include "measurement/api/AnalyticsTestKit.h"
#include "measurement/api/QZMAnalytics.h"
#include "measurement/foundation/QZMPersistedConfig.h"

namespace user_properties_test {

namespace {

using foundation::Dictionary;
using foundation::Object;
using testkit::FacadeTest;

// Each test starts from the facade kit's setup, then configures the recording engine, so that
// attribute handoffs, error events and monitor lines can be read back afterwards.
class FacadeUserProperties : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    configureWithRecordingEngine();
  }

  // Renders every attribute the recorder received, in the order received, as "set
  // origin/name=value" or "remove origin/name", so a whole run compares against one vector of
  // strings. For example, "pro" set on plan from origin app gives "set app/plan=pro", and a
  // removal with no origin gives "remove /plan".
  std::vector<std::string> handed() const {
    std::vector<std::string> out;
    for (const auto& a : recorder->attributes()) {
      out.push_back(std::string(a.set ? "set " : "remove ") + a.origin + "/" + a.name +
                    (a.set ? "=" + a.value.description() : ""));
    }
    return out;
  }
};

// The recorder and the error list keep growing across cases, so each case notes their sizes first
// and compares only what its own call added. The cases give these errors: first_open_time and the
// zarnholt_ prefix give error 15; a leading digit gives error 6; a 25-character name also gives
// error 6, reported cut to 24 characters plus "..."; a 37-character value gives error 7. A
// non-string value raises no error event, only a monitor line with code 25003.
TEST_F(FacadeUserProperties, PublicPropertiesAreCheckedBeforeTheyAreQueued) {
  struct Case {
    std::optional<QZMObject> value;
    std::string name;
    std::vector<std::string> expectedHanded;
    std::vector<std::pair<std::int64_t, std::string>> expectedErrors;
    std::int64_t expectedLine;
  };
  const Case cases[] = {
      {QZMObject("pro"), "plan", {"set app/plan=pro"}, {}, 0},
      {std::nullopt, "plan", {"remove /plan"}, {}, 0},
      {QZMObject("pro"), "first_open_time", {}, {{15, "first_open_time"}}, 0},
      {QZMObject("pro"), "zarnholt_plan", {}, {{15, "zarnholt_plan"}}, 0},
      {QZMObject("pro"), "1plan", {}, {{6, "1plan"}}, 0},
      {QZMObject("pro"), std::string(25, 'p'), {}, {{6, std::string(24, 'p') + "..."}}, 0},
      {QZMObject(std::string(37, 'v')), "plan", {}, {{7, "plan"}}, 0},
      {QZMObject(3), "plan", {}, {}, 25003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = recorder->attributes().size();
    auto errorsBefore = errorEvents().size();
    // Clearing the lines here makes "exactly one line with the code" refer to this call alone; an
    // expectedLine of 0 skips that check.
    clearMonitorLines();
    QZMAnalytics::setUserPropertyString(c.value, c.name);
    settleEngine();
    auto all = handed();
    // Iterator arithmetic takes a signed difference, hence the cast of the unsigned size.
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.expectedHanded);
    auto errors = errorEvents();
    EXPECT_EQ(decltype(errors)(errors.begin() + static_cast<long>(errorsBefore), errors.end()), c.expectedErrors);
    if (c.expectedLine) {
      EXPECT_EQ(linesWithCode(c.expectedLine).size(), 1u);
    }
  }
}

// Expected outcome of the four calls: "user-7" is set as _id under origin app, and nullopt removes
// both _id and _lair. The int 7 and the 257-character string are both refused without an
// attribute. Between them they leave one monitor line with code 25004 and one error event, code 7
// for _id.
TEST_F(FacadeUserProperties, TheUserIDIsAnInternalPropertyAndRemovingItForgetsTheResetMarkToo) {
  QZMAnalytics::setUserID(QZMObject("user-7"));
  QZMAnalytics::setUserID(std::nullopt);
  QZMAnalytics::setUserID(QZMObject(7));
  QZMAnalytics::setUserID(QZMObject(std::string(257, 'u')));
  settleEngine();
  EXPECT_EQ(handed(), (std::vector<std::string>{"set app/_id=user-7", "remove /_id", "remove /_lair"}));
  EXPECT_EQ(linesWithCode(25004).size(), 1u);
  EXPECT_EQ(errorEvents(), (std::vector<std::pair<std::int64_t, std::string>>{{7, "_id"}}));
}

// A 32-character origin passes, while 33 characters and an empty origin are each refused with a
// 25005 line, two in all. An internal property also takes a double value. A name with a space is
// refused by an error event with code 6 rather than a monitor line.
TEST_F(FacadeUserProperties, InternalPropertiesNeedAnOriginOfOneTo32Characters) {
  auto facade = QZMAnalytics::sharedInstance();
  facade->setInternalUserProperty(QZMObject("x"), "_ga", std::string(32, 'o'));
  facade->setInternalUserProperty(QZMObject("x"), "_ga", std::string(33, 'o'));
  facade->setInternalUserProperty(QZMObject("x"), "_ga", "");
  facade->setInternalUserProperty(QZMObject(2.5), "score", "wqm");
  facade->setInternalUserProperty(QZMObject("x"), "bad name", "wqm");
  settleEngine();
  EXPECT_EQ(handed(), (std::vector<std::string>{"set " + std::string(32, 'o') + "/_ga=x", "set wqm/score=2.5"}));
  EXPECT_EQ(linesWithCode(25005).size(), 2u);
  EXPECT_EQ(errorEvents(), (std::vector<std::pair<std::int64_t, std::string>>{{6, "bad name"}}));
}

// An int stays int64 and a double stays double, both under origin auto. The string "2" is not
// handed on. ASSERT stops the test before indexing if the count is wrong.
TEST_F(FacadeUserProperties, NumbersKeepTheirKind) {
  QZMAnalytics::setUserAttributeNumber(QZMObject(2), "level");
  QZMAnalytics::setUserAttributeNumber(QZMObject(2.5), "ratio");
  QZMAnalytics::setUserAttributeNumber(QZMObject("2"), "text");
  settleEngine();
  auto attributes = recorder->attributes();
  ASSERT_EQ(attributes.size(), 2u);
  EXPECT_TRUE(attributes[0].value.isInt64());
  EXPECT_EQ(attributes[0].origin, "auto");
  EXPECT_TRUE(attributes[1].value.isDouble());
}

// The handed _npa property carries what recorder->npa holds, and is removed when that is empty.
// "YES" stores true and "no" stores false.
TEST_F(FacadeUserProperties, AllowingPersonalisedAdsIsStoredAndSetsTheEnginesAnswer) {
  auto config = QZMPersistedConfig::sharedInstance();
  recorder->npa = 0;
  QZMAnalytics::setUserPropertyString(QZMObject("YES"), kQZMAllowPersonalizedAdsPropertyName);
  settleEngine();
  EXPECT_EQ(config->allowPersonalizedAds(), Object(true));
  EXPECT_EQ(handed(), (std::vector<std::string>{"set auto/_npa=0"}));

  recorder->npa.reset();
  QZMAnalytics::setUserPropertyString(QZMObject("no"), kQZMAllowPersonalizedAdsPropertyName);
  settleEngine();
  EXPECT_EQ(config->allowPersonalizedAds(), Object(false));
  EXPECT_EQ(handed().back(), "remove auto/_npa") << "no answer removes the property";

  // Clearing with nullopt leaves a stored value that tests false, and raises no error event.
  QZMAnalytics::setUserPropertyString(std::nullopt, kQZMAllowPersonalizedAdsPropertyName);
  settleEngine();
  EXPECT_FALSE(config->allowPersonalizedAds());
  EXPECT_TRUE(errorEvents().empty());
}

// Each callback records the label of the queue it runs on, proving both answers arrive on
// "test.answers". The ten-second waits keep a lost answer from hanging the test.
TEST_F(FacadeUserProperties, QueriesAnswerOnTheGivenQueue) {
  auto queue = dispatch::Queue::create("test.answers");
  std::promise<std::pair<Dictionary, std::string>> properties;
  QZMAnalytics::userPropertiesIncludingInternal(true, queue, [&](const Dictionary& answer) {
    properties.set_value({answer, dispatch::currentQueueLabel()});
  });
  std::promise<std::pair<std::int32_t, std::string>> maximum;
  QZMAnalytics::sharedInstance()->maxUserPropertiesForOrigin("wqm", queue, [&](std::int32_t answer) {
    maximum.set_value({answer, dispatch::currentQueueLabel()});
  });
  auto answered = properties.get_future();
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answered.get(), std::make_pair(Dictionary{{"plan", "pro"}, {"internal", true}}, std::string("test.answers")));
  auto max = maximum.get_future();
  ASSERT_EQ(max.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(max.get(), std::make_pair(25, std::string("test.answers")));
  // The callbacks capture the promises by reference, so queued work is let finish before they go
  // out of scope.
  settleEngine();
}

// The four refused calls log codes 25009, 25010 and 25011 once each.
TEST_F(FacadeUserProperties, QueriesRefuseWhatTheyCannotAnswer) {
  auto queue = dispatch::Queue::create("test.answers");
  auto facade = QZMAnalytics::sharedInstance();
  facade->maxUserPropertiesForOrigin("", queue, [](std::int32_t) {});
  facade->maxUserPropertiesForOrigin("wqm", nullptr, [](std::int32_t) {});
  facade->maxUserPropertiesForOrigin("wqm", queue, nullptr);
  QZMAnalytics::userPropertiesIncludingInternal(false, queue, nullptr);
  for (std::int64_t code : {25009, 25010, 25011}) EXPECT_EQ(linesWithCode(code).size(), 1u) << code;

  // While collection is off the answer is empty.
  QZMAnalytics::setAnalyticsEnabled(false);
  std::promise<Dictionary> properties;
  QZMAnalytics::userPropertiesIncludingInternal(false, queue, [&](const Dictionary& d) { properties.set_value(d); });
  auto answered = properties.get_future();
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(answered.get().empty());
  settleEngine();
  EXPECT_EQ(linesWithCode(25006).size(), 1u);
  EXPECT_EQ(linesWithCode(25008).size(), 1u);
}

}  // namespace

}  // namespace user_properties_test
