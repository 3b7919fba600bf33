// The session, screen-view and ad exposure reporters in a configured host:
// the app's life cycle arrives as the platform's notifications, view
// controllers appear in a key window, time comes from the fake clock, and
// the events reach a recording engine through the facade.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <limits>

#include "measurement/api/AnalyticsTestKit.h"
#include "measurement/api/QZMAnalytics.h"
#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/engine/reporters/QZMAdExposureReporter.h"
#include "measurement/engine/reporters/QZMScreenViewReporter.h"
#include "measurement/engine/reporters/QZMSessionReporter.h"
#include "measurement/foundation/QZMAlarm.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "platform/foundation/Bundle.h"
#include "platform/ui/Application.h"
#include "platform/ui/ContainerViewControllers.h"

namespace tolvapp {

// Controllers of the app under test.
class HomeViewController : public ui::ViewController {};
class DetailViewController : public ui::ViewController {};

}  // namespace tolvapp

namespace reporters_test {

namespace {

using testkit::HandedEvent;

// A controller a platform library keeps to itself.
class PrivateSheet : public ui::ViewController {
 public:
  std::string className() const override { return "UIKitCore._UIRemoteSheet"; }
  bool isClassFromMainBundle() const override { return false; }
};

std::int64_t intOf(const QZMDictionary& parameters, const char* name) {
  auto it = parameters.find(name);
  return it == parameters.end() ? -1 : it->second.plainObject().int64Value();
}

std::string textOf(const QZMDictionary& parameters, const char* name) {
  auto it = parameters.find(name);
  return it == parameters.end() ? "(none)" : it->second.plainObject().description();
}

class Reporters : public testkit::MeasurementHost {
 protected:
  // Order matters here. The shared screen-view and ad reporters are cleared first, so they do not
  // carry over from an earlier test. The window becomes key before any controller appears. Only
  // then is the host configured.
  void SetUp() override {
    MeasurementHost::SetUp();
    QZMScreenViewReporter::setSharedInstance(nullptr);
    QZMAdExposureReporter::setSharedInstance(nullptr);
    ui::Application::shared().addWindow(&window);
    ui::Application::shared().makeKeyWindow(&window);
    recorder = testkit::RecordingEngine::make();
    // Shared before configure(), so configuring runs on the recording engine. That engine must
    // then report its components initialized and hand out the session reporter it made.
    QZMMeasurementBase::setSharedInstance(recorder);
    // A fatal assertion in SetUp keeps the test body from running at all.
    ASSERT_TRUE(configure().ok());
    ASSERT_TRUE(recorder->didInitializeComponents());
    sessions = recorder->sessionReporter();
    ASSERT_TRUE(sessions);
    screens = QZMScreenViewReporter::sharedInstance();
  }

  // The window is removed and background tasks are expired before settling, so work queued by the
  // last notifications still drains. The reporters are then dropped and the shared ones cleared,
  // so the next test builds its own.
  void TearDown() override {
    ui::Application::shared().removeWindow(&window);
    ui::Application::shared().expireBackgroundTasks();
    settleAll();
    sessions.reset();
    screens.reset();
    QZMScreenViewReporter::setSharedInstance(nullptr);
    QZMAdExposureReporter::setSharedInstance(nullptr);
    MeasurementHost::TearDown();
  }

  // Life-cycle events reach the reporters only as notifications on the default center, never as
  // direct calls.
  void post(ui::Notification notification) {
    foundation::NotificationCenter::defaultCenter().postNotificationName(ui::notificationName(notification));
  }
  void activate() { post(ui::Notification::applicationDidBecomeActive); }
  void resign() { post(ui::Notification::applicationWillResignActive); }
  // Resigns first, so whatever the reporters report at resignation (engagement, ad spans) is
  // logged before the background notification arrives.
  void enterBackground() {
    resign();
    post(ui::Notification::applicationDidEnterBackground);
  }

  // Everything the reporters and the facade hold has reached the engine.
  void settleAll() {
    // Drains in pipeline order: the screen-view reporter's queue, then the facade's operation
    // queue, then the engine. Each stage is drained after the ones that may feed it, so nothing is
    // still in flight when events are read.
    testkit::settle(QZMScreenViewReporter::sharedInstance()->queue());
    QZMAnalytics::operationQueue()->waitUntilAllOperationsAreFinished();
    settleEngine();
  }
  // Settles first, so each call sees every event so far. Returns all recorded events with that
  // name since setup, in arrival order. Tests therefore compare counts taken before and after an
  // action.
  std::vector<HandedEvent> events(const std::string& name) {
    settleAll();
    std::vector<HandedEvent> found;
    for (auto& event : recorder->events()) {
      if (event.name == name) found.push_back(event);
    }
    return found;
  }
  // The root controller appears in the key window, as the shell shows it.
  void show(ui::ViewController& root) {
    // Mimics the shell. The root is set on the window and its view loaded and attached, and
    // viewDidAppear comes last. Appearance is what the screen-view reporter reacts to, and it must
    // find the controller already in the key window.
    window.rootViewController = &root;
    root.loadViewIfNeeded();
    root.setViewWindow(&window);
    root.viewDidAppear(false);
  }
  void useSettings(std::vector<QZMMeasurementSettings::Text> texts) {
    // Hands the engine's remote config a new settings object built from these texts alone, so each
    // case sets every key it depends on.
    recorder->remoteConfigInstance()->setSettings(QZMMeasurementSettings::settingsWithTexts(texts));
  }

  // Added and made key in SetUp and removed in TearDown; show() places controllers into it.
  ui::Window window;
  std::shared_ptr<testkit::RecordingEngine> recorder;
  std::shared_ptr<QZMSessionReporter> sessions;
  std::shared_ptr<QZMScreenViewReporter> screens;
};

// ---- Sessions ----

TEST_F(Reporters, SessionExpiresOnlyStrictlyAfterTheTimeoutEitherWay) {
  struct Case {
    const char* name;
    double move;  // calendar seconds after the last activity
    bool expired;
  };
  // With a 1800 s timeout: 1800 s later is still live and 1801 s is expired. A backward jump is
  // judged by its size, so -60 s is live and -1801 s expired.
  const Case cases[] = {
      {"just active", 0, false},
      {"exactly the timeout", 1800, false},
      {"past the timeout", 1801, true},
      {"clock set back past the timeout", -1801, true},
      {"clock set back a little", -60, false},
  };
  auto config = QZMPersistedConfig::sharedInstance();
  sessions->setTimeoutSessionInterval(1800);
  // Each round sets the clock back to start at its end, so the cases stay independent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double start = clock->now();
    config->setLastSessionActivityClockTime(start);
    clock->setNow(start + c.move);
    EXPECT_EQ(sessions->isSessionExpired(), c.expired);
    // Extending moves a live session's activity to now, and never revives one.
    EXPECT_EQ(sessions->extendSession(), !c.expired);
    // On a live session the activity moves to now, e.g. start + 1800 in the exactly-the-timeout
    // case; an expired one keeps start.
    EXPECT_EQ(config->lastSessionActivityClockTime(), c.expired ? start : start + c.move);
    clock->setNow(start);
  }
}

TEST_F(Reporters, ANegativeTimeoutBecomesZero) {
  sessions->setTimeoutSessionInterval(-5);
  EXPECT_EQ(sessions->timeoutSessionInterval(), 0);
  // The clamp is expected to log exactly one line with code 33001.
  EXPECT_EQ(linesWithCode(33001).size(), 1u);
}

TEST_F(Reporters, ActivationStartsASessionOnlyOnceTheLastOneExpired) {
  auto config = QZMPersistedConfig::sharedInstance();
  config->setSessionNumber(4);
  // Last activity an hour back is past the timeout, so the first activation starts session 5 after
  // the stored 4.
  config->setLastSessionActivityClockTime(clock->now() - 3600);
  activate();
  auto starts = events("_s");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].origin, "auto");
  EXPECT_EQ(intOf(starts[0].parameters, "_sno"), 5);
  // The id is the clock time cast to whole seconds, which truncates: a clock at 1000.7 gives an
  // "_sid" of 1000.
  EXPECT_EQ(intOf(starts[0].parameters, "_sid"), static_cast<std::int64_t>(clock->now()));
  EXPECT_EQ(config->sessionNumber(), 5);
  // The session's properties are cleared, then set to the new session.
  std::vector<std::string> properties;
  // Attributes are listed in the order the recorder received them, each marked set or removed.
  for (const auto& attribute : recorder->attributes()) {
    properties.push_back((attribute.set ? "set " : "removed ") + attribute.name);
  }
  EXPECT_EQ(properties, (std::vector<std::string>{"removed _sid", "removed _sno", "set _sid", "set _sno"}));

  // Back within the timeout: the same session.
  enterBackground();
  // 600 s is under the 1800 s default timeout, so activation keeps the same session.
  clock->advance(600);
  activate();
  EXPECT_EQ(events("_s").size(), 1u);
  // After it: a new one.
  enterBackground();
  // 1801 s is one past the timeout, so the next activation starts a new session and the number
  // becomes 6.
  clock->advance(1801);
  activate();
  EXPECT_EQ(events("_s").size(), 2u);
  EXPECT_EQ(config->sessionNumber(), 6);
}

TEST_F(Reporters, WithReportingOffActivationStartsNoSessionButStillMovesTheActivity) {
  recorder->setEnabled(false);
  // Settled before checking, so the session reporter already sees reporting off.
  settleEngine();
  EXPECT_FALSE(sessions->isReportingEnabled());
  auto config = QZMPersistedConfig::sharedInstance();
  config->setLastSessionActivityClockTime(clock->now() - 7200);
  activate();
  clock->advance(5);
  resign();
  EXPECT_TRUE(events("_s").empty());
  EXPECT_TRUE(events("_e").empty());
  // Activity tracking runs anyway: after resign the last activity is the current clock time. The
  // session number stays 0 and no event is logged.
  EXPECT_EQ(config->lastSessionActivityClockTime(), clock->now());
  EXPECT_EQ(config->sessionNumber(), 0);
}

TEST_F(Reporters, StartsRacingFromTheMainThreadAndTheWorkerQueueMakeOneSession) {
  auto config = QZMPersistedConfig::sharedInstance();
  activate();
  // The worker starts a little later each round, so that its check and the
  // main thread's start meet at many offsets.
  for (int round = 0; round < 100; ++round) {
    // Moving the last activity two hours back expires the session again at the start of each
    // round.
    config->setLastSessionActivityClockTime(clock->now() - 7200);
    std::int64_t before = config->sessionNumber();
    // The barrier releases both threads together. The worker then spins round * 5 iterations
    // before its start: 0 in round 0, 495 in round 99.
    std::barrier start(2);
    // The engine's launch session against the app becoming active.
    recorder->scheduler()->scheduleOnWorkerQueueBlockID("test:launch session", [&] {
      start.arrive_and_wait();
      // volatile keeps the compiler from removing the delay loop.
      for (volatile int spin = 0; spin < round * 5;) spin = spin + 1;
      recorder->reportSessionStartOnWorkerQueueWithTimestamp(clock->now(), false);
    });
    start.arrive_and_wait();
    // Called directly rather than through a notification, so this start runs on the test's thread
    // while the worker runs its own.
    sessions->handleAppDidBecomeActive();
    settleEngine();
    // Exactly one increment per round: whichever start comes second must find the session just
    // started and add none.
    ASSERT_EQ(config->sessionNumber(), before + 1) << "round " << round;
  }
}

// A stored timeout is taken by the first reporter built from the config and then removed. A second
// reporter therefore falls back to the 1800 s default.
TEST_F(Reporters, AStoredTimeoutIsUsedByOneReporterOnly) {
  auto config = QZMPersistedConfig::sharedInstance();
  config->setSessionTimeoutValue(foundation::Object(600.0));
  EXPECT_EQ(QZMSessionReporter::initWithPersistedConfig(config)->timeoutSessionInterval(), 600);
  EXPECT_FALSE(config->sessionTimeoutValue());
  EXPECT_EQ(QZMSessionReporter::initWithPersistedConfig(config)->timeoutSessionInterval(), 1800);
}

// ---- Engagement ----

TEST_F(Reporters, EngagementIsReportedWhenTheAppResignsWithTheScreenItWasOn) {
  tolvapp::HomeViewController home;
  show(home);
  activate();
  // 5.5 s of uptime between activate and resign gives an "_et" of 5500 ms.
  clock->advance(5.5);
  resign();
  auto engagement = events("_e");
  ASSERT_EQ(engagement.size(), 1u);
  EXPECT_EQ(intOf(engagement[0].parameters, "_et"), 5500);
  // "_si" matches the current screen's instance, tying the engagement to the screen shown.
  EXPECT_EQ(intOf(engagement[0].parameters, "_si"), screens->currentScreen()->instanceID());
  EXPECT_EQ(textOf(engagement[0].parameters, "_sc"), "HomeViewController");
  // Resigning leaves no engagement timer running.
  EXPECT_FALSE(sessions->userEngagementTimer()->hasActiveTimer());
}

TEST_F(Reporters, EngagementIsMeasuredOnUptimeCappedAtAnHourAndNeverNegative) {
  struct Case {
    const char* name;
    double calendarJump;  // the user sets the device's clock
    double uptime;
    std::int64_t millis;
  };
  // Calendar jumps of a day either way change nothing, since only uptime counts: 3 s gives 3000
  // ms. 7200 s is capped at 3600000 ms, one hour.
  const Case cases[] = {
      {"plain", 0, 2.25, 2250},
      {"clock set back", -86400, 3, 3000},
      {"clock set forward", 86400, 3, 3000},
      {"two hours", 0, 7200, 3600000},
  };
  activate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a fresh span, so the logged value is that case's uptime alone.
    sessions->handleAppDidBecomeActive();
    clock->setNow(clock->now() + c.calendarJump);
    clock->advance(c.uptime);
    EXPECT_EQ(sessions->logEngagementEventAndReturnTimeWithScreen(nullptr, false), c.millis);
  }
  // No case may log a line with code 33004.
  EXPECT_TRUE(linesWithCode(33004).empty());
}

TEST_F(Reporters, TheEngagementTimerReportsOncePerIntervalOnTheMainQueue) {
  int fired = 0;
  auto token = foundation::NotificationCenter::defaultCenter().addObserverForName(
      kQZMSessionReporterEngagementTimerDidFire, nullptr, nullptr, [&](const foundation::Notification&) { ++fired; });
  activate();
  ASSERT_TRUE(sessions->userEngagementTimer()->hasActiveTimer());
  // Each hour of fake uptime must fire the timer once. The deadline is wall time, separate from
  // the fake clock that drives the timer.
  for (int interval = 1; interval <= 2; ++interval) {
    clock->advance(3600);
    EXPECT_TRUE(dispatch::runMainQueueUntil([&] { return fired == interval; },
                                            foundation::Deadline::wallAfterSeconds(3600 * 10)));
  }
  foundation::NotificationCenter::defaultCenter().removeObserver(token);
  auto engagement = events("_e");
  ASSERT_EQ(engagement.size(), 2u);
  // The second report covers only its own hour: 3600000 ms, not 7200000.
  EXPECT_EQ(intOf(engagement[1].parameters, "_et"), 3600000);
  // The timer is armed again after each firing.
  EXPECT_TRUE(sessions->userEngagementTimer()->hasActiveTimer());
}

TEST_F(Reporters, AnEngagementIntervalOfZeroStillWaitsASecond) {
  // A configured interval of 0 is raised to one second: the timer is armed 1.0 s ahead after
  // activation and again after it fires.
  useSettings({{"measurement.session.event_user_engagement_interval", "0"}});
  int fired = 0;
  auto token = foundation::NotificationCenter::defaultCenter().addObserverForName(
      kQZMSessionReporterEngagementTimerDidFire, nullptr, nullptr, [&](const foundation::Notification&) { ++fired; });
  // Seconds from the fake clock's now to the timer's scheduled time, or -1 when nothing is
  // scheduled.
  auto armedIn = [&] {
    auto scheduled = sessions->userEngagementTimer()->scheduledTimestamp();
    return scheduled ? scheduled->secondsSince1970 - clock->now() : -1.0;
  };
  activate();
  EXPECT_DOUBLE_EQ(armedIn(), 1.0);
  // With the clock still nothing is due, however often the main queue runs.
  for (int i = 0; i < 5; ++i) dispatch::drainMainQueue();
  EXPECT_EQ(fired, 0);
  clock->advance(1);
  EXPECT_TRUE(dispatch::runMainQueueUntil([&] { return fired == 1; }, foundation::Deadline::wallAfterSeconds(60)));
  // Once fired, draining again does not fire a second time until the clock moves.
  for (int i = 0; i < 5; ++i) dispatch::drainMainQueue();
  EXPECT_EQ(fired, 1);
  EXPECT_DOUBLE_EQ(armedIn(), 1.0);
  foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(Reporters, InTheBackgroundNothingIsReported) {
  activate();
  enterBackground();
  clock->advance(10);
  // After entering the background, a direct engagement log returns 0 and a direct session start
  // logs nothing. The test expects one line each with codes 33006 and 33005.
  EXPECT_EQ(sessions->logEngagementEventAndReturnTimeWithScreen(nullptr, false), 0);
  sessions->logSessionStartEvent();
  EXPECT_EQ(linesWithCode(33006).size(), 1u);
  EXPECT_EQ(linesWithCode(33005).size(), 1u);
  EXPECT_EQ(events("_e").size(), 1u);  // the one at resignation
  // While in the background there are no screen parameters to attach to events.
  EXPECT_TRUE(screens->screenParameters().empty());
}

TEST_F(Reporters, AScreenChangeReportsTheEngagementOfTheScreenLeft) {
  struct Case {
    const char* name;
    bool efficient;
    bool removeRedundant;
    double seconds;
    bool engagement;     // an "_e" for the screen left
    bool freeride;       // it carries "_fr"
    bool viewCarriesIt;  // the screen view carries "_et"
  };
  // A stay under a second reports no engagement. With efficient reporting, the "_e" carries "_fr"
  // and the screen view also carries "_et". Adding redundancy removal drops the "_e" and keeps
  // only the screen view's "_et".
  const Case cases[] = {
      {"short stay", false, false, 0.9, false, false, false},
      {"plain", false, false, 5, true, false, false},
      {"efficient", true, false, 5, true, true, true},
      {"efficient without redundancy", true, true, 5, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both flags are set in every case, so a case never inherits the previous case's values.
    useSettings({{"measurement.collection.efficient_engagement_reporting_enabled", c.efficient ? "1" : "0"},
                 {"measurement.collection.redundant_engagement_removal_enabled",
                  c.removeRedundant ? "1" : "0"}});
    tolvapp::HomeViewController home;
    tolvapp::DetailViewController detail;
    ui::NavigationController navigation(home);
    show(navigation);
    activate();
    // Counts are taken after activation, so only the push's events are compared.
    std::size_t before = events("_e").size();
    std::size_t viewsBefore = events("_vs").size();
    clock->advance(c.seconds);
    navigation.pushViewController(detail);
    auto engagement = events("_e");
    ASSERT_EQ(engagement.size() - before, c.engagement ? 1u : 0u);
    if (c.engagement) {
      // 5 s gives 5000 ms; the cast truncates fractional milliseconds.
      EXPECT_EQ(intOf(engagement.back().parameters, "_et"), static_cast<std::int64_t>(c.seconds * 1000));
      EXPECT_EQ(textOf(engagement.back().parameters, "_sc"), "HomeViewController");
      EXPECT_EQ(engagement.back().parameters.contains("_fr"), c.freeride);
    }
    auto views = events("_vs");
    ASSERT_EQ(views.size() - viewsBefore, 1u);
    EXPECT_EQ(textOf(views.back().parameters, "_sc"), "DetailViewController");
    EXPECT_EQ(intOf(views.back().parameters, "_et"),
              c.viewCarriesIt ? static_cast<std::int64_t>(c.seconds * 1000) : -1);
    enterBackground();
    // Cleared before the stack-local controllers are destroyed, so the window does not keep
    // pointing at them.
    window.rootViewController = nullptr;
  }
}

// ---- Screen views ----

TEST_F(Reporters, AppearingControllersAreScreenViewsNumberedFromARandomStart) {
  tolvapp::HomeViewController home;
  tolvapp::DetailViewController detail;
  ui::NavigationController navigation(home);
  show(navigation);
  navigation.pushViewController(detail);
  auto views = events("_vs");
  ASSERT_EQ(views.size(), 2u);
  const std::int64_t first = 0x0123456789abcdef + 1;  // the fixture's random number + 1
  EXPECT_EQ(views[0].origin, "auto");
  EXPECT_EQ(intOf(views[0].parameters, "_si"), first);
  EXPECT_EQ(textOf(views[0].parameters, "_sc"), "HomeViewController");
  // The first screen has no previous one, so it carries no "_pi".
  EXPECT_FALSE(views[0].parameters.contains("_pi"));
  // Each new screen takes the next instance number. The pushed one also names the screen left, in
  // "_pi" and "_pc".
  EXPECT_EQ(intOf(views[1].parameters, "_si"), first + 1);
  EXPECT_EQ(intOf(views[1].parameters, "_pi"), first);
  EXPECT_EQ(textOf(views[1].parameters, "_pc"), "HomeViewController");
  // Other events carry the screen shown.
  EXPECT_EQ(intOf(screens->screenParameters(), "_si"), first + 1);

  // Back to the first screen: it keeps its instance.
  navigation.popViewController();
  views = events("_vs");
  ASSERT_EQ(views.size(), 3u);
  // The returning controller reuses its own instance instead of taking first + 2.
  EXPECT_EQ(intOf(views[2].parameters, "_si"), first);

  // Appearing again while current is no new screen view.
  std::size_t alreadyTracked = linesWithCode(31006).size();
  home.viewDidAppear(false);
  EXPECT_EQ(events("_vs").size(), 3u);
  // Instead of a screen view, one more line with code 31006 is expected.
  EXPECT_EQ(linesWithCode(31006).size(), alreadyTracked + 1);
}

TEST_F(Reporters, HooksAreInstalledOnlyWithReportingOnAndNoOlderLibraryPresent) {
  struct Case {
    const char* name;
    foundation::Dictionary info;
    bool olderLibrary;
    const char* messageCode;  // of the OS log line when not installed
  };
  // Installing returns a token only when the hooks were installed. Otherwise exactly one log line
  // with the given message code is expected.
  const Case cases[] = {
      {"reporting on", {}, false, nullptr},
      {"reporting off", {{kQZMScreenReportingEnabledKey, false}}, false, "I-ACS036001"},
      {"an older library", {}, true, "I-ACS036005"},
  };
  utilities->setLoggerLevel(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home->setInfoPlist(c.info);
    // The class is added and never removed, so the older-library case has to stay last.
    if (c.olderLibrary) utilities->addClass("ZNHADatabase");
    std::size_t linesBefore = utilities->lines().size();
    auto token = QZMInstallViewControllerHooks();
    EXPECT_EQ(token.has_value(), c.messageCode == nullptr);
    // Removed at once, so each later case installs into a state without hooks.
    if (token) ui::ViewController::removeAppearanceHooks(*token);
    auto lines = utilities->lines();
    ASSERT_EQ(lines.size() - linesBefore, c.messageCode ? 1u : 0u);
    if (c.messageCode) {
      EXPECT_EQ(lines.back().messageCode, c.messageCode);
    }
  }
}

TEST_F(Reporters, AWindowBecomingKeyAgainMakesItsTopScreenCurrent) {
  tolvapp::DetailViewController detail;
  show(detail);
  ui::Window other;
  ui::Application::shared().addWindow(&other);
  ui::Application::shared().makeKeyWindow(&other);
  tolvapp::HomeViewController home;
  other.rootViewController = &home;
  home.loadViewIfNeeded();
  home.setViewWindow(&other);
  home.viewDidAppear(false);
  EXPECT_EQ(textOf(screens->screenParameters(), "_sc"), "HomeViewController");
  // Making the first window key again restores its top controller as the current screen. This
  // gives three screen views in all: detail, home, then detail again.
  ui::Application::shared().makeKeyWindow(&window);
  // Removed before other goes out of scope at the end of the test.
  ui::Application::shared().removeWindow(&other);
  EXPECT_EQ(textOf(screens->screenParameters(), "_sc"), "DetailViewController");
  EXPECT_EQ(events("_vs").size(), 3u);
}

TEST_F(Reporters, OnePerformanceDelegateHearsEveryAppearance) {
  struct Delegate : QZMScreenViewReporterDelegate {
    std::vector<std::string> heard;
    void viewControllerDidAppear(ui::ViewController& vc, bool tracked) override {
      // Each appearance is recorded with whether it was tracked; the private sheet is heard as
      // untracked and its dismissal as gone.
      heard.push_back(QZMStrippedClassName(vc.className()) + (tracked ? " tracked" : " untracked"));
    }
    void viewControllerDidDisappear(ui::ViewController& vc) override {
      heard.push_back(QZMStrippedClassName(vc.className()) + " gone");
    }
  };
  auto first = std::make_shared<Delegate>();
  auto second = std::make_shared<Delegate>();
  screens->setZarnholtPerfDelegate(first);
  // Only the first delegate is kept. This second call is expected to log one line with code 31016,
  // and that delegate hears nothing.
  screens->setZarnholtPerfDelegate(second);
  EXPECT_EQ(linesWithCode(31016).size(), 1u);
  tolvapp::HomeViewController home;
  show(home);
  PrivateSheet sheet;
  home.presentViewController(sheet);
  home.dismissViewController();
  EXPECT_EQ(first->heard, (std::vector<std::string>{"HomeViewController tracked", "_UIRemoteSheet untracked",
                                                   "_UIRemoteSheet gone"}));
  EXPECT_TRUE(second->heard.empty());
  // Clearing it keeps the stack-held delegate from staying on the shared reporter.
  screens->setZarnholtPerfDelegate(nullptr);
  EXPECT_EQ(screens->zarnholtPerfDelegate(), nullptr);
}

TEST_F(Reporters, ScreenInstancesWrapAroundPastTheLargestNumber) {
  // Dropped and rebuilt, so the new instance reads the random start set next.
  QZMScreenViewReporter::setSharedInstance(nullptr);
  // The start becomes the largest int64 value, 2^63 − 1. The next increment therefore wraps to the
  // smallest value and counts up from there.
  utilities->setSecureRandom(std::numeric_limits<std::uint64_t>::max() >> 1);
  screens = QZMScreenViewReporter::sharedInstance();
  EXPECT_EQ(screens->incrementScreenInstanceID(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(screens->incrementScreenInstanceID(), std::numeric_limits<std::int64_t>::min() + 1);
}

TEST_F(Reporters, PrivateControllersOfPlatformLibrariesAreNeverScreens) {
  tolvapp::HomeViewController home;
  show(home);
  PrivateSheet sheet;
  home.presentViewController(sheet);
  // The sheet's main-bundle answer and class name make it untracked. Presenting it adds no screen
  // view and leaves HomeViewController current.
  EXPECT_FALSE(QZMIsTrackableViewController(sheet));
  EXPECT_EQ(events("_vs").size(), 1u);
  EXPECT_EQ(textOf(screens->screenParameters(), "_sc"), "HomeViewController");
}

TEST_F(Reporters, AppLoggedScreenViewsCarryTheirNameClassAndTime) {
  tolvapp::HomeViewController home;
  show(home);
  activate();
  double at = clock->now() - 2;
  // Logged 2 s in the past, the view keeps that timestamp and origin "app". screen_name and
  // screen_class become "_sn" and "_sc", other parameters pass through, and "_pc" names the screen
  // before it.
  screens->trackScreenWithParameters({{"screen_name", "Checkout"}, {"screen_class", "CartView"}, {"step", 2}}, at);
  auto views = events("_vs");
  ASSERT_EQ(views.size(), 2u);
  const HandedEvent& view = views[1];
  EXPECT_EQ(view.origin, "app");
  EXPECT_EQ(view.timestamp, at);
  EXPECT_EQ(textOf(view.parameters, "_sn"), "Checkout");
  EXPECT_EQ(textOf(view.parameters, "_sc"), "CartView");
  EXPECT_EQ(textOf(view.parameters, "_pc"), "HomeViewController");
  EXPECT_EQ(intOf(view.parameters, "step"), 2);
  EXPECT_FALSE(view.parameters.contains("screen_name"));
  EXPECT_FALSE(view.parameters.contains("screen_class"));

  // Without a class, on the main thread: the key window's root.
  screens->trackScreenWithParameters({{"screen_name", "Help"}}, clock->now());
  views = events("_vs");
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(textOf(views[2].parameters, "_sc"), "HomeViewController");

  // A 501-character name and a non-string class are both rejected. Neither adds a screen view; one
  // line each with codes 31027 and 31028 is expected.
  screens->trackScreenWithParameters({{"screen_name", std::string(501, 'n')}}, clock->now());
  screens->trackScreenWithParameters({{"screen_class", 7}}, clock->now());
  EXPECT_EQ(events("_vs").size(), 3u);
  EXPECT_EQ(linesWithCode(31027).size(), 1u);
  EXPECT_EQ(linesWithCode(31028).size(), 1u);

  enterBackground();
  // A view logged while in the background is refused with a line of code 31026.
  screens->trackScreenWithParameters({{"screen_name", "Late"}}, clock->now());
  EXPECT_EQ(linesWithCode(31026).size(), 1u);
}

TEST_F(Reporters, TheAppRenamesTheTopScreen) {
  // Renaming before any screen appeared is refused with a line of code 31003.
  screens->setScreenName("Home", std::nullopt);
  EXPECT_EQ(linesWithCode(31003).size(), 1u);  // nothing has appeared yet

  tolvapp::HomeViewController home;
  show(home);
  screens->setScreenName("Home", std::nullopt);
  // Repeating the same name is refused with a 31004 line, so only one renamed view follows the
  // automatic one.
  screens->setScreenName("Home", std::nullopt);
  EXPECT_EQ(linesWithCode(31004).size(), 1u);
  auto views = events("_vs");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(textOf(views[1].parameters, "_sn"), "Home");
  EXPECT_EQ(textOf(views[1].parameters, "_sc"), "HomeViewController");
  std::optional<std::string> name, screenClass;
  screens->getScreenName(&name, &screenClass);
  EXPECT_EQ(name, "Home");
  EXPECT_EQ(screenClass, "HomeViewController");

  // The named screen stays the top one when the controller appears again.
  home.viewDidAppear(false);
  EXPECT_EQ(screens->currentScreen()->name(), "Home");
}

TEST_F(Reporters, WithScreenReportingOffOnlyTheAppsOwnScreenViewsAreLogged) {
  struct Case {
    const char* name;
    foundation::Dictionary info;
    bool reporting;
  };
  // Only boolean values act as switches: the general key wins over the automatic key when both are
  // set, and the string "NO" leaves reporting on.
  const Case cases[] = {
      {"no switch", {}, true},
      {"general switch off", {{kQZMScreenReportingEnabledKey, false}}, false},
      {"automatic switch off", {{kQZMAutomaticScreenReportingEnabledKey, false}}, false},
      {"general switch wins", {{kQZMScreenReportingEnabledKey, true}, {kQZMAutomaticScreenReportingEnabledKey, false}},
       true},
      {"a string is no switch", {{kQZMScreenReportingEnabledKey, "NO"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home->setInfoPlist(c.info);
    EXPECT_EQ(QZMIsAutomaticScreenReportingEnabled(), c.reporting);
    clearMonitorLines();
    // Renaming is refused with a line of code 31000 only when automatic reporting is off.
    screens->setScreenName("Renamed", std::nullopt);
    EXPECT_EQ(linesWithCode(31000).size(), c.reporting ? 0u : 1u);
    std::size_t before = events("_vs").size();
    screens->trackScreenWithParameters({{"screen_name", "Manual"}, {"screen_class", "Form"}}, clock->now());
    auto views = events("_vs");
    ASSERT_EQ(views.size(), before + 1);
    // The app's own view is logged in every case; with automatic reporting off it carries "_mst".
    EXPECT_EQ(views.back().parameters.contains("_mst"), !c.reporting);
  }
}

TEST_F(Reporters, AScreenNeverReportedIsReportedOnReturnToTheForeground) {
  activate();
  enterBackground();
  tolvapp::HomeViewController home;
  // A controller appearing in the background yields no view and a 31013 line. The next activation
  // reports it once, and later activations do not repeat it.
  show(home);  // appears while in the background
  EXPECT_TRUE(events("_vs").empty());
  EXPECT_EQ(linesWithCode(31013).size(), 1u);
  activate();
  EXPECT_EQ(events("_vs").size(), 1u);
  enterBackground();
  activate();
  EXPECT_EQ(events("_vs").size(), 1u);
}

// ---- Ad exposure ----

class AdExposure : public Reporters {
 protected:
  // Every ad test starts with HomeViewController shown and the app active, so exposures have a
  // current screen.
  void SetUp() override {
    Reporters::SetUp();
    ads = QZMAdExposureReporter::sharedInstance();
    show(home);
    activate();
  }
  // The ad reporter is released before the base teardown clears the shared instances.
  void TearDown() override {
    ads.reset();
    Reporters::TearDown();
  }
  // Begin runs later on the reporter's queue; end waits for it.
  void begin(const std::string& unit) { ads->beginAdUnitExposure(unit); }

  tolvapp::HomeViewController home;
  std::shared_ptr<QZMAdExposureReporter> ads;
};

TEST_F(AdExposure, AnExposureUnderASecondIsNotReported) {
  begin("banner");
  // 0.8 s is under the one-second minimum, so neither the unit event nor the whole-app event is
  // logged. One line each with codes 1009 and 1006 is expected.
  clock->advance(0.8);
  ads->endAdUnitExposure("banner");
  EXPECT_TRUE(events("_xu").empty());
  EXPECT_TRUE(events("_xa").empty());
  EXPECT_EQ(linesWithCode(1009).size(), 1u);
  EXPECT_EQ(linesWithCode(1006).size(), 1u);
}

TEST_F(AdExposure, NestedBeginsOfAUnitEndWithTheLastEnd) {
  // Begins nest: two begins need two ends. The reported time runs from the first begin, 2 + 1 = 3
  // s, so 3000 ms.
  begin("banner");
  begin("banner");
  clock->advance(2);
  ads->endAdUnitExposure("banner");
  EXPECT_TRUE(events("_xu").empty());
  clock->advance(1);
  ads->endAdUnitExposure("banner");
  auto units = events("_xu");
  ASSERT_EQ(units.size(), 1u);
  // Ad events carry the origin "am".
  EXPECT_EQ(units[0].origin, "am");
  EXPECT_EQ(textOf(units[0].parameters, "_ai"), "banner");
  EXPECT_EQ(intOf(units[0].parameters, "_xt"), 3000);
  auto whole = events("_xa");
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(intOf(whole[0].parameters, "_xt"), 3000);
  // The whole-app "_xa" event carries the current screen's instance.
  EXPECT_EQ(intOf(whole[0].parameters, "_si"), screens->currentScreen()->instanceID());
}

TEST_F(AdExposure, UnknownUnitsAndUnitsPastTheLimitAreIgnored) {
  // Ending an unknown unit logs code 1004.
  ads->endAdUnitExposure("never");
  EXPECT_EQ(linesWithCode(1004).size(), 1u);
  // kQZMMaxAdUnits + 1 begins exceed the limit by one. That begin is refused with 1002, and its
  // end counts as unknown, a second 1004.
  for (std::size_t i = 0; i <= kQZMMaxAdUnits; ++i) begin("unit" + std::to_string(i));
  ads->endAdUnitExposure("unit" + std::to_string(kQZMMaxAdUnits));
  EXPECT_EQ(linesWithCode(1002).size(), 1u);
  EXPECT_EQ(linesWithCode(1004).size(), 2u);
  // An empty unit name is refused on both begin and end.
  ads->beginAdUnitExposure("");
  ads->endAdUnitExposure("");
  EXPECT_EQ(linesWithCode(1000).size(), 1u);
  EXPECT_EQ(linesWithCode(1003).size(), 1u);
}

TEST_F(AdExposure, AScreenChangeCutsTheSpansForTheScreenLeft) {
  tolvapp::DetailViewController detail;
  std::int64_t homeScreen = screens->currentScreen()->instanceID();
  begin("banner");
  clock->advance(3);
  ui::NavigationController navigation(detail);
  // Showing a new root cuts the running spans. The banner's 3 s are reported against the home
  // screen's instance, and the following 1.5 s against the new screen.
  show(navigation);
  auto units = events("_xu");
  auto whole = events("_xa");
  ASSERT_EQ(units.size(), 1u);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(intOf(units[0].parameters, "_xt"), 3000);
  EXPECT_EQ(intOf(units[0].parameters, "_si"), homeScreen);
  EXPECT_EQ(intOf(whole[0].parameters, "_xt"), 3000);
  // The next report counts from the change.
  clock->advance(1.5);
  ads->endAdUnitExposure("banner");
  units = events("_xu");
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(intOf(units[1].parameters, "_xt"), 1500);
  EXPECT_NE(intOf(units[1].parameters, "_si"), homeScreen);
}

TEST_F(AdExposure, ResigningReportsAndActivationRestartsWithoutReporting) {
  begin("banner");
  clock->advance(2);
  enterBackground();
  ASSERT_EQ(events("_xu").size(), 1u);
  // Resigning reported the 2 s span. The 100 s spent in the background are not counted, and
  // activation restarts the span without reporting, so the end reports 1.25 s, 1250 ms.
  clock->advance(100);  // in the background: not exposure
  activate();
  clock->advance(1.25);
  ads->endAdUnitExposure("banner");
  auto units = events("_xu");
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(intOf(units[1].parameters, "_xt"), 1250);
}

TEST_F(AdExposure, TheEngagementTimerCutsTheSpansForTheScreenShown) {
  bool fired = false;
  auto token = foundation::NotificationCenter::defaultCenter().addObserverForName(
      kQZMSessionReporterEngagementTimerDidFire, nullptr, nullptr, [&](const foundation::Notification&) {
        fired = true;
      });
  begin("banner");
  // The hourly engagement timer also cuts ad spans. After 3600 s the banner reports 3600000 ms on
  // the current screen, and a later end counts only the 2 s since.
  clock->advance(3600);
  // The deadline is wall time; the timer itself is driven by the fake clock.
  EXPECT_TRUE(dispatch::runMainQueueUntil([&] { return fired; }, foundation::Deadline::wallAfterSeconds(3600)));
  foundation::NotificationCenter::defaultCenter().removeObserver(token);
  auto units = events("_xu");
  auto whole = events("_xa");
  ASSERT_EQ(units.size(), 1u);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(intOf(units[0].parameters, "_xt"), 3600000);
  EXPECT_EQ(intOf(units[0].parameters, "_si"), screens->currentScreen()->instanceID());
  EXPECT_EQ(textOf(whole[0].parameters, "_sc"), "HomeViewController");
  // The unit stays shown; its next report counts from the cut.
  clock->advance(2);
  ads->endAdUnitExposure("banner");
  units = events("_xu");
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(intOf(units[1].parameters, "_xt"), 2000);
}

TEST(AdEvents, AreTheAdsOriginOrTheExposureEvents) {
  struct Case {
    const char* origin;
    const char* name;
    bool ad;
  };
  // An event counts as an ad event when its origin is "am" or its name is "_xa" or "_xu". Near
  // misses such as "amx" and "_x" do not count.
  const Case cases[] = {
      {"am", "anything", true}, {"auto", "_xa", true}, {"app", "_xu", true}, {"auto", "_e", false},
      {"amx", "_x", false},
  };
  // Origin and name are streamed into the failure message, so a failing case is identifiable.
  for (const Case& c : cases) EXPECT_EQ(QZMIsAdEvent(c.origin, c.name), c.ad) << c.origin << " " << c.name;
}

}  // namespace

}  // namespace reporters_test
