// A stored event is written straight from its parameters. Whatever the
// parameters, the bytes must be those its message would encode to without
// its name, refused the same way, and readable again by the reader that
// bundling uses: a stored event the reader refuses is lost whole.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "measurement/foundation/testkit/FoundationTestKit.h"
#include "measurement/model/QZMEvent.h"
#include "measurement/model/audience/QZMRawEventData.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/NANOFieldHelpers.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Strings.h"

namespace stored_event_encoding_test {

namespace {

using foundation::Data;

constexpr std::size_t kBound = NANOMaxStringLength;

// Text of exactly that many bytes, ending in characters of the given width
// (1 to 4 bytes each), so that byte and character counts differ.
std::string textOfBytes(std::size_t bytes, int width) {
  static const char* const units[] = {"x", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  const std::string unit = units[width - 1];
  std::string text(bytes % unit.size(), 'a');
  text.reserve(bytes);
  for (std::size_t i = 0; i < bytes / unit.size(); ++i) text += unit;
  return text;
}

// What one encoding logged: monitor codes and console lines, in order.
struct Logged {
  std::vector<std::int64_t> codes;
  std::vector<std::string> lines;
  bool operator==(const Logged&) const = default;
};

class StoredEventEncoding : public testkit::FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    previousSink_ = foundation::setLogSink([this](std::string_view line) {
      std::lock_guard lock(consoleMutex_);
      console_.emplace_back(line);
    });
  }
  void TearDown() override {
    foundation::setLogSink(previousSink_);
    FoundationTest::TearDown();
  }

  // Runs the block and answers what it logged.
  template <class Block>
  Logged logged(Block&& block) {
    clearMonitorLines();
    {
      std::lock_guard lock(consoleMutex_);
      console_.clear();
    }
    block();
    Logged out;
    for (const auto& line : monitorLines()) out.codes.push_back(line.messageCode);
    std::lock_guard lock(consoleMutex_);
    out.lines = console_;
    return out;
  }

  // Both encodings of the event agree, log alike, and read back; answers
  // the event read back.
  std::shared_ptr<const QZMEvent> checkEncodings(const QZMEvent& event) {
    std::optional<Data> written;
    const Logged writerLogged = logged([&] { written = event.encodedWithoutName(); });
    std::optional<Data> expected;
    const Logged messageLogged = logged([&] {
      std::unique_ptr<QZMPBEvent> message = event.protoEvent();
      if (message && NANOClearField(message.get(), QZMPBEvent::kName)) expected = message->protoBuffer();
    });
    EXPECT_TRUE(expected) << "the message cannot encode the event";
    EXPECT_EQ(written, expected) << "the writer and the message disagree";
    EXPECT_EQ(writerLogged, messageLogged) << "the writer refuses otherwise than the message";
    if (!written) return nullptr;

    // As bundling reads the row back.
    QZMDatabase::Record row = {{"rowid", 7},
                               {"name", event.name()},
                               {"timestamp", event.timestamp()},
                               {"metadata_fingerprint", -3},
                               {"data", *written}};
    foundation::Result<QZMRawEventData> read = QZMRawEventDataFromDictionary(row);
    EXPECT_TRUE(read.ok()) << "the reader refuses what was stored: " << (read.ok() ? "" : read.error().text());
    if (!read.ok()) return nullptr;
    return read->rawEvent();
  }

  // Every plain value comes back as it was, but a text the message cannot
  // hold, which is left out; the rest of the event stays.
  void checkValuesReadBack(const QZMEvent& event, const QZMEvent& back) {
    for (const auto& [name, value] : event.parameters()) {
      SCOPED_TRACE(name);
      if (value.isArray()) continue;
      const bool holdsDouble = value.isDouble() && std::holds_alternative<double>(value.storage());
      const bool holdsInt = value.isInt64() && std::holds_alternative<std::int64_t>(value.storage());
      const std::string* text = value.stringValue();
      const bool holdsText = text && foundation::isValidUTF8(*text) && text->size() <= kBound;
      auto found = back.parameters().find(name);
      if (holdsDouble || holdsInt || holdsText) {
        ASSERT_NE(found, back.parameters().end()) << "a value the message holds was lost";
        EXPECT_EQ(found->second, value);
      } else {
        EXPECT_EQ(found, back.parameters().end()) << "a value the message cannot hold came back";
      }
    }
  }

 private:
  foundation::LogSink previousSink_;
  std::mutex consoleMutex_;
  std::vector<std::string> console_;
};

// Texts at the edges that matter: the one-, two- and three-byte length
// prefixes of the value and of the messages around it, and the longest text
// a decode takes.
TEST_F(StoredEventEncoding, TextsAtEveryLengthEdgeAreWrittenAsTheMessageWritesThem) {
  const std::size_t edges[] = {0,     1,     126,   127,   128,        129,       16382,     16383,
                               16384, 16385, 65535, 65536, kBound - 1, kBound,    kBound + 1, kBound + 4,
                               std::size_t{2} << 20};
  for (std::size_t bytes : edges) {
    for (int width : {1, 4}) {
      if (width == 4 && bytes > (std::size_t{1} << 20) + 4) continue;
      SCOPED_TRACE("bytes " + std::to_string(bytes) + ", width " + std::to_string(width));
      const std::string text = textOfBytes(bytes, width);
      ASSERT_EQ(text.size(), bytes);
      auto event = QZMEvent::initWithOrigin("app", false, "long_text", 1'700'000'000.5, 0,
                                            QZMDictionary{{"body", text}, {"kept", 7}});
      ASSERT_TRUE(event);
      auto back = checkEncodings(*event);
      ASSERT_TRUE(back);
      checkValuesReadBack(*event, *back);
      // The rest of the event is never lost with a value.
      EXPECT_EQ(back->parameters().at("kept"), QZMValue::initWithInt64(7));
      EXPECT_EQ(back->parameters().contains("body"), bytes <= kBound);
    }
  }
  // The one refusal a text over the bound gets, from either encoding.
  auto event = QZMEvent::initWithOrigin("app", false, "long_text", 1, 0,
                                        QZMDictionary{{"body", std::string(kBound + 1, 'x')}});
  Logged refused = logged([&] { (void)event->encodedWithoutName(); });
  EXPECT_TRUE(refused.codes.empty());
  ASSERT_EQ(refused.lines.size(), 1u);
  EXPECT_NE(refused.lines[0].find("Value is too long to be decoded again. 1048577 > 1048576"), std::string::npos)
      << refused.lines[0];
}

// Every shape of parameters the SDK can make, drawn at random: names,
// integers, doubles, texts of every length class (past the bound too),
// empty values, unicode, item arrays, and typed values the cleaning passes
// through as they are (texts that are not UTF-8, a type that does not match
// its content, arrays of anything).
TEST_F(StoredEventEncoding, EveryShapeOfParametersIsWrittenAsTheMessageWritesItAndReadsBack) {
  std::mt19937_64 random(0x7462);
  auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };

  const std::vector<std::string> names = {"a",          "value",     "currency", "items",     "_sid",
                                          "_o",         "_err",      "_ev",      "h\xC3\xA9",
                                          std::string(40, 'n'),      std::string(41, 'n'), "", "item_id",
                                          "quantity",   "price",     "level"};
  const std::vector<std::int64_t> integers = {0,     1,      -1,    63,   64,   127, 128, 16383, 16384,
                                              1 << 21, -(std::int64_t{1} << 35), std::numeric_limits<std::int64_t>::max(),
                                              std::numeric_limits<std::int64_t>::min()};
  const std::vector<double> doubles = {0.0,
                                       -0.0,
                                       0.5,
                                       3.0,
                                       -1e300,
                                       std::numeric_limits<double>::denorm_min(),
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::quiet_NaN()};
  auto textLength = [&]() -> std::size_t {
    switch (pick(8)) {
      case 0: return 0;
      case 1: return pick(40);
      case 2: return 100 + pick(60);      // around one-byte prefixes, with the name and tags
      case 3: return 16340 + pick(60);    // around two-byte prefixes
      case 4: return pick(600);
      case 5: return kBound - 8 + pick(16);  // around the bound
      case 6: return chance(50) ? kBound + 1 : (std::size_t{3} << 19);
      default: return pick(5000);
    }
  };
  // Big texts are few, so that the test stays quick under sanitizers.
  int bigTexts = 0;
  auto text = [&]() {
    std::size_t bytes = textLength();
    if (bytes > 20000 && ++bigTexts > 60) bytes = pick(300);
    return textOfBytes(bytes, 1 + static_cast<int>(pick(4)));
  };
  auto typedOddity = [&]() -> QZMValue {
    switch (pick(6)) {
      case 0: return QZMValue::initWithValueType(QZMValueType::kString, std::string("caf\xC3"));  // cut short
      case 1: return QZMValue::initWithValueType(QZMValueType::kString, std::string("a\xED\xA0\x80"));
      case 2: return QZMValue::initWithValueType(QZMValueType::kDouble, std::int64_t{5});
      case 3: return QZMValue::initWithValueType(QZMValueType::kInt64, 2.5);
      case 4: return QZMValue::initWithValueType(QZMValueType::kString, 4.0);
      default: return QZMValue::initWithValueType(QZMValueType::kArray, std::string("not items"));
    }
  };
  std::function<QZMObject(int)> value = [&](int depth) -> QZMObject {
    switch (pick(depth == 0 ? 9 : 8)) {
      case 0: return QZMObject(integers[pick(integers.size())]);
      case 1: return QZMObject(static_cast<std::int64_t>(random()));
      case 2: return QZMObject(doubles[pick(doubles.size())]);
      case 3: {
        double bits;
        std::uint64_t raw = random();
        std::memcpy(&bits, &raw, sizeof bits);
        return QZMObject(QZMValue::initWithDouble(bits));
      }
      case 4:
      case 5: return chance(50) ? QZMObject(text()) : QZMObject(*QZMValue::initWithString(text()));
      case 6: return QZMObject(typedOddity());
      case 7: return QZMObject(std::string("\xFF"));  // plain text that is not UTF-8
      default: {
        // Items: dictionaries of entries, with now and then an element that
        // is no dictionary or an entry that is itself an array.
        QZMArray items;
        const std::size_t count = pick(4);
        for (std::size_t i = 0; i < count; ++i) {
          if (chance(10)) {
            items.emplace_back(text());
            continue;
          }
          QZMDictionary entries;
          const std::size_t entryCount = pick(4);
          for (std::size_t e = 0; e < entryCount; ++e) {
            QZMObject entry = chance(8) ? QZMObject(QZMArray{}) : value(depth + 1);
            entries.insert_or_assign(names[pick(names.size())], std::move(entry));
          }
          items.emplace_back(std::move(entries));
        }
        return chance(50) ? QZMObject(std::move(items)) : QZMObject(QZMValue::initWithArray(std::move(items)));
      }
    }
  };

  const struct {
    const char* name;
    bool isPublic;
  } eventKinds[] = {{"custom_event", false}, {"purchase", false}, {"purchase", true},
                    {"_x", false},           {"level_up", true},  {"_iap", false}};
  int made = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    QZMDictionary parameters;
    const std::size_t count = pick(6);
    // One draw a statement, the value before the name: the order of a
    // call's arguments is the compiler's to choose.
    for (std::size_t i = 0; i < count; ++i) {
      QZMObject parameter = value(0);
      parameters.insert_or_assign(names[pick(names.size())], std::move(parameter));
    }
    const auto& kind = eventKinds[pick(std::size(eventKinds))];
    const double timestamp = chance(80) ? 1'600'000'000 + static_cast<double>(pick(400'000'000)) / 7 : 9.2e15;
    const double previous = chance(50) ? 0 : timestamp - static_cast<double>(pick(100'000)) / 3;
    auto event = QZMEvent::initWithOrigin(chance(80) ? "app" : "partner+qrl", kind.isPublic, kind.name, timestamp,
                                          previous, parameters);
    if (!event) continue;
    if (chance(20)) event->setRealtime(true);
    if (chance(20)) {
      const bool replace = chance(50);
      event->applyParameters(QZMDictionary{{names[pick(names.size())], value(0)}}, replace);
    }
    ++made;
    auto back = checkEncodings(*event);
    if (!back) continue;
    checkValuesReadBack(*event, *back);
  }
  // The generator makes events, not only refusals.
  EXPECT_GT(made, 300);
  EXPECT_GT(bigTexts, 10);
}

}  // namespace

}  // namespace stored_event_encoding_test
