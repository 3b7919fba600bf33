/*
 * Tests the event-parameter cleaning functions: a dictionary sanitizer, its error records (`_err`,
 * `_ev`, `_el`), limits on item arrays, and caps on parameter counts. Plain and typed parameter
 * lists are cleaned by their own functions, and 3000 seeded random lists check them against the
 * dictionary path. Further tests cover trimming, the error-record helpers, the value and currency
 * check, error events sent through an installed logger, the name maps, and the display forms used
 * for logging. The fixtures share ModelTest's `configure`, its monitor lines and `linesWithCode`.
 * `tightenLimitsHalfway` switches the generated tests to tighter limits partway through.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "measurement/model/ModelTestKit.h"
#include "measurement/model/QZMEventNames.h"
#include "measurement/model/QZMEventParameters.h"
#include "measurement/model/QZMEvent.h"

namespace parameters_test {

namespace {

using namespace modeltest;

// A dictionary of n custom entries "c00", "c01", ... holding 1.
QZMDictionary numbered(int n, std::string_view prefix = "c") {
  QZMDictionary out;
  for (int i = 0; i < n; ++i) {
    char name[16];
    // `%.*s` prints the prefix by length, so the view needs no terminating NUL. `%02d` pads to two
    // digits. As a result "c00".."c99" sort numerically, but index 100 gives "c100", which sorts
    // between "c10" and "c11". The 16-byte buffer cuts a long prefix.
    std::snprintf(name, sizeof name, "%.*s%02d", static_cast<int>(prefix.size()), prefix.data(), i);
    out.emplace(name, 1);
  }
  return out;
}

// Builds n item dictionaries with `item_id` values "sku0".."sku{n-1}". For example, `itemsOf(250)`
// cut to 200 ends at "sku199".
QZMObject itemsOf(int n) {
  foundation::Array items;
  for (int i = 0; i < n; ++i) items.emplace_back(foundation::Dictionary{{"item_id", "sku" + std::to_string(i)}});
  return QZMObject(items);
}

// Names and texts at and across every rule's edge, and event names under
// each kind of rule.
const std::vector<std::string>& oddNames() {
  // Built once per process. The names straddle the 40-character name limit (40 and 41 'n'), start
  // with a digit or an underscore, carry reserved prefixes, and hold spaces, hyphens, non-ASCII
  // bytes or nothing at all. They include `items`, `value` and `currency`, which have rules of
  // their own.
  static const std::vector<std::string> names = {
      "level", "score", "a", "Z9", "x_1", std::string(40, 'n'), std::string(41, 'n'), "1abc", "_under", "_ev", "_o",
      "_err", "_c", "qvz_thing", "dralix_x", "zarnholt_y", "qvz", "caf\xc3\xa9", "\xc3\xa9t\xc3\xa9", "with space",
      "with-hyphen", "", "\xff", "items", "value", "currency", std::string(39, 'm') + "\xc3\xa9"};
  return names;
}

const std::vector<std::string>& oddTexts() {
  // Filled by an immediately called lambda, so the static is built once and every `string_view`
  // taken from it stays valid for the whole run. Lengths sit on each side of 100, 256 and 500, and
  // the list includes unusual and malformed byte sequences.
  static const std::vector<std::string> texts = [] {
    std::string accented100, emoji100;
    for (int i = 0; i < 100; ++i) accented100 += "\xc3\xa9";
    for (int i = 0; i < 100; ++i) emoji100 += "\xf0\x9f\x98\x80";
    // `std::string("a\0b", 3)` passes the length so the embedded NUL is kept rather than ending
    // the text at one byte.
    return std::vector<std::string>{
        "", "castle", "EUR", std::string(100, 's'), std::string(101, 's'), std::string(256, 's'),
        std::string(257, 's'), std::string(500, 's'), std::string(501, 's'), accented100, accented100 + "\xc3\xa9",
        emoji100, emoji100 + std::string(400, 'e'), std::string("a\0b", 3), "e\xcc\x81", "\xff\xfe", "\x80", "\xc3",
        "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
        // Texts are looked at eight bytes at a time: one unlike byte in the
        // last whole word, across a word's end, and in the bytes after them
        // (the last at 100 characters in 101 bytes).
        std::string(15, 'w') + "\x80", std::string(7, 'w') + "\xc3\xa9", std::string(17, 'w') + "\xff",
        std::string(99, 'w') + "\xc3\xa9"};
  }();
  return texts;
}

const std::vector<std::string>& eventNames() {
  // A mix of custom names, names starting with an underscore, and "purchase", which the tests
  // below treat as accepting an `items` array.
  static const std::vector<std::string> events = {"tap",      "level_end", "ad_impression", "_internal",
                                                  "purchase", "app_open",  "_e"};
  return events;
}

// A generator's draws, the same for every run of its seed.
struct Draws {
  // Advanced on every draw, so a fixed starting seed yields the same sequence on every run.
  std::uint32_t seed;
  std::uint32_t operator()(std::uint32_t bound) {
    // A linear congruential step. The unsigned 32-bit arithmetic wraps modulo 2^32.
    seed = seed * 1664525u + 1013904223u;
    // Drops the low 8 bits and reduces to [0, bound). For seed 0 the step gives 1013904223;
    // shifted right by 8 that is 3960563, and 3960563 % 3 is 2. A bound of 0 would divide by zero,
    // but every caller passes a nonempty size or a literal.
    return (seed >> 8) % bound;
  }
};

class Sanitizing : public ModelTest {
 protected:
  // Half the trials run under the default limits and half under the tightened ones.
  static constexpr int kGeneratedTrials = 3000;
  // The second half of a generator's trials runs under tight limits.
  void tightenLimitsHalfway(int trial) {
    // Acts only at trial 1500. The configured limits (value length 100, public parameters 25) then
    // hold for trials 1500 to 2999 of that test.
    if (trial != kGeneratedTrials / 2) return;
    configure({{"measurement.upload.max_event_parameter_value_length", "100"},
               {"measurement.upload.max_public_event_params", "25"}});
  }
};

TEST_F(Sanitizing, TheFirstProblemIsRecordedAndBadEntriesDropped) {
  // Each case states the single call's input, its event, whether the event is public, and the
  // exact map expected. The cases show the rules at work: a bad entry is dropped and the first
  // problem in name order is recorded once. A name over 40 characters is recorded as 40 characters
  // plus "...", with `_el` holding its length. A value of an unsupported type or non-UTF-8 text
  // disappears without a record. An existing `_err` entry given as input never replaces the
  // recorded one.
  struct Case {
    std::string label;
    QZMDictionary input;
    // Optional, though every case below names an event.
    std::optional<std::string> event;
    bool isPublic;
    QZMParameters expected;
  } cases[] = {
      {"plain objects become typed values",
       {{"s", "x"}, {"n", 7}, {"d", 1.5}, {"b", true}},
       "level_up",
       true,
       {{"s", str("x")}, {"n", i64(7)}, {"d", dbl(1.5)}, {"b", i64(1)}}},
      {"a name of 41 characters",
       {{std::string(41, 'a'), "x"}, {"ok", "y"}},
       "level_up",
       true,
       {{"ok", str("y")}, {"_err", i64(3)}, {"_ev", str(std::string(40, 'a') + "...")}, {"_el", i64(41)}}},
      {"a name of 41 wide characters is cut between characters",
       {{repeated("\xF0\x9D\x90\x80", 41), "x"}},
       "level_up",
       true,
       {{"_err", i64(3)}, {"_ev", str(repeated("\xF0\x9D\x90\x80", 40) + "...")}, {"_el", i64(41)}}},
      {"a reserved prefix",
       {{"qvz_thing", 1}},
       "level_up",
       true,
       {{"_err", i64(14)}, {"_ev", str("qvz_thing")}}},
      {"an internal name on a public event",
       {{"_c", 1}, {"ok", 2}},
       "level_up",
       true,
       {{"ok", i64(2)}, {"_err", i64(3)}, {"_ev", str("_c")}}},
      {"two bad names: only the first in name order is described",
       {{"2bad", 1}, {"1bad", 2}, {"fine", 3}},
       "level_up",
       true,
       {{"fine", i64(3)}, {"_err", i64(3)}, {"_ev", str("1bad")}}},
      {"a public value of 501 characters",
       {{"v", std::string(501, 'x')}},
       "level_up",
       true,
       {{"_err", i64(4)}, {"_ev", str("v")}, {"_el", i64(501)}}},
      {"an internal event's value over the internal limit",
       {{"v", std::string(501, 'x')}},
       "_x",
       false,
       {{"_err", i64(4)}, {"_ev", str("v")}, {"_el", i64(501)}}},
      {"a custom event made internally has no value limit",
       {{"v", std::string(501, 'x')}},
       "level_up",
       false,
       {{"v", str(std::string(501, 'x'))}}},
      {"a value of an unsupported type is dropped without a record",
       {{"when", foundation::Date{1}}, {"ok", 1}},
       "level_up",
       true,
       {{"ok", i64(1)}}},
      {"text that is not UTF-8 is not a string",
       {{"bad", std::string("\xC3\x28")}, {"ok", 1}},
       "level_up",
       true,
       {{"ok", i64(1)}}},
      {"an items array on a custom event",
       {{"items", itemsOf(2)}},
       "level_up",
       true,
       {{"_err", i64(21)}, {"_ev", str("level_up")}}},
      {"an array not named items",
       {{"products", itemsOf(2)}},
       "purchase",
       true,
       {{"_err", i64(20)}, {"_ev", str("products")}}},
      {"an item that is not a dictionary",
       {{"items", QZMObject(QZMArray{QZMObject(QZMDictionary{{"item_id", "a"}}), QZMObject("b"),
                                     QZMObject(QZMDictionary{{"item_id", "c"}})})}},
       "purchase",
       true,
       {{"items", QZMValue::initWithArray({QZMObject(QZMDictionary{{"item_id", str("a")}}),
                                           QZMObject(QZMDictionary{{"item_id", str("c")}})})},
        {"_err", i64(4)},
        {"_ev", str("items[1]")}}},
      {"an array inside an item",
       {{"items", QZMObject(QZMArray{QZMObject(QZMDictionary{{"item_id", "a"}, {"sub", foundation::Array{}}})})}},
       "purchase",
       true,
       {{"items", QZMValue::initWithArray({QZMObject(
                      QZMDictionary{{"item_id", str("a")}, {"_err", i64(22)}, {"_ev", str("sub")}})})}}},
      {"a typed array is kept as it is",
       {{"things", QZMValue::initWithArray({QZMObject("raw")})}},
       "level_up",
       false,
       {{"things", QZMValue::initWithArray({QZMObject("raw")})}}},
      {"an error text over the limit is cut",
       {{"_ev", str(std::string(600, 'e'))}},
       "_x",
       false,
       {{"_ev", str(std::string(500, 'e') + "...")}, {"_el", i64(600)}}},
      {"a plain error text over the limit is cut too",
       {{"_ev", std::string(600, 'e')}},
       "_x",
       false,
       {{"_ev", str(std::string(500, 'e') + "...")}, {"_el", i64(600)}}},
      {"an error text cut before stays",
       {{"_ev", str(std::string(500, 'e') + "...")}},
       "_x",
       false,
       {{"_ev", str(std::string(500, 'e') + "...")}}},
      {"a recorded problem is not overwritten by a parameter of the same name",
       {{"1 bad", 1}, {"_err", 9}},
       "_x",
       false,
       {{"_err", i64(3)}, {"_ev", str("1 bad")}}},
  };
  for (const auto& c : cases) {
    // The last argument is false in every call in this file.
    std::optional<QZMParameters> result = QZMSanitizedEventParameters(c.input, c.event, c.isPublic, false);
    ASSERT_TRUE(result) << c.label;
    EXPECT_EQ(*result, c.expected) << c.label;
  }
  // An empty dictionary gives `nullopt`, not an empty map, so callers must test the optional
  // before dereferencing.
  EXPECT_EQ(QZMSanitizedEventParameters({}, "level_up", true, false), std::nullopt);
}

TEST_F(Sanitizing, ItemsArraysAreCutTo200) {
  // Holds 250 items, 50 over the 200 kept.
  auto result = QZMSanitizedEventParameters({{"items", itemsOf(250)}, {"value", 3}}, "purchase", true, false);
  ASSERT_TRUE(result);
  const QZMArray* items = result->at("items").arrayValue();
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->size(), 200u);
  EXPECT_EQ(items->back(), QZMObject(QZMDictionary{{"item_id", str("sku199")}}));
  // The cut is recorded as code 17 naming "items", without `_el`, even though the event also
  // carries `value`.
  EXPECT_EQ(result->at("_err"), i64(17));
  EXPECT_EQ(result->at("_ev"), str("items"));
  EXPECT_FALSE(result->contains("_el"));
}

TEST_F(Sanitizing, CountCapsDropTheLastNamesAndRecordTheCap) {
  // 101 public parameters and an internal one, which is not counted.
  QZMDictionary event = numbered(101);
  // Names starting with an underscore are internal and are not counted against the 100 cap.
  event.emplace("_x", 1);
  auto result = QZMSanitizedEventParameters(event, "_x", false, false);
  ASSERT_TRUE(result);
  // 102 entries: the 100 kept custom names, `_x`, and the added `_err`.
  EXPECT_EQ(result->size(), 101u + 1u);  // 100 of c00..c100, _x and _err
  // Names are trimmed from the end of sorted order. Because "c100" sorts before "c11", the name
  // dropped is "c99".
  EXPECT_FALSE(result->contains("c99"));   // the last name: "c100" sorts before "c11"
  EXPECT_TRUE(result->contains("c100"));
  EXPECT_TRUE(result->contains("_x"));
  EXPECT_EQ(result->at("_err"), i64(5));
  // Exactly one monitor line with code 18017 is written for the capped event.
  ASSERT_EQ(linesWithCode(18017).size(), 1u);
  EXPECT_EQ(linesWithCode(18017)[0].message, "Event cannot contain more than 100 parameters");

  // An item: standard item parameters are not custom.
  QZMDictionary item = numbered(28);
  item.emplace("item_id", "sku");
  // 28 custom entries plus `item_id` in one item. `item_id` is a standard item parameter, so only
  // the 28 custom entries count against the item cap.
  auto items = QZMSanitizedEventParameters({{"items", QZMObject(QZMArray{QZMObject(item)})}}, "purchase", true, false);
  ASSERT_TRUE(items);
  const QZMDictionary& cleaned = *items->at("items").arrayValue()->at(0).dictionary();
  // 29 entries: 27 custom ones kept, `item_id`, and `_err` 28, which is recorded inside the item
  // itself.
  EXPECT_EQ(cleaned.size(), 27u + 1u + 1u);  // c00..c26, item_id, _err
  EXPECT_FALSE(cleaned.contains("c27"));
  EXPECT_EQ(cleaned.at("_err"), QZMObject(i64(28)));
  EXPECT_EQ(linesWithCode(18016).size(), 1u);
  // The item's problem stays inside the item, so the event-level map has no `_err`.
  EXPECT_FALSE(items->contains("_err"));  // the event itself is fine

  // After this call the public cap is 25, so 30 numbered parameters are trimmed to 25.
  configure({{"measurement.upload.max_public_event_params", "25"}});
  auto capped = QZMSanitizedEventParameters(numbered(30), "level_up", true, false);
  EXPECT_EQ(QZMCountPublicParameters(*capped, false), 25);
}

TEST_F(Sanitizing, TheSameInputGivesTheSameResultEveryTime) {
  // The input mixes an overflow of the count cap, two bad names and an items array, so several
  // rules fire on one input.
  QZMDictionary input = numbered(120);
  input.emplace("1bad", 1);
  input.emplace("qvz_bad", 1);
  input.emplace("items", itemsOf(3));
  auto first = QZMSanitizedEventParameters(input, "level_up", true, false);
  for (int run = 0; run < 3; ++run) EXPECT_EQ(QZMSanitizedEventParameters(input, "level_up", true, false), first);
  // "1bad" sorts before "c00", "items" and "qvz_bad", so it is the first problem in name order and
  // the one recorded.
  EXPECT_EQ(first->at("_ev"), str("1bad"));
}

// Parameters a host gave plainly are cleaned without a dictionary only where
// the dictionary's cleaning keeps each of them as it is given. Over generated
// lists of every kind of name and plain value, on public and internal events,
// under the default and under tight limits: the plain cleaning gives what the
// dictionary's gives and logs nothing, declines whenever that one drops,
// changes or records anything, and takes every list of ASCII names it keeps
// whole. Events made either way are the same.
TEST_F(Sanitizing, PlainParametersAreCleanedAsTheirDictionaryIs) {
  const std::vector<std::string>& names = oddNames();
  const std::vector<std::string>& texts = oddTexts();
  const std::vector<std::string>& events = eventNames();
  // A fixed seed makes any failing trial reproducible from the trial number in the trace.
  Draws next{77};
  int takenPlainly = 0;
  for (int trial = 0; trial < kGeneratedTrials; ++trial) {
    tightenLimitsHalfway(trial);
    const std::string& event = events[next(events.size())];
    // Public on two draws in three.
    const bool isPublic = next(3) != 0;
    std::map<std::string, QZMPlainParameter> byName;
    // One list in eight has 20 to 109 entries, enough to cross both count caps (100, and 25 once
    // limits tighten). The rest have 0 to 9 entries.
    const std::uint32_t count = next(8) == 0 ? 20 + next(90) : next(10);
    // Half the lists as apps log them, the rest with odd entries among them.
    const bool clean = next(2) == 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      QZMPlainParameter parameter;
      // Names can repeat. `insert_or_assign` below keeps the last parameter drawn for a name.
      const std::string name =
          !clean && next(3) == 0 ? names[next(names.size())] : "p" + std::to_string(next(200));
      switch (next(4)) {
        case 0:
          parameter.kind = QZMPlainParameter::Kind::boolean;
          parameter.boolean = next(2);
          break;
        case 1: {
          parameter.kind = QZMPlainParameter::Kind::integer;
          // Includes both `int64` extremes.
          const std::int64_t integers[] = {0, -1, 7, std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::int64_t>::max()};
          parameter.integer = integers[next(5)];
          break;
        }
        case 2: {
          parameter.kind = QZMPlainParameter::Kind::floating;
          // Includes NaN, negative zero, infinity, and a value near the double maximum.
          const double reals[] = {2.5, -0.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e308};
          parameter.floating = reals[next(5)];
          break;
        }
        default:
          parameter.kind = QZMPlainParameter::Kind::text;
          // The view points either into the static `texts` vector or at a literal, so it outlives
          // the trial.
          parameter.text = !clean && next(2) ? std::string_view(texts[next(texts.size())]) : std::string_view("plain");
      }
      byName.insert_or_assign(name, parameter);
    }
    std::vector<QZMPlainParameter> plain;
    QZMDictionary dictionary;
    // Iterating the ordered map gives the plain list strictly ascending, unique names, which the
    // plain cleaning requires. Each dictionary entry is the same value converted by type.
    for (auto& [name, parameter] : byName) {
      parameter.name = name;
      plain.push_back(parameter);
      switch (parameter.kind) {
        case QZMPlainParameter::Kind::boolean: dictionary.emplace(name, parameter.boolean); break;
        case QZMPlainParameter::Kind::integer: dictionary.emplace(name, parameter.integer); break;
        case QZMPlainParameter::Kind::floating: dictionary.emplace(name, parameter.floating); break;
        case QZMPlainParameter::Kind::text: dictionary.emplace(name, std::string(parameter.text)); break;
      }
    }
    SCOPED_TRACE("trial " + std::to_string(trial) + " on " + event + (isPublic ? " (public)" : ""));

    clearMonitorLines();
    // `value_or` turns a declined result into an empty map, so the comparisons below do not need
    // to treat `nullopt` separately.
    const QZMParameters general = QZMSanitizedEventParameters(dictionary, event, isPublic, false).value_or(QZMParameters{});
    const bool generalLogged = !monitorLines().empty();
    clearMonitorLines();
    // The plain cleaning must write no monitor line, whether it accepts or declines.
    const std::optional<QZMParameters> cleaned = QZMSanitizedPlainEventParameters(plain, event, isPublic);
    EXPECT_TRUE(monitorLines().empty()) << "the plain cleaning logged";
    // Kept whole: every entry, as the value its object makes.
    QZMParameters asGiven;
    bool asciiNames = true;
    for (const auto& [name, object] : dictionary) {
      // Converts each object directly. An entry that yields no value is omitted, so a size below
      // the dictionary's shows that the general cleaning had something to drop.
      if (auto value = QZMValue::valueFromObject(&object, false)) asGiven.emplace(name, *value);
      for (char c : name) asciiNames = asciiNames && static_cast<unsigned char>(c) < 0x80;
    }
    clearMonitorLines();
    // The general cleaning kept the list whole: it logged nothing, changed nothing, and every
    // entry had a value.
    const bool keptWhole = !generalLogged && general == asGiven && asGiven.size() == dictionary.size();
    // Whenever the plain path accepts, it must match the general result, and the general path must
    // not have logged for that input.
    if (cleaned) {
      ++takenPlainly;
      EXPECT_EQ(*cleaned, general);
      EXPECT_FALSE(generalLogged);
    }
    // Conversely, a list kept whole with only ASCII names must be taken plainly. Lists containing
    // an `_ev` name are exempt from this demand.
    if (keptWhole && asciiNames && !byName.contains("_ev")) {
      EXPECT_TRUE(cleaned) << "a list kept whole was left to the dictionary";
    }

    auto fromDictionary = QZMEvent::initWithOrigin("app", isPublic, event, 1.7e9, 0, dictionary);
    bool madeDictionary = false;
    // The plain overload receives a lambda that builds the dictionary on demand. The flag records
    // whether it was called.
    auto fromPlain = QZMEvent::initWithOrigin("app", isPublic, event, 1.7e9, 0, plain, [&] {
      madeDictionary = true;
      return dictionary;
    });
    // Both constructions must refuse or both succeed.
    ASSERT_EQ(fromDictionary == nullptr, fromPlain == nullptr);
    if (fromPlain) {
      EXPECT_EQ(fromPlain->parameters(), fromDictionary->parameters());
      // The dictionary is built exactly when the plain cleaning declined, and only then.
      EXPECT_EQ(madeDictionary, !cleaned);
    }
  }
  // Requires that at least a third of the 3000 trials take the plain path, so the agreement checks
  // above are not vacuous.
  EXPECT_GT(takenPlainly, 1000) << "too few lists taken plainly to tell";
}

// The plain cleaning takes names in strictly ascending order only: a list
// out of order or with a name twice is left to the dictionary, whatever
// place the name would take.
TEST_F(Sanitizing, PlainParametersOutOfOrderOrRepeatedAreLeftToTheDictionary) {
  // Builds a parameter with the given name and the integer 1.
  auto integer = [](std::string_view name) {
    QZMPlainParameter parameter;
    parameter.name = name;
    parameter.integer = 1;
    return parameter;
  };
  // Each list has a descent or a repeated name somewhere: at the start, in the middle, or at the
  // end.
  const std::vector<std::vector<std::string_view>> refused = {
      {"b", "a"}, {"a", "a"}, {"a", "c", "b"}, {"a", "b", "b"}, {"b", "c", "a"}, {"a", "b", "c", "a"}};
  for (const auto& names : refused) {
    std::vector<QZMPlainParameter> plain;
    for (std::string_view name : names) plain.push_back(integer(name));
    EXPECT_FALSE(QZMSanitizedPlainEventParameters(plain, "tap", true)) << names.size() << " names from " << names[0];
  }
  // "a" < "ab" < "b" byte by byte, so the order is strictly ascending. The list is accepted and
  // all three names are kept.
  const std::vector<QZMPlainParameter> ascending = {integer("a"), integer("ab"), integer("b")};
  ASSERT_TRUE(QZMSanitizedPlainEventParameters(ascending, "tap", true));
  EXPECT_EQ(QZMSanitizedPlainEventParameters(ascending, "tap", true)->size(), 3u);
}

// Typed parameters (an event's own, as copies of events hand them over) are
// kept as a copy only where cleaning a dictionary of them keeps each as it
// is. Over generated maps of every kind of name and value, on public and
// internal events, under the default and under tight limits: the typed
// cleaning gives what the dictionary's gives and logs nothing, declines
// whenever that one drops or records anything, and takes every map of ASCII
// names it keeps whole. Events made from the map and from its dictionary are
// the same and say the same lines.
TEST_F(Sanitizing, TypedParametersAreCleanedAsTheirDictionaryIs) {
  const std::vector<std::string>& names = oddNames();
  const std::vector<std::string>& texts = oddTexts();
  const std::vector<std::string>& events = eventNames();
  // A different seed from the plain test, so the two tests draw different lists.
  Draws next{91};
  int takenAsTheyAre = 0;
  for (int trial = 0; trial < kGeneratedTrials; ++trial) {
    tightenLimitsHalfway(trial);
    const std::string& event = events[next(events.size())];
    const bool isPublic = next(3) != 0;
    const std::uint32_t count = next(8) == 0 ? 20 + next(90) : next(10);
    const bool clean = next(2) == 0;
    QZMParameters typed;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::string name = !clean && next(3) == 0 ? names[next(names.size())] : "p" + std::to_string(next(200));
      // The operands of the conditional differ in type, so its result is a temporary
      // `std::string`. Binding it to the const reference keeps it alive until the end of the
      // iteration.
      const std::string& text = !clean && next(2) ? texts[next(texts.size())] : "plain";
      // Six outcomes: integer extremes, NaN or negative zero, a one-item array, a mismatched
      // value, and, on draws 4 and 5, a text string. Text therefore appears twice as often as the
      // other kinds.
      switch (next(6)) {
        case 0: typed.insert_or_assign(name, QZMValue::initWithInt64(next(2) ? -1 : INT64_MAX)); break;
        case 1: typed.insert_or_assign(name, QZMValue::initWithDouble(next(2) ? std::nan("") : -0.0)); break;
        case 2:
          typed.insert_or_assign(name, QZMValue::initWithArray({QZMObject(QZMDictionary{
                                           {"item_id", QZMObject(QZMValue::initWithValueType(QZMValueType::kString,
                                                                                             text))}})}));
          break;
        case 3:
          // Kind and storage disagree, as only a value built by hand has them.
          typed.insert_or_assign(name, QZMValue::initWithValueType(QZMValueType::kString, std::int64_t{3}));
          break;
        default: typed.insert_or_assign(name, QZMValue::initWithValueType(QZMValueType::kString, text));
      }
    }
    // The same entries as a dictionary, used for the reference cleaning.
    const QZMDictionary dictionary = QZMDictionaryFromParameters(typed);
    SCOPED_TRACE("trial " + std::to_string(trial) + " on " + event + (isPublic ? " (public)" : ""));

    clearMonitorLines();
    const QZMParameters general = QZMSanitizedEventParameters(dictionary, event, isPublic, false).value_or(QZMParameters{});
    const std::size_t generalLines = monitorLines().size();
    clearMonitorLines();
    const std::optional<QZMParameters> cleaned = QZMSanitizedTypedEventParameters(typed, event, isPublic);
    const std::size_t typedLines = monitorLines().size();
    bool asciiNames = true;
    for (const auto& [name, value] : typed) {
      for (char c : name) asciiNames = asciiNames && static_cast<unsigned char>(c) < 0x80;
    }
    // When the typed path accepts, it must match the general result and write the same number of
    // lines. The only line expected is the count cap's.
    if (cleaned) {
      ++takenAsTheyAre;
      EXPECT_EQ(*cleaned, general);
      // Only the count's cap speaks, as it does for the dictionary.
      EXPECT_EQ(typedLines, generalLines);
    } else {
      // A declined typed cleaning must write nothing, because the dictionary fallback will write
      // its own lines.
      EXPECT_EQ(typedLines, 0u) << "the typed cleaning logged and declined";
    }
    // Kept whole means no lines were written and the result equals the input map exactly.
    const bool keptWhole = generalLines == 0 && general == typed;
    if (keptWhole && asciiNames && !typed.contains("_ev")) {
      EXPECT_TRUE(cleaned) << "a map kept whole was left to the dictionary";
    }

    clearMonitorLines();
    auto fromDictionary = QZMEvent::initWithOrigin("app", isPublic, event, 1.7e9, 0, dictionary);
    const std::size_t dictionaryEventLines = monitorLines().size();
    clearMonitorLines();
    auto fromTyped = QZMEvent::initWithOrigin("app", isPublic, event, 1.7e9, 0, typed);
    ASSERT_EQ(fromDictionary == nullptr, fromTyped == nullptr);
    if (fromTyped) EXPECT_EQ(fromTyped->parameters(), fromDictionary->parameters());
    // Building the event from the typed map writes as many lines as building it from the
    // dictionary.
    EXPECT_EQ(monitorLines().size(), dictionaryEventLines);
  }
  EXPECT_GT(takenAsTheyAre, 1000) << "too few maps taken as they are to tell";
}

TEST_F(Sanitizing, TrimmingWalksTheNamesFromTheEnd) {
  QZMParameters parameters{{"a", i64(1)}, {"b", i64(1)}, {"_c", i64(1)}, {"d", i64(1)}, {"price", i64(1)}};
  QZMParameters trimmed = parameters;
  // Keeps the first two public names in sorted order, "a" and "b". Internal "_c" is kept and not
  // counted. "d" and "price" are dropped from the end.
  QZMTrimEventParameters(trimmed, 2);
  EXPECT_EQ(trimmed, (QZMParameters{{"a", i64(1)}, {"b", i64(1)}, {"_c", i64(1)}}));
  QZMParameters item = parameters;
  // With the item flag set, "price" is a standard item parameter, so it is neither counted nor
  // dropped.
  QZMTrimPublicParameters(item, 2, true);  // "price" is a standard item parameter
  EXPECT_EQ(item, (QZMParameters{{"a", i64(1)}, {"b", i64(1)}, {"_c", i64(1)}, {"price", i64(1)}}));
  QZMParameters all = parameters;
  // A limit of 0 drops every public name and leaves only internal ones.
  QZMTrimEventParameters(all, 0);
  EXPECT_EQ(all, (QZMParameters{{"_c", i64(1)}}));
}

TEST_F(Sanitizing, ErrorRecordsKeepTheFirstProblem) {
  QZMParameters parameters;
  const QZMObject longValue(repeated("\xC3\xA9", 30));
  // The first call records code 4, the name, and `_el` 30, the repeat count of the value.
  QZMRecordParameterError(parameters, 4, "name", 40, &longValue);
  // Ignored, because `_err` is already present, so the first problem stays.
  QZMRecordParameterError(parameters, 3, "other", 40, nullptr);
  EXPECT_EQ(parameters, (QZMParameters{{"_err", i64(4)}, {"_ev", str("name")}, {"_el", i64(30)}}));

  QZMParameters nilName;
  // A missing name is recorded as "(nil)". With no value, `_el` is not written.
  QZMAddErrorNameAndLength(nilName, std::nullopt, 40, nullptr);
  EXPECT_EQ(nilName, (QZMParameters{{"_ev", str("(nil)")}}));

  QZMParameters arrayLength;
  const QZMObject array(foundation::Array{1, 2, 3});
  // A name limit of 2 cuts "list" to "li...". For an array, `_el` is its element count, 3.
  QZMAddErrorNameAndLength(arrayLength, "list", 2, &array);
  EXPECT_EQ(arrayLength, (QZMParameters{{"_ev", str("li...")}, {"_el", i64(3)}}));

  QZMParameters codeOnly{{"_el", i64(1)}};
  QZMSetErrorCodeIfAbsent(codeOnly, 5);
  // The second call leaves the existing 5 in place.
  QZMSetErrorCodeIfAbsent(codeOnly, 6);
  EXPECT_EQ(codeOnly.at("_err"), i64(5));

  // Maps each array failure to what `QZMRecordArrayParameterError` writes. Only the non-ecommerce
  // failure names the event rather than the parameter. `kItemNotDictionary` writes nothing.
  struct Case {
    QZMValidationFailureCode failure;
    std::optional<QZMParameters> expected;
  } cases[] = {
      {QZMValidationFailureCode::kArrayOnNonEcommerceEvent, QZMParameters{{"_err", i64(21)}, {"_ev", str("level_up")}}},
      {QZMValidationFailureCode::kArrayNotNamedItems, QZMParameters{{"_err", i64(20)}, {"_ev", str("things")}}},
      {QZMValidationFailureCode::kTooManyItems, QZMParameters{{"_err", i64(17)}, {"_ev", str("things")}}},
      {QZMValidationFailureCode::kNestedArray, QZMParameters{{"_err", i64(22)}, {"_ev", str("things")}}},
      {QZMValidationFailureCode::kItemNotDictionary, QZMParameters{}},
  };
  for (const auto& c : cases) {
    QZMParameters recorded;
    QZMRecordArrayParameterError(recorded, c.failure, "things", "level_up");
    EXPECT_EQ(recorded, c.expected) << static_cast<int>(c.failure);
  }
}

TEST_F(Sanitizing, ValueNeedsANumberAndACurrency) {
  struct Case {
    std::string label;
    QZMParameters input;
    bool passes;
    QZMParameters expected;
  } cases[] = {
      {"no value", {{"currency", str("x")}}, true, {{"currency", str("x")}}},
      {"value and currency", {{"value", dbl(9.5)}, {"currency", str("EUR")}}, true,
       {{"value", dbl(9.5)}, {"currency", str("EUR")}}},
      {"value without currency", {{"value", dbl(9.5)}}, false, {{"_err", i64(19)}, {"_ev", str("currency")}}},
      {"value as text", {{"value", str("9.5")}, {"currency", str("EUR")}}, false,
       {{"currency", str("EUR")}, {"_err", i64(18)}, {"_ev", str("value")}}},
      {"an earlier problem stays", {{"value", i64(1)}, {"_err", i64(3)}}, false, {{"_err", i64(3)}}},
  };
  for (const auto& c : cases) {
    QZMParameters parameters = c.input;
    EXPECT_EQ(QZMValidateValueAndCurrency(parameters), c.passes) << c.label;
    EXPECT_EQ(parameters, c.expected) << c.label;
  }
  // Across the five cases, exactly two monitor lines with code 18014 are written.
  EXPECT_EQ(linesWithCode(18014).size(), 2u);
}

class ErrorEvents : public ModelTest {
 protected:
  struct Logged {
    std::string origin, name;
    QZMDictionary parameters;
  };
  void SetUp() override {
    ModelTest::SetUp();
    // Every internal event is captured into `logged` instead of being sent on. The lambda captures
    // `this`.
    QZMSetInternalEventLogger([this](const std::string& origin, const std::string& name, const QZMDictionary& p) {
      logged.push_back({origin, name, p});
    });
  }
  void TearDown() override {
    // The logger is removed before the fixture is destroyed, so no later call reaches a lambda
    // holding a dangling `this`.
    QZMSetInternalEventLogger(nullptr);
    ModelTest::TearDown();
  }
  std::vector<Logged> logged;
};

TEST_F(ErrorEvents, ErrorEventsCarryTheCodeNameAndLength) {
  // Code 0 logs nothing, with or without a name.
  QZMLogErrorEvent(0);
  QZMLogErrorEventWithName(0, "x", 40, nullptr);
  EXPECT_TRUE(logged.empty());

  QZMLogErrorEvent(8);
  const QZMObject shortValue("abc");
  const QZMObject longValue(std::string(30, 'v'));
  // A 45-character name is cut to 40 plus "...". A null value gives no `_el`.
  QZMLogErrorEventWithName(2, std::string(45, 'n'), 40, nullptr);
  QZMLogErrorEventWithName(7, "level", 24, &shortValue);  // code 7 always shows the length
  // "abc" fits within the limit of 24, so code 6 adds no length. The 30-character value in the
  // next call exceeds it, so that event shows `_el` 30.
  QZMLogErrorEventWithName(6, "level", 24, &shortValue);  // short: no length
  QZMLogErrorEventWithName(6, "level", 24, &longValue);
  ASSERT_EQ(logged.size(), 5u);
  for (const auto& event : logged) {
    EXPECT_EQ(event.origin, "auto");
    EXPECT_EQ(event.name, "_err");
  }
  // `QZMLogErrorEvent` alone sends only `_err`, as a plain integer object.
  EXPECT_EQ(logged[0].parameters, (QZMDictionary{{"_err", 8}}));
  EXPECT_EQ(logged[1].parameters, (QZMDictionary{{"_err", i64(2)}, {"_ev", str(std::string(40, 'n') + "...")}}));
  EXPECT_EQ(logged[2].parameters, (QZMDictionary{{"_err", i64(7)}, {"_ev", str("level")}, {"_el", i64(3)}}));
  EXPECT_EQ(logged[3].parameters, (QZMDictionary{{"_err", i64(6)}, {"_ev", str("level")}}));
  EXPECT_EQ(logged[4].parameters, (QZMDictionary{{"_err", i64(6)}, {"_ev", str("level")}, {"_el", i64(30)}}));
}

class Names : public ModelTest {};

TEST_F(Names, MapsHoldTheirEntries) {
  // Fixed sizes: 32 public-to-internal entries but 31 in reverse, so the reverse map has one entry
  // fewer.
  EXPECT_EQ(QZMPublicToInternalEventNameMap().size(), 32u);
  EXPECT_EQ(QZMInternalToPublicEventNameMap().size(), 31u);
  EXPECT_EQ(QZMInternalToPublicEventNameMap().at("_cmp"), "qvz_campaign");
  EXPECT_EQ(QZMInternalToPublicEventNameMap().at("_vs"), "screen_view");
  EXPECT_EQ(QZMInternalParameterNameMap().size(), 55u);
  EXPECT_EQ(QZMEventErrorCodeNameMap().size(), 25u);
  EXPECT_EQ(QZMEventErrorCodeNameMap().at(28), "ItemScopedCustomParameterLimitReached");
  // Code 24 has no name in the map.
  EXPECT_FALSE(QZMEventErrorCodeNameMap().contains(24));
  EXPECT_TRUE(QZMIsStandardItemParameterName("item_location_id"));
  EXPECT_FALSE(QZMIsStandardItemParameterName("colour"));
}

TEST_F(Names, PublicNamesDoNotStartWithAnUnderscore) {
  EXPECT_TRUE(QZMIsPublicName("level"));
  EXPECT_FALSE(QZMIsPublicName("_level"));
  EXPECT_FALSE(QZMIsPublicName(""));
  EXPECT_FALSE(QZMIsPublicName(QZMObject(3)));
  // The four calls write only two monitor lines, in this order.
  EXPECT_EQ(codes(), (std::vector<std::int64_t>{18003, 18002}));
}

TEST_F(Names, DisplayFormsShowPublicNamesInDebugModeOnly) {
  struct Case {
    std::string (*form)(std::string_view);
    const char* name;
    const char* debug;
  } cases[] = {
      {QZMEventNameForLogging, "_vs", "screen_view (_vs)"},
      {QZMEventNameForLogging, "_cmp", "qvz_campaign (_cmp)"},
      {QZMEventNameForLogging, "purchase", "purchase"},
      {QZMEventNameForLogging, "_unknown", "_unknown"},
      {QZMParameterNameForLogging, "_o", "qvz_event_origin (_o)"},
      {QZMParameterNameForLogging, "_aib", "app_in_background (_aib)"},
      {QZMUserPropertyNameForLogging, "_fot", "first_open_time (_fot)"},
      {QZMUserPropertyNameForLogging, "_exp_12", "experiment_id (_exp_12)"},
  };
  for (const auto& c : cases) {
    // Outside debug mode every form is the bare name, except user properties starting with
    // "_exp_", which always show the display form.
    const std::string plain = std::string_view(c.name).starts_with("_exp_") ? c.debug : c.name;
    EXPECT_EQ(c.form(c.name), plain) << c.name << " outside debug mode";
  }
  monitor->setDebugModeEnabled(true);
  // Enabling debug mode on the monitor alone does not turn on the display forms. `enterDebugMode`
  // does.
  EXPECT_EQ(QZMEventNameForLogging("_vs"), "_vs") << "without the public API class";
  enterDebugMode();
  for (const auto& c : cases) EXPECT_EQ(c.form(c.name), c.debug) << c.name;
}

TEST_F(Names, ParametersForLogging) {
  const QZMParameters parameters{
      {"value", dbl(1.5)},
      {"_err", i64(4)},
      {"Alpha", str("x")},
      {"items", QZMValue::initWithArray({QZMObject(QZMDictionary{{"item_id", str("a")}})})},
  };
  const std::string plain = QZMParametersForLogging(parameters);
  // The plain form is one line with keys in byte order ("Alpha" < "_err" < "items" < "value") and
  // arrays in parentheses.
  EXPECT_EQ(plain, "{Alpha = x; _err = 4; items = ({item_id = a}); value = 1.5}");
  enterDebugMode();
  // The debug form spans lines, renames `_err` with its display name and the code's name, and
  // sorts by the shown names. "qvz_error" therefore falls between "items" and "value".
  EXPECT_EQ(QZMParametersForLogging(parameters),
            "{\n"
            "    Alpha = x;\n"
            "    items = [\n"
            "    {\n"
            "        item_id = a;\n"
            "    }\n"
            "    ];\n"
            "    qvz_error (_err) = InvalidParameterValue (4);\n"
            "    value = 1.5;\n"
            "}");
  // A code with no entry in the name map is shown as its bare number.
  EXPECT_EQ(QZMParametersForLogging(QZMParameters{{"_err", i64(25)}}), "{\n    qvz_error (_err) = 25;\n}");
  // An object that is not a dictionary prints as its text.
  EXPECT_EQ(QZMParametersForLogging(QZMObject("text")), "text");
}

}  // namespace

}  // namespace parameters_test
