/*
 * Runs the measurement engine's startup reports. These cover the first open and its install flag,
 * the launch session, app and OS version changes, the ad-personalisation property, a cached
 * campaign record built from a stored property, and a session number backfilled from event
 * aggregates. reportFirstOpenOnWorkerQueue drives most of this: when no "_fot" property exists it
 * writes "_fi" and then "_fot", reading each back before going on, then logs the first-open event,
 * starts the session and reports any stored campaign link. Database failures are handled the same
 * way throughout: an error the store's gate refused returns quietly, and any other is logged at
 * level 1 before returning. The worker-queue methods first check that they run on a background
 * thread.
 */
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "measurement/api/QZMAnalytics.h"
#include "measurement/api/QZMStoredDeepLink.h"
#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/engine/QZMEventAccount.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/engine/reporters/QZMScreenViewReporter.h"
#include "measurement/engine/reporters/QZMSessionReporter.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMError.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMPlatformUtilities.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/foundation/QZMSqliteStore.h"
#include "measurement/foundation/QZMUserDefaults.h"
#include "measurement/identity/QZMIdentity.h"
#include "measurement/model/QZMEvent.h"
#include "measurement/model/QZMEventFunctions.h"
#include "measurement/model/QZMEventNames.h"
#include "measurement/model/QZMUserAttribute.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/store/StoreKit.h"
#include "platform/ui/Application.h"

namespace {

using foundation::Dictionary;
using foundation::Object;

// One hour, 60 × 60 × 1000 milliseconds: the step that timestampMillisRoundedUpToNextHour rounds
// to.
constexpr std::int64_t kHourMilliseconds = 3'600'000;

// The platform's reading of a text as a Boolean: after blanks and a sign,
// "Y", "y", "T", "t" or a digit other than 0 is true.
bool textBoolValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  // Empty text, blanks only, a lone sign or all zeros gives false; " -0x" stops at 'x' and is
  // false too.
  if (i >= text.size()) return false;
  char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// A launch the system prewarmed before the user opened the app: its session
// starts when its scene connects, not now.
bool isPrewarmedSceneLaunch() {
  // Both conditions must hold: OS major version 15 or later, and a scene manifest in the Info
  // dictionary. Otherwise the launch is treated as ordinary and never reads the environment.
  if (QZMEnvironmentInfo::sharedInstance()->deviceOSMajorVersion() < 15) return false;
  if (!foundation::Bundle::main()->objectForInfoDictionaryKey("UIApplicationSceneManifest")) return false;
  std::optional<std::string> prewarm = foundation::ProcessInfo::environmentValue("ActivePrewarm");
  return prewarm && textBoolValue(*prewarm);
}

// Missing text, text that does not start with a digit or '-' (blanks and '+' included), or a
// number out of int64 range gives 0. from_chars stops at the first non-digit, so "12abc" gives 12.
std::int64_t decimalValue(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::int64_t value = 0;
  auto parsed = std::from_chars(text->data(), text->data() + text->size(), value);
  return parsed.ec == std::errc() ? value : 0;
}

// Every property this file sets automatically goes through here with origin "auto". When the
// initializer refuses, the result is empty and callers skip the set.
std::optional<QZMUserAttribute> autoAttribute(std::string name, QZMValue value, double timestamp) {
  return QZMUserAttribute::initWithOrigin("auto", std::move(name), std::move(value), timestamp);
}

}  // namespace

// ---- First open ----

void QZMMeasurement::reportFirstOpenOnWorkerQueue() {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("reportFirstOpenOnWorkerQueue");
  auto monitor = QZMMeasurement::monitor();
  auto database = this->database();
  if (!database) return;
  // A stored "_fot" means a first open was already recorded. A failed query ends the report before
  // anything is written.
  foundation::Result<bool> hasFirstOpen = database->containsUserAttributeWithName("_fot");
  if (!hasFirstOpen.ok()) {
    if (QZMSqliteStore::isRefusedByGate(hasFirstOpen.error())) return;
    monitor->logWithLevel(1, 23019, "Failed to query first open property. Error", hasFirstOpen.error());
    return;
  }
  foundation::Result<std::optional<std::string>> storedCount = previousFirstOpenCount();
  // A failed read or an unparsable count is taken as 0.
  std::int64_t previousCount = storedCount.ok() ? decimalValue(*storedCount) : 0;
  double initTimestamp = this->initTimestamp();

  // Already opened before: no first-open event is sent. The stored count is raised to at least 1,
  // deferred collection is cleared, and a session starts now if the app is active, or when the
  // scene connects for a prewarmed launch.
  if (*hasFirstOpen) {
    if (previousCount < 1) setPreviousFirstOpenCount("1");
    QZMAnalytics::setDeferredAnalyticsCollection(std::nullopt);
    if (isPrewarmedSceneLaunch()) {
      reportSessionStartWhenSceneWillConnectOnWorkerQueue();
    } else if (QZMScreenViewReporter::sharedInstance()->isAppActive()) {
      reportSessionStartOnWorkerQueueWithTimestamp(initTimestamp, false);
    }
    persistedConfig_->setLoadTimestampValue(std::nullopt);
    return;
  }

  // An earlier install on the device, or this one's own install, makes this
  // the first open after an install; a first open that a data reset brings
  // is none.
  std::int64_t installFlag = previousCount >= 1 || !QZMAnalytics::needFirstOpenAfterReset() ? 1 : 0;
  // 0 means no first open was ever stored, and the init time is used instead. Otherwise the stored
  // value is turned back into seconds: 1,700,000,000,500 ms gives 1,700,000,000.5 s.
  std::int64_t storedFirstOpenMillis = persistedConfig_->firstOpenTimestampMilliseconds();
  double installTimestamp =
      storedFirstOpenMillis != 0 ? static_cast<double>(storedFirstOpenMillis) / 1000.0 : initTimestamp;
  // "_fi" is set and read back before "_fot", so a report that stops here leaves "_fot" absent and
  // the whole report runs again on the next start.
  if (auto attribute = autoAttribute("_fi", QZMValue::initWithInt64(installFlag), installTimestamp)) {
    setUserAttributeOnWorkerQueue(*attribute);
  }
  foundation::Result<bool> hasInstallFlag = database->containsUserAttributeWithName("_fi");
  if (!hasInstallFlag.ok()) {
    if (QZMSqliteStore::isRefusedByGate(hasInstallFlag.error())) return;
    monitor->logWithLevel(1, 23161, "Failed to query first open after install property after setting it. Error",
                          hasInstallFlag.error());
    return;
  }
  // Once the account has closed, the set was refused (and said so if
  // anything else failed): the next start sets it.
  if (!*hasInstallFlag) {
    if (QZMEventAccount::isClosed()) return;
    monitor->logWithLevel(1, 23162, "Failed to set first open after install property");
    return;
  }

  // Kept in milliseconds for the rounded "_fot" value, the persisted first-open time and the
  // campaign click time below.
  std::int64_t firstOpenMillis = QZMMillisecondsFromSeconds(initTimestamp);
  // The value is rounded up to the next whole hour, for example 5,400,000 ms (1.5 h) becomes
  // 7,200,000. The attribute's own timestamp stays the unrounded init time.
  if (auto attribute = autoAttribute(
          "_fot", QZMValue::initWithInt64(timestampMillisRoundedUpToNextHour(firstOpenMillis)), initTimestamp)) {
    setUserAttributeOnWorkerQueue(*attribute);
  }
  hasFirstOpen = database->containsUserAttributeWithName("_fot");
  if (!hasFirstOpen.ok()) {
    if (QZMSqliteStore::isRefusedByGate(hasFirstOpen.error())) return;
    monitor->logWithLevel(1, 23020, "Failed to query first open property after setting it. Error",
                          hasFirstOpen.error());
    return;
  }
  if (!*hasFirstOpen) {
    if (QZMEventAccount::isClosed()) return;
    monitor->logWithLevel(1, 23021, "Failed to set first open property");
    return;
  }

  auto config = remoteConfigOrDefault();
  bool efficientEngagement = config->efficientEngagementReportingEnabled();
  // "_pfo" is the previous count floored at 0, so a count of -3 sends 0. "_uwa" is 1 -
  // installFlag: 0 after an install and 1 for a first open brought by a data reset.
  QZMDictionary firstOpenParameters{
      {"_pfo", std::max<std::int64_t>(previousCount, 0)},
      {"_uwa", 1 - installFlag},
  };
  // Sent with one first open only.
  if (previousDXVAppID_ && !previousDXVAppID_->empty()) firstOpenParameters["_pgmp"] = *previousDXVAppID_;
  previousDXVAppID_.reset();
  // "_dac" is added only when deferred collection holds true. It is cleared after the event is
  // handled, so a later first open does not repeat it.
  if (auto deferred = QZMAnalytics::deferredAnalyticsCollection(); deferred && deferred->boolValue()) {
    firstOpenParameters["_dac"] = 1;
  }
  if (efficientEngagement) firstOpenParameters["_et"] = 1;
  // Read once and added to both the "_f" and the "_e" event, so they carry the same screen.
  QZMDictionary screenParameters = QZMScreenViewReporter::sharedInstance()->screenParameters();
  if (auto event = QZMEvent::initWithOrigin("auto", false, "_f", initTimestamp, 0, firstOpenParameters)) {
    event->addScreenParameters(screenParameters);
    handleInternalEventOnWorkerQueue(std::move(event));
  }

  QZMAnalytics::setDeferredAnalyticsCollection(std::nullopt);
  persistedConfig_->setLoadTimestampValue(std::nullopt);
  // Handled after the "_f" event, so the first open precedes the session start in the worker
  // queue's order. Nothing starts while the app is inactive.
  if (QZMScreenViewReporter::sharedInstance()->isAppActive()) {
    reportSessionStartOnWorkerQueueWithTimestamp(initTimestamp, false);
  }
  // The "_e" event is sent only while redundant engagement removal is off. With efficient
  // engagement on, it also carries "_fr".
  if (!config->redundantEngagementRemovalEnabled()) {
    QZMDictionary engagementParameters{{"_et", 1}};
    if (efficientEngagement) engagementParameters["_fr"] = 1;
    if (auto event = QZMEvent::initWithOrigin("auto", false, "_e", initTimestamp, 0, engagementParameters)) {
      event->addScreenParameters(screenParameters);
      handleInternalEventOnWorkerQueue(std::move(event));
    }
  }
  // Persisted only after "_f" is handled. A later pass that finds no "_fot" takes its install time
  // from this value.
  persistedConfig_->setFirstOpenTimestampMilliseconds(firstOpenMillis);
  // The click time given is one millisecond before the first open.
  reportStoredCampaignEventOnWorkerQueue(firstOpenMillis - 1);
  if (shouldAllowAdNetworkRegistration()) {
    store::SKAdNetwork::registerAppForAdNetworkAttribution();
  } else {
    monitor->logWithLevel(7, 23217, "Opted out of registration for ad network attribution");
  }
}

// Reports a deep link saved earlier, then clears it, whether or not it is still within the
// attribution TTL.
void QZMMeasurement::reportStoredCampaignEventOnWorkerQueue(std::optional<std::int64_t> clickTimestampInMillis) {
  QZMScheduler::checkOnBackgroundThreadWithMethodName(
      "reportStoredCampaignEventWithClickTimestampInMillisOnWorkerQueue:");
  auto store = QZMUserDefaults::sharedUserDefaults();
  std::optional<std::string> link = store->stringForKey(kQZMStoredDeepLinkKey);
  // With no saved link, or an empty one, nothing is read, cleared or reported.
  if (!link || link->empty()) return;
  // Read before the link is cleared; it goes on as the open's stored timestamp.
  double storedTimestamp = store->doubleForKey(kQZMStoredDeepLinkTimestampKey);

  Dictionary extraParameters;
  if (QZMIsStoredDeepLinkOlderThan(*store, remoteConfigOrDefault()->attributionCacheTTLInterval())) {
    // Too old to name its campaign; only that there was one is told.
    link = "(not set)";
    extraParameters["utm_source"] = "(not set)";
    extraParameters["utm_medium"] = "(not set)";
    extraParameters["_cc"] = 1;
  } else {
    // A fresh link's "_cc" is QZMPreviousHourStartMilliseconds of the stored time in milliseconds;
    // a stale one gets 1.
    extraParameters["_cc"] = QZMPreviousHourStartMilliseconds(QZMMillisecondsFromSeconds(storedTimestamp));
  }
  // Cleared before the open is handled, so a later call finds no link and cannot report it a
  // second time.
  QZMClearStoredDeepLink(*store);
  handleOpenURLOnWorkerQueue(foundation::URL::withString(*link), clickTimestampInMillis, storedTimestamp,
                             extraParameters);
}

// ---- The launch session ----

void QZMMeasurement::reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground) {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("reportSessionStartOnWorkerQueueWithTimestamp:appInBackground:");
  auto reporter = sessionReporter();
  if (!reporter) return;
  // Checked and counted in one step: an activation on the main thread may
  // be starting this same session.
  std::optional<std::int64_t> sessionNumber = reporter->updatePropertiesForNewSessionStartIfExpired();
  if (!sessionNumber) return;
  // The name declared in the next statement shadows the count only inside that statement; the
  // event below uses the reporter's count.
  if (auto sessionID = reporter->sessionIDPropertyWithTimestamp(timestamp)) setUserAttributeOnWorkerQueue(*sessionID);
  if (auto sessionNumber = reporter->sessionNumberProperty()) setUserAttributeOnWorkerQueue(*sessionNumber);
  // The background flag goes out only when remote config allows it; otherwise the session reads as
  // foreground.
  bool inBackground = appInBackground && remoteConfigOrDefault()->appInBackgroundParameterEnabled();
  if (auto event = QZMSessionStartEvent(*sessionNumber, inBackground, timestamp)) {
    handleInternalEventOnWorkerQueue(std::move(event));
  }
}

void QZMMeasurement::reportSessionStart() {
  // The weak capture lets an instance destroyed before the block runs skip the start. The start
  // always uses the init timestamp and the foreground.
  scheduler_->scheduleOnWorkerQueueBlockID("QZMMeasurement:1091", [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->reportSessionStartOnWorkerQueueWithTimestamp(self->initTimestamp(), false);
  });
}

void QZMMeasurement::reportSessionStartWhenSceneWillConnectOnWorkerQueue() {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("reportSessionStartWhenSceneWillConnectOnWorkerQueue");
  // Below OS major version 13 no scene notification is observed, and no session starts by this
  // path.
  if (QZMEnvironmentInfo::sharedInstance()->deviceOSMajorVersion() < 13) return;
  auto& center = foundation::NotificationCenter::defaultCenter();
  // The first connection only: the observer removes itself.
  auto token = std::make_shared<std::optional<foundation::NotificationCenter::Token>>();
  auto tokenMutex = std::make_shared<std::mutex>();
  // Held until the token is stored, so a callback on another thread waits for the token rather
  // than finding it empty.
  std::lock_guard lock(*tokenMutex);
  *token = center.addObserverForName(
      ui::kSceneWillConnectNotification, nullptr, nullptr,
      [weak = weak_from_this(), token, tokenMutex](const foundation::Notification&) {
        std::optional<foundation::NotificationCenter::Token> held;
        {
          std::lock_guard lock(*tokenMutex);
          // Emptied under the lock, so only the first callback gets the token; any later one
          // returns at once.
          held = std::exchange(*token, std::nullopt);
        }
        if (!held) return;
        foundation::NotificationCenter::defaultCenter().removeObserver(*held);
        if (auto self = weak.lock()) self->reportSessionStart();
      });
}

// ---- Versions ----

void QZMMeasurement::reportAppUpdateOnWorkerQueue() {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("reportAppUpdateOnWorkerQueue");
  auto identity = this->identity();
  std::optional<std::string> current = identity ? identity->appVersion() : std::nullopt;
  std::optional<std::string> previous = persistedConfig_->appVersion();
  // Equal values, two missing versions included, mean no change: nothing is stored or logged.
  if (current == previous) return;
  persistedConfig_->setAppVersion(current);
  // The first version ever recorded is stored without an "_au" event, since there is no previous
  // version to report.
  if (previous && !previous->empty()) {
    QZMAnalytics::logInternalEventWithOrigin("auto", "_au", QZMDictionary{{"_pv", *previous}});
  }
}

void QZMMeasurement::reportOSUpdateOnWorkerQueue() {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("reportOSUpdateOnWorkerQueue");
  std::optional<std::string> current = QZMEnvironmentInfo::sharedInstance()->deviceOSVersion();
  std::optional<std::string> previous = persistedConfig_->osVersion();
  if (current == previous) return;
  persistedConfig_->setOsVersion(current);
  // As with the app version, an "_ou" event needs a non-empty previous OS version.
  if (previous && !previous->empty()) {
    QZMAnalytics::logInternalEventWithOrigin("auto", "_ou", QZMDictionary{{"_po", *previous}});
  }
}

// ---- Ad personalisation and campaign records ----

void QZMMeasurement::setPersonalizedAdsUserPropertyOnWorkerQueue() {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("setPersonalizedAdsUserPropertyOnWorkerQueue");
  auto monitor = QZMMeasurement::monitor();
  auto database = this->database();
  if (!database) return;
  auto stored = database->userAttributeWithName("_npa");
  if (!stored.ok()) {
    if (QZMSqliteStore::isRefusedByGate(stored.error())) return;
    monitor->logWithLevel(1, 23172, "Unable to read personalized ads user property. Error", stored.error());
    return;
  }
  // With no decision, a stored "_npa" is deleted and the diagnostic source reset to 0. Without a
  // stored property nothing is done.
  std::optional<std::int64_t> npa = shouldDisableAdPersonalization();
  if (!npa) {
    if (!*stored) return;
    if (foundation::Status deleted = database->deleteUserAttributeWithName("_npa"); !deleted.ok()) {
      if (QZMSqliteStore::isRefusedByGate(deleted.error())) return;
      monitor->logWithLevel(1, 23173, "Unable to remove personalized ads user property in the database. Error",
                            deleted.error());
      return;
    }
    monitor->logWithLevel(4, 23180, "No value set for personalized ads. Removing user property.");
    QZMConsentSettingsUtil::setDiagnosticSource(0, "ad_personalization");
    return;
  }
  // Changed when the property is absent, not a number, or holds another value: stored 0 against a
  // decision of 1 counts as changed.
  bool changed = !*stored || !(*stored)->value.isNumber() || (*stored)->value.int64Value() != *npa;
  // Consent holding no value takes one from what decides it now, read again
  // in the consent change's own step: a call may have changed consent or the
  // switch since the read above, and a value from that read would undo it.
  QZMAnalytics::changeConsent([this] {
    if (QZMConsentSettingsUtil::adPersonalization()) return;
    if (auto current = shouldDisableAdPersonalization()) updateAdPersonalizationConsentFromNPAValue(*current);
  });
  // The consent step is queued even when nothing changed; only the property write depends on the
  // change, and it is stamped with the current time.
  if (!changed) return;
  if (auto attribute = autoAttribute("_npa", QZMValue::initWithInt64(*npa), foundation::now())) {
    setUserAttributeOnWorkerQueue(*attribute);
  }
}

void QZMMeasurement::updateCachedAdCampaignInfoWithExistingGBRAIDProperty() {
  std::optional<Object> buffer = persistedConfig_->adCampaignInfoBuffer();
  // A non-empty cached buffer is kept as it is; the record is built only when none exists.
  if (buffer && buffer->isData() && !buffer->data()->empty()) return;
  auto database = this->database();
  if (!database) return;
  auto gbraid = database->userAttributeWithName("_gbraid");
  // A failed read, a missing "_gbraid" or a non-string value returns silently, with no log.
  if (!gbraid.ok() || !*gbraid || !(*gbraid)->value.isString()) return;
  auto record = QZMPBAdCampaignInfo::initWithMessageInfo(nullptr);
  if (!record) return;
  NANOSetString(record.get(), QZMPBAdCampaignInfo::kBraidId, *(*gbraid)->value.string());
  // The click time is the time the "_gbraid" property was set, in milliseconds.
  NANOSetInt64(record.get(), QZMPBAdCampaignInfo::kClickTimestampMillis,
               QZMMillisecondsFromSeconds((*gbraid)->setTimestamp));
  if (std::optional<foundation::Data> encoded = record->protoBuffer()) {
    persistedConfig_->setAdCampaignInfoBuffer(Object(std::move(*encoded)));
  }
}

void QZMMeasurement::backfillSessionNumber() {
  // Only a zero session number is backfilled; any other value is left as it is.
  if (persistedConfig_->sessionNumber() != 0) return;
  auto database = this->database();
  if (!database) return;
  auto aggregates = database->eventAggregatesWithName("_s");
  if (!aggregates.ok()) {
    if (QZMSqliteStore::isRefusedByGate(aggregates.error())) return;
    monitor()->logWithLevel(1, 23063, "Unable to query event aggregates. Name, error", QZMEventNameForLogging("_s"),
                            aggregates.error());
    return;
  }
  // With no "_s" aggregate the number stays 0, so the next call queries again.
  persistedConfig_->setSessionNumber(*aggregates ? (*aggregates)->lifetimeCount : 0);
}

// ---- Times and files ----

std::int64_t QZMMeasurement::timestampMillisRoundedUpToNextHour(std::int64_t milliseconds) {
  // Truncates to the start of the hour and adds one hour, so an exact hour also moves on:
  // 7,200,000 and 7,200,001 both give 10,800,000.
  std::int64_t hourStart = milliseconds / kHourMilliseconds * kHourMilliseconds;
  // Near the top of the int64 range the result saturates at the maximum instead of overflowing.
  if (hourStart > std::numeric_limits<std::int64_t>::max() - kHourMilliseconds) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return hourStart + kHourMilliseconds;
}

std::optional<Dictionary> QZMMeasurement::fileAttributesForPath(const std::string& path) {
  // An empty path returns nothing without logging.
  if (path.empty()) return std::nullopt;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // errno is saved before logging, since the logging calls may change it.
    int error = errno;
    monitor()->logWithLevel(5, 23022, "Unable to read attributes of path. Path, error", path,
                            foundation::Error("NSPOSIXErrorDomain", error, std::strerror(error)));
    return std::nullopt;
  }
  const char* type = S_ISDIR(info.st_mode) ? "NSFileTypeDirectory"
                     : S_ISREG(info.st_mode) ? "NSFileTypeRegular"
                     : S_ISLNK(info.st_mode) ? "NSFileTypeSymbolicLink"
                                             : "NSFileTypeUnknown";
  // Seconds plus nanoseconds as fractional seconds: 10 s and 500,000,000 ns give 10.5.
  double modified = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
  return Dictionary{
      {"NSFileType", type},
      {"NSFileSize", static_cast<std::int64_t>(info.st_size)},
      {"NSFilePosixPermissions", static_cast<std::int64_t>(info.st_mode & 07777)},
      {"NSFileModificationDate", foundation::Date{modified}},
  };
}
