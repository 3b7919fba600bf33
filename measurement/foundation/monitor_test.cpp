/*
 * Tests for the measurement monitor and the objects it works with. Process-wide slots for the
 * monitor, engine and utilities are checked under concurrent replacement. Static tables check
 * level descriptions, context encoding, exception symbols and sample keys. The Monitor fixture
 * drives its monitor queue through record(), which settles the queue and advances the fake clock
 * past the save delay before reading the persisted health record. Most tests that install their
 * own shared utilities or monitor put back nullptr or the fixture's monitor before they end, so
 * later tests start from the same state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "absl/strings/str_cat.h"
#include "measurement/foundation/QZMError.h"
#include "measurement/foundation/QZMMeasurementBase.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMUtilities.h"
#include "measurement/foundation/QZMUserDefaults.h"
#include "measurement/foundation/testkit/FoundationTestKit.h"

namespace monitor_test {

namespace {

using foundation::Object;
using testkit::FoundationTest;

// Library version given to the monitors made here; it appears unchanged in every expected sample
// key, as in "1E_111400:Bad".
constexpr std::int64_t kVersion = 111400;

// The monitor, the engine and the utilities are read without a lock while
// their slots stay. Readers on other threads, each keeping what it read, find every
// replacement once it is made, nullptr too, and what they read before keeps
// nothing alive once it is replaced.
class SharedSlots : public FoundationTest {};

// The writer publishes round r's three objects, waits until every reader has checked round r, then
// drops its own reference to round r-1's engine and utilities and expects them to expire. That
// proves neither the slots nor any reader's earlier read still owns them. Monitors are not checked
// for expiry.
TEST_F(SharedSlots, ReadersFindEveryReplacementAndKeepNothingAlive) {
  // A minimal QZMMeasurementBase subclass gives each round a distinct object for
  // setSharedInstance.
  struct Engine : QZMMeasurementBase {
    bool isEnabled() const override { return true; }
    std::shared_ptr<QZMScheduler> scheduler() const override { return nullptr; }
    std::shared_ptr<QZMPersistedConfig> persistedConfig() const override { return nullptr; }
  };
  // With 3 readers, after round r the writer needs checked to reach 3*(r+1), for example 6 after
  // round 1.
  constexpr int kReaders = 3;
  constexpr int kRounds = 40;
  std::vector<std::shared_ptr<QZMMonitor>> monitors;
  std::vector<std::shared_ptr<Engine>> engines;
  std::vector<std::shared_ptr<QZMUtilities>> utilities;
  // All objects are built before any thread starts, so the readers index these vectors while
  // nothing resizes them.
  for (int round = 0; round < kRounds; ++round) {
    monitors.push_back(QZMMonitor::initWithLogLevel(6, logger, kVersion));
    utilities.push_back(std::make_shared<QZMUtilities>());
    // Every fourth round has no engine.
    engines.push_back(round % 4 == 3 ? nullptr : std::make_shared<Engine>());
  }
  // Starts at -1 so that waitFor(published, 0) blocks until round 0 is stored; the acquire load in
  // waitFor pairs with the release store below.
  std::atomic<int> published{-1};
  std::atomic<int> checked{0};
  std::atomic<int> wrong{0};
  // One deadline bounds every wait. A false return makes a reader stop, or the writer record a
  // failure, instead of hanging the run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Spins with yield until value reaches atLeast, returning false only once the shared deadline
  // has passed.
  auto waitFor = [&](const std::atomic<int>& value, int atLeast) {
    while (value.load(std::memory_order_acquire) < atLeast) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  std::vector<std::thread> readers;
  for (int reader = 0; reader < kReaders; ++reader) {
    readers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        // If the writer gave up, the reader leaves; its missing counts keep the writer's later
        // waits from succeeding.
        if (!waitFor(published, round)) return;
        // Twice: the second read is the one kept from the first.
        for (int read = 0; read < 2; ++read) {
          // Pointers are compared by identity. Each mismatch in any of the three slots adds one to
          // wrong, so a clean run ends at 0.
          if (QZMMeasurementBase::monitor() != monitors[static_cast<std::size_t>(round)]) ++wrong;
          if (QZMMeasurementBase::sharedInstance() != engines[static_cast<std::size_t>(round)]) ++wrong;
          if (QZMUtilities::shared() != utilities[static_cast<std::size_t>(round)]) ++wrong;
        }
        // The release increment pairs with the writer's acquire wait, so the writer resets nothing
        // before every reader has finished the round.
        checked.fetch_add(1, std::memory_order_release);
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    // All three slots are set before published moves, so a reader that sees round r finds round
    // r's objects, nullptr included.
    QZMMeasurementBase::setMonitor(monitors[static_cast<std::size_t>(round)]);
    QZMMeasurementBase::setSharedInstance(engines[static_cast<std::size_t>(round)]);
    QZMUtilities::setShared(utilities[static_cast<std::size_t>(round)]);
    published.store(round, std::memory_order_release);
    // Round 2, for example, waits for checked to reach 9.
    if (!waitFor(checked, (round + 1) * kReaders)) {
      ADD_FAILURE() << "the readers did not finish round " << round;
      break;
    }
    // Round 0 has no earlier objects to drop.
    if (round == 0) continue;
    // The readers read the last round's engine and monitor; only this test
    // holds them now.
    std::weak_ptr<Engine> engine = engines[static_cast<std::size_t>(round - 1)];
    // Rounds 3, 7, … 39 stored nullptr, so for the round after each of them the expiry check holds
    // trivially.
    engines[static_cast<std::size_t>(round - 1)].reset();
    EXPECT_TRUE(engine.expired()) << "round " << round;
    std::weak_ptr<QZMUtilities> replaced = utilities[static_cast<std::size_t>(round - 1)];
    utilities[static_cast<std::size_t>(round - 1)].reset();
    EXPECT_TRUE(replaced.expired()) << "round " << round;
  }
  // Joined before reading wrong, so every reader's counts are in.
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  // Restores the fixture's monitor and empties the utilities slot, so the last round's objects do
  // not leak into later tests.
  QZMMeasurementBase::setMonitor(monitor);
  QZMUtilities::setShared(nullptr);
}

// Levels 0–2 are ERROR, 3–5 WARNING, 6 NOTICE and 7 DEBUG. In each error and warning triple, the
// first level is neither silent nor monitorable, the second is monitorable, and the third is both.
// Level 8 has no description but maps to logger level 7. Anything outside 0–8, including negatives
// and int64 min, has no description, is silent and monitorable, and maps to logger level 4.
TEST(MonitorLevels, EachLevelHasItsDescriptionVisibilityAndLoggerLevel) {
  struct Case {
    std::int64_t level;
    std::optional<std::string> description;
    bool silent;
    bool monitorable;
    int loggerLevel;
  } cases[] = {
      {0, "ERROR", false, false, 3},   {1, "ERROR", false, true, 3},    {2, "ERROR", true, true, 3},
      {3, "WARNING", false, false, 4}, {4, "WARNING", false, true, 4},  {5, "WARNING", true, true, 4},
      {6, "NOTICE", false, false, 5},  {7, "DEBUG", false, false, 7},   {8, std::nullopt, false, false, 7},
      {9, std::nullopt, true, true, 4}, {-1, std::nullopt, true, true, 4},
      {std::numeric_limits<std::int64_t>::min(), std::nullopt, true, true, 4},
  };
  // The level is streamed on failure so the failing row can be found.
  for (const auto& c : cases) {
    EXPECT_EQ(QZMMonitor::logLevelDescriptionFromLogLevel(c.level), c.description) << c.level;
    EXPECT_EQ(QZMMonitor::isSilentLevel(c.level), c.silent) << c.level;
    EXPECT_EQ(QZMMonitor::isMonitorableLevel(c.level), c.monitorable) << c.level;
    EXPECT_EQ(QZMASLLogger::DRKLoggerLevelFromLogLevel(c.level), c.loggerLevel) << c.level;
  }
}

// Strings always become "-", whatever their text. A number below 100 in magnitude is kept; a
// larger one becomes the range of numbers with its digit count and sign, so 4711 gives
// "1000...9999". A double is bucketed the same way (123.9 gives "100...999"). The 18-digit
// 999999999999999999 stays in the 18-digit range. Arrays, data and described objects give "?".
// Errors give their domain, or "-" without one. Exceptions give their symbol, or their name
// without frames.
TEST(MonitorText, ContextsAreEncodedByShapeNeverByContent) {
  // The third frame is the first one looked at, since the top two are skipped, and it carries the
  // symbol expected below.
  QZMException sdk("NSInvalidArgumentException", "bad",
                   {"0 CoreFoundation 0x1 __exceptionPreprocess + 1", "1 libobjc 0x2 objc_exception_throw + 2",
                    "2 App 0x3 -[QZMDatabase insert:] + 3", "3 App 0x4 main + 4"});
  struct Case {
    const char* name;
    QZMLogContext context;
    std::string encoded;
  } cases[] = {
      {"nil", QZMLogContext(), ""},
      {"string", "secret user text", "-"},
      {"42", 42, "42"},
      {"-99", -99, "-99"},
      {"100", 100, "100...999"},
      {"-100", -100, "-999...-100"},
      {"4711", 4711, "1000...9999"},
      {"-4711", -4711, "-9999...-1000"},
      {"double 123.9", 123.9, "100...999"},
      {"Boolean", true, "1"},
      {"int64 max", std::numeric_limits<std::int64_t>::max(), "1000000000000000000...9999999999999999999"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9999999999999999999...-1000000000000000000"},
      {"near a power of ten", 999999999999999999LL, "100000000000000000...999999999999999999"},
      {"array", Object(foundation::Array{1, 2}), "?"},
      {"data", Object(foundation::Data{1}), "?"},
      {"SDK error", qzm_errorWithCode(1, "x"), "com.dralix.dxv.measurement.ErrorDomain"},
      {"error without domain", foundation::Error("", 1, "x"), "-"},
      {"exception", sdk, "-[QZMDatabase insert:]"},
      {"exception without frames", QZMException("std::runtime_error", "boom"), "std::runtime_error"},
      {"other object", QZMLogContext::describing("<QZMEvent 0x1>"), "?"},
  };
  // Each case's name is streamed on failure.
  for (const auto& c : cases) EXPECT_EQ(QZMMonitor::encodedStringWithContextObject(c.context), c.encoded) << c.name;
}

// The message is followed by ": " and the contexts joined with ", ". Unencoded, nil shows as
// "(nil)"; encoded, nil shows as nothing between commas. An empty message is replaced by a fixed
// text. An error shows "domain code: description". An exception shows its symbol, then its reason.
TEST(MonitorText, ConsoleTextJoinsTheMessageAndItsContexts) {
  QZMException thrown("NSRangeException", "index 3 beyond bounds",
                      {"0 a 0x0 f + 1", "1 b 0x0 g + 1", "2 App 0x1 +[QZMValue valueFromObject:] + 12"});
  struct Case {
    const char* name;
    std::string message;
    std::vector<QZMLogContext> contexts;
    bool encode;
    std::string text;
  } cases[] = {
      {"no contexts", "Plain", {}, false, "Plain"},
      {"empty message", "", {}, false, "(Message was empty)"},
      {"string and nil", "Line", {"a", QZMLogContext()}, false, "Line: a, (nil)"},
      {"encoded", "Line", {"a", QZMLogContext(), 4711}, true, "Line: -, , 1000...9999"},
      {"number and error", "Line", {1.5, foundation::Error("dom", 7, "went wrong")}, false, "Line: 1.5, dom 7: went wrong"},
      {"exception", "Line", {thrown}, false, "Line: +[QZMValue valueFromObject:]: index 3 beyond bounds"},
      {"described object", "Line", {QZMLogContext::describing("<QZMEvent: _e>")}, false, "Line: <QZMEvent: _e>"},
  };
  for (const auto& c : cases) {
    // Level 1 is passed in every case; the cases vary only the message, the contexts and the
    // encode flag.
    EXPECT_EQ(QZMMonitor::stringWithLogMessage(c.message, 1, c.contexts, c.encode), c.text) << c.name;
  }
}

// Frames 0 and 1 are never examined. From frame 2 on, the first frame that has the expected fields
// and a symbol with the SDK prefix wins; the lower-case "qzmStore" counts, and a symbol containing
// a blank is kept whole. "2 App QZMShort" lacks the address field and is skipped, and "main" does
// not match. With no match, the exception's name is returned.
TEST(MonitorText, LastSDKSymbolComesFromTheFirstMatchingFrameAfterTheTopTwo) {
  auto exception = [](std::vector<std::string> frames) { return QZMException("Name", "why", std::move(frames)); };
  struct Case {
    const char* name;
    QZMException exception;
    std::optional<std::string> symbol;
  } cases[] = {
      {"one frame", exception({"0 App 0x1 -[QZMA b] + 1"}), "Name"},
      {"the top two frames are skipped", exception({"0 App 0x1 -[QZMA b] + 1", "1 App 0x1 -[QZMC d] + 1"}), "Name"},
      {"method with a blank", exception({"0 a", "1 b", "2 App 0x1 -[qzmStore write:] + 8"}), "-[qzmStore write:]"},
      {"function", exception({"0 a", "1 b", "2 App 0x1 QZMLogError + 8", "3 App 0x1 -[QZMX y] + 8"}), "QZMLogError"},
      {"short frames skipped", exception({"0 a", "1 b", "2 App QZMShort", "3 App 0x1 main + 1"}), "Name"},
  };
  // Each row's name identifies a failing case.
  for (const auto& c : cases) EXPECT_EQ(QZMMonitor::lastQZMSymbolFromException(&c.exception), c.symbol) << c.name;
  // A null exception yields no symbol at all, not a fallback name.
  EXPECT_EQ(QZMMonitor::lastQZMSymbolFromException(nullptr), std::nullopt);
}

// The key is "1", a letter for the level (E for 1, W for 5, ? for 9), "_", the version, ":" and
// the message.
TEST(MonitorText, SampleKeyNamesKindVersionAndMessage) {
  EXPECT_EQ(QZMMonitor::monitoringDataKeyWithMessage("Bad", 1, kVersion), "1E_111400:Bad");
  EXPECT_EQ(QZMMonitor::monitoringDataKeyWithMessage("Bad", 5, kVersion), "1W_111400:Bad");
  EXPECT_EQ(QZMMonitor::monitoringDataKeyWithMessage("Bad", 9, kVersion), "1?_111400:Bad");
}

// The version is printed whole, whatever its sign or size. An empty message leaves the key ending
// in ":".
TEST(MonitorText, SampleKeyTakesAnyVersionWhole) {
  for (std::int64_t version : {std::int64_t{0}, std::int64_t{-3}, std::numeric_limits<std::int64_t>::max(),
                               std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_EQ(QZMMonitor::monitoringDataKeyWithMessage("", 4, version), absl::StrCat("1W_", version, ":")) << version;
  }
}

// The expected text comes from snprintf with "%06lld": shorter codes are zero-padded to six
// digits, longer ones are kept whole, and -5 becomes "I-ACS-00005".
TEST(ASLLogger, MessageCodeHasSixDigitsAtLeastAsPrintfWritesIt) {
  for (std::int64_t code : {std::int64_t{0}, std::int64_t{7}, std::int64_t{23070}, std::int64_t{800023},
                            std::int64_t{1234567}, std::int64_t{-5}, std::numeric_limits<std::int64_t>::max(),
                            std::numeric_limits<std::int64_t>::min()}) {
    // 40 bytes hold the prefix plus the 20 characters of int64 min.
    char expected[40];
    std::snprintf(expected, sizeof expected, "I-ACS%06lld", static_cast<long long>(code));
    EXPECT_EQ(QZMMessageCodeString(code), expected) << code;
  }
}

// The fake utilities record each OS log line. Level 7 is written at OS level 7 and forced; level 1
// maps to OS level 3 and level 8 to OS level 7, neither forced. The "%" in "100% done" must come
// through as plain text.
TEST(ASLLogger, WritesTheCodedLineToTheOSLog) {
  auto utilities = std::make_shared<testkit::FakeUtilities>();
  // Logger level 7 lets all three lines through.
  utilities->setLoggerLevel(7);
  QZMUtilities::setShared(utilities);
  QZMASLLogger logger;
  logger.logMessage("100% done", "<Tag>", 23051, 7);
  logger.logMessage("Failed", "<Tag>", 1, 1);
  logger.logMessage("Verbose", "<Tag>", 24003, 8);
  // Cleared before reading lines, which stay in the fake held by this test.
  QZMUtilities::setShared(nullptr);

  auto lines = utilities->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, 7);
  EXPECT_EQ(lines[0].subsystem, "com.dralix.zarnholt.analytics");
  EXPECT_EQ(lines[0].category, "<Tag>");
  EXPECT_TRUE(lines[0].force);
  EXPECT_EQ(lines[0].messageCode, "I-ACS023051");
  EXPECT_EQ(lines[0].message, "100% done");
  EXPECT_EQ(lines[1].level, 3);
  EXPECT_FALSE(lines[1].force);
  EXPECT_EQ(lines[1].messageCode, "I-ACS000001");
  EXPECT_EQ(lines[2].level, 7);
  EXPECT_FALSE(lines[2].force);
}

class Monitor : public FoundationTest {
 protected:
  // The monitor's own suite, which holds the health record and the migration state.
  std::shared_ptr<QZMUserDefaults> monitorSuite = QZMUserDefaults::initWithSuiteName(kQZMMonitorSuiteName);
  // The shared defaults, which hold the debug and verbose flags and the record's old location.
  std::shared_ptr<QZMUserDefaults> shared = QZMUserDefaults::sharedUserDefaults();

  // The persisted health record, once the monitor queue has caught up and
  // the record's write is due.
  std::optional<foundation::Array> record() {
    // The first settle runs the queued logging and schedules the record write; advancing by the
    // save delay makes that write due; the second settle runs it.
    testkit::settle(monitor->monitorQueue());
    clock->advance(kQZMMonitorSaveDelay);
    testkit::settle(monitor->monitorQueue());
    // From the tests below, the record holds the encoded contexts at index 0, the population at 1,
    // the kept key at 2 and a date at 3.
    return monitorSuite->arrayForKey(kQZMHealthMonitorKey);
  }
  std::int64_t population() {
    auto r = record();
    // A missing record counts as a population of 0.
    return r ? (*r)[1].int64Value() : 0;
  }
};

// At logger level 5 without verbose logging, level 0 is shown only, 1 is shown and sampled, 2 is
// sampled only, and 7 and 8 are hidden. Verbose logging at logger level 7 shows level 8, and level
// 9 is then sampled only. At logger level 3, warning level 3 is hidden and level 4 is still
// sampled.
TEST_F(Monitor, LevelDecidesBetweenConsoleAndHealthSample) {
  struct Case {
    int loggerLevel;
    bool verbose;
    std::int64_t level;
    bool shown;
    bool sampled;
  } cases[] = {
      {5, false, 0, true, false},  {5, false, 1, true, true},   {5, false, 2, false, true},
      {5, false, 3, true, false},  {5, false, 4, true, true},   {5, false, 5, false, true},
      {5, false, 6, true, false},  {5, false, 7, false, false}, {5, false, 8, false, false},
      {5, false, -1, false, true}, {7, false, 7, true, false},  {7, false, 8, false, false},
      {7, false, 9, false, false}, {7, true, 8, true, false},   {7, true, 9, false, true},
      {3, false, 3, false, false}, {3, false, 4, false, true},
  };
  // Whether a line is wanted at all is asked of the monitor beside each
  // case; the fixture's observer would want every one.
  monitor->setObserver(nullptr);
  // Each case starts from an empty record and an empty logger, so the counts below belong to this
  // case alone.
  for (const auto& c : cases) {
    monitor->setVerboseLoggingEnabled(c.verbose);
    utilities->setLoggerLevel(c.loggerLevel);
    monitor->clearMonitoringData();
    logger->clear();
    std::string where = absl::StrCat("logger level ", c.loggerLevel, ", level ", c.level);
    // A line is wanted exactly when it would be shown or sampled.
    EXPECT_EQ(monitor->wantsLineWithLevel(c.level), c.shown || c.sampled) << where;
    monitor->logWithLevel(c.level, 99, "Probe");
    auto lines = sinkLines();
    EXPECT_EQ(lines.size(), c.shown ? 1u : 0u) << where;
    if (c.shown && !lines.empty()) {
      EXPECT_EQ(lines[0].message, "Probe") << where;
      EXPECT_EQ(lines[0].messageCode, 99) << where;
      EXPECT_EQ(lines[0].logLevel, c.level) << where;
    }
    // Population is 1 only when this single line was sampled.
    EXPECT_EQ(population(), c.sampled ? 1 : 0) << where;
  }
  // With an observer set again, level 8 is wanted even though it is neither shown nor sampled at
  // logger level 5.
  utilities->setLoggerLevel(5);
  monitor->setVerboseLoggingEnabled(false);
  monitor->setObserver([](std::int64_t, std::int64_t, std::string_view, const std::vector<QZMLogContext>&) {});
  EXPECT_TRUE(monitor->wantsLineWithLevel(8));
}

// A tag or encoding change takes effect for the lines logged after it. "ctx" is shown as is while
// unencoded; once encoding is on it becomes "-", and 4711 becomes its range.
TEST_F(Monitor, SinkGetsLinesInOrderWithTheTagInForceWhenWritten) {
  utilities->setLoggerLevel(7);
  monitor->logWithLevel(6, 1, "first");
  monitor->setLogTag("<Custom>");
  monitor->logWithLevel(6, 2, "second", "ctx");
  monitor->setEncodeContexts(true);
  monitor->logWithLevel(6, 3, "third", "ctx", 4711);
  auto lines = sinkLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "first");
  EXPECT_EQ(lines[1].message, "second: ctx");
  EXPECT_EQ(lines[2].message, "third: -, 1000...9999");
  // The tag is read when the write runs on the monitor queue.
  EXPECT_EQ(lines[2].logTag, "<Custom>");
}

TEST_F(Monitor, SampleKeepsOneLineChosenUniformlyWithThePopulation) {
  utilities->setLoggerLevel(3);
  // A draw of 0 out of the population replaces the kept line: here at the
  // third and the sixth line.
  utilities->scriptUniformRandom({1, 0, 1, 1, 0, 1, 1, 1, 1});
  for (int i = 1; i <= 10; ++i) monitor->logWithLevel(i % 2 ? 1 : 4, 24000 + i, absl::StrCat("m", i), i * 1000);
  auto r = record();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[1].int64Value(), 10);
  EXPECT_EQ(*(*r)[2].string(), "1W_111400:m6");
  EXPECT_EQ(*(*r)[0].string(), "1000...9999");

  clock->advance(3600);
  // An hour is past the 600-second period, so the upload text "population:key:contexts" is due.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(600, 0), "10:1W_111400:m6:1000...9999");
}

// The fixed seed makes the 5000 trials repeatable. Each trial starts a fresh sample of 10 keys and
// tallies which key index 2 kept.
TEST(MonitoringSampledData, EveryLineOfAPeriodIsEquallyLikelyToBeKept) {
  auto utilities = std::make_shared<testkit::FakeUtilities>();
  utilities->seed(20240611);
  QZMUtilities::setShared(utilities);
  std::map<std::string, int> kept;
  constexpr int kTrials = 5000;
  for (int trial = 0; trial < kTrials; ++trial) {
    QZMMonitoringSampledData data;
    for (int i = 0; i < 10; ++i) data.insertOrUpdateSampledDataWithKey(absl::StrCat("k", i), "");
    ++kept[(*data.sampledData())[2].string()->c_str()];
  }
  QZMUtilities::setShared(nullptr);
  // All ten keys must be kept at least once.
  ASSERT_EQ(kept.size(), 10u);
  // Each line is expected 500 times; the bounds are over six standard deviations apart.
  for (const auto& [key, count] : kept) {
    EXPECT_GT(count, 380) << key;
    EXPECT_LT(count, 620) << key;
  }
}

// Five single lines, then one line merged with a weight of 5: the population becomes 10 and the
// merged key should be kept with probability 5/10.
TEST(MonitoringSampledData, ABatchOfLinesMergedAtOnceKeepsEveryLineEquallyLikely) {
  auto utilities = std::make_shared<testkit::FakeUtilities>();
  utilities->seed(20250301);
  QZMUtilities::setShared(utilities);
  int mergedKept = 0;
  constexpr int kTrials = 5000;
  for (int trial = 0; trial < kTrials; ++trial) {
    QZMMonitoringSampledData data;
    for (int i = 0; i < 5; ++i) data.insertOrUpdateSampledDataWithKey(absl::StrCat("k", i), "");
    // Five more lines, one of which stands for them all.
    data.mergeSampledDataWithKey("merged", "", 5);
    auto kept = *data.sampledData();
    // Stops the run if a merge fails to add its full weight to the population.
    ASSERT_EQ(kept[1].int64Value(), 10);
    mergedKept += *kept[2].string() == "merged";
  }
  QZMUtilities::setShared(nullptr);
  // Expected 2500 times; the bounds are six standard deviations away.
  EXPECT_GT(mergedKept, 2290);
  EXPECT_LT(mergedKept, 2710);

  // Merging into an empty sample sets the population to the weight and always keeps that key.
  QZMMonitoringSampledData fresh;
  fresh.mergeSampledDataWithKey("only", "ctx", 3);
  EXPECT_EQ((*fresh.sampledData())[1].int64Value(), 3);
  EXPECT_EQ(*(*fresh.sampledData())[2].string(), "only");
}

// A task blocked on the promise holds the monitor queue, so all 3*max+7 lines arrive while nothing
// is written. Only the first max lines wait; then one line reports the 2*max+7 that were dropped.
TEST_F(Monitor, AFloodOfLinesWaitsInBoundedMemoryAndTheRecordIsWrittenOncePerDelay) {
  utilities->setLoggerLevel(3);
  // The monitor queue is held while the lines arrive.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  monitor->monitorQueue()->async([released] { released.wait(); });
  const std::size_t flood = 3 * kQZMMonitorMaxPendingLines + 7;
  for (std::size_t i = 0; i < flood; ++i) monitor->logWithLevel(1, 99, "Flood", static_cast<std::int64_t>(i));
  release.set_value();

  auto lines = sinkLines();
  ASSERT_EQ(lines.size(), kQZMMonitorMaxPendingLines + 1);
  EXPECT_EQ(lines[0].message, "Flood: 0");
  EXPECT_EQ(lines[kQZMMonitorMaxPendingLines - 1].message, absl::StrCat("Flood: ", kQZMMonitorMaxPendingLines - 1));
  EXPECT_EQ(lines.back().message,
            absl::StrCat("Too many log lines at once. Lines dropped: ", flood - kQZMMonitorMaxPendingLines));
  // Every sampled line counts, but nothing is written before the delay.
  EXPECT_FALSE(monitorSuite->arrayForKey(kQZMHealthMonitorKey));
  // Every flooded line counts toward the population, even the ones dropped from the console.
  EXPECT_EQ(population(), static_cast<std::int64_t>(flood));

  // Another line is written with the next delay, not at once.
  monitor->logWithLevel(1, 99, "Late");
  testkit::settle(monitor->monitorQueue());
  EXPECT_EQ((*monitorSuite->arrayForKey(kQZMHealthMonitorKey))[1].int64Value(), static_cast<std::int64_t>(flood));
  EXPECT_EQ(population(), static_cast<std::int64_t>(flood + 1));
}

// A line that must not be lost is written before the call returns, behind
// the lines waiting before it and the count of those dropped, however held
// and full the monitor queue is; what waits can be written the same way,
// and the queue, once free, writes nothing twice.
TEST_F(Monitor, ALineLoggedNowIsWrittenAtOnceBehindTheWaitingOnes) {
  // Logger level 4 shows the level 3 lines, so they occupy the pending queue.
  utilities->setLoggerLevel(4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  monitor->monitorQueue()->async([released] { released.wait(); });
  const std::size_t waiting = kQZMMonitorMaxPendingLines + 5;
  for (std::size_t i = 0; i < waiting; ++i) monitor->logWithLevel(3, 99, "Waiting", static_cast<std::int64_t>(i));

  // Read straight from the logger while the queue is still held. The max waiting lines, the drop
  // count for the 5 beyond them, and "Now: 1" must already be there: max+2 lines.
  monitor->logNowWithLevel(1, 98, "Now", {QZMLogContext(std::int64_t{1})});
  auto lines = logger->lines();
  ASSERT_EQ(lines.size(), kQZMMonitorMaxPendingLines + 2);
  EXPECT_EQ(lines[0].message, "Waiting: 0");
  EXPECT_EQ(lines[kQZMMonitorMaxPendingLines - 1].message,
            absl::StrCat("Waiting: ", kQZMMonitorMaxPendingLines - 1));
  EXPECT_EQ(lines[kQZMMonitorMaxPendingLines].message, "Too many log lines at once. Lines dropped: 5");
  EXPECT_EQ(lines.back().message, "Now: 1");
  EXPECT_EQ(lines.back().messageCode, 98);

  // "Later" waits behind the held queue until writeWaitingLinesNow writes it at once.
  monitor->logWithLevel(3, 99, "Later");
  monitor->writeWaitingLinesNow();
  EXPECT_EQ(logger->lines().back().message, "Later");
  release.set_value();
  // After release the total is only one more than before, so nothing already written is written
  // again.
  EXPECT_EQ(sinkLines().size(), kQZMMonitorMaxPendingLines + 3);
}

TEST_F(Monitor, UploadTextIsDueOnlyAfterASamplePeriod) {
  // With no record, no time of 0 and a time less than a period away give nothing. A last sample
  // more than a period away, in either direction, gives the empty text "0:".
  const double period = 600;
  // No record: "0:" only when a period passed since the last sample was taken.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, 0), std::nullopt);
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, clock->now() - 100), std::nullopt);
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, clock->now() - 601), "0:");
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, clock->now() + 601), "0:");

  // The record must exist before the clock moves, so the period counts from its saved time: 599
  // seconds gives nothing, 601 gives the text.
  monitor->logWithLevel(2, 1, "Oops");
  EXPECT_TRUE(record());
  clock->advance(599);
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, 0), std::nullopt);
  clock->advance(2);
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, 0), "1:1E_111400:Oops");
  // The record is gone, also from the suite.
  EXPECT_FALSE(record());
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, 0), std::nullopt);
}

// Contexts are encoded in order: the first error's domain, "-" for the string, the second error's
// domain. Then the monitor context "12:write" of the only error that has one is appended.
TEST_F(Monitor, SDKErrorsLendTheirMonitorContextToTheSample) {
  monitor->logWithLevel(1, 12000, "Store failed", qzm_errorWithCode(3, "disk full", "12:write"), "name",
                        qzm_errorWithCode(1, "no context"));
  auto r = record();
  ASSERT_TRUE(r);
  EXPECT_EQ(*(*r)[0].string(),
            "com.dralix.dxv.measurement.ErrorDomain,-,com.dralix.dxv.measurement.ErrorDomain,12:write");
}

// The population carries over a relaunch from 1 to 2. A record whose population is not a number is
// ignored, so the next line starts a new sample at 1.
TEST_F(Monitor, RecordSurvivesARelaunchAndAMalformedOneIsIgnored) {
  monitor->logWithLevel(4, 1, "Kept");
  EXPECT_EQ(population(), 1);
  home->relaunch();
  relaunchMonitor();
  monitor->logWithLevel(4, 1, "Kept");
  EXPECT_EQ(population(), 2);

  monitorSuite->setObject(Object(foundation::Array{"ctx", "not a number", "key", foundation::Date{1}}),
                          kQZMHealthMonitorKey);
  home->relaunch();
  relaunchMonitor();
  monitor->logWithLevel(4, 1, "Fresh");
  EXPECT_EQ(population(), 1);
  EXPECT_EQ(*(*record())[2].string(), "1W_111400:Fresh");
}

// Clearing removes the record from the monitor suite and the debug flag from the shared suite, and
// afterwards no upload is due even an hour later.
TEST_F(Monitor, ClearingForgetsTheRecordAndTheStoredDebugFlag) {
  monitor->setDebugModeEnabled(true);
  monitor->logWithLevel(1, 1, "Oops");
  EXPECT_EQ(population(), 1);
  monitor->clearMonitoringData();
  EXPECT_FALSE(record());
  EXPECT_FALSE(shared->objectForKey(kQZMDebugModeKey));
  clock->advance(3600);
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(600, 0), std::nullopt);
}

// A debug or verbose argument turns its mode on, and so does its stored flag. An argument that
// disables a mode wins over both, whichever order it comes in.
TEST_F(Monitor, LaunchArgumentsAndStoredFlagsSetTheModes) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool storedDebug;
    bool storedVerbose;
    bool debug;
    bool verbose;
  } cases[] = {
      {"nothing", {}, false, false, false, false},
      {"debug argument", {"-QZMAnalyticsDebugEnabled"}, false, false, true, false},
      {"core debug argument", {"-ZNHDebugEnabled"}, false, false, true, false},
      {"stored debug flag", {}, true, false, true, false},
      {"disabling wins over enabling", {"-QZMAnalyticsDebugEnabled", "-ZNHDebugDisabled"}, false, false, false, false},
      {"disabling wins over the stored flag", {"-noQZMAnalyticsDebugEnabled"}, true, false, false, false},
      {"verbose argument", {"-ZNHAnalyticsVerboseLoggingEnabled"}, false, false, false, true},
      {"stored verbose flag", {}, false, true, false, true},
      {"verbose disabled", {"-QZMAnalyticsVerboseLoggingDisabled", "-QZMAnalyticsVerboseLoggingEnabled"}, false, true,
       false, false},
  };
  for (const auto& c : cases) {
    // Stored flags from the previous case are removed before this case's flags are set.
    shared->clearAllData();
    if (c.storedDebug) shared->setBool(true, kQZMDebugModeKey);
    if (c.storedVerbose) shared->setBool(true, kQZMVerboseLoggingKey);
    utilities->setLaunchArguments(c.arguments);
    utilities->setLoggerLevel(5);
    relaunchMonitor();
    EXPECT_EQ(monitor->isDebugModeEnabled(), c.debug) << c.name;
    EXPECT_EQ(monitor->isVerboseLoggingEnabled(), c.verbose) << c.name;
    // A mode stays on across launches through its stored flag, and off once switched off.
    EXPECT_EQ(shared->boolForKey(kQZMDebugModeKey), c.debug) << c.name;
    EXPECT_EQ(shared->boolForKey(kQZMVerboseLoggingKey), c.verbose) << c.name;
    // Either mode raises the logger level to 7; otherwise it stays at the 5 set above.
    EXPECT_EQ(utilities->loggerLevel(), c.debug || c.verbose ? 7 : 5) << c.name;
  }
}

// Debug mode sets level 7, verbose logging raises it to 8, and turning verbose off goes back to 7.
// Turning KRPX debug mode off drops the level to 6 and the logger level to 5, and announces
// nothing.
TEST_F(Monitor, SwitchesSetLevelsAndAnnounceThemselves) {
  monitor->setDebugModeEnabled(true);
  EXPECT_EQ(monitor->logLevel(), 7);
  monitor->setVerboseLoggingEnabled(true);
  EXPECT_EQ(monitor->logLevel(), 8);
  monitor->setVerboseLoggingEnabled(false);
  EXPECT_EQ(monitor->logLevel(), 7);
  EXPECT_EQ(utilities->loggerLevel(), 7);
  monitor->setKRPXDebugModeEnabled(false);
  EXPECT_EQ(monitor->logLevel(), 6);
  EXPECT_FALSE(monitor->isDebugModeEnabled());
  EXPECT_EQ(utilities->loggerLevel(), 5);
  // KRPX mode leaves the stored flag alone.
  EXPECT_TRUE(shared->boolForKey(kQZMDebugModeKey));

  std::vector<std::pair<std::int64_t, std::string>> shown;
  // Only the sink's code and message are compared.
  for (const auto& line : sinkLines()) shown.emplace_back(line.messageCode, line.message);
  // The verbose line is shown: it is written once verbose logging is on.
  std::vector<std::pair<std::int64_t, std::string>> expected = {{24000, "Debug mode is on"},
                                                                {24003, "Verbose logging is on"},
                                                                {24004, "Verbose logging is off"}};
  EXPECT_EQ(shown, expected);
}

// When the ZNHConfiguration class is present, the core debug argument still turns debug mode on at
// level 7, but the logger level keeps the 4 it had.
TEST_F(Monitor, CoreFrameworkDebugArgumentLeavesTheLoggerLevelToTheCoreFramework) {
  utilities->addClass("ZNHConfiguration");
  utilities->setLaunchArguments({"-ZNHDebugEnabled"});
  utilities->setLoggerLevel(4);
  relaunchMonitor();
  EXPECT_TRUE(monitor->isDebugModeEnabled());
  EXPECT_EQ(monitor->logLevel(), 7);
  EXPECT_EQ(utilities->loggerLevel(), 4);
}

// Per the case names, state 0 moves the shared copy unless the monitor suite already has one, and
// state 1 finishes an interrupted move. State 2 leaves the shared copy in place and the monitor
// suite empty. Every case ends at state 2.
TEST_F(Monitor, HealthRecordMovesOutOfTheSharedSuiteOnce) {
  foundation::Array old{"ctx", 3, "1E_111400:Old", foundation::Date{clock->now()}};
  struct Case {
    const char* name;
    std::int64_t state;
    bool alreadyInMonitorSuite;
    std::int64_t population;
  } cases[] = {
      {"fresh move", 0, false, 3},
      {"the monitor suite's copy wins", 0, true, 7},
      {"an interrupted move finishes", 1, true, 7},
      {"done before", 2, false, 0},
  };
  for (const auto& c : cases) {
    shared->clearAllData();
    monitorSuite->clearAllData();
    shared->setObject(Object(old), kQZMHealthMonitorKey);
    if (c.alreadyInMonitorSuite) {
      monitorSuite->setObject(Object(foundation::Array{"", 7, "1E_111400:New", foundation::Date{clock->now()}}),
                              kQZMHealthMonitorKey);
    }
    monitorSuite->setInteger(c.state, kQZMMonitorMigrationStateKey);
    relaunchMonitor();
    EXPECT_EQ(population(), c.population) << c.name;
    EXPECT_EQ(monitorSuite->integerForKey(kQZMMonitorMigrationStateKey), 2) << c.name;
    // The shared copy is gone after any move and left alone only when the state was already 2.
    EXPECT_EQ(shared->objectForKey(kQZMHealthMonitorKey).has_value(), c.state == 2) << c.name;
  }
}

// With the slot empty, eight threads ask for the shared monitor at once; every raw pointer must be
// the same object, built with the library version.
TEST_F(Monitor, TheSharedMonitorIsMadeOnceAcrossThreads) {
  QZMMeasurementBase::setMonitor(nullptr);
  std::vector<std::future<QZMMonitor*>> made;
  for (int i = 0; i < 8; ++i) {
    made.push_back(std::async(std::launch::async, [] { return QZMMeasurementBase::monitor().get(); }));
  }
  std::set<QZMMonitor*> distinct;
  for (auto& f : made) distinct.insert(f.get());
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_EQ(QZMMeasurementBase::monitor()->libraryVersion(), 111400);
  // Its queue is settled before the fixture's monitor is put back, so the shared monitor's own
  // work has finished first.
  testkit::settle(QZMMeasurementBase::monitor()->monitorQueue());
  QZMMeasurementBase::setMonitor(monitor);
}

}  // namespace

}  // namespace monitor_test
