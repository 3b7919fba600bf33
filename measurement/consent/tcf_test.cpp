/*
 * Checks how QZMTCFClient turns IAB TCF keys in the shared user defaults into a reported `_tcf`
 * event and an applied consent dictionary. Each test writes keys with `store`, drives the client,
 * and inspects what the two fixture handlers captured in `events` and `applied`. Further tests
 * cover the persisted suite and its string representation, change detection across restarted
 * clients, re-application when consent was not read, the one-time vendor fix, the DMA flag and the
 * purpose legal-basis table.
 */
#include <gtest/gtest.h>

#include <vector>

#include "measurement/consent/QZMTCFClient.h"
#include "measurement/consent/QZMTCFData.h"
#include "measurement/foundation/QZMUserDefaults.h"
#include "measurement/foundation/testkit/FoundationTestKit.h"

namespace tcf_test {

namespace {

using foundation::Array;
using foundation::Dictionary;
using foundation::Object;

// A vendor bit string with the SDK's vendor set or not; shorter on request.
std::string vendorBits(bool set, std::size_t length = kQZMTCFVendorID + 3) {
  // Builds a string of '1's and writes the SDK vendor's bit at index kQZMTCFVendorID - 1, since
  // vendor IDs count from 1. The default length of kQZMTCFVendorID + 3 always reaches that index.
  std::string bits(length, '1');
  // A length below kQZMTCFVendorID has no slot for the vendor, so the string stays all '1's
  // instead of being written out of range.
  if (length >= static_cast<std::size_t>(kQZMTCFVendorID)) bits[kQZMTCFVendorID - 1] = set ? '1' : '0';
  return bits;
}

// A publisher restriction string with the given type for the SDK's vendor.
std::string restriction(char type) {
  // Every other vendor's slot is filled with '3', so only the SDK vendor's position carries the
  // restriction type under test. The two extra characters keep the string longer than the vendor's
  // index.
  std::string text(kQZMTCFVendorID + 2, '3');
  text[kQZMTCFVendorID - 1] = type;
  return text;
}

// Baseline keys; each case below derives from it through `with`, so one changed key isolates one
// rule.
const Dictionary kEverythingGranted{
    {"IABTCF_gdprApplies", 1},
    {"IABTCF_EnableAdvertiserConsentMode", 1},
    {"IABTCF_PurposeConsents", "1111111111"},
    {"IABTCF_PurposeLegitimateInterests", "1111111111"},
    {"IABTCF_VendorConsents", vendorBits(true)},
    {"IABTCF_VendorLegitimateInterests", vendorBits(true)},
    {"IABTCF_PolicyVersion", 4},
    {"IABTCF_CmpSdkID", 300},
};

// Takes `base` by value, so the shared constant is never altered. A change whose value is null
// removes the key, and any other value adds or overwrites it.
Dictionary with(Dictionary base, const Dictionary& changes) {
  for (const auto& [key, value] : changes) {
    if (value.isNull()) {
      base.erase(key);
    } else {
      base[key] = value;
    }
  }
  return base;
}

// Builds the dictionary the consent handler is expected to receive, always with these three keys.
Dictionary consent(const char* adStorage, const char* adPersonalization, const char* adUserData) {
  return {{"ad_storage", adStorage}, {"ad_personalization", adPersonalization}, {"ad_user_data", adUserData}};
}

// The fixture client's first handler records consent settings with their key, and the second
// records events. Tests that build their own clients pass the same two capturing lambdas.
class TCFTest : public testkit::FoundationTest {
 protected:
  struct Event {
    std::string origin, name;
    Dictionary parameters;
  };
  struct Applied {
    Dictionary consent;
    std::string key;
  };

  void SetUp() override {
    FoundationTest::SetUp();
    // The client is built after FoundationTest::SetUp, so it sees the fixture's defaults and
    // Info.plist.
    client = std::make_unique<QZMTCFClient>(QZMTCFClient::Handlers{
        [this](const Dictionary& settings, const std::string& key) {
          applied.push_back({settings, key});
        },
        [this](const std::string& origin, const std::string& name, const Dictionary& parameters) {
          events.push_back({origin, name, parameters});
        }});
  }

  // Replaces the app's TCF keys with these.
  void store(const Dictionary& keys) {
    // Clearing first matters inside the case loop, because otherwise a key set by an earlier case,
    // such as a publisher restriction, would carry into later ones.
    auto defaults = QZMUserDefaults::sharedUserDefaults();
    defaults->clearAllData();
    for (const auto& [key, value] : keys) defaults->setObject(value, key);
  }

  // The client's own persisted copy lives in this separate suite, apart from the app-wide defaults
  // that `store` writes.
  std::shared_ptr<QZMUserDefaults> suite() { return QZMUserDefaults::initWithSuiteName(kQZMTCFSuiteName); }

  std::unique_ptr<QZMTCFClient> client;
  std::vector<Event> events;
  std::vector<Applied> applied;
};

TEST_F(TCFTest, ConsentAndEventFromTheStoredKeys) {
  struct Case {
    const char* name;
    Dictionary keys;
    std::optional<Dictionary> consent;  // nullopt: not applied
    const char* tcfd;
    const char* tcfd2;
    const char* tcfm;
  };
  const Case cases[] = {
      {"everything granted", kEverythingGranted, consent("granted", "granted", "granted"), "14I4f", "21111", "01"},
      {"no legitimate interest for the vendor",
       with(kEverythingGranted, {{"IABTCF_VendorLegitimateInterests", vendorBits(false)}}),
       consent("granted", "granted", "denied"), "14I4f", "21115", "01"},
      {"policy version 2 keeps ad user data out", with(kEverythingGranted, {{"IABTCF_PolicyVersion", 2}}),
       consent("granted", "granted", "denied"), "14I2f", "21111", "01"},
      {"vendor consents shorter than the vendor's bit", with(kEverythingGranted, {{"IABTCF_VendorConsents", "1"}}),
       consent("denied", "denied", "denied"), "14I4f", "24441", "10"},
      {"purpose 1 not allowed by the publisher",
       with(kEverythingGranted, {{"IABTCF_PublisherRestrictions1", restriction('0')}}),
       consent("denied", "granted", "denied"), "14I4f", "23111", "01"},
      {"purpose 1 restricted to a basis the vendor cannot use",
       with(kEverythingGranted, {{"IABTCF_PublisherRestrictions1", restriction('2')}}),
       consent("denied", "granted", "denied"), "14I4f", "28111", "01"},
      {"purpose 7 restricted to consent, consent bit set",
       with(kEverythingGranted, {{"IABTCF_PublisherRestrictions7", restriction('1')}}),
       consent("granted", "granted", "granted"), "14I4f", "21111", "01"},
      {"purpose 7 restricted to consent, consent bit clear",
       with(kEverythingGranted,
            {{"IABTCF_PublisherRestrictions7", restriction('1')}, {"IABTCF_PurposeConsents", "1111110111"}}),
       consent("granted", "granted", "denied"), "14I4f", "21116", "01"},
      {"purpose 7 restricted to consent without vendor consent",
       with(kEverythingGranted,
            {{"IABTCF_PublisherRestrictions7", restriction('1')}, {"IABTCF_VendorConsents", vendorBits(false)}}),
       consent("denied", "denied", "denied"), "14I4f", "24444", "10"},
      {"purpose-one treatment for a Swiss publisher",
       with(kEverythingGranted, {{"IABTCF_PurposeConsents", "0111111111"},
                                 {"IABTCF_PurposeOneTreatment", true},
                                 {"IABTCF_PublisherCC", "CH"}}),
       consent("granted", "granted", "granted"), "14I4f", "21111", "01"},
      {"purpose-one treatment elsewhere",
       with(kEverythingGranted, {{"IABTCF_PurposeConsents", "0111111111"},
                                 {"IABTCF_PurposeOneTreatment", true},
                                 {"IABTCF_PublisherCC", "DE"}}),
       consent("denied", "granted", "denied"), "14I4f", "26111", "01"},
      {"CMP identifier out of range", with(kEverythingGranted, {{"IABTCF_CmpSdkID", 5000}}),
       consent("granted", "granted", "granted"), "1004f", "21111", "01"},
      {"GDPR does not apply: reported, not applied", with(kEverythingGranted, {{"IABTCF_gdprApplies", 0}}),
       std::nullopt, "14I4d", "21111", "01"},
      {"advertiser consent mode off", with(kEverythingGranted, {{"IABTCF_EnableAdvertiserConsentMode", false}}),
       std::nullopt, "14I47", "21111", "01"},
      {"malformed bit strings read as absent",
       with(kEverythingGranted,
            {{"IABTCF_PurposeConsents", "11x1111111"}, {"IABTCF_VendorLegitimateInterests", "1 1"}}),
       consent("denied", "denied", "denied"), "14I4f", "26665", "00"},
      {"numbers of the wrong kind read as absent",
       with(kEverythingGranted, {{"IABTCF_PolicyVersion", 4.0}, {"IABTCF_CmpSdkID", "300"}, {"IABTCF_gdprApplies", 2}}),
       std::nullopt, "1000d", "21111", "01"},
      {"a malformed restriction string is no restriction",
       with(kEverythingGranted, {{"IABTCF_PublisherRestrictions1", std::string(kQZMTCFVendorID - 1, '3') + "0x"}}),
       consent("granted", "granted", "granted"), "14I4f", "21111", "01"},
  };
  // Each case resets the captures and the client's persisted values. Otherwise unchanged or
  // earlier data would be treated as already seen, and no event would fire.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    applied.clear();
    client->clearPersistedValues();
    store(c.keys);
    client->setConsentFromTCFData();
    // An ASSERT failure returns from the whole test, so later cases in the table are skipped, not
    // just this one.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].origin, "auto");
    EXPECT_EQ(events[0].name, "_tcf");
    EXPECT_EQ(events[0].parameters, (Dictionary{{"_tcfd", c.tcfd}, {"_tcfd2", c.tcfd2}, {"_tcfm", c.tcfm}}));
    if (c.consent) {
      ASSERT_EQ(applied.size(), 1u);
      EXPECT_EQ(applied[0].consent, *c.consent);
      EXPECT_EQ(applied[0].key, "consent_settings_tcf");
    } else {
      EXPECT_TRUE(applied.empty());
    }
    // What was applied is remembered as the previous consent.
    EXPECT_EQ(client->previousConsent(), QZMTCFClient::consentFromTCFData(client->tcfData()));
  }
}

TEST_F(TCFTest, StringRepresentation) {
  // Restrictions 3 and 10 carry types for the vendor. Restriction 4 is "22", too short to reach
  // the vendor's index, and the expected representation lists it as empty between the bars.
  store(with(kEverythingGranted, {{"IABTCF_PublisherRestrictions3", restriction('2')},
                                  {"IABTCF_PublisherRestrictions10", restriction('0')},
                                  {"IABTCF_PublisherRestrictions4", "22"},
                                  {"IABTCF_PurposeOneTreatment", 0},
                                  {"IABTCF_PublisherCC", "DE"}}));
  // readTCFData alone loads the keys. The string representation and both predicates below are read
  // from that loaded state.
  client->readTCFData();
  EXPECT_EQ(client->stringRepresentationFromTCFData(),
            "_v_=2,isTCFDataEnabled=1,isAdvertiserConsentModeEnabled=1,cmpSDKID=300,hasDralixInVendorConsents=1,"
            "hasDralixInVendorLegitimateInterests=1,gdprApplies=1,policyVersion=4,purposeConsents=1111111111,"
            "purposeLegitimateInterests=1111111111,publisherRestrictions=||2|||||||0,isPurposeOneTreatmentEnabled=0,"
            "publisherCC=DE");
  EXPECT_TRUE(client->hasTCFDataToRead());
  EXPECT_TRUE(client->shouldApplyTCFData());

  // With no TCF keys, the representation shrinks to the version and enabled flag, and
  // hasTCFDataToRead turns false.
  store({});
  client->readTCFData();
  EXPECT_EQ(client->stringRepresentationFromTCFData(), "_v_=2,isTCFDataEnabled=1");
  EXPECT_FALSE(client->hasTCFDataToRead());
}

TEST_F(TCFTest, NothingToReadDoesNothing) {
  // Only an unrelated key is present, so the client neither reports nor applies, and writes no
  // representation to the suite.
  store({{"unrelated", 1}});
  client->setConsentFromTCFData();
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(applied.empty());
  EXPECT_FALSE(suite()->objectForKey(kQZMTCFStringRepresentationKey));
}

TEST_F(TCFTest, DisabledInTheInfoPlistIsReportedOnceButNeverApplied) {
  // The Info.plist flag must be set before this client is constructed. The fixture client was
  // built in SetUp under the default plist.
  home->setInfoPlist({{"DRALIX_ANALYTICS_TCF_DATA_ENABLED", false}});
  QZMTCFClient disabled({[this](const Dictionary& s, const std::string& k) {
                           applied.push_back({s, k});
                         },
                         [this](const std::string& o, const std::string& n, const Dictionary& p) {
                           events.push_back({o, n, p});
                         }});
  store(kEverythingGranted);
  disabled.setConsentFromTCFData();
  // The second call sees the same data, so no second event is recorded.
  disabled.setConsentFromTCFData();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].parameters.at("_tcfd"), Object("14I4b"));
  EXPECT_TRUE(applied.empty());

  // Removing the keys still counts as a change and yields a second event. The suite then records
  // the disabled state.
  store({});
  disabled.setConsentFromTCFData();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(suite()->stringForKey(kQZMTCFStringRepresentationKey), "_v_=2,isTCFDataEnabled=0");
}

TEST_F(TCFTest, ActsOnlyWhenTheDataChanges) {
  store(kEverythingGranted);
  client->setConsentFromTCFData();
  // Repeating the call with identical data produces neither an event nor a consent application.
  client->setConsentFromTCFData();
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(applied.size(), 1u);
  EXPECT_TRUE(client->persistedValuesEqualCurrentData());

  // A restarted client remembers through its suite.
  QZMTCFClient restarted({[this](const Dictionary& s, const std::string& k) {
                            applied.push_back({s, k});
                          },
                          [this](const std::string& o, const std::string& n, const Dictionary& p) {
                            events.push_back({o, n, p});
                          }});
  // A new client compares against what the first one stored in the suite, so unchanged data stays
  // silent after a restart.
  restarted.setConsentFromTCFData();
  EXPECT_EQ(events.size(), 1u);

  // Clearing only purpose 3's consent bit changes the data, producing one event and a consent with
  // only ad_personalization denied.
  store(with(kEverythingGranted, {{"IABTCF_PurposeConsents", "1101111111"}}));
  restarted.setConsentFromTCFData();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].parameters.at("_tcfm"), Object("01"));
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[1].consent, consent("granted", "denied", "granted"));

  // The suite holds the values under their keys; absent ones are removed.
  auto remembered = suite();
  EXPECT_EQ(remembered->stringForKey("IABTCF_PurposeConsents"), "1101111111");
  // PublisherCC was never stored, so the suite holds no entry for it.
  EXPECT_EQ(remembered->objectForKey("IABTCF_PublisherCC"), std::nullopt);
  // Restrictions persist as one array of ten strings, empty where a purpose has no restriction.
  EXPECT_EQ(remembered->arrayForKey("IABTCF_PublisherRestrictions"), Array(10, Object("")));
  EXPECT_TRUE(remembered->boolForKey("DRALIX_ANALYTICS_TCF_DATA_ENABLED"));
}

// Unchanged data is applied again, without an event, where the consent it
// gave is not among the settings the process read (another process stored
// it after, or the process ended before it was stored); never where it is,
// nor when TCF does not govern consent.
TEST_F(TCFTest, UnchangedDataIsAppliedAgainWhereItsConsentWasNotRead) {
  store(kEverythingGranted);
  client->setConsentFromTCFData();
  ASSERT_EQ(applied.size(), 1u);
  for (bool lacking : {false, true}) {
    // The third constructor argument is a callback returning whether the applied consent is
    // lacking from the settings read. Iteration false must not reapply, and iteration true must
    // reapply without an event.
    QZMTCFClient restarted({[this](const Dictionary& s, const std::string& k) { applied.push_back({s, k}); },
                            [this](const std::string& o, const std::string& n, const Dictionary& p) {
                              events.push_back({o, n, p});
                            },
                            [lacking] { return lacking; }});
    restarted.setConsentFromTCFData();
    EXPECT_EQ(events.size(), 1u) << "lacking " << lacking;
    EXPECT_EQ(applied.size(), lacking ? 2u : 1u) << "lacking " << lacking;
  }
  // The reapplied consent equals the first one and uses the same settings key, because the data
  // did not change.
  EXPECT_EQ(applied.back().consent, applied.front().consent);
  EXPECT_EQ(applied.back().key, kQZMTCFConsentSettingsKey);

  // The fixture client processes data where GDPR does not apply, so the suite now holds data that
  // governs no consent.
  store(with(kEverythingGranted, {{"IABTCF_gdprApplies", 0}}));
  client->setConsentFromTCFData();
  QZMTCFClient notGoverning({[this](const Dictionary& s, const std::string& k) { applied.push_back({s, k}); },
                             [this](const std::string& o, const std::string& n, const Dictionary& p) {
                               events.push_back({o, n, p});
                             },
                             [] { return true; }});
  const std::size_t before = applied.size();
  notGoverning.setConsentFromTCFData();
  EXPECT_EQ(applied.size(), before);
}

TEST_F(TCFTest, OneTimeVendorFixOnlyAgainstAnOlderFormat) {
  const Dictionary noVendor = with(kEverythingGranted, {{"IABTCF_VendorConsents", vendorBits(false)}});
  // A representation without the leading "_v_=" field stands for the older stored format that
  // makes the vendor fix due.
  suite()->setObject(Object("isTCFDataEnabled=1,gdprApplies=1"), kQZMTCFStringRepresentationKey);
  store(noVendor);
  client->readTCFData();
  EXPECT_TRUE(client->shouldApplyOneTimeTCFVendorFix());
  client->setConsentFromTCFData();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].parameters.at("_tcfm"), Object("10"));

  // After the first run stored the current format, a later change no longer qualifies for the fix,
  // and `_tcfm` differs from the first event's.
  store(with(noVendor, {{"IABTCF_CmpSdkID", 7}}));
  client->readTCFData();
  EXPECT_FALSE(client->shouldApplyOneTimeTCFVendorFix());
  client->setConsentFromTCFData();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].parameters.at("_tcfm"), Object("00"));
}

TEST_F(TCFTest, DMARegionFlag) {
  store(kEverythingGranted);
  client->readTCFData();
  // After reading the baseline keys, the DMA flag is on. Turning it off changes only the last
  // character of the bundle value.
  EXPECT_TRUE(client->isDMARegion());
  EXPECT_EQ(client->tcfBundleParameterValue(), "14I4f");
  client->setIsDMARegion(false);
  EXPECT_EQ(client->tcfBundleParameterValue(), "14I4e");
}

TEST_F(TCFTest, LegalBasisTable) {
  struct Case {
    std::int64_t purpose;
    char restriction;  // 0 for none
    QZMTCFLegalBasis basis;
  };
  const Case cases[] = {
      {1, 0, kQZMTCFLegalBasisConsent},
      {1, '0', kQZMTCFLegalBasisNone},
      {1, '1', kQZMTCFLegalBasisConsent},
      {1, '2', kQZMTCFLegalBasisUnusable},
      {2, 0, kQZMTCFLegalBasisLegitimateInterest},
      {2, '1', kQZMTCFLegalBasisConsent},
      {7, '2', kQZMTCFLegalBasisLegitimateInterest},
      {5, 0, kQZMTCFLegalBasisNone},
      {11, 0, kQZMTCFLegalBasisNone},
      {0, 0, kQZMTCFLegalBasisNone},
  };
  for (const Case& c : cases) {
    QZMTCFDataGenerator generator;
    // A restriction is written only for purposes 1 to 10, keeping `purpose - 1` inside the ten
    // slots. The rows for purposes 0 and 11 therefore test out-of-range IDs with no restriction
    // and expect None.
    if (c.restriction && c.purpose >= 1 && c.purpose <= 10)
      generator.publisherRestrictions[c.purpose - 1] = std::string(1, c.restriction);
    // A fresh generator per row keeps each row's restriction from affecting the next.
    EXPECT_EQ(generator.generateData().legalBasisCheckFromPurposeID(c.purpose), c.basis)
        << "purpose " << c.purpose << " restriction " << (c.restriction ? c.restriction : '-');
  }
}

}  // namespace

}  // namespace tcf_test
