// The smaller tables, each kept for one client: the last measurement
// configuration (in the app metadata row), the purchase fingerprints and
// subscription IDs already reported, the on-device measurement values and
// the complex events waiting for audience evaluation.
#include "absl/strings/str_cat.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "platform/foundation/Clock.h"

using foundation::Data;
using foundation::Object;
using foundation::Result;
using foundation::Status;

namespace {

using Record = QZMDatabase::Record;

}  // namespace

// ---- Stored configuration ----

Status QZMDatabase::updateRemoteConfig(const QZMPBMeasurementConfig& config) {
  // The message is serialized before anything is written. An empty buffer or an empty app ID is
  // refused with code 1, so this method never stores a configuration without an app ID.
  auto bytes = config.protoBuffer();
  if (!bytes || bytes->empty()) return qzm_errorWithCode(1, "Invalid measurement config data");
  auto appID = NANOGetString(&config, QZMPBMeasurementConfig::kAppId);
  if (!appID || appID->empty()) return qzm_errorWithCode(1, "Missing Dralix app ID in measurement configuration");
  // The blob and the current time go into the single metadata row in one write, so the timestamp
  // read back later marks when this data was stored.
  return updateAppMetadataRow(
      {{"remote_config_data", std::move(*bytes)}, {"remote_config_timestamp", foundation::now()}});
}

// Moves only the timestamp and leaves the stored blob as it is; lastRemoteConfigUpdateTimestamp
// then reads this value.
Status QZMDatabase::updateRemoteConfigSuccessfulTimestamp(double timestamp) {
  return updateAppMetadataRow({{"remote_config_timestamp", timestamp}});
}

// Three outcomes: an error when the store or query fails or the blob does not parse (code 2), a
// null pointer when there is no row or the blob is missing or empty, and a parsed message
// otherwise.
Result<std::shared_ptr<QZMPBMeasurementConfig>> QZMDatabase::queryMeasurementConfigWithError() {
  auto held = store();
  if (!held) return held.error();
  // The row every writer writes: a row at another row ID is none of the
  // SDK's.
  auto rows = (*held)->recordsForQuery("SELECT remote_config_data FROM app_metadata WHERE rowid = 1", {});
  if (!rows) return rows.error();
  if (rows->empty()) return std::shared_ptr<QZMPBMeasurementConfig>();
  auto stored = rows->front().find("remote_config_data");
  if (stored == rows->front().end() || !stored->second.data() || stored->second.data()->empty())
    return std::shared_ptr<QZMPBMeasurementConfig>();
  std::shared_ptr<QZMPBMeasurementConfig> config = QZMPBMeasurementConfig::initWithBuffer(*stored->second.data());
  if (!config) return qzm_errorWithCode(2, "Remote config data is corrupted");
  return config;
}

Result<std::optional<double>> QZMDatabase::lastRemoteConfigUpdateTimestamp() {
  // Reads the same column of the same row that both update methods above write.
  return doubleForQuery("SELECT remote_config_timestamp FROM app_metadata WHERE rowid = 1");
}

// ---- Purchases and subscriptions ----

namespace {

// Pairs each dedupe table with its key column and an existence query. The query names its table
// and column literally, so it must be changed together with the other two fields.
struct FingerprintTable {
  const char* table;
  const char* column;
  const char* existsQuery;
};
constexpr FingerprintTable kPurchases{kQZMPurchaseTransactionsTable, "fingerprint",
                                      "SELECT EXISTS (SELECT 1 FROM purchase_transactions WHERE fingerprint = ? "
                                      "LIMIT 1)"};
constexpr FingerprintTable kSubscriptions{kQZMSubscriptionsTable, "subscription_id",
                                          "SELECT EXISTS (SELECT 1 FROM subscriptions WHERE subscription_id = ? "
                                          "LIMIT 1)"};

// Deletes all but the newest rows; the number deleted.
Result<std::int64_t> keepNewestRows(QZMSqliteStore& store, const char* table, std::int64_t keep) {
  // With LIMIT -1, SQLite returns every row after the offset. Ordering by rowid descending and
  // skipping keep rows therefore selects all but the keep highest rowids: with rowids 1 to 5 and
  // keep 3, rows 2 and 1 are deleted.
  return store.deleteRecordsFromTableWithName(
      table, absl::StrCat("rowid IN (SELECT rowid FROM ", table, " ORDER BY rowid DESC LIMIT -1 OFFSET ?)"), {keep});
}

}  // namespace

// Returns true only when the fingerprint was new and is now stored. An empty fingerprint, or one
// already present, gives false without any write.
Result<bool> QZMDatabase::insertIfNotDuplicatePurchaseFingerprint(std::string_view fingerprint) {
  if (fingerprint.empty()) return false;
  auto known = booleanForQuery(kPurchases.existsQuery, {Object(fingerprint)});
  if (!known) return known.error();
  // The existence check runs before the store is taken, and a failed lookup is returned as an
  // error rather than treated as a new fingerprint.
  if (*known) return false;
  auto held = store();
  if (!held) return held.error();
  // Room is made first, so a failure leaves the new fingerprint unstored and
  // the purchase can still be reported later.
  auto trimmed = keepNewestRows(**held, kPurchases.table, kQZMPurchaseTransactionsLimit - 1);
  if (!trimmed) return trimmed.error();
  if (Status written = (*held)->upsertRecord({{kPurchases.column, fingerprint}}, kPurchases.table); !written)
    return written.error();
  return true;
}

// Same contract as for purchase fingerprints, but no rows are trimmed before the insert.
Result<bool> QZMDatabase::insertIfNotDuplicateSubscriptionID(std::string_view subscriptionID) {
  if (subscriptionID.empty()) return false;
  auto known = booleanForQuery(kSubscriptions.existsQuery, {Object(subscriptionID)});
  if (!known) return known.error();
  if (*known) return false;
  auto held = store();
  if (!held) return held.error();
  if (Status written = (*held)->upsertRecord({{kSubscriptions.column, subscriptionID}}, kSubscriptions.table);
      !written)
    return written.error();
  return true;
}

Result<std::int64_t> QZMDatabase::deleteSubscriptionsOverLimit() {
  auto held = store();
  if (!held) return held.error();
  // Keeps the kQZMSubscriptionsLimit highest rowids and returns how many were deleted. Unlike
  // purchases, no slot is left free for a later insert.
  return keepNewestRows(**held, kSubscriptions.table, kQZMSubscriptionsLimit);
}

// ---- On-device measurement values ----

Result<Record> QZMDatabase::ODMValueWithName(std::string_view name) {
  if (name.empty()) return qzm_errorWithCode(1, "Received ODM value with empty name for query");
  auto held = store();
  if (!held) return held.error();
  const ReadStamp stamp = readStamp(**held, kQZMODMValuesTable);
  // A kept value is used only while the table's read stamp is unchanged. Any write that changes
  // the stamp makes the next call query again.
  if (auto kept = keptODMValues_.find(name); kept != keptODMValues_.end() && kept->second.first == stamp) {
    return kept->second.second;
  }
  auto rows = dataTypesFromTableWithName<Record>(kQZMODMValuesTable, "name", Object(name),
                                                 [](Record&& row) -> Result<Record> { return std::move(row); });
  if (!rows) return rows.error();
  // A missing name is also kept, as an empty Record, so repeated lookups of an absent value skip
  // the query until the table changes.
  Record value = rows->empty() ? Record() : std::move(rows->front());
  keptODMValues_.insert_or_assign(std::string(name), std::make_pair(stamp, value));
  return value;
}

Status QZMDatabase::updateODMValue(std::string_view value, std::string_view name, double setTimestamp) {
  if (value.empty()) return qzm_errorWithCode(1, "Received empty ODM value for update");
  if (name.empty()) return qzm_errorWithCode(1, "Received ODM value with empty name for update");
  // Empty values and names are refused with code 1 before any write. The upsert is keyed by name
  // and passes kQZMODMValuesLimit, as updateEventAggregates passes the events limit.
  return upsertDataType({{"name", name}, {"value", value}, {"set_timestamp", setTimestamp}}, kQZMODMValuesTable,
                        "name", Object(name), kQZMODMValuesLimit);
}

Status QZMDatabase::deleteODMValueWithName(std::string_view name) {
  if (name.empty()) return qzm_errorWithCode(1, "Received ODM value with empty name for delete");
  auto held = store();
  if (!held) return held.error();
  return (*held)->deleteRecordFromTableWithName(kQZMODMValuesTable, "name", Object(name));
}

// ---- Complex events ----

Status QZMDatabase::updateComplexEventForAudienceEvaluationWithEventID(std::int64_t eventID,
                                                                       std::int64_t childEventCount,
                                                                       const QZMPBEvent& mainEvent) {
  // The event is serialized before the store is taken, so an empty blob fails with code 1 and
  // nothing is written.
  auto bytes = mainEvent.protoBuffer();
  if (!bytes || bytes->empty()) return qzm_errorWithCode(1, "Cannot create the main event blob");
  auto held = store();
  if (!held) return held.error();
  return (*held)->upsertRecord(
      {{"main_event", std::move(*bytes)}, {"event_id", eventID}, {"children_to_process", childEventCount}},
      kQZMMainEventParamsTable);
}

Result<std::optional<QZMStoredMainEvent>> QZMDatabase::mainEventAndChildCountPairWithEventID(
    std::int64_t eventID, const EventFromProtoBlock& eventFromProto) {
  // A missing row gives an empty optional, while a row that cannot be read gives an error. Code 3
  // is for a NULL or absent blob or a non-integer child count; code 2 is for a blob that is not
  // data or that fails to parse or convert.
  if (!eventFromProto) return qzm_errorWithCode(2, "Received nil block to create data type from table");
  auto held = store();
  if (!held) return held.error();
  auto rows = (*held)->recordsForQuery(
      absl::StrCat("SELECT * FROM ", kQZMMainEventParamsTable, " WHERE event_id=? LIMIT 1"), {eventID});
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<QZMStoredMainEvent>();
  const Record& row = rows->front();
  auto blob = row.find("main_event");
  if (blob == row.end() || blob->second.isNull()) return qzm_errorWithCode(3, "Main event blob is nil in database");
  if (!blob->second.data())
    return qzm_errorWithCode(2, "Failed to convert data to an event. Data must be a NSData instance");
  std::shared_ptr<const QZMPBEvent> message = QZMPBEvent::initWithBuffer(*blob->second.data());
  if (!message) return qzm_errorWithCode(2, "Failed to parse event from data");
  // The caller's block turns the parsed message into an event, and a null result fails the whole
  // lookup.
  std::shared_ptr<const QZMEvent> event = eventFromProto(*message);
  if (!event) return qzm_errorWithCode(2, "Failed to initialize event from proto data");
  auto count = row.find("children_to_process");
  if (count == row.end() || !count->second.isInteger())
    return qzm_errorWithCode(3, "Complex event does not have children count in database");
  return std::optional<QZMStoredMainEvent>(QZMStoredMainEvent{std::move(event), count->second.int64Value()});
}

Status QZMDatabase::deleteComplexEventForAudienceEvaluationWithEventID(std::int64_t eventID) {
  auto held = store();
  if (!held) return held.error();
  // The number of rows deleted is dropped, so deleting an event ID that has no row still succeeds.
  auto deleted = (*held)->deleteRecordsFromTableWithName(kQZMMainEventParamsTable, "event_id=?", {eventID});
  if (!deleted) return deleted.error();
  return {};
}
