/*
 * Tests the SQLite-backed record store. It covers how the store opens files, moves damaged ones
 * aside or mends them, and waits on other connections and processes. It also covers how failures
 * are classified, how values are stored and read, query validation, kept prepared statements,
 * table change counts, shared looks, schema ensure and rebuild, transactions, and erases that
 * leave deleted rows unreadable. The SqliteStore fixture gives each test a database path in the
 * test kit's home, plus helpers to open it, run raw SQL past the store's one-statement rule, read
 * rows and count the connection's live statements. DamagedDatabase writes real files and damages
 * them byte by byte; SqliteSchema supplies column descriptions. The commit gate and busy-wait hook
 * are process-wide, so tests set them around one call and clear them before any assertion can
 * return early.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "measurement/foundation/QZMError.h"
#include "measurement/foundation/QZMFileLocations.h"
#include "measurement/foundation/QZMSqliteStore.h"
#include "measurement/foundation/testkit/DatabaseTestKit.h"
#include "measurement/foundation/testkit/ErasedData.h"
#include "measurement/foundation/testkit/FoundationTestKit.h"
#include "measurement/foundation/testkit/OtherConnectionLock.h"
#include "measurement/foundation/testkit/SqliteLockCounter.h"
#include "platform/foundation/Files.h"

namespace sqlite_store_test {

namespace {

using foundation::Data;
using foundation::Object;
using Record = QZMSqliteStore::Record;

// Base fixture for the store tests; path is set in SetUp and every helper works on that one file.
class SqliteStore : public testkit::FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    // The path's folder does not exist yet; opening the store has to create it.
    path = home->dataHome() + "/databases/store.sql";
  }

  // On failure it records a test failure with the store's error text and returns null, so callers
  // follow it with ASSERT_TRUE.
  std::shared_ptr<QZMSqliteStore> open() {
    auto store = QZMSqliteStore::initWithDatabasePath(path);
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().text());
    return store.ok() ? *store : nullptr;
  }

  // Runs statements that the store's one-statement rule would refuse.
  static void exec(QZMSqliteStore& store, const std::string& sql) {
    char* message = nullptr;
    // sqlite3_exec runs every statement in the text, so fixtures can create and fill tables in one
    // call; message is set only on error.
    ASSERT_EQ(sqlite3_exec(store.sqliteHandle(), sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
  }

  static std::vector<Record> rows(QZMSqliteStore& store, const std::string& query) {
    // A failed read fails the test and returns an empty vector, so later checks see no rows
    // instead of crashing.
    auto read = store.recordsForQuery(query, {});
    EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().text());
    return read.ok() ? *read : std::vector<Record>{};
  }

  static int liveStatements(QZMSqliteStore& store) {
    // sqlite3_next_stmt walks every statement prepared on the connection, so the count includes
    // the statements the store keeps cached between calls.
    int count = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(store.sqliteHandle(), nullptr); s;
         s = sqlite3_next_stmt(store.sqliteHandle(), s))
      ++count;
    return count;
  }

  static void expectError(const foundation::Status& status, std::int64_t code, const std::string& description) {
    // Checks the error's domain, numeric code and exact description together.
    ASSERT_FALSE(status.ok()) << description;
    EXPECT_EQ(status.error().domain, kQZMErrorDomain);
    EXPECT_EQ(status.error().code, code) << status.error().description;
    EXPECT_EQ(status.error().description, description);
  }
  template <class T>
  static void expectError(const foundation::Result<T>& result, std::int64_t code, const std::string& description) {
    // A Result's error is wrapped into a Status and checked the same way.
    ASSERT_FALSE(result.ok()) << description;
    expectError(foundation::Status(result.error()), code, description);
  }

  // Whether this file system lets the test set the immutable flag.
  bool canMakeImmutable(const std::string& file) {
    // Returns false where the flag cannot be set or does not stick, so those tests skip rather
    // than fail on file systems without it.
    if (!QZMSetFileImmutable(file, true).ok()) return false;
    auto set = QZMIsFileImmutable(file);
    return set.ok() && *set;
  }

  std::string path;
};

TEST_F(SqliteStore, OpensInANewFolderKeepsDataAcrossReopeningAndStaysOutOfBackups) {
  {
    // Opened in its own block, so the store is destroyed and the file closed before the checks
    // that follow.
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->databasePath(), path);
    exec(*store, "CREATE TABLE t (v TEXT)");
    ASSERT_TRUE(store->upsertRecord({{"v", "kept"}}, "t").ok());
  }
  // The file is excluded from backups once created.
  EXPECT_TRUE(foundation::isExcludedFromBackup(path));
  // The user's data is readable by the user alone.
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits; 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto store = open();
  ASSERT_TRUE(store);
  auto read = rows(*store, "SELECT v FROM t");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].at("v"), Object("kept"));

  // An empty path is refused up front with code 1.
  expectError(QZMSqliteStore::initWithDatabasePath(""), 1, "Received empty database path on init");
}

TEST_F(SqliteStore, FileThatIsNoDatabaseIsMovedAsideAndASecondOneKeepsTheFirst) {
  ASSERT_TRUE(foundation::createDirectory(foundation::deletingLastPathComponent(path)).ok());
  // 4096 bytes of a single letter is not a SQLite file, so the store treats it as damaged.
  const std::string first(4096, 'x'), second(4096, 'y');
  ASSERT_TRUE(foundation::writeFileAtomically(path, first).ok());
  // A journal named after the database would otherwise be played back into it on open.
  ASSERT_TRUE(foundation::writeFileAtomically(path + "-journal", std::string("stale")).ok());
  {
    auto store = open();
    ASSERT_TRUE(store);
    // The store opens on a fresh, empty file.
    EXPECT_TRUE(rows(*store, "SELECT name FROM sqlite_master").empty());
    exec(*store, "CREATE TABLE t (v INTEGER)");
  }
  // A journal left beside it is not played back into the new file.
  EXPECT_FALSE(foundation::fileExists(path + "-journal"));

  ASSERT_TRUE(foundation::writeFileAtomically(path, second).ok());
  // A second bad file is moved to .corrupt.2, leaving the first copy at .corrupt untouched. Each
  // move writes a line with code 34025.
  ASSERT_TRUE(open());
  EXPECT_EQ(*foundation::readFile(path + ".corrupt"), Data(first.begin(), first.end()));
  EXPECT_EQ(*foundation::readFile(path + ".corrupt.2"), Data(second.begin(), second.end()));
  EXPECT_EQ(linesWithCode(34025).size(), 2u);
}

// A real file damaged in one page, as a failing disk or a stray write leaves it.
class DamagedDatabase : public SqliteStore {
 protected:
  // Enough rows that each b-tree spans several leaf pages; the test asserts at least two pages of
  // the damaged kind.
  static constexpr int kRows = 400;

  // Zero-padded, so name(7) is "name-0007" and names sort in id order.
  static std::string name(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "name-%04d", i);
    return text;
  }
  // 120 copies of the id's low byte; for example, payload(300) is 120 bytes of 44 (300 - 256).
  static Data payload(int i) { return Data(120, static_cast<std::uint8_t>(i)); }

  // Built with plain SQLite calls rather than the store, so the file is exactly what any SQLite
  // writer would leave.
  void makeFixture() {
    ASSERT_TRUE(foundation::createDirectory(foundation::deletingLastPathComponent(path)).ok());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string sql =
        "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, payload BLOB);"
        "CREATE INDEX t_name ON t (name); BEGIN;";
    // All inserts share one transaction, so the fixture is written in one commit rather than row
    // by row.
    for (int i = 1; i <= kRows; ++i)
      sql += "INSERT INTO t VALUES (" + std::to_string(i) + ", '" + name(i) + "', zeroblob(0));";
    sql += "COMMIT;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Payloads the test can check: each row's own byte.
    sqlite3_stmt* update = nullptr;
    ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    // Payloads are binary, so they go in through a bound parameter.
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE t SET payload = ? WHERE id = ?", -1, &update, nullptr), SQLITE_OK);
    for (int i = 1; i <= kRows; ++i) {
      Data bytes = payload(i);
      // SQLITE_TRANSIENT makes SQLite copy the bytes, since bytes is destroyed at the end of each
      // iteration.
      sqlite3_bind_blob(update, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(update, 2, i);
      ASSERT_EQ(sqlite3_step(update), SQLITE_DONE);
      // Reset lets the same statement step again with the next row's bindings.
      sqlite3_reset(update);
    }
    sqlite3_finalize(update);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
  }

  // The pages of one b-tree kind: 0x0a index leaf, 0x0d table leaf.
  std::vector<std::size_t> pagesOfKind(std::uint8_t kind) {
    Data file = foundation::readFile(path).value();
    // Page size is the big-endian 16-bit value at offset 16 of the SQLite file header: bytes 0x10
    // 0x00 give 4096.
    const std::size_t pageSize = (file[16] << 8) | file[17];
    std::vector<std::size_t> pages;
    // Only whole pages are examined.
    for (std::size_t page = 1; page * pageSize <= file.size(); ++page) {
      // Page 1 carries the 100-byte file header before its own b-tree header; every other page
      // starts with its b-tree header. The header's first byte is the page kind.
      std::size_t header = (page - 1) * pageSize + (page == 1 ? 100 : 0);
      if (file[header] == kind) pages.push_back(page);
    }
    return pages;
  }

  // Reads the whole file, lets change edit one page in memory, and writes the file back as one
  // atomic replacement.
  void overwritePage(std::size_t page, const std::function<void(std::uint8_t* bytes, std::size_t size)>& change) {
    Data file = foundation::readFile(path).value();
    const std::size_t pageSize = (file[16] << 8) | file[17];
    change(file.data() + (page - 1) * pageSize, pageSize);
    ASSERT_TRUE(foundation::writeFileAtomically(path, file.data(), file.size()).ok());
  }

  // Row id -> row, for every row the store gives back; each must be intact.
  std::map<int, bool> intactRows(QZMSqliteStore& store) {
    std::map<int, bool> found;
    for (const auto& row : rows(store, "SELECT id, name, payload FROM t ORDER BY id")) {
      int id = static_cast<int>(row.at("id").int64Value());
      // A row counts as intact only if both its name and its payload match what makeFixture wrote
      // for its id.
      found[id] = row.at("name") == Object(name(id)) && row.at("payload") == Object(payload(id));
    }
    return found;
  }
};

// Three kinds of damage to one middle page. After opening, the file must pass SQLite's integrity
// check, every returned row must be intact, the index must work and writes must succeed. The mend
// is expected either in place or on a copy.
TEST_F(DamagedDatabase, IsMendedKeepingEveryReadableRowAndTheDamagedFileStaysBeside) {
  enum class Mend { inPlace, copied };
  // Each case names its damage, the page kind it hits, how the store should mend it, and whether
  // every row should survive.
  struct Case {
    const char* what;
    std::uint8_t pageKind;
    // Works on the middle page of that kind.
    std::function<void(std::uint8_t*, std::size_t)> damage;
    Mend mend;
    bool everyRow;
  } cases[] = {
      {"an index entry with the wrong key", 0x0a,
       [](std::uint8_t* bytes, std::size_t size) {
         // Keys of the index only: each row's name becomes another's.
         for (std::size_t i = 0; i + 5 < size; ++i)
           if (std::memcmp(bytes + i, "name-", 5) == 0) bytes[i + 5] = '9';
       },
       Mend::inPlace, true},
      {"an index page of garbage", 0x0a,
       [](std::uint8_t* bytes, std::size_t size) { std::memset(bytes, 0xa5, size); }, Mend::copied, true},
      {"a table page of garbage", 0x0d,
       [](std::uint8_t* bytes, std::size_t size) { std::memset(bytes, 0xa5, size); }, Mend::copied, false},
  };
  // Each case starts again from a new fixture file, with any earlier .corrupt file and monitor
  // lines gone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)QZMSqliteStore::deleteDatabaseFilesAtPath(path);
    (void)QZMSqliteStore::deleteDatabaseFilesAtPath(path + ".corrupt");
    clearMonitorLines();
    makeFixture();
    auto pages = pagesOfKind(c.pageKind);
    ASSERT_GE(pages.size(), 2u);
    // The middle page of that kind: with five pages, that is pages[2].
    overwritePage(pages[pages.size() / 2], c.damage);
    // Kept to compare against the copy the store moves aside.
    Data damaged = foundation::readFile(path).value();

    auto store = open();
    ASSERT_TRUE(store);
    auto check = rows(*store, "SELECT * FROM pragma_integrity_check");
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(check[0].at("integrity_check"), Object("ok"));
    auto found = intactRows(*store);
    for (const auto& [id, intact] : found) EXPECT_TRUE(intact) << "row " << id;
    // Damage to the index loses no row, since the table still holds every row; a lost table page
    // loses the rows stored on it.
    if (c.everyRow) {
      EXPECT_EQ(found.size(), static_cast<std::size_t>(kRows));
    } else {
      // The rows on both sides of the lost page are kept.
      EXPECT_LT(found.size(), static_cast<std::size_t>(kRows));
      EXPECT_GT(found.size(), static_cast<std::size_t>(kRows) / 2);
      // Rows 1 and 400 lie on pages other than the middle one.
      EXPECT_TRUE(found.count(1) && found.count(kRows));
    }
    // The index works again and the store goes on writing.
    EXPECT_EQ(rows(*store, "SELECT id FROM t INDEXED BY t_name WHERE name = 'name-0001'").size(), 1u);
    // Row 401 shows that the mended store accepts writes.
    EXPECT_TRUE(store->upsertRecord({{"id", kRows + 1}, {"name", name(kRows + 1)}}, "t").ok());

    // Mended in place means no copy is left and one line with code 34023 is written. Mended by
    // copying means the damaged bytes sit at .corrupt and one line with code 34024 is written.
    if (c.mend == Mend::inPlace) {
      EXPECT_FALSE(foundation::fileExists(path + ".corrupt"));
      EXPECT_EQ(linesWithCode(34023).size(), 1u);
    } else {
      EXPECT_EQ(foundation::readFile(path + ".corrupt").value(), damaged);
      EXPECT_EQ(linesWithCode(34024).size(), 1u);
      EXPECT_FALSE(foundation::fileExists(path + ".salvage"));
    }
  }
}

TEST_F(SqliteStore, DamagedFileThatCannotBeDeletedFailsTheOpenAndStaysAsItWas) {
  std::string folder = foundation::deletingLastPathComponent(path);
  ASSERT_TRUE(foundation::createDirectory(folder).ok());
  ASSERT_TRUE(foundation::writeFileAtomically(path, std::string(4096, 'x')).ok());
  // The folder is made immutable so the damaged file can be neither moved nor removed.
  if (!canMakeImmutable(folder)) GTEST_SKIP() << "no immutable flag here";
  auto store = QZMSqliteStore::initWithDatabasePath(path);
  // The flag is cleared before any assertion, so an early return cannot leave a folder the test
  // home cannot delete.
  ASSERT_TRUE(QZMSetFileImmutable(folder, false).ok());
  ASSERT_FALSE(store.ok());
  // Code 3 and a line with code 34019; the file still holds its 4096 bytes.
  EXPECT_EQ(store.error().code, 3);
  EXPECT_EQ(linesWithCode(34019).size(), 1u);
  EXPECT_EQ(foundation::readFile(path)->size(), 4096u);
}

TEST_F(SqliteStore, FileThatCannotBeOpenedIsNotTakenForDamageAndKeepsItsData) {
  // A folder where the file should be: no database, but nothing damaged.
  ASSERT_TRUE(foundation::createDirectory(path).ok());
  // A directory at the path fails the open with code 3, but it is not taken for a damaged
  // database: its contents are left alone.
  ASSERT_TRUE(foundation::writeFileAtomically(path + "/inside", std::string("data")).ok());
  auto store = QZMSqliteStore::initWithDatabasePath(path);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().code, 3);
  EXPECT_TRUE(foundation::fileExists(path + "/inside"));
}

// Another connection (another process on the same file) holds it just
// before each statement of a store's life in turn: the open's integrity
// check, table making, reads, a transaction that goes on from a shared
// look's read, writes on their own. The store waits for the file each time
// and every operation does what it would have done alone.
TEST_F(SqliteStore, AFileAnotherConnectionHoldsAtAnyStatementIsWaitedFor) {
  using Kind = testkit::OtherConnectionLock::Kind;
  // One store's life, run again for every lock position. Each failing step is counted and
  // reported, and a failed open or create ends the run early.
  auto life = [&](int& failures) {
    auto expectOk = [&](const foundation::Status& status, const char* what) {
      if (status.ok()) return true;
      ++failures;
      ADD_FAILURE() << what << ": " << status.error().text();
      return false;
    };
    auto opened = QZMSqliteStore::initWithDatabasePath(path);
    if (!expectOk(opened.ok() ? foundation::Status() : foundation::Status(opened.error()), "open")) return;
    QZMSqliteStore& store = **opened;
    if (!expectOk(store.executeSQL("CREATE TABLE IF NOT EXISTS t (v INTEGER)"), "create")) return;
    // Opens a shared look so the read and the transaction that follow go through its single held
    // read.
    store.openSharedLook();
    auto count = store.numberForQuery("SELECT count(*) FROM t", {});
    expectOk(count.ok() ? foundation::Status() : foundation::Status(count.error()), "read in the look");
    expectOk(store.performTransactionWithError([&] {
      return store.upsertRecord({{"v", 1}}, "t").ok() && store.upsertRecord({{"v", 2}}, "t").ok();
    }),
             "transaction from the look");
    store.closeSharedLook();
    expectOk(store.upsertRecord({{"v", 3}}, "t"), "write on its own");
    // After writing 3 and deleting 2, the table must hold exactly 1 and 3.
    auto deleted = store.deleteRecordsFromTableWithName("t", "v = ?", {2});
    expectOk(deleted.ok() ? foundation::Status() : foundation::Status(deleted.error()), "delete");
    std::vector<std::int64_t> values;
    for (const auto& row : rows(store, "SELECT v FROM t ORDER BY v")) values.push_back(row.at("v").int64Value());
    if (values != std::vector<std::int64_t>{1, 3}) {
      ++failures;
      ADD_FAILURE() << "rows " << testing::PrintToString(values);
    }
  };
  // Removes the database and its side files so each run starts from nothing.
  auto fresh = [&] { ASSERT_TRUE(QZMSqliteStore::deleteDatabaseFilesAtPath(path).ok()); };

  int statements = 0;
  {
    fresh();
    // With position 0, the run gives the number of statements a whole life makes, which sets how
    // many positions the loop below tries.
    testkit::OtherConnectionLock counting(path, Kind::kRead, 0);
    int failures = 0;
    life(failures);
    statements = counting.statements();
  }
  // There must be more than eight statements, or the run would miss steps of the life.
  ASSERT_GT(statements, 8);
  for (Kind kind : {Kind::kRead, Kind::kWrite, Kind::kExclusive}) {
    int waits = 0;
    // Holds the file with the given lock just before statement at, for every at from 1 to the
    // count.
    for (int at = 1; at <= statements; ++at) {
      SCOPED_TRACE(testing::Message() << testkit::OtherConnectionLock::nameOf(kind) << " lock before statement " << at);
      fresh();
      int failures = 0;
      {
        testkit::OtherConnectionLock other(path, kind, at);
        life(failures);
        // Sums how often the store actually waited. Each lock kind must cause at least one wait,
        // or its lock never stood in the store's way.
        waits += other.waitedFor();
      }
      // Nothing was taken for damage.
      EXPECT_FALSE(foundation::fileExists(path + ".corrupt"));
      // The first failing position is enough; later ones would repeat the same failure.
      if (failures > 0) break;
    }
    EXPECT_GT(waits, 0) << testkit::OtherConnectionLock::nameOf(kind);
  }
}

// Counts busy-wait polls for hook lambdas that capture nothing, so it lives at namespace scope and
// is reset before each use.
std::atomic<int> gBusyWaits{0};

// Held until the gate ends the wait (as the process's end does), the file
// fails the open as busy: not missing, not damaged, and left as it was. The
// wait went on, poll after poll, until then.
TEST_F(SqliteStore, AFileHeldUntilTheWaitIsEndedFailsTheOpenAsBusyAndStaysAsItWas) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    exec(*store, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('kept')");
  }
  // The file's bytes before the failed open, to show it was not touched.
  const auto before = foundation::readFile(path);
  ASSERT_TRUE(before.ok());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // BEGIN EXCLUSIVE on a second raw connection keeps the store from the file until the COMMIT
  // below.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  gBusyWaits = 0;
  // The hook counts each poll, and the gate allows waiting while fewer than 100 polls have been
  // made. So the 100th poll is the last before the open gives up.
  QZMSqliteStore::setBeforeBusyWaitForTests([] { ++gBusyWaits; });
  QZMSqliteStore::setCommitGate({.mayWait = [] { return gBusyWaits.load() < 100; }});
  auto store = QZMSqliteStore::initWithDatabasePath(path);
  // Both hooks are cleared before the other connection lets go and before any assertion.
  QZMSqliteStore::setCommitGate({});
  QZMSqliteStore::setBeforeBusyWaitForTests(nullptr);
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(gBusyWaits.load(), 100);
  // The failure is busy with no verdict against the file, so the file is neither moved aside nor
  // deleted.
  EXPECT_TRUE(QZMSqliteStore::isBusyFailure(store.error())) << store.error().text();
  EXPECT_FALSE(QZMSqliteStore::isVerdictAgainstFile(store.error()));
  EXPECT_EQ(foundation::readFile(path).value(), *before);
  EXPECT_FALSE(foundation::fileExists(path + ".corrupt"));
  // Once the lock is gone, the same file opens and still has its row.
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(rows(*reopened, "SELECT v FROM t").size(), 1u);
}

// Two processes writing one file, each committing one transaction after
// another: while both write, each gets turns at the file, where the one that
// held it would take it again at once and the other would commit next to
// nothing. A writer waiting for the file waits until the gate ends the wait,
// and then fails busy.
TEST_F(SqliteStore, WritersOnOneFileTakeTurnsAndAWaitForATurnEndsOnlyByTheGate) {
  {
    // Created by a first store that is closed before the fork, so the child does not inherit an
    // open connection.
    auto store = open();
    ASSERT_TRUE(store);
    exec(*store, "CREATE TABLE t (w INTEGER)");
  }
  // Each writer makes 100 one-row transactions.
  constexpr int kEach = 100;
  // Each writes its id once a transaction; the rows' order is the commits'.
  auto write = [&](int id) {
    // Each writer opens its own store on the shared file.
    auto store = QZMSqliteStore::initWithDatabasePath(path);
    if (!store.ok()) return false;
    for (int i = 0; i < kEach; ++i) {
      if (!(*store)->performTransactionWithError([&] { return (*store)->upsertRecord({{"w", id}}, "t").ok(); }).ok()) {
        return false;
      }
    }
    return true;
  };
  // The child blocks on the pipe until the parent writes one byte, so both begin writing at about
  // the same time.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    char start = 0;
    ::close(go[1]);
    const bool started = ::read(go[0], &start, 1) == 1;
    // _Exit ends the forked child without running the copied test framework's teardown or static
    // destructors. The exit code is 0 only if the child started and all its writes went through.
    std::_Exit(started && write(1) ? 0 : 1);
  }
  ::close(go[0]);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  EXPECT_TRUE(write(0));
  int status = 0;
  ::waitpid(other, &status, 0);
  // The child must have ended normally with exit code 0.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto reader = open();
  ASSERT_TRUE(reader);
  // Each transaction appends one row, so rowid order is commit order.
  const auto order = rows(*reader, "SELECT w FROM t ORDER BY rowid");
  ASSERT_EQ(order.size(), 2u * kEach);
  // Up to the moment the first of them was done.
  std::array<int, 2> commits{};
  // Counts each writer's commits up to the point where one reaches 100. For example, if writer 0's
  // hundredth row comes when writer 1 has 37, commits is {100, 37}.
  for (const auto& row : order) {
    if (++commits[row.at("w").int64Value()] == kEach) break;
  }
  std::printf("commits of each writer while both wrote: %d and %d\n", commits[0], commits[1]);
  // The slower writer must have made at least a tenth of its writes (10 commits) while both were
  // writing.
  EXPECT_GE(std::min(commits[0], commits[1]), kEach / 10);
  // Closed so it holds nothing during the waits below.
  reader.reset();

  // One holds the file; the other's transaction waits until the gate ends it.
  auto holder = open();
  auto waiter = open();
  ASSERT_TRUE(holder && waiter);
  // The same hooks as before, now limited to 50 polls.
  gBusyWaits = 0;
  QZMSqliteStore::setBeforeBusyWaitForTests([] { ++gBusyWaits; });
  QZMSqliteStore::setCommitGate({.mayWait = [] { return gBusyWaits.load() < 50; }});
  ASSERT_TRUE(holder->performTransactionWithError([&] {
    // Runs while holder's transaction has the file, so waiter's transaction can only wait until
    // the gate ends it.
    foundation::Status waited = waiter->performTransactionWithError([] { return true; });
    EXPECT_FALSE(waited.ok());
    if (!waited.ok()) {
      EXPECT_TRUE(QZMSqliteStore::isBusyFailure(waited.error())) << waited.error().text();
      // The failure is busy and also counts as the gate's refusal, since the gate ended the wait.
      EXPECT_TRUE(QZMSqliteStore::isRefusedByGate(waited.error()));
    }
    // holder still writes and commits after the waiter has given up.
    return holder->upsertRecord({{"w", 2}}, "t").ok();
  }).ok());
  QZMSqliteStore::setCommitGate({});
  QZMSqliteStore::setBeforeBusyWaitForTests(nullptr);
  EXPECT_EQ(gBusyWaits.load(), 50);
  // With the gate cleared and the file free, the waiter's next transaction goes through.
  EXPECT_TRUE(waiter->performTransactionWithError([&] { return waiter->upsertRecord({{"w", 3}}, "t").ok(); }).ok());
  // One row from each store: 2 from holder and 3 from waiter.
  EXPECT_EQ(rows(*waiter, "SELECT w FROM t WHERE w >= 2").size(), 2u);
}

// One process wipes the file again and again (its deletes, then VACUUM,
// which holds the file's pending lock while it waits for the readers to
// go), while another commits one transaction after another and reads
// between them: neither ever waits for the other for good. Nothing but the
// file's own locks is waited for, and their holders go on.
TEST_F(SqliteStore, AWipeAndAnotherProcessWritingNeverWaitForEachOtherForGood) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    exec(*store, "CREATE TABLE t (w INTEGER, pad BLOB)");
  }
  // 400 writes with 512-byte pads against 40 wipes.
  constexpr int kWrites = 400;
  constexpr int kWipes = 40;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  // The writer is a forked process; the wiper is a thread of this one.
  const pid_t writer = ::fork();
  if (writer == 0) {
    char start = 0;
    ::close(go[1]);
    // Exit codes 2, 3 and 4 tell which step failed: the start signal, the open, or a write or
    // count.
    if (::read(go[0], &start, 1) != 1) std::_Exit(2);
    auto store = QZMSqliteStore::initWithDatabasePath(path);
    if (!store.ok()) std::_Exit(3);
    for (int i = 0; i < kWrites; ++i) {
      const bool written = (*store)->performTransactionWithError([&] {
        return (*store)->upsertRecord({{"w", i}, {"pad", foundation::Data(512, 1)}}, "t").ok();
      }).ok();
      // The count after each commit makes the writer read between its transactions.
      if (!written || !(*store)->rowCountForTableWithName("t").ok()) std::_Exit(4);
    }
    std::_Exit(0);
  }
  ::close(go[0]);
  std::promise<bool> wiped;
  std::future<bool> wipesDone = wiped.get_future();
  // Each wipe deletes all rows inside an erase; the promise carries whether every wipe succeeded.
  std::thread wiper([&] {
    auto store = QZMSqliteStore::initWithDatabasePath(path);
    bool all = store.ok();
    for (int i = 0; all && i < kWipes; ++i) {
      all = (*store)->eraseWith([&] { return (*store)->deleteAllRecordsFromTableWithName("t"); }).ok();
    }
    wiped.set_value(all);
  });
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  // Bounded only so that a failing run ends: a sound one takes seconds.
  const bool ended = wipesDone.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  int status = 0;
  // Once the wipes are done, polls the writer every 100 ms for up to 1200 turns (120 s) without
  // blocking.
  for (int i = 0; ended && i < 1200 && ::waitpid(writer, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // If the writer is still running then, it is killed and reaped so the test can end, and the hang
  // is reported.
  if (::waitpid(writer, &status, WNOHANG) == 0) {
    ::kill(writer, SIGKILL);
    ::waitpid(writer, &status, 0);
    ADD_FAILURE() << "the writer waited for good";
  }
  // Joined before the ASSERT below, so the thread object is never destroyed while joinable, which
  // would call std::terminate.
  wiper.join();
  ASSERT_TRUE(ended) << "the wipes waited for good";
  EXPECT_TRUE(wipesDone.get());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A store's failure as it reports one, with SQLite's code.
foundation::Error sqliteError(int code) {
  // Builds an error the way store failures come back: code 3 with a monitor context of
  // "operation,<SQLite code>,A". For example, SQLITE_BUSY (5) gives "operation,5,A".
  return qzm_errorWithCode(3, "failed", "operation," + std::to_string(code) + ",A");
}

// What the gate refused (a commit it rolled back, a wait it ended) is told
// apart from every failure of the file or the device, which the process's
// end does not explain.
TEST_F(SqliteStore, OnlyTheGatesOwnRefusalIsRefusedByTheGate) {
  // Each case says whether the error counts as the gate's refusal while waits are allowed, and
  // while the gate ends every wait.
  const struct {
    const char* title;
    foundation::Error error;
    bool whileWaitsGoOn;
    bool whileTheGateEndsWaits;
  } cases[] = {
      {"a commit the gate refused", sqliteError(SQLITE_CONSTRAINT_COMMITHOOK), true, true},
      {"busy", sqliteError(SQLITE_BUSY), false, true},
      {"locked", sqliteError(SQLITE_LOCKED), false, true},
      {"a constraint of the rows", sqliteError(SQLITE_CONSTRAINT), false, false},
      {"disk full", sqliteError(SQLITE_FULL), false, false},
      {"I/O error", sqliteError(SQLITE_IOERR), false, false},
      {"damaged", sqliteError(SQLITE_CORRUPT), false, false},
      {"database not open", qzm_errorWithCode(2, "Database not open"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QZMSqliteStore::isRefusedByGate(c.error), c.whileWaitsGoOn) << c.title;
    // A gate whose mayWait always says no. Under it, busy and locked count as its refusal too,
    // since the gate ended their wait.
    QZMSqliteStore::setCommitGate({.mayWait = [] { return false; }});
    EXPECT_EQ(QZMSqliteStore::isRefusedByGate(c.error), c.whileTheGateEndsWaits) << c.title;
    // Cleared for the next case.
    QZMSqliteStore::setCommitGate({});
  }
}

// Only SQLite's verdict of damage, or a table the SDK cannot use, speaks
// against a file; whatever else fails a statement says nothing about it.
TEST_F(SqliteStore, OnlyDamageOrAnUnusableTableIsAVerdictAgainstTheFile) {
  const struct {
    const char* title;
    foundation::Error error;
    bool verdict;
  } cases[] = {
      {"damaged", sqliteError(SQLITE_CORRUPT), true},
      {"damaged index", sqliteError(SQLITE_CORRUPT_INDEX), true},
      {"not a database", sqliteError(SQLITE_NOTADB), true},
      {"busy", sqliteError(SQLITE_BUSY), false},
      {"locked", sqliteError(SQLITE_LOCKED), false},
      {"interrupted", sqliteError(SQLITE_INTERRUPT), false},
      {"read-only", sqliteError(SQLITE_READONLY), false},
      {"I/O error", sqliteError(SQLITE_IOERR), false},
      {"disk full", sqliteError(SQLITE_FULL), false},
      {"refused by the gate", sqliteError(SQLITE_CONSTRAINT_COMMITHOOK), false},
      {"constraint", sqliteError(SQLITE_CONSTRAINT), false},
      {"SQL error", sqliteError(SQLITE_ERROR), false},
      {"database not open", qzm_errorWithCode(2, "Database not open"), false},
      {"argument", qzm_errorWithCode(1, "Received empty table name for ensure table"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QZMSqliteStore::isVerdictAgainstFile(c.error), c.verdict) << c.title;
  }
  // Tables the SDK cannot use, as validation finds them.
  auto store = open();
  ASSERT_TRUE(store);
  // b is NOT NULL with no default; a required list without c or without b makes validation fail
  // against this table.
  exec(*store, "CREATE TABLE extra (a INTEGER, b TEXT NOT NULL)");
  const struct {
    const char* title;
    std::vector<std::string> required;
  } tables[] = {
      {"a required column missing", {"a", "c"}},
      {"an unknown column that is not optional", {"a"}},
  };
  for (const auto& t : tables) {
    // No optional columns are given, so every column outside required counts as unknown.
    foundation::Status validated = store->validateTableWithName("extra", t.required, {});
    ASSERT_FALSE(validated.ok()) << t.title;
    EXPECT_TRUE(QZMSqliteStore::isVerdictAgainstFile(validated.error())) << t.title;
  }
  foundation::Status closed = [] {
    // A store built by its constructor and never opened; its validation fails, but the failure
    // says nothing about any file.
    QZMSqliteStore closedStore("unused");
    return closedStore.validateTableWithName("extra", {"a"}, {});
  }();
  ASSERT_FALSE(closed.ok());
  EXPECT_FALSE(QZMSqliteStore::isVerdictAgainstFile(closed.error())) << "a closed store says nothing of its file";
}

TEST_F(SqliteStore, ImmutableFileIsMadeMutableBeforeOpening) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    exec(*store, "CREATE TABLE t (v TEXT)");
  }
  // The flag is set after the store was closed, so the next open finds the file immutable.
  if (!canMakeImmutable(path)) GTEST_SKIP() << "no immutable flag here";
  auto store = open();
  ASSERT_TRUE(store);
  // The open clears the flag, so the write below succeeds.
  EXPECT_FALSE(*QZMIsFileImmutable(path));
  EXPECT_TRUE(store->upsertRecord({{"v", "written"}}, "t").ok());
}

TEST_F(SqliteStore, ValuesComeBackWithTheirStorageClass) {
  auto store = open();
  exec(*store, "CREATE TABLE t (b BLOB, e BLOB, r REAL, i INTEGER, f INTEGER, s TEXT, n TEXT)");
  // -1 << 40 is -1099511627776, outside 32 bits, to show 64-bit integers round-trip.
  Record record = {{"b", Data{0, 1, 2}}, {"e", Data{}},  {"r", 1.5},     {"i", std::int64_t{-1} << 40},
                   {"f", true},          {"s", "héllo"}, {"n", Object()}};
  ASSERT_TRUE(store->upsertRecord(record, "t").ok());
  auto read = rows(*store, "SELECT * FROM t");
  ASSERT_EQ(read.size(), 1u);
  // The zero-length blob reads as nothing and is left out, with a line.
  Record expected = {{"b", Data{0, 1, 2}}, {"r", 1.5},     {"i", std::int64_t{-1} << 40}, {"f", 1},
                     {"s", "héllo"},       {"n", Object()}};
  // The boolean comes back as the integer 1, and text with a non-ASCII letter comes back as
  // written.
  EXPECT_EQ(read[0], expected);
  // The zero-length blob is dropped from the read record, and the single 34004 line names its
  // column.
  ASSERT_EQ(linesWithCode(34004).size(), 1u);
  EXPECT_EQ(linesWithCode(34004)[0].contexts, std::vector<std::string>{"e"});
  // The row does hold an empty blob in e: a count matching x'' finds it.
  EXPECT_EQ(store->rowCountForTableWithName("t", "e", Data{}).value(), 1);
}

TEST_F(SqliteStore, UnsupportedValuesAreRefusedAndWriteNothing) {
  auto store = open();
  exec(*store, "CREATE TABLE t (k TEXT, v)");
  ASSERT_TRUE(store->upsertRecord({{"k", "a"}, {"v", 1}}, "t").ok());

  // A date is not a value the store writes: code 1, a 34020 line, and no row for k = b.
  expectError(store->upsertRecord({{"k", "b"}, {"v", foundation::Date{1.0}}}, "t"), 1,
              "Record has value of unexpected type");
  EXPECT_EQ(linesWithCode(34020).size(), 1u);
  // An array in an update is refused at binding, with a line of its own, 34021.
  expectError(store->updateRecord({{"v", foundation::Array{}}}, "t", "k", "a"), 1,
              "Failed to bind parameter of unexpected type to update statement");
  EXPECT_EQ(linesWithCode(34021).size(), 1u);
  // A dictionary as a query parameter fails the read with code 3.
  expectError(store->recordsForQuery("SELECT * FROM t WHERE k = ?", {foundation::Dictionary{}}), 3,
              "Database operation \"bind values\" failed: value of unexpected type");

  // Only the first row is in the table, unchanged.
  auto read = rows(*store, "SELECT * FROM t");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].at("v"), Object(1));
}

TEST_F(SqliteStore, QueriesAreCheckedBeforeAnythingIsPrepared) {
  auto store = open();
  exec(*store, "CREATE TABLE t (v INTEGER)");
  exec(*store, "INSERT INTO t VALUES (1)");
  // Code 0 marks a query the store accepts; it must then return the table's single row.
  struct Case {
    std::string query;
    foundation::Array values;
    std::int64_t code;  // 0: accepted
    std::string description;
  } cases[] = {
      {"select v from t", {}, 0, ""},
      {"SELECT v FROM t", {}, 0, ""},
      {"SeLeCt v FROM t WHERE v = ?", {1}, 0, ""},
      {"  select v from t", {}, 1, "Received invalid select query"},
      {"UPDATE t SET v = 2", {}, 1, "Received invalid select query"},
      {"", {}, 1, "Received empty query for records for query"},
      {"SELECT v FROM t; SELECT 1", {}, 1, "Query contained more than one SQL statement."},
      {"SELECT v FROM t WHERE v = ?", {}, 1, "Received empty parameters"},
      {"SELECT v FROM t WHERE v = ? AND v = ?", {1}, 1, "Received 1 values for 2 placeholders"},
  };
  // A query must start with select in any letter case and no leading space, be a single statement,
  // and have exactly one value per placeholder.
  for (const auto& c : cases) {
    auto read = store->recordsForQuery(c.query, c.values);
    if (c.code == 0) {
      ASSERT_TRUE(read.ok()) << c.query << ": " << read.error().text();
      EXPECT_EQ(read->size(), 1u) << c.query;
    } else {
      expectError(read, c.code, c.description);
    }
  }
}

TEST_F(SqliteStore, AStepErrorInTheMiddleFailsTheWholeQuery) {
  auto store = open();
  exec(*store, "CREATE TABLE t (v INTEGER)");
  // The second value is the smallest 64-bit integer.
  exec(*store, "INSERT INTO t VALUES (1), (-9223372036854775808)");
  // abs() of the smallest integer overflows on the second row.
  auto read = store->recordsForQuery("SELECT abs(v) AS a FROM t ORDER BY rowid", {});
  // SQLite reports the overflow while stepping the second row, and the whole read fails rather
  // than returning the first row.
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().code, 3);
  // The context names the operation and SQLite's code, 1 for SQLITE_ERROR.
  EXPECT_EQ(read.error().monitorContext, Object("query records,1,A"));
  // The cached statement is usable again afterwards.
  exec(*store, "DELETE FROM t WHERE v < 0");
  // The same query text works again, so the kept statement was reset after the failure.
  EXPECT_EQ(rows(*store, "SELECT abs(v) AS a FROM t ORDER BY rowid").size(), 1u);
}

TEST_F(SqliteStore, FilterDecidesWhichRowsAreKept) {
  auto store = open();
  exec(*store, "CREATE TABLE t (v INTEGER)");
  exec(*store, "INSERT INTO t VALUES (1), (2), (3), (4)");
  // The filter gets the number of rows kept so far. kept < 2 accepts the rows seen with 0 and 1
  // kept, so two rows are returned.
  auto firstTwo = store->recordsForQuery("SELECT v FROM t ORDER BY v", {},
                                         [](std::size_t kept, const Record&) { return kept < 2; });
  ASSERT_TRUE(firstTwo.ok());
  EXPECT_EQ(firstTwo->size(), 2u);
  EXPECT_TRUE(linesWithCode(34005).empty());

  auto none =
      store->recordsForQuery("SELECT v FROM t ORDER BY v", {}, [](std::size_t, const Record&) { return false; });
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // A filter that keeps nothing gives an empty result and a line with code 34005.
  EXPECT_EQ(linesWithCode(34005).size(), 1u);
  // A null filter is refused with code 1.
  expectError(store->recordsForQuery("SELECT v FROM t", {}, nullptr), 1, "Received empty filter for selecting records");
}

TEST_F(SqliteStore, NumericQueriesTellNullFromMissingAndFromText) {
  auto store = open();
  exec(*store, "CREATE TABLE t (v INTEGER, s TEXT)");
  // MAX over an empty table yields one row holding NULL, so the call succeeds with no value.
  auto emptyMax = store->numberForQuery("SELECT MAX(v) FROM t", {});
  ASSERT_TRUE(emptyMax.ok());
  EXPECT_FALSE(emptyMax->has_value());

  exec(*store, "INSERT INTO t VALUES (7, 'seven')");
  EXPECT_EQ(**store->numberForQuery("SELECT MAX(v) FROM t", {}), Object(7));
  // AVG(7) is 7.0, halved to 3.5; a real result stays a double.
  EXPECT_EQ(**store->numberForQuery("SELECT AVG(v) / 2 FROM t", {}), Object(3.5));
  // A text result is refused as not numeric with code 1.
  expectError(store->numberForQuery("SELECT s FROM t", {}), 1, "Found result that was not numeric");
  auto noRow = store->numberForQuery("SELECT v FROM t WHERE v = ?", {8});
  ASSERT_FALSE(noRow.ok());
  EXPECT_EQ(noRow.error().code, 3);
  // No row at all is an error rather than an empty value: code 3, with SQLite's 101 (SQLITE_DONE)
  // in the context.
  EXPECT_EQ(noRow.error().monitorContext, Object("query numeric result,101,A"));
  EXPECT_EQ(store->rowCountForTableWithName("t").value(), 1);
  // Counting with a column and a value counts only the matching rows.
  EXPECT_EQ(store->rowCountForTableWithName("t", "v", 8).value(), 0);
}

TEST_F(SqliteStore, RecordOperationsChangeOnlyWhatTheyAddress) {
  auto store = open();
  // c is declared in lower case, yet increaseColumn below still takes it as an integer column.
  exec(*store, "CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, c integer, r REAL)");
  for (const char* k : {"a", "b", "c"})
    ASSERT_TRUE(store->upsertRecord({{"k", k}, {"n", 1}, {"c", 10}, {"r", 0.5}}, "t").ok());
  // Upsert replaces the whole row, so a's r, left out here, becomes NULL.
  ASSERT_TRUE(store->upsertRecord({{"k", "a"}, {"n", 2}, {"c", 10}}, "t").ok());  // replaces the whole row

  ASSERT_TRUE(store->updateRecord({{"n", 5}}, "t", "k", "b").ok());
  // Updating a key that matches no row succeeds and changes nothing.
  ASSERT_TRUE(store->updateRecord({{"n", 5}}, "t", "k", "missing").ok());
  // Adds 3 to c where k is a or c, so 10 becomes 13 in both rows.
  ASSERT_TRUE(store->increaseColumn("c", 3, "t", "k IN (?, ?)", {"a", "c"}).ok());
  // A REAL column is refused for increase, and an unknown column is refused by name.
  expectError(store->increaseColumn("r", 1, "t", "k = 'a'", {}), 1, "Column type is not integer.");
  expectError(store->increaseColumn("x", 1, "t", "k = 'a'", {}), 1, "Invalid column or table name");
  // Returns how many rows it deleted, here none.
  EXPECT_EQ(store->deleteRecordsFromTableWithName("t", "k = ?", {"none"}).value(), 0);

  auto read = rows(*store, "SELECT k, n, c, r FROM t ORDER BY k");
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0], (Record{{"k", "a"}, {"n", 2}, {"c", 13}, {"r", Object()}}));
  EXPECT_EQ(read[1], (Record{{"k", "b"}, {"n", 5}, {"c", 10}, {"r", 0.5}}));
  EXPECT_EQ(read[2], (Record{{"k", "c"}, {"n", 1}, {"c", 13}, {"r", 0.5}}));

  // Sets n to 0 in every row. Then b is deleted by key, and a and c by c = 13, which leaves the
  // table empty.
  ASSERT_TRUE(store->updateAllRecordsInTableWithName("t", "n", 0).ok());
  EXPECT_EQ(store->rowCountForTableWithName("t", "n", 0).value(), 3);
  ASSERT_TRUE(store->deleteRecordFromTableWithName("t", "k", "b").ok());
  EXPECT_EQ(store->deleteRecordsFromTableWithName("t", "c = ?", {13}).value(), 2);
  EXPECT_EQ(store->rowCountForTableWithName("t").value(), 0);
  ASSERT_TRUE(store->upsertRecord({{"k", "z"}}, "t").ok());
  ASSERT_TRUE(store->deleteAllRecordsFromTableWithName("t").ok());
  EXPECT_EQ(store->rowCountForTableWithName("t").value(), 0);

  // A null key value for update or delete, and an empty record for upsert, are refused with code
  // 1.
  expectError(store->updateRecord({{"n", 1}}, "t", "k", Object()), 1, "Nil column value for update");
  expectError(store->deleteRecordFromTableWithName("t", "k", Object()), 1, "Received nil value for delete record");
  expectError(store->upsertRecord({}, "t"), 1, "Received empty record for upsert");
}

TEST_F(SqliteStore, LikePatternsMatchNamesLiterally) {
  auto store = open();
  exec(*store, "CREATE TABLE t (name TEXT)");
  // Names that differ only where a pattern would have _, % or !.
  exec(*store, "INSERT INTO t VALUES ('a_b%c'), ('axb%c'), ('a_bzc'), ('a!_b%cd')");
  auto matches = [&](const std::string& prefix) {
    // The escaped prefix is followed by %, with ! as the escape character, so the prefix must
    // match literally.
    auto count = store->numberForQuery("SELECT count(1) FROM t WHERE name LIKE ? || '%' ESCAPE '!'",
                                       {QZMSqliteStore::escapedLikePattern(prefix)});
    return count.ok() && count->has_value() ? (*count)->int64Value() : -1;
  };
  // "a_b%" matches only 'a_b%c'. Unescaped, _ and % would also have matched 'axb%c' and 'a_bzc'.
  EXPECT_EQ(matches("a_b%"), 1);
  // The escape character itself is escaped, so "a!_" matches only 'a!_b%cd'.
  EXPECT_EQ(matches("a!_"), 1);
  EXPECT_EQ(matches("a"), 4);
  // Each _ gets a ! in front of it.
  EXPECT_EQ(QZMSqliteStore::escapedLikePattern("_ltv_"), "!_ltv!_");
}

TEST_F(SqliteStore, StatementCacheKeepsPlaceholderAndUnconditionalQueriesOnly) {
  auto store = open();
  exec(*store, "CREATE TABLE t (v INTEGER)");
  exec(*store, "INSERT INTO t VALUES (1), (2)");
  // Statements are already live on the connection before the test's own queries run.
  const int base = liveStatements(*store);

  const std::string withPlaceholder = "SELECT v FROM t WHERE v >= ?";
  // statementForQuery binds the values and hands out the statement; cleanUpStatement gives it back
  // to the cache.
  auto first = store->statementForQuery(withPlaceholder, {1});
  ASSERT_TRUE(first.ok());
  sqlite3_stmt* cached = *first;
  store->cleanUpStatement(cached, withPlaceholder);
  auto again = store->statementForQuery(withPlaceholder, {2});
  ASSERT_TRUE(again.ok());
  // The same text gets the same statement back, now bound to 2.
  EXPECT_EQ(*again, cached);
  store->cleanUpStatement(*again, withPlaceholder);
  EXPECT_EQ(liveStatements(*store), base + 1);

  // A query with a literal condition and no placeholder is finalized after use and not kept.
  EXPECT_EQ(rows(*store, "SELECT v FROM t WHERE v = 1").size(), 1u);  // literal condition: used once
  EXPECT_EQ(liveStatements(*store), base + 1);
  // A query with no condition is kept, adding one live statement.
  EXPECT_EQ(rows(*store, "SELECT v FROM t").size(), 2u);  // no condition: kept
  EXPECT_EQ(liveStatements(*store), base + 2);

  // A read of the same query inside a read gets a statement of its own.
  std::vector<std::size_t> inner;
  // The inner read runs while the outer one is still stepping the cached statement, so it needs a
  // statement of its own. The filter runs once for each of the outer read's two rows.
  auto outer = store->recordsForQuery(withPlaceholder, {1}, [&](std::size_t, const Record&) {
    inner.push_back(store->recordsForQuery(withPlaceholder, {2}).value().size());
    return true;
  });
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(outer->size(), 2u);
  // v >= 2 finds one row each time.
  EXPECT_EQ(inner, (std::vector<std::size_t>{1, 1}));
  // The statement made for the inner read is not left behind.
  EXPECT_EQ(liveStatements(*store), base + 2);
}

// Kept statements are found again by where their texts lie. A text written
// over in the same buffer, at the same length, is another text: each query
// answers what its own text asks, kept statement or not, read or write.
TEST_F(SqliteStore, AKeptStatementIsTheOneOfItsTextWhereverTheTextLies) {
  auto store = open();
  exec(*store, "CREATE TABLE t (v INTEGER)");
  std::string buffer;
  std::vector<std::string> own;
  // Three rounds over the same twelve query texts, all written into one buffer.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 12; ++i) {
      // Same length for every i: the buffer's text changes in place.
      const std::string text = "SELECT ? + " + std::to_string(10 + i);
      buffer.assign(text);
      // The same address now holds a new text; a cache keyed on the address alone would run the
      // previous query.
      const char* where = buffer.data();
      auto answer = store->numberForQuery(buffer, {round});
      ASSERT_TRUE(answer.ok() && answer->has_value()) << text;
      EXPECT_EQ((*answer)->int64Value(), round + 10 + i) << text;
      EXPECT_EQ(buffer.data(), where);
      if (round == 0) own.push_back(text);
      // Repeats an earlier text from its own string: for i = 3 that is own[15 % 4] = own[3], for i
      // = 4 own[0], for i = 5 own[1].
      auto again = store->numberForQuery(own[static_cast<std::size_t>((i * 5) % (i + 1))], {round});
      ASSERT_TRUE(again.ok() && again->has_value());
      EXPECT_EQ((*again)->int64Value(), round + 10 + (i * 5) % (i + 1));
      // The same buffer then holds an insert, so a write must also follow its own text in reused
      // memory.
      buffer.assign("INSERT INTO t (v) VALUES (? + " + std::to_string(10 + i) + ")");
      const std::int64_t value = round * 100;
      // Inserts round * 100 + 10 + i; for example, round 2 with i = 5 gives 215.
      ASSERT_TRUE(store->writeIntegers(buffer, std::span(&value, 1)).ok());
    }
  }
  std::vector<Record> expected;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 12; ++i) expected.push_back({{"v", round * 100 + 10 + i}});
  }
  // Each round inserted in order of i, so rowid order gives these values.
  EXPECT_EQ(rows(*store, "SELECT v FROM t ORDER BY rowid"), expected);
}

TEST_F(SqliteStore, ChangeCountOfATableMovesWithEveryWayItsRowsChangeAndStaysForReads) {
  auto store = open();
  exec(*store, "CREATE TABLE t (v INTEGER)");
  exec(*store, "CREATE TABLE other (v INTEGER)");
  // A second connection on the same file, for changes the store did not make itself.
  testkit::OtherConnection other(path);
  // The last count seen for t; the case that checks inside a transaction reads it when that case
  // runs.
  std::uint64_t counted = 0;
  struct Case {
    const char* what;
    std::function<void()> act;
    bool moves;
  } cases[] = {
      {"a read", [&] { rows(*store, "SELECT v FROM t"); }, false},
      {"a row of another table", [&] { ASSERT_TRUE(store->upsertRecord({{"v", 1}}, "other").ok()); }, false},
      {"a row written", [&] { ASSERT_TRUE(store->upsertRecord({{"v", 1}}, "t").ok()); }, true},
      {"a row updated", [&] { ASSERT_TRUE(store->updateRecord({{"v", 2}}, "t", "v", 1).ok()); }, true},
      {"a row deleted", [&] { ASSERT_TRUE(store->deleteRecordsFromTableWithName("t", "v = ?", {2}).ok()); }, true},
      {"rows written by SQL of its own", [&] { exec(*store, "INSERT INTO t VALUES (5), (6)"); }, true},
      // SQLite empties the table without visiting its rows.
      {"the table emptied at once", [&] { exec(*store, "DELETE FROM t"); }, true},
      {"a transaction rolled back",
       [&] {
         (void)store->performTransactionWithError([&] { return store->upsertRecord({{"v", 3}}, "other").ok() && false; });
       },
       true},
      {"a transaction of another table committed",
       [&] {
         ASSERT_TRUE(
             store->performTransactionWithError([&] { return store->upsertRecord({{"v", 4}}, "other").ok(); }).ok());
       },
       false},
      {"the schema changed", [&] { ASSERT_TRUE(store->executeSQL("CREATE TABLE u (v INTEGER)").ok()); }, true},
      // Another instance of a host, or a shell, on the same file.
      {"a read by another connection", [&] { other.execute("SELECT count(1) FROM t"); }, false},
      {"a row written by another connection", [&] { other.execute("INSERT INTO t VALUES (7)"); }, true},
      {"a row of another table written by another connection",
       [&] { other.execute("INSERT INTO other VALUES (7)"); }, true},
      {"another connection's transaction rolled back",
       [&] { other.execute("BEGIN; DELETE FROM t; ROLLBACK"); }, false},
      {"rows deleted by another connection", [&] { other.execute("DELETE FROM t WHERE v = 7"); }, true},
      {"another connection committed before a transaction of this store began",
       [&] {
         // Inside the store's next transaction, the count already reflects the other connection's
         // insert, and it stays the same after the commit.
         other.execute("INSERT INTO t VALUES (8)");
         std::uint64_t inside = 0;
         ASSERT_TRUE(store->performTransactionWithError([&] {
           inside = store->changeCountOfTable("t");
           return true;
         }).ok());
         EXPECT_NE(inside, counted);
         EXPECT_EQ(store->changeCountOfTable("t"), inside);
       },
       true},
      {"the file emptied by another process",
       [&] { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }, true},
  };
  // Asked by names told to last, as the schema's are, and by copies of them,
  // each table's count is its own: "other" moves when "t" does not.
  static constexpr const char* kT = "t";
  // Static storage, so these names outlast the store they were noted with.
  static constexpr const char* kOther = "other";
  store->noteLastingTableName(kT);
  store->noteLastingTableName(kOther);
  counted = store->changeCountOfTable(kT);
  std::uint64_t otherCounted = store->changeCountOfTable(kOther);
  // moves says whether t's count must change. A rolled-back transaction moves it even though only
  // other was written, and so does another connection's write to other. Reads and rollbacks by the
  // other connection leave it.
  for (const auto& c : cases) {
    c.act();
    const std::uint64_t now = store->changeCountOfTable(kT);
    EXPECT_EQ(now != counted, c.moves) << c.what;
    const std::uint64_t otherNow = store->changeCountOfTable(kOther);
    // The first write to other must move other's own count.
    if (std::string_view(c.what) == "a row of another table") EXPECT_NE(otherNow, otherCounted);
    // A file whose version cannot be read moves every count at each ask.
    if (store->changeCountOfTable(kT) == now) {
      // When the count is stable, asking with copies of the names, at other addresses, gives the
      // same counts. When the file's version cannot be read, this check is skipped.
      EXPECT_EQ(store->changeCountOfTable(std::string(kT)), now) << c.what;
      EXPECT_EQ(store->changeCountOfTable(std::string(kOther)), otherNow) << c.what;
    }
    counted = now;
    otherCounted = otherNow;
  }
  auto second = open();
  // Each opened store has a serial number of its own.
  EXPECT_NE(second->serialNumber(), store->serialNumber());
}

// A caller taking a series of decisions looks at other connections' commits
// once and holds the file once: the reads of a shared look share one read
// transaction, which a transaction begun in the look goes on from. While the
// look reads, no other connection commits; once the look lets go of the file
// (its transaction ended, or a write of its own), its counts stay as of its
// last look until a read, a transaction or the end of the look looks again.
TEST_F(SqliteStore, ReadsInASharedLookHoldTheFileOnceAndTheirTransactionGoesOnFromThem) {
  auto store = open();
  exec(*store, "CREATE TABLE t (v INTEGER)");
  exec(*store, "CREATE TABLE other (v INTEGER)");
  // Closed here and reopened after the other connection and the lock counter exist.
  store.reset();
  // Only the store's own holds are counted.
  testkit::OtherConnection other(path);
  testkit::SqliteLockCounter locks;
  store = open();
  const std::uint64_t before = store->changeCountOfTable("t");
  auto count = [&] { return store->changeCountOfTable("t"); };
  auto rowCount = [&] { return rows(*store, "SELECT v FROM t").size(); };

  // Holds are counted from this point.
  locks.reset();
  store->openSharedLook();
  EXPECT_EQ(count(), before);
  EXPECT_EQ(rowCount(), 0u);
  EXPECT_EQ(rowCount(), 0u);
  // The count and both reads share one held read of the file.
  EXPECT_EQ(locks.holds(), 1) << "a count and two reads, one hold";
  EXPECT_EQ(other.tryExecute("INSERT INTO t VALUES (1)"), SQLITE_BUSY) << "nothing commits while the look reads";
  // An open look is not a transaction of the store.
  EXPECT_FALSE(store->isInTransaction());

  ASSERT_TRUE(store->performTransactionWithError([&] {
    EXPECT_TRUE(store->isInTransaction());
    return store->upsertRecord({{"v", 2}}, "other").ok();
  }).ok());
  // The transaction took no new hold; it went on from the look's read.
  EXPECT_EQ(locks.holds(), 1) << "the transaction went on from the look's reads";
  EXPECT_EQ(other.tryExecute("INSERT INTO t VALUES (3)"), SQLITE_OK) << "the commit let go of the file";
  // The store has not looked again yet, so the count is still as of the look, despite the other
  // connection's insert of 3.
  EXPECT_EQ(count(), before) << "as of the look";
  // This read takes the file again and sees row 3, after which the count moves; that makes two
  // holds in all.
  EXPECT_EQ(rowCount(), 1u) << "a read looks again";
  EXPECT_NE(count(), before);
  EXPECT_EQ(locks.holds(), 2);

  // A write of the look's own commits at once, as outside a look.
  ASSERT_TRUE(store->upsertRecord({{"v", 4}}, "other").ok());
  EXPECT_EQ(other.integerForQuery("SELECT count(1) FROM other WHERE v = 4"), 1) << "seen by another connection";
  const std::uint64_t afterWrite = count();
  // Another connection changes t after afterWrite was taken.
  other.execute("INSERT INTO t VALUES (5)");

  // Looks nest: opening and closing an inner look leaves the outer one open, so the count does not
  // look again.
  store->openSharedLook();
  store->closeSharedLook();
  EXPECT_EQ(count(), afterWrite) << "the outer look is still open";
  store->closeSharedLook();
  // Closing the outer look lets go of the file, so the other connection can write 6.
  EXPECT_EQ(other.tryExecute("INSERT INTO t VALUES (6)"), SQLITE_OK);
  EXPECT_NE(count(), afterWrite) << "closed, the next count looks again";
  // The rows are 3, 5 and 6.
  EXPECT_EQ(rowCount(), 3u);
}

// A look that only reads holds the file as readers do: another connection
// reads beside it, and a transaction begun in it takes the file anew,
// exclusively, and commits.
TEST_F(SqliteStore, AReadOnlyLookLetsOtherConnectionsReadAndItsTransactionTakesTheFileAnew) {
  auto store = open();
  exec(*store, "CREATE TABLE t (v INTEGER)");
  testkit::OtherConnection other(path);
  // For each intent in turn: open a look, read, write one row in a transaction, then close.
  for (auto intent : {QZMSqliteStore::LookIntent::kReadThenWrite, QZMSqliteStore::LookIntent::kReadOnly}) {
    const bool readOnly = intent == QZMSqliteStore::LookIntent::kReadOnly;
    SCOPED_TRACE(readOnly ? "read-only look" : "look that leads to a write");
    store->openSharedLook(intent);
    const std::size_t before = rows(*store, "SELECT v FROM t").size();
    // Under a read-only look other connections can still read; under a look that leads to a write
    // they get busy.
    EXPECT_EQ(other.tryExecute("SELECT count(*) FROM t"), readOnly ? SQLITE_OK : SQLITE_BUSY);
    ASSERT_TRUE(store->performTransactionWithError([&] { return store->upsertRecord({{"v", 1}}, "t").ok(); }).ok());
    // closeSharedLook is given the same intent as the open.
    store->closeSharedLook(intent);
    EXPECT_FALSE(store->isInTransaction());
    // The row committed and is visible to the other connection.
    EXPECT_EQ(other.integerForQuery("SELECT count(1) FROM t"), static_cast<std::int64_t>(before) + 1);
  }
}

// A transaction that fails in a look undoes only its own writes, and the
// transactions that follow take the file as usual.
TEST_F(SqliteStore, TransactionsInASharedLookRollBackAndNestAsAnywhere) {
  auto store = open();
  exec(*store, "CREATE TABLE t (v INTEGER)");
  store->openSharedLook();
  EXPECT_EQ(rows(*store, "SELECT v FROM t").size(), 0u);
  // The outer transaction writes 1 and returns false, so it rolls back; the nested transaction is
  // refused.
  EXPECT_FALSE(store->performTransactionWithError([&] {
    EXPECT_TRUE(store->upsertRecord({{"v", 1}}, "t").ok());
    EXPECT_FALSE(store->performTransactionWithError([] { return true; }).ok()) << "transactions do not nest";
    return false;
  }).ok());
  // Still no rows: the rollback undid the write of 1.
  EXPECT_EQ(rows(*store, "SELECT v FROM t").size(), 0u);
  // Still inside the look, the next transaction commits its row.
  ASSERT_TRUE(store->performTransactionWithError([&] { return store->upsertRecord({{"v", 2}}, "t").ok(); }).ok());
  store->closeSharedLook();
  EXPECT_FALSE(store->isInTransaction());
  // A fresh connection sees that one row after the look has closed.
  EXPECT_EQ(testkit::OtherConnection(path).integerForQuery("SELECT count(1) FROM t"), 1);
}

TEST_F(SqliteStore, WritesReuseOneStatementPerTextAndFollowChangingColumns) {
  auto store = open();
  exec(*store, "CREATE TABLE t (k TEXT PRIMARY KEY, a INTEGER, b BLOB)");
  const int base = liveStatements(*store);
  // Fifty upserts with the same three columns reuse one statement.
  for (int i = 0; i < 50; ++i) {
    std::string text = "key" + std::to_string(i);
    ASSERT_TRUE(store->upsertRecord({{"k", text}, {"a", i}, {"b", Data(3, static_cast<std::uint8_t>(i))}}, "t").ok());
  }
  EXPECT_EQ(liveStatements(*store), base + 1);

  // Records with other columns, one after another, each write their own.
  ASSERT_TRUE(store->upsertRecord({{"k", "key1"}, {"a", 100}}, "t").ok());
  // Upserts with {k, a} and {k, b} make two more statements, and the second {k, a} reuses its own.
  // The update of a by k adds one, reused for key5, and the delete by k adds one: base + 5 in all.
  ASSERT_TRUE(store->upsertRecord({{"k", "key2"}, {"b", Data{9}}}, "t").ok());
  ASSERT_TRUE(store->upsertRecord({{"k", "key3"}, {"a", 300}}, "t").ok());
  ASSERT_TRUE(store->updateRecord({{"a", 7}}, "t", "k", "key4").ok());
  ASSERT_TRUE(store->updateRecord({{"a", 8}}, "t", "k", "key5").ok());
  ASSERT_TRUE(store->deleteRecordFromTableWithName("t", "k", "key6").ok());
  EXPECT_EQ(liveStatements(*store), base + 5);
  // A column added later is seen by the statements made after it.
  exec(*store, "ALTER TABLE t ADD COLUMN c TEXT");
  // This insert with c comes after ALTER TABLE and is written with the new column.
  ASSERT_TRUE(store->upsertRecord({{"k", "key7"}, {"a", 70}, {"c", "added"}}, "t").ok());

  // key6 was deleted, so seven rows remain; the upserts with fewer columns left the other columns
  // NULL.
  auto read = rows(*store, "SELECT k, a, b, c FROM t WHERE k IN ('key0', 'key1', 'key2', 'key3', 'key4', 'key5', "
                           "'key6', 'key7') ORDER BY k");
  std::vector<Record> expected = {
      {{"k", "key0"}, {"a", 0}, {"b", Data(3, 0)}, {"c", Object()}},
      {{"k", "key1"}, {"a", 100}, {"b", Object()}, {"c", Object()}},
      {{"k", "key2"}, {"a", Object()}, {"b", Data{9}}, {"c", Object()}},
      {{"k", "key3"}, {"a", 300}, {"b", Object()}, {"c", Object()}},
      {{"k", "key4"}, {"a", 7}, {"b", Data(3, 4)}, {"c", Object()}},
      {{"k", "key5"}, {"a", 8}, {"b", Data(3, 5)}, {"c", Object()}},
      {{"k", "key7"}, {"a", 70}, {"b", Object()}, {"c", "added"}},
  };
  EXPECT_EQ(read, expected);
}

TEST_F(SqliteStore, VisitorsGetEveryRowWholeWhateverTheyDidToThePreviousOne) {
  auto store = open();
  exec(*store, "CREATE TABLE t (n INTEGER, s TEXT, b BLOB)");
  exec(*store, "INSERT INTO t VALUES (1, 'one', x'01'), (2, 'two', x''), (3, 'three', x'03'), (4, 'four', x'04'), "
               "(5, 'five', x'05')");
  std::vector<Record> seen;
  // The visitor gets each row as an rvalue and may change it; nothing it does may reach the rows
  // that follow.
  auto visited = store->visitRecordsForQuery("SELECT n, s, b FROM t ORDER BY n", {}, [&](Record&& row) {
    seen.push_back(row);
    // Each kind of thing a visitor may do to the row it was handed.
    switch (seen.size()) {
      // Case 1 nulls s, case 3 drops n and adds z, and case 4 moves the row into its own copy,
      // each on the handed row only.
      case 1: row.find("s")->second = Object(); break;
      case 3:
        row.erase("n");
        row.emplace("z", 1);
        break;
      case 4: seen.back() = std::move(row); break;
    }
    // Returning true asks for the next row; after the fifth row it stops.
    return seen.size() < 5;
  });
  ASSERT_TRUE(visited.ok()) << visited.error().text();
  // seen holds copies made before the changes, so every row is as stored, with row 2 missing its
  // empty blob.
  std::vector<Record> expected = {
      {{"n", 1}, {"s", "one"}, {"b", Data{1}}},  {{"n", 2}, {"s", "two"}},  // the empty blob is left out
      {{"n", 3}, {"s", "three"}, {"b", Data{3}}}, {{"n", 4}, {"s", "four"}, {"b", Data{4}}},
      {{"n", 5}, {"s", "five"}, {"b", Data{5}}},
  };
  EXPECT_EQ(seen, expected);

  // Stopping early ends the read; a step error fails it.
  int calls = 0;
  // Returning false on the second call ends the read successfully.
  ASSERT_TRUE(store->visitRecordsForQuery("SELECT n FROM t", {}, [&](Record&&) { return ++calls < 2; }).ok());
  EXPECT_EQ(calls, 2);
  exec(*store, "CREATE TABLE edge (v INTEGER)");
  exec(*store, "INSERT INTO edge VALUES (1), (-9223372036854775808)");
  calls = 0;
  // abs overflows on the second row: the first row reaches the visitor, then the read fails.
  auto failed = store->visitRecordsForQuery("SELECT abs(v) FROM edge ORDER BY rowid", {}, [&](Record&&) {
    ++calls;
    return true;
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().monitorContext, Object("query records,1,A"));
  EXPECT_EQ(calls, 1);
}

TEST_F(SqliteStore, RowsReadByPositionGiveEachColumnAsStored) {
  auto store = open();
  exec(*store, "CREATE TABLE t (n INTEGER, r REAL, s TEXT, b BLOB, z)");
  // Row 2 has an empty text and an empty blob; row 3 has the smallest integer and a two-byte é.
  exec(*store, "INSERT INTO t VALUES (1, 1.5, 'one', x'0102', NULL), (2, -0.25, '', x'', 7), "
               "(-9223372036854775808, 0, 'h\xc3\xa9', x'00', 'x')");
  const char* query = "SELECT n, r, s, b, z FROM t ORDER BY rowid";
  // One row's values as the Row accessors give them; emptyBlob is what value() gives for column 3.
  struct Seen {
    std::int64_t n;
    double r;
    std::string s;
    Data b;
    std::optional<Object> emptyBlob;
    int zType;
    bool operator==(const Seen&) const = default;
  };
  auto readAll = [&](std::vector<Seen>& seen) {
    return store->visitRowsForQuery(query, {}, [&](const QZMSqliteStore::Row& row) {
      EXPECT_EQ(row.columnCount(), 5);
      // The blob is copied into Data so the record outlives the visit.
      auto blob = row.blob(3);
      seen.push_back({row.int64Value(0), row.doubleValue(1), std::string(row.text(2)), Data(blob.begin(), blob.end()),
                      row.value(3), row.type(4)});
      return true;
    });
  };
  std::vector<Seen> seen;
  ASSERT_TRUE(readAll(seen).ok());
  // A zero-length blob reads as no value through value(), while blob() still gives empty bytes;
  // type() reports z's stored class.
  std::vector<Seen> expected = {
      {1, 1.5, "one", Data{1, 2}, Data{1, 2}, SQLITE_NULL},
      {2, -0.25, "", Data{}, std::nullopt, SQLITE_INTEGER},  // a zero-length value reads as nothing
      {std::numeric_limits<std::int64_t>::min(), 0, "h\xc3\xa9", Data{0}, Data{0}, SQLITE_TEXT},
  };
  EXPECT_EQ(seen, expected);

  // A read of the same query inside a visitor gets a statement of its own.
  std::vector<std::vector<Seen>> nested;
  // Each of the three outer rows runs a full inner read of the same query, and both levels must
  // see every row.
  ASSERT_TRUE(store->visitRowsForQuery(query, {}, [&](const QZMSqliteStore::Row&) {
    nested.emplace_back();
    EXPECT_TRUE(readAll(nested.back()).ok());
    return true;
  }).ok());
  EXPECT_EQ(nested, std::vector<std::vector<Seen>>(3, expected));

  // Stopping early ends the read; a step error fails it after the rows before.
  int calls = 0;
  ASSERT_TRUE(store->visitRowsForQuery(query, {}, [&](const QZMSqliteStore::Row&) { return ++calls < 2; }).ok());
  EXPECT_EQ(calls, 2);
  calls = 0;
  // abs fails on row 3, the smallest integer, after two rows have reached the visitor.
  auto failed = store->visitRowsForQuery("SELECT abs(n) FROM t ORDER BY rowid", {}, [&](const QZMSqliteStore::Row&) {
    ++calls;
    return true;
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().monitorContext, Object("query records,1,A"));
  EXPECT_EQ(calls, 2);

  auto never = [](const QZMSqliteStore::Row&) { return true; };
  // The same checks as in recordsForQuery apply: only a select, with values for its placeholders.
  expectError(store->visitRowsForQuery("DELETE FROM t", {}, never), 1, "Received invalid select query");
  expectError(store->visitRowsForQuery("SELECT n FROM t WHERE n = ?", {}, never), 1, "Received empty parameters");
  store->closeDatabase();
  expectError(store->visitRowsForQuery(query, {}, never), 2, "Query records failed. Database not open.");
}

TEST_F(SqliteStore, ValuesWrittenByPositionLandAsTheirRecordWould) {
  auto store = open();
  exec(*store, "CREATE TABLE a (k TEXT PRIMARY KEY, v)");
  exec(*store, "CREATE TABLE b (k TEXT PRIMARY KEY, v)");
  // Column names in two orders for the same table.
  const std::string_view kv[] = {"k", "v"};
  const std::string_view vk[] = {"v", "k"};
  // The loop uses three shapes: a with (k, v), b with (k, v), and a with (v, k). The record {k, v}
  // for a shares the first shape's statement, so three statements are kept in all.
  const int base = liveStatements(*store);
  // Runs of one shape keep their statement; a change of table, of column
  // order or a record of the same shape in between must not write to the
  // wrong place.
  for (int i = 0; i < 3; ++i) {
    const Object first[] = {"a" + std::to_string(i), i};
    ASSERT_TRUE(store->upsertValues("a", kv, first).ok());
    const Object second[] = {"b" + std::to_string(i), Data(2, static_cast<std::uint8_t>(i))};
    ASSERT_TRUE(store->upsertValues("b", kv, second).ok());
    // Values in (v, k) order: i = 1 writes k = a11, v = 0.5.
    const Object swapped[] = {i * 0.5, "a" + std::to_string(i + 10)};
    ASSERT_TRUE(store->upsertValues("a", vk, swapped).ok());
    ASSERT_TRUE(store->upsertRecord({{"k", "a" + std::to_string(i + 20)}, {"v", "r"}}, "a").ok());
  }
  EXPECT_EQ(liveStatements(*store), base + 3);
  // Replaces a1's row with a NULL v.
  const Object replaced[] = {"a1", Object()};
  ASSERT_TRUE(store->upsertValues("a", kv, replaced).ok());

  // Keys come back in text order, so a10 sorts before a2.
  EXPECT_EQ(rows(*store, "SELECT k, v FROM a ORDER BY k"),
            (std::vector<Record>{{{"k", "a0"}, {"v", 0}},
                                 {{"k", "a1"}, {"v", Object()}},
                                 {{"k", "a10"}, {"v", 0.0}},
                                 {{"k", "a11"}, {"v", 0.5}},
                                 {{"k", "a12"}, {"v", 1.0}},
                                 {{"k", "a2"}, {"v", 2}},
                                 {{"k", "a20"}, {"v", "r"}},
                                 {{"k", "a21"}, {"v", "r"}},
                                 {{"k", "a22"}, {"v", "r"}}}));
  EXPECT_EQ(rows(*store, "SELECT k, v FROM b ORDER BY k"),
            (std::vector<Record>{{{"k", "b0"}, {"v", Data(2, 0)}},
                                 {{"k", "b1"}, {"v", Data(2, 1)}},
                                 {{"k", "b2"}, {"v", Data(2, 2)}}}));

  const Object one[] = {"x"};
  const Object dated[] = {"x", foundation::Date{1.0}};
  // Too few values, no columns, and an unsupported date are each refused with code 1. Only the
  // date writes a 34020 line, and no row changes.
  expectError(store->upsertValues("a", kv, one), 1, "Received 1 values for 2 columns");
  expectError(store->upsertValues("a", {}, {}), 1, "Received empty record for upsert");
  expectError(store->upsertValues("a", kv, dated), 1, "Record has value of unexpected type");
  EXPECT_EQ(linesWithCode(34020).size(), 1u);
  EXPECT_EQ(rows(*store, "SELECT k FROM a").size(), 9u);
  store->closeDatabase();
  expectError(store->upsertValues("a", kv, replaced), 2, "Upsert record failed. Database not open.");
}

// A row of a run binds its values over the last row's, which point into
// buffers gone by then (under the sanitizer a read of one fails the test);
// every kind is written after every other, each row as its own values are.
TEST_F(SqliteStore, EachRowOfARunWritesItsOwnValuesWhateverTheRowBeforeBound) {
  auto store = open();
  exec(*store, "CREATE TABLE t (k TEXT PRIMARY KEY, v)");
  struct Kind {
    const char* name;
    std::function<Object()> make;
    // typeof(v) and hex(v) in the file.
    std::string type;
    std::string hex;
  };
  // 78 is the hex of 'x', so forty x's read back as eighty hex digits.
  std::string fortyX;
  for (int i = 0; i < 40; ++i) fortyX += "78";
  // SQLite's hex() renders numbers through their text: -7 as "-7" (2D37) and 2.5 as "2.5"
  // (322E35); true is stored as 1.
  const std::vector<Kind> kinds = {
      {"data", [] { return Object(Data{0xde, 0xad, 0xbe, 0xef}); }, "blob", "DEADBEEF"},
      {"empty data", [] { return Object(Data{}); }, "blob", ""},
      {"text", [] { return Object(std::string(40, 'x')); }, "text", fortyX},
      {"empty text", [] { return Object(std::string()); }, "text", ""},
      {"integer", [] { return Object(std::int64_t{-7}); }, "integer", "2D37"},
      {"double", [] { return Object(2.5); }, "real", "322E35"},
      {"boolean", [] { return Object(true); }, "integer", "31"},
      {"null", [] { return Object(); }, "null", ""},
  };
  const std::string_view kv[] = {"k", "v"};
  std::vector<std::tuple<std::string, std::string, std::string>> expected;
  int row = 0;
  // 8 × 8 pairs, each writing the first kind and then the second, so every kind follows every
  // other kind: 128 rows.
  for (const Kind& before : kinds) {
    for (const Kind& after : kinds) {
      for (const Kind* kind : {&before, &after}) {
        // The row number plus the kind's name, unique for each row, for example "3 data".
        const std::string key = std::to_string(++row) + " " + kind->name;
        {
          // The values die with this scope, before the next row binds.
          const Object values[] = {Object(key), kind->make()};
          // Every row goes through the same kept statement, while the values bound for the row
          // before have already been destroyed.
          ASSERT_TRUE(store->upsertValues("t", kv, values).ok()) << key;
        }
        expected.emplace_back(key, kind->type, kind->hex);
      }
    }
  }
  std::vector<std::tuple<std::string, std::string, std::string>> stored;
  ASSERT_TRUE(store
                  ->visitRowsForQuery("SELECT k, typeof(v), hex(v) FROM t ORDER BY rowid", {},
                                      [&](const QZMSqliteStore::Row& r) {
                                        stored.emplace_back(std::string(r.text(0)), std::string(r.text(1)),
                                                            std::string(r.text(2)));
                                        return true;
                                      })
                  .ok());
  // Every row holds its own kind's type and bytes, never those of the row before.
  EXPECT_EQ(stored, expected);

  // Nothing can leave a placeholder of the kept statement to what it held.
  const std::string text = "INSERT OR REPLACE INTO t (k, v) VALUES (?, ?);";
  const Object one[] = {Object("short")};
  // Two placeholders and one value are refused, so the second placeholder cannot keep the last
  // row's value.
  expectError(store->writeValues(text, one), 1, "Received 1 values for 2 placeholders");
  const std::int64_t integer[] = {1};
  expectError(store->writeIntegers(text, integer), 1, "Received 1 values for 2 placeholders");
  // Neither refused call wrote a row.
  EXPECT_EQ(rows(*store, "SELECT k FROM t WHERE k = 'short' OR k = '1'").size(), 0u);
}

TEST_F(SqliteStore, ClosedStoreRefusesEveryOperation) {
  auto store = open();
  exec(*store, "CREATE TABLE t (v INTEGER)");
  store->closeDatabase();
  // A second close does nothing more.
  store->closeDatabase();
  EXPECT_EQ(store->sqliteHandle(), nullptr);
  expectError(store->upsertRecord({{"v", 1}}, "t"), 2, "Upsert record failed. Database not open.");
  expectError(store->recordsForQuery("SELECT v FROM t", {}), 2, "Query records failed. Database not open.");
  expectError(store->numberForQuery("SELECT 1", {}), 2, "Query numeric result failed. Database not open.");
  expectError(store->tableExists("t"), 2, "Table exists failed. Database not open.");
  // Each operation is refused with code 2; the transaction's description is the shorter one.
  expectError(store->performTransactionWithError([] { return true; }), 2, "Database not open");
  expectError(store->ensureTableWithName("t", {{"v", "INTEGER"}}, {}), 2, "Ensure table failed. Database not open.");
  expectError(store->executeSQL("SELECT 1"), 2, "Execute SQL failed. Database not open.");
  // Once closed, there is no last error message.
  EXPECT_FALSE(store->lastErrorMessage().has_value());
  // One 34022 line for the whole sequence of refusals.
  EXPECT_EQ(linesWithCode(34022).size(), 1u);
}

TEST_F(SqliteStore, FailuresCarryTheOperationAndSQLiteContext) {
  auto store = open();
  // The table does not exist, so preparing the statement fails.
  auto failed = store->recordsForQuery("SELECT v FROM missing_table", {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, 3);
  EXPECT_EQ(failed.error().description,
            "Database operation \"prepare statement\" failed with sqlite code 1 and error message \"no such table: "
            "missing_table\"");
  // The context holds the operation, SQLite code 1 and A; the description quotes SQLite's message,
  // which is also kept as lastErrorMessage.
  EXPECT_EQ(failed.error().monitorContext, Object("prepare statement,1,A"));
  EXPECT_EQ(store->lastErrorMessage(), "no such table: missing_table");
}

// ---- Schema ----

class SqliteSchema : public SqliteStore {
 protected:
  // Required columns. The PRIMARY KEY entry is a table constraint, placed after all columns when
  // the table is created.
  const QZMSqliteStore::ColumnInfo elementary = {
      {"audience_id", "INTEGER NOT NULL"}, {"name", "TEXT NOT NULL"}, {"PRIMARY KEY", "(audience_id, name)"}};
  // Optional columns, added to an existing table when missing.
  const QZMSqliteStore::ColumnInfo addOns = {{"scoped", "INTEGER"}, {"note", "TEXT"}};
};

TEST_F(SqliteSchema, TableIsCreatedFromItsDescriptionOnce) {
  auto store = open();
  // Columns come in the description's order: required columns first, then add-ons.
  ASSERT_TRUE(store->ensureTableWithName("f", elementary, addOns).ok());
  EXPECT_EQ(store->columnsForTableWithName("f").value(),
            (std::vector<std::string>{"audience_id", "name", "scoped", "note"}));
  auto sql = rows(*store, "SELECT sql FROM sqlite_master WHERE name = 'f'");
  // The CREATE text as the store builds it.
  EXPECT_EQ(sql[0].at("sql"),
            Object("CREATE TABLE f ( audience_id INTEGER NOT NULL, name TEXT NOT NULL, scoped INTEGER, note TEXT, "
                   "PRIMARY KEY (audience_id, name))"));
  // A second ensure on the same table succeeds and adds nothing.
  ASSERT_TRUE(store->ensureTableWithName("f", elementary, addOns).ok());
  EXPECT_EQ(store->columnsForTableWithName("f")->size(), 4u);
  EXPECT_TRUE(*store->tableExists("f"));
  EXPECT_FALSE(*store->tableExists("g"));
}

TEST_F(SqliteSchema, ExistingTablesAreValidatedAgainstTheDescription) {
  // Code 0 means the existing table is accepted, and columnsAfter is then its column list.
  struct Case {
    std::string create;
    std::int64_t code;  // 0: valid
    std::string description;
    std::vector<std::string> columnsAfter;
  } cases[] = {
      {"CREATE TABLE f (audience_id INTEGER NOT NULL, name TEXT NOT NULL, extra BLOB)",
       0,
       "",
       {"audience_id", "name", "extra", "scoped", "note"}},
      {"CREATE TABLE f (audience_id INTEGER NOT NULL, name TEXT NOT NULL, extra BLOB NOT NULL DEFAULT x'00')",
       2,
       "Table contains unknown non-optional columns",
       {}},
      {"CREATE TABLE f (audience_id INTEGER NOT NULL, note TEXT)", 2, "Table is missing required columns", {}},
      {"CREATE TABLE f (name TEXT, audience_id INTEGER, note TEXT, scoped INTEGER)",
       0,
       "",
       {"name", "audience_id", "note", "scoped"}},
  };
  // Each case replaces f with the table from its own create statement.
  for (const auto& c : cases) {
    auto store = open();
    exec(*store, "DROP TABLE IF EXISTS f");
    exec(*store, c.create);
    // Accepted: an unknown nullable column, which stays with add-ons appended after it, and
    // columns in another order, which are not reordered. Refused with code 2: an unknown NOT NULL
    // column, even with a default, and a missing required column.
    auto ensured = store->ensureTableWithName("f", elementary, addOns);
    if (c.code == 0) {
      ASSERT_TRUE(ensured.ok()) << c.create << ": " << ensured.error().text();
      EXPECT_EQ(store->columnsForTableWithName("f").value(), c.columnsAfter) << c.create;
    } else {
      expectError(ensured, c.code, c.description);
    }
  }
}

TEST_F(SqliteSchema, MissingAddOnColumnIsAddedAndRowsStay) {
  auto store = open();
  exec(*store, "CREATE TABLE f (audience_id INTEGER NOT NULL, name TEXT NOT NULL, scoped INTEGER)");
  exec(*store, "INSERT INTO f VALUES (1, 'a', 1), (2, 'b', 0)");
  // note is added, and existing rows get NULL in it.
  ASSERT_TRUE(store->ensureTableWithName("f", elementary, addOns).ok());
  auto read = rows(*store, "SELECT * FROM f ORDER BY audience_id");
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1], (Record{{"audience_id", 2}, {"name", "b"}, {"scoped", 0}, {"note", Object()}}));
}

TEST_F(SqliteSchema, ModifiedTypeRebuildsTheTableKeepingEveryRowAndItsRowID) {
  auto store = open();
  // An older file: columns in another order, an add-on column added early,
  // an unknown nullable column and a gap in the row ids.
  exec(*store,
       "CREATE TABLE raw (flag INTEGER, name TEXT NOT NULL, timestamp INTEGER NOT NULL, data BLOB NOT NULL, "
       "legacy TEXT)");
  exec(*store,
       "INSERT INTO raw (rowid, flag, name, timestamp, data, legacy) VALUES (3, 1, 'a', 100, x'01', 'l'), "
       "(9, NULL, 'b', 200, x'02', NULL)");
  // timestamp was INTEGER NOT NULL in the file; the modify entry asks for REAL NOT NULL, which
  // rebuilds the table.
  const QZMSqliteStore::ColumnInfo rawElementary = {
      {"name", "TEXT NOT NULL"}, {"timestamp", "INTEGER NOT NULL"}, {"data", "BLOB NOT NULL"}};
  const QZMSqliteStore::ColumnInfo rawAddOns = {{"flag", "INTEGER"}};
  const QZMSqliteStore::ModifyColumnInfo modify = {{"timestamp", "REAL NOT NULL"}};

  ASSERT_TRUE(store->ensureTableWithName("raw", rawElementary, rawAddOns, modify).ok());
  // Declared types without constraints; legacy is gone and the column order follows the
  // description.
  EXPECT_EQ(store->columnInfoForTableWithName("raw").value(),
            (std::map<std::string, std::string>{
                {"name", "TEXT"}, {"timestamp", "REAL"}, {"data", "BLOB"}, {"flag", "INTEGER"}}));
  auto read = rows(*store, "SELECT rowid, * FROM raw ORDER BY rowid");
  ASSERT_EQ(read.size(), 2u);
  // Row ids 3 and 9 survive the copy, and timestamps read back as reals.
  EXPECT_EQ(read[0], (Record{{"rowid", 3}, {"name", "a"}, {"timestamp", 100.0}, {"data", Data{1}}, {"flag", 1}}));
  EXPECT_EQ(read[1],
            (Record{{"rowid", 9}, {"name", "b"}, {"timestamp", 200.0}, {"data", Data{2}}, {"flag", Object()}}));
  // The temporary raw_old table is gone after the rebuild.
  EXPECT_FALSE(*store->tableExists("raw_old"));

  // Up to date now: a second ensure leaves the table as it is.
  auto before = rows(*store, "SELECT sql FROM sqlite_master WHERE name = 'raw'");
  // The rebuilt table's CREATE text does not change on a second ensure.
  ASSERT_TRUE(store->ensureTableWithName("raw", rawElementary, rawAddOns, modify).ok());
  EXPECT_EQ(rows(*store, "SELECT sql FROM sqlite_master WHERE name = 'raw'"), before);
}

TEST_F(SqliteSchema, FailedRebuildLeavesTheTableAsItWas) {
  auto store = open();
  exec(*store, "CREATE TABLE raw (name TEXT NOT NULL, timestamp INTEGER NOT NULL)");
  exec(*store, "INSERT INTO raw VALUES ('a', 1)");
  // raw_old already exists, so the rebuild cannot rename raw to it.
  exec(*store, "CREATE TABLE raw_old (x)");  // the rename cannot take this name
  auto ensured = store->ensureTableWithName("raw", {{"name", "TEXT NOT NULL"}, {"timestamp", "INTEGER NOT NULL"}}, {},
                                            {{"timestamp", "REAL NOT NULL"}});
  // The rebuild runs in a transaction, so its failure leaves timestamp as INTEGER and the row in
  // place.
  expectError(ensured, 3, "Transaction failed");
  EXPECT_EQ(store->columnInfoForTableWithName("raw")->at("timestamp"), "INTEGER");
  EXPECT_EQ(rows(*store, "SELECT * FROM raw").size(), 1u);
}

// ---- Transactions ----

TEST_F(SqliteStore, TransactionsCommitOrLeaveNoTrace) {
  auto store = open();
  exec(*store, "CREATE TABLE t (v INTEGER)");
  auto insert = [&](int v) { return store->upsertRecord({{"v", v}}, "t").ok(); };

  // Returning true commits both rows.
  ASSERT_TRUE(store->performTransactionWithError([&] { return insert(1) && insert(2); }).ok());
  // Returning false rolls back the write of 3, with code 3.
  expectError(store->performTransactionWithError([&] { return insert(3) && false; }), 3, "Transaction failed");
  // An exception from the block rolls back the write of 4 and reaches the caller unchanged.
  EXPECT_THROW((void)store->performTransactionWithError([&]() -> bool {
    insert(4);
    throw std::runtime_error("inside");
  }),
               std::runtime_error);
  foundation::Status inner;
  ASSERT_TRUE(store
                  ->performTransactionWithError([&] {
                    // A transaction inside a transaction is refused, so 5 is never written; the
                    // outer block goes on and commits 6.
                    inner = store->performTransactionWithError([&] { return insert(5); });
                    return insert(6);
                  })
                  .ok());
  expectError(inner, 3, "Failed to begin transaction");
  expectError(store->performTransactionWithError(nullptr), 1, "Received nil transaction block");

  auto read = rows(*store, "SELECT v FROM t ORDER BY v");
  std::vector<std::int64_t> values;
  for (const auto& row : read) values.push_back(row.at("v").int64Value());
  EXPECT_EQ(values, (std::vector<std::int64_t>{1, 2, 6}));
}

// The number of commits the gate still lets through, read by a lambda that captures nothing.
std::atomic<int> gCommitsLetThrough{0};

// An erase under SQLite's own default (deleted content left in the pages it
// frees) leaves nothing of what it deleted readable in the file or a
// write-ahead log (a mode another connection may put the file in), also
// where the file cannot give its free pages back because the process's end
// refuses it. A wipe that fails keeps every row. The connection's own
// setting is as it was afterwards.
TEST_F(SqliteStore, AnEraseLeavesNothingOfWhatItDeletedReadableInTheFile) {
  struct Case {
    const char* title;
    bool wipeFails;
    bool gateRefusesAfterTheWipe;
    bool shrinks;
    // Only the write-ahead-log case sets this; the other cases keep the default journal.
    bool writeAheadLog = false;
  };
  const Case cases[] = {
      {"the pages are given back", false, false, true},
      {"the pages are given back from a write-ahead log", false, false, true, true},
      {"the process's end refuses giving them back", false, true, false},
      {"the wipe fails", true, false, false},
  };
  // Keeps secure delete off for the whole test, the default setting the erase must work under.
  testkit::SecureDeleteOff secureDeleteOff;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    clearMonitorLines();
    // Each case starts from a new file.
    ASSERT_TRUE(QZMSqliteStore::deleteDatabaseFilesAtPath(path).ok());
    auto store = open();
    if (c.writeAheadLog) exec(*store, "PRAGMA journal_mode = WAL");
    exec(*store, "CREATE TABLE kept (x); INSERT INTO kept VALUES (1)");
    // 2000 rows of marker text, each ERASE-ME- followed by a six-digit number and 40 random bytes
    // as hex.
    exec(*store,
         "CREATE TABLE t (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
         "INSERT INTO t SELECT printf('ERASE-ME-%06d-%s', i, hex(randomblob(40))) FROM n");
    auto size = [&] {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
    };
    // In WAL mode, a checkpoint moves the rows into the main file before its size is taken.
    if (c.writeAheadLog) exec(*store, "PRAGMA wal_checkpoint");
    const auto filled = size();
    // The markers are readable in the file before the erase.
    ASSERT_GT(testkit::markersReadable(path, "ERASE-ME-"), 0u);
    // Its statement is kept from before the erase.
    ASSERT_TRUE(store->upsertRecord({{"x", 2}}, "kept").ok());
    // Lets one commit through (the wipe's) and refuses the rest: fetch_sub returns 1 the first
    // time and 0 after, so the step that gives pages back is refused.
    if (c.gateRefusesAfterTheWipe) {
      gCommitsLetThrough = 1;
      QZMSqliteStore::setCommitGate({.mayCommit = [] { return gCommitsLetThrough.fetch_sub(1) > 0; }});
    }
    auto erased = store->eraseWith([&]() -> foundation::Status {
      return store->performTransactionWithError(
          [&] { return store->deleteAllRecordsFromTableWithName("t").ok() && !c.wipeFails; });
    });
    // Cleared before the assertions.
    QZMSqliteStore::setCommitGate({});
    EXPECT_EQ(erased.ok(), !c.wipeFails) << (erased.ok() ? "" : erased.error().text());
    // A failed wipe keeps all 2000 rows.
    EXPECT_EQ(store->rowCountForTableWithName("t").value(), c.wipeFails ? 2000 : 0);
    // Writes after it tell of no change they did not make: a statement
    // prepared before the pages were given back would fail once, be rolled
    // back and tell of changes to every table.
    const std::uint64_t before = store->changeCountOfTable("t");
    // Writing to kept with its earlier statement must not move t's count.
    ASSERT_TRUE(store->upsertRecord({{"x", 3}}, "kept").ok());
    EXPECT_EQ(store->changeCountOfTable("t"), before);
    EXPECT_EQ(store->rowCountForTableWithName("kept").value(), 3);
    // After a successful erase no marker is left readable, even where the pages could not be given
    // back.
    EXPECT_EQ(testkit::markersReadable(path, "ERASE-ME-") == 0, !c.wipeFails);
    // The file drops below a quarter of its filled size only where the pages were given back.
    EXPECT_EQ(size() < filled / 4, c.shrinks) << size() << " of " << filled;
    EXPECT_TRUE(linesWithCode(34026).empty()) << "the gate's refusal is no failure";
    sqlite3_stmt* setting = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(store->sqliteHandle(), "PRAGMA secure_delete", -1, &setting, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(setting), SQLITE_ROW);
    // secure_delete reads 0 again, so the erase restored the connection's setting.
    EXPECT_EQ(sqlite3_column_int(setting, 0), 0) << "the connection's setting was left changed";
    sqlite3_finalize(setting);
  }

  auto store = open();
  ASSERT_TRUE(store->performTransactionWithError([&] {
    // An erase inside a transaction is refused with code 1.
    expectError(store->eraseWith([] { return foundation::Status(); }), 1, "Erase cannot run inside a transaction");
    return true;
  }).ok());
}

// A commit that fails at the end (a deferred key, or the gate refusing it,
// which SQLite rolls back itself) leaves nothing open, writes nothing and
// says nothing false about its rollback; the next transaction goes through.
TEST_F(SqliteStore, FailedCommitIsRolledBackSoLaterTransactionsWork) {
  struct Case {
    const char* title;
    bool refusedByGate;
  };
  // Two cases: a deferred foreign key failing at commit, and the gate refusing a commit that would
  // otherwise pass.
  for (const Case& c : {Case{"a deferred key fails", false}, Case{"the gate refuses", true}}) {
    SCOPED_TRACE(c.title);
    clearMonitorLines();
    ASSERT_TRUE(QZMSqliteStore::deleteDatabaseFilesAtPath(path).ok());
    auto store = open();
    // Foreign keys are switched on for this connection only, through the store.
    ASSERT_TRUE(store->executeSQL("PRAGMA foreign_keys = ON").ok());
    exec(*store, "CREATE TABLE parent (id INTEGER PRIMARY KEY)");
    // DEFERRABLE INITIALLY DEFERRED moves the key check to commit time.
    exec(*store, "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
    if (c.refusedByGate) QZMSqliteStore::setCommitGate({.mayCommit = [] { return false; }});
    // The deferred key is checked at END, which fails.
    auto ended = store->performTransactionWithError([&] {
      // Without the gate, the child refers to parent 7, which does not exist. With the gate,
      // parent 0 is inserted too, so only the gate can fail the commit.
      return store->upsertRecord({{"parent_id", c.refusedByGate ? 0 : 7}}, "child").ok() &&
             (!c.refusedByGate || store->upsertRecord({{"id", 0}}, "parent").ok());
    });
    QZMSqliteStore::setCommitGate({});
    expectError(ended, 3, "Failed to end transaction");
    // The gate's refusal is told apart from the file's own constraint.
    EXPECT_EQ(ended.error().monitorContext,
              Object(c.refusedByGate ? "Failed to end transaction,531,A" : "Failed to end transaction,19,A"));
    // SQLite's constraint code is 19; the commit hook's extended code is 19 + (2 << 8) = 531, the
    // value in the gate case's context. Only that case counts as refused by the gate.
    EXPECT_EQ(QZMSqliteStore::isRefusedByGate(ended.error()), c.refusedByGate);
    // Autocommit is on, so no transaction was left open.
    EXPECT_TRUE(sqlite3_get_autocommit(store->sqliteHandle()));
    EXPECT_EQ(store->rowCountForTableWithName("child").value(), 0);
    // Nothing was logged with code 34011.
    EXPECT_TRUE(linesWithCode(34011).empty());
    EXPECT_TRUE(
        store->performTransactionWithError([&] { return store->upsertRecord({{"id", 7}}, "parent").ok(); }).ok());
  }
}

}  // namespace

}  // namespace sqlite_store_test
