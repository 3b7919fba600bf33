// What an event leaves in the file, byte for byte: a fixed run of events,
// with a fixed clock and every input of the shared metadata changed along
// the way, must store exactly the rows recorded in the golden file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/engine/EventTestKit.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMFoundationCategories.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/identity/QZMIdentity.h"
#include "measurement/identity/QZMIdentitySupport.h"
#include "measurement/model/QZMUserAttribute.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/foundation/ProcessInfo.h"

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

  std::vector<std::pair<std::string, std::string>> randoms;
  std::map<std::int64_t, std::string> fingerprintNames;
  for (Row& row : metadata) {
    const foundation::Data bytes(row[1].bytes.begin(), row[1].bytes.end());
    EXPECT_EQ(row[0].integer, qzm_64LSBMD5(bytes)) << "a metadata row keyed by another fingerprint";
    auto bundle = QZMPBMeasurementBundle::initWithBuffer(bytes);
    EXPECT_TRUE(bundle) << "metadata that does not decode";
    if (!bundle) continue;
    for (std::int32_t field : {QZMPBMeasurementBundle::kAppInstanceId, QZMPBMeasurementBundle::kIdentifierForVendor,
                               QZMPBMeasurementBundle::kSessionStitchingToken}) {
      auto value = NANOGetString(bundle.get(), field);
      if (!value || value->empty()) continue;
      bool known = false;
      for (const auto& entry : randoms) known = known || entry.first == *value;
      if (known) continue;
      std::string placeholder = "<" + std::to_string(field) + "." + std::to_string(randoms.size()) + ">";
      placeholder.resize(value->size(), '_');
      randoms.emplace_back(*value, placeholder);
    }
  }
  auto nameOf = [&](std::int64_t fingerprint) {
    auto [it, added] = fingerprintNames.emplace(fingerprint, "");
    if (added) it->second = "m" + std::to_string(fingerprintNames.size());
    return it->second;
  };
  for (Row& row : events) {
    lines.push_back("raw_events " + text(row[0]) + " " + text(row[1]) + " " + text(row[2]) + " " +
                    nameOf(row[3].integer) + " " + text(row[4]) + " " + text(row[5]));
  }
  // Referenced rows in the order of their names; rows no stored event
  // refers to any more last, by their bytes.
  std::vector<std::pair<std::pair<std::size_t, std::string>, std::string>> metadataLines;
  for (Row& row : metadata) {
    std::string bytes = row[1].bytes;
    for (const auto& [value, placeholder] : randoms) replaceAll(bytes, value, placeholder);
    auto named = fingerprintNames.find(row[0].integer);
    const std::string name = named == fingerprintNames.end() ? "unreferenced" : named->second;
    const std::size_t order = named == fingerprintNames.end() ? fingerprintNames.size() + 1 : std::stoul(name.substr(1));
    metadataLines.push_back({{order, hex(bytes)}, "raw_events_metadata " + name + " x" + hex(bytes)});
  }
  std::sort(metadataLines.begin(), metadataLines.end());
  for (const auto& entry : metadataLines) lines.push_back(entry.second);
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

// An advertising identifier the user allowed tracking with.
class AdvertisingServices : public QZMIdentitySupport {
 public:
  bool hasAppDataConsentStatus() override { return true; }
  std::uint64_t appDataConsentStatus() override { return 3; }
  bool hasLimitedAdTracking() override { return true; }
  bool limitedAdTracking() override { return false; }
  std::optional<std::string> resettableDeviceID() override { return "6D92078A-8246-4BA4-AE5B-76104861E7DC"; }
};

class EventRows : public eventkit::EngineTest {
 protected:
  void SetUp() override {
    // What the metadata reads of the device, the same on every machine.
    ::setenv("TZ", "UTC0", 1);
    foundation::Device::setSystemVersion("17.2");
    foundation::Device::setPreferredLanguages({{"en-US"}});
    QZMDefaultIdentitySupport::setSharedInstance(
        QZMDefaultIdentitySupport::initWithPlatformIdentitySupport(std::make_shared<AdvertisingServices>()));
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

  void setUserProperty(const std::string& name, const QZMValue& value) {
    onWorkerQueue([&] {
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

  const std::vector<std::string> rows = dumpEventTables(engine->database()->databasePath());
  const std::string golden = TOLV_EVENT_ROWS_GOLDEN;
  if (const char* update = std::getenv("TOLV_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream out(golden);
    for (const std::string& row : rows) out << row << "\n";
    GTEST_SKIP() << "golden rows written to " << golden;
  }
  const std::vector<std::string> expected = readLines(golden);
  ASSERT_FALSE(expected.empty()) << "no golden rows in " << golden;
  EXPECT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < std::min(rows.size(), expected.size()); ++i) {
    EXPECT_EQ(rows[i], expected[i]) << "row " << i;
  }
}

}  // namespace
