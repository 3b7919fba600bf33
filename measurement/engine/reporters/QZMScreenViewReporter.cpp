/*
 * Keeps track of the app's current screen and logs "_vs" screen view events when it changes. A
 * screen can come from three places: an app-logged screen view (trackScreenWithParameters), an
 * explicit setScreenName call, or a view controller becoming current (setCurrentViewController,
 * also reached from window-resign notifications). Each path swaps currentScreen_ under mutex_
 * while running on queue_. It then tells the session and ad exposure reporters and logs an event
 * carrying the new screen's parameters plus the previous screen's _pi/_pc/_pn. Application
 * notifications drive the active flags, and those flags block events while the app is inactive
 * once it has first become active. A single shared instance is created lazily; creating it
 * registers the observers and installs the provider that session starts use to read screen
 * parameters.
 */
#include "measurement/engine/reporters/QZMScreenViewReporter.h"

#include <atomic>
#include <mutex>

#include "measurement/api/QZMAnalytics.h"
#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/engine/reporters/QZMAdExposureReporter.h"
#include "measurement/engine/reporters/QZMSessionReporter.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMNumericUtil.h"
#include "measurement/model/QZMDataTypeValidator.h"
#include "measurement/model/QZMEventFunctions.h"
#include "measurement/model/QZMEventParameters.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Strings.h"
#include "platform/ui/Application.h"

namespace {

// The mutex serializes creating and replacing the shared reporter, while the atomic pointer lets
// the common read path skip the lock.
struct Shared {
  std::mutex mutex;
  // Set under the mutex; read without it by every logged event.
  std::atomic<std::shared_ptr<QZMScreenViewReporter>> reporter;
};
Shared& shared() {
  // Allocated once and never deleted, so the object stays valid even during static destruction.
  static auto* s = new Shared;
  return *s;
}

std::shared_ptr<QZMMonitor> monitor() { return QZMMeasurementBase::monitor(); }

// Null both when no engine instance exists and when the instance is not a QZMMeasurement, because
// the dynamic cast fails.
std::shared_ptr<QZMMeasurement> runningEngine() {
  if (!QZMMeasurementBase::hasSharedInstance()) return nullptr;
  return std::dynamic_pointer_cast<QZMMeasurement>(QZMMeasurementBase::sharedInstance());
}

bool isEngineEnabled() {
  auto engine = runningEngine();
  return engine && engine->isEnabled();
}

// The engine's session reporter once its components exist.
std::shared_ptr<QZMSessionReporter> sessionReporter() {
  auto engine = runningEngine();
  if (!engine || !engine->didInitializeComponents()) return nullptr;
  return engine->sessionReporter();
}

bool isValidScreenValue(const std::optional<std::string>& value) {
  return value && QZMDataTypeValidator::isValidScreenParameterValue(*value);
}

// App extensions are recognised by the bundle path suffix, and they are given no key window.
bool isAppExtension() { return foundation::Bundle::main()->bundlePath().ends_with(".appex"); }

ui::Window* keyWindow() { return isAppExtension() ? nullptr : ui::Application::shared().keyWindow(); }

// The text of an entry of a "screen_view" event; nullopt when absent, and a
// non-text value is refused by the caller.
const QZMObject* entry(const QZMDictionary& parameters, const char* name) {
  auto it = parameters.find(name);
  return it == parameters.end() ? nullptr : &it->second;
}

// Accepts either a valid string object or a value that holds a string; anything else, such as a
// number, yields nullopt.
std::optional<std::string> textOf(const QZMObject* object) {
  if (object == nullptr) return std::nullopt;
  if (const std::string* text = object->validString()) return *text;
  if (const QZMValue* value = object->value(); value && value->stringValue()) return *value->stringValue();
  return std::nullopt;
}

QZMLogContext contextOf(const std::optional<std::string>& text) {
  return text ? QZMLogContext(*text) : QZMLogContext();
}

}  // namespace

// The first key wins, and the second is read only when the first is absent. Reporting is off only
// when the found value is a number whose boolean is false, so a missing key or a non-number value
// means enabled. Example: first key absent and second key 0 gives false.
bool QZMIsAutomaticScreenReportingEnabled() {
  auto bundle = foundation::Bundle::main();
  const foundation::Object* value = bundle->objectForInfoDictionaryKey(kQZMScreenReportingEnabledKey);
  if (!value) value = bundle->objectForInfoDictionaryKey(kQZMAutomaticScreenReportingEnabledKey);
  return !(value && value->isNumber() && !value->boolValue());
}

// ---- The shared instance ----

std::shared_ptr<QZMScreenViewReporter> QZMScreenViewReporter::sharedInstance() {
  Shared& s = shared();
  // This is double-checked creation: a lock-free fast path, then a re-check under the mutex so two
  // racing callers build only one reporter.
  if (auto reporter = s.reporter.load()) return reporter;
  std::lock_guard lock(s.mutex);
  if (auto reporter = s.reporter.load()) return reporter;
  auto reporter = std::make_shared<QZMScreenViewReporter>();
  // observeNotifications uses weak_from_this, which needs the object to be owned by a shared_ptr
  // already, so it cannot run from the constructor.
  reporter->observeNotifications();
  s.reporter = reporter;
  // Session starts made on the worker queue carry the current screen.
  QZMSetScreenParametersProvider([] { return QZMScreenViewReporter::sharedInstance()->screenParameters(); });
  return reporter;
}

// Does not call observeNotifications or install the provider for the new reporter. Passing null
// makes the next sharedInstance call build a fresh reporter.
void QZMScreenViewReporter::setSharedInstance(std::shared_ptr<QZMScreenViewReporter> reporter) {
  std::shared_ptr<QZMScreenViewReporter> previous;
  Shared& s = shared();
  {
    std::lock_guard lock(s.mutex);
    previous = s.reporter.exchange(std::move(reporter));
  }
  // Released outside the lock: its destruction removes its observers.
}

// Screen instance IDs start at a random 64-bit value and are kept unsigned, so incrementing wraps
// instead of overflowing a signed integer.
QZMScreenViewReporter::QZMScreenViewReporter()
    : queue_(dispatch::Queue::create(kQZMScreenViewReporterQueueLabel)),
      currentScreenInstanceID_(static_cast<std::uint64_t>(QZMNumericUtil::randomInt64())) {}

QZMScreenViewReporter::~QZMScreenViewReporter() {
  auto& center = foundation::NotificationCenter::defaultCenter();
  for (auto token : observers_) center.removeObserver(token);
}

void QZMScreenViewReporter::observeNotifications() {
  auto& center = foundation::NotificationCenter::defaultCenter();
  // The handlers hold only a weak pointer, so the notification center never keeps the reporter
  // alive, and a notification that arrives after destruction is dropped.
  auto observe = [&](ui::Notification name, void (QZMScreenViewReporter::*handler)(const foundation::Notification&)) {
    observers_.push_back(center.addObserverForName(
        ui::notificationName(name), nullptr, nullptr,
        [weak = weak_from_this(), handler](const foundation::Notification& notification) {
          if (auto self = weak.lock()) ((*self).*handler)(notification);
        }));
  };
  observe(ui::Notification::windowDidResignKey, &QZMScreenViewReporter::handleWindowDidResign);
  observe(ui::Notification::applicationDidBecomeActive, &QZMScreenViewReporter::handleApplicationDidBecomeActive);
  observe(ui::Notification::applicationWillResignActive, &QZMScreenViewReporter::handleApplicationWillResignActive);
  observe(ui::Notification::applicationDidEnterBackground,
          &QZMScreenViewReporter::handleApplicationDidEnterBackground);
}

// Runs the block inline when already on queue_, because a synchronous dispatch onto the queue the
// caller is running on would wait on itself.
void QZMScreenViewReporter::runOnQueueAndWait(const std::function<void()>& block) {
  if (queue_->isCurrent()) {
    block();
  } else {
    (void)queue_->sync(block);
  }
}

// ---- State ----

bool QZMScreenViewReporter::isAppActive() { return isAppActive_.load(); }

// Allowed while active, or before the first didBecomeActive has arrived. Example: at launch both
// flags are false, so reporting is allowed; after backgrounding, active is false and initialized
// is true, so it is refused.
bool QZMScreenViewReporter::isScreenReportingAllowed() {
  return isAppActive() || !appHasBeenInitialized_.load();
}

// Increments under mutex_ and casts the result to signed, so values past INT64_MAX come back
// negative.
std::int64_t QZMScreenViewReporter::incrementScreenInstanceID() {
  std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(++currentScreenInstanceID_);
}

QZMScreenViewReporter::ScreenPtr QZMScreenViewReporter::currentScreen() {
  std::lock_guard lock(mutex_);
  return currentScreen_;
}

QZMScreenViewReporter::ScreenPtr QZMScreenViewReporter::previousScreen() {
  std::lock_guard lock(mutex_);
  return previousScreen_;
}

void QZMScreenViewReporter::getScreenName(std::optional<std::string>* screenName,
                                          std::optional<std::string>* screenClass) {
  // When both outputs are null there is nothing to fill, so the lock is never taken.
  if (screenName == nullptr && screenClass == nullptr) return;
  ScreenPtr screen = currentScreen();
  if (screenName) *screenName = screen ? screen->name() : std::nullopt;
  if (screenClass) *screenClass = screen ? screen->className() : std::nullopt;
}

// hasCurrentScreen_ is read before the lock as a quick exit, and currentScreen_ is checked again
// under the lock. _si is always emitted, while _sc and _sn are added only when non-empty.
QZMDictionary QZMScreenViewReporter::screenParameters() {
  if (!isScreenReportingAllowed() || !hasCurrentScreen_) return {};
  std::lock_guard lock(mutex_);
  if (!QZMIsAutomaticScreenReportingEnabled() && !currentScreen_) return {};
  QZMDictionary parameters;
  if (!allowScreenParameters_ || !currentScreen_) return parameters;
  parameters.emplace("_si", currentScreen_->instanceID());
  if (const auto& className = currentScreen_->className(); className && !className->empty()) {
    parameters.emplace("_sc", *className);
  }
  if (const auto& name = currentScreen_->name(); name && !name->empty()) parameters.emplace("_sn", *name);
  return parameters;
}

// ---- Screens from the app ----

void QZMScreenViewReporter::trackScreenWithParameters(const QZMDictionary& parameters, double timestamp,
                                                      QZMEventAccount::Entry account) {
  // The same rule as isScreenReportingAllowed: refused only once the app has become active at
  // least once and is now inactive.
  if (!isAppActive() && appHasBeenInitialized_.load()) {
    monitor()->logWithLevel(3, 31026, "Cannot log screen view event when the app is not active");
    return;
  }
  const QZMObject* nameObject = entry(parameters, "screen_name");
  const QZMObject* classObject = entry(parameters, "screen_class");
  // The raw objects are validated before their text is taken. A present but invalid value rejects
  // the whole call, while an absent one is allowed.
  if (nameObject && !QZMDataTypeValidator::isValidScreenParameterValue(*nameObject)) {
    monitor()->logWithLevel(3, 31027, "Received invalid name for screen", QZMLogContextForObject(nameObject));
    return;
  }
  if (classObject && !QZMDataTypeValidator::isValidScreenParameterValue(*classObject)) {
    monitor()->logWithLevel(3, 31028, "Received invalid class for screen", QZMLogContextForObject(classObject));
    return;
  }
  std::optional<std::string> name = textOf(nameObject);
  std::optional<std::string> className = textOf(classObject);
  // A missing screen_class is filled in. On the main thread it comes from the key window's root
  // view controller; off it, and only with automatic reporting on, it comes from the current
  // screen.
  if (!classObject) {
    if (dispatch::isMainThread()) {
      ui::Window* key = keyWindow();
      if (key && key->rootViewController) className = QZMStrippedClassName(key->rootViewController->className());
    } else if (QZMIsAutomaticScreenReportingEnabled()) {
      if (ScreenPtr current = currentScreen()) className = current->className();
    }
  }
  monitor()->logWithLevel(7, 31029, "Logging screen view with screen name and screen class", contextOf(name),
                          contextOf(className));

  ScreenPtr previous, screen;
  // The screen swap is synchronous so that any later call sees the new current screen at once; the
  // notification and the event are deferred to the async block.
  runOnQueueAndWait([&] {
    std::int64_t instanceID = incrementScreenInstanceID();
    screen = QZMScreen::manuallyTracked(name, className, instanceID, timestamp);
    std::lock_guard lock(mutex_);
    previous = std::exchange(currentScreen_, screen);
    hasCurrentScreen_ = currentScreen_ != nullptr;
  });
  // A block that never runs leaves the event counted.
  queue_->async([weak = weak_from_this(), previous, screen, parameters, accepted = account.release()] {
    QZMEventAccount::Entry account = QZMEventAccount::Entry::adopt(accepted);
    auto self = weak.lock();
    if (!self) return;
    self->postScreenDidChangeNotificationWithPreviousScreen(previous, screen);
    QZMDictionary eventParameters;
    // Sanitizes the parameters as a "screen_view" event; if sanitizing yields nothing, the event
    // goes out with only screen-derived keys. screen_name and screen_class are dropped because the
    // screen itself carries them as _sn and _sc.
    if (auto sanitized = QZMSanitizedEventParameters(parameters, std::string("screen_view"), true, false)) {
      eventParameters = QZMDictionaryFromParameters(*sanitized);
    }
    eventParameters.erase("screen_name");
    eventParameters.erase("screen_class");
    self->logViewScreenEventWithPreviousScreen(previous, screen, eventParameters, std::move(account));
  });
}

void QZMScreenViewReporter::setScreenName(const std::optional<std::string>& screenName,
                                          const std::optional<std::string>& screenClass) {
  // Only honoured while automatic screen reporting is enabled.
  if (!QZMIsAutomaticScreenReportingEnabled()) {
    monitor()->logWithLevel(3, 31000,
                            "Ignoring call to setScreenName:screenClass:. Screen reporting is disabled.");
    return;
  }
  if (screenName && !QZMDataTypeValidator::isValidScreenParameterValue(*screenName)) {
    monitor()->logWithLevel(3, 31001, "Received invalid screen name", *screenName);
    return;
  }
  if (screenClass && !QZMDataTypeValidator::isValidScreenParameterValue(*screenClass)) {
    monitor()->logWithLevel(3, 31002, "Received invalid screen class", *screenClass);
    return;
  }
  // The stack is read from the key window on the calling thread. In an app extension there is no
  // key window, so the call ends with the "must be called after" message.
  ui::Window* key = keyWindow();
  std::shared_ptr<QZMViewControllerStack> stack = key ? QZMStackOfWindow(*key) : nullptr;
  runOnQueueAndWait([&] {
    // The stack is compacted before its size is read, so the top entry is taken from the compacted
    // list.
    if (stack) stack->compact();
    if (!stack || stack->entries.empty()) {
      monitor()->logWithLevel(3, 31003,
                              "setScreenName:screenClass: must be called after a view controller has appeared");
      return;
    }
    ui::ViewController* top = stack->at(stack->entries.size() - 1);
    // Without an explicit class, the top view controller's stripped class name is used.
    std::optional<std::string> className = screenClass ? screenClass : QZMStrippedClassName(top->className());
    ScreenPtr previous, screen;
    {
      std::lock_guard lock(mutex_);
      std::optional<std::string> currentName = currentScreen_ ? currentScreen_->name() : std::nullopt;
      std::optional<std::string> currentClass = currentScreen_ ? currentScreen_->className() : std::nullopt;
      // Both optionals are compared, so nullopt equals nullopt. Example: calling
      // setScreenName("Home", nullopt) twice over the same top controller gives the same fallback
      // class, so the second call is ignored.
      if (screenName == currentName && className == currentClass) {
        monitor()->logWithLevel(7, 31004, "Ignoring duplicate screen name and screen class");
        return;
      }
    }
    // The screen is attached to the view controller, so a later setCurrentViewController for that
    // controller finds the same screen and stops at the identity check without logging again.
    screen = QZMScreen::manuallySet(screenName, className, incrementScreenInstanceID());
    QZMSetScreenOfViewController(*top, screen);
    {
      std::lock_guard lock(mutex_);
      currentViewController_ = top->weakReference();
      previous = std::exchange(currentScreen_, screen);
      hasCurrentScreen_ = currentScreen_ != nullptr;
    }
    monitor()->logWithLevel(7, 31009, "Set screen name and screen class", contextOf(screenName), contextOf(className));
    postScreenDidChangeNotificationWithPreviousScreen(previous, screen);
    logViewScreenEventWithPreviousScreen(previous, screen, std::nullopt);
  });
}

// ---- Screens from view controllers ----

void QZMScreenViewReporter::setCurrentViewController(ui::ViewController* viewController) {
  if (viewController == nullptr) {
    monitor()->logWithLevel(3, 31005, "Received nil view controller");
    return;
  }
  // The stripped class name is computed on the calling thread before the queue is entered.
  std::string className = QZMStrippedClassName(viewController->className());
  runOnQueueAndWait([&] {
    bool engineEnabled = isEngineEnabled();
    {
      std::lock_guard lock(mutex_);
      auto current = currentViewController_.lock();
      // A repeat controller is skipped only while the engine is enabled; otherwise it is processed
      // again.
      if (engineEnabled && current && *current == viewController) {
        monitor()->logWithLevel(7, 31006, "View controller already tracked. Class, ID", className,
                                currentScreen_ ? currentScreen_->instanceID() : 0);
        return;
      }
    }
    // A negative configured maximum is clamped to 0. Example: with a maximum of 100, a
    // 120-code-point class name keeps its first 100 code points.
    auto maxLength = static_cast<std::size_t>(
        std::max<std::int32_t>(0, QZMRemoteConfig::current()->maxPublicEventParameterValueLength()));
    if (foundation::codePointCount(className) > maxLength) {
      std::string trimmed = foundation::truncatedToCodePoints(className, maxLength);
      monitor()->logWithLevel(7, 31007, "Trimmed name of default screen class. Original screen class, trimmed screen class",
                              className, trimmed);
      className = std::move(trimmed);
    }
    if (!QZMDataTypeValidator::isValidScreenParameterValue(className)) {
      monitor()->logWithLevel(3, 31008, "Received invalid default screen class");
      return;
    }
    // A screen already attached to the controller is reused, so returning to a controller keeps
    // its instance ID; only the first appearance draws a new ID.
    ScreenPtr screen = QZMScreenOfViewController(*viewController);
    if (!screen) {
      screen = QZMScreen::initWithName(std::nullopt, className, incrementScreenInstanceID());
      QZMSetScreenOfViewController(*viewController, screen);
    }
    ScreenPtr previous;
    {
      std::lock_guard lock(mutex_);
      currentViewController_ = viewController->weakReference();
      // When that screen is already current, only the controller reference is updated and nothing
      // is posted or logged.
      if (screen == currentScreen_) return;
      previous = currentScreen_ ? currentScreen_->copy() : nullptr;
      currentScreen_ = screen;
      hasCurrentScreen_ = currentScreen_ != nullptr;
    }
    if (engineEnabled) {
      monitor()->logWithLevel(7, 31010, "Tracking view controller. Class, ID", className, screen->instanceID());
    }
    postScreenDidChangeNotificationWithPreviousScreen(previous, screen);
    if (QZMIsAutomaticScreenReportingEnabled()) logViewScreenEventWithPreviousScreen(previous, screen, std::nullopt);
  });
}

// Only one delegate is held at a time. A non-null delegate is refused while a live one exists,
// null always clears it, and an expired delegate can be replaced.
void QZMScreenViewReporter::setZarnholtPerfDelegate(const std::shared_ptr<QZMScreenViewReporterDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  if (delegate && zarnholtPerfDelegate_.lock()) {
    monitor()->logWithLevel(3, 31016, "Tried to override screen reporter delegate");
    return;
  }
  zarnholtPerfDelegate_ = delegate;
}

std::shared_ptr<QZMScreenViewReporterDelegate> QZMScreenViewReporter::zarnholtPerfDelegate() {
  std::lock_guard lock(mutex_);
  return zarnholtPerfDelegate_.lock();
}

// ---- Screen changes and their events ----

void QZMScreenViewReporter::postScreenDidChangeNotificationWithPreviousScreen(const ScreenPtr& previousScreen,
                                                                              const ScreenPtr& newScreen) {
  // Nothing is posted while inactive. The session reporter is told only when a previous screen
  // exists, whereas the ad exposure reporter is told in every active case.
  if (!isAppActive()) return;
  if (previousScreen) {
    if (auto reporter = sessionReporter()) {
      reporter->handleScreenDidChangeFromScreen(previousScreen.get(), newScreen.get());
    }
  }
  QZMAdExposureReporter::sharedInstance()->handleScreenDidChangeFromScreen(previousScreen.get(), newScreen.get());
}

void QZMScreenViewReporter::logViewScreenEventWithPreviousScreen(const ScreenPtr& previousScreen,
                                                                 const ScreenPtr& newScreen,
                                                                 const std::optional<QZMDictionary>& parameters,
                                                                 QZMEventAccount::Entry entry) {
  if (!newScreen) return;
  if (!isAppActive() && appHasBeenInitialized_.load()) {
    monitor()->logWithLevel(7, 31013, "Screen view event not logged. App is not active.");
    return;
  }
  // Merge order: the caller's parameters first, then the new screen's parameters overwrite them,
  // then the previous-screen keys are added.
  QZMDictionary eventParameters = parameters.value_or(QZMDictionary());
  for (auto& [name, value] : newScreen->screenParameters()) eventParameters.insert_or_assign(name, std::move(value));
  if (previousScreen) {
    eventParameters.insert_or_assign("_pi", previousScreen->instanceID());
    if (const auto& className = previousScreen->className(); className && !className->empty() &&
                                                              QZMDataTypeValidator::isValidScreenParameterValue(*className)) {
      eventParameters.insert_or_assign("_pc", *className);
    }
    if (isValidScreenValue(previousScreen->name())) eventParameters.insert_or_assign("_pn", *previousScreen->name());
    auto engine = runningEngine();
    if (engine && engine->didInitializeComponents() &&
        QZMRemoteConfig::current()->efficientEngagementReportingEnabled()) {
      if (auto reporter = engine->sessionReporter()) {
        // The engagement time cut from the session reporter is attached as _et only when it is at
        // least 1 ms.
        std::int64_t millis = reporter->cutFreerideEngagementTimeMillis();
        if (millis >= 1) eventParameters.insert_or_assign("_et", QZMValue::initWithInt64(millis));
      }
    }
  }
  if (!QZMIsAutomaticScreenReportingEnabled()) eventParameters.insert_or_assign("_mst", QZMValue::initWithInt64(1));
  const char* origin = newScreen->isManuallyTracked() ? "app" : "auto";
  // When the check fails, previousScreen_ is left unchanged, so handleApplicationDidBecomeActive
  // still sees the screens differ and retries.
  if (!QZMHasScreenParameters(eventParameters)) {
    monitor()->logWithLevel(1, 31012, "Screen view event not logged. Screen parameters were empty");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // previousScreen_ records the last screen actually reported; handleApplicationDidBecomeActive
    // compares it with the current screen.
    previousScreen_ = newScreen;
  }
  // Manually tracked screens log with their own timestamp and the caller's account entry.
  // Automatic ones use neither, and the entry is dropped when this method returns.
  if (newScreen->isManuallyTracked()) {
    QZMAnalytics::logInternalEventWithOrigin(origin, "_vs", newScreen->eventTimestamp(), eventParameters,
                                             std::move(entry));
  } else {
    QZMAnalytics::logInternalEventWithOrigin(origin, "_vs", eventParameters);
  }
}

// ---- Notifications ----

void QZMScreenViewReporter::handleWindowDidResign(const foundation::Notification& /*notification*/) {
  // Only the key window's stack is examined, and only a trackable top view controller becomes
  // current.
  ui::Window* key = keyWindow();
  if (!key) return;
  auto stack = QZMStackOfWindow(*key);
  stack->compact();
  if (stack->entries.empty()) return;
  ui::ViewController* top = QZMTopScreenViewController(*stack);
  if (top && QZMIsTrackableViewController(*top)) setCurrentViewController(top);
}

void QZMScreenViewReporter::handleApplicationDidBecomeActive(const foundation::Notification& /*notification*/) {
  // The flags are set before the async block so that logging from the queue passes the active
  // check.
  isAppActive_ = true;
  appHasBeenInitialized_ = true;
  if (auto reporter = sessionReporter()) reporter->handleAppDidBecomeActive();
  QZMAdExposureReporter::sharedInstance()->handleAppDidBecomeActive();
  queue_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    ScreenPtr previous, current;
    {
      std::lock_guard lock(self->mutex_);
      previous = self->previousScreen_;
      current = self->currentScreen_;
    }
    // A screen that was never reported (it came up in the background) is
    // reported on return to the foreground.
    if (previous != current && QZMIsAutomaticScreenReportingEnabled()) {
      self->logViewScreenEventWithPreviousScreen(previous, current, std::nullopt);
    }
  });
}

void QZMScreenViewReporter::handleApplicationWillResignActive(const foundation::Notification& /*notification*/) {
  ScreenPtr screen;
  // The current screen is handed on only when automatic reporting is on, the app is active and
  // screen parameters are allowed; otherwise the reporters receive null.
  if (QZMIsAutomaticScreenReportingEnabled() && isAppActive()) {
    std::lock_guard lock(mutex_);
    if (allowScreenParameters_) screen = currentScreen_;
  }
  if (auto reporter = sessionReporter()) reporter->handleAppWillResignActiveWithScreen(screen.get());
  QZMAdExposureReporter::sharedInstance()->handleAppWillResignActiveWithScreen(screen.get());
}

void QZMScreenViewReporter::handleApplicationDidEnterBackground(const foundation::Notification& /*notification*/) {
  // Only the active flag is cleared. appHasBeenInitialized_ stays true, so screen views are
  // refused until the next didBecomeActive.
  isAppActive_ = false;
}
