#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "measurement/foundation/testkit/DatabaseTestKit.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/NANOFieldHelpers.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/utilities/Gzip.h"

namespace database_upload_queue_test {

namespace {

using foundation::Data;
using foundation::Object;

class UploadQueue : public testkit::DatabaseTest {
 protected:
  // A bundle ending at the time, padded to the encoded size when given one.
  std::unique_ptr<QZMPBMeasurementBundle> bundle(double endTimestamp, std::size_t encodedSize = 0,
                                                 std::optional<std::int32_t> retryCount = std::nullopt) {
    auto made = QZMPBMeasurementBundle::initWithBuffer({});
    NANOSetString(made.get(), QZMPBMeasurementBundle::kAppId, "1:123:ios:abc");
    NANOSetInt64(made.get(), QZMPBMeasurementBundle::kEndTimestampMillis,
                 static_cast<std::int64_t>(endTimestamp * 1000));
    if (retryCount) NANOSetInt32(made.get(), QZMPBMeasurementBundle::kRetryCount, *retryCount);
    if (encodedSize) {
      for (std::size_t pad = 0; pad < encodedSize; ++pad) {
        NANOSetString(made.get(), QZMPBMeasurementBundle::kMonitoringData, std::string(pad, 'x'));
        if (made->protoBuffer()->size() == encodedSize) break;
      }
      EXPECT_EQ(made->protoBuffer()->size(), encodedSize);
    }
    return made;
  }
  void insert(const QZMPBMeasurementBundle& bundle, bool realtime = false) {
    auto inserted = database->insertBundle(bundle, realtime);
    ASSERT_TRUE(inserted.ok()) << inserted.error().text();
  }
  static std::vector<std::int64_t> rowIDs(const std::vector<QZMQueuedBundle>& bundles) {
    std::vector<std::int64_t> ids;
    for (const auto& queued : bundles) ids.push_back(queued.rowID);
    return ids;
  }
  std::vector<Object> retryCounts() {
    std::vector<Object> counts;
    for (const auto& row : rows("SELECT retry_count FROM queue ORDER BY rowid")) counts.push_back(row.at("retry_count"));
    return counts;
  }
};

TEST_F(UploadQueue, InvalidBundlesAreRefusedAndNothingIsStored) {
  auto noAppID = bundle(clock->now());
  NANOClearField(noAppID.get(), QZMPBMeasurementBundle::kAppId);
  struct Case {
    std::unique_ptr<QZMPBMeasurementBundle> bundle;
    std::string description;
  } cases[] = {
      {QZMPBMeasurementBundle::initWithBuffer({}), "Failed to insert nil bundle"},
      {std::move(noAppID), "Failed to insert bundle without App ID"},
      {bundle(0), "Failed to insert bundle without valid timestamp"},
  };
  for (const auto& c : cases) {
    auto inserted = database->insertBundle(*c.bundle, false);
    ASSERT_FALSE(inserted.ok()) << c.description;
    EXPECT_EQ(inserted.error().code, 1);
    EXPECT_EQ(inserted.error().description, c.description);
  }
  EXPECT_EQ(database->isQueuedBundleTableEmpty().value(), true);
}

TEST_F(UploadQueue, BundleIsStoredCompressedAndReadBackWithTheRowsRetryCount) {
  const double now = clock->now();
  insert(*bundle(now - 10, 0, 5), true);
  insert(*bundle(now - 5, 0, 5));
  insert(*bundle(now - 1));
  execute("UPDATE queue SET retry_count = 3 WHERE rowid = 1; UPDATE queue SET retry_count = NULL WHERE rowid = 2");

  auto stored = rows("SELECT data, bundle_end_timestamp, is_realtime FROM queue WHERE rowid = 1");
  const Data& data = *stored[0].at("data").data();
  ASSERT_GE(data.size(), 2u);
  EXPECT_EQ(data[0], 0x1f);
  EXPECT_EQ(data[1], 0x8b);
  EXPECT_EQ(stored[0].at("bundle_end_timestamp"), Object(now - 10));
  EXPECT_EQ(stored[0].at("is_realtime"), Object(1));

  auto read = database->queryBundlesWithRowIDs({3, 1, 2, 99}).value();
  ASSERT_EQ(rowIDs(read), (std::vector<std::int64_t>{1, 2, 3}));
  // The row's count wins when it is at least 1; otherwise the bundle's own.
  EXPECT_EQ(NANOGetInt32(read[0].bundle.get(), QZMPBMeasurementBundle::kRetryCount), 3);
  EXPECT_EQ(NANOGetInt32(read[1].bundle.get(), QZMPBMeasurementBundle::kRetryCount), 5);
  EXPECT_EQ(NANOGetInt32(read[2].bundle.get(), QZMPBMeasurementBundle::kRetryCount), 0);
  EXPECT_EQ(NANOGetString(read[2].bundle.get(), QZMPBMeasurementBundle::kAppId), "1:123:ios:abc");

  EXPECT_EQ(database->containsRealtimeBundlesWithError().value(), true);
  EXPECT_EQ(database->queryLatestBundleTime().value(), now - 1);
  ASSERT_TRUE(database->deleteBundlesWithRowIDs({1, 3}).ok());
  EXPECT_EQ(rowIDs(database->queryBundlesWithCountLimit(10, 1 << 20).value()), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(database->containsRealtimeBundlesWithError().value(), false);

  auto empty = database->deleteBundlesWithRowIDs({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().description, "Received empty row IDs to process");
}

TEST_F(UploadQueue, ReadingForUploadTakesTheOldestWithinTheCountAndSizeLimits) {
  const double now = clock->now();
  struct Case {
    std::vector<std::size_t> sizes;  // oldest first
    std::int64_t countLimit;
    std::int64_t sizeLimit;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {{400, 300, 100}, 10, 600, {1}},          // the second does not fit and ends the walk
      {{400, 200, 100}, 10, 600, {1, 2}},       // exactly at the limit
      {{900, 100}, 10, 600, {1}},               // the oldest goes alone whatever its size
      {{100, 100, 100, 100}, 3, 1000, {1, 2, 3}},
      {{}, 10, 600, {}},
  };
  for (const auto& c : cases) {
    // An emptied table numbers its rows from 1 again.
    execute("DELETE FROM queue");
    for (std::size_t size : c.sizes) insert(*bundle(now, size));
    auto read = database->queryBundlesWithCountLimit(c.countLimit, c.sizeLimit);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(rowIDs(*read), c.expected) << c.sizes.size() << " bundles, limit " << c.sizeLimit;
  }
}

TEST_F(UploadQueue, RowsThatDoNotDecodeArePassedOverAndDeletedWhenReadForUpload) {
  const double now = clock->now();
  insert(*bundle(now, 100));
  execute("INSERT INTO queue (data, bundle_end_timestamp) VALUES (x'1f8b0800', 1.0), (x'00', 1.0)");
  insert(*bundle(now, 100));
  EXPECT_EQ(rowIDs(database->queryBundlesWithRowIDs({2, 3, 4}).value()), (std::vector<std::int64_t>{4}));
  EXPECT_EQ(rowIDs(database->queryBundlesWithCountLimit(10, 1000).value()), (std::vector<std::int64_t>{1, 4}));
  // Otherwise the queue would never look empty and never drain.
  EXPECT_EQ(rows("SELECT rowid FROM queue").size(), 2u);
  EXPECT_EQ(linesWithCode(12019).size(), 2u);
}

// The read limit guards against damaged rows alone: the settings play no
// part in it, a bundle as large as the SDK ever writes is read intact, and a
// row inflating beyond that is deleted before it is decoded.
TEST_F(UploadQueue, OnlyARowInflatingBeyondTheLargestStoredBundleIsRefused) {
  const auto largest = static_cast<std::size_t>(QZMDatabase::kLargestStoredBundleBytes);
  const double now = clock->now();
  // Empty events, two bytes each: every one a whole record once decoded, so
  // that a few compressed bytes would take gigabytes.
  Data emptyEvents(largest + 2);
  for (std::size_t i = 0; i < emptyEvents.size(); i += 2) emptyEvents[i] = 0x12;
  auto compressed = drk_dataByGzippingData(emptyEvents);
  ASSERT_TRUE(compressed.ok());
  ASSERT_LT(compressed->size(), largest / 500);
  ASSERT_TRUE(database->sqliteStore()
                  ->upsertRecord({{"data", *compressed}, {"bundle_end_timestamp", now}}, "queue")
                  .ok());

  auto large = bundle(now);
  {
    // A string holds at most a mebibyte: events of one text each, the last
    // one cut to make the bundle's exact size.
    constexpr std::size_t kText = 1'000'000;
    std::vector<std::string> texts(largest / kText + 1, std::string(kText, 'x'));
    for (int attempt = 0; attempt < 4; ++attempt) {
      NANOObjectArray events;
      for (const std::string& text : texts) {
        auto param = QZMPBEventParam::initWithMessageInfo(nullptr);
        NANOSetString(param.get(), QZMPBEventParam::kName, std::string("text"));
        NANOSetString(param.get(), QZMPBEventParam::kStringValue, text);
        NANOObjectArray params{std::shared_ptr<NANOMessageBase>(std::move(param))};
        auto event = QZMPBEvent::initWithMessageInfo(nullptr);
        NANOSetArray(event.get(), QZMPBEvent::kParams, &params);
        events.emplace_back(std::shared_ptr<NANOMessageBase>(std::move(event)));
      }
      NANOSetArray(large.get(), QZMPBMeasurementBundle::kEvents, &events);
      const std::size_t encoded = large->protoBuffer()->size();
      if (encoded == largest) break;
      texts.back().resize(texts.back().size() + largest - encoded);
    }
  }
  ASSERT_EQ(large->protoBuffer()->size(), largest);
  insert(*large);
  large.reset();

  auto read = database->queryBundlesWithCountLimit(10, 65536);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(rowIDs(*read), (std::vector<std::int64_t>{2}));
  EXPECT_EQ((*read)[0].bundle->protoBuffer()->size(), largest);
  ASSERT_EQ(linesWithCode(12019).size(), 1u);
  EXPECT_NE(linesWithCode(12019)[0].contexts.back().find("inflates beyond " + std::to_string(largest) + " bytes"),
            std::string::npos)
      << linesWithCode(12019)[0].contexts.back();
  EXPECT_EQ(rows("SELECT rowid FROM queue").size(), 1u);
}

// Bundles of empty parameters: each a whole record once decoded, so that a
// bundle takes far more to decode than it weighs.
std::unique_ptr<QZMPBMeasurementBundle> decodeHeavyBundle(double endTimestamp, int eventCount) {
  auto made = QZMPBMeasurementBundle::initWithBuffer({});
  NANOSetString(made.get(), QZMPBMeasurementBundle::kAppId, "1:123:ios:abc");
  NANOSetInt64(made.get(), QZMPBMeasurementBundle::kEndTimestampMillis, static_cast<std::int64_t>(endTimestamp * 1000));
  NANOObjectArray events;
  for (int e = 0; e < eventCount; ++e) {
    NANOObjectArray params;
    for (int p = 0; p < 200; ++p) params.emplace_back(std::shared_ptr<NANOMessageBase>(QZMPBEventParam::initWithBuffer({})));
    auto event = QZMPBEvent::initWithMessageInfo(nullptr);
    NANOSetArray(event.get(), QZMPBEvent::kParams, &params);
    events.emplace_back(std::shared_ptr<NANOMessageBase>(std::move(event)));
  }
  NANOSetArray(made.get(), QZMPBMeasurementBundle::kEvents, &events);
  return made;
}

// What decoding the bundle takes.
std::int64_t decodeBytesOf(const QZMPBMeasurementBundle& bundle) {
  std::optional<Data> bytes = bundle.protoBuffer();
  {
    NANODecodeBudget budget(NANODecodeBudget::Bytes{std::size_t{1} << 40});
    EXPECT_TRUE(bytes && QZMPBMeasurementBundle::initWithBuffer(*bytes));
  }
  return static_cast<std::int64_t>(NANODecodeBudget::lastSpent());
}

// One read holds every bundle it takes at once: however many the count and
// size limits let through, together they take no more to decode than a
// single bundle may, and the read stops before the bundle that would pass
// that, without decoding it. What a row says its bundle takes is advice:
// whatever it says, every sound bundle is read in turn and none is deleted.
TEST_F(UploadQueue, OneReadDecodesNoMoreThanASingleBundleMay) {
  // Lowered, or the test would take minutes under the sanitizers.
  QZMDatabase::setLargestBundleDecodeBytesForTesting(std::int64_t{4} << 20);
  struct Restore {
    ~Restore() { QZMDatabase::setLargestBundleDecodeBytesForTesting(0); }
  } restore;
  const std::int64_t bound = QZMDatabase::largestBundleDecodeBytes();
  const double now = clock->now();
  std::vector<std::int64_t> charges;  // by row id - 1
  for (int i = 0; i < 6; ++i) {
    auto made = decodeHeavyBundle(now, 18 + 3 * i);
    charges.push_back(decodeBytesOf(*made));
    insert(*made);
  }
  ASSERT_LE(charges[0] + charges[1], bound) << "one read must be able to take two";
  ASSERT_LE(charges.back(), bound);

  const std::string beyondAnyRead = std::to_string(bound + 1);
  struct Case {
    const char* title;
    std::string change;
    // Whether the read knows what each bundle takes before decoding it;
    // otherwise it guesses, and may stop short.
    bool weighedFirst;
  } cases[] = {
      {"as stored", "", true},
      {"rows stored before the weight was kept", "UPDATE queue SET decode_bytes = NULL", false},
      {"more than any read may", "UPDATE queue SET decode_bytes = " + beyondAnyRead, false},
      {"more than any read may, every other row",
       "UPDATE queue SET decode_bytes = " + beyondAnyRead + " WHERE rowid % 2 = 0", false},
      {"the largest integer", "UPDATE queue SET decode_bytes = 9223372036854775807", false},
      {"far too little", "UPDATE queue SET decode_bytes = 1", false},
      {"nothing", "UPDATE queue SET decode_bytes = 0", false},
      {"a negative number", "UPDATE queue SET decode_bytes = -9223372036854775808", false},
      {"a real number", "UPDATE queue SET decode_bytes = 1e300", false},
      {"text", "UPDATE queue SET decode_bytes = 'much'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    execute("DELETE FROM queue");
    for (int i = 0; i < 6; ++i) insert(*decodeHeavyBundle(now, 18 + 3 * i));
    if (!c.change.empty()) execute(c.change);
    std::vector<std::int64_t> read;
    for (int reads = 0; reads < 6 && read.size() < charges.size(); ++reads) {
      auto taken = database->queryBundlesWithCountLimit(100, 100'000'000);
      ASSERT_TRUE(taken.ok());
      const std::int64_t lastDecode = static_cast<std::int64_t>(NANODecodeBudget::lastSpent());
      ASSERT_FALSE(taken->empty());
      std::int64_t together = 0;
      for (const QZMQueuedBundle& queued : *taken) {
        together += charges[queued.rowID - 1];
        read.push_back(queued.rowID);
      }
      EXPECT_LE(together, bound) << taken->size() << " bundles in one read";
      if (c.weighedFirst) {
        const std::int64_t next = taken->back().rowID;
        if (next < static_cast<std::int64_t>(charges.size())) {
          EXPECT_GT(together + charges[next], bound) << "the read stopped early";
        }
        EXPECT_EQ(lastDecode, charges[taken->back().rowID - 1]) << "a bundle was decoded only to be left";
      }
      ASSERT_TRUE(database->deleteBundlesWithRowIDs(rowIDs(*taken)).ok());
    }
    EXPECT_EQ(read, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
  }
  EXPECT_TRUE(linesWithCode(12019).empty());
}

TEST_F(UploadQueue, RetryCountsGrowByOneUpToTheCeiling) {
  const double now = clock->now();
  for (int i = 0; i < 4; ++i) insert(*bundle(now, 0, i == 1 ? 2 : 0));
  execute("UPDATE queue SET retry_count = 2147483647 WHERE rowid = 3; UPDATE queue SET retry_count = NULL "
          "WHERE rowid = 4");
  ASSERT_TRUE(database->incrementRetryCounterForBundlesWithIDs({1, 2, 3, 4}).ok());
  EXPECT_EQ(retryCounts(), (std::vector<Object>{1, 3, 2147483647, Object()}));
  EXPECT_EQ(linesWithCode(12054).size(), 1u);

  ASSERT_TRUE(database->incrementRetryCounterForBundlesWithIDs({1}).ok());
  EXPECT_EQ(retryCounts(), (std::vector<Object>{2, 3, 2147483647, Object()}));

  auto empty = database->incrementRetryCounterForBundlesWithIDs({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code, 1);
  EXPECT_EQ(empty.error().description, "Failed to increment retry counter");
}

// Bundles are deleted or retried by what their rows hold, found again
// wherever another connection moved them since they were read: a VACUUM
// renumbers the queue, whose rows have no INTEGER PRIMARY KEY.
TEST_F(UploadQueue, DeletesAndRetriesReachTheBundlesReadWhereverTheirRowsWent) {
  const double now = clock->now();
  testkit::OtherConnection other(database->databasePath());
  // The end time tells the bundles apart; the two at 100 hold the same
  // bytes.
  auto endTimes = [&] {
    std::vector<std::int64_t> ends;
    for (const auto& row : rows("SELECT bundle_end_timestamp FROM queue ORDER BY rowid"))
      ends.push_back(static_cast<std::int64_t>(row.at("bundle_end_timestamp").doubleValue() - now));
    return ends;
  };
  auto retried = [&] {
    std::vector<std::int64_t> ends;
    for (const auto& row : rows("SELECT bundle_end_timestamp FROM queue WHERE retry_count > 0 ORDER BY rowid"))
      ends.push_back(static_cast<std::int64_t>(row.at("bundle_end_timestamp").doubleValue() - now));
    return ends;
  };
  struct Case {
    const char* title;
    std::string meanwhile;  // what the other connection does after the read
    bool retry;             // else delete
    std::vector<std::int64_t> left;
    std::vector<std::int64_t> retriedLeft;
  } cases[] = {
      {"nothing", "", false, {-3, -4, -5, 100}, {}},
      {"a VACUUM", "VACUUM", false, {-3, -4, -5, 100}, {}},
      {"a VACUUM, then a retry", "VACUUM", true, {-1, -2, -3, -4, -5, 100, 100}, {-1, -2, 100}},
      {"one of them deleted", "DELETE FROM queue WHERE rowid = 3", false, {-3, -4, -5, 100}, {}},
      {"one of them deleted, then a VACUUM", "DELETE FROM queue WHERE rowid = 3; VACUUM", true,
       {-1, -3, -4, -5, 100, 100}, {-1, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    execute("DELETE FROM queue");
    for (int i = 0; i <= 5; ++i) insert(*bundle(now - i));
    insert(*bundle(now + 100));
    insert(*bundle(now + 100));
    // The oldest went with an earlier upload: the rest sit above a gap.
    ASSERT_TRUE(database->deleteBundlesWithRowIDs({1}).ok());
    auto read = database->queryBundlesWithCountLimit(10, 1 << 20);
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read->size(), 7u);
    // The two after the gap, and the second of the two alike.
    std::vector<QZMQueuedBundleKey> keys = {(*read)[0].key(), (*read)[1].key(), (*read)[6].key()};
    if (!c.meanwhile.empty()) other.execute(c.meanwhile);
    if (c.retry) {
      ASSERT_TRUE(database->incrementRetryCounterForQueuedBundles(keys).ok());
    } else {
      ASSERT_TRUE(database->deleteQueuedBundles(keys).ok());
    }
    std::vector<std::int64_t> left = endTimes();
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(retried(), c.retriedLeft);
  }
}

// Rows that do not decode are deleted once read over; by then another
// connection may have moved every row. Whenever that happens during the
// read, the bundles that decode all stay.
TEST_F(UploadQueue, RowsThatDoNotDecodeAreDeletedAloneWheneverAVacuumMovesTheQueue) {
  const double now = clock->now();
  testkit::OtherConnection other(database->databasePath());
  sqlite3* handle = database->sqliteStore()->sqliteHandle();
  int statements = 0;
  for (int at = -1; at < statements; ++at) {
    SCOPED_TRACE("VACUUM before statement " + std::to_string(at));
    execute("DELETE FROM queue");
    insert(*bundle(now - 9));
    insert(*bundle(now - 8));
    execute("INSERT INTO queue (data, bundle_end_timestamp) VALUES (x'00', 1.0)");
    insert(*bundle(now - 7));
    insert(*bundle(now - 6));
    ASSERT_TRUE(database->deleteBundlesWithRowIDs({1}).ok());

    // A lock of the reader's may keep the VACUUM out.
    testkit::StatementSteps steps([&](int step) {
      if (step == at) (void)other.tryExecute("VACUUM");
    });
    steps.attach(handle);
    auto read = database->queryBundlesWithCountLimit(10, 1 << 20);
    testkit::StatementSteps::detach(handle);
    if (at < 0) statements = steps.count();
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->size(), 3u);
    EXPECT_EQ(rows("SELECT count(1) AS n FROM queue WHERE bundle_end_timestamp > 1")[0].at("n"), Object(3));
    EXPECT_EQ(rows("SELECT count(1) AS n FROM queue WHERE bundle_end_timestamp = 1")[0].at("n"), Object(0));
  }
  EXPECT_GT(statements, 2);
}

TEST_F(UploadQueue, StaleDataIsDeletedAtMostOncePerInterval) {
  settings.maxQueueTime = 7 * 86400.0;
  settings.databaseDeleteStaleBundlesInterval = 86400;
  const double start = clock->now();
  config->setLastDeleteStaleBundlesTimestamp(start);

  // Kept all the same, with a line saying it is already stale.
  insert(*bundle(start - 8 * 86400));
  EXPECT_EQ(linesWithCode(12016).size(), 1u);
  insert(*bundle(start - 86400));
  EXPECT_EQ(rows("SELECT rowid FROM queue").size(), 2u);

  EXPECT_EQ(database->maybeDeleteStaleData().value(), false);
  clock->advance(86401);
  EXPECT_EQ(database->maybeDeleteStaleData().value(), true);
  EXPECT_EQ(config->lastDeleteStaleBundlesTimestamp(), clock->now());
  auto left = rows("SELECT rowid FROM queue");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].at("rowid"), Object(2));
  EXPECT_EQ(database->maybeDeleteStaleData().value(), false);

  // A clock set far back makes it due as well.
  clock->setNow(start - 3 * 86400);
  EXPECT_EQ(database->maybeDeleteStaleData().value(), true);

  // A deletion rolled back with the transaction around it is not recorded:
  // the next call deletes again.
  const double recorded = config->lastDeleteStaleBundlesTimestamp();
  clock->advance(86401);
  ASSERT_FALSE(database
                   ->performTransaction([&] {
                     EXPECT_EQ(database->maybeDeleteStaleData().value(), true);
                     return false;
                   })
                   .ok());
  EXPECT_EQ(config->lastDeleteStaleBundlesTimestamp(), recorded);
  EXPECT_EQ(database->maybeDeleteStaleData().value(), true);
  EXPECT_EQ(config->lastDeleteStaleBundlesTimestamp(), clock->now());

  auto negative = database->deleteStaleBundlesOlderThanMaxAge(-1);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().description, "Cannot delete stale bundles after negative time period");
}

}  // namespace

}  // namespace database_upload_queue_test
