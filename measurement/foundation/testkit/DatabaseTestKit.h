// A fixture for the measurement database's table operations: each test gets
// its own home with a fresh database file, the persisted settings beside it
// and settings it can change, on the fixture's fake clock.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/testkit/FoundationTestKit.h"

namespace testkit {

// A connection of the test's own to a database file, as a second instance of
// a host or a shell on the data home would hold.
class OtherConnection {
 public:
  explicit OtherConnection(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &handle_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << path;
  }
  ~OtherConnection() { sqlite3_close(handle_); }
  OtherConnection(const OtherConnection&) = delete;
  OtherConnection& operator=(const OtherConnection&) = delete;

  // The first column of the query's first row as an integer; -1 without one.
  std::int64_t integerForQuery(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    std::int64_t value = -1;
    if (sqlite3_prepare_v2(handle_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return value;
  }
  // Runs and commits the statements; answers SQLite's code.
  int tryExecute(const std::string& sql) { return sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, nullptr); }
  // Runs and commits the statements.
  void execute(const std::string& sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "") << " in " << sql;
    sqlite3_free(message);
  }

 private:
  sqlite3* handle_ = nullptr;
};

// Calls back before each statement a connection starts (the programs of
// triggers are part of their statement), with the statement's number from 0:
// a test acts there as another connection could at any moment.
class StatementSteps {
 public:
  explicit StatementSteps(std::function<void(int)> onStep) : onStep_(std::move(onStep)) {}
  // On the queue that uses the connection.
  void attach(sqlite3* handle) { sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &StatementSteps::traced, this); }
  static void detach(sqlite3* handle) { sqlite3_trace_v2(handle, 0, nullptr, nullptr); }
  int count() const { return count_; }

 private:
  static int traced(unsigned, void* context, void*, void* text) {
    auto* steps = static_cast<StatementSteps*>(context);
    const char* sql = static_cast<const char*>(text);
    if (sql != nullptr && sql[0] == '-' && sql[1] == '-') return 0;
    steps->onStep_(steps->count_++);
    return 0;
  }

  std::function<void(int)> onStep_;
  std::atomic<int> count_{0};
};

class DatabaseTest : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    config = QZMPersistedConfig::initWithSuiteName(kQZMPersistedConfigSuiteName);
    auto opened = QZMDatabase::initWithDatabaseName(kQZMDatabaseName, config);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    database = *opened;
    database->setSettingsSource([this] { return settings; });
  }

  void TearDown() override {
    database.reset();
    config.reset();
    FoundationTest::TearDown();
  }

  // Rows of a query on the database's own store.
  std::vector<QZMDatabase::Record> rows(const std::string& query) {
    auto read = database->sqliteStore()->recordsForQuery(query, {});
    EXPECT_TRUE(read.ok()) << read.error().text();
    return read.ok() ? *read : std::vector<QZMDatabase::Record>{};
  }
  // Runs statements the database itself would never write.
  void execute(const std::string& sql) {
    char* message = nullptr;
    int result = sqlite3_exec(database->sqliteStore()->sqliteHandle(), sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(result, SQLITE_OK) << (message ? message : "") << " in " << sql;
    sqlite3_free(message);
  }

  std::shared_ptr<QZMPersistedConfig> config;
  std::shared_ptr<QZMDatabase> database;
  QZMDatabaseSettings settings;
};

}  // namespace testkit
