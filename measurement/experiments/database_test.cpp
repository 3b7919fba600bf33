/*
 * Tests the experiments snapshot database against a real SQLite file. It checks how snapshots move
 * from the pending table to the activated and launched tables, how they outlive reopening, and how
 * start-up expires old activations and activates unclaimed pending rows. The fixture opens the
 * database at one fixed path per test and looks snapshots up by SDK name in fetch results. It also
 * writes raw SQL through a separate connection to stand for outside damage. Further tests cover
 * unreadable rows, tables that cannot be repaired, a lock held by another connection, an in-place
 * reset, a reset on a full disk, and every call after deletion or without a path.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "measurement/experiments/ExperimentsTestKit.h"
#include "measurement/experiments/QZMEDatabase.h"
#include "measurement/foundation/QZMSqliteStore.h"
#include "measurement/foundation/testkit/OtherConnectionLock.h"
#include "measurement/foundation/testkit/SqliteWriteFailure.h"
#include "platform/foundation/Files.h"

namespace database_test {

namespace {

using experimentskit::flagValue;
using experimentskit::ids;
using experimentskit::snapshot;
using foundation::Object;

class ExperimentsDatabase : public testkit::FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    path = QZMApplicationSupportFilePath(kQZMEDatabaseFileName);
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
  // void. It hands back the possibly null database so each test can ASSERT on it itself.
  std::shared_ptr<QZMEDatabase> open() {
    auto database = QZMEDatabase::initWithPath(path);
    EXPECT_TRUE(database);
    return database;
  }

  // Returns the first snapshot whose SDK name matches, or nullopt when none does. An error result
  // also records a test failure and yields nullopt, so callers can assert absence by checking for
  // nullopt.
  static std::optional<QZMESnapshot> find(const foundation::Result<std::vector<QZMESnapshot>>& all,
                                          const std::string& SDKName) {
    EXPECT_TRUE(all.ok());
    if (!all.ok()) return std::nullopt;
    for (const auto& snapshot : *all)
      if (snapshot.SDKName() == SDKName) return snapshot;
    return std::nullopt;
  }

  // Writes through a connection of its own, as damage from outside would.
  void exec(const std::string& sql) {
    // The parent directory must exist because sqlite3_open creates the file but not its
    // directories, and this can run before any database was opened.
    ASSERT_TRUE(foundation::createDirectory(foundation::deletingLastPathComponent(path)));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    // sqlite3_free takes the null message left by a successful exec without harm.
    sqlite3_free(message);
    sqlite3_close(db);
  }

  std::string path;
};

TEST_F(ExperimentsDatabase, ActivatedAndLaunchedSnapshotsOutliveReopening) {
  // The time is taken before the upsert, so it equals the pending row's fetch timestamp checked
  // below.
  double fetched = clock->now();
  {
    auto database = open();
    ASSERT_TRUE(database);
    ASSERT_TRUE(database->upsertPendingExperimentSnapshots(
        {snapshot("kestro_meter", {{0, {{"rollout", 1}}}, {7, {{"customer_type_enabled", 0}, {"ratio", 0.25}}}})}));
    // The clock moves 30 seconds, so activation time (fetched + 30) differs from fetch time and
    // the checks below can tell which one was stored.
    clock->advance(30);
    auto pending = find(database->fetchAllPendingSnapshots(), "kestro_meter");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->timestamp(), fetched);
    ASSERT_TRUE(database->activateSnapshot(&*pending, clock->now()));
  }

  auto database = open();
  ASSERT_TRUE(database);
  EXPECT_TRUE(database->fetchAllPendingSnapshots()->empty());
  auto activated = find(database->fetchAllActivatedSnapshots(), "kestro_meter");
  auto launched = find(database->fetchAllLaunchedSnapshots(), "kestro_meter");
  ASSERT_TRUE(activated && launched);
  // Experiment 7 lands in the activated row and experiment 0 in the launched row, both stamped
  // with the activation time, not the fetch time.
  EXPECT_EQ(ids(activated), std::vector<std::int32_t>{7});
  EXPECT_EQ(ids(launched), std::vector<std::int32_t>{0});
  EXPECT_EQ(activated->timestamp(), fetched + 30);
  EXPECT_EQ(launched->timestamp(), fetched + 30);
  EXPECT_FALSE(activated->manuallyActivated());
  EXPECT_EQ(flagValue(activated, "ratio"), Object(0.25));
  EXPECT_EQ(flagValue(activated, "customer_type_enabled"), Object(0));
  EXPECT_EQ(flagValue(launched, "rollout"), Object(1));
}

TEST_F(ExperimentsDatabase, ActivationWithoutExperimentsEndsTheStoredOnes) {
  auto database = open();
  ASSERT_TRUE(database);
  auto first = snapshot("sdk", {{0, {{"a", 1}}}, {5, {{"b", 2}}}});
  // With ids 0 and 5, this creates both an activated row and a launched row for "sdk".
  ASSERT_TRUE(database->activateSnapshot(&first, clock->now()));

  // Only a launched experiment: the launched row changes, the activated row goes.
  auto onlyLaunched = snapshot("sdk", {{0, {{"a", 3}}}});
  ASSERT_TRUE(database->activateSnapshot(&onlyLaunched, clock->now()));
  EXPECT_FALSE(find(database->fetchAllActivatedSnapshots(), "sdk"));
  EXPECT_EQ(flagValue(find(database->fetchAllLaunchedSnapshots(), "sdk"), "a"), Object(3));

  // A null snapshot is refused with error code 1 in the experiments domain.
  auto nothing = database->activateSnapshot(nullptr, clock->now());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().domain, kQZMEErrorDomain);
  EXPECT_EQ(nothing.error().code, 1);
}

TEST_F(ExperimentsDatabase, ActivationKeepsAPendingRowFetchedAfterIt) {
  auto database = open();
  ASSERT_TRUE(database);
  // activationTime is earlier than the pending row's fetch time by 5 seconds, which is what lets
  // that row survive the activation.
  double activationTime = clock->now();
  auto older = snapshot("sdk", {{3, {{"a", 1}}}});
  clock->advance(5);
  auto newer = snapshot("sdk", {{4, {{"a", 2}}}});
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({newer}));
  ASSERT_TRUE(database->activateSnapshot(&older, activationTime));
  EXPECT_EQ(ids(find(database->fetchAllPendingSnapshots(), "sdk")), std::vector<std::int32_t>{4});
}

TEST_F(ExperimentsDatabase, AFetchForTheSameSDKReplacesItsPendingRow) {
  auto database = open();
  ASSERT_TRUE(database);
  // A snapshot with no experiments is still stored as its own pending row, which is why two rows
  // remain after the second upsert.
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({snapshot("sdk", {{1, {{"a", 1}}}}), snapshot("other", {})}));
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({snapshot("sdk", {{2, {{"a", 2}}}})}));
  auto pending = database->fetchAllPendingSnapshots();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 2u);
  // The upsert keys on SDK name: "sdk" now holds only experiment 2, and "other" is untouched.
  EXPECT_EQ(ids(find(pending, "sdk")), std::vector<std::int32_t>{2});
}

TEST_F(ExperimentsDatabase, StartUpExpiresOldActivationsAndActivatesUnclaimedPendingSnapshots) {
  auto database = open();
  ASSERT_TRUE(database);
  double now = clock->now();
  // Rows are written straight into chosen tables with chosen timestamps, which the public fetch
  // path cannot do.
  struct Row {
    const char* table;
    const char* SDKName;
    double timestamp;
    std::optional<bool> manuallyActivated;
  } rows[] = {
      {kQZMEActivatedSnapshotTable, "expired", now - kQZMEActivatedSnapshotLifetime, false},
      {kQZMEActivatedSnapshotTable, "young", now - kQZMEActivatedSnapshotLifetime + 1, false},
      {kQZMELaunchedSnapshotTable, "expired", now - 10 * kQZMEActivatedSnapshotLifetime, false},
      {kQZMEPendingSnapshotTable, "claimed", now - 100, true},
      {kQZMEPendingSnapshotTable, "unclaimed", now - 100, false},
  };
  // The row aged exactly one lifetime is expected to expire, while the one a second younger stays,
  // so age equal to the lifetime counts as stale.
  for (const Row& row : rows) {
    // Every row carries the same experiment 9 with flag "f"; only the table, name, time and claim
    // flag vary.
    auto message = snapshot(row.SDKName, {{9, {{"f", 1}}}}).proto();
    ASSERT_TRUE(database->upsertSnapshot(*message, row.table, row.timestamp, row.manuallyActivated));
  }

  // Both start-up steps run in one transaction, and the && skips auto-activation when the deletion
  // fails.
  ASSERT_TRUE(database->performTransaction([&] {
    return database->deleteStaleActivatedSnapshots().ok() && database->activatePendingSnapshotsAutomatically().ok();
  }));

  auto activated = database->fetchAllActivatedSnapshots();
  EXPECT_FALSE(find(activated, "expired"));
  EXPECT_TRUE(find(activated, "young"));
  EXPECT_TRUE(find(database->fetchAllLaunchedSnapshots(), "expired")) << "launched rows do not expire";
  auto unclaimed = find(activated, "unclaimed");
  ASSERT_TRUE(unclaimed);
  // Auto-activation keeps the pending row's fetch time (now - 100) rather than stamping the
  // current time.
  EXPECT_EQ(unclaimed->timestamp(), now - 100) << "activated with its fetch time";
  auto pending = database->fetchAllPendingSnapshots();
  EXPECT_FALSE(find(pending, "unclaimed"));
  auto claimed = find(pending, "claimed");
  ASSERT_TRUE(claimed);
  // A pending row marked as manually activated is left pending and gets no activated row.
  EXPECT_TRUE(claimed->manuallyActivated());
  EXPECT_FALSE(find(activated, "claimed"));
}

TEST_F(ExperimentsDatabase, ARowThatCannotBeReadIsSkippedAndTheRestStillLoads) {
  {
    auto database = open();
    ASSERT_TRUE(database);
    ASSERT_TRUE(database->upsertPendingExperimentSnapshots({snapshot("good", {{1, {{"a", 1}}}})}));
  }
  // Inserts a row whose snapshot bytes the test expects not to parse, written while no
  // QZMEDatabase holds the file.
  exec("INSERT INTO pending_snapshot_table VALUES ('broken', x'ffffff', 1, 0)");
  // Clears earlier monitor lines so the counts below only see lines logged by the reopen and the
  // fetch.
  clearMonitorLines();

  auto database = open();
  ASSERT_TRUE(database);
  auto pending = database->fetchAllPendingSnapshots();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 1u);
  EXPECT_TRUE(find(pending, "good"));
  ASSERT_EQ(linesWithCode(810008).size(), 1u);
  // The single line with code 810008 names the table and the SDK of the skipped row.
  EXPECT_EQ(linesWithCode(810008)[0].contexts, (std::vector<std::string>{kQZMEPendingSnapshotTable, "broken"}));

  // Nor does it hold up the automatic activation of the others.
  ASSERT_TRUE(database->activatePendingSnapshotsAutomatically());
  EXPECT_TRUE(find(database->fetchAllActivatedSnapshots(), "good"));
}

TEST_F(ExperimentsDatabase, TablesThatCannotBeMadeRightMoveTheFileAside) {
  // Creates the pending table with a wrong schema before any database exists, so the open has to
  // reconcile tables it did not make.
  exec("CREATE TABLE pending_snapshot_table (sdk_name TEXT, stray INTEGER NOT NULL)");
  ASSERT_TRUE(foundation::fileExists(path));

  EXPECT_FALSE(QZMEDatabase::initWithPath(path));
  EXPECT_EQ(linesWithCode(810002).size(), 1u);
  EXPECT_FALSE(foundation::fileExists(path));
  // The unusable file is renamed to path + ".corrupt" rather than deleted, and the next open
  // starts from a fresh file.
  EXPECT_TRUE(foundation::fileExists(path + ".corrupt"));
  EXPECT_TRUE(open()) << "the next start begins with an empty file";
}

// Another process holds the file past the wait while the tables are checked:
// the open fails, and the file with its rows stays for the next one.
TEST_F(ExperimentsDatabase, TablesThatAnotherProcessHoldsPastTheWaitKeepTheirFile) {
  {
    auto database = open();
    ASSERT_TRUE(database);
    ASSERT_TRUE(database->upsertPendingExperimentSnapshots({snapshot("kept", {{7, {{"ratio", 0.5}}}})}));
  }
  // Shortens the busy wait so the open gives up quickly against the held lock. It is set back
  // after the lock is released.
  QZMSqliteStore::setBusyWaitLimitForTests(0.02);
  {
    // After the open's check: the next statement is the tables'.
    testkit::OtherConnectionLock other(path, testkit::OtherConnectionLock::Kind::kExclusive, 2,
                                       /*letGoWhenWaitedFor=*/false);
    EXPECT_FALSE(QZMEDatabase::initWithPath(path));
    // One take, plus a nonzero wait, shows the open actually waited on the lock before failing.
    EXPECT_EQ(other.taken(), 1);
    EXPECT_GT(other.waitedFor(), 0);
  }
  QZMSqliteStore::setBusyWaitLimitForTests(0);
  EXPECT_EQ(linesWithCode(810002).size(), 1u);
  // Unlike a bad schema, a busy failure leaves the file in place, so the reopen below still finds
  // "kept".
  EXPECT_FALSE(foundation::fileExists(path + ".corrupt"));
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(find(reopened->fetchAllPendingSnapshots(), "kept"));
}

// A reset empties the snapshots and keeps the file: a connection another
// process opened before writes on into the file this one reads.
TEST_F(ExperimentsDatabase, ResetEmptiesTheSnapshotsInPlace) {
  auto database = open();
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({snapshot("sdk", {{1, {{"a", 1}}}})}));
  // This second connection is opened before the reset, so it stands for a process that kept its
  // handle across the reset.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  database->reset();
  ASSERT_TRUE(database->isOpen());
  EXPECT_FALSE(find(database->fetchAllPendingSnapshots(), "sdk"));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The same inode shows the reset emptied the file in place instead of replacing it.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(sqlite3_exec(other, "CREATE TABLE probe (x); INSERT INTO probe VALUES (1);", nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(other);
  sqlite3_close(other);
  auto reread = QZMSqliteStore::initWithDatabasePath(path);
  ASSERT_TRUE(reread.ok());
  // A fresh store sees the probe row only if the old connection wrote into the same file this
  // database uses.
  EXPECT_EQ((*reread)->rowCountForTableWithName("probe").valueOr(0), 1) << "the other connection wrote elsewhere";
}

// A reset that cannot empty the snapshots (a full disk) says the database
// could not be made anew, and loses nothing: the snapshots stay as they were.
TEST_F(ExperimentsDatabase, AResetThatCannotEmptyTheSnapshotsSaysSoAndKeepsThem) {
  // The failure hook is armed only around reset(), so the setup write and the later fetch succeed.
  testkit::SqliteWriteFailure failure;
  auto database = open();
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({snapshot("sdk", {{1, {{"a", 1}}}})}));
  failure.arm(SQLITE_FULL, path);
  database->reset();
  failure.disarm();
  // A positive count proves the reset actually hit the injected SQLITE_FULL.
  EXPECT_GT(failure.failedWrites(), 0);
  const auto lines = linesWithCode(810006);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[0].message, "Cannot re-initialize the database");
  // No line with code 810005 and the surviving pending row together show the failed reset lost
  // nothing.
  EXPECT_TRUE(linesWithCode(810005).empty());
  EXPECT_TRUE(find(database->fetchAllPendingSnapshots(), "sdk"));
}

TEST_F(ExperimentsDatabase, WithoutAPathOrAfterDeletionEveryOperationFails) {
  EXPECT_FALSE(QZMEDatabase::initWithPath(std::nullopt));
  EXPECT_FALSE(QZMEDatabase::initWithPath(std::string()));
  // A missing path and an empty path each log one 810000 line, giving two.
  EXPECT_EQ(linesWithCode(810000).size(), 2u);

  auto database = open();
  ASSERT_TRUE(database);
  database->closeAndDelete();
  EXPECT_FALSE(foundation::fileExists(path));
  auto item = snapshot("sdk", {{1, {{"a", 1}}}});
  // After closeAndDelete, writes, activation, fetches and even transactions fail with error code
  // 2.
  EXPECT_EQ(database->upsertPendingExperimentSnapshots({item}).error().code, 2);
  EXPECT_EQ(database->activateSnapshot(&item, 1).error().code, 2);
  EXPECT_EQ(database->fetchAllActivatedSnapshots().error().code, 2);
  EXPECT_EQ(database->performTransaction([] { return true; }).error().code, 2);

  // reset() reopens a closed database, after which upserts work again.
  database->reset();
  ASSERT_TRUE(database->isOpen());
  EXPECT_TRUE(database->upsertPendingExperimentSnapshots({item}));
}

}  // namespace

}  // namespace database_test
