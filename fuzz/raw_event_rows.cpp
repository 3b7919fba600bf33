// The measurement file, damaged in every way a stored row can be: every
// column of every table the SDK reads written with any value of any kind,
// row IDs at both ends of their range, bytes that do not decode, and
// messages with any of their fields set to any value. Events are then
// written through the engine, with the single app metadata row deleted,
// moved or changed between them, and bundled, and the bundles are read back
// as an upload reads them.
//
// What no stored value may do: make the SDK delete a sound row, store past
// its limit, or stop storing or bundling. So: after every insert the raw
// events are at most maxEventsStored, and a raw event is deleted while
// writing only to make room; every event written is stored unless a daily
// limit or the block list drops it; every sound event (written by the
// engine, or a stored row as the SDK writes it) is read back in a bundle,
// and every sound queued bundle is read back; only a failure the file
// reports (injected here as a refused write) stops bundling, and then its
// last line names the cause.
//
// The input is read as a small program of choices (see Reader below): the
// metadata rows first, then up to seven raw-event rows, then what the
// messages carry besides their sound fields, the other rows, the settings and
// consent in force, the events written and what changes between them, and a
// failure to inject. Inputs that end early choose nothing of the later parts.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/QuietMonitor.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/experiments/QZMEManager.h"
#include "measurement/foundation/QZMAlarm.h"
#include "measurement/foundation/QZMDailyCounts.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMFoundationCategories.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/model/QZMEvent.h"
#include "measurement/config/QZMMeasurementSettings.h"
#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/NANOMessageInfo.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/foundation/Clock.h"
#include "platform/utilities/Gzip.h"
#include "testing/TemporaryHome.h"

namespace {

constexpr const char* kAppID = "1:1234:ios:abcd";

// An engine without a network: nothing uploads or fetches behind the
// harness's back, and the upload alarm is never armed.
class Engine final : public QZMMeasurement {
 public:
  explicit Engine(std::shared_ptr<QZMScheduler> scheduler)
      : QZMMeasurement(kQZMDatabaseFileName, QZMPersistedConfig::sharedInstance(), nullptr, scheduler,
                       QZMAlarm::initWithDispatchQueue(scheduler->workerQueue(), kQZMMeasurementTimerName), kAppID,
                       true, false, std::nullopt, nullptr) {}
  static std::shared_ptr<Engine> make() {
    auto engine = std::make_shared<Engine>(QZMScheduler::initWithWorkerQueueLabel(kQZMWorkerQueueLabel));
    engine->finishInitialization();
    return engine;
  }
};

// What the monitor was told during one bundling call.
struct Line {
  std::int64_t level;
  std::int64_t code;
  std::string message;
};

struct Harness {
  testkit::TemporaryHome home;
  std::shared_ptr<Engine> engine;
  std::mutex linesMutex;
  std::vector<Line> lines;
};

void onWorkerQueue(Engine& engine, const std::function<void()>& block) {
  engine.scheduler()->dispatchSyncOnWorkerQueueBlockID("fuzz", block);
}

// Never destroyed: the fuzzer leaves by exit() with the engine running.
Harness& harness() {
  static Harness* made = [] {
    fuzzkit::silence();
    auto* h = new Harness;
    QZMMeasurementBase::monitor()->setObserver(
        [h](std::int64_t level, std::int64_t code, std::string_view message, const std::vector<QZMLogContext>&) {
          std::lock_guard lock(h->linesMutex);
          h->lines.push_back({level, code, std::string(message)});
        });
    h->home.setInfoPlist({{"CFBundleIdentifier", foundation::Object("com.example.fuzz")}});
    QZMEManager::setSharedInstance(QZMEManager::init());
    h->engine = Engine::make();
    QZMMeasurementBase::setSharedInstance(h->engine);
    // The start runs on the worker queue; this waits for it.
    onWorkerQueue(*h->engine, [] {});
    FUZZ_CHECK(h->engine->database(), "the engine starts");
    sqlite3_exec(h->engine->database()->sqliteStore()->sqliteHandle(),
                 "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY", nullptr, nullptr, nullptr);
    return h;
  }();
  return *made;
}

// Choices drawn from the input; past its end every choice is 0.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string bytes(std::size_t count) {
    std::string out;
    while (count-- > 0 && at_ < size_) out.push_back(static_cast<char>(data_[at_++]));
    return out;
  }
  std::int64_t int64() {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | byte();
    std::int64_t value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  double real() {
    std::int64_t bits = int64();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A column value of any of SQLite's kinds.
using Column = std::variant<std::int64_t, double, std::string, std::vector<std::uint8_t>>;

std::vector<std::uint8_t> blob(const std::optional<foundation::Data>& data) {
  return data ? std::vector<std::uint8_t>(data->begin(), data->end()) : std::vector<std::uint8_t>();
}

// Sound bytes, damaged at one place, or bytes of the input's own.
std::vector<std::uint8_t> damaged(Reader& in, std::vector<std::uint8_t> sound) {
  switch (in.byte() % 3) {
    case 0: return sound;
    case 1:
      if (!sound.empty()) {
        std::size_t at = in.byte() % sound.size();
        sound[at] ^= static_cast<std::uint8_t>(in.byte() | 1);
      }
      return sound;
    default: {
      std::string own = in.bytes(in.byte() % 24);
      return std::vector<std::uint8_t>(own.begin(), own.end());
    }
  }
}

void bindColumn(sqlite3_stmt* statement, int index, const Column& value) {
  if (auto* integer = std::get_if<std::int64_t>(&value)) {
    sqlite3_bind_int64(statement, index, *integer);
  } else if (auto* real = std::get_if<double>(&value)) {
    sqlite3_bind_double(statement, index, *real);
  } else if (auto* text = std::get_if<std::string>(&value)) {
    sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
  } else {
    const auto& bytes = std::get<std::vector<std::uint8_t>>(value);
    sqlite3_bind_blob(statement, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }
}

// A row the schema refuses (a NULL where none may be) is simply not there.
void insert(sqlite3* handle, const char* sql, const std::vector<Column>& values) {
  sqlite3_stmt* statement = nullptr;
  FUZZ_CHECK(sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) == SQLITE_OK, "the insert is prepared");
  for (std::size_t i = 0; i < values.size(); ++i) bindColumn(statement, static_cast<int>(i + 1), values[i]);
  (void)sqlite3_step(statement);
  sqlite3_finalize(statement);
}

std::int64_t count(sqlite3* handle, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  FUZZ_CHECK(sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) == SQLITE_OK, "the count is prepared");
  FUZZ_CHECK(sqlite3_step(statement) == SQLITE_ROW, "the count answers");
  std::int64_t n = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  return n;
}

std::vector<std::uint8_t> soundMetadata(int index) {
  auto bundle = QZMPBMeasurementBundle::initWithMessageInfo(nullptr);
  NANOSetString(bundle.get(), QZMPBMeasurementBundle::kAppId, std::string("com.example.fuzz"));
  NANOSetString(bundle.get(), QZMPBMeasurementBundle::kPlatform, std::string("ios"));
  NANOSetString(bundle.get(), QZMPBMeasurementBundle::kOsVersion, "1" + std::to_string(index));
  return blob(bundle->protoBuffer());
}

const char* const kNames[] = {"level_up", "_internal", "purchase", "_s", "_e", "ad_impression", "_f"};

std::vector<std::uint8_t> soundEvent(Reader& in, const std::string& name, double timestamp) {
  QZMDictionary parameters;
  if (in.byte() % 2) parameters.emplace("_et", in.int64());
  if (in.byte() % 2) parameters.emplace("label", in.bytes(in.byte() % 8));
  auto event = QZMEvent::initWithOrigin("app", false, name.empty() ? "x" : name, timestamp, 0, parameters);
  if (!event) return {};
  auto message = event->protoEvent();
  if (!message) return {};
  NANOClearField(message.get(), QZMPBEvent::kName);
  return blob(message->protoBuffer());
}

}  // namespace

namespace {

// ---- Messages with any of their fields ----

void putVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void putKey(std::string& out, std::uint32_t tag, int wireType) {
  putVarint(out, std::uint64_t{tag} << 3 | static_cast<std::uint64_t>(wireType));
}

// Names and texts the SDK gives meaning to, and some it refuses.
const char* const kTexts[] = {
    "a", "", "a b", "1a", "_o", "_et", "_fr", "_lte", "_se", "_npa", "_c", "_r", "_ct", "_s", "_e",
    "value", "currency", "items", "level_up", "purchase", "app", "auto", "G111", "G100", "ga_name",
    "firebase_x", "\xc3\xa9t\xc3\xa9", "a\xff"};

std::string text(Reader& in) {
  std::uint8_t choice = in.byte();
  if (choice < 200) return kTexts[choice % std::size(kTexts)];
  if (choice < 250) return in.bytes(in.byte() % 16);
  // Longer than any name or value the rules allow.
  return std::string(static_cast<std::size_t>(in.byte()) + 37, 'n');
}

std::int64_t integer(Reader& in) {
  switch (in.byte() % 8) {
    case 0: return 0;
    case 1: return 1;
    case 2: return -1;
    case 3: return in.byte();
    case 4: return std::numeric_limits<std::int32_t>::max();
    case 5: return std::numeric_limits<std::int64_t>::min();
    case 6: return static_cast<std::int64_t>(foundation::now() * 1000) - in.byte() * 60'000;
    default: return in.int64();
  }
}

double real(Reader& in) {
  switch (in.byte() % 5) {
    case 0: return 0;
    case 1: return 1.5;
    case 2: return -1e300;
    case 3: return std::numeric_limits<double>::quiet_NaN();
    default: return in.real();
  }
}

void writeFields(Reader& in, const NANOMessageSchema& schema, std::string& out, int depth);

void writeField(Reader& in, const NANOFieldSchema& field, std::string& out, int depth) {
  switch (NANOFieldKind(field.flags)) {
    case NANOFieldFloat: {
      putKey(out, field.tag, 5);
      auto value = static_cast<float>(real(in));
      std::uint32_t bits;
      std::memcpy(&bits, &value, sizeof bits);
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
      return;
    }
    case NANOFieldDouble: {
      putKey(out, field.tag, 1);
      double value = real(in);
      std::uint64_t bits;
      std::memcpy(&bits, &value, sizeof bits);
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
      return;
    }
    case NANOFieldString:
    case NANOFieldBytes: {
      std::string value = text(in);
      putKey(out, field.tag, 2);
      putVarint(out, value.size());
      out += value;
      return;
    }
    case NANOFieldMessage: {
      std::string nested;
      if (field.message && depth < 4) writeFields(in, *field.message, nested, depth + 1);
      putKey(out, field.tag, 2);
      putVarint(out, nested.size());
      out += nested;
      return;
    }
    default:
      putKey(out, field.tag, 0);
      putVarint(out, static_cast<std::uint64_t>(integer(in)));
  }
}

// Up to five fields of the message, any of them, each any value of its
// kind; a repeated field picked twice holds two items.
void writeFields(Reader& in, const NANOMessageSchema& schema, std::string& out, int depth) {
  for (int count = in.byte() % 6; count > 0 && schema.fieldCount > 0; --count) {
    writeField(in, schema.fields[in.byte() % schema.fieldCount], out, depth);
  }
}

// A message's fields picked one by one, from the fields the field list
// names first when there are any.
std::string message(Reader& in, const NANOMessageClass& messageClass, std::initializer_list<std::int32_t> first = {}) {
  std::string out;
  const NANOMessageSchema& schema = *messageClass.schema;
  for (std::int32_t field : first) {
    for (int count = in.byte() % 4; count > 0; --count) writeField(in, schema.fields[field], out, 1);
  }
  writeFields(in, schema, out, 0);
  return out;
}

std::vector<std::uint8_t> appended(std::vector<std::uint8_t> bytes, const std::string& more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
  return bytes;
}

// A column of any kind.
Column column(Reader& in) {
  switch (in.byte() % 4) {
    case 0: return integer(in);
    case 1: return real(in);
    case 2: return text(in);
    default: {
      std::string bytes = in.bytes(in.byte() % 16);
      return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
  }
}

// A row ID of the row's own choosing (nullopt), or one at an end of the
// range, where SQLite picks the IDs of later rows at random.
std::optional<std::int64_t> rowID(Reader& in) {
  switch (in.byte() % 8) {
    case 5: return std::numeric_limits<std::int64_t>::max();
    case 6: return std::numeric_limits<std::int64_t>::min();
    case 7: return std::numeric_limits<std::int64_t>::max() - in.byte() % 4;
    default: return std::nullopt;
  }
}

// Inserts (or replaces) a row, at the row ID when given one; the row ID it
// took, or nullopt when the schema refused the row.
std::optional<std::int64_t> insertRow(sqlite3* handle, const std::string& table, std::vector<std::string> columns,
                                      std::vector<Column> values, std::optional<std::int64_t> at) {
  if (at) {
    columns.insert(columns.begin(), "rowid");
    values.insert(values.begin(), *at);
  }
  std::string sql = "INSERT OR REPLACE INTO " + table + " (";
  std::string placeholders;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    sql += (i ? ", " : "") + columns[i];
    placeholders += i ? ", ?" : "?";
  }
  sql += ") VALUES (" + placeholders + ")";
  sqlite3_stmt* statement = nullptr;
  FUZZ_CHECK(sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK, "the insert is prepared");
  for (std::size_t i = 0; i < values.size(); ++i) bindColumn(statement, static_cast<int>(i + 1), values[i]);
  const bool done = sqlite3_step(statement) == SQLITE_DONE;
  sqlite3_finalize(statement);
  if (!done) return std::nullopt;
  return sqlite3_last_insert_rowid(handle);
}

// A stored event message with its name, as the SDK keeps the events of
// conditional user properties and complex events.
std::vector<std::uint8_t> namedEvent(Reader& in) {
  auto event = QZMEvent::initWithOrigin("app", false, kNames[in.byte() % std::size(kNames)], foundation::now(), 0,
                                        QZMDictionary{});
  auto message = event ? event->protoEvent() : nullptr;
  return message ? blob(message->protoBuffer()) : std::vector<std::uint8_t>();
}

// A value as user properties keep theirs: text, an integer or a double.
Column propertyValue(Reader& in) {
  switch (in.byte() % 3) {
    case 0: return text(in);
    case 1: return integer(in);
    default: return real(in);
  }
}

// The tables the SDK reads beside the raw events, their metadata, the queue
// and the app metadata row: each column with a value the SDK could have
// written there.
struct ColumnWriter {
  const char* name;
  std::function<Column(Reader&)> sound;
};
struct TableWriter {
  const char* name;
  std::vector<ColumnWriter> columns;
};

std::vector<TableWriter> otherTables(double now) {
  auto bytes = [](const std::string& text) { return Column(std::vector<std::uint8_t>(text.begin(), text.end())); };
  auto small = [](Reader& in) { return Column(std::int64_t{in.byte() % 4}); };
  auto recent = [now](Reader& in) { return Column(now - in.byte()); };
  auto eventName = [](Reader& in) { return Column(std::string(kNames[in.byte() % std::size(kNames)])); };
  auto anyText = [](Reader& in) { return Column(text(in)); };
  auto anyInteger = [](Reader& in) { return Column(integer(in)); };
  const std::vector<ColumnWriter> counters = {
      {"name", eventName},
      {"lifetime_count", anyInteger},
      {"current_bundle_count", anyInteger},
      {"last_fire_timestamp", recent},
      {"last_bundled_timestamp", recent},
      {"last_sampled_complex_event_id", anyInteger},
      {"last_sampling_rate", anyInteger},
      {"last_exempt_from_sampling", small},
      {"last_bundled_day", anyInteger},
      {"current_session_count", anyInteger}};
  return {
      {"event_filters",
       {{"audience_id", small},
        {"filter_id", small},
        {"event_name", eventName},
        {"data", [=](Reader& in) { return bytes(message(in, QZMPBEventFilter::messageClass)); }},
        {"session_scoped", small}}},
      {"property_filters",
       {{"audience_id", small},
        {"filter_id", small},
        {"property_name", anyText},
        {"data", [=](Reader& in) { return bytes(message(in, QZMPBPropertyFilter::messageClass)); }},
        {"session_scoped", small}}},
      {"audience_filter_values",
       {{"audience_id", small},
        {"current_results",
         [=](Reader& in) {
           std::string results = message(in, QZMPBResultData::messageClass);
           return Column(damaged(in, std::vector<std::uint8_t>(results.begin(), results.end())));
         }},
        {"previous_results", [=](Reader& in) { return bytes(message(in, QZMPBResultData::messageClass)); }}}},
      {"user_attributes",
       {{"name", anyText}, {"set_timestamp", recent}, {"value", propertyValue}, {"origin", anyText}}},
      {"events", counters},
      {"events_snapshot", counters},
      {"purchase_transactions", {{"fingerprint", anyText}}},
      {"subscriptions", {{"subscription_id", anyText}}},
      {"conditional_properties",
       {{"name", anyText},
        {"origin", [](Reader&) { return Column(std::string("app")); }},
        {"value", propertyValue},
        {"creation_timestamp", recent},
        {"active", small},
        {"trigger_timeout", [](Reader& in) { return Column(double(in.byte())); }},
        {"triggered_timestamp", recent},
        {"time_to_live", [](Reader& in) { return Column(in.byte() * 60.0); }},
        {"trigger_event_name", eventName},
        {"timed_out_event", [](Reader& in) { return Column(namedEvent(in)); }},
        {"triggered_event", [](Reader& in) { return Column(namedEvent(in)); }},
        {"expired_event", [](Reader& in) { return Column(namedEvent(in)); }}}},
      {"main_event_params",
       {{"event_id", anyInteger},
        {"children_to_process", anyInteger},
        {"main_event", [](Reader& in) { return Column(namedEvent(in)); }}}},
      {"odm_values",
       {{"name",
         [](Reader& in) {
           const char* const names[] = {"odm1_value", "odm1_session_value", "odm2_value"};
           return in.byte() % 4 ? Column(std::string(names[in.byte() % 3])) : Column(text(in));
         }},
        {"value", anyText},
        {"set_timestamp", recent}}},
  };
}

// One row of the table: each column mostly as the SDK could have written
// it, at times any value of any kind, at a row ID of its own or at an end of
// the range.
void writeOtherRow(sqlite3* handle, Reader& in, const TableWriter& table) {
  std::vector<std::string> columns;
  std::vector<Column> values;
  for (const ColumnWriter& writer : table.columns) {
    columns.push_back(writer.name);
    values.push_back(in.byte() % 4 == 3 ? column(in) : writer.sound(in));
  }
  const std::optional<std::int64_t> at = rowID(in);
  (void)insertRow(handle, table.name, columns, values, at);
}

const char* const kAppMetadataColumns[] = {
    "last_bundle_index", "last_bundle_end_timestamp", "last_bundle_start_timestamp", "day",
    "daily_conversions_count", "daily_events_count", "daily_public_events_count", "daily_error_events_count",
    "remote_config_data", "remote_config_timestamp", "daily_real_time_conversion_events_count",
    "last_delivery_index", "daily_real_time_dcu_events_count"};

// Another writer's change to the single app metadata row: gone, moved to
// an end of the row ID range, or one column of any value (today's day beside
// a count that may stand at or past a limit).
void changeAppMetadata(sqlite3* handle, Reader& in, std::int32_t today) {
  std::string sql;
  std::vector<Column> values;
  switch (in.byte() % 5) {
    case 0: sql = "DELETE FROM app_metadata"; break;
    case 1:
      sql = "UPDATE app_metadata SET rowid = ? WHERE rowid = 1";
      values.push_back(in.byte() % 2 ? std::numeric_limits<std::int64_t>::max()
                                     : std::numeric_limits<std::int64_t>::min());
      break;
    case 2: {
      const char* const counts[] = {"daily_conversions_count", "daily_events_count", "daily_public_events_count",
                                    "daily_error_events_count", "daily_real_time_conversion_events_count",
                                    "daily_real_time_dcu_events_count"};
      sql = std::string("UPDATE app_metadata SET day = ?, ") + counts[in.byte() % std::size(counts)] + " = ?";
      values.push_back(std::int64_t{today});
      switch (in.byte() % 4) {
        case 0: values.push_back(std::numeric_limits<std::int64_t>::max()); break;
        case 1: values.push_back(std::int64_t{std::numeric_limits<std::int32_t>::max()}); break;
        default: values.push_back(column(in));
      }
      break;
    }
    default:
      sql = std::string("UPDATE app_metadata SET ") + kAppMetadataColumns[in.byte() % std::size(kAppMetadataColumns)] +
            " = ?";
      values.push_back(column(in));
  }
  insert(handle, sql.c_str(), values);
}

// A queued bundle as bundling stores it: gzip-compressed, with its end time
// and one event at the given time.
std::vector<std::uint8_t> soundQueuedBundle(Reader& in, double end) {
  auto bundle = QZMPBMeasurementBundle::initWithMessageInfo(nullptr);
  NANOSetString(bundle.get(), QZMPBMeasurementBundle::kAppId, std::string("com.example.fuzz"));
  NANOSetInt32(bundle.get(), QZMPBMeasurementBundle::kBundleIndex, in.byte());
  NANOSetInt32(bundle.get(), QZMPBMeasurementBundle::kDeliveryIndex, in.byte());
  NANOSetInt64(bundle.get(), QZMPBMeasurementBundle::kStartTimestampMillis, static_cast<std::int64_t>(end) * 1000);
  NANOSetInt64(bundle.get(), QZMPBMeasurementBundle::kEndTimestampMillis, static_cast<std::int64_t>(end) * 1000);
  auto event = QZMEvent::initWithOrigin("app", false, "level_up", end, 0, QZMDictionary{});
  std::shared_ptr<QZMPBEvent> message = event ? std::shared_ptr<QZMPBEvent>(event->protoEvent()) : nullptr;
  if (message) {
    NANOObjectArray events{message};
    NANOSetArray(bundle.get(), QZMPBMeasurementBundle::kEvents, &events);
  }
  std::optional<foundation::Data> encoded = bundle->protoBuffer();
  FUZZ_CHECK(encoded, "the bundle encodes");
  auto compressed = drk_dataByGzippingData(*encoded);
  FUZZ_CHECK(compressed.ok(), "the bundle compresses");
  return std::vector<std::uint8_t>(compressed->begin(), compressed->end());
}

// What a queued row says of its bundle besides the bundle itself: any value
// leaves the row sound.
Column queueAdvice(Reader& in) {
  switch (in.byte() % 4) {
    case 0: return QZMDatabase::largestBundleDecodeBytes() + 1;
    case 1: return std::numeric_limits<std::int64_t>::max();
    default: return column(in);
  }
}

// Refusals by the file, the only failures that may stop bundling.
enum class Fault { kNone, kQueueRefusesBundles, kCountersRefuseWrites };

Fault fault(Reader& in) {
  switch (in.byte() % 32) {
    case 2: return Fault::kQueueRefusesBundles;
    case 3: return Fault::kCountersRefuseWrites;
    default: return Fault::kNone;
  }
}

void injectFault(sqlite3* handle, Fault fault) {
  const char* sql = nullptr;
  switch (fault) {
    case Fault::kNone: return;
    case Fault::kQueueRefusesBundles:
      sql = "CREATE TEMP TRIGGER fault BEFORE INSERT ON queue BEGIN SELECT RAISE(FAIL, 'injected'); END";
      break;
    case Fault::kCountersRefuseWrites:
      sql = "CREATE TEMP TRIGGER fault BEFORE INSERT ON events BEGIN SELECT RAISE(FAIL, 'injected'); END; "
            "CREATE TEMP TRIGGER fault_update BEFORE UPDATE ON events BEGIN SELECT RAISE(FAIL, 'injected'); END";
      break;
  }
  FUZZ_CHECK(sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) == SQLITE_OK, "the fault is injected");
}

// Every insert into the raw events (with the time and name of the row) and
// every deletion from them, with how many rows the table held just after.
constexpr const char* kWatchRawEvents =
    "CREATE TEMP TABLE IF NOT EXISTS raw_inserted (held INTEGER, timestamp, name); "
    "CREATE TEMP TABLE IF NOT EXISTS raw_deleted (held INTEGER); "
    "DELETE FROM raw_inserted; DELETE FROM raw_deleted; "
    "CREATE TEMP TRIGGER watch_insert AFTER INSERT ON main.raw_events BEGIN "
    "INSERT INTO raw_inserted SELECT count(*), new.timestamp, new.name FROM main.raw_events; END; "
    "CREATE TEMP TRIGGER watch_delete AFTER DELETE ON main.raw_events BEGIN "
    "INSERT INTO raw_deleted SELECT count(*) FROM main.raw_events; END";
constexpr const char* kUnwatchRawEvents =
    "DROP TRIGGER IF EXISTS temp.watch_insert; DROP TRIGGER IF EXISTS temp.watch_delete";

std::vector<Line> takeLines(Harness& h) {
  std::lock_guard lock(h.linesMutex);
  return std::exchange(h.lines, {});
}

// The stored value of a column, as a number when it is one.
std::optional<std::int64_t> storedInteger(sqlite3* handle, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  FUZZ_CHECK(sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK, "the read is prepared");
  std::optional<std::int64_t> value;
  if (sqlite3_step(statement) == SQLITE_ROW) {
    const int type = sqlite3_column_type(statement, 0);
    if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) value = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  return value;
}

// Whether the stored counts of today stand at a limit the event counts
// against, as far as a count a day can reach says so.
bool atDailyLimit(sqlite3* handle, std::int32_t today, bool isPublic, const QZMRemoteConfig& config) {
  if (count(handle, "SELECT count(*) FROM app_metadata WHERE rowid = 1") == 0) return false;
  // A day that is no number is today's.
  auto day = storedInteger(handle, "SELECT day FROM app_metadata WHERE rowid = 1");
  if (day && *day != today) return false;
  auto reached = [&](const char* column, std::int64_t limit) {
    auto count = storedInteger(handle, std::string("SELECT ") + column + " FROM app_metadata WHERE rowid = 1");
    return count && *count >= limit && *count <= std::numeric_limits<std::int32_t>::max();
  };
  return reached("daily_events_count", config.maxEventsPerDay()) ||
         (isPublic && reached("daily_public_events_count", config.maxPublicEventsPerDay()));
}

bool isPublicName(const std::string& name) { return !name.empty() && name.front() != '_'; }

// Counts the raw events of a sound event: its time and name.
std::string storedQuery(double time, const std::string& name) {
  return "SELECT count(*) FROM raw_events WHERE timestamp = " + std::to_string(time) + " AND name = '" + name + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  Reader in(data, size);
  onWorkerQueue(*h.engine, [&] {
    auto database = h.engine->database();
    sqlite3* handle = database->sqliteStore()->sqliteHandle();
    FUZZ_CHECK(sqlite3_exec(handle,
                            "DROP TRIGGER IF EXISTS temp.fault; DROP TRIGGER IF EXISTS temp.fault_update; "
                            "DROP TRIGGER IF EXISTS temp.watch_insert; DROP TRIGGER IF EXISTS temp.watch_delete; "
                            "DELETE FROM raw_events; DELETE FROM raw_events_metadata; DELETE FROM queue; "
                            "DELETE FROM event_filters; DELETE FROM property_filters; "
                            "DELETE FROM audience_filter_values; DELETE FROM user_attributes; DELETE FROM events; "
                            "DELETE FROM purchase_transactions; DELETE FROM subscriptions; "
                            "DELETE FROM conditional_properties; DELETE FROM main_event_params; "
                            "DELETE FROM odm_values; DELETE FROM app_metadata; "
                            "CREATE TABLE IF NOT EXISTS events_snapshot AS SELECT * FROM events WHERE 0; "
                            "DELETE FROM events_snapshot",
                            nullptr, nullptr, nullptr) == SQLITE_OK,
               "the tables empty");
    FUZZ_CHECK(database->initializeAppMetadata().ok(), "the app metadata is there");
    h.engine->remoteConfigInstance()->resetSettings();
    const double now = std::floor(foundation::now());
    const std::int32_t today = QZMDayNumber(now, h.engine->persistedConfig()->midnightOffset());

    // Sound rows are known by their times in whole seconds, which no two of
    // them share: the harness's rows within the last hours, the events
    // written through the engine a day before.
    struct MetadataRow {
      std::int64_t fingerprint;
      std::vector<std::uint8_t> bytes;
      bool sound;
    };
    std::vector<MetadataRow> metadataRows;
    int metadataCount = 1 + in.byte() % 3;
    for (int i = 0; i < metadataCount; ++i) {
      std::vector<std::uint8_t> sound = soundMetadata(i);
      std::int64_t fingerprint = qzm_64LSBMD5(foundation::Data(sound.begin(), sound.end()));
      std::vector<std::uint8_t> bytes = damaged(in, sound);
      metadataRows.push_back({fingerprint, bytes, bytes == sound});
    }

    struct EventRow {
      Column name;
      Column timestamp;
      Column fingerprint;
      Column data;
      Column realtime;
      std::optional<std::int64_t> at;
      double time;
      std::optional<std::size_t> metadata;  // the metadata row its fingerprint names
      bool sound;
    };
    std::vector<EventRow> eventRows;
    int rowCount = in.byte() % 8;
    for (int i = 0; i < rowCount; ++i) {
      EventRow row;
      row.sound = true;
      switch (std::uint8_t kind = in.byte() % 6) {
        case 3: row.fingerprint = in.bytes(in.byte() % 8); break;
        case 4: row.fingerprint = in.real(); break;
        case 5: row.fingerprint = in.int64(); break;
        default:
          row.metadata = kind % metadataRows.size();
          row.fingerprint = metadataRows[*row.metadata].fingerprint;
      }
      row.sound = row.metadata.has_value();
      double time = now - in.byte() * 60.0 - i;
      row.time = time;
      switch (in.byte() % 4) {
        case 1: row.timestamp = time = in.real(); row.sound = false; break;
        case 2: row.timestamp = in.bytes(in.byte() % 8); row.sound = false; break;
        case 3: row.timestamp = in.int64(); row.sound = false; break;
        default: row.timestamp = time;
      }
      std::string eventName = kNames[in.byte() % std::size(kNames)];
      row.name = eventName;
      switch (in.byte() % 3) {
        case 1: row.name = eventName = in.bytes(in.byte() % 12); row.sound = false; break;
        case 2: row.name = in.int64(); row.sound = false; break;
        default: break;
      }
      std::vector<std::uint8_t> sound = soundEvent(in, eventName, time);
      std::vector<std::uint8_t> data = damaged(in, sound);
      row.sound = row.sound && data == sound;
      row.data = std::move(data);
      row.realtime = in.byte() % 4 == 3 ? column(in) : Column(std::int64_t{in.byte() % 2});
      row.at = rowID(in);
      eventRows.push_back(std::move(row));
    }

    // What the messages carry besides their sound fields: user attributes
    // and audience results of the metadata first, parameters of the events.
    for (MetadataRow& row : metadataRows) {
      std::string more = message(in, QZMPBMeasurementBundle::messageClass,
                                 {QZMPBMeasurementBundle::kUserAttributes,
                                  QZMPBMeasurementBundle::kAudienceEvaluationResults});
      row.sound = row.sound && more.empty();
      row.bytes = appended(std::move(row.bytes), more);
    }
    for (EventRow& row : eventRows) {
      if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&row.data)) {
        std::string more = message(in, QZMPBEvent::messageClass, {QZMPBEvent::kParams});
        row.sound = row.sound && more.empty();
        *bytes = appended(std::move(*bytes), more);
      }
    }

    for (const MetadataRow& row : metadataRows) {
      insert(handle, "INSERT OR REPLACE INTO raw_events_metadata (metadata_fingerprint, metadata) VALUES (?, ?)",
             {row.fingerprint, row.bytes});
    }
    // The times of the sound events, and of those written through the engine
    // once they are stored.
    std::vector<double> soundTimes;
    std::vector<std::string> soundNames;
    for (const EventRow& row : eventRows) {
      auto stored =
          insertRow(handle, "raw_events", {"name", "timestamp", "metadata_fingerprint", "data", "is_realtime"},
                    {row.name, row.timestamp, row.fingerprint, row.data, row.realtime}, row.at);
      // A raw event at a negative row ID is no record the SDK reads.
      if (stored && *stored >= 0 && row.sound && metadataRows[*row.metadata].sound) {
        soundTimes.push_back(row.time);
        soundNames.push_back(std::get<std::string>(row.name));
      }
    }

    // The other rows: every other table, every column; queued bundles,
    // sound but for what their rows say beside them, or any bytes.
    std::vector<std::int64_t> soundQueuedRows;
    const std::vector<TableWriter> tables = otherTables(now);
    for (int count = in.byte() % 6; count > 0; --count) {
      const std::size_t which = in.byte() % (tables.size() + 2);
      if (which >= 2) {
        writeOtherRow(handle, in, tables[which - 2]);
      } else if (which == 1) {
        changeAppMetadata(handle, in, today);
      } else {
        // Apart from the times of the sound events.
        const double end = now - in.byte() * 60.0 - 30;
        const bool sound = in.byte() % 4 != 3;
        Column bytes = sound ? Column(soundQueuedBundle(in, end)) : column(in);
        auto stored = insertRow(handle, "queue", {"data", "bundle_end_timestamp", "is_realtime", "retry_count",
                                                  "decode_bytes"},
                                {bytes, end, queueAdvice(in), queueAdvice(in), queueAdvice(in)}, rowID(in));
        if (stored) {
          // A row replaced at its row ID is the new row's.
          std::erase(soundQueuedRows, *stored);
          if (sound) soundQueuedRows.push_back(*stored);
        }
      }
    }

    // The settings and consent in force.
    std::uint8_t settings = in.byte();
    const std::int64_t maxEventsStored = 1 + in.byte() % 10;
    std::vector<QZMMeasurementSettings::Text> texts = {
        {"measurement.store.max_stored_events_per_app", std::to_string(maxEventsStored)}};
    if (settings & 1) texts.push_back({"measurement.event_sampling_enabled", "1"});
    if (settings & 2) texts.push_back({"measurement.upload.max_events_per_bundle", "2"});
    if (settings & 4) texts.push_back({"measurement.collection.redundant_engagement_removal_enabled", "1"});
    if (settings & 8) texts.push_back({"measurement.upload.blacklist_public", "1"});
    const bool publicBlocked = settings & 8;
    auto config = h.engine->remoteConfigInstance();
    config->setSettings(QZMMeasurementSettings::settingsWithTexts(texts));
    QZMConsentSettingsUtil::setConsentSettings(foundation::Dictionary{
        {kQZMConsentTypeAnalyticsStorage, settings & 16 ? kQZMConsentDenied : kQZMConsentGranted}});

    // Events written through the engine, the app metadata row changed by
    // another writer before each. Every one is stored unless a limit of the
    // day or the block list drops it; the raw events never pass their limit,
    // and none is deleted but to make room.
    FUZZ_CHECK(sqlite3_exec(handle, kWatchRawEvents, nullptr, nullptr, nullptr) == SQLITE_OK, "the watch is set");
    const char* const writtenNames[] = {"level_up", "_internal", "ad_impression", "fuzz_event"};
    for (int event = in.byte() % 6; event > 0; --event) {
      // The engine's batch may span events, its counts held until it
      // commits: the other writer comes in after that commit, on a file
      // that holds what the engine counted, as another connection would.
      FUZZ_CHECK(database->endBatch().ok(), "the engine's batch commits");
      if (in.byte() % 2) changeAppMetadata(handle, in, today);
      const std::string name = writtenNames[in.byte() % std::size(writtenNames)];
      const double time = now - 86400 - event;
      const bool blocked = publicBlocked && isPublicName(name);
      const bool atLimit = atDailyLimit(handle, today, isPublicName(name), *config);
      auto written = QZMEvent::initWithOrigin("app", isPublicName(name), name, time, 0,
                                              QZMDictionary{{"value", std::int64_t{event}}});
      FUZZ_CHECK(written, "the event is made");
      h.engine->writeEventOnWorkerQueue(std::move(written));
      // Stored, though an event its write made after it (for a conditional
      // user property) may have taken its room since.
      const std::string inserted = "SELECT count(*) FROM temp.raw_inserted WHERE timestamp = " +
                                   std::to_string(time) + " AND name = '" + name + "'";
      if (count(handle, inserted.c_str()) == 1) {
        soundTimes.push_back(time);
        soundNames.push_back(name);
      } else {
        FUZZ_CHECK(blocked || atLimit, "an event is stored unless a daily limit or the block list drops it");
      }
    }
    FUZZ_CHECK(sqlite3_exec(handle, kUnwatchRawEvents, nullptr, nullptr, nullptr) == SQLITE_OK, "the watch ends");
    const std::string overLimit =
        "SELECT count(*) FROM temp.raw_inserted WHERE held > " + std::to_string(maxEventsStored);
    FUZZ_CHECK(count(handle, overLimit.c_str()) == 0, "after every insert the raw events are at most the limit");
    const std::string notForRoom =
        "SELECT count(*) FROM temp.raw_deleted WHERE held < " + std::to_string(maxEventsStored - 1);
    FUZZ_CHECK(count(handle, notForRoom.c_str()) == 0, "a raw event is deleted while writing only to make room");

    // The sound events still stored, which bundling must carry to the
    // upload.
    std::vector<std::pair<double, std::string>> waiting;
    for (std::size_t i = 0; i < soundTimes.size(); ++i) {
      if (count(handle, storedQuery(soundTimes[i], soundNames[i]).c_str()) > 0) {
        waiting.emplace_back(soundTimes[i], soundNames[i]);
      }
    }

    const Fault injected = fault(in);
    injectFault(handle, injected);

    // Each call that answers YES consumed at least one row, so this bounds
    // the pass; one call more than rows may answer that nothing is left.
    std::int64_t rows = count(handle, "SELECT COUNT(*) FROM raw_events");
    takeLines(h);
    bool stopped = false;
    for (std::int64_t calls = 0; calls <= rows; ++calls) {
      if (h.engine->bundleRawEvents()) continue;
      std::vector<Line> lines = takeLines(h);
      if (count(handle, "SELECT COUNT(*) FROM raw_events") == 0) break;
      stopped = true;
      FUZZ_CHECK(injected != Fault::kNone, "only a failure the file reports stops bundling");
      // The bundle rolled back, and its last line says why.
      FUZZ_CHECK(!lines.empty() && lines.back().code == 12056, "a stalled bundle ends with the transaction's line");
      const std::string generic = "Transaction failed. ";
      FUZZ_CHECK(lines.back().message.size() > generic.size() &&
                     lines.back().message != generic + "Transaction failed",
                 "the transaction's line names its cause");
      break;
    }
    if (!stopped) {
      FUZZ_CHECK(count(handle, "SELECT COUNT(*) FROM raw_events") == 0, "one bundling pass leaves no raw event behind");
    }
    FUZZ_CHECK(count(handle, "SELECT COUNT(*) FROM queue WHERE bundle_end_timestamp <= 0") == 0,
               "every bundle has a time");

    // Read for upload, as often as it takes, each read's bundles then
    // deleted as a successful upload deletes them: every bundle that can be
    // read is, and every sound one among them.
    takeLines(h);
    const std::int64_t queued = count(handle, "SELECT COUNT(*) FROM queue");
    std::vector<std::int64_t> readRows;
    std::vector<std::int64_t> uploadedMillis;
    for (std::int64_t reads = 0; reads <= queued; ++reads) {
      auto read = database->queryBundlesWithCountLimit(1000, std::numeric_limits<std::int64_t>::max());
      FUZZ_CHECK(read.ok(), "the queue reads");
      if (read->empty()) break;
      std::vector<std::int64_t> taken;
      for (const QZMQueuedBundle& queuedBundle : *read) {
        taken.push_back(queuedBundle.rowID);
        readRows.push_back(queuedBundle.rowID);
        auto events = NANOGetArray<QZMPBEvent>(queuedBundle.bundle.get(), QZMPBMeasurementBundle::kEvents);
        for (const auto& event : events.value_or(std::vector<std::shared_ptr<QZMPBEvent>>())) {
          uploadedMillis.push_back(NANOGetInt64(event.get(), QZMPBEvent::kTimestampMillis));
        }
      }
      FUZZ_CHECK(database->deleteBundlesWithRowIDs(taken).ok(), "the uploaded bundles are deleted");
    }
    FUZZ_CHECK(count(handle, "SELECT COUNT(*) FROM queue") == 0, "every queued bundle is read or refused");
    for (std::int64_t row : soundQueuedRows) {
      FUZZ_CHECK(std::find(readRows.begin(), readRows.end(), row) != readRows.end(),
                 "every sound queued bundle is read for upload");
    }
    for (const auto& [time, name] : waiting) {
      // The block list rejects public events at bundling too.
      if (publicBlocked && isPublicName(name)) continue;
      const bool uploaded = std::find(uploadedMillis.begin(), uploadedMillis.end(),
                                      static_cast<std::int64_t>(time) * 1000) != uploadedMillis.end();
      FUZZ_CHECK(uploaded || (stopped && count(handle, storedQuery(time, name).c_str()) > 0),
                 "every sound event is uploaded, or waits while the file refuses its bundle");
    }
  });
  fuzzkit::settleMonitor();
  return 0;
}
