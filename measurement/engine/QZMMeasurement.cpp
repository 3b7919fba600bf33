/*
 * Creates the process's one measurement engine and hands out its components. A first call to
 * initializeSharedInstanceWithAppID runs creation under the base's once-guard. initWithAppID
 * builds a network for the measurement endpoint's host, a scheduler with its worker queue and an
 * alarm on that queue. initWithDatabaseName constructs the engine over these parts and, once a
 * shared_ptr owns it, finishes the setup. Component getters read pointers guarded by
 * componentsMutex_, and most keep a per-thread copy that stays valid while componentsStamp_ does
 * not move. Network callbacks turn into monitor log lines or into work on the worker queue.
 */
#include "measurement/engine/QZMMeasurement.h"

#include <typeinfo>

#include "measurement/api/QZMAnalytics.h"
#include "measurement/api/ZNHAnalytics.h"
#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/consent/QZMTCFClient.h"
#include "measurement/engine/reporters/QZMSearchAdReporter.h"
#include "measurement/engine/reporters/QZMSessionReporter.h"
#include "measurement/experiments/QZMEManager.h"
#include "measurement/foundation/QZMAlarm.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMLogging.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/foundation/QZMUtilities.h"
#include "measurement/identity/QZMIdentity.h"
#include "platform/utilities/Endpoints.h"

namespace {

// Appended to each logging hint line below.
constexpr const char* kHelpPointer = " (see \"Logging\" in README.md)";

// Looks the class up by name at run time. The answer picks the version string, the argument prefix
// and whether sharedInstance warns.
bool hasPublicAPI() { return QZMUtilities::shared()->classExists("ZNHAnalytics"); }

// The host of an endpoint's base URL ("https://host[:port]").
std::string hostOfURL(const std::string& url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  return std::string(rest.substr(0, rest.find_first_of(":/")));
}

// The utilities framework's levels (syslog's) as monitor levels.
std::int64_t monitorLevelFromNetworkLevel(int level) {
  // Traced: 4 gives 4, 5 gives 3, 6 and 7 pass through. Anything unlisted (0, 2, 8) falls to 3,
  // the same as 5.
  switch (level) {
    case 3: return 1;
    case 4: return 4;
    case 5: return 3;
    case 6: return 6;
    case 7: return 7;
    default: return 3;
  }
}

// The argument named depends on the prefix: "ZNH" when the public API class exists, else "QZM".
// Each hint names the switch that flips the current mode.
void logLoggingHints(const std::shared_ptr<QZMMonitor>& monitor, bool publicAPI) {
  std::string prefix = publicAPI ? "ZNH" : "QZM";
  if (monitor->isDebugModeEnabled()) {
    monitor->logWithLevel(6, 23008,
                          "To disable debug logging set the following application argument: -no" + prefix +
                              "AnalyticsDebugEnabled" + kHelpPointer);
  } else {
    monitor->logWithLevel(6, 23008,
                          "To enable debug logging set the following application argument: -" + prefix +
                              "AnalyticsDebugEnabled" + kHelpPointer);
  }
  // Logged at level 7 whatever isDebugModeEnabled returned.
  monitor->logWithLevel(7, 23009, "Debug logging enabled");
  if (monitor->isVerboseLoggingEnabled()) {
    monitor->logWithLevel(7, 23207,
                          "To disable verbose logging set the following application argument: -" + prefix +
                              "AnalyticsVerboseLoggingDisabled" + kHelpPointer);
  } else {
    monitor->logWithLevel(7, 23207,
                          "To enable verbose logging set the following application argument: -" + prefix +
                              "AnalyticsVerboseLoggingEnabled" + kHelpPointer);
  }
}

}  // namespace

// ---- Class methods ----

void QZMMeasurement::initializeSharedInstanceWithAppID(const std::string& appID, bool isAnalyticsCollectionEnabled,
                                                       bool isAnalyticsCollectionDeactivated,
                                                       SafelistedEvents safelistedEvents) {
  // The lambda captures by reference, which holds only while the once-guard runs it inside this
  // call. A nullptr return leaves no instance, and later calls still do nothing.
  QZMMeasurementBase::createSharedInstanceOnce([&]() -> std::shared_ptr<QZMMeasurementBase> {
    auto monitor = QZMMeasurement::monitor();
    // Checked before sharedInstance() of the experiment manager is reached, so an empty ID touches
    // nothing else.
    if (appID.empty()) {
      monitor->logWithLevel(1, 23170, "Cannot start Measurement. App ID is empty.");
      return nullptr;
    }
    return initWithAppID(appID, isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated,
                         std::move(safelistedEvents), QZMEManager::sharedInstance());
  });
}

std::shared_ptr<QZMMeasurement> QZMMeasurement::sharedInstance() {
  auto base = QZMMeasurementBase::sharedInstance();
  if (!base) {
    // An instance is only ever set by an attempt, so only its absence needs the look under the lock.
    if (!QZMMeasurementBase::wasSharedInstanceCreationAttempted() && hasPublicAPI()) {
      QZMUtilities::shared()->osLogWarning(kQZMLogSubsystem, kQZMDefaultLogTag, QZMMessageCodeString(23147),
                                           "Dralix Analytics for Zarnholt has not been created. Please, configure "
                                           "Zarnholt by calling [ZNHApp configure]");
    }
    return nullptr;
  }
  // Every event asks: the engine itself is told apart without a search of the class tree.
  if (typeid(*base) == typeid(QZMMeasurement)) return std::static_pointer_cast<QZMMeasurement>(std::move(base));
  // Reached for a subclass such as a test engine. It gives nullptr when the base object is not a
  // QZMMeasurement at all.
  return std::dynamic_pointer_cast<QZMMeasurement>(std::move(base));
}

// Falls back to the default both when no engine exists and when the engine's components are not
// made yet.
std::shared_ptr<QZMRemoteConfig> QZMMeasurement::remoteConfig() {
  auto engine = QZMMeasurementBase::sharedInstance();
  auto running = engine ? engine->remoteConfigInstance() : nullptr;
  return running ? running : QZMRemoteConfig::defaultInstance();
}

// Only subscribes. The engine itself is made later through initializeSharedInstanceWithAppID.
void QZMMeasurement::load() { subscribeForAppDidFinishLaunchingNotifications(); }

// ---- Initialisers ----

std::shared_ptr<QZMMeasurement> QZMMeasurement::initWithAppID(const std::string& appID,
                                                              bool isAnalyticsCollectionEnabled,
                                                              bool isAnalyticsCollectionDeactivated,
                                                              SafelistedEvents safelistedEvents,
                                                              std::shared_ptr<QZMEManager> experimentManager) {
  auto monitor = QZMMeasurement::monitor();
  // Repeats the creation lambda's check because this initialiser can also be called directly.
  if (appID.empty()) {
    monitor->logWithLevel(1, 23170, "Cannot start Measurement. App ID is empty.");
    return nullptr;
  }
  bool publicAPI = hasPublicAPI();
  std::string version = publicAPI ? ZNHAnalytics::topLevelVersion() : kQZMLibraryBuildString;
  monitor->logWithLevel(6, 23007, "Analytics v." + version + " started");
  // Build number at level 8, only with the public API linked.
  if (publicAPI) monitor->logWithLevel(8, 23222, "Build " + std::to_string(QZMIdentity::kestrometerLibraryVersion()));
  logLoggingHints(monitor, publicAPI);

  // The network gets only the host of the endpoint's base URL. Its debug mode copies the monitor's
  // at this moment.
  auto network = std::make_shared<DRKNetwork>(hostOfURL(utilities::Endpoints::baseURL(utilities::kEndpointMeasurement)));
  network->setIsDebugModeEnabled(monitor->isDebugModeEnabled());
  auto scheduler = QZMScheduler::initWithWorkerQueueLabel(kQZMWorkerQueueLabel);
  // The alarm fires on the same worker queue the engine's work runs on.
  auto alarm = QZMAlarm::initWithDispatchQueue(scheduler->workerQueue(), kQZMMeasurementTimerName);
  auto engine = initWithDatabaseName(kQZMDatabaseFileName, QZMPersistedConfig::sharedInstance(), network, scheduler,
                                     alarm, appID, isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated,
                                     std::move(safelistedEvents), std::move(experimentManager));
  // Set after the engine exists, because the engine is the delegate and is built after the network
  // it owns.
  network->setLoggerDelegate(engine);
  return engine;
}

std::shared_ptr<QZMMeasurement> QZMMeasurement::initWithDatabaseName(
    std::string databaseName, std::shared_ptr<QZMPersistedConfig> persistedConfig, std::shared_ptr<DRKNetwork> network,
    std::shared_ptr<QZMScheduler> scheduler, std::shared_ptr<QZMAlarm> alarm, std::string appID,
    bool isAnalyticsCollectionEnabled, bool isAnalyticsCollectionDeactivated, SafelistedEvents safelistedEvents,
    std::shared_ptr<QZMEManager> experimentManager) {
  // Plain new because the constructor is protected. finishInitialization needs the engine owned by
  // a shared_ptr, so it runs only here.
  std::shared_ptr<QZMMeasurement> engine(new QZMMeasurement(
      std::move(databaseName), std::move(persistedConfig), std::move(network), std::move(scheduler), std::move(alarm),
      std::move(appID), isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated, std::move(safelistedEvents),
      std::move(experimentManager)));
  engine->finishInitialization();
  return engine;
}

QZMMeasurement::QZMMeasurement(std::string databaseName, std::shared_ptr<QZMPersistedConfig> persistedConfig,
                               std::shared_ptr<DRKNetwork> network, std::shared_ptr<QZMScheduler> scheduler,
                               std::shared_ptr<QZMAlarm> alarm, std::string appID, bool isAnalyticsCollectionEnabled,
                               bool isAnalyticsCollectionDeactivated, SafelistedEvents safelistedEvents,
                               std::shared_ptr<QZMEManager> experimentManager)
    : databaseName_(std::move(databaseName)),
      persistedConfig_(std::move(persistedConfig)),
      network_(std::move(network)),
      scheduler_(std::move(scheduler)),
      alarm_(std::move(alarm)),
      appID_(std::move(appID)),
      safelistedEvents_(std::move(safelistedEvents)),
      experimentManager_(std::move(experimentManager)),
      isAnalyticsCollectionEnabled_(isAnalyticsCollectionEnabled),
      isAnalyticsCollectionDeactivated_(isAnalyticsCollectionDeactivated) {
  // The load time survives until the first open is reported, so a first
  // launch cut short keeps the time it really began.
  if (auto stored = persistedConfig_->loadTimestampValue(); stored && stored->isNumber()) {
    // A stored number means an earlier run loaded but never reported its first open. Its time is
    // reused.
    initTimestamp_ = stored->doubleValue();
  } else {
    initTimestamp_ = QZMAnalytics::loadTimestamp();
    // Written at once, so a run cut short before the first open leaves this time for the next run.
    persistedConfig_->setLoadTimestampValue(foundation::Object(initTimestamp_.load()));
  }
}

void QZMMeasurement::finishInitialization() {
  // The batch hooks go onto the worker queue before setEnabled queues its first block.
  attachEventBatchBoundaries();
  bool enable = shouldEnableMeasurement();
  setEnabled(enable);
  // Records the decision made here. Later enabling changes do not touch it.
  wasEnabledDuringInitialization_ = enable;
  // Swapping in the no-task identifier ends any background task held before.
  swapBackgroundTaskWithNewTaskID(kQZMBackgroundTaskInvalid);
}

QZMMeasurement::~QZMMeasurement() {
  auto& center = foundation::NotificationCenter::defaultCenter();
  // Same lock the life-cycle code uses for the token list.
  std::lock_guard lock(lifeCycleObserversMutex_);
  for (auto token : lifeCycleObservers_) center.removeObserver(token);
}

// ---- Components ----

std::shared_ptr<QZMRemoteConfig> QZMMeasurement::remoteConfigInstance() const {
  // One cache per thread per getter. When tQZMThreadKeptGone is set, the cache is skipped and
  // every call takes the lock.
  thread_local QZMThreadKept<QZMRemoteConfig> kept;
  if (auto component = tQZMThreadKeptGone ? nullptr : kept.find(componentsStamp_)) return component;
  std::lock_guard lock(componentsMutex_);
  // The stamp is read under the lock that guards its moves, so the kept pointer and its stamp
  // belong together.
  if (!tQZMThreadKeptGone) kept.keep(componentsStamp_.load(std::memory_order_relaxed), remoteConfig_);
  return remoteConfig_;
}

std::shared_ptr<QZMRemoteConfig> QZMMeasurement::remoteConfigOrDefault() const {
  auto config = remoteConfigInstance();
  return config ? config : QZMRemoteConfig::defaultInstance();
}

std::shared_ptr<QZMIdentity> QZMMeasurement::identity() const {
  thread_local QZMThreadKept<QZMIdentity> kept;
  if (auto component = tQZMThreadKeptGone ? nullptr : kept.find(componentsStamp_)) return component;
  std::lock_guard lock(componentsMutex_);
  if (!tQZMThreadKeptGone) kept.keep(componentsStamp_.load(std::memory_order_relaxed), identity_);
  return identity_;
}

std::shared_ptr<QZMDatabase> QZMMeasurement::database() const {
  thread_local QZMThreadKept<QZMDatabase> kept;
  if (auto component = tQZMThreadKeptGone ? nullptr : kept.find(componentsStamp_)) return component;
  std::lock_guard lock(componentsMutex_);
  if (!tQZMThreadKeptGone) kept.keep(componentsStamp_.load(std::memory_order_relaxed), database_);
  return database_;
}

std::shared_ptr<QZMAudience> QZMMeasurement::audience() const {
  // No per-thread cache: each call takes the lock.
  std::lock_guard lock(componentsMutex_);
  return audience_;
}

std::shared_ptr<QZMTCFClient> QZMMeasurement::tcfClient() const {
  std::lock_guard lock(componentsMutex_);
  return tcfClient_;
}

std::shared_ptr<QZMSearchAdReporter> QZMMeasurement::searchAdReporter() const {
  std::lock_guard lock(componentsMutex_);
  return searchAdReporter_;
}

std::shared_ptr<QZMSessionReporter> QZMMeasurement::sessionReporter() const {
  thread_local QZMThreadKept<QZMSessionReporter> kept;
  if (auto component = tQZMThreadKeptGone ? nullptr : kept.find(componentsStamp_)) return component;
  std::lock_guard lock(componentsMutex_);
  if (!tQZMThreadKeptGone) kept.keep(componentsStamp_.load(std::memory_order_relaxed), sessionReporter_);
  return sessionReporter_;
}

void QZMMeasurement::setSessionReporter(std::shared_ptr<QZMSessionReporter> sessionReporter) {
  std::lock_guard lock(componentsMutex_);
  // The one replaced is released here only if no reader holds it.
  sessionReporter_.swap(sessionReporter);
  // Moving the stamp under the lock makes the other threads' kept copies miss and read the new
  // reporter.
  noteComponentsChanged();
}

// ---- Network component callbacks ----

void QZMMeasurement::DRKNetwork_logWithLevel(int level, std::int64_t messageCode, const std::string& message) {
  // Same as the four-argument form, with no contexts.
  DRKNetwork_logWithLevel(level, messageCode, message, {});
}

void QZMMeasurement::DRKNetwork_logWithLevel(int level, std::int64_t messageCode, const std::string& message,
                                             const std::vector<QZMLogContext>& contexts) {
  monitor()->logWithLevel(monitorLevelFromNetworkLevel(level), messageCode, message, contexts);
}

void QZMMeasurement::reachabilityDidChange() {
  // The block holds only a weak reference, so a queued block does not keep the engine alive. If
  // the engine is gone when the block runs, it does nothing.
  scheduler_->scheduleOnWorkerQueueBlockID("QZMMeasurement:987", [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // The schedule is updated for the new reachability before any conversion-value fetch is
    // considered.
    self->updateSchedule();
    self->maybeFetchSKANCVAfterReachabilityChange();
  });
}
