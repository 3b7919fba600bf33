/*
 * Tests, with gtest, how the measurement store keeps per-day counts, app metadata indexes and
 * per-event aggregates. The value types QZMDayNumber, QZMDailyCounts and QZMAppMetadata are
 * checked on their own first. Fixtures built on testkit::DatabaseTest then drive the database
 * object. They damage or remove rows with raw SQL through execute(), and read the result back
 * through the database, through rows() or through a second connection. AppMetadataRecovery queues
 * bundles so the database has sound indexes to fall back on. linesWithCode counts the logged lines
 * with a given code, which shows that a wrap, a refusal or a rebuilt row was reported.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "measurement/foundation/QZMAppMetadata.h"
#include "measurement/foundation/QZMDailyCounts.h"
#include "measurement/foundation/testkit/DatabaseTestKit.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"

namespace database_aggregates_test {

namespace {

using foundation::Object;

// The day is the number of whole days since the installation's midnight, with the offset in
// seconds taken off now and the result floored and clamped to the 32-bit range. For example,
// 864000 + 3599 less 3600 is one second short of day 10, so it gives 9, and -1 floors to -1.
TEST(DayNumber, CountsWholeDaysFromTheInstallationsMidnight) {
  struct Case {
    double now;
    double offset;
    std::int32_t day;
  } cases[] = {
      {86400 * 10 + 3599, 3600, 9},
      {86400 * 10 + 3600, 3600, 10},
      {0, 0, 0},
      {-1, 0, -1},  // floored, also before 1970
      {1e300, 0, 2147483647},
      {-1e300, 0, -2147483647 - 1},
  };
  // The streamed now names the failing case, since the cases have no titles.
  for (const auto& c : cases) EXPECT_EQ(QZMDayNumber(c.now, c.offset), c.day) << c.now;
}

// By these numbers the first flag adds to the public count and the second to the conversions
// count, while the events count takes the given amount. From (7,1,2,3,4,5,6), the call with (true,
// true, 5) gives conversions 2, events 7 and public 8.
TEST(DailyCounts, IncrementsOfAnotherDayStartFromZero) {
  QZMDailyCounts counts(7, 1, 2, 3, 4, 5, 6);
  counts.incrementCountsForCurrentDay(7, true, true, 5);
  EXPECT_EQ(counts, QZMDailyCounts(7, 2, 7, 8, 4, 5, 6));
  counts.incrementCountsForCurrentDay(7, false, false);
  counts.incrementErrorEventsCountForCurrentDay(7);
  counts.incrementRealtimeCountsForCurrentDay(7);
  counts.incrementDCURealtimeCountsForCurrentDay(7);
  // Together the four calls raise the events count by two, and the error, realtime and DCU counts
  // by one each.
  EXPECT_EQ(counts, QZMDailyCounts(7, 2, 9, 8, 5, 6, 7));

  counts.incrementRealtimeCountsForCurrentDay(8);
  // Day 8 differs from the stored day 7, so every count restarts at zero before the realtime count
  // is raised.
  EXPECT_EQ(counts, QZMDailyCounts(8, 0, 0, 0, 0, 1, 0));
  counts.decrementAllEventsCount();
  // Decrementing a zero count leaves it at zero rather than going negative.
  EXPECT_EQ(counts.allEventsCount(), 0);

  // A count never wraps to a small number that would pass a limit.
  QZMDailyCounts full(8, 0, 2147483646, 0, 0, 0, 0);
  full.incrementCountsForCurrentDay(8, false, false, 5);
  // 2147483646 + 5 saturates at the 32-bit maximum instead of wrapping.
  EXPECT_EQ(full.allEventsCount(), 2147483647);
}

// A fixture without a database, used only for its access to logged lines.
class AppMetadata : public testkit::FoundationTest {};

// The arguments are the bundle index, the delivery index, and the start and end times. Adding 3 to
// 2147483646 goes past the 32-bit maximum and lands on 2, logged once with code 4001. The delivery
// index at the maximum wraps to 0 with code 4002.
TEST_F(AppMetadata, IndexesWrapWithALine) {
  auto metadata = QZMAppMetadata::initWithLastBundleIndex(2147483646, 2147483647, 1.0, 2.0);
  ASSERT_TRUE(metadata);
  metadata->increaseLastBundleIndex(3);
  EXPECT_EQ(metadata->lastBundleIndex(), 2);
  EXPECT_EQ(linesWithCode(4001).size(), 1u);
  metadata->increaseLastBundleIndex(5);
  EXPECT_EQ(metadata->lastBundleIndex(), 7);
  metadata->incrementLastDeliveryIndex();
  EXPECT_EQ(metadata->lastDeliveryIndex(), 0);
  EXPECT_EQ(linesWithCode(4002).size(), 1u);

  // A negative bundle index makes no metadata at all and is logged with code 4000.
  EXPECT_FALSE(QZMAppMetadata::initWithLastBundleIndex(-1, 0, 0));
  EXPECT_EQ(linesWithCode(4000).size(), 1u);
}

class Aggregates : public testkit::DatabaseTest {
 protected:
  // Only the name and lifetime count vary. The other fields are fixed, so that whole records can
  // be compared for equality.
  static QZMStoredEventAggregates aggregates(const std::string& name, std::int32_t lifetimeCount) {
    QZMStoredEventAggregates made;
    made.name = name;
    made.lifetimeCount = lifetimeCount;
    made.currentBundleCount = 2;
    made.currentSessionCount = 3;
    made.lastFireTimestamp = 1700000000.5;
    return made;
  }
  void update(const QZMStoredEventAggregates& value) {
    auto written = database->updateEventAggregates(value);
    // The store's error text is printed when a write is refused.
    ASSERT_TRUE(written.ok()) << written.error().text();
  }
  std::vector<std::string> names(const std::vector<QZMStoredEventAggregates>& all) {
    std::vector<std::string> found;
    for (const auto& a : all) found.push_back(a.name);
    return found;
  }
};

TEST_F(Aggregates, AppMetadataRoundTripsAndANegativeStoredIndexCannotBeRead) {
  // A new database already holds the row, and it reads as all-zero indexes and times.
  auto fresh = database->queryAppMetadata().value();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, *QZMAppMetadata::initWithLastBundleIndex(0, 0, 0.0, 0.0));

  auto changed = *QZMAppMetadata::initWithLastBundleIndex(12, 4, 1700000000.0, 1700000060.5);
  ASSERT_TRUE(database->updateAppMetadata(changed).ok());
  EXPECT_EQ(database->queryAppMetadata().value(), changed);

  // The raw SQL stores a value the type refuses, so the query fails instead of returning a clamped
  // index.
  execute("UPDATE app_metadata SET last_bundle_index = -3");
  auto negative = database->queryAppMetadata();
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().description, "Failed to initialize data types from dictionaries");

  // Without the row, both the metadata and the daily counts read as absent rather than as an
  // error.
  execute("DELETE FROM app_metadata");
  EXPECT_EQ(database->queryAppMetadata().value(), std::nullopt);
  EXPECT_EQ(database->dailyCounts().value(), std::nullopt);
}

// Bundles waiting in the queue, as bundling stores them.
class AppMetadataRecovery : public testkit::DatabaseTest {
 protected:
  // Builds a bundle with an app ID, both indexes and millisecond timestamps, and stores it in the
  // queue.
  void queueBundle(std::int32_t bundleIndex, std::int32_t deliveryIndex, double start, double end) {
    auto bundle = QZMPBMeasurementBundle::initWithBuffer({});
    NANOSetString(bundle.get(), QZMPBMeasurementBundle::kAppId, "1:123:ios:abc");
    NANOSetInt32(bundle.get(), QZMPBMeasurementBundle::kBundleIndex, bundleIndex);
    NANOSetInt32(bundle.get(), QZMPBMeasurementBundle::kDeliveryIndex, deliveryIndex);
    // start * 1000 is truncated to whole milliseconds.
    NANOSetInt64(bundle.get(), QZMPBMeasurementBundle::kStartTimestampMillis, static_cast<std::int64_t>(start * 1000));
    NANOSetInt64(bundle.get(), QZMPBMeasurementBundle::kEndTimestampMillis, static_cast<std::int64_t>(end * 1000));
    auto inserted = database->insertBundle(*bundle, false);
    ASSERT_TRUE(inserted.ok()) << inserted.error().text();
  }
  // Two bundles, the one delivered last queued first.
  void queueTwoBundles() {
    // The bundle with the larger indexes and later times goes in first. A recovery that picks the
    // last queued row would therefore get 40/7 and fail the expectations.
    queueBundle(45, 8, start(), end());
    queueBundle(40, 7, start() - 60, end() - 60);
  }
  // Flooring keeps the times in whole seconds, so the conversion to milliseconds and back gives
  // exactly the same double that the expectations compare.
  double start() const { return std::floor(clock->now()) - 5; }
  double end() const { return std::floor(clock->now()) - 1; }
  // The expected app_metadata row, keyed by column name, as rows() returns it.
  static QZMDatabase::Record row(std::int64_t rowID, std::int32_t bundleIndex, std::int32_t deliveryIndex,
                                 double start, double end) {
    return {{"rowid", rowID},
            {"last_bundle_index", bundleIndex},
            {"last_delivery_index", deliveryIndex},
            {"last_bundle_start_timestamp", start},
            {"last_bundle_end_timestamp", end}};
  }
};

// Another writer may delete the single row, or move it to another row ID:
// whichever writer comes next makes it anew, with the indexes the queued
// bundles carry, and nothing stops.
TEST_F(AppMetadataRecovery, EveryWriterOfTheRowMakesItAnewWhenAnotherWriterTookItAway) {
  // Each of the four writers is tried after each of the three ways of taking the row away.
  const std::int32_t today = database->currentDayNumber().value();
  auto measurementConfig = QZMPBMeasurementConfig::initWithBuffer({});
  NANOSetString(measurementConfig.get(), QZMPBMeasurementConfig::kAppId, "1:123:ios:abc");
  // writesIndexes marks the writer that supplies its own indexes. For that writer the indexes
  // rebuilt from the queue are overwritten, so they are not compared.
  struct Writer {
    const char* title;
    std::function<foundation::Status()> write;
    std::function<void()> check;
    bool writesIndexes;
  } writers[] = {
      {"the daily counts", [&] { return database->updateDailyCounts(QZMDailyCounts(today, 1, 2, 3, 4, 5, 6)); },
       [&] { EXPECT_EQ(database->dailyCounts().value(), QZMDailyCounts(today, 1, 2, 3, 4, 5, 6)); }, false},
      {"the stored configuration", [&] { return database->updateRemoteConfig(*measurementConfig); },
       [&] { EXPECT_NE(database->queryMeasurementConfigWithError().value(), nullptr); }, false},
      {"the configuration's fetch time", [&] { return database->updateRemoteConfigSuccessfulTimestamp(123.0); },
       [&] { EXPECT_EQ(database->lastRemoteConfigUpdateTimestamp().value(), 123.0); }, false},
      {"the app metadata",
       [&] { return database->updateAppMetadata(*QZMAppMetadata::initWithLastBundleIndex(50, 9, 1, 2)); },
       [&] { EXPECT_EQ(database->queryAppMetadata().value(), QZMAppMetadata::initWithLastBundleIndex(50, 9, 1, 2)); },
       true},
  };
  // Besides deleting the row, moving it to the largest or smallest 64-bit row ID leaves no row at
  // row ID 1.
  const char* const takeAways[] = {"DELETE FROM app_metadata", "UPDATE app_metadata SET rowid = 9223372036854775807",
                                    "UPDATE app_metadata SET rowid = -9223372036854775808"};
  for (const Writer& writer : writers) {
    for (const char* takeAway : takeAways) {
      SCOPED_TRACE(std::string(writer.title) + ", after " + takeAway);
      // Each round starts from an empty queue and no row, so that no round depends on the previous
      // one.
      execute("DELETE FROM queue; DELETE FROM app_metadata");
      // The row is made before the bundles are queued, so it does not already hold their indexes.
      ASSERT_TRUE(database->initializeAppMetadata().ok());
      queueTwoBundles();
      execute(takeAway);
      // Cleared here, so that the count of code 12072 below covers this one write only.
      clearMonitorLines();
      auto written = writer.write();
      ASSERT_TRUE(written.ok()) << written.error().text();
      writer.check();
      // Only row ID 1 is selected. A writer that kept writing to the moved row would leave this
      // empty.
      auto made = rows("SELECT rowid, last_bundle_index, last_delivery_index, last_bundle_start_timestamp, "
                       "last_bundle_end_timestamp FROM app_metadata WHERE rowid = 1");
      ASSERT_EQ(made.size(), 1u);
      if (!writer.writesIndexes) {
        // Writers that don't touch the indexes must leave the ones from the bundle delivered last,
        // 45/8, with its times.
        EXPECT_EQ(made[0], row(1, 45, 8, start(), end()));
      }
      // Each rebuilt row is logged once with code 12072.
      EXPECT_EQ(linesWithCode(12072).size(), 1u);
    }
  }
  // Opening the file again makes the row too, whatever other row is left.
  execute("DELETE FROM app_metadata; INSERT INTO app_metadata (rowid, last_bundle_index, last_bundle_end_timestamp) "
          "VALUES (9223372036854775807, 3, 4)");
  // The old object is released before the same file is opened again.
  database.reset();
  auto reopened = QZMDatabase::initWithDatabaseName(kQZMDatabaseName, config);
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  database = *reopened;
  // The settings source belongs to the database object, so the new object needs it again.
  database->setSettingsSource([this] { return settings; });
  // Opening rebuilds row 1 from the queued bundles, not from the 3 in the stray row.
  EXPECT_EQ(database->queryAppMetadata().value(), QZMAppMetadata::initWithLastBundleIndex(45, 8, start(), end()));
}

// A row that cannot be read gives way to what is sound: its own indexes
// that can be read, the queued bundles' where they are larger or the row's
// cannot be read, so that no index a collector may have seen is given again.
TEST_F(AppMetadataRecovery, AppMetadataThatCannotBeReadIsRecoveredFromWhatIsSound) {
  // The row starts each case as 60/5 with times t and t + 1, and the queue holds 45/8 and 40/7. A
  // bad bundle index therefore takes 45 from the queue, while the readable delivery index 5 loses
  // to the queued 8. A bad delivery index keeps the row's 60, because 60 is larger than 45, and
  // takes 8 from the queue.
  struct Case {
    const char* title;
    std::string damage;
    bool queued;
    std::optional<QZMAppMetadata> recovered;
  };
  // Whole seconds, so the times compare exactly after the millisecond round trip.
  const double t = 1600000000;
  auto metadata = [](std::int32_t bundleIndex, std::int32_t deliveryIndex, double start, double end) {
    return QZMAppMetadata::initWithLastBundleIndex(bundleIndex, deliveryIndex, start, end);
  };
  const Case cases[] = {
      {"a negative bundle index", "last_bundle_index = -3", true, metadata(45, 8, t, t + 1)},
      {"a bundle index past its range", "last_bundle_index = 10000000000", true, metadata(45, 8, t, t + 1)},
      {"a bundle index as text", "last_bundle_index = 'sixty'", true, metadata(45, 8, t, t + 1)},
      {"a bundle index as a real number", "last_bundle_index = 60.5", true, metadata(45, 8, t, t + 1)},
      {"the largest delivery index there is", "last_delivery_index = 9223372036854775807", true,
       metadata(60, 8, t, t + 1)},
      {"a negative delivery index", "last_delivery_index = -1", true, metadata(60, 8, t, t + 1)},
      {"a delivery index as a blob", "last_delivery_index = x'01'", true, metadata(60, 8, t, t + 1)},
      // The times of the bundle delivered last stand in for times that
      // cannot be read.
      {"unreadable indexes and times", "last_bundle_index = -1, last_bundle_start_timestamp = 'x', "
       "last_bundle_end_timestamp = -5", true, metadata(45, 8, start(), end())},
      {"unreadable indexes, nothing queued", "last_bundle_index = -1, last_delivery_index = -1", false,
       metadata(0, 0, t, t + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    execute("DELETE FROM queue");
    // The row is rewritten to the sound 60/5 before every case, so each case carries only its own
    // damage.
    ASSERT_TRUE(database->updateAppMetadata(*metadata(60, 5, t, t + 1)).ok());
    if (c.queued) queueTwoBundles();
    execute("UPDATE app_metadata SET " + c.damage);
    // The plain query refuses the damaged row. Only recoveredAppMetadata gives a value.
    EXPECT_FALSE(database->queryAppMetadata().ok());
    auto recovered = database->recoveredAppMetadata();
    ASSERT_TRUE(recovered.ok()) << recovered.error().text();
    EXPECT_EQ(*recovered, *c.recovered);
  }
  execute("DELETE FROM app_metadata");
  // With no row and an empty queue, recovery starts from zero.
  EXPECT_EQ(database->recoveredAppMetadata().value(), metadata(0, 0, 0, 0)) << "nothing queued, no row";
  queueTwoBundles();
  EXPECT_EQ(database->recoveredAppMetadata().value(), metadata(45, 8, start(), end())) << "no row";
}

// A count no day can reach (negative, past the 32-bit range, no number) is
// unknown: it reads as 0, so that it neither drops every event for the rest
// of the day nor lifts a limit. The largest count a day can reach stays.
TEST_F(Aggregates, ADailyCountNoDayCanHoldReadsAsUnknown) {
  // The columns are listed in the order of the accessors read below, so the same index picks a
  // column and its value.
  const std::int32_t today = database->currentDayNumber().value();
  const char* const columns[] = {"daily_conversions_count", "daily_events_count", "daily_public_events_count",
                                 "daily_error_events_count", "daily_real_time_conversion_events_count",
                                 "daily_real_time_dcu_events_count"};
  struct Case {
    const char* stored;
    std::int32_t read;
  } cases[] = {
      {"9223372036854775807", 0}, {"-9223372036854775808", 0}, {"-1", 0},        {"2147483648", 0},
      {"1e300", 0},               {"'many'", 0},               {"x'ff'", 0},     {"2147483647", 2147483647},
      {"12", 12},                 {"12.75", 12},               {"0", 0},
  };
  for (std::size_t column = 0; column < std::size(columns); ++column) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(columns[column]) + " = " + c.stored);
      // The day is set to today, so the counts are read as today's and not restarted for another
      // day.
      execute("UPDATE app_metadata SET day = " + std::to_string(today) + ", " + columns[column] + " = " + c.stored);
      // Values out of the 32-bit range become 0, 12.75 is truncated to 12, and the maximum
      // 2147483647 is kept as it is.
      auto counts = database->dailyCounts().value();
      ASSERT_TRUE(counts);
      const std::int32_t read[] = {counts->conversionsCount(), counts->allEventsCount(),
                                   counts->publicEventsCount(), counts->errorEventsCount(),
                                   counts->realtimeCount(),     counts->dcuRealtimeCount()};
      EXPECT_EQ(read[column], c.read);
      EXPECT_EQ(counts->day(), today);
      // The column is cleared again, so each case changes only one column.
      execute(std::string("UPDATE app_metadata SET ") + columns[column] + " = NULL");
    }
  }
}

TEST_F(Aggregates, DailyCountsFollowTheInstallationsDayOnTheClock) {
  // The midnight offset is drawn in milliseconds: one hour past midnight.
  utilities->scriptUniformRandom({3600 * 1000});
  // now is 20000 days plus 3590 seconds. Less the 3600-second offset, that is 10 seconds before
  // day 20000, so the day is 19999.
  clock->setNow(86400.0 * 20000 + 3600 - 10);  // ten seconds before the installation's midnight
  const std::int32_t today = database->currentDayNumber().value();
  EXPECT_EQ(today, 19999);

  // A row that never held counts reads as today with zero counts.
  EXPECT_EQ(database->dailyCounts().value(), QZMDailyCounts(today, 0, 0, 0, 0, 0, 0));

  // Each event reads the counts, raises them for the clock's day and writes them back, as a caller
  // would.
  auto countOneEvent = [&] {
    auto counts = database->dailyCounts().value();
    ASSERT_TRUE(counts);
    // The arguments (true, false) add to the events and public counts but not to conversions.
    counts->incrementCountsForCurrentDay(database->currentDayNumber().value(), true, false);
    ASSERT_TRUE(database->updateDailyCounts(*counts).ok());
  };
  countOneEvent();
  countOneEvent();
  EXPECT_EQ(database->dailyCounts().value(), QZMDailyCounts(today, 0, 2, 2, 0, 0, 0));

  // The stored day is kept until a mutator sees another day.
  clock->advance(20);
  // Reading alone leaves the stored day unchanged.
  EXPECT_EQ(database->dailyCounts().value()->day(), today);
  countOneEvent();
  // The increment sees day today + 1, so the counts restart and hold only this event.
  EXPECT_EQ(database->dailyCounts().value(), QZMDailyCounts(today + 1, 0, 1, 1, 0, 0, 0));

  // A clock set back is another day too.
  clock->setNow(clock->now() - 86400);
  countOneEvent();
  EXPECT_EQ(database->dailyCounts().value(), QZMDailyCounts(today, 0, 1, 1, 0, 0, 0));
}

// Sets every optional field, so that the round trip covers each column.
TEST_F(Aggregates, EventAggregatesRoundTripAndMissingColumnsReadAsDefaults) {
  auto full = aggregates("purchase", 9);
  full.lastBundledTimestamp = 1700000100.0;
  full.lastSampledComplexEventID = -77;
  full.lastSamplingRate = 4;
  full.lastExemptFromSampling = true;
  full.lastBundledDay = 19999;
  update(full);
  EXPECT_EQ(database->eventAggregatesWithName("purchase").value(), full);

  // Rewriting without a sampled complex event clears it: the row is replaced.
  auto rewritten = aggregates("purchase", 10);
  // The optional fields go back to their defaults rather than keeping the old values, which shows
  // the whole row is replaced.
  update(rewritten);
  EXPECT_EQ(database->eventAggregatesWithName("purchase").value(), rewritten);

  // A row written without the later columns has to read with those fields at their defaults.
  execute("INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) VALUES "
          "('old', 5, 1, 12.5)");
  QZMStoredEventAggregates old;
  old.name = "old";
  old.lifetimeCount = 5;
  old.currentBundleCount = 1;
  old.lastFireTimestamp = 12.5;
  EXPECT_EQ(database->eventAggregatesWithName("old").value(), old);
  // An unknown name is absent, not an error.
  EXPECT_EQ(database->eventAggregatesWithName("none").value(), std::nullopt);
  EXPECT_EQ(names(database->allEventAggregates().value()), (std::vector<std::string>{"purchase", "old"}));

  // Only the session counts are cleared: purchase's 3 becomes 0.
  ASSERT_TRUE(database->clearCurrentSessionCounts().ok());
  EXPECT_EQ(database->eventAggregatesWithName("purchase").value()->currentSessionCount, 0);
  ASSERT_TRUE(database->deleteAllEventAggregates().ok());
  EXPECT_TRUE(database->allEventAggregates().value().empty());

  // A record with an empty name is refused with code 1.
  auto unnamed = database->updateEventAggregates(aggregates("", 1));
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error().code, 1);
}

TEST_F(Aggregates, PublicEventCountLeavesOutNamesStartingWithAnUnderscore) {
  // Of the five names, only the two with a leading underscore are left out. "a_b" and "%" still
  // count, which gives 3.
  for (const char* name : {"_f", "_s", "a_b", "%", "buy"}) update(aggregates(name, 1));
  EXPECT_EQ(database->publicEventCount().value(), 3);
}

TEST_F(Aggregates, SnapshotIsSetAsideAndRestoredKeepingAFirstOpenCountedMeanwhile) {
  // With no snapshot taken, the lookup is absent and a restore succeeds without changing anything.
  EXPECT_EQ(database->eventAggregatesSnapshotWithName("buy").value(), std::nullopt);
  ASSERT_TRUE(database->restoreFromEventsSnapshotTable().ok());

  update(aggregates("buy", 4));
  update(aggregates("view", 2));
  // The snapshot copies the live counters as they stand: buy 4 and view 2.
  ASSERT_TRUE(database->createEventsSnapshotTable().ok());
  EXPECT_EQ(database->eventAggregatesSnapshotWithName("buy").value(), aggregates("buy", 4));

  // While storage is denied: counters wiped, a first open counted.
  ASSERT_TRUE(database->deleteAllEventAggregates().ok());
  update(aggregates("_f", 1));
  update(aggregates("scroll", 1));

  // The restore brings back buy and view, keeps the _f counted meanwhile and drops scroll.
  ASSERT_TRUE(database->restoreFromEventsSnapshotTable().ok());
  EXPECT_EQ(names(database->allEventAggregates().value()), (std::vector<std::string>{"buy", "view", "_f"}));
  EXPECT_EQ(database->eventAggregatesWithName("buy").value(), aggregates("buy", 4));
  EXPECT_EQ(database->eventAggregatesWithName("_f").value(), aggregates("_f", 1));
  // The snapshot is emptied, its table kept.
  EXPECT_EQ(database->sqliteStore()->tableExists(kQZMEventsSnapshotTable).value(), true);
  EXPECT_TRUE(rows("SELECT * FROM events_snapshot").empty());

  // A snapshot that holds a counted first open brings its own back.
  update(aggregates("_f", 3));
  // The snapshot now holds _f at 3, and the live count then moves on to 7.
  ASSERT_TRUE(database->createEventsSnapshotTable().ok());
  update(aggregates("_f", 7));
  ASSERT_TRUE(database->restoreFromEventsSnapshotTable().ok());
  // The snapshot's own _f wins over the live one, so the count is 3.
  EXPECT_EQ(database->eventAggregatesWithName("_f").value()->lifetimeCount, 3);
}

// On its own, and inside a caller's transaction that goes on and commits
// (as bundling's does): either way the live counters stay.
TEST_F(Aggregates, RestoreThatFailsLeavesCountersAndSnapshotAsTheyWere) {
  // Runs the same failing restore once on its own and once inside a caller's transaction.
  for (bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "inside a committed transaction" : "in its own transaction");
    execute("DELETE FROM events");
    update(aggregates("buy", 4));
    ASSERT_TRUE(database->createEventsSnapshotTable().ok());
    // A snapshot row the counters' table cannot take: no lifetime count.
    execute("INSERT INTO events_snapshot (name, current_bundle_count, last_fire_timestamp) VALUES ('bad', 1, 1.0)");
    ASSERT_TRUE(database->deleteAllEventAggregates().ok());
    update(aggregates("_f", 1));

    // Captures the restore's status from inside the transaction's lambda.
    std::optional<foundation::Status> restored;
    if (nested) {
      ASSERT_TRUE(database
                      ->performTransaction([&] {
                        restored = database->restoreFromEventsSnapshotTable();
                        update(aggregates("counted_after", 1));
                        // Returning true commits the caller's transaction, including the write
                        // made after the failed restore.
                        return true;
                      })
                      .ok());
    } else {
      restored = database->restoreFromEventsSnapshotTable();
    }
    // The restore reports its failure even when the surrounding transaction commits.
    ASSERT_FALSE(restored->ok());
    std::vector<std::string> expected = {"_f"};
    if (nested) expected.push_back("counted_after");
    // The live counters are neither wiped nor half restored. Inside the transaction, the later
    // write stays too.
    EXPECT_EQ(names(database->allEventAggregates().value()), expected);
    // Both snapshot rows, buy and the bad one, are still there for another attempt.
    EXPECT_EQ(rows("SELECT name FROM events_snapshot").size(), 2u);
  }
}

}  // namespace

// The counts are kept in memory between an event's read and the next: every
// other way the row can change must show in the next read, which is checked
// against the row itself as another connection reads it.
TEST_F(Aggregates, KeptDailyCountsFollowEveryChangeOfTheirRow) {
  // The expected counts are compared with the row as another connection reads it.
  const std::int32_t today = database->currentDayNumber().value();
  // Read through a connection of its own each time: a reset makes a new file.
  auto stored = [&] {
    // A fresh connection is opened for each read, because a reset replaces the file. Each column
    // is read with its own query and narrowed to 32 bits.
    testkit::OtherConnection other(database->databasePath());
    std::array<std::int32_t, 7> columns{};
    const char* names[] = {"day",
                           "daily_conversions_count",
                           "daily_events_count",
                           "daily_public_events_count",
                           "daily_error_events_count",
                           "daily_real_time_conversion_events_count",
                           "daily_real_time_dcu_events_count"};
    for (std::size_t i = 0; i < columns.size(); ++i) {
      columns[i] =
          static_cast<std::int32_t>(other.integerForQuery(std::string("SELECT ") + names[i] + " FROM app_metadata"));
    }
    return QZMDailyCounts(columns[0], columns[1], columns[2], columns[3], columns[4], columns[5], columns[6]);
  };
  const struct Row {
    const char* change;
    std::function<void()> apply;
  } rows[] = {
      {"written by the database",
       [&] {
         ASSERT_TRUE(database->updateDailyCounts({today, 1, 2, 3, 4, 5, 6}).ok());
       }},
      {"written and rolled back",
       [&] {
         (void)database->performTransaction([&] {
           // Returning false rolls the transaction back, so the counts kept in memory must go back
           // to the stored ones.
           EXPECT_TRUE(database->updateDailyCounts({today, 9, 9, 9, 9, 9, 9}).ok());
           return false;
         });
       }},
      {"written by another connection",
       [&] {
         // A write the database object never sees, made through a separate connection.
         testkit::OtherConnection(database->databasePath()).execute("UPDATE app_metadata SET daily_events_count = 40");
       }},
      {"written by SQL of the store's own", [&] { execute("UPDATE app_metadata SET daily_public_events_count = 41"); }},
      {"another column of the row written",
       [&] { ASSERT_TRUE(database->updateAppMetadata(*QZMAppMetadata::initWithLastBundleIndex(3, 0, 0)).ok()); }},
      {"written again after the others",
       [&] {
         ASSERT_TRUE(database->updateDailyCounts({today, 7, 8, 9, 10, 11, 12}).ok());
       }},
      {"every table emptied by a reset",
       [&] {
         // The reset empties every table, and the write then makes the counts anew.
         ASSERT_TRUE(database->reset().ok());
         ASSERT_TRUE(database->updateDailyCounts({today, 1, 1, 1, 1, 1, 1}).ok());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.change);
    // Read first, so that the counts are kept when the change comes.
    ASSERT_TRUE(database->dailyCounts().ok());
    row.apply();
    // The read after the change must match the row, not the counts kept from the read before it.
    EXPECT_EQ(database->dailyCounts().value(), stored());
  }
}

}  // namespace database_aggregates_test
