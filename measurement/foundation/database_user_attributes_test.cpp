/*
 * Tests of how the database stores and reads back user attributes and conditional user properties.
 * Small helpers build attributes, properties and named proto events. Each test writes through the
 * database object, sometimes rewrites tables with its own SQL via execute, and then compares what
 * the query methods return, including error codes, error descriptions and logged lines counted by
 * linesWithCode. Two tests check that reads kept between calls follow every change to their
 * tables, including changes rolled back. One generates tables at random to check
 * conditionalUserPropertiesMayChange against the three reads it stands in for.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string_view>

#include "measurement/foundation/testkit/DatabaseTestKit.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"

namespace database_user_attributes_test {

namespace {

using foundation::Data;
using foundation::Object;

// Only the name is set; the pointer is to const so it can be assigned to a property's triggered,
// timed-out or expired event.
std::shared_ptr<const QZMPBEvent> protoEvent(const std::string& name) {
  std::shared_ptr<QZMPBEvent> event = QZMPBEvent::initWithBuffer({});
  NANOSetString(event.get(), QZMPBEvent::kName, name);
  return event;
}

std::string eventName(const std::shared_ptr<const QZMPBEvent>& event) {
  return event ? NANOGetString(event.get(), QZMPBEvent::kName).value_or("") : "<none>";
}

// Fields go in the order origin, name, value, set time, which is the order the brace initializer
// fills them.
QZMStoredUserAttribute attribute(const std::string& name, Object value, double setTimestamp = 100,
                                 const std::string& origin = "app") {
  return {origin, name, std::move(value), setTimestamp};
}

class UserAttributes : public testkit::DatabaseTest {};

TEST_F(UserAttributes, ValuesKeepTheirKindAndAreReplacedByName) {
  // 0 and -7 are integers, while 2.5 and 3.0 are doubles; 3.0 checks that a whole-number double
  // keeps its double kind once stored.
  const Object values[] = {Object("gold"), Object(std::int64_t{0}), Object(std::int64_t{-7}), Object(2.5),
                           Object(3.0)};
  for (const auto& value : values) {
    ASSERT_TRUE(database->updateUserAttribute(attribute("tier", value, 10)).ok()) << value.description();
    auto read = database->userAttributeWithName("tier");
    ASSERT_TRUE(read.ok() && read->has_value()) << value.description();
    EXPECT_EQ(**read, attribute("tier", value, 10));
    EXPECT_EQ((*read)->value.kind(), value.kind()) << value.description();
  }
  // Five updates under one name leave one row, so an update replaces by name rather than adding a
  // row.
  EXPECT_EQ(rows("SELECT count(1) AS n FROM user_attributes")[0].at("n").int64Value(), 1);

  // An unknown name gives an ok result holding no value, not an error.
  EXPECT_FALSE(database->userAttributeWithName("missing")->has_value());
  EXPECT_TRUE(*database->containsUserAttributeWithName("tier"));
  ASSERT_TRUE(database->deleteUserAttributeWithName("tier").ok());
  EXPECT_FALSE(*database->containsUserAttributeWithName("tier"));
}

// Each name asked about keeps its own answer, asked in any order, one name
// the start of another, until its rows change.
TEST_F(UserAttributes, EachNameAskedAboutKeepsItsOwnAnswer) {
  // "tie" is the start of "tier" and "tier2" extends it, so an answer kept for one name would show
  // as a wrong answer for its neighbour.
  ASSERT_TRUE(database->updateUserAttribute(attribute("tier", Object("gold"), 10)).ok());
  const struct {
    const char* name;
    bool stored;
  } asked[] = {{"tier", true}, {"tie", false}, {"tier2", false}, {"tier", true}, {"tie", false}};
  // Round 1 runs after the deletion, so every name must answer false there, including "tier".
  for (int round = 0; round < 2; ++round) {
    for (const auto& a : asked) {
      EXPECT_EQ(*database->containsUserAttributeWithName(a.name), a.stored && round == 0) << a.name;
    }
    // In round 1 the row is already gone, and deleting a missing name still succeeds.
    ASSERT_TRUE(database->deleteUserAttributeWithName("tier").ok());
  }
}

TEST_F(UserAttributes, CountsByOriginAndPublicName) {
  // Here the two "app" names are also the two without a leading underscore, so both counts come to
  // 2.
  for (const auto& stored : {attribute("_fot", Object(1), 1, "auto"), attribute("a_b", Object(1), 1, "app"),
                             attribute("tier", Object(1), 1, "app"), attribute("_ltv_USD", Object(1), 1, "auto")}) {
    ASSERT_TRUE(database->updateUserAttribute(stored).ok());
  }
  EXPECT_EQ(*database->userAttributeCountForOrigin("app"), 2);
  EXPECT_EQ(*database->userAttributeCountForOrigin("other"), 0);
  EXPECT_EQ(*database->publicUserAttributeCount(), 2);
  EXPECT_EQ(database->allUserAttributes()->size(), 4u);
}

TEST_F(UserAttributes, RefusesWhatCannotBeStored) {
  struct Case {
    QZMStoredUserAttribute attribute;
    std::int64_t code;
    std::string description;
  } cases[] = {
      {attribute("tier", Object("x"), 1, ""), 3,
       "Received user property with empty origin for getting dictionary representation"},
      {attribute("", Object("x")), 1, "Received user property with empty name for getting dictionary representation"},
      {attribute("tier", Object("")), 1, "Received empty string value for user property"},
      // Stored as an integer, an array would come back as 0.
      {attribute("tier", Object(foundation::Array{Object(1)})), 1,
       "Received user property value that is neither a string nor a number"},
      {attribute("tier", Object(Data{1, 2})), 1, "Received user property value that is neither a string nor a number"},
      {attribute("tier", Object()), 1, "Received user property value that is neither a string nor a number"},
  };
  // Each case is refused with its own code and description: 3 for an empty origin, 1 for the rest.
  for (const auto& c : cases) {
    auto stored = database->updateUserAttribute(c.attribute);
    ASSERT_FALSE(stored.ok()) << c.description;
    EXPECT_EQ(stored.error().code, c.code);
    EXPECT_EQ(stored.error().description, c.description);
  }
  // A refused update leaves no row behind.
  EXPECT_TRUE(database->allUserAttributes()->empty());
  // An empty name or origin in a query is an error, not a false or a zero.
  EXPECT_EQ(database->containsUserAttributeWithName("").error().description,
            "Received empty user property name for exists query");
  EXPECT_EQ(database->userAttributeCountForOrigin("").error().description,
            "Received empty user property origin for count query");
}

// In this test, "_ltvX" and bare "_ltv" are not returned and the two "_ltv_" names are.
TEST_F(UserAttributes, LifetimeValuesComeNewestFirstAndOneBadRowFailsTheRead) {
  ASSERT_TRUE(database->updateUserAttribute(attribute("_ltv_USD", Object(5.0), 100)).ok());
  ASSERT_TRUE(database->updateUserAttribute(attribute("_ltv_EUR", Object(7.0), 200)).ok());
  ASSERT_TRUE(database->updateUserAttribute(attribute("_ltvX", Object(1.0), 300)).ok());
  ASSERT_TRUE(database->updateUserAttribute(attribute("_ltv", Object(1.0), 300)).ok());
  auto values = database->allLifetimeValueUserAttributes();
  ASSERT_TRUE(values.ok());
  ASSERT_EQ(values->size(), 2u);
  // EUR was set at 200 and USD at 100, so newest first puts EUR ahead.
  EXPECT_EQ((*values)[0].name, "_ltv_EUR");
  EXPECT_EQ((*values)[1].name, "_ltv_USD");

  // A blob value is neither a string nor a number, so this row cannot be read as a value.
  execute("INSERT INTO user_attributes (name, origin, value, set_timestamp) VALUES ('_ltv_GBP', 'app', x'0102', 1)");
  // One unreadable row fails the whole lifetime-value read rather than being skipped.
  EXPECT_FALSE(database->allLifetimeValueUserAttributes().ok());
  // The plain list leaves the bad row out and keeps the rest.
  EXPECT_EQ(database->allUserAttributes()->size(), 4u);
}

// ---- Conditional user properties ----

QZMStoredConditionalUserProperty property(const std::string& name, double creation, bool active = false,
                                          double triggerTimeout = 60, double triggered = 0, double timeToLive = 60,
                                          const std::string& trigger = "buy", const std::string& origin = "app") {
  // Defaults give an inactive, untriggered property with a 60-second trigger timeout, 60-second
  // time to live, trigger event "buy", origin "app" and value "v", and no events.
  QZMStoredConditionalUserProperty made;
  made.name = name;
  made.origin = origin;
  made.value = Object("v");
  made.creationTimestamp = creation;
  made.active = active;
  made.triggerTimeout = triggerTimeout;
  made.triggeredTimestamp = triggered;
  made.timeToLive = timeToLive;
  made.triggerEventName = trigger;
  return made;
}

// Order is kept, so tests comparing against these lists also check the order the query returns.
std::vector<std::string> names(const std::vector<QZMStoredConditionalUserProperty>& properties) {
  std::vector<std::string> out;
  for (const auto& p : properties) out.push_back(p.name);
  return out;
}

// What an event reads of four tables, each read twice so that the second
// comes from what the first kept; a change made any way shows in both.
TEST_F(UserAttributes, ReadsKeptBetweenEventsFollowEveryWayTheirTablesChange) {
  // A bundle with only an app ID, inserted into raw_events_metadata at every look.
  auto bundle = QZMPBMeasurementBundle::initWithBuffer({});
  NANOSetString(bundle.get(), QZMPBMeasurementBundle::kAppId, "app");
  // A defaulted == lets a whole look be compared in one check; an empty optional means that table
  // held nothing under the name.
  struct Seen {
    std::optional<std::int64_t> property;
    std::optional<std::string> odmValue;
    std::optional<std::int32_t> lifetimeCount;
    std::int64_t metadataRows;
    bool operator==(const Seen&) const = default;
  };
  // Each call reads every table once. The first of a pair of calls fills whatever is kept, and the
  // second must match the tables as they are now.
  auto see = [&] {
    Seen seen{};
    auto all = database->allUserAttributes().value();
    auto one = database->userAttributeWithName("p").value();
    // Only attribute "p" is ever stored, so the full list's first entry and the by-name read must
    // agree.
    EXPECT_EQ(all.empty() ? std::nullopt : std::optional(all.front()), one);
    if (one) seen.property = one->value.int64Value();
    auto odm = database->ODMValueWithName("odm1_value").value();
    if (auto value = odm.find("value"); value != odm.end()) seen.odmValue = *value->second.string();
    if (auto aggregates = database->eventAggregatesWithName("e").value()) {
      seen.lifetimeCount = aggregates->lifetimeCount;
    }
    // The insert runs before the count, so the count is 1 at every look, even after the table is
    // emptied.
    EXPECT_TRUE(database->insertIfNotExistsRawEventMetadata(*bundle).ok());
    seen.metadataRows = rows("SELECT count(1) AS n FROM raw_events_metadata")[0].at("n").int64Value();
    return seen;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    Seen expected;
  } steps[] = {
      {"written through the database",
       [&] {
         // Brace order is origin, name, value, set time.
         ASSERT_TRUE(database->updateUserAttribute({"app", "p", Object(1), 1}).ok());
         ASSERT_TRUE(database->updateODMValue("v1", "odm1_value", 1).ok());
         QZMStoredEventAggregates aggregates;
         aggregates.name = "e";
         aggregates.lifetimeCount = 1;
         ASSERT_TRUE(database->updateEventAggregates(aggregates).ok());
       },
       {1, "v1", 1, 1}},
      {"changed by SQL of its own",
       [&] {
         // Plain SQL goes around the database's own methods, so kept reads cannot rely on being
         // told of the change.
         execute("UPDATE user_attributes SET value = 2; UPDATE odm_values SET value = 'v2'; "
                 "UPDATE events SET lifetime_count = 2");
       },
       {2, "v2", 2, 1}},
      {"deleted in a transaction rolled back",
       [&] {
         (void)database->performTransaction([&] {
           // The trailing false makes the transaction body return false, so both deletions are
           // rolled back and the expected values stay 2 and "v2".
           return database->deleteUserAttributeWithName("p").ok() &&
                  database->deleteODMValueWithName("odm1_value").ok() && false;
         });
       },
       {2, "v2", 2, 1}},
      {"emptied at once",
       [&] {
         execute("DELETE FROM user_attributes; DELETE FROM odm_values; DELETE FROM events; "
                 "DELETE FROM raw_events_metadata");
       },
       {std::nullopt, std::nullopt, std::nullopt, 1}},
  };
  // The first look fills what is kept; a kept read that missed the change would make the second
  // look differ from the expected values.
  for (const auto& step : steps) {
    (void)see();
    step.change();
    EXPECT_EQ(see(), step.expected) << step.what;
  }
}

class ConditionalProperties : public testkit::DatabaseTest {};

// The second update leaves out the trigger event name and all three events; they must come back
// empty, not carried over from the first row.
TEST_F(ConditionalProperties, RoundTripAndReplacementClearsOmittedColumns) {
  auto full = property("tier", 10, true, 5, 12, 30);
  full.value = Object(std::int64_t{42});
  full.triggeredEvent = protoEvent("on_trigger");
  full.timedOutEvent = protoEvent("on_timeout");
  full.expiredEvent = protoEvent("on_expiry");
  ASSERT_TRUE(database->updateConditionalUserProperty(full).ok());

  auto read = database->conditionalUserPropertyWithName("tier");
  ASSERT_TRUE(read.ok() && read->has_value());
  const auto& got = **read;
  EXPECT_EQ(got.origin, "app");
  EXPECT_EQ(got.value, Object(std::int64_t{42}));
  EXPECT_TRUE(got.active);
  EXPECT_EQ(got.creationTimestamp, 10);
  EXPECT_EQ(got.triggerTimeout, 5);
  EXPECT_EQ(got.triggeredTimestamp, 12);
  EXPECT_EQ(got.timeToLive, 30);
  EXPECT_EQ(got.triggerEventName, "buy");
  EXPECT_EQ(eventName(got.triggeredEvent), "on_trigger");
  EXPECT_EQ(eventName(got.timedOutEvent), "on_timeout");
  EXPECT_EQ(eventName(got.expiredEvent), "on_expiry");

  // The arguments mean created at 20, inactive, timeout 5, untriggered, time to live 30, and an
  // empty trigger event name.
  ASSERT_TRUE(database->updateConditionalUserProperty(property("tier", 20, false, 5, 0, 30, "")).ok());
  auto replaced = database->conditionalUserPropertyWithName("tier");
  ASSERT_TRUE(replaced.ok() && replaced->has_value());
  EXPECT_EQ((*replaced)->triggerEventName, "");
  EXPECT_EQ((*replaced)->triggeredEvent, nullptr);
  EXPECT_EQ((*replaced)->expiredEvent, nullptr);

  ASSERT_TRUE(database->deleteConditionalUserPropertyWithName("tier").ok());
  EXPECT_FALSE(database->conditionalUserPropertyWithName("tier")->has_value());
}

// Worked times: "late" was created 10 seconds ago with a 5-second timeout, so it has timed out.
// "waiting" has 20 seconds, so it can still be triggered by "buy". "old" was triggered 10 seconds
// ago and lives 5, so it has expired, while "fresh" lives 20.
TEST_F(ConditionalProperties, TimeConditionsAreJudgedAtNow) {
  const double now = clock->now();
  ASSERT_TRUE(database->updateConditionalUserProperty(property("late", now - 10, false, 5)).ok());
  ASSERT_TRUE(database->updateConditionalUserProperty(property("waiting", now - 10, false, 20)).ok());
  ASSERT_TRUE(database->updateConditionalUserProperty(property("other", now - 10, false, 20, 0, 60, "view")).ok());
  ASSERT_TRUE(database->updateConditionalUserProperty(property("old", now - 100, true, 5, now - 10, 5)).ok());
  ASSERT_TRUE(database->updateConditionalUserProperty(property("fresh", now - 100, true, 5, now - 10, 20)).ok());

  // "old" and "fresh" were created 100 seconds ago with a 5-second timeout but are active, and
  // they are not listed as timed out.
  EXPECT_EQ(names(*database->timedOutConditionalUserPropertiesWithError()), std::vector<std::string>{"late"});
  // "late" also waits on "buy" but has timed out, and the active "buy" rows are left out, so only
  // "waiting" is triggered.
  EXPECT_EQ(names(*database->triggeredConditionalUserPropertiesWithEventName("buy")),
            std::vector<std::string>{"waiting"});
  EXPECT_EQ(names(*database->expiredConditionalUserPropertiesWithError()), std::vector<std::string>{"old"});

  // After 15 more seconds, "fresh" was triggered 25 seconds ago against a 20-second life, and
  // "waiting" and "other" are 25 seconds old against 20-second timeouts.
  clock->advance(15);
  EXPECT_EQ(names(*database->expiredConditionalUserPropertiesWithError()),
            (std::vector<std::string>{"old", "fresh"}));
  EXPECT_EQ(names(*database->timedOutConditionalUserPropertiesWithError()),
            (std::vector<std::string>{"late", "waiting", "other"}));
  EXPECT_EQ(database->triggeredConditionalUserPropertiesWithEventName("").error().description,
            "Received nil/empty event name for querying triggered conditional user properties");
}

// Generated tables, values of every kind the columns can hold, changed in
// place between looks: the check that lets an event skip the three reads
// says no change only when none of them finds a row, and for tables of the
// kinds the SDK writes it says so exactly when none does.
TEST_F(ConditionalProperties, TheChangeCheckFindsARowExactlyWhenTheReadsWould) {
  const double start = clock->now();
  // A fixed seed makes the same tables and changes come back on every run, so a failure can be
  // repeated.
  std::mt19937 random(20261215);
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  auto at = [&](int offset) { return std::to_string(start + offset); };
  // Times and spans around the looks' clock, so that some fall on a bound.
  auto time = [&] {
    // Offsets line up with the look offsets below, so some conditions fall exactly on a bound;
    // "1e999" overflows a double.
    return pick({at(-20), at(-10), at(-5), at(0), at(5), at(10), std::to_string(start - 7.25), "0", "1e999"});
  };
  auto span = [&] { return pick({"0", "5", "10", "-5", "7.75", "1e308", "1e999"}); };
  // A text and a blob stand in for numbers in the odd rows.
  const std::vector<std::string> oddNumbers = {"'soon'", "X'01'"};
  const std::vector<std::string> actives = {"0", "1", "2"};
  const std::vector<std::string> oddActives = {"0.5", "'yes'"};
  const std::vector<std::string> triggers = {"NULL", "'buy'", "'_ai'", "'view'", "1"};
  const std::vector<std::string> oddTriggers = {"X'627579'"};
  // The order matches value(): 0 is active, 1 and 3 are times, 2 and 4 are spans, and 5 is the
  // trigger name.
  const char* columns[] = {"active", "creation_timestamp", "trigger_timeout", "triggered_timestamp", "time_to_live",
                           "trigger_event_name"};
  auto value = [&](int column, bool odd) -> std::string {
    switch (column) {
      case 0: return pick(odd ? oddActives : actives);
      case 1:
      case 3: return odd ? pick(oddNumbers) : time();
      case 2:
      case 4: return odd ? pick(oddNumbers) : span();
      default: return pick(odd ? oddTriggers : triggers);
    }
  };
  struct Asked {
    std::string_view name;
    std::optional<std::string_view> mapped;
  };
  // "ad_impression" also asks about "_ai", and the trigger read is checked under both names.
  const Asked asked[] = {{"buy", std::nullopt}, {"ad_impression", "_ai"}, {"view", std::nullopt}};
  int plainTables = 0, changing = 0;
  for (int table = 0; table < 150; ++table) {
    execute("DELETE FROM conditional_properties");
    // About one table in four is odd, and only its first row gets one odd column.
    const bool odd = random() % 4 == 0;
    const int count = static_cast<int>(random() % 5);
    for (int row = 0; row < count; ++row) {
      // -1 matches no column, so every column of the other rows gets a plain value.
      const int oddColumn = odd && row == 0 ? static_cast<int>(random() % 6) : -1;
      std::string values;
      for (int column = 0; column < 6; ++column) values += ", " + value(column, column == oddColumn);
      execute("INSERT INTO conditional_properties (name, origin, value, active, creation_timestamp, "
              "trigger_timeout, triggered_timestamp, time_to_live, trigger_event_name) VALUES ('p" +
              std::to_string(row) + "', 'app', 'v'" + values + ")");
    }
    plainTables += !odd;
    for (int change = 0; change < 3; ++change) {
      for (int offset : {-25, -15, -10, -5, 0, 3, 5, 10, 15, 25}) {
        clock->setNow(start + offset);
        for (const Asked& event : asked) {
          auto triggers = [&](std::string_view name) {
            return !database->triggeredConditionalUserPropertiesWithEventName(name)->empty();
          };
          // The answer the three reads give together, which the change check must agree with.
          const bool found = !database->timedOutConditionalUserPropertiesWithError()->empty() ||
                             !database->expiredConditionalUserPropertiesWithError()->empty() || triggers(event.name) ||
                             (event.mapped && triggers(*event.mapped));
          // With no mapped name the event's own name is passed twice, so the check always gets two
          // names.
          std::string_view names[] = {event.name, event.mapped.value_or(event.name)};
          auto may = database->conditionalUserPropertiesMayChange(names, clock->now());
          ASSERT_TRUE(may.ok()) << may.error().text();
          const std::string where = "table " + std::to_string(table) + ", change " + std::to_string(change) +
                                    ", at " + std::to_string(offset) + ", event " + std::string(event.name);
          // On odd tables only one direction is required: the check may say a change is possible
          // when no read finds a row, but never the reverse.
          if (found) EXPECT_TRUE(*may) << where;
          if (!odd) EXPECT_EQ(*may, found) << where;
          changing += found;
        }
      }
      // An empty table has no row to update, so one pass of looks is enough.
      if (count == 0) break;
      // Changed in place, the kept times must follow: a column of one row
      // rewritten, or the same inside a transaction rolled back.
      const int column = static_cast<int>(random() % 6);
      const std::string update = std::string("UPDATE conditional_properties SET ") + columns[column] + " = " +
                                 value(column, false) + " WHERE name = 'p" + std::to_string(random() % count) + "'";
      // One update in three is rolled back, so kept times must not follow a change that never took
      // effect.
      if (random() % 3 == 0) {
        (void)database->performTransaction([&] {
          execute(update);
          return false;
        });
      } else {
        execute(update);
      }
    }
  }
  // The generator reaches both answers, on tables of both kinds.
  EXPECT_GT(plainTables, 50);
  // Guards against a generator that almost never finds a row, which would make the exact check
  // above trivially true.
  EXPECT_GT(changing, 100);
}

// Properties keep insertion order in the results, and the origin "ap%" holds a literal percent
// sign.
TEST_F(ConditionalProperties, PrefixAndOriginMatchLiterally) {
  for (const auto& p : {property("a_b", 1, false, 5, 0, 5, "x", "app"), property("axb", 1, false, 5, 0, 5, "x", "app"),
                        property("a_c", 1, false, 5, 0, 5, "x", "auto"), property("b", 1, false, 5, 0, 5, "x", "ap%")}) {
    ASSERT_TRUE(database->updateConditionalUserProperty(p).ok());
  }
  struct Case {
    std::string prefix, origin;
    std::vector<std::string> expected;
  } cases[] = {
      {"", "", {"a_b", "axb", "a_c", "b"}},
      {"a_", "", {"a_b", "a_c"}},
      {"a_", "app", {"a_b"}},
      {"", "APP", {"a_b", "axb"}},
      {"", "ap%", {"b"}},
      {"%", "", {}},
  };
  for (const auto& c : cases) {
    auto found = database->conditionalUserPropertiesWithPrefix(c.prefix, c.origin);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(names(*found), c.expected) << "prefix " << c.prefix << " origin " << c.origin;
  }
}

// A row whose event cannot be read is read without that event (so that it
// can still expire and be cleared by name); the row itself is not rewritten.
TEST_F(ConditionalProperties, UnreadableEventIsLeftOutOfItsRow) {
  ASSERT_TRUE(database->updateConditionalUserProperty(property("good", 1)).ok());
  ASSERT_TRUE(database->updateConditionalUserProperty(property("bad", 1)).ok());
  ASSERT_TRUE(database->updateConditionalUserProperty(property("text", 1)).ok());
  // Four 0xff bytes that the event decoder cannot read.
  execute("UPDATE conditional_properties SET triggered_event = x'ffffffff' WHERE name = 'bad'");
  // Text where event bytes are expected.
  execute("UPDATE conditional_properties SET expired_event = 'not bytes' WHERE name = 'text'");

  auto all = database->conditionalUserPropertiesWithPrefix("", "");
  ASSERT_TRUE(all.ok());
  // Both damaged rows are still listed, and each logs one line with code 12071.
  EXPECT_EQ(names(*all), (std::vector<std::string>{"good", "bad", "text"}));
  EXPECT_EQ(linesWithCode(12071).size(), 2u);
  auto bad = database->conditionalUserPropertyWithName("bad");
  ASSERT_TRUE(bad.ok() && bad->has_value());
  EXPECT_EQ((*bad)->triggeredEvent, nullptr);
  // Only "bad" was ever given a triggered event, so one row shows its bytes were left in place.
  EXPECT_EQ(rows("SELECT name FROM conditional_properties WHERE triggered_event IS NOT NULL").size(), 1u);
}

// A missing name, origin or value is refused with code 3, and an array value with code 1.
TEST_F(ConditionalProperties, RefusesWhatCannotBeStored) {
  auto noName = property("", 1);
  auto noOrigin = property("p", 1, false, 5, 0, 5, "x", "");
  auto noValue = property("p", 1);
  noValue.value = Object();
  auto array = property("p", 1);
  array.value = Object(foundation::Array{Object("x")});
  struct Case {
    QZMStoredConditionalUserProperty property;
    std::int64_t code;
    std::string description;
  } cases[] = {
      {noName, 3, "Received conditional user property with empty name for getting dictionary representation"},
      {noOrigin, 3, "Received conditional user property with empty origin for getting dictionary representation"},
      {noValue, 3, "Received conditional user property with nil value for getting dictionary representation"},
      {array, 1, "Received conditional user property value that is neither a string nor a number"},
  };
  for (const auto& c : cases) {
    auto stored = database->updateConditionalUserProperty(c.property);
    ASSERT_FALSE(stored.ok()) << c.description;
    EXPECT_EQ(stored.error().code, c.code);
    EXPECT_EQ(stored.error().description, c.description);
  }
  // No refused property leaves a row.
  EXPECT_TRUE(rows("SELECT name FROM conditional_properties").empty());
  // An empty condition is refused before any query is run.
  EXPECT_EQ(database->conditionalUserPropertiesWithCondition("", {}).error().description,
            "Received empty condition for querying a conditional user property");
}

}  // namespace

}  // namespace database_user_attributes_test
