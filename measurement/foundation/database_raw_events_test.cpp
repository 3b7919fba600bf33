/*
 * Tests the raw-event tables of the measurement database against SQLite itself. Metadata bundles
 * are stored once per fingerprint, and events refer to them by that fingerprint. Events are
 * inserted, updated, read back by fingerprint or in pages, trimmed to settings.maxEventsStored and
 * deleted when stale. The RawEvents fixture builds protos and runs the engine's store sequence:
 * metadata, then trim, then insert, in one transaction. Many tests change the table behind the
 * database's back, with raw SQL, a second connection, a rollback or a changed limit. They then
 * require the schedule answers (empty, latest time, any real-time row) to equal a direct SQLite
 * query.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "measurement/foundation/QZMFoundationCategories.h"
#include "measurement/foundation/testkit/DatabaseTestKit.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"

namespace database_raw_events_test {

namespace {

using foundation::Data;
using foundation::Object;
using foundation::Result;
using foundation::Status;
using Record = QZMDatabase::Record;

// Builds a bundle with only the app ID set, so two app IDs give two buffers and therefore two
// fingerprints.
std::unique_ptr<QZMPBMeasurementBundle> metadata(const std::string& appID) {
  auto bundle = QZMPBMeasurementBundle::initWithBuffer({});
  NANOSetString(bundle.get(), QZMPBMeasurementBundle::kAppId, appID);
  return bundle;
}

// The previous-timestamp field is what the tests read back to tell which stored proto a row holds,
// for example 77 after an update.
std::unique_ptr<QZMPBEvent> protoEvent(const std::string& name, std::int64_t previousMillis) {
  auto event = QZMPBEvent::initWithBuffer({});
  NANOSetString(event.get(), QZMPBEvent::kName, name);
  NANOSetInt64(event.get(), QZMPBEvent::kPreviousTimestampMillis, previousMillis);
  return event;
}

// What a converter sees of a stored event.
struct Stored {
  // Taken from the rowid column, so it follows whatever row IDs SQLite or the tests assigned.
  std::int64_t rowID;
  // Read from the row's name column, not from the decoded message.
  std::string name;
  std::int64_t previousMillis;
  // False for every stored event in these tests, showing that the data column is written without
  // the name field.
  bool hasNameInMessage;
  // Defaulted equality lets whole vectors of Stored be compared with EXPECT_EQ.
  bool operator==(const Stored&) const = default;
};

// Converter passed to the database's read methods: decodes the data column and combines it with
// the rowid and name columns; a blob that does not decode (the x'ff' row in the backlog test)
// becomes a code-3 error instead of a Stored.
Result<Stored> storedFromRow(const Record& row) {
  // Dereferences the data column's bytes, so a row without a data blob would fail here.
  auto event = QZMPBEvent::initWithBuffer(*row.at("data").data());
  if (!event) return qzm_errorWithCode(3, "undecodable");
  return Stored{row.at("rowid").int64Value(), *row.at("name").string(),
                NANOGetInt64(event.get(), QZMPBEvent::kPreviousTimestampMillis),
                NANOHasField(event.get(), QZMPBEvent::kName)};
}

// Fixture for every test below; database, settings, rows and execute come from
// testkit::DatabaseTest, and settings.maxEventsStored is changed freely between calls.
class RawEvents : public testkit::DatabaseTest {
 protected:
  // Returns the fingerprint the database keys the bundle by, computed the same way: the 64-bit MD5
  // value of the bundle's serialized buffer; the first test checks it against the stored
  // metadata_fingerprint column.
  std::int64_t storeMetadata(const std::string& appID) {
    auto bundle = metadata(appID);
    EXPECT_TRUE(database->insertIfNotExistsRawEventMetadata(*bundle).ok());
    return qzm_64LSBMD5(*bundle->protoBuffer());
  }
  // Inserts straight into raw_events with no metadata step and no trim, so rows can pile up past
  // the limit; row IDs grow from 1 in an empty table.
  void insert(const std::string& name, double timestamp, std::int64_t fingerprint, bool realtime = false,
              std::int64_t previousMillis = 1) {
    auto event = protoEvent(name, previousMillis);
    auto inserted = database->insertRawEvent(name, timestamp, event.get(), fingerprint, realtime);
    // ASSERT inside a void helper only returns from the helper; the test goes on unless it checks
    // for fatal failures.
    ASSERT_TRUE(inserted.ok()) << inserted.error().text();
  }
  // Stores an event as the engine does: its metadata, room under the limit
  // and the event, in one transaction.
  void storeEvent(const QZMPBMeasurementBundle& metadata, const std::string& name, double timestamp,
                  bool realtime = false) {
    // Holds the error of the last failing step, which is usually more specific than the error of
    // the rolled-back transaction.
    std::optional<foundation::Error> failed;
    // Wraps each call so that the lambda can stop at the first failure and still keep its error.
    auto step = [&](const foundation::Status& status) {
      if (!status) failed = status.error();
      return status.ok();
    };
    // Returning false from the lambda makes the transaction's Status fail, so any failing step
    // fails the store.
    Status stored = database->performTransaction([&] {
      // Filled in by the metadata insert with the fingerprint of the stored bundle; the event row
      // then refers to it.
      std::int64_t fingerprint = 0;
      if (!step(database->insertIfNotExistsRawEventMetadata(metadata, fingerprint))) return false;
      // Trimming before inserting keeps the count at the limit after the insert: with a limit of
      // 10 and 10 rows stored, the trim leaves 9 and the event brings the count back to 10.
      auto trimmed = database->deleteRawEventsOverAbsoluteLimit();
      // An Error is passed to step, which takes a Status, so it is recorded and the lambda returns
      // false.
      if (!trimmed.ok()) return step(trimmed.error());
      auto event = protoEvent(name, 1);
      return step(database->insertRawEvent(name, timestamp, event.get(), fingerprint, realtime));
    });
    // Reports the captured step error first, falling back to the transaction's own error.
    ASSERT_TRUE(stored.ok()) << (failed ? failed->text() : stored.error().text());
  }
  // The upload schedule's questions, asked twice (the second answer comes
  // from memory), answer what SQLite answers.
  void expectScheduleAnswersAsSQLite(const std::string& what) {
    // One statement gives all three truths: empty is 1 when no row exists, latest is NULL on an
    // empty table, and realtime is 1 if any row has is_realtime = 1.
    auto truth = rows(
        "SELECT NOT EXISTS (SELECT 1 FROM raw_events) AS empty, (SELECT MAX(timestamp) FROM raw_events) AS latest, "
        "EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1) AS realtime");
    // An aggregate-only SELECT always yields exactly one row, even on an empty table.
    ASSERT_EQ(truth.size(), 1u);
    const Object& latest = truth[0].at("latest");
    for (int ask = 0; ask < 2; ++ask) {
      // The database's answers are unwrapped with value(), so an error result fails the test
      // rather than comparing as false.
      EXPECT_EQ(database->isRawEventsTableEmpty().value(), truth[0].at("empty").int64Value() != 0) << what;
      // A NULL maximum on an empty table must be answered as nullopt, never as 0.
      EXPECT_EQ(database->queryLatestRawEventTime().value(),
                latest.isNull() ? std::nullopt : std::optional<double>(latest.doubleValue()))
          << what;
      EXPECT_EQ(database->containsRealtimeRawEventsWithError().value(), truth[0].at("realtime").int64Value() != 0)
          << what;
    }
  }
  // Counts every row of raw_events, whatever metadata it refers to.
  std::int64_t rawEventCount() { return rows("SELECT count(1) AS n FROM raw_events")[0].at("n").int64Value(); }
};

TEST_F(RawEvents, MetadataIsStoredOncePerFingerprintAndReadBack) {
  std::int64_t first = storeMetadata("app-1");
  // Storing the same bundle again returns the same fingerprint and adds no row; the query below
  // finds only two rows.
  EXPECT_EQ(storeMetadata("app-1"), first);
  std::int64_t second = storeMetadata("app-2");
  EXPECT_NE(second, first);

  auto stored = rows("SELECT metadata_fingerprint FROM raw_events_metadata ORDER BY rowid");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].at("metadata_fingerprint"), Object(first));

  // The stored bundle decodes back to the app ID it was stored with.
  auto back = database->queryRawEventsMetadataWithFingerprint(second);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(*back);
  EXPECT_EQ(NANOGetString(back->get(), QZMPBMeasurementBundle::kAppId), "app-2");
  // An unknown fingerprint is not an error: the result is ok and holds a null bundle.
  auto none = database->queryRawEventsMetadataWithFingerprint(first + 1);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  // A bundle with no fields set is rejected with code 3 instead of being stored.
  auto empty = database->insertIfNotExistsRawEventMetadata(*QZMPBMeasurementBundle::initWithBuffer({}));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code, 3);
  EXPECT_EQ(empty.error().description,
            "Received empty measurement bundle metadata for getting dictionary representation");
}

TEST_F(RawEvents, EventIsStoredWithoutItsNameAndReadBackOldestFirst) {
  std::int64_t fingerprint = storeMetadata("app");
  std::int64_t other = storeMetadata("other");
  // A fractional timestamp and a real-time mark are stored as given; the row check below expects
  // 1700000000.25 and is_realtime 1.
  insert("buy", 1700000000.25, fingerprint, true, 1699999999000);
  // Stored under the other fingerprint, so reads by the first fingerprint skip it and return rows
  // 1 and 3.
  insert("_s", 1700000001.5, other);
  insert("view", 1700000002, fingerprint);

  auto stored = rows("SELECT rowid, name, timestamp, metadata_fingerprint, is_realtime FROM raw_events");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0], (Record{{"rowid", 1},
                               {"name", "buy"},
                               {"timestamp", 1700000000.25},
                               {"metadata_fingerprint", fingerprint},
                               {"is_realtime", 1}}));

  // Reads in row ID order: row 1 keeps its previous millis of 1699999999000, and row 3 has the
  // default of 1. Neither message still carries the name.
  auto read = database->rawEventsWithMetadataFingerprint<Stored>(fingerprint, nullptr, storedFromRow);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, (std::vector<Stored>{{1, "buy", 1699999999000, false}, {3, "view", 1, false}}));
  // Reads every row, whatever its fingerprint: 3 rows.
  EXPECT_EQ(database->allRawEventsWithError<Stored>(storedFromRow)->size(), 3u);

  // A null event is refused with its own description instead of storing an empty blob.
  auto missing = database->insertRawEvent("x", 1, nullptr, fingerprint, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().description, "Received empty event for inserting in the database");
}

TEST_F(RawEvents, UpdateRewritesAnExistingRowOnly) {
  std::int64_t fingerprint = storeMetadata("app");
  insert("buy", 10, fingerprint);
  auto event = protoEvent("buy", 77);
  // Rewrites row 1 in place with previous millis 77 and the real-time mark set; the row ID does
  // not change.
  ASSERT_TRUE(database->updateRawEvent(1, "buy", 10, event.get(), fingerprint, true).ok());
  // Updating a row ID that does not exist fails instead of inserting a new row.
  auto missing = database->updateRawEvent(2, "buy", 10, event.get(), fingerprint, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().description, "Failed to update record. Item doesn't exist");

  auto read = database->allRawEventsWithError<Stored>(storedFromRow).value();
  EXPECT_EQ(read, (std::vector<Stored>{{1, "buy", 77, false}}));
  // The real-time mark set by the update is seen by the schedule query.
  EXPECT_EQ(database->containsRealtimeRawEventsWithError().value(), true);
}

TEST_F(RawEvents, ReadsByFingerprintStopAtAThousandOrWhereTheFilterSays) {
  std::int64_t fingerprint = storeMetadata("app");
  ASSERT_TRUE(database
                  ->performTransaction([&] {
                    // All 1005 rows go in inside one transaction, taking row IDs 1 to 1005.
                    for (int i = 0; i < 1005; ++i) insert("e", i, fingerprint);
                    return true;
                  })
                  .ok());
  auto all = database->rawEventsWithMetadataFingerprint<Stored>(fingerprint, nullptr, storedFromRow).value();
  // Reads by fingerprint are capped at 1000 rows and take the oldest, so rows 1001 to 1005 are
  // left out.
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().rowID, 1);
  EXPECT_EQ(all.back().rowID, 1000);

  auto firstThree = database->rawEventsWithMetadataFingerprint<Stored>(
      fingerprint, [](std::size_t kept, const Record&) { return kept < 3; }, storedFromRow);
  EXPECT_EQ(firstThree->size(), 3u);

  auto noneConverted = database->rawEventsWithMetadataFingerprint<Stored>(
      fingerprint, nullptr, [](const Record&) -> Result<Stored> { return qzm_errorWithCode(3, "no"); });
  ASSERT_FALSE(noneConverted.ok());
  EXPECT_EQ(noneConverted.error().description, "Failed to initialize data types from dictionaries");
  // A fingerprint no row carries gives an empty, successful read.
  auto unknown = database->rawEventsWithMetadataFingerprint<Stored>(fingerprint + 1, nullptr, storedFromRow);
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown->empty());

  // Trimming keeps the newest maxEventsStored - 1, making room for the next.
  settings.maxEventsStored = 1000;
  // With 1005 rows and a limit of 1000, 999 rows are kept: 1005 - 999 = 6 are deleted, rows 1 to
  // 6, so the first kept is row 7.
  EXPECT_EQ(database->deleteRawEventsOverAbsoluteLimit().value(), 6);
  auto kept = rows("SELECT min(rowid) AS first, count(1) AS n FROM raw_events");
  EXPECT_EQ(kept[0].at("first"), Object(7));
  EXPECT_EQ(kept[0].at("n"), Object(999));
  // 999 rows are already below the limit of 1000, so nothing more goes.
  EXPECT_EQ(database->deleteRawEventsOverAbsoluteLimit().value(), 0);
  settings.maxEventsStored = 10;
  // With 999 rows stored and a limit of 10, the read of all events returns 10, so that read is
  // bounded by the limit.
  EXPECT_EQ(database->allRawEventsWithError<Stored>(storedFromRow)->size(), 10u);

  // Deletes every row with an ID up to 1000, so rows 1001 to 1005 remain and the oldest read back
  // is row 1001.
  ASSERT_TRUE(database->deleteRawEventsWithMaxRowID(1000).ok());
  EXPECT_EQ(database->allRawEventsWithError<Stored>(storedFromRow)->front().rowID, 1001);
}

TEST_F(RawEvents, AbsoluteLimitCountsRowsWhateverGapsTheirIDsLeave) {
  struct Case {
    const char* name;
    // The cases' row IDs assume that the 20 inserts after emptying the table take IDs 1 to 20.
    const char* gap;  // rows deleted after 20 were stored
    std::int32_t limit;
    std::int64_t deleted;
    std::int64_t firstKept;
  };
  // Worked case for a gap among the oldest rows: deleting rows 2 to 4 leaves 17 rows. A limit of
  // 10 keeps 9, so the 8 oldest go (1 and 5 to 11), and the first kept is 12. In the span case, 10
  // rows remain under a limit of 12, even though their IDs run from 1 to 20.
  const Case cases[] = {
      {"under the limit", "", 30, 0, 1},
      {"span over the limit, count under it", "rowid BETWEEN 5 AND 14", 12, 0, 1},
      {"over the limit with a gap among the oldest", "rowid BETWEEN 2 AND 4", 10, 8, 12},
      {"over the limit with a gap among the newest", "rowid BETWEEN 16 AND 18", 10, 8, 9},
      {"a limit of one keeps none", "", 1, 20, 0},
  };
  std::int64_t fingerprint = storeMetadata("app");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    execute("DELETE FROM raw_events");
    for (int i = 0; i < 20; ++i) insert("e", 1, fingerprint);
    // An empty gap string means no rows are deleted.
    if (*c.gap) execute(std::string("DELETE FROM raw_events WHERE ") + c.gap);
    auto before = rows("SELECT count(1) AS n FROM raw_events");
    settings.maxEventsStored = c.limit;
    auto deleted = database->deleteRawEventsOverAbsoluteLimit();
    ASSERT_TRUE(deleted.ok()) << deleted.error().text();
    EXPECT_EQ(*deleted, c.deleted);
    auto kept = rows("SELECT min(rowid) AS first, count(1) AS n FROM raw_events");
    // The check is on the count of rows removed, not on how far apart their IDs lie.
    EXPECT_EQ(kept[0].at("n").int64Value(), before[0].at("n").int64Value() - c.deleted);
    // A firstKept of 0 marks the case where no row remains and min(rowid) is NULL.
    if (c.firstKept) {
      EXPECT_EQ(kept[0].at("first"), Object(c.firstKept));
    }
  }
}

// Row IDs at the ends of their range: SQLite then picks new IDs at random,
// the span of IDs passes the 64-bit range, and nothing the limit follows
// from insert to insert may wrap.
TEST_F(RawEvents, AbsoluteLimitHoldsAfterEveryInsertWhateverRowIDsAreStored) {
  // A low limit makes each of the 35 later events trim, including the trims that run after the row
  // IDs were moved to the ends of the range.
  settings.maxEventsStored = 10;
  auto app = metadata("app");
  const std::string largest = "9223372036854775807";
  const std::string smallest = "-9223372036854775808";
  struct Case {
    const char* title;
    int storedBefore;
    std::string move;  // row IDs given to stored rows
  } cases[] = {
      {"one row at the largest ID", 1, "UPDATE raw_events SET rowid = " + largest},
      {"one row at the smallest ID", 1, "UPDATE raw_events SET rowid = " + smallest},
      {"rows at both ends", 2,
       "UPDATE raw_events SET rowid = " + smallest + " WHERE rowid = 1; UPDATE raw_events SET rowid = " + largest +
           " WHERE rowid = 2"},
      {"the newest of several at the largest ID", 5, "UPDATE raw_events SET rowid = " + largest + " WHERE rowid = 5"},
      {"the newest just below the largest ID", 5,
       "UPDATE raw_events SET rowid = 9223372036854775805 WHERE rowid = 5"},
      {"the oldest of several at the smallest ID", 5,
       "UPDATE raw_events SET rowid = " + smallest + " WHERE rowid = 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    execute("DELETE FROM raw_events");
    for (int i = 0; i < c.storedBefore; ++i) storeEvent(*app, "before", 1);
    // Moves the stored rows to the given IDs with plain SQL; the database's kept state is not told
    // of it.
    execute(c.move);
    for (int i = 0; i < 35; ++i) {
      storeEvent(*app, "after", 2 + i);
      // The count climbs by one per event up to the limit and then stays at 10, however far apart
      // the row IDs lie.
      ASSERT_EQ(rawEventCount(), std::min(c.storedBefore + i + 1, 10)) << "after event " << i;
    }
    expectScheduleAnswersAsSQLite(c.title);
    // No stored event can be read back from a negative row ID: a new one
    // never takes one, also after a row at the smallest.
    EXPECT_TRUE(rows("SELECT rowid FROM raw_events WHERE name = 'after' AND rowid < 0").empty());
  }
}

// SQLite gives a new row the ID after the largest, and one at random once a
// row holds the largest possible ID (a damaged file, another writer). Rows
// must stay in the order they were stored in whatever IDs the newest hold:
// trims delete the oldest first, and bundles take runs of consecutive IDs.
TEST_F(RawEvents, RowsKeepTheOrderTheyWereStoredInWhateverIDsTheNewestHold) {
  // Limit 8, so the 20 later events trim on every store once the table is full.
  settings.maxEventsStored = 8;
  auto app = metadata("app");
  const std::string largest = "9223372036854775807";
  struct Case {
    const char* title;
    int storedBefore;
    std::string move;  // row IDs given to stored rows, in their order
  } cases[] = {
      {"one row at the largest ID", 1, "UPDATE raw_events SET rowid = " + largest},
      {"the newest of several at the largest ID", 5, "UPDATE raw_events SET rowid = " + largest + " WHERE rowid = 5"},
      {"the two newest at the two largest IDs", 5,
       "UPDATE raw_events SET rowid = " + largest + " WHERE rowid = 5; UPDATE raw_events SET rowid = " + largest +
           " - 1 WHERE rowid = 4"},
      {"every row just below the largest ID", 3, "UPDATE raw_events SET rowid = rowid + 9223372036854775803"},
      {"the newest just below the largest ID", 5,
       "UPDATE raw_events SET rowid = 9223372036854775806 WHERE rowid = 5"},
      {"the oldest at the smallest ID, the newest at the largest", 2,
       "UPDATE raw_events SET rowid = -9223372036854775808 WHERE rowid = 1; UPDATE raw_events SET rowid = " +
           largest + " WHERE rowid = 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    execute("DELETE FROM raw_events");
    std::vector<std::string> stored;
    for (int i = 0; i < c.storedBefore; ++i) {
      stored.push_back("before " + std::to_string(i));
      // Stored with rising timestamps and names that record the order of storing, so row ID order
      // can be checked against it.
      storeEvent(*app, stored.back(), 1 + i);
    }
    execute(c.move);
    for (int i = 0; i < 20; ++i) {
      stored.push_back("after " + std::to_string(i));
      storeEvent(*app, stored.back(), 100 + i);
      // The newest rows, oldest first: the trims took the oldest.
      std::vector<std::string> expected(stored.end() - std::min<std::ptrdiff_t>(stored.size(), 8), stored.end());
      std::vector<std::string> names;
      std::vector<std::int64_t> afterIDs;
      // Row ID order is the order the tests treat as storage order, so the names read this way
      // must equal the storing order.
      for (const auto& row : rows("SELECT rowid, name FROM raw_events ORDER BY rowid")) {
        names.push_back(*row.at("name").string());
        if (names.back().starts_with("after")) afterIDs.push_back(row.at("rowid").int64Value());
      }
      ASSERT_EQ(names, expected) << "after event " << i;
      // Each after-row must take the ID one above the previous after-row, wherever the moved rows
      // sit.
      for (std::size_t k = 1; k < afterIDs.size(); ++k) {
        ASSERT_EQ(afterIDs[k], afterIDs[k - 1] + 1) << "new rows take consecutive IDs";
      }
      // The first after-row, and so all of them, must have a positive row ID.
      ASSERT_GT(afterIDs.front(), 0);
    }
    expectScheduleAnswersAsSQLite(c.title);
  }
}

TEST_F(RawEvents, QueriesOnAnEmptyAndAFilledTable) {
  EXPECT_EQ(database->isRawEventsTableEmpty().value(), true);
  // With no rows there is no fingerprint to process, no latest time and no real-time row, and each
  // answer is ok, not an error.
  EXPECT_EQ(database->nextMetadataFingerprintToProcess().value(), std::nullopt);
  EXPECT_EQ(database->queryLatestRawEventTime().value(), std::nullopt);
  EXPECT_EQ(database->containsRealtimeRawEventsWithError().value(), false);

  std::int64_t older = storeMetadata("older");
  std::int64_t newer = storeMetadata("newer");
  insert("a", 30.5, newer);
  insert("b", 20, older);
  // Deletes row 1, event a, which held the latest time of 30.5 under the newer fingerprint.
  ASSERT_TRUE(database->deleteRawEventsWithMaxRowID(1).ok());
  insert("c", 10, newer);

  EXPECT_EQ(database->isRawEventsTableEmpty().value(), false);
  // The next fingerprint to process is that of the oldest remaining row, b in row 2, not the
  // fingerprint stored last.
  EXPECT_EQ(database->nextMetadataFingerprintToProcess().value(), older);
  // After a is deleted, the latest time is b's 20, because the later insert c has the earlier time
  // 10.
  EXPECT_EQ(database->queryLatestRawEventTime().value(), 20.0);
  EXPECT_EQ(database->containsRawEventWithMetadataFingerprint(newer).value(), true);
  EXPECT_EQ(database->containsRawEventWithMetadataFingerprint(newer + 1).value(), false);
  EXPECT_EQ(database->containsRealtimeRawEventsWithError().value(), false);
}

TEST_F(RawEvents, ScheduleAnswersKeptBetweenEventsAreWhatSQLiteWouldAnswerAfterEveryChange) {
  std::int64_t fingerprint = storeMetadata("app");
  // A second SQLite connection on the same file, whose changes the database object does not see
  // directly.
  testkit::OtherConnection other(database->databasePath());
  auto insertRow = [&](const char* name, double timestamp, bool realtime) {
    auto event = protoEvent(name, 1);
    return database->insertRawEvent(name, timestamp, event.get(), fingerprint, realtime);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"nothing stored", [] {}},
      {"an event", [&] { ASSERT_TRUE(insertRow("a", 20, false).ok()); }},
      {"an older real-time event", [&] { ASSERT_TRUE(insertRow("b", 10, true).ok()); }},
      {"a newer event", [&] { ASSERT_TRUE(insertRow("c", 30.5, false).ok()); }},
      {"the newest deleted", [&] { ASSERT_TRUE(database->deleteRawEventsWithRowIDs({3}).ok()); }},
      {"a newer real-time insert rolled back",
       [&] { (void)database->performTransaction([&] { return insertRow("d", 99, true).ok() && false; }); }},
      {"a row changed by SQL of its own", [&] { execute("UPDATE raw_events SET timestamp = 50 WHERE name = 'a'"); }},
      {"the real-time mark taken off", [&] { execute("UPDATE raw_events SET is_realtime = 0"); }},
      {"everything deleted at once", [&] { execute("DELETE FROM raw_events"); }},
      // Another instance of a host, or a shell, on the same file.
      {"a real-time row added to the empty table by another connection",
       [&] {
         // A real-time row with fingerprint 1 and a one-byte blob, written where the database's
         // own insert path is not involved.
         other.execute(
             "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
             "VALUES ('x', 70, 1, x'00', 1)");
       }},
      {"an event after", [&] { ASSERT_TRUE(insertRow("e", 5, true).ok()); }},
      {"the newest row deleted by another connection",
       [&] { other.execute("DELETE FROM raw_events WHERE timestamp = 70"); }},
      {"the real-time mark taken off by another connection",
       [&] { other.execute("UPDATE raw_events SET is_realtime = 0"); }},
      {"an event after another connection's changes", [&] { ASSERT_TRUE(insertRow("f", 3, false).ok()); }},
  };
  for (const auto& step : steps) {
    step.change();
    expectScheduleAnswersAsSQLite(step.what);
  }
}

// Answers about other tables, asked with names from the app, push the kept
// ones past their bound: the raw events' answers kept after that, and only
// those, go on following each insert and delete.
TEST_F(RawEvents, ScheduleAnswersFollowTheRowsAfterTheKeptAnswersWereLetGo) {
  const std::int64_t fingerprint = storeMetadata("app");
  auto insertRow = [&](const char* name, double timestamp, bool realtime) {
    auto event = protoEvent(name, 1);
    ASSERT_TRUE(database->insertRawEvent(name, timestamp, event.get(), fingerprint, realtime).ok());
  };
  // Row 1, time 20, not real-time; asked once here, the answers are kept from this point.
  insertRow("a", 20, false);
  expectScheduleAnswersAsSQLite("before the answers were let go");
  for (int round = 0; round < 2; ++round) {
    // 300 lookups by distinct names on another table; the kept raw-event answers must still be
    // right once these are done.
    for (int i = 0; i < 300; ++i) {
      EXPECT_EQ(database->containsUserAttributeWithName("name" + std::to_string(i)).value(), false);
    }
    expectScheduleAnswersAsSQLite("once let go");
    // Round 0 adds the only real-time row (row 2, time 30); round 1 adds row 3 at time 31 without
    // the mark.
    insertRow("b", 30 + round, round == 0);
    expectScheduleAnswersAsSQLite("after an insert");
    // Round 0 deletes row 1; round 1 deletes up to row 2, which takes away the only real-time row,
    // so the real-time answer must turn false.
    ASSERT_TRUE(database->deleteRawEventsWithMaxRowID(1 + round).ok());
    expectScheduleAnswersAsSQLite("after a delete");
  }
}

TEST_F(RawEvents, RowLimitAndStoredMetadataHoldWhenAnotherConnectionChangesTheFile) {
  settings.maxEventsStored = 50;
  auto app = metadata("app");
  // The same fingerprint the store computes, so the 100 rows below refer to the app's metadata.
  const std::int64_t fingerprint = qzm_64LSBMD5(*app->protoBuffer());
  storeEvent(*app, "first", 1);
  storeEvent(*app, "second", 2);
  EXPECT_EQ(database->isRawEventsTableEmpty().value(), false);

  // A hundred rows from elsewhere, and the metadata taken away.
  testkit::OtherConnection other(database->databasePath());
  // The recursive CTE counts 1 to 100, giving 100 rows with fingerprint-tagged one-byte blobs and
  // 102 rows in all.
  other.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
      "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
      "SELECT 'other', 3, " +
      std::to_string(fingerprint) + ", x'00', 0 FROM n");
  // Every stored event now refers to metadata that no longer exists.
  other.execute("DELETE FROM raw_events_metadata");

  for (int i = 0; i < 5; ++i) {
    // The first store after the foreign rows must trim 102 rows down to 49 so that its own row
    // brings the count to 50; later stores trim one each.
    storeEvent(*app, "after" + std::to_string(i), 4 + i);
    EXPECT_EQ(rawEventCount(), 50) << "event " << i;
  }
  // Every stored event still finds the metadata it refers to.
  EXPECT_NE(database->queryRawEventsMetadataWithFingerprint(fingerprint).value(), nullptr);
  EXPECT_TRUE(rows("SELECT 1 FROM raw_events WHERE metadata_fingerprint NOT IN "
                   "(SELECT metadata_fingerprint FROM raw_events_metadata)")
                  .empty());

  other.execute("DELETE FROM raw_events");
  // Emptiness must follow rows deleted, and then inserted, through the other connection.
  EXPECT_EQ(database->isRawEventsTableEmpty().value(), true);
  other.execute(
      "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) VALUES ('x', 9, 1, x'00', 0)");
  EXPECT_EQ(database->isRawEventsTableEmpty().value(), false);
}

TEST_F(RawEvents, AtTheLimitEveryEventLeavesTheScheduleAnswersAsSQLiteGivesThem) {
  settings.maxEventsStored = 8;
  auto app = metadata("app");
  // Times out of order, so that the latest is at times among the oldest rows
  // that make room; real-time events now and then, at times the only one.
  struct Event {
    double timestamp;
    bool realtime;
  };
  std::vector<Event> events;
  // Every ninth event, from event 0, has a time of 100 plus its index; the others have 10 plus
  // their index. Events 3, 14 and 25 are real-time. For example, after event 17 the window is
  // events 10 to 17, because event 9 at time 109 was trimmed, so the latest time must drop to 27.
  for (int i = 0; i < 30; ++i) events.push_back({i % 9 == 0 ? 100.0 + i : 10.0 + i, i % 11 == 3});
  for (std::size_t i = 0; i < events.size(); ++i) {
    storeEvent(*app, "e" + std::to_string(i), events[i].timestamp, events[i].realtime);
    const std::string what = "after event " + std::to_string(i);
    EXPECT_EQ(rawEventCount(), std::min<std::int64_t>(static_cast<std::int64_t>(i) + 1, 8)) << what;
    expectScheduleAnswersAsSQLite(what);
  }
}

// Room made for several events at once: what went is every row that went,
// not only the last of them.
TEST_F(RawEvents, RoomMadeAtOnceForSeveralRowsLeavesTheScheduleAnswersAsSQLiteGivesThem) {
  auto app = metadata("app");
  // Local Stored holds a row to pre-store and hides the namespace-level Stored inside this test.
  struct Stored {
    double timestamp;
    bool realtime;
  };
  struct Case {
    const char* title;
    std::vector<Stored> stored;  // oldest first
    std::int32_t limit;
    // Of the events stored once the limit is lowered.
    double eventTime = 0.5;
  } cases[] = {
      {"the latest time among the rows that go, not the last of them",
       {{50, false}, {90, false}, {10, false}, {20, false}, {30, false}},
       3},
      {"the only real-time row among those that go, not the last of them",
       {{1, true}, {2, false}, {3, false}, {4, false}, {5, false}},
       3},
      {"the latest time and a real-time row stay", {{1, false}, {2, true}, {3, false}, {9, true}, {5, false}}, 3},
      {"every row goes", {{7, true}, {8, false}, {6, false}}, 1},
      {"the latest time held by rows that go and by a row that stays",
       {{90, false}, {90, false}, {10, false}, {90, false}, {20, false}},
       3},
      {"the latest time held by several rows, all of which go",
       {{90, false}, {90, false}, {10, false}, {20, false}, {30, false}},
       3},
      {"rows at the latest time go and a newer event comes",
       {{90, false}, {90, false}, {10, false}, {90, false}},
       3,
       95},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    execute("DELETE FROM raw_events");
    // A high limit while pre-storing, so no trim runs until the limit is lowered.
    settings.maxEventsStored = 100;
    for (const Stored& stored : c.stored) storeEvent(*app, "before", stored.timestamp, stored.realtime);
    // Asked now, the answers are kept and must follow the trim.
    expectScheduleAnswersAsSQLite("before the trim");
    settings.maxEventsStored = c.limit;
    for (int i = 0; i < 2; ++i) {
      storeEvent(*app, "after", c.eventTime, false);
      // The first event trims several rows at once and the second trims one, and both leave
      // exactly the limit.
      EXPECT_EQ(rawEventCount(), c.limit) << "after event " << i;
      expectScheduleAnswersAsSQLite("after event " + std::to_string(i));
    }
  }
}

// Whatever times the oldest rows hold: where every row shares the latest
// time, the rows that make room hold it, and the event's own newer row is
// what the latest time becomes.
TEST_F(RawEvents, AtTheLimitAnEventAndTheScheduleQuestionsWalkNoTable) {
  for (const bool sameTime : {false, true}) {
    SCOPED_TRACE(sameTime ? "every row stored at one time" : "rows stored at rising times");
    execute("DELETE FROM raw_events");
    settings.maxEventsStored = 10;
    auto app = metadata("app");
    auto askSchedule = [&] {
      ASSERT_TRUE(database->isRawEventsTableEmpty().ok());
      ASSERT_TRUE(database->queryLatestRawEventTime().ok());
      ASSERT_TRUE(database->containsRealtimeRawEventsWithError().ok());
    };
    for (int i = 0; i < 12; ++i) {
      // 12 stores under a limit of 10 bring the table to the limit, with the answers asked after
      // each store.
      storeEvent(*app, "before", sameTime ? 10 : 10 + i);
      askSchedule();
    }

    std::vector<std::string> statements;
    // A captureless lambda converts to the function pointer sqlite3_trace_v2 takes; for
    // SQLITE_TRACE_STMT the third argument is the prepared statement, and sqlite3_sql gives its
    // SQL text.
    auto trace = [](unsigned, void* context, void* statement, void*) {
      static_cast<std::vector<std::string>*>(context)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
      return 0;
    };
    sqlite3* handle = database->sqliteStore()->sqliteHandle();
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, trace, &statements);
    for (int i = 0; i < 3; ++i) {
      storeEvent(*app, "at the limit", 30 + i);
      askSchedule();
    }
    // Tracing is switched off before the statements are inspected, so the checks below are not
    // traced.
    sqlite3_trace_v2(handle, 0, nullptr, nullptr);

    // Full-table scans for count, maximum and real-time; none may run during the three stores and
    // asks at the limit.
    const std::string walks[] = {"SELECT count(1) FROM raw_events", "SELECT MAX(timestamp) FROM raw_events",
                                 "SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT 1)"};
    std::size_t trims = 0;
    std::size_t oldestReads = 0;
    for (const std::string& statement : statements) {
      for (const std::string& walk : walks) EXPECT_NE(statement, walk);
      trims += statement.starts_with("DELETE FROM raw_events WHERE");
      oldestReads += statement.starts_with("SELECT rowid, timestamp");
    }
    // Exactly one DELETE per stored event: each store at the limit trims once.
    EXPECT_EQ(trims, 3u);
    EXPECT_LT(oldestReads, trims) << "the oldest rows are not looked up anew for every event";
    EXPECT_EQ(rawEventCount(), 10);
    expectScheduleAnswersAsSQLite("at the limit");
  }
}

// At the limit each event's trim takes the row after the last one trimmed
// without reading it while the rows run on without a gap and a newer row is
// known to give the schedule's answers; a gap, or a trimmed row that gave an
// answer, must still leave the newest rows and SQLite's answers.
TEST_F(RawEvents, AtTheLimitEachEventTakesTheOldestRowWhateverGapsAndWhicheverRowsGiveTheAnswers) {
  // Row IDs and timestamps are given directly, so the cases control which rows the trims reach and
  // which rows give the answers.
  auto app = metadata("app");
  const std::int64_t fingerprint = qzm_64LSBMD5(*app->protoBuffer());
  struct Row {
    std::int64_t rowID;
    double timestamp;
    bool realtime;
  };
  struct Event {
    double timestamp;
    bool realtime;
  };
  struct Case {
    const char* title;
    std::vector<Row> stored;
    std::int32_t limit;
    std::vector<Event> events;
  } cases[] = {
      {"gaps between the row IDs the trims reach",
       {{1, 1, false}, {2, 2, false}, {5, 3, true}, {9, 4, false}, {10, 5, false}},
       5,
       {{10, false}, {11, false}, {12, false}, {13, false}, {14, false}, {15, false}}},
      {"the event's own rows give the latest time and go in their turn",
       {{1, 1, false}, {2, 2, false}, {3, 3, false}},
       3,
       {{50, false}, {50, false}, {40, false}, {20, false}, {20, false}, {20, false}, {10, false}}},
      {"the only real-time row goes, then one an event stored",
       {{1, 1, true}, {2, 2, false}, {3, 3, false}},
       3,
       {{4, true}, {5, false}, {6, false}, {7, false}, {8, false}}},
      {"an older real-time row goes while the one an event stored stays",
       {{1, 1, true}, {2, 2, false}, {3, 3, false}, {4, 4, false}},
       4,
       {{5, true}, {6, false}, {7, false}, {8, false}, {9, false}}},
      {"the latest time held by a stored row while the events come older",
       {{1, 90, false}, {2, 2, false}, {3, 3, false}, {4, 4, false}},
       4,
       {{5, false}, {6, false}, {7, false}, {8, false}, {9, false}}},
      {"the limit of one row", {{7, 1, true}}, 1, {{2, false}, {1, true}, {3, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    execute("DELETE FROM raw_events");
    settings.maxEventsStored = c.limit;
    std::vector<std::string> expected;
    for (const Row& row : c.stored) {
      const std::string name = "r" + std::to_string(row.rowID);
      // Written with explicit row IDs through the test's own connection; the row's name records
      // the ID it was given.
      execute("INSERT INTO raw_events (rowid, name, timestamp, metadata_fingerprint, data, is_realtime) VALUES (" +
              std::to_string(row.rowID) + ", '" + name + "', " + std::to_string(row.timestamp) + ", " +
              std::to_string(fingerprint) + ", x'00', " + (row.realtime ? "1" : "0") + ")");
      expected.push_back(name);
    }
    // Asked now, the answers are kept and must follow every trim.
    expectScheduleAnswersAsSQLite("before the events");
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      const std::string what = "after event " + std::to_string(i);
      expected.push_back("e" + std::to_string(i));
      // At the limit each event removes exactly one row, the oldest: the front of the expected
      // list.
      expected.erase(expected.begin());
      // The event is stored under the name just appended to the expected list.
      storeEvent(*app, expected.back(), c.events[i].timestamp, c.events[i].realtime);
      std::vector<std::string> names;
      for (const auto& row : rows("SELECT name FROM raw_events ORDER BY rowid")) names.push_back(*row.at("name").string());
      EXPECT_EQ(names, expected) << what;
      expectScheduleAnswersAsSQLite(what);
    }
  }
}

// Events stored at the limit, with the table changed between them now and
// then by every other road that changes it: bundling's deletes, an update,
// another connection's rows below the oldest or changed times, a store rolled
// back, a lower limit. After each event the table holds the newest rows by
// row ID, as many as the limit allows, and the schedule's answers are
// SQLite's.
TEST_F(RawEvents, EventsAtTheLimitTakeTheOldestRowsWhateverChangesTheTableBetweenThem) {
  auto app = metadata("app");
  const std::int64_t fingerprint = qzm_64LSBMD5(*app->protoBuffer());
  testkit::OtherConnection other(database->databasePath());
  auto names = [&] {
    std::vector<std::string> byRowID;
    for (const auto& row : rows("SELECT name FROM raw_events ORDER BY rowid")) byRowID.push_back(*row.at("name").string());
    return byRowID;
  };
  auto oldestRowID = [&] { return rows("SELECT min(rowid) AS id FROM raw_events")[0].at("id").int64Value(); };
  for (const std::int32_t limit : {7, 90}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    execute("DELETE FROM raw_events");
    settings.maxEventsStored = limit;
    // Seeded with the limit, so each limit's run of random changes and times is repeatable.
    std::mt19937 random(static_cast<std::uint32_t>(limit));
    auto chance = [&](int in) { return std::uniform_int_distribution<int>(0, in - 1)(random) == 0; };
    auto time = [&] { return static_cast<double>(std::uniform_int_distribution<int>(1, 1000)(random)); };
    int made = 0;
    // Stops the run after a failed ASSERT, which ends only the current iteration, so later steps
    // do not pile up errors.
    for (int step = 0; step < 250 && !HasFatalFailure(); ++step) {
      const std::string what = "step " + std::to_string(step);
      SCOPED_TRACE(what);
      // Changes start only once the table has reached the limit, and come on about one step in
      // six.
      if (step > limit && chance(6)) {
        const std::string name = "x" + std::to_string(made++);
        switch (std::uniform_int_distribution<int>(0, 6)(random)) {
          case 0:
            // Deletes the oldest three row IDs, from the oldest up to two above it, as bundling's
            // delete up to a row ID does.
            ASSERT_TRUE(database->deleteRawEventsWithMaxRowID(oldestRowID() + 2).ok());
            break;
          case 1:
            // Deletes by row ID the one three above the oldest, which may already be gone if an
            // earlier delete left a gap.
            ASSERT_TRUE(database->deleteRawEventsWithRowIDs({oldestRowID() + 3}).ok());
            break;
          case 2: {
            auto event = protoEvent(name, 1);
            // Rewrites the oldest row in place with a real-time mark and a time above any random
            // event time, so it holds the answers until it is trimmed.
            ASSERT_TRUE(database->updateRawEvent(oldestRowID(), name, 2000 + step, event.get(), fingerprint, true).ok());
            break;
          }
          case 3:
            // Adds a real-time row below the current oldest ID through the other connection, so
            // the next trim must take it first.
            other.execute("INSERT INTO raw_events (rowid, name, timestamp, metadata_fingerprint, data, is_realtime) "
                          "VALUES (" + std::to_string(oldestRowID() - 1) + ", '" + name + "', 3000, " +
                          std::to_string(fingerprint) + ", x'00', 1)");
            break;
          case 4:
            other.execute("UPDATE raw_events SET timestamp = 4000 + " + std::to_string(step) +
                          ", is_realtime = 1 WHERE rowid = (SELECT min(rowid) FROM raw_events)");
            break;
          // A full store that is rolled back must leave the names unchanged.
          case 5: {
            const std::vector<std::string> before = names();
            (void)database->performTransaction([&] {
              std::int64_t stored = 0;
              auto event = protoEvent(name, 1);
              return database->insertIfNotExistsRawEventMetadata(*app, stored).ok() &&
                     database->deleteRawEventsOverAbsoluteLimit().ok() &&
                     database->insertRawEvent(name, 5000, event.get(), stored, true).ok() && false;
            });
            ASSERT_EQ(names(), before) << "a store rolled back changes nothing";
            break;
          }
          case 6:
            // Lowers the limit by up to 5, so the next store must trim several rows at once.
            settings.maxEventsStored = std::uniform_int_distribution<std::int32_t>(limit - 5, limit)(random);
            break;
        }
        expectScheduleAnswersAsSQLite(what + ", before the event");
      }
      // Expected table: the current rows by ID plus the new event, cut to the newest
      // maxEventsStored of them.
      std::vector<std::string> expected = names();
      expected.push_back("e" + std::to_string(step));
      expected.erase(expected.begin(),
                     expected.end() - std::min<std::ptrdiff_t>(expected.size(), settings.maxEventsStored));
      storeEvent(*app, expected.back(), time(), chance(15));
      ASSERT_EQ(names(), expected);
      expectScheduleAnswersAsSQLite(what);
    }
  }
}

TEST_F(RawEvents, BacklogIsVisitedAPageAtATimeWhollyAndInOrder) {
  std::int64_t fingerprint = storeMetadata("app");
  ASSERT_TRUE(database
                  ->performTransaction([&] {
                    // Rows 1 to 12, with names and times equal to their row IDs.
                    for (int i = 1; i <= 12; ++i) insert("e" + std::to_string(i), i, fingerprint);
                    return true;
                  })
                  .ok());
  // Leaves a two-row gap that paging has to cross.
  execute("DELETE FROM raw_events WHERE rowid IN (4, 5)");
  execute("UPDATE raw_events SET data = x'ff' WHERE rowid = 9");  // does not convert
  auto rowIDs = [](const std::vector<Stored>& stored) {
    std::vector<std::int64_t> ids;
    for (const Stored& one : stored) ids.push_back(one.rowID);
    return ids;
  };

  struct Case {
    std::int64_t pageSize;
    std::int64_t maxEventsStored;
  };
  // Page sizes of 1, below, at and above the 9 remaining rows, each with a limit that allows all
  // rows. Then lower limits, including 0 and -1. The expected IDs come from the read of all events
  // under the same limit.
  const Case cases[] = {{1, 100000}, {3, 100000}, {5, 100000}, {10, 100000}, {11, 100000}, {1000, 100000},
                        {3, 7},      {3, 6},      {4, 4},      {2, 0},       {2, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "page " << c.pageSize << ", limit " << c.maxEventsStored);
    settings.maxEventsStored = c.maxEventsStored;
    std::vector<Stored> visited;
    // The visitor returns true to go on; the last argument is the page size.
    auto read = database->visitAllRawEvents<Stored>(storedFromRow, [&](const Stored& stored) {
      visited.push_back(stored);
      return true;
    }, c.pageSize);
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(rowIDs(visited), rowIDs(database->allRawEventsWithError<Stored>(storedFromRow).value()));
  }

  // A visitor that updates what it is given sees every event once; one that
  // says stop gets no more.
  settings.maxEventsStored = 100000;
  std::vector<std::int64_t> updated;
  ASSERT_TRUE(database
                  ->visitAllRawEvents<Stored>(storedFromRow, [&](const Stored& stored) {
                    auto event = protoEvent(stored.name, 42);
                    EXPECT_TRUE(database->updateRawEvent(stored.rowID, stored.name, 1, event.get(), fingerprint, false).ok());
                    updated.push_back(stored.rowID);
                    return true;
                  }, 3)
                  .ok());
  // Rows 4 and 5 are gone and row 9 does not decode, so it is never given to the visitor.
  EXPECT_EQ(updated, (std::vector<std::int64_t>{1, 2, 3, 6, 7, 8, 10, 11, 12}));
  // Only the 9 visited rows were rewritten to time 1; row 9 keeps its time of 9.
  EXPECT_EQ(rows("SELECT rowid FROM raw_events WHERE timestamp = 1").size(), 9u);
  std::vector<std::int64_t> firstFour;
  ASSERT_TRUE(database
                  ->visitAllRawEvents<Stored>(storedFromRow, [&](const Stored& stored) {
                    firstFour.push_back(stored.rowID);
                    // Returns false on the fourth row, so visiting ends after rows 1, 2, 3 and 6
                    // even though that page has more rows.
                    return firstFour.size() < 4;
                  }, 3)
                  .ok());
  EXPECT_EQ(firstFour, (std::vector<std::int64_t>{1, 2, 3, 6}));
}

TEST_F(RawEvents, StaleDeletionTakesEventsFarInThePastOrFutureAndTheirUnusedMetadata) {
  const double now = clock->now();
  const double day = 86400;
  std::int64_t kept = storeMetadata("kept");
  std::int64_t gone = storeMetadata("gone");
  // Two days in the past and two days in the future both lie outside a maximum age of one day.
  insert("past", now - 2 * day, gone);
  insert("future", now + 2 * day, gone);
  insert("recent", now - day / 2, kept);

  // Deletes both far-off events; their metadata is then unused and goes as well, while the recent
  // event keeps its own.
  ASSERT_TRUE(database->deleteStaleRawEventsDataOlderThanMaxAge(day).ok());
  auto left = rows("SELECT name FROM raw_events");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].at("name"), Object("recent"));
  EXPECT_EQ(database->queryRawEventsMetadataWithFingerprint(gone).value(), nullptr);
  EXPECT_NE(database->queryRawEventsMetadataWithFingerprint(kept).value(), nullptr);

  // Metadata whose events went by another road stays until something is
  // deleted as stale.
  std::int64_t orphan = storeMetadata("orphan");
  // Nothing is stale, so nothing is deleted and the unused orphan metadata is left in place.
  ASSERT_TRUE(database->deleteStaleRawEventsDataOlderThanMaxAge(day).ok());
  EXPECT_NE(database->queryRawEventsMetadataWithFingerprint(orphan).value(), nullptr);
  // Removes metadata that no stored event refers to, whatever deleted the events.
  ASSERT_TRUE(database->deleteUnusedRawEventsMetadata().ok());
  EXPECT_EQ(database->queryRawEventsMetadataWithFingerprint(orphan).value(), nullptr);
  // Deletes by fingerprint even though the recent event still refers to it.
  ASSERT_TRUE(database->deleteRawEventMetadataWithMetadataFingerprint(kept).ok());
  EXPECT_EQ(database->queryRawEventsMetadataWithFingerprint(kept).value(), nullptr);

  // A negative maximum age is refused with an error instead of deleting anything.
  auto negative = database->deleteStaleRawEventsDataOlderThanMaxAge(-1);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().description, "Cannot delete stale raw events given negative time period");
}

}  // namespace

}  // namespace database_raw_events_test
