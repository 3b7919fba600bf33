/*
 * Tests QZMConsentSettingsUtil's process-wide consent state through its public calls. The tests
 * cover source priority and how merges from ranked sources interact with the regional, delegated
 * and default settings. They also cover the signal and diagnostics strings, the run-only unset of
 * ad_personalization, Info.plist parsing, and consistency under threads. The state is static and
 * shared by every test, so the fixture resets it around each test and table rows clear it again
 * before each row.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/foundation/testkit/FoundationTestKit.h"
#include "platform/foundation/Strings.h"

namespace consent_settings_test {

namespace {

using foundation::Dictionary;
using foundation::Object;
using Util = QZMConsentSettingsUtil;

class ConsentSettingsTest : public testkit::FoundationTest {
 protected:
  // The state outlives each test, so it is cleared and the version reset to 1 both before and
  // after, which keeps a failing test from leaking state into the next.
  void SetUp() override {
    FoundationTest::SetUp();
    Util::clearAllSettings();
    Util::setVersion(1);
  }
  void TearDown() override {
    Util::clearAllSettings();
    Util::setVersion(1);
    FoundationTest::TearDown();
  }

  // What the facade does with consent from a source: ignore it when a
  // stronger source set the current state, else merge it.
  static void offer(const Dictionary& settings, QZMConsentSource source) {
    // isConsentSourceHigherPriority is also true for an equal rank, so a same-rank source replaces
    // what stands.
    if (Util::isConsentSourceHigherPriority(source)) Util::updateSettings(settings, source);
  }
};

// "Higher" means ranking at least as high: a given source wins when its number is not larger than
// the current one, except that 5 and 10 count as one rank, so TCF and the API beat each other both
// ways. "Equal" holds only for that pair and for identical numbers.
TEST_F(ConsentSettingsTest, SourcePriority) {
  struct Case {
    QZMConsentSource current, given;
    bool higher, equal;
  };
  const Case cases[] = {
      {5, 10, true, true},    {10, 5, true, true},    {10, 20, false, false}, {20, 10, true, false},
      {5, 20, false, false},  {100, 100, true, true}, {100, 40, true, false}, {40, 30, true, false},
      {30, 40, false, false}, {20, 20, true, true},
  };
  for (const Case& c : cases) {
    Util::setConsentSource(c.current);
    EXPECT_EQ(Util::isConsentSourceHigherPriority(c.given), c.higher) << c.current << " vs " << c.given;
    EXPECT_EQ(Util::isConsentSourceEqualPriority(c.given), c.equal) << c.current << " vs " << c.given;
  }
}

TEST_F(ConsentSettingsTest, MergeFollowsSourcePriority) {
  struct Step {
    Dictionary settings;
    QZMConsentSource source;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Dictionary expected;
    QZMConsentSource expectedSource;
    const char* diagnostics;
  };
  // Diagnostics read as "1" and one digit per type in the order ad_storage, analytics_storage,
  // ad_user_data, ad_personalization: 9 for a type with nothing, otherwise the digit of the source
  // that merged it, which the tables show as 7 for TCF, 5 for the API, 3 for the Info.plist and 4
  // for first party.
  const Case cases[] = {
      {"the host's call and TCF rank equal, so the later wins",
       {{{{"ad_storage", "denied"}}, 10}, {{{"ad_storage", "granted"}}, 5}},
       {{"ad_storage", "granted"}},
       5,
       "17999"},
      {"and the other way round",
       {{{{"ad_storage", "granted"}}, 5}, {{{"ad_storage", "denied"}, {"analytics_storage", "denied"}}, 10}},
       {{"ad_storage", "denied"}, {"analytics_storage", "denied"}},
       10,
       "15599"},
      {"the Info.plist never overrides TCF",
       {{{{"ad_storage", "granted"}}, 5}, {{{"ad_storage", "denied"}, {"ad_user_data", "denied"}}, 20}},
       {{"ad_storage", "granted"}},
       5,
       "17999"},
      {"weaker sources are ignored, a stronger one is merged over what stands",
       {{{{"ad_storage", "denied"}}, 20},
        {{{"ad_storage", "granted"}}, 40},
        {{{"analytics_storage", "denied"}}, 30},
        {{{"analytics_storage", "granted"}}, 10}},
       {{"ad_storage", "denied"}, {"analytics_storage", "granted"}},
       10,
       "13599"},
      {"with nothing loaded any source is taken",
       {{{{"ad_personalization", "granted"}}, 40}},
       {{"ad_personalization", "granted"}},
       40,
       "19994"},
  };
  // In the fourth case, source 20 sets ad_storage with digit 3, sources 40 and 30 are weaker and
  // ignored, and source 10 is stronger, so analytics_storage is merged with digit 5 while
  // ad_storage keeps its 3 and the source becomes 10, giving "13599".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Util::clearAllSettings();
    for (const Step& step : c.steps) offer(step.settings, step.source);
    EXPECT_EQ(Util::consentSettings(), c.expected);
    EXPECT_EQ(Util::consentSource(), c.expectedSource);
    EXPECT_EQ(Util::consentDiagnostics(), c.diagnostics);
  }
}

// eu_consent_policy is matched without regard to case and, for ad_user_data and
// ad_personalization, resolved through the regional defaults, where a missing regional value means
// denied. Both types then carry digit 8 whatever the source, while the description keeps the
// policy name in brackets.
TEST_F(ConsentSettingsTest, EUPolicyFollowsTheRegionalDefault) {
  struct Case {
    const char* value;
    std::optional<Dictionary> regional;
    bool adUserDataDenied;
    std::optional<bool> adPersonalization;
    const char* description;
  };
  const Case cases[] = {
      {"EU_CONSENT_POLICY", std::nullopt, true, false,
       "ad_storage is granted. analytics_storage is granted. ad_user_data is denied (eu_consent_policy). "
       "ad_personalization is denied (eu_consent_policy)."},
      {"eu_consent_policy", Dictionary{{"ad_user_data", "granted"}, {"ad_personalization", "granted"}}, false, true,
       "ad_storage is granted. analytics_storage is granted. ad_user_data is granted (eu_consent_policy). "
       "ad_personalization is granted (eu_consent_policy)."},
      {"Eu_Consent_Policy", Dictionary{{"ad_user_data", "denied"}}, true, false,
       "ad_storage is granted. analytics_storage is granted. ad_user_data is denied (eu_consent_policy). "
       "ad_personalization is denied (eu_consent_policy)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Util::clearAllSettings();
    Util::setRegionalDefaults(c.regional);
    // Set with the API source, yet the digits expected below are 8, not 5.
    Util::updateSettings({{"ad_user_data", c.value}, {"ad_personalization", c.value}}, kQZMConsentSourceAPI);
    EXPECT_EQ(Util::isAdUserDataDenied(), c.adUserDataDenied);
    EXPECT_EQ(Util::adPersonalization(), c.adPersonalization);
    EXPECT_EQ(Util::description(), c.description);
    EXPECT_EQ(Util::consentDiagnostics(), "19988");
  }

  // For a storage type the value is an ordinary one: neither granted nor denied.
  Util::clearAllSettings();
  Util::setConsentSettings(Dictionary{{"ad_storage", "eu_consent_policy"}});
  EXPECT_FALSE(Util::isAdStorageDenied());
  // An EU-policy value on a storage type is neither denied nor granted, so its signal character is
  // "-".
  EXPECT_EQ(Util::consentSignals(), "G1--");
  EXPECT_EQ(Util::description(), "ad_storage is eu_consent_policy. analytics_storage is granted.");
}

// ad_user_data is delegated to ad_storage in every row. Its own value wins, with the source's
// digit 5; otherwise the delegate's current value decides, then the default. The digit is 2 in all
// of those rows, even when nothing decides and the answer is "not denied". The "Granted" row shows
// that value matching ignores case.
TEST_F(ConsentSettingsTest, AdUserDataFollowsDelegationThenDefault) {
  struct Case {
    const char* name;
    Dictionary current;
    std::optional<Dictionary> defaults;
    bool denied;
    char digit;
  };
  const Case cases[] = {
      {"the delegated type's current value decides",
       {{"ad_storage", "denied"}},
       Dictionary{{"ad_user_data", "granted"}},
       true,
       '2'},
      {"a granted delegate", {{"ad_storage", "Granted"}}, Dictionary{{"ad_user_data", "denied"}}, false, '2'},
      {"without the delegate's value the default decides",
       {{"analytics_storage", "denied"}},
       Dictionary{{"ad_user_data", "denied"}},
       true,
       '2'},
      {"nothing anywhere is not denied", {}, std::nullopt, false, '2'},
      {"an own value beats the delegate",
       {{"ad_storage", "denied"}, {"ad_user_data", "granted"}},
       std::nullopt,
       false,
       '5'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Util::clearAllSettings();
    Util::setDelegatedSettings(Dictionary{{"ad_user_data", "ad_storage"}});
    Util::setDefaultSettings(c.defaults);
    Util::updateSettings(c.current, kQZMConsentSourceAPI);
    EXPECT_EQ(Util::isAdUserDataDenied(), c.denied);
    EXPECT_EQ(Util::consentDiagnostics()[3], c.digit);
    // didAdUserDataConsentChange is true exactly when the previous denial differs from the current
    // one, so each row checks both directions.
    EXPECT_TRUE(Util::didAdUserDataConsentChange(!c.denied));
    EXPECT_FALSE(Util::didAdUserDataConsentChange(c.denied));
  }
}

TEST_F(ConsentSettingsTest, SignalsAndDiagnostics) {
  struct Case {
    const char* name;
    std::optional<Dictionary> current;
    std::optional<Dictionary> defaults;
    QZMConsentSource source;
    const char* signals;
    const char* diagnostics;
  };
  // Signals read only the current values of the two storage types, ignoring case, and defaults
  // never reach them. For an ad type with no current value, a default shows as digit 1, whereas a
  // storage-type default leaves 9.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, 100, "G1--", "19999"},
      {"ad storage granted only", Dictionary{{"ad_storage", "granted"}}, std::nullopt, 10, "G11-", "15999"},
      {"both storage types, a default for ad user data",
       Dictionary{{"ad_storage", "Denied"}, {"analytics_storage", "granted"}}, Dictionary{{"ad_user_data", "granted"}},
       10, "G101", "15519"},
      {"defaults never count for the storage types", std::nullopt,
       Dictionary{{"ad_storage", "denied"}, {"ad_personalization", "denied"}}, 100, "G1--", "19991"},
      {"values that are not strings match nothing", Dictionary{{"ad_storage", 0}, {"analytics_storage", "yes"}},
       std::nullopt, 20, "G1--", "13399"},
      {"TCF", Dictionary{{"ad_storage", "denied"}, {"ad_user_data", "denied"}, {"ad_personalization", "granted"}},
       std::nullopt, 5, "G10-", "17977"},
      {"first-party settings at start", Dictionary{{"analytics_storage", "denied"}}, std::nullopt, 40, "G1-0", "19499"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Util::clearAllSettings();
    Util::setDefaultSettings(c.defaults);
    if (c.current) Util::updateSettings(*c.current, c.source);
    EXPECT_EQ(Util::consentSignals(), c.signals);
    EXPECT_EQ(Util::consentDiagnostics(), c.diagnostics);
  }
}

TEST_F(ConsentSettingsTest, DiagnosticDigitsFromSourceAndByHand) {
  Util::setConsentSettings(Dictionary{{"ad_storage", "granted"}, {"analytics_storage", "granted"}});
  // Set directly, the settings keep the reset digit until the source is told.
  EXPECT_EQ(Util::consentDiagnostics(), "10099");
  Util::setConsentSource(kQZMConsentSourceInfoPlist);
  EXPECT_EQ(Util::consentDiagnostics(), "13399");
  // A digit set by hand replaces the source's digit until the digits are refreshed from the source
  // again.
  Util::setDiagnosticSource(6, "analytics_storage");
  EXPECT_EQ(Util::consentDiagnostics(), "13699");
  Util::refreshDiagnosticSources(true);
  EXPECT_EQ(Util::consentDiagnostics(), "13399");
  // A reset gives 0 to each type that has a value and 9 to the rest.
  Util::resetDiagnosticSources();
  EXPECT_EQ(Util::consentDiagnostics(), "10099");
}

TEST_F(ConsentSettingsTest, SettersAndResets) {
  Util::updateSettings({{"ad_storage", "denied"}, {"ad_personalization", "granted"}}, kQZMConsentSourceTCF);
  // Without a source, the merge keeps TCF as the source and gives the new type digit 0, hence
  // "17097".
  Util::updateSettings({{"analytics_storage", "denied"}});
  EXPECT_EQ(Util::consentSource(), kQZMConsentSourceTCF);
  EXPECT_EQ(Util::consentDiagnostics(), "17097");
  EXPECT_EQ(Util::adPersonalization(), true);

  // The unset removes the type from the current settings and its digit returns to 9; the other
  // digits stay.
  Util::unsetAdPersonalization();
  EXPECT_EQ(Util::consentSettings(), (Dictionary{{"ad_storage", "denied"}, {"analytics_storage", "denied"}}));
  EXPECT_EQ(Util::adPersonalization(), std::nullopt);
  EXPECT_EQ(Util::consentDiagnostics(), "17099");

  // Versions 3 and 0 are ignored, leaving the 2 set first.
  Util::setVersion(2);
  Util::setVersion(3);
  Util::setVersion(0);
  EXPECT_EQ(Util::version(), 2);

  // Removing the settings also forgets their source, so any source is taken.
  Util::setConsentSettings(std::nullopt);
  EXPECT_EQ(Util::consentSource(), kQZMConsentSourceUnset);
  EXPECT_TRUE(Util::isConsentSourceHigherPriority(kQZMConsentSourceFirstParty));
  EXPECT_EQ(Util::consentSettings(), std::nullopt);

  Util::updateSettings({{"ad_storage", "denied"}}, kQZMConsentSourceAPI);
  Util::setDefaultSettings(Dictionary{{"ad_user_data", "denied"}});
  Util::setDelegatedSettings(Dictionary{{"ad_user_data", "ad_storage"}});
  Util::setRegionalDefaults(Dictionary{{"ad_user_data", "granted"}});
  // One clear resets every dictionary and the source; afterwards ad_user_data has no delegation or
  // default left, so it is not denied.
  Util::clearAllSettings();
  EXPECT_EQ(Util::consentSource(), kQZMConsentSourceUnset);
  EXPECT_EQ(Util::consentSettings(), std::nullopt);
  EXPECT_EQ(Util::defaultSettings(), std::nullopt);
  EXPECT_EQ(Util::delegatedSettings(), std::nullopt);
  EXPECT_EQ(Util::regionalDefaults(), std::nullopt);
  EXPECT_FALSE(Util::isAdUserDataDenied());
  EXPECT_EQ(Util::consentDiagnostics(), "19999");
}

// Ad personalisation unset for the run is out of force but still in what a
// change stores, until a value is set again; settings put in again stay
// without it; the types set (not loaded) are told apart.
TEST_F(ConsentSettingsTest, AnUnsetForTheRunIsStoredWithItsValueUntilOneIsSet) {
  // Each row starts from these loaded settings with ad_personalization unset. inForce is
  // adPersonalization() afterwards, and stored is the value settingsToStore would persist.
  const Dictionary loaded{{"ad_personalization", "denied"}, {"ad_storage", "granted"}};
  struct Case {
    const char* title;
    std::function<void()> after;  // what comes after the unset
    std::optional<bool> inForce;
    std::optional<std::string> stored;  // the stored value, none when absent
  };
  // A value set by a merge, a fill or the switch ends the unset. Settings put in again stay out of
  // force, though their own value is what would be stored. In the defaults row the default already
  // grants, yet the switch still leaves "granted" to be stored in place of the loaded "denied".
  const Case cases[] = {
      {"nothing", [] {}, std::nullopt, "denied"},
      {"another type", [] { Util::updateSettings({{"analytics_storage", "granted"}}, 10); }, std::nullopt, "denied"},
      {"a value", [] { Util::updateSettings({{"ad_personalization", "granted"}}, 10); }, true, "granted"},
      {"settings put in again", [] { Util::setConsentSettings(Dictionary{{"ad_personalization", "granted"}}); },
       std::nullopt, "granted"},
      {"a fill", [] { Util::fillAdPersonalization(true, 5); }, true, "granted"},
      {"the switch", [] { Util::followPersonalizedAdsSwitch(true, 5); }, true, "granted"},
      {"the switch agreeing through the defaults",
       [] {
         Util::setDefaultSettings(Dictionary{{"ad_personalization", "granted"}});
         Util::followPersonalizedAdsSwitch(true, 5);
       },
       true, "granted"},
      {"a second unset", [] { Util::unsetAdPersonalization(); }, std::nullopt, "denied"},
      {"everything cleared", [] { Util::clearAllSettings(); }, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Util::clearAllSettings();
    Util::setConsentSettings(loaded);
    Util::unsetAdPersonalization();
    // ASSERT ends the test here if the unset did not take effect, since the later checks would be
    // meaningless.
    ASSERT_EQ(Util::adPersonalization(), std::nullopt) << c.title;
    c.after();
    EXPECT_EQ(Util::adPersonalization(), c.inForce) << c.title;
    auto stored = Util::settingsToStore().settings;
    auto it = stored.find("ad_personalization");
    EXPECT_EQ(it == stored.end() ? std::nullopt : std::optional(*it->second.string()), c.stored) << c.title;
  }
  Util::clearAllSettings();
  Util::setConsentSettings(loaded);
  // The fill finds the loaded "denied" still present and sets nothing, so only the merged type
  // counts as set in the run.
  Util::updateSettings({{"ad_user_data", "denied"}}, 10);
  Util::fillAdPersonalization(true, 5);
  EXPECT_EQ(Util::settingsToStore().setInRun, (std::set<std::string, std::less<>>{"ad_user_data"}))
      << "loaded types and a fill that found a value are not set";
}

// Keys must match the four type names exactly, so "AD_STORAGE" and unknown keys drop out, while a
// non-string value on a known type is kept.
TEST_F(ConsentSettingsTest, SettingsFromDictionaryKeepOnlyConsentTypes) {
  const Dictionary input{{"ad_storage", "granted"}, {"ad_user_data", 7}, {"unknown", "denied"}, {"AD_STORAGE", "x"}};
  EXPECT_EQ(Util::consentSettingsFromDictionary(input), (Dictionary{{"ad_storage", "granted"}, {"ad_user_data", 7}}));
}

TEST_F(ConsentSettingsTest, InfoPlistDefaults) {
  constexpr const char* kAdStorage = "DRALIX_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE";
  constexpr const char* kAnalytics = "DRALIX_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE";
  constexpr const char* kUserData = "DRALIX_ANALYTICS_DEFAULT_ALLOW_AD_USER_DATA";
  constexpr const char* kPersonalization = "DRALIX_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS";
  struct Case {
    const char* key;
    Object value;
    const char* type;
    std::optional<std::string> expected;
  };
  // Numbers, booleans and strings such as "no", "YES", "true" and " +007" are read as granted or
  // denied. eu_consent_policy is kept, lower-cased, only for ad_user_data and ad_personalization,
  // and anything else, such as a dictionary, leaves the type out. For the personalisation key,
  // true also leaves the type out, while "false" gives denied.
  const Case cases[] = {
      {kAdStorage, "no", "ad_storage", "denied"},
      {kAdStorage, 1, "ad_storage", "granted"},
      {kAdStorage, Dictionary{{"a", 1}}, "ad_storage", std::nullopt},
      {kAdStorage, "eu_consent_policy", "ad_storage", std::nullopt},
      {kAnalytics, "YES", "analytics_storage", "granted"},
      {kAnalytics, false, "analytics_storage", "denied"},
      {kAnalytics, " +007", "analytics_storage", "granted"},
      {kUserData, "EU_Consent_Policy", "ad_user_data", "eu_consent_policy"},
      {kUserData, "true", "ad_user_data", "granted"},
      {kPersonalization, true, "ad_personalization", std::nullopt},
      {kPersonalization, "eu_consent_policy", "ad_personalization", "eu_consent_policy"},
      {kPersonalization, "false", "ad_personalization", "denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.description());
    // Each row replaces the whole Info.plist, so only that row's one key is present.
    home->setInfoPlist({{c.key, c.value}});
    Dictionary expected;
    if (c.expected) expected[c.type] = *c.expected;
    EXPECT_EQ(Util::consentSettingsFromPlist(), expected);
  }
  // An empty Info.plist yields an empty dictionary.
  home->setInfoPlist({});
  EXPECT_TRUE(Util::consentSettingsFromPlist().empty());
}

// What every event asks (the storage and ad-user-data denials and the
// signals) is kept between writes. Over a generated run of every kind of
// write, each answer read is the one made afresh after a write that changes
// nothing.
TEST_F(ConsentSettingsTest, KeptAnswersAreThoseMadeAfresh) {
  struct Read {
    bool adStorage, analyticsStorage, adUserData;
    std::string signals;
    bool operator==(const Read&) const = default;
  };
  auto read = [] {
    return Read{Util::isAdStorageDenied(), Util::isAnalyticsStorageDenied(), Util::isAdUserDataDenied(),
                Util::consentSignals()};
  };
  const std::vector<Object> values = {Object("granted"), Object("denied"), Object("DENIED"),
                                      Object("eu_consent_policy"), Object("junk"), Object(std::int64_t{1})};
  // A fixed seed with a linear congruential step makes the 600-step run identical every time;
  // shifting off the low 8 bits before the modulo uses the upper bits, which are less regular than
  // the low ones.
  std::uint32_t seed = 5101;
  auto next = [&](std::uint32_t bound) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % bound;
  };
  auto someSettings = [&] {
    Dictionary settings;
    for (const char* type : kQZMConsentTypes) {
      // Each type is present with one chance in two, with a value drawn from a list that mixes
      // case, the EU policy, junk and a non-string.
      if (next(2)) settings.emplace(type, values[next(values.size())]);
    }
    return settings;
  };
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Seven of the nine branches write; the default branch, taken two times in nine, checks the
    // kept answers.
    switch (next(9)) {
      case 0: Util::setConsentSettings(someSettings()); break;
      case 1: Util::updateSettings(someSettings(), next(2) ? kQZMConsentSourceAPI : kQZMConsentSourceTCF); break;
      case 2: Util::setDefaultSettings(next(3) ? std::optional<Dictionary>(someSettings()) : std::nullopt); break;
      case 3:
        Util::setDelegatedSettings(next(2) ? std::optional<Dictionary>(Dictionary{
                                                 {"ad_user_data", next(2) ? "ad_storage" : "analytics_storage"}})
                                           : std::nullopt);
        break;
      case 4: Util::setRegionalDefaults(someSettings()); break;
      case 5:
        // Clearing only one time in four stops the state from being emptied so often that it never
        // builds up.
        if (next(4) == 0) Util::clearAllSettings();
        break;
      case 6: Util::unsetAdPersonalization(); break;
      default: {
        const Read kept = read();
        // The stored settings say what storage is denied.
        const std::optional<Dictionary> stored = Util::consentSettings();
        auto denied = [&](const char* type) {
          // A storage type counts as denied only for a string that lower-cases to "denied"; absent
          // and non-string values do not.
          const Object* value = stored && stored->contains(type) ? &stored->at(type) : nullptr;
          return value && value->isString() && foundation::lowercased(*value->string()) == "denied";
        };
        EXPECT_EQ(kept.adStorage, denied(kQZMConsentTypeAdStorage));
        EXPECT_EQ(kept.analyticsStorage, denied(kQZMConsentTypeAnalyticsStorage));
        // A write of what is there already: the next answers are made afresh.
        Util::setVersion(Util::version());
        EXPECT_EQ(kept, read());
      }
    }
  }
}

// A thread that writes a consent type then reads its denial sees its own
// write, while other threads write the other types and read theirs.
TEST_F(ConsentSettingsTest, AReadAfterAWriteOnAnyThreadSeesTheWrite) {
  const struct {
    const char* type;
    bool (*denied)();
  } owners[] = {{kQZMConsentTypeAdStorage, &Util::isAdStorageDenied},
                {kQZMConsentTypeAnalyticsStorage, &Util::isAnalyticsStorageDenied},
                {kQZMConsentTypeAdUserData, &Util::isAdUserDataDenied}};
  std::atomic<int> stale{0};
  std::vector<std::thread> threads;
  for (const auto& owner : owners) {
    // Each thread writes only its own type with the API source, so no other thread's write should
    // change the answer it reads back; every mismatch is counted as stale.
    threads.emplace_back([&owner, &stale] {
      for (int i = 0; i < 300; ++i) {
        const bool deny = i % 2 == 0;
        Util::updateSettings({{owner.type, deny ? "denied" : "granted"}}, kQZMConsentSourceAPI);
        if (owner.denied() != deny) ++stale;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stale.load(), 0);
}

// Each thread owns one type and alternates denied and granted 100 times, so its last write, at i =
// 99, is granted. Every type must therefore end granted whatever the interleaving; the mixed TCF
// and API sources rank equal anyway.
TEST_F(ConsentSettingsTest, ConcurrentWritersAndReadersKeepOneConsistentState) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const char* type = kQZMConsentTypes[t];
      for (int i = 0; i < 100; ++i) {
        // Reads are interleaved with the writes so that readers run against a state that is
        // changing.
        Util::updateSettings({{type, i % 2 ? "granted" : "denied"}},
                             t % 2 ? kQZMConsentSourceAPI : kQZMConsentSourceTCF);
        (void)Util::consentDiagnostics();
        (void)Util::description();
        (void)Util::isAdUserDataDenied();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const Dictionary expected{{"ad_storage", "granted"},
                            {"analytics_storage", "granted"},
                            {"ad_user_data", "granted"},
                            {"ad_personalization", "granted"}};
  EXPECT_EQ(Util::consentSettings(), expected);
  EXPECT_EQ(Util::consentSignals(), "G111");
}

}  // namespace

}  // namespace consent_settings_test
