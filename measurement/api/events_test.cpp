// The facade's event road: names checked on the caller's thread, events
// stamped at the call and held in order until start, screen parameters,
// listeners and the interceptor.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "measurement/api/AnalyticsTestKit.h"
#include "measurement/api/QZMAnalytics.h"
#include "measurement/engine/QZMEventAccount.h"
#include "measurement/model/QZMEvent.h"

namespace events_test {

namespace {

using testkit::FacadeTest;

// Builds the screen dictionary that the screen reporter holds and that events carry; only "_sn"
// changes, so tests can compare whole dictionaries by screen name.
QZMDictionary screenOf(const char* name) { return {{"_si", 7}, {"_sc", "ViewController"}, {"_sn", name}}; }

// Adds nothing to FacadeTest; it groups these tests and uses the fixture's clock, recorder, screen
// reporter and helpers such as settleEngine, configure and linesWithCode.
class FacadeEvents : public FacadeTest {};

TEST_F(FacadeEvents, CallsBeforeStartArriveAfterItInOrderWithTheirOwnTimes) {
  // The recorder is installed as the shared instance without configuring, so the facade is not
  // started and the calls below are held.
  recorder = testkit::RecordingEngine::make();
  QZMMeasurementBase::setSharedInstance(recorder);
  // Each held event keeps the clock reading from its own call, not from start. With two advances
  // of 5, the expected stamps are start, start + 5 and start + 10.
  const double start = clock->now();
  QZMAnalytics::logEventWithName("first", {{"n", 1}});
  clock->advance(5);
  // Default parameters set between two held events still reach the engine after start; the
  // engine's single default parameter is checked at the end.
  QZMAnalytics::setDefaultEventParameters(QZMDictionary{{"level", 2}});
  QZMAnalytics::logInternalEventWithOrigin("auto", "_second", {});
  clock->advance(5);
  QZMAnalytics::logEventWithName("third", {});
  // settleEngine drains pending work first, so an empty result shows that held events wait for
  // start and not just for the queue.
  settleEngine();
  EXPECT_TRUE(recorder->events().empty()) << "nothing reaches the engine before start";

  ASSERT_TRUE(configure().ok());
  auto events = recorder->events();
  // Delivery keeps call order across public and internal calls; ASSERT stops the test here so the
  // indexing below stays within three events.
  ASSERT_EQ(recorder->eventNames(), (std::vector<std::string>{"first", "_second", "third"}));
  EXPECT_EQ(events[0].timestamp, start);
  EXPECT_EQ(events[1].timestamp, start + 5);
  EXPECT_EQ(events[2].timestamp, start + 10);
  EXPECT_TRUE(events[0].isPublic);
  EXPECT_EQ(events[0].origin, "app");
  EXPECT_FALSE(events[1].isPublic);
  EXPECT_EQ(events[0].parameters, (QZMDictionary{{"n", 1}}));
  // enabled is stamped from the facade's collection state, which is only known once the engine
  // exists.
  EXPECT_TRUE(events[0].enabled) << "the facade's collection state, known once the engine exists";
  EXPECT_EQ(recorder->defaultParameters().size(), 1u);
}

TEST_F(FacadeEvents, EventsDroppedWhileHeldBeforeStartAreEachRefusedOnce) {
  // Each held event's hand-over owns its entry: dropping the line must let
  // every entry go exactly once, neither leaked in the count nor counted twice.
  constexpr auto kApp = QZMEventAccount::kAppEvent;
  // These counters are process-wide and other tests move them, so the test snapshots them and
  // compares differences.
  const auto acceptedBefore = QZMEventAccount::accepted()[kApp];
  const auto unwrittenBefore = QZMEventAccount::unwritten()[kApp];
  const auto refusedBefore = QZMEventAccount::refusedWhileFull()[kApp];
  const auto waitingBefore = QZMEventAccount::waitingEntries();
  // Each held event adds one unwritten app event and one waiting entry while it sits in the line
  // before start.
  for (int i = 0; i < 3; ++i) QZMAnalytics::logEventWithName("held", {{"n", i}, {"text", std::string(40, 'x')}});
  EXPECT_EQ(QZMEventAccount::unwritten()[kApp], unwrittenBefore + 3);
  EXPECT_EQ(QZMEventAccount::waitingEntries(), waitingBefore + 3);

  // Dropping the held line must release each entry once. Unwritten and waiting counts return to
  // the snapshot, accepted stays unchanged, and each of the three counts once as refused.
  QZMAnalytics::resetForTests();
  EXPECT_EQ(QZMEventAccount::unwritten()[kApp], unwrittenBefore);
  EXPECT_EQ(QZMEventAccount::waitingEntries(), waitingBefore);
  EXPECT_EQ(QZMEventAccount::accepted()[kApp], acceptedBefore);
  EXPECT_EQ(QZMEventAccount::refusedWhileFull()[kApp], refusedBefore + 3);
  // The spell these refusals began is no later test's.
  (void)QZMEventAccount::takeSpellBegun();
  (void)QZMEventAccount::takeSpellSummary(true);
}

TEST_F(FacadeEvents, EventsFromManyThreadsReachTheEngineInTheOrderOfTheirTimes) {
  // Four threads each log 25 events, 100 in all, and each advances the shared clock before
  // logging.
  configureWithRecordingEngine();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        clock->advance(1);
        QZMAnalytics::logEventWithName("e" + std::to_string(t), {});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  settleEngine();
  auto events = recorder->events();
  ASSERT_EQ(events.size(), 100u);
  // The check uses LE, not LT, because two threads can advance the clock before either one logs,
  // and then both read the same time.
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_LE(events[i - 1].timestamp, events[i].timestamp);
}

TEST_F(FacadeEvents, RefusedPublicNamesBecomeErrorEventsAndNeverReachTheQueue) {
  configureWithRecordingEngine();
  struct Case {
    std::string name;
    std::int64_t code;
  };
  // Each refused name must yield one error event with the listed code, in case order.
  const Case cases[] = {
      {"zarnholt_offer", 13},                                // reserved prefix
      {"first_open", 13},                                    // reserved name
      {"1st_level", 2},                                      // does not start with a letter
      {"_internal", 2},                                      // not public
      {"level up", 2},                                       // not a name character
      {std::string(41, 'a'), 2},                             // one character too many
  };
  // The refused events carry a parameter, but the events themselves must never reach the engine;
  // only their error events do.
  for (const Case& c : cases) QZMAnalytics::logEventWithName(c.name, {{"n", 1}});
  // Exactly 40 characters is the accepted boundary, in contrast to the 41-character case above.
  QZMAnalytics::logEventWithName(std::string(40, 'a'), {});
  settleEngine();

  auto errors = errorEvents();
  // There is one error per refused case and none for the accepted 40-character name.
  ASSERT_EQ(errors.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(errors[i].first, cases[i].code);
    // "_ev" names the event, cut to 40 characters.
    EXPECT_EQ(errors[i].second.substr(0, 40), cases[i].name.substr(0, 40));
  }
  auto names = recorder->eventNames();
  // The engine sees one "_err" per refused case plus the single accepted event, which gives the
  // count of cases + 1.
  EXPECT_EQ(std::count(names.begin(), names.end(), std::string(40, 'a')), 1);
  EXPECT_EQ(names.size(), std::size(cases) + 1);
  for (const auto& event : recorder->events()) {
    if (event.name == "_err") {
      // Error events are logged under the internal origin "auto", not the caller's origin.
      EXPECT_EQ(event.origin, "auto");
    }
  }
}

TEST_F(FacadeEvents, ScreenViewsGoToTheReporterAndOtherEventsCarryTheScreen) {
  configureWithRecordingEngine();
  screen->setScreen(screenOf("Menu"));
  // A screen_view is not queued as an event; its parameters go to the reporter, stamped with the
  // current clock time.
  QZMAnalytics::logEventWithName("screen_view", {{"screen_name", "Menu"}});
  QZMAnalytics::logEventWithName("tap", {});
  // An event that names its own screen through "_sn" gets no screen parameters, so its "_sn" is
  // left as it is.
  QZMAnalytics::logEventWithName("tap_with_screen", {{"_sn", "Other"}});
  settleEngine();

  ASSERT_EQ(screen->tracked().size(), 1u);
  EXPECT_EQ(screen->tracked()[0].first, (QZMDictionary{{"screen_name", "Menu"}}));
  EXPECT_EQ(screen->tracked()[0].second, clock->now());
  auto events = recorder->events();
  ASSERT_EQ(recorder->eventNames(), (std::vector<std::string>{"tap", "tap_with_screen"}));
  EXPECT_EQ(events[0].screenParameters, screenOf("Menu"));
  EXPECT_TRUE(events[1].screenParameters.empty()) << "the event names its own screen";
}

TEST_F(FacadeEvents, ForwardedEventsBringTheirScreenAsScreenParameters) {
  configureWithRecordingEngine();
  // The parameters mix the screen keys with an ordinary key, so the test can see which keys move.
  QZMDictionary parameters = screenOf("Shop");
  parameters["item"] = "otter";
  struct Case {
    const char* origin;
    bool ignoreInterceptor;
    bool moved;
  };
  // Only origin "gtm+qrl" with the interceptor ignored moves the screen keys into
  // screenParameters. If the interceptor is honoured, or the origin is "app", the parameters stay
  // untouched.
  const Case cases[] = {{"gtm+qrl", true, true}, {"gtm+qrl", false, false}, {"app", true, false}};
  for (const Case& c : cases) {
    // The explicit timestamp 1000 is kept as given rather than replaced by the clock.
    QZMAnalytics::logEventWithOrigin(c.origin, true, "view_item", parameters, 1000, false, c.ignoreInterceptor);
  }
  settleEngine();
  auto events = recorder->events();
  ASSERT_EQ(events.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].origin);
    EXPECT_EQ(events[i].timestamp, 1000);
    if (cases[i].moved) {
      EXPECT_EQ(events[i].parameters, (QZMDictionary{{"item", "otter"}}));
      EXPECT_EQ(events[i].screenParameters, screenOf("Shop"));
    } else {
      EXPECT_EQ(events[i].parameters, parameters);
      EXPECT_TRUE(events[i].screenParameters.empty());
    }
  }
}

TEST_F(FacadeEvents, AnAdComponentEventIDBecomesANumberWhenItIsOne) {
  configureWithRecordingEngine();
  auto facade = QZMAnalytics::sharedInstance();
  // For origin "am", "-42" parses to an int64, while "4x2" does not parse and stays a string.
  // Origin "ombe" keeps "42" as a string.
  facade->logComponentEventWithOrigin("am", "_ai", {{"_aeid", "-42"}});
  facade->logComponentEventWithOrigin("am", "_ai", {{"_aeid", "4x2"}});
  facade->logComponentEventWithOrigin("ombe", "_ai", {{"_aeid", "42"}});
  settleEngine();
  auto events = recorder->events();
  ASSERT_EQ(events.size(), 3u);
  // value() yields a pointer, so it is checked for null before int64Value is read.
  ASSERT_NE(events[0].parameters.at("_aeid").value(), nullptr);
  EXPECT_EQ(events[0].parameters.at("_aeid").value()->int64Value(), -42);
  EXPECT_EQ(events[1].parameters.at("_aeid"), QZMObject("4x2"));
  EXPECT_EQ(events[2].parameters.at("_aeid"), QZMObject("42")) << "only the ad component's IDs are numbers";
  EXPECT_EQ(linesWithCode(25024).size(), 1u);
  // Component events are internal, so they are not public.
  EXPECT_FALSE(events[0].isPublic);
}

TEST_F(FacadeEvents, TheInterceptorTravelsWithEveryLaterEvent) {
  configureWithRecordingEngine();
  std::atomic<int> intercepted = 0;
  // The interceptor in force at log time is stored on each event, so clearing it later leaves the
  // earlier event's copy in place.
  QZMAnalytics::setLogEventInterceptor([&](const std::string&, const std::string&, const QZMDictionary&, double) {
    ++intercepted;
  });
  QZMAnalytics::logEventWithName("with", {});
  QZMAnalytics::setLogEventInterceptor(nullptr);
  QZMAnalytics::logEventWithName("without", {});
  settleEngine();
  auto events = recorder->events();
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(events[0].interceptor);
  // Calling the stored interceptor proves it is the one set above; the arguments passed here are
  // arbitrary.
  events[0].interceptor("app", "with", {}, 0);
  EXPECT_EQ(intercepted, 1);
  EXPECT_FALSE(events[1].interceptor);
}

TEST_F(FacadeEvents, ListenersHearEveryEventUntilRemoved) {
  configureWithRecordingEngine();
  std::vector<std::string> heard;
  auto listen = [&](const char* who) {
    // heard is captured by reference and who points to a string literal, so both outlive every
    // notification in this test.
    return QZMAnalytics::addLogEventListener([&heard, who](const QZMEvent& event) {
      heard.push_back(std::string(who) + ":" + event.name());
    });
  };
  auto first = listen("first");
  auto second = listen("second");
  // Adding returns a token, and two adds must give distinct tokens.
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // The event is built directly and passed to notifyEventListeners, which bypasses the logEvent
  // path.
  std::shared_ptr<const QZMEvent> event = QZMEvent::initWithOrigin("app", true, "level_up", 1, 0, QZMDictionary{});
  ASSERT_NE(event, nullptr);
  QZMAnalytics::notifyEventListeners(event);
  QZMAnalytics::removeLogEventListener(first);
  QZMAnalytics::notifyEventListeners(event);
  settleEngine();
  // Both listeners hear the first notification in the order they were added; after first is
  // removed, only second hears.
  EXPECT_EQ(heard, (std::vector<std::string>{"first:level_up", "second:level_up", "second:level_up"}));

  // Three misuses follow: removing a token a second time, removing an empty token, and adding a
  // null callback, which returns no token. Each must log exactly one line, while the line for
  // removing before any add stays absent because listeners were added.
  QZMAnalytics::removeLogEventListener(first);
  QZMAnalytics::removeLogEventListener(std::nullopt);
  EXPECT_FALSE(QZMAnalytics::addLogEventListener(nullptr));
  settleEngine();
  EXPECT_EQ(linesWithCode(25015).size(), 1u);
  EXPECT_EQ(linesWithCode(25013).size(), 1u);
  EXPECT_EQ(linesWithCode(25012).size(), 1u);
  EXPECT_TRUE(linesWithCode(25014).empty());
}

TEST_F(FacadeEvents, RemovingBeforeAnyListenerWasAddedIsItsOwnMistake) {
  configureWithRecordingEngine();
  // No listener has been added in this fixture, so removing any token logs its own separate line.
  QZMAnalytics::removeLogEventListener(99);
  settleEngine();
  EXPECT_EQ(linesWithCode(25014).size(), 1u);
  EXPECT_TRUE(linesWithCode(25015).empty());
}

TEST_F(FacadeEvents, AListenerAddedOnTheSerialQueueIsThereAtOnce) {
  configureWithRecordingEngine();
  std::promise<bool> added;
  // A listener added from within a serial-queue block must be heard at once by
  // notifyEventListenersOnSerialQueue in the same block.
  QZMAnalytics::dispatchAsyncOnSerialQueue([&] {
    std::atomic<int> calls = 0;
    auto token = QZMAnalytics::addLogEventListener([&](const QZMEvent&) { ++calls; });
    auto event = QZMEvent::initWithOrigin("app", true, "tap", 1, 0, QZMDictionary{});
    QZMAnalytics::notifyEventListenersOnSerialQueue(*event);
    // The token is removed before the block ends because the listener refers to calls, which is
    // local to the block.
    QZMAnalytics::removeLogEventListener(token);
    added.set_value(calls == 1);
  });
  auto heard = added.get_future();
  // The wait is bounded, so a block that never runs fails the test instead of hanging it.
  ASSERT_EQ(heard.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(heard.get());
  settleEngine();
}

// A notification is dropped only when no listener could hear it; one that
// a listener still on its way would hear (queued behind a paused queue, or
// about to be added by a block running on the serial queue) is handed over
// and heard.
TEST_F(FacadeEvents, ANotificationReachesEveryListenerThatCouldStillHearIt) {
  configureWithRecordingEngine();
  auto event = std::shared_ptr<const QZMEvent>(QZMEvent::initWithOrigin("app", true, "tap", 1, 0, QZMDictionary{}));
  ASSERT_NE(event, nullptr);
  std::atomic<int> heard = 0;
  auto listener = [&heard](const QZMEvent&) { ++heard; };

  // No listener stored or on its way: nothing to hear, nothing heard.
  QZMAnalytics::notifyEventListeners(event);
  settleEngine();
  EXPECT_EQ(heard, 0);

  // Added by a call held in line (the queue paused) before the notification.
  auto operations = QZMAnalytics::operationQueue();
  // Suspending the operation queue holds the add call in line, and the notification issued
  // afterward must still reach that listener once the queue resumes.
  operations->setSuspended(true);
  auto queued = QZMAnalytics::addLogEventListener(listener);
  QZMAnalytics::notifyEventListeners(event);
  operations->setSuspended(false);
  settleEngine();
  EXPECT_EQ(heard, 1) << "queued before the notification";
  // The listener is removed so the next part counts against one listener only.
  QZMAnalytics::removeLogEventListener(queued);
  settleEngine();

  // Added by a block of the serial queue that runs while the notification
  // is made, and so goes before it.
  std::promise<void> release;
  std::promise<void> running;
  // The block signals that it is running and then waits for release, so the notification is made
  // while the block is running. The listener the block then adds goes ahead of the notification
  // and must hear it.
  QZMAnalytics::dispatchAsyncOnSerialQueue([&] {
    running.set_value();
    release.get_future().wait();
    QZMAnalytics::addLogEventListener(listener);
  });
  running.get_future().wait();
  QZMAnalytics::notifyEventListeners(event);
  release.set_value();
  settleEngine();
  EXPECT_EQ(heard, 2) << "added on the serial queue ahead of the notification";
}

// Host without a started engine, so events are held until a start either makes an engine or fails
// to.
class EventsWithoutAnEngine : public testkit::MeasurementHost {};

TEST_F(EventsWithoutAnEngine, AreDroppedWithALineOnceNoEngineCanCome) {
  QZMAnalytics::logEventWithName("held", {});
  // An empty app ID makes no engine: what was held is dropped, and so is
  // what comes later, each with a line.
  QZMAnalytics::startWithAppID("", kQZMOriginZarnholt, {});
  // settleEngine lets the failed start drop the held event before the later call arrives.
  settleEngine();
  QZMAnalytics::logEventWithName("later", {});
  settleEngine();
  EXPECT_EQ(engine(), nullptr);
  auto dropped = linesWithCode(25021);
  // There are two drop lines, one for the held event and one for the event logged after the failed
  // start; the first names logEvent as its context.
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].contexts, (std::vector<std::string>{"logEvent"}));
}

TEST_F(EventsWithoutAnEngine, HeldCallsAreDroppedWhenAnOlderFrameworkForbidsTheStart) {
  // The class is registered before any call, so the start check finds it.
  utilities->addClass("ZNHADatabase");
  QZMAnalytics::logEventWithName("held", {});
  QZMAnalytics::setUserID(QZMObject("user"));
  ASSERT_TRUE(configure().ok());
  QZMAnalytics::logEventWithName("later", {});
  settleEngine();
  EXPECT_EQ(linesWithCode(25029).size(), 1u);
  // There are three drop lines: the held event, the held setUserID call, and the event logged
  // after configure. The empty operation queue shows nothing was left held.
  EXPECT_EQ(linesWithCode(25021).size(), 3u);
  EXPECT_EQ(QZMAnalytics::operationQueue()->operationCount(), 0u);
}

}  // namespace

}  // namespace events_test
