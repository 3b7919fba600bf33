/*
 * Derives consent for ad_storage, ad_user_data and ad_personalization from the TCF data the app
 * holds, and compares that data with a copy remembered in the client's own suite.
 * setConsentFromTCFData is the main path: it rereads the data and builds a comparison string from
 * it. When that string differs from the remembered one, it builds the "_tcf" event parameters,
 * overwrites the remembered copy and, if TCF governs consent, prepares consent to hand on. Every
 * public method takes the one mutex, and the *Locked helpers assume it is already held. The
 * handlers are only called after the mutex is released.
 */
#include "measurement/consent/QZMTCFClient.h"

#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/foundation/QZMUserDefaults.h"

namespace {

using foundation::Dictionary;
using foundation::Object;

// 64 characters, so a value from 0 to 63 maps to exactly one character; the parameters below use
// it as base-64 digits.
constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
// The representation of data that has the enabled switch set and no other field present; with it
// there is nothing to act on.
constexpr const char* kNothingToRead = "_v_=2,isTCFDataEnabled=1";

// Out-of-range values, whether negative or 64 and above, fall back to '0' instead of indexing past
// the alphabet.
char alphabetCharacter(std::int64_t value) {
  return value >= 0 && value < static_cast<std::int64_t>(kAlphabet.size()) ? kAlphabet[value] : '0';
}

// Builds the "_tcfd" value: "1", two base-64 digits of the CMP identifier, one digit of the policy
// version and one of a four-bit flag set. Take CMP 300 with policy version 2, consent mode on, TCF
// enabled, GDPR applying and outside the DMA region: 300>>6 is 4 and 300&63 is 44, giving "4I",
// and flags 8+4+2 = 14 give 'e', so the result is "14I2e".
std::string bundleParameter(const QZMTCFData& d, bool isDMARegion) {
  std::string out = "1";
  const std::int64_t cmp = d.cmpSDKID().value_or(0);
  // Only identifiers that fit in 12 bits are encoded; an absent identifier counts as 0 and also
  // yields "00".
  if (cmp >= 0 && cmp < 4096) {
    out += kAlphabet[(cmp >> 6) & 63];
    out += kAlphabet[cmp & 63];
  } else {
    out += "00";
  }
  out += alphabetCharacter(d.policyVersion().value_or(0));
  // The four flags add up to at most 15, so indexing the alphabet directly stays in range.
  const int flags = (d.isAdvertiserConsentModeEnabled().value_or(false) ? 8 : 0) + (d.isTCFDataEnabled() ? 4 : 0) +
                    (d.gdprApplies().value_or(false) ? 2 : 0) + (isDMARegion ? 1 : 0);
  out += kAlphabet[flags];
  return out;
}

// Concatenates, in the given order, the decimal consent reason of each purpose, with publisher
// restrictions taken into account.
std::string reasonDigits(const QZMTCFData& d, std::initializer_list<std::int64_t> purposes) {
  std::string out;
  for (std::int64_t purpose : purposes)
    out += std::to_string(d.consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(purpose));
  return out;
}

// Lets an absent optional be written as an empty Object, so each store writes every key rather
// than only the present ones.
template <class T>
Object objectOrNull(const std::optional<T>& value) {
  return value ? Object(*value) : Object();
}

}  // namespace

// The remembered copy lives in a separate suite, apart from the app's standard defaults where the
// live data is read.
QZMTCFClient::QZMTCFClient(Handlers handlers)
    : handlers_(std::move(handlers)), userDefaults_(QZMUserDefaults::initWithSuiteName(kQZMTCFSuiteName)) {}

std::string QZMTCFClient::consentStatusFromEnabled(bool enabled) {
  return enabled ? kQZMConsentGranted : kQZMConsentDenied;
}

// analytics_storage is never derived from TCF, so merging this result leaves that type as it was.
Dictionary QZMTCFClient::consentFromTCFData(const QZMTCFData& data) {
  return {
      {kQZMConsentTypeAdStorage, consentStatusFromEnabled(data.isAdStoragePurposeGranted())},
      {kQZMConsentTypeAdPersonalization, consentStatusFromEnabled(data.isAdPersonalizationPurposeGranted())},
      {kQZMConsentTypeAdUserData, consentStatusFromEnabled(data.isAdUserDataPurposeGranted())},
  };
}

// The comparison key: "_v_=2" and the enabled flag always, then each other field only when
// present, in a fixed order, so two reads of equal data give equal strings. Restrictions are
// joined with "|" and keep empty positions, so {"", "abc"} gives "|abc"; they are left out
// entirely when every entry is empty.
std::string QZMTCFClient::stringRepresentation(const QZMTCFData& data) {
  std::string out = "_v_=2";
  auto part = [&](const std::string& text) { out += "," + text; };
  part("isTCFDataEnabled=" + std::to_string(data.isTCFDataEnabled() ? 1 : 0));
  if (data.isAdvertiserConsentModeEnabled())
    part("isAdvertiserConsentModeEnabled=" + std::to_string(*data.isAdvertiserConsentModeEnabled() ? 1 : 0));
  if (data.cmpSDKID()) part("cmpSDKID=" + std::to_string(*data.cmpSDKID()));
  // Each vendor flag is written as 0 or 1, and only when the matching vendor list was read.
  if (data.vendorConsents()) part("hasDralixInVendorConsents=" + std::to_string(data.hasDralixInVendorConsents()));
  if (data.vendorLegitimateInterests())
    part("hasDralixInVendorLegitimateInterests=" + std::to_string(data.hasDralixInVendorLegitimateInterests()));
  if (data.gdprApplies()) part("gdprApplies=" + std::to_string(*data.gdprApplies() ? 1 : 0));
  if (data.policyVersion()) part("policyVersion=" + std::to_string(*data.policyVersion()));
  if (data.purposeConsents()) part("purposeConsents=" + *data.purposeConsents());
  if (data.purposeLegitimateInterests()) part("purposeLegitimateInterests=" + *data.purposeLegitimateInterests());
  bool anyRestriction = false;
  std::string restrictions;
  for (std::size_t i = 0; i < data.publisherRestrictions().size(); ++i) {
    if (i) restrictions += "|";
    restrictions += data.publisherRestrictions()[i];
    anyRestriction = anyRestriction || !data.publisherRestrictions()[i].empty();
  }
  if (anyRestriction) part("publisherRestrictions=" + restrictions);
  if (data.isPurposeOneTreatmentEnabled())
    part("isPurposeOneTreatmentEnabled=" + std::to_string(*data.isPurposeOneTreatmentEnabled() ? 1 : 0));
  if (data.publisherCC()) part("publisherCC=" + *data.publisherCC());
  return out;
}

// Everything is decided under the lock, but the event and the consent are only collected into the
// two optionals; they are delivered after the lock is released, so a handler that calls back into
// this client does not block on the mutex.
void QZMTCFClient::setConsentFromTCFData() {
  std::optional<Dictionary> event;
  std::optional<Dictionary> consent;
  {
    std::lock_guard lock(mutex_);
    tcfData_.readFromUserDefaults();
    const std::string current = stringRepresentation(tcfData_);
    // Nothing beyond the switch: return without an event and without touching the remembered copy.
    if (current == kNothingToRead) return;
    const auto& d = tcfData_;
    const bool governs =
        d.isTCFDataEnabled() && d.isAdvertiserConsentModeEnabled().value_or(false) && d.gdprApplies().value_or(false);
    // Unchanged data gives no event and no store. Consent is applied again only when TCF governs
    // and the handler reports that this process's settings lack it; without that handler, nothing
    // is applied.
    if (userDefaults_->stringForKey(kQZMTCFStringRepresentationKey) == current) {
      if (!governs || !handlers_.lacksAppliedConsent || !handlers_.lacksAppliedConsent()) return;
      consent = consentFromTCFData(tcfData_);
    } else {
      Dictionary newConsent = consentFromTCFData(tcfData_);
      // The vendor-fix check and the previous consent both read the remembered copy, so both must
      // run before storeCurrentDataLocked overwrites it.
      const bool vendorFix = shouldApplyOneTimeTCFVendorFixLocked();
      const bool sameAsPrevious = previousConsentLocked() == newConsent;
      event = tcfEventParametersLocked(vendorFix, sameAsPrevious);
      storeCurrentDataLocked();
      // The event is logged on every change, but consent is handed on only when TCF governs or the
      // vendor fix applies.
      if (vendorFix || governs) consent = std::move(newConsent);
    }
  }
  if (event && handlers_.logInternalEvent) handlers_.logInternalEvent("auto", "_tcf", *event);
  // kQZMTCFConsentSettingsKey makes the facade treat this consent as coming from the TCF source.
  if (consent && handlers_.setConsent) handlers_.setConsent(*consent, kQZMTCFConsentSettingsKey);
}

void QZMTCFClient::readTCFData() {
  std::lock_guard lock(mutex_);
  tcfData_.readFromUserDefaults();
}

bool QZMTCFClient::shouldApplyTCFData() const {
  std::lock_guard lock(mutex_);
  return tcfData_.isTCFDataEnabled() && tcfData_.isAdvertiserConsentModeEnabled().value_or(false) &&
         tcfData_.gdprApplies().value_or(false);
}

bool QZMTCFClient::shouldApplyOneTimeTCFVendorFix() const {
  std::lock_guard lock(mutex_);
  return shouldApplyOneTimeTCFVendorFixLocked();
}

bool QZMTCFClient::shouldApplyOneTimeTCFVendorFixLocked() const {
  // With nothing remembered, the stored string is empty and so lacks "_v_=2", which counts as
  // predating the format.
  const std::string stored = userDefaults_->stringForKey(kQZMTCFStringRepresentationKey).value_or("");
  return stored.find("_v_=2") == std::string::npos && tcfData_.isTCFDataEnabled() &&
         tcfData_.isAdvertiserConsentModeEnabled().value_or(false) && tcfData_.gdprApplies().value_or(false) &&
         !tcfData_.hasDralixInVendorConsents();
}

bool QZMTCFClient::hasTCFDataToRead() const {
  std::lock_guard lock(mutex_);
  return stringRepresentation(tcfData_) != kNothingToRead;
}

bool QZMTCFClient::persistedValuesEqualCurrentData() const {
  std::lock_guard lock(mutex_);
  return userDefaults_->stringForKey(kQZMTCFStringRepresentationKey) == stringRepresentation(tcfData_);
}

Dictionary QZMTCFClient::previousConsent() const {
  std::lock_guard lock(mutex_);
  return previousConsentLocked();
}

Dictionary QZMTCFClient::previousConsentLocked() const {
  // Rebuilds a QZMTCFData from the remembered suite values, so the previous consent is derived
  // exactly as it is for live data.
  QZMTCFDataGenerator generator;
  generator.isTCFDataEnabled = userDefaults_->boolForKey(kQZMTCFDataEnabledKey);
  generator.readFromStore(*userDefaults_);
  if (auto stored = userDefaults_->arrayForKey(kQZMIABTCFPublisherRestrictionsKey)) {
    // At most kQZMTCFPublisherRestrictionCount stored entries are used; extra ones are ignored and
    // missing ones keep the generator's default.
    for (std::size_t i = 0; i < kQZMTCFPublisherRestrictionCount && i < stored->size(); ++i)
      generator.publisherRestrictions[i] = QZMTCFValues::restrictionFromObject((*stored)[i]);
  }
  return consentFromTCFData(generator.generateData());
}

void QZMTCFClient::storeCurrentData() {
  std::lock_guard lock(mutex_);
  storeCurrentDataLocked();
}

void QZMTCFClient::storeCurrentDataLocked() {
  // Every field is written, absent ones as empty Objects, and the representation is written last;
  // setConsentFromTCFData compares against that last key.
  const QZMTCFValues& v = tcfData_.values();
  QZMUserDefaults& suite = *userDefaults_;
  suite.setBool(v.isTCFDataEnabled, kQZMTCFDataEnabledKey);
  suite.setObject(objectOrNull(v.isAdvertiserConsentModeEnabled), kQZMIABTCFEnableAdvertiserConsentModeKey);
  suite.setObject(objectOrNull(v.cmpSDKID), kQZMIABTCFCmpSdkIDKey);
  suite.setObject(objectOrNull(v.vendorConsents), kQZMIABTCFVendorConsentsKey);
  suite.setObject(objectOrNull(v.vendorLegitimateInterests), kQZMIABTCFVendorLegitimateInterestsKey);
  suite.setObject(objectOrNull(v.gdprApplies), kQZMIABTCFGdprAppliesKey);
  suite.setObject(objectOrNull(v.policyVersion), kQZMIABTCFPolicyVersionKey);
  suite.setObject(objectOrNull(v.purposeConsents), kQZMIABTCFPurposeConsentsKey);
  suite.setObject(objectOrNull(v.purposeLegitimateInterests), kQZMIABTCFPurposeLegitimateInterestsKey);
  foundation::Array restrictions(v.publisherRestrictions.begin(), v.publisherRestrictions.end());
  suite.setObject(Object(std::move(restrictions)), kQZMIABTCFPublisherRestrictionsKey);
  suite.setObject(objectOrNull(v.isPurposeOneTreatmentEnabled), kQZMIABTCFPurposeOneTreatmentKey);
  suite.setObject(objectOrNull(v.publisherCC), kQZMIABTCFPublisherCCKey);
  suite.setObject(Object(stringRepresentation(tcfData_)), kQZMTCFStringRepresentationKey);
}

void QZMTCFClient::clearPersistedValues() {
  std::lock_guard lock(mutex_);
  userDefaults_->clearAllData();
}

std::string QZMTCFClient::stringRepresentationFromTCFData() const {
  std::lock_guard lock(mutex_);
  return stringRepresentation(tcfData_);
}

std::string QZMTCFClient::tcfBundleParameterValue() const {
  std::lock_guard lock(mutex_);
  return bundleParameter(tcfData_, isDMARegion_);
}

std::string QZMTCFClient::tcfd2ParamValueForPurposeID(std::int64_t purposeID) const {
  std::lock_guard lock(mutex_);
  return reasonDigits(tcfData_, {purposeID});
}

std::string QZMTCFClient::tcfd2ParamValue() const {
  std::lock_guard lock(mutex_);
  // The version digit "2", then purposes 1, 3, 4 and 7 in that order.
  return "2" + reasonDigits(tcfData_, {1, 3, 4, 7});
}

std::string QZMTCFClient::tcfdMigrationParamValueForMigrationDidOccur(bool migrationDidOccur,
                                                                      bool didMigrationChangeConsent) {
  // Two digits; a vendor fix with unchanged consent, for example, gives "10".
  return std::string(migrationDidOccur ? "1" : "0") + (didMigrationChangeConsent ? "1" : "0");
}

// The second "_tcfm" digit is the negation of isCurrentSameAsPreviousTCFConsent, so it is 1 when
// consent changed.
Dictionary QZMTCFClient::tcfEventParametersLocked(bool shouldApplyOneTimeVendorFix,
                                                  bool isCurrentSameAsPreviousTCFConsent) const {
  return {
      {"_tcfd", bundleParameter(tcfData_, isDMARegion_)},
      {"_tcfd2", "2" + reasonDigits(tcfData_, {1, 3, 4, 7})},
      {"_tcfm",
       tcfdMigrationParamValueForMigrationDidOccur(shouldApplyOneTimeVendorFix, !isCurrentSameAsPreviousTCFConsent)},
  };
}

// Builds the parameters under the lock and logs them after releasing it, as setConsentFromTCFData
// does.
void QZMTCFClient::logTCFChangedEventShouldApplyOneTimeVendorFix(bool shouldApplyOneTimeVendorFix,
                                                                 bool isCurrentSameAsPreviousTCFConsent) {
  Dictionary parameters;
  {
    std::lock_guard lock(mutex_);
    parameters = tcfEventParametersLocked(shouldApplyOneTimeVendorFix, isCurrentSameAsPreviousTCFConsent);
  }
  if (handlers_.logInternalEvent) handlers_.logInternalEvent("auto", "_tcf", parameters);
}

QZMTCFData QZMTCFClient::tcfData() const {
  std::lock_guard lock(mutex_);
  return tcfData_;
}

bool QZMTCFClient::isDMARegion() const {
  std::lock_guard lock(mutex_);
  return isDMARegion_;
}

// Changes only the lowest flag bit of "_tcfd"; the region starts as true.
void QZMTCFClient::setIsDMARegion(bool isDMARegion) {
  std::lock_guard lock(mutex_);
  isDMARegion_ = isDMARegion;
}
