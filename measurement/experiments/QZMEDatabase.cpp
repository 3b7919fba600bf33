/*
 * Keeps experiment snapshots in an SQLite file through QZMSqliteStore, in three tables (pending,
 * activated, launched) that share one column layout keyed by SDK name, so each table holds at most
 * one row per SDK. initWithPath opens the store and ensures the tables. Every later operation
 * first asks store(), which gives a code-2 error while no store is held, so a database that failed
 * to open or was deleted fails each call instead of touching a null store. Snapshots are written
 * as encoded protobuf bytes with a time and an optional manual-activation flag, and read back
 * through QZMESnapshotFromRow, which leaves out rows it cannot decode. activateSnapshot splits a
 * snapshot between the launched and activated tables and trims pending rows, while
 * deleteStaleActivatedSnapshots and activatePendingSnapshotsAutomatically apply the start-up
 * rules.
 */
#include "measurement/experiments/QZMEDatabase.h"

#include <string>

#include "absl/cleanup/cleanup.h"
#include "measurement/experiments/QZMEMonitor.h"
#include "measurement/foundation/QZMError.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "platform/foundation/Clock.h"

namespace {

using foundation::Error;
using foundation::Object;
using foundation::Result;
using foundation::Status;

// Column names shared by the schema, the upserts, the deletes and row decoding; the query in
// activatePendingSnapshotsAutomatically spells manually_activated and the pending table name
// literally, so a rename here must change that string too.
constexpr const char* kSDKNameColumn = "sdk_name";
constexpr const char* kSnapshotColumn = "snapshotProto";
constexpr const char* kTimestampColumn = "timestamp";
constexpr const char* kManuallyActivatedColumn = "manually_activated";
// Row cap for fetchAllSnapshotsFromTable: rows past the first 100000 by rowid are not returned.
constexpr std::int64_t kTableReadLimit = 100000;

// Never destroyed: the worker may still open the database while the program ends.
const QZMSqliteStore::ColumnInfo& snapshotColumns() {
  // sdk_name is the PRIMARY KEY, which is what lets upsertRecord replace an SDK's row instead of
  // adding a second one; manually_activated is the only nullable column, left unset when
  // upsertSnapshot gets no flag. The local static is built once, on first call, even with
  // concurrent callers.
  static const auto* columns = new QZMSqliteStore::ColumnInfo{
      {kSDKNameColumn, "TEXT NOT NULL PRIMARY KEY"},
      {kSnapshotColumn, "BLOB NOT NULL"},
      {kTimestampColumn, "REAL NOT NULL"},
      {kManuallyActivatedColumn, "INTEGER"},
  };
  return *columns;
}

// Errors in kQZMEErrorDomain, as opposed to the ones qzm_errorWithCode makes elsewhere in this
// file.
Error experimentError(std::int64_t code, std::string description) {
  return Error(kQZMEErrorDomain, code, std::move(description));
}

// Used only for log lines: the row's SDK name, or an empty string when the column is missing or
// not text, so a row that cannot be decoded can still be named.
std::string rowSDKName(const QZMSqliteStore::Record& row) {
  auto found = row.find(kSDKNameColumn);
  return found != row.end() && found->second.isString() ? *found->second.string() : std::string();
}

}  // namespace

// Each failing step gives nullopt rather than an error: a missing or non-blob snapshot column,
// bytes that do not parse, or a message QZMESnapshot will not accept. Callers log and skip such
// rows.
std::optional<QZMESnapshot> QZMESnapshotFromRow(const QZMSqliteStore::Record& row) {
  auto bytes = row.find(kSnapshotColumn);
  if (bytes == row.end() || !bytes->second.isData()) return std::nullopt;
  std::unique_ptr<QZMPBSnapshot> message = QZMPBSnapshot::initWithBuffer(*bytes->second.data());
  if (!message) return std::nullopt;
  std::optional<QZMESnapshot> snapshot = QZMESnapshot::initWithProtobuf(*message);
  if (!snapshot) return std::nullopt;
  // The column's time replaces the snapshot's; a row without a numeric time keeps what
  // initWithProtobuf gave, and the same holds for a NULL manually_activated below.
  if (auto time = row.find(kTimestampColumn); time != row.end() && time->second.isNumber()) {
    snapshot->setTimestamp(time->second.doubleValue());
  }
  if (auto flag = row.find(kManuallyActivatedColumn); flag != row.end() && flag->second.isNumber()) {
    snapshot->setManuallyActivated(flag->second.boolValue());
  }
  return snapshot;
}

// An absent path and an empty one are both refused before any file work, with a log line and
// nullptr.
std::shared_ptr<QZMEDatabase> QZMEDatabase::initWithPath(const std::optional<std::string>& path) {
  if (!path || path->empty()) {
    QZMEMonitor::shared()->logWithLevel(1, 810000, "Cannot initialize the database with invalid path");
    return nullptr;
  }
  // The constructor is private, so make_shared cannot reach it and a plain new is wrapped instead.
  std::shared_ptr<QZMEDatabase> database(new QZMEDatabase());
  // On failure the object is dropped with no store held, so its destructor closes nothing.
  if (!database->initializeDatabaseResourcesWithContext("Init", *path)) return nullptr;
  return database;
}

// Only a held store is closed; closeAndDelete and a failed initialization have already released
// theirs.
QZMEDatabase::~QZMEDatabase() {
  if (sqliteStore_) sqliteStore_->closeDatabase();
}

// databasePath_ is stored before the open, so even after a failure reset() and closeAndDelete
// still know which file to reopen or delete.
bool QZMEDatabase::initializeDatabaseResourcesWithContext(std::string_view context, const std::string& databasePath) {
  auto monitor = QZMEMonitor::shared();
  databasePath_ = databasePath;
  // Dropping the old store first means a failed open leaves the object closed rather than still
  // holding the previous file.
  sqliteStore_.reset();
  auto opened = QZMSqliteStore::initWithDatabasePath(databasePath);
  if (!opened) {
    monitor->logWithLevel(1, 810001, "Failed to open database (" + std::string(context) + ")", opened.error());
    return false;
  }
  sqliteStore_ = std::move(*opened);
  // The tables are the file's own upkeep, not writes the process's end must
  // refuse.
  sqliteStore_->setCommitsGated(false);
  // The cleanup holds its own copy of the shared_ptr, so it re-gates commits on every return path,
  // including the failure path below that resets sqliteStore_ before returning.
  absl::Cleanup gated = [store = sqliteStore_] { store->setCommitsGated(true); };
  // ensureAllTables stops at the first table that fails, so later tables may be left unchecked.
  if (Status ensured = ensureAllTables(); !ensured) {
    monitor->logWithLevel(1, 810002,
                          "Failed to create or validate required database tables (" + std::string(context) + ")");
    // The store is closed and released before its files are moved, leaving this object closed;
    // later calls get code-2 errors until a reopen.
    sqliteStore_->closeDatabase();
    sqliteStore_.reset();
    // Only a verdict against the file itself sets it aside: any other
    // failure leaves it and its rows for the next open.
    if (!QZMSqliteStore::isVerdictAgainstFile(ensured.error())) return false;
    // Moved aside, not deleted: its rows are kept beside the empty file that
    // the next start makes.
    if (auto moved = QZMSqliteStore::moveDatabaseFilesAside(databasePath); !moved) {
      // A failed move is only logged; the result is false either way, and the file stays in place
      // for the next open.
      monitor->logWithLevel(
          4, 810003,
          "Failed to delete old database file after failed validation. Error (" + moved.error().description + ")");
    }
    return false;
  }
  return true;
}

// Goes through store(), so a closed database yields the code-2 error. The three tables get the
// same columns in a fixed order, pending first, and the first failure is logged with the table's
// name and returned.
Status QZMEDatabase::ensureAllTables() {
  auto store = this->store();
  if (!store) return store.error();
  for (const char* table : {kQZMEPendingSnapshotTable, kQZMEActivatedSnapshotTable, kQZMELaunchedSnapshotTable}) {
    Status ensured = (*store)->ensureTableWithName(table, snapshotColumns(), {}, QZMSqliteStore::ModifyColumnInfo{});
    if (!ensured) {
      QZMEMonitor::shared()->logWithLevel(1, 810004, "Failed to ensure table. Table, error", table, ensured.error());
      return ensured;
    }
  }
  return {};
}

// With a store held it closes and deletes through the store; without one it deletes the files at
// the remembered path, and an empty path counts as a failure. The store is released in both cases,
// so later calls fail with code 2 until reset() or a new init opens the file again.
void QZMEDatabase::closeAndDelete() {
  bool deleted = sqliteStore_ ? sqliteStore_->closeAndDeleteDatabase()
                              : !databasePath_.empty() && QZMSqliteStore::deleteDatabaseFilesAtPath(databasePath_).ok();
  if (!deleted) QZMEMonitor::shared()->logWithLevel(4, 810005, "Failed to delete database data");
  sqliteStore_.reset();
}

void QZMEDatabase::reset() {
  // Emptied in place, never deleted: another process of the program may
  // have the file open and must go on with this file, not an unlinked one.
  if (!sqliteStore_ && !initializeDatabaseResourcesWithContext("Reset", databasePath_)) {
    // Reopening failed, so nothing is emptied.
    QZMEMonitor::shared()->logWithLevel(1, 810006, "Cannot re-initialize the database");
    return;
  }
  // Nothing of what it deletes stays readable in the file.
  Status emptied = sqliteStore_->eraseWith([this] {
    // All three deletes run in one transaction and the first false rolls every table back, so the
    // tables are never left partly emptied.
    return sqliteStore_->performTransactionWithError([this] {
      for (const char* table : {kQZMEPendingSnapshotTable, kQZMEActivatedSnapshotTable, kQZMELaunchedSnapshotTable}) {
        if (!sqliteStore_->deleteAllRecordsFromTableWithName(table)) return false;
      }
      return true;
    });
  });
  // What the process's end refused is done by the next run's reset.
  if (!emptied && !QZMSqliteStore::isRefusedByGate(emptied.error())) {
    // Same code as the reopen failure above, so both read as the reset failing.
    QZMEMonitor::shared()->logWithLevel(1, 810006, "Cannot re-initialize the database");
  }
}

// sqliteStore_ is null before a successful open, after closeAndDelete and after a failed table
// check.
Result<QZMSqliteStore*> QZMEDatabase::store() {
  if (!sqliteStore_) return qzm_errorWithCode(2, "The experiments database is not open");
  return sqliteStore_.get();
}

// A gate refusal is returned to the caller but not logged; every other failure is logged here as
// well as returned.
Status QZMEDatabase::performTransaction(const std::function<bool()>& block) {
  auto store = this->store();
  if (!store) return store.error();
  Status done = (*store)->performTransactionWithError(block);
  if (!done && !QZMSqliteStore::isRefusedByGate(done.error())) {
    QZMEMonitor::shared()->logWithLevel(1, 810007, "Transaction failed. " + done.error().description);
  }
  return done;
}

// Rows are read with their rowid and ordered by it, and the limit is written into the query text
// as a number.
Result<std::vector<QZMSqliteStore::Record>> QZMEDatabase::allDataTypesFromTableWithName(std::string_view table,
                                                                                        std::int64_t tableLimit) {
  auto store = this->store();
  if (!store) return store.error();
  return (*store)->recordsForQuery(
      "SELECT rowid, * FROM " + std::string(table) + " ORDER BY rowid LIMIT " + std::to_string(tableLimit), {});
}

// Only a failed query or a closed store fails the call; an undecodable row is logged with its
// table and SDK name and left out, so a table whose rows are all damaged yields an empty vector.
Result<std::vector<QZMESnapshot>> QZMEDatabase::fetchAllSnapshotsFromTable(std::string_view table) {
  auto rows = allDataTypesFromTableWithName(table, kTableReadLimit);
  if (!rows) return rows.error();
  std::vector<QZMESnapshot> snapshots;
  snapshots.reserve(rows->size());
  for (const auto& row : *rows) {
    if (std::optional<QZMESnapshot> snapshot = QZMESnapshotFromRow(row)) {
      snapshots.push_back(std::move(*snapshot));
    } else {
      QZMEMonitor::shared()->logWithLevel(1, 810008, "Skipped a stored snapshot that cannot be read. Table, SDK name",
                                          std::string(table), rowSDKName(row));
    }
  }
  return snapshots;
}

Result<std::vector<QZMESnapshot>> QZMEDatabase::fetchAllActivatedSnapshots() {
  return fetchAllSnapshotsFromTable(kQZMEActivatedSnapshotTable);
}

Result<std::vector<QZMESnapshot>> QZMEDatabase::fetchAllPendingSnapshots() {
  return fetchAllSnapshotsFromTable(kQZMEPendingSnapshotTable);
}

Result<std::vector<QZMESnapshot>> QZMEDatabase::fetchAllLaunchedSnapshots() {
  return fetchAllSnapshotsFromTable(kQZMELaunchedSnapshotTable);
}

// Checks run in order (open store, non-empty SDK name in the message, encodable message) and each
// returns before anything is written. The SDK name becomes the row key, so a second upsert for the
// same name replaces the first row.
Status QZMEDatabase::upsertSnapshot(const QZMPBSnapshot& snapshot, std::string_view intoTableName, double timestamp,
                                    std::optional<bool> manuallyActivated) {
  auto store = this->store();
  if (!store) return store.error();
  std::optional<std::string> name = NANOGetString(&snapshot, QZMPBSnapshot::kSdkName);
  if (!name || name->empty()) return qzm_errorWithCode(1, "Received a snapshot without SDK name");
  std::optional<foundation::Data> bytes = snapshot.protoBuffer();
  if (!bytes) return qzm_errorWithCode(1, "Cannot encode the snapshot");
  QZMSqliteStore::Record record{
      {kSDKNameColumn, Object(*name)},
      {kTimestampColumn, Object(timestamp)},
      {kSnapshotColumn, Object(std::move(*bytes))},
  };
  // Stored as integer 1 or 0 to fit the INTEGER column; with no flag the column is left out of the
  // record.
  if (manuallyActivated) record[kManuallyActivatedColumn] = Object(std::int64_t{*manuallyActivated ? 1 : 0});
  return (*store)->upsertRecord(record, intoTableName);
}

// Not a transaction of its own: snapshots written before a failing one stay written unless the
// caller wraps the call in performTransaction. An empty vector succeeds without touching the
// store.
Status QZMEDatabase::upsertPendingExperimentSnapshots(const std::vector<QZMESnapshot>& snapshots) {
  for (const QZMESnapshot& snapshot : snapshots) {
    std::unique_ptr<QZMPBSnapshot> message = snapshot.proto();
    if (!message) return qzm_errorWithCode(1, "Cannot encode the snapshot of " + snapshot.SDKName());
    Status stored =
        upsertSnapshot(*message, kQZMEPendingSnapshotTable, snapshot.timestamp(), snapshot.manuallyActivated());
    if (!stored) return stored;
  }
  return {};
}

// Experiments with ID 0 go to the launched row and all others to the activated row, both with
// manuallyActivated false and the given time. Example: IDs {0, 5, 7} give a launched row with
// experiment 0 and an activated row with 5 and 7. Without an ID-0 experiment the launched row is
// left as it was. Pending rows are dropped only when their time is at most the given time: at time
// 100, a pending row stamped 100 goes while one stamped 101 stays.
Status QZMEDatabase::activateSnapshot(const QZMESnapshot* snapshot, double timestamp) {
  if (!snapshot) return experimentError(1, "Received nil pending snapshot");
  auto store = this->store();
  if (!store) return store.error();

  std::vector<QZMEExperiment> launched;
  std::vector<QZMEExperiment> others;
  for (const auto& [id, experiment] : snapshot->experimentsByExperimentID()) {
    (id == 0 ? launched : others).push_back(experiment);
  }
  // Each part is a new snapshot carrying only the SDK name and the chosen experiments.
  auto upsertPart = [&](const std::vector<QZMEExperiment>& experiments, const char* table) -> Status {
    std::optional<QZMESnapshot> part = QZMESnapshot::initWithSDKName(snapshot->SDKName(), experiments);
    std::unique_ptr<QZMPBSnapshot> message = part ? part->proto() : nullptr;
    if (!message) return qzm_errorWithCode(1, "Cannot encode the snapshot of " + snapshot->SDKName());
    return upsertSnapshot(*message, table, timestamp, false);
  };
  if (!launched.empty()) {
    // The launched row is written first, so if the activated step fails the launched write stays
    // unless the caller's transaction rolls it back.
    if (Status stored = upsertPart(launched, kQZMELaunchedSnapshotTable); !stored) return stored;
  }
  // An activation without experiments ends the SDK's experiments, on disk as
  // in memory; a row left behind would bring them back at the next start.
  Status activated = others.empty() ? deleteExperimentsOfSDKName(snapshot->SDKName(), kQZMEActivatedSnapshotTable)
                                    : upsertPart(others, kQZMEActivatedSnapshotTable);
  if (!activated) return activated;

  // sdk_name is the primary key, so at most one pending row can match.
  auto deleted = (*store)->deleteRecordsFromTableWithName(
      kQZMEPendingSnapshotTable, std::string(kSDKNameColumn) + " = ? AND " + kTimestampColumn + " <= ?",
      {Object(snapshot->SDKName()), Object(timestamp)});
  if (!deleted) return deleted.error();
  return {};
}

// The cutoff is now minus kQZMEActivatedSnapshotLifetime, and a row stamped exactly at the cutoff
// is deleted too.
Status QZMEDatabase::deleteStaleActivatedSnapshots() {
  auto store = this->store();
  if (!store) return store.error();
  auto deleted =
      (*store)->deleteRecordsFromTableWithName(kQZMEActivatedSnapshotTable, std::string(kTimestampColumn) + " <= ?",
                                               {Object(foundation::now() - kQZMEActivatedSnapshotLifetime)});
  if (!deleted) return deleted.error();
  return {};
}

Status QZMEDatabase::activatePendingSnapshotsAutomatically() {
  auto store = this->store();
  if (!store) return store.error();
  // In SQL a NULL flag compared with true yields NULL, not true, so only rows whose flag is stored
  // as false are picked, not rows with no flag.
  auto rows = (*store)->recordsForQuery(
      "SELECT rowid,* FROM pending_snapshot_table WHERE NOT manually_activated = ? ORDER BY rowid", {Object(true)});
  if (!rows) return rows.error();
  for (const auto& row : *rows) {
    std::optional<QZMESnapshot> snapshot = QZMESnapshotFromRow(row);
    if (!snapshot) {
      // One damaged row must not keep every other SDK from starting.
      QZMEMonitor::shared()->logWithLevel(1, 810008, "Skipped a stored snapshot that cannot be read. Table, SDK name",
                                          kQZMEPendingSnapshotTable, rowSDKName(row));
      continue;
    }
    // Activation uses the row's own time, which already removes this pending row, and the delete
    // below then clears the SDK's pending row unconditionally. The first failure is returned, so
    // inside the caller's transaction every activation done so far rolls back with it.
    if (Status activated = activateSnapshot(&*snapshot, snapshot->timestamp()); !activated) return activated;
    if (Status deleted = deletePendingExperimentsOfSDKName(snapshot->SDKName()); !deleted) return deleted;
  }
  return {};
}

// Only this variant refuses an empty name; the pending and launched deletes pass it through.
Status QZMEDatabase::deleteActivatedExperimentsOfSDKName(std::string_view SDKName) {
  if (SDKName.empty()) return experimentError(1, "Received empty SDK Name");
  return deleteExperimentsOfSDKName(SDKName, kQZMEActivatedSnapshotTable);
}

Status QZMEDatabase::deletePendingExperimentsOfSDKName(std::string_view SDKName) {
  return deleteExperimentsOfSDKName(SDKName, kQZMEPendingSnapshotTable);
}

Status QZMEDatabase::deleteLaunchedExperimentSDKName(std::string_view SDKName) {
  return deleteExperimentsOfSDKName(SDKName, kQZMELaunchedSnapshotTable);
}

// Deletes by the sdk_name key, so at most one row goes; a name with no row is up to the store to
// report.
Status QZMEDatabase::deleteExperimentsOfSDKName(std::string_view SDKName, std::string_view fromTableName) {
  auto store = this->store();
  if (!store) return store.error();
  return (*store)->deleteRecordFromTableWithName(fromTableName, kSDKNameColumn, Object(SDKName));
}
