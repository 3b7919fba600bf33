/*
 * Keeps the SDK's persisted measurement settings in one dictionary, and exposes each setting as a
 * typed getter and setter over a fixed key. A process-wide instance lives in a slot that is never
 * freed, guarded by its own mutex, and can start in memory and be bound to its file once the
 * Application Support directory exists. Reads and writes of the dictionary run on the store's
 * serial queue, or inline when already on it. Reads are kept per key while the dictionary's change
 * count stays the same, so repeat reads skip the queue. Typed writes arm a debounced synchronize
 * to disk.
 */
#include "measurement/foundation/QZMPersistedConfig.h"

#include <cmath>

#include "measurement/foundation/QZMFileLocations.h"
#include "measurement/foundation/QZMLogging.h"
#include "measurement/foundation/QZMMeasurementBase.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMUserDefaults.h"
#include "measurement/foundation/QZMUtilities.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"

namespace {

constexpr double kSynchronizeDelaySeconds = 1.0;
// 24 × 60 × 60 × 1000; midnightOffset draws against it and divides by 1000, so the offset is in
// seconds.
constexpr std::uint32_t kMillisecondsPerDay = 86'400'000;

namespace key {
constexpr const char* lastDeleteStale = "/dralix/measurement/last_delete_stale";
constexpr const char* isSearchAdCampaign = "/dralix/measurement/is_search_ad_campaign";
constexpr const char* searchAdLastAttempt = "/dralix/measurement/search_ad_last_attempt_timestamp";
constexpr const char* searchAdRetries = "/dralix/measurement/search_ad_number_of_retries";
constexpr const char* appInstanceID = "/dralix/measurement/app_instance_id";
constexpr const char* dxvAppID = "/dralix/measurement/dxv_app_id";
constexpr const char* vornadAppID = "/dralix/measurement/vornad_app_id";
constexpr const char* hashedIDFA = "/dralix/measurement/hashed_idfa";
constexpr const char* diversionKey = "/dralix/measurement/diversion_key";
// Unlike the other keys, this one is read and written in the shared user-defaults suite, not in
// this store's dictionary.
constexpr const char* measurementEnabledState = "/dralix/measurement/measurement_enabled_state";
constexpr const char* lastBackoff = "/dralix/measurement/last_backoff";
constexpr const char* lastSuccessfulUpload = "/dralix/measurement/last_successful_upload";
constexpr const char* lastFailedUpload = "/dralix/measurement/last_failed_upload";
constexpr const char* appVersion = "/dralix/measurement/app_version";
constexpr const char* osVersion = "/dralix/measurement/os_version";
constexpr const char* midnightOffset = "/dralix/measurement/midnight_offset";
constexpr const char* lastMonitorDataSampled = "/dralix/measurement/last_monitor_data_sampled_timestamp";
constexpr const char* firstOpenMillis = "/dralix/measurement/first_open_timestamp_ms";
constexpr const char* lastModifiedSince = "/dralix/measurement/last_modified_since_key";
constexpr const char* configETag = "/dralix/measurement/config_etag";
constexpr const char* configDXVVersion = "/dralix/measurement/config_dxv_version";
constexpr const char* loadTimestamp = "/dralix/measurement/load_timestamp";
// The one key that clearValues carries across a wipe.
constexpr const char* allowPersonalizedAds = "/dralix/measurement/allow_personalized_ads";
constexpr const char* featureRollouts = "/dralix/measurement/zarnholt_feature_rollouts";
constexpr const char* deepLinkRetrievalComplete = "/dralix/measurement/deep_link_retrieval_complete";
constexpr const char* deepLinkRetryCount = "/dralix/measurement/deep_link_retry_count";
constexpr const char* setLastAdvertisingIDReset = "/dralix/measurement/set_last_advertising_id_reset";
constexpr const char* unmatchedFirstOpen = "/dralix/measurement/unmatched_first_open";
constexpr const char* previousFirstOpenCount = "/dralix/measurement/previous_first_open_count";
constexpr const char* previousConsentSignals = "/dralix/measurement/previous_bundled_consent_signals";
constexpr const char* adCampaignInfoBuffer = "/dralix/measurement/ad_campaign_info_buffer";
constexpr const char* lastEngagementEnd = "/dralix/measurement/last_engagement_end";
constexpr const char* sessionNumber = "/dralix/measurement/session_number";
constexpr const char* sessionTimeout = "/dralix/measurement/session_timeout";
constexpr const char* defaultEventParameters = "/dralix/measurement/default_event_parameters";
constexpr const char* lastUploadedEventMillis = "/dralix/measurement/last_uploaded_event_millis";
constexpr const char* skanEvaluationEventTime = "/dralix/measurement/skan_evaluation_event_time_millis";
constexpr const char* skanEvaluationBackoff = "/dralix/measurement/skan_evaluation_update_backoff_millis";
}  // namespace key

// Never destroyed: the worker queue may still use the store while the
// program ends.
std::mutex& sharedMutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Also leaked, and guarded by sharedMutex. It stays empty until sharedInstance fills it, and
// setSharedInstance can replace it or empty it.
std::shared_ptr<QZMPersistedConfig>& sharedSlot() {
  static auto* slot = new std::shared_ptr<QZMPersistedConfig>;
  return *slot;
}

}  // namespace

// ---- life cycle ----

QZMPersistedConfig::QZMPersistedConfig(Token, std::string name, std::shared_ptr<QZMPersistentDictionary> userDefaults)
    : name_(std::move(name)),
      userDefaults_(std::move(userDefaults)),
      serialQueue_(dispatch::Queue::create("QZMPersistedConfig")) {}

// An empty name gives nullptr. Every other path returns a store, backed by memory when no file can
// be opened.
std::shared_ptr<QZMPersistedConfig> QZMPersistedConfig::initWithSuiteName(std::string_view suiteName) {
  if (suiteName.empty()) return nullptr;
  // No Application Support directory yet: the store serves this run from memory and is marked
  // waitsForHome_, so that sharedInstance binds it to its file later.
  if (foundation::Paths::applicationSupportDirectory().empty()) {
    auto waiting = std::make_shared<QZMPersistedConfig>(Token{}, std::string(suiteName), QZMPersistentDictionary::inMemory());
    waiting->waitsForHome_ = true;
    return waiting;
  }
  (void)QZMMigratePreferencesSuiteToApplicationSupport(suiteName);
  // The migration runs before the file is opened, and its result is ignored.
  auto dictionary = QZMPersistentDictionary::initWithFileName(suiteName);
  // Without its file the store still serves the values of this run.
  if (!dictionary) dictionary = QZMPersistentDictionary::inMemory();
  return std::make_shared<QZMPersistedConfig>(Token{}, std::string(suiteName), std::move(dictionary));
}

// Reads another data home's settings file straight from disk, with no instance and no queue. It
// gives nullopt for a missing or unreadable file, a missing key or a value that is not a string.
std::optional<std::string> QZMPersistedConfig::appIDFromDXVInDataHome(const std::string& home) {
  const std::string path = foundation::appendingPathComponent(
      home, std::string("Library/Application Support/") + kQZMMeasurementDirectory + "/" +
                kQZMPersistedConfigSuiteName + ".plist");
  auto content = foundation::readPropertyListDictionary(path);
  if (!content) return std::nullopt;
  auto it = content->find(key::dxvAppID);
  if (it == content->end() || !it->second.isString()) return std::nullopt;
  return *it->second.string();
}

// Creates the instance on first use, under sharedMutex. When the slot is still empty, it logs
// 27001 at level 1 (a sampled error) on each call.
std::shared_ptr<QZMPersistedConfig> QZMPersistedConfig::sharedInstance() {
  std::lock_guard lock(sharedMutex());
  auto& slot = sharedSlot();
  if (!slot) slot = initWithSuiteName(kQZMPersistedConfigSuiteName);
  if (!slot) QZMMeasurementBase::monitor()->logWithLevel(1, 27001, "PersistedConfig's shared instance is nil");
  // Late binding of a store made before its home existed. It runs under sharedMutex and clears the
  // flag, so only one call migrates and binds it. The result of bindToFile is ignored.
  if (slot && slot->waitsForHome_ && !foundation::Paths::applicationSupportDirectory().empty()) {
    (void)QZMMigratePreferencesSuiteToApplicationSupport(slot->name_);
    (void)slot->userDefaults_->bindToFile(slot->name_);
    slot->waitsForHome_ = false;
  }
  return slot;
}

// Passing nullptr empties the slot, and the next sharedInstance call builds a fresh store.
void QZMPersistedConfig::setSharedInstance(std::shared_ptr<QZMPersistedConfig> instance) {
  std::lock_guard lock(sharedMutex());
  sharedSlot() = std::move(instance);
}

// Never creates a store, so it can return nullptr.
std::shared_ptr<QZMPersistedConfig> QZMPersistedConfig::existingSharedInstance() {
  std::lock_guard lock(sharedMutex());
  return sharedSlot();
}

// Cancels a synchronize that is still armed. The armed block holds only a weak pointer, so it
// could not keep the store alive in any case.
QZMPersistedConfig::~QZMPersistedConfig() { cancelScheduledSynchronize(); }

// Runs the block inline when already on serialQueue_. A synchronous dispatch onto the serial queue
// it runs on would wait on itself.
void QZMPersistedConfig::syncOnQueue(const std::function<void()>& block) {
  if (serialQueue_->isCurrent()) {
    block();
    return;
  }
  (void)serialQueue_->sync(block);
}

// ---- synchronisation ----

void QZMPersistedConfig::cancelScheduledSynchronize() {
  // lock_ guards both synchronizeBlock_ and synchronizeCount_.
  std::lock_guard lock(lock_);
  if (synchronizeBlock_) synchronizeBlock_->cancel();
  synchronizeBlock_.reset();
}

// Debounces writes. The block captures a weak pointer, so a store dropped in the meantime is not
// kept alive and the block does nothing.
void QZMPersistedConfig::scheduleSynchronizeToDisk() {
  std::lock_guard lock(lock_);
  if (synchronizeBlock_) synchronizeBlock_->cancel();
  std::weak_ptr<QZMPersistedConfig> weak = weak_from_this();
  synchronizeBlock_ = serialQueue_->asyncAfter(kSynchronizeDelaySeconds, [weak] {
    if (auto self = weak.lock()) self->synchronizeToDisk();
  });
}

// On the main thread it does not write; it re-arms the delay instead, and the rearmed block runs
// on serialQueue_ and synchronizes there.
void QZMPersistedConfig::synchronizeToDisk() {
  if (dispatch::isMainThread()) {
    scheduleSynchronizeToDisk();
    return;
  }
  userDefaults_->synchronize();
  std::lock_guard lock(lock_);
  ++synchronizeCount_;
}

// Cancels first, so no delayed synchronize follows this one.
void QZMPersistedConfig::synchronizeToDiskNow() {
  cancelScheduledSynchronize();
  // Straight to the file on this thread: a queued write would come too late.
  userDefaults_->persistPendingChangesToDisk();
  std::lock_guard lock(lock_);
  ++synchronizeCount_;
}

// Counts the synchronizes that actually ran, delayed and immediate alike; a deferral from the main
// thread does not count.
std::int64_t QZMPersistedConfig::synchronizeCount() const {
  std::lock_guard lock(lock_);
  return synchronizeCount_;
}

// ---- generic access ----

const QZMPersistedConfig::KeptRead* QZMPersistedConfig::keptReadLocked(std::uint64_t changeCount,
                                                                       std::string_view key) const {
  // Kept reads are valid only at the count they were taken at. Any change to the dictionary since
  // then makes every lookup miss. The caller holds keptReadsMutex_.
  if (changeCount != keptReadsChangeCount_) return nullptr;
  for (const KeptRead& kept : keptReads_) {
    if (kept.key == key) return &kept;
  }
  return nullptr;
}

// The outer nullopt means a miss. An inner nullopt is a kept read of an absent key, so absence is
// answered from the list too.
std::optional<std::optional<foundation::Object>> QZMPersistedConfig::keptRead(std::uint64_t changeCount,
                                                                              std::string_view key) {
  std::lock_guard lock(keptReadsMutex_);
  if (const KeptRead* kept = keptReadLocked(changeCount, key)) return kept->value;
  return std::nullopt;
}

// A moved change count drops the whole list and restarts it at the new count. A key already listed
// is updated in place, so each key appears at most once.
void QZMPersistedConfig::keepRead(std::uint64_t changeCount, std::string_view key,
                                  const std::optional<Object>& value) {
  // A key the dictionary refuses warns at every read.
  if (!QZMConfigStore::isValidKey(key)) return;
  std::lock_guard lock(keptReadsMutex_);
  if (changeCount != keptReadsChangeCount_) {
    keptReads_.clear();
    keptReadsChangeCount_ = changeCount;
  }
  for (KeptRead& kept : keptReads_) {
    if (kept.key == key) {
      kept.value = value;
      return;
    }
  }
  keptReads_.push_back({std::string(key), value});
}

std::uint64_t QZMPersistedConfig::changeCount() const { return userDefaults_->changeCount(); }

// Runs the block without the queue whenever the list holds any entries at the current count,
// otherwise on the queue.
void QZMPersistedConfig::performReads(const std::function<void()>& block) {
  bool kept;
  {
    std::lock_guard lock(keptReadsMutex_);
    kept = !keptReads_.empty() && keptReadsChangeCount_ == userDefaults_->changeCount();
  }
  if (kept) {
    block();
  } else {
    syncOnQueue(block);
  }
}

std::optional<foundation::Object> QZMPersistedConfig::objectForKey(std::string_view key) {
  // Taken before the read: a value read at a count is what the dictionary
  // held then or later, and is answered again only while nothing changed.
  const std::uint64_t changeCount = userDefaults_->changeCount();
  // Example: the count is taken as 5, a write lands and makes it 6, and this read is kept under 5.
  // The next read at 6 misses, and its keep clears the stale list.
  if (auto kept = keptRead(changeCount, key)) return std::move(*kept);
  std::optional<Object> value;
  syncOnQueue([&] { value = userDefaults_->objectForKey(key); });
  keepRead(changeCount, key, value);
  return value;
}

// Tests a kept value under the mutex, without copying it out. On a miss it reads through
// objectForKey, which also keeps the value. An absent key gives false.
bool QZMPersistedConfig::keyHolds(std::string_view key, bool (*test)(const Object&)) {
  const std::uint64_t changeCount = userDefaults_->changeCount();
  {
    std::lock_guard lock(keptReadsMutex_);
    if (const KeptRead* kept = keptReadLocked(changeCount, key)) return kept->value && test(*kept->value);
  }
  auto value = objectForKey(key);
  return value && test(*value);
}

// Only a number counts. A string value, or an empty key, gives false, and an empty key is not read
// at all.
bool QZMPersistedConfig::boolForKey(std::string_view key) {
  if (key.empty()) return false;
  auto value = objectForKey(key);
  return value && value->isNumber() && value->boolValue();
}

std::int64_t QZMPersistedConfig::int64ForKey(std::string_view key) { return int64ForKey(key, *userDefaults_); }

// Only this store's own dictionary goes through the kept reads. Another store, such as the shared
// user defaults, is read on this queue each time, because its change count is not the one tracked.
// A value that is not a number gives 0.
std::int64_t QZMPersistedConfig::int64ForKey(std::string_view key, const QZMConfigStore& userDefault) {
  if (key.empty()) return 0;
  std::optional<Object> value;
  if (&userDefault == userDefaults_.get()) {
    value = objectForKey(key);
  } else {
    syncOnQueue([&] { value = userDefault.objectForKey(key); });
  }
  return value && value->isNumber() ? value->int64Value() : 0;
}

double QZMPersistedConfig::doubleForKey(std::string_view key) {
  if (key.empty()) return 0.0;
  auto value = objectForKey(key);
  return value && value->isNumber() ? value->doubleValue() : 0.0;
}

// A value of another type gives nullopt; it is not converted.
std::optional<std::string> QZMPersistedConfig::stringForKey(std::string_view key) {
  if (key.empty()) return std::nullopt;
  auto value = objectForKey(key);
  if (!value || !value->isString()) return std::nullopt;
  return *value->string();
}

std::optional<foundation::Dictionary> QZMPersistedConfig::dictionaryForKey(std::string_view key) {
  if (key.empty()) return std::nullopt;
  auto value = objectForKey(key);
  if (!value || !value->isDictionary()) return std::nullopt;
  return *value->dictionary();
}

// Returns the stored object as it is, of any type. Only the writes through setNumber are checked.
std::optional<foundation::Object> QZMPersistedConfig::numberForKey(std::string_view key) { return objectForKey(key); }

// nullopt is passed on as a default-constructed Object. Every typed setter ends here and so arms
// the delayed synchronize.
void QZMPersistedConfig::writeObject(const std::optional<Object>& value, std::string_view key) {
  syncOnQueue([&] { userDefaults_->setObject(value.value_or(Object()), key); });
  scheduleSynchronizeToDisk();
}

void QZMPersistedConfig::setBool(bool value, std::string_view key) { writeObject(Object(value), key); }
void QZMPersistedConfig::setInt64(std::int64_t value, std::string_view key) { writeObject(Object(value), key); }
void QZMPersistedConfig::setDouble(double value, std::string_view key) { writeObject(Object(value), key); }

void QZMPersistedConfig::setString(const std::optional<std::string>& value, std::string_view key) {
  writeObject(value ? std::optional<Object>(Object(*value)) : std::nullopt, key);
}

// Accepts absent, null and number values only. Anything else is logged as 43003 and is not
// written.
void QZMPersistedConfig::setNumber(const std::optional<Object>& value, std::string_view key) {
  if (value && !value->isNull() && !value->isNumber()) {
    QZMLogStoreWarning(43003, "Cannot set invalid object to config. Must be a string, number, array, dictionary, "
                              "date, or data. Value " + value->description());
    return;
  }
  writeObject(value, key);
}

// The whole dictionary must pass isValidValue. A rejected one is logged as 27002 at level 1 and
// not written; nullopt is written through as empty.
void QZMPersistedConfig::setDictionary(const std::optional<Dictionary>& value, std::string_view key) {
  if (value && !QZMConfigStore::isValidValue(Object(*value))) {
    QZMMeasurementBase::monitor()->logWithLevel(1, 27002, "Unsupported value passed in dictionary");
    return;
  }
  writeObject(value ? std::optional<Object>(Object(*value)) : std::nullopt, key);
}

// Writes without a type check and arms no synchronize of its own.
void QZMPersistedConfig::setRawObject(const std::optional<Object>& value, std::string_view key) {
  syncOnQueue([&] { userDefaults_->setObject(value.value_or(Object()), key); });
}

void QZMPersistedConfig::clearValues() {
  // On the queue every setter runs on: a switch the host sets meanwhile
  // lands before or after, never in between.
  syncOnQueue([&] {
    // The switch is read before the wipe and written back after it. An absent switch stays absent,
    // and no synchronize is armed.
    std::optional<Object> allow = userDefaults_->objectForKey(key::allowPersonalizedAds);
    userDefaults_->clearAllData();
    if (allow) userDefaults_->setObject(*allow, key::allowPersonalizedAds);
  });
}

// ---- named settings ----

double QZMPersistedConfig::lastDeleteStaleBundlesTimestamp() { return doubleForKey(key::lastDeleteStale); }
void QZMPersistedConfig::setLastDeleteStaleBundlesTimestamp(double v) { setDouble(v, key::lastDeleteStale); }

// Reads the dictionary directly, bypassing the queue and the kept reads.
std::optional<foundation::Object> QZMPersistedConfig::searchAdCampaignValue() {
  return userDefaults_->objectForKey(key::isSearchAdCampaign);
}
void QZMPersistedConfig::setSearchAdCampaignValue(const std::optional<Object>& v) {
  // Only a number is written, directly and with no synchronize armed. Any other value, nullopt
  // included, leaves the stored one as it was.
  if (v && v->isNumber()) userDefaults_->setObject(*v, key::isSearchAdCampaign);
}

double QZMPersistedConfig::lastSearchAdLookUpTimestamp() { return doubleForKey(key::searchAdLastAttempt); }
void QZMPersistedConfig::setLastSearchAdLookUpTimestamp(double v) { setDouble(v, key::searchAdLastAttempt); }
std::int64_t QZMPersistedConfig::searchAdRetryCount() { return int64ForKey(key::searchAdRetries); }
void QZMPersistedConfig::setSearchAdRetryCount(std::int64_t v) { setInt64(v, key::searchAdRetries); }

std::optional<std::string> QZMPersistedConfig::appInstanceID() { return stringForKey(key::appInstanceID); }
// Any string counts here, an empty one included. sharedAppInstanceID treats an empty ID as
// missing.
bool QZMPersistedConfig::hasAppInstanceID() {
  return keyHolds(key::appInstanceID, [](const Object& value) { return value.isString(); });
}
void QZMPersistedConfig::setAppInstanceID(const std::optional<std::string>& v) { setString(v, key::appInstanceID); }

std::optional<std::string> QZMPersistedConfig::sharedAppInstanceID(
    const std::function<std::optional<std::string>()>& makeID) {
  // A non-empty ID this process already holds is returned without touching the file.
  if (auto held = appInstanceID(); held && !held->empty()) return held;
  std::optional<std::string> id;
  // Under the file's lock, and written before it goes, for the next process
  // to find. None before the store has its file: one made then would take
  // the place of the one the file holds.
  userDefaults_->updateWithFile([&](const Dictionary& inFile) {
    // While the store has no file, id stays unset: makeID is not called and nullopt is returned.
    if (waitsForHome_) return;
    auto it = inFile.find(key::appInstanceID);
    // The file's non-empty string wins over a new ID, so processes that share the file converge on
    // one ID.
    if (it != inFile.end() && it->second.isString() && !it->second.string()->empty()) id = *it->second.string();
    // makeID may return nullopt, and then nothing is written and nullopt is returned.
    if (!id) id = makeID();
    if (id) setAppInstanceID(id);
  });
  return id;
}
std::optional<std::string> QZMPersistedConfig::appIDFromDXV() { return stringForKey(key::dxvAppID); }
void QZMPersistedConfig::setAppIDFromDXV(const std::optional<std::string>& v) { setString(v, key::dxvAppID); }
std::optional<std::string> QZMPersistedConfig::appIDFromVornad() { return stringForKey(key::vornadAppID); }
void QZMPersistedConfig::setAppIDFromVornad(const std::optional<std::string>& v) { setString(v, key::vornadAppID); }
std::optional<std::string> QZMPersistedConfig::hashedResettableDeviceID() { return stringForKey(key::hashedIDFA); }
void QZMPersistedConfig::setHashedResettableDeviceID(const std::optional<std::string>& v) {
  setString(v, key::hashedIDFA);
}
std::optional<std::string> QZMPersistedConfig::diversionKey() { return stringForKey(key::diversionKey); }
void QZMPersistedConfig::setDiversionKey(const std::optional<std::string>& v) { setString(v, key::diversionKey); }

// Read from the shared user defaults on this queue, uncached, through the other-store path of
// int64ForKey.
std::int64_t QZMPersistedConfig::measurementEnabledState() {
  return int64ForKey(key::measurementEnabledState, *QZMUserDefaults::sharedUserDefaults());
}
void QZMPersistedConfig::setMeasurementEnabledState(std::int64_t v) {
  // Written and synchronized at once inside the queue block, not through the debounced
  // synchronize.
  syncOnQueue([&] {
    auto shared = QZMUserDefaults::sharedUserDefaults();
    shared->setInteger(v, key::measurementEnabledState);
    shared->synchronize();
  });
}

double QZMPersistedConfig::lastBackoffTimestamp() { return doubleForKey(key::lastBackoff); }
void QZMPersistedConfig::setLastBackoffTimestamp(double v) { setDouble(v, key::lastBackoff); }
double QZMPersistedConfig::lastSuccessfulUploadTimestamp() { return doubleForKey(key::lastSuccessfulUpload); }
void QZMPersistedConfig::setLastSuccessfulUploadTimestamp(double v) { setDouble(v, key::lastSuccessfulUpload); }
double QZMPersistedConfig::lastFailedUploadTimestamp() { return doubleForKey(key::lastFailedUpload); }
void QZMPersistedConfig::setLastFailedUploadTimestamp(double v) { setDouble(v, key::lastFailedUpload); }
std::optional<std::string> QZMPersistedConfig::appVersion() { return stringForKey(key::appVersion); }
void QZMPersistedConfig::setAppVersion(const std::optional<std::string>& v) { setString(v, key::appVersion); }
std::optional<std::string> QZMPersistedConfig::osVersion() { return stringForKey(key::osVersion); }
void QZMPersistedConfig::setOsVersion(const std::optional<std::string>& v) { setString(v, key::osVersion); }

double QZMPersistedConfig::midnightOffset() {
  // Looked up, drawn and kept in one step on the queue, so that callers
  // racing to the first read all get the offset that is kept.
  const std::uint64_t changeCount = userDefaults_->changeCount();
  // A kept number is answered without the queue. A kept value that is absent or not a number falls
  // through to the locked draw.
  if (auto kept = keptRead(changeCount, key::midnightOffset); kept && *kept && (*kept)->isNumber()) {
    return (*kept)->doubleValue();
  }
  double offset = 0;
  bool drawn = false;
  syncOnQueue([&] {
    auto stored = userDefaults_->objectForKey(key::midnightOffset);
    // A stored number is kept under the count taken before the queue step. A drawn one is not
    // kept, so the next read goes through the queue.
    if (stored && stored->isNumber()) {
      offset = stored->doubleValue();
      keepRead(changeCount, key::midnightOffset, stored);
      return;
    }
    // Example: a draw of 43,200,000 gives an offset of 43200.0 seconds.
    offset = QZMUtilities::shared()->uniformRandom(kMillisecondsPerDay) / 1000.0;
    userDefaults_->setObject(Object(offset), key::midnightOffset);
    drawn = true;
  });
  if (drawn) {
    // Daily counts in the database are kept by this boundary: a process
    // killed before the file caught up would draw another and lose them.
    const auto& storeQueue = userDefaults_->serialQueue();
    // The persist runs on the dictionary's own queue, and inline when already on it, so it does
    // not wait on itself. A delayed synchronize is armed as well.
    if (storeQueue->isCurrent()) {
      userDefaults_->persistToDisk();
    } else {
      (void)storeQueue->sync([this] { userDefaults_->persistToDisk(); });
    }
    scheduleSynchronizeToDisk();
  }
  return offset;
}

double QZMPersistedConfig::lastMonitorDataSampledTimestamp() { return doubleForKey(key::lastMonitorDataSampled); }
void QZMPersistedConfig::setLastMonitorDataSampledTimestamp(double v) { setDouble(v, key::lastMonitorDataSampled); }
std::int64_t QZMPersistedConfig::firstOpenTimestampMilliseconds() { return int64ForKey(key::firstOpenMillis); }
void QZMPersistedConfig::setFirstOpenTimestampMilliseconds(std::int64_t v) { setInt64(v, key::firstOpenMillis); }

// Returns the raw object, although the setter stores a string.
std::optional<foundation::Object> QZMPersistedConfig::configServerLastModifiedString() {
  return objectForKey(key::lastModifiedSince);
}
void QZMPersistedConfig::setConfigServerLastModifiedString(const std::optional<std::string>& v) {
  setString(v, key::lastModifiedSince);
}
std::optional<std::string> QZMPersistedConfig::configServerETag() { return stringForKey(key::configETag); }
void QZMPersistedConfig::setConfigServerETag(const std::optional<std::string>& v) { setString(v, key::configETag); }
std::int64_t QZMPersistedConfig::configDXVVersion() { return int64ForKey(key::configDXVVersion); }
void QZMPersistedConfig::setConfigDXVVersion(std::int64_t v) { setInt64(v, key::configDXVVersion); }

std::optional<foundation::Object> QZMPersistedConfig::loadTimestampValue() { return objectForKey(key::loadTimestamp); }
// setRawObject arms no synchronize, so the load timestamp goes out with the next synchronize a
// typed write arms.
void QZMPersistedConfig::setLoadTimestampValue(const std::optional<Object>& v) { setRawObject(v, key::loadTimestamp); }
std::optional<foundation::Object> QZMPersistedConfig::allowPersonalizedAds() {
  return objectForKey(key::allowPersonalizedAds);
}
void QZMPersistedConfig::setAllowPersonalizedAds(const std::optional<Object>& v) {
  // The host's switch: its last call wins over another process's, even
  // when this process holds the value already.
  syncOnQueue([&] { userDefaults_->putObject(v.value_or(Object()), key::allowPersonalizedAds); });
}
std::optional<std::string> QZMPersistedConfig::zarnholtFeatureRollouts() { return stringForKey(key::featureRollouts); }
void QZMPersistedConfig::setZarnholtFeatureRollouts(const std::optional<std::string>& v) {
  setString(v, key::featureRollouts);
}
std::optional<foundation::Object> QZMPersistedConfig::deferredDeepLinkRetrievalComplete() {
  return objectForKey(key::deepLinkRetrievalComplete);
}
void QZMPersistedConfig::setDeferredDeepLinkRetrievalComplete(const std::optional<Object>& v) {
  setRawObject(v, key::deepLinkRetrievalComplete);
}
std::int64_t QZMPersistedConfig::deferredDeepLinkRetryCount() { return int64ForKey(key::deepLinkRetryCount); }
void QZMPersistedConfig::setDeferredDeepLinkRetryCount(std::int64_t v) { setInt64(v, key::deepLinkRetryCount); }

// Stored as 1 or 0. Any nonzero number reads true, and an absent value or one that is not a number
// reads false.
bool QZMPersistedConfig::shouldSetLastAdvertisingIDResetUserProperty() {
  return int64ForKey(key::setLastAdvertisingIDReset) != 0;
}
void QZMPersistedConfig::setShouldSetLastAdvertisingIDResetUserProperty(bool v) {
  setInt64(v ? 1 : 0, key::setLastAdvertisingIDReset);
}
// Kept as 1 or 0 in the same way as the flag above.
bool QZMPersistedConfig::unmatchedFirstOpenWithoutIDFA() { return int64ForKey(key::unmatchedFirstOpen) != 0; }
void QZMPersistedConfig::setUnmatchedFirstOpenWithoutIDFA(bool v) { setInt64(v ? 1 : 0, key::unmatchedFirstOpen); }

// Read back untyped; writes are limited to numbers or null by setNumber.
std::optional<foundation::Object> QZMPersistedConfig::previousFirstOpenCount() {
  return numberForKey(key::previousFirstOpenCount);
}
void QZMPersistedConfig::setPreviousFirstOpenCount(const std::optional<Object>& v) {
  setNumber(v, key::previousFirstOpenCount);
}
std::optional<std::string> QZMPersistedConfig::previousBundledConsentSignals() {
  return stringForKey(key::previousConsentSignals);
}
void QZMPersistedConfig::setPreviousBundledConsentSignals(const std::optional<std::string>& v) {
  setString(v, key::previousConsentSignals);
}
// Stored and read back raw, with no type check either way.
std::optional<foundation::Object> QZMPersistedConfig::adCampaignInfoBuffer() {
  return objectForKey(key::adCampaignInfoBuffer);
}
void QZMPersistedConfig::setAdCampaignInfoBuffer(const std::optional<Object>& v) {
  setRawObject(v, key::adCampaignInfoBuffer);
}

double QZMPersistedConfig::lastSessionActivityClockTime() { return doubleForKey(key::lastEngagementEnd); }
void QZMPersistedConfig::setLastSessionActivityClockTime(double v) { setDouble(v, key::lastEngagementEnd); }
std::int64_t QZMPersistedConfig::sessionNumber() { return int64ForKey(key::sessionNumber); }
void QZMPersistedConfig::setSessionNumber(std::int64_t v) { setInt64(v, key::sessionNumber); }
// Same checked-number path as previousFirstOpenCount.
std::optional<foundation::Object> QZMPersistedConfig::sessionTimeoutValue() { return numberForKey(key::sessionTimeout); }
void QZMPersistedConfig::setSessionTimeoutValue(const std::optional<Object>& v) { setNumber(v, key::sessionTimeout); }
std::optional<foundation::Dictionary> QZMPersistedConfig::defaultEventParameters() {
  return dictionaryForKey(key::defaultEventParameters);
}
// An empty dictionary counts as having no default parameters, and so does a value that is not a
// dictionary.
bool QZMPersistedConfig::hasDefaultEventParameters() {
  return keyHolds(key::defaultEventParameters,
                  [](const Object& value) { return value.isDictionary() && !value.dictionary()->empty(); });
}
void QZMPersistedConfig::setDefaultEventParameters(const std::optional<Dictionary>& v) {
  setDictionary(v, key::defaultEventParameters);
}
// Milliseconds as stored; 0 when unset or not a number.
std::int64_t QZMPersistedConfig::lastUploadedEventTimestampMillis() { return int64ForKey(key::lastUploadedEventMillis); }
void QZMPersistedConfig::setLastUploadedEventTimestampMillis(std::int64_t v) {
  setInt64(v, key::lastUploadedEventMillis);
}
// Both evaluation values are plain milliseconds, 0 when unset, and written through the debounced
// path.
std::int64_t QZMPersistedConfig::SKANEvaluationEventTimeMillis() { return int64ForKey(key::skanEvaluationEventTime); }
void QZMPersistedConfig::setSKANEvaluationEventTimeMillis(std::int64_t v) {
  setInt64(v, key::skanEvaluationEventTime);
}
std::int64_t QZMPersistedConfig::SKANEvaluationUpdateBackoffMillis() { return int64ForKey(key::skanEvaluationBackoff); }
void QZMPersistedConfig::setSKANEvaluationUpdateBackoffMillis(std::int64_t v) {
  setInt64(v, key::skanEvaluationBackoff);
}
