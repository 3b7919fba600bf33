/*
 * Checks that parameter dictionaries and queued events survive packing and unpacking, and what a
 * QZMQueuedEvent keeps of what it was handed. everyKind builds one dictionary with an entry of
 * each kind of value used here. Round trips through QZMPackDictionary/QZMUnpackDictionary and
 * QZMPackEvent/QZMUnpackEvent must give back equal values with the same stated type and the same
 * storage alternative, and doubles must keep their exact bits. Every shortened or lengthened byte
 * string must be refused. Other tests cover the in-place reading of plain parameters, the fields
 * kept across copies and moves, and a bound on the packed size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "measurement/engine/QZMQueuedEvent.h"

namespace queued_event_test {

namespace {

// The entries reach edge cases: -9007199254740993 is -(2^53+1), which no double holds exactly, so
// it must stay an integer; NaN; text whose explicit length 11 keeps an embedded zero byte and what
// follows it; -0.0 and INT64_MIN as typed values; a typed value whose type and storage disagree;
// empty and nested containers; and a 300-byte key holding a 200-byte value.
QZMDictionary everyKind() {
  // The same nested dictionary appears twice, once inside the "items" array and once on its own,
  // so it is packed at two depths.
  QZMDictionary nested{{"inner", QZMObject(std::int64_t{-3})}, {"empty", QZMObject(QZMDictionary{})}};
  return {
      {"null", QZMObject()},
      {"false", QZMObject(false)},
      {"true", QZMObject(true)},
      {"integer", QZMObject(std::int64_t{-9007199254740993})},
      {"floating", QZMObject(2.5)},
      {"nan", QZMObject(std::nan(""))},
      {"text", QZMObject(std::string("caf\xc3\xa9 \0 end", 11))},
      {"not utf-8", QZMObject(std::string("\xff\xfe"))},
      {"data", QZMObject(foundation::Data{0, 1, 255})},
      {"date", QZMObject(foundation::Date{1.7e9})},
      {"double value", QZMValue::initWithDouble(-0.0)},
      {"int value", QZMValue::initWithInt64(INT64_MIN)},
      {"string value", *QZMValue::initWithString("castle")},
      {"array value", QZMValue::initWithArray({QZMObject(QZMDictionary{{"item_id", QZMObject("a")}})})},
      // Type and storage are kept apart, as they were given.
      {"mismatched value", QZMValue::initWithValueType(QZMValueType::kString, std::int64_t{7})},
      {"items", QZMObject(QZMArray{QZMObject(nested), QZMObject(QZMArray{}), QZMObject("x")})},
      {"nested", QZMObject(nested)},
      {std::string(300, 'k'), QZMObject(std::string(200, 'v'))},
  };
}

// Equal dictionaries alone would not show that typed values kept their kind. For each typed entry
// the test also compares the stated type and the storage alternative, which catches a value such
// as "mismatched value" being brought into line on the way back.
TEST(QueuedEvent, PackedDictionariesComeBackAsTheyWereGiven) {
  for (const QZMDictionary& dictionary : {QZMDictionary{}, everyKind()}) {
    std::string packed;
    QZMPackDictionary(dictionary, packed);
    auto back = QZMUnpackDictionary(packed);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, dictionary);
    for (const auto& [key, value] : dictionary) {
      // value() gives a pointer only for typed entries, so only those get the extra checks.
      if (const QZMValue* typed = value.value()) {
        ASSERT_TRUE(back->at(key).value()) << key;
        EXPECT_EQ(back->at(key).value()->valueType(), typed->valueType()) << key;
        EXPECT_EQ(back->at(key).value()->storage().index(), typed->storage().index()) << key;
      }
    }
  }
}

// The parameters are read in place only when every one is plain text, a
// number or a Boolean; each entry of any other kind sends the reader back to
// the dictionary.
TEST(QueuedEvent, PlainParametersAreReadInPlaceOnlyWhenEveryOneIsPlain) {
  // The keys are listed in sorted order, and the loop below walks this dictionary and the read
  // entries side by side, so the read must yield the entries in the dictionary's own order.
  const QZMDictionary plain{{"false", QZMObject(false)},
                            {"floating", QZMObject(2.5)},
                            {"integer", QZMObject(std::int64_t{-9007199254740993})},
                            {"text", QZMObject(std::string("caf\xc3\xa9 \0 end", 11))},
                            {"true", QZMObject(true)}};
  // Every event gets the same screen parameters. Because read.size() must equal plain.size(),
  // those added parameters are never among the entries read.
  auto queue = [](const QZMDictionary& parameters) {
    return QZMQueuedEvent("app", true, "tap", parameters, 1.7e9, true, false, false, nullptr, {{"_si", QZMObject(1)}});
  };
  std::vector<QZMPlainParameter> read;
  const QZMQueuedEvent queued = queue(plain);
  ASSERT_TRUE(queued.plainParameters(read));
  ASSERT_EQ(read.size(), plain.size());
  auto entry = read.begin();
  for (const auto& [name, object] : plain) {
    EXPECT_EQ(entry->name, name);
    const foundation::Object& value = *object.plain();
    // The kind decides which field carries the value. For example, "integer" must come back in
    // entry->integer as -9007199254740993, not in floating.
    switch (entry->kind) {
      case QZMPlainParameter::Kind::boolean: EXPECT_EQ(entry->boolean, value.boolValue()) << name; break;
      case QZMPlainParameter::Kind::integer: EXPECT_EQ(entry->integer, value.int64Value()) << name; break;
      case QZMPlainParameter::Kind::floating: EXPECT_EQ(entry->floating, value.doubleValue()) << name; break;
      case QZMPlainParameter::Kind::text: EXPECT_EQ(entry->text, *value.string()) << name; break;
    }
    ++entry;
  }
  // read still holds five entries from the call above, so an empty parameter set must leave the
  // vector empty rather than untouched or appended to.
  EXPECT_TRUE(queue({}).plainParameters(read));
  EXPECT_TRUE(read.empty());
  for (const auto& [name, object] : everyKind()) {
    // Names already in plain, and any plain number or text, are skipped. Each remaining entry of
    // everyKind, added to the five plain ones, must on its own make the in-place read fail.
    if (plain.contains(name) || (object.plain() && (object.plain()->isNumber() || object.plain()->isString()))) continue;
    QZMDictionary mixed = plain;
    mixed.emplace(name, object);
    EXPECT_FALSE(queue(mixed).plainParameters(read)) << name;
  }
}

// Each proper prefix of a full packing, the full packing with one byte added, and two hand-built
// inputs must all be refused.
TEST(QueuedEvent, CutOrPaddedBytesAreRefused) {
  std::string packed;
  QZMPackDictionary(everyKind(), packed);
  for (std::size_t size = 0; size < packed.size(); ++size) {
    EXPECT_FALSE(QZMUnpackDictionary(std::string_view(packed).substr(0, size))) << size;
  }
  EXPECT_FALSE(QZMUnpackDictionary(packed + '\0'));
  EXPECT_FALSE(QZMUnpackDictionary(std::string("\x01\x01k?", 4)));
  // A count larger than the bytes left cannot be met.
  EXPECT_FALSE(QZMUnpackDictionary(std::string("\xff\xff\xff\xff\x0f", 5)));
}

// A batch keeps each event it wrote packed, to write it again if its commit
// is lost: the event made again is the one packed, to its parameters' kinds
// and storage and its times' bits, and writes the same row. Events of every
// kind of value, one larger than the room the packing keeps and a small one
// after it, and an empty one.
TEST(QueuedEvent, PackedEventsComeBackAsTheyWere) {
  // QZMParameters holds typed values, so only the typed entries of everyKind are taken. emplace
  // does not replace a key that is already present, and the plain "nan" entry was skipped, so the
  // line below adds a typed NaN.
  QZMParameters everyValue;
  for (const auto& [key, object] : everyKind()) {
    if (const QZMValue* value = object.value()) everyValue.emplace(key, *value);
  }
  everyValue.emplace("nan", QZMValue::initWithDouble(std::nan("")));
  everyValue.emplace("_r", QZMValue::initWithInt64(1));
  std::vector<std::unique_ptr<QZMEvent>> events;
  // The only event built from an untyped dictionary, with an array of dictionaries inside. Its
  // timestamp 1.7e9 + 0.001 is not exact in binary, so the bit comparison shows the double was
  // carried as it is.
  events.push_back(QZMEvent::initWithOrigin(
      "app", true, "purchase", 1.7e9 + 0.001, 0,
      QZMDictionary{{"items", QZMObject(QZMArray{QZMObject(QZMDictionary{{"item_id", QZMObject("sku")},
                                                                        {"price", QZMObject(2.5)}})})},
                    {"currency", QZMObject("EUR")},
                    {"value", QZMObject(3)},
                    {"caf\xc3\xa9", QZMObject("\xe2\x82\xac")}}));
  // A third of a second is another inexact fraction. The previous timestamp is not zero here, so
  // that field is exercised too.
  events.push_back(QZMEvent::initWithParts("auto", "_s", 1.7e9 + 1.0 / 3, 1.6e9, everyValue));
  // 70000 bytes of text. The small event after it is packed into the same reused string, so any
  // tail left from this larger one would show.
  events.push_back(QZMEvent::initWithParts(
      "app", "large", 1.7e9, 0, {{"text", QZMValue::initWithValueType(QZMValueType::kString, std::string(70000, 'x'))}}));
  events.push_back(QZMEvent::initWithParts("app", "small", 1.7e9, 0, {{"a", QZMValue::initWithInt64(1)}}));
  // Empty origin, name and parameters, with both times zero.
  events.push_back(QZMEvent::initWithParts("", "", 0, 0, {}));
  // Compares bit patterns, because EXPECT_EQ on doubles fails for NaN and counts -0.0 as equal to
  // 0.0.
  auto bits = [](double value) {
    std::uint64_t out;
    std::memcpy(&out, &value, sizeof out);
    return out;
  };
  // Packed in turn into one string, as the batch packs its events: what an
  // earlier, larger event left there is no part of the next one's bytes.
  std::string reused;
  for (const auto& event : events) {
    ASSERT_TRUE(event);
    SCOPED_TRACE(event->name());
    // Both forms of QZMPackEvent must agree. reused still holds the previous event's bytes, so the
    // form that writes into it must replace them completely.
    const std::string packed = QZMPackEvent(*event);
    QZMPackEvent(*event, reused);
    EXPECT_EQ(reused, packed);
    std::unique_ptr<QZMEvent> back = QZMUnpackEvent(packed);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->origin(), event->origin());
    EXPECT_EQ(back->name(), event->name());
    EXPECT_EQ(bits(back->timestamp()), bits(event->timestamp()));
    EXPECT_EQ(bits(back->previousTimestamp()), bits(event->previousTimestamp()));
    EXPECT_EQ(back->parameters(), event->parameters());
    for (const auto& [name, value] : event->parameters()) {
      auto found = back->parameters().find(name);
      ASSERT_NE(found, back->parameters().end()) << name;
      EXPECT_EQ(found->second.valueType(), value.valueType()) << name;
      EXPECT_EQ(found->second.storage().index(), value.storage().index()) << name;
      // Storage alternative 0 is read back as a double here, so its bits are compared as well.
      if (value.storage().index() == 0) EXPECT_EQ(bits(found->second.doubleValue()), bits(value.doubleValue())) << name;
    }
    // The row an event writes must come out the same after the round trip.
    EXPECT_EQ(back->encodedWithoutName(), event->encodedWithoutName());
    // Scanning every prefix of the 70000-byte event would unpack tens of thousands of strings, so
    // the prefix checks run only on packings of 4096 bytes or less.
    if (packed.size() > 4096) continue;
    for (std::size_t size = 0; size < packed.size(); ++size) {
      EXPECT_FALSE(QZMUnpackEvent(std::string_view(packed).substr(0, size))) << size;
    }
    EXPECT_FALSE(QZMUnpackEvent(packed + '\0'));
  }
}

TEST(QueuedEvent, KeepsEverythingTheEngineWasHanded) {
  struct Case {
    std::string origin, name;
    bool isPublic, enabled, ignoreEnabled, ignoreInterceptor, withInterceptor;
  };
  // The cases mix the five flags, include an empty origin and name, and use a long name that
  // starts with a multibyte character.
  const Case cases[] = {
      {"app", "level_up", true, true, false, false, true},
      {"auto", "_s", false, false, true, true, false},
      {"", "", false, true, true, false, false},
      {std::string(40, 'o'), "\xe2\x82\xac" + std::string(60, 'n'), true, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string heard;
    QZMLogEventInterceptor interceptor;
    // Without an interceptor the callable stays empty, and the bool check below must then be
    // false.
    if (c.withInterceptor) {
      interceptor = [&](const std::string&, const std::string& name, const QZMDictionary&, double) { heard = name; };
    }
    QZMDictionary screen{{"_sc", QZMObject("Menu")}};
    QZMQueuedEvent queued(c.origin, c.isPublic, c.name, everyKind(), 1.7e9 + 0.25, c.enabled, c.ignoreEnabled,
                          c.ignoreInterceptor, interceptor, screen);
    EXPECT_EQ(queued.origin(), c.origin);
    EXPECT_EQ(queued.name(), c.name);
    EXPECT_EQ(queued.parameters(), everyKind());
    EXPECT_EQ(queued.addedScreenParameters(), screen);
    // Exact equality is expected: 0.25 is exact in binary, and the value is stored as it was
    // given.
    EXPECT_EQ(queued.timestamp(), 1.7e9 + 0.25);
    EXPECT_EQ(queued.isPublicEvent(), c.isPublic);
    EXPECT_EQ(queued.enabled(), c.enabled);
    EXPECT_EQ(queued.ignoreEnabled(), c.ignoreEnabled);
    EXPECT_EQ(queued.ignoreInterceptor(), c.ignoreInterceptor);
    ASSERT_EQ(static_cast<bool>(queued.interceptor()), c.withInterceptor);
    if (c.withInterceptor) {
      // Calling the kept callable must write into heard through the captured reference, which
      // shows it is the very function that was handed in.
      queued.interceptor()("app", c.name, {}, 0);
      EXPECT_EQ(heard, c.name);
    }
  }
}

// The event travels inside its block, which may be copied and is moved on
// its way: at every size, a copy and a moved event read back what was given
// once the original is gone.
TEST(QueuedEvent, CopiesAndMovesOfEverySizeKeepWhatWasGiven) {
  // Counts calls over every copy and move, so a callable lost in either would show in the total.
  int heard = 0;
  QZMLogEventInterceptor interceptor = [&](const std::string&, const std::string&, const QZMDictionary&, double) {
    ++heard;
  };
  const QZMDictionary screen{{"_si", QZMObject(3)}};
  std::vector<QZMPlainParameter> read;
  // Every length from 0 through 300 is tried, 301 in all, and the final count relies on that
  // number.
  for (std::size_t length = 0; length <= 300; ++length) {
    SCOPED_TRACE(length);
    const std::string text(length, 'c');
    const QZMDictionary parameters{{"index", QZMObject(12)}, {"level", QZMObject(text)}};
    auto original = std::make_unique<QZMQueuedEvent>("app", true, "level_up", parameters, 1.7e9, true, false, false,
                                                      interceptor, screen);
    // Taken before copying, so both the copy and the moved event must report the same size.
    const std::size_t size = original->packedSize();
    QZMQueuedEvent copy(*original);
    QZMQueuedEvent moved(std::move(*original));
    // The original is destroyed before anything is read, so neither survivor may still depend on
    // its memory.
    original.reset();
    for (const QZMQueuedEvent* queued : {&copy, &moved}) {
      EXPECT_EQ(queued->packedSize(), size);
      EXPECT_EQ(queued->origin(), "app");
      EXPECT_EQ(queued->name(), "level_up");
      EXPECT_EQ(queued->parameters(), parameters);
      EXPECT_EQ(queued->addedScreenParameters(), screen);
      ASSERT_TRUE(queued->plainParameters(read));
      ASSERT_EQ(read.size(), 2u);
      // "index" sorts before "level", so read[1] is the text entry.
      EXPECT_EQ(read[1].text, text);
      ASSERT_TRUE(queued->interceptor());
      queued->interceptor()("app", "level_up", {}, 0);
    }
  }
  // Two calls per length (the copy and the moved event) over 301 lengths give 602.
  EXPECT_EQ(heard, 2 * 301);
}

TEST(QueuedEvent, AnEventOfAFewParametersPacksIntoFewBytes) {
  // The bound adds up to 42 bytes. Its 5s and its 6 match the lengths of "index", "level" and
  // "castle", so each name and text may take its own bytes plus only a small overhead.
  QZMQueuedEvent queued("app", true, "level_up", {{"index", QZMObject(12)}, {"level", QZMObject("castle")}}, 1.7e9,
                        true, false, false, nullptr, {});
  // Texts and numbers as they are, a byte or two around each.
  EXPECT_LE(queued.packedSize(), 3 + 8 + 1 + (1 + 5 + 1 + 8) + (1 + 5 + 1 + 1 + 6) + 1u);
}

}  // namespace

}  // namespace queued_event_test
