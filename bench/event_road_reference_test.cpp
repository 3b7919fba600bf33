// The plain program the event road is measured against must do what the
// engine does for an event and no more: the same SQL statements, in the same
// order, leaving byte for byte the same rows. Both are run here from the
// same file, over the same events, and their SQL traces and files compared:
// with the engine's batches off, each event in a commit of its own against
// the plain program's one commit per event, and with them on, events that
// waited on the worker together against the batching plain program.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "bench/EventRoadReference.h"
#include "measurement/api/QZMAnalytics.h"
#include "measurement/api/ZNHAnalytics.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/foundation/QZMSqliteStore.h"
#include "platform/dispatch/Queue.h"
#include "testing/MeasurementHost.h"

namespace event_road_reference_test {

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

// The events of each batch in a trace of the engine's, in order: a batch
// runs from its exclusive begin to its end, one savepoint per event.
std::vector<int> batchSizes(const std::vector<std::string>& statements) {
  std::vector<int> sizes;
  for (const std::string& sql : statements) {
    if (sql == "BEGIN EXCLUSIVE TRANSACTION") sizes.push_back(0);
    if (sql == "SAVEPOINT joined" && !sizes.empty()) ++sizes.back();
  }
  return sizes;
}

// Keeps the worker queue busy until it goes, so that what is queued
// meanwhile waits there together.
class WorkerHold {
 public:
  explicit WorkerHold(dispatch::Queue& worker) {
    auto running = std::make_shared<std::promise<void>>();
    std::future<void> started = running->get_future();
    worker.async([running, released = released_] {
      running->set_value();
      released.wait();
    });
    started.wait();
  }
  ~WorkerHold() { release_.set_value(); }
  WorkerHold(const WorkerHold&) = delete;
  WorkerHold& operator=(const WorkerHold&) = delete;

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

class RoadFixture : public testkit::MeasurementHost {
 protected:
  void TearDown() override {
    QZMMeasurement::setBatchesEventWritesForTests(true);
    testkit::MeasurementHost::TearDown();
  }
  void log(const RoadEvent& event, std::int64_t index) {
    clock->advance(0.25);
    ZNHAnalytics::logEventWithName(event.name, hostParameters(event, index));
  }
  sqlite3* engineHandle() {
    sqlite3* handle = nullptr;
    onWorkerQueue([&] { handle = engine()->database()->sqliteStore()->sqliteHandle(); });
    return handle;
  }
  // Logs the events, past the first of their name and metadata (which make
  // rows of their own), and copies the engine's file for the plain program.
  void startBoth(const RoadEvent& event, int events, const std::string& referencePath) {
    ASSERT_TRUE(configure().ok());
    for (const auto& [name, value] : event.userProperties) ZNHAnalytics::setUserPropertyString(value, name);
    for (int index = 0; index < events; ++index) log(event, index);
    settleEngine();
    copyDatabase(engine()->database()->databasePath(), referencePath);
    ASSERT_EQ(storedEvents(engine()->database()->databasePath(), event.name).size(), std::size_t(events));
  }
};

struct Road {
  const char* title;
  const RoadEvent* event;
  // The engine's batches on, against the batching plain program.
  bool batched;
};

void PrintTo(const Road& road, std::ostream* out) { *out << road.title; }

class EventRoadReference : public RoadFixture, public ::testing::WithParamInterface<Road> {};

TEST_P(EventRoadReference, RunsTheEnginesStatementsAndStoresItsRowsByteForByte) {
  const RoadEvent& event = *GetParam().event;
  const bool batched = GetParam().batched;
  QZMMeasurement::setBatchesEventWritesForTests(batched);
  const std::string referencePath = home->root() + "/reference.sql";
  ASSERT_NO_FATAL_FAILURE(startBoth(event, 3, referencePath));
  const std::size_t before = 3;

  // The engine over a few events, then the plain program over the same
  // ones in its copy of the file.
  constexpr int kEvents = 4;
  SqlTrace engineTrace;
  sqlite3* handle = engineHandle();
  onWorkerQueue([&] { engineTrace.follow(handle); });
  if (batched) {
    WorkerHold hold(*engine()->scheduler()->workerQueue());
    for (int index = 100; index < 100 + kEvents; ++index) log(event, index);
    // Past the facade's queues, every event waits on the worker.
    QZMAnalytics::operationQueue()->waitUntilAllOperationsAreFinished();
    (void)QZMAnalytics::queue()->sync([] {});
  } else {
    for (int index = 100; index < 100 + kEvents; ++index) log(event, index);
  }
  settleEngine();
  onWorkerQueue([&] { SqlTrace::stop(handle); });
  const std::vector<StoredEvent> stored = storedEvents(engine()->database()->databasePath(), event.name);
  ASSERT_EQ(stored.size(), before + kEvents);
  const std::vector<std::string> engineStatements =
      bench::withoutReadOnlyTransactions(engineTrace.statements(), nullptr);

  // The batches the engine made: those that waited together go in one
  // unless it reached its time limit first, and the plain program is given
  // the same ones.
  std::vector<int> batches(kEvents, 1);
  if (batched) {
    batches = batchSizes(engineStatements);
    ASSERT_EQ(std::accumulate(batches.begin(), batches.end(), 0), kEvents)
        << "the engine's events outside its batches";
    // All of them were queued before the worker ran one: at least two share
    // a commit, whatever else the worker ran among them.
    EXPECT_GT(*std::max_element(batches.begin(), batches.end()), 1) << "no events were committed together";
  }
  std::vector<std::string> expected;
  for (int size : batches) {
    const std::vector<std::string> statements =
        batched ? bench::referenceBatchStatements(size) : bench::referenceEventStatements();
    expected.insert(expected.end(), statements.begin(), statements.end());
  }

  SqlTrace referenceTrace;
  const std::int64_t fingerprint = stored.back().fingerprint;
  const double midnightOffset = engine()->persistedConfig()->midnightOffset();
  if (batched) {
    bench::BatchingReferenceWriter reference(referencePath, event, fingerprint, midnightOffset, kEvents);
    ASSERT_TRUE(reference.ok()) << reference.error();
    referenceTrace.follow(reference.handle());
    int i = 0;
    for (int size : batches) {
      {
        bench::BatchingReferenceWriter::Hold hold(reference);
        for (int end = i + size; i < end; ++i) {
          const double timestamp = stored[before + i].timestamp;
          ASSERT_TRUE(reference.log(100 + i, timestamp, timestamp)) << reference.error();
        }
      }
      reference.waitUntilWritten();
      ASSERT_TRUE(reference.ok()) << reference.error();
    }
    EXPECT_EQ(reference.written(), kEvents);
  } else {
    bench::ReferenceWriter reference(referencePath, event, fingerprint, midnightOffset);
    ASSERT_TRUE(reference.ok()) << reference.error();
    referenceTrace.follow(reference.handle());
    for (int i = 0; i < kEvents; ++i) {
      const double timestamp = stored[before + i].timestamp;
      ASSERT_TRUE(reference.write(100 + i, timestamp, timestamp)) << reference.error();
    }
  }

  EXPECT_EQ(engineStatements, expected) << "the engine's statements";
  EXPECT_EQ(referenceTrace.statements(), expected) << "the plain program's statements";
  EXPECT_EQ(eventTables(referencePath), eventTables(engine()->database()->databasePath()));
}

INSTANTIATE_TEST_SUITE_P(BothRoads, EventRoadReference,
                         ::testing::Values(Road{"SmallEventAlone", &bench::smallRoadEvent(), false},
                                           Road{"RichEventAlone", &bench::richRoadEvent(), false},
                                           Road{"SmallEventBatched", &bench::smallRoadEvent(), true},
                                           Road{"RichEventBatched", &bench::richRoadEvent(), true}),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.title); });

// The batching plain program holds at most its bound of events that are
// not yet committed: past it a call is refused at once and counted, and
// every event it took is written, those that waited together in one batch.
TEST_F(RoadFixture, BatchingProgramRefusesPastItsBoundAndWritesWhatItTook) {
  const RoadEvent& event = bench::smallRoadEvent();
  const std::string referencePath = home->root() + "/reference.sql";
  ASSERT_NO_FATAL_FAILURE(startBoth(event, 1, referencePath));
  const std::vector<StoredEvent> stored = storedEvents(engine()->database()->databasePath(), event.name);
  constexpr int kBound = 3;
  SqlTrace trace;
  {
    bench::BatchingReferenceWriter reference(referencePath, event, stored.back().fingerprint,
                                             engine()->persistedConfig()->midnightOffset(), kBound);
    ASSERT_TRUE(reference.ok()) << reference.error();
    trace.follow(reference.handle());
    const double timestamp = stored.back().timestamp;
    {
      bench::BatchingReferenceWriter::Hold hold(reference);
      for (int i = 0; i < kBound + 2; ++i) {
        EXPECT_EQ(reference.log(10 + i, timestamp + i, timestamp + i), i < kBound) << "event " << i;
      }
      EXPECT_EQ(reference.refused(), 2);
      EXPECT_EQ(reference.written(), 0);
    }
    reference.waitUntilWritten();
    EXPECT_EQ(reference.written(), kBound);
    // Written, they count against the bound no more.
    EXPECT_TRUE(reference.log(20, timestamp + 10, timestamp + 10));
    reference.waitUntilWritten();
    EXPECT_EQ(reference.written(), kBound + 1);
    EXPECT_EQ(reference.refused(), 2);
    ASSERT_TRUE(reference.ok()) << reference.error();
  }
  EXPECT_EQ(storedEvents(referencePath, event.name).size(), stored.size() + kBound + 1);
  std::vector<std::string> expected = bench::referenceBatchStatements(kBound);
  const std::vector<std::string> last = bench::referenceBatchStatements(1);
  expected.insert(expected.end(), last.begin(), last.end());
  EXPECT_EQ(trace.statements(), expected);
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

}  // namespace

}  // namespace event_road_reference_test
