// Raw events wait in "raw_events" until bundled; the metadata they share is
// stored once per distinct value in "raw_events_metadata", keyed by the
// fingerprint of its bytes.
#include <algorithm>
#include <array>
#include <limits>

#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMFoundationCategories.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/foundation/Clock.h"

using foundation::Data;
using foundation::Object;
using foundation::Result;
using foundation::Status;

namespace {

Result<std::shared_ptr<QZMPBMeasurementBundle>> metadataFromRow(const QZMDatabase::Record& row) {
  if (row.empty()) return qzm_errorWithCode(3, "Received empty dictionary for getting measurement bundle");
  const Object* metadata = row.count("metadata") ? &row.at("metadata") : nullptr;
  if (!metadata || !metadata->data() || metadata->data()->empty())
    return qzm_errorWithCode(3, "Event metadata should not be empty for getting measurement bundle");
  std::shared_ptr<QZMPBMeasurementBundle> bundle = QZMPBMeasurementBundle::initWithBuffer(*metadata->data());
  if (!bundle) return qzm_errorWithCode(3, "Failed to parse measurement bundle from event metadata");
  return bundle;
}

constexpr std::string_view kRawEventsTable = kQZMRawEventsTable;
constexpr std::string_view kRawEventsEmptyQuery = "SELECT NOT EXISTS (SELECT 1 FROM raw_events LIMIT 1)";
constexpr std::string_view kRealtimeRawEventsQuery =
    "SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT 1)";
constexpr std::string_view kLatestRawEventTimeQuery = "SELECT MAX(timestamp) FROM raw_events";
// The span of row IDs, two index seeks: an upper bound of the row count.
// Where it passes the 64-bit range SQLite answers it as a real number, which
// reads as the largest integer.
constexpr std::string_view kRawEventRowIDSpanQuery =
    "SELECT (SELECT max(rowid) FROM raw_events) - (SELECT min(rowid) FROM raw_events) + 1";
// A walk of the whole table: kept, it follows each insert and each trim.
constexpr std::string_view kRawEventCountQuery = "SELECT count(1) FROM raw_events";
// The oldest rows, read before they are deleted to make room when the kept
// answers need what they held: the last of their row IDs bounds the delete,
// which then needs no list of them.
constexpr std::string_view kOldestRawEventsQuery =
    "SELECT rowid, timestamp, is_realtime IS 1 FROM raw_events ORDER BY rowid LIMIT ?";
// Bound by the row ID of the last row to go: it takes the oldest rows up to
// it, and none where the bound is below them all.
constexpr std::string_view kTrimRawEventsStatement = "DELETE FROM raw_events WHERE rowid <= ?";

// A count or bound of rows plus the one just stored, held at the end of the
// range.
std::int64_t oneMore(std::int64_t rows) {
  return rows < std::numeric_limits<std::int64_t>::max() ? std::max<std::int64_t>(rows, 0) + 1 : rows;
}

// The raw event columns in the order rawEventValues gives them.
constexpr std::string_view kRawEventColumns[] = {"data", "is_realtime", "metadata_fingerprint", "name", "timestamp"};

std::array<Object, 5> rawEventValues(std::string_view name, double timestamp, Data encodedWithoutName,
                                     std::int64_t metadataFingerprint, bool isRealtime) {
  return std::array<Object, 5>{Object(std::move(encodedWithoutName)), Object(isRealtime), Object(metadataFingerprint),
                               Object(name), Object(timestamp)};
}

Result<std::array<Object, 5>> rawEventValues(std::string_view name, double timestamp, const QZMPBEvent& protoEvent,
                                             std::int64_t metadataFingerprint, bool isRealtime) {
  // The name has its own column; the stored message goes without it.
  std::unique_ptr<QZMPBEvent> nameless = QZMPBEvent::initWithMessageInfo(protoEvent.messageInfo());
  if (!nameless || !NANOClearField(nameless.get(), QZMPBEvent::kName))
    return qzm_errorWithCode(3, "Received empty raw event data for getting dictionary representation");
  std::optional<Data> data = nameless->protoBuffer();
  if (!data) return qzm_errorWithCode(3, "Failed to encode raw event data for getting dictionary representation");
  return rawEventValues(name, timestamp, std::move(*data), metadataFingerprint, isRealtime);
}

Result<QZMDatabase::Record> rawEventRecord(std::string_view name, double timestamp, const QZMPBEvent& protoEvent,
                                           std::int64_t metadataFingerprint, bool isRealtime) {
  auto values = rawEventValues(name, timestamp, protoEvent, metadataFingerprint, isRealtime);
  if (!values) return values.error();
  QZMDatabase::Record record;
  for (std::size_t i = 0; i < values->size(); ++i)
    record.emplace(std::string(kRawEventColumns[i]), std::move((*values)[i]));
  return record;
}

}  // namespace

Status QZMDatabase::insertIfNotExistsRawEventMetadata(const QZMPBMeasurementBundle& metadata) {
  std::int64_t fingerprint = 0;
  return insertIfNotExistsRawEventMetadata(metadata, fingerprint);
}

Status QZMDatabase::insertIfNotExistsRawEventMetadata(const QZMPBMeasurementBundle& metadata,
                                                      std::int64_t& fingerprint) {
  std::optional<Data> bytes = metadata.protoBuffer();
  if (!bytes || bytes->empty())
    return qzm_errorWithCode(3, "Received empty measurement bundle metadata for getting dictionary representation");
  fingerprint = qzm_64LSBMD5(*bytes);
  return insertIfNotExistsRawEventMetadata(*bytes, fingerprint);
}

Status QZMDatabase::insertIfNotExistsRawEventMetadata(const Data& bytes, std::int64_t fingerprint) {
  if (bytes.empty())
    return qzm_errorWithCode(3, "Received empty measurement bundle metadata for getting dictionary representation");
  auto held = store();
  if (!held) return held.error();
  // Events in a row mostly share their metadata: the row found or stored for
  // the last one is still there while the table is unchanged.
  if (keptMetadataFingerprint_ && keptMetadataFingerprint_->second == fingerprint &&
      keptMetadataFingerprint_->first == readStamp(**held, kQZMRawEventsMetadataTable)) {
    return {};
  }
  auto existing = queryRawEventsMetadataWithFingerprint(fingerprint);
  // A row whose bytes no longer decode is replaced by sound ones.
  if (!existing || !*existing) {
    Record record = {{"metadata_fingerprint", fingerprint}, {"metadata", bytes}};
    if (Status stored = upsertDataType(record, kQZMRawEventsMetadataTable, "metadata_fingerprint", fingerprint,
                                       kQZMRawEventsMetadataLimit);
        !stored) {
      return stored;
    }
  }
  keptMetadataFingerprint_.emplace(readStamp(**held, kQZMRawEventsMetadataTable), fingerprint);
  return {};
}

Result<std::shared_ptr<QZMPBMeasurementBundle>> QZMDatabase::queryRawEventsMetadataWithFingerprint(
    std::int64_t fingerprint) {
  auto bundles = dataTypesFromTableWithName<std::shared_ptr<QZMPBMeasurementBundle>>(
      kQZMRawEventsMetadataTable, "metadata_fingerprint", fingerprint, metadataFromRow);
  if (!bundles) return bundles.error();
  if (bundles->empty()) return std::shared_ptr<QZMPBMeasurementBundle>();
  return bundles->front();
}

Status QZMDatabase::deleteRawEventMetadataWithMetadataFingerprint(std::int64_t fingerprint) {
  auto held = store();
  if (!held) return held.error();
  auto deleted = (*held)->deleteRecordsFromTableWithName(kQZMRawEventsMetadataTable, "metadata_fingerprint == ?",
                                                         {fingerprint});
  if (!deleted) return deleted.error();
  return {};
}

Status QZMDatabase::deleteUnusedRawEventsMetadata() {
  auto held = store();
  if (!held) return held.error();
  auto deleted = (*held)->deleteRecordsFromTableWithName(
      kQZMRawEventsMetadataTable, "metadata_fingerprint NOT IN (SELECT DISTINCT metadata_fingerprint FROM raw_events)",
      {});
  if (!deleted) return deleted.error();
  return {};
}

Status QZMDatabase::insertRawEvent(std::string_view name, double timestamp, const QZMPBEvent* protoEvent,
                                   std::int64_t metadataFingerprint, bool isRealtime) {
  if (!protoEvent) return qzm_errorWithCode(1, "Received empty event for inserting in the database");
  auto values = rawEventValues(name, timestamp, *protoEvent, metadataFingerprint, isRealtime);
  if (!values) return values.error();
  return insertRawEventValues(*values, timestamp, isRealtime);
}

Status QZMDatabase::insertRawEvent(std::string_view name, double timestamp, Data encodedWithoutName,
                                   std::int64_t metadataFingerprint, bool isRealtime) {
  return insertRawEventValues(
      rawEventValues(name, timestamp, std::move(encodedWithoutName), metadataFingerprint, isRealtime), timestamp,
      isRealtime);
}

Status QZMDatabase::insertRawEventValues(std::span<const Object> values, double timestamp, bool isRealtime) {
  // One of these per logged event: the values go to the store without a
  // record made of them.
  auto held = store();
  if (!held) return held.error();
  const std::uint64_t changesBefore = (*held)->changeCountOfTable(kQZMRawEventsTable);
  Status inserted = (*held)->upsertValues(kQZMRawEventsTable, kRawEventColumns, values);
  if (!inserted) return inserted;
  // A new row takes the ID after the largest: after rows another writer
  // left at negative IDs only, a negative one, which no raw event read back
  // may have. It moves to 1, above every row stored.
  std::int64_t rowID = (*held)->lastInsertRowID();
  if (rowID < 0) {
    if (Status moved = (*held)->updateRecord({{"rowid", std::int64_t{1}}}, kQZMRawEventsTable, "rowid", rowID);
        !moved) {
      return moved;
    }
    rowID = 1;
  } else if (!lastRawEventRowID_ || lastRawEventRowID_->first != (*held)->serialNumber() ||
             lastRawEventRowID_->second != rowID - 1) {
    // Not right after the last one stored: another writer, a deletion, or a
    // random ID. Only the last needs mending.
    auto newest = (*held)->numberForQuery("SELECT max(rowid) FROM raw_events", {});
    if (!newest) return newest.error();
    if (*newest && (*newest)->isInteger() && (*newest)->int64Value() > rowID) {
      auto stored = storeRawEventAfterTheNewest(**held, rowID, values);
      if (!stored) return stored.error();
      rowID = *stored;
    }
  }
  lastRawEventRowID_.emplace((*held)->serialNumber(), rowID);
  keepRawEventAnswersAfterInsert(**held, changesBefore, rowID, timestamp, isRealtime);
  return inserted;
}

Result<std::int64_t> QZMDatabase::storeRawEventAfterTheNewest(QZMSqliteStore& store, std::int64_t rowID,
                                                              std::span<const Object> values) {
  auto move = [&](std::int64_t from, std::int64_t to) {
    return store.updateRecord({{"rowid", to}}, kQZMRawEventsTable, "rowid", from);
  };
  auto mend = [&]() -> Result<std::int64_t> {
    // The run of consecutive IDs that ends at the top, and the row below
    // it; the new row, wherever it landed, is none of them.
    std::vector<std::int64_t> run;
    std::optional<std::int64_t> below;
    Status walked = store.visitRowsForQuery(
        "SELECT rowid FROM raw_events ORDER BY rowid DESC", {}, [&](const QZMSqliteStore::Row& row) {
          const std::int64_t id = row.int64Value(0);
          if (id == rowID) return true;
          if (run.empty() || id == run.back() - 1) {
            run.push_back(id);
            return true;
          }
          below = id;
          return false;
        });
    if (!walked) return walked.error();
    std::reverse(run.begin(), run.end());
    // Never to a negative ID, which no raw event read back may have.
    const std::int64_t start = below ? std::max<std::int64_t>(*below, 0) + 1 : 1;
    if (run.empty() || start >= run.front()) return rowID;
    const std::int64_t last = start + static_cast<std::int64_t>(run.size());
    bool takenOut = false;
    if (rowID >= start && rowID < last) {
      // The new row sits where the run goes. Out of the way to the new row's
      // own place while that is free; else, in a gap too narrow, taken out
      // and stored again after the run.
      if (last < run.front()) {
        if (Status moved = move(rowID, last); !moved) return moved.error();
        rowID = last;
      } else {
        auto taken = store.deleteRecordsFromTableWithName(kQZMRawEventsTable, "rowid = ?", {rowID});
        if (!taken) return taken.error();
        takenOut = true;
      }
    }
    // Lowest first, each to a free ID or one just left.
    for (std::size_t i = 0; i < run.size(); ++i) {
      if (Status moved = move(run[i], start + static_cast<std::int64_t>(i)); !moved) return moved.error();
    }
    if (takenOut) {
      if (Status again = store.upsertValues(kQZMRawEventsTable, kRawEventColumns, values); !again) {
        return again.error();
      }
      return store.lastInsertRowID();
    }
    if (rowID != last) {
      if (Status moved = move(rowID, last); !moved) return moved.error();
    }
    return last;
  };
  if (store.isInTransaction()) return mend();
  // The moves as one: a half-done one would leave the rows out of order.
  Result<std::int64_t> mended = std::int64_t{0};
  Status transaction = store.performTransactionWithError([&] {
    mended = mend();
    return mended.ok();
  });
  if (!mended) return mended;
  if (!transaction) return transaction.error();
  return mended;
}

std::optional<QZMDatabase::ReadStamp> QZMDatabase::tableReadStamp(std::string_view table) {
  auto held = store();
  if (!held) return std::nullopt;
  return readStamp(**held, table);
}

void QZMDatabase::keepRawEventAnswersAfterInsert(QZMSqliteStore& store, std::uint64_t changeCountBefore,
                                                 std::int64_t rowID, double timestamp, bool isRealtime) {
  const ReadStamp after = readStamp(store, kQZMRawEventsTable);
  if (trimmedThrough_) {
    // A row above the bound leaves none at or below it.
    if (trimmedThrough_->first == ReadStamp{after.store, changeCountBefore} &&
        after.changeCount == changeCountBefore + 1 && rowID > trimmedThrough_->second) {
      trimmedThrough_->first = after;
    } else {
      trimmedThrough_.reset();
    }
  }
  using Kind = TableAnswer::RawEvents;
  for (std::size_t i = 0; i < rawEventAnswers_.size();) {
    const TableAnswers::iterator it = rawEventAnswers_[i];
    TableAnswer& kept = it->second;
    const bool follows = kept.stamp == ReadStamp{after.store, changeCountBefore} &&
                         after.changeCount == changeCountBefore + 1;
    if (follows && kept.rawEvents == Kind::kEmpty) {
      kept.answer = Object(std::int64_t{0});
    } else if (follows && kept.rawEvents == Kind::kRealtime) {
      if (isRealtime) {
        kept.answer = Object(std::int64_t{1});
        kept.heldBy = rowID;
      }
    } else if (follows && (kept.rawEvents == Kind::kCount || kept.rawEvents == Kind::kRowIDSpan)) {
      // One row more. The span kept need not be the span now (at the end of
      // the ID range SQLite picks new IDs at random, anywhere below it): one
      // more than a bound of the count before is a bound of the count after.
      kept.answer = Object(kept.answer ? oneMore(kept.answer->int64Value()) : std::int64_t{1});
    } else if (follows && kept.rawEvents == Kind::kLatestTime &&
               (!kept.atMost || (kept.answer->isNumber() && kept.answer->doubleValue() <= timestamp))) {
      if (!kept.answer || !kept.answer->isNumber() || kept.answer->doubleValue() < timestamp) {
        kept.answer = Object(timestamp);
        kept.heldBy = rowID;
      } else if (kept.answer->doubleValue() == timestamp) {
        kept.heldBy = rowID;
      }
      kept.atMost = false;
    } else {
      eraseTableAnswer(it);
      continue;
    }
    kept.stamp = after;
    ++i;
  }
}

void QZMDatabase::keepRawEventAnswersAfterDelete(QZMSqliteStore& store, std::uint64_t changeCountBefore,
                                                 const RemovedRawEvents& removed) {
  const ReadStamp after = readStamp(store, kQZMRawEventsTable);
  // The hook counts each deleted row: anything more was another change.
  const bool onlyChange = after.changeCount == changeCountBefore + static_cast<std::uint64_t>(removed.deleted);
  const bool emptied = removed.remaining == 0;
  // Whatever else changed before, the delete left no row at or below its
  // bound.
  trimmedThrough_.emplace(after, removed.bound);
  using Kind = TableAnswer::RawEvents;
  for (std::size_t i = 0; i < rawEventAnswers_.size();) {
    const TableAnswers::iterator it = rawEventAnswers_[i];
    TableAnswer& kept = it->second;
    bool follows = onlyChange && kept.stamp == ReadStamp{after.store, changeCountBefore};
    // A row known to give the answer outlives the trim when above its bound.
    const bool stillHeld = !emptied && kept.heldBy && *kept.heldBy > removed.bound;
    if (!stillHeld) kept.heldBy.reset();
    if (!follows) {
      // Nothing to follow from.
    } else if (kept.rawEvents == Kind::kEmpty) {
      kept.answer = Object(std::int64_t{emptied ? 1 : 0});
    } else if (kept.rawEvents == Kind::kCount) {
      kept.answer = Object(removed.remaining);
    } else if (kept.rawEvents == Kind::kRealtime) {
      const bool wasNone = kept.answer && kept.answer->int64Value() == 0;
      if (emptied || wasNone) {
        kept.answer = Object(std::int64_t{0});
      } else {
        follows = stillHeld || (removed.valuesRead && !removed.anyRealtime);
      }
    } else if (kept.rawEvents == Kind::kLatestTime) {
      if (emptied) {
        kept.answer.reset();
        kept.atMost = false;
      } else {
        // The latest time stays unless it may have been among the rows that
        // went; then it bounds what stays (at the limit, the event's own row
        // comes next, and is most often newer). A row whose time went unread
        // held one no later than a number kept: with a text or blob in the
        // table, which MAX(timestamp) ranks above any number, none is kept.
        if (stillHeld) {
          // The row that holds it stays.
        } else if (!removed.valuesRead) {
          follows = kept.answer && kept.answer->isNumber();
          kept.atMost = true;
        } else {
          follows = kept.answer && kept.answer->isNumber() && removed.latestTimestamp &&
                    *removed.latestTimestamp <= kept.answer->doubleValue();
          if (follows && *removed.latestTimestamp == kept.answer->doubleValue()) kept.atMost = true;
        }
      }
    } else if (kept.rawEvents == Kind::kRowIDSpan) {
      // A bound of the count before, less the rows that went, bounds the
      // count after, as the kept span does after an insert; so does the
      // count itself.
      if (emptied) {
        kept.answer.reset();
      } else if (kept.answer && kept.answer->isNumber()) {
        const std::int64_t bound = kept.answer->int64Value();
        kept.answer = Object(bound > removed.deleted ? std::max(bound - removed.deleted, removed.remaining)
                                                     : removed.remaining);
      } else {
        follows = false;
      }
    } else {
      follows = false;
    }
    if (!follows) {
      eraseTableAnswer(it);
      continue;
    }
    kept.stamp = after;
    ++i;
  }
}

Status QZMDatabase::updateRawEvent(std::int64_t rowID, std::string_view name, double timestamp,
                                   const QZMPBEvent* protoEvent, std::int64_t metadataFingerprint, bool isRealtime) {
  if (!protoEvent) return qzm_errorWithCode(3, "Received empty raw event data for getting dictionary representation");
  auto record = rawEventRecord(name, timestamp, *protoEvent, metadataFingerprint, isRealtime);
  if (!record) return record.error();
  return updateDataType(*record, kQZMRawEventsTable, "rowid", rowID);
}

Result<std::vector<QZMDatabase::Record>> QZMDatabase::rawEventRows(std::string_view query,
                                                                   const foundation::Array& values,
                                                                   const QZMSqliteStore::RecordFilter& filter) {
  auto held = store();
  if (!held) return held.error();
  if (!filter) return (*held)->recordsForQuery(query, values);
  return (*held)->recordsForQuery(query, values, filter);
}

Result<bool> QZMDatabase::booleanForQuery(std::string_view query, const foundation::Array& values) {
  auto held = store();
  if (!held) return held.error();
  auto answer = (*held)->numberForQuery(query, values);
  if (!answer) return answer.error();
  return *answer && answer->value().int64Value() != 0;
}

Result<std::optional<double>> QZMDatabase::doubleForQuery(std::string_view query) {
  auto held = store();
  if (!held) return held.error();
  auto answer = (*held)->numberForQuery(query, {});
  if (!answer) return answer.error();
  if (!*answer) return std::optional<double>();
  return std::optional<double>((*answer)->doubleValue());
}

Result<bool> QZMDatabase::containsRawEventWithMetadataFingerprint(std::int64_t fingerprint) {
  return booleanForQuery("SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = ? LIMIT 1)",
                         {fingerprint});
}

Result<std::optional<std::int64_t>> QZMDatabase::nextMetadataFingerprintToProcess() {
  auto rows = rawEventRows("SELECT metadata_fingerprint, MIN(rowid) FROM raw_events", {}, nullptr);
  if (!rows) return rows.error();
  if (rows->size() != 1) return qzm_errorWithCode(2, "Only one event metadata should be processed");
  // An empty table answers one row of NULLs.
  auto found = rows->front().find("metadata_fingerprint");
  if (found == rows->front().end() || !found->second.isInteger()) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(found->second.int64Value());
}

Result<std::int64_t> QZMDatabase::deleteRawEventsWithUnreadableMetadataFingerprint() {
  auto held = store();
  if (!held) return held.error();
  return (*held)->deleteRecordsFromTableWithName(kQZMRawEventsTable, "typeof(metadata_fingerprint) != 'integer'", {});
}

QZMDatabase::TableAnswers::iterator QZMDatabase::eraseTableAnswer(TableAnswers::iterator answer) {
  for (auto& slot : tableAnswerSlots_) {
    if (slot.first && slot.second == answer) slot = {};
  }
  std::erase(rawEventAnswers_, answer);
  return tableAnswers_.erase(answer);
}

void QZMDatabase::noteRawEventAnswer(TableAnswers::iterator answer) {
  auto listed = std::find(rawEventAnswers_.begin(), rawEventAnswers_.end(), answer);
  const bool follows = answer->second.rawEvents != TableAnswer::RawEvents::kOtherTable;
  if (follows && listed == rawEventAnswers_.end()) rawEventAnswers_.push_back(answer);
  if (!follows && listed != rawEventAnswers_.end()) rawEventAnswers_.erase(listed);
}

Result<std::optional<Object>> QZMDatabase::tableAnswer(std::string_view table, std::string_view query,
                                                       std::span<const Object> textValues) {
  auto held = store();
  if (!held) return held.error();
  const ReadStamp stamp = readStamp(**held, table);
  // Kept by the query's text and its values, each after a NUL.
  for (const Object& value : textValues) {
    if (!value.isString()) return qzm_errorWithCode(1, "A kept answer's values are texts");
  }
  auto isKeyOf = [&](std::string_view key) {
    if (!key.starts_with(query)) return false;
    key.remove_prefix(query.size());
    for (const Object& value : textValues) {
      const std::string& text = *value.string();
      if (key.size() < 1 + text.size() || key.front() != '\0' || key.substr(1, text.size()) != text) return false;
      key.remove_prefix(1 + text.size());
    }
    return key.empty();
  };
  // Asked at every event from the same few texts: the answer last found for
  // a text is looked at first.
  auto* slot = std::find_if(tableAnswerSlots_.begin(), tableAnswerSlots_.end(),
                            [&](const auto& taken) { return taken.first == query.data(); });
  if (slot == tableAnswerSlots_.end()) {
    slot = &tableAnswerSlots_[nextTableAnswerSlot_];
    nextTableAnswerSlot_ = (nextTableAnswerSlot_ + 1) % tableAnswerSlots_.size();
  }
  auto kept = tableAnswers_.end();
  std::string key;
  if (slot->first == query.data() && isKeyOf(slot->second->first)) {
    kept = slot->second;
  } else {
    key = query;
    for (const Object& value : textValues) {
      key.push_back('\0');
      key += *value.string();
    }
    kept = tableAnswers_.find(key);
  }
  if (kept != tableAnswers_.end()) {
    *slot = {query.data(), kept};
    if (kept->second.stamp == stamp && !kept->second.atMost) return kept->second.answer;
  }
  auto answer = (*held)->numberForQuery(query, foundation::Array(textValues.begin(), textValues.end()));
  if (!answer) return answer.error();
  const std::string_view text = kept != tableAnswers_.end() ? std::string_view(kept->first) : std::string_view(key);
  using Kind = TableAnswer::RawEvents;
  Kind kind = Kind::kOtherTable;
  if (table == kRawEventsTable) {
    kind = text == kRawEventsEmptyQuery      ? Kind::kEmpty
           : text == kRealtimeRawEventsQuery  ? Kind::kRealtime
           : text == kLatestRawEventTimeQuery ? Kind::kLatestTime
           : text == kRawEventRowIDSpanQuery  ? Kind::kRowIDSpan
           : text == kRawEventCountQuery      ? Kind::kCount
                                              : Kind::kOther;
  }
  TableAnswer fresh{std::string(table), stamp, *answer, false, kind};
  if (kept != tableAnswers_.end()) {
    kept->second = std::move(fresh);
  } else {
    // Names asked about come from the app too: what is kept stays bounded.
    constexpr std::size_t kMostAnswersKept = 256;
    if (tableAnswers_.size() >= kMostAnswersKept) {
      tableAnswers_.clear();
      tableAnswerSlots_.fill({});
      rawEventAnswers_.clear();
    }
    kept = tableAnswers_.emplace(std::move(key), std::move(fresh)).first;
    *slot = {query.data(), kept};
  }
  noteRawEventAnswer(kept);
  return *answer;
}

Result<bool> QZMDatabase::booleanTableAnswer(std::string_view table, std::string_view query,
                                             std::span<const Object> textValues) {
  auto answer = tableAnswer(table, query, textValues);
  if (!answer) return answer.error();
  return *answer && answer->value().int64Value() != 0;
}

Result<std::optional<double>> QZMDatabase::doubleTableAnswer(std::string_view table, std::string_view query) {
  auto answer = tableAnswer(table, query);
  if (!answer) return answer.error();
  if (!*answer) return std::optional<double>();
  return std::optional<double>((*answer)->doubleValue());
}

Result<bool> QZMDatabase::isRawEventsTableEmpty() {
  return booleanTableAnswer(kQZMRawEventsTable, kRawEventsEmptyQuery);
}

Result<bool> QZMDatabase::containsRealtimeRawEventsWithError() {
  return booleanTableAnswer(kQZMRawEventsTable, kRealtimeRawEventsQuery);
}

Result<std::optional<double>> QZMDatabase::queryLatestRawEventTime() {
  return doubleTableAnswer(kQZMRawEventsTable, kLatestRawEventTimeQuery);
}

Status QZMDatabase::deleteRawEventsWithMaxRowID(std::int64_t maxRowID) {
  auto held = store();
  if (!held) return held.error();
  auto deleted = (*held)->deleteRecordsFromTableWithName(kQZMRawEventsTable, "rowid <= ?", {maxRowID});
  if (!deleted) return deleted.error();
  return {};
}

Status QZMDatabase::deleteRawEventsWithRowIDs(const std::vector<std::int64_t>& rowIDs) {
  if (rowIDs.empty()) return qzm_errorWithCode(3, "Received empty row IDs to process");
  std::string condition = "rowid IN (?";
  foundation::Array values = {rowIDs.front()};
  for (std::size_t i = 1; i < rowIDs.size(); ++i) {
    condition += ",?";
    values.push_back(rowIDs[i]);
  }
  condition += ")";
  auto held = store();
  if (!held) return held.error();
  auto deleted = (*held)->deleteRecordsFromTableWithName(kQZMRawEventsTable, condition, values);
  if (!deleted) return deleted.error();
  return {};
}

Result<std::int64_t> QZMDatabase::deleteRawEventsOverAbsoluteLimit() {
  auto held = store();
  if (!held) return held.error();
  QZMSqliteStore& sqlite = **held;
  auto trim = [&]() -> Result<std::int64_t> {
    // Room for the one event about to be stored.
    std::int64_t keep = std::max<std::int64_t>(settings().maxEventsStored - 1, 0);
    // Where the last event trimmed, the count is kept, following each insert
    // and trim: it answers alone. Else the span of row IDs bounds the count,
    // so a table under the limit is never walked.
    ReadStamp before = readStamp(sqlite, kQZMRawEventsTable);
    std::optional<std::int64_t> rows;
    if (trimmedThrough_) rows = keptRawEventAnswer(kRawEventCountQuery, before);
    if (!rows) {
      // Below the limit the span that followed each insert answers alone.
      if (auto kept = keptRawEventAnswer(kRawEventRowIDSpanQuery, before); kept && *kept <= keep) {
        return std::int64_t{0};
      }
      auto span = tableAnswer(kQZMRawEventsTable, kRawEventRowIDSpanQuery);
      if (!span) return span.error();
      // No span: no row.
      if (!*span || ((*span)->isNumber() && (*span)->int64Value() <= keep)) return std::int64_t{0};
      auto count = tableAnswer(kQZMRawEventsTable, kRawEventCountQuery);
      if (!count) return count.error();
      rows = *count && (*count)->isInteger() ? (*count)->int64Value() : 0;
      before = readStamp(sqlite, kQZMRawEventsTable);
    }
    if (*rows <= keep) return std::int64_t{0};
    const std::int64_t excess = *rows - keep;

    RemovedRawEvents removed;
    auto remove = [&](std::int64_t bound) -> Result<std::int64_t> {
      const std::int64_t bounds[] = {bound};
      auto deleted = sqlite.deleteWithIntegers(kTrimRawEventsStatement, bounds);
      if (!deleted) return deleted.error();
      removed.bound = bound;
      removed.deleted = *deleted;
      removed.remaining = *rows - *deleted;
      return deleted;
    };
    // At the limit each event makes room for itself: the oldest row is the
    // one after the last trimmed, where the row IDs run on without a gap,
    // and it goes unread unless a kept answer needs what it held.
    if (excess == 1 && trimmedThrough_ && trimmedThrough_->first == before &&
        trimmedThrough_->second < std::numeric_limits<std::int64_t>::max() &&
        !answersNeedRowsThrough(before, trimmedThrough_->second + 1)) {
      auto deleted = remove(trimmedThrough_->second + 1);
      if (!deleted) return deleted;
      if (*deleted > 0) {
        keepRawEventAnswersAfterDelete(sqlite, before.changeCount, removed);
        return deleted;
      }
      // A gap: nothing went, and the oldest rows are read.
    }

    auto oldest = oldestRawEvents(sqlite, excess);
    if (!oldest) return oldest.error();
    if (oldest->empty()) return std::int64_t{0};
    removed.valuesRead = true;
    removed.anyRealtime = false;
    // The latest time is SQLite's MAX(timestamp), which a text or blob wins.
    bool timeUnreadable = false;
    for (const OldestRawEvent& row : *oldest) {
      timeUnreadable = timeUnreadable || row.timeUnreadable;
      if (row.timestamp && (!removed.latestTimestamp || *removed.latestTimestamp < *row.timestamp)) {
        removed.latestTimestamp = row.timestamp;
      }
      removed.anyRealtime = removed.anyRealtime || row.isRealtime;
    }
    if (timeUnreadable) removed.latestTimestamp.reset();
    auto deleted = remove(oldest->back().rowID);
    if (!deleted) return deleted;
    keepRawEventAnswersAfterDelete(sqlite, before.changeCount, removed);
    return deleted;
  };
  if (sqlite.isInTransaction()) return trim();
  // The oldest rows are read, then deleted up to the last of their row IDs:
  // only inside one transaction are those the same rows.
  Result<std::int64_t> trimmed = std::int64_t{0};
  Status transaction = sqlite.performTransactionWithError([&] {
    trimmed = trim();
    return trimmed.ok();
  });
  if (!trimmed) return trimmed;
  if (!transaction) return transaction.error();
  return trimmed;
}

const QZMDatabase::TableAnswer* QZMDatabase::keptTableAnswer(std::string_view query, const ReadStamp& stamp) const {
  for (const auto& [text, answer] : tableAnswerSlots_) {
    if (text != query.data()) continue;
    return answer->second.stamp == stamp ? &answer->second : nullptr;
  }
  return nullptr;
}

std::optional<std::int64_t> QZMDatabase::keptRawEventAnswer(std::string_view query, const ReadStamp& stamp) const {
  const TableAnswer* kept = keptTableAnswer(query, stamp);
  if (!kept || !kept->answer || !kept->answer->isInteger()) return std::nullopt;
  return kept->answer->int64Value();
}

bool QZMDatabase::answersNeedRowsThrough(const ReadStamp& stamp, std::int64_t bound) const {
  // Answers kept elsewhere than in a slot are dropped or made a bound
  // instead: never wrong, only asked again.
  const TableAnswer* realtime = keptTableAnswer(kRealtimeRawEventsQuery, stamp);
  if (realtime && realtime->answer && realtime->answer->isInteger() && realtime->answer->int64Value() != 0 &&
      !(realtime->heldBy && *realtime->heldBy > bound)) {
    return true;
  }
  const TableAnswer* latest = keptTableAnswer(kLatestRawEventTimeQuery, stamp);
  return latest && latest->answer && latest->answer->isNumber() && !latest->atMost &&
         !(latest->heldBy && *latest->heldBy > bound);
}

Result<std::span<const QZMDatabase::OldestRawEvent>> QZMDatabase::oldestRawEvents(QZMSqliteStore& store,
                                                                                  std::int64_t count) {
  oldestRows_.clear();
  Status looked = store.visitRowsForQuery(kOldestRawEventsQuery, {count}, [&](const QZMSqliteStore::Row& row) {
    OldestRawEvent& oldest = oldestRows_.emplace_back();
    oldest.rowID = row.int64Value(0);
    const int timeType = row.type(1);
    if (timeType == SQLITE_INTEGER || timeType == SQLITE_FLOAT) {
      oldest.timestamp = row.doubleValue(1);
    } else if (timeType != SQLITE_NULL) {
      oldest.timeUnreadable = true;
    }
    oldest.isRealtime = row.int64Value(2) != 0;
    return true;
  });
  if (!looked) return looked.error();
  return std::span<const OldestRawEvent>(oldestRows_);
}

Status QZMDatabase::visitRawEventPage(std::int64_t afterRowID, std::int64_t limit,
                                      const QZMSqliteStore::RecordVisitor& visitor) {
  auto held = store();
  if (!held) return held.error();
  return (*held)->visitRecordsForQuery("SELECT rowid, * FROM raw_events WHERE rowid > ? ORDER BY rowid LIMIT ?",
                                       {afterRowID, limit}, visitor);
}

Status QZMDatabase::deleteStaleRawEventsDataOlderThanMaxAge(double maxAge) {
  if (!(maxAge >= 0)) return qzm_errorWithCode(1, "Cannot delete stale raw events given negative time period");
  auto held = store();
  if (!held) return held.error();
  // Events dated far in the future are as stale as old ones.
  auto deleted = (*held)->deleteRecordsFromTableWithName(
      kQZMRawEventsTable, "abs(timestamp - cast(? as REAL)) > cast(? as REAL)", {foundation::now(), maxAge});
  if (!deleted) return deleted.error();
  if (*deleted == 0) return {};
  return deleteUnusedRawEventsMetadata();
}
