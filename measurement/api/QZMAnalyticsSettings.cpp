#include <algorithm>
#include <functional>
#include <mutex>

#include "measurement/api/QZMAnalytics.h"
#include "measurement/api/QZMAnalyticsState.h"
#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMUserDefaults.h"

namespace {

using foundation::Dictionary;
using foundation::Object;

std::optional<Dictionary> storedDictionary(const char* key) {
  return QZMAnalytics::settingsStore()->dictionaryForKey(key);
}

// Recursive: a change may clear or store consent through the calls below,
// which take it too.
std::recursive_mutex& consentChanges() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}

}  // namespace

std::shared_ptr<QZMUserDefaults> QZMAnalytics::settingsStore() {
  static auto* store = new std::shared_ptr<QZMUserDefaults>(QZMUserDefaults::initWithSuiteName(kQZMAnalyticsSuiteName));
  return *store;
}

// ---- Reset bookkeeping ----

std::int64_t QZMAnalytics::resetRetryCount() { return settingsStore()->integerForKey(kQZMResetRetryCountKey); }

void QZMAnalytics::setResetRetryCount(std::int64_t count) {
  if (count < 1) {
    settingsStore()->removeObjectForKey(kQZMResetRetryCountKey);
  } else {
    settingsStore()->setInteger(count, kQZMResetRetryCountKey);
  }
}

bool QZMAnalytics::needFirstOpenAfterReset() { return settingsStore()->boolForKey(kQZMNeedFirstOpenAfterResetKey); }

void QZMAnalytics::setNeedFirstOpenAfterReset(bool need) {
  settingsStore()->setBool(need, kQZMNeedFirstOpenAfterResetKey);
}

void QZMAnalytics::removeNeedFirstOpenAfterReset() {
  settingsStore()->removeObjectForKey(kQZMNeedFirstOpenAfterResetKey);
}

std::optional<std::string> QZMAnalytics::appInstanceIDAfterReset() {
  return settingsStore()->stringForKey(kQZMAppInstanceIDAfterResetKey);
}

void QZMAnalytics::setAppInstanceIDAfterReset(const std::optional<std::string>& appInstanceID) {
  settingsStore()->setObject(appInstanceID ? Object(*appInstanceID) : Object(), kQZMAppInstanceIDAfterResetKey);
}

std::optional<Object> QZMAnalytics::deferredAnalyticsCollection() {
  return settingsStore()->objectForKey(kQZMDeferredAnalyticsCollectionKey);
}

void QZMAnalytics::setDeferredAnalyticsCollection(const std::optional<Object>& value) {
  settingsStore()->setObject(value.value_or(Object()), kQZMDeferredAnalyticsCollectionKey);
}

// ---- Consent ----

void QZMAnalytics::setConsent(const Dictionary& settings) { setConsent(settings, kQZMConsentSettings1PKey); }

void QZMAnalytics::setConsent(const Dictionary& settings, const std::string& key) {
  if (!QZMAnalyticsAdmitCall()) return;
  auto monitor = QZMMeasurement::monitor();
  loadPersistedConsentSettings();
  Dictionary valid = QZMConsentSettingsUtil::consentSettingsFromDictionary(settings);
  std::erase_if(valid, [&](const auto& entry) {
    const std::string* text = entry.second.string();
    if (text && (*text == kQZMConsentGranted || *text == kQZMConsentDenied)) return false;
    monitor->logWithLevel(3, 25042,
                          "Valid consent values are 'granted' and 'denied'. Ignoring invalid consent setting",
                          QZMLogContext(entry.second));
    return true;
  });
  if (valid.empty()) {
    monitor->logWithLevel(3, 25041, "Discarding empty consent settings");
    return;
  }
  QZMConsentSource source = key == kQZMConsentSettingsTCFKey  ? kQZMConsentSourceTCF
                            : key == kQZMConsentSettings3PKey ? kQZMConsentSourceAPI
                                                              : kQZMConsentSourceOtherKey;
  bool accepted = false;
  bool adUserDataWasDenied = false;
  changeConsent([&] {
    if (!QZMConsentSettingsUtil::isConsentSourceHigherPriority(source)) return;
    accepted = true;
    adUserDataWasDenied = QZMConsentSettingsUtil::isAdUserDataDenied();
    QZMConsentSettingsUtil::updateSettings(valid, source);
    persistConsentSettings(QZMConsentSettingsUtil::consentSettings(), source);
  });
  if (!accepted) {
    monitor->logWithLevel(3, 25043, "Ignoring lower priority consent settings");
    return;
  }
  if (source == kQZMConsentSourceAPI) monitor->logWithLevel(8, 25055, QZMConsentSettingsUtil::description());
  // Where the configuration sets consent defaults, a change of the ad user
  // data consent is reported.
  if (!QZMMeasurement::remoteConfig()->consentDefaults().empty() &&
      QZMConsentSettingsUtil::didAdUserDataConsentChange(adUserDataWasDenied)) {
    logInternalEventWithOrigin(kQZMOriginAuto, "_dcu", QZMDictionary{{"_r", QZMValue::initWithInt64(1)}});
  }
  // The value given, not a read of the state: another thread may have
  // changed it since.
  if (auto given = valid.find(kQZMConsentTypeAdPersonalization); given != valid.end()) {
    const bool granted = *given->second.string() == kQZMConsentGranted;
    setUserPropertyString(QZMObject(granted ? "YES" : "NO"), kQZMAllowPersonalizedAdsPropertyName);
  }
}

void QZMAnalytics::changeConsent(const std::function<void()>& change) {
  std::lock_guard lock(consentChanges());
  change();
}

void QZMAnalytics::persistCurrentConsent() {
  changeConsent([] {
    QZMConsentSource source = QZMConsentSettingsUtil::consentSource();
    if (source != kQZMConsentSourceUnset) persistConsentSettings(QZMConsentSettingsUtil::consentSettings(), source);
  });
}

void QZMAnalytics::followPersonalizedAdsSwitch(std::optional<bool> allow) {
  changeConsent([&] {
    QZMPersistedConfig::sharedInstance()->setAllowPersonalizedAds(allow ? std::optional(Object(*allow)) : std::nullopt);
    if (!allow) {
      QZMConsentSettingsUtil::unsetAdPersonalization();
    } else if (QZMConsentSettingsUtil::adPersonalization() != allow) {
      // Consent that already agrees stays, with its source.
      QZMConsentSettingsUtil::updateSettings(
          {{kQZMConsentTypeAdPersonalization, Object(*allow ? kQZMConsentGranted : kQZMConsentDenied)}});
      QZMConsentSettingsUtil::setDiagnosticSource(5, kQZMConsentTypeAdPersonalization);
    }
    persistCurrentConsent();
  });
}

void QZMAnalytics::loadPersistedConsentSettings() {
  changeConsent([] {
    // Once the state holds a source, it is newer than anything stored.
    if (QZMConsentSettingsUtil::consentSource() != kQZMConsentSourceUnset) return;
    QZMConsentSource persisted = persistedConsentSource();
    if (persisted == kQZMConsentSourceUnset) return;
    // The first stored kind wins; its source can rank no lower than the kind.
    const std::pair<const char*, QZMConsentSource> kinds[] = {{kQZMConsentSettingsTCFKey, kQZMConsentSourceTCF},
                                                              {kQZMConsentSettings3PKey, kQZMConsentSourceInfoPlist},
                                                              {kQZMConsentSettings1PKey, kQZMConsentSourceFirstParty}};
    for (const auto& [key, cap] : kinds) {
      if (auto settings = storedDictionary(key)) {
        QZMConsentSettingsUtil::setConsentSettings(settings);
        QZMConsentSettingsUtil::setConsentSource(std::min(persisted, cap));
        return;
      }
    }
    QZMConsentSettingsUtil::setConsentSource(persisted);
  });
}

void QZMAnalytics::persistConsentSettings(const std::optional<Dictionary>& settings, QZMConsentSource source) {
  const char* key = source == kQZMConsentSourceTCF ? kQZMConsentSettingsTCFKey
                    : source < 21                  ? kQZMConsentSettings3PKey
                                                   : kQZMConsentSettings1PKey;
  auto store = settingsStore();
  store->setObject(settings ? Object(*settings) : Object(), key);
  store->setInteger(source, kQZMConsentSourceKey);
}

QZMConsentSource QZMAnalytics::persistedConsentSource() {
  auto number = settingsStore()->numberForKey(kQZMConsentSourceKey);
  return number ? number->int64Value() : kQZMConsentSourceUnset;
}

std::optional<Dictionary> QZMAnalytics::consentSettingsTCF() { return storedDictionary(kQZMConsentSettingsTCFKey); }
std::optional<Dictionary> QZMAnalytics::consentSettings3P() { return storedDictionary(kQZMConsentSettings3PKey); }
std::optional<Dictionary> QZMAnalytics::consentSettings1P() { return storedDictionary(kQZMConsentSettings1PKey); }
std::optional<Dictionary> QZMAnalytics::consentSettings1PStart() {
  return storedDictionary(kQZMConsentSettingsOnStartKey);
}

std::optional<Object> QZMAnalytics::deferredResetOnDeniedConsent() {
  return settingsStore()->objectForKey(kQZMDeferredConsentResetKey);
}

void QZMAnalytics::removeStartUpConsentSettings() { settingsStore()->removeObjectForKey(kQZMConsentSettingsOnStartKey); }

void QZMAnalytics::removeDeferredResetOnDeniedConsent() {
  settingsStore()->removeObjectForKey(kQZMDeferredConsentResetKey);
}

void QZMAnalytics::clearConsent() {
  changeConsent([] {
    auto store = settingsStore();
    for (const char* key : {kQZMConsentSourceKey, kQZMConsentSettings3PKey, kQZMConsentSettings1PKey,
                            kQZMConsentSettingsOnStartKey, kQZMDeferredConsentResetKey, kQZMConsentSettingsTCFKey}) {
      store->removeObjectForKey(key);
    }
    QZMConsentSettingsUtil::clearAllSettings();
  });
}
