// What an event leaves in the file, byte for byte: a fixed run of events,
// with a fixed clock and every input of the shared metadata changed along
// the way, must store exactly the rows recorded in the golden file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <cmath>
#include <future>
#include <mutex>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/engine/EventTestKit.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMFoundationCategories.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMPersistentDictionary.h"
#include "measurement/foundation/testkit/DatabaseTestKit.h"
#include "measurement/identity/QZMIdentity.h"
#include "measurement/identity/QZMIdentitySupport.h"
#include "measurement/model/QZMUserAttribute.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/foundation/ProcessInfo.h"

namespace event_rows_test {

namespace {

struct Value {
  int type = SQLITE_NULL;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;
};
using Row = std::vector<Value>;

std::vector<Row> readRows(sqlite3* db, const char* query) {
  std::vector<Row> rows;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
    return rows;
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    Row row;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      Value value;
      value.type = sqlite3_column_type(statement, column);
      value.integer = sqlite3_column_int64(statement, column);
      value.real = sqlite3_column_double(statement, column);
      if (value.type == SQLITE_TEXT || value.type == SQLITE_BLOB) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
        value.bytes.assign(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
      }
      row.push_back(std::move(value));
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  return rows;
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char byte : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    out += digits;
  }
  return out;
}

// Printable ASCII as it is, every other byte as \xNN: one line per text.
std::string escaped(std::string_view text) {
  std::string out;
  for (unsigned char byte : text) {
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      out += static_cast<char>(byte);
    } else {
      char digits[5];
      std::snprintf(digits, sizeof digits, "\\x%02x", byte);
      out += digits;
    }
  }
  return out;
}

std::string text(const Value& value) {
  char buffer[40];
  switch (value.type) {
    case SQLITE_INTEGER:
      return "i" + std::to_string(value.integer);
    case SQLITE_FLOAT:
      std::snprintf(buffer, sizeof buffer, "f%.17g", value.real);
      return buffer;
    case SQLITE_TEXT:
      return "t" + value.bytes;
    case SQLITE_BLOB:
      return "x" + hex(value.bytes);
    default:
      return "null";
  }
}

std::string joined(const Row& row) {
  std::string line;
  for (const Value& value : row) line += (line.empty() ? "" : " ") + text(value);
  return line;
}

// Replaces every occurrence, which keeps the length.
void replaceAll(std::string& in, std::string_view from, std::string_view to) {
  for (std::size_t at = in.find(from); !from.empty() && at != std::string::npos; at = in.find(from, at + to.size())) {
    in.replace(at, from.size(), to);
  }
}

// Every row of the tables an event writes, each value with its type. The
// identifiers the SDK draws at random (app instance, vendor, session
// stitching token) become placeholders of their length, numbered as they
// first appear, and fingerprints become names in the order the events
// refer to them, once each is checked against the bytes it fingerprints.
std::vector<std::string> dumpEventTables(const std::string& path) {
  std::vector<std::string> lines;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << path;
    return lines;
  }
  std::vector<Row> events = readRows(
      db, "SELECT rowid, name, timestamp, metadata_fingerprint, data, is_realtime FROM raw_events ORDER BY rowid");
  std::vector<Row> metadata =
      readRows(db, "SELECT metadata_fingerprint, metadata FROM raw_events_metadata ORDER BY metadata_fingerprint");
  std::vector<Row> counters = readRows(db, "SELECT * FROM events ORDER BY name");
  std::vector<Row> daily = readRows(
      db, "SELECT day, daily_conversions_count, daily_events_count, daily_public_events_count, "
          "daily_error_events_count, daily_real_time_conversion_events_count, daily_real_time_dcu_events_count "
          "FROM app_metadata ORDER BY rowid");
  sqlite3_close(db);

  // Fingerprints are named in the order the events refer to them.
  std::map<std::int64_t, std::size_t> fingerprintOrder;
  for (const Row& row : events) fingerprintOrder.emplace(row[3].integer, fingerprintOrder.size() + 1);
  for (const Row& row : events) {
    lines.push_back("raw_events " + text(row[0]) + " " + text(row[1]) + " " + text(row[2]) + " m" +
                    std::to_string(fingerprintOrder[row[3].integer]) + " " + text(row[4]) + " " + text(row[5]));
  }

  struct Metadata {
    std::size_t order = 0;  // past every referenced one when no event refers to it
    std::string bytes;
    std::vector<std::string> randoms;  // in field order
    std::string masked;                // the bytes with every random value masked
  };
  std::vector<Metadata> rows;
  for (const Row& row : metadata) {
    Metadata entry;
    entry.bytes = row[1].bytes;
    const foundation::Data bytes(entry.bytes.begin(), entry.bytes.end());
    EXPECT_EQ(row[0].integer, qzm_64LSBMD5(bytes)) << "a metadata row keyed by another fingerprint";
    auto found = fingerprintOrder.find(row[0].integer);
    entry.order = found == fingerprintOrder.end() ? fingerprintOrder.size() + 1 : found->second;
    auto bundle = QZMPBMeasurementBundle::initWithBuffer(bytes);
    EXPECT_TRUE(bundle) << "metadata that does not decode";
    for (std::int32_t field : {QZMPBMeasurementBundle::kAppInstanceId, QZMPBMeasurementBundle::kIdentifierForVendor,
                               QZMPBMeasurementBundle::kSessionStitchingToken}) {
      auto value = bundle ? NANOGetString(bundle.get(), field) : std::nullopt;
      if (value && !value->empty()) entry.randoms.push_back(*value);
    }
    entry.masked = entry.bytes;
    for (const std::string& value : entry.randoms) replaceAll(entry.masked, value, std::string(value.size(), '?'));
    rows.push_back(std::move(entry));
  }
  // Rows no stored event refers to come last, by their bytes with the random
  // values masked, and the random values are numbered as they first appear.
  std::sort(rows.begin(), rows.end(),
            [](const Metadata& a, const Metadata& b) { return std::tie(a.order, a.masked) < std::tie(b.order, b.masked); });
  std::vector<std::pair<std::string, std::string>> placeholders;
  for (const Metadata& row : rows) {
    for (const std::string& value : row.randoms) {
      bool known = false;
      for (const auto& entry : placeholders) known = known || entry.first == value;
      if (known) continue;
      std::string placeholder = "<" + std::to_string(placeholders.size()) + ">";
      placeholder.resize(value.size(), '_');
      placeholders.emplace_back(value, placeholder);
    }
  }
  for (const Metadata& row : rows) {
    std::string bytes = row.bytes;
    for (const auto& [value, placeholder] : placeholders) replaceAll(bytes, value, placeholder);
    const std::string name = row.order > fingerprintOrder.size() ? "unreferenced" : "m" + std::to_string(row.order);
    lines.push_back("raw_events_metadata " + name + " x" + hex(bytes));
  }
  for (const Row& row : counters) lines.push_back("events " + joined(row));
  for (const Row& row : daily) lines.push_back("app_metadata " + joined(row));
  return lines;
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// The lines must be the golden file's; TOLV_UPDATE_GOLDEN=1 writes them there
// instead.
void expectGoldenLines(const std::vector<std::string>& lines, const std::string& golden) {
  if (const char* update = std::getenv("TOLV_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream out(golden);
    for (const std::string& line : lines) out << line << "\n";
    GTEST_SKIP() << "golden lines written to " << golden;
  }
  const std::vector<std::string> expected = readLines(golden);
  ASSERT_FALSE(expected.empty()) << "no golden lines in " << golden;
  EXPECT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < std::min(lines.size(), expected.size()); ++i) {
    EXPECT_EQ(lines[i], expected[i]) << "line " << i;
  }
}

// The platform's advertising services: at first an identifier the user
// allowed tracking with.
class AdvertisingServices : public QZMIdentitySupport {
 public:
  struct State {
    bool hasStatus = true;
    std::uint64_t status = 3;
    std::optional<std::string> identifier = "6D92078A-8246-4BA4-AE5B-76104861E7DC";
  };
  bool hasAppDataConsentStatus() override { return state().hasStatus; }
  std::uint64_t appDataConsentStatus() override { return state().status; }
  bool hasLimitedAdTracking() override { return true; }
  bool limitedAdTracking() override { return false; }
  std::optional<std::string> resettableDeviceID() override { return state().identifier; }
  void change(const std::function<void(State&)>& edit) {
    std::lock_guard lock(mutex_);
    edit(state_);
  }

 private:
  State state() {
    std::lock_guard lock(mutex_);
    return state_;
  }
  std::mutex mutex_;
  State state_;
};

class EventRows : public eventkit::EngineTest {
 protected:
  void SetUp() override {
    // What the metadata reads of the device, the same on every machine.
    ::setenv("TZ", "UTC0", 1);
    foundation::Device::setSystemVersion("17.2");
    foundation::Device::setPreferredLanguages({{"en-US"}});
    QZMDefaultIdentitySupport::setSharedInstance(QZMDefaultIdentitySupport::initWithPlatformIdentitySupport(services));
    EngineTest::SetUp();
    startEngine();
  }
  void TearDown() override {
    EngineTest::TearDown();
    QZMDefaultIdentitySupport::setSharedInstance(nullptr);
    foundation::Device::setSystemVersion(std::nullopt);
    foundation::Device::setPreferredLanguages(std::nullopt);
    ::unsetenv("TZ");
  }

  // The fingerprint of the newest stored event's metadata.
  std::int64_t lastFingerprint() {
    auto events = rawEvents();
    EXPECT_FALSE(events.empty());
    return events.empty() ? 0 : events.back().metadataFingerprint();
  }

  // A configuration in force whose consent part has the region and services.
  void configureConsent(bool isDMARegion, const std::vector<std::string>& services) {
    auto config = QZMPBMeasurementConfig::initWithMessageInfo(nullptr);
    NANOSetString(config.get(), QZMPBMeasurementConfig::kAppId, eventkit::kEngineTestAppID);
    auto consent = QZMPBConsentConfig::initWithMessageInfo(nullptr);
    NANOObjectArray entries;
    for (const std::string& service : services) {
      auto entry = QZMPBCorePlatformServiceEntry::initWithMessageInfo(nullptr);
      NANOSetString(entry.get(), QZMPBCorePlatformServiceEntry::kService, service);
      entries.emplace_back(std::shared_ptr<NANOMessageBase>(std::move(entry)));
    }
    NANOSetArray(consent.get(), QZMPBConsentConfig::kCorePlatformServices, &entries);
    NANOSetBool(consent.get(), QZMPBConsentConfig::kIsDmaRegion, isDMARegion);
    NANOSetMessage(config.get(), QZMPBMeasurementConfig::kConsentConfig, consent.get());
    offMainWorkerQueue([&] { ASSERT_TRUE(engine->remoteConfigInstance()->updateMeasurementConfig(*config)); });
  }

  std::shared_ptr<AdvertisingServices> services = std::make_shared<AdvertisingServices>();

  // On the worker queue from a thread other than the main one, as the
  // worker-queue methods ask.
  void offMainWorkerQueue(const std::function<void()>& block) {
    std::async(std::launch::async, [&] { onWorkerQueue(block); }).get();
  }

  void setUserProperty(const std::string& name, const QZMValue& value) {
    offMainWorkerQueue([&] {
      auto attribute = QZMUserAttribute::initWithOrigin("app", name, value, clock->now());
      ASSERT_TRUE(attribute);
      ASSERT_TRUE(engine->setUserPropertyInDatabaseOnWorkerQueue(*attribute));
    });
  }
};

TEST_F(EventRows, AFixedRunStoresTheGoldenRows) {
  auto step = [&] { clock->advance(1.25); };
  logEvent("level_up", {{"level", 3}, {"hero", "knight"}});
  step();
  logEvent("level_up", {{"level", 4}, {"hero", "knight"}});
  step();
  handleEvent("_e", {{"_et", 120}});
  step();
  logEvent("purchase", {{"currency", "EUR"},
                        {"value", 2.5},
                        {"items", QZMArray{QZMDictionary{{"item_id", "sku-1"}, {"price", 1.0}},
                                           QZMDictionary{{"item_id", "sku-2"}, {"quantity", 3}}}}});
  step();
  setUserProperty("score", QZMValue::initWithInt64(7));
  logEvent("tap", {{"x", 1.5}});
  step();
  setUserProperty("_npa", QZMValue::initWithInt64(1));
  logEvent("tap", {{"x", 2.5}});
  step();
  QZMConsentSettingsUtil::setConsentSettings(foundation::Dictionary{{"ad_storage", "denied"}});
  logEvent("tap", {{"x", 3.5}});
  step();
  QZMConsentSettingsUtil::setConsentSettings(
      foundation::Dictionary{{"ad_storage", "denied"}, {"analytics_storage", "denied"}});
  logEvent("tap", {{"x", 4.5}});
  step();
  QZMConsentSettingsUtil::setConsentSettings(
      foundation::Dictionary{{"ad_storage", "granted"}, {"analytics_storage", "granted"}});
  logEvent("tap", {{"x", 5.5}});
  step();
  {
    auto campaign = QZMPBAdCampaignInfo::initWithMessageInfo(nullptr);
    NANOSetString(campaign.get(), QZMPBAdCampaignInfo::kClickId, "click-1");
    NANOSetInt64(campaign.get(), QZMPBAdCampaignInfo::kClickTimestampMillis, std::int64_t{1'700'000'000'000});
    engine->persistedConfig()->setAdCampaignInfoBuffer(foundation::Object(*campaign->protoBuffer()));
  }
  logEvent("tap", {{"x", 6.5}});
  step();
  onWorkerQueue([&] { ASSERT_TRUE(engine->database()->updateODMValue("odm-a", "odm1_value", clock->now()).ok()); });
  logEvent("tap", {{"x", 7.5}});
  step();
  // The session stitching token (which the session number moves on) is in
  // the metadata only while its feature is on.
  setSettings({{"measurement.session_stitching_token_enabled", "1"}});
  engine->persistedConfig()->setSessionNumber(4);
  logEvent("tap", {{"x", 8.5}});
  step();
  setUserProperty("_id", *QZMValue::initWithString("user-1"));
  logEvent("tap", {{"x", 9.5}});
  step();
  engine->identity()->setAppIDFromDXV("1:5678:ios:dxv");
  logEvent("tap", {{"x", 10.5}});
  step();
  ::setenv("TZ", "<+0545>-5:45", 1);
  logEvent("tap", {{"x", 11.5}});
  step();
  foundation::Device::setPreferredLanguages({{"fr-FR"}});
  logEvent("tap", {{"x", 12.5}});
  step();
  foundation::Device::setSystemVersion("17.3");
  logEvent("tap", {{"x", 13.5}});
  step();
  // Over the stored-event limit the oldest rows go.
  setSettings({{"measurement.store.max_stored_events_per_app", "20"}});
  for (int i = 0; i < 3; ++i) {
    logEvent("over", {{"i", i}});
    step();
  }
  // A new day starts the counts afresh.
  clock->advance(86400);
  logEvent("tap", {{"x", 14.5}});

  step();
  // An event as games and shops log them: ten parameters while five user
  // properties are set, below the stored-event limit again.
  setSettings({{"measurement.store.max_stored_events_per_app", "100000"}});
  for (const char* name : {"favorite_mode", "guild", "plan", "player_class", "region"}) {
    setUserProperty(name, *QZMValue::initWithString(std::string(name) + "-value"));
  }
  for (int i = 0; i < 2; ++i) {
    logEvent("level_end", {{"character", "knight_of_the_north"},
                           {"coins", 1250},
                           {"difficulty", "hard"},
                           {"duration", 183.25},
                           {"index", i},
                           {"level_name", "castle_courtyard"},
                           {"score", 98765},
                           {"success", 1},
                           {"weapon", "longsword"},
                           {"zone", "north_tower"}});
    step();
  }

  expectGoldenLines(dumpEventTables(engine->database()->databasePath()), TOLV_EVENT_ROWS_GOLDEN);
}

// The metadata an event gets is kept for the next while what it is made of
// stays the same. Whatever it is made of changes, one input at a time, the
// next event's metadata must be what a fresh making gives, and differ from
// the last.
TEST_F(EventRows, KeptMetadataIsMadeAgainWheneverAnyOfItsInputsChanges) {
  const struct Row {
    const char* input;
    std::function<void()> change;
  } rows[] = {
      {"a user property set", [&] { setUserProperty("level", QZMValue::initWithInt64(5)); }},
      {"a user property changed", [&] { setUserProperty("level", QZMValue::initWithInt64(6)); }},
      {"the stored _npa property", [&] { setUserProperty("_npa", QZMValue::initWithInt64(1)); }},
      {"a user property removed",
       [&] { onWorkerQueue([&] { ASSERT_TRUE(engine->database()->deleteUserAttributeWithName("level").ok()); }); }},
      {"a user property another connection writes",
       [&] {
         testkit::OtherConnection other(engine->database()->databasePath());
         other.execute(
             "INSERT INTO user_attributes (name, set_timestamp, value, origin) "
             "SELECT 'set_elsewhere', set_timestamp, value, origin FROM user_attributes WHERE name = '_npa'");
       }},
      {"the user ID", [&] { setUserProperty("_id", *QZMValue::initWithString("user-7")); }},
      {"an on-device value",
       [&] {
         onWorkerQueue(
             [&] { ASSERT_TRUE(engine->database()->updateODMValue("odm-b", "odm2_value", clock->now()).ok()); });
       }},
      // Services show while ad user data is allowed, in a DMA region (which
      // the default configuration is).
      {"the core platform services", [&] { configureConsent(true, {"service-a", "service-b"}); }},
      {"the DMA region", [&] { configureConsent(false, {"service-a", "service-b"}); }},
      {"ad storage", [] { QZMConsentSettingsUtil::setConsentSettings(foundation::Dictionary{{"ad_storage", "denied"}}); }},
      {"analytics storage",
       [] {
         QZMConsentSettingsUtil::setConsentSettings(
             foundation::Dictionary{{"ad_storage", "granted"}, {"analytics_storage", "denied"}});
       }},
      {"ad user data",
       [] {
         QZMConsentSettingsUtil::setConsentSettings(
             foundation::Dictionary{{"analytics_storage", "granted"}, {"ad_user_data", "denied"}});
       }},
      {"the consent diagnostics alone",
       [] { QZMConsentSettingsUtil::setDiagnosticSource(7, kQZMConsentTypeAnalyticsStorage); }},
      // The token the session number moves on is in the metadata only with
      // its feature on; off, neither is.
      {"the session stitching feature",
       [&] { setSettings({{"measurement.session_stitching_token_enabled", "1"}}); }},
      {"the session number", [&] { engine->persistedConfig()->setSessionNumber(9); }},
      {"the session number written straight into the stored settings",
       [&] {
         engine->persistedConfig()->userDefaults()->setObject(foundation::Object(std::int64_t{12}),
                                                              "/dralix/measurement/session_number");
       }},
      {"the app ID from the configuration service", [&] { engine->identity()->setAppIDFromDXV("1:5678:ios:dxv"); }},
      {"the installation ID", [&] { engine->identity()->setZarnholtInstallationID("installation-1"); }},
      {"the advertising ID",
       [&] { services->change([](AdvertisingServices::State& s) { s.identifier = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"; }); }},
      {"the tracking authorisation", [&] { services->change([](AdvertisingServices::State& s) { s.status = 2; }); }},
      {"the attribution gate", [&] { setSettings({{"measurement.attmas_gate", "1"}}); }},
      // From iOS 14 on, a zero identifier is what limits ad tracking.
      {"limited ad tracking",
       [&] { services->change([](AdvertisingServices::State& s) { s.identifier = "00000000-0000-0000-0000-000000000000"; }); }},
      {"the linked features", [&] { services->change([](AdvertisingServices::State& s) { s.hasStatus = false; }); }},
      {"the app instance ID", [&] { engine->identity()->setAppInstanceID("0123456789ABCDEF0123456789ABCDEF"); }},
      {"the stored campaign",
       [&] {
         auto campaign = QZMPBAdCampaignInfo::initWithMessageInfo(nullptr);
         NANOSetString(campaign.get(), QZMPBAdCampaignInfo::kClickId, "click-2");
         engine->persistedConfig()->setAdCampaignInfoBuffer(foundation::Object(*campaign->protoBuffer()));
       }},
      {"the OS version", [] { foundation::Device::setSystemVersion("17.4"); }},
      {"the language", [] { foundation::Device::setPreferredLanguages({{"de-DE"}}); }},
      {"the time zone", [] { ::setenv("TZ", "<-03>3", 1); }},
  };
  logEvent("tap");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    clock->advance(1.25);
    const std::int64_t before = lastFingerprint();
    row.change();
    logEvent("tap");
    const std::int64_t kept = lastFingerprint();
    onWorkerQueue([&] { engine->forgetKeptEventMetadataOnWorkerQueue(); });
    logEvent("tap");
    EXPECT_EQ(kept, lastFingerprint()) << "the metadata kept is not what a fresh making gives";
    EXPECT_NE(before, kept) << "the change does not show in the metadata";
  }
  // Nothing changed: the same metadata, stored once.
  const std::int64_t rowsBefore = rowCount(kQZMRawEventsMetadataTable);
  const std::int64_t before = lastFingerprint();
  logEvent("tap");
  EXPECT_EQ(lastFingerprint(), before);
  EXPECT_EQ(rowCount(kQZMRawEventsMetadataTable), rowsBefore);
}

// Events of the shapes the parameter checks tell apart, from the app and
// from the SDK: names at and past their limits, reserved, not ASCII or not
// names at all; texts at and past the value limits, not ASCII, not UTF-8;
// numbers at their ends, Booleans, nulls, data, dates, typed values,
// arrays and maps; counts past the parameter cap; conversions; default
// parameters beneath them. What each stores, logs and reports as an error
// must be what the golden file records.
TEST_F(EventRows, EventsOfEveryShapeStoreTheGoldenRowsLinesAndErrors) {
  const std::string s100(100, 's'), s101(101, 's'), s256(256, 's'), s257(257, 's'), s500(500, 's'), s501(501, 's');
  std::string accented100, accented101, emoji100;
  for (int i = 0; i < 100; ++i) accented100 += "\xc3\xa9";
  accented101 = accented100 + "\xc3\xa9";
  for (int i = 0; i < 100; ++i) emoji100 += "\xf0\x9f\x98\x80";
  const std::vector<std::string> names = {
      "level", "score", "a", "x1", std::string(40, 'n'), std::string(41, 'n'), "1abc", "_under", "qvz_thing",
      "dralix_x", "zarnholt_y", "caf\xc3\xa9", "\xc3\xa9t\xc3\xa9", "with space", "with-hyphen", "", "_ev", "_o",
      "value", "currency", "items", "_c", "_r", "Upper_Case", "\xff\xfe", "n_\xe6\x97\xa5\xe6\x9c\xac"};
  const std::vector<QZMObject> values = {
      QZMObject(std::int64_t{0}), QZMObject(std::int64_t{-1}), QZMObject(std::numeric_limits<std::int64_t>::min()),
      QZMObject(std::numeric_limits<std::int64_t>::max()), QZMObject(2.5), QZMObject(std::nan("")),
      QZMObject(std::numeric_limits<double>::infinity()), QZMObject(-0.0), QZMObject(1e308), QZMObject(true),
      QZMObject(false), QZMObject(""), QZMObject("castle"), QZMObject(s100), QZMObject(s101), QZMObject(s256),
      QZMObject(s257), QZMObject(s500), QZMObject(s501), QZMObject(accented100), QZMObject(accented101),
      QZMObject(emoji100), QZMObject(std::string("\xff\xfe")), QZMObject("EUR"), QZMObject("eur1"), QZMObject(),
      QZMObject(foundation::Data{1, 2, 3}), QZMObject(foundation::Date{1.7e9}), QZMObject(*QZMValue::initWithString("typed")),
      QZMObject(QZMValue::initWithInt64(42)), QZMObject(QZMValue::initWithDouble(0.5)),
      QZMObject(QZMValue::initWithArray(QZMArray{QZMObject(QZMDictionary{{"item_id", QZMObject("sku")}})})),
      QZMObject(QZMArray{QZMObject(QZMDictionary{{"item_id", QZMObject("sku-1")}, {"price", QZMObject(1.5)}}),
                         QZMObject("not an item")}),
      QZMObject(QZMArray{QZMObject("a"), QZMObject("b")}), QZMObject(QZMDictionary{{"inner", QZMObject(1)}})};
  const std::vector<std::string> eventNames = {"tap", "purchase", "ad_impression", "_internal", "level_end",
                                               "ecommerce_purchase"};

  std::vector<std::string> lines;
  auto record = [&](const std::string& title) {
    lines.push_back("event " + title);
    for (const testkit::MonitorLine& line : monitorLines()) {
      // Debug lines repeat the parameters; 30001 says the test's thread is
      // the main one.
      if (line.level > 5 || line.messageCode == 30001) continue;
      std::string text = "  line " + std::to_string(line.level) + " " + std::to_string(line.messageCode) + " " +
                         line.message;
      for (const std::string& context : line.contexts) text += " | " + context;
      lines.push_back(escaped(text));
    }
    clearMonitorLines();
  };
  // A fixed sequence: the same on every machine and build.
  std::uint32_t seed = 20240611;
  auto next = [&](std::uint32_t bound) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % bound;
  };
  auto randomEvent = [&](int index) {
    const std::string& name = eventNames[next(eventNames.size())];
    QZMDictionary parameters;
    const std::uint32_t count = next(5) == 0 ? 0 : next(12);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Mostly sound entries, as apps log them, among the odd ones.
      // One draw a statement: the order of a call's arguments is the
      // compiler's to choose. The value is drawn before the name.
      if (next(3) == 0) {
        const QZMObject& value = values[next(values.size())];
        parameters.insert_or_assign(names[next(names.size())], value);
      } else {
        const QZMObject& value = values[next(15)];
        parameters.insert_or_assign("p" + std::to_string(next(30)), value);
      }
    }
    clock->advance(0.5);
    clearMonitorLines();
    if (next(4) == 0) {
      handleEvent(name, parameters, next(2) ? "auto" : "app");
    } else {
      logEvent(name, parameters);
    }
    record(std::to_string(index) + " " + name);
  };

  for (int i = 0; i < 80; ++i) randomEvent(i);
  // Past the parameter cap, with and without internal entries beside.
  for (int count : {100, 101, 130}) {
    QZMDictionary many;
    for (int i = 0; i < count; ++i) many.emplace("param_" + std::to_string(1000 + i), QZMObject(i));
    many.emplace("_internal_entry", QZMObject(1));
    clock->advance(0.5);
    logEvent("tap", many);
    record("cap " + std::to_string(count));
  }
  // Tighter limits from the configuration.
  setSettings({{"measurement.upload.max_event_parameter_value_length", "100"},
               {"measurement.upload.max_public_event_params", "25"}});
  for (int i = 80; i < 140; ++i) randomEvent(i);
  // Default parameters beneath the event's own.
  engine->setDefaultEventParameters(QZMDictionary{{"level", QZMObject("default")}, {"mode", QZMObject(3)}});
  drain();
  for (int i = 140; i < 170; ++i) randomEvent(i);

  for (const std::string& row : dumpEventTables(engine->database()->databasePath())) lines.push_back(row);
  std::string codes = "error_events";
  for (std::int64_t code : errorEventCodes()) codes += " " + std::to_string(code);
  lines.push_back(codes);
  expectGoldenLines(lines, TOLV_EVENT_SHAPES_GOLDEN);
}

}  // namespace

}  // namespace event_rows_test
