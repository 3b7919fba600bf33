/*
 * Tests the remote configuration end to end. Each test describes a configuration as a plain
 * ConfigShape, `build` turns it into the protocol message, and `update` applies it on a worker
 * thread before the getters are checked. RemoteConfigTest opens a fresh database and persisted
 * config for each test, and its TearDown clears the process-wide hooks that tests set. Monitor
 * lines are counted by code through linesWithCode, which tells which refusal or fallback happened.
 * RemoteConfigExperiments drives a live experiments manager with fetched snapshots to check when
 * activated flags win over the settings switches.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_join.h"
#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/config/QZMRemoteConfigEnvironment.h"
#include "measurement/config/runtime/QZMPEventEditing.h"
#include "measurement/config/runtime/testkit/QZMPAssembler.h"
#include "measurement/experiments/ExperimentsTestKit.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/testkit/FoundationTestKit.h"
#include "measurement/identity/QZMIdentitySupport.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/foundation/Bundle.h"
#include "platform/utilities/Endpoints.h"

namespace remote_config_test {

// The configurations below name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using foundation::Dictionary;
using foundation::Object;

// The app ID of most instances here. ConfigShape defaults to it so that parse accepts the built
// message.
constexpr const char* kAppID = "1:1234:ios:abcd";

// ---- Configurations, field by field ----

struct EventShape {
  std::string name;
  // Each unset optional leaves its field out of the message, so parse leaves the rule field unset
  // too.
  std::optional<bool> blocklisted;
  std::optional<bool> customConversion;
  std::optional<std::int32_t> samplingRate;
};

struct ConsentShape {
  // (consent type, mode or delegated type) as the server numbers them.
  std::vector<std::pair<int, int>> defaults;
  std::vector<std::pair<int, int>> delegations;
  std::vector<std::pair<int, int>> regional;
  // A nullopt entry builds a service message without a name string.
  std::vector<std::optional<std::string>> services;
  // Unset leaves the flag out of the message, which parse reads as false.
  std::optional<bool> isDMARegion;
};

struct ConfigShape {
  // Defaults to kAppID. Tests set another ID to make parse refuse the message.
  std::string appID = kAppID;
  std::optional<std::int64_t> version;
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<EventShape> events;
  std::vector<std::string> dataControls;
  std::optional<ConsentShape> consent;
  // Email prefix, phone prefix, sign-in delay.
  std::optional<std::array<std::optional<std::int32_t>, 3>> psm;
  // Only uploadPercentage is written conditionally. The strings are always passed to the message.
  std::optional<QZMKRPXSetting> krpx;
  std::optional<std::string> subdomain;
  // Assembler texts.
  std::vector<std::string> programs;
};

template <class M>
std::shared_ptr<M> message() {
  // Built from an empty buffer. A null result fails the test, and the caller receives it anyway.
  std::shared_ptr<M> made = M::initWithBuffer({});
  EXPECT_TRUE(made);
  return made;
}

// Failure to attach the list is reported as a test failure, not returned.
void setList(NANOMessageBase* owner, std::int32_t field, const NANOObjectArray& items) {
  EXPECT_TRUE(NANOSetArray(owner, field, &items));
}

std::shared_ptr<QZMPBConsentDefaultEntry> consentEntry(std::pair<int, int> entry) {
  auto made = message<QZMPBConsentDefaultEntry>();
  NANOSetInt32(made.get(), QZMPBConsentDefaultEntry::kConsentType, entry.first);
  NANOSetInt32(made.get(), QZMPBConsentDefaultEntry::kDefaultValue, entry.second);
  return made;
}

// Always writes the settings, event, data-control and program lists, even when empty, so the
// result always has a settings list and parse never refuses it for that. Consent,
// private-set-membership, tagging and subdomain parts are added only when the shape has them.
std::shared_ptr<QZMPBMeasurementConfig> build(const ConfigShape& shape) {
  auto config = message<QZMPBMeasurementConfig>();
  NANOSetString(config.get(), QZMPBMeasurementConfig::kAppId, shape.appID);
  if (shape.version) NANOSetInt64(config.get(), QZMPBMeasurementConfig::kVersion, *shape.version);
  NANOObjectArray settings;
  for (const auto& [name, value] : shape.settings) {
    auto setting = message<QZMPBSetting>();
    NANOSetString(setting.get(), QZMPBSetting::kName, name);
    NANOSetString(setting.get(), QZMPBSetting::kValue, value);
    settings.emplace_back(std::shared_ptr<NANOMessageBase>(setting));
  }
  setList(config.get(), QZMPBMeasurementConfig::kSettings, settings);
  NANOObjectArray events;
  for (const EventShape& event : shape.events) {
    auto made = message<QZMPBEventConfig>();
    NANOSetString(made.get(), QZMPBEventConfig::kName, event.name);
    if (event.blocklisted) NANOSetBool(made.get(), QZMPBEventConfig::kBlocklisted, *event.blocklisted);
    if (event.customConversion) NANOSetBool(made.get(), QZMPBEventConfig::kCustomConversion, *event.customConversion);
    if (event.samplingRate) NANOSetInt32(made.get(), QZMPBEventConfig::kSamplingRate, *event.samplingRate);
    events.emplace_back(std::shared_ptr<NANOMessageBase>(made));
  }
  setList(config.get(), QZMPBMeasurementConfig::kEventConfig, events);
  NANOObjectArray controls;
  for (const std::string& name : shape.dataControls) {
    auto made = message<QZMPBDataControl>();
    NANOSetString(made.get(), QZMPBDataControl::kName, name);
    controls.emplace_back(std::shared_ptr<NANOMessageBase>(made));
  }
  setList(config.get(), QZMPBMeasurementConfig::kDataControls, controls);
  if (shape.consent) {
    auto consent = message<QZMPBConsentConfig>();
    NANOObjectArray defaults, regional, delegations, services;
    for (auto entry : shape.consent->defaults) defaults.emplace_back(std::shared_ptr<NANOMessageBase>(consentEntry(entry)));
    for (auto entry : shape.consent->regional) regional.emplace_back(std::shared_ptr<NANOMessageBase>(consentEntry(entry)));
    for (auto [type, delegatedTo] : shape.consent->delegations) {
      auto made = message<QZMPBConsentDelegationEntry>();
      NANOSetInt32(made.get(), QZMPBConsentDelegationEntry::kConsentType, type);
      NANOSetInt32(made.get(), QZMPBConsentDelegationEntry::kDelegatedTo, delegatedTo);
      delegations.emplace_back(std::shared_ptr<NANOMessageBase>(made));
    }
    for (const auto& name : shape.consent->services) {
      auto made = message<QZMPBCorePlatformServiceEntry>();
      // Without a name the entry carries no service field, which parse skips.
      if (name) NANOSetString(made.get(), QZMPBCorePlatformServiceEntry::kService, *name);
      services.emplace_back(std::shared_ptr<NANOMessageBase>(made));
    }
    setList(consent.get(), QZMPBConsentConfig::kDefaults, defaults);
    setList(consent.get(), QZMPBConsentConfig::kEnforcedDefaults, regional);
    setList(consent.get(), QZMPBConsentConfig::kDelegations, delegations);
    setList(consent.get(), QZMPBConsentConfig::kCorePlatformServices, services);
    if (shape.consent->isDMARegion) NANOSetBool(consent.get(), QZMPBConsentConfig::kIsDmaRegion, *shape.consent->isDMARegion);
    NANOSetMessage(config.get(), QZMPBMeasurementConfig::kConsentConfig, consent.get());
  }
  if (shape.psm) {
    auto psm = message<QZMPBPsmSetting>();
    const std::int32_t fields[] = {QZMPBPsmSetting::kPsmPrefixEmail, QZMPBPsmSetting::kPsmPrefixPhone,
                                   QZMPBPsmSetting::kPsmSigninDelay};
    // Index i pairs the shape's array slot with fields[i]: email, phone, then sign-in delay.
    for (int i = 0; i < 3; ++i) {
      if ((*shape.psm)[i]) NANOSetInt32(psm.get(), fields[i], *(*shape.psm)[i]);
    }
    NANOSetMessage(config.get(), QZMPBMeasurementConfig::kPsmSetting, psm.get());
  }
  if (shape.krpx) {
    auto krpx = message<QZMPBKrpxSetting>();
    NANOSetString(krpx.get(), QZMPBKrpxSetting::kUploadUrl, shape.krpx->uploadURL);
    NANOSetString(krpx.get(), QZMPBKrpxSetting::kServerInfo, shape.krpx->serverInfo);
    NANOSetString(krpx.get(), QZMPBKrpxSetting::kAlternateUploadUrl, shape.krpx->alternateUploadURL);
    if (shape.krpx->uploadPercentage) {
      NANOSetInt32(krpx.get(), QZMPBKrpxSetting::kUploadPercentage, *shape.krpx->uploadPercentage);
    }
    NANOSetMessage(config.get(), QZMPBMeasurementConfig::kKrpxSetting, krpx.get());
  }
  if (shape.subdomain) NANOSetString(config.get(), QZMPBMeasurementConfig::kUploadSubdomain, *shape.subdomain);
  NANOObjectArray programs;
  for (const std::string& text : shape.programs) {
    // A text that fails to assemble is reported and left out. kBrokenProgram does assemble and
    // fails only later, when parse loads it.
    auto program = QZMPAssembleProgram(text);
    EXPECT_TRUE(program.ok()) << text;
    if (program.ok()) programs.emplace_back(std::shared_ptr<NANOMessageBase>(*program));
  }
  setList(config.get(), QZMPBMeasurementConfig::kDynamicEventEditing, programs);
  return config;
}

std::int32_t defaultSetting(QZMSetting setting) {
  // The described default cast to the int32 type the integer getters return.
  return static_cast<std::int32_t>(QZMSettingDescriptionOf(setting).defaultValue);
}

// Configuration work belongs off the main thread.
template <class F>
auto offMain(F&& work) {
  // std::launch::async forces a new thread, and get() blocks until it ends. The call stays
  // synchronous while the work runs off the main thread, and its return value or exception comes
  // back to the caller.
  return std::async(std::launch::async, std::forward<F>(work)).get();
}

// A program that copies what its modules give into every event it edits.
constexpr const char* kReportingProgram = R"(
    (const "register" ($require "internal.registerCallback")
           "rc" ($require "internal.remoteConfig")
           "am" ($require "internal.appMetadata"))
    (function "edit" (array "e")
      (call (get "e") "setParamValue"
        (array "interval" (call (get "rc") "getValue" (array "measurement.upload.interval" "none"))))
      (call (get "e") "setParamValue" (array "platform" (prop ($am) "platform")))
      (return 0))
    ($register 0 (get "edit") (map "type" "edit")))";
// Fails to load: its top level ends in a return.
constexpr const char* kBrokenProgram = "(return 1)";

// What the platform says of tracking authorisation.
class TrackingStatus : public QZMIdentitySupport {
 public:
  // Always reports that a consent status exists and returns the fixed value. Every other identity
  // answer is constant.
  explicit TrackingStatus(std::uint64_t status) : status_(status) {}
  bool hasAppDataConsentStatus() override { return true; }
  std::uint64_t appDataConsentStatus() override { return status_; }
  bool hasLimitedAdTracking() override { return false; }
  bool limitedAdTracking() override { return false; }
  std::optional<std::string> resettableDeviceID() override { return std::nullopt; }

 private:
  std::uint64_t status_;
};

class RemoteConfigTest : public testkit::FoundationTest {
 protected:
  // A failing ASSERT here ends SetUp, and gtest skips the test body. The environment is installed
  // only once the database is open.
  void SetUp() override {
    FoundationTest::SetUp();
    persisted = QZMPersistedConfig::initWithSuiteName(kQZMPersistedConfigSuiteName);
    auto opened = QZMDatabase::initWithDatabaseName("config_test.sql", persisted);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    database = *opened;
    QZMRemoteConfigInstallEnvironment();
  }

  // Clears every process-wide hook the tests set, so one test's links, identity, preview headers,
  // bundle or endpoints do not leak into the next.
  void TearDown() override {
    QZMRemoteConfig::setLinks({});
    QZMESDKProperty::setIdentityDiversionKeyProvider(nullptr);
    QZMDefaultIdentitySupport::setSharedInstance(nullptr);
    QZMMeasurementBase::setKRPXPreviewHeaders(std::nullopt);
    foundation::Bundle::setMain(nullptr);
    utilities::Endpoints::reset();
    FoundationTest::TearDown();
  }

  // The engine's configuration over the fixture's database.
  std::shared_ptr<QZMRemoteConfig> make(std::shared_ptr<QZMEManager> manager = nullptr) {
    // Creation runs on a worker thread. A failed creation is reported and yields nullptr.
    return offMain([&] {
      auto made = QZMRemoteConfig::initWithAppID(kAppID, database, persisted, manager);
      EXPECT_TRUE(made.ok());
      return made.ok() ? *made : nullptr;
    });
  }

  // The message is built on the calling thread and applied on a worker. Returns whether the
  // configuration was accepted.
  static bool update(QZMRemoteConfig& config, const ConfigShape& shape) {
    auto built = build(shape);
    return offMain([&] { return config.updateMeasurementConfig(built.get()); });
  }

  // A fresh instance each time, so earlier rows cannot leave rules or consent behind.
  std::shared_ptr<QZMRemoteConfig> configured(const ConfigShape& shape) {
    auto config = make();
    EXPECT_TRUE(update(*config, shape));
    return config;
  }

  // nullopt when the query fails or nothing is stored; otherwise the version field of the stored
  // message.
  std::optional<std::int64_t> storedVersion() {
    auto stored = database->queryMeasurementConfigWithError();
    if (!stored.ok() || !*stored) return std::nullopt;
    return NANOGetInt64(stored->get(), QZMPBMeasurementConfig::kVersion);
  }

  std::shared_ptr<QZMPersistedConfig> persisted;
  std::shared_ptr<QZMDatabase> database;
};

// ---- Served values ----

TEST_F(RemoteConfigTest, PerEventRulesFollowTheirConfigurationThenTheSwitchOfTheirKind) {
  // Sampling rate 1 is what the getter serves when no usable rate is configured.
  struct Expected {
    bool blocklisted;
    bool customConversion;
    bool hasSamplingRate;
    std::int32_t samplingRate;
  };
  // The sampling rows show the accepted range: 1 and 65535 are kept, while 0, -5 and 70000 still
  // report a rate but serve 1. An explicit false blocklist falls through to the public or internal
  // switch, depending on whether the name starts with an underscore.
  const struct Row {
    std::vector<EventShape> events;
    std::vector<std::pair<std::string, std::string>> settings;
    const char* name;
    Expected expected;
  } rows[] = {
      {{{"purchase", true}}, {}, "purchase", {true, false, false, 1}},
      // An explicit false falls through to the switch.
      {{{"purchase", false}}, {{"measurement.upload.blacklist_public", "1"}}, "purchase", {true, false, false, 1}},
      {{}, {{"measurement.upload.blacklist_public", "1"}}, "purchase", {true, false, false, 1}},
      {{}, {{"measurement.upload.blacklist_public", "1"}}, "_internal", {false, false, false, 1}},
      {{}, {{"measurement.upload.blacklist_internal", "1"}}, "_internal", {true, false, false, 1}},
      {{}, {{"measurement.upload.blacklist_internal", "1"}}, "purchase", {false, false, false, 1}},
      {{{"purchase", std::nullopt, true, 2}}, {}, "purchase", {false, true, true, 2}},
      {{{"purchase", std::nullopt, std::nullopt, 65535}}, {}, "purchase", {false, false, true, 65535}},
      {{{"purchase", std::nullopt, std::nullopt, 1}}, {}, "purchase", {false, false, true, 1}},
      {{{"purchase", std::nullopt, std::nullopt, 0}}, {}, "purchase", {false, false, true, 1}},
      {{{"purchase", std::nullopt, std::nullopt, -5}}, {}, "purchase", {false, false, true, 1}},
      {{{"purchase", std::nullopt, std::nullopt, 70000}}, {}, "purchase", {false, false, true, 1}},
      // A later configuration of a name replaces the earlier one.
      {{{"purchase", std::nullopt, std::nullopt, 5}, {"purchase", std::nullopt, std::nullopt, 7}},
       {},
       "purchase",
       {false, false, true, 7}},
      // Rules are kept under internal names.
      {{{"screen_view", true, true}}, {}, "_vs", {true, true, false, 1}},
      {{{"screen_view", true, true}}, {}, "screen_view", {false, false, false, 1}},
      {{{"", true}}, {}, "", {false, false, false, 1}},
  };
  for (const Row& row : rows) {
    // Each row gets its own instance, so rows cannot affect one another.
    auto config = configured({.settings = row.settings, .events = row.events});
    SCOPED_TRACE(row.name);
    EXPECT_EQ(config->isEventBlocklisted(row.name), row.expected.blocklisted);
    EXPECT_EQ(config->isEventCustomConversion(row.name), row.expected.customConversion);
    EXPECT_EQ(config->eventHasSamplingRate(row.name), row.expected.hasSamplingRate);
    EXPECT_EQ(config->samplingRateForEvent(row.name), row.expected.samplingRate);
  }
  // Only the row with an empty name reaches parse's unnamed-rule log, once.
  EXPECT_EQ(linesWithCode(29013).size(), 1u);
  EXPECT_FALSE(linesWithCode(29006).empty());

  auto config = configured({.events = {{"screen_view", true, std::nullopt, 9}}});
  // Looked up by the internal name, yet the stored message keeps the name as the server sent it.
  auto found = config->eventConfigWithName("_vs");
  ASSERT_TRUE(found);
  EXPECT_EQ(NANOGetString(found.get(), QZMPBEventConfig::kName), "screen_view");
  EXPECT_TRUE(NANOGetBool(found.get(), QZMPBEventConfig::kBlocklisted));
  // A field the server left out stays absent in the returned message.
  EXPECT_FALSE(NANOHasField(found.get(), QZMPBEventConfig::kCustomConversion));
  EXPECT_EQ(NANOGetInt32(found.get(), QZMPBEventConfig::kSamplingRate), 9);
}

TEST_F(RemoteConfigTest, ConsentEntriesWithKnownNumbersAreServedByName) {
  // In the first row, type 5, mode 0 and mode 3 drop three defaults. Targets 9 and type 0 drop two
  // delegations, and mode 7 drops a regional entry. The nullopt service is skipped, and the served
  // set comes back sorted.
  const struct Row {
    std::optional<ConsentShape> consent;
    Dictionary defaults;
    Dictionary delegations;
    Dictionary regional;
    std::set<std::string> services;
    bool isDMARegion;
  } rows[] = {
      {ConsentShape{.defaults = {{1, 1}, {2, 2}, {5, 1}, {3, 0}, {4, 3}},
                   .delegations = {{3, 1}, {4, 9}, {0, 2}},
                   .regional = {{4, 2}, {2, 7}},
                   .services = {"svc", std::nullopt, "other"},
                   .isDMARegion = false},
       {{"ad_storage", "granted"}, {"analytics_storage", "denied"}},
       {{"ad_user_data", "ad_storage"}},
       {{"ad_personalization", "denied"}},
       {"other", "svc"},
       false},
      {ConsentShape{.isDMARegion = true}, {}, {}, {}, {}, true},
      // A consent configuration without the flag says the app is outside.
      {ConsentShape{.defaults = {{2, 1}}}, {{"analytics_storage", "granted"}}, {}, {}, {}, false},
  };
  for (const Row& row : rows) {
    auto config = configured({.consent = row.consent});
    EXPECT_EQ(config->consentDefaults(), row.defaults);
    EXPECT_EQ(config->consentDelegations(), row.delegations);
    EXPECT_EQ(config->regionalDefaults(), row.regional);
    EXPECT_EQ(config->corePlatformServices(), row.services);
    EXPECT_EQ(config->isDMARegion(), row.isDMARegion);
  }

  // The second update carries no consent message. It keeps the region from the first, while
  // consent defaults empty out.
  auto config = configured({.consent = ConsentShape{.isDMARegion = false}});
  ASSERT_TRUE(update(*config, {.dataControls = {"a"}}));
  EXPECT_FALSE(config->isDMARegion()) << "a configuration without consent keeps the region";
  EXPECT_TRUE(config->consentDefaults().empty());
  config->reset();
  // After a reset the region reads true, the value the state holds with no configuration.
  EXPECT_TRUE(config->isDMARegion());
}

TEST_F(RemoteConfigTest, SettingsComeFromTheListAndThePrivateSetMembershipNumbersAllBounded) {
  // Texts 9 and 12 for the prefixes are overridden by the numbers 8 and 40, and 40 is then bounded
  // to 11.
  auto config = configured({.version = 42,
                            .settings = {{"measurement.upload.interval", "900000"},
                                         {"measurement.psm_prefix_email", "9"},
                                         {"measurement.psm_prefix_phone", "12"}},
                            .psm = std::array<std::optional<std::int32_t>, 3>{8, 40, std::nullopt}});
  EXPECT_EQ(config->version(), 42);
  EXPECT_EQ(linesWithCode(29014).size(), 1u);
  // The text 900000 is served as 900.
  EXPECT_EQ(config->uploadingInterval(), 900);
  EXPECT_EQ(config->hashPrefixBitLengthEmail(), 8);
  EXPECT_EQ(config->hashPrefixBitLengthPhone(), 11) << "40 is above the maximum";
  // Nothing sets the sign-in delay, so this is the value served without one.
  EXPECT_EQ(config->maxSignInDelayInDays(), 60);

  // An empty list puts every setting back to its default.
  ASSERT_TRUE(update(*config, {}));
  EXPECT_EQ(config->uploadingInterval(), 3600);
  EXPECT_EQ(config->hashPrefixBitLengthEmail(), 14);
  EXPECT_EQ(config->version(), -1) << "a configuration without a version";
}

TEST_F(RemoteConfigTest, RolloutsPlaceAppInstancesByAStableHash) {
  // FNV-1a known answers.
  EXPECT_EQ(QZMRolloutHash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(QZMRolloutHash("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(QZMRolloutHash("foobar"), 0x85944171f73967e8ULL);

  const std::string instance = "6F1A3B2C4D5E6F708192A3B4C5D6E7F8";
  // The instance's place from 0 to 99. A percentage above it enables the upload: place + 1 is
  // inside, place itself is outside.
  const std::int32_t place = static_cast<std::int32_t>(QZMRolloutHash(instance) % 100);
  auto optedIn = [](Object value) {
    foundation::Bundle::setMain(
        std::make_shared<foundation::Bundle>("/nowhere", Dictionary{{"DRALIX_ANALYTICS_KRPX_UPLOAD_ENABLED", value}}));
  };
  const QZMKRPXSetting tagging{.uploadURL = "https://tagging.example.test/a"};
  const struct Row {
    const char* what;
    std::optional<Object> optIn;
    std::optional<QZMKRPXSetting> krpx;
    std::optional<std::int32_t> percentage;
    std::optional<std::string> appInstanceID;
    bool previewHeaders;
    std::vector<std::pair<std::string, std::string>> settings;
    bool enabled;
  } rows[] = {
      {"every instance", Object(true), tagging, 100, instance, false, {}, true},
      {"none", Object(true), tagging, 0, instance, false, {}, false},
      {"preview headers win", Object(true), tagging, 0, instance, true, {}, true},
      {"just inside", Object(true), tagging, place + 1, instance, false, {}, true},
      {"just outside", Object(true), tagging, place, instance, false, {}, false},
      {"a negative share is none", Object(true), tagging, -5, instance, false, {}, false},
      {"no instance ID", Object(true), tagging, 99, std::nullopt, false, {}, false},
      {"the host did not opt in", std::nullopt, tagging, 100, instance, false, {}, false},
      {"the opt-in is no number", Object("YES"), tagging, 100, instance, false, {}, false},
      {"the opt-in is a number", Object(1), tagging, 100, instance, false, {}, true},
      {"the switch is off", Object(true), tagging, 100, instance, false, {{"measurement.krpx_upload_enabled", "0"}},
       false},
      {"no upload URL", Object(true), QZMKRPXSetting{.uploadURL = ""}, 100, instance, true, {}, false},
      {"no setting", Object(true), std::nullopt, 100, instance, true, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A bundle without the opt-in key counts as not opted in. Each row replaces the main bundle,
    // so no opt-in carries over.
    if (row.optIn) {
      optedIn(*row.optIn);
    } else {
      foundation::Bundle::setMain(std::make_shared<foundation::Bundle>("/nowhere", Dictionary{}));
    }
    persisted->setAppInstanceID(row.appInstanceID);
    // Preview headers enable the upload whatever the percentage. The "no upload URL" and "no
    // setting" rows show they still need a usable tagging setting.
    QZMMeasurementBase::setKRPXPreviewHeaders(row.previewHeaders ? std::optional(Dictionary{{"x-preview", "1"}})
                                                                 : std::nullopt);
    std::optional<QZMKRPXSetting> krpx = row.krpx;
    // Copied first, so the shared `tagging` value is never changed.
    if (krpx) krpx->uploadPercentage = row.percentage;
    auto config = configured({.settings = row.settings, .krpx = krpx});
    EXPECT_EQ(config->KRPXUploadEnabled(), row.enabled);
  }
}

// ---- Addresses ----

TEST_F(RemoteConfigTest, AddressesComeFromTheEndpointsAndTheConfiguration) {
  // Both hosts are overridden, so the expected addresses below come only from these overrides, the
  // app ID and the configuration.
  utilities::Endpoints::setOverride(utilities::kEndpointMeasurement, "https://config.example.test");
  utilities::Endpoints::setOverride(utilities::kEndpointMeasurementAuthorized, "https://authorised.example.test:8443");

  auto config = make();
  EXPECT_EQ(config->remoteConfigURLWithPlatform("ios", 111400, 0),
            "https://config.example.test/config/app/1:1234:ios:abcd?dxv_version=111400&platform=ios&runtime_version=0");
  // A missing or empty platform gives no address. Each of the two calls is logged once.
  EXPECT_EQ(config->remoteConfigURLWithPlatform(std::nullopt, 1, 0), std::nullopt);
  EXPECT_EQ(config->remoteConfigURLWithPlatform("", 1, 0), std::nullopt);
  EXPECT_EQ(linesWithCode(29010).size(), 2u);
  auto odd = offMain([&] {
    return QZMRemoteConfig::initWithAppID("1:2/../x y?", database, persisted, std::shared_ptr<QZMEManager>());
  });
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ((*odd)->remoteConfigURLWithPlatform("ios", 1, 0),
            "https://config.example.test/config/app/1:2%2F..%2Fx%20y%3F?dxv_version=1&platform=ios&runtime_version=0");
  // The default instance has no address, and it logs that once.
  EXPECT_EQ(QZMRemoteConfig::defaultInstance()->remoteConfigURLWithPlatform("ios", 1, 0), std::nullopt);
  EXPECT_EQ(linesWithCode(29021).size(), 1u);

  // Status 3 moves the upload to the authorised host and the tagging upload to the alternate URL,
  // while status 2 and no status keep the main ones. A subdomain prefixes the host only when it is
  // a single plain label; "", "evil.test/x?" and "a..b" are ignored.
  const struct Row {
    std::optional<std::uint64_t> trackingStatus;
    std::optional<std::string> subdomain;
    std::string uploadURL;
    std::optional<std::string> KRPXUploadURL;
  } rows[] = {
      {std::nullopt, std::nullopt, "https://config.example.test/a", "https://tagging.example.test/a"},
      {2, "eu", "https://eu.config.example.test/a", "https://tagging.example.test/a"},
      {3, std::nullopt, "https://authorised.example.test:8443/a", "https://tracked.example.test/a"},
      {3, "eu", "https://eu.authorised.example.test:8443/a", "https://tracked.example.test/a"},
      {std::nullopt, "", "https://config.example.test/a", "https://tagging.example.test/a"},
      {std::nullopt, "evil.test/x?", "https://config.example.test/a", "https://tagging.example.test/a"},
      {std::nullopt, "a..b", "https://config.example.test/a", "https://tagging.example.test/a"},
  };
  for (const Row& row : rows) {
    QZMDefaultIdentitySupport::setSharedInstance(
        row.trackingStatus ? QZMDefaultIdentitySupport::initWithPlatformIdentitySupport(
                                 std::make_shared<TrackingStatus>(*row.trackingStatus))
                           : QZMDefaultIdentitySupport::initWithPlatformIdentitySupport(nullptr));
    auto configured = this->configured({.krpx = QZMKRPXSetting{.uploadURL = "https://tagging.example.test/a",
                                                               .serverInfo = "srv-1",
                                                               .alternateUploadURL = "https://tracked.example.test/a"},
                                        .subdomain = row.subdomain});
    EXPECT_EQ(configured->uploadURL(), row.uploadURL);
    EXPECT_EQ(configured->KRPXUploadURL(), row.KRPXUploadURL);
    // The server info is sent under this header in every row, whatever the tracking status.
    EXPECT_EQ(configured->KRPXUploadHTTPHeaders(), (Dictionary{{"x-krpx-server-info", "srv-1"}}));
  }

  // Texts that make no URL are no upload target.
  QZMDefaultIdentitySupport::setSharedInstance(
      QZMDefaultIdentitySupport::initWithPlatformIdentitySupport(std::make_shared<TrackingStatus>(3)));
  auto broken = configured(
      {.krpx = QZMKRPXSetting{.uploadURL = "https://ok.example.test/a", .alternateUploadURL = "not a url"}});
  EXPECT_EQ(broken->KRPXUploadURL(), "https://ok.example.test/a");
  EXPECT_EQ(broken->KRPXUploadHTTPHeaders(), std::nullopt);
  // A text without a scheme makes no upload URL at all.
  auto none = configured({.krpx = QZMKRPXSetting{.uploadURL = "//no-scheme"}});
  EXPECT_EQ(none->KRPXUploadURL(), std::nullopt);
  EXPECT_EQ(make()->KRPXUploadURL(), std::nullopt);

  // A server info that would split the upload's headers is dropped; the
  // tagged upload itself stays.
  for (std::string serverInfo : {std::string("srv-1\r\nX-Injected: yes"), std::string("srv-1\nX"),
                                 std::string("srv-1\r"), std::string("srv\0-1", 6)}) {
    // Cleared per case so that each case must log the drop itself.
    clearMonitorLines();
    auto split =
        configured({.krpx = QZMKRPXSetting{.uploadURL = "https://ok.example.test/a", .serverInfo = serverInfo}});
    EXPECT_EQ(split->KRPXUploadHTTPHeaders(), std::nullopt);
    EXPECT_EQ(split->KRPXUploadURL(), "https://ok.example.test/a");
    EXPECT_FALSE(linesWithCode(29029).empty());
  }
}

// ---- Storing and life cycle ----

TEST_F(RemoteConfigTest, ARefusedConfigurationLeavesThePreviousOneInForce) {
  auto config = configured({.version = 1, .dataControls = {"kept"}});

  // Another app's message is refused and logged once. The fields below show the first
  // configuration still in force.
  EXPECT_FALSE(update(*config, {.appID = "1:9999:ios:other", .version = 2}));
  EXPECT_EQ(linesWithCode(29004).size(), 1u);
  // A null message is refused.
  EXPECT_FALSE(offMain([&] { return config->updateMeasurementConfig(nullptr); }));
  EXPECT_EQ(linesWithCode(29003).size(), 1u);
  // The same message applied on the main thread is refused, unlike the offMain calls.
  EXPECT_FALSE(config->updateMeasurementConfig(build({.version = 3}).get())) << "on the main thread";
  auto defaults = QZMRemoteConfig::defaultInstance();
  // The default instance refuses every configuration, and its version stays -1.
  EXPECT_FALSE(update(*defaults, {.appID = "", .version = 4}));
  EXPECT_EQ(linesWithCode(29002).size(), 1u);
  EXPECT_EQ(defaults->version(), -1);

  EXPECT_EQ(config->version(), 1);
  EXPECT_EQ(config->dataControls(), std::vector<std::string>{"kept"});
  // None of the refused messages reached storage.
  EXPECT_EQ(storedVersion(), 1);

  // A configuration the database refuses to keep never comes into force.
  auto unnamed = offMain([&] {
    return QZMRemoteConfig::initWithAppID("", database, nullptr, persisted, std::shared_ptr<QZMEManager>());
  });
  // An instance with an empty app ID accepts the message in parse, but storing it fails. The
  // failed store is logged, and the version stays -1.
  EXPECT_FALSE(update(*unnamed, {.appID = "", .version = 5}));
  EXPECT_EQ(linesWithCode(29005).size(), 1u);
  EXPECT_EQ(unnamed->version(), -1);
  EXPECT_EQ(storedVersion(), 1);

  // So does one whose database is gone.
  database.reset();
  EXPECT_FALSE(update(*config, {.version = 6}));
  EXPECT_EQ(linesWithCode(29005).size(), 2u);
  EXPECT_EQ(config->version(), 1);
}

TEST_F(RemoteConfigTest, TheStoredConfigurationIsInForceAtTheNextStart) {
  auto first = make();
  EXPECT_EQ(first->version(), -1);
  // A fresh database has nothing stored, which is logged once at creation.
  EXPECT_EQ(linesWithCode(29017).size(), 1u);
  ASSERT_TRUE(update(*first, {.version = 7, .settings = {{"measurement.upload.retry_count", "3"}}}));

  // A second instance over the same database takes the stored configuration, settings included.
  auto next = make();
  EXPECT_EQ(next->version(), 7);
  EXPECT_EQ(next->uploadingRetryCount(), 3);

  // A configuration given at creation is stored and in force.
  auto given = offMain([&] {
    // Creating an instance with a message both stores it and puts it in force.
    return QZMRemoteConfig::initWithAppID(kAppID, database, build({.version = 8}), persisted, nullptr);
  });
  EXPECT_EQ(given->version(), 8);
  EXPECT_EQ(storedVersion(), 8);

  // Another app's stored configuration is not this app's.
  auto other = offMain([&] { return *QZMRemoteConfig::initWithAppID("1:9999:ios:other", database, persisted, nullptr); });
  // The stored row belongs to kAppID, so another app's instance starts without a configuration.
  EXPECT_EQ(other->version(), -1);

  // Stored bytes that do not decode are reported, and nothing is in force.
  ASSERT_EQ(sqlite3_exec(database->sqliteStore()->sqliteHandle(),
                         "UPDATE app_metadata SET remote_config_data = x'ffff'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto damaged = make();
  EXPECT_EQ(linesWithCode(29016).size(), 1u);
  EXPECT_EQ(damaged->version(), -1);
  EXPECT_FALSE(damaged->hasConfiguration());
}

TEST_F(RemoteConfigTest, OnlyACommittedConfigurationComesIntoForce) {
  auto config = configured({.version = 1, .dataControls = {"first"}});
  // The same update is run once rolled back and once committed.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "roll back");
    std::optional<std::int64_t> seenInside;
    auto transaction = offMain([&] {
      return database->performTransaction([&] {
        EXPECT_TRUE(config->updateMeasurementConfig(build({.version = 2, .dataControls = {"second"}}).get()));
        // Read inside the transaction, so a version of 1 shows the update is held until the
        // transaction ends.
        seenInside = config->version();
        return commit;
      });
    });
    // A rolled-back transaction reports failure, and the held configuration is dropped with it.
    EXPECT_EQ(transaction.ok(), commit);
    EXPECT_EQ(seenInside, 1) << "not before the commit";
    EXPECT_EQ(config->version(), commit ? 2 : 1);
    EXPECT_EQ(config->dataControls(), std::vector<std::string>{commit ? "second" : "first"});
    EXPECT_EQ(storedVersion(), commit ? 2 : 1);
  }

  // Of two in one transaction the later one is in force.
  auto twice = offMain([&] {
    return database->performTransaction([&] {
      EXPECT_TRUE(config->updateMeasurementConfig(build({.version = 4}).get()));
      EXPECT_TRUE(config->updateMeasurementConfig(build({.version = 5}).get()));
      return true;
    });
  });
  EXPECT_TRUE(twice.ok());
  // Only the last update held in the transaction takes effect at commit.
  EXPECT_EQ(config->version(), 5);

  // A reset before the commit is not undone by it.
  auto committed = offMain([&] {
    return database->performTransaction([&] {
      EXPECT_TRUE(config->updateMeasurementConfig(build({.version = 3}).get()));
      // The reset runs after the held update. The commit then brings nothing into force, and the
      // version reads -1.
      config->reset();
      return true;
    });
  });
  EXPECT_TRUE(committed.ok());
  EXPECT_EQ(config->version(), -1);
}

// A thread reads the settings it kept while they stay; whatever replaces
// them (new settings, a configuration), no read on any thread answers older
// settings than those in force when it began.
TEST_F(RemoteConfigTest, ReadsOnEveryThreadFollowEachChangeOfTheSettings) {
  auto config = make();
  // Every hundredth change is a full configuration; the others are direct settings. The last
  // change, 1500, is a configuration, so its limit of 11500 must be in force at the end.
  constexpr int kChanges = 1500;
  std::atomic<int> changed{0};
  auto limitOf = [](int change) { return 10000 + change; };
  auto setLimit = [&](int change) {
    config->setSettings(QZMMeasurementSettings::settingsWithTexts(
        {{"measurement.upload.max_events_per_day", std::to_string(limitOf(change))}}));
  };
  setLimit(0);
  std::thread writer([&] {
    for (int change = 1; change <= kChanges; ++change) {
      if (change % 100 == 0) {
        if (!update(*config, {.version = change,
                              .settings = {{"measurement.upload.max_events_per_day",
                                            std::to_string(limitOf(change))}}})) {
          // The readers wait for the last change: they are let go.
          ADD_FAILURE() << "the configuration of change " << change << " was refused";
          // Readers loop until they see kChanges, so a failed change must still release them.
          changed.store(kChanges);
          return;
        }
      } else {
        setLimit(change);
      }
      // Published only after the change is applied, so any reader that sees `change` may demand at
      // least that limit.
      changed.store(change);
    }
  });
  std::atomic<int> lagging{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      int last = 0;
      // `ended` is loaded before the read. A read below it is older than a change already
      // finished, and a read below `last` has gone backwards on this thread.
      for (int ended = 0; ended < kChanges;) {
        ended = changed.load();
        const int read = config->maxEventsPerDay() - limitOf(0);
        if (read < ended || read < last) ++lagging;
        last = std::max(last, read);
      }
    });
  }
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(lagging.load(), 0);
  EXPECT_EQ(config->maxEventsPerDay(), limitOf(kChanges));
}

TEST_F(RemoteConfigTest, TheProgramComesWithItsConfigurationAndStaysUntilAnotherReplacesIt) {
  // The first program loads and the broken second one is never looked at, so only one load line
  // appears.
  auto config = configured({.version = 1,
                            .settings = {{"measurement.upload.interval", "900000"}},
                            .dataControls = {"first"},
                            .programs = {kReportingProgram, kBrokenProgram}});
  EXPECT_EQ(linesWithCode(29027).size(), 1u);
  ASSERT_TRUE(config->eventEditing());
  // The program reads the text the server sent, whatever was read before.
  EXPECT_EQ(config->uploadingInterval(), 900);
  offMain([&] {
    QZMPError error;
    EXPECT_TRUE(config->eventEditing()->handleEvent(QZMEditEvent{"purchase", 1, {}}, error));
    EXPECT_FALSE(error.isSet());
  });
  // The edited event's parameters, as left by the handler call above.
  const Dictionary& edited = config->eventEditing()->eventContext().outputEvent().parameters();
  // The text as the server sent it (which the event then holds as a number),
  // not the 900 seconds the typed getter serves.
  EXPECT_EQ(edited.at("interval"), Object(900000.0));
  // The platform comes from the app metadata module that the program requires.
  EXPECT_EQ(edited.at("platform"), Object("ios"));

  // Without programs the loaded one stays, while the rest is this
  // configuration's.
  std::shared_ptr<QZMPEventEditing> program = config->eventEditing();
  // No programs here, so the loaded program stays. The interval falls back to 3600 because this
  // configuration has no interval setting.
  ASSERT_TRUE(update(*config, {.version = 2,
                               .dataControls = {"second"},
                               .consent = ConsentShape{.defaults = {{3, 1}}, .isDMARegion = false}}));
  EXPECT_EQ(config->eventEditing(), program);
  EXPECT_EQ(config->version(), 2);
  EXPECT_EQ(config->dataControls(), std::vector<std::string>{"second"});
  EXPECT_EQ(config->uploadingInterval(), 3600);

  // A program that does not load ends the parse there: its settings, rules
  // and addresses are in force, without event editing, while data controls,
  // consent, the DMA flag and the private-set-membership values stay those
  // of the configuration before, whether it sends them as texts or numbers.
  ASSERT_TRUE(update(*config, {.version = 3,
                               .settings = {{"measurement.psm_prefix_email", "9"}},
                               .events = {{"purchase", true}},
                               .dataControls = {"third"},
                               .consent = ConsentShape{.defaults = {{2, 2}}, .isDMARegion = true},
                               .psm = std::array<std::optional<std::int32_t>, 3>{8, 7, std::nullopt},
                               .subdomain = "eu",
                               .programs = {kBrokenProgram}}));
  EXPECT_EQ(linesWithCode(29026).size(), 1u);
  EXPECT_EQ(linesWithCode(29027).size(), 1u);
  EXPECT_EQ(config->eventEditing(), nullptr);
  EXPECT_EQ(config->version(), 3);
  EXPECT_TRUE(config->isEventBlocklisted("purchase"));
  EXPECT_EQ(config->uploadSubdomain(), "eu");
  // Configuration 2 carried no private-set-membership values. So text 9 and the numbers 8 and 7
  // are all ignored, and the defaults are served.
  EXPECT_EQ(config->hashPrefixBitLengthEmail(), defaultSetting(QZMSetting::hashPrefixBitLengthEmail));
  EXPECT_EQ(config->hashPrefixBitLengthPhone(), defaultSetting(QZMSetting::hashPrefixBitLengthPhone));
  EXPECT_EQ(config->dataControls(), std::vector<std::string>{"second"});
  // Configuration 2's entry {3, 1}, not this update's {2, 2}.
  EXPECT_EQ(config->consentDefaults(), (Dictionary{{"ad_user_data", "granted"}}));
  EXPECT_FALSE(config->isDMARegion());
  // A configuration whose program fails to load is still stored.
  EXPECT_EQ(storedVersion(), 3);

  // A reset keeps the program too.
  ASSERT_TRUE(update(*config, {.programs = {kReportingProgram}}));
  program = config->eventEditing();
  ASSERT_TRUE(program);
  // The reset clears the configuration's values but not the program.
  config->reset();
  EXPECT_EQ(config->eventEditing(), program);
  EXPECT_EQ(config->version(), -1);
  EXPECT_TRUE(config->dataControls().empty());
}

// Whatever a configuration whose program does not load carries for them,
// these values stay those of the configuration before it; the same
// configuration without the program would have changed each.
TEST_F(RemoteConfigTest, AProgramThatFailsToLoadLeavesTheValuesItEndsBeforeInForce) {
  using PSM = std::array<std::optional<std::int32_t>, 3>;
  using Read = std::function<std::string(const QZMRemoteConfig&)>;
  // Turns an integer getter into a string reader, so every case compares one text type.
  auto number = [](std::int32_t (QZMRemoteConfig::*getter)() const) -> Read {
    return [getter](const QZMRemoteConfig& config) { return std::to_string((config.*getter)()); };
  };
  auto dictionary = [](Dictionary (QZMRemoteConfig::*getter)() const) -> Read {
    // Dictionaries are compared through their description text.
    return [getter](const QZMRemoteConfig& config) { return Object((config.*getter)()).description(); };
  };
  const Read email = number(&QZMRemoteConfig::hashPrefixBitLengthEmail);
  const Read phone = number(&QZMRemoteConfig::hashPrefixBitLengthPhone);
  const Read signInDelay = number(&QZMRemoteConfig::maxSignInDelayInDays);
  struct Case {
    const char* title;
    ConfigShape before;
    ConfigShape failing;
    Read read;
  };
  // Each case names the configuration before and the failing one. The reader picks out the one
  // value that must survive the broken program.
  const std::vector<Case> cases = {
      {"email prefix sent as a number, then as a text", {.psm = PSM{8, std::nullopt, std::nullopt}},
       {.settings = {{"measurement.psm_prefix_email", "9"}}}, email},
      {"email prefix sent as a number, then as a number", {.psm = PSM{8, std::nullopt, std::nullopt}},
       {.psm = PSM{9, std::nullopt, std::nullopt}}, email},
      {"email prefix sent as a text, then as a number",
       {.settings = {{"measurement.psm_prefix_email", "10"}}}, {.psm = PSM{9, std::nullopt, std::nullopt}}, email},
      {"email prefix never sent before", {}, {.psm = PSM{9, std::nullopt, std::nullopt}}, email},
      {"phone prefix", {.psm = PSM{std::nullopt, 12, std::nullopt}},
       {.settings = {{"measurement.psm_prefix_phone", "14"}}, .psm = PSM{std::nullopt, 13, std::nullopt}}, phone},
      {"sign-in delay", {.psm = PSM{std::nullopt, std::nullopt, 30}}, {.psm = PSM{std::nullopt, std::nullopt, 60}},
       signInDelay},
      {"data controls", {.dataControls = {"first"}}, {.dataControls = {"second"}},
       [](const QZMRemoteConfig& config) { return absl::StrJoin(config.dataControls(), ","); }},
      {"consent defaults", {.consent = ConsentShape{.defaults = {{1, 1}}}},
       {.consent = ConsentShape{.defaults = {{1, 2}, {2, 2}}}}, dictionary(&QZMRemoteConfig::consentDefaults)},
      {"consent delegations", {.consent = ConsentShape{.delegations = {{3, 1}}}},
       {.consent = ConsentShape{.delegations = {{4, 2}}}}, dictionary(&QZMRemoteConfig::consentDelegations)},
      {"regional defaults", {.consent = ConsentShape{.regional = {{4, 2}}}},
       {.consent = ConsentShape{.regional = {{4, 1}}}}, dictionary(&QZMRemoteConfig::regionalDefaults)},
      {"core platform services", {.consent = ConsentShape{.services = {"svc"}}},
       {.consent = ConsentShape{.services = {"other"}}},
       [](const QZMRemoteConfig& config) { return absl::StrJoin(config.corePlatformServices(), ","); }},
      {"the DMA flag", {.consent = ConsentShape{.isDMARegion = false}},
       {.consent = ConsentShape{.isDMARegion = true}},
       [](const QZMRemoteConfig& config) { return std::string(config.isDMARegion() ? "yes" : "no"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A fresh instance per case, so no case inherits another's values.
    auto config = configured(c.before);
    const std::string before = c.read(*config);
    ConfigShape failing = c.failing;
    failing.programs = {kBrokenProgram};
    ASSERT_TRUE(update(*config, failing));
    EXPECT_EQ(c.read(*config), before);

    // The same shape without the program proves the case really carries a change.
    failing.programs.clear();
    ASSERT_TRUE(update(*config, failing));
    EXPECT_NE(c.read(*config), before) << "the case changes nothing";
  }
  // Exactly one failed-load line per case.
  EXPECT_EQ(linesWithCode(29026).size(), cases.size());
}

TEST_F(RemoteConfigTest, ProgramsNestedAsDeepAsTheInterpreterGoesArriveWithTheirConfiguration) {
  // A constant set to 999 negations of 1: with the statement that holds
  // them, as deep as evaluation goes.
  std::string chain = "1";
  // Each pass wraps the text in one more negation. 999 wraps of 1 evaluate to -1.
  for (int i = 0; i < 999; ++i) chain = "(neg " + chain + ")";
  const std::string deep = std::string(R"(
      (const "register" ($require "internal.registerCallback") "depth" )") +
                           chain + R"()
      (function "edit" (array "e") (call (get "e") "setParamValue" (array "depth" (get "depth"))) (return 0))
      ($register 0 (get "edit") (map "type" "edit")))";
  // Encoded and decoded again, so the nesting must survive the protocol buffer round trip as well
  // as parsing.
  std::optional<foundation::Data> bytes =
      build({.version = 4, .dataControls = {"deep"}, .programs = {deep}})->protoBuffer();
  ASSERT_TRUE(bytes);
  std::unique_ptr<QZMPBMeasurementConfig> decoded = QZMPBMeasurementConfig::initWithBuffer(*bytes);
  ASSERT_TRUE(decoded);
  auto config = make();
  ASSERT_TRUE(offMain([&] { return config->updateMeasurementConfig(decoded.get()); }));
  ASSERT_TRUE(config->eventEditing());
  offMain([&] {
    QZMPError error;
    EXPECT_TRUE(config->eventEditing()->handleEvent(QZMEditEvent{"purchase", 1, {}}, error));
    EXPECT_FALSE(error.isSet());
  });
  // 999 negations of 1, read back as a number.
  EXPECT_EQ(config->eventEditing()->eventContext().outputEvent().parameters().at("depth"), Object(-1.0));
  // The deep program loaded without a load-failure line.
  EXPECT_TRUE(linesWithCode(29026).empty());
}

TEST_F(RemoteConfigTest, ResetEmptiesEveryCacheAndTheExpiryFollowsTheFetchTime) {
  // The default instance reports neither expiry nor a fetch time. Each query logs once.
  EXPECT_FALSE(QZMRemoteConfig::defaultInstance()->isExpired());
  EXPECT_EQ(QZMRemoteConfig::defaultInstance()->lastRemoteConfigUpdateTimestamp(), 0);
  EXPECT_EQ(linesWithCode(29007).size(), 1u);
  EXPECT_EQ(linesWithCode(29008).size(), 1u);

  auto config = make();
  // A new instance with no fetch counts as expired.
  EXPECT_TRUE(config->isExpired()) << "never fetched";
  auto full = ConfigShape{.version = 5,
                   .settings = {{"measurement.config.cache_time", "120000"}},
                   .events = {{"purchase", true}},
                   .dataControls = {"dc"},
                   .consent = ConsentShape{.defaults = {{1, 2}}, .delegations = {{3, 1}}, .regional = {{4, 1}},
                                          .services = {"svc"}, .isDMARegion = false},
                   .krpx = QZMKRPXSetting{.uploadURL = "https://tagging.example.test/a"},
                   .subdomain = "eu"};
  ASSERT_TRUE(update(*config, full));
  EXPECT_EQ(config->lastRemoteConfigUpdateTimestamp(), clock->now());
  // A cache time of 120000 gives 120 seconds. At 119 seconds the configuration is fresh, and at
  // exactly 120 it has expired.
  clock->advance(119);
  EXPECT_FALSE(config->isExpired());
  clock->advance(1);
  EXPECT_TRUE(config->isExpired());

  config->reset();
  EXPECT_FALSE(config->hasConfiguration());
  EXPECT_EQ(config->version(), -1);
  // The default cache time once the configuration is gone.
  EXPECT_EQ(config->remoteConfigCacheTimeInterval(), 3600);
  EXPECT_FALSE(config->isEventBlocklisted("purchase"));
  EXPECT_TRUE(config->dataControls().empty());
  EXPECT_TRUE(config->consentDefaults().empty());
  EXPECT_TRUE(config->consentDelegations().empty());
  EXPECT_TRUE(config->regionalDefaults().empty());
  EXPECT_TRUE(config->corePlatformServices().empty());
  // After a reset the region reads true, matching a state with no configuration.
  EXPECT_TRUE(config->isDMARegion());
  EXPECT_EQ(config->uploadSubdomain(), std::nullopt);
  EXPECT_EQ(config->KRPXUploadURL(), std::nullopt);
  // The reset leaves the stored row in place.
  EXPECT_EQ(storedVersion(), 5) << "the stored configuration is the database's to drop";
}

// ---- Experiments ----

class RemoteConfigExperiments : public experimentskit::ExperimentsTest {
 protected:
  void SetUp() override {
    ExperimentsTest::SetUp();
    // The manager starts before any config registers with it.
    startManager();
  }

  std::shared_ptr<QZMRemoteConfig> makeConfig() {
    // No database or persisted config, only the manager, so only experiment behaviour is under
    // test.
    return offMain([&] { return QZMRemoteConfig::initWithAppID(kAppID, nullptr, nullptr, nullptr, manager); });
  }

  // A fetch that brought this snapshot of the SDK's own flags.
  void fetched(const experimentskit::ExperimentList& experiments) {
    // Acts as the task manager reporting one fetched snapshot for this SDK. Flushing and draining
    // the main queue let the new-snapshot notice reach the config.
    manager->taskManagerDidFinishFetching(
        *taskManager, std::vector<QZMESnapshot>{experimentskit::snapshot(kQZMRemoteConfigSDKName, experiments)},
        std::nullopt);
    flush();
    dispatch::drainMainQueue();
  }
};

TEST_F(RemoteConfigExperiments, FlagsComeBeforeTheSwitchesOnceTheirSnapshotIsActivated) {
  auto config = makeConfig();
  flush();
  ASSERT_TRUE(config->experimentClient());
  EXPECT_EQ(manager->clientForSDKName(kQZMRemoteConfigSDKName), config->experimentClient());
  // Before any activated snapshot both flags are empty, so the settings switches answer: true and
  // false here.
  EXPECT_TRUE(config->customerTypeEnabled());
  EXPECT_FALSE(config->sessionStitchingTokenFeatureEnabled());
  // No notice has arrived, so activation returns false without touching the client.
  EXPECT_FALSE(config->activateNewSnapshot()) << "nothing announced";

  fetched({{7, {{"customer_type_enabled", Object(false)}, {"session_stitching_token_feature_enabled", Object(1)}}}});
  EXPECT_TRUE(config->hasNewSnapshot());
  // The notice sets only hasNewSnapshot; the cached flags change at activation.
  EXPECT_TRUE(config->customerTypeEnabled()) << "not before activation";
  ASSERT_TRUE(config->activateNewSnapshot());
  EXPECT_FALSE(config->hasNewSnapshot());
  EXPECT_FALSE(config->customerTypeEnabled());
  EXPECT_TRUE(config->sessionStitchingTokenFeatureEnabled());
  EXPECT_EQ(config->experimentIDs(), std::vector<std::int32_t>{7});

  // A snapshot without the flags gives the switches back.
  fetched({{8, {}}});
  // The flags read as empty optionals after this activation, so both getters fall back to the
  // switches.
  ASSERT_TRUE(config->activateNewSnapshot());
  EXPECT_TRUE(config->customerTypeEnabled());
  EXPECT_FALSE(config->sessionStitchingTokenFeatureEnabled());

  // A reset forgets the experiments and the cached flag.
  fetched({{9, {{"customer_type_enabled", Object(false)}}}});
  ASSERT_TRUE(config->activateNewSnapshot());
  // The flush lets the reset reach the experiment client before the checks.
  config->reset();
  flush();
  EXPECT_TRUE(config->customerTypeEnabled());
  EXPECT_TRUE(config->experimentIDs().empty());
}

TEST_F(RemoteConfigExperiments, StoredSnapshotsReachTheFlagsWhicheverOfLoadAndRegistrationComesFirst) {
  struct Case {
    const char* title;
    bool activatedLastRun;  // else announced and left waiting when the run ended
    bool registerFirst;
  } cases[] = {
      {"activated, loaded first", true, false},
      {"activated, registered first", true, true},
      {"left waiting, loaded first", false, false},
      {"left waiting, registered first", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // The last run.
    {
      // The block scope ends this run's config before the restart.
      auto config = makeConfig();
      flush();
      fetched({{7, {{"customer_type_enabled", Object(false)}}}});
      ASSERT_TRUE(config->hasNewSnapshot());
      if (c.activatedLastRun) {
        ASSERT_TRUE(config->activateNewSnapshot());
      }
      flush();
    }

    // The restart.
    manager.reset();
    makeTaskManager();
    manager = QZMEManager::initWithTaskManager(taskManager);
    std::shared_ptr<QZMRemoteConfig> config;
    // Registering first finds nothing loaded yet, and the flags arrive through
    // clientDidLoadStoredSnapshots. Loading first means the registration itself activates the
    // stored snapshot.
    if (c.registerFirst) {
      config = makeConfig();
      flush();
      EXPECT_TRUE(config->customerTypeEnabled()) << "nothing loaded yet";
      taskManager->startTaskManager();
    } else {
      taskManager->startTaskManager();
      flush();
      config = makeConfig();
    }
    flush();
    dispatch::drainMainQueue();

    // In all four cases the snapshot is in force after the restart, including one only announced
    // last run, because taking stored snapshots activates the latest one.
    EXPECT_FALSE(config->customerTypeEnabled());
    EXPECT_EQ(config->experimentIDs(), std::vector<std::int32_t>{7});
    EXPECT_FALSE(manager->pendingSnapshotOfSDKName(kQZMRemoteConfigSDKName));
    flush();
    foundation::Result<std::vector<QZMESnapshot>> pending = foundation::Error();
    // The pending list is read on the worker, and an empty list shows the snapshot left storage
    // too.
    onWorker([&] { pending = taskManager->database()->fetchAllPendingSnapshots(); });
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->empty()) << "no longer waiting in storage either";

    // The next case starts from nothing stored.
    config->reset();
    flush();
  }
}

TEST_F(RemoteConfigExperiments, TheObserverLogsFetchErrorsAndFetchesWhileTheEngineIsEnabled) {
  auto config = makeConfig();
  // The error is only logged: one line with the fetch-error code.
  config->clientDidReceiveFetchError(config->experimentClient(), foundation::Error("test", 5, "refused"));
  EXPECT_EQ(linesWithCode(29025).size(), 1u);

  // With no shared engine set, experiments are not fetched.
  EXPECT_FALSE(config->shouldFetchExperimentsForClient(config->experimentClient())) << "no engine";
  auto engine = std::make_shared<testkit::MeasurementDouble>();
  QZMMeasurementBase::setSharedInstance(engine);
  EXPECT_TRUE(config->shouldFetchExperimentsForClient(config->experimentClient()));
  // A shared engine that is disabled also stops fetching.
  engine->enabled = false;
  EXPECT_FALSE(config->shouldFetchExperimentsForClient(config->experimentClient()));
  // Clears the process-wide engine so later tests start without one.
  QZMMeasurementBase::setSharedInstance(nullptr);
}

}  // namespace

}  // namespace remote_config_test
