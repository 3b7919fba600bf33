// Bundling raw events into the upload queue: which raw events share a
// bundle, what bundling counts and evaluates on the way, and that it always
// makes progress past events it cannot or may not bundle.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/engine/EngineTestKit.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/model/audience/QZMAudience.h"
#include "measurement/model/audience/QZMFilterComparisons.h"
#include "measurement/proto/NANOFieldHelpers.h"

namespace bundling_test {

namespace {

using testkit::Bundle;
using testkit::kDayStart;
using testkit::Metadata;
using Names = std::vector<std::vector<std::string>>;

// Every test runs against a started engine: the kit's own setup runs first, then start().
class Bundling : public testkit::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    start();
  }

  // What an upload reads: the oldest bundles within the limits in force.
  std::vector<QZMQueuedBundle> bundlesForUpload() {
    std::vector<QZMQueuedBundle> read;
    // Uses the count and size limits of the configuration in force at the moment of reading. An
    // ASSERT inside the lambda leaves only the lambda.
    onWorkerQueue([&] {
      auto config = this->config();
      auto queued = database()->queryBundlesWithCountLimit(config->uploadMaxBundlesLimit(),
                                                           config->uploadMaxSizeLimitBytes());
      ASSERT_TRUE(queued.ok());
      read = *queued;
    });
    return read;
  }
};

using Params = std::vector<std::shared_ptr<QZMPBEventParam>>;
// An event without a parameter array yields an empty list.
Params paramsOf(const QZMPBEvent& event) {
  return NANOGetArray<QZMPBEventParam>(&event, QZMPBEvent::kParams).value_or(Params());
}
Params paramsOf(const QZMPBEventParam& param) {
  // The nested parameters of an array-valued parameter, such as the item list of a purchase.
  return NANOGetArray<QZMPBEventParam>(&param, QZMPBEventParam::kParamValue).value_or(Params());
}

// A text parameter long enough to make an event of about 300 bytes.
QZMDictionary padding(char fill) { return {{"pad", std::string(280, fill)}}; }

// Texts of a mebibyte each, the most a text holds, that make an event larger
// than any the SDK stores now.
QZMDictionary oversizedEventParameters() {
  QZMDictionary texts;
  // The loop runs from 0 through the limit in mebibytes inclusive, which is one text more than the
  // limit holds. With a limit of 4 MiB it would make five texts, 5 MiB in all, whatever the
  // remainder below a mebibyte.
  for (std::int64_t i = 0; i <= QZMDatabase::kLargestStoredEventBytes >> 20; ++i) {
    texts.emplace("text" + std::to_string(i), std::string(std::size_t{1} << 20, 'x'));
  }
  return texts;
}

TEST_F(Bundling, RawEventsShareABundleOnlyWithinOneRunOfOneMetadataAndOneHour) {
  struct Row {
    // Picks one of the two fingerprints that each case stores, so rows can switch metadata
    // mid-run.
    int metadata;  // index into the case's metadata
    std::string name;
    double secondsIntoDay;
    bool padded = false;
    // Run on the file once the row is stored.
    std::string then;
  };
  struct Case {
    const char* title;
    std::vector<Row> rows;
    std::vector<QZMMeasurementSettings::Text> settings;
    Names expected;
  };
  // Each case lists its expected bundles in queue order, each bundle as its event names. At 3599
  // and 3600 seconds the events fall into different hours of the day, so they split. With two
  // events per bundle, five events split 2, 2, 1. With a 200-byte size limit, each padded event of
  // about 300 bytes is bundled alone, and so is the small event after it. The largest-rowid case
  // expects a single a, b, c bundle even though later rows no longer get rising IDs.
  const std::vector<Case> cases = {
      {"one metadata, one hour", {{0, "a", 10}, {0, "b", 20}, {0, "c", 30}}, {}, {{"a", "b", "c"}}},
      {"runs of two metadata", {{0, "a", 10}, {0, "b", 11}, {1, "x", 12}, {1, "y", 13}}, {}, {{"a", "b"}, {"x", "y"}}},
      {"interleaved metadata break the run",
       {{0, "a", 10}, {1, "x", 11}, {0, "b", 12}},
       {},
       {{"a"}, {"x"}, {"b"}}},
      {"a clock hour ends a bundle", {{0, "a", 3599}, {0, "b", 3600}, {0, "c", 3700}}, {}, {{"a"}, {"b", "c"}}},
      {"events per bundle", {{0, "a", 1}, {0, "b", 2}, {0, "c", 3}, {0, "d", 4}, {0, "e", 5}},
       {{"measurement.upload.max_events_per_bundle", "2"}},
       {{"a", "b"}, {"c", "d"}, {"e"}}},
      {"an event over the size limit forms a bundle alone",
       {{0, "big", 1, true}, {0, "next", 2, true}, {0, "small", 3}},
       {{"measurement.upload.max_batch_size", "200"}},
       {{"big"}, {"next"}, {"small"}}},
      // After it, SQLite picks new row IDs at random.
      {"a row at the largest ID",
       {{0, "a", 10, false, "UPDATE raw_events SET rowid = 9223372036854775807"}, {0, "b", 20}, {0, "c", 30}},
       {},
       {{"a", "b", "c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Settings are replaced for every case, and an empty list goes back to the defaults for the
    // cases that set none.
    setSettings(c.settings);
    std::vector<std::int64_t> fingerprints = {storeMetadata(Metadata{.appID = "com.example.one"}),
                                              storeMetadata(Metadata{.appID = "com.example.two"})};
    for (const Row& row : c.rows) {
      storeEvent(fingerprints[row.metadata], row.name, kDayStart + row.secondsIntoDay,
                 row.padded ? padding('x') : QZMDictionary());
      if (!row.then.empty()) {
        onWorkerQueue([&] { ASSERT_TRUE(database()->sqliteStore()->executeSQL(row.then).ok()); });
      }
    }
    // bundleAll returns the number of bundles made, which must match the number of expected
    // groups.
    EXPECT_EQ(bundleAll(), static_cast<int>(c.expected.size()));
    EXPECT_EQ(queuedEventNames(), c.expected);
    EXPECT_EQ(rawEventCount(), 0);
    onWorkerQueue([&] {
      // Limits far above what any case queues, so every queued bundle is read and deleted, and
      // each case starts with an empty queue.
      auto queued = database()->queryBundlesWithCountLimit(1000, 100'000'000);
      std::vector<std::int64_t> rowIDs;
      for (const auto& entry : *queued) rowIDs.push_back(entry.rowID);
      if (!rowIDs.empty()) {
        ASSERT_TRUE(database()->deleteBundlesWithRowIDs(rowIDs).ok());
      }
      // Metadata no raw event refers to any more is gone too.
      EXPECT_FALSE(*database()->queryRawEventsMetadataWithFingerprint(fingerprints[0]));
    });
  }
}

TEST_F(Bundling, FillsBundleFieldsAndCountsEventsAcrossBundles) {
  std::int64_t fingerprint = storeMetadata();
  // Both events use the same metadata and fall in the same hour, so they share the first bundle.
  storeEvent(fingerprint, "level_up", kDayStart + 100);
  storeEvent(fingerprint, "level_up", kDayStart + 160);
  ASSERT_EQ(bundleAll(), 1);
  // Event writing stores the metadata with every event.
  storeEvent(storeMetadata(), "level_up", kDayStart + 7300);
  ASSERT_EQ(bundleAll(), 1);

  auto queued = queuedBundles();
  ASSERT_EQ(queued.size(), 2u);
  const Bundle& first = *queued[0].bundle;
  const Bundle& second = *queued[1].bundle;
  // Bundle times are in milliseconds: the seconds from kDayStart times 1000.
  EXPECT_EQ(NANOGetInt64(&first, Bundle::kStartTimestampMillis), (kDayStart + 100) * 1000);
  EXPECT_EQ(NANOGetInt64(&first, Bundle::kEndTimestampMillis), (kDayStart + 160) * 1000);
  // The first bundle ever has no previous one.
  EXPECT_FALSE(NANOHasField(&first, Bundle::kPreviousBundleStartTimestampMillis));
  EXPECT_FALSE(NANOHasField(&first, Bundle::kPreviousBundleEndTimestampMillis));
  EXPECT_EQ(NANOGetInt64(&second, Bundle::kPreviousBundleStartTimestampMillis), (kDayStart + 100) * 1000);
  EXPECT_EQ(NANOGetInt64(&second, Bundle::kPreviousBundleEndTimestampMillis), (kDayStart + 160) * 1000);
  // The bundle index counts events, the delivery index bundles.
  EXPECT_EQ(NANOGetInt32(&first, Bundle::kBundleIndex), 2);
  EXPECT_EQ(NANOGetInt32(&second, Bundle::kBundleIndex), 3);
  EXPECT_EQ(NANOGetInt32(&first, Bundle::kDeliveryIndex), 1);
  EXPECT_EQ(NANOGetInt32(&second, Bundle::kDeliveryIndex), 2);

  // Each event carries the time of the one before it, across bundles.
  auto firstEvents = *NANOGetArray<QZMPBEvent>(&first, Bundle::kEvents);
  auto secondEvents = *NANOGetArray<QZMPBEvent>(&second, Bundle::kEvents);
  EXPECT_FALSE(NANOHasField(firstEvents[0].get(), QZMPBEvent::kPreviousTimestampMillis));
  EXPECT_EQ(NANOGetInt64(firstEvents[1].get(), QZMPBEvent::kPreviousTimestampMillis), (kDayStart + 100) * 1000);
  EXPECT_EQ(NANOGetInt64(secondEvents[0].get(), QZMPBEvent::kPreviousTimestampMillis), (kDayStart + 160) * 1000);
  onWorkerQueue([&] {
    auto aggregates = database()->eventAggregatesWithName("level_up");
    ASSERT_TRUE(aggregates.ok() && *aggregates);
    // Aggregates count all three events across both bundles, and the last fire time is that of the
    // latest event, in seconds.
    EXPECT_EQ((*aggregates)->lifetimeCount, 3);
    EXPECT_EQ((*aggregates)->lastFireTimestamp, kDayStart + 7300);
  });
}

TEST_F(Bundling, PurchasesAreNewUntilOneWasBundled) {
  std::int64_t fingerprint = storeMetadata();
  storeEvent(fingerprint, "purchase", kDayStart + 1);
  storeEvent(fingerprint, "purchase", kDayStart + 2);
  ASSERT_EQ(bundleAll(), 1);
  auto events = *NANOGetArray<QZMPBEvent>(queuedBundles()[0].bundle.get(), Bundle::kEvents);
  // Gives an empty text when the event has no _ct parameter or when it holds no text value.
  auto customerType = [](const QZMPBEvent& event) {
    auto parameters = *NANOGetArray<QZMPBEventParam>(&event, QZMPBEvent::kParams);
    for (const auto& p : parameters) {
      if (NANOGetString(p.get(), QZMPBEventParam::kName) == "_ct") {
        return NANOGetString(p.get(), QZMPBEventParam::kStringValue).value_or("");
      }
    }
    return std::string();
  };
  // Within the same bundle, the first purchase is marked new and the second returning.
  EXPECT_EQ(customerType(*events[0]), "new");
  EXPECT_EQ(customerType(*events[1]), "returning");
}

// One damaged row, or one the rules refuse, never holds back the events
// stored after it.
TEST_F(Bundling, GroupsThatCannotBeBundledAreDroppedAndBundlingGoesOn) {
  struct Case {
    const char* title;
    std::vector<QZMMeasurementSettings::Text> settings;
    std::string damage;  // SQL applied to the first group
    std::int64_t loggedCode;
    QZMDictionary firstParameters = {};
  };
  // Picks the lowest rowid, which in each case is the public_one row stored just below.
  const std::string firstRow = " WHERE rowid = (SELECT MIN(rowid) FROM raw_events)";
  // Each case either blocks or damages the group of public_one, the first metadata's event, while
  // _internal under the second metadata stays intact. The damaged times are zero, too large to fit
  // as milliseconds, or text; the fingerprints are text or a fraction; the event data or metadata
  // is bytes that do not parse. The last case uses no SQL but stores an event too large to bundle.
  const std::vector<Case> cases = {
      {"every event of the group blocked", {{"measurement.upload.blacklist_public", "1"}}, "", 23100},
      {"the group's only row unreadable", {}, "UPDATE raw_events SET data = x'ffffffff'" + firstRow, 23096},
      {"the group's metadata unreadable",
       {},
       "UPDATE raw_events_metadata SET metadata = x'ff' WHERE metadata_fingerprint = (SELECT metadata_fingerprint "
       "FROM raw_events" +
           firstRow + ")",
       23098},
      {"a time of zero", {}, "UPDATE raw_events SET timestamp = 0" + firstRow, 23096},
      {"a time beyond the millisecond range", {}, "UPDATE raw_events SET timestamp = 1e300" + firstRow, 23096},
      {"a time stored as text", {}, "UPDATE raw_events SET timestamp = 'noon'" + firstRow, 23096},
      {"a fingerprint stored as text", {}, "UPDATE raw_events SET metadata_fingerprint = 'abc'" + firstRow, 23096},
      {"a fingerprint stored as a fraction", {}, "UPDATE raw_events SET metadata_fingerprint = 1.5" + firstRow, 23096},
      // Stored before writing refused such events: no bundle the queue can
      // read back would hold it.
      {"an event larger than any stored bundle holds", {}, "", 23096, oversizedEventParameters()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    setSettings(c.settings);
    std::int64_t first = storeMetadata(Metadata{.appID = "com.example.one"});
    std::int64_t second = storeMetadata(Metadata{.appID = "com.example.two"});
    // firstParameters is empty except in the oversized case.
    storeEvent(first, "public_one", kDayStart + 1, c.firstParameters);
    storeEvent(second, "_internal", kDayStart + 2);
    if (!c.damage.empty()) {
      onWorkerQueue([&] { ASSERT_TRUE(database()->sqliteStore()->executeSQL(c.damage).ok()); });
    }
    clearMonitorLines();
    // Both calls make progress: the lost group, then the good one.
    EXPECT_EQ(bundleAll(), 2);
    EXPECT_EQ(queuedEventNames(), Names{{"_internal"}});
    EXPECT_EQ(rawEventCount(), 0);
    // Only whether a line with the case's code was logged is checked, not its text.
    EXPECT_FALSE(linesWithCode(c.loggedCode).empty());
    onWorkerQueue([&] {
      auto queued = database()->queryBundlesWithCountLimit(10, 100000);
      // Removes the one bundle of _internal, so the next case's queue check sees only its own
      // bundle.
      ASSERT_TRUE(database()->deleteBundlesWithRowIDs({queued->front().rowID}).ok());
    });
  }
}

// A user attribute that a stored metadata row carries and that cannot be
// used is left out of the bundle (logged); it holds back neither its own
// events, nor the session pass they start, nor any event stored later.
TEST_F(Bundling, AStoredUserAttributeThatCannotBeUsedIsLeftOutAndItsEventsGoOn) {
  onWorkerQueue([&] {
    // Audience 1 counts users whose "good" property is exactly "v".
    auto text = QZMPBStringFilter::initWithMessageInfo(nullptr);
    NANOSetInt32(text.get(), QZMPBStringFilter::kMatchType, kQZMStringMatchExactly);
    NANOSetString(text.get(), QZMPBStringFilter::kExpression, std::string("v"));
    auto filter = QZMPBFilter::initWithMessageInfo(nullptr);
    NANOSetMessage(filter.get(), QZMPBFilter::kStringFilter, text.get());
    auto propertyFilter = QZMPBPropertyFilter::initWithMessageInfo(nullptr);
    NANOSetInt32(propertyFilter.get(), QZMPBPropertyFilter::kFilterId, 0);
    NANOSetString(propertyFilter.get(), QZMPBPropertyFilter::kPropertyName, std::string("good"));
    NANOSetMessage(propertyFilter.get(), QZMPBPropertyFilter::kFilter, filter.get());
    // A property filter for audience 1, filter 0, on property "good". Its results are what the
    // bundle is later checked for.
    ASSERT_TRUE(database()->updatePropertyFilters({{1, 0, "good", *propertyFilter->protoBuffer(), false}}).ok());
  });
  struct Case {
    const char* title;
    std::shared_ptr<QZMPBUserAttribute> unusable;
  };
  // Each case pairs one attribute that cannot be used with the usable "good" = "v" on the same
  // metadata.
  const std::vector<Case> cases = {
      {"a name and no value", testkit::userAttribute("a")},
      {"a name of other characters than letters, digits and underscores", testkit::userAttribute("a b", "x")},
      {"an empty name", testkit::userAttribute("", std::nullopt, 5)},
      {"a name longer than the rules allow", testkit::userAttribute(std::string(100, 'n'), "x")},
      {"a text longer than the rules allow", testkit::userAttribute("long", std::string(500, 'x'))},
  };
  // Carried across cases and raised before each event, so no two events anywhere in the test share
  // a time.
  double time = kDayStart;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Using the title as the OS version makes each case's metadata differ from the one before it.
    std::int64_t damaged = storeMetadata(Metadata{.osVersion = c.title,
                                                  .userAttributes = {c.unusable, testkit::userAttribute("good", "v")}});
    // A session starts: its pass evaluates the metadata's attributes first.
    storeEvent(damaged, "_s", time += 1);
    // An engagement of 250 that feeds the _lte attribute checked below.
    storeEvent(damaged, "_e", time += 1, {{"_et", std::int64_t{250}}});
    storeEvent(damaged, "level_up", time += 1);
    // Different metadata, so "sound" forms the second bundle.
    storeEvent(storeMetadata(), "sound", time += 1);
    clearMonitorLines();

    EXPECT_EQ(bundleAll(), 2);
    EXPECT_EQ(rawEventCount(), 0);
    EXPECT_EQ(queuedEventNames(), (Names{{"_s", "_e", "level_up"}, {"sound"}}));
    EXPECT_FALSE(linesWithCode(6039).empty());
    // 12056 is the code that ABundleRolledBackEndsWithALineNamingWhy finds on the last line of a
    // rolled-back bundle; none here means nothing was rolled back.
    EXPECT_TRUE(linesWithCode(12056).empty());
    auto queued = queuedBundles();
    ASSERT_EQ(queued.size(), 2u);
    // The session pass ran to its end: the engagement is counted.
    std::vector<std::string> names = testkit::userAttributeNames(*queued[0].bundle);
    // The unusable attribute's name is absent from the bundle, while "good" and "_lte" appear once
    // each.
    EXPECT_EQ(std::count(names.begin(), names.end(), NANOGetString(c.unusable.get(), QZMPBUserAttribute::kName)), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "good"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "_lte"), 1);
    // The attribute that can be used was evaluated.
    auto results =
        NANOGetArray<QZMPBAudienceLeafFilterResult>(queued[0].bundle.get(), Bundle::kAudienceEvaluationResults);
    ASSERT_TRUE(results && results->size() == 1u);
    // The only result comes from audience 1, evaluated from the usable "good" attribute.
    EXPECT_EQ(NANOGetInt32((*results)[0].get(), QZMPBAudienceLeafFilterResult::kAudienceId), 1);
    onWorkerQueue([&] {
      ASSERT_TRUE(database()->deleteBundlesWithRowIDs({queued[0].rowID, queued[1].rowID}).ok());
    });
  }
}

// The other stored rows a bundle is made with: one that cannot be used is
// replaced or dropped (logged), and the bundle is made.
TEST_F(Bundling, OtherStoredRowsThatCannotBeUsedGiveWayAndTheBundleIsMade) {
  struct Case {
    const char* title;
    std::string damage;
    std::int64_t loggedCode;
    std::function<void(const Bundle&)> check;
  };
  // Gives nullopt when the bundle has no attribute of that name.
  auto intAttribute = [](const Bundle& bundle, const std::string& name) -> std::optional<std::int64_t> {
    auto attributes = NANOGetArray<QZMPBUserAttribute>(&bundle, Bundle::kUserAttributes);
    for (const auto& attribute : attributes.value_or(std::vector<std::shared_ptr<QZMPBUserAttribute>>())) {
      if (NANOGetString(attribute.get(), QZMPBUserAttribute::kName) == name) {
        return NANOGetInt64(attribute.get(), QZMPBUserAttribute::kIntValue);
      }
    }
    return std::nullopt;
  };
  // 10000000000 is past the range of the int32 bundle index. The engagement case replaces _lte
  // with a single zero byte, and the expected 250 is this event's engagement alone. The audience
  // case stores results for audience 7 that do not decode, and afterwards no filter results
  // remain.
  const std::vector<Case> cases = {
      {"app metadata with a bundle index beyond its range",
       "UPDATE app_metadata SET last_bundle_index = 10000000000", 23111,
       // Nothing queued tells of earlier indexes: they start again.
       [](const Bundle& bundle) { EXPECT_EQ(NANOGetInt32(&bundle, Bundle::kBundleIndex), 1); }},
      {"an engagement total that is neither text nor number",
       "INSERT OR REPLACE INTO user_attributes (name, set_timestamp, value, origin) VALUES ('_lte', 1, x'00', 'auto')",
       23187, [&](const Bundle& bundle) { EXPECT_EQ(intAttribute(bundle, "_lte"), 250); }},
      {"audience results that do not decode",
       "INSERT OR REPLACE INTO audience_filter_values (audience_id, current_results) VALUES (7, x'ff')", 6020,
       [&](const Bundle&) {
         onWorkerQueue([&] { EXPECT_TRUE(database()->allFilterResults()->empty()); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    storeEvent(storeMetadata(), "_e", kDayStart + 1, {{"_et", std::int64_t{250}}});
    onWorkerQueue([&] {
      // Deleting the real _lte first leaves the damaged insert as the only row under that name.
      ASSERT_TRUE(database()->sqliteStore()->executeSQL("DELETE FROM user_attributes WHERE name = '_lte'").ok());
      ASSERT_TRUE(database()->sqliteStore()->executeSQL(c.damage).ok());
    });
    clearMonitorLines();
    EXPECT_EQ(bundleAll(), 1);
    EXPECT_EQ(rawEventCount(), 0);
    EXPECT_FALSE(linesWithCode(c.loggedCode).empty());
    auto queued = queuedBundles();
    ASSERT_EQ(queued.size(), 1u);
    c.check(*queued[0].bundle);
    // Emptying the queue lets each case start from one raw event and no queued bundles.
    onWorkerQueue([&] { ASSERT_TRUE(database()->deleteBundlesWithRowIDs({queued[0].rowID}).ok()); });
  }
}

// The app metadata row gone, moved or unreadable: bundling goes on, and the
// indexes go on from the largest a queued bundle carries, so that no index a
// collector may have seen is given again.
TEST_F(Bundling, AppMetadataGoneOrUnreadableGoesOnFromTheQueuedBundlesIndexes) {
  // Each damage removes, moves or corrupts the app metadata row in a different way.
  const char* const damages[] = {
      "DELETE FROM app_metadata",
      "UPDATE app_metadata SET rowid = 9223372036854775807",
      "UPDATE app_metadata SET last_bundle_index = -1",
      "UPDATE app_metadata SET last_bundle_index = 10000000000, last_delivery_index = 10000000000",
      "UPDATE app_metadata SET last_delivery_index = 'x'",
  };
  double time = kDayStart;
  for (const char* damage : damages) {
    SCOPED_TRACE(damage);
    // Empties the queue so that the bundle made next is the only one, and its indexes are the ones
    // to go on from.
    onWorkerQueue([&] { ASSERT_TRUE(database()->sqliteStore()->executeSQL("DELETE FROM queue").ok()); });
    for (int event = 0; event < 3; ++event) storeEvent(storeMetadata(), "level_up", time += 1);
    ASSERT_EQ(bundleAll(), 1);
    auto before = queuedBundles();
    ASSERT_EQ(before.size(), 1u);
    const std::int32_t bundleIndex = NANOGetInt32(before[0].bundle.get(), Bundle::kBundleIndex);
    const std::int32_t deliveryIndex = NANOGetInt32(before[0].bundle.get(), Bundle::kDeliveryIndex);
    onWorkerQueue([&] { ASSERT_TRUE(database()->sqliteStore()->executeSQL(damage).ok()); });

    storeEvent(storeMetadata(), "level_up", time += 1);
    clearMonitorLines();
    ASSERT_EQ(bundleAll(), 1);
    EXPECT_EQ(rawEventCount(), 0);
    auto after = queuedBundles();
    ASSERT_EQ(after.size(), 2u);
    // The new bundle holds a single event, so the bundle index, which counts events, rises by 1,
    // and so does the delivery index, which counts bundles.
    EXPECT_EQ(NANOGetInt32(after[1].bundle.get(), Bundle::kBundleIndex), bundleIndex + 1);
    EXPECT_EQ(NANOGetInt32(after[1].bundle.get(), Bundle::kDeliveryIndex), deliveryIndex + 1);
    // No rolled-back transaction happened on the way.
    EXPECT_TRUE(linesWithCode(12056).empty());
  }
}

// Only a failure that may pass rolls a bundle back, and then the last line
// says which: the raw events stay for the next call.
TEST_F(Bundling, ABundleRolledBackEndsWithALineNamingWhy) {
  onWorkerQueue([&] {
    auto filter = QZMPBEventFilter::initWithMessageInfo(nullptr);
    NANOSetInt32(filter.get(), QZMPBEventFilter::kFilterId, 0);
    NANOSetString(filter.get(), QZMPBEventFilter::kEventName, std::string("level_up"));
    // An event filter on level_up for audience 1, so that bundling has audience results to write
    // in the audience case.
    ASSERT_TRUE(database()->updateEventFilters({{1, 0, "level_up", *filter->protoBuffer(), false}}).ok());
  });
  auto refuse = [](const char* change, const char* table) {
    // A temporary trigger that fails every such change on the table, which makes that step of the
    // bundling transaction fail.
    return absl::StrCat("CREATE TEMP TRIGGER refuse BEFORE ", change, " ON ", table,
                        " BEGIN SELECT RAISE(FAIL, 'refused'); END");
  };
  struct Case {
    const char* title;
    std::string fault;
    const char* cause;
  };
  // Each case refuses one table written during bundling, with the message cause expected to follow
  // "Transaction failed. ".
  const std::vector<Case> cases = {
      {"the app metadata cannot be written", refuse("UPDATE", "app_metadata"), "Unable to update the app metadata"},
      {"the counters cannot be written", refuse("INSERT", "events"), "Failed to update event aggregates"},
      {"the audience results cannot be written", refuse("INSERT", "audience_filter_values"),
       "Unable to evaluate event filters"},
      {"the queue takes no bundle", refuse("INSERT", "queue"), "Unable to insert bundle"},
      {"the raw events cannot be deleted", refuse("DELETE", "raw_events"), "Unable to delete raw events"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    storeEvent(storeMetadata(), "level_up", kDayStart + 1);
    onWorkerQueue([&] {
      // The filter is evaluated afresh, as at its first event.
      ASSERT_TRUE(database()->sqliteStore()->executeSQL("DELETE FROM audience_filter_values").ok());
      ASSERT_TRUE(database()->sqliteStore()->executeSQL(c.fault).ok());
    });
    clearMonitorLines();
    // No bundle was made and the raw event was kept for the next call.
    EXPECT_EQ(bundleAll(), 0);
    EXPECT_EQ(rawEventCount(), 1);
    std::vector<testkit::MonitorLine> lines = monitorLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().messageCode, 12056);
    // The stream insertion prints the actual message when the prefix does not match.
    EXPECT_TRUE(lines.back().message.starts_with(absl::StrCat("Transaction failed. ", c.cause)))
        << lines.back().message;

    onWorkerQueue([&] {
      // With the trigger gone and the app metadata set up again, the same raw event must now
      // bundle.
      ASSERT_TRUE(database()->sqliteStore()->executeSQL("DROP TRIGGER IF EXISTS temp.refuse").ok());
      ASSERT_TRUE(database()->initializeAppMetadata().ok());
    });
    EXPECT_EQ(bundleAll(), 1);
    onWorkerQueue([&] {
      // Clears the queue for the next case.
      auto queued = database()->queryBundlesWithCountLimit(10, 100000);
      ASSERT_TRUE(database()->deleteBundlesWithRowIDs({queued->front().rowID}).ok());
    });
  }
}

// However large a bundle the SDK wrote, and whatever size limit was in force
// then or is now, an upload reads it back whole: none is deleted as too large.
TEST_F(Bundling, APurchaseWithTheMostItemsIsWrittenBundledAndReadBackForUploadIntact) {
  QZMArray items;
  // 200 items of 20 texts of 400 characters each, 1,600,000 characters of custom values in all.
  for (int i = 0; i < 200; ++i) {
    QZMDictionary item{{"item_id", "sku" + std::to_string(i)}};
    for (int p = 0; p < 20; ++p) {
      item.emplace("custom_" + std::to_string(p), std::string(400, static_cast<char>('a' + p)));
    }
    items.emplace_back(std::move(item));
  }
  onWorkerQueue([&] {
    // Logged straight on the worker queue through the engine, the same way events from the facade
    // are written.
    engine()->logEventOnWorkerQueueWithOrigin("app", true, "purchase", {{"items", items}}, clock->now(), true, false,
                                              false, nullptr, {});
  });
  ASSERT_EQ(bundleAll(), 1);

  // Read back with the upload limits in force, and the whole bundle must come back.
  std::vector<QZMQueuedBundle> read = bundlesForUpload();
  ASSERT_EQ(read.size(), 1u);
  auto events = *NANOGetArray<QZMPBEvent>(read[0].bundle.get(), Bundle::kEvents);
  ASSERT_EQ(events.size(), 1u);
  Params readItems;
  for (const auto& param : paramsOf(*events[0])) {
    if (NANOGetString(param.get(), QZMPBEventParam::kName) == "items") readItems = paramsOf(*param);
  }
  ASSERT_EQ(readItems.size(), 200u);
  for (const auto& item : readItems) {
    int custom = 0;
    for (const auto& param : paramsOf(*item)) {
      // Counts the texts of exactly 400 characters, so all 20 custom values of each item must have
      // come through.
      if (NANOGetString(param.get(), QZMPBEventParam::kStringValue).value_or("").size() == 400) ++custom;
    }
    EXPECT_EQ(custom, 20);
  }
  EXPECT_TRUE(linesWithCode(12019).empty());
}

TEST_F(Bundling, ABundleMadeUnderTheLargestSizeLimitIsReadBackOnceTheLimitIsDownAgain) {
  // 10485760 is 10 MiB.
  setSettings({{"measurement.upload.max_batch_size", "10485760"}});
  std::int64_t fingerprint = storeMetadata();
  // About 2.3 KB each: a thousand make one bundle of 2.3 MB.
  std::unique_ptr<QZMEvent> event = QZMEvent::initWithOrigin("app", false, "level_up", kDayStart + 60, 0,
                                                             QZMDictionary{{"pad", std::string(2300, 'x')}});
  ASSERT_TRUE(event);
  onWorkerQueue([&] {
    // Inserted as raw events in one transaction; one failed insert returns false and aborts it.
    ASSERT_TRUE(database()->performTransaction([&] {
      for (int i = 0; i < 1000; ++i) {
        if (!QZMInsertRawEvent(*database(), event.get(), fingerprint, false).ok()) return false;
      }
      return true;
    }));
  });
  ASSERT_EQ(bundleAll(), 1);

  // Down to 64 KiB, far below the bundle's size, before reading.
  setSettings({{"measurement.upload.max_batch_size", "65536"}});
  std::vector<QZMQueuedBundle> read = bundlesForUpload();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(testkit::eventNames(*read[0].bundle), std::vector<std::string>(1000, "level_up"));
  // The bundle read back really is the large one, larger than 2,300,000 bytes.
  EXPECT_GT(read[0].bundle->protoBuffer()->size(), 2'300'000u);
  EXPECT_TRUE(linesWithCode(12019).empty());
}

// A bundle within the size limit may hold events that together take more
// memory to decode than any decode gets: bundling splits them so that each
// bundle is read back whole.
TEST_F(Bundling, EventsCostlyToDecodeAreBundledInPiecesThatEachReadBackWhole) {
  // Both limits are raised so high that neither size nor event count splits the bundle; only the
  // decode budget can.
  setSettings({{"measurement.upload.max_batch_size", "10485760"},
               {"measurement.upload.max_events_per_bundle", "1000000"}});
  std::int64_t fingerprint = storeMetadata();
  // Items of one empty text each: among the costliest values to decode for
  // their bytes that an event may hold.
  QZMArray items;
  for (int i = 0; i < 200; ++i) items.emplace_back(QZMDictionary{{"v", std::string()}});
  std::unique_ptr<QZMEvent> event =
      QZMEvent::initWithOrigin("app", false, "purchase", kDayStart + 60, 0, QZMDictionary{{"items", items}});
  ASSERT_TRUE(event);
  // Encoding the event and decoding it once measures the decode budget a single event spends.
  std::optional<foundation::Data> bytes = event->protoEvent()->protoBuffer();
  ASSERT_TRUE(bytes && QZMPBEvent::initWithBuffer(*bytes));
  const auto cost = static_cast<std::int64_t>(NANODecodeBudget::lastSpent());
  // Lowered, or the test would take minutes under the sanitizers.
  QZMDatabase::setLargestBundleDecodeBytesForTesting(std::int64_t{8} << 20);
  struct Restore {
    // Runs when the test body returns, including after a failed ASSERT, and sets the limit back
    // with 0.
    ~Restore() { QZMDatabase::setLargestBundleDecodeBytesForTesting(0); }
  } restore;
  // One event more than a single decode budget allows. With the 8 MiB budget of 8,388,608 bytes
  // and a cost of 100,000 per event, count would be 84.
  const std::int64_t count = QZMDatabase::largestBundleDecodeBytes() / cost + 1;
  // Keeps the events together under 90% of the size limit, so any split must come from the decode
  // cost.
  ASSERT_LT(count * static_cast<std::int64_t>(bytes->size()), 10485760 * 9 / 10)
      << "one bundle within the size limit must be able to hold them all";
  onWorkerQueue([&] {
    ASSERT_TRUE(database()->performTransaction([&] {
      for (std::int64_t i = 0; i < count; ++i) {
        if (!QZMInsertRawEvent(*database(), event.get(), fingerprint, false).ok()) return false;
      }
      return true;
    }));
  });
  EXPECT_GE(bundleAll(), 2);
  EXPECT_EQ(rawEventCount(), 0);

  // Read as an upload reads them, one at a time.
  std::int64_t read = 0;
  for (int bundles = 0; bundles < count; ++bundles) {
    std::optional<QZMQueuedBundle> oldest;
    onWorkerQueue([&] {
      // A size limit of 1 still yields the oldest bundle, so each pass reads and deletes one
      // bundle whole.
      auto queued = database()->queryBundlesWithCountLimit(1, 1);
      ASSERT_TRUE(queued.ok());
      if (queued->empty()) return;
      oldest = queued->front();
      ASSERT_TRUE(database()->deleteBundlesWithRowIDs({oldest->rowID}).ok());
    });
    if (!oldest) break;
    read += static_cast<std::int64_t>(testkit::eventNames(*oldest->bundle).size());
  }
  // Every event inserted was read back, across however many bundles it took.
  EXPECT_EQ(read, count);
  EXPECT_TRUE(linesWithCode(12019).empty());
}

TEST_F(Bundling, AudienceResultsGoIntoTheBundleUnlessAnalyticsStorageIsDenied) {
  onWorkerQueue([&] {
    auto filter = QZMPBEventFilter::initWithMessageInfo(nullptr);
    NANOSetInt32(filter.get(), QZMPBEventFilter::kFilterId, 0);
    NANOSetString(filter.get(), QZMPBEventFilter::kEventName, std::string("level_up"));
    ASSERT_TRUE(database()->updateEventFilters({{1, 0, "level_up", *filter->protoBuffer(), false}}).ok());
  });
  for (bool denied : {false, true}) {
    SCOPED_TRACE(denied ? "analytics storage denied" : "analytics storage granted");
    QZMConsentSettingsUtil::setConsentSettings(
        foundation::Dictionary{{kQZMConsentTypeAnalyticsStorage, denied ? kQZMConsentDenied : kQZMConsentGranted}});
    // Different times for the two passes, so each pass bundles only its own event.
    storeEvent(storeMetadata(), "level_up", kDayStart + (denied ? 20 : 10));
    ASSERT_EQ(bundleAll(), 1);
    auto queued = queuedBundles();
    ASSERT_EQ(queued.size(), 1u);
    auto results = NANOGetArray<QZMPBAudienceLeafFilterResult>(queued[0].bundle.get(), Bundle::kAudienceEvaluationResults);
    if (denied) {
      // Under denial the array is present but empty.
      EXPECT_TRUE(results->empty());
    } else {
      ASSERT_EQ(results->size(), 1u);
      EXPECT_EQ(NANOGetInt32((*results)[0].get(), QZMPBAudienceLeafFilterResult::kAudienceId), 1);
    }
    onWorkerQueue([&] { ASSERT_TRUE(database()->deleteBundlesWithRowIDs({queued[0].rowID}).ok()); });
  }
}

TEST_F(Bundling, CountersAreSetAsideWhileAnalyticsStorageIsDeniedAndComeBack) {
  auto lifetimeCount = [&] {
    // Stays -1 only if the lambda never ran; no aggregates row counts as 0.
    std::int32_t count = -1;
    onWorkerQueue([&] {
      auto aggregates = database()->eventAggregatesWithName("level_up");
      count = aggregates.ok() && *aggregates ? (*aggregates)->lifetimeCount : 0;
    });
    return count;
  };
  auto bundleOneWithSignals = [&](const std::string& signals, double time) {
    storeEvent(storeMetadata(Metadata{.consentSignals = signals}), "level_up", time);
    EXPECT_EQ(bundleAll(), 1);
  };
  bundleOneWithSignals("G111", kDayStart + 1);
  EXPECT_EQ(lifetimeCount(), 1);
  // The count still rises to 2 under G110, the signals the title calls denied analytics storage.
  bundleOneWithSignals("G110", kDayStart + 2);
  EXPECT_EQ(persistedConfig()->previousBundledConsentSignals(), "G110");
  EXPECT_EQ(lifetimeCount(), 2);
  // After G111 returns, the count is the 1 from before G110 plus this bundle's event, so it stays
  // 2.
  bundleOneWithSignals("G111", kDayStart + 3);
  // Back to the counters as they were before storage was denied, plus this
  // bundle's event.
  EXPECT_EQ(persistedConfig()->previousBundledConsentSignals(), "G111");
  EXPECT_EQ(lifetimeCount(), 2);
  EXPECT_TRUE(linesWithCode(23267).empty());
}

TEST_F(Bundling, AFailedBundleKeepsItsRawEventsAndTheConsentTransition) {
  storeEvent(storeMetadata(Metadata{.consentSignals = "G110"}), "level_up", kDayStart + 1);
  // With its app metadata refused, bundling fails after the transition.
  onWorkerQueue([&] {
    ASSERT_TRUE(database()
                    ->sqliteStore()
                    ->executeSQL("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON app_metadata BEGIN SELECT "
                                 "RAISE(FAIL, 'refused'); END")
                    .ok());
  });
  // The refused update makes bundling fail: no bundle, the raw event kept, and no consent signals
  // recorded as bundled.
  EXPECT_EQ(bundleAll(), 0);
  EXPECT_EQ(rawEventCount(), 1);
  EXPECT_FALSE(persistedConfig()->previousBundledConsentSignals().has_value());
  EXPECT_FALSE(linesWithCode(23112).empty());
}

}  // namespace

}  // namespace bundling_test
