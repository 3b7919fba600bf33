// The facade's consent bookkeeping: what it persists per source and how it
// restores it.
#include <gtest/gtest.h>

#include "measurement/api/QZMAnalytics.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/foundation/QZMUserDefaults.h"
#include "measurement/foundation/testkit/FoundationTestKit.h"

namespace settings_test {

namespace {

using foundation::Dictionary;
using foundation::Object;

class FacadeConsent : public testkit::FoundationTest {
 protected:
  // Clears consent before and after each test so persisted settings never carry over between
  // tests.
  void SetUp() override {
    FoundationTest::SetUp();
    QZMConsentSettingsUtil::clearAllSettings();
  }
  void TearDown() override {
    QZMConsentSettingsUtil::clearAllSettings();
    FoundationTest::TearDown();
  }
};

TEST_F(FacadeConsent, PersistedSettingsComeBackWithASourceNoHigherThanTheirKind) {
  const Dictionary granted = {{"ad_storage", "granted"}};
  const Dictionary denied = {{"ad_storage", "denied"}};
  struct Case {
    QZMConsentSource persisted;
    std::optional<Dictionary> tcf, host, firstParty;
    std::optional<Dictionary> expectedSettings;
    QZMConsentSource expectedSource;
  };
  // Case rows: persisted source, then TCF, host and first-party stores, then what is expected
  // back. TCF wins over host settings. A host store persisted as OtherKey comes back with the
  // InfoPlist source. With nothing stored, OtherKey stays and no settings return. An unset source
  // restores nothing, even when TCF settings exist.
  const Case cases[] = {
      {kQZMConsentSourceTCF, granted, denied, {}, granted, kQZMConsentSourceTCF},
      {kQZMConsentSourceOtherKey, {}, denied, {}, denied, kQZMConsentSourceInfoPlist},
      {kQZMConsentSourceAPI, {}, {}, granted, granted, kQZMConsentSourceAPI},
      {kQZMConsentSourceFirstParty, {}, {}, granted, granted, kQZMConsentSourceFirstParty},
      {kQZMConsentSourceOtherKey, {}, {}, {}, std::nullopt, kQZMConsentSourceOtherKey},
      {kQZMConsentSourceUnset, granted, {}, {}, std::nullopt, kQZMConsentSourceUnset},
  };
  auto store = QZMAnalytics::settingsStore();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "persisted source " << c.persisted);
    // Clears between cases so each restore starts empty.
    QZMAnalytics::clearConsent();
    // For an unset source the key is left out, not written.
    if (c.persisted != kQZMConsentSourceUnset) store->setInteger(c.persisted, kQZMConsentSourceKey);
    if (c.tcf) store->setObject(Object(*c.tcf), kQZMConsentSettingsTCFKey);
    if (c.host) store->setObject(Object(*c.host), kQZMConsentSettings3PKey);
    if (c.firstParty) store->setObject(Object(*c.firstParty), kQZMConsentSettings1PKey);

    QZMAnalytics::loadPersistedConsentSettings();
    EXPECT_EQ(QZMConsentSettingsUtil::consentSource(), c.expectedSource);
    // value_or makes a missing result and an empty dictionary compare equal.
    EXPECT_EQ(QZMConsentSettingsUtil::consentSettings().value_or(Dictionary()),
              c.expectedSettings.value_or(Dictionary()));
  }
}

TEST_F(FacadeConsent, SettingConsentKeepsValidValuesAndPersistsThemUnderTheirSource) {
  // "maybe" is not a valid value and "unknown" is not a consent type. Both are dropped with one
  // 25042 line, leaving only ad_storage.
  QZMAnalytics::setConsent({{"ad_storage", "granted"}, {"analytics_storage", "maybe"}, {"unknown", "granted"}},
                           kQZMConsentSettings3PKey);
  EXPECT_EQ(linesWithCode(25042).size(), 1u);
  // The host key maps to the API source.
  EXPECT_EQ(QZMConsentSettingsUtil::consentSource(), kQZMConsentSourceAPI);
  EXPECT_EQ(QZMAnalytics::consentSettings3P(), (Dictionary{{"ad_storage", "granted"}}));
  EXPECT_EQ(QZMAnalytics::persistedConsentSource(), kQZMConsentSourceAPI);

  // A lower-ranking source is refused and changes nothing.
  QZMAnalytics::setConsent({{"ad_storage", "denied"}}, kQZMConsentSettings1PKey);
  EXPECT_EQ(linesWithCode(25043).size(), 1u);
  // The refused first-party call is not persisted either.
  EXPECT_FALSE(QZMAnalytics::consentSettings1P());
  EXPECT_EQ(QZMConsentSettingsUtil::consentSettings(), (Dictionary{{"ad_storage", "granted"}}));

  // TCF ranks with the host's call and is kept under its own key.
  QZMAnalytics::setConsent({{"ad_storage", "denied"}}, kQZMConsentSettingsTCFKey);
  EXPECT_EQ(QZMAnalytics::consentSettingsTCF(), (Dictionary{{"ad_storage", "denied"}}));
  // TCF is accepted after the API source, and the persisted source becomes TCF.
  EXPECT_EQ(QZMAnalytics::persistedConsentSource(), kQZMConsentSourceTCF);

  clearMonitorLines();
  // The string "yes" and the number 1 are both rejected. The expected lines are two 25042 and one
  // 25041.
  QZMAnalytics::setConsent({{"ad_storage", "yes"}, {"ad_user_data", Object(1)}}, kQZMConsentSettings3PKey);
  EXPECT_EQ(linesWithCode(25042).size(), 2u);
  EXPECT_EQ(linesWithCode(25041).size(), 1u);
}

}  // namespace

}  // namespace settings_test
