/*
 * Tests for QZMDatabase that open it on its real application-support file and check what ends up
 * on disk. The fixture computes the file path once per test. `open()` goes through
 * `initWithDatabaseName`, while `writeOldFile` bypasses the class with raw SQLite to stage files
 * of older or hostile layouts. `changeCounter` reads the SQLite header to tell whether an open
 * committed anything. The cases cover creation, migration, damaged and unmigratable files, opens
 * under a refusing commit gate, capped upserts, updates, generic reads, transactions, after-commit
 * work and reset.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "absl/cleanup/cleanup.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMFileLocations.h"
#include "measurement/foundation/testkit/FoundationTestKit.h"
#include "platform/foundation/Files.h"

namespace database_test {

namespace {

using foundation::Data;
using foundation::Object;
using foundation::Result;
using Record = QZMDatabase::Record;

// Fixture shared by every test here: `path` is filled in SetUp, and the helpers either drive
// QZMDatabase or write the file directly so a test can stage a layout the class would never
// produce.
class Database : public testkit::FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    // Runs after the base SetUp. The first test checks that `databasePath()` of an opened database
    // equals this value, so raw SQLite helpers and the class touch the same file.
    path = QZMApplicationSupportFilePath(kQZMDatabaseName);
  }

  // Reports a failed open as a non-fatal expectation carrying the error text, and returns null so
  // each caller can stop with `ASSERT_TRUE` on the pointer.
  std::shared_ptr<QZMDatabase> open() {
    auto database = QZMDatabase::initWithDatabaseName(kQZMDatabaseName, nullptr);
    EXPECT_TRUE(database.ok()) << (database.ok() ? "" : database.error().text());
    return database.ok() ? *database : nullptr;
  }

  // A file laid out by raw SQL, as an older release left it.
  void writeOldFile(const std::string& sql) {
    // sqlite3_open creates a missing file but not its missing directories, so the parent directory
    // is made first.
    ASSERT_TRUE(foundation::createDirectory(foundation::deletingLastPathComponent(path)).ok());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    // Streams SQLite's error text into the failure message; sqlite3_free accepts the null left
    // behind when the script succeeds.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
    sqlite3_free(message);
    sqlite3_close(db);
  }

  // Queries the underlying store directly with no bound arguments, so tests see raw column values,
  // including `rowid` when the query selects it.
  static std::vector<Record> rows(QZMDatabase& database, const std::string& query) {
    return database.sqliteStore()->recordsForQuery(query, {}).value();
  }

  // SQLite's file change counter: it moves with every committed write.
  std::uint32_t changeCounter() {
    auto bytes = foundation::readFile(path).value();
    // Bytes 24–27 of the SQLite header hold the change counter, stored big-endian. For example,
    // bytes 00 00 01 02 give 1<<8 | 2 = 258.
    return std::uint32_t{bytes[24]} << 24 | std::uint32_t{bytes[25]} << 16 | std::uint32_t{bytes[26]} << 8 | bytes[27];
  }

  // Identity conversion, passed as the create block so the generic read methods return rows
  // unchanged.
  static Result<Record> asRow(const Record& row) { return row; }

  std::string path;
};

// Scope block: this database is destroyed before the reopen below, so the second open starts from
// the file alone.
TEST_F(Database, NewFileGetsEveryTableAndOneAppMetadataRowAndReopeningWritesNothing) {
  {
    auto database = open();
    ASSERT_TRUE(database);
    EXPECT_EQ(database->databasePath(), path);
    // Builds the expected column map from the schema and compares it with the live table. The
    // primary key column is skipped. Elementary and modified columns keep only their first word,
    // so "TEXT NOT NULL" becomes "TEXT"; a declaration with no space stays whole because `find`
    // returns npos. Add-on columns are compared whole.
    for (const auto& table : QZMMeasurementDatabaseSchema()) {
      auto info = database->sqliteStore()->columnInfoForTableWithName(table.name).value();
      std::map<std::string, std::string> expected;
      for (const auto& [column, declaration] : table.elementaryColumns) {
        if (column != QZMSqliteStore::kPrimaryKeyColumnName)
          expected[column] = declaration.substr(0, declaration.find(' '));
      }
      for (const auto& [column, declaration] : table.addOnColumns) expected[column] = declaration;
      for (const auto& [column, declaration] : table.modifiedColumns)
        expected[column] = declaration.substr(0, declaration.find(' '));
      EXPECT_EQ(info, expected) << table.name;
    }
    EXPECT_EQ(QZMMeasurementDatabaseSchema().size(), 14u);
    EXPECT_EQ(database->sqliteStore()->columnInfoForTableWithName("raw_events")->at("timestamp"), "REAL");

    // A fresh file gets exactly one metadata row, rowid 1, with zeroed counters and timestamps and
    // a NULL `day`.
    auto metadata = rows(*database, "SELECT rowid, * FROM app_metadata");
    ASSERT_EQ(metadata.size(), 1u);
    EXPECT_EQ(metadata[0].at("rowid"), Object(1));
    EXPECT_EQ(metadata[0].at("last_bundle_index"), Object(0));
    EXPECT_EQ(metadata[0].at("last_delivery_index"), Object(0));
    EXPECT_EQ(metadata[0].at("last_bundle_start_timestamp"), Object(0.0));
    EXPECT_EQ(metadata[0].at("last_bundle_end_timestamp"), Object(0.0));
    EXPECT_EQ(metadata[0].at("day"), Object());
  }
  // Checked after the first database has gone out of scope.
  EXPECT_TRUE(foundation::isExcludedFromBackup(path));
  // Reopening an already current file must commit nothing, so the header counter stays the same; a
  // second metadata row would also break the row count below.
  const auto before = changeCounter();
  auto database = open();
  ASSERT_TRUE(database);
  EXPECT_EQ(changeCounter(), before);
  EXPECT_EQ(database->sqliteStore()->rowCountForTableWithName("app_metadata").value(), 1);
}

// The old raw_events stores `timestamp` as INTEGER and lacks `is_realtime`. Migration turns the
// column into REAL (1700000000 becomes 1700000000.0), keeps rowids 5 and 8, and leaves the added
// column NULL in the existing rows.
TEST_F(Database, OlderFileIsMigratedKeepingItsRows) {
  writeOldFile(
      "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, metadata_fingerprint INTEGER NOT "
      "NULL, data BLOB NOT NULL);"
      "INSERT INTO raw_events (rowid, name, timestamp, metadata_fingerprint, data) VALUES "
      "(5, '_s', 1700000000, -42, x'0a01'), (8, 'buy', 1700000001, 7, x'0b');"
      "CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL, is_realtime INTEGER);"
      "INSERT INTO queue VALUES (x'1f8b', 1700000002.5, 0);"
      "CREATE TABLE app_metadata (last_bundle_index INTEGER NOT NULL, last_bundle_end_timestamp REAL NOT NULL);"
      "INSERT INTO app_metadata (rowid, last_bundle_index, last_bundle_end_timestamp) VALUES (1, 41, 1699999999.0);");
  auto database = open();
  ASSERT_TRUE(database);

  EXPECT_EQ(database->sqliteStore()->columnInfoForTableWithName("raw_events")->at("timestamp"), "REAL");
  auto raw = rows(*database, "SELECT rowid, * FROM raw_events ORDER BY rowid");
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0], (Record{{"rowid", 5},
                            {"name", "_s"},
                            {"timestamp", 1700000000.0},
                            {"metadata_fingerprint", -42},
                            {"data", Data{0x0a, 0x01}},
                            {"is_realtime", Object()}}));
  EXPECT_EQ(raw[1].at("rowid"), Object(8));

  // The queue gains `retry_count`, NULL in the migrated row, while its existing values come
  // through unchanged.
  auto queue = rows(*database, "SELECT * FROM queue");
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].at("retry_count"), Object());
  EXPECT_EQ(queue[0].at("bundle_end_timestamp"), Object(1700000002.5));

  // The existing metadata row is kept, not rewritten.
  auto metadata = rows(*database, "SELECT rowid, * FROM app_metadata");
  ASSERT_EQ(metadata.size(), 1u);
  EXPECT_EQ(metadata[0].at("last_bundle_index"), Object(41));
  // Columns added to app_metadata come in as NULL on the kept row, not as the 0 a fresh file gets.
  EXPECT_EQ(metadata[0].at("last_delivery_index"), Object());
}

// 8192 bytes of a single repeated value make no valid SQLite header; the open still succeeds, on a
// fresh file that again holds one metadata row.
TEST_F(Database, DamagedFileIsReplacedByAnEmptyOne) {
  ASSERT_TRUE(foundation::writeFileAtomically(path, std::string(8192, '\x5a')).ok());
  auto database = open();
  ASSERT_TRUE(database);
  EXPECT_EQ(database->sqliteStore()->rowCountForTableWithName("app_metadata").value(), 1);
}

// The old `events` table carries an extra NOT NULL column `owner` that the schema does not know,
// so the schema cannot be made. The open fails with that description, logs one 12047 line naming
// the table and one 12002 line, and moves the file to `path + ".corrupt"`.
TEST_F(Database, FileWhoseSchemaCannotBeMadeIsClosedAndMovedAsideAndTheNextOpenStartsEmpty) {
  writeOldFile(
      "CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL, "
      "current_bundle_count INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL, owner TEXT NOT NULL);"
      "INSERT INTO events VALUES ('kept', 1, 1, 2.5, 'me');");
  auto failed = QZMDatabase::initWithDatabaseName(kQZMDatabaseName, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().description, "Table contains unknown non-optional columns");
  ASSERT_EQ(linesWithCode(12047).size(), 1u);
  EXPECT_EQ(linesWithCode(12047)[0].contexts[0], "events");
  ASSERT_EQ(linesWithCode(12002).size(), 1u);
  EXPECT_EQ(linesWithCode(12002)[0].message, "Failed to create or validate required database tables (Init)");
  EXPECT_FALSE(foundation::fileExists(path));
  // Its rows are kept beside it, as a file SQLite still reads.
  ASSERT_TRUE(foundation::fileExists(path + ".corrupt"));
  {
    auto kept = QZMSqliteStore::initWithDatabasePath(path + ".corrupt");
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ((*kept)->rowCountForTableWithName("events").value(), 1);
  }

  // With the old file gone, the next open builds `events` from scratch, with the 10 columns the
  // test expects.
  auto database = open();
  ASSERT_TRUE(database);
  EXPECT_EQ(database->sqliteStore()->columnsForTableWithName("events")->size(), 10u);
}

// The first open of an empty file must need at most two commits: one for all tables and one for
// the metadata row.
TEST_F(Database, SchemaIsLaidOutInOneTransactionThatAFailingTableRollsBack) {
  {
    auto database = open();
    ASSERT_TRUE(database);
  }
  // The tables and the app metadata row: two commits, however many tables.
  EXPECT_LE(changeCounter(), 2u);

  // The second half stages only the unmigratable `events` table. Any table created before it
  // failed must vanish with the rollback, leaving just `events` in the moved-aside file.
  ASSERT_TRUE(foundation::removeItem(path).ok());
  writeOldFile(
      "CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL, "
      "current_bundle_count INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL, owner TEXT NOT NULL);");
  ASSERT_FALSE(QZMDatabase::initWithDatabaseName(kQZMDatabaseName, nullptr).ok());
  // The tables made before the failing one went with the rollback.
  auto kept = QZMSqliteStore::initWithDatabasePath(path + ".corrupt");
  ASSERT_TRUE(kept.ok());
  auto tables = (*kept)->recordsForQuery("SELECT name FROM sqlite_master WHERE type = 'table'", {});
  ASSERT_TRUE(tables.ok());
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ(tables->front().at("name"), Object("events"));
}

// gWaits counts busy waits through the test hook. gRefuseCommits switches the gate between
// allowing and refusing commits.
std::atomic<int> gWaits{0};
std::atomic<bool> gRefuseCommits{false};

// The process's end as the store's gate sees it: commits refused when asked,
// and a wait ended once it has gone on for a while.
const QZMSqliteStore::CommitGate kEndingProcess = {
    .mayCommit = [] { return !gRefuseCommits.load(); },
    .commitEnded = [](bool) {},
    .mayWait = [] { return gWaits.load() < 25; },
};

// An older file opened while the process ends: a wait for another program
// that holds the file, ended by the process's end, fails the open but says
// nothing against the file, which keeps its data for the next open; commits
// the end refuses do not touch the open's own upkeep of the tables, which is
// made, while the writes after it stay refused.
TEST_F(Database, AnOpenAtTheProcessEndNeverSetsTheFileAside) {
  // Restores the default gate and hook however the test exits, including early ASSERT returns, so
  // later tests run ungated.
  absl::Cleanup ungate = [] {
    QZMSqliteStore::setCommitGate({});
    QZMSqliteStore::setBeforeBusyWaitForTests(nullptr);
  };
  QZMSqliteStore::setBeforeBusyWaitForTests([] { ++gWaits; });
  QZMSqliteStore::setCommitGate(kEndingProcess);
  // Case one lets commits through but has another connection hold the write lock. Case two has no
  // lock but refuses every commit.
  struct Case {
    const char* title;
    bool otherProgramWrites;
    bool opens;
  } cases[] = {
      {"another program writes to the file until the wait is ended", true, false},
      {"every commit is refused", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    clearMonitorLines();
    // Each case starts from the same old queue-only file, with no files left over from the
    // previous case.
    ASSERT_TRUE(QZMSqliteStore::deleteDatabaseFilesAtPath(path).ok());
    writeOldFile(
        "CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL, is_realtime INTEGER);"
        "INSERT INTO queue VALUES (x'1f8b', 1700000002.5, 0);");
    gWaits = 0;
    gRefuseCommits = !c.otherProgramWrites;
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    if (c.otherProgramWrites) {
      // BEGIN IMMEDIATE takes the write lock, so the open's writes hit busy until `mayWait` ends
      // the wait.
      ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    auto opened = QZMDatabase::initWithDatabaseName(kQZMDatabaseName, nullptr);
    // Releases the other connection only after the open has returned. In case two no transaction
    // is open, so the ignored COMMIT simply fails.
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(opened.ok(), c.opens) << (opened.ok() ? "" : opened.error().text());
    // Neither a busy failure nor refused commits may move the file aside or, when the open
    // succeeds, log 12002.
    EXPECT_FALSE(foundation::fileExists(path + ".corrupt"));
    EXPECT_EQ(linesWithCode(12002).size(), c.opens ? 0u : 1u);
    if (c.opens) {
      // In case two the migration still landed even though the gate refused commits: the open's
      // own table upkeep goes through regardless of the gate.
      const auto columns = (*opened)->sqliteStore()->columnsForTableWithName("queue").value();
      EXPECT_NE(std::find(columns.begin(), columns.end(), "retry_count"), columns.end()) << "the file was migrated";
      // Past the open, its store's commits are the gate's to refuse again.
      EXPECT_FALSE(
          (*opened)->insertDataType({{"name", "refused"}, {"set_timestamp", 1.0}, {"value", "v"}}, "odm_values").ok());
    } else {
      // Case one fails as a busy failure, and only after at least 25 waits.
      EXPECT_TRUE(QZMSqliteStore::isBusyFailure(opened.error())) << opened.error().text();
      EXPECT_GE(gWaits.load(), 25);
    }
    // Drops the database from this case before the check open below reuses the file.
    if (opened.ok()) (*opened).reset();
    gRefuseCommits = false;
    // The check runs ungated and must find the queue row intact and no `odm_values` row from the
    // refused insert. The gate is then restored for the next case.
    QZMSqliteStore::setCommitGate({});
    auto database = open();
    ASSERT_TRUE(database);
    auto queue = rows(*database, "SELECT * FROM queue");
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].at("bundle_end_timestamp"), Object(1700000002.5));
    EXPECT_EQ(rows(*database, "SELECT * FROM odm_values").size(), 0u);
    QZMSqliteStore::setCommitGate(kEndingProcess);
  }
}

// Inside one transaction, upserts 2000 distinct names; the loop returns false on the first failing
// upsert, which makes the transaction fail.
TEST_F(Database, CappedUpsertRefusesNewKeysInAFullTableAndRewritesExistingOnes) {
  auto database = open();
  auto event = [](const std::string& name, int count) {
    return Record{{"name", name}, {"lifetime_count", count}, {"current_bundle_count", 0}, {"last_fire_timestamp", 1.0}};
  };
  ASSERT_TRUE(database
                  ->performTransaction([&] {
                    for (int i = 0; i < 2000; ++i) {
                      std::string name = "e" + std::to_string(i);
                      if (!database->upsertDataType(event(name, 1), kQZMEventsTable, "name", name, kQZMEventsLimit))
                        return false;
                    }
                    return true;
                  })
                  .ok());
  // A new key past the 2000 rows is refused with code 2. An existing key is rewritten in place, so
  // the count stays 2000 and `e7` now has `lifetime_count` 9.
  auto full = database->upsertDataType(event("e2000", 1), kQZMEventsTable, "name", "e2000", kQZMEventsLimit);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().code, 2);
  EXPECT_EQ(full.error().description, "Failed to insert data type. Table is full");
  ASSERT_TRUE(database->upsertDataType(event("e7", 9), kQZMEventsTable, "name", "e7", kQZMEventsLimit).ok());

  EXPECT_EQ(database->sqliteStore()->rowCountForTableWithName(kQZMEventsTable).value(), 2000);
  auto e7 = database->dataTypesFromTableWithName<Record>(kQZMEventsTable, "name", "e7", asRow).value();
  ASSERT_EQ(e7.size(), 1u);
  EXPECT_EQ(e7[0].at("lifetime_count"), Object(9));
}

// Updating "p" changes only `origin`. Updating the absent "q" fails and inserts nothing, as the
// single row read back with -1 (all rows) shows.
TEST_F(Database, UpdateChangesOnlyAnExistingRowsGivenColumns) {
  auto database = open();
  ASSERT_TRUE(database
                  ->insertDataType({{"name", "p"}, {"origin", "app"}, {"set_timestamp", 1.0}, {"value", Data{1}}},
                                   kQZMUserAttributesTable)
                  .ok());
  ASSERT_TRUE(database->updateDataType({{"origin", "auto"}}, kQZMUserAttributesTable, "name", "p").ok());
  auto missing = database->updateDataType({{"origin", "auto"}}, kQZMUserAttributesTable, "name", "q");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().description, "Failed to update record. Item doesn't exist");

  auto all = database->allDataTypesFromTableWithName<Record>(kQZMUserAttributesTable, -1, asRow).value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0],
            (Record{{"rowid", 1}, {"name", "p"}, {"origin", "auto"}, {"set_timestamp", 1.0}, {"value", Data{1}}}));
}

// Fingerprints "1" to "5" are inserted as rows 1–5. `evenOnly` fails on odd values, and rows that
// fail conversion are dropped while the others keep their order.
TEST_F(Database, GenericReadsConvertRowsInOrderAndSkipOnesThatDoNotConvert) {
  auto database = open();
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(database->insertDataType({{"fingerprint", std::to_string(i)}}, kQZMPurchaseTransactionsTable).ok());
  }
  QZMDatabase::CreateDataTypeBlock<int> evenOnly = [](const Record& row) -> Result<int> {
    int value = std::stoi(*row.at("fingerprint").string());
    if (value % 2) return qzm_errorWithCode(3, "odd");
    return value;
  };
  // Both the limit-4 and the unlimited read give {2, 4}.
  EXPECT_EQ(database->allDataTypesFromTableWithName<int>(kQZMPurchaseTransactionsTable, 4, evenOnly).value(),
            (std::vector<int>{2, 4}));
  EXPECT_EQ(database->allDataTypesFromTableWithName<int>(kQZMPurchaseTransactionsTable, -1, evenOnly).value(),
            (std::vector<int>{2, 4}));
  // A filter that matches no row yields an empty success, while one whose every matching row fails
  // conversion ("3") yields an error.
  EXPECT_TRUE(database->dataTypesFromTableWithName<int>(kQZMPurchaseTransactionsTable, "fingerprint", "9", evenOnly)
                  .value()
                  .empty());
  auto noneConverted =
      database->dataTypesFromTableWithName<int>(kQZMPurchaseTransactionsTable, "fingerprint", "3", evenOnly);
  ASSERT_FALSE(noneConverted.ok());
  EXPECT_EQ(noneConverted.error().description, "Failed to initialize data types from dictionaries");

  // Argument checks, each with its code. A missing block returns code 2 for the filtered read but
  // code 1 for the read of all rows.
  struct Case {
    Result<std::vector<int>> result;
    std::int64_t code;
    std::string description;
  } cases[] = {
      {database->allDataTypesFromTableWithName<int>(kQZMPurchaseTransactionsTable, -1, nullptr), 1,
       "Received nil block to get all data types"},
      {database->dataTypesFromTableWithName<int>("", "fingerprint", "1", evenOnly), 1,
       "Received empty table name to create data type from table"},
      {database->dataTypesFromTableWithName<int>(kQZMPurchaseTransactionsTable, "", "1", evenOnly), 1,
       "Received empty column name to create data type from table"},
      {database->dataTypesFromTableWithName<int>(kQZMPurchaseTransactionsTable, "fingerprint", Object(), evenOnly), 1,
       "Received nil column value to create data type from table"},
      {database->dataTypesFromTableWithName<int>(kQZMPurchaseTransactionsTable, "fingerprint", "1", nullptr), 2,
       "Received nil block to create data type from table"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.description;
    EXPECT_EQ(c.result.error().code, c.code);
    EXPECT_EQ(c.result.error().description, c.description);
  }
}

// "a" and "b" commit together. "c" is rolled back when the block returns false, logging one 12056
// line. A throw inside the block propagates out of `performTransaction` and takes "d" with it, so
// 2 rows remain.
TEST_F(Database, TransactionsCommitTogetherOrLeaveNoTrace) {
  auto database = open();
  auto insert = [&](const char* fingerprint) {
    return database->insertDataType({{"fingerprint", fingerprint}}, kQZMPurchaseTransactionsTable).ok();
  };
  ASSERT_TRUE(database->performTransaction([&] { return insert("a") && insert("b"); }).ok());
  auto refused = database->performTransaction([&] { return insert("c") && false; });
  ASSERT_FALSE(refused.ok());
  ASSERT_EQ(linesWithCode(12056).size(), 1u);
  EXPECT_EQ(linesWithCode(12056)[0].message, "Transaction failed. Transaction failed");
  EXPECT_THROW((void)database->performTransaction([&]() -> bool {
    insert("d");
    throw std::runtime_error("while writing");
  }),
               std::runtime_error);
  EXPECT_EQ(database->sqliteStore()->rowCountForTableWithName(kQZMPurchaseTransactionsTable).value(), 2);
}

// Outside a transaction the work runs at once. Inside one it is queued in call order and runs only
// after the commit.
TEST_F(Database, WorkAfterACommitRunsOnlyOnceItCommits) {
  auto database = open();
  std::vector<std::string> ran;
  database->performAfterCommit([&] { ran.push_back("outside"); });
  EXPECT_EQ(ran, std::vector<std::string>{"outside"}) << "at once outside a transaction";

  ASSERT_TRUE(database->performTransaction([&] {
    database->performAfterCommit([&] { ran.push_back("first"); });
    database->performAfterCommit([&] { ran.push_back("second"); });
    EXPECT_EQ(ran.size(), 1u) << "not before the commit";
    return true;
  }).ok());
  EXPECT_EQ(ran, (std::vector<std::string>{"outside", "first", "second"}));

  // Work queued in a transaction that returned false or threw is discarded. The later empty commit
  // proves it was not merely postponed.
  ran.clear();
  EXPECT_FALSE(database->performTransaction([&] {
    database->performAfterCommit([&] { ran.push_back("rolled back"); });
    return false;
  }).ok());
  EXPECT_THROW((void)database->performTransaction([&]() -> bool {
    database->performAfterCommit([&] { ran.push_back("thrown"); });
    throw std::runtime_error("while writing");
  }),
               std::runtime_error);
  ASSERT_TRUE(database->performTransaction([] { return true; }).ok());
  EXPECT_TRUE(ran.empty()) << "work of a rolled-back transaction never runs";
}

// A reset empties every table of the file, one it does not know too, and
// keeps the file: a connection another process opened before goes on
// writing to the same file, which this one reads.
TEST_F(Database, ResetEmptiesEveryTableInPlaceAndOtherConnectionsWriteOnToTheSameFile) {
  auto database = open();
  ASSERT_TRUE(database->insertDataType({{"fingerprint", "a"}}, kQZMPurchaseTransactionsTable).ok());
  ASSERT_TRUE(database->updateDataType({{"last_bundle_index", 12}}, kQZMAppMetadataTable, "rowid", "1").ok());
  writeOldFile("CREATE TABLE \"of another version\" (x); INSERT INTO \"of another version\" VALUES (1);");
  auto store = database->sqliteStore();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // Same inode before and after the reset means the file was emptied in place, not deleted and
  // recreated.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  ASSERT_TRUE(database->reset().ok());
  // The reset keeps the same store object, so a pointer taken earlier stays usable.
  EXPECT_EQ(database->sqliteStore(), store);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Every schema table is empty except app_metadata, which gets a fresh row: rowid 1 with
  // `last_bundle_index` back to 0.
  for (const auto& table : QZMMeasurementDatabaseSchema()) {
    EXPECT_EQ(store->rowCountForTableWithName(table.name).value(), table.name == kQZMAppMetadataTable ? 1 : 0)
        << table.name;
  }
  // The name is passed already quoted because it contains spaces.
  EXPECT_EQ(store->rowCountForTableWithName("\"of another version\"").value(), 0);
  auto metadata = rows(*database, "SELECT rowid, last_bundle_index FROM app_metadata");
  ASSERT_EQ(metadata.size(), 1u);
  EXPECT_EQ(metadata[0].at("rowid"), Object(1));
  EXPECT_EQ(metadata[0].at("last_bundle_index"), Object(0));

  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(other, "INSERT INTO purchase_transactions (fingerprint) VALUES ('b')", nullptr, nullptr,
                         &message),
            SQLITE_OK)
      << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(other);
  auto written = rows(*database, "SELECT fingerprint FROM purchase_transactions");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].at("fingerprint"), Object("b"));
}

// A reset is whole or nothing: one that fails at its last table leaves
// every row of the others.
TEST_F(Database, AResetThatFailsPartWayLeavesEveryRow) {
  auto database = open();
  ASSERT_TRUE(database->insertDataType({{"fingerprint", "a"}}, kQZMPurchaseTransactionsTable).ok());
  ASSERT_TRUE(database->updateDataType({{"last_bundle_index", 12}}, kQZMAppMetadataTable, "rowid", "1").ok());
  writeOldFile(
      "CREATE TABLE guarded (x); INSERT INTO guarded VALUES (1);"
      "CREATE TRIGGER kept BEFORE DELETE ON guarded BEGIN SELECT RAISE(ABORT, 'kept'); END;");

  EXPECT_FALSE(database->reset().ok());
  EXPECT_EQ(linesWithCode(12056).size(), 1u);
  EXPECT_EQ(database->sqliteStore()->rowCountForTableWithName(kQZMPurchaseTransactionsTable).value(), 1);
  EXPECT_EQ(database->sqliteStore()->rowCountForTableWithName("guarded").value(), 1);
  auto metadata = rows(*database, "SELECT last_bundle_index FROM app_metadata");
  ASSERT_EQ(metadata.size(), 1u);
  EXPECT_EQ(metadata[0].at("last_bundle_index"), Object(12));
}

// An empty name is rejected with code 1 before any file is touched.
TEST_F(Database, EmptyNameIsRefused) {
  auto database = QZMDatabase::initWithDatabaseName("", nullptr);
  ASSERT_FALSE(database.ok());
  EXPECT_EQ(database.error().code, 1);
  EXPECT_EQ(database.error().description, "Received empty database name in init");
}

}  // namespace

}  // namespace database_test
