/*
 * Drives audience filter evaluation end to end against a test database. Helpers build filter
 * messages and return their encoded bytes. The fixture stores those bytes as event or property
 * filters, then logs events or sets properties through the audience. It decodes the stored result
 * data to read each filter's state, its status and result words, and its dynamic and sequence
 * timestamps. The tests use the database and clock from the database test kit, and each one reads
 * results only after the evaluation call it checks. Later tests cover bundling of current and
 * previous results, session-start clearing and database failures.
 */
#include <gtest/gtest.h>

#include <variant>

#include "measurement/foundation/testkit/DatabaseTestKit.h"
#include "measurement/model/audience/QZMAudience.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"

namespace evaluation_test {

namespace {

using foundation::Data;
// Shorthand for the shared pointers that the message factories and getters hand back.
template <class M>
using Ptr = std::shared_ptr<M>;

// ---- Filter messages ----

Ptr<QZMPBNumberFilter> number(std::int32_t type, const std::string& value) {
  // Starts from an empty buffer, so only the two fields set below are present. The comparison
  // value goes into a string field even when the filter compares numbers.
  Ptr<QZMPBNumberFilter> filter = QZMPBNumberFilter::initWithBuffer({});
  NANOSetInt32(filter.get(), QZMPBNumberFilter::kComparisonType, type);
  NANOSetString(filter.get(), QZMPBNumberFilter::kComparisonValue, value);
  return filter;
}
// Comparison and match type codes written into the filters below. The tests refer to them only
// through these names.
constexpr std::int32_t kGreater = 2;
constexpr std::int32_t kEqual = 3;

Ptr<QZMPBStringFilter> text(std::int32_t type, const std::string& expression) {
  Ptr<QZMPBStringFilter> filter = QZMPBStringFilter::initWithBuffer({});
  NANOSetInt32(filter.get(), QZMPBStringFilter::kMatchType, type);
  NANOSetString(filter.get(), QZMPBStringFilter::kExpression, expression);
  return filter;
}
constexpr std::int32_t kExactly = 5;

// Each part is written only when given: an empty name, a null filter or a false complement leaves
// its field absent rather than set. The property filters below pass an empty name, so their inner
// filter carries no parameter name.
Ptr<QZMPBFilter> parameter(const std::string& name, Ptr<QZMPBNumberFilter> numberFilter,
                           Ptr<QZMPBStringFilter> stringFilter = nullptr, bool complement = false) {
  Ptr<QZMPBFilter> made = QZMPBFilter::initWithBuffer({});
  if (!name.empty()) NANOSetString(made.get(), QZMPBFilter::kParamName, name);
  if (numberFilter) NANOSetMessage(made.get(), QZMPBFilter::kNumberFilter, numberFilter.get());
  if (stringFilter) NANOSetMessage(made.get(), QZMPBFilter::kStringFilter, stringFilter.get());
  if (complement) NANOSetBool(made.get(), QZMPBFilter::kComplement, true);
  return made;
}

// The three filter flags, all off by default. Tests also build them positionally in the order
// dynamic, sequence, sessionScoped.
struct Flags {
  bool dynamic = false;
  bool sequence = false;
  bool sessionScoped = false;
};

// Returns encoded bytes rather than the message, because the fixture stores filters as raw data.
// The count filter is added only when given, but every flag is written even when false.
Data eventFilterData(std::int32_t id, const std::string& name, std::vector<Ptr<QZMPBFilter>> parameters = {},
                     Ptr<QZMPBNumberFilter> count = nullptr, Flags flags = {}) {
  Ptr<QZMPBEventFilter> made = QZMPBEventFilter::initWithBuffer({});
  NANOSetInt32(made.get(), QZMPBEventFilter::kFilterId, id);
  NANOSetString(made.get(), QZMPBEventFilter::kEventName, name);
  NANOObjectArray items;
  // Each parameter filter is wrapped as a base-message pointer to fit the generic object array. An
  // empty list still sets an empty array.
  for (const auto& p : parameters) items.emplace_back(std::shared_ptr<NANOMessageBase>(p));
  NANOSetArray(made.get(), QZMPBEventFilter::kFilters, &items);
  if (count) NANOSetMessage(made.get(), QZMPBEventFilter::kEventCountFilter, count.get());
  NANOSetBool(made.get(), QZMPBEventFilter::kDynamic, flags.dynamic);
  NANOSetBool(made.get(), QZMPBEventFilter::kSequence, flags.sequence);
  NANOSetBool(made.get(), QZMPBEventFilter::kSessionScoped, flags.sessionScoped);
  return *made->protoBuffer();
}

// Same shape as the event builder, but with a single inner filter that is always set; every caller
// here passes a non-null one.
Data propertyFilterData(std::int32_t id, const std::string& name, Ptr<QZMPBFilter> inner, Flags flags = {}) {
  Ptr<QZMPBPropertyFilter> made = QZMPBPropertyFilter::initWithBuffer({});
  NANOSetInt32(made.get(), QZMPBPropertyFilter::kFilterId, id);
  NANOSetString(made.get(), QZMPBPropertyFilter::kPropertyName, name);
  NANOSetMessage(made.get(), QZMPBPropertyFilter::kFilter, inner.get());
  NANOSetBool(made.get(), QZMPBPropertyFilter::kDynamic, flags.dynamic);
  NANOSetBool(made.get(), QZMPBPropertyFilter::kSequence, flags.sequence);
  NANOSetBool(made.get(), QZMPBPropertyFilter::kSessionScoped, flags.sessionScoped);
  return *made->protoBuffer();
}

// Value shorthands for event parameters and property values. The string form dereferences the
// factory's result directly.
QZMValue str(const std::string& value) { return *QZMValue::initWithString(value); }
QZMValue i64(std::int64_t value) { return QZMValue::initWithInt64(value); }

// ---- Fixture ----

class AudienceEvaluation : public testkit::DatabaseTest {
 protected:
  // The base SetUp runs first so the database exists before the audience is bound to it.
  void SetUp() override {
    DatabaseTest::SetUp();
    audience = QZMAudience::initWithDatabase(database);
  }

  // Stores one filter row. ASSERT inside a void helper returns only from this helper, so the
  // calling test keeps running after a failed store.
  void addEventFilter(std::int32_t audienceID, std::int32_t filterID, const std::string& name, Data data,
                      bool sessionScoped = false) {
    ASSERT_TRUE(database->updateEventFilters({{audienceID, filterID, name, std::move(data), sessionScoped}}).ok());
  }
  void addPropertyFilter(std::int32_t audienceID, std::int32_t filterID, const std::string& name, Data data,
                         bool sessionScoped = false) {
    ASSERT_TRUE(database->updatePropertyFilters({{audienceID, filterID, name, std::move(data), sessionScoped}}).ok());
  }

  // Builds aggregates from the given lifetime and session counts, with 0 as the third argument,
  // stamped with the clock's current time. It then evaluates every filter for the event name.
  // Passing the same cache to several calls makes them share one pass's timestamps.
  foundation::Status logEvent(const std::string& name, const QZMParameters& parameters, std::int32_t lifetimeCount = 1,
                              std::int32_t sessionCount = 1, QZMAudienceTimestampsCache* cache = nullptr) {
    auto aggregates = QZMEventAggregates::initWithName(name, lifetimeCount, 0, sessionCount, clock->now());
    return audience->evaluateFiltersForEventName(name, parameters, *aggregates, clock->now(), cache);
  }
  // Wraps the value as an attribute of origin "app", set at the current clock time, and evaluates
  // the property filters against it.
  foundation::Status setProperty(const std::string& name, const QZMValue& value,
                                 QZMAudienceTimestampsCache* cache = nullptr) {
    auto attribute = QZMUserAttribute::initWithOrigin("app", name, value, clock->now());
    return audience->evaluateFiltersForUserProperty(*attribute, cache, clock->now());
  }

  // Returns null both when the lookup fails and when the audience has no row, so callers cannot
  // tell these apart. Otherwise it decodes the current results.
  std::unique_ptr<QZMPBResultData> resultData(std::int32_t audienceID) {
    auto stored = database->filterResultForAudienceID(audienceID);
    if (!stored.ok() || !*stored) return nullptr;
    return QZMPBResultData::initWithBuffer((*stored)->currentResults);
  }
  // "-" not evaluated, "F" false, "T" true.
  std::string state(std::int32_t audienceID, std::int32_t filterID) {
    auto data = resultData(audienceID);
    auto words = QZMFilterResultWords::fromResultData(data.get());
    // The evaluated check comes first, so an unevaluated filter is never reported as "F".
    if (!words.isEvaluated(filterID)) return "-";
    return words.isTrue(filterID) ? "T" : "F";
  }
  // Collects a repeated int64 field of the result data, such as the status or results words; an
  // absent array gives an empty vector.
  std::vector<std::int64_t> words(std::int32_t audienceID, std::int32_t field) {
    std::vector<std::int64_t> out;
    auto data = resultData(audienceID);
    for (const auto& item : NANOGetArray(data.get(), field).value_or(NANOObjectArray{}))
      out.push_back(std::get<foundation::Object>(item).int64Value());
    return out;
  }
  // Maps each filter ID to its single evaluation timestamp. If an ID repeats, the last entry wins.
  std::map<std::int32_t, std::int64_t> dynamicTimes(std::int32_t audienceID) {
    std::map<std::int32_t, std::int64_t> out;
    auto data = resultData(audienceID);
    for (const auto& entry : NANOGetArray<QZMPBDynamicFilterResultTimestamp>(
                                 data.get(), QZMPBResultData::kDynamicFilterTimestamps)
                                 .value_or(std::vector<Ptr<QZMPBDynamicFilterResultTimestamp>>{}))
      out[NANOGetInt32(entry.get(), QZMPBDynamicFilterResultTimestamp::kFilterId)] =
          NANOGetInt64(entry.get(), QZMPBDynamicFilterResultTimestamp::kEvalTimestamp);
    return out;
  }
  // Static and taking a message, so it reads both stored results and the current data of a bundle.
  // Entries that share a filter ID are appended to one list.
  static std::map<std::int32_t, std::vector<std::int64_t>> sequenceTimes(const QZMPBResultData* data) {
    std::map<std::int32_t, std::vector<std::int64_t>> out;
    for (const auto& entry : NANOGetArray<QZMPBSequenceFilterResultTimestamp>(
                                 data, QZMPBResultData::kSequenceFilterTimestamps)
                                 .value_or(std::vector<Ptr<QZMPBSequenceFilterResultTimestamp>>{})) {
      auto& times = out[NANOGetInt32(entry.get(), QZMPBSequenceFilterResultTimestamp::kFilterId)];
      for (const auto& item : NANOGetArray(entry.get(), QZMPBSequenceFilterResultTimestamp::kEvalTimestamps)
                                  .value_or(NANOObjectArray{}))
        times.push_back(std::get<foundation::Object>(item).int64Value());
    }
    return out;
  }

  // The audience under test, rebuilt over the fresh database in each SetUp.
  std::shared_ptr<QZMAudience> audience;
};

// The filter under test is filter 0 of audience 1; each input is logged in
// turn and the filter's state checked after it.
TEST_F(AudienceEvaluation, TriStateResults) {
  // Both counts default to one, matching the defaults of logEvent.
  struct Event {
    QZMParameters parameters;
    std::int32_t lifetimeCount = 1;
    std::int32_t sessionCount = 1;
  };
  struct Input {
    std::variant<Event, QZMValue> input;  // an event "buy" or a value of the property "tier"
    std::string expected;
  };
  // When loggedCode is set, at least one monitor line with that code must exist after all inputs.
  struct Case {
    const char* title;
    bool eventFilter;
    Data data;
    std::vector<Input> inputs;
    std::optional<std::int64_t> loggedCode = std::nullopt;
  };
  // Positional flags: the first has dynamic alone set, the second sessionScoped alone.
  const Flags dynamic{true, false, false};
  const Flags sessionScoped{false, false, true};
  // Expected strings hold one character per input. In the count case, lifetime counts 1 then 2
  // against greater-than "1" give "FT". In the plain property case, 5, 11, 5 give "FTT" because a
  // true result stays true.
  const Case cases[] = {
      {"a name alone holds for every event of the name", true, eventFilterData(0, "buy"), {{Event{}, "T"}}},
      {"counts are compared with the lifetime count",
       true,
       eventFilterData(0, "buy", {}, number(kGreater, "1")),
       {{Event{{}, 1}, "F"}, {Event{{}, 2}, "T"}}},
      {"a session-scoped count uses the session's count",
       true,
       eventFilterData(0, "buy", {}, number(kEqual, "1"), sessionScoped),
       {{Event{{}, 5, 1}, "T"}}},
      {"a true event filter never turns false",
       true,
       eventFilterData(0, "buy", {parameter("v", number(kEqual, "5"))}),
       {{Event{{{"v", i64(5)}}}, "T"}, {Event{{{"v", i64(6)}}}, "T"}}},
      {"nor does a dynamic one",
       true,
       eventFilterData(0, "buy", {parameter("v", number(kEqual, "5"))}, nullptr, dynamic),
       {{Event{{{"v", i64(5)}}}, "T"}, {Event{{{"v", i64(6)}}}, "T"}}},
      {"a false event filter turns true",
       true,
       eventFilterData(0, "buy", {parameter("v", number(kEqual, "5"))}),
       {{Event{{{"v", i64(6)}}}, "F"}, {Event{{{"v", i64(5)}}}, "T"}}},
      {"a missing parameter leaves the bits alone",
       true,
       eventFilterData(0, "buy", {parameter("v", number(kEqual, "5"))}),
       {{Event{}, "-"}, {Event{{{"v", i64(6)}}}, "F"}, {Event{}, "F"}},
       7009},
      {"a digit string parameter against a number filter has no answer",
       true,
       eventFilterData(0, "buy", {parameter("v", number(kEqual, "5"))}),
       {{Event{{{"v", str("5")}}}, "-"}},
       7010},
      {"the complement inverts",
       true,
       eventFilterData(0, "buy", {parameter("v", nullptr, text(kExactly, "a"), true)}),
       {{Event{{{"v", str("A")}}}, "F"}, {Event{{{"v", str("b")}}}, "T"}}},
      {"a dynamic property filter follows the value",
       false,
       propertyFilterData(0, "tier", parameter("", number(kGreater, "10")), dynamic),
       {{i64(11), "T"}, {i64(5), "F"}, {i64(12), "T"}}},
      {"a plain property filter stays true",
       false,
       propertyFilterData(0, "tier", parameter("", number(kGreater, "10"))),
       {{i64(5), "F"}, {i64(11), "T"}, {i64(5), "T"}}},
      {"so does a session-scoped one until the session ends",
       false,
       propertyFilterData(0, "tier", parameter("", number(kGreater, "10")), sessionScoped),
       {{i64(11), "T"}, {i64(5), "T"}}},
      {"a digit string property is compared as a decimal",
       false,
       propertyFilterData(0, "tier", parameter("", number(kEqual, "5"))),
       {{str("abc"), "-"}, {str("05.0"), "T"}},
       7001},
  };
  // Every case starts from empty filter and result tables and a cleared monitor log, so no state
  // or logged code carries over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    execute("DELETE FROM event_filters; DELETE FROM property_filters; DELETE FROM audience_filter_values");
    clearMonitorLines();
    if (c.eventFilter) {
      // Filter 0 of audience 1 is stored under the name the inputs use: "buy" for events, "tier"
      // for properties.
      addEventFilter(1, 0, "buy", c.data);
    } else {
      addPropertyFilter(1, 0, "tier", c.data);
    }
    std::string states;
    for (const auto& input : c.inputs) {
      if (const auto* event = std::get_if<Event>(&input.input)) {
        ASSERT_TRUE(logEvent("buy", event->parameters, event->lifetimeCount, event->sessionCount).ok());
      } else {
        ASSERT_TRUE(setProperty("tier", std::get<QZMValue>(input.input)).ok());
      }
      // State is read after every input, so the string records the whole history and a mismatch
      // shows which input diverged.
      states += state(1, 0);
    }
    std::string expected;
    for (const auto& input : c.inputs) expected += input.expected;
    EXPECT_EQ(states, expected);
    // Only the code's presence is checked, not how many times it was logged.
    if (c.loggedCode) {
      EXPECT_FALSE(linesWithCode(*c.loggedCode).empty()) << *c.loggedCode;
    }
  }
}

// Filter 64 falls into a second 64-bit word. After "buy" only one word exists, with bit 0 set for
// filter 0. After "view" a second word holds bit 0 for filter 64, so both lists read {1, 1}.
TEST_F(AudienceEvaluation, FilterSixtyFourUsesTheSecondWord) {
  addEventFilter(1, 0, "buy", eventFilterData(0, "buy"));
  addEventFilter(1, 64, "view", eventFilterData(64, "view"));
  ASSERT_TRUE(logEvent("buy", {}).ok());
  EXPECT_EQ(words(1, QZMPBResultData::kStatus), std::vector<std::int64_t>{1});
  ASSERT_TRUE(logEvent("view", {}).ok());
  EXPECT_EQ(words(1, QZMPBResultData::kStatus), (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(words(1, QZMPBResultData::kResults), (std::vector<std::int64_t>{1, 1}));
}

TEST_F(AudienceEvaluation, DynamicTimesKeepTheLatestAndSequenceTimesAccumulate) {
  // Filter 0 is dynamic and filter 1 a sequence; both match every "buy" event.
  addEventFilter(1, 0, "buy", eventFilterData(0, "buy", {}, nullptr, {true, false, false}));
  addEventFilter(1, 1, "buy", eventFilterData(1, "buy", {}, nullptr, {false, true, false}));
  const auto start = static_cast<std::int64_t>(clock->now());

  // One pass (one cache): both times of the sequence filter are kept.
  QZMAudienceTimestampsCache cache;
  ASSERT_TRUE(logEvent("buy", {}, 1, 1, &cache).ok());
  // Ten seconds later in the same pass, the dynamic filter keeps only start + 10, while the
  // sequence filter keeps both start and start + 10.
  clock->advance(10);
  ASSERT_TRUE(logEvent("buy", {}, 2, 2, &cache).ok());
  EXPECT_EQ(dynamicTimes(1), (std::map<std::int32_t, std::int64_t>{{0, start + 10}}));
  EXPECT_EQ(sequenceTimes(resultData(1).get()),
            (std::map<std::int32_t, std::vector<std::int64_t>>{{1, {start, start + 10}}}));

  // A later pass starts from the stored latest times only.
  clock->advance(10.5);
  // Without a shared cache, this pass reloads the stored times. The sequence keeps only its latest
  // stored time, start + 10, and adds the new one, while the dynamic time moves to start + 20. The
  // clock has advanced 20.5 seconds in all, but the stored times are whole seconds.
  ASSERT_TRUE(logEvent("buy", {}, 3, 3).ok());
  EXPECT_EQ(dynamicTimes(1), (std::map<std::int32_t, std::int64_t>{{0, start + 20}}));
  EXPECT_EQ(sequenceTimes(resultData(1).get()),
            (std::map<std::int32_t, std::vector<std::int64_t>>{{1, {start + 10, start + 20}}}));
}

// A property message with no value is refused and logs code 6039 once. Once it carries the int
// value 11, it passes greater-than "10". Its dynamic time comes from the set timestamp of
// 1,000,000,500 ms, stored as 1,000,000 whole seconds rather than the clock time.
TEST_F(AudienceEvaluation, NanoUserPropertiesAreEvaluatedAtTheirSetTime) {
  addPropertyFilter(1, 0, "tier", propertyFilterData(0, "tier", parameter("", number(kGreater, "10")), {true, false, false}));
  auto property = QZMPBUserAttribute::initWithBuffer({});
  NANOSetString(property.get(), QZMPBUserAttribute::kName, "tier");
  NANOSetInt64(property.get(), QZMPBUserAttribute::kSetTimestampMillis, 1'000'000'500);
  auto refused = audience->evaluateFiltersForNanoUserProperty(*property, nullptr, std::nullopt);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(linesWithCode(6039).size(), 1u);

  NANOSetInt64(property.get(), QZMPBUserAttribute::kIntValue, 11);
  ASSERT_TRUE(audience->evaluateFiltersForNanoUserProperty(*property, nullptr, std::nullopt).ok());
  EXPECT_EQ(state(1, 0), "T");
  EXPECT_EQ(dynamicTimes(1), (std::map<std::int32_t, std::int64_t>{{0, 1'000'000}}));
}

// Reads a nested result data message from a leaf; the expectations below treat an absent one as
// false.
Ptr<QZMPBResultData> leafData(const QZMPBAudienceLeafFilterResult& leaf, std::int32_t field) {
  return NANOGetMessage<QZMPBResultData>(&leaf, field);
}

// With no audiences, bundling succeeds with an empty list. After one event, the first bundle marks
// audience 1 new and has no previous data. A second bundle with nothing changed is no longer new
// and still has none. Only after "view" changes the results does the third bundle carry the first
// bundle's current data as its previous data.
TEST_F(AudienceEvaluation, BundlesCarryPreviousResultsOnlyWhenChanged) {
  auto empty = audience->resultsForBundling();
  ASSERT_TRUE(empty.ok()) << "no audiences is not a failure";
  EXPECT_TRUE(empty->empty());

  addEventFilter(1, 0, "buy", eventFilterData(0, "buy"));
  addEventFilter(1, 1, "view", eventFilterData(1, "view"));
  ASSERT_TRUE(logEvent("buy", {}).ok());

  auto first = audience->resultsForBundling();
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  const auto& leaf = *first->front();
  EXPECT_EQ(NANOGetInt32(&leaf, QZMPBAudienceLeafFilterResult::kAudienceId), 1);
  EXPECT_TRUE(NANOGetBool(&leaf, QZMPBAudienceLeafFilterResult::kNewAudience));
  EXPECT_FALSE(leafData(leaf, QZMPBAudienceLeafFilterResult::kPreviousData));
  const Data bundled = *leafData(leaf, QZMPBAudienceLeafFilterResult::kCurrentData)->protoBuffer();

  auto second = audience->resultsForBundling();
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 1u);
  // The new-audience flag is written explicitly as false, not left absent.
  EXPECT_TRUE(NANOHasField(second->front().get(), QZMPBAudienceLeafFilterResult::kNewAudience));
  EXPECT_FALSE(NANOGetBool(second->front().get(), QZMPBAudienceLeafFilterResult::kNewAudience));
  EXPECT_FALSE(leafData(*second->front(), QZMPBAudienceLeafFilterResult::kPreviousData));

  ASSERT_TRUE(logEvent("view", {}).ok());
  auto third = audience->resultsForBundling();
  ASSERT_TRUE(third.ok());
  auto previous = leafData(*third->front(), QZMPBAudienceLeafFilterResult::kPreviousData);
  ASSERT_TRUE(previous);
  EXPECT_EQ(*previous->protoBuffer(), bundled);
}

// One pass records sequence times start and start + 5. After two bundles with no change between
// them, the second bundle's current data keeps only start + 5.
TEST_F(AudienceEvaluation, AnUnchangedSequenceIsCutToItsLatestTime) {
  addEventFilter(1, 0, "buy", eventFilterData(0, "buy", {}, nullptr, {false, true, false}));
  const auto start = static_cast<std::int64_t>(clock->now());
  QZMAudienceTimestampsCache cache;
  ASSERT_TRUE(logEvent("buy", {}, 1, 1, &cache).ok());
  clock->advance(5);
  ASSERT_TRUE(logEvent("buy", {}, 2, 2, &cache).ok());
  ASSERT_TRUE(audience->resultsForBundling().ok());
  auto again = audience->resultsForBundling();
  ASSERT_TRUE(again.ok());
  auto current = leafData(*again->front(), QZMPBAudienceLeafFilterResult::kCurrentData);
  EXPECT_EQ(sequenceTimes(current.get()), (std::map<std::int32_t, std::vector<std::int64_t>>{{0, {start + 5}}}));
}

TEST_F(AudienceEvaluation, AudiencesWithNothingEvaluatedAreNotBundled) {
  // A row whose status and results are each a single zero word counts as nothing evaluated. It is
  // left out of the bundle, and code 6021 is logged once.
  Ptr<QZMPBResultData> zero = QZMPBResultData::initWithBuffer({});
  NANOObjectArray words{foundation::Object(std::int64_t{0})};
  NANOSetArray(zero.get(), QZMPBResultData::kStatus, &words);
  NANOSetArray(zero.get(), QZMPBResultData::kResults, &words);
  ASSERT_TRUE(database->updateFilterResults({{7, *zero->protoBuffer(), {}}}).ok());
  auto bundled = audience->resultsForBundling();
  ASSERT_TRUE(bundled.ok());
  EXPECT_TRUE(bundled->empty());
  EXPECT_EQ(linesWithCode(6021).size(), 1u);
}

TEST_F(AudienceEvaluation, SessionStartForgetsSessionScopedResults) {
  // Audience 1: a session-scoped dynamic filter and a plain one; audience 2:
  // a session-scoped filter alone.
  addEventFilter(1, 0, "buy", eventFilterData(0, "buy", {}, nullptr, {true, false, true}), true);
  addEventFilter(1, 1, "buy", eventFilterData(1, "buy"));
  addEventFilter(2, 0, "buy", eventFilterData(0, "buy", {}, nullptr, {false, false, true}), true);
  ASSERT_TRUE(logEvent("buy", {}).ok());
  // One event turns all three filters true, and the dynamic session-scoped filter records a time.
  ASSERT_EQ(state(1, 0) + state(1, 1) + state(2, 0), "TTT");
  ASSERT_EQ(dynamicTimes(1).count(0), 1u);
  const Data before = (*database->filterResultForAudienceID(1))->currentResults;

  // After clearing, filter 0 of audience 1 is unevaluated and loses its dynamic time, while filter
  // 1 stays true. The earlier current results become the previous results, and audience 2 is left
  // with no row at all.
  ASSERT_TRUE(audience->clearEvaluationResultsForSessionScopedFilters().ok());
  EXPECT_EQ(state(1, 0) + state(1, 1), "-T");
  EXPECT_TRUE(dynamicTimes(1).empty());
  EXPECT_EQ((*database->filterResultForAudienceID(1))->previousResults, before);
  EXPECT_FALSE(database->filterResultForAudienceID(2)->has_value());
}

// Dropping the results table makes every path that reads or writes results fail. Each path must
// return a failure and log its own code exactly once. All three calls run, in order, while the
// array is initialised and before any check; the bundling result is mapped onto a status through
// ok().
TEST_F(AudienceEvaluation, DatabaseFailuresFailThePass) {
  addEventFilter(1, 0, "buy", eventFilterData(0, "buy"));
  execute("DROP TABLE audience_filter_values");
  struct Case {
    foundation::Status status;
    std::int64_t code;
  } cases[] = {
      {logEvent("buy", {}), 6001},
      {audience->resultsForBundling().ok() ? foundation::Status() : qzm_errorWithCode(1, "failed"), 6019},
      {audience->clearEvaluationResultsForSessionScopedFilters(), 6041},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.status.ok()) << c.code;
    EXPECT_EQ(linesWithCode(c.code).size(), 1u) << c.code;
  }
}

}  // namespace

}  // namespace evaluation_test
