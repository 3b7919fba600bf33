/*
 * Holds the process-wide consent state behind one mutex and answers the SDK's consent questions
 * from it. The state covers current settings, defaults, delegated and regional entries, the
 * source, the version and per-type diagnostic digits. Every change goes through writeState, which
 * advances an atomic write count and drops the cached event answers; changeCount lets callers tell
 * whether something they derived is stale, and the diagnostics text is reused while the count
 * stands. An "eu_consent_policy" value for ad user data or ad personalisation resolves on read to
 * the regional default, else denied. unsetAdPersonalization moves ad personalisation out of the
 * live settings into a kept value that settingsToStore adds back; updateSettings,
 * fillAdPersonalization, followPersonalizedAdsSwitch or clearing the settings ends that.
 */
#include "measurement/consent/QZMConsentSettingsUtil.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Strings.h"

namespace {

using foundation::Dictionary;
using foundation::Object;

struct State {
  std::optional<Dictionary> consent;
  std::optional<Dictionary> defaults;
  std::optional<Dictionary> delegated;
  std::optional<Dictionary> regional;
  QZMConsentSource source = kQZMConsentSourceUnset;
  // Holds only 1 or 2, because setVersion ignores any other value.
  std::int64_t version = 1;
  // Created lazily by diagnosticsOf with a 0 for each known type; setDiagnosticSource may add keys
  // outside kQZMConsentTypes, which consentDiagnostics never prints.
  std::optional<std::map<std::string, std::int64_t, std::less<>>> diagnostics;
  // Ad personalisation taken out of force for the rest of the run, and the
  // value it had, which what is stored keeps.
  bool adPersonalizationUnsetForRun = false;
  std::optional<Object> adPersonalizationKept;
  // The types this run set, rather than loaded.
  std::set<std::string, std::less<>> setInRun;
};

// What every event asks of the state, made together.
struct Answers {
  bool adStorageDenied = false;
  bool analyticsStorageDenied = false;
  bool adUserDataDenied = false;
  // "G1" followed by one character each for ad storage and analytics storage: '1' granted, '0'
  // denied, '-' anything else. For example, ad storage denied and analytics unset give "G10-".
  std::string signals;
};

// The state lives with no queue: each call reads or changes it under the
// lock, so a caller sees its own change at once and never waits behind
// another thread's work, only for a moment's hold of the lock.
struct Globals {
  std::mutex mutex;
  State state;
  // Moves at every write of the state, under the lock; what was made of the
  // state stays good while it stays put. Every event reads it without the
  // lock.
  std::atomic<std::uint64_t> writes{0};
  // The diagnostics as text, and at which write: every upload asks.
  std::optional<std::pair<std::uint64_t, std::string>> diagnosticsText;
  // What every event asks, made at the write that last changed the state.
  std::optional<Answers> answers;
};
// Never destroyed: the SDK's queues may still ask for consent while the
// program's static objects go away.
Globals& globals() {
  static auto* g = new Globals;
  return *g;
}

// The block gets a const state, so it cannot change anything, and the write count stays where it
// is.
void readState(const std::function<void(const State&)>& block) {
  Globals& g = globals();
  std::lock_guard lock(g.mutex);
  block(g.state);
}

// Every write advances the count and drops the cached answers, even one whose block returns
// without changing anything. The release increment pairs with the acquire load in changeCount, so
// a reader that sees the new count also sees the block's changes.
void writeState(const std::function<void(State&)>& block) {
  Globals& g = globals();
  std::lock_guard lock(g.mutex);
  block(g.state);
  g.writes.fetch_add(1, std::memory_order_release);
  g.answers.reset();
}

const Object* findIn(const std::optional<Dictionary>& dictionary, std::string_view key) {
  if (!dictionary) return nullptr;
  auto it = dictionary->find(key);
  return it == dictionary->end() ? nullptr : &it->second;
}

// Matches only strings, compared after lowercasing, so "Denied" counts as denied; a null or a
// number never matches.
bool valueIs(const Object* value, std::string_view expected) {
  return value && value->isString() && foundation::lowercased(*value->string()) == expected;
}

// Only these two types may carry the EU policy value; a storage type holding it is read as an
// ordinary unrecognised string.
bool followsRegionalDefault(std::string_view consentType) {
  return consentType == kQZMConsentTypeAdUserData || consentType == kQZMConsentTypeAdPersonalization;
}

bool isEUPolicy(std::string_view consentType, const Object* value) {
  return followsRegionalDefault(consentType) && valueIs(value, kQZMConsentEUPolicy);
}

// What "eu_consent_policy" stands for: the regional default, else denied.
Object regionalResolution(const State& state, std::string_view consentType) {
  if (const Object* regional = findIn(state.regional, consentType)) return *regional;
  return Object(kQZMConsentDenied);
}

// The current value, with "eu_consent_policy" resolved.
std::optional<Object> resolvedCurrentValue(const State& state, std::string_view consentType) {
  const Object* value = findIn(state.consent, consentType);
  if (!value) return std::nullopt;
  if (isEUPolicy(consentType, value)) return regionalResolution(state, consentType);
  return *value;
}

// The diagnostic digit for a type set from this source; the API and other-key sources share a
// digit, and any source not listed gives 0.
std::int64_t digitForSource(QZMConsentSource source) {
  switch (source) {
    case kQZMConsentSourceTCF:
      return 7;
    case kQZMConsentSourceAPI:
    case kQZMConsentSourceOtherKey:
      return 5;
    case kQZMConsentSourceInfoPlist:
      return 3;
    case kQZMConsentSourceFirstParty:
      return 4;
    default:
      return 0;
  }
}

// Creates the map on first use with every known type at 0, so later lookups by a known type never
// miss.
auto& diagnosticsOf(State& state) {
  if (!state.diagnostics) {
    state.diagnostics.emplace();
    for (const char* type : kQZMConsentTypes) (*state.diagnostics)[type] = 0;
  }
  return *state.diagnostics;
}

// A type with a current value takes the source's digit when fromSource is set, else keeps its
// digit, and gets 8 for the EU policy. Without a value, ad user data with a delegated entry gets
// 2, a non-storage type with a default gets 1, and anything else gets 9. For example, ad storage
// with only a default still gets 9.
void refresh(State& state, bool fromSource) {
  auto& digits = diagnosticsOf(state);
  for (const char* type : kQZMConsentTypes) {
    const std::string_view name = type;
    if (const Object* value = findIn(state.consent, name)) {
      std::int64_t digit = fromSource ? digitForSource(state.source) : digits[type];
      if (isEUPolicy(name, value)) digit = 8;
      digits[type] = digit;
    } else if (name == kQZMConsentTypeAdUserData && findIn(state.delegated, name)) {
      digits[type] = 2;
    } else if (findIn(state.defaults, name) && !name.ends_with("_storage")) {
      digits[type] = 1;
    } else {
      digits[type] = 9;
    }
  }
}

// Uses the resolved current value first, then the default. Only a granted or denied string
// answers, so a default holding the EU policy or any other value gives none.
std::optional<bool> adPersonalizationOf(const State& state) {
  std::optional<Object> value = resolvedCurrentValue(state, kQZMConsentTypeAdPersonalization);
  if (!value) {
    if (const Object* fallback = findIn(state.defaults, kQZMConsentTypeAdPersonalization)) value = *fallback;
  }
  if (value && valueIs(&*value, kQZMConsentDenied)) return false;
  if (value && valueIs(&*value, kQZMConsentGranted)) return true;
  return std::nullopt;
}

// Looks first at the resolved current value, then at the type the delegated entry names, then at
// the default. The delegated type's raw value decides at once: delegated {ad_user_data:
// "ad_storage"} with consent {ad_storage: denied} gives true. If the named type has no value, the
// default is consulted.
bool adUserDataDenied(const State& state) {
  std::optional<Object> value = resolvedCurrentValue(state, kQZMConsentTypeAdUserData);
  if (!value) {
    const Object* delegate = findIn(state.delegated, kQZMConsentTypeAdUserData);
    if (delegate && delegate->isString()) {
      if (const Object* delegated = findIn(state.consent, *delegate->string()))
        return valueIs(delegated, kQZMConsentDenied);
    }
  }
  if (!value) {
    if (const Object* fallback = findIn(state.defaults, kQZMConsentTypeAdUserData)) value = *fallback;
  }
  return value && valueIs(&*value, kQZMConsentDenied);
}

// A value set for ad personalisation ends its unset for the run.
void endUnsetForRun(State& state) {
  state.adPersonalizationUnsetForRun = false;
  state.adPersonalizationKept.reset();
}

// TCF and API rank alike; any other source is equal only to itself.
bool equalPriority(QZMConsentSource current, QZMConsentSource given) {
  auto isTop = [](QZMConsentSource s) { return s == kQZMConsentSourceTCF || s == kQZMConsentSourceAPI; };
  return given == current || (isTop(given) && isTop(current));
}

char signalCharacter(const State& state, std::string_view consentType) {
  const Object* value = findIn(state.consent, consentType);
  if (valueIs(value, kQZMConsentDenied)) return '0';
  if (valueIs(value, kQZMConsentGranted)) return '1';
  return '-';
}

// The Boolean a string reads as on this platform: after blanks, a sign and
// leading zeros, "Y", "y", "T", "t" or a digit 1 to 9 mean true.
bool stringBoolValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  // Blanks, a sign and zeros alone, as in " -000" or "", read as false. " +007" stops at '7' and
  // reads as true, while "no" reads as false.
  if (i == text.size()) return false;
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

Answers answersOf(const State& state) {
  Answers out;
  out.adStorageDenied = valueIs(findIn(state.consent, kQZMConsentTypeAdStorage), kQZMConsentDenied);
  out.analyticsStorageDenied = valueIs(findIn(state.consent, kQZMConsentTypeAnalyticsStorage), kQZMConsentDenied);
  out.adUserDataDenied = adUserDataDenied(state);
  out.signals = "G1";
  out.signals += signalCharacter(state, kQZMConsentTypeAdStorage);
  out.signals += signalCharacter(state, kQZMConsentTypeAnalyticsStorage);
  return out;
}

// Builds the answers at most once per write. writeState clears the cache, and the first caller
// after it rebuilds it under the same lock, so concurrent events share one computation.
Answers currentAnswers() {
  Globals& g = globals();
  std::lock_guard lock(g.mutex);
  if (!g.answers) g.answers = answersOf(g.state);
  return *g.answers;
}

}  // namespace

std::optional<Dictionary> QZMConsentSettingsUtil::consentSettings() {
  std::optional<Dictionary> out;
  readState([&](const State& s) { out = s.consent; });
  return out;
}

std::optional<Dictionary> QZMConsentSettingsUtil::defaultSettings() {
  std::optional<Dictionary> out;
  readState([&](const State& s) { out = s.defaults; });
  return out;
}

std::optional<Dictionary> QZMConsentSettingsUtil::delegatedSettings() {
  std::optional<Dictionary> out;
  readState([&](const State& s) { out = s.delegated; });
  return out;
}

std::optional<Dictionary> QZMConsentSettingsUtil::regionalDefaults() {
  std::optional<Dictionary> out;
  readState([&](const State& s) { out = s.regional; });
  return out;
}

QZMConsentSource QZMConsentSettingsUtil::consentSource() {
  QZMConsentSource out = kQZMConsentSourceUnset;
  readState([&](const State& s) { out = s.source; });
  return out;
}

std::int64_t QZMConsentSettingsUtil::version() {
  std::int64_t out = 1;
  readState([&](const State& s) { out = s.version; });
  return out;
}

// Read without the lock; if the count has not moved since a result was derived, that result still
// holds.
std::uint64_t QZMConsentSettingsUtil::changeCount() { return globals().writes.load(std::memory_order_acquire); }

bool QZMConsentSettingsUtil::isAdStorageDenied() { return currentAnswers().adStorageDenied; }

bool QZMConsentSettingsUtil::isAnalyticsStorageDenied() { return currentAnswers().analyticsStorageDenied; }

bool QZMConsentSettingsUtil::isAdUserDataDenied() { return currentAnswers().adUserDataDenied; }

std::optional<bool> QZMConsentSettingsUtil::adPersonalization() {
  std::optional<bool> out;
  readState([&](const State& s) { out = adPersonalizationOf(s); });
  return out;
}

std::string QZMConsentSettingsUtil::consentSignals() { return currentAnswers().signals; }

std::string QZMConsentSettingsUtil::consentDiagnostics() {
  Globals& g = globals();
  std::lock_guard lock(g.mutex);
  // The refresh of an unchanged state changes nothing.
  const std::uint64_t writes = g.writes.load(std::memory_order_relaxed);
  // The cached text is keyed by the write count, so it is rebuilt only after a write.
  if (g.diagnosticsText && g.diagnosticsText->first == writes) return g.diagnosticsText->second;
  // Keeps the digits of types that hold values (fromSource false) and does not advance the count,
  // so the text cached below stays valid for this count. The output is "1" followed by one digit
  // per type, in kQZMConsentTypes order.
  refresh(g.state, false);
  std::string out = "1";
  for (const char* type : kQZMConsentTypes) out += std::to_string(g.state.diagnostics->at(type));
  g.diagnosticsText.emplace(writes, out);
  return out;
}

// Ad storage and analytics storage are always described, and shown as granted when unset. The
// other two types appear only when they hold a value; an EU policy value shows its resolution
// followed by the policy name in parentheses.
std::string QZMConsentSettingsUtil::description() {
  std::string out;
  readState([&](const State& s) {
    auto shown = [&](const char* type) -> std::string {
      const Object* value = findIn(s.consent, type);
      if (!value) return kQZMConsentGranted;
      if (isEUPolicy(type, value)) return regionalResolution(s, type).description() + " (" + kQZMConsentEUPolicy + ")";
      return value->description();
    };
    out = std::string(kQZMConsentTypeAdStorage) + " is " + shown(kQZMConsentTypeAdStorage) + ". " +
          kQZMConsentTypeAnalyticsStorage + " is " + shown(kQZMConsentTypeAnalyticsStorage) + ".";
    for (const char* type : {kQZMConsentTypeAdUserData, kQZMConsentTypeAdPersonalization}) {
      if (findIn(s.consent, type)) out += std::string(" ") + type + " is " + shown(type) + ".";
    }
  });
  return out;
}

// Compares against the caller's earlier answer, using the cached answers, so delegated and default
// values count.
bool QZMConsentSettingsUtil::didAdUserDataConsentChange(bool previouslyDenied) {
  return isAdUserDataDenied() != previouslyDenied;
}

bool QZMConsentSettingsUtil::isConsentSourceEqualPriority(QZMConsentSource source) {
  return equalPriority(consentSource(), source);
}

// A source outranks when its number is smaller than or equal to the current one, or when the pair
// ranks equal. For example, with API current, TCF counts as higher through equalPriority whatever
// the two numbers are.
bool QZMConsentSettingsUtil::isConsentSourceHigherPriority(QZMConsentSource source) {
  const QZMConsentSource current = consentSource();
  return equalPriority(current, source) || current >= source;
}

// A null dictionary also clears the run's unset, the types set in the run and the source, then
// refreshes the digits. A non-null one replaces the settings as given, apart from the unset
// handling below.
void QZMConsentSettingsUtil::setConsentSettings(const std::optional<Dictionary>& settings) {
  writeState([settings](State& s) {
    s.consent = settings;
    if (!settings) {
      endUnsetForRun(s);
      s.setInRun.clear();
      s.source = kQZMConsentSourceUnset;
      refresh(s, true);
      return;
    }
    // Settings put in again stay without ad personalisation for the run.
    if (!s.adPersonalizationUnsetForRun) return;
    // The kept value becomes the new dictionary's value, or none when it has none, while the unset
    // stays in force.
    s.adPersonalizationKept.reset();
    if (auto it = s.consent->find(kQZMConsentTypeAdPersonalization); it != s.consent->end()) {
      s.adPersonalizationKept = it->second;
      s.consent->erase(it);
    }
  });
}

void QZMConsentSettingsUtil::setConsentSource(QZMConsentSource source) {
  writeState([source](State& s) {
    s.source = source;
    refresh(s, true);
  });
}

void QZMConsentSettingsUtil::setDefaultSettings(const std::optional<Dictionary>& settings) {
  writeState([settings](State& s) { s.defaults = settings; });
}

void QZMConsentSettingsUtil::setDelegatedSettings(const std::optional<Dictionary>& settings) {
  writeState([settings](State& s) { s.delegated = settings; });
}

void QZMConsentSettingsUtil::setRegionalDefaults(const std::optional<Dictionary>& settings) {
  writeState([settings](State& s) { s.regional = settings; });
}

void QZMConsentSettingsUtil::setVersion(std::int64_t version) {
  // Other versions return before writeState, so the count does not move.
  if (version != 1 && version != 2) return;
  writeState([version](State& s) { s.version = version; });
}

// Merges over the current settings, with the given entries winning, and leaves the source and
// digits alone. Setting ad personalisation ends its unset for the run.
void QZMConsentSettingsUtil::updateSettings(const Dictionary& settings) {
  writeState([settings](State& s) {
    Dictionary merged = s.consent.value_or(Dictionary{});
    for (const auto& [type, value] : settings) merged[type] = value;
    s.consent = std::move(merged);
    if (settings.contains(kQZMConsentTypeAdPersonalization)) endUnsetForRun(s);
    for (const auto& entry : settings) s.setInRun.insert(entry.first);
  });
}

// Works like the one-argument form, and also makes the given source current. Each known type among
// the given entries gets that source's digit; unknown types are merged but get no digit.
void QZMConsentSettingsUtil::updateSettings(const Dictionary& settings, QZMConsentSource source) {
  writeState([settings, source](State& s) {
    Dictionary merged = s.consent.value_or(Dictionary{});
    for (const auto& [type, value] : settings) merged[type] = value;
    s.consent = std::move(merged);
    if (settings.contains(kQZMConsentTypeAdPersonalization)) endUnsetForRun(s);
    for (const auto& entry : settings) s.setInRun.insert(entry.first);
    s.source = source;
    auto& digits = diagnosticsOf(s);
    for (const auto& entry : settings) {
      for (const char* type : kQZMConsentTypes)
        if (entry.first == type) digits[type] = digitForSource(source);
    }
  });
}

// Stores the digit under any type string, known or not.
void QZMConsentSettingsUtil::setDiagnosticSource(std::int64_t digit, std::string_view consentType) {
  writeState([digit, type = std::string(consentType)](State& s) { diagnosticsOf(s)[type] = digit; });
}

// Writes only when ad personalisation has no current value; a value taken out by an unset counts
// as none. Returns whether it wrote, while the write count moves either way. Without a digit, the
// existing digit stays.
bool QZMConsentSettingsUtil::fillAdPersonalization(bool granted, std::optional<std::int64_t> digit) {
  bool filled = false;
  writeState([&](State& s) {
    if (findIn(s.consent, kQZMConsentTypeAdPersonalization)) return;
    if (!s.consent) s.consent.emplace();
    (*s.consent)[kQZMConsentTypeAdPersonalization] = Object(granted ? kQZMConsentGranted : kQZMConsentDenied);
    if (digit) diagnosticsOf(s)[kQZMConsentTypeAdPersonalization] = *digit;
    endUnsetForRun(s);
    s.setInRun.insert(kQZMConsentTypeAdPersonalization);
    filled = true;
  });
  return filled;
}

// Compares against the value including defaults, so a default that already agrees leaves the
// settings alone. A disagreement writes the value, records the digit and ends any unset.
void QZMConsentSettingsUtil::followPersonalizedAdsSwitch(bool allow, std::int64_t digit) {
  writeState([&](State& s) {
    const bool agrees = adPersonalizationOf(s) == allow;
    if (!agrees) {
      if (!s.consent) s.consent.emplace();
      (*s.consent)[kQZMConsentTypeAdPersonalization] = Object(allow ? kQZMConsentGranted : kQZMConsentDenied);
      diagnosticsOf(s)[kQZMConsentTypeAdPersonalization] = digit;
      endUnsetForRun(s);
      s.setInRun.insert(kQZMConsentTypeAdPersonalization);
    } else if (s.adPersonalizationUnsetForRun && s.adPersonalizationKept) {
      // Agreeing through the defaults only: the value kept for the stored
      // settings follows the switch, as it would have in force.
      s.adPersonalizationKept = Object(allow ? kQZMConsentGranted : kQZMConsentDenied);
      s.setInRun.insert(kQZMConsentTypeAdPersonalization);
    }
  });
}

// Moves the value into the kept slot and zeroes its digit; with no value, only the write count
// changes.
void QZMConsentSettingsUtil::unsetAdPersonalization() {
  writeState([](State& s) {
    if (!s.consent) return;
    auto it = s.consent->find(kQZMConsentTypeAdPersonalization);
    if (it == s.consent->end()) return;
    s.adPersonalizationKept = it->second;
    s.adPersonalizationUnsetForRun = true;
    s.consent->erase(it);
    diagnosticsOf(s)[kQZMConsentTypeAdPersonalization] = 0;
  });
}

// The live settings plus, while an unset is in force, the kept value, added only if ad
// personalisation is absent. With no settings, the result starts from an empty dictionary.
QZMConsentSettingsUtil::SettingsToStore QZMConsentSettingsUtil::settingsToStore() {
  SettingsToStore out;
  readState([&](const State& s) {
    out.settings = s.consent.value_or(Dictionary());
    out.setInRun = s.setInRun;
    if (s.adPersonalizationUnsetForRun && s.adPersonalizationKept) {
      out.settings.try_emplace(kQZMConsentTypeAdPersonalization, *s.adPersonalizationKept);
    }
  });
  return out;
}

// Clears every dictionary, the source and the run's bookkeeping, and recreates the digits at 0;
// the version stays as it was.
void QZMConsentSettingsUtil::clearAllSettings() {
  writeState([](State& s) {
    s.source = kQZMConsentSourceUnset;
    s.consent.reset();
    s.defaults.reset();
    s.delegated.reset();
    s.regional.reset();
    s.diagnostics.reset();
    diagnosticsOf(s);
    endUnsetForRun(s);
    s.setInRun.clear();
  });
}

void QZMConsentSettingsUtil::resetDiagnosticSources() {
  writeState([](State& s) {
    s.diagnostics.reset();
    diagnosticsOf(s);
  });
}

void QZMConsentSettingsUtil::refreshDiagnosticSources(bool fromSource) {
  writeState([fromSource](State& s) { refresh(s, fromSource); });
}

// Keeps only entries under the known consent types and drops the rest.
Dictionary QZMConsentSettingsUtil::consentSettingsFromDictionary(const Dictionary& dictionary) {
  Dictionary out;
  for (const char* type : kQZMConsentTypes) {
    if (auto it = dictionary.find(std::string_view(type)); it != dictionary.end()) out[type] = it->second;
  }
  return out;
}

Dictionary QZMConsentSettingsUtil::consentSettingsFromPlist() {
  struct Key {
    const char* plistKey;
    const char* consentType;
  };
  // Each bundle key maps to one consent type; a key the bundle lacks yields no entry.
  static constexpr Key kKeys[] = {
      {"DRALIX_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", kQZMConsentTypeAdStorage},
      {"DRALIX_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE", kQZMConsentTypeAnalyticsStorage},
      {"DRALIX_ANALYTICS_DEFAULT_ALLOW_AD_USER_DATA", kQZMConsentTypeAdUserData},
      {"DRALIX_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS", kQZMConsentTypeAdPersonalization},
  };
  Dictionary out;
  auto bundle = foundation::Bundle::main();
  for (const Key& key : kKeys) {
    const Object* value = bundle->objectForInfoDictionaryKey(key.plistKey);
    if (!value) continue;
    const std::string_view type = key.consentType;
    // The Boolean form of the personalisation switch is the engine's
    // personalised-ads setting, not a consent default.
    if (type == kQZMConsentTypeAdPersonalization && !value->isString()) continue;
    // The EU policy string is kept only for the two types that follow the regional default. For
    // storage types it is dropped, not read as a Boolean.
    if (valueIs(value, kQZMConsentEUPolicy)) {
      if (followsRegionalDefault(type)) out[key.consentType] = kQZMConsentEUPolicy;
      continue;
    }
    // Numbers use their Boolean value and strings follow stringBoolValue; any other kind of value
    // gives no entry.
    if (value->isNumber()) {
      out[key.consentType] = value->boolValue() ? kQZMConsentGranted : kQZMConsentDenied;
    } else if (value->isString()) {
      out[key.consentType] = stringBoolValue(*value->string()) ? kQZMConsentGranted : kQZMConsentDenied;
    }
  }
  return out;
}
