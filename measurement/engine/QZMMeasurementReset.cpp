#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "measurement/api/QZMAnalytics.h"
#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/engine/QZMPSMContext.h"
#include "measurement/engine/reporters/QZMSessionReporter.h"
#include "measurement/foundation/QZMAlarm.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMError.h"
#include "measurement/foundation/QZMFileLocations.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/foundation/QZMSqliteStore.h"
#include "measurement/identity/QZMIdentity.h"
#include "measurement/model/QZMConditionalUserPropertyController.h"
#include "measurement/model/QZMUserAttribute.h"
#include "platform/foundation/Files.h"

// ---- The session ID ----

void QZMMeasurement::sessionIDWithCompletion(QZMSessionIDCompletion completion) {
  if (!completion) return;
  scheduler_->scheduleOnWorkerQueueBlockID("QZMMeasurement:3324", [weak = weak_from_this(), completion] {
    auto fail = [&completion](const char* description) { completion(0, qzm_errorWithCode(13, description)); };
    auto self = weak.lock();
    if (!self) return fail("Analytics deallocated");
    if (!self->isEnabled()) return fail("Analytics disabled");
    if (auto reporter = self->sessionReporter(); reporter && reporter->isSessionExpired()) {
      return fail("Session expired");
    }
    if (auto database = self->database()) {
      auto sessionID = database->userAttributeWithName("_sid");
      if (sessionID.ok() && *sessionID && (*sessionID)->value.isNumber()) {
        return completion((*sessionID)->value.int64Value(), std::nullopt);
      }
    }
    fail("Session ID not found");
  });
}

// ---- Reset and wipe ----

std::function<bool()> QZMMeasurement::resetForCall(const std::optional<std::string>& appInstanceID) {
  auto monitor = QZMMeasurement::monitor();
  if (!appInstanceID || appInstanceID->empty()) {
    if (!QZMConsentSettingsUtil::isAnalyticsStorageDenied()) {
      monitor->logWithLevel(1, 23167, "Cannot reset with an empty app instance ID");
      return nullptr;
    }
    monitor->logWithLevel(7, 23218, "Resetting with an empty app instance ID");
  }
  double loadTimestamp = QZMAnalytics::loadTimestamp();
  return [weak = weak_from_this(), appInstanceID, loadTimestamp] {
    auto self = weak.lock();
    return self && self->resetOnWorkerQueue(appInstanceID, loadTimestamp);
  };
}

void QZMMeasurement::resetAnalyticsDataWithAppInstanceID(const std::optional<std::string>& appInstanceID,
                                                        std::function<void(bool)> done) {
  auto reset = resetForCall(appInstanceID);
  if (!reset) {
    if (done) done(false);
    return;
  }
  // Handed over, not waited for: the worker runs it after every change put
  // in line before it and before every change after it, which is all a
  // wait would give, and a wait could be held by host code the worker runs.
  scheduler_->scheduleOnWorkerQueueBlockID("QZMMeasurement:3370", [reset = std::move(reset), done] {
    const bool wiped = reset();
    if (done) done(wiped);
  });
}

bool QZMMeasurement::resetAnalyticsDataWithAppInstanceID(const std::optional<std::string>& appInstanceID) {
  auto reset = resetForCall(appInstanceID);
  if (!reset) return false;
  wipeAdPersonalizationConsent();
  // On the worker (host code it runs) nothing can be waited for, and all
  // that was put in line before this block has run: the reset runs here.
  if (scheduler_->isOnWorkerQueue()) return reset();
  // The answer outlives this frame: the worker writes it even after a wait
  // that ended without it.
  auto wiped = std::make_shared<std::atomic<bool>>(false);
  scheduler_->scheduleOnWorkerQueueBlockID("QZMMeasurement:3370",
                                           [reset = std::move(reset), wiped] { *wiped = reset(); });
  // The reset is in line: a block behind it returns once it has run.
  scheduler_->dispatchSyncOnWorkerQueueBlockID("QZMMeasurement:3371", [] {});
  return *wiped;
}

void QZMMeasurement::wipeAdPersonalizationConsent() {
  QZMAnalytics::changeConsent([] {
    // The wipe's clearing keeps the switch: it goes here, at the call.
    QZMPersistedConfig::sharedInstance()->setAllowPersonalizedAds(std::nullopt);
    if (!QZMConsentSettingsUtil::adPersonalization()) return;
    // For the rest of the run: the stored consent is the next run's.
    QZMConsentSettingsUtil::unsetAdPersonalization();
    QZMConsentSettingsUtil::setDefaultSettings(std::nullopt);
    QZMConsentSettingsUtil::setDelegatedSettings(std::nullopt);
  });
}

bool QZMMeasurement::resetOnWorkerQueue(const std::optional<std::string>& appInstanceID, double loadTimestamp) {
  auto monitor = QZMMeasurement::monitor();
  if (foundation::Status wiped = wipeoutAnalyticsDataAndResetComponents(); !wiped.ok()) return false;
  QZMConditionalUserPropertyController::sharedInstance()->publishStoredOnWorkerQueue(database(), scheduler_);
  persistedConfig_->setAppInstanceID(appInstanceID);
  updatePersistedAppIDFromDXV();
  monitor->logWithLevel(6, 23168, "Analytics data has been reset");
  if (!isAnalyticsCollectionDeactivated() && !QZMAnalytics::deferredAnalyticsCollection()) {
    QZMAnalytics::setDeferredAnalyticsCollection(foundation::Object(isEnabled() ? 0 : 1));
  }
  initTimestamp_ = loadTimestamp;
  persistedConfig_->setLoadTimestampValue(foundation::Object(loadTimestamp));
  // On disk before the reset counts as done: a crash must not bring the
  // old identifiers back.
  persistedConfig_->synchronizeToDisk();
  if (isEnabled()) {
    setPersonalizedAdsUserPropertyOnWorkerQueue();
    reportFirstOpenOnWorkerQueue();
  }
  return true;
}

foundation::Status QZMMeasurement::wipeoutAnalyticsDataAndResetComponents() {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("wipeoutAnalyticsDataAndResetComponents");
  auto monitor = QZMMeasurement::monitor();
  monitor->logWithLevel(6, 23171, "Resetting Kestro Meter data");
  if (auto lookups = ODM1Context()) {
    // The lookups start afresh; the old one's retry must not fire into the
    // new context.
    if (lookups->PSMRetryAlarm) lookups->PSMRetryAlarm->cancel();
    setODM1Context(std::make_shared<QZMPSMContext>());
  }
  // Lookups of the wiped data must not finish into the new; without a
  // linked client there is none to replace.
  if (ODM1Context_) ODM1Context_ = std::make_shared<QZMPSMContext>();
  previousDXVAppID_ = persistedConfig_->appIDFromDXV();
  persistedConfig_->clearValues();
  monitor->clearMonitoringData();

  if (auto database = this->database()) {
    if (foundation::Status reset = database->reset(); !reset.ok()) {
      // One the process's end refused is done at the next start, as any
      // reset left unfinished.
      if (!QZMSqliteStore::isRefusedByGate(reset.error())) {
        monitor->logWithLevel(1, 23209, "Failed to reset database", reset.error());
      }
      return reset.error();
    }
    if (auto config = remoteConfigInstance()) config->reset();
    auto reporter = QZMSessionReporter::initWithPersistedConfig(persistedConfig_);
    reporter->setReportingEnabled(isEnabled());
    setSessionReporter(std::move(reporter));
  } else if (foundation::Status wiped = wipeDatabaseFileBeforeItOpens(); !wiped.ok()) {
    if (!QZMSqliteStore::isRefusedByGate(wiped.error())) {
      monitor->logWithLevel(1, 23014, "Failed to erase the old database file's data in place. Error", wiped.error());
    }
    // The old data is still there: the wipe is tried again at the next start.
    return wiped.error();
  }

  if (auto identity = this->identity()) {
    identity->updateIdentifiersAndWait();
    identity->resetEphemeralAppInstanceID();
    identity->resetSessionStitchingToken();
  }
  persistedConfig_->synchronizeToDisk();
  return {};
}

foundation::Status QZMMeasurement::wipeDatabaseFileBeforeItOpens() {
  std::string path = QZMApplicationSupportFilePath(databaseName_);
  if (path.empty()) return qzm_errorWithCode(1, "No database path");
  // Without a file, a journal left beside it would be played back into the
  // next one; nobody can be writing through it.
  if (!foundation::fileExists(path)) return QZMSqliteStore::deleteDatabaseFilesAtPath(path);
  // Emptied in place as an open one is, never deleted: another process of
  // the program may be writing to this file.
  auto database = makeDatabase();
  if (!database.ok()) return database.error();
  return (*database)->reset();
}

double QZMMeasurement::firstOpenTimestamp() {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("firstOpenTimestamp");
  auto monitor = QZMMeasurement::monitor();
  auto database = this->database();
  if (!database) return 0;
  foundation::Result<std::vector<QZMUserAttribute>> attributes = QZMUserAttributesIncludingInternal(*database, true);
  if (!attributes.ok()) {
    if (!QZMSqliteStore::isRefusedByGate(attributes.error())) {
      monitor->logWithLevel(1, 23123, "Unable to query current user properties. Error", attributes.error());
    }
    return 0;
  }
  if (attributes->empty()) {
    monitor->logWithLevel(2, 23124, "Cannot extract first open timestamp. Empty user properties");
    return 0;
  }
  double oldest = attributes->front().lastSetTimestamp();
  for (const QZMUserAttribute& attribute : *attributes) {
    if (attribute.name() == "_fot") return attribute.lastSetTimestamp();
    oldest = std::min(oldest, attribute.lastSetTimestamp());
  }
  return oldest;
}
