// Consent across resets, a cleared personalised-ads switch, the worker's
// steps, the next run and the processes of one program: what a call gave is
// what is read at once, once the worker is idle, and what the next process
// of the program finds.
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

#ifndef TOLV_SHARED_HOME_HOST
#error "TOLV_SHARED_HOME_HOST names the host program"
#endif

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

// The TCF keys of a consent platform whose user gave every purpose but, for
// a refusal, those behind ad personalisation (3 and 4).
Dictionary tcfKeys(bool personalizationGranted) {
  std::string vendors(kQZMTCFVendorID + 3, '1');
  return {
      {"IABTCF_gdprApplies", 1},
      {"IABTCF_EnableAdvertiserConsentMode", 1},
      {"IABTCF_PurposeConsents", personalizationGranted ? "1111111111" : "1100111111"},
      {"IABTCF_PurposeLegitimateInterests", "1111111111"},
      {"IABTCF_VendorConsents", vendors},
      {"IABTCF_VendorLegitimateInterests", vendors},
      {"IABTCF_PolicyVersion", 4},
  };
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
      for (const auto& [key, value] : tcfKeys(source == Source::kTCFGrant)) defaults->setObject(value, key);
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

// The engine, held on its worker queue at the step named when the test asks.
class HeldEngine : public QZMMeasurement {
 public:
  enum Step { kProspective, kPersonalizedAdsRead, kWipe, kTCF, kSteps };

  // Made and installed; its start waits until open() is called.
  static std::shared_ptr<HeldEngine> install() {
    auto scheduler = QZMScheduler::initWithWorkerQueueLabel(kQZMWorkerQueueLabel);
    auto engine = std::shared_ptr<HeldEngine>(new HeldEngine(scheduler));
    scheduler->scheduleOnWorkerQueueBlockID("gate", [gate = engine->gate_] {
      (void)gate->wait_for(std::chrono::seconds(60));
    });
    engine->finishInitialization();
    QZMMeasurementBase::setSharedInstance(engine);
    return engine;
  }
  void open() { opened_.set_value(); }

  // The worker stops at the step the next time it comes there.
  void arm(Step step) {
    std::lock_guard lock(mutex_);
    armed_[step] = true;
  }
  bool awaitHeld(Step step) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_[step]; });
  }
  void release(Step step) {
    std::lock_guard lock(mutex_);
    released_[step] = true;
    changed_.notify_all();
  }

  void setProspectiveConsentSettings() override {
    stopAt(kProspective);
    QZMMeasurement::setProspectiveConsentSettings();
  }
  // Held after the answer is made: what the worker does with it comes after
  // whatever the test calls meanwhile.
  std::optional<std::int64_t> shouldDisableAdPersonalization() override {
    auto answer = QZMMeasurement::shouldDisableAdPersonalization();
    stopAt(kPersonalizedAdsRead);
    return answer;
  }
  foundation::Status wipeoutAnalyticsDataAndResetComponents() override {
    stopAt(kWipe);
    return QZMMeasurement::wipeoutAnalyticsDataAndResetComponents();
  }
  void tcfClientSetConsentFromData() override {
    stopAt(kTCF);
    QZMMeasurement::tcfClientSetConsentFromData();
  }

 private:
  explicit HeldEngine(std::shared_ptr<QZMScheduler> scheduler)
      : QZMMeasurement(kQZMDatabaseFileName, QZMPersistedConfig::sharedInstance(), nullptr, scheduler,
                       QZMAlarm::initWithDispatchQueue(scheduler->workerQueue(), kQZMMeasurementTimerName),
                       testkit::kTestAppID, true, false, std::nullopt, nullptr) {}

  void stopAt(Step step) {
    if (!scheduler()->isOnWorkerQueue()) return;
    std::unique_lock lock(mutex_);
    if (!std::exchange(armed_[step], false)) return;
    held_[step] = true;
    released_[step] = false;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_[step]; });
    held_[step] = false;
  }

  std::promise<void> opened_;
  std::shared_ptr<std::shared_future<void>> gate_ =
      std::make_shared<std::shared_future<void>>(opened_.get_future().share());
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_[kSteps] = {};
  bool held_[kSteps] = {};
  bool released_[kSteps] = {};
};

// What the calls leave, as the invariant has it: the run's consent and the
// switch change only at calls; a reset and a cleared switch unset the value
// for the run; what a call changed is stored, over what is stored already,
// and is what the next run loads.
struct ConsentModel {
  Dictionary held, stored;
  bool sourceSet = false;
  std::optional<bool> personalizedAds;  // the switch

  static const char* value(bool granted) { return granted ? "granted" : "denied"; }
  void store(const Dictionary& given) {
    if (!sourceSet) return;
    Dictionary merged = held;
    for (const auto& [type, v] : stored) merged.insert_or_assign(type, v);
    for (const auto& [type, v] : given) merged.insert_or_assign(type, v);
    stored = merged;
  }
  void hostConsent(const std::string& type, bool granted) {
    held[type] = value(granted);
    sourceSet = true;
    store({{type, value(granted)}});
    // A host's ad-personalisation consent sets the switch.
    if (type == "ad_personalization") personalizedAds = granted;
  }
  void setSwitch(bool allow) {
    personalizedAds = allow;
    held["ad_personalization"] = value(allow);
    store({{"ad_personalization", value(allow)}});
  }
  void unset() {
    personalizedAds.reset();
    held.erase("ad_personalization");
  }
  // The start's fill: consent without a value takes the switch's.
  void fill() {
    if (personalizedAds && !held.contains("ad_personalization")) held["ad_personalization"] = value(*personalizedAds);
  }
  void relaunch() {
    held = sourceSet ? stored : Dictionary();
  }
  std::optional<std::int64_t> npa() const {
    auto it = held.find("ad_personalization");
    if (it == held.end()) return std::nullopt;
    return *it->second.string() == "granted" ? 0 : 1;
  }
};

class ConsentInAnyOrder : public ConsentHost, public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  static Dictionary consentInForce() { return QZMConsentSettingsUtil::consentSettings().value_or(Dictionary()); }

  std::uint32_t next(std::uint32_t bound) {
    seed_ = seed_ * 1664525u + 1013904223u;
    return (seed_ >> 8) % bound;
  }

  // One call on a thread of its own, then a read at once.
  void call(const std::function<void()>& made, const std::string& what) {
    std::thread(made).join();
    trail_ += what + "; ";
    EXPECT_EQ(consentInForce(), model_.held)
        << "read at once after " << trail_;
  }

  void randomCall(bool resetsToo) {
    const bool granted = next(2) == 1;
    switch (next(resetsToo ? 5 : 4)) {
      case 0: {
        const std::string type = next(2) ? "ad_personalization" : "ad_storage";
        model_.hostConsent(type, granted);
        return call([=] { QZMAnalytics::setConsent(Dictionary{{type, ConsentModel::value(granted)}},
                                                   kQZMConsentSettings3PKey); },
                    "host " + type + "=" + ConsentModel::value(granted));
      }
      case 1:
        model_.setSwitch(granted);
        return call([=] { QZMAnalytics::setUserPropertyString(QZMObject(granted ? "YES" : "NO"),
                                                              kQZMAllowPersonalizedAdsPropertyName); },
                    std::string("switch ") + (granted ? "YES" : "NO"));
      case 2:
      case 3:
        model_.unset();
        return call([] { QZMAnalytics::setUserPropertyString(std::nullopt, kQZMAllowPersonalizedAdsPropertyName); },
                    "switch cleared");
      default:
        model_.unset();
        return call([] { QZMAnalytics::resetAnalyticsData(); }, "reset");
    }
  }

  // A run of the program on a HeldEngine: its start held at one step, then
  // calls, some with the worker held in a reset's steps; read once idle.
  void run() {
    auto held = HeldEngine::install();
    const HeldEngine::Step startStep =
        std::array{HeldEngine::kProspective, HeldEngine::kPersonalizedAdsRead, HeldEngine::kTCF}[next(3)];
    held->arm(startStep);
    ASSERT_TRUE(ZNHApp::configure(ZNHOptions(testkit::kTestAppID)).ok());
    held->open();
    ASSERT_TRUE(held->awaitHeld(startStep)) << "the start never came to step " << startStep << ", " << trail_;
    // The start fills consent before its TCF step.
    if (startStep == HeldEngine::kTCF) model_.fill();
    trail_ += "start held at " + std::to_string(startStep) + "; ";
    for (int i = next(3); i > 0; --i) randomCall(false);
    held->release(startStep);
    settle();
    model_.fill();
    EXPECT_EQ(consentInForce(), model_.held) << "after the start, " << trail_;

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
      for (auto at : steps) held->arm(at);
      model_.unset();
      call([] { QZMAnalytics::resetAnalyticsData(); }, "reset held");
      for (auto at : steps) {
        ASSERT_TRUE(held->awaitHeld(at)) << "the reset never came to step " << at << ", " << trail_;
        trail_ += "held at " + std::to_string(at) + "; ";
        for (int i = 1 + next(2); i > 0; --i) randomCall(false);
        held->release(at);
      }
    }
    settle();
    EXPECT_EQ(consentInForce(), model_.held)
        << "once the worker is idle, " << trail_;
    EXPECT_EQ(npaRow(), model_.npa()) << "once the worker is idle, " << trail_;
    relaunch();
    model_.relaunch();
    trail_ += "relaunch; ";
  }

  std::uint32_t seed_ = GetParam();
  ConsentModel model_;
  std::string trail_;
};

// Whatever order the calls come in, from whichever thread, and wherever the
// worker is held meanwhile, the consent read at once, once the worker is
// idle and in the next run is what the calls left.
TEST_P(ConsentInAnyOrder, WhatTheCallsLeftIsReadAtOnceOnceIdleAndInTheNextRun) {
  run();
  run();
  ASSERT_TRUE(configure().ok());
  settle();
  model_.fill();
  EXPECT_EQ(consentInForce(), model_.held) << "in the next run, " << trail_;
  EXPECT_EQ(npaRow(), model_.npa()) << "in the next run, " << trail_;
}

INSTANTIATE_TEST_SUITE_P(Seeds, ConsentInAnyOrder, ::testing::Range<std::uint32_t>(1, 13));

// ---- Consent changed by two processes ----

std::vector<std::string> sharedHomeHost(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), TOLV_SHARED_HOME_HOST);
  return arguments;
}

// Waits, a bounded while, until the check holds.
bool eventually(const std::function<bool()>& check) {
  for (int i = 0; i < 1200; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return check();
}

struct ConsentChangeCase {
  const char* title;
  // Each process's change: a consent type (or "switch") and its value.
  std::pair<const char*, const char*> first, second;
  const char* expected;  // what the next start finds
};

class ConsentOfTwoProcesses : public ::testing::TestWithParam<ConsentChangeCase> {};

// Two processes of one program start on one home; the first changes one
// consent type, then the second, which read the settings before that
// change, changes another. Neither's write of its settings undoes the
// other's change: the next start finds both.
TEST_P(ConsentOfTwoProcesses, TheNextStartFindsBothChanges) {
  const ConsentChangeCase& c = GetParam();
  testkit::TemporaryHome home;
  auto environment = [&home] { home.exportToEnvironment(); };
  struct Process {
    std::string ready, go;
    testkit::ChildRun run;
    std::thread thread;
  };
  Process processes[2];
  for (int i = 0; i < 2; ++i) {
    Process& p = processes[i];
    p.ready = home.root() + "/ready" + std::to_string(i);
    p.go = home.root() + "/go" + std::to_string(i);
    const auto& [type, value] = i == 0 ? c.first : c.second;
    p.thread = std::thread([&p, &environment, type = std::string(type), value = std::string(value)] {
      p.run = testkit::runChild(sharedHomeHost({"consent", testkit::kTestAppID, p.ready, p.go, type, value}), environment);
    });
  }
  absl::Cleanup joined = [&] {
    for (Process& p : processes) {
      if (!p.thread.joinable()) continue;
      (void)foundation::writeFileAtomically(p.go, std::string("go"));
      p.thread.join();
    }
  };
  ASSERT_TRUE(eventually([&] {
    return foundation::fileExists(processes[0].ready) && foundation::fileExists(processes[1].ready);
  })) << "the processes never started";
  for (Process& p : processes) {
    ASSERT_TRUE(foundation::writeFileAtomically(p.go, std::string("go")).ok());
    p.thread.join();
    ASSERT_TRUE(p.run.exitedWith(0)) << p.run.output;
  }

  testkit::ChildRun next = testkit::runChild(sharedHomeHost({"consent-read", testkit::kTestAppID}), environment);
  ASSERT_TRUE(next.exitedWith(0)) << next.output;
  std::smatch said;
  ASSERT_TRUE(std::regex_search(next.output, said, std::regex("host: consent ([^\n]*)"))) << next.output;
  EXPECT_EQ(said[1].str(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsentOfTwoProcesses,
    ::testing::Values(ConsentChangeCase{"HostCalls", {"ad_storage", "denied"}, {"ad_user_data", "granted"},
                                        "ad_storage=denied analytics_storage=- ad_user_data=granted "
                                        "ad_personalization=-"},
                      ConsentChangeCase{"SwitchThenHostCall", {"switch", "NO"}, {"ad_user_data", "granted"},
                                        "ad_storage=- analytics_storage=- ad_user_data=granted "
                                        "ad_personalization=denied"}),
    [](const auto& info) { return std::string(info.param.title); });

}  // namespace
