// The plain program the event road is measured against must do what the
// engine does for an event and no more: the same SQL statements, in the same
// order, leaving byte for byte the same rows. Both are run here from the
// same file, over the same events, and their SQL traces and files compared.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bench/EventRoadReference.h"
#include "measurement/api/ZNHAnalytics.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMSqliteStore.h"
#include "testing/MeasurementHost.h"

namespace {

using bench::RoadEvent;
using bench::RoadParameter;
using bench::SqlTrace;

ZNHAnalytics::Parameters hostParameters(const RoadEvent& event, std::int64_t index) {
  ZNHAnalytics::Parameters parameters;
  for (const RoadParameter& parameter : bench::roadEventParameters(event, index)) {
    switch (parameter.type) {
      case RoadParameter::Type::integer: parameters.emplace(parameter.name, parameter.integer); break;
      case RoadParameter::Type::real: parameters.emplace(parameter.name, parameter.real); break;
      case RoadParameter::Type::text: parameters.emplace(parameter.name, std::string(parameter.text)); break;
    }
  }
  return parameters;
}

std::string valueText(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER: return "i" + std::to_string(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT: {
      char text[40];
      std::snprintf(text, sizeof text, "f%.17g", sqlite3_column_double(statement, column));
      return text;
    }
    case SQLITE_NULL: return "null";
    default: {
      const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
      std::string out = sqlite3_column_type(statement, column) == SQLITE_TEXT ? "t" : "x";
      for (int i = 0; i < sqlite3_column_bytes(statement, column); ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        out += digits;
      }
      return out;
    }
  }
}

// Every row of the tables an event writes, every column with its type.
std::vector<std::string> eventTables(const std::string& path) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
  for (const char* table : {"raw_events", "raw_events_metadata", "events", "app_metadata"}) {
    sqlite3_stmt* statement = nullptr;
    const std::string query = std::string("SELECT rowid, * FROM ") + table + " ORDER BY rowid";
    EXPECT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row = table;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) row += " " + valueText(statement, column);
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return rows;
}

void copyDatabase(const std::string& from, const std::string& to) {
  sqlite3* source = nullptr;
  sqlite3* destination = nullptr;
  ASSERT_EQ(sqlite3_open_v2(from.c_str(), &source, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_open_v2(to.c_str(), &destination, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
  sqlite3_backup_finish(backup);
  sqlite3_close(destination);
  sqlite3_close(source);
}

struct StoredEvent {
  double timestamp = 0;
  std::int64_t fingerprint = 0;
};

std::vector<StoredEvent> storedEvents(const std::string& path, const char* name) {
  std::vector<StoredEvent> events;
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT timestamp, metadata_fingerprint FROM raw_events WHERE name = ? ORDER BY rowid",
                               -1, &statement, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(statement, 1, name, -1, SQLITE_STATIC);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    events.push_back({sqlite3_column_double(statement, 0), sqlite3_column_int64(statement, 1)});
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return events;
}

class EventRoadReference : public testkit::MeasurementHost, public ::testing::WithParamInterface<const RoadEvent*> {
 protected:
  void log(const RoadEvent& event, std::int64_t index) {
    clock->advance(0.25);
    ZNHAnalytics::logEventWithName(event.name, hostParameters(event, index));
  }
  sqlite3* engineHandle() {
    sqlite3* handle = nullptr;
    onWorkerQueue([&] { handle = engine()->database()->sqliteStore()->sqliteHandle(); });
    return handle;
  }
};

TEST_P(EventRoadReference, RunsTheEnginesStatementsAndStoresItsRowsByteForByte) {
  const RoadEvent& event = *GetParam();
  ASSERT_TRUE(configure().ok());
  for (const auto& [name, value] : event.userProperties) ZNHAnalytics::setUserPropertyString(value, name);
  // Past the first event of its name and metadata, which make their rows.
  for (int index = 0; index < 3; ++index) log(event, index);
  settleEngine();
  const std::string enginePath = engine()->database()->databasePath();
  const std::string referencePath = home->root() + "/reference.sql";
  copyDatabase(enginePath, referencePath);
  const std::size_t before = storedEvents(enginePath, event.name).size();
  ASSERT_EQ(before, 3u);

  // The engine over a few events, then the plain program over the same
  // ones in its copy of the file.
  constexpr int kEvents = 4;
  SqlTrace engineTrace;
  sqlite3* handle = engineHandle();
  onWorkerQueue([&] { engineTrace.follow(handle); });
  for (int index = 100; index < 100 + kEvents; ++index) log(event, index);
  settleEngine();
  onWorkerQueue([&] { SqlTrace::stop(handle); });
  const std::vector<StoredEvent> stored = storedEvents(enginePath, event.name);
  ASSERT_EQ(stored.size(), before + kEvents);

  SqlTrace referenceTrace;
  {
    bench::ReferenceWriter reference(referencePath, event, stored.back().fingerprint,
                                     engine()->persistedConfig()->midnightOffset());
    ASSERT_TRUE(reference.ok()) << reference.error();
    referenceTrace.follow(reference.handle());
    for (int i = 0; i < kEvents; ++i) {
      const double timestamp = stored[before + i].timestamp;
      ASSERT_TRUE(reference.write(100 + i, timestamp, timestamp)) << reference.error();
    }
  }

  std::vector<std::string> expected;
  for (int i = 0; i < kEvents; ++i) {
    const auto& statements = bench::referenceEventStatements();
    expected.insert(expected.end(), statements.begin(), statements.end());
  }
  EXPECT_EQ(bench::withoutReadOnlyTransactions(engineTrace.statements(), nullptr), expected)
      << "the engine's statements per event";
  EXPECT_EQ(referenceTrace.statements(), expected) << "the plain program's statements per event";
  EXPECT_EQ(eventTables(referencePath), eventTables(enginePath));
}

// Only a transaction begun deferred that reads and ends is other work's
// look; anything that writes, or holds the file exclusively, is an event's.
TEST(EventRoadTrace, LeavesOutOnlyWholeReadOnlyTransactions) {
  const std::vector<std::string> event = {"BEGIN EXCLUSIVE TRANSACTION", "PRAGMA data_version",
                                          "INSERT INTO raw_events VALUES (?)", "END TRANSACTION"};
  auto around = [&](std::vector<std::string> middle) {
    std::vector<std::string> all = event;
    all.insert(all.end(), middle.begin(), middle.end());
    all.insert(all.end(), event.begin(), event.end());
    return all;
  };
  struct Case {
    const char* title;
    std::vector<std::string> middle;
    bool leftOut;
  };
  const Case cases[] = {
      {"a look that reads and commits", {"BEGIN TRANSACTION", "SELECT 1 FROM queue", "PRAGMA user_version",
                                         "COMMIT TRANSACTION"}, true},
      {"a look rolled back", {"BEGIN TRANSACTION", "SELECT 1 FROM queue", "ROLLBACK"}, true},
      {"an empty look", {"BEGIN", "COMMIT"}, true},
      {"a deferred transaction that writes", {"BEGIN TRANSACTION", "DELETE FROM queue", "COMMIT TRANSACTION"}, false},
      {"a pragma that sets", {"BEGIN TRANSACTION", "PRAGMA synchronous = OFF", "COMMIT TRANSACTION"}, false},
      {"an exclusive read", {"BEGIN EXCLUSIVE TRANSACTION", "SELECT 1 FROM queue", "END TRANSACTION"}, false},
      {"a look never ended", {"BEGIN TRANSACTION", "SELECT 1 FROM queue"}, false},
      {"a read outside a transaction", {"SELECT 1 FROM queue"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    int leftOut = -1;
    const std::vector<std::string> all = around(c.middle);
    const std::vector<std::string> kept = bench::withoutReadOnlyTransactions(all, &leftOut);
    EXPECT_EQ(leftOut, c.leftOut ? 1 : 0);
    EXPECT_EQ(kept, c.leftOut ? around({}) : all);
  }
}

INSTANTIATE_TEST_SUITE_P(BothEvents, EventRoadReference,
                         ::testing::Values(&bench::smallRoadEvent(), &bench::richRoadEvent()),
                         [](const ::testing::TestParamInfo<const RoadEvent*>& info) {
                           return info.param == &bench::smallRoadEvent() ? std::string("SmallEvent")
                                                                         : std::string("RichEvent");
                         });

}  // namespace
