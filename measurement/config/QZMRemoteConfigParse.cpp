// A configuration message becomes a new state: the settings, the per-event
// rules, the event-editing program, data controls, consent and the tagging
// upload of this configuration. A program that does not load ends the parse
// there, so data controls, consent and the private-set-membership values
// stay those of the state before; a configuration without programs keeps
// the program in force.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/config/QZMRemoteConfigPrograms.h"
#include "measurement/config/QZMRemoteConfigState.h"
#include "measurement/foundation/QZMMeasurementBase.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"

namespace {

// Maps the server's consent-type numbers 1 to 4 to their names. Any other number, 0 included,
// gives nullopt, and callers then drop the whole entry.
std::optional<std::string> consentTypeName(std::int32_t number) {
  switch (number) {
    case 1: return "ad_storage";
    case 2: return "analytics_storage";
    case 3: return "ad_user_data";
    case 4: return "ad_personalization";
    default: return std::nullopt;
  }
}

// Only 1 and 2 name a mode. For example, entry {3, 0} is dropped because mode 0 has no name, even
// though type 3 does.
std::optional<std::string> consentModeName(std::int32_t number) {
  switch (number) {
    case 1: return "granted";
    case 2: return "denied";
    default: return std::nullopt;
  }
}

// Type -> mode of the entries whose type and mode both have names.
foundation::Dictionary consentEntries(const QZMPBConsentConfig& consent, std::int32_t field) {
  foundation::Dictionary entries;
  auto list = NANOGetArray<QZMPBConsentDefaultEntry>(&consent, field);
  // A message without the list gives an empty dictionary, so the state's field is emptied rather
  // than kept from before.
  if (!list) return entries;
  for (const auto& entry : *list) {
    auto type = consentTypeName(NANOGetInt32(entry.get(), QZMPBConsentDefaultEntry::kConsentType));
    auto mode = consentModeName(NANOGetInt32(entry.get(), QZMPBConsentDefaultEntry::kDefaultValue));
    // A later entry for the same type overwrites an earlier one.
    if (type && mode) entries[*type] = *mode;
  }
  return entries;
}

// Called only when the configuration carries a consent message. Each field it writes then replaces
// the previous state's value, including fields this message leaves out.
void readConsent(const QZMPBConsentConfig& consent, QZMRemoteConfig::State& state) {
  // Read even when unset, so a consent message without the flag gives false. The previous value
  // that parse copied in is overwritten.
  state.isDMARegion = NANOGetBool(&consent, QZMPBConsentConfig::kIsDmaRegion);
  state.consentDefaults = consentEntries(consent, QZMPBConsentConfig::kDefaults);
  state.regionalDefaults = consentEntries(consent, QZMPBConsentConfig::kEnforcedDefaults);
  // A delegation maps one consent type to another, and both sides go through consentTypeName. So
  // {4, 9} and {0, 2} are dropped.
  if (auto delegations = NANOGetArray<QZMPBConsentDelegationEntry>(&consent, QZMPBConsentConfig::kDelegations)) {
    for (const auto& entry : *delegations) {
      auto type = consentTypeName(NANOGetInt32(entry.get(), QZMPBConsentDelegationEntry::kConsentType));
      auto delegatedTo = consentTypeName(NANOGetInt32(entry.get(), QZMPBConsentDelegationEntry::kDelegatedTo));
      if (type && delegatedTo) state.consentDelegations[*type] = *delegatedTo;
    }
  }
  if (auto services =
          NANOGetArray<QZMPBCorePlatformServiceEntry>(&consent, QZMPBConsentConfig::kCorePlatformServices)) {
    for (const auto& entry : *services) {
      // Entries without a service string are skipped, not stored as empty names.
      if (auto name = NANOGetString(entry.get(), QZMPBCorePlatformServiceEntry::kService)) {
        state.corePlatformServices.insert(*name);
      }
    }
  }
}

// Copies the optional strings as they are, so absent ones stay nullopt. A server info holding a
// control character is dropped, while the upload URLs stay usable.
QZMKRPXSetting readKRPXSetting(const QZMPBKrpxSetting& krpx) {
  QZMKRPXSetting setting;
  setting.uploadURL = NANOGetString(&krpx, QZMPBKrpxSetting::kUploadUrl);
  setting.serverInfo = NANOGetString(&krpx, QZMPBKrpxSetting::kServerInfo);
  // The value goes out as an HTTP header: a line break would add headers of
  // the server's choosing.
  if (setting.serverInfo && setting.serverInfo->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    QZMMeasurementBase::monitor()->logWithLevel(2, 29029,
                                                "Server info holds a line break or NUL. It will not be sent");
    setting.serverInfo.reset();
  }
  setting.alternateUploadURL = NANOGetString(&krpx, QZMPBKrpxSetting::kAlternateUploadUrl);
  // Checked with NANOHasField so that an absent percentage stays unset instead of reading as 0.
  if (NANOHasField(&krpx, QZMPBKrpxSetting::kUploadPercentage)) {
    setting.uploadPercentage = NANOGetInt32(&krpx, QZMPBKrpxSetting::kUploadPercentage);
  }
  return setting;
}

}  // namespace

// Returns nullptr, making no new state, for a message without a settings list or for another app's
// ID. Program loading comes before data controls and consent, so that the early return on a failed
// load leaves those to be copied from `previous`.
std::shared_ptr<const QZMRemoteConfig::State> QZMRemoteConfig::parse(const QZMPBMeasurementConfig& config,
                                                                     const State& previous) const {
  auto monitor = QZMMeasurementBase::monitor();
  auto settingsList = NANOGetArray<QZMPBSetting>(&config, QZMPBMeasurementConfig::kSettings);
  // Only a missing list is refused. An empty list is accepted and puts every setting back to its
  // default.
  if (!settingsList) {
    monitor->logWithLevel(2, 29012, "Cannot parse empty measurement config. Using default values");
    return nullptr;
  }
  if (NANOGetString(&config, QZMPBMeasurementConfig::kAppId).value_or("") != appID_) return nullptr;

  // Set before anything can fail, so even a state ended by a failed program counts as a
  // configuration.
  auto state = std::make_shared<State>();
  state->hasConfiguration = true;

  // Settings; the private-set-membership values the configuration carries as
  // numbers replace the texts of their keys.
  std::vector<QZMMeasurementSettings::Text> texts;
  texts.reserve(settingsList->size());
  // A setting without a name becomes an empty name, and a missing value stays nullopt. Both are
  // filtered out only on the failed-program path.
  for (const auto& setting : *settingsList) {
    texts.push_back({NANOGetString(setting.get(), QZMPBSetting::kName).value_or(""),
                     NANOGetString(setting.get(), QZMPBSetting::kValue)});
  }
  // Each numeric private-set-membership field paired with the settings key it overrides. The table
  // is used once to collect numbers and again to strip and restore those keys when the program
  // fails.
  const std::pair<std::int32_t, const char*> psmFields[] = {
      {QZMPBPsmSetting::kPsmPrefixEmail, "measurement.psm_prefix_email"},
      {QZMPBPsmSetting::kPsmPrefixPhone, "measurement.psm_prefix_phone"},
      {QZMPBPsmSetting::kPsmSigninDelay, "measurement.psm_signin_delay"},
  };
  std::map<std::string, double> numbers;
  if (auto psm = NANOGetMessage<QZMPBPsmSetting>(&config, QZMPBMeasurementConfig::kPsmSetting)) {
    for (const auto& [field, key] : psmFields) {
      // Only fields present in the message become numbers. For example, {8, 40, unset} yields
      // email 8 and phone 40 and leaves the sign-in delay to its text or default. Bounding, such
      // as 40 being served as 11, happens in the settings getters.
      if (NANOHasField(psm.get(), field)) numbers[key] = NANOGetInt32(psm.get(), field);
    }
  }
  // Numbers win over texts of the same key. Text "9" plus number 8 for the email prefix serves 8.
  state->settings = QZMMeasurementSettings::settingsWithTexts(texts, numbers);
  state->uploadSubdomain = NANOGetString(&config, QZMPBMeasurementConfig::kUploadSubdomain);
  if (auto krpx = NANOGetMessage<QZMPBKrpxSetting>(&config, QZMPBMeasurementConfig::kKrpxSetting)) {
    state->KRPXSetting = readKRPXSetting(*krpx);
  }

  // Per-event rules, under internal names; a later rule for a name wins.
  QZMRemoteConfigLinks links = QZMRemoteConfig::links();
  if (auto eventConfigs = NANOGetArray<QZMPBEventConfig>(&config, QZMPBMeasurementConfig::kEventConfig)) {
    for (const auto& eventConfig : *eventConfigs) {
      std::string name = NANOGetString(eventConfig.get(), QZMPBEventConfig::kName).value_or("");
      if (name.empty()) {
        monitor->logWithLevel(5, 29013, "Cannot cache event configuration with an empty configuration name");
        continue;
      }
      QZMEventRule rule;
      rule.name = name;
      // Each rule field is set only when present, so an absent field lets the getter fall back to
      // its settings switch.
      if (NANOHasField(eventConfig.get(), QZMPBEventConfig::kBlocklisted)) {
        rule.blocklisted = NANOGetBool(eventConfig.get(), QZMPBEventConfig::kBlocklisted);
      }
      if (NANOHasField(eventConfig.get(), QZMPBEventConfig::kCustomConversion)) {
        rule.customConversion = NANOGetBool(eventConfig.get(), QZMPBEventConfig::kCustomConversion);
      }
      if (NANOHasField(eventConfig.get(), QZMPBEventConfig::kSamplingRate)) {
        rule.samplingRate = NANOGetInt32(eventConfig.get(), QZMPBEventConfig::kSamplingRate);
      }
      // Without a mapping function, or when it returns nullopt, the rule is kept under the name as
      // sent. For example, screen_view is stored as _vs when the links map it.
      std::optional<std::string> internal = links.internalEventName ? links.internalEventName(name) : std::nullopt;
      // insert_or_assign makes the later duplicate win. Sampling rates 5 then 7 for one name leave
      // 7.
      state->eventRules.insert_or_assign(internal.value_or(name), std::move(rule));
    }
  }

  // Without the field the version stays empty, and the getter then serves -1.
  if (NANOHasField(&config, QZMPBMeasurementConfig::kVersion)) {
    state->version = NANOGetInt64(&config, QZMPBMeasurementConfig::kVersion);
    monitor->logWithLevel(7, 29014, "Successfully parsed a configuration. Version", *state->version);
  }

  // Only the first program runs; without programs the one in force stays.
  state->eventEditing = previous.eventEditing;
  // Only front() is loaded. A broken program after a good first one is never looked at.
  if (auto programs = NANOGetArray<QZMPBProgram>(&config, QZMPBMeasurementConfig::kDynamicEventEditing);
      programs && !programs->empty()) {
    // The program gets this configuration's settings, so it reads the texts just sent.
    state->eventEditing = QZMRemoteConfigLoadProgram(*programs->front(), state->settings);
    // A failed load leaves eventEditing null rather than restoring the previous program.
    if (!state->eventEditing) {
      // The parse ends here: the private-set-membership values stay those in
      // force, whatever this configuration carries for them, as texts or as
      // numbers. The entries skipped above were logged already.
      std::erase_if(texts, [&](const auto& text) {
        return text.name.empty() || !text.value ||
               std::ranges::any_of(psmFields, [&](const auto& field) { return text.name == field.second; });
      });
      for (const auto& [field, key] : psmFields) {
        // Puts back each private-set-membership text the previous settings give for its key. Keys
        // the previous settings give nothing for are left to their defaults.
        if (std::optional<std::string> kept = previous.settings->deliveredText(key)) texts.push_back({key, kept});
      }
      // No numbers are passed, so the numeric values this configuration carried are not applied.
      state->settings = QZMMeasurementSettings::settingsWithTexts(texts);
      // Data controls and every consent field are copied from `previous`. Version, event rules,
      // upload subdomain and the tagging setting stay this configuration's.
      state->dataControls = previous.dataControls;
      state->consentDefaults = previous.consentDefaults;
      state->consentDelegations = previous.consentDelegations;
      state->regionalDefaults = previous.regionalDefaults;
      state->corePlatformServices = previous.corePlatformServices;
      state->isDMARegion = previous.isDMARegion;
      return state;
    }
    // Logged only after a successful load, so a failed load never produces this line.
    monitor->logWithLevel(7, 29027, "Loading Event Modification and Creation programs",
                          static_cast<std::int64_t>(programs->size()));
  }

  if (auto dataControls = NANOGetArray<QZMPBDataControl>(&config, QZMPBMeasurementConfig::kDataControls)) {
    for (const auto& dataControl : *dataControls) {
      // Data controls without a name string are skipped.
      if (auto name = NANOGetString(dataControl.get(), QZMPBDataControl::kName)) state->dataControls.push_back(*name);
    }
  }

  // Without a consent configuration the DMA region stays as it was.
  state->isDMARegion = previous.isDMARegion;
  // Without a consent message all consent fields but the region stay empty. The region keeps the
  // value copied just above.
  if (auto consent = NANOGetMessage<QZMPBConsentConfig>(&config, QZMPBMeasurementConfig::kConsentConfig)) {
    readConsent(*consent, *state);
  }
  return state;
}
