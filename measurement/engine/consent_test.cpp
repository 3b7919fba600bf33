// Consent across resets, a cleared personalised-ads switch, the worker's
// steps and the next run, in one test process: what a call gave is what is
// read at once, once the worker is idle, and what the next run finds.
#include <absl/cleanup/cleanup.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "measurement/api/QZMAnalytics.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/consent/QZMTCFData.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/consent/ConsentModel.h"
#include "measurement/engine/ConsentTestKit.h"
#include "measurement/engine/SeenEventsTestKit.h"
#include "measurement/foundation/QZMAlarm.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMFileLocations.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/foundation/QZMUserDefaults.h"
#include "platform/core/ZNHApp.h"
#include "platform/foundation/Files.h"
#include "testing/ChildProcess.h"
#include "testing/TemporaryHome.h"

namespace consent_test {

namespace {

using foundation::Dictionary;
using foundation::Object;

// ---- The table: a source of the ad-personalisation consent, then a reset
// or a cleared switch at some moment, read three times ----

enum class Source { kTCFRefusal, kTCFGrant, kHostRefusal, kHostGrant, kSwitchRefusal };
enum class Action {
  kResetBeforeStart,
  kResetDuringStart,
  kResetAfterStart,
  kResetOnWorker,  // the overload that answers, from an interceptor
  kSwitchClearedDuringStart,
  kSwitchClearedAfterStart,
};

const char* nameOf(Source source) {
  switch (source) {
    case Source::kTCFRefusal: return "TCFRefusal";
    case Source::kTCFGrant: return "TCFGrant";
    case Source::kHostRefusal: return "HostRefusal";
    case Source::kHostGrant: return "HostGrant";
    case Source::kSwitchRefusal: return "SwitchRefusal";
  }
  return "?";
}

const char* nameOf(Action action) {
  switch (action) {
    case Action::kResetBeforeStart: return "ResetBeforeStart";
    case Action::kResetDuringStart: return "ResetDuringStart";
    case Action::kResetAfterStart: return "ResetAfterStart";
    case Action::kResetOnWorker: return "ResetOnWorker";
    case Action::kSwitchClearedDuringStart: return "SwitchClearedDuringStart";
    case Action::kSwitchClearedAfterStart: return "SwitchClearedAfterStart";
  }
  return "?";
}

struct ConsentCase {
  Source source;
  Action action;
};

// A host whose "_npa" row can be read back.
class ConsentHost : public testkit::SeenEventsHost {
 protected:
  // The "_npa" row: its value, or nullopt without one.
  std::optional<std::int64_t> npaRow() {
    std::optional<std::int64_t> value;
    onWorkerQueue([&] {
      auto stored = engine()->database()->userAttributeWithName("_npa");
      ASSERT_TRUE(stored.ok());
      if (*stored) value = (*stored)->value.int64Value();
    });
    return value;
  }
};

class ConsentAcrossActions : public ConsentHost, public ::testing::WithParamInterface<ConsentCase> {
 protected:
  void giveConsent(Source source) {
    if (source == Source::kTCFRefusal || source == Source::kTCFGrant) {
      auto defaults = QZMUserDefaults::sharedUserDefaults();
      for (const auto& [key, value] : testkit::tcfKeys(source == Source::kTCFGrant)) {
        defaults->setObject(value, key);
      }
    }
    ASSERT_TRUE(configure().ok());
    switch (source) {
      case Source::kTCFRefusal:
      case Source::kTCFGrant:
        break;
      case Source::kHostRefusal:
      case Source::kHostGrant:
        QZMAnalytics::setConsent(
            Dictionary{{"ad_personalization", source == Source::kHostGrant ? "granted" : "denied"}},
            kQZMConsentSettings3PKey);
        break;
      case Source::kSwitchRefusal:
        QZMAnalytics::setUserPropertyString(QZMObject("NO"), kQZMAllowPersonalizedAdsPropertyName);
        break;
    }
    settle();
  }

  // The start of the run waits for the database, which another connection
  // holds, until the returned call lets it go.
  std::function<void()> holdTheStartAtTheDatabase() {
    sqlite3* other = nullptr;
    EXPECT_EQ(sqlite3_open_v2(QZMApplicationSupportFilePath(kQZMDatabaseFileName).c_str(), &other,
                              SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    clearMonitorLines();
    EXPECT_TRUE(ZNHApp::configure(ZNHOptions(testkit::kTestAppID)).ok());
    for (int i = 0; i < 60000 && linesWithCode(23299).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(linesWithCode(23299).size(), 1u) << "the start never waited for the database";
    return [other] {
      EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(other);
    };
  }

  static void clearSwitch() {
    QZMAnalytics::setUserPropertyString(std::nullopt, kQZMAllowPersonalizedAdsPropertyName);
  }

  // Runs the action; answers what a read found right after its call.
  std::optional<bool> act(Action action) {
    std::optional<bool> atOnce;
    switch (action) {
      case Action::kResetBeforeStart:
        QZMAnalytics::resetAnalyticsData();
        atOnce = QZMConsentSettingsUtil::adPersonalization();
        EXPECT_TRUE(configure().ok());
        break;
      case Action::kResetDuringStart:
      case Action::kSwitchClearedDuringStart: {
        auto release = holdTheStartAtTheDatabase();
        if (action == Action::kResetDuringStart) {
          QZMAnalytics::resetAnalyticsData();
        } else {
          clearSwitch();
        }
        atOnce = QZMConsentSettingsUtil::adPersonalization();
        release();
        break;
      }
      case Action::kResetAfterStart:
        EXPECT_TRUE(configure().ok());
        settle();
        QZMAnalytics::resetAnalyticsData();
        atOnce = QZMConsentSettingsUtil::adPersonalization();
        break;
      case Action::kSwitchClearedAfterStart:
        EXPECT_TRUE(configure().ok());
        settle();
        clearSwitch();
        atOnce = QZMConsentSettingsUtil::adPersonalization();
        break;
      case Action::kResetOnWorker: {
        EXPECT_TRUE(configure().ok());
        settle();
        struct Seen {
          std::promise<bool> wiped;
          std::optional<bool> read;
        };
        auto seen = std::make_shared<Seen>();
        auto measurement = engine();
        measurement->logEventWithOrigin(
            "app", true, "resetting", {}, clock->now(), true, false, false,
            [seen, measurement](const std::string&, const std::string&, const QZMDictionary&, double) {
              const bool wiped = measurement->resetAnalyticsDataWithAppInstanceID(std::string("after-reset"));
              seen->read = QZMConsentSettingsUtil::adPersonalization();
              seen->wiped.set_value(wiped);
            },
            {});
        std::future<bool> wiped = seen->wiped.get_future();
        EXPECT_EQ(wiped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(wiped.get()) << "the reset answered before it ran";
        settle();
        atOnce = seen->read;
        break;
      }
    }
    return atOnce;
  }
};

// The reset and the cleared switch unset the value for the rest of the run
// only: the stored consent survives them and the next run loads it, and no
// step of the worker brings the value back meanwhile.
TEST_P(ConsentAcrossActions, TheValueIsUnsetForTheRunAndTheNextRunLoadsWhatWasStored) {
  const ConsentCase& c = GetParam();
  giveConsent(c.source);
  const bool granted = c.source == Source::kTCFGrant || c.source == Source::kHostGrant;
  ASSERT_EQ(QZMConsentSettingsUtil::adPersonalization(), granted);
  relaunch();

  EXPECT_EQ(act(c.action), std::nullopt) << "read at once";
  settle();
  EXPECT_EQ(QZMConsentSettingsUtil::adPersonalization(), std::nullopt) << "read once the worker is idle";
  EXPECT_EQ(npaRow(), std::nullopt) << "once the worker is idle";

  relaunch();
  ASSERT_TRUE(configure().ok());
  settle();
  // The switch is the host's and goes with a reset or its clearing; the
  // consent the host or the platform gave is stored and comes back.
  const std::optional<bool> stored =
      c.source == Source::kSwitchRefusal ? std::nullopt : std::optional<bool>(granted);
  EXPECT_EQ(QZMConsentSettingsUtil::adPersonalization(), stored) << "in the next run";
  EXPECT_EQ(npaRow(), stored ? std::optional<std::int64_t>(*stored ? 0 : 1) : std::nullopt) << "in the next run";
}

std::vector<ConsentCase> consentCases() {
  std::vector<ConsentCase> cases;
  for (Source source : {Source::kTCFRefusal, Source::kTCFGrant, Source::kHostRefusal, Source::kHostGrant,
                        Source::kSwitchRefusal}) {
    for (Action action : {Action::kResetBeforeStart, Action::kResetDuringStart, Action::kResetAfterStart,
                          Action::kResetOnWorker, Action::kSwitchClearedDuringStart,
                          Action::kSwitchClearedAfterStart}) {
      cases.push_back({source, action});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, ConsentAcrossActions, ::testing::ValuesIn(consentCases()), [](const auto& info) {
  return std::string(nameOf(info.param.source)) + "Then" + nameOf(info.param.action);
});

// ---- A generated order: calls from many threads while the worker is held
// at each of its steps that touch consent ----

class ConsentInAnyOrder : public ConsentHost, public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  using HeldEngine = testkit::HeldEngine;

  static std::string consentInForce() {
    return testkit::describeConsent(QZMConsentSettingsUtil::consentSettings());
  }
  std::string modelInForce() const { return consentmodel::describe(model_.inForce()); }

  std::uint32_t next(std::uint32_t bound) {
    seed_ = seed_ * 1664525u + 1013904223u;
    return (seed_ >> 8) % bound;
  }

  // One call on a thread of its own, then a read at once.
  void call(const std::function<void()>& made, const std::string& what) {
    std::thread(made).join();
    trail_ += what + "; ";
    EXPECT_EQ(consentInForce(), modelInForce()) << "read at once after " << trail_;
  }

  void randomCall(bool resetsToo) {
    const bool granted = next(2) == 1;
    const char* value = granted ? "granted" : "denied";
    switch (next(resetsToo ? 5 : 4)) {
      case 0: {
        const std::string type = next(2) ? "ad_personalization" : "ad_storage";
        model_.hostConsent(type, granted);
        return call([=] { QZMAnalytics::setConsent(Dictionary{{type, value}}, kQZMConsentSettings3PKey); },
                    "host " + type + "=" + value);
      }
      case 1:
        model_.setSwitch(granted);
        return call([=] { QZMAnalytics::setUserPropertyString(QZMObject(granted ? "YES" : "NO"),
                                                              kQZMAllowPersonalizedAdsPropertyName); },
                    std::string("switch ") + (granted ? "YES" : "NO"));
      case 2:
      case 3:
        model_.clearSwitch();
        return call([] { QZMAnalytics::setUserPropertyString(std::nullopt, kQZMAllowPersonalizedAdsPropertyName); },
                    "switch cleared");
      default:
        model_.reset();
        return call([] { QZMAnalytics::resetAnalyticsData(); }, "reset");
    }
  }

  // A run of the program on a HeldEngine: its start held at one step, then
  // calls, some with the worker held in a reset's steps; read once idle.
  void run() {
    auto held = HeldEngine::install(testkit::kTestAppID);
    const int at = static_cast<int>(next(3));
    const HeldEngine::Step startStep =
        std::array{HeldEngine::kProspective, HeldEngine::kPersonalizedAdsRead, HeldEngine::kTCF}[at];
    model_.beginRun(consentmodel::TCFData::kNone);
    held->arm(startStep);
    ASSERT_TRUE(ZNHApp::configure(ZNHOptions(testkit::kTestAppID)).ok());
    held->open();
    ASSERT_TRUE(held->awaitHeld(startStep)) << "the start never came to step " << startStep << ", " << trail_;
    model_.configure(std::array{consentmodel::Hold::kProspective, consentmodel::Hold::kPersonalizedAds,
                                consentmodel::Hold::kTCF}[at]);
    trail_ += "start held at " + std::to_string(startStep) + "; ";
    for (int i = next(3); i > 0; --i) randomCall(false);
    held->release(startStep);
    settle();
    model_.finishStart();
    EXPECT_EQ(consentInForce(), modelInForce()) << "after the start, " << trail_;

    for (int step = 0; step < 6; ++step) {
      if (next(3) > 0) {
        randomCall(true);
        continue;
      }
      // A reset, with the worker held in its wipe, then maybe at its "_npa"
      // read, which the calls made in the wipe may have given a value.
      // Nothing else in flight comes to the steps first.
      settle();
      std::vector<HeldEngine::Step> steps = {HeldEngine::kWipe};
      if (next(2)) steps.push_back(HeldEngine::kPersonalizedAdsRead);
      for (auto held_at : steps) held->arm(held_at);
      model_.reset();
      call([] { QZMAnalytics::resetAnalyticsData(); }, "reset held");
      for (auto held_at : steps) {
        ASSERT_TRUE(held->awaitHeld(held_at)) << "the reset never came to step " << held_at << ", " << trail_;
        trail_ += "held at " + std::to_string(held_at) + "; ";
        for (int i = 1 + next(2); i > 0; --i) randomCall(false);
        held->release(held_at);
      }
    }
    settle();
    EXPECT_EQ(consentInForce(), modelInForce()) << "once the worker is idle, " << trail_;
    EXPECT_EQ(npaRow(), model_.npa()) << "once the worker is idle, " << trail_;
    relaunch();
    trail_ += "relaunch; ";
  }

  std::uint32_t seed_ = GetParam();
  consentmodel::Program model_;
  std::string trail_;
};

// Whatever order the calls come in, from whichever thread, and wherever the
// worker is held meanwhile, the consent read at once, once the worker is
// idle and in the next run is what the model gives for the calls.
TEST_P(ConsentInAnyOrder, WhatTheCallsLeftIsReadAtOnceOnceIdleAndInTheNextRun) {
  run();
  run();
  model_.beginRun(consentmodel::TCFData::kNone);
  model_.configure();
  ASSERT_TRUE(configure().ok());
  settle();
  EXPECT_EQ(consentInForce(), modelInForce()) << "in the next run, " << trail_;
  EXPECT_EQ(npaRow(), model_.npa()) << "in the next run, " << trail_;
}

INSTANTIATE_TEST_SUITE_P(Seeds, ConsentInAnyOrder, ::testing::Range<std::uint32_t>(1, 13));

}  // namespace

}  // namespace consent_test
