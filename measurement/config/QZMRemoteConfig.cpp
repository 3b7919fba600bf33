/*
 * Creates and holds one app's measurement configuration and serves its cached values to any
 * thread. A configuration is parsed into an immutable State, which is swapped in whole under
 * mutex_ and stamped from a process-wide counter. Readers keep a thread-local copy of the pointer
 * and take the lock only when the stamp has moved. A new configuration is checked and parsed on a
 * background thread, then stored, and put in force once the database commits. A reset bumps
 * resets_, so any state staged before it is dropped. The per-event rules, the consent maps and the
 * bounded settings are all read through the kept state.
 */
#include "measurement/config/QZMRemoteConfig.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "measurement/config/QZMRemoteConfigState.h"
#include "measurement/experiments/QZMEManager.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMMeasurementBase.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/foundation/Clock.h"

namespace {

std::shared_ptr<QZMMonitor> monitor() { return QZMMeasurementBase::monitor(); }

// Links are process-wide, behind their own mutex and independent of any instance; both accessors
// copy under the lock, so no caller holds a reference past it.
struct LinksSlot {
  std::mutex mutex;
  QZMRemoteConfigLinks links;
};
// Never destroyed: the worker queue may still read through it while the
// program ends.
LinksSlot& linksSlot() {
  static auto* slot = new LinksSlot;
  return *slot;
}

// "plan" is public, "_id" is internal, and "" is neither, so an empty name falls to the internal
// switch.
bool isPublicEventName(std::string_view name) { return !name.empty() && name.front() != '_'; }

}  // namespace

// Leaked so it outlives static destruction. New instances, and resets without an event-editing
// program, all share this one empty state.
std::shared_ptr<const QZMRemoteConfig::State> QZMRemoteConfig::State::empty() {
  static const auto* instance = new std::shared_ptr<const State>(std::make_shared<State>());
  return *instance;
}

// ---- Creation ----

namespace {

// Stamps start at 1 and are unique across all instances. A thread's initial kept stamp of 0
// therefore never matches, and a stamp kept from one instance never matches another. Relaxed order
// suffices because only uniqueness is needed here.
std::uint64_t nextStateStamp() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

QZMRemoteConfig::QZMRemoteConfig() : state_(State::empty()), stateStamp_(nextStateStamp()) {}

QZMRemoteConfig::~QZMRemoteConfig() = default;

std::shared_ptr<QZMRemoteConfig> QZMRemoteConfig::defaultInstance() {
  // Never destroyed: the worker queue may still read it while the program ends.
  static const auto* instance = new std::shared_ptr<QZMRemoteConfig>(std::make_shared<QZMRemoteConfig>());
  return *instance;
}

std::shared_ptr<QZMRemoteConfig> QZMRemoteConfig::current() {
  if (auto engine = QZMMeasurementBase::sharedInstance()) {
    if (auto running = engine->remoteConfigInstance()) return running;
  }
  return defaultInstance();
}

// Registration with the experiments manager happens before the default check, so even a default
// instance registers. An instance is default only when both the database and the app ID are
// missing. A given configuration goes through updateMeasurementConfig and is stored. A stored one
// is parsed against the current empty state and put in force without being stored again.
std::shared_ptr<QZMRemoteConfig> QZMRemoteConfig::initWithAppID(
    std::string appID, const std::shared_ptr<QZMDatabase>& database,
    std::shared_ptr<QZMPBMeasurementConfig> measurementConfig, std::shared_ptr<QZMPersistedConfig> persistedConfig,
    std::shared_ptr<QZMEManager> experimentManager) {
  auto config = std::make_shared<QZMRemoteConfig>();
  config->appID_ = std::move(appID);
  config->database_ = database;
  config->persistedConfig_ = std::move(persistedConfig);
  config->experimentManager_ = std::move(experimentManager);
  if (config->experimentManager_) config->registerWithExperimentManager();
  config->isDefaultInstance_ = !database && config->appID_.empty();
  if (config->isDefaultInstance_) return config;
  if (measurementConfig) {
    config->updateMeasurementConfig(measurementConfig.get());
  } else if (auto stored = config->measurementConfigFromDatabase()) {
    if (auto parsed = config->parse(*stored, *config->state())) config->putInForce(std::move(parsed));
  }
  return config;
}

foundation::Result<std::shared_ptr<QZMRemoteConfig>> QZMRemoteConfig::initWithAppID(
    std::string appID, const std::shared_ptr<QZMDatabase>& database,
    std::shared_ptr<QZMPersistedConfig> persistedConfig, std::shared_ptr<QZMEManager> experimentManager) {
  // Each refusal logs at level 1 and returns an error carrying the same code.
  if (appID.empty()) {
    constexpr const char* kMessage = "Cannot init remote configuration without valid Dralix App ID";
    monitor()->logWithLevel(1, 29000, kMessage);
    return qzm_errorWithCode(29000, kMessage);
  }
  if (!database) {
    constexpr const char* kMessage = "Cannot init remote configuration without valid database";
    monitor()->logWithLevel(1, 29001, kMessage);
    return qzm_errorWithCode(29001, kMessage);
  }
  return initWithAppID(std::move(appID), database, nullptr, std::move(persistedConfig),
                       std::move(experimentManager));
}

foundation::Result<std::shared_ptr<QZMRemoteConfig>> QZMRemoteConfig::initWithAppID(
    std::string appID, const std::shared_ptr<QZMDatabase>& database, std::shared_ptr<QZMEManager> experimentManager) {
  return initWithAppID(std::move(appID), database, std::shared_ptr<QZMPersistedConfig>(),
                       std::move(experimentManager));
}

void QZMRemoteConfig::setLinks(QZMRemoteConfigLinks links) {
  LinksSlot& slot = linksSlot();
  std::lock_guard lock(slot.mutex);
  slot.links = std::move(links);
}

QZMRemoteConfigLinks QZMRemoteConfig::links() {
  LinksSlot& slot = linksSlot();
  std::lock_guard lock(slot.mutex);
  return slot.links;
}

// Returns nullptr off the background thread, on the default instance (29015), when the database is
// gone, when the query fails (29016), or when no row exists (29017, logged at level 7).
std::shared_ptr<QZMPBMeasurementConfig> QZMRemoteConfig::measurementConfigFromDatabase() const {
  if (!QZMScheduler::checkOnBackgroundThreadWithMethodName("measurementConfigFromDatabase")) return nullptr;
  if (isDefaultInstance_) {
    monitor()->logWithLevel(
        2, 29015, "Cannot retrieve a measurement configuration from the database for the default instance");
    return nullptr;
  }
  std::shared_ptr<QZMDatabase> database = database_.lock();
  if (!database) return nullptr;
  auto stored = database->queryMeasurementConfigWithError();
  if (!stored) {
    monitor()->logWithLevel(2, 29016, "Cannot retrieve configuration data from database. Error", stored.error());
    return nullptr;
  }
  if (!*stored) {
    monitor()->logWithLevel(7, 29017,
                            "Configuration was not found in database. The configuration will be fetched from the "
                            "network when necessary");
    return nullptr;
  }
  return *stored;
}

// ---- Configuration ----

namespace {

// A stamp of 0 marks "nothing kept", since real stamps start at 1.
struct KeptState {
  std::uint64_t stamp = 0;
  std::shared_ptr<const QZMRemoteConfig::State> state;
};

}  // namespace

// The thread_local is shared by every instance on the thread. Because stamps are unique, a switch
// between instances forces a reload: reading A at stamp 5 and then B at stamp 7 reloads B, and
// going back to A reloads A. The acquire load pairs with the release store in exchangeState.
const std::shared_ptr<const QZMRemoteConfig::State>& QZMRemoteConfig::keptState() const {
  // Every event reads a dozen settings: while the state stays, a thread
  // reads the one it kept without the lock.
  thread_local KeptState kept;
  if (kept.stamp == stateStamp_.load(std::memory_order_acquire)) return kept.state;
  KeptState current;
  {
    std::lock_guard lock(mutex_);
    // Relaxed order is enough here, since every store of the stamp happens under the same mutex.
    current = {stateStamp_.load(std::memory_order_relaxed), state_};
  }
  // A state this thread kept, should it be its last holder, goes outside
  // the lock.
  std::swap(kept, current);
  return kept.state;
}

// Unlike keptState(), this returns a copy the caller may hold across later reads.
std::shared_ptr<const QZMRemoteConfig::State> QZMRemoteConfig::state() const { return keptState(); }

const QZMMeasurementSettings& QZMRemoteConfig::keptSettings() const { return *keptState()->settings; }

// Must be called under mutex_. The stamp changes after the pointer, so a reader that sees the new
// stamp reloads and finds the new state. The replaced state is returned so the caller can drop it
// outside the lock.
std::shared_ptr<const QZMRemoteConfig::State> QZMRemoteConfig::exchangeState(std::shared_ptr<const State> state) {
  std::shared_ptr<const State> replaced = std::exchange(state_, std::move(state));
  stateStamp_.store(nextStateStamp(), std::memory_order_release);
  return replaced;
}

void QZMRemoteConfig::swapState(std::shared_ptr<const State> state, std::uint64_t resets) {
  std::shared_ptr<const State> replaced;
  {
    std::lock_guard lock(mutex_);
    // A reset since staging means this state is discarded.
    if (resets != resets_) return;
    replaced = exchangeState(std::move(state));
  }
  // The old program, should this be its last holder, goes outside the lock.
}

// resets_ is read before any wait, so a reset during the wait cancels the swap. The callback holds
// only a weak pointer: a configuration destroyed meanwhile drops the state instead of being kept
// alive.
void QZMRemoteConfig::putInForce(std::shared_ptr<const State> state) {
  std::uint64_t resets;
  {
    std::lock_guard lock(mutex_);
    resets = resets_;
  }
  std::shared_ptr<QZMDatabase> database = database_.lock();
  if (!database) {
    swapState(std::move(state), resets);
    return;
  }
  database->performAfterCommit([weak = weak_from_this(), state = std::move(state), resets]() mutable {
    if (auto self = weak.lock()) self->swapState(std::move(state), resets);
  });
}

bool QZMRemoteConfig::updateMeasurementConfig(const QZMPBMeasurementConfig* measurementConfig) {
  if (!QZMScheduler::checkOnBackgroundThreadWithMethodName("updateMeasurementConfig:")) return false;
  if (isDefaultInstance_) {
    monitor()->logWithLevel(2, 29002, "Cannot update the default measurement configuration");
    return false;
  }
  if (!measurementConfig) {
    monitor()->logWithLevel(5, 29003, "Cannot set empty measurement config to database");
    return false;
  }
  // An absent app ID in the message compares as the empty string.
  if (NANOGetString(measurementConfig, QZMPBMeasurementConfig::kAppId).value_or("") != appID_) {
    monitor()->logWithLevel(2, 29004, "Cannot set measurement config when Dralix App ID does not match");
    return false;
  }
  // Parsed before it is stored, so that what is stored is what comes into
  // force.
  std::shared_ptr<const State> parsed = parse(*measurementConfig, *state());
  if (!parsed) return false;
  std::shared_ptr<QZMDatabase> database = database_.lock();
  // Without a database, a code-2 error is made so the same 29005 path reports it.
  foundation::Status stored =
      database ? database->updateRemoteConfig(*measurementConfig) : foundation::Status(qzm_errorWithCode(2, "No database"));
  if (!stored) {
    monitor()->logWithLevel(1, 29005, "Cannot store config into the database", stored.error());
    return false;
  }
  putInForce(std::move(parsed));
  return true;
}

// resets_ is bumped first, so commits staged earlier are dropped. The cached experiment flags are
// cleared under the lock, while the manager's reset runs after it is released. The replaced state
// is destroyed when the function returns.
void QZMRemoteConfig::reset() {
  std::shared_ptr<const State> replaced;
  {
    std::lock_guard lock(mutex_);
    ++resets_;
    // The event-editing program outlives a reset: only a new configuration
    // replaces it.
    std::shared_ptr<QZMPEventEditing> program = state_->eventEditing;
    if (program) {
      auto cleared = std::make_shared<State>();
      cleared->eventEditing = std::move(program);
      replaced = exchangeState(std::move(cleared));
    } else {
      replaced = exchangeState(State::empty());
    }
    customerTypeFlag_.reset();
    sessionStitchingTokenFlag_.reset();
  }
  if (experimentManager_) experimentManager_->reset();
}

bool QZMRemoteConfig::hasConfiguration() const { return state()->hasConfiguration; }

std::int64_t QZMRemoteConfig::version() const { return state()->version.value_or(-1); }

// Returns 0 on the default instance (29008), with no database, on a failed query (29009), or when
// nothing is stored.
double QZMRemoteConfig::lastRemoteConfigUpdateTimestamp() const {
  if (isDefaultInstance_) {
    monitor()->logWithLevel(2, 29008,
                            "Cannot fetch the last configuration update timestamp from the default instance");
    return 0;
  }
  std::shared_ptr<QZMDatabase> database = database_.lock();
  if (!database) return 0;
  auto timestamp = database->lastRemoteConfigUpdateTimestamp();
  if (!timestamp) {
    monitor()->logWithLevel(4, 29009, "Failed to query last configuration update timestamp. Error",
                            timestamp.error());
    return 0;
  }
  return timestamp->value_or(0);
}

// With now 1000, last update 1500 and an interval of 300, |−500| = 500 ≥ 300, so the configuration
// is expired. With no fetch, the timestamp of 0 makes the age equal to now.
bool QZMRemoteConfig::isExpired() const {
  if (isDefaultInstance_) {
    monitor()->logWithLevel(2, 29007, "Cannot fetch the last update timestamp from the default configuration");
    return false;
  }
  return std::fabs(foundation::now() - lastRemoteConfigUpdateTimestamp()) >= remoteConfigCacheTimeInterval();
}

// ---- Per-event rules ----

std::optional<QZMEventRule> QZMRemoteConfig::eventRuleWithName(std::string_view name) const {
  if (name.empty()) {
    monitor()->logWithLevel(5, 29006, "Cannot find event config with empty event name");
    return std::nullopt;
  }
  // The reference is used only within this call, before any other read on this thread, and the
  // rule is returned as a copy.
  const State& current = *keptState();
  auto found = current.eventRules.find(name);
  if (found == current.eventRules.end()) return std::nullopt;
  return found->second;
}

std::shared_ptr<QZMPBEventConfig> QZMRemoteConfig::eventConfigWithName(std::string_view name) const {
  std::optional<QZMEventRule> rule = eventRuleWithName(name);
  if (!rule) return nullptr;
  // A fresh message is built per call, and only the fields the rule sets are written.
  std::shared_ptr<QZMPBEventConfig> config = QZMPBEventConfig::initWithBuffer({});
  if (!config) return nullptr;
  NANOSetString(config.get(), QZMPBEventConfig::kName, rule->name);
  if (rule->blocklisted) NANOSetBool(config.get(), QZMPBEventConfig::kBlocklisted, *rule->blocklisted);
  if (rule->customConversion) NANOSetBool(config.get(), QZMPBEventConfig::kCustomConversion, *rule->customConversion);
  if (rule->samplingRate) NANOSetInt32(config.get(), QZMPBEventConfig::kSamplingRate, *rule->samplingRate);
  return config;
}

bool QZMRemoteConfig::isEventBlocklisted(std::string_view name) const {
  std::optional<QZMEventRule> rule = eventRuleWithName(name);
  // A rule with blocklisted false does not unblock. For example, with that rule, a public name and
  // blocklistPublic true, the event is still blocked.
  if (rule && rule->blocklisted.value_or(false)) return true;
  return isPublicEventName(name) ? blocklistPublic() : blocklistInternal();
}

bool QZMRemoteConfig::isEventCustomConversion(std::string_view name) const {
  std::optional<QZMEventRule> rule = eventRuleWithName(name);
  return rule && rule->customConversion.value_or(false);
}

bool QZMRemoteConfig::eventHasSamplingRate(std::string_view name) const {
  std::optional<QZMEventRule> rule = eventRuleWithName(name);
  return rule && rule->samplingRate.has_value();
}

std::int32_t QZMRemoteConfig::samplingRateForEvent(std::string_view name) const {
  std::optional<QZMEventRule> rule = eventRuleWithName(name);
  if (!rule || !rule->samplingRate) return 1;
  std::int32_t rate = *rule->samplingRate;
  // 1 or an absent rate gives 1, 100 gives 100, 70000 gives 1, and 0 or a negative gives 1.
  return rate >= 2 && rate <= 65535 ? rate : 1;
}

// ---- Other caches ----

std::vector<std::string> QZMRemoteConfig::dataControls() const { return state()->dataControls; }
// Each getter returns a copy, which stays valid after the state changes.
foundation::Dictionary QZMRemoteConfig::consentDefaults() const { return state()->consentDefaults; }
foundation::Dictionary QZMRemoteConfig::consentDelegations() const { return state()->consentDelegations; }
foundation::Dictionary QZMRemoteConfig::regionalDefaults() const { return state()->regionalDefaults; }
std::set<std::string> QZMRemoteConfig::corePlatformServices() const { return state()->corePlatformServices; }
bool QZMRemoteConfig::isDMARegion() const { return keptState()->isDMARegion; }
std::shared_ptr<QZMPEventEditing> QZMRemoteConfig::eventEditing() const { return keptState()->eventEditing; }
std::optional<std::string> QZMRemoteConfig::uploadSubdomain() const { return state()->uploadSubdomain; }

// Empty without a manager.
std::vector<std::int32_t> QZMRemoteConfig::experimentIDs() const {
  return experimentManager_ ? experimentManager_->experimentIDs() : std::vector<std::int32_t>();
}

// ---- Settings ----

std::shared_ptr<const QZMMeasurementSettings> QZMRemoteConfig::settings() const { return state()->settings; }

// Copies the whole current state and replaces only its settings, at once, without checking resets_
// or waiting for a commit. replaced is declared before the lock, so the old state is released
// after unlocking.
void QZMRemoteConfig::setSettings(std::shared_ptr<const QZMMeasurementSettings> settings) {
  if (!settings) settings = QZMMeasurementSettings::defaults();
  std::shared_ptr<const State> replaced;
  std::lock_guard lock(mutex_);
  auto changed = std::make_shared<State>(*state_);
  changed->settings = std::move(settings);
  replaced = exchangeState(std::move(changed));
}

std::int32_t QZMRemoteConfig::maxInternalEventParameterValueLength() const {
  // A public limit of 100 gives 256; a limit of 1000 gives 1000.
  return std::max(maxPublicEventParameterValueLength(), std::int32_t{256});
}

std::int32_t QZMRemoteConfig::maxPSMStartCount() const {
  // In debug mode this is 10 whatever the setting says.
  if (monitor()->isDebugModeEnabled()) return 10;
  return keptSettings().intValue(QZMSetting::maxPSMStartCount);
}
