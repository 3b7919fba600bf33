#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>

#include "measurement/api/QZMAnalytics.h"
#include "measurement/engine/QZMEventAccount.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/engine/reporters/QZMScreenViewReporter.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMScheduler.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"

namespace {

// Plain atomics: still there while the program's objects are destroyed.
std::atomic<bool> gExiting{false};
std::atomic<double> gExitWriteTimeLimit{1.0};
std::atomic<bool> gExitHandlingRegistered{false};

constexpr const char* kUnwrittenAtExitMessage =
    "Data loss. Not written before the process ended. App events, user properties, SDK events";
constexpr const char* kRefusedAtExitMessage =
    "Analytics has stopped: the process is ending. Calls refused. App events, user properties, other calls, SDK "
    "events";

constexpr const char* kRefusedWhileFullMessage =
    "Data loss. Refused while too many calls waited to be written. App events, user properties, other calls, SDK "
    "events";

std::int64_t total(const QZMEventAccount::Tally& tally) {
  std::int64_t sum = 0;
  for (std::int64_t count : tally) sum += count;
  return sum;
}

struct LaunchSubscription {
  std::mutex mutex;
  std::optional<foundation::NotificationCenter::Token> token;
};
LaunchSubscription& launchSubscription() {
  static auto* subscription = new LaunchSubscription;
  return *subscription;
}

}  // namespace

void QZMMeasurement::subscribeForAppDidFinishLaunchingNotifications() {
  auto& center = foundation::NotificationCenter::defaultCenter();
  LaunchSubscription& subscription = launchSubscription();
  std::lock_guard lock(subscription.mutex);
  // Subscribing again replaces the subscription: one handler per launch.
  if (subscription.token) center.removeObserver(*subscription.token);
  subscription.token = center.addObserverForName(kQZMApplicationDidFinishLaunchingNotification, nullptr, nullptr,
                                                 &QZMMeasurement::handleAppDidFinishLaunching);
}

void QZMMeasurement::handleAppDidFinishLaunching(const foundation::Notification& notification) {
  // Made now, it hears the first activation.
  (void)QZMScreenViewReporter::sharedInstance();
  handleStoredURLAfterAppLaunchWithNotification(notification);
}

void QZMMeasurement::subscribeForAppForegroundBackgroundNotifications() {
  auto& center = foundation::NotificationCenter::defaultCenter();
  auto observe = [&](ui::Notification name, void (QZMMeasurement::*handler)(const foundation::Notification&)) {
    return center.addObserverForName(ui::notificationName(name), nullptr, nullptr,
                                     [weak = weak_from_this(), handler](const foundation::Notification& notification) {
                                       if (auto self = weak.lock()) ((*self).*handler)(notification);
                                     });
  };
  std::lock_guard lock(lifeCycleObserversMutex_);
  // A start after a failed one subscribes once only.
  if (!lifeCycleObservers_.empty()) return;
  lifeCycleObservers_.push_back(
      observe(ui::Notification::applicationDidBecomeActive, &QZMMeasurement::handleAppDidBecomeActiveEvent));
  lifeCycleObservers_.push_back(
      observe(ui::Notification::applicationWillResignActive, &QZMMeasurement::handleAppWillResignActiveEvent));
  lifeCycleObservers_.push_back(observe(ui::Notification::applicationWillEnterForeground,
                                        &QZMMeasurement::handleAppWillEnterForegroundNotification));
}

void QZMMeasurement::handleAppDidBecomeActiveEvent(const foundation::Notification& /*notification*/) {
  // Whatever the block-list switches say: they decide which events are
  // blocked, not how old a configuration may grow.
  scheduler_->scheduleOnWorkerQueueBlockID("QZMMeasurement:3936", [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->refreshStaleRemoteConfig();
  });
  scheduler_->scheduleOnWorkerQueueBlockID("QZMMeasurement:3943", [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->fetchSKANCV();
  });
}

void QZMMeasurement::handleAppWillResignActiveEvent(const foundation::Notification& /*notification*/) {
  persistedConfig_->synchronizeToDisk();
  auto monitor = QZMMeasurement::monitor();
  monitor->logWithLevel(8, 23144, "App will resign active state. Scheduling data upload");
  ui::BackgroundTaskIdentifier task = ui::Application::shared().beginBackgroundTask(
      kQZMBackgroundTaskName, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->terminateBackgroundTask();
      });
  swapBackgroundTaskWithNewTaskID(task);
  monitor->logWithLevel(8, 23145, "Background task started. Task ID", static_cast<std::int64_t>(task));
  // Before start the upload waits with the app's other calls.
  QZMAnalytics::queueOperationWithBlock([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->scheduler_->scheduleOnWorkerQueueBlockID("QZMMeasurement:3989", [weak = self->weak_from_this()] {
      if (auto engine = weak.lock()) engine->uploadData();
    });
  });
}

void QZMMeasurement::handleAppWillEnterForegroundNotification(const foundation::Notification& /*notification*/) {
  terminateBackgroundTask();
}

void QZMMeasurement::swapBackgroundTaskWithNewTaskID(std::uint64_t taskID) {
  std::uint64_t previous = backgroundUpdateTask_.exchange(taskID);
  if (previous == kQZMBackgroundTaskInvalid) return;
  monitor()->logWithLevel(7, 23142, "Cancelling background upload task. Task ID ", static_cast<std::int64_t>(previous));
  ui::Application::shared().endBackgroundTask(previous);
}

void QZMMeasurement::terminateBackgroundTask() {
  persistedConfig_->synchronizeToDisk();
  swapBackgroundTaskWithNewTaskID(kQZMBackgroundTaskInvalid);
}

// ---- Normal exit ----

namespace {

using ExitClock = std::chrono::steady_clock;
// What the exit gives the goodbye's hand-offs to the queues past its time
// to write.
constexpr auto kExitHandOffGrace = std::chrono::milliseconds(500);

// Hands `finish` to work that calls it once done, and waits for that until
// the deadline. Real time: a test's clock must not hold the process.
bool waitUntil(ExitClock::time_point deadline, const std::function<void(std::function<void()>)>& start) {
  struct Finished {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  // Shared with the blocks, which may run after the wait gave up.
  auto finished = std::make_shared<Finished>();
  start([finished] {
    std::lock_guard lock(finished->mutex);
    finished->done = true;
    finished->changed.notify_all();
  });
  std::unique_lock lock(finished->mutex);
  return finished->changed.wait_until(lock, deadline, [&] { return finished->done; });
}

std::shared_ptr<QZMMeasurement> runningEngine() {
  return std::dynamic_pointer_cast<QZMMeasurement>(QZMMeasurementBase::sharedInstance());
}

}  // namespace

void QZMMeasurement::registerExitHandling() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    // One exit sequence, whichever of the application's and this handler
    // runs first.
    ui::Application::shared().setNormalExitSequence(&QZMMeasurement::finishWritingAtExit);
    std::atexit(&ui::Application::runNormalExit);
    gExitHandlingRegistered = true;
  });
}

void QZMMeasurement::setExitWriteTimeLimit(double seconds) { gExitWriteTimeLimit = seconds; }

bool QZMMeasurement::isProcessExiting() { return gExiting.load() || ui::Application::shared().isTerminating(); }

void QZMMeasurement::finishWritingAtExit() {
  gExiting = true;
  const auto deadline =
      ExitClock::now() + std::chrono::duration_cast<ExitClock::duration>(
                             std::chrono::duration<double>(std::max(0.0, gExitWriteTimeLimit.load())));
  auto engine = runningEngine();
  // From inside the facade's queue or the worker queue a wait would wait
  // for itself.
  const bool mayWait =
      !QZMAnalytics::isCurrentQueueSerialQueue() && !(engine && engine->scheduler_->isOnWorkerQueue());

  // The start-up first: the engine is made on the facade's queue and starts
  // on the worker queue, so a block behind both finds it done, and the calls
  // made before the exit handled while the app was still active. A launch
  // handled after the goodbye would count as one in the background.
  // Waits, within the deadline, for a block that `enqueue` puts on a facade
  // queue and that hands on to the worker queue.
  auto waitBehindTheWorker = [deadline, mayWait](const auto& enqueue, const char* blockID) {
    if (!mayWait) return;
    (void)waitUntil(deadline, [&](std::function<void()> finish) {
      enqueue([finish = std::move(finish), blockID] {
        auto engine = runningEngine();
        if (!engine) return finish();
        engine->scheduler_->scheduleOnWorkerQueueBlockID(blockID, finish);
      });
    });
  };
  auto goodbye = [waitBehindTheWorker] {
    waitBehindTheWorker(QZMAnalytics::dispatchAsyncOnSerialQueue, "QZMMeasurement:4011");
    ui::Application::shared().terminateWithoutUserInterface();
    // Behind every call the facade accepted, the goodbye's own events
    // included, then behind every block those calls put on the worker queue.
    waitBehindTheWorker(QZMAnalytics::queueOperationWithBlock, "QZMMeasurement:4012");
  };
  // Handing a block to a queue may wait for that queue's lock, which host
  // threads flooding it with calls can keep for any time: the goodbye runs
  // on a thread of its own, and the account closes once it is over, or at
  // the latest a grace for its hand-offs after the deadline.
  // From inside a queue it waits for, it stays on this thread, which then
  // waits for nothing.
  if (!mayWait) {
    goodbye();
  } else {
    (void)waitUntil(deadline + kExitHandOffGrace, [&](std::function<void()> finish) {
      // With no thread to be had it stays on this one.
      if (!dispatch::startThread(kExitThreadSite, [goodbye, finish] {
            goodbye();
            finish();
          })) {
        goodbye();
        finish();
      }
    });
  }

  // Nothing is accepted or committed from here on: what the account still
  // holds is exactly what is left unwritten. The only wait is for a commit
  // already under way, which holds the file and only has its writes left:
  // the process must not end before they are on disk.
  const QZMEventAccount::Tally unwritten = QZMEventAccount::close();

  // Written on this thread, past any queue that could drop them or that the
  // process's end could leave behind, and before the disk is waited for.
  if (total(unwritten) > 0) {
    monitor()->logNowWithLevel(1, 23297, kUnwrittenAtExitMessage,
                               {unwritten[QZMEventAccount::kAppEvent], unwritten[QZMEventAccount::kUserProperty],
                                unwritten[QZMEventAccount::kSDKEvent]});
  }
  if (auto spell = QZMEventAccount::takeSpellSummary(true)) reportRefusalSpell(*spell);
  reportRefusedCalls();

  // A delayed write would never come.
  engine = runningEngine();
  auto persistedConfig = engine ? engine->persistedConfig_ : nullptr;
  if (persistedConfig) persistedConfig->synchronizeToDiskNow();
  if (auto shared = QZMPersistedConfig::existingSharedInstance(); shared && shared != persistedConfig) {
    shared->synchronizeToDiskNow();
  }
  (void)foundation::UserDefaults::synchronizeAll();
}

void QZMMeasurement::reportRefusalSpell(const QZMEventAccount::Tally& refused) {
  // Written at once: the line is the only count of the spell's refusals,
  // and a line left pending may be dropped or outlived by the process. A
  // line that finds no memory leaves its count to the next.
  try {
    const std::vector<QZMLogContext> counts = {refused[QZMEventAccount::kAppEvent],
                                               refused[QZMEventAccount::kUserProperty],
                                               refused[QZMEventAccount::kOtherCall],
                                               refused[QZMEventAccount::kSDKEvent]};
    monitor()->logNowWithLevel(1, 25023, kRefusedWhileFullMessage, counts);
  } catch (const std::bad_alloc&) {
    QZMEventAccount::giveBackSpellSummary(refused);
    throw;
  }
}

void QZMMeasurement::reportRefusedCalls() {
  const QZMEventAccount::Tally refused = QZMEventAccount::takeRefused();
  if (total(refused) == 0) return;
  monitor()->logNowWithLevel(3, 25022, kRefusedAtExitMessage,
                             {refused[QZMEventAccount::kAppEvent], refused[QZMEventAccount::kUserProperty],
                              refused[QZMEventAccount::kOtherCall], refused[QZMEventAccount::kSDKEvent]});
}

void QZMMeasurement::finishReportingAtProcessEnd() {
  if (!gExitHandlingRegistered.load()) return;
  // The last summary: a call refused after it, by a thread still running
  // while the process ends, is refused without a word, as a line for each
  // would flood the log at every exit.
  reportRefusedCalls();
  if (auto monitor = existingMonitor()) monitor->writeWaitingLinesNow();
}

namespace {

// After every exit handler and static destructor of the program, which may
// still make calls: the executable's own destructor functions run last.
__attribute__((destructor)) void finishReportingAtProcessEnd() { QZMMeasurement::finishReportingAtProcessEnd(); }

}  // namespace
