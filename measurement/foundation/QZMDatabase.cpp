#include "measurement/foundation/QZMDatabase.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "measurement/foundation/QZMAbslView.h"
#include "measurement/foundation/QZMFileLocations.h"
#include "measurement/foundation/QZMMeasurementBase.h"
#include "measurement/foundation/QZMMonitor.h"

using foundation::Error;
using foundation::Object;
using foundation::Result;
using foundation::Status;

namespace {

std::shared_ptr<QZMMonitor> monitor() { return QZMMeasurementBase::monitor(); }

// The app metadata row is addressed by row id 1, passed as text.
// Never destroyed: the worker may still use it while the program ends.
const Object& kAppMetadataRowID = *new Object("1");

}  // namespace

QZMDatabase::QZMDatabase(std::string databasePath) : databasePath_(std::move(databasePath)) {}

QZMDatabase::~QZMDatabase() {
  if (!sqliteStore_) return;
  // Commits what the batch holds while every member its hooks use lives.
  (void)sqliteStore_->endBatch();
  sqliteStore_->setBatchHooks({});
}

void QZMDatabase::attachBatchHooks() {
  if (!sqliteStore_) return;
  QZMSqliteStore::BatchHooks hooks;
  hooks.willCommit = [this] {
    if (batchHooks_.willCommit) batchHooks_.willCommit();
  };
  hooks.ended = [this](QZMSqliteStore::BatchEnd end) {
    batchDailyCounts_.reset();
    std::vector<std::function<void()>> committed = std::exchange(batchAfterCommit_, {});
    // The batch's owner hears first: what follows may run out of memory, and
    // an owner not told would take the next batch for this one.
    if (batchHooks_.ended) batchHooks_.ended(end);
    if (end == QZMSqliteStore::BatchEnd::kCommitted) {
      for (auto& after : committed) after();
    }
  };
  // The day's counts go into the file once for the whole batch. The hooks
  // run while their store ends its batch, which may be as it is let go of.
  hooks.beforeCommit = [this, store = sqliteStore_.get()] {
    std::optional<QZMDailyCounts> counts = std::exchange(batchDailyCounts_, std::nullopt);
    if (!counts) return true;
    Status written = writeDailyCounts(*store, *counts);
    // The batch is undone and written again; what failed is told here, as
    // the transaction's own error no longer carries it.
    if (!written) monitor()->logWithLevel(1, 12056, absl::StrCat("Transaction failed. ", written.error().description));
    return written.ok();
  };
  hooks.lostToWrite = [this] {
    if (batchHooks_.lostToWrite) batchHooks_.lostToWrite();
  };
  sqliteStore_->setBatchHooks(std::move(hooks));
}

void QZMDatabase::setBatchHooks(QZMSqliteStore::BatchHooks hooks) { batchHooks_ = std::move(hooks); }

bool QZMDatabase::isBatchOpen() const { return sqliteStore_ && sqliteStore_->isBatchOpen(); }

Status QZMDatabase::endBatch() {
  if (!sqliteStore_) return {};
  Status ended = sqliteStore_->endBatch();
  if (!ended && !QZMSqliteStore::isRefusedByGate(ended.error())) {
    monitor()->logWithLevel(1, 12056, absl::StrCat("Transaction failed. ", ended.error().description));
  }
  return ended;
}

Result<std::shared_ptr<QZMDatabase>> QZMDatabase::initWithDatabaseName(
    std::string_view name, std::shared_ptr<QZMPersistedConfig> persistedConfig) {
  if (name.empty()) return qzm_errorWithCode(1, "Received empty database name in init");
  auto database = std::make_shared<QZMDatabase>(QZMApplicationSupportFilePath(name));
  if (Status opened = database->initializeDatabaseResourcesWithContext("Init", database->databasePath_); !opened)
    return opened.error();
  database->persistedConfig_ = std::move(persistedConfig);
  return database;
}

Status QZMDatabase::initializeDatabaseResourcesWithContext(std::string_view context, const std::string& databasePath) {
  sqliteStore_.reset();
  auto store = QZMSqliteStore::initWithDatabasePath(databasePath);
  if (!store) return store.error();
  sqliteStore_ = std::move(*store);
  // Every event asks after these tables by the schema's own names.
  for (const char* table : {kQZMAppMetadataTable, kQZMRawEventsMetadataTable, kQZMRawEventsTable, kQZMEventsTable,
                            kQZMUserAttributesTable, kQZMQueueTable, kQZMEventFiltersTable, kQZMPropertyFiltersTable,
                            kQZMAudienceFilterValuesTable, kQZMPurchaseTransactionsTable, kQZMSubscriptionsTable,
                            kQZMConditionalPropertiesTable, kQZMMainEventParamsTable, kQZMODMValuesTable}) {
    sqliteStore_->noteLastingTableName(table);
  }
  attachBatchHooks();
  // The tables and their first row are the file's own upkeep, not writes
  // the process's end must refuse.
  sqliteStore_->setCommitsGated(false);
  absl::Cleanup gated = [store = sqliteStore_] { store->setCommitsGated(true); };

  if (Status ensured = ensureAllTables(); !ensured) {
    monitor()->logWithLevel(
        1, 12002, absl::StrCat("Failed to create or validate required database tables (", QZMAbslView(context), ")"));
    sqliteStore_->closeDatabase();
    sqliteStore_.reset();
    // Only a verdict against the file itself sets it aside: a busy, locked,
    // interrupted or refused statement, or one that failed for want of room,
    // leaves the file and its data for the next open.
    if (!QZMSqliteStore::isVerdictAgainstFile(ensured.error())) return ensured;
    // Tables the SDK cannot use go with their file, moved aside so that its
    // rows are not lost; the next open starts from an empty file.
    if (auto moved = QZMSqliteStore::moveDatabaseFilesAside(databasePath); !moved) {
      monitor()->logWithLevel(4, 12003,
                              absl::StrCat("Failed to delete old database file after failed validation. Error (",
                                           QZMAbslView(context), ")"),
                              moved.error());
    }
    return ensured;
  }
  if (Status initialized = initializeAppMetadata(); !initialized) {
    monitor()->logWithLevel(1, 12004,
                            absl::StrCat("Failed to initialize App Metadata table (", QZMAbslView(context), ")"));
    return initialized;
  }
  return {};
}

Status QZMDatabase::ensureAllTables() {
  auto held = store();
  if (!held) return held.error();
  QZMSqliteStore& sqlite = **held;
  const auto& schema = QZMMeasurementDatabaseSchema();
  if (schema.empty()) return {};
  // One transaction makes and checks every table, so a fresh file costs one
  // commit. A table whose columns changed is made new in its changed form,
  // as a rebuild would leave it; an older one is rebuilt after the
  // transaction, in one of its own.
  const QZMTableDescription* current = &schema.front();
  std::optional<Error> failed;
  auto fail = [&](const Status& status) {
    if (!status) failed = status.error();
    return status.ok();
  };
  auto changed = [](const QZMTableDescription& table, const QZMSqliteStore::ColumnInfo& info) {
    QZMSqliteStore::ColumnInfo out;
    for (const auto& entry : info) {
      if (entry.first == QZMSqliteStore::kPrimaryKeyColumnName) continue;
      auto change = table.modifiedColumns.find(entry.first);
      out.emplace_back(entry.first, change == table.modifiedColumns.end() ? entry.second : change->second);
    }
    return out;
  };
  auto ensure = [&](const QZMTableDescription& table) {
    current = &table;
    if (!table.modifiedColumns.empty()) {
      auto exists = sqlite.tableExists(table.name);
      if (!exists) return fail(exists.error());
      if (!*exists) {
        return fail(sqlite.ensureTableWithName(table.name, changed(table, table.elementaryColumns),
                                               changed(table, table.addOnColumns)));
      }
    }
    return fail(sqlite.ensureTableWithName(table.name, table.elementaryColumns, table.addOnColumns));
  };
  Status created = sqlite.performTransactionWithError([&] {
    for (const auto& table : schema) {
      if (!ensure(table)) return false;
    }
    return true;
  });
  if (created) {
    for (const auto& table : schema) {
      if (table.modifiedColumns.empty()) continue;
      current = &table;
      if (!fail(sqlite.ensureTableWithName(table.name, table.elementaryColumns, table.addOnColumns,
                                           table.modifiedColumns))) {
        break;
      }
    }
  }
  if (!failed && !created) failed = created.error();
  if (failed) {
    monitor()->logWithLevel(1, 12047, "Failed to ensure table. Table, error", current->name, *failed);
    return *failed;
  }
  return {};
}

Status QZMDatabase::initializeAppMetadata() {
  std::optional<Error> failure;
  Status transaction = performTransaction([&] {
    // The row itself is all that matters here; its fields are read elsewhere.
    auto rows = dataTypesFromTableWithName<Record>(kQZMAppMetadataTable, "rowid", kAppMetadataRowID,
                                                   [](const Record& row) -> Result<Record> { return row; });
    if (!rows) {
      monitor()->logWithLevel(1, 12005, "Failed to query app metadata");
      failure = rows.error();
      return false;
    }
    if (!rows->empty()) return true;
    // A new file starts at 0; a file whose row went keeps counting from what
    // its queue still holds.
    if (Status written = recreateAppMetadataRow(); !written) {
      monitor()->logWithLevel(1, 12006, "Unable to update the app metadata. Error", written.error());
      failure = written.error();
      return false;
    }
    return true;
  });
  if (transaction) return {};
  return failure ? *failure : transaction.error();
}

namespace {

// An index of the row, when it holds one the SDK could have written.
std::optional<std::int32_t> storedIndex(const QZMSqliteStore::Row& row, int column) {
  if (row.type(column) != SQLITE_INTEGER) return std::nullopt;
  const std::int64_t index = row.int64Value(column);
  if (index < 0 || index > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(index);
}

// A bundle time of the row, when it holds one.
std::optional<double> storedTime(const QZMSqliteStore::Row& row, int column) {
  if (row.type(column) != SQLITE_INTEGER && row.type(column) != SQLITE_FLOAT) return std::nullopt;
  const double seconds = row.doubleValue(column);
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  return seconds;
}

}  // namespace

Result<QZMAppMetadata> QZMDatabase::recoveredAppMetadata() {
  auto held = store();
  if (!held) return held.error();
  std::optional<std::int32_t> bundleIndex;
  std::optional<std::int32_t> deliveryIndex;
  std::optional<double> start;
  std::optional<double> end;
  Status read = (*held)->visitRowsForQuery(
      "SELECT last_bundle_index, last_delivery_index, last_bundle_start_timestamp, last_bundle_end_timestamp FROM "
      "app_metadata WHERE rowid = ?",
      {kAppMetadataRowID}, [&](const QZMSqliteStore::Row& row) {
        bundleIndex = storedIndex(row, 0);
        // Rows older than the column hold none: they start at 0.
        deliveryIndex = row.type(1) == SQLITE_NULL ? std::optional<std::int32_t>(0) : storedIndex(row, 1);
        start = storedTime(row, 2);
        end = storedTime(row, 3);
        return false;
      });
  if (!read) return read.error();
  auto queued = appMetadataOfQueuedBundles();
  if (!queued) return queued.error();
  if (*queued) {
    const QZMAppMetadata& last = **queued;
    bundleIndex = std::max(bundleIndex.value_or(0), last.lastBundleIndex());
    deliveryIndex = std::max(deliveryIndex.value_or(0), last.lastDeliveryIndex());
    if (!start) start = last.lastBundleStartTimestamp();
    if (!end) end = last.lastBundleEndTimestamp();
  }
  return *QZMAppMetadata::initWithLastBundleIndex(bundleIndex.value_or(0), deliveryIndex.value_or(0),
                                                  start.value_or(0.0), end.value_or(0.0));
}

Status QZMDatabase::recreateAppMetadataRow() {
  auto recovered = recoveredAppMetadata();
  if (!recovered) return recovered.error();
  auto held = store();
  if (!held) return held.error();
  // Not through the capped write: a row another writer left at another row
  // id must not keep this one out.
  return (*held)->upsertRecord({{"rowid", kAppMetadataRowID},
                                {"last_bundle_index", recovered->lastBundleIndex()},
                                {"last_delivery_index", recovered->lastDeliveryIndex()},
                                {"last_bundle_start_timestamp", recovered->lastBundleStartTimestamp()},
                                {"last_bundle_end_timestamp", recovered->lastBundleEndTimestamp()}},
                               kQZMAppMetadataTable);
}

Status QZMDatabase::updateAppMetadataRow(const Record& record) {
  auto held = store();
  if (!held) return held.error();
  if (Status updated = (*held)->updateRecord(record, kQZMAppMetadataTable, "rowid", kAppMetadataRowID); !updated) {
    return updated;
  }
  if ((*held)->rowsChangedByLastStatement() > 0) return {};
  // Another writer deleted the row: without it nothing could be counted or
  // bundled again until the next launch.
  if (Status recreated = recreateAppMetadataRow(); !recreated) return recreated;
  monitor()->logWithLevel(2, 12072, "App metadata was missing and is made anew");
  return updateDataType(record, kQZMAppMetadataTable, "rowid", kAppMetadataRowID);
}

namespace {

// A table name as SQL text, whatever it holds.
std::string quotedTableName(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

Status QZMDatabase::reset() {
  // The file stays where it is: another process of the program may have it
  // open, and must go on writing to this file, not to one unlinked under it.
  if (!sqliteStore_) {
    if (Status opened = initializeDatabaseResourcesWithContext("Reset", databasePath_); !opened) return opened;
  }
  auto held = store();
  if (!held) return held.error();
  QZMSqliteStore& sqlite = **held;
  // Every table of the file, those of other versions too, in one
  // transaction: a wipe is whole or not at all. Nothing of what it deletes
  // stays readable in the file: the user asked for it gone.
  return sqlite.eraseWith([&] {
    return performTransaction([&]() -> Status {
      std::vector<std::string> tables;
      Status listed = sqlite.visitRowsForQuery(
          "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite!_%' ESCAPE '!'", {},
          [&](const QZMSqliteStore::Row& row) {
            tables.emplace_back(row.text(0));
            return true;
          });
      if (!listed) return listed;
      for (const std::string& table : tables) {
        if (Status emptied = sqlite.deleteAllRecordsFromTableWithName(quotedTableName(table)); !emptied) {
          return emptied;
        }
      }
      return recreateAppMetadataRow();
    });
  });
}

Status QZMDatabase::performTransaction(const std::function<bool()>& block) { return runTransaction(block, nullptr); }

Status QZMDatabase::performTransaction(const std::function<Status()>& block) {
  std::optional<Error> cause;
  return runTransaction(
      [&] {
        Status done = block();
        if (!done) cause = done.error();
        return done.ok();
      },
      &cause);
}

Status QZMDatabase::performTransactionInBatch(const std::function<bool()>& block) {
  return runTransaction(block, nullptr, true);
}

Status QZMDatabase::runTransaction(const std::function<bool()>& block, const std::optional<Error>* cause,
                                   bool inBatch) {
  auto held = store();
  if (!held) return held.error();
  // A transaction may begin inside another's start, when that start ended a
  // lost batch and it was written again.
  const bool wasInTransaction = std::exchange(inTransaction_, true);
  // What a joined transaction that rolls back counted goes with it.
  const std::optional<QZMDailyCounts> countsBefore = batchDailyCounts_;
  const bool wasInBatchTransaction = std::exchange(inBatchTransaction_, inBatch);
  auto takeCountsBack = [&] { batchDailyCounts_ = (*held)->isBatchOpen() ? countsBefore : std::nullopt; };
  Status transaction;
  try {
    transaction = inBatch ? (*held)->performTransactionInBatch(block) : (*held)->performTransactionWithError(block);
  } catch (...) {
    inTransaction_ = wasInTransaction;
    inBatchTransaction_ = wasInBatchTransaction;
    takeCountsBack();
    afterCommit_.clear();
    throw;
  }
  inTransaction_ = wasInTransaction;
  inBatchTransaction_ = wasInBatchTransaction;
  if (!transaction) takeCountsBack();
  std::vector<std::function<void()>> committed = std::exchange(afterCommit_, {});
  if (!transaction) {
    // A block that said why it gave up is the reason; otherwise the store's.
    Error failure = cause && *cause ? **cause : transaction.error();
    if (!QZMSqliteStore::isRefusedByGate(failure)) {
      monitor()->logWithLevel(1, 12056, absl::StrCat("Transaction failed. ", failure.description));
    }
    return failure;
  }
  // In a batch still open they wait for its commit.
  if (inBatch && (*held)->isBatchOpen()) {
    for (auto& after : committed) batchAfterCommit_.push_back(std::move(after));
    return transaction;
  }
  for (auto& after : committed) after();
  return transaction;
}

void QZMDatabase::performAfterCommit(std::function<void()> block) {
  if (!block) return;
  if (inTransaction_) {
    afterCommit_.push_back(std::move(block));
  } else {
    block();
  }
}

// ---- Generic record operations ----

QZMDatabase::SharedLook::SharedLook(std::shared_ptr<QZMDatabase> database, QZMSqliteStore::LookIntent intent)
    : database_(std::move(database)), intent_(intent) {
  if (!database_ || !database_->sqliteStore_) return;
  storeSerialNumber_ = database_->sqliteStore_->serialNumber();
  database_->sqliteStore_->openSharedLook(intent_);
}

QZMDatabase::SharedLook::~SharedLook() {
  if (!database_ || !database_->sqliteStore_ || database_->sqliteStore_->serialNumber() != storeSerialNumber_) return;
  database_->sqliteStore_->closeSharedLook(intent_);
}

Result<QZMSqliteStore*> QZMDatabase::store() const {
  if (!sqliteStore_) return qzm_errorWithCode(2, "Database not open");
  return sqliteStore_.get();
}

Status QZMDatabase::visitRowsFromTableWithName(std::string_view table, std::int64_t tableLimit,
                                               const QZMSqliteStore::RecordVisitor& visitor) {
  auto held = store();
  if (!held) return held.error();
  return (*held)->visitRecordsForQuery(
      absl::StrCat("SELECT rowid, * FROM ", QZMAbslView(table), " ORDER BY rowid LIMIT ", tableLimit), {}, visitor);
}

Status QZMDatabase::visitRowsFromTableWithName(std::string_view table, std::string_view columnName,
                                               const Object& columnValue,
                                               const QZMSqliteStore::RecordVisitor& visitor) {
  auto held = store();
  if (!held) return held.error();
  return (*held)->visitRecordsForQuery(
      absl::StrCat("SELECT rowid, * FROM ", QZMAbslView(table), " WHERE ", QZMAbslView(columnName), " = ?"),
      {columnValue}, visitor);
}

Status QZMDatabase::insertDataType(const Record& record, std::string_view inTableWithName) {
  if (inTableWithName.empty()) return qzm_errorWithCode(1, "Received empty table name for inserting");
  if (record.empty()) return qzm_errorWithCode(2, "Failed to insert empty record");
  auto held = store();
  if (!held) return held.error();
  return (*held)->upsertRecord(record, inTableWithName);
}

Status QZMDatabase::upsertDataType(const Record& record, std::string_view inTableWithName, std::string_view columnName,
                                   const Object& columnValue, std::int64_t tableLimit) {
  if (record.empty()) return qzm_errorWithCode(1, "Received empty data type to upsert");
  if (inTableWithName.empty()) return qzm_errorWithCode(1, "Received empty table name for checking upsert");
  // Without a key every row would count as this record's, and the cap would
  // never hold.
  if (columnName.empty() || columnValue.isNull()) return qzm_errorWithCode(1, "Received empty key for checking upsert");
  auto held = store();
  if (!held) return held.error();
  auto existing = (*held)->rowCountForTableWithName(inTableWithName, columnName, columnValue);
  if (!existing) return existing.error();
  if (*existing == 0) {
    auto total = (*held)->rowCountForTableWithName(inTableWithName);
    if (!total) return total.error();
    if (*total >= tableLimit) return qzm_errorWithCode(2, "Failed to insert data type. Table is full");
  }
  return (*held)->upsertRecord(record, inTableWithName);
}

Status QZMDatabase::updateDataType(const Record& record, std::string_view inTableWithName, std::string_view columnName,
                                   const Object& columnValue) {
  if (record.empty()) return qzm_errorWithCode(1, "Received empty data type to update");
  if (inTableWithName.empty()) return qzm_errorWithCode(1, "Received empty table name for updating");
  auto held = store();
  if (!held) return held.error();
  auto missing = [] { return qzm_errorWithCode(2, "Failed to update record. Item doesn't exist"); };
  if (columnName.empty() || columnValue.isNull()) return missing();
  // An update that matched no row wrote nothing: the row is looked for by
  // the update itself, as every event updates the daily counts.
  if (Status updated = (*held)->updateRecord(record, inTableWithName, columnName, columnValue); !updated) {
    return updated;
  }
  if ((*held)->rowsChangedByLastStatement() == 0) return missing();
  return {};
}
