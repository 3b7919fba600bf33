// Stored raw events and their metadata, damaged in every way a row can be:
// bytes that do not decode, columns of the wrong type, times of any value,
// fingerprints that name no metadata, and messages with any of their fields
// set to any value (user attributes of any name and value, audience results,
// event parameters), beside the other stored rows bundling reads (audience
// filters and their results, user attributes, event counters, app
// metadata). One bundling pass must consume every row, bundling what it can
// and dropping the rest, so that no row is left to hold back the events
// stored after it; the bundles it makes read back for upload. Only a failure
// injected from outside may stop it, and then its last line names the cause.
//
// The input is read as a small program of choices (see Reader below): the
// metadata rows first, then up to seven raw-event rows, then what the
// messages carry besides their sound fields, the other rows, the settings and
// consent in force and a failure to inject. Inputs that end early choose
// nothing of the later parts.
#include <sqlite3.h>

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

void bind(sqlite3_stmt* statement, int index, const Column& value) {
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
  for (std::size_t i = 0; i < values.size(); ++i) bind(statement, static_cast<int>(i + 1), values[i]);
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

// Failures from outside the stored rows: the only ones that may stop
// bundling.
enum class Fault { kNone, kNoAppMetadata, kQueueRefusesBundles, kCountersRefuseWrites };

Fault fault(Reader& in) {
  switch (in.byte() % 32) {
    case 1: return Fault::kNoAppMetadata;
    case 2: return Fault::kQueueRefusesBundles;
    case 3: return Fault::kCountersRefuseWrites;
    default: return Fault::kNone;
  }
}

void injectFault(sqlite3* handle, Fault fault) {
  const char* sql = nullptr;
  switch (fault) {
    case Fault::kNone: return;
    case Fault::kNoAppMetadata: sql = "DELETE FROM app_metadata"; break;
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

std::vector<Line> takeLines(Harness& h) {
  std::lock_guard lock(h.linesMutex);
  return std::exchange(h.lines, {});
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
                            "DELETE FROM raw_events; DELETE FROM raw_events_metadata; DELETE FROM queue; "
                            "DELETE FROM event_filters; DELETE FROM property_filters; "
                            "DELETE FROM audience_filter_values; DELETE FROM user_attributes; DELETE FROM events",
                            nullptr, nullptr, nullptr) == SQLITE_OK,
               "the tables empty");
    FUZZ_CHECK(database->initializeAppMetadata().ok(), "the app metadata is there");
    FUZZ_CHECK(sqlite3_exec(handle,
                            "UPDATE app_metadata SET last_bundle_index = 0, last_delivery_index = 0, "
                            "last_bundle_start_timestamp = 0, last_bundle_end_timestamp = 0",
                            nullptr, nullptr, nullptr) == SQLITE_OK,
               "the app metadata starts sound");
    const double now = foundation::now();

    struct MetadataRow {
      std::int64_t fingerprint;
      std::vector<std::uint8_t> bytes;
    };
    std::vector<MetadataRow> metadataRows;
    int metadataCount = 1 + in.byte() % 3;
    for (int i = 0; i < metadataCount; ++i) {
      std::vector<std::uint8_t> sound = soundMetadata(i);
      std::int64_t fingerprint = qzm_64LSBMD5(foundation::Data(sound.begin(), sound.end()));
      metadataRows.push_back({fingerprint, damaged(in, sound)});
    }
    std::vector<std::int64_t> fingerprints;
    for (const MetadataRow& row : metadataRows) fingerprints.push_back(row.fingerprint);

    struct EventRow {
      Column name;
      Column timestamp;
      Column fingerprint;
      Column data;
      std::int64_t realtime;
    };
    std::vector<EventRow> eventRows;
    int rowCount = in.byte() % 8;
    for (int i = 0; i < rowCount; ++i) {
      EventRow row;
      switch (std::uint8_t kind = in.byte() % 6) {
        case 3: row.fingerprint = in.bytes(in.byte() % 8); break;
        case 4: row.fingerprint = in.real(); break;
        case 5: row.fingerprint = in.int64(); break;
        default: row.fingerprint = fingerprints[kind % fingerprints.size()];
      }
      double time = now - in.byte() * 60.0;
      switch (in.byte() % 4) {
        case 1: row.timestamp = time = in.real(); break;
        case 2: row.timestamp = in.bytes(in.byte() % 8); break;
        case 3: row.timestamp = in.int64(); break;
        default: row.timestamp = time;
      }
      std::string eventName = kNames[in.byte() % std::size(kNames)];
      row.name = eventName;
      switch (in.byte() % 3) {
        case 1: row.name = eventName = in.bytes(in.byte() % 12); break;
        case 2: row.name = in.int64(); break;
        default: break;
      }
      row.data = damaged(in, soundEvent(in, eventName, time));
      row.realtime = in.byte() % 2;
      eventRows.push_back(std::move(row));
    }

    // What the messages carry besides their sound fields: user attributes
    // and audience results of the metadata first, parameters of the events.
    for (MetadataRow& row : metadataRows) {
      row.bytes = appended(std::move(row.bytes),
                           message(in, QZMPBMeasurementBundle::messageClass,
                                   {QZMPBMeasurementBundle::kUserAttributes,
                                    QZMPBMeasurementBundle::kAudienceEvaluationResults}));
    }
    for (EventRow& row : eventRows) {
      if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&row.data)) {
        *bytes = appended(std::move(*bytes), message(in, QZMPBEvent::messageClass, {QZMPBEvent::kParams}));
      }
    }

    for (const MetadataRow& row : metadataRows) {
      insert(handle, "INSERT OR REPLACE INTO raw_events_metadata (metadata_fingerprint, metadata) VALUES (?, ?)",
             {row.fingerprint, row.bytes});
    }
    for (const EventRow& row : eventRows) {
      insert(handle,
             "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) VALUES (?, ?, ?, ?, ?)",
             {row.name, row.timestamp, row.fingerprint, row.data, row.realtime});
    }

    // The other rows bundling reads.
    for (int count = in.byte() % 4; count > 0; --count) {
      auto bytes = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
      switch (in.byte() % 6) {
        case 0:
          insert(handle,
                 "INSERT OR REPLACE INTO event_filters (audience_id, filter_id, event_name, data, session_scoped) "
                 "VALUES (?, ?, ?, ?, ?)",
                 {std::int64_t{in.byte() % 4}, std::int64_t{in.byte() % 4},
                  std::string(kNames[in.byte() % std::size(kNames)]),
                  bytes(message(in, QZMPBEventFilter::messageClass)), std::int64_t{in.byte() % 2}});
          break;
        case 1:
          insert(handle,
                 "INSERT OR REPLACE INTO property_filters (audience_id, filter_id, property_name, data, "
                 "session_scoped) VALUES (?, ?, ?, ?, ?)",
                 {std::int64_t{in.byte() % 4}, std::int64_t{in.byte() % 4}, text(in),
                  bytes(message(in, QZMPBPropertyFilter::messageClass)), std::int64_t{in.byte() % 2}});
          break;
        case 2:
          insert(handle,
                 "INSERT OR REPLACE INTO audience_filter_values (audience_id, current_results, previous_results) "
                 "VALUES (?, ?, ?)",
                 {std::int64_t{in.byte() % 4}, damaged(in, bytes(message(in, QZMPBResultData::messageClass))),
                  in.byte() % 2 ? Column(bytes(message(in, QZMPBResultData::messageClass))) : column(in)});
          break;
        case 3:
          insert(handle,
                 "INSERT OR REPLACE INTO user_attributes (name, set_timestamp, value, origin) VALUES (?, ?, ?, ?)",
                 {text(in), column(in), column(in), column(in)});
          break;
        case 4: {
          const char* const columns[] = {"last_bundle_index", "last_delivery_index", "last_bundle_start_timestamp",
                                         "last_bundle_end_timestamp", "day", "daily_conversions_count",
                                         "daily_events_count", "daily_real_time_conversion_events_count"};
          const std::string sql =
              std::string("UPDATE app_metadata SET ") + columns[in.byte() % std::size(columns)] + " = ?";
          insert(handle, sql.c_str(), {column(in)});
          break;
        }
        default:
          insert(handle,
                 "INSERT OR REPLACE INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp, "
                 "current_session_count, last_bundled_day, last_sampling_rate) VALUES (?, ?, ?, ?, ?, ?, ?)",
                 {std::string(kNames[in.byte() % std::size(kNames)]), column(in), column(in), column(in),
                  column(in), column(in), column(in)});
      }
    }

    // The settings and consent in force.
    std::uint8_t settings = in.byte();
    std::vector<QZMMeasurementSettings::Text> texts;
    if (settings & 1) texts.push_back({"measurement.event_sampling_enabled", "1"});
    if (settings & 2) texts.push_back({"measurement.upload.max_events_per_bundle", "2"});
    if (settings & 4) texts.push_back({"measurement.collection.redundant_engagement_removal_enabled", "1"});
    if (settings & 8) texts.push_back({"measurement.upload.blacklist_public", "1"});
    h.engine->remoteConfigInstance()->setSettings(QZMMeasurementSettings::settingsWithTexts(texts));
    QZMConsentSettingsUtil::setConsentSettings(foundation::Dictionary{
        {kQZMConsentTypeAnalyticsStorage, settings & 16 ? kQZMConsentDenied : kQZMConsentGranted}});

    const Fault injected = fault(in);
    injectFault(handle, injected);

    // Each call that answers YES consumed at least one row, so this bounds
    // the pass; one call more than rows may answer that nothing is left.
    std::int64_t rows = count(handle, "SELECT COUNT(*) FROM raw_events");
    takeLines(h);
    for (std::int64_t calls = 0; calls <= rows; ++calls) {
      if (h.engine->bundleRawEvents()) continue;
      std::vector<Line> lines = takeLines(h);
      if (count(handle, "SELECT COUNT(*) FROM raw_events") == 0) break;
      FUZZ_CHECK(injected != Fault::kNone, "only a failure from outside the stored rows stops bundling");
      // The bundle rolled back, and its last line says why.
      FUZZ_CHECK(!lines.empty() && lines.back().code == 12056, "a stalled bundle ends with the transaction's line");
      const std::string generic = "Transaction failed. ";
      FUZZ_CHECK(lines.back().message.size() > generic.size() &&
                     lines.back().message != generic + "Transaction failed",
                 "the transaction's line names its cause");
      break;
    }
    if (injected == Fault::kNone) {
      FUZZ_CHECK(count(handle, "SELECT COUNT(*) FROM raw_events") == 0, "one bundling pass leaves no raw event behind");
    }
    FUZZ_CHECK(count(handle, "SELECT COUNT(*) FROM queue WHERE bundle_end_timestamp <= 0") == 0,
               "every bundle has a time");
    // Whatever went in, the bundles made of it read back for upload.
    std::int64_t queued = count(handle, "SELECT COUNT(*) FROM queue");
    takeLines(h);
    auto read = database->queryBundlesWithCountLimit(1000, std::numeric_limits<std::int64_t>::max());
    FUZZ_CHECK(read.ok() && static_cast<std::int64_t>(read->size()) == queued, "every bundle made reads back");
  });
  fuzzkit::settleMonitor();
  return 0;
}
