/*
 * Keeps the app's identity values behind one serial worker queue. The constructor reads the bundle
 * and the service property list once. refreshOnQueue recomputes the advertising identifier, its
 * hash and the tracking status, and replaces the persisted app instance ID when they change; each
 * getter runs that refresh and its read in one syncOnQueue visit. Queued setters bump changes_
 * through noteChange before posting their write with async, so changeCount moves before the write
 * lands. The vendor identifier is read on the main queue and cached on the worker queue, while one
 * process-wide instance sits behind a mutex and the installation ID behind its own.
 */
#include "measurement/identity/QZMIdentity.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <tuple>

#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/foundation/QZMFoundationCategories.h"
#include "measurement/foundation/QZMMeasurementBase.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMPlatformUtilities.h"
#include "measurement/foundation/QZMUtilities.h"
#include "measurement/identity/QZMIdentitySupport.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Random.h"

namespace {

constexpr const char* kAppIDHelpLink = "https://dralix.example/analytics/app-id";
// Seconds (one day) that a session stitching token made without a user ID lives, counted from when
// it is made.
constexpr double kSessionStitchingTokenLifetime = 86400;
// Length of the diversion key: a stored key of any other length is replaced by the first this-many
// characters of a new random ID.
constexpr std::size_t kDiversionKeyLength = 5;

// Process-wide holder for sharedInstance; made records that creation was tried, so a failed
// creation is not retried on every call.
struct Shared {
  std::mutex mutex;
  bool made = false;
  std::shared_ptr<QZMIdentity> identity;
};
Shared& shared() {
  // Allocated once and never freed, so the instance and its mutex stay usable while the process
  // exits.
  static auto* s = new Shared;
  return *s;
}

void log(std::int64_t level, std::int64_t code, std::string_view message) {
  QZMMeasurementBase::monitor()->logWithLevel(level, code, message);
}

}  // namespace

// ---- creation ----

std::shared_ptr<QZMIdentity> QZMIdentity::sharedInstance() {
  Shared& s = shared();
  std::shared_ptr<QZMIdentity> identity;
  {
    std::lock_guard lock(s.mutex);
    // made turns true even when creation returned nullptr, so after one failure every later call
    // only logs and answers nullptr until setSharedInstance resets it.
    if (!s.made) {
      s.identity = initWithPersistedConfig(QZMPersistedConfig::sharedInstance());
      s.made = true;
    }
    identity = s.identity;
  }
  // The log happens outside the lock, so the monitor is never called while the shared mutex is
  // held.
  if (!identity) log(2, 20003, "Identity's shared instance is nil");
  return identity;
}

void QZMIdentity::setSharedInstance(std::shared_ptr<QZMIdentity> identity) {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  // Installing nullptr clears made, so the next sharedInstance call builds a fresh identity over
  // the persisted settings.
  s.made = identity != nullptr;
  s.identity = std::move(identity);
}

std::shared_ptr<QZMIdentity> QZMIdentity::initWithPersistedConfig(std::shared_ptr<QZMPersistedConfig> persistedConfig) {
  if (!persistedConfig) {
    log(2, 20004, "Unable to create measurement identity, missing a valid persisted config instance");
    return nullptr;
  }
  auto identity = std::make_shared<QZMIdentity>(Token{}, std::move(persistedConfig));
  // Starts the main-queue read of the vendor identifier at creation, so the cache is usually
  // filled before the first off-main-thread ask.
  identity->scheduleVendorIdentifierRead();
  return identity;
}

QZMIdentity::QZMIdentity(Token, std::shared_ptr<QZMPersistedConfig> persistedConfig)
    : persistedConfig_(std::move(persistedConfig)), queue_(dispatch::Queue::create("QZMIdentityWorkerQueue")) {
  // The service property list's app ID is taken only when the list exists, is non-empty and the
  // key holds a string; otherwise appIDFromDXV_ stays empty until setAppIDFromDXV.
  if (auto service = QZMDralixServiceFileUtil::dictionaryFromDralixServiceInfoPlist(); service && !service->empty()) {
    auto it = service->find("DRALIX_APP_ID");
    if (it != service->end() && it->second.isString()) appIDFromDXV_ = *it->second.string();
  }
  auto bundle = foundation::Bundle::main();
  // The switch is kept only when the Info.plist value is a number; when it is absent,
  // isIDFVCollectionEnabled_ stays nullopt and vendor-identifier collection is not turned off by
  // it.
  if (const foundation::Object* idfv = bundle->objectForInfoDictionaryKey(kQZMIDFVCollectionEnabledKey);
      idfv && idfv->isNumber()) {
    isIDFVCollectionEnabled_ = idfv->boolValue();
    log(7, 20009, std::string(kQZMIDFVCollectionEnabledKey) + " = " + (*isIDFVCollectionEnabled_ ? "YES" : "NO"));
  }

  appID_ = bundle->bundleIdentifier();
  if (const foundation::Object* version = bundle->objectForInfoDictionaryKey("CFBundleShortVersionString");
      version && version->isString()) {
    appVersion_ = *version->string();
  }
  const std::vector<std::int32_t> fields = numericFieldsFromAppVersionNumeric(bundle->bundleVersion());
  if (fields.size() > 0) appVersionMajor_ = fields[0];
  if (fields.size() > 1) appVersionMinor_ = fields[1];
  if (fields.size() > 2) appVersionRelease_ = fields[2];

  // Processes of the program that start together on one data home take
  // one ID between them: two would send one home's events under two.
  if (!persistedConfig_->appInstanceID() && !QZMConsentSettingsUtil::isAnalyticsStorageDenied()) {
    (void)persistedConfig_->sharedAppInstanceID(&QZMIdentity::randomAppInstanceID);
  }
}

// ---- class helpers ----

std::int64_t QZMIdentity::kestrometerLibraryVersion() {
  return QZMLibraryVersionFromBuildString(kQZMLibraryBuildString);
}

// The UUID's 36-character text form loses its four hyphens, leaving 32 characters; the same
// generator makes app instance IDs, session tokens and diversion keys.
std::optional<std::string> QZMIdentity::randomAppInstanceID() {
  auto uuid = foundation::UUID::random();
  if (!uuid) return std::nullopt;
  std::string text;
  for (char c : uuid->uuidString())
    if (c != '-') text += c;
  return text;
}

std::vector<std::int32_t> QZMIdentity::numericFieldsFromAppVersionNumeric(std::string_view version) {
  std::vector<std::int32_t> fields;
  std::size_t start = 0;
  // The loop runs one past the last dot so the final part is read; for "1..2." the parts are "1",
  // "", "2", "" and the empties are skipped, giving {1, 2}.
  while (start <= version.size()) {
    std::size_t end = version.find('.', start);
    if (end == std::string_view::npos) end = version.size();
    const std::string_view part = version.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    std::string digits;
    for (char c : part)
      if (c >= '0' && c <= '9') digits += c;
    // A part such as "2b" keeps its digits ("2") and logs once for that part; a part with no
    // digits at all, such as "b", still adds a 0.
    if (digits.size() != part.size()) log(5, 20002, "app version numeric has non-numeric characters");
    // Read as the platform reads a 32-bit integer: too many digits saturate.
    std::int64_t value = 0;
    for (char c : digits) {
      value = value * 10 + (c - '0');
      // Checked after every digit, so the 64-bit accumulator cannot overflow: "99999999999" stops
      // at 2147483647.
      if (value > std::numeric_limits<std::int32_t>::max()) {
        value = std::numeric_limits<std::int32_t>::max();
        break;
      }
    }
    fields.push_back(static_cast<std::int32_t>(value));
  }
  return fields;
}

bool QZMIdentity::iOS14OrAbove() { return QZMDefaultIdentitySupport::iOS14OrAbove(); }

void QZMIdentity::syncOnQueue(const std::function<void()>& block) {
  // Running inline when already on the queue avoids a serial queue waiting on itself, which would
  // deadlock.
  if (queue_->isCurrent()) {
    block();
    return;
  }
  (void)queue_->sync(block);
}

// ---- identifier refresh ----

void QZMIdentity::updateIdentifiers() {
  noteChange();
  // noteChange runs before the post so changeCount moves first; the weak capture lets the identity
  // die with the refresh still queued.
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->refreshOnQueue();
  });
}

void QZMIdentity::updateIdentifiersAndWait() {
  updateIdentifiers();
  // The empty block waits behind the refresh just posted, because the queue runs blocks in order.
  syncOnQueue([] {});
}

void QZMIdentity::refreshOnQueue() {
  QZMPersistedConfig& config = *persistedConfig_;
  // Identifiers drawn before the settings have their file would take the
  // place of those it holds.
  if (config.waitsForHome()) return;
  // Remote configuration is read on each refresh, so a new ad-ID cache time applies to the next
  // check.
  const double now = foundation::now();
  auto remoteConfig = QZMRemoteConfig::current();
  // At nearly every event the identifiers are fresh and nothing is read.
  if (lastAppInstanceIDUpdateTimestamp_ && *lastAppInstanceIDUpdateTimestamp_ <= now &&
      now - *lastAppInstanceIDUpdateTimestamp_ < remoteConfig->adIDCacheTime() && config.hasAppInstanceID()) {
    return;
  }
  // Reached when there is no earlier refresh, the clock went back before it (timestamp later than
  // now), the cache time has passed or no app instance ID is stored.
  noteChange();
  std::optional<std::string> appInstanceID = config.appInstanceID();

  auto support = QZMDefaultIdentitySupport::sharedInstance();
  const std::optional<std::string> storedHash = config.hashedResettableDeviceID();
  std::optional<std::string> cachedIdentifier = resettableDeviceID_;
  const bool limitedAdTracking = support->limitedAdTracking();
  // A missing app instance ID alone forces the write step below, even when the advertising
  // identifier is unchanged.
  bool changed = !appInstanceID;
  const bool adStorageDenied = QZMConsentSettingsUtil::isAdStorageDenied();

  // Stays Unsupported below the OS version check or when the platform cannot tell limited ad
  // tracking.
  std::uint64_t status = kQZMAppleConsentStatusUnsupported;
  bool authorized = false;
  if (iOS14OrAbove() && support->hasLimitedAdTracking()) {
    const std::uint64_t platformStatus =
        support->hasAppDataConsentStatus() ? support->appDataConsentStatus() : kQZMUnknownAppDataConsentStatus;
    // Platform values 1 to 3 are kept as stored; 0 maps to NotDetermined (4) and anything above 3
    // to Unavailable (5), so stored values never collide.
    if (platformStatus > 3) {
      status = kQZMAppleConsentStatusUnavailable;
    } else if (platformStatus == 0) {
      status = kQZMAppleConsentStatusNotDetermined;
    } else {
      status = platformStatus;
      authorized = platformStatus == kQZMAppleConsentStatusAuthorized;
    }
  }
  std::optional<std::string> identifier;
  if (adStorageDenied) {
    cachedIdentifier.reset();
  } else if (authorized || !remoteConfig->gateIDFAOnATTMASEnabled()) {
    identifier = support->resettableDeviceID();
  }

  std::optional<std::string> hashToStore;
  // Empty and zero identifiers are neither hashed nor stored.
  if (identifier && !identifier->empty() && *identifier != kQZMZeroUUID) {
    const std::optional<std::string> hash = qzm_MD5String(*identifier);
    // A hash differing from the stored one marks a change; only when a previous hash existed is
    // this a reset, which draws a new app instance ID and flags the reset user property. The first
    // hash ever seen keeps the current ID.
    if (hash && hash != storedHash) {
      if (storedHash) {
        appInstanceID = randomAppInstanceID();
        config.setShouldSetLastAdvertisingIDResetUserProperty(true);
      }
      changed = true;
      hashToStore = hash;
    }
    cachedIdentifier = identifier;
  } else if (identifier == kQZMZeroUUID) {
    cachedIdentifier.reset();
  }

  if (changed) {
    // With analytics storage denied nothing is written to the app instance ID, but a changed hash
    // is still stored when ad storage allows it.
    if (!QZMConsentSettingsUtil::isAnalyticsStorageDenied()) {
      if (!appInstanceID) appInstanceID = randomAppInstanceID();
      if (appInstanceID) config.setAppInstanceID(appInstanceID);
    }
    if (!adStorageDenied && hashToStore) config.setHashedResettableDeviceID(hashToStore);
  }

  // Stamped on every full refresh, so the next refresh within the cache time returns early.
  lastAppInstanceIDUpdateTimestamp_ = now;
  limitedAdTracking_ = limitedAdTracking;
  resettableDeviceID_ = std::move(cachedIdentifier);
  appleConsentStatus_ = status;
}

// ---- getters and setters ----

QZMIdentity::Snapshot QZMIdentity::snapshot(Freshness* freshness) { return snapshotAndToken(nullptr, freshness).first; }

std::pair<QZMIdentity::Snapshot, std::optional<std::string>> QZMIdentity::snapshotWithSessionStitchingToken(
    std::int64_t sessionNumber, bool sessionExpired, bool userIDAvailable, Freshness* freshness) {
  const SessionState session{sessionNumber, sessionExpired, userIDAvailable};
  return snapshotAndToken(&session, freshness);
}

std::pair<QZMIdentity::Snapshot, std::optional<std::string>> QZMIdentity::snapshotAndToken(const SessionState* session,
                                                                                         Freshness* freshness) {
  // Consent is read once before the queue visit, so the settings read and the token decision see
  // the same answer.
  const bool analyticsStorageDenied = QZMConsentSettingsUtil::isAnalyticsStorageDenied();
  Snapshot out;
  std::optional<std::string> token;
  std::optional<std::string> vendor;
  // Blocks by reference: each runs before its call returns.
  auto readSettings = [&] {
    if (!analyticsStorageDenied) out.appInstanceID = persistedConfig_->appInstanceID();
    out.shouldSetLastAdvertisingIDResetUserProperty = persistedConfig_->shouldSetLastAdvertisingIDResetUserProperty();
  };
  auto read = [&] {
    refreshOnQueue();
    out.appleConsentStatus = appleConsentStatus_;
    out.hasLimitedAdTracking = QZMDefaultIdentitySupport::sharedInstance()->hasLimitedAdTracking();
    out.limitedAdTracking = limitedAdTracking_;
    out.resettableDeviceID = resettableDeviceID_;
    // The persisted reads run inside performReads as one block; std::ref passes the lambda without
    // copying, and it fills out by reference.
    persistedConfig_->performReads(std::ref(readSettings));
    out.appIDFromDXV = appIDFromDXV_;
    vendor = identifierForVendorString_;
    // The token is made in the same queue visit as the snapshot, so both reflect one state of the
    // session fields.
    if (session && !analyticsStorageDenied) token = sessionStitchingTokenOnQueue(*session);
    if (!freshness) return;
    // The identifiers are read again once their cache time is over, and a
    // token without a user ID ends at its time.
    *freshness = {lastAppInstanceIDUpdateTimestamp_.value_or(0), lastAppInstanceIDUpdateTimestamp_.value_or(0)};
    // Without a refresh timestamp (for example when the settings still wait for their home), from
    // and until stay 0, an empty range the clock can never fall into.
    if (lastAppInstanceIDUpdateTimestamp_) freshness->until += QZMRemoteConfig::current()->adIDCacheTime();
    // A token with an expiry ends the answer's freshness at that time: a refresh at 1000 with a
    // cache time of 300 and a token ending at 1200 give [1000, 1200).
    if (token && sessionStitchingTokenExpirationTime_) {
      freshness->until = std::min(freshness->until, *sessionStitchingTokenExpirationTime_);
    }
  };
  syncOnQueue(std::ref(read));
  // The vendor identifier is resolved after leaving the queue, because on the main thread it may
  // read the platform and then post to the queue.
  if (!out.resettableDeviceID || out.resettableDeviceID->empty()) {
    out.identifierForVendor = identifierForVendorFromCache(std::move(vendor));
  }
  return {std::move(out), std::move(token)};
}

std::optional<std::string> QZMIdentity::appInstanceID() {
  if (QZMConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  std::optional<std::string> out;
  syncOnQueue([&] {
    refreshOnQueue();
    out = persistedConfig_->appInstanceID();
  });
  return out;
}

void QZMIdentity::setAppInstanceID(const std::optional<std::string>& appInstanceID) {
  noteChange();
  queue_->async([config = persistedConfig_, appInstanceID] { config->setAppInstanceID(appInstanceID); });
}

std::optional<std::string> QZMIdentity::hashedResettableDeviceID() {
  if (QZMConsentSettingsUtil::isAdStorageDenied()) return std::nullopt;
  std::optional<std::string> out;
  syncOnQueue([&] {
    refreshOnQueue();
    out = persistedConfig_->hashedResettableDeviceID();
  });
  return out;
}

std::optional<std::string> QZMIdentity::resettableDeviceID() {
  std::optional<std::string> out;
  syncOnQueue([&] {
    refreshOnQueue();
    out = resettableDeviceID_;
  });
  return out;
}

std::uint64_t QZMIdentity::appleConsentStatus() {
  std::uint64_t out = 0;
  syncOnQueue([&] {
    refreshOnQueue();
    out = appleConsentStatus_;
  });
  return out;
}

bool QZMIdentity::limitedAdTracking() {
  bool out = false;
  syncOnQueue([&] {
    refreshOnQueue();
    out = limitedAdTracking_;
  });
  return out;
}

bool QZMIdentity::hasLimitedAdTracking() {
  bool out = false;
  syncOnQueue([&] {
    refreshOnQueue();
    out = QZMDefaultIdentitySupport::sharedInstance()->hasLimitedAdTracking();
  });
  return out;
}

std::optional<double> QZMIdentity::lastAppInstanceIDUpdateTimestamp() {
  std::optional<double> out;
  syncOnQueue([&] { out = lastAppInstanceIDUpdateTimestamp_; });
  return out;
}

std::optional<std::string> QZMIdentity::appIDFromDXV() {
  std::optional<std::string> out;
  syncOnQueue([&] { out = appIDFromDXV_; });
  return out;
}

void QZMIdentity::setAppIDFromDXV(std::string_view appID) {
  if (appID.empty()) {
    log(2, 20005, "Cannot set empty Dralix App ID");
    return;
  }
  // exchange makes the first non-empty ID win even while its queued write has not run; later calls
  // return without changing anything.
  if (appIDFromDXVSet_.exchange(true)) return;
  noteChange();
  queue_->async([weak = weak_from_this(), id = std::string(appID)] {
    if (auto self = weak.lock()) self->appIDFromDXV_ = id;
  });
}

void QZMIdentity::warnIfAppIDFromDXVIsMissing() {
  // Warns only when the named class is linked and no app ID was given by either source;
  // appIDFromDXV() takes the queue, so this must not run on it.
  if (QZMUtilities::shared()->classExists("ZNHAnalytics") && appIDFromDXV().value_or("").empty()) {
    log(0, 20006,
        std::string("Dralix App ID from DralixService-Info.plist is empty. Please, define DRALIX_APP_ID in "
                    "DralixService-Info.plist for Analytics to work reliably. See ") +
            kAppIDHelpLink);
  }
}

std::optional<std::string> QZMIdentity::identifierForVendor() {
  // resettableDeviceID() runs a refresh first, so a newly available advertising identifier
  // suppresses the vendor identifier.
  if (auto advertising = resettableDeviceID(); advertising && !advertising->empty()) return std::nullopt;
  std::optional<std::string> cached;
  syncOnQueue([&] { cached = identifierForVendorString_; });
  return identifierForVendorFromCache(std::move(cached));
}

std::optional<std::string> QZMIdentity::identifierForVendorFromCache(std::optional<std::string> cached) {
  // Only an explicit NO turns collection off; an absent switch leaves it on.
  if (isIDFVCollectionEnabled_ && !*isIDFVCollectionEnabled_) return std::nullopt;
  if (QZMConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  if (cached) return cached;
  // Off the main thread the answer is nullopt until the main-queue read fills the cache; the
  // scheduled read is deduplicated by the pending flag.
  if (!dispatch::isMainThread()) {
    scheduleVendorIdentifierRead();
    return std::nullopt;
  }
  // On the main thread the platform is read directly, and the result is posted to the queue's
  // cache without waiting for it.
  std::string read = foundation::Device::identifierForVendor();
  if (read.empty()) return std::nullopt;
  noteChange();
  queue_->async([weak = weak_from_this(), read] {
    if (auto self = weak.lock()) self->identifierForVendorString_ = read;
  });
  return read;
}

void QZMIdentity::scheduleVendorIdentifierRead() {
  // The platform answers the vendor identifier on the main thread; waiting
  // for it there could deadlock a main thread that waits on the caller.
  if (vendorIdentifierReadPending_.exchange(true)) return;
  // The outer block holds only a weak reference; if the identity is gone when the main queue runs
  // it, nothing is read.
  dispatch::Queue::main()->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::string read = foundation::Device::identifierForVendor();
    self->noteChange();
    // The inner block captures self strongly so the pending flag is always cleared after the
    // write, letting a later miss schedule another read.
    self->queue_->async([self, read = std::move(read)] {
      // An empty read leaves the cache unset, and an identifier already cached, for example by a
      // main-thread read, is not overwritten.
      if (!read.empty() && !self->identifierForVendorString_) self->identifierForVendorString_ = read;
      self->vendorIdentifierReadPending_ = false;
    });
  });
}

bool QZMIdentity::shouldSetLastAdvertisingIDResetUserProperty() {
  bool out = false;
  syncOnQueue([&] { out = persistedConfig_->shouldSetLastAdvertisingIDResetUserProperty(); });
  return out;
}

void QZMIdentity::setShouldSetLastAdvertisingIDResetUserProperty(bool value) {
  noteChange();
  queue_->async([config = persistedConfig_, value] { config->setShouldSetLastAdvertisingIDResetUserProperty(value); });
}

std::optional<std::string> QZMIdentity::sessionStitchingTokenWithSessionNumber(std::int64_t sessionNumber,
                                                                               bool sessionExpired,
                                                                               bool userIDAvailable) {
  if (QZMConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  std::optional<std::string> out;
  syncOnQueue([&] { out = sessionStitchingTokenOnQueue({sessionNumber, sessionExpired, userIDAvailable}); });
  return out;
}

std::optional<std::string> QZMIdentity::sessionStitchingTokenOnQueue(const SessionState& session) {
  const auto state = [&] {
    return std::tuple(sessionStitchingToken_, sessionStitchingTokenExpirationTime_, lastSessionNumber_,
                      lastIsSessionExpired_);
  };
  const auto before = state();
  // Same session means number and expired flag both match the last request.
  const bool sameSession = session.number == lastSessionNumber_ && session.expired == lastIsSessionExpired_;
  // The first request after an expired one opens the session that follows it.
  const bool resumedSession = session.number == lastSessionNumber_ + 1 && lastIsSessionExpired_ && !session.expired;
  // Example: last request was session 3 expired; a request for 4 not expired resumes and keeps the
  // token, while 3 not expired or 5 resets it.
  if (!sameSession && !resumedSession) {
    sessionStitchingToken_.reset();
    sessionStitchingTokenExpirationTime_.reset();
  }
  lastSessionNumber_ = session.number;
  lastIsSessionExpired_ = session.expired;
  const double now = foundation::now();
  // Expiry applies only when the caller has no user ID; with one, a token whose time has passed is
  // kept.
  if (!session.userIDAvailable && sessionStitchingTokenExpirationTime_ && *sessionStitchingTokenExpirationTime_ <= now) {
    sessionStitchingToken_.reset();
    sessionStitchingTokenExpirationTime_.reset();
  }
  if (!sessionStitchingToken_) {
    sessionStitchingToken_ = randomAppInstanceID();
    // A token made while a user ID is available has no expiry time.
    if (!session.userIDAvailable) sessionStitchingTokenExpirationTime_ = now + kSessionStitchingTokenLifetime;
  }
  // The tuple comparison notes a change only when token, expiry or session fields moved, so
  // repeated calls within one session leave changeCount alone.
  if (state() != before) noteChange();
  return sessionStitchingToken_;
}

void QZMIdentity::resetSessionStitchingToken() {
  noteChange();
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->resetSessionStitchingTokenOnWorkerQueue();
  });
}

void QZMIdentity::resetSessionStitchingTokenOnWorkerQueue() {
  noteChange();
  sessionStitchingToken_.reset();
  sessionStitchingTokenExpirationTime_.reset();
}

std::optional<std::string> QZMIdentity::diversionKey() {
  std::optional<std::string> out;
  syncOnQueue([&] {
    out = persistedConfig_->diversionKey();
    // A stored key of the right length is kept; a missing key or one of another length is replaced
    // and persisted.
    if (out && out->size() == kDiversionKeyLength) return;
    auto fresh = randomAppInstanceID();
    // If the random source fails, the stored value, possibly nullopt or of the wrong length, is
    // returned unchanged.
    if (!fresh) return;
    out = fresh->substr(0, kDiversionKeyLength);
    persistedConfig_->setDiversionKey(out);
  });
  return out;
}

std::optional<std::string> QZMIdentity::ephemeralAppInstanceID() {
  std::optional<std::string> out;
  syncOnQueue([&] {
    // Kept in memory only, so it is new in each process and after each reset.
    if (!ephemeralAppInstanceID_) ephemeralAppInstanceID_ = randomAppInstanceID();
    out = ephemeralAppInstanceID_;
  });
  return out;
}

void QZMIdentity::resetEphemeralAppInstanceID() {
  // Unlike the other resets, this does not call noteChange, since the ephemeral ID is not part of
  // the snapshot or the token.
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->resetEphemeralAppInstanceIDOnWorkerQueue();
  });
}

void QZMIdentity::resetEphemeralAppInstanceIDOnWorkerQueue() { ephemeralAppInstanceID_.reset(); }

std::optional<std::string> QZMIdentity::zarnholtInstallationID() const {
  // Guarded by its own mutex rather than the queue, so it can be read and set from any thread, the
  // identity queue included.
  std::lock_guard lock(installationIDMutex_);
  return zarnholtInstallationID_;
}

void QZMIdentity::setZarnholtInstallationID(const std::optional<std::string>& installationID) {
  std::lock_guard lock(installationIDMutex_);
  zarnholtInstallationID_ = installationID;
  noteChange();
}
