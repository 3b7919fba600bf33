/*
 * Exercises QZMEvent and its free helper functions on a ModelTest fixture that records monitor
 * lines, so each test checks both what an event holds and which message codes were logged. Events
 * are built with initWithOrigin, directly or through the fixture's make helper. They are then read
 * through their parameters, flags, proto message, stored encoding and edit form, and several are
 * rebuilt from those forms to check round trips. Tables of cases drive most tests, and many call
 * clearMonitorLines before a case so codes() reports only that case's lines. The last fixture
 * covers QZMEventAggregates creation and counter roll-over.
 */
#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "measurement/model/ModelTestKit.h"
#include "measurement/model/QZMEvent.h"
#include "measurement/model/QZMEventFunctions.h"
#include "measurement/proto/NANOFieldAccess.h"

namespace event_test {

namespace {

using namespace modeltest;

// Moves each dictionary into a QZMArray and wraps the array as one value, so a test can build item
// arrays from plain QZMDictionary entries instead of QZMObject wrappers.
QZMValue itemsValue(std::vector<QZMDictionary> items) {
  QZMArray array;
  for (auto& item : items) array.emplace_back(std::move(item));
  return QZMValue::initWithArray(std::move(array));
}

class Events : public ModelTest {
 protected:
  // Builds an event with timestamp 100 and previous timestamp 0. The defaults, a public "level_up"
  // from origin "app", are a pair the name table accepts, so a test only changes what it checks.
  std::unique_ptr<QZMEvent> make(const QZMDictionary& parameters, std::string_view name = "level_up",
                                 bool isPublic = true, std::string_view origin = "app") {
    return QZMEvent::initWithOrigin(origin, isPublic, name, 100, 0, parameters);
  }
};

// One row of the name table: the origin, public flag and name passed to initWithOrigin, and made,
// whether a non-null event is expected.
struct NameCase {
  std::string origin;
  bool isPublic;
  std::string name;
  bool made;
};

// The rows pin the limits. An origin of 32 bytes passes and 33 fails, and the same holds with
// "+qrl" appended, so the limit applies to the part before the suffix. A bare "+qrl" is refused. A
// name of 40 bytes passes and 41 fails, while 40 two-byte letters (80 bytes) pass and 41 fail, so
// the name limit counts characters. A cut-off UTF-8 sequence is refused. "zarnholt_thing" and
// "1st_level" pass only when not public.
std::vector<NameCase> nameCases() {
  std::string letters;  // 40 two-byte letters: valid, and longer in bytes than ASCII names
  for (int i = 0; i < 40; ++i) letters += "\xD0\xB6";
  return {
      {"app", true, "level_up", true},
      {"partner+qrl", true, "level_up", true},
      {"+qrl", true, "level_up", false},
      {"", true, "level_up", false},
      {"a b", true, "level_up", false},
      {"a b+qrl", true, "level_up", false},
      {"oooooooooooooooooooooooooooooooo", true, "level_up", true},    // 32
      {"ooooooooooooooooooooooooooooooooo", true, "level_up", false},  // 33
      {"app", true, "zarnholt_thing", false},
      {"app", false, "zarnholt_thing", true},
      {"app", true, "1st_level", false},
      {"app", false, "1st_level", true},
      {"app", true, "session_start", false},
      {"auto", false, "_s", true},
      {"app", false, "", false},
      {"app", false, std::string(41, 'n'), false},
      {"app", false, std::string(40, 'n'), true},
      {"app", true, "level_u", true},
      {"ap", true, "level_up", true},
      {"app", true, "zarnholt", true},
      {"app", true, "a\xC3\xB1o", true},
      {"app", true, "a\xC3", false},
      {"app", true, letters, true},
      {"app", true, letters + "\xD0\xB6", false},
      {"oooooooooooooooooooooooooooooooo+qrl", false, "_s", true},
      {"ooooooooooooooooooooooooooooooooo+qrl", false, "_s", false},
  };
}

// Flattens monitor lines into one string, one entry per line with level, code, message and its
// contexts joined by " | ", so two runs can be compared for identical logging with a single
// equality.
std::string described(const std::vector<testkit::MonitorLine>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += std::to_string(line.level) + " " + std::to_string(line.messageCode) + " " + line.message;
    for (const auto& context : line.contexts) out += " | " + context;
    out += "\n";
  }
  return out;
}

// Creates each row with an empty parameter dictionary and checks only whether a non-null event
// results; the streamed text names the failing row.
TEST_F(Events, OriginAndNameDecideWhetherAnEventIsMade) {
  for (const auto& c : nameCases()) {
    EXPECT_EQ(QZMEvent::initWithOrigin(c.origin, c.isPublic, c.name, 1, 0, QZMDictionary{}) != nullptr, c.made)
        << c.origin << " " << c.name << " public " << c.isPublic;
  }
}

// A thread that made an event with one origin and name may not pass another
// pair, or the same pair under other rules, without its checks: each case,
// right after each other case and after itself, is made or refused and logs
// exactly as on a thread that made no event before.
TEST_F(Events, WhatWasMadeBeforeChangesNoOtherEventsNamesOrLines) {
  const std::vector<NameCase> cases = nameCases();
  // Clears the monitor first so the returned text holds only this creation's lines; the outcome
  // and that text are compared as one pair.
  auto make = [&](const NameCase& c) {
    clearMonitorLines();
    const bool made = QZMEvent::initWithOrigin(c.origin, c.isPublic, c.name, 1, 0, QZMDictionary{}) != nullptr;
    return std::pair(made, described(monitorLines()));
  };
  std::vector<std::pair<bool, std::string>> alone;
  for (const auto& c : cases) {
    // Each baseline is taken on a new thread that has made no event before, so state left by
    // earlier creations cannot reach it; joining before reading alone ensures the push_back has
    // finished.
    std::thread fresh([&] { alone.push_back(make(c)); });
    fresh.join();
    EXPECT_EQ(alone.back().first, c.made) << c.origin << " " << c.name << " public " << c.isPublic;
  }
  // Runs every ordered pair of rows on the test thread, a row followed by itself included: 26 rows
  // give 676 pairs, each comparing the second creation with its fresh-thread baseline.
  for (std::size_t before = 0; before < cases.size(); ++before) {
    for (std::size_t after = 0; after < cases.size(); ++after) {
      // The first creation's result is thrown away; it only leaves behind whatever state making
      // that event leaves.
      make(cases[before]);
      EXPECT_EQ(make(cases[after]), alone[after])
          << cases[after].origin << " " << cases[after].name << " public " << cases[after].isPublic << " after "
          << cases[before].origin << " " << cases[before].name << " public " << cases[before].isPublic;
    }
  }
}

TEST_F(Events, ParametersAreCleanedAndTheOriginRecorded) {
  // Non-public event: the caller's "_o" is overwritten with the origin "app", and "1bad" is kept
  // as given.
  auto event = make({{"score", 10}, {"_o", "spoofed"}, {"1bad", 1}}, "level_up", false);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->parameters(), (QZMParameters{{"score", i64(10)}, {"_o", str("app")}, {"1bad", i64(1)}}));
  // Public event with the same spoofed "_o": the value is still overwritten, and error 3 is added
  // with "_ev" naming "_o".
  auto published = make({{"score", 10}, {"_o", "spoofed"}});
  ASSERT_TRUE(published);
  EXPECT_EQ(published->parameters(),
            (QZMParameters{{"score", i64(10)}, {"_o", str("app")}, {"_err", i64(3)}, {"_ev", str("_o")}}));
  EXPECT_EQ(published->origin(), "app");
  EXPECT_EQ(published->name(), "level_up");
  // Timestamp 100 comes from make.
  EXPECT_EQ(published->timestamp(), 100);
}

TEST_F(Events, APreviousTimeAfterTheTimeIsLoggedButAccepted) {
  // Previous timestamp 10 is later than timestamp 5; the event still keeps 10, and one line with
  // code 16002 is logged.
  auto event = QZMEvent::initWithOrigin("app", true, "level_up", 5, 10, QZMDictionary{});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->previousTimestamp(), 10);
  EXPECT_EQ(linesWithCode(16002).size(), 1u);
}

TEST_F(Events, ConversionsNeedAValueWithACurrency) {
  // A "_c" flag with a value but no currency: the event is not a conversion, "_c" and "value" are
  // both gone, and error 19 names "currency".
  auto conversion = make({{"_c", QZMValue::initWithInt64(1)}, {"value", 9.5}}, "level_up", false);
  ASSERT_TRUE(conversion);
  EXPECT_FALSE(conversion->isConversion());
  EXPECT_EQ(conversion->parameters(), (QZMParameters{{"_o", str("app")}, {"_err", i64(19)}, {"_ev", str("currency")}}));

  // On "ad_impression", a text "value" is dropped with error 18 naming "value", and the currency
  // stays.
  auto impression = make({{"value", "lots"}, {"currency", "EUR"}}, "ad_impression");
  ASSERT_TRUE(impression);
  EXPECT_EQ(impression->parameters(),
            (QZMParameters{{"currency", str("EUR")}, {"_o", str("app")}, {"_err", i64(18)}, {"_ev", str("value")}}));

  // A purchase with both value and currency starts as a non-conversion, and clearing the flag then
  // adds no error.
  auto purchase = make({{"value", 9.5}, {"currency", "EUR"}}, "purchase");
  ASSERT_TRUE(purchase);
  EXPECT_FALSE(purchase->isConversion());
  purchase->setConversion(false);  // nothing to take away
  EXPECT_FALSE(purchase->parameters().contains("_err"));
  purchase->setConversion(true);
  EXPECT_TRUE(purchase->isConversion());
  // Clearing the flag after it was set leaves error 10 behind; setting it again removes that
  // error, as the next steps check.
  purchase->setConversion(false);
  EXPECT_FALSE(purchase->isConversion());
  EXPECT_EQ(purchase->parameters().at("_err"), i64(10));
  purchase->setConversion(true);  // passes again: the limit error goes
  EXPECT_TRUE(purchase->isConversion());
  EXPECT_FALSE(purchase->parameters().contains("_err"));

  // With no currency, setConversion(true) does not take: the value is removed and error 19 is
  // recorded, the same outcome as "_c" at creation.
  auto noCurrency = make({{"value", 9.5}}, "purchase");
  noCurrency->setConversion(true);
  EXPECT_FALSE(noCurrency->isConversion());
  EXPECT_FALSE(noCurrency->parameters().contains("value"));
  EXPECT_EQ(noCurrency->parameters().at("_err"), i64(19));
}

TEST_F(Events, FlagsLiveInReservedParameters) {
  auto event = make({});
  EXPECT_FALSE(event->isRealtime());
  event->setRealtime(true);
  event->setDebug(true);
  EXPECT_TRUE(event->isRealtime());
  EXPECT_TRUE(event->isDebug());
  // Realtime is stored as "_r" = 1, and clearing a flag removes its key instead of writing 0.
  EXPECT_EQ(event->parameters().at("_r"), i64(1));
  event->setRealtime(false);
  event->setDebug(false);
  EXPECT_FALSE(event->parameters().contains("_r"));
  EXPECT_FALSE(event->parameters().contains("_dbg"));

  // A caller-supplied text "_r" on a non-public event does not count as realtime; one 16006 line
  // is logged with the event name as its only context.
  auto odd = make({{"_r", "yes"}}, "level_up", false);
  EXPECT_FALSE(odd->isRealtime());
  ASSERT_EQ(linesWithCode(16006).size(), 1u);
  EXPECT_EQ(linesWithCode(16006)[0].contexts, std::vector<std::string>{"level_up"});
}

TEST_F(Events, ScreenParametersAreAddedOnlyWhenAllAreUsable) {
  // The rows show the rule. "_si" must be a number, integer or floating. "_sc" and "_sn" may be
  // absent, but if present they must be usable text. One bad entry refuses the whole set, so
  // expected is empty whenever added is false. An empty class logs 13001 then 16003, and a
  // 501-character name logs 13000 then 16004.
  struct Case {
    std::string label;
    QZMDictionary screen;
    bool added;
    std::vector<std::int64_t> codes;
    QZMParameters expected;  // the screen entries afterwards
  } cases[] = {
      {"plain objects", {{"_si", 5}, {"_sc", "Controller"}, {"_sn", "Home"}}, true, {},
       {{"_si", i64(5)}, {"_sc", str("Controller")}, {"_sn", str("Home")}}},
      {"typed values", {{"_si", i64(6)}, {"_sn", str("Home")}}, true, {}, {{"_si", i64(6)}, {"_sn", str("Home")}}},
      {"a floating screen id", {{"_si", 1.5}}, true, {}, {{"_si", dbl(1.5)}}},
      {"no screen id", {{"_sc", "Controller"}}, false, {}, {}},
      {"a screen id as text", {{"_si", "5"}}, false, {}, {}},
      {"an empty screen class", {{"_si", 5}, {"_sc", ""}}, false, {13001, 16003}, {}},
      {"a screen class that is no text", {{"_si", 5}, {"_sc", 7}}, false, {}, {}},
      {"a screen name over the limit", {{"_si", 5}, {"_sn", std::string(501, 'n')}}, false, {13000, 16004}, {}},
      {"nothing", {}, false, {}, {}},
  };
  // Each case starts from a new event with one ordinary parameter and clears the monitor after
  // creating it, so codes() holds only what addScreenParameters logged.
  for (const auto& c : cases) {
    auto event = make({{"score", 1}});
    clearMonitorLines();
    EXPECT_EQ(event->addScreenParameters(c.screen), c.added) << c.label;
    EXPECT_EQ(codes(), c.codes) << c.label;
    EXPECT_EQ(QZMScreenParametersFromParameters(event->parameters()), c.expected) << c.label;
  }
  // An event that already holds "_sn" refuses new screen entries, even though "_si" 5 alone passes
  // on a fresh event.
  auto event = make({{"_sn", "Old"}}, "level_up", false);
  EXPECT_FALSE(event->addScreenParameters({{"_si", 5}}));  // already has screen information
}

TEST_F(Events, AppliedParametersNeverReplaceTheEventsOwn) {
  auto event = make({{"score", 10}});
  // Applied keys only fill gaps: "score" keeps 10 and "bonus" is added. On this public event,
  // "1bad" is dropped with error 3 naming it.
  event->applyParameters({{"score", 99}, {"bonus", 5}, {"1bad", 1}}, true);
  EXPECT_EQ(event->parameters(),
            (QZMParameters{{"score", i64(10)}, {"bonus", i64(5)}, {"_o", str("app")}, {"_err", i64(3)},
                           {"_ev", str("1bad")}}));
  // An empty set changes nothing; the five entries score, bonus, _o, _err and _ev remain.
  event->applyParameters({}, true);
  EXPECT_EQ(event->parameters().size(), 5u);
}

TEST_F(Events, CopiesAreRemadeWithInternalRules) {
  auto event = QZMEvent::initWithOrigin("app", true, "level_up", 100, 50, QZMDictionary{{"score", 10}});
  // A plain copy keeps the parameters and the previous timestamp 50; copyWithPreviousTimestamp
  // changes only the previous timestamp.
  auto copy = event->copy();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->parameters(), event->parameters());
  EXPECT_EQ(copy->previousTimestamp(), 50);
  auto earlier = event->copyWithPreviousTimestamp(20);
  EXPECT_EQ(earlier->previousTimestamp(), 20);
  EXPECT_EQ(earlier->timestamp(), 100);
  // copyWithParameters replaces the parameters outright and applies the internal rules. "_o" is
  // reset to the origin, "_internal" survives, and the source's "score" is not carried over.
  auto other = event->copyWithParameters(QZMDictionary{{"_o", "elsewhere"}, {"_internal", 1}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->parameters(), (QZMParameters{{"_o", str("app")}, {"_internal", i64(1)}}));
}

TEST_F(Events, EveryValueTypeSurvivesTheMessage) {
  const QZMParameters values{
      {"text", str("h\xC3\xA9llo \xF0\x9F\x98\x80")},
      {"empty", str("")},
      {"count", i64(-42)},
      {"big", i64(std::numeric_limits<std::int64_t>::max())},
      {"ratio", dbl(0.125)},
      {"whole", dbl(3.0)},
  };
  // The origin has a "+qrl" suffix and the name is internal, so the event is made as non-public.
  // 1234.5678 seconds is written as 1234567 milliseconds, truncated rather than rounded to
  // 1234568, and 1.5 is written as 1500.
  auto event = QZMEvent::initWithOrigin("partner+qrl", false, "_x", 1234.5678, 1.5, values);
  ASSERT_TRUE(event);
  auto message = event->protoEvent();
  ASSERT_TRUE(message);
  EXPECT_EQ(NANOGetString(message.get(), QZMPBEvent::kName), "_x");
  EXPECT_EQ(NANOGetInt64(message.get(), QZMPBEvent::kTimestampMillis), 1234567);
  EXPECT_EQ(NANOGetInt64(message.get(), QZMPBEvent::kPreviousTimestampMillis), 1500);

  // Through the wire bytes, as the database stores it.
  auto bytes = message->protoBuffer();
  ASSERT_TRUE(bytes);
  // The decoded message is a separate object, so the checks below test the encoding, not a shared
  // in-memory message.
  auto decoded = QZMPBEvent::initWithBuffer(*bytes);
  ASSERT_TRUE(decoded);
  auto back = QZMEvent::initWithEventProto(decoded.get());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->parameters(), event->parameters());
  EXPECT_EQ(back->origin(), "partner+qrl");
  EXPECT_EQ(back->name(), "_x");
  // The sub-millisecond part is lost on the round trip, so 1234.5678 comes back as 1234.567.
  EXPECT_EQ(back->timestamp(), 1234.567);
  EXPECT_EQ(back->previousTimestamp(), 1.5);

  // Doubles stay doubles and integers integers.
  auto params = NANOGetArray<QZMPBEventParam>(message.get(), QZMPBEvent::kParams);
  // Each param sets only the field matching its value's type; 3.0 keeps the double field, and none
  // of these params uses the float field.
  for (const auto& param : *params) {
    const std::string name = *NANOGetString(param.get(), QZMPBEventParam::kName);
    const QZMValue& value = event->parameters().at(name);
    EXPECT_EQ(NANOHasField(param.get(), QZMPBEventParam::kDoubleValue), value.isDouble()) << name;
    EXPECT_EQ(NANOHasField(param.get(), QZMPBEventParam::kIntValue), value.isInt64()) << name;
    EXPECT_EQ(NANOHasField(param.get(), QZMPBEventParam::kStringValue), value.isString()) << name;
    EXPECT_FALSE(NANOHasField(param.get(), QZMPBEventParam::kFloatValue)) << name;
  }
}

// Stored events are written straight from their parameters: the bytes must
// be those of the message without its name, whatever the values.
TEST_F(Events, TheStoredEncodingIsTheMessageWithoutItsName) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The rows cover encoding edge cases. Lengths 100 and 300 sit either side of the one-byte varint
  // limit of 127, and 300 as an integer also needs two varint bytes. The int64 minimum and
  // negatives take the longest varints. The doubles include negative zero, a denormal, infinity
  // and NaN, whose bits must match exactly. The far time 9.2e15 seconds is 9.2e18 milliseconds,
  // just under the int64 maximum of about 9.22e18.
  const struct Row {
    const char* shape;
    QZMDictionary parameters;
    double timestamp;
    double previousTimestamp;
    // Item arrays are kept on the events that take items.
    const char* name = "_x";
  } rows[] = {
      {"no parameters but the origin", {}, 100, 0},
      {"texts", {{"plain", "castle"}, {"empty", ""}, {"unicode", "h\xC3\xA9llo \xF0\x9F\x98\x80"}}, 1.0005, 0},
      {"a text past one length byte", {{"long", std::string(100, 'x')}, {"longer", std::string(300, 'y')}}, 7, 0},
      {"integers",
       {{"zero", 0},
        {"one", 1},
        {"negative", -1},
        {"two_bytes", 300},
        {"largest", std::numeric_limits<std::int64_t>::max()},
        {"smallest", std::numeric_limits<std::int64_t>::min()}},
       1700000000.123,
       1699999999.5},
      {"doubles",
       {{"half", 0.5},
        {"negative_zero", -0.0},
        {"whole", 3.0},
        {"tiny", std::numeric_limits<double>::denorm_min()},
        {"infinite", std::numeric_limits<double>::infinity()},
        {"not_a_number", nan}},
       1e9,
       0},
      {"items",
       {{"items", QZMArray{QZMDictionary{{"item_id", "a"}, {"price", 2.5}, {"quantity", 3}},
                           QZMDictionary{{"item_id", "b"}, {"item_name", "\xC3\xA9t\xC3\xA9"}}}},
        {"value", 5},
        {"currency", "EUR"}},
       42,
       41,
       "purchase"},
      {"items whose entries were never typed", {{"items", itemsValue({{{"item_id", "a"}}, {}})}}, 42, 0, "purchase"},
      {"no items", {{"items", QZMArray{}}}, 42, 0, "purchase"},
      {"far times", {{"a", 1}}, 9.2e15, 1e-3},
  };
  // Builds the full message, clears its name and compares its bytes with the event's direct
  // encoding, so the name must be the only difference between the two paths.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shape);
    auto event = QZMEvent::initWithOrigin("app", false, row.name, row.timestamp, row.previousTimestamp, row.parameters);
    ASSERT_TRUE(event);
    auto message = event->protoEvent();
    ASSERT_TRUE(message && NANOClearField(message.get(), QZMPBEvent::kName));
    EXPECT_EQ(event->encodedWithoutName(), message->protoBuffer());
  }
}

TEST_F(Events, NoPreviousTimeWritesNoField) {
  // make passes previous timestamp 0, which writes no field; reading the message back gives 0
  // again.
  auto event = make({});
  auto message = event->protoEvent();
  EXPECT_FALSE(NANOHasField(message.get(), QZMPBEvent::kPreviousTimestampMillis));
  auto back = QZMEvent::initWithEventProto(message.get());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->previousTimestamp(), 0);
}

TEST_F(Events, ItemsBecomeNestedMessagesAndAreNotReadBack) {
  auto event = make({{"items", QZMObject(QZMArray{QZMObject(QZMDictionary{{"item_id", "a"}, {"price", 2.5}}),
                                                   QZMObject(QZMDictionary{{"item_id", "b"}})})},
                     {"value", 5},
                     {"currency", "EUR"}},
                    "purchase");
  ASSERT_TRUE(event);
  auto message = event->protoEvent();
  auto params = *NANOGetArray<QZMPBEventParam>(message.get(), QZMPBEvent::kParams);
  auto items = std::find_if(params.begin(), params.end(), [](const auto& p) {
    return NANOGetString(p.get(), QZMPBEventParam::kName) == "items";
  });
  ASSERT_NE(items, params.end());
  // Array elements are nested params under kParamValue with no name of their own, and each
  // element's entries are again nested params holding a name and a typed value.
  auto elements = *NANOGetArray<QZMPBEventParam>(items->get(), QZMPBEventParam::kParamValue);
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_FALSE(NANOHasField(elements[0].get(), QZMPBEventParam::kName));
  auto first = *NANOGetArray<QZMPBEventParam>(elements[0].get(), QZMPBEventParam::kParamValue);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(NANOGetString(first[0].get(), QZMPBEventParam::kName), "item_id");
  EXPECT_EQ(NANOGetString(first[0].get(), QZMPBEventParam::kStringValue), "a");
  EXPECT_EQ(NANOGetDouble(first[1].get(), QZMPBEventParam::kDoubleValue), 2.5);

  clearMonitorLines();
  // Reading the message back drops "items" and logs one 15002, the same code a float-only
  // parameter draws in the refusal test.
  auto back = QZMEvent::initWithEventProto(message.get());
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->parameters().contains("items"));
  EXPECT_TRUE(back->parameters().contains("value"));
  EXPECT_EQ(codes(), std::vector<std::int64_t>{15002});
}

TEST_F(Events, MessagesThatCannotBeEventsAreRefused) {
  // Builds a parameter message with an optional name and the fields set by fill, wrapped as a
  // NANOObject for an event's params array.
  auto param = [](std::optional<std::string> name, std::function<void(QZMPBEventParam*)> fill) {
    std::shared_ptr<QZMPBEventParam> message = QZMPBEventParam::initWithMessageInfo(nullptr);
    if (name) NANOSetString(message.get(), QZMPBEventParam::kName, *name);
    fill(message.get());
    return NANOObject(message);
  };
  auto text = [](const char* value) {
    return [value](QZMPBEventParam* p) { NANOSetString(p, QZMPBEventParam::kStringValue, value); };
  };
  // Builds an event message with an optional name, timestamp 2000 ms and the given params, so each
  // case differs only in name and params.
  auto event = [](std::optional<std::string> name, NANOObjectArray params) {
    std::unique_ptr<QZMPBEvent> message = QZMPBEvent::initWithMessageInfo(nullptr);
    if (name) NANOSetString(message.get(), QZMPBEvent::kName, *name);
    NANOSetInt64(message.get(), QZMPBEvent::kTimestampMillis, 2000);
    NANOSetArray(message.get(), QZMPBEvent::kParams, &params);
    return message;
  };
  // Name "f" and the 32-bit float 1.0 (tag 4), which this side never writes.
  const foundation::Data floatBytes{0x0A, 0x01, 'f', 0x25, 0x00, 0x00, 0x80, 0x3F};
  // Parsed from raw bytes because the helpers above cannot set the float field; the assert
  // confirms the parse produced it.
  std::shared_ptr<QZMPBEventParam> floatMessage = QZMPBEventParam::initWithBuffer(floatBytes);
  ASSERT_TRUE(floatMessage);
  ASSERT_TRUE(NANOHasField(floatMessage.get(), QZMPBEventParam::kFloatValue));
  const NANOObject floatParam(floatMessage);
  // The rows separate skipped parameters, after which the event is still made, from refused
  // messages. Refusal comes from an "_o" that is not text, no "_o" at all (which logs nothing), no
  // name, or an origin that the name rules refuse.
  struct Case {
    std::string label;
    std::unique_ptr<QZMPBEvent> message;
    bool made;
    std::vector<std::int64_t> codes;
  } cases[] = {
      {"an unnamed parameter is skipped", event("_x", {param("_o", text("app")), param(std::nullopt, text("v"))}),
       true, {15000}},
      {"a float-only parameter is skipped", event("_x", {param("_o", text("app")), floatParam}), true, {15002}},
      {"an origin that is not text",
       event("_x", {param("_o", [](QZMPBEventParam* p) { NANOSetInt64(p, QZMPBEventParam::kIntValue, 1); })}), false,
       {15001}},
      {"no origin", event("_x", {param("a", text("v"))}), false, {}},
      {"no name", event(std::nullopt, {param("_o", text("app"))}), false, {13001}},
      {"a refused origin", event("_x", {param("_o", text("a b"))}), false, {13002}},
  };
  for (auto& c : cases) {
    clearMonitorLines();
    auto made = QZMEvent::initWithEventProto(c.message.get());
    EXPECT_EQ(made != nullptr, c.made) << c.label;
    EXPECT_EQ(codes(), c.codes) << c.label;
  }
  EXPECT_EQ(QZMEvent::initWithEventProto(nullptr), nullptr);
}

TEST_F(Events, EditFormsUsePublicNamesAndPlainValues) {
  // The internal "_vs" carrying "items" becomes the public "screen_view" in the form; "items" is
  // left out and error 21 is recorded, with "_ev" naming the internal name.
  auto event = make({{"items", QZMObject(QZMArray{QZMObject(QZMDictionary{{"item_id", "a"}, {"quantity", 2}})})},
                     {"ratio", 0.5},
                     {"label", "x"}},
                    "_vs", false);
  ASSERT_TRUE(event);
  QZMEditEvent edit = event->editEvent();
  EXPECT_EQ(edit.name, "screen_view");
  EXPECT_EQ(edit.timestamp, 100);
  const foundation::Dictionary expected{
      {"label", "x"}, {"ratio", 0.5}, {"_o", "app"},
      {"_err", 21},  // "items" belongs to ecommerce events only
      {"_ev", "_vs"},
  };
  EXPECT_EQ(edit.parameters, expected);
  // 0.5 stays floating in the plain form, just as integers stay integers for the purchase below.
  EXPECT_TRUE(edit.parameters.at("ratio").isFloating());

  auto purchase = make({{"items", QZMObject(QZMArray{QZMObject(QZMDictionary{{"item_id", "a"}, {"quantity", 2}})})},
                        {"value", 3},
                        {"currency", "EUR"}},
                       "purchase");
  // For a purchase the items come out as a plain array of dictionaries, and the integer value 3
  // stays an integer.
  QZMEditEvent form = purchase->editEvent();
  EXPECT_EQ(form.name, "purchase");
  EXPECT_EQ(form.parameters.at("items"),
            foundation::Object(foundation::Array{foundation::Dictionary{{"item_id", "a"}, {"quantity", 2}}}));
  EXPECT_TRUE(form.parameters.at("value").isInteger());

  // Converting the form back gives the same parameters, with the origin read from "_o".
  auto back = QZMEvent::eventFromEditEvent(form);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->parameters(), purchase->parameters());
  EXPECT_EQ(back->origin(), "app");

  // The public name maps back to "_vs" and "_o" sets the origin. The previous timestamp comes back
  // as 0.
  form.name = "screen_view";
  form.parameters["_o"] = "auto";
  auto renamed = QZMEvent::eventFromEditEvent(form);
  EXPECT_EQ(renamed->name(), "_vs");
  EXPECT_EQ(renamed->origin(), "auto");
  EXPECT_EQ(renamed->previousTimestamp(), 0);
  // An "_o" that is not text gives origin "app".
  form.parameters["_o"] = 5;
  EXPECT_EQ(QZMEvent::eventFromEditEvent(form)->origin(), "app");
}

TEST_F(Events, ParameterMessagesSkipUntypedAndDeepValues) {
  const QZMDictionary parameters{
      {"plain", "not typed"},
      {"items", itemsValue({{{"inner", itemsValue({{{"a", i64(1)}}})}, {"ok", i64(2)}}})},
  };
  // Builds messages for a non-public "purchase". "plain" yields no message, and inside the item
  // entry the nested "inner" array is dropped, leaving only "ok". Codes 16007 and 16005 are logged
  // in that order.
  auto messages = QZMEventParamMessagesFromParameters(parameters, "purchase", false);
  ASSERT_EQ(messages.size(), 1u);
  auto elements = *NANOGetArray<QZMPBEventParam>(messages[0].get(), QZMPBEventParam::kParamValue);
  ASSERT_EQ(elements.size(), 1u);
  auto children = *NANOGetArray<QZMPBEventParam>(elements[0].get(), QZMPBEventParam::kParamValue);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(NANOGetString(children[0].get(), QZMPBEventParam::kName), "ok");
  EXPECT_EQ(codes(), (std::vector<std::int64_t>{16007, 16005}));

  // Across these two lookups, exactly one 23156 line is logged.
  EXPECT_TRUE(QZMEventParamsContainName(messages, "items"));
  EXPECT_FALSE(QZMEventParamsContainName(messages, "plain"));
  EXPECT_EQ(linesWithCode(23156).size(), 1u);
}

TEST_F(Events, Classification) {
  auto named = [&](const char* name, QZMDictionary parameters = {}) { return make(parameters, name, false); };
  // Only "_err" counts as an error event, and null is not one; these three calls log one 18004
  // line in all.
  EXPECT_TRUE(QZMIsErrorEvent(named("_err").get()));
  EXPECT_FALSE(QZMIsErrorEvent(named("_e").get()));
  EXPECT_FALSE(QZMIsErrorEvent(nullptr));
  EXPECT_EQ(linesWithCode(18004).size(), 1u);
  EXPECT_FALSE(QZMIsNonErrorEventName("_err"));
  EXPECT_TRUE(QZMIsNonErrorEventName("_e"));

  EXPECT_TRUE(QZMIsSubscriptionEvent(named("_assc").get()));
  EXPECT_TRUE(QZMIsSubscriptionEvent(named("_assr").get()));
  // "_iap" is a subscription only with an integer "subscription"; a double 1.0 or no entry does
  // not count.
  EXPECT_TRUE(QZMIsSubscriptionEvent(named("_iap", {{"subscription", 1}}).get()));
  EXPECT_FALSE(QZMIsSubscriptionEvent(named("_iap", {{"subscription", 1.0}}).get()));
  EXPECT_FALSE(QZMIsSubscriptionEvent(named("_iap").get()));

  for (const char* name : {"ecommerce_purchase", "_f", "_iap", "purchase", "refund"}) {
    EXPECT_TRUE(QZMIsDefaultConversionEventName(name)) << name;
  }
  EXPECT_FALSE(QZMIsDefaultConversionEventName("_s"));
  EXPECT_TRUE(QZMIsPurchaseEventName("ecommerce_purchase"));
  EXPECT_FALSE(QZMIsPurchaseEventName("refund"));

  // QZMEventArrayItemCount adds up elements across the array parameters: two items plus the one
  // element of "also" give 3, and null gives 0.
  auto basket = make({{"items", QZMObject(QZMArray{QZMObject(QZMDictionary{{"item_id", "a"}}),
                                                   QZMObject(QZMDictionary{{"item_id", "b"}})})},
                      {"also", QZMValue::initWithArray({QZMObject(QZMDictionary{})})}},
                     "purchase", false);
  EXPECT_EQ(QZMEventArrayItemCount(basket.get()), 3);
  EXPECT_EQ(QZMEventArrayItemCount(nullptr), 0);
}

TEST_F(Events, ParameterDictionaryHelpers) {
  // Screen keys here are "_sn" and "_si"; removing dxd keys drops "dxd_a" but keeps the bare
  // "dxd".
  const QZMParameters parameters{{"_sn", str("Home")}, {"_si", i64(1)}, {"dxd_a", i64(1)}, {"dxd", i64(2)}};
  EXPECT_TRUE(QZMHasScreenParameters(parameters));
  EXPECT_FALSE(QZMHasScreenParameters(QZMParameters{{"dxd", i64(2)}}));
  EXPECT_EQ(QZMScreenParametersFromParameters(parameters), (QZMParameters{{"_sn", str("Home")}, {"_si", i64(1)}}));
  EXPECT_EQ(QZMParametersRemovingDxdKeys(parameters),
            (QZMParameters{{"_sn", str("Home")}, {"_si", i64(1)}, {"dxd", i64(2)}}));
}

TEST_F(Events, SessionStartCarriesTheSessionAndTheScreenOrBackground) {
  QZMSetScreenParametersProvider([] { return QZMDictionary{{"_si", i64(9)}, {"_sn", str("Home")}}; });
  // The session id is the timestamp cut to whole seconds, so 1700000000.9 gives 1700000000. "_sno"
  // carries the session number 3, and the screen entries come from the provider.
  auto foreground = QZMSessionStartEvent(QZMObject(3), false, 1700000000.9);
  ASSERT_TRUE(foreground);
  EXPECT_EQ(foreground->name(), "_s");
  EXPECT_EQ(foreground->origin(), "auto");
  EXPECT_EQ(foreground->parameters(), (QZMParameters{{"_sid", i64(1700000000)},
                                                     {"_sno", i64(3)},
                                                     {"_si", i64(9)},
                                                     {"_sn", str("Home")},
                                                     {"_o", str("auto")}}));
  // In the background, "_aib" = 1 is set and no screen entries are added, even though the provider
  // is still set.
  auto background = QZMSessionStartEvent(QZMObject(4), true, 10);
  EXPECT_EQ(background->parameters(),
            (QZMParameters{{"_sid", i64(10)}, {"_sno", i64(4)}, {"_aib", i64(1)}, {"_o", str("auto")}}));
  // Clearing the provider means a foreground start carries no screen entries.
  QZMSetScreenParametersProvider(nullptr);
  auto plain = QZMSessionStartEvent(QZMObject(5), false, 10);
  EXPECT_FALSE(QZMHasScreenParameters(plain->parameters()));
}

class Aggregates : public ModelTest {};

TEST_F(Aggregates, MadeOnlyWithAnInternalNameAndNonNegativeCounts) {
  // Fields not passed to initWithName start at 0, except lastSamplingRate at 1 and the sampled
  // complex event ID, which starts empty.
  auto aggregates = QZMEventAggregates::initWithName("_e", 1, 2, 3, 4.5);
  ASSERT_TRUE(aggregates);
  EXPECT_EQ(aggregates->lifetimeCount(), 1);
  EXPECT_EQ(aggregates->currentBundleCount(), 2);
  EXPECT_EQ(aggregates->currentSessionCount(), 3);
  EXPECT_EQ(aggregates->lastFireTimestamp(), 4.5);
  EXPECT_EQ(aggregates->lastBundledTimestamp(), 0);
  EXPECT_EQ(aggregates->lastSampledComplexEventID(), std::nullopt);
  EXPECT_EQ(aggregates->lastSamplingRate(), 1);
  EXPECT_FALSE(aggregates->lastExemptFromSampling());
  EXPECT_EQ(aggregates->lastBundledDay(), 0);

  // A refused name makes no aggregates, and each negative count is refused too; only the three
  // negative-count tries log 17000.
  EXPECT_FALSE(QZMEventAggregates::initWithName("a b", 0, 0, 0, 0));
  for (auto counts : {std::array{-1, 0, 0}, std::array{0, -1, 0}, std::array{0, 0, -1}}) {
    EXPECT_FALSE(QZMEventAggregates::initWithName("_e", counts[0], counts[1], counts[2], 0));
  }
  EXPECT_EQ(linesWithCode(17000).size(), 3u);
}

TEST_F(Aggregates, CountsRollOverToZeroAtTheTop) {
  constexpr std::int32_t kTop = std::numeric_limits<std::int32_t>::max();
  struct Case {
    void (QZMEventAggregates::*increment)();
    std::int32_t (QZMEventAggregates::*count)() const;
    std::int64_t code;
  } cases[] = {
      {&QZMEventAggregates::incrementLifetimeCount, &QZMEventAggregates::lifetimeCount, 17001},
      {&QZMEventAggregates::incrementCurrentBundleCount, &QZMEventAggregates::currentBundleCount, 17002},
      {&QZMEventAggregates::incrementCurrentSessionCount, &QZMEventAggregates::currentSessionCount, 17003},
  };
  for (const auto& c : cases) {
    clearMonitorLines();
    // Starting from 2147483646, one increment reaches 2147483647 with nothing logged, and the next
    // wraps to 0 and logs that counter's own code.
    auto aggregates = QZMEventAggregates::initWithName("_e", kTop - 1, kTop - 1, kTop - 1, 0);
    ((*aggregates).*c.increment)();
    EXPECT_EQ(((*aggregates).*c.count)(), kTop);
    EXPECT_TRUE(codes().empty());
    ((*aggregates).*c.increment)();
    EXPECT_EQ(((*aggregates).*c.count)(), 0);
    EXPECT_EQ(codes(), std::vector<std::int64_t>{c.code});
  }
}

}  // namespace

}  // namespace event_test
