// The order oracle: host threads make every public call that changes state,
// while host code waits in the interceptor (on the worker), in a listener (on
// the facade's queue) and in session-ID completions (on the global queue),
// each time for another thread that calls the SDK. Whatever waits where,
// each thread's changes reach the worker in the order it made them, the
// interceptor runs on the worker one event at a time, and every read a
// thread makes sees the changes it made before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "measurement/api/QZMAnalytics.h"
#include "measurement/api/ZNHAnalytics.h"
#include "measurement/api/ZNHAnalyticsConnector.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/model/audience/QZMRawEventData.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "testing/MeasurementHost.h"

namespace public_order_test {

namespace {

using foundation::Deadline;

constexpr int kThreads = 4;
constexpr int kRounds = 20;
// Every bounded wait of host code; none is expected to run out.
constexpr double kHostWait = 60;

// What the threads and the host code saw, checked at the end.
struct Oracle {
  std::mutex mutex;
  // By thread, the numbers of its events as the interceptor and the
  // listener met them.
  std::map<int, std::vector<std::int64_t>> intercepted, heard;
  std::vector<std::string> faults;
  std::atomic<int> inInterceptor{0};
  std::atomic<int> overlaps{0}, offTheWorker{0}, waitsRunOut{0};
  // Resets begun, and those whose call has returned. A change made after a
  // reset's call returned comes after that reset; a reset that wiped a
  // change before its read had begun by that read. So a change is wiped,
  // not missed, only when a reset begun by the read had not returned when
  // the change was made.
  std::atomic<int> resetsBegun{0}, resets{0};
  void reset() {
    ++resetsBegun;
    ZNHAnalytics::resetAnalyticsData();
    ++resets;
  }
  std::atomic<int> queryAnswers{0};

  void fault(std::string what) {
    std::lock_guard lock(mutex);
    faults.push_back(std::move(what));
  }
};

std::int64_t numberIn(const QZMDictionary& parameters, const char* key) {
  auto it = parameters.find(key);
  return it == parameters.end() ? -1 : it->second.plainObject().int64Value();
}

// Host code that waits, bounded, for a thread of its own that calls the SDK.
void waitForAThreadThatCalls(Oracle& oracle, std::function<void()> calls) {
  auto done = std::make_shared<dispatch::Semaphore>();
  std::thread([calls = std::move(calls), done] {
    calls();
    done->signal();
  }).detach();
  if (!done->wait(Deadline::afterSeconds(kHostWait))) ++oracle.waitsRunOut;
}

class PublicOrder : public testkit::MeasurementHost {};

TEST_F(PublicOrder, EachThreadsChangesArriveInOrderWhileHostCodeWaitsAndItsReadsSeeThem) {
  // Pauses end by themselves, as in a host.
  foundation::setClock(nullptr);
  ASSERT_TRUE(configure().ok());
  settleEngine();
  auto connector = ZNHApp::defaultApp()->instance<ZNHAnalyticsInterop>(kZNHAnalyticsInteropProtocol);
  ASSERT_TRUE(connector);
  auto oracle = std::make_shared<Oracle>();
  auto worker = engine()->scheduler();
  auto hostQueue = dispatch::Queue::create("com.tolv.test.host");

  // The interceptor takes every public event; now and then it waits for a
  // thread that asks the facade a question answered on the host's queue,
  // resetting first every other time.
  ZNHAnalytics::setLogEventInterceptor([oracle, worker, hostQueue](const std::string&, const std::string& name,
                                                                  const QZMDictionary& parameters, double) {
    if (oracle->inInterceptor.fetch_add(1) != 0) ++oracle->overlaps;
    if (!worker->isOnWorkerQueue()) ++oracle->offTheWorker;
    const std::int64_t number = numberIn(parameters, "n");
    if (name.size() == 2 && name[0] == 'o') {
      std::lock_guard lock(oracle->mutex);
      oracle->intercepted[name[1] - '0'].push_back(number);
    }
    if (number % 7 == 3) {
      waitForAThreadThatCalls(*oracle, [oracle, hostQueue, number] {
        if (number % 14 == 3) {
          oracle->reset();
        }
        auto answered = std::make_shared<dispatch::Semaphore>();
        ZNHAnalytics::sharedInstance()->maxUserPropertiesForOrigin("wqm", hostQueue,
                                                                   [answered](std::int32_t) { answered->signal(); });
        if (!answered->wait(Deadline::afterSeconds(kHostWait))) ++oracle->waitsRunOut;
      });
    }
    oracle->inInterceptor.fetch_sub(1);
  });
  // The listener hears the connector's events on the facade's queue; now
  // and then it waits for a thread that changes and reads settings.
  auto token = ZNHAnalytics::addLogEventListener([oracle, connector](const QZMEvent& event) {
    const std::string& name = event.name();
    if (name.size() != 2 || name[0] != 'w') return;
    const std::int64_t number = numberIn(QZMDictionaryFromParameters(event.parameters()), "n");
    {
      std::lock_guard lock(oracle->mutex);
      oracle->heard[name[1] - '0'].push_back(number);
    }
    if (number % 5 == 2) {
      waitForAThreadThatCalls(*oracle, [connector] {
        ZNHAnalytics::setUserPropertyString("held", "hold");
        (void)connector->maxUserProperties("wqm");
        (void)ZNHAnalytics::appInstanceID();
        (void)connector->conditionalUserProperties("wqm", std::nullopt);
      });
    }
  });

  auto thread = [&, oracle](int t) {
    const char* consentType = t % 2 == 0 ? kQZMConsentTypeAdStorage : kQZMConsentTypeAdUserData;
    const std::string suffix = std::to_string(t);
    for (std::int64_t n = 0; n < kRounds; ++n) {
      const std::string trace = "thread " + suffix + " round " + std::to_string(n) + ": ";
      ZNHAnalytics::logEventWithName("o" + suffix, {{"n", n}});
      connector->logEventWithOrigin("wqm", "w" + suffix, {{"n", n}});

      // Consent: each thread owns a type; its read after its change sees it.
      const char* value = n % 2 == 0 ? kQZMConsentDenied : kQZMConsentGranted;
      if (t < 2) {
        ZNHAnalytics::setConsent({{consentType, value}});
        auto settings = QZMConsentSettingsUtil::consentSettings();
        if (!settings || !settings->contains(consentType) || settings->at(consentType) != foundation::Object(value)) {
          oracle->fault(trace + "consent read missed its own change");
        }
      }

      // A conditional user property: the connector's read sees the change,
      // unless a reset called meanwhile wiped it.
      const int resetsBefore = oracle->resets.load();
      connector->setConditionalUserProperty({{"name", "c" + suffix},
                                             {"origin", "wqm"},
                                             {"value", std::to_string(n)},
                                             {"timeToLive", 3600},
                                             {"triggerTimeout", 60}});
      const auto found = connector->conditionalUserProperties("wqm", "c" + suffix);
      const bool wiped = oracle->resetsBegun.load() != resetsBefore;
      if (!(found.size() == 1 && found[0].at("value") == foundation::Object(std::to_string(n))) &&
          !(found.empty() && wiped)) {
        oracle->fault(trace + "conditional user properties missed its own change");
      }

      // A user property, then a query queued behind it: its answer has the
      // value, unless a reset called meanwhile wiped it.
      ZNHAnalytics::setUserPropertyString(std::to_string(n), "p" + suffix);
      ZNHAnalytics::userPropertiesIncludingInternal(
          false, hostQueue, [oracle, n, suffix, trace, resetsBefore](const foundation::Dictionary& properties) {
            auto it = properties.find("p" + suffix);
            const bool wiped = oracle->resetsBegun.load() != resetsBefore;
            if (!(it != properties.end() && it->second == foundation::Object(std::to_string(n))) &&
                !(it == properties.end() && wiped)) {
              oracle->fault(trace + "the queued query came before the thread's own change");
            }
            ++oracle->queryAnswers;
          });

      ZNHAnalytics::setUserID("user-" + suffix + "-" + std::to_string(n));
      ZNHAnalytics::setDefaultEventParameters(QZMDictionary{{"d" + suffix, n}});
      ZNHAnalytics::setAnalyticsCollectionEnabled(true);
      ZNHAnalytics::setSessionTimeoutInterval(1800);
      if (n % 10 == 5) {
        const auto before = ZNHAnalytics::appInstanceID();
        oracle->reset();
        const auto after = ZNHAnalytics::appInstanceID();
        if (!after || after == before) oracle->fault(trace + "the app instance ID read after a reset is the old one");
      }
      if (n == 1) ZNHAnalytics::initiateOnDeviceConversionMeasurementWithEmailAddress("otter@example.com");
      if (n % 6 == 4) {
        // A completion on the global queue waits for a thread that calls.
        ZNHAnalytics::sessionIDWithCompletion([oracle](std::int64_t, auto&&) {
          waitForAThreadThatCalls(*oracle, [] {
            ZNHAnalytics::setUserPropertyString("held", "hold");
            (void)ZNHAnalytics::appInstanceID();
          });
        });
      }
    }
  };
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&thread, &finished, t] {
      thread(t);
      ++finished;
    });
  }
  // The main thread runs the main queue, as an app's loop does.
  EXPECT_TRUE(dispatch::runMainQueueUntil([&] { return finished == kThreads; }, Deadline::afterSeconds(300)));
  for (auto& running : threads) running.join();
  settleEngine();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (oracle->queryAnswers < kThreads * kRounds && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  settleEngine();
  ZNHAnalytics::setLogEventInterceptor(nullptr);
  ZNHAnalytics::removeLogEventListener(token);

  EXPECT_EQ(oracle->overlaps, 0) << "the interceptor ran twice at once";
  EXPECT_EQ(oracle->offTheWorker, 0) << "the interceptor ran off the worker";
  EXPECT_EQ(oracle->waitsRunOut, 0) << "host code waited out its bound";
  EXPECT_EQ(oracle->queryAnswers, kThreads * kRounds);
  std::lock_guard lock(oracle->mutex);
  for (const std::string& fault : oracle->faults) ADD_FAILURE() << fault;
  std::vector<std::int64_t> inOrder;
  for (std::int64_t n = 0; n < kRounds; ++n) inOrder.push_back(n);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(oracle->intercepted[t], inOrder) << "thread " << t << "'s events as the interceptor met them";
    EXPECT_EQ(oracle->heard[t], inOrder) << "thread " << t << "'s events as the listener heard them";
  }
}

// A reset and a conditional user property the same thread sets after it
// reach the worker in that order, whatever holds the facade's queue
// meanwhile: the property outlives the wipe.
TEST_F(PublicOrder, AConditionalUserPropertySetAfterAResetOutlivesItsWipe) {
  ASSERT_TRUE(configure().ok());
  settleEngine();
  auto connector = ZNHApp::defaultApp()->instance<ZNHAnalyticsInterop>(kZNHAnalyticsInteropProtocol);
  ASSERT_TRUE(connector);
  auto held = std::make_shared<dispatch::Semaphore>();
  ZNHAnalytics::dispatchAsyncOnSerialQueue([held] { held->wait(Deadline::afterSeconds(kHostWait)); });
  ZNHAnalytics::resetAnalyticsData();
  connector->setConditionalUserProperty(
      {{"name", "tier"}, {"origin", "wqm"}, {"value", "gold"}, {"timeToLive", 3600}, {"triggerTimeout", 60}});
  const std::vector<foundation::Dictionary> expected = {{{"name", "tier"}, {"value", "gold"}}};
  EXPECT_EQ(connector->conditionalUserProperties("wqm", std::nullopt), expected) << "read at once";
  held->signal();
  settleEngine();
  EXPECT_EQ(linesWithCode(23168).size(), 1u) << "the wipe ran";
  EXPECT_EQ(connector->conditionalUserProperties("wqm", std::nullopt), expected) << "after the wipe";
}

// The connector's conditional user properties asked off the worker, while
// the worker holds every change handed to it, are what the worker itself
// answers once it has applied them: over a generated run of sets (new
// names, replacements of active ones under another origin, sets without a
// value) and clears, asked with every prefix and origin filter.
TEST_F(PublicOrder, ConditionalUserPropertiesAskedOffTheWorkerAreTheWorkersOwnAnswer) {
  ASSERT_TRUE(configure().ok());
  settleEngine();
  auto connector = ZNHApp::defaultApp()->instance<ZNHAnalyticsInterop>(kZNHAnalyticsInteropProtocol);
  ASSERT_TRUE(connector);
  const char* names[] = {"tier", "Tier2", "tip", "plan"};
  const char* origins[] = {"wqm", "ombe", "WQM"};
  const std::optional<std::string> prefixes[] = {std::nullopt, "ti", "TI", "tier", "p"};
  const std::optional<std::string> filters[] = {std::nullopt, "wqm", "ombe", "Wqm"};
  std::uint32_t seed = 8301;
  auto next = [&](std::uint32_t bound) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % bound;
  };
  auto answers = [&] {
    std::vector<std::vector<foundation::Dictionary>> all;
    for (const auto& prefix : prefixes) {
      for (const auto& origin : filters) all.push_back(connector->conditionalUserProperties(origin, prefix));
    }
    return all;
  };
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // The worker holds what is handed to it until the answers are taken.
    auto release = std::make_shared<dispatch::Semaphore>();
    engine()->scheduler()->scheduleOnWorkerQueueBlockID(
        "PublicOrder", [release] { release->wait(Deadline::afterSeconds(kHostWait)); });
    for (int change = 0, changes = 1 + static_cast<int>(next(3)); change < changes; ++change) {
      const std::string name = names[next(std::size(names))];
      switch (next(4)) {
        case 0:
          connector->clearConditionalUserProperty(name, "wqm", "cleared", {{"k", "v"}});
          break;
        case 1:
          connector->setConditionalUserProperty(
              {{"name", name}, {"origin", origins[next(std::size(origins))]}, {"timeToLive", 3600},
               {"triggerTimeout", 60}});
          break;
        default:
          connector->setConditionalUserProperty({{"name", name},
                                                 {"origin", origins[next(std::size(origins))]},
                                                 {"value", "v" + std::to_string(step)},
                                                 {"timeToLive", 3600},
                                                 {"triggerTimeout", 60}});
      }
    }
    const auto offTheWorker = answers();
    release->signal();
    settleEngine();
    std::vector<std::vector<foundation::Dictionary>> onTheWorker;
    onWorkerQueue([&] { onTheWorker = answers(); });
    ASSERT_EQ(offTheWorker, onTheWorker);
  }
}

// Each thread's events keep their place among its other calls, whichever
// road each takes and whatever holds the facade's serial queue: a table of
// calls, interleaved at random with events from the host thread, the serial
// queue and the worker, and with events of the timestamped entry. Every
// event of a thread is stored in the order it was logged, with the default
// parameters its thread set before it and none set after, and each block a
// thread hands over reaches the worker before the thread's later events;
// through the operation queue, after its earlier ones too.
TEST_F(PublicOrder, EventsKeepTheirPlaceAmongTheirThreadsOtherCallsOnEveryRoad) {
  foundation::setClock(nullptr);
  ASSERT_TRUE(configure().ok());
  // A first app event: the defaults set below backfill no event.
  ZNHAnalytics::logEventWithName("first", {});
  settleEngine();
  auto worker = engine()->scheduler();

  enum Call { kEvent, kTimedEvent, kEventFromSerialQueue, kEventFromWorker, kDefault, kQueuedBlock, kSerialBlock,
              kEventBehindHeldSerialQueue, kCalls };
  constexpr int kSteps = 40;
  struct Thread {
    // What the thread logged, in order: its number and the default it set
    // last before it (-1 for none).
    std::vector<std::pair<std::int64_t, std::int64_t>> logged;
    // Per block handed over: the events logged before it, and the thread's
    // events the worker had stored when the block reached it.
    std::vector<std::tuple<std::int64_t, std::shared_ptr<std::atomic<std::int64_t>>, const char*>> blocks;
    std::atomic<int> waitsRunOut{0};
  };
  std::vector<Thread> threads(kThreads);

  // The thread's events the worker has stored, counted on the worker.
  auto storedOf = [this](int t) -> std::int64_t {
    auto read = engine()->database()->allRawEventsWithError<QZMRawEventData>(QZMRawEventDataFromDictionary);
    if (!read.ok()) return -1;
    return std::count_if(read->begin(), read->end(), [&](const QZMRawEventData& raw) {
      auto it = raw.rawEvent()->parameters().find("t");
      return it != raw.rawEvent()->parameters().end() && it->second.int64Value() == t;
    });
  };
  auto run = [&](int t) {
    Thread& thread = threads[t];
    std::uint32_t seed = 977u * static_cast<std::uint32_t>(t + 1);
    std::int64_t lastDefault = -1;
    const std::string defaultKey = "d" + std::to_string(t);
    auto parameters = [&](std::int64_t k) { return ZNHAnalytics::Parameters{{"t", t}, {"k", k}}; };
    auto waitFor = [&](const std::shared_ptr<dispatch::Semaphore>& done) {
      if (!done->wait(Deadline::afterSeconds(kHostWait))) ++thread.waitsRunOut;
    };
    // A block handed over that counts, on the worker, the thread's events
    // stored by then.
    auto marker = [&](const char* road) {
      auto seen = std::make_shared<std::atomic<std::int64_t>>(-2);
      thread.blocks.emplace_back(static_cast<std::int64_t>(thread.logged.size()), seen, road);
      return [worker, seen, storedOf, t] {
        worker->scheduleOnWorkerQueueBlockID("PublicOrder:marker", [seen, storedOf, t] { seen->store(storedOf(t)); });
      };
    };
    for (int step = 0; step < kSteps; ++step) {
      seed = seed * 1664525u + 1013904223u;
      const auto call = static_cast<Call>((seed >> 8) % kCalls);
      const auto k = static_cast<std::int64_t>(thread.logged.size());
      switch (call) {
        case kEvent:
          thread.logged.emplace_back(k, lastDefault);
          ZNHAnalytics::logEventWithName("ev", parameters(k));
          break;
        case kTimedEvent:
          thread.logged.emplace_back(k, lastDefault);
          ZNHAnalytics::logEventWithOrigin("auto", false, "_timed", parameters(k), foundation::now(), false, false);
          break;
        case kEventFromSerialQueue: {
          thread.logged.emplace_back(k, lastDefault);
          auto done = std::make_shared<dispatch::Semaphore>();
          ZNHAnalytics::dispatchAsyncOnSerialQueue([done, p = parameters(k)] {
            ZNHAnalytics::logEventWithName("ev", p);
            done->signal();
          });
          waitFor(done);
          break;
        }
        case kEventFromWorker: {
          thread.logged.emplace_back(k, lastDefault);
          auto done = std::make_shared<dispatch::Semaphore>();
          worker->scheduleOnWorkerQueueBlockID("PublicOrder:event", [done, p = parameters(k)] {
            ZNHAnalytics::logEventWithName("ev", p);
            done->signal();
          });
          waitFor(done);
          break;
        }
        case kDefault:
          lastDefault = step;
          ZNHAnalytics::setDefaultEventParameters(ZNHAnalytics::Parameters{{defaultKey, lastDefault}});
          break;
        case kQueuedBlock:
          ZNHAnalytics::queueOperationWithBlock(marker("queued"));
          break;
        case kSerialBlock:
          ZNHAnalytics::dispatchAsyncOnSerialQueue(marker("serial"));
          break;
        case kEventBehindHeldSerialQueue: {
          // The serial queue is held by a block handed over before the
          // event, which counts once the event's call has returned.
          auto release = std::make_shared<dispatch::Semaphore>();
          ZNHAnalytics::dispatchAsyncOnSerialQueue([release, counted = marker("held")] {
            (void)release->wait(Deadline::afterSeconds(kHostWait));
            counted();
          });
          thread.logged.emplace_back(k, lastDefault);
          ZNHAnalytics::logEventWithName("ev", parameters(k));
          release->signal();
          break;
        }
        case kCalls:
          break;
      }
    }
  };
  std::vector<std::thread> running;
  for (int t = 0; t < kThreads; ++t) running.emplace_back(run, t);
  for (auto& thread : running) thread.join();
  settleEngine();

  std::vector<QZMRawEventData> rows;
  onWorkerQueue([&] {
    auto read = engine()->database()->allRawEventsWithError<QZMRawEventData>(QZMRawEventDataFromDictionary);
    ASSERT_TRUE(read.ok());
    rows = std::move(*read);
  });
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.rowID() < b.rowID(); });
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    const Thread& thread = threads[t];
    EXPECT_EQ(thread.waitsRunOut.load(), 0);
    auto number = [](const QZMParameters& parameters, const std::string& key) -> std::int64_t {
      auto it = parameters.find(key);
      return it == parameters.end() ? -1 : it->second.int64Value();
    };
    std::vector<std::pair<std::int64_t, std::int64_t>> stored;
    for (const auto& row : rows) {
      const QZMParameters& parameters = row.rawEvent()->parameters();
      if (number(parameters, "t") != t) continue;
      stored.emplace_back(number(parameters, "k"), number(parameters, "d" + std::to_string(t)));
    }
    EXPECT_EQ(stored, thread.logged) << "events in their order, each with the default set last before it";
    for (const auto& [before, seen, road] : thread.blocks) {
      if (road == std::string_view("queued")) {
        EXPECT_EQ(seen->load(), before) << "a block met the thread's events stored before it, and only those";
      } else {
        // Handed straight to the serial queue, it may pass events still in
        // the operation queue, whose turn another thread has taken.
        EXPECT_GE(seen->load(), 0) << road;
        EXPECT_LE(seen->load(), before) << "a block met none of the thread's later events: " << road;
      }
    }
  }
}

// A listener whose addition is on its way while events are handled hears
// them, wherever the addition waits: the engine leaves a listener's news
// out only when nothing but events is on its way.
TEST_F(PublicOrder, AListenerAddedWhileEventsAreHandledHearsThemWhereverItsAdditionWaits) {
  ASSERT_TRUE(configure().ok());
  settleEngine();
  struct Case {
    const char* where;
    // Holds the addition made next; answers what lets it go.
    std::function<std::function<void()>()> hold;
  };
  const Case cases[] = {
      {"behind a block on the serial queue",
       [] {
         auto release = std::make_shared<dispatch::Semaphore>();
         ZNHAnalytics::dispatchAsyncOnSerialQueue([release] { (void)release->wait(Deadline::afterSeconds(kHostWait)); });
         return [release] { release->signal(); };
       }},
      {"in the suspended operation queue",
       [] {
         auto operations = QZMAnalytics::operationQueue();
         operations->setSuspended(true);
         return [operations] { operations->setSuspended(false); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // The worker is held until the addition is in line, so that the
    // events are handled while it waits, however slow this thread is.
    auto workerHeld = std::make_shared<dispatch::Semaphore>();
    auto workerRelease = std::make_shared<dispatch::Semaphore>();
    engine()->scheduler()->scheduleOnWorkerQueueBlockID("PublicOrder:hold", [workerHeld, workerRelease] {
      workerHeld->signal();
      (void)workerRelease->wait(Deadline::afterSeconds(kHostWait));
    });
    ASSERT_TRUE(workerHeld->wait(Deadline::afterSeconds(kHostWait)));
    const std::vector<std::string> logged = {"e0", "e1", "e2"};
    for (const auto& name : logged) ZNHAnalytics::logEventWithName(name, {});
    auto let = c.hold();
    struct Heard {
      std::mutex mutex;
      std::vector<std::string> names;
    };
    auto heard = std::make_shared<Heard>();
    auto token = ZNHAnalytics::addLogEventListener([heard](const QZMEvent& event) {
      std::lock_guard lock(heard->mutex);
      heard->names.push_back(event.name());
    });
    // The events are handled, and their batch committed, while the
    // addition waits; what they sent the listeners is in line behind it.
    workerRelease->signal();
    onWorkerQueue([] {});
    let();
    settleEngine();
    {
      std::lock_guard lock(heard->mutex);
      EXPECT_EQ(heard->names, logged);
    }
    ZNHAnalytics::removeLogEventListener(token);
    settleEngine();
  }
}

}  // namespace

}  // namespace public_order_test
