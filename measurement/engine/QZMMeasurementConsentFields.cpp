/*
 * Fills a measurement bundle's consent fields and the identifiers that consent permits, reading
 * and writing fields only through the generic NANO accessors. QZMApplyConsentSignalsToBundle
 * stores or keeps the consent signals. It reads ad and analytics storage denial from the signals
 * the bundle ends up holding, then chooses between the advertising and vendor IDs and clears what
 * a denial covers. QZMApplyConsentDiagnosticsToBundle writes the diagnostics, the DMA flag, the
 * core platform services and the "_npa" attribute. Both writers take an overwrite flag; when it is
 * false, values the bundle already holds stay. QZMBundlesShareConsentContext compares these same
 * fields between two bundles, and QZMRedactBundleFields strips named field groups and records
 * them.
 */
#include "measurement/engine/QZMMeasurementConsentFields.h"

#include <algorithm>
#include <memory>

#include "measurement/identity/QZMIdentity.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/foundation/Strings.h"

namespace {

using Bundle = QZMPBMeasurementBundle;
using Attribute = QZMPBUserAttribute;

// The identity's status is never written when it equals the unsupported value, and any status but
// the authorized one closes the attribution gate.
constexpr std::int64_t kUnsupportedConsentStatus = kQZMAppleConsentStatusUnsupported;
constexpr std::int64_t kAuthorizedConsentStatus = kQZMAppleConsentStatusAuthorized;

// The code point at the position, 0 when the text is shorter.
char32_t codePointAt(std::string_view text, std::size_t position) {
  // The whole text is converted on each call. A failed conversion or a position past the end
  // yields 0, which signalsDeny reads as not denied.
  std::optional<std::u32string> codePoints = foundation::toUTF32(text);
  if (!codePoints || codePoints->size() <= position) return 0;
  return (*codePoints)[position];
}

bool signalsDeny(std::string_view consentSignals, std::size_t position) {
  // Positions count code points, not bytes. Fewer than four code points leave position 3
  // undecided, so nothing is denied. Example: "G1D0" denies ad storage through 'D' at 2 and
  // analytics storage through '0' at 3.
  if (foundation::codePointCount(consentSignals) < 4) return false;
  char32_t state = codePointAt(consentSignals, position);
  return state == U'0' || state == U'D' || state == U'd';
}

void setStringUnlessKept(Bundle& bundle, std::int32_t field, const std::string& value, bool overwrite) {
  // When overwrite is false and the field is present, the bundle's value stays even if it differs
  // from value.
  if (overwrite || !NANOHasField(&bundle, field)) NANOSetString(&bundle, field, value);
}

std::vector<std::shared_ptr<Attribute>> userAttributes(const Bundle& bundle) {
  // A missing array becomes an empty vector, so callers can append to it and write it back.
  return NANOGetArray<Attribute>(&bundle, Bundle::kUserAttributes).value_or(std::vector<std::shared_ptr<Attribute>>{});
}

void setUserAttributes(Bundle& bundle, const std::vector<std::shared_ptr<Attribute>>& attributes) {
  // Replaces the whole attribute array, so callers pass every attribute they want kept.
  NANOObjectArray items(attributes.begin(), attributes.end());
  NANOSetArray(&bundle, Bundle::kUserAttributes, &items);
}

bool isNamed(const Attribute& attribute, std::string_view name) {
  return NANOGetString(&attribute, Attribute::kName) == name;
}

// The "_npa" integer of the bundle; nullopt without one.
std::optional<std::int64_t> npaValue(const Bundle& bundle) {
  for (const auto& attribute : userAttributes(bundle)) {
    // Only the first attribute named "_npa" is read.
    if (isNamed(*attribute, "_npa")) return NANOGetInt64(attribute.get(), Attribute::kIntValue);
  }
  return std::nullopt;
}

}  // namespace

QZMBundleIdentifiers QZMBundleIdentifiers::fromIdentity(QZMIdentity& identity) {
  // The snapshot is taken once, so every consent rule for this bundle sees the same identity
  // answers.
  return fromSnapshot(identity.snapshot());
}

QZMBundleIdentifiers QZMBundleIdentifiers::fromSnapshot(const QZMIdentity::Snapshot& snapshot) {
  // Copies the snapshot and defers to the rvalue overload.
  return fromSnapshot(QZMIdentity::Snapshot(snapshot));
}

QZMBundleIdentifiers QZMBundleIdentifiers::fromSnapshot(QZMIdentity::Snapshot&& snapshot) {
  QZMBundleIdentifiers identifiers;
  // Assigns only the Snapshot base part; iOS14OrAbove is set separately below.
  static_cast<QZMIdentity::Snapshot&>(identifiers) = std::move(snapshot);
  // Read from QZMIdentity at construction time, not from the snapshot.
  identifiers.iOS14OrAbove = QZMIdentity::iOS14OrAbove();
  return identifiers;
}

bool QZMConsentSignalsDenyAdStorage(std::string_view consentSignals) { return signalsDeny(consentSignals, 2); }

bool QZMConsentSignalsDenyAnalyticsStorage(std::string_view consentSignals) {
  return signalsDeny(consentSignals, 3);
}

void QZMApplyConsentSignalsToBundle(Bundle& bundle, std::string_view consentSignals, bool attributionGate,
                                    const QZMBundleIdentifiers& identity, bool overwrite) {
  bool adStorageDenied = false;
  bool analyticsStorageDenied = false;
  // Signals shorter than four code points are never stored. An empty string clears the stored
  // signals, while one to three code points leave the field as it is and deny nothing.
  if (foundation::codePointCount(consentSignals) < 4) {
    if (consentSignals.empty()) NANOClearField(&bundle, Bundle::kConsentSignals);
  } else {
    std::string signals(consentSignals);
    // When the stored signals are kept, denials are read from them rather than from the argument,
    // so the identifiers match the signals the bundle carries.
    if (overwrite || !NANOHasField(&bundle, Bundle::kConsentSignals)) {
      NANOSetString(&bundle, Bundle::kConsentSignals, signals);
    } else {
      signals = NANOGetString(&bundle, Bundle::kConsentSignals).value_or("");
    }
    adStorageDenied = QZMConsentSignalsDenyAdStorage(signals);
    analyticsStorageDenied = QZMConsentSignalsDenyAnalyticsStorage(signals);
  }

  bool gated = false;
  // Below iOS 14 the status is not written and the gate never closes.
  if (identity.iOS14OrAbove) {
    auto status = static_cast<std::int64_t>(identity.appleConsentStatus);
    if (status != kUnsupportedConsentStatus) NANOSetInt32(&bundle, Bundle::kAppleConsentStatus, status);
    // Example: attributionGate true and status not authorized (unsupported included) gives gated,
    // which bars the advertising ID below.
    gated = attributionGate && status != kAuthorizedConsentStatus;
  }

  const bool hasAdvertisingID = identity.resettableDeviceID && !identity.resettableDeviceID->empty();
  const bool hasVendorID = identity.identifierForVendor && !identity.identifierForVendor->empty();
  // Three outcomes. The advertising ID alone, when limited-ad-tracking data exists, the ID is
  // non-empty, ad storage is allowed and the gate is open. Neither ID, when there is no vendor ID
  // or analytics storage is denied. Otherwise the vendor ID alone.
  if (identity.hasLimitedAdTracking && hasAdvertisingID && !adStorageDenied && !gated) {
    setStringUnlessKept(bundle, Bundle::kResettableDeviceId, *identity.resettableDeviceID, overwrite);
    NANOClearField(&bundle, Bundle::kIdentifierForVendor);
  } else if (!hasVendorID || analyticsStorageDenied) {
    NANOClearField(&bundle, Bundle::kResettableDeviceId);
    NANOClearField(&bundle, Bundle::kIdentifierForVendor);
  } else {
    setStringUnlessKept(bundle, Bundle::kIdentifierForVendor, *identity.identifierForVendor, overwrite);
    NANOClearField(&bundle, Bundle::kResettableDeviceId);
  }

  // The app instance ID is only set here, never cleared; analytics denial removes it further down.
  if (!analyticsStorageDenied && identity.appInstanceID && !identity.appInstanceID->empty()) {
    setStringUnlessKept(bundle, Bundle::kAppInstanceId, *identity.appInstanceID, overwrite);
  }

  // Repeats the ad-storage rule after every branch, so no path leaves an advertising ID under
  // denial.
  if (adStorageDenied) NANOClearField(&bundle, Bundle::kResettableDeviceId);
  // Besides the IDs, analytics denial removes the session stitching token and the audience
  // evaluation results, which no earlier step touches.
  if (analyticsStorageDenied) {
    for (std::int32_t field : {Bundle::kIdentifierForVendor, Bundle::kAppInstanceId, Bundle::kSessionStitchingToken,
                               Bundle::kAudienceEvaluationResults}) {
      NANOClearField(&bundle, field);
    }
  }

  // Without limited-ad-tracking data the flag field keeps whatever it held.
  if (identity.hasLimitedAdTracking) NANOSetBool(&bundle, Bundle::kLimitedAdTracking, identity.limitedAdTracking);
}

void QZMApplyConsentDiagnosticsToBundle(Bundle& bundle, std::string_view consentDiagnostics, bool adUserDataDenied,
                                        const Attribute* npaUserAttribute, bool isDMARegion,
                                        const std::set<std::string>& corePlatformServices, bool overwrite) {
  // Written even when the diagnostics are empty.
  setStringUnlessKept(bundle, Bundle::kConsentDiagnostics, std::string(consentDiagnostics), overwrite);
  if (overwrite || !NANOHasField(&bundle, Bundle::kDmaRegion)) NANOSetBool(&bundle, Bundle::kDmaRegion, isDMARegion);
  if (overwrite || !NANOHasField(&bundle, Bundle::kCorePlatformServices)) {
    // "-" marks both denied ad user data and an empty service set.
    if (adUserDataDenied || corePlatformServices.empty()) {
      NANOSetString(&bundle, Bundle::kCorePlatformServices, "-");
    } else {
      if (!isDMARegion) NANOClearField(&bundle, Bundle::kCorePlatformServices);
      if (NANOGetBool(&bundle, Bundle::kDmaRegion)) {
        std::string joined;
        // The names are concatenated without a separator, so {"b","a"} gives "ab".
        for (const std::string& service : corePlatformServices) joined += service;  // the set is sorted
        NANOSetString(&bundle, Bundle::kCorePlatformServices, joined);
      }
    }
  }

  // Without an attribute the user attributes are left unchanged.
  if (!npaUserAttribute) return;
  auto attributes = userAttributes(bundle);
  auto existing = std::find_if(attributes.begin(), attributes.end(),
                               [](const auto& attribute) { return isNamed(*attribute, "_npa"); });
  // A null result leaves the attributes untouched.
  std::shared_ptr<Attribute> copy = Attribute::initWithMessageInfo(npaUserAttribute->messageInfo());
  if (!copy) return;
  // Only the first "_npa" is replaced, and only when overwrite is set; otherwise an existing one
  // stays and nothing is rewritten.
  if (existing == attributes.end()) {
    attributes.push_back(copy);
  } else if (overwrite) {
    *existing = copy;
  } else {
    return;
  }
  setUserAttributes(bundle, attributes);
}

bool QZMBundlesShareConsentContext(const Bundle* bundle, const Bundle* otherBundle) {
  // A missing bundle never shares a context.
  if (!bundle || !otherBundle) return false;
  for (std::int32_t field : {Bundle::kConsentSignals, Bundle::kConsentDiagnostics, Bundle::kCorePlatformServices}) {
    // An absent field equals only another absent field; absent and "" differ.
    if (NANOGetString(bundle, field) != NANOGetString(otherBundle, field)) return false;
  }
  if (NANOGetBool(bundle, Bundle::kDmaRegion) != NANOGetBool(otherBundle, Bundle::kDmaRegion)) return false;
  // A missing "_npa" counts as 0, so it matches an explicit 0.
  return npaValue(*bundle).value_or(0) == npaValue(*otherBundle).value_or(0);
}

bool QZMBundleContainsFirstOpen(const Bundle& bundle) {
  auto events = NANOGetArray<QZMPBEvent>(&bundle, Bundle::kEvents);
  if (!events) return false;
  // "_f" is the event name this file treats as the first open.
  return std::any_of(events->begin(), events->end(),
                     [](const auto& event) { return NANOGetString(event.get(), QZMPBEvent::kName) == "_f"; });
}

void QZMRedactBundleFields(Bundle& bundle, const std::vector<std::string>& fieldGroups,
                           const std::optional<std::string>& ephemeralAppInstanceID) {
  // A linear search of fieldGroups for each group name.
  auto has = [&](std::string_view group) {
    return std::find(fieldGroups.begin(), fieldGroups.end(), group) != fieldGroups.end();
  };
  if (has("app_instance_id")) {
    NANOClearField(&bundle, Bundle::kAppInstanceId);
    // Denial is read from the bundle's stored signals, not passed in.
    std::string signals = NANOGetString(&bundle, Bundle::kConsentSignals).value_or("");
    if (QZMConsentSignalsDenyAnalyticsStorage(signals)) {
      NANOClearField(&bundle, Bundle::kEphemeralAppInstanceId);
    } else {
      NANOSetString(&bundle, Bundle::kEphemeralAppInstanceId, ephemeralAppInstanceID);
    }
  }
  if (has("user_id")) {
    auto attributes = userAttributes(bundle);
    // Removes every attribute named "_id", not only the first.
    std::erase_if(attributes, [](const auto& attribute) { return isNamed(*attribute, "_id"); });
    setUserAttributes(bundle, attributes);
  }
  if (has("os_version") || has("device_info")) {
    if (auto version = NANOGetString(&bundle, Bundle::kOsVersion)) {
      // Keeps the text up to the first dot, so "17.4.1" becomes "17". Without a dot, find gives
      // npos and the whole string stays.
      NANOSetString(&bundle, Bundle::kOsVersion, version->substr(0, version->find('.')));
    }
  }
  if (has("device_model") || has("device_info")) NANOClearField(&bundle, Bundle::kDeviceModel);
  if (has("enhanced_user_id")) NANOClearField(&bundle, Bundle::kSessionStitchingToken);
  // Every given group is recorded, including names no rule above acts on. An empty list leaves the
  // redacted-fields array as it was.
  if (!fieldGroups.empty()) {
    NANOObjectArray names;
    for (const std::string& group : fieldGroups) names.emplace_back(foundation::Object(group));
    NANOSetArray(&bundle, Bundle::kRedactedFields, &names);
  }
}
