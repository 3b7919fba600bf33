// Calls that run on the facade's queue at once (collection, sessions, links)
// and the reset bookkeeping, before and after start.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <tuple>

#include "measurement/api/AnalyticsTestKit.h"
#include "measurement/api/QZMAnalytics.h"
#include "measurement/api/ZNHAnalytics.h"
#include "measurement/api/ZNHAnalyticsConnector.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/engine/reporters/QZMSessionReporter.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/identity/QZMIdentity.h"
#include "platform/dispatch/Semaphore.h"

namespace collection_test {

namespace {

using foundation::Object;
using testkit::FacadeTest;

class FacadeCollection : public FacadeTest {};

TEST_F(FacadeCollection, EnablingIsPersistedButRefusedWhileCollectionIsDeactivated) {
  recorder = testkit::RecordingEngine::make(false);
  QZMMeasurementBase::setSharedInstance(recorder);
  ZNHOptions options(testkit::kTestAppID);
  options.setAnalyticsCollectionDeactivated(true);
  ASSERT_TRUE(configure(options).ok());
  auto config = QZMPersistedConfig::sharedInstance();

  QZMAnalytics::setAnalyticsEnabled(true, true);
  settleEngine();
  EXPECT_EQ(config->measurementEnabledState(), 1);
  EXPECT_FALSE(QZMAnalytics::analyticsEnabled());
  EXPECT_FALSE(recorder->isEnabled());

  QZMAnalytics::setAnalyticsEnabled(false, false);
  settleEngine();
  EXPECT_EQ(config->measurementEnabledState(), 1) << "not persisted";
}

TEST_F(FacadeCollection, SwitchingCollectionReachesTheEngine) {
  configureWithRecordingEngine();
  QZMAnalytics::setAnalyticsEnabled(false, true);
  settleEngine();
  EXPECT_FALSE(recorder->isEnabled());
  EXPECT_FALSE(QZMAnalytics::analyticsEnabled());
  EXPECT_EQ(QZMPersistedConfig::sharedInstance()->measurementEnabledState(), 2);
  QZMAnalytics::setAnalyticsEnabled(true);
  settleEngine();
  EXPECT_TRUE(recorder->isEnabled());
}

TEST_F(FacadeCollection, SessionTimeoutsArePersistedUntilTheEngineRuns) {
  QZMAnalytics::setSessionTimeoutInterval(600);
  QZMAnalytics::setSessionTimeoutInterval(-1);
  QZMAnalytics::setSessionTimeoutInterval(std::nan(""));
  settleEngine();
  EXPECT_EQ(QZMPersistedConfig::sharedInstance()->sessionTimeoutValue(), Object(600.0));
  EXPECT_EQ(linesWithCode(25060).size(), 2u);
  EXPECT_EQ(linesWithCode(25059).size(), 1u);

  configureWithRecordingEngine();
  QZMAnalytics::setSessionTimeoutInterval(900);
  QZMAnalytics::setSessionTimeoutInterval(std::nan(""));
  settleEngine();
  EXPECT_EQ(recorder->sessionTimeouts(), std::vector<double>{900});
  EXPECT_EQ(linesWithCode(25060).size(), 3u);
  // The session reporter made at start took the stored timeout, once.
  EXPECT_FALSE(QZMPersistedConfig::sharedInstance()->sessionTimeoutValue());
  EXPECT_EQ(recorder->sessionReporter()->timeoutSessionInterval(), 600);
}

TEST_F(FacadeCollection, TheSessionIDIsAnsweredOnTheGlobalQueue) {
  struct Answer {
    std::int64_t id;
    std::optional<std::int64_t> errorCode;
    std::string queue;
  };
  auto ask = [] {
    auto answer = std::make_shared<std::promise<Answer>>();
    QZMAnalytics::sessionIDWithCompletion([answer](std::int64_t id, const std::optional<foundation::Error>& error) {
      answer->set_value({id, error ? std::optional(error->code) : std::nullopt, dispatch::currentQueueLabel()});
    });
    auto future = answer->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  };
  Answer before = ask();
  EXPECT_EQ(before.id, 0);
  EXPECT_EQ(before.errorCode, 13);
  EXPECT_EQ(before.queue, "global");

  configureWithRecordingEngine();
  Answer after = ask();
  EXPECT_EQ(after.id, 1234);
  EXPECT_FALSE(after.errorCode);
  EXPECT_EQ(after.queue, "global");

  QZMAnalytics::sessionIDWithCompletion(nullptr);
  EXPECT_EQ(linesWithCode(25050).size(), 1u);
}

TEST_F(FacadeCollection, AResetKeepsItsBookkeepingUntilTheEngineHasWiped) {
  recorder = testkit::RecordingEngine::make();
  QZMMeasurementBase::setSharedInstance(recorder);
  // Its first start takes over an app instance ID left by a reset: let it
  // run before the reset below leaves one.
  settleEngine();
  clock->advance(100);
  QZMAnalytics::resetAnalyticsData();
  auto id = QZMAnalytics::appInstanceIDAfterReset();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(QZMAnalytics::appInstanceID(), id);
  EXPECT_EQ(QZMAnalytics::resetRetryCount(), 1);
  EXPECT_TRUE(QZMAnalytics::needFirstOpenAfterReset());
  EXPECT_EQ(QZMAnalytics::loadTimestamp(), clock->now());

  // The engine's wipe fails at the first attempt: the bookkeeping stays.
  recorder->resetSucceeds = false;
  ASSERT_TRUE(configure().ok());
  EXPECT_EQ(recorder->resets(), (std::vector<std::optional<std::string>>{id}));
  EXPECT_EQ(linesWithCode(25037).size(), 1u);
  EXPECT_EQ(QZMAnalytics::resetRetryCount(), 1);

  recorder->resetSucceeds = true;
  QZMAnalytics::resetAnalyticsData();
  settleEngine();
  EXPECT_EQ(QZMAnalytics::resetRetryCount(), 0);
  EXPECT_FALSE(QZMAnalytics::appInstanceIDAfterReset());
  EXPECT_FALSE(QZMAnalytics::settingsStore()->objectForKey(kQZMResetRetryCountKey));
}

TEST_F(FacadeCollection, AResetWhileAnalyticsStorageIsDeniedKeepsNoID) {
  configureWithRecordingEngine();
  QZMAnalytics::setConsent({{"analytics_storage", "denied"}}, kQZMConsentSettings3PKey);
  QZMAnalytics::resetAnalyticsData();
  settleEngine();
  EXPECT_EQ(recorder->resets(), (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_FALSE(QZMAnalytics::appInstanceIDAfterReset());
  EXPECT_FALSE(QZMAnalytics::appInstanceID());
}

TEST_F(FacadeCollection, UserDataWaitsForCollectionAndPausesTheHeldCallsBriefly) {
  configureWithRecordingEngine();
  QZMAnalytics::setUserData({{"email_address", "otter@example.com"}});
  EXPECT_TRUE(QZMAnalytics::operationQueue()->isSuspended()) << "a half-second pause";
  QZMAnalytics::logEventWithName("after_pause", {});
  settleEngine();
  EXPECT_TRUE(recorder->events().empty());
  clock->advance(0.5);
  testkit::settle(QZMAnalytics::queue());
  settleEngine();
  EXPECT_EQ(recorder->userData(), (std::vector<foundation::Dictionary>{{{"email_address", "otter@example.com"}}}));
  EXPECT_EQ(recorder->eventNames(), std::vector<std::string>{"after_pause"});

  QZMAnalytics::setAnalyticsEnabled(false);
  QZMAnalytics::setUserData({{"email_address", "otter@example.com"}});
  clock->advance(0.5);
  testkit::settle(QZMAnalytics::queue());
  settleEngine();
  EXPECT_EQ(recorder->userData().size(), 1u);
  EXPECT_EQ(linesWithCode(25044).size(), 1u);
}

// Calls made together, while an operation ahead of them holds the line,
// each pause the held calls once their block is handed over; each pause is
// timed from its call, so together they end half a second after the calls,
// not half a second after one another.
TEST_F(FacadeCollection, PausesAskedForTogetherEndHalfASecondAfterTheirCalls) {
  configureWithRecordingEngine();
  // Shared with the operation, which a failing test may leave waiting.
  auto ahead = std::make_shared<dispatch::Semaphore>();
  auto started = std::make_shared<dispatch::Semaphore>();
  QZMAnalytics::operationQueue()->addOperation([ahead, started] {
    started->signal();
    ahead->wait(foundation::Deadline::distantFuture());
  });
  ASSERT_TRUE(started->wait(foundation::Deadline::distantFuture()));
  constexpr int kCalls = 10;
  for (int i = 0; i < kCalls; ++i) QZMAnalytics::setUserData({{"email_address", "otter" + std::to_string(i) + "@example.com"}});
  QZMAnalytics::logEventWithName("after_pauses", {});
  ahead->signal();
  // Bounded in real time: the test's clock stands still meanwhile.
  auto realTimeWait = [](const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  auto operations = QZMAnalytics::operationQueue();
  ASSERT_TRUE(realTimeWait([&] { return operations->isSuspended(); })) << "the first call's pause";
  settleEngine();
  EXPECT_EQ(recorder->userData().size(), 1u);
  EXPECT_TRUE(recorder->events().empty()) << "the first call's pause holds the rest";
  clock->advance(kQZMUserDataPause);
  EXPECT_TRUE(realTimeWait([&] { return operations->operationCount() == 0; })) << "the pauses came one after another";
  settleEngine();
  EXPECT_EQ(recorder->userData().size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(recorder->eventNames(), std::vector<std::string>{"after_pauses"});
}

// Every public call that pauses the operation queue behind it, and the
// connector's question, which waits for an answer.
struct WaitingCall {
  const char* name;
  // Whether the engine gets user data from it.
  bool setsUserData;
  void (*call)();
};
const WaitingCall kWaitingCalls[] = {
    {"SetUserData", true, [] { QZMAnalytics::setUserData({{"email_address", "otter@example.com"}}); }},
    {"EmailAddress", true,
     [] { ZNHAnalytics::initiateOnDeviceConversionMeasurementWithEmailAddress("otter@example.com"); }},
    {"PhoneNumber", true, [] { ZNHAnalytics::initiateOnDeviceConversionMeasurementWithPhoneNumber("+15555550100"); }},
    {"HashedEmailAddress", true,
     [] { ZNHAnalytics::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(foundation::Data(32, 0x11)); }},
    {"HashedPhoneNumber", true,
     [] { ZNHAnalytics::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(foundation::Data(32, 0x22)); }},
    // Waits for an answer from behind the operation queue, up to its bound.
    {"ConnectorMaxUserProperties", false,
     [] {
       auto interop = ZNHApp::defaultApp()->instance<ZNHAnalyticsInterop>(kZNHAnalyticsInteropProtocol);
       if (interop) (void)interop->maxUserProperties("wqm");
     }},
};

// How a listener makes the call: itself, or through host code it waits for.
struct Way {
  const char* name;
  void (*make)(void (*call)());
};
const Way kWays[] = {
    {"Directly", [](void (*call)()) { call(); }},
    {"FromAThreadItJoins", [](void (*call)()) { std::thread(call).join(); }},
    {"ThroughASynchronousHopToTheMainQueue", [](void (*call)()) { (void)dispatch::Queue::main()->sync(call); }},
};

class AListenersWaitingCall : public testkit::FacadeTest,
                              public ::testing::WithParamInterface<std::tuple<WaitingCall, Way>> {};

// A listener runs on the facade's serial queue. Whatever it waits for while
// other threads make every waiting call and eight threads log, the call
// returns, the facade keeps going and every event reaches the engine.
TEST_P(AListenersWaitingCall, ReturnsWhileOthersWaitAndLogAndEveryEventReachesTheEngine) {
  const auto& [waiting, way] = GetParam();
  configureWithRecordingEngine();
  recorder->notifiesListeners = true;
  constexpr int kLoggers = 8;
  constexpr int kEventsEach = 100;
  constexpr int kTaps = kLoggers * kEventsEach;
  constexpr int kHeardPerListenerCall = 25;
  constexpr int kCallsEach = 3;
  constexpr int kThreads = kLoggers + static_cast<int>(std::size(kWaitingCalls));
  // Shared with the threads, which would outlive a stuck test.
  struct Load {
    std::atomic<int> heard{0};
    std::atomic<int> listenerCalls{0};
    std::atomic<int> listenerReturns{0};
    std::atomic<int> finished{0};
    std::atomic<bool> over{false};
  };
  auto load = std::make_shared<Load>();
  QZMAnalytics::addLogEventListener([load, call = waiting.call, make = way.make](const QZMEvent& event) {
    if (event.name() != "tap" || load->heard++ % kHeardPerListenerCall != 0) return;
    ++load->listenerCalls;
    make(call);
    ++load->listenerReturns;
  });
  settleEngine();

  // The test's clock moves on by itself, so pauses and bounds end wherever
  // the threads are. A run that has not ended long after any sound run
  // would have is stuck: the main thread may be stuck too, so say so and
  // stop the program.
  std::thread clockHand([clock = clock, load] {
    const auto hang = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!load->over) {
      clock->advance(0.5);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (std::chrono::steady_clock::now() > hang) {
        std::fprintf(stderr, "stuck: %d of %d threads done, %d of %d listener calls returned, %d heard\n",
                     load->finished.load(), kThreads, load->listenerReturns.load(), load->listenerCalls.load(),
                     load->heard.load());
        std::abort();
      }
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kLoggers; ++t) {
    threads.emplace_back([load, t] {
      for (int i = 0; i < kEventsEach; ++i) QZMAnalytics::logEventWithName("tap", {{"n", t * kEventsEach + i}});
      ++load->finished;
    });
  }
  for (const WaitingCall& other : kWaitingCalls) {
    threads.emplace_back([load, call = other.call] {
      for (int i = 0; i < kCallsEach; ++i) call();
      ++load->finished;
    });
  }

  std::size_t userDataCalls = 0;
  for (const WaitingCall& other : kWaitingCalls) userDataCalls += other.setsUserData ? kCallsEach : 0;
  auto taps = [&] {
    auto names = recorder->eventNames();
    return static_cast<int>(std::count(names.begin(), names.end(), "tap"));
  };
  auto settled = [&, setsUserData = waiting.setsUserData] {
    return load->finished == kThreads && load->heard >= kTaps && load->listenerReturns == load->listenerCalls &&
           recorder->userData().size() >= userDataCalls + (setsUserData ? load->listenerCalls.load() : 0);
  };
  // The main thread runs the main queue, as an app's loop does.
  dispatch::runMainQueueUntil(settled, foundation::Deadline::distantFuture());
  for (auto& thread : threads) thread.join();
  settleEngine();
  load->over = true;
  clockHand.join();

  EXPECT_EQ(taps(), kTaps);
  EXPECT_EQ(load->heard, kTaps);
  EXPECT_EQ(load->listenerCalls, kTaps / kHeardPerListenerCall);
  EXPECT_EQ(recorder->userData().size(), userDataCalls + (waiting.setsUserData ? load->listenerCalls.load() : 0));
  // The facade still takes calls and hands them on.
  QZMAnalytics::logEventWithName("after", {});
  clock->advance(1);
  settleEngine();
  EXPECT_EQ(recorder->eventNames().back(), "after");
}

INSTANTIATE_TEST_SUITE_P(EveryWaitingCallEveryWay, AListenersWaitingCall,
                         ::testing::Combine(::testing::ValuesIn(kWaitingCalls), ::testing::ValuesIn(kWays)),
                         [](const ::testing::TestParamInfo<std::tuple<WaitingCall, Way>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

TEST_F(FacadeCollection, OpenedLinksReachTheEngineAndTheListener) {
  std::vector<std::string> heard;
  QZMAnalytics::setOpenURLListener([&](const std::string& url) { heard.push_back(url); });
  QZMAnalytics::handleOpenURL("tolv://before");
  settleEngine();
  EXPECT_EQ(heard, std::vector<std::string>{"tolv://before"}) << "the listener needs no engine";

  configureWithRecordingEngine();
  clock->advance(3);
  QZMAnalytics::handleOpenURL("tolv://after");
  settleEngine();
  EXPECT_EQ(recorder->openedURLs(), (std::vector<std::pair<std::string, double>>{{"tolv://after", clock->now()}}));
  EXPECT_EQ(heard.back(), "tolv://after");
}

TEST_F(FacadeCollection, TheScreenNameIsSetOnTheMainThreadOnly) {
  QZMAnalytics::setScreenName("Menu", "MenuController");
  EXPECT_EQ(screen->screenParameters(), (QZMDictionary{{"_sn", "Menu"}}));
  std::thread([] { QZMAnalytics::setScreenName("Other", std::nullopt); }).join();
  EXPECT_EQ(screen->screenParameters(), (QZMDictionary{{"_sn", "Menu"}}));
  EXPECT_EQ(linesWithCode(25025).size(), 1u);
}

}  // namespace

}  // namespace collection_test
