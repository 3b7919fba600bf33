/*
 * Holds the facade's process-wide plumbing: a leaked shared state whose operation queue starts
 * suspended, a serial queue for work, the charging and admission of calls, and the start sequence.
 * Calls made before start wait as operations on the suspended queue; each operation only forwards
 * its block to the serial queue. startWithAppID, once per process until resetForTests, posts the
 * engine initialization to the serial queue and only then unsuspends the operation queue, so held
 * work runs after the engine exists. A call's charge is estimated from its name and the byte sizes
 * of its values by an iterative walk. Helpers for safelist validation and app state close the
 * file.
 */
#include "measurement/api/QZMAnalytics.h"

#include "measurement/api/QZMAnalyticsState.h"
#include "measurement/api/QZMAppDelegateInterceptor.h"
#include "measurement/engine/reporters/QZMScreenViewReporter.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMPlatformUtilities.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/foundation/QZMUserDefaults.h"
#include "measurement/foundation/QZMUtilities.h"
#include "measurement/identity/QZMIdentifiers.h"
#include "measurement/identity/QZMIdentity.h"
#include "measurement/model/QZMConditionalUserPropertyController.h"
#include "measurement/model/QZMDataTypeValidator.h"
#include "measurement/model/QZMEventParameters.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Strings.h"
#include "platform/utilities/DRKAppDelegateSwizzler.h"

namespace {

// Suspended at creation, so operations added before start are held rather than forwarded.
std::shared_ptr<dispatch::OperationQueue> makeSuspendedOperationQueue() {
  auto operations = std::make_shared<dispatch::OperationQueue>(kQZMAnalyticsOperationQueueName);
  operations->setSuspended(true);
  return operations;
}

// Only number values count. A string such as "NO" under the key falls back to the default rather
// than being read.
bool boolOption(const foundation::Dictionary& options, const char* key, bool fallback) {
  auto it = options.find(key);
  return it != options.end() && it->second.isNumber() ? it->second.boolValue() : fallback;
}

QZMMeasurement::SafelistedEvents safelistFromOptions(const foundation::Dictionary& options) {
  auto it = options.find(kQZMStartOptionSafelistedEvents);
  // One invalid name makes the whole option ignored, rather than filtered out; the validator logs
  // the offending name.
  if (it == options.end() || !QZMIsValidSafelistedEventsArray(it->second)) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& name : *it->second.array()) names.push_back(*name.string());
  return names;
}

}  // namespace

// ---- Shared state ----

QZMAnalyticsState& QZMAnalyticsSharedState() {
  // Never destroyed: the serial queue may still run while the program ends.
  static auto* state = [] {
    // The operation queue is created inside the initializer, so it exists, already suspended,
    // before any call can reach it.
    auto* s = new QZMAnalyticsState;
    s->operationQueue = makeSuspendedOperationQueue();
    return s;
  }();
  return *state;
}

std::shared_ptr<QZMMonitor> QZMAnalyticsMonitor() { return QZMMeasurement::monitor(); }

// An entry converts to true when accepted, and a refused call gets the empty entry back.
// takeSpellBegun is true only for the first refusal of a spell, so the warning is logged once per
// spell.
QZMEventAccount::Entry QZMAnalyticsAccept(QZMEventAccount::Kind kind, std::int64_t charge) {
  QZMEventAccount::Entry entry = QZMEventAccount::accept(kind, charge);
  if (entry) return entry;
  // Once per spell of refusals for what waits; the spell's sum comes later.
  if (QZMEventAccount::takeSpellBegun()) {
    QZMAnalyticsMonitor()->logWithLevel(
        1, 25031,
        "Data loss. Too many calls wait to be written: calls are refused until some are. Limit of calls, of bytes",
        QZMEventAccount::kMaxWaitingEntries, QZMEventAccount::kMaxWaitingBytes);
  }
  return entry;
}

// Wraps the accepted entry in a shared pointer so every copy of a block shares one entry; the
// entry is released when the last copy goes. Returns null on refusal.
QZMAnalyticsCall QZMAnalyticsAdmitWork(std::int64_t charge) {
  QZMEventAccount::Entry entry = QZMAnalyticsAccept(QZMEventAccount::kOtherCall, charge);
  if (!entry) return nullptr;
  return std::make_shared<const QZMEventAccount::Entry>(std::move(entry));
}

// Carrying is held while the block runs, so code inside sees the call as current, as the road in
// startWithAppID relies on. The captured pointer keeps the entry alive until the last copy of the
// lambda is destroyed.
std::function<void()> QZMAnalyticsCarried(const QZMAnalyticsCall& call, std::function<void()> block) {
  return [call, block = std::move(block)] {
    QZMScheduler::Carrying carrying(call);
    block();
  };
}

namespace {

constexpr std::int64_t kPerValue = 96;
constexpr std::int64_t kCopies = 2;

// A value's node and its own bytes; what it holds is put on the list.
std::int64_t ownBytes(const QZMObject& object, std::vector<const QZMObject*>& pending) {
  // Every value costs kPerValue; strings and data add their length. Containers push their children
  // onto pending instead of recursing. For example, the string "book" costs 96 + 4 = 100.
  std::int64_t bytes = kPerValue;
  if (const std::string* text = object.string()) {
    bytes += static_cast<std::int64_t>(text->size());
  } else if (const QZMArray* array = object.array()) {
    for (const QZMObject& item : *array) pending.push_back(&item);
  } else if (const QZMDictionary* dictionary = object.dictionary()) {
    // Keys are counted here, and their values later, when they are popped from pending.
    for (const auto& [key, item] : *dictionary) {
      bytes += static_cast<std::int64_t>(key.size());
      pending.push_back(&item);
    }
  } else if (const QZMValue* value = object.value()) {
    // A value may carry a string, an array, or both; each is checked on its own.
    if (const std::string* text = value->stringValue()) bytes += static_cast<std::int64_t>(text->size());
    if (const QZMArray* items = value->arrayValue()) {
      for (const QZMObject& item : *items) pending.push_back(&item);
    }
  } else if (const foundation::Object* plain = object.plain(); plain && plain->data()) {
    bytes += static_cast<std::int64_t>(plain->data()->size());
  }
  return bytes;
}

// Each queue on the way may hold a copy; a value costs its node and its bytes.
std::int64_t chargeOfValues(std::string_view name, std::vector<const QZMObject*>& pending, std::int64_t bytes) {
  // By a list, not recursion: a deep value must not use up the caller's stack.
  while (!pending.empty()) {
    // Order does not matter, because only the sum is kept, so taking from the back is enough.
    const QZMObject* object = pending.back();
    pending.pop_back();
    bytes += ownBytes(*object, pending);
  }
  // Only the value bytes are doubled; the base charge and the name are counted once.
  return QZMEventAccount::kBaseCharge + static_cast<std::int64_t>(name.size()) + kCopies * bytes;
}

}  // namespace

// With no values, the charge is kBaseCharge plus the name's length.
std::int64_t QZMAnalyticsCharge(std::string_view name, const QZMObject* values) {
  std::vector<const QZMObject*> pending;
  if (values) pending.push_back(values);
  return chargeOfValues(name, pending, 0);
}

std::int64_t QZMAnalyticsCharge(std::string_view name, const QZMDictionary& values) {
  // The list is made only for values that hold others: a flat dictionary,
  // as nearly every event's, is charged without one.
  std::vector<const QZMObject*> pending;
  std::int64_t bytes = 0;
  // For "purchase" with {"item": "book"}: bytes are 4 + 100 = 104 and pending stays empty, so the
  // charge is kBaseCharge + 8 + 2 × 104.
  for (const auto& [key, item] : values) bytes += static_cast<std::int64_t>(key.size()) + ownBytes(item, pending);
  return chargeOfValues(name, pending, bytes);
}

bool QZMAnalyticsAdmitCall() { return QZMEventAccount::admitCall(); }

// A null return means the call is dropped, after a log line naming it.
std::shared_ptr<QZMMeasurement> QZMAnalyticsEngineForCall(std::string_view call) {
  if (auto engine = QZMMeasurement::sharedInstance()) return engine;
  QZMAnalyticsMonitor()->logWithLevel(2, 25021, "Analytics is not running. Call dropped. Call", std::string(call));
  return nullptr;
}

std::shared_ptr<QZMAnalytics> QZMAnalytics::sharedInstance() {
  // Leaked like the shared state, so it outlives static destruction.
  static auto* instance = new std::shared_ptr<QZMAnalytics>(std::make_shared<QZMAnalytics>());
  return *instance;
}

// ---- Load ----

void QZMAnalytics::load() {
  setLoadTimestamp(foundation::now());
  // From here on, internal events from the engine's helpers go through logInternalEventWithOrigin.
  QZMSetInternalEventLogger([](const std::string& origin, const std::string& name, const QZMDictionary& parameters) {
    logInternalEventWithOrigin(origin, name, parameters);
  });
}

double QZMAnalytics::loadTimestamp() {
  QZMAnalyticsState& state = QZMAnalyticsSharedState();
  // loadMutex is separate from state.mutex, so reading the load time never waits on start.
  std::lock_guard lock(state.loadMutex);
  return state.loadTimestamp;
}

void QZMAnalytics::setLoadTimestamp(double timestamp) {
  QZMAnalyticsState& state = QZMAnalyticsSharedState();
  std::lock_guard lock(state.loadMutex);
  state.loadTimestamp = timestamp;
}

// ---- Queues ----

const std::shared_ptr<dispatch::Queue>& QZMAnalytics::queue() {
  // The label is what isCurrentQueueSerialQueue compares against.
  static auto* queue = new std::shared_ptr<dispatch::Queue>(dispatch::Queue::create(kQZMAnalyticsQueueLabel));
  return *queue;
}

namespace {

// The block, counted among the work beside events until it is done or
// dropped.
std::function<void()> countedBesideEvents(std::function<void()> block) {
  // Adds one on construction and subtracts one on destruction. The shared pointer gives all copies
  // of the block a single count, released when the last copy is destroyed, whether the block ran
  // or not. Copying is deleted so the count cannot be taken twice.
  struct Counted {
    Counted() { QZMAnalyticsSharedState().workBesideEvents.fetch_add(1); }
    ~Counted() { QZMAnalyticsSharedState().workBesideEvents.fetch_sub(1); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
  };
  return [counted = std::make_shared<const Counted>(), block = std::move(block)] {
    // A null block runs nothing but is still counted until it is destroyed.
    if (block) block();
  };
}

}  // namespace

void QZMAnalytics::dispatchAsyncOnSerialQueue(std::function<void()> block) {
  // A null block is dropped before counting, so it never affects workBesideEvents.
  if (!block) return;
  queue()->async(countedBesideEvents(std::move(block)));
}

std::shared_ptr<dispatch::OperationQueue> QZMAnalytics::operationQueue() {
  return QZMAnalyticsSharedState().operationQueue.load();
}

void QZMAnalytics::queueOperationWithBlock(std::function<void()> block) {
  // The operation only hands the block on, so it may run on this thread.
  operationQueue()->addOperationRunningHere(
      [block = countedBesideEvents(std::move(block))]() mutable { queue()->async(std::move(block)); });
}

void QZMAnalytics::queueOperationWithBlockThenPause(std::function<void()> block) {
  auto operations = operationQueue();
  // Before start, or during a pause, it only queues.
  const bool pause = !operations->isSuspended();
  // The pause is timed from the call, however long the calls ahead of the
  // block take to be handed over: pauses asked for together end together
  // instead of one after another, and one whose time is over by then
  // holds nothing up.
  const foundation::Deadline pauseEnds = foundation::Deadline::afterSeconds(kQZMUserDataPause);
  operations->addOperationRunningHere(
      [block = countedBesideEvents(std::move(block)), pause, pauseEnds,
       weak = std::weak_ptr<dispatch::OperationQueue>(operations)]() mutable {
        queue()->async(std::move(block));
        auto held = weak.lock();
        // The pause starts after the block is handed to the serial queue. The block itself is
        // never held; only the operations behind it wait, until the deadline.
        if (pause && held && !pauseEnds.passed()) held->pauseUntil(pauseEnds);
      });
}

void QZMAnalytics::unsuspendOperationQueue() { operationQueue()->setSuspended(false); }

// True only on the serial queue, found by comparing its label.
bool QZMAnalytics::isCurrentQueueSerialQueue() { return dispatch::currentQueueLabel() == kQZMAnalyticsQueueLabel; }

// ---- Start ----

void QZMAnalytics::startWithAppID(const std::string& appID, const std::string& origin, const Dictionary& options,
                                  std::shared_ptr<ZNHAnalyticsConfiguration> configuration) {
  auto monitor = QZMAnalyticsMonitor();
  auto utilities = QZMUtilities::shared();
  // These checks come before the started flag is set. A start that defers or is refused leaves
  // started false, so a later call can still start.
  if (utilities->classExists("ZNHADatabase")) {
    monitor->logWithLevel(1, 25029,
                          "Detected an older version of Dralix Analytics for Zarnholt framework. Data collection "
                          "will be disabled. Please upgrade to the latest version of Dralix Analytics for Zarnholt");
    // No start can succeed in this process: release the held calls, which
    // find no engine and are dropped with a line each.
    unsuspendOperationQueue();
    return;
  }
  // While that class exists, only the matching origin goes on. Otherwise a non-empty service file
  // path makes the start defer.
  if (utilities->classExists("ZNHAnalytics")) {
    if (origin != kQZMOriginZarnholt) {
      monitor->logWithLevel(3, 25026, "Deferring to Zarnholt for event data collection");
      return;
    }
  } else if (!QZMDralixServiceFileUtil::dralixServiceInfoPlistPath().value_or("").empty()) {
    monitor->logWithLevel(0, 25027,
                          "Deferring to Dralix Analytics for Zarnholt for event data collection. See README.md.");
    return;
  }
  // Applied before the once-only check, so a repeated start can still change the log tag.
  if (!options.empty()) {
    if (auto it = options.find(kQZMStartOptionLogTag); it != options.end()) {
      if (it->second.isString() && !it->second.string()->empty()) {
        monitor->setLogTag(*it->second.string());
      } else {
        monitor->logWithLevel(2, 25030, "Invalid monitor tag. It must be a non-empty string.");
      }
    }
  }

  QZMAnalyticsState& state = QZMAnalyticsSharedState();
  {
    std::lock_guard lock(state.mutex);
    // A second start returns here; apart from the log tag, its options are ignored.
    if (state.started) return;
    state.started = true;
  }
  QZMMeasurement::registerExitHandling();
  // The connector's conditional user property changes take the road of
  // every other change, so a reset keeps its place among them.
  // A change keeps its call's place among what waits until it is done.
  QZMConditionalUserPropertyController::setRoad([](std::function<void()> handOver) {
    // A change made inside a carried call is wrapped again, so it keeps that call's account entry
    // while it waits on the operation queue.
    if (const auto* call = QZMScheduler::Carrying::current()) handOver = QZMAnalyticsCarried(*call, std::move(handOver));
    queueOperationWithBlock(std::move(handOver));
  });
  loadPersistedConsentSettings();
  if (origin == kQZMOriginZarnholt) {
    auto identity = QZMIdentity::sharedInstance();
    auto stored = identity->appIDFromDXV();
    // On a first run stored is empty, so it differs from appID. The ID is stored, and the log is
    // skipped by the check below.
    if (stored != appID) {
      identity->setAppIDFromDXV(appID);
      // A first run has none stored: nothing changed.
      if (stored && !stored->empty()) {
        monitor->logWithLevel(1, 25020, "The app ID from the service property list has changed. Stored, new",
                              QZMLogContext(stored), QZMLogContext(appID));
      }
    }
  }
  foundation::NotificationCenter::defaultCenter().postNotificationName(kZNHAnalyticsWillStartNotification);
  QZMIdentifiers::sharedInstance()->setOrigin(origin);

  // Collection defaults to enabled and not deactivated when the options leave it out or give a
  // non-number.
  bool enabled = boolOption(options, kQZMStartOptionCollectionEnabled, true);
  bool deactivated = boolOption(options, kQZMStartOptionCollectionDeactivated, false);
  QZMMeasurement::SafelistedEvents safelist = safelistFromOptions(options);
  Dictionary startConsent = QZMConsentSettingsUtil::consentSettingsFromDictionary(options);
  // Stored only when non-empty, so a start without consent options keeps any previously stored
  // consent.
  if (!startConsent.empty()) {
    settingsStore()->setObject(foundation::Object(startConsent), kQZMConsentSettingsOnStartKey);
  }
  {
    std::lock_guard lock(state.mutex);
    state.collectionDeactivated = deactivated;
  }

  // Runs on the serial queue, ahead of every held operation. All values are captured by copy
  // because the caller's options may be gone by then.
  dispatchAsyncOnSerialQueue([appID, enabled, deactivated, safelist] {
    QZMMeasurement::initializeSharedInstanceWithAppID(appID, enabled, deactivated, safelist);
    auto engine = QZMMeasurement::sharedInstance();
    if (DRKAppDelegateSwizzler::isAppDelegateProxyEnabled()) {
      // The proxy is installed on the main queue, and never when collection is deactivated.
      if (!deactivated) dispatch::Queue::main()->async(&QZMAnalytics::createAppDelegateProxy);
    } else {
      QZMAnalyticsMonitor()->logWithLevel(6, 25036, "App Delegate Proxy is disabled");
    }
    {
      QZMAnalyticsState& state = QZMAnalyticsSharedState();
      std::lock_guard lock(state.mutex);
      // A null engine leaves analyticsEnabled false.
      state.analyticsEnabled = engine && engine->wasEnabledDuringInitialization();
    }
    maybeEnableQrlManager();
  });
  if (configuration) observeNotificationsForAnalyticsConfiguration(configuration);
  dispatch::Queue::main()->async(&QZMAnalytics::addPaymentTransactionObserver);
  // The engine block went first, so every held call runs after it.
  unsuspendOperationQueue();
}

// ---- Hooks ----

void QZMAnalytics::observeNotificationsForAnalyticsConfiguration(
    std::shared_ptr<ZNHAnalyticsConfiguration> configuration) {
  auto& center = foundation::NotificationCenter::defaultCenter();
  QZMAnalyticsState& state = QZMAnalyticsSharedState();
  std::optional<foundation::NotificationCenter::Token> previous;
  {
    std::lock_guard lock(state.mutex);
    // The old observer is taken under the lock but removed outside it, so notification code cannot
    // wait on state.mutex here.
    previous = std::exchange(state.configurationObserver, std::nullopt);
  }
  if (previous) center.removeObserver(*previous);
  // A null configuration only clears the old observer.
  if (!configuration) return;
  const void* sender = configuration.get();
  // The block keeps the configuration, so its address names no other sender.
  auto token = center.addObserverForName(
      kZNHAnalyticsConfigurationSetEnabledNotification, sender, nullptr,
      [configuration](const foundation::Notification& notification) { handleSetEnabled(notification); });
  std::lock_guard lock(state.mutex);
  state.configurationObserver = token;
}

void QZMAnalytics::handleSetEnabled(const foundation::Notification& notification) {
  auto it = notification.userInfo.find(kZNHAnalyticsConfigurationSetEnabledNotification);
  const foundation::Object* value = it == notification.userInfo.end() ? nullptr : &it->second;
  // Only a number is accepted. Anything else, or a missing value, is logged and does not change
  // the setting.
  if (value && value->isNumber()) {
    setAnalyticsEnabled(value->boolValue(), false);
    return;
  }
  QZMAnalyticsMonitor()->logWithLevel(4, 25000, "Received setEnabled notification without NSNumber",
                                      value ? QZMLogContext(*value) : QZMLogContext());
}

void QZMAnalytics::createAppDelegateProxy() {
  static dispatch::OnceToken once;
  // Runs at most once per process; resetForTests does not undo it.
  dispatch::once(once, [] {
    DRKAppDelegateSwizzler::proxyOriginalDelegate();
    DRKAppDelegateSwizzler::registerAppDelegateInterceptor(QZMAppDelegateInterceptor::sharedInstance());
  });
}

void QZMAnalytics::maybeEnableQrlManager() {
  if (!QZMUtilities::shared()->classExists("QRLManager")) return;
  // Looked up by name at run time, so the class needs no link-time dependency. A missing method is
  // logged and skipped.
  auto initializeSharedInstance = QZMUtilities::classMethod("QRLManager", "initializeSharedInstance");
  if (!initializeSharedInstance) {
    QZMAnalyticsMonitor()->logWithLevel(2, 25016, "QRLManager class doesn't define initializeSharedInstance");
    return;
  }
  initializeSharedInstance();
}

void QZMAnalytics::resetForTests() {
  QZMAnalyticsState& state = QZMAnalyticsSharedState();
  std::shared_ptr<dispatch::OperationQueue> dropped;
  std::optional<foundation::NotificationCenter::Token> observer;
  {
    std::lock_guard lock(state.mutex);
    state.started = false;
    state.collectionDeactivated = false;
    state.analyticsEnabled = false;
    state.interceptor = nullptr;
    state.openURLListener = nullptr;
    state.listeners.reset();
    state.hasListeners = false;
    // A fresh suspended queue is swapped in under the lock, and the old one's operations are
    // cancelled after release, so no operation runs while the lock is held.
    dropped = state.operationQueue.exchange(makeSuspendedOperationQueue());
    observer = std::exchange(state.configurationObserver, std::nullopt);
  }
  dropped->cancelAllOperations();
  // Clearing the road means later conditional property changes no longer go through the operation
  // queue.
  QZMConditionalUserPropertyController::setRoad(nullptr);
  if (observer) foundation::NotificationCenter::defaultCenter().removeObserver(*observer);
  store::SKPaymentQueue::defaultQueue().removeTransactionObserver(sharedInstance().get());
}

// ---- Helpers of the engine and the reporters ----

bool QZMIsValidSafelistedEventsArray(const foundation::Object& value) {
  auto monitor = QZMAnalyticsMonitor();
  if (!value.isArray()) {
    monitor->logWithLevel(0, 25034, "Invalid safelisted event parameter. Type must be an array");
    return false;
  }
  // Stops at the first invalid name, so only that one is logged.
  for (const auto& name : *value.array()) {
    if (!QZMDataTypeValidator::isValidInternalEventName(QZMObject(name))) {
      monitor->logWithLevel(0, 25035, "Invalid event name for safelisting. Name", QZMLogContext(name));
      return false;
    }
  }
  return true;
}

bool QZMIsAppActive() { return QZMScreenViewReporter::sharedInstance()->isAppActive(); }

bool QZMIsActivePrewarm() {
  auto value = foundation::ProcessInfo::environmentValue("ActivePrewarm");
  // True only when the variable is present and its text reads as true.
  return value && foundation::textBoolValue(*value);
}

bool QZMHasSceneManifest() {
  // True whenever the key is present, whatever its value.
  return foundation::Bundle::main()->objectForInfoDictionaryKey("UIApplicationSceneManifest") != nullptr;
}
