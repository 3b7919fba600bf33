#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "measurement/api/AnalyticsTestKit.h"
#include "measurement/api/QZMAnalytics.h"
#include "measurement/api/ZNHAnalytics.h"
#include "measurement/api/ZNHAnalyticsConnector.h"
#include "measurement/model/audience/QZMRawEventData.h"
#include "platform/dispatch/Semaphore.h"

namespace connector_test {

namespace {

using foundation::Dictionary;

// Runs the main queue, bounded in real time, until done.
bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    dispatch::drainMainQueue();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(ConnectorRules, EventsByOriginNameAndParameters) {
  struct Case {
    const char* origin;
    const char* name;
    QZMDictionary parameters;
    bool logged;
  };
  const Case cases[] = {
      {"wqm", "promo", {}, true},
      {"ombe", "promo", {{"x", 1}}, true},
      {"app", "promo", {}, false},
      {"auto", "promo", {}, false},
      {"am", "promo", {}, false},
      {"wqm", "", {}, false},
      {"wqm", "_e", {}, false},
      {"wqm", "_f", {}, false},
      {"wqm", "_iap", {}, false},
      {"wqm", "_s", {}, false},
      {"wqm", "_au", {}, false},
      {"wqm", "promo", {{"_r", 1}}, false},
      {"wqm", "promo", {{"_dbg", 1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " " + c.name);
    EXPECT_EQ(
        ZNHConnectorUtils::isOriginAllowed(c.origin) && ZNHConnectorUtils::shouldLogEventWithName(c.name, c.parameters),
        c.logged);
  }
}

TEST(ConnectorRules, UserPropertiesByNameAndOrigin) {
  struct Case {
    const char* name;
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"level", "wqm", true},    {"", "wqm", false},         {"_ln", "wqm", true},   {"_ln", "ombe", true},
      {"_ln", "pbt", false},     {"_fot", "wqm", false},     {"_sid", "wqm", false}, {"_ltv_USD", "wqm", false},
      {"_ltv_usd", "wqm", true}, {"_ltv_USDX", "wqm", true}, {"_cc1", "wqm", false}, {"_cc5", "wqm", false},
      {"_cc6", "wqm", true},     {"_cc12", "wqm", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + c.origin);
    EXPECT_EQ(ZNHConnectorUtils::isUserPropertyAllowed(c.name, c.origin), c.allowed);
  }
  EXPECT_TRUE(ZNHConnectorUtils::isUserPropertyAllowedForQuery("_fot"));
  EXPECT_TRUE(ZNHConnectorUtils::isUserPropertyAllowedForQuery("level"));
  EXPECT_FALSE(ZNHConnectorUtils::isUserPropertyAllowedForQuery("_lte"));
  EXPECT_FALSE(ZNHConnectorUtils::isUserPropertyAllowedForQuery(""));
}

class Listener : public ZNHAnalyticsInteropListener {
 public:
  void messageTriggered(const std::string& name, const Dictionary& parameters) override {
    EXPECT_TRUE(dispatch::isMainThread());
    std::lock_guard lock(mutex_);
    heard_.emplace_back(name, parameters);
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, parameters] : heard_) names.push_back(name);
    return names;
  }
  std::vector<std::pair<std::string, Dictionary>> heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Dictionary>> heard_;
};

class Connector : public testkit::FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    connector = std::make_shared<ZNHAnalyticsConnector>();
  }
  void TearDown() override {
    connector.reset();
    FacadeTest::TearDown();
  }

  // An event as the engine tells listeners of it.
  static void logged(const std::string& origin, const std::string& name, QZMDictionary parameters = {}) {
    ZNHAnalytics::notifyEventListeners(QZMEvent::initWithOrigin(origin, false, name, 1.7e9, 0, parameters));
  }

  std::shared_ptr<ZNHAnalyticsConnector> connector;
};

TEST_F(Connector, IsWhatTheCoreResolvesTheProtocolTo) {
  configureWithRecordingEngine();
  auto interop = ZNHApp::defaultApp()->instance<ZNHAnalyticsInterop>(kZNHAnalyticsInteropProtocol);
  ASSERT_TRUE(interop);
  EXPECT_TRUE(dynamic_cast<ZNHAnalyticsConnector*>(interop.get()));
}

TEST_F(Connector, EventsGoThroughTheFacadeUnderTheComponentsOrigin) {
  configureWithRecordingEngine();
  connector->logEventWithOrigin("ysk", "_cmp", {{"source", "x"}});
  connector->logEventWithOrigin("wqm", "_cmp", {});
  connector->logEventWithOrigin("pbt", "_cmp", {});
  connector->logEventWithOrigin("pbt", "_ae", {{"n", 2}});
  connector->logEventWithOrigin("ombe", "_ae", {});
  connector->logEventWithOrigin("app", "promo", {});
  connector->logEventWithOrigin("wqm", "_e", {});
  settleEngine();
  auto events = recorder->events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].origin, "ysk");
  EXPECT_FALSE(events[0].isPublic);
  EXPECT_EQ(events[0].parameters, (QZMDictionary{{"source", "x"}, {"_cis", "ysk_integration"}}));
  EXPECT_EQ(events[1].parameters, (QZMDictionary{{"_cis", "wqm_integration"}}));
  // No integration tag for an origin without one.
  EXPECT_EQ(events[2].parameters, QZMDictionary{});
  // Added after the check, so "_r" passes.
  EXPECT_EQ(events[3].parameters, (QZMDictionary{{"n", 2}, {"_r", std::int64_t{1}}}));
  EXPECT_EQ(events[4].parameters, QZMDictionary{});
}

TEST_F(Connector, UserPropertiesAreSetUnderTheOriginAndQueriedWithoutInternalNames) {
  configureWithRecordingEngine();
  connector->setUserPropertyWithOrigin("wqm", "_ln", QZMObject("lin"));
  connector->setUserPropertyWithOrigin("pbt", "_ln", QZMObject("lin"));
  connector->setUserPropertyWithOrigin("app", "level", QZMObject("3"));
  connector->setUserPropertyWithOrigin("crash", "_cc2", QZMObject("x"));
  settleEngine();
  auto attributes = recorder->attributes();
  ASSERT_EQ(attributes.size(), 1u);
  EXPECT_EQ(attributes[0].origin, "wqm");
  EXPECT_EQ(attributes[0].name, "_ln");

  recorder->userPropertiesAnswer = Dictionary{{"_fot", 1}, {"_lte", 2}, {"level", "3"}, {"_ltv_EUR", 4}};
  std::optional<Dictionary> answer;
  std::mutex mutex;
  connector->getUserPropertiesWithCallback([&](const Dictionary& properties) {
    EXPECT_EQ(dispatch::currentQueueLabel(), kZNHAnalyticsConnectorQueueLabel);
    std::lock_guard lock(mutex);
    answer = properties;
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return answer.has_value();
  }));
  EXPECT_EQ(*answer, (Dictionary{{"_fot", 1}, {"level", "3"}}));
}

TEST_F(Connector, MaxUserPropertiesWaitsForTheEngineButNoLongerThanTenSeconds) {
  // Before start the question is held, so no answer comes: none is made up.
  std::thread mover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clock->advance(kZNHMaxUserPropertiesTimeout);
  });
  EXPECT_EQ(connector->maxUserProperties("wqm"), std::nullopt);
  mover.join();

  // Once started the held question and a new one are answered.
  configureWithRecordingEngine();
  EXPECT_EQ(connector->maxUserProperties("wqm"), 25);
}

TEST_F(Connector, ListenersHearTheirOriginAppEventsAndPlayVisits) {
  configureWithRecordingEngine();
  auto ombe = std::make_shared<Listener>();
  auto pbt = std::make_shared<Listener>();
  auto refused = std::make_shared<Listener>();
  connector->registerAnalyticsListener(ombe, "ombe");
  connector->registerAnalyticsListener(pbt, "pbt");
  connector->registerAnalyticsListener(refused, "wqm");
  connector->registerAnalyticsListener(nullptr, "crash");

  logged("ombe", "own", {{"d", 1.5}, {"i", 2}, {"s", "t"}});
  logged("app+qrl", "broadcast");
  logged("app", "campaign_details");  // hidden from every listener
  logged("wqm", "_vs");               // no "wqm" listener: the "pbt" one hears it
  logged("wqm", "other");             // nobody
  logged("crash", "_vs");
  logged("pbt", "mine");
  ASSERT_TRUE(eventually([&] { return pbt->names().size() >= 4; }));
  settleEngine();
  dispatch::drainMainQueue();

  EXPECT_EQ(ombe->names(), (std::vector<std::string>{"own", "broadcast"}));
  EXPECT_EQ(pbt->names(), (std::vector<std::string>{"broadcast", "_vs", "_vs", "mine"}));
  EXPECT_TRUE(refused->names().empty());
  // Numbers and text reach the listener; "_o" is a text parameter too.
  EXPECT_EQ(ombe->heard()[0].second, (Dictionary{{"d", 1.5}, {"i", 2}, {"s", "t"}, {"_o", "ombe"}}));
}

TEST_F(Connector, TheFacadeListenerLivesWhileAnOriginListens) {
  configureWithRecordingEngine();
  auto first = std::make_shared<Listener>();
  connector->registerAnalyticsListener(first, "ombe");
  connector->registerAnalyticsListener(first, "crash");
  EXPECT_TRUE(connector->hasLogEventListener());
  connector->unregisterAnalyticsListenerWithOrigin("ombe");
  EXPECT_TRUE(connector->hasLogEventListener());
  connector->unregisterAnalyticsListenerWithOrigin("crash");
  EXPECT_FALSE(connector->hasLogEventListener());

  logged("ombe", "unheard");
  // Registering again listens again.
  auto second = std::make_shared<Listener>();
  connector->registerAnalyticsListener(second, "ombe");
  logged("ombe", "heard");
  ASSERT_TRUE(eventually([&] { return !second->names().empty(); }));
  settleEngine();
  dispatch::drainMainQueue();
  EXPECT_EQ(second->names(), std::vector<std::string>{"heard"});
  EXPECT_TRUE(first->names().empty());
}

TEST_F(Connector, ConditionalUserPropertiesAreCheckedStoredAndClearedByName) {
  configureWithRecordingEngine();
  connector->setConditionalUserProperty({{"name", "tier"},
                                         {"origin", "wqm"},
                                         {"value", "gold"},
                                         {"creationTimestamp", 1.7e9},
                                         {"timeToLive", 3600},
                                         {"triggerTimeout", 60},
                                         {"expiredEvent", QZMDictionary{{"origin", "wqm"}, {"name", "tier_gone"}}},
                                         // Unknown, or of the wrong type: dropped with a line, never used.
                                         {"colour", "red"},
                                         {"triggerEventName", 7},
                                         {"triggeredEvent", "not an event"}});
  settleEngine();
  EXPECT_EQ(linesWithCode(25070).size(), 3u);
  connector->setConditionalUserProperty(
      {{"name", "other"}, {"origin", "wqm"}, {"value", "x"}, {"timeToLive", 60}, {"triggerTimeout", 60}});
  settleEngine();
  EXPECT_EQ(connector->conditionalUserProperties("wqm", std::nullopt),
            (std::vector<Dictionary>{{{"name", "tier"}, {"value", "gold"}}, {{"name", "other"}, {"value", "x"}}}));
  EXPECT_EQ(connector->conditionalUserProperties("wqm", "ti"),
            (std::vector<Dictionary>{{{"name", "tier"}, {"value", "gold"}}}));

  // The property named is cleared, whatever the clear event's parameters.
  connector->clearConditionalUserProperty("tier", "wqm", "tier_cleared", {{"other", "x"}});
  settleEngine();
  EXPECT_EQ(connector->conditionalUserProperties("wqm", std::nullopt),
            (std::vector<Dictionary>{{{"name", "other"}, {"value", "x"}}}));
}

// Host code holding one of the SDK's queues while it waits for a thread of
// its own that asks the connector, or the facade with a queue of its own:
// the question is answered, on a real clock, from wherever the host holds,
// also while a reset it asked for first is on its way through the facade's
// queue to the worker, and while completions of the host's hold every
// thread of the global queue.
class ConnectorAskedFromAHeldQueue : public Connector {
 protected:
  void SetUp() override {
    Connector::SetUp();
    foundation::setClock(nullptr);
  }

  using HostCode = std::function<void()>;
  struct Holder {
    const char* name;
    std::function<void(const HostCode&)> hold;
    // An event queued behind the host code, which the worker must write.
    const char* writtenAfter = nullptr;
    // Where the host code runs: on the facade's queue, whose later blocks
    // it cannot wait for, or on the global queue.
    bool onTheFacadesQueue = false;
    bool onTheGlobalQueue = false;
  };
  // Each place the SDK runs host code, made to run the given code there.
  std::vector<Holder> hostHolders() {
    auto recorder = this->recorder;
    return {
      {"a listener",
       [](const HostCode& code) {
         auto token = std::make_shared<std::optional<QZMLogEventListenerToken>>();
         *token = ZNHAnalytics::addLogEventListener([code, token](const QZMEvent& event) {
           if (event.name() != "hold" || !*token) return;
           ZNHAnalytics::removeLogEventListener(std::exchange(*token, std::nullopt));
           code();
         });
         logged("wqm", "hold");
       },
       nullptr, true},
      {"a block on the facade's queue", [](const HostCode& code) { ZNHAnalytics::dispatchAsyncOnSerialQueue(code); },
       nullptr, true},
      {"a connector callback",
       [connector = connector](const HostCode& code) {
         connector->getUserPropertiesWithCallback([code](const Dictionary&) { code(); });
       }},
      {"a session-ID completion",
       [](const HostCode& code) { ZNHAnalytics::sessionIDWithCompletion([code](std::int64_t, auto&&) { code(); }); },
       nullptr, false, true},
      {"a main-queue block", [](const HostCode& code) { dispatch::Queue::main()->async(code); }},
      {"an interceptor",
       [recorder](const HostCode& code) {
         // The engine's own entry, which calls the interceptor on the worker.
         recorder->QZMMeasurement::logEventWithOrigin(
             "app", true, "held", {}, foundation::now(), true, false, false,
             [code](const std::string&, const std::string&, const QZMDictionary&, double) { code(); }, {});
         recorder->QZMMeasurement::logEventWithOrigin("app", true, "after_hold", {}, foundation::now(), true, false,
                                                      false, nullptr, {});
       },
       "after_hold"},
  };
  }
};

TEST_F(ConnectorAskedFromAHeldQueue, AnswersTheThreadTheHostWaitsFor) {
  configureWithRecordingEngine();
  auto setTier = [this] {
    connector->setConditionalUserProperty(
        {{"name", "tier"}, {"origin", "wqm"}, {"value", "gold"}, {"timeToLive", 3600}, {"triggerTimeout", 60}});
    settleEngine();
  };
  setTier();

  auto recorder = this->recorder;
  const std::vector<Holder> holders = hostHolders();
  struct Way {
    const char* name;
    std::function<void(const HostCode&)> ask;
  };
  const Way ways[] = {
      {"directly", [](const HostCode& ask) { ask(); }},
      {"from a thread it joins", [](const HostCode& ask) { std::thread(ask).join(); }},
      {"from the main queue, synchronously",
       [](const HostCode& ask) {
         // Already there, the host needs no hop.
         if (dispatch::isMainThread()) return ask();
         ASSERT_TRUE(dispatch::Queue::main()->sync(ask).ok());
       }},
  };
  struct Query {
    const char* name;
    std::function<std::string(ZNHAnalyticsConnector&)> ask;
    std::string expected;
    // Answered from behind the facade's queue.
    bool throughTheFacadesQueue = false;
    // With the caller's reset asked for first, which the caller sees at once.
    std::optional<std::string> expectedAfterReset;
  } queries[] = {
      {"max user properties",
       [](ZNHAnalyticsConnector& c) {
         auto answer = c.maxUserProperties("wqm");
         return answer ? std::to_string(*answer) : std::string("none");
       },
       "25"},
      {"conditional user properties",
       [](ZNHAnalyticsConnector& c) {
         std::string text;
         for (const auto& property : c.conditionalUserProperties("wqm", std::nullopt)) {
           text += property.at("name").description() + "=" + property.at("value").description() + ";";
         }
         return text;
       },
       "tier=gold;", false, ""},
      {"the facade's max user properties",
       [](ZNHAnalyticsConnector&) {
         static const auto* hostQueue = new std::shared_ptr<dispatch::Queue>(dispatch::Queue::create("com.tolv.host"));
         auto answer = std::make_shared<std::promise<std::int32_t>>();
         std::future<std::int32_t> answered = answer->get_future();
         ZNHAnalytics::sharedInstance()->maxUserPropertiesForOrigin(
             "wqm", *hostQueue, [answer](std::int32_t count) { answer->set_value(count); });
         if (answered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::string("none");
         return std::to_string(answered.get());
       },
       "25", true},
  };
  struct Condition {
    const char* name;
    // The host code asks for a reset first, which takes the facade's queue
    // to the worker queue.
    bool resetFirst;
    // Session-ID completions, delivered on the global queue, each wait for
    // the answer: every one of its threads.
    bool globalQueueHeld;
  } conditions[] = {
      {"", false, false},
      {", a reset in flight", true, false},
      {", the global queue held", false, true},
  };
  constexpr int kGlobalThreads = 8;
  auto writtenCount = [this](const std::string& name) {
    int count = 0;
    onWorkerQueue([&] {
      auto read = engine()->database()->allRawEventsWithError<QZMRawEventData>(QZMRawEventDataFromDictionary);
      ASSERT_TRUE(read.ok());
      for (const auto& raw : *read) count += raw.rawEvent()->name() == name;
    });
    return count;
  };
  for (const Condition& condition : conditions) {
    for (const Holder& holder : holders) {
      // The held global queue has no thread left to run this host code.
      if (condition.globalQueueHeld && holder.onTheGlobalQueue) continue;
      for (const Way& way : ways) {
        for (const Query& query : queries) {
          // Host code on the facade's queue waiting for a later block of it
          // waits for itself.
          if (query.throughTheFacadesQueue && holder.onTheFacadesQueue) continue;
          SCOPED_TRACE(std::string(query.name) + " " + way.name + " from " + holder.name + condition.name);
          const int writtenBefore = holder.writtenAfter ? writtenCount(holder.writtenAfter) : 0;
          const std::size_t resetsBefore = recorder->resets().size();
          const std::size_t failedResetsBefore = linesWithCode(25037).size();
          // Shared with the completions, which a failing test may leave
          // waiting.
          struct Gate {
            std::atomic<int> holding{0};
            dispatch::Semaphore release;
          };
          auto gate = std::make_shared<Gate>();
          if (condition.globalQueueHeld) {
            for (int i = 0; i < kGlobalThreads; ++i) {
              ZNHAnalytics::sessionIDWithCompletion([gate](std::int64_t, auto&&) {
                ++gate->holding;
                gate->release.wait(foundation::Deadline::afterSeconds(60));
                gate->release.signal();
              });
            }
            ASSERT_TRUE(eventually([&] { return gate->holding == kGlobalThreads; }));
          }
          auto answer = std::make_shared<std::promise<std::string>>();
          std::future<std::string> answered = answer->get_future();
          holder.hold([connector = connector, answer, reach = way.ask, ask = query.ask, reset = condition.resetFirst] {
            if (reset) ZNHAnalytics::resetAnalyticsData();
            std::string got;
            reach([&] { got = ask(*connector); });
            answer->set_value(got);
          });
          // The main thread runs the main queue, as an app's loop does.
          ASSERT_TRUE(dispatch::runMainQueueUntil(
              [&] { return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
              foundation::Deadline::afterSeconds(60)));
          EXPECT_EQ(answered.get(), condition.resetFirst ? query.expectedAfterReset.value_or(query.expected)
                                                         : query.expected);
          gate->release.signal();
          if (holder.writtenAfter) {
            EXPECT_EQ(writtenCount(holder.writtenAfter), writtenBefore + 1);
          }
          if (condition.resetFirst) {
            settleEngine();
            EXPECT_EQ(recorder->resets().size(), resetsBefore + 1);
            EXPECT_EQ(linesWithCode(25037).size(), failedResetsBefore);
            EXPECT_EQ(QZMAnalytics::resetRetryCount(), 0) << "the reset's bookkeeping is done";
            EXPECT_TRUE(connector->conditionalUserProperties("wqm", std::nullopt).empty()) << "the wipe ran";
            setTier();
          }
        }
      }
    }
  }
}

// Host code holds each place the SDK runs it while eight threads log an
// event every 2 ms and four make an on-device-conversion call every 1 ms;
// once the hold ends, every event and every piece of user data reaches the
// engine within a generous bound, and the calls made meanwhile returned.
TEST_F(ConnectorAskedFromAHeldQueue, EverythingHandedOverDuringAHoldUnderAFloodArrivesOnceItEnds) {
  configureWithRecordingEngine();
  constexpr int kLoggers = 8;
  constexpr int kConverters = 4;
  constexpr auto kFlood = std::chrono::milliseconds(1000);
  for (const Holder& holder : hostHolders()) {
    SCOPED_TRACE(holder.name);
    // Shared with the threads and the host code, which a failing test may
    // leave behind.
    struct Load {
      std::atomic<int> taps{0};
      std::atomic<int> conversions{0};
      std::atomic<bool> holding{false};
      std::atomic<bool> flooded{false};
      dispatch::Semaphore release;
    };
    auto load = std::make_shared<Load>();
    const int tapsBefore = [&] {
      auto names = recorder->eventNames();
      return static_cast<int>(std::count(names.begin(), names.end(), "tap"));
    }();
    const std::size_t userDataBefore = recorder->userData().size();
    holder.hold([load] {
      load->holding = true;
      load->release.wait(foundation::Deadline::afterSeconds(60));
    });
    // The flood starts once the host code holds, and the hold ends with it.
    // Another thread of the host's does both: the main thread may be the
    // one held.
    std::thread host([load, kFlood] {
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!load->holding && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const auto floodEnds = std::chrono::steady_clock::now() + kFlood;
      std::vector<std::thread> threads;
      for (int t = 0; t < kLoggers; ++t) {
        threads.emplace_back([load, floodEnds] {
          while (std::chrono::steady_clock::now() < floodEnds) {
            ZNHAnalytics::logEventWithName("tap", {});
            ++load->taps;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        });
      }
      for (int t = 0; t < kConverters; ++t) {
        threads.emplace_back([load, floodEnds] {
          while (std::chrono::steady_clock::now() < floodEnds) {
            ZNHAnalytics::initiateOnDeviceConversionMeasurementWithEmailAddress("otter@example.com");
            ++load->conversions;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        });
      }
      for (auto& thread : threads) thread.join();
      load->release.signal();
      load->flooded = true;
    });

    auto arrived = [&] {
      if (!load->flooded) return false;
      auto names = recorder->eventNames();
      return static_cast<int>(std::count(names.begin(), names.end(), "tap")) - tapsBefore == load->taps &&
             recorder->userData().size() - userDataBefore == static_cast<std::size_t>(load->conversions.load());
    };
    // The main thread runs the main queue, as an app's loop does. Generous:
    // a loaded machine takes longer, a stuck road never gets there.
    EXPECT_TRUE(dispatch::runMainQueueUntil(arrived, foundation::Deadline::afterSeconds(90)))
        << load->taps << " taps and " << load->conversions << " conversions handed over";
    host.join();
    EXPECT_GT(load->taps, 0);
    EXPECT_GT(load->conversions, 0);
  }
}

// A thread that changes a conditional user property and then asks for them,
// while an interceptor waits in host code for its answer, finds its own
// change: the question, answered without the worker, sees the changes the
// asker handed over. So it is whether the asker is a thread of the host's or
// the interceptor itself.
TEST_F(ConnectorAskedFromAHeldQueue, AQuestionAskedWhileAnInterceptorWaitsSeesTheAskersOwnChanges) {
  configureWithRecordingEngine();
  auto set = [](ZNHAnalyticsConnector& c) {
    c.setConditionalUserProperty(
        {{"name", "tier"}, {"origin", "wqm"}, {"value", "gold"}, {"timeToLive", 3600}, {"triggerTimeout", 60}});
  };
  auto clear = [](ZNHAnalyticsConnector& c) { c.clearConditionalUserProperty("tier", "wqm", "tier_gone", {{"tier", "x"}}); };
  struct Case {
    const char* name;
    std::function<void(ZNHAnalyticsConnector&)> before, change;
    std::string expected;
  } cases[] = {
      {"set", clear, set, "tier=gold;"},
      {"cleared", set, clear, ""},
  };
  auto ask = [](ZNHAnalyticsConnector& c) {
    std::string text;
    for (const auto& property : c.conditionalUserProperties("wqm", std::nullopt)) {
      text += property.at("name").description() + "=" + property.at("value").description() + ";";
    }
    return text;
  };
  for (bool fromTheInterceptor : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fromTheInterceptor ? " by the interceptor" : " by a host thread"));
      c.before(*connector);
      settleEngine();
      // Shared with the interceptor, which a failing test may leave waiting.
      struct Round {
        dispatch::Semaphore intercepting, answered, released;
        std::string answer;
      };
      auto round = std::make_shared<Round>();
      auto changeAndAsk = [round, connector = connector, change = c.change, ask] {
        change(*connector);
        round->answer = ask(*connector);
        round->answered.signal();
        round->released.signal();
      };
      recorder->QZMMeasurement::logEventWithOrigin(
          "app", true, "held", {}, foundation::now(), true, false, false,
          [round, fromTheInterceptor, changeAndAsk](const std::string&, const std::string&, const QZMDictionary&,
                                                    double) {
            if (fromTheInterceptor) return changeAndAsk();
            round->intercepting.signal();
            // The host's code waits for its own thread's answer.
            round->released.wait(foundation::Deadline::afterSeconds(60));
          },
          {});
      if (!fromTheInterceptor) {
        ASSERT_TRUE(round->intercepting.wait(foundation::Deadline::afterSeconds(60)));
        changeAndAsk();
      }
      ASSERT_TRUE(round->answered.wait(foundation::Deadline::afterSeconds(60)));
      settleEngine();
      EXPECT_EQ(round->answer, c.expected);
    }
  }
}

}  // namespace

}  // namespace connector_test
