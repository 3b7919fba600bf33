// The consent and identifier fields of a bundle: which identifiers each
// consent state and the attribution gate let through, what overwriting
// changes, when two bundles may share a batch, and redaction.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/QZMMeasurementConsentFields.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"

namespace consent_fields_test {

namespace {

using Bundle = QZMPBMeasurementBundle;
using Attribute = QZMPBUserAttribute;

// Fixed identifiers that the expectations compare against. A field read back equal to one of these
// was written from the identity, not left over from the bundle.
constexpr const char* kAdID = "6D92078A-8246-4BA4-AE5B-76104861E7DC";
constexpr const char* kVendorID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
constexpr const char* kInstanceID = "0123456789ABCDEF0123456789ABCDEF";

// Builds an identity that lets every identifier through: iOS 14 or above, tracking info present
// and not limited, all three IDs set, and status 3 by default. The gate rows treat status 3 as
// authorised.
QZMBundleIdentifiers fullIdentity(std::uint64_t status = 3) {
  QZMBundleIdentifiers identity;
  identity.iOS14OrAbove = true;
  identity.appleConsentStatus = status;
  identity.hasLimitedAdTracking = true;
  identity.limitedAdTracking = false;
  identity.resettableDeviceID = kAdID;
  identity.identifierForVendor = kVendorID;
  identity.appInstanceID = kInstanceID;
  return identity;
}

// Reads a string field. An absent field comes back as an empty optional, so expectations can state
// absence with {}.
std::optional<std::string> str(const Bundle& bundle, std::int32_t field) { return NANOGetString(&bundle, field); }

// Builds a user attribute with a name and an integer value, the shape the _npa and _id checks use.
std::shared_ptr<Attribute> attribute(const std::string& name, std::int64_t value) {
  std::shared_ptr<Attribute> item = Attribute::initWithMessageInfo(nullptr);
  NANOSetString(item.get(), Attribute::kName, name);
  NANOSetInt64(item.get(), Attribute::kIntValue, value);
  return item;
}

// Replaces the bundle's whole user-attribute array with the given items, in order.
void setAttributes(Bundle& bundle, const std::vector<std::shared_ptr<Attribute>>& attributes) {
  NANOObjectArray items(attributes.begin(), attributes.end());
  NANOSetArray(&bundle, Bundle::kUserAttributes, &items);
}

// name -> integer value of the bundle's user attributes, in order.
std::vector<std::pair<std::string, std::int64_t>> attributes(const Bundle& bundle) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  auto items = NANOGetArray<Attribute>(&bundle, Bundle::kUserAttributes);
  for (const auto& item : *items) {
    // Each attribute is assumed to carry a name, since the name is dereferenced without a check.
    out.emplace_back(*NANOGetString(item.get(), Attribute::kName), NANOGetInt64(item.get(), Attribute::kIntValue));
  }
  return out;
}

// A bundle that already holds every field the consent writer may touch.
std::unique_ptr<Bundle> filledBundle() {
  // Every identifier starts as an old-… value, so a test can tell a stored value that was kept
  // from one written from the identity.
  auto bundle = Bundle::initWithMessageInfo(nullptr);
  NANOSetString(bundle.get(), Bundle::kConsentSignals, "G100");
  NANOSetString(bundle.get(), Bundle::kResettableDeviceId, "old-ad-id");
  NANOSetString(bundle.get(), Bundle::kIdentifierForVendor, "old-vendor-id");
  NANOSetString(bundle.get(), Bundle::kAppInstanceId, "old-instance-id");
  NANOSetString(bundle.get(), Bundle::kSessionStitchingToken, "token");
  // One audience result is enough: the checks expect a count of 1 when results are kept and 0 when
  // they are removed.
  auto result = QZMPBAudienceLeafFilterResult::initWithMessageInfo(nullptr);
  NANOObjectArray results{std::shared_ptr<NANOMessageBase>(std::move(result))};
  NANOSetArray(bundle.get(), Bundle::kAudienceEvaluationResults, &results);
  return bundle;
}

// Position 2 of the signals, counting from 0, holds ad storage and position 3 holds analytics
// storage. In these cases '0', 'D' and 'd' deny, while '1' and '-' do not.
TEST(ConsentSignals, DenialsAtPositionsTwoAndThree) {
  struct Case {
    const char* signals;
    bool adDenied;
    bool analyticsDenied;
  };
  // G10 has a '0' at position 2 yet denies nothing, so a string too short to reach position 3
  // denies neither type. The é row still denies both, which means positions count characters
  // rather than bytes.
  for (const Case& c : std::vector<Case>{{"G111", false, false},
                                         {"G100", true, true},
                                         {"G1D1", true, false},
                                         {"G11d", false, true},
                                         {"G1--", false, false},
                                         {"G10", false, false},
                                         {"", false, false},
                                         {"é100", true, true}}) {
    EXPECT_EQ(QZMConsentSignalsDenyAdStorage(c.signals), c.adDenied) << c.signals;
    EXPECT_EQ(QZMConsentSignalsDenyAnalyticsStorage(c.signals), c.analyticsDenied) << c.signals;
  }
}

TEST(ConsentSignals, IdentifiersEachConsentStateAllows) {
  // An empty optional in any expected field means that field must be absent after the write.
  struct Expected {
    std::optional<std::string> adID, vendorID, instanceID, signals, token;
    std::optional<std::int32_t> status;
    bool audienceResults;
  };
  struct Case {
    const char* name;
    std::string signals;
    bool gate;
    QZMBundleIdentifiers identity;
    bool overwrite;
    Expected expected;
  };
  // Each variant of the full identity takes away one input: the platform version, the advertising
  // ID, both device identifiers, or the tracking info.
  QZMBundleIdentifiers beforeIOS14 = fullIdentity();
  beforeIOS14.iOS14OrAbove = false;
  QZMBundleIdentifiers noAdID = fullIdentity();
  noAdID.resettableDeviceID.reset();
  QZMBundleIdentifiers noIDs = noAdID;
  noIDs.identifierForVendor.reset();
  QZMBundleIdentifiers noLimitedAdTrackingInfo = fullIdentity();
  noLimitedAdTrackingInfo.hasLimitedAdTracking = false;

  // Read across the rows: ad-storage denial, the gate with status 2, a missing advertising ID or
  // missing tracking info each drop the advertising ID and let the vendor ID through instead.
  // Analytics denial drops the instance ID, the stitching token and the audience results. The
  // status is written for 2 and 3 but not for 6, nor before iOS 14.
  const std::vector<Case> cases = {
      {"granted", "G111", false, fullIdentity(), true, {kAdID, {}, kInstanceID, "G111", "token", 3, true}},
      {"both denied", "G100", false, fullIdentity(), true, {{}, {}, {}, "G100", {}, 3, false}},
      {"ad storage denied", "G1D1", false, fullIdentity(), true, {{}, kVendorID, kInstanceID, "G1D1", "token", 3, true}},
      {"analytics storage denied", "G11d", false, fullIdentity(), true, {kAdID, {}, {}, "G11d", {}, 3, false}},
      {"gate while not authorised", "G111", true, fullIdentity(2), true,
       {{}, kVendorID, kInstanceID, "G111", "token", 2, true}},
      {"authorised lifts the gate", "G111", true, fullIdentity(3), true,
       {kAdID, {}, kInstanceID, "G111", "token", 3, true}},
      {"status 6 is not written", "G111", false, fullIdentity(6), true,
       {kAdID, {}, kInstanceID, "G111", "token", {}, true}},
      {"no gate before iOS 14", "G111", true, beforeIOS14, true, {kAdID, {}, kInstanceID, "G111", "token", {}, true}},
      {"no advertising ID", "G111", false, noAdID, true, {{}, kVendorID, kInstanceID, "G111", "token", 3, true}},
      {"no identifiers at all", "G111", false, noIDs, true, {{}, {}, kInstanceID, "G111", "token", 3, true}},
      {"advertising ID needs tracking info", "G111", false, noLimitedAdTrackingInfo, true,
       {{}, kVendorID, kInstanceID, "G111", "token", 3, true}},
      {"stored signals decide when kept", "G111", false, fullIdentity(), false,
       {{}, {}, {}, "G100", {}, 3, false}},
      {"empty signals remove the field", "", false, fullIdentity(), true,
       {kAdID, {}, kInstanceID, {}, "token", 3, true}},
      {"short signals deny nothing and stay", "G1", false, fullIdentity(), true,
       {kAdID, {}, kInstanceID, "G100", "token", 3, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = filledBundle();
    // Start from fields a first pass would leave, so overwriting shows.
    NANOClearField(bundle.get(), Bundle::kResettableDeviceId);
    NANOClearField(bundle.get(), Bundle::kIdentifierForVendor);
    NANOClearField(bundle.get(), Bundle::kAppInstanceId);
    // With overwrite off, the stored G100 rather than the given G111 decides what is denied. An
    // empty string removes the signals field. G1 denies nothing yet leaves the stored G100 in
    // place.
    QZMApplyConsentSignalsToBundle(*bundle, c.signals, c.gate, c.identity, c.overwrite);
    EXPECT_EQ(str(*bundle, Bundle::kResettableDeviceId), c.expected.adID);
    EXPECT_EQ(str(*bundle, Bundle::kIdentifierForVendor), c.expected.vendorID);
    EXPECT_EQ(str(*bundle, Bundle::kAppInstanceId), c.expected.instanceID);
    EXPECT_EQ(str(*bundle, Bundle::kConsentSignals), c.expected.signals);
    EXPECT_EQ(str(*bundle, Bundle::kSessionStitchingToken), c.expected.token);
    // Presence and value are checked separately, because rows with no status expect the field to
    // be absent, not zero.
    EXPECT_EQ(NANOHasField(bundle.get(), Bundle::kAppleConsentStatus), c.expected.status.has_value());
    if (c.expected.status) {
      EXPECT_EQ(NANOGetInt32(bundle.get(), Bundle::kAppleConsentStatus), *c.expected.status);
    }
    EXPECT_EQ(NANOGetArray<QZMPBAudienceLeafFilterResult>(bundle.get(), Bundle::kAudienceEvaluationResults)->size(),
              c.expected.audienceResults ? 1u : 0u);
    // In every row, denied ones included, the limited-ad-tracking field is present exactly when
    // the identity has tracking info.
    EXPECT_EQ(NANOHasField(bundle.get(), Bundle::kLimitedAdTracking), c.identity.hasLimitedAdTracking);
  }
}

TEST(ConsentSignals, OverwritingReplacesStoredIdentifiersKeepingLeavesThem) {
  auto kept = filledBundle();
  NANOSetString(kept.get(), Bundle::kConsentSignals, "G111");
  // With overwrite off and the stored signals granting, the old advertising and instance IDs stay
  // as they were.
  QZMApplyConsentSignalsToBundle(*kept, "G111", false, fullIdentity(), false);
  EXPECT_EQ(str(*kept, Bundle::kResettableDeviceId), "old-ad-id");
  EXPECT_EQ(str(*kept, Bundle::kAppInstanceId), "old-instance-id");
  // The advertising ID wins, so the vendor ID goes either way.
  EXPECT_FALSE(NANOHasField(kept.get(), Bundle::kIdentifierForVendor));

  auto replaced = filledBundle();
  // With overwrite on, the identity's values replace the old identifiers.
  QZMApplyConsentSignalsToBundle(*replaced, "G111", false, fullIdentity(), true);
  EXPECT_EQ(str(*replaced, Bundle::kResettableDeviceId), kAdID);
  EXPECT_EQ(str(*replaced, Bundle::kAppInstanceId), kInstanceID);

  QZMBundleIdentifiers limited = fullIdentity();
  limited.limitedAdTracking = true;
  // A second write over the same bundle also updates the limited-ad-tracking flag, not only fields
  // that were absent.
  QZMApplyConsentSignalsToBundle(*replaced, "G111", false, limited, true);
  EXPECT_TRUE(NANOGetBool(replaced.get(), Bundle::kLimitedAdTracking));
}

TEST(ConsentDiagnostics, CorePlatformServicesAndDMARegion) {
  struct Case {
    const char* name;
    bool adUserDataDenied;
    std::set<std::string> services;
    bool isDMARegion;
    std::optional<std::string> expected;
  };
  // With overwrite on, inside a DMA region the services are joined in sorted order with no
  // separator, so abc, gcm and tcf give abcgcmtcf. An empty set or ad-user-data denial writes "-".
  // Outside the region the field is removed.
  const std::vector<Case> cases = {
      {"sorted and joined in a DMA region", false, {"tcf", "gcm", "abc"}, true, "abcgcmtcf"},
      {"no services even in a DMA region", false, {}, true, "-"},
      {"ad user data denied", true, {"gcm"}, true, "-"},
      {"outside the DMA region", false, {"gcm"}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = Bundle::initWithMessageInfo(nullptr);
    // The field starts with a stale value, so each row shows it either replaced or removed.
    NANOSetString(bundle.get(), Bundle::kCorePlatformServices, "stale");
    QZMApplyConsentDiagnosticsToBundle(*bundle, "diag", c.adUserDataDenied, nullptr, c.isDMARegion, c.services, true);
    EXPECT_EQ(str(*bundle, Bundle::kCorePlatformServices), c.expected);
    EXPECT_EQ(str(*bundle, Bundle::kConsentDiagnostics), "diag");
    // The diagnostics string and the DMA flag are written in each row, whatever the services.
    EXPECT_TRUE(NANOHasField(bundle.get(), Bundle::kDmaRegion));
    EXPECT_EQ(NANOGetBool(bundle.get(), Bundle::kDmaRegion), c.isDMARegion);
  }

  // Without overwriting, what a bundle holds stays.
  auto kept = Bundle::initWithMessageInfo(nullptr);
  NANOSetString(kept.get(), Bundle::kConsentDiagnostics, "old");
  NANOSetBool(kept.get(), Bundle::kDmaRegion, false);
  NANOSetString(kept.get(), Bundle::kCorePlatformServices, "old");
  // Overwrite is off and every input differs from what is stored, yet none of the three stored
  // fields changes.
  QZMApplyConsentDiagnosticsToBundle(*kept, "new", true, nullptr, true, {}, false);
  EXPECT_EQ(str(*kept, Bundle::kConsentDiagnostics), "old");
  EXPECT_FALSE(NANOGetBool(kept.get(), Bundle::kDmaRegion));
  EXPECT_EQ(str(*kept, Bundle::kCorePlatformServices), "old");
}

TEST(ConsentDiagnostics, NonPersonalisedAdsAttribute) {
  auto npa = attribute("_npa", 1);
  auto none = Bundle::initWithMessageInfo(nullptr);
  setAttributes(*none, {attribute("_id", 5)});
  // With no _npa stored, the given attribute is appended after the existing ones even though
  // overwrite is off.
  QZMApplyConsentDiagnosticsToBundle(*none, "", false, npa.get(), true, {}, false);
  EXPECT_EQ(attributes(*none), (std::vector<std::pair<std::string, std::int64_t>>{{"_id", 5}, {"_npa", 1}}));

  auto stored = Bundle::initWithMessageInfo(nullptr);
  setAttributes(*stored, {attribute("_npa", 0), attribute("_id", 5)});
  // A stored _npa keeps its 0 while overwrite is off.
  QZMApplyConsentDiagnosticsToBundle(*stored, "", false, npa.get(), true, {}, false);
  EXPECT_EQ(attributes(*stored), (std::vector<std::pair<std::string, std::int64_t>>{{"_npa", 0}, {"_id", 5}}));
  // With overwrite on, the stored _npa takes the value 1 in place and keeps its position ahead of
  // _id.
  QZMApplyConsentDiagnosticsToBundle(*stored, "", false, npa.get(), true, {}, true);
  EXPECT_EQ(attributes(*stored), (std::vector<std::pair<std::string, std::int64_t>>{{"_npa", 1}, {"_id", 5}}));
}

TEST(BundleConsentContext, WhichBundlesShareABatch) {
  // Builds a bundle with optional signals and a DMA flag, plus _id and _npa attributes when npa is
  // given. The diagnostics string is the same for every bundle.
  auto make = [](std::optional<std::string> signals, bool dma, std::optional<std::int64_t> npa) {
    auto bundle = Bundle::initWithMessageInfo(nullptr);
    NANOSetString(bundle.get(), Bundle::kConsentSignals, signals);
    NANOSetString(bundle.get(), Bundle::kConsentDiagnostics, "diag");
    NANOSetBool(bundle.get(), Bundle::kDmaRegion, dma);
    if (npa) setAttributes(*bundle, {attribute("_id", 9), attribute("_npa", *npa)});
    return std::shared_ptr<Bundle>(std::move(bundle));
  };
  struct Case {
    const char* name;
    std::shared_ptr<Bundle> a, b;
    bool shared;
  };
  // Two bundles share a batch when their signals, DMA flag and _npa all agree. Two absent signals
  // count as equal, and an absent _npa counts as 0. A null bundle shares with nothing.
  const std::vector<Case> cases = {
      {"equal", make("G111", true, 1), make("G111", true, 1), true},
      {"both without signals", make({}, true, {}), make({}, true, {}), true},
      {"signals differ", make("G111", true, {}), make("G100", true, {}), false},
      {"signals set on one only", make("G111", true, {}), make({}, true, {}), false},
      {"DMA region differs", make("G111", true, {}), make("G111", false, {}), false},
      {"absent _npa counts as 0", make("G111", true, 0), make("G111", true, {}), true},
      {"_npa differs", make("G111", true, 1), make("G111", true, {}), false},
      {"a missing bundle", make("G111", true, {}), nullptr, false},
  };
  for (const Case& c : cases) {
    // Each pair is checked in both orders, so the comparison must give the same answer either way
    // round.
    EXPECT_EQ(QZMBundlesShareConsentContext(c.a.get(), c.b.get()), c.shared) << c.name;
    EXPECT_EQ(QZMBundlesShareConsentContext(c.b.get(), c.a.get()), c.shared) << c.name;
  }
}

TEST(BundleConsentContext, FirstOpen) {
  auto bundle = Bundle::initWithMessageInfo(nullptr);
  EXPECT_FALSE(QZMBundleContainsFirstOpen(*bundle));
  NANOObjectArray events;
  // The array is set again after each append: _s alone does not count as a first open, and once _f
  // is added it does.
  for (const char* name : {"_s", "_f"}) {
    std::shared_ptr<QZMPBEvent> event = QZMPBEvent::initWithMessageInfo(nullptr);
    NANOSetString(event.get(), QZMPBEvent::kName, name);
    events.emplace_back(std::static_pointer_cast<NANOMessageBase>(event));
    NANOSetArray(bundle.get(), Bundle::kEvents, &events);
    EXPECT_EQ(QZMBundleContainsFirstOpen(*bundle), std::string(name) == "_f");
  }
}

TEST(BundleRedaction, FieldGroups) {
  auto make = [](const char* signals) {
    auto bundle = Bundle::initWithMessageInfo(nullptr);
    NANOSetString(bundle.get(), Bundle::kConsentSignals, signals);
    NANOSetString(bundle.get(), Bundle::kOsVersion, "17.2.1");
    NANOSetString(bundle.get(), Bundle::kDeviceModel, "iPhone15,2");
    NANOSetString(bundle.get(), Bundle::kAppInstanceId, kInstanceID);
    NANOSetString(bundle.get(), Bundle::kSessionStitchingToken, "token");
    // Two _id attributes sit around one _npa, so a check can show both _id rows removed while _npa
    // stays.
    setAttributes(*bundle, {attribute("_id", 1), attribute("_npa", 0), attribute("_id", 2)});
    return bundle;
  };

  auto all = make("G111");
  // With all four groups and granted signals, the instance ID moves to the ephemeral field and the
  // _id attributes go. The OS version keeps only its major part, so 17.2.1 becomes 17, and the
  // device model and stitching token are removed.
  QZMRedactBundleFields(*all, {"app_instance_id", "user_id", "device_info", "enhanced_user_id"}, "EPHEMERAL");
  EXPECT_FALSE(NANOHasField(all.get(), Bundle::kAppInstanceId));
  EXPECT_EQ(str(*all, Bundle::kEphemeralAppInstanceId), "EPHEMERAL");
  EXPECT_EQ(attributes(*all), (std::vector<std::pair<std::string, std::int64_t>>{{"_npa", 0}}));
  EXPECT_EQ(str(*all, Bundle::kOsVersion), "17");
  EXPECT_FALSE(NANOHasField(all.get(), Bundle::kDeviceModel));
  EXPECT_FALSE(NANOHasField(all.get(), Bundle::kSessionStitchingToken));
  auto groups = NANOGetArray(all.get(), Bundle::kRedactedFields);
  // Each group passed is recorded in the redacted-fields list in the order given, with device_info
  // third.
  ASSERT_EQ(groups->size(), 4u);
  EXPECT_EQ(*std::get<foundation::Object>((*groups)[2]).string(), "device_info");

  auto denied = make("G100");
  NANOSetString(denied.get(), Bundle::kEphemeralAppInstanceId, "left over");
  // With analytics denied, the instance ID is removed, no ephemeral ID is written and a leftover
  // one is cleared. Without device_info the model stays, while os_version still shortens the
  // version.
  QZMRedactBundleFields(*denied, {"app_instance_id", "os_version"}, "EPHEMERAL");
  EXPECT_FALSE(NANOHasField(denied.get(), Bundle::kAppInstanceId));
  EXPECT_FALSE(NANOHasField(denied.get(), Bundle::kEphemeralAppInstanceId));
  EXPECT_EQ(str(*denied, Bundle::kOsVersion), "17");
  EXPECT_EQ(str(*denied, Bundle::kDeviceModel), "iPhone15,2");

  auto untouched = make("G111");
  // An empty group list changes nothing and records no groups.
  QZMRedactBundleFields(*untouched, {}, "EPHEMERAL");
  EXPECT_EQ(str(*untouched, Bundle::kAppInstanceId), kInstanceID);
  EXPECT_EQ(str(*untouched, Bundle::kOsVersion), "17.2.1");
  EXPECT_TRUE(NANOGetArray(untouched.get(), Bundle::kRedactedFields)->empty());
}

}  // namespace

}  // namespace consent_fields_test
