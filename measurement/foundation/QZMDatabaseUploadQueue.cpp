// Bundles wait gzip-compressed in "queue" until an upload succeeds. The
// engine finds a bundle it read again by the bytes stored for it: the
// queue's row IDs are no INTEGER PRIMARY KEY, and a VACUUM by any connection
// may renumber them.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <span>

#include <pb_decode.h>

#include "absl/strings/str_cat.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMMeasurementBase.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/NANOFieldHelpers.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/foundation/Clock.h"
#include "platform/utilities/Gzip.h"

using foundation::Data;
using foundation::Error;
using foundation::Object;
using foundation::Result;
using foundation::Status;

namespace {

std::shared_ptr<QZMMonitor> monitor() { return QZMMeasurementBase::monitor(); }

// The columns every read of the queue asks for, in this order.
constexpr const char* kQueueColumns = "rowid, data, retry_count, decode_bytes";
enum QueueColumn { kRowIDColumn, kDataColumn, kRetryCountColumn, kDecodeBytesColumn };

// The row's id, when it has one; a row without it cannot even be deleted.
std::optional<std::int64_t> rowIDOfRow(const QZMSqliteStore::Row& row) {
  if (row.type(kRowIDColumn) != SQLITE_INTEGER) return std::nullopt;
  return row.int64Value(kRowIDColumn);
}

// The row's "data" as read, whatever its type.
Object storedDataOfRow(const QZMSqliteStore::Row& row) {
  switch (row.type(kDataColumn)) {
    case SQLITE_BLOB: {
      std::span<const std::uint8_t> bytes = row.blob(kDataColumn);
      return Object(Data(bytes.begin(), bytes.end()));
    }
    case SQLITE_TEXT: return Object(std::string(row.text(kDataColumn)));
    case SQLITE_INTEGER: return Object(row.int64Value(kDataColumn));
    case SQLITE_FLOAT: return Object(row.doubleValue(kDataColumn));
    default: return Object();
  }
}

Data storedBytesOfRow(const QZMSqliteStore::Row& row) {
  std::span<const std::uint8_t> bytes =
      row.type(kDataColumn) == SQLITE_BLOB ? row.blob(kDataColumn) : std::span<const std::uint8_t>();
  return Data(bytes.begin(), bytes.end());
}

// Whether a row holds the stored data, with the values to bind: for bytes
// their length first, which SQLite tells without reading them.
std::pair<std::string, foundation::Array> holdsStoredData(const Object& data) {
  if (const Data* bytes = data.data()) {
    if (bytes->empty()) return {"typeof(data) = 'blob' AND length(data) = 0", {}};
    return {"length(data) = ? AND data = ?", {static_cast<std::int64_t>(bytes->size()), data}};
  }
  if (const std::string* text = data.string(); text && text->empty()) {
    return {"typeof(data) = 'text' AND length(data) = 0", {}};
  }
  if (data.isNull()) return {"data IS NULL", {}};
  return {"data IS ?", {data}};
}

// The retry count the row keeps for its bundle, when it keeps one.
std::optional<std::int32_t> retryCountOfRow(const QZMSqliteStore::Row& row) {
  if (row.type(kRetryCountColumn) != SQLITE_INTEGER || row.int64Value(kRetryCountColumn) < 1) return std::nullopt;
  return static_cast<std::int32_t>(std::min(row.int64Value(kRetryCountColumn), QZMDatabase::kMaxBundleRetryCount));
}

// What the row says its bundle takes to decode: advice only, as a stored
// number may say anything. Rows written before it was kept say nothing, and
// a number no read could allow says nothing either: the decode itself, held
// to its budget, is what tells whether the bundle can be read.
std::optional<std::int64_t> decodeBytesOfRow(const QZMSqliteStore::Row& row, std::int64_t bound) {
  if (row.type(kDecodeBytesColumn) != SQLITE_INTEGER) return std::nullopt;
  const std::int64_t said = row.int64Value(kDecodeBytesColumn);
  if (said < 0 || said > bound) return std::nullopt;
  return said;
}

// The decode of a bundle may take memory in proportion to its inflated size,
// which a damaged row can make enormous from a few bytes. The limit guards
// against such rows alone: no bundle the SDK wrote, under any upload size
// limit, inflates beyond it.
constexpr auto kLargestBundle = static_cast<std::size_t>(QZMDatabase::kLargestStoredBundleBytes);

std::atomic<std::int64_t> largestBundleDecodeBytesForTesting{0};

Result<Data> inflatedBundleOfRow(const QZMSqliteStore::Row& row) {
  std::span<const std::uint8_t> compressed =
      row.type(kDataColumn) == SQLITE_BLOB ? row.blob(kDataColumn) : std::span<const std::uint8_t>();
  if (compressed.empty()) return qzm_errorWithCode(3, "Cannot decompress an empty bundle data");
  auto inflated = drk_dataByInflatingGzippedData(Data(compressed.begin(), compressed.end()), kLargestBundle);
  if (!inflated) return qzm_errorWithCode(2, inflated.error().description);
  if (inflated->empty()) return qzm_errorWithCode(2, "Decompressed bundle data is empty");
  return std::move(*inflated);
}

std::size_t varintSize(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// The length of the bundle's encoding once the row's retry count is written
// into it, told from the bytes without decoding them: the retry count's
// entries give way to the row's. nullopt for bytes that are no message.
std::optional<std::size_t> encodedSizeWithRetryCount(const Data& encoded, std::optional<std::int32_t> retryCount) {
  if (!retryCount) return encoded.size();
  static const std::uint32_t retryCountTag =
      QZMPBMeasurementBundle::messageClass.schema->fields[QZMPBMeasurementBundle::kRetryCount].tag;
  pb_istream_t stream = pb_istream_from_buffer(encoded.data(), encoded.size());
  std::size_t replaced = 0;
  while (stream.bytes_left > 0) {
    const std::size_t before = stream.bytes_left;
    pb_wire_type_t wireType;
    std::uint32_t tag = 0;
    bool end = false;
    if (!pb_decode_tag(&stream, &wireType, &tag, &end) || end || !pb_skip_field(&stream, wireType)) {
      return std::nullopt;
    }
    if (tag == retryCountTag) replaced += before - stream.bytes_left;
  }
  return encoded.size() - replaced + varintSize(std::uint64_t{retryCountTag} << 3) +
         varintSize(static_cast<std::uint64_t>(*retryCount));
}

// Decodes within the budget given; a failure for want of it is reported
// apart, as the bundle may well decode within a larger one.
struct Decoded {
  std::shared_ptr<QZMPBMeasurementBundle> bundle;
  bool outOfBudget = false;
  std::int64_t spent = 0;
};
Decoded decodedBundle(const Data& encoded, std::int64_t budgetBytes) {
  Decoded decoded;
  {
    NANODecodeBudget budget(NANODecodeBudget::Bytes{static_cast<std::size_t>(budgetBytes)});
    decoded.bundle = QZMPBMeasurementBundle::initWithBuffer(encoded);
    decoded.outOfBudget = !decoded.bundle && NANODecodeBudget::exceeded();
  }
  decoded.spent = static_cast<std::int64_t>(NANODecodeBudget::lastSpent());
  return decoded;
}

// What the bundle takes to decode, learnt by decoding it once as it is
// stored, so that a read knows it before it decodes; one that does not
// decode within the bound is marked beyond it.
std::int64_t decodeBytesOfBundle(const Data& encoded) {
  const std::int64_t bound = QZMDatabase::largestBundleDecodeBytes();
  Decoded decoded = decodedBundle(encoded, bound);
  return decoded.bundle ? decoded.spent : bound + 1;
}

// The bundle of a row read by id, decoded within the bound a single bundle
// has.
Result<QZMQueuedBundle> bundleFromRow(const QZMSqliteStore::Row& row) {
  auto inflated = inflatedBundleOfRow(row);
  if (!inflated) return inflated.error();
  Decoded decoded = decodedBundle(*inflated, QZMDatabase::largestBundleDecodeBytes());
  if (!decoded.bundle) return qzm_errorWithCode(2, "Unable to parse bundle from decompressed data");
  if (std::optional<std::int32_t> retryCount = retryCountOfRow(row)) {
    NANOSetInt32(decoded.bundle.get(), QZMPBMeasurementBundle::kRetryCount, *retryCount);
  }
  std::optional<std::int64_t> rowID = rowIDOfRow(row);
  if (!rowID) return qzm_errorWithCode(3, "Cannot process row without row ID");
  return QZMQueuedBundle{std::move(decoded.bundle), *rowID, storedBytesOfRow(row)};
}

// "rowid IN (?,?,?)" with the ids bound in order.
Result<std::pair<std::string, foundation::Array>> rowIDCondition(const std::vector<std::int64_t>& rowIDs) {
  if (rowIDs.empty()) return qzm_errorWithCode(3, "Received empty row IDs to process");
  std::string placeholders = "?";
  foundation::Array values = {rowIDs.front()};
  for (std::size_t i = 1; i < rowIDs.size(); ++i) {
    placeholders += ",?";
    values.push_back(rowIDs[i]);
  }
  return std::make_pair(absl::StrCat("rowid IN (", placeholders, ")"), std::move(values));
}

}  // namespace

std::int64_t QZMDatabase::largestBundleDecodeBytes() {
  std::int64_t lowered = largestBundleDecodeBytesForTesting.load(std::memory_order_relaxed);
  return lowered > 0 ? lowered : static_cast<std::int64_t>(NANODecodeMemoryCap);
}

void QZMDatabase::setLargestBundleDecodeBytesForTesting(std::int64_t bytes) {
  largestBundleDecodeBytesForTesting.store(bytes, std::memory_order_relaxed);
}

Status QZMDatabase::insertBundle(const QZMPBMeasurementBundle& bundle, bool isRealtime) {
  std::optional<Data> encoded = bundle.protoBuffer();
  if (!encoded || encoded->empty()) return qzm_errorWithCode(1, "Failed to insert nil bundle");
  std::optional<std::string> appID = NANOGetString(&bundle, QZMPBMeasurementBundle::kAppId);
  if (!appID || appID->empty()) return qzm_errorWithCode(1, "Failed to insert bundle without App ID");
  std::int64_t endMillis = NANOGetInt64(&bundle, QZMPBMeasurementBundle::kEndTimestampMillis);
  if (endMillis < 1) return qzm_errorWithCode(1, "Failed to insert bundle without valid timestamp");

  auto stale = maybeDeleteStaleData();
  if (!stale) return stale.error();

  double endTimestamp = static_cast<double>(endMillis) / 1000.0;
  if (std::fabs(foundation::now() - endTimestamp) > settings().maxQueueTime) {
    // Kept all the same: the next stale deletion removes it.
    monitor()->logWithLevel(4, 12016, "Storing bundle outside of the max uploading time span");
  }
  auto compressed = drk_dataByGzippingData(*encoded);
  if (!compressed || compressed->empty()) return qzm_errorWithCode(2, "Failed to compress bundle");
  monitor()->logWithLevel(7, 12018, "Saving bundle. size (bytes)", std::to_string(compressed->size()));

  Record record = {{"bundle_end_timestamp", endTimestamp},
                   {"data", std::move(*compressed)},
                   {"is_realtime", isRealtime},
                   {"retry_count", NANOGetInt32(&bundle, QZMPBMeasurementBundle::kRetryCount)},
                   {"decode_bytes", decodeBytesOfBundle(*encoded)}};
  auto held = store();
  if (!held) return held.error();
  return (*held)->upsertRecord(record, kQZMQueueTable);
}

Result<std::vector<QZMQueuedBundle>> QZMDatabase::queryBundlesWithCountLimit(std::int64_t countLimit,
                                                                             std::int64_t sizeLimit) {
  auto held = store();
  if (!held) return held.error();
  // One read holds every bundle it takes at once: together they stay within
  // what a single bundle may take to decode. Each is weighed before it is
  // decoded, so that none is decoded only to be left.
  const std::int64_t bound = largestBundleDecodeBytes();
  std::vector<QZMQueuedBundle> taken;
  // Deleted after the read, by what they hold: by then another connection
  // may have moved them to other row IDs.
  std::vector<QZMQueuedBundleKey> unreadable;
  std::int64_t total = 0;
  std::int64_t decodeBytes = 0;
  Status read = (*held)->visitRowsForQuery(
      absl::StrCat("SELECT ", kQueueColumns, " FROM queue ORDER BY rowid ASC LIMIT ?"), {countLimit},
      [&](const QZMSqliteStore::Row& row) {
        std::optional<std::int64_t> rowID = rowIDOfRow(row);
        // Never sendable, and while it stays the queue never looks empty.
        auto refuse = [&](const Error& error) {
          if (!rowID) return true;
          monitor()->logWithLevel(2, 12019, "Deleting a queued bundle that cannot be read. Row ID, error", *rowID,
                                  error);
          unreadable.push_back({*rowID, storedDataOfRow(row)});
          return true;
        };
        // The oldest bundle goes whatever it weighs, or nothing would ever leave.
        const bool first = taken.empty();
        std::optional<std::int64_t> known = decodeBytesOfRow(row, bound);
        if (known && !first && decodeBytes + *known > bound) return false;
        auto inflated = inflatedBundleOfRow(row);
        if (!inflated) return refuse(inflated.error());
        std::optional<std::int32_t> retryCount = retryCountOfRow(row);
        std::optional<std::size_t> encodedSize = encodedSizeWithRetryCount(*inflated, retryCount);
        if (!encodedSize) return refuse(qzm_errorWithCode(2, "Unable to parse bundle from decompressed data"));
        auto size = static_cast<std::int64_t>(*encodedSize);
        if (!first && total + size > sizeLimit) return false;
        // A row from before the weight was kept is weighed as a decode of
        // its length may take; the budget below holds it to that.
        const std::int64_t expected =
            known.value_or(std::min(bound, static_cast<std::int64_t>(NANODecodeMemoryLimit(inflated->size()))));
        if (!first && decodeBytes + expected > bound) return false;
        Decoded decoded = decodedBundle(*inflated, bound - decodeBytes);
        inflated->clear();
        if (!decoded.bundle) {
          // What did not fit beside the others may fit alone, next time.
          if (decoded.outOfBudget && !first) return false;
          return refuse(qzm_errorWithCode(2, "Unable to parse bundle from decompressed data"));
        }
        if (!rowID) return refuse(qzm_errorWithCode(3, "Cannot process row without row ID"));
        if (retryCount) NANOSetInt32(decoded.bundle.get(), QZMPBMeasurementBundle::kRetryCount, *retryCount);
        decodeBytes += decoded.spent;
        total += size;
        taken.push_back({std::move(decoded.bundle), *rowID, storedBytesOfRow(row)});
        return total <= sizeLimit;
      });
  if (!read) return read.error();
  if (!unreadable.empty()) {
    if (Status deleted = deleteQueuedBundles(unreadable); !deleted) return deleted.error();
  }
  return taken;
}

Result<std::optional<QZMAppMetadata>> QZMDatabase::appMetadataOfQueuedBundles() {
  auto held = store();
  if (!held) return held.error();
  bool found = false;
  std::int32_t bundleIndex = 0;
  std::int32_t deliveryIndex = 0;
  std::int32_t lastDelivered = -1;
  double start = 0;
  double end = 0;
  // One bundle decoded at a time: the queue may hold many.
  Status read = (*held)->visitRowsForQuery(
      absl::StrCat("SELECT ", kQueueColumns, " FROM queue"), {}, [&](const QZMSqliteStore::Row& row) {
        auto converted = bundleFromRow(row);
        if (!converted) return true;
        const QZMPBMeasurementBundle* bundle = converted->bundle.get();
        const std::int32_t delivered = NANOGetInt32(bundle, QZMPBMeasurementBundle::kDeliveryIndex);
        found = true;
        bundleIndex = std::max(bundleIndex, NANOGetInt32(bundle, QZMPBMeasurementBundle::kBundleIndex));
        deliveryIndex = std::max(deliveryIndex, delivered);
        if (delivered > lastDelivered) {
          lastDelivered = delivered;
          auto seconds = [&](std::int32_t field) {
            return std::max(static_cast<double>(NANOGetInt64(bundle, field)) / 1000.0, 0.0);
          };
          start = seconds(QZMPBMeasurementBundle::kStartTimestampMillis);
          end = seconds(QZMPBMeasurementBundle::kEndTimestampMillis);
        }
        return true;
      });
  if (!read) return read.error();
  if (!found) return std::optional<QZMAppMetadata>();
  return QZMAppMetadata::initWithLastBundleIndex(bundleIndex, deliveryIndex, start, end);
}

Result<std::vector<QZMQueuedBundle>> QZMDatabase::queryBundlesWithRowIDs(const std::vector<std::int64_t>& rowIDs) {
  auto condition = rowIDCondition(rowIDs);
  if (!condition) return condition.error();
  auto held = store();
  if (!held) return held.error();
  std::vector<QZMQueuedBundle> bundles;
  Status read = (*held)->visitRowsForQuery(
      absl::StrCat("SELECT ", kQueueColumns, " FROM queue WHERE ", condition->first), condition->second,
      [&](const QZMSqliteStore::Row& row) {
        auto converted = bundleFromRow(row);
        if (converted) bundles.push_back(std::move(*converted));
        return true;
      });
  if (!read) return read.error();
  return bundles;
}

Status QZMDatabase::incrementRetryCounterForBundlesWithIDs(const std::vector<std::int64_t>& rowIDs) {
  if (rowIDs.empty()) return qzm_errorWithCode(1, "Failed to increment retry counter");
  auto condition = rowIDCondition(rowIDs);
  if (!condition) return condition.error();
  auto atCeiling = booleanForQuery("SELECT EXISTS (SELECT 1 FROM queue WHERE retry_count = ? LIMIT 1)",
                                   {kMaxBundleRetryCount});
  if (!atCeiling) return atCeiling.error();
  if (*atCeiling) {
    monitor()->logWithLevel(1, 12054, "The number of upload retries exceeds the limit. Will remain unchanged.");
  }
  foundation::Array values = condition->second;
  values.push_back(kMaxBundleRetryCount);
  auto held = store();
  if (!held) return held.error();
  return (*held)->increaseColumn("retry_count", 1, kQZMQueueTable,
                                 absl::StrCat(condition->first, " AND retry_count < ?"), values);
}

Status QZMDatabase::deleteBundlesWithRowIDs(const std::vector<std::int64_t>& rowIDs) {
  auto condition = rowIDCondition(rowIDs);
  if (!condition) return condition.error();
  auto held = store();
  if (!held) return held.error();
  auto deleted = (*held)->deleteRecordsFromTableWithName(kQZMQueueTable, condition->first, condition->second);
  if (!deleted) return deleted.error();
  return {};
}

Result<std::vector<std::int64_t>> QZMDatabase::rowIDsOfQueuedBundles(const std::vector<QZMQueuedBundleKey>& keys) {
  auto held = store();
  if (!held) return held.error();
  QZMSqliteStore& sqlite = **held;
  std::vector<std::int64_t> found;
  std::set<std::int64_t> taken;
  for (const QZMQueuedBundleKey& key : keys) {
    auto [condition, values] = holdsStoredData(key.storedData);
    std::optional<std::int64_t> holder;
    auto take = [&](const QZMSqliteStore::Row& row) {
      std::optional<std::int64_t> rowID = rowIDOfRow(row);
      if (!rowID || taken.count(*rowID)) return true;
      holder = rowID;
      return false;
    };
    // Mostly the bundle is still where it was read. Its row ID is bound
    // after the bytes, and taken off again for the wider search.
    values.push_back(Object(key.rowID));
    Status looked =
        sqlite.visitRowsForQuery(absl::StrCat("SELECT rowid FROM queue WHERE ", condition, " AND rowid = ?"), values,
                                 take);
    if (!looked) return looked.error();
    values.pop_back();
    if (!holder) {
      looked = sqlite.visitRowsForQuery(absl::StrCat("SELECT rowid FROM queue WHERE ", condition, " ORDER BY rowid"),
                                        values, take);
      if (!looked) return looked.error();
    }
    if (!holder) continue;
    taken.insert(*holder);
    found.push_back(*holder);
  }
  return found;
}

Status QZMDatabase::changeQueuedBundles(const std::vector<QZMQueuedBundleKey>& keys,
                                        const std::function<Status(const std::vector<std::int64_t>&)>& change) {
  auto held = store();
  if (!held) return held.error();
  // Found and changed under one lock: no other connection moves a row in
  // between.
  auto findAndChange = [&]() -> Status {
    auto rowIDs = rowIDsOfQueuedBundles(keys);
    if (!rowIDs) return rowIDs.error();
    if (rowIDs->empty()) return {};
    return change(*rowIDs);
  };
  if ((*held)->isInTransaction()) return findAndChange();
  return performTransaction(findAndChange);
}

Status QZMDatabase::deleteQueuedBundles(const std::vector<QZMQueuedBundleKey>& keys) {
  if (keys.empty()) return qzm_errorWithCode(3, "Received empty row IDs to process");
  return changeQueuedBundles(keys, [this](const std::vector<std::int64_t>& rowIDs) {
    return deleteBundlesWithRowIDs(rowIDs);
  });
}

Status QZMDatabase::incrementRetryCounterForQueuedBundles(const std::vector<QZMQueuedBundleKey>& keys) {
  if (keys.empty()) return qzm_errorWithCode(1, "Failed to increment retry counter");
  return changeQueuedBundles(keys, [this](const std::vector<std::int64_t>& rowIDs) {
    return incrementRetryCounterForBundlesWithIDs(rowIDs);
  });
}

Result<bool> QZMDatabase::maybeDeleteStaleData() {
  auto persisted = config();
  if (!persisted) return persisted.error();
  QZMDatabaseSettings limits = settings();
  double now = foundation::now();
  // Either way: a clock set back far also makes the deletion due.
  if (!(std::fabs(now - (*persisted)->lastDeleteStaleBundlesTimestamp()) > limits.databaseDeleteStaleBundlesInterval))
    return false;
  if (Status events = deleteStaleRawEventsDataOlderThanMaxAge(limits.maxQueueTime); !events) return events.error();
  if (Status bundles = deleteStaleBundlesOlderThanMaxAge(limits.maxQueueTime); !bundles) return bundles.error();
  // Only a deletion that is kept counts: one rolled back with the caller's
  // transaction is due again.
  performAfterCommit([persisted = *persisted, now] { persisted->setLastDeleteStaleBundlesTimestamp(now); });
  return true;
}

Status QZMDatabase::deleteStaleBundlesOlderThanMaxAge(double maxAge) {
  if (!(maxAge >= 0)) return qzm_errorWithCode(1, "Cannot delete stale bundles after negative time period");
  auto held = store();
  if (!held) return held.error();
  auto deleted = (*held)->deleteRecordsFromTableWithName(
      kQZMQueueTable, "abs(bundle_end_timestamp - cast(? as REAL)) > cast(? as REAL)", {foundation::now(), maxAge});
  if (!deleted) return deleted.error();
  return {};
}

Result<bool> QZMDatabase::isQueuedBundleTableEmpty() {
  return booleanTableAnswer(kQZMQueueTable, "SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)");
}

Result<bool> QZMDatabase::containsRealtimeBundlesWithError() {
  return booleanTableAnswer(kQZMQueueTable, "SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = 1 LIMIT 1)");
}

Result<std::optional<double>> QZMDatabase::queryLatestBundleTime() {
  return doubleTableAnswer(kQZMQueueTable, "SELECT MAX(bundle_end_timestamp) FROM queue");
}
