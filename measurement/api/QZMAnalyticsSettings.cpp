#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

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

const char* keyOfSource(QZMConsentSource source) {
  return source == kQZMConsentSourceTCF ? kQZMConsentSettingsTCFKey
         : source < 21                  ? kQZMConsentSettings3PKey
                                        : kQZMConsentSettings1PKey;
}

// Puts the stored consent in force while the state holds no source yet:
// the first stored copy of the TCF data, the host and the first party, under
// the stored source, which can rank no lower than the copy. The TCF copy
// goes first even when the host changed consent after it.
void loadStoredConsent() {
  if (QZMConsentSettingsUtil::consentSource() != kQZMConsentSourceUnset) return;
  QZMConsentSource persisted = QZMAnalytics::persistedConsentSource();
  if (persisted == kQZMConsentSourceUnset) return;
  const std::pair<const char*, QZMConsentSource> kinds[] = {{kQZMConsentSettingsTCFKey, kQZMConsentSourceTCF},
                                                            {kQZMConsentSettings3PKey, kQZMConsentSourceInfoPlist},
                                                            {kQZMConsentSettings1PKey, kQZMConsentSourceFirstParty}};
  for (const auto& [key, cap] : kinds) {
    auto settings = storedDictionary(key);
    if (!settings) continue;
    QZMConsentSettingsUtil::setConsentSettings(settings);
    QZMConsentSettingsUtil::setConsentSource(std::min(persisted, cap));
    return;
  }
  QZMConsentSettingsUtil::setConsentSource(persisted);
}

const Object* entryOf(const Dictionary* dictionary, const std::string& type) {
  if (!dictionary) return nullptr;
  auto it = dictionary->find(type);
  return it == dictionary->end() ? nullptr : &it->second;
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
    auto toStore = QZMConsentSettingsUtil::settingsToStore();
    persistConsentSettings(toStore.settings, source, toStore.setInRun);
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
  // Made to the consent of the run, the stored one included even before the
  // start puts it in force: a change made before it is not undone by it.
  loadStoredConsent();
  change();
}

void QZMAnalytics::followPersonalizedAdsSwitch(std::optional<bool> allow) {
  changeConsent([&] {
    QZMPersistedConfig::sharedInstance()->setAllowPersonalizedAds(allow ? std::optional(Object(*allow)) : std::nullopt);
    if (!allow) {
      // For the rest of the run: what is stored keeps its value.
      QZMConsentSettingsUtil::unsetAdPersonalization();
      return;
    }
    // Consent that already agrees stays, with its source. Moved in memory
    // only, as the engine moves it from the "_npa" row: the next consent
    // change stores it with the rest.
    QZMConsentSettingsUtil::followPersonalizedAdsSwitch(*allow, 5);
  });
}

void QZMAnalytics::loadPersistedConsentSettings() {
  changeConsent([] {});
}

void QZMAnalytics::persistConsentSettings(const std::optional<Dictionary>& settings, QZMConsentSource source,
                                         const std::set<std::string, std::less<>>& setInRun) {
  std::lock_guard lock(consentChanges());
  auto store = settingsStore();
  const char* key = keyOfSource(source);
  // Alone, a process stores the settings as they are. Beside others: an
  // entry the file holds otherwise than this process last read or wrote it
  // was changed by another process since, and stays unless this run set
  // that type itself; so neither process loses a type it changed.
  // Its own copies: before the program is named the store keeps the change
  // to make it again over its file.
  store->updateObject(key, [settings, setInRun, known = storedDictionary(key)](const std::optional<Object>& stored) {
    if (!settings) return Object();
    const Dictionary* before = known ? &*known : nullptr;
    const Dictionary* now = stored ? stored->dictionary() : nullptr;
    Dictionary merged = now ? *now : Dictionary();
    auto carry = [&](const std::string& type) {
      const Object* theirs = entryOf(now, type);
      const Object* seen = entryOf(before, type);
      const bool changedElsewhere = theirs ? !seen || !(*seen == *theirs) : seen != nullptr;
      if (changedElsewhere && !setInRun.contains(type)) return;
      if (const Object* mine = entryOf(&*settings, type)) {
        merged.insert_or_assign(type, *mine);
      } else {
        merged.erase(type);
      }
    };
    for (const Dictionary* keys : {&*settings, before, now}) {
      if (!keys) continue;
      for (const auto& entry : *keys) carry(entry.first);
    }
    return Object(std::move(merged));
  });
  // Written even when this process holds it already: the source is the
  // last change's, whichever process made it.
  store->updateObject(kQZMConsentSourceKey, [source](const auto&) { return Object(source); });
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
      // Also what another process stored since this one read the file.
      store->updateObject(key, [](const auto&) { return Object(); });
    }
    QZMConsentSettingsUtil::clearAllSettings();
  });
}
