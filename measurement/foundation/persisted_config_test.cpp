/*
 * Tests QZMPersistedConfig, a settings store over QZMUserDefaults whose values sit under
 * "/dralix/measurement/" keys in a property list read by QZMApplicationSupportPlistPath. The
 * fixture opens a store per test; relaunch drops it and opens it again, and file reads the list
 * straight from disk. The test kit's clock drives the delayed synchronisation on the store's
 * serial queue, and settle runs what that queue holds. The cases cover named settings, delayed and
 * immediate writes, the midnight offset, one app instance ID shared by stores on one file, the
 * merging of stores' changes, kept reads, type mismatches, switches that outlive clearing, moving
 * an old preferences file, and the shared instance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "measurement/foundation/QZMFileLocations.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMUserDefaults.h"
#include "measurement/foundation/testkit/FoundationTestKit.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"

namespace persisted_config_test {

namespace {

using foundation::Dictionary;
using foundation::Object;
using testkit::FoundationTest;
using testkit::settle;

class PersistedConfig : public FoundationTest {
 protected:
  // The base set-up runs before the store is opened; the ASSERT ends the test at once if the suite
  // can't be opened.
  void SetUp() override {
    FoundationTest::SetUp();
    config = QZMPersistedConfig::initWithSuiteName(kQZMPersistedConfigSuiteName);
    ASSERT_TRUE(config);
  }
  void TearDown() override {
    // The store is released before the base tear-down, so it goes first.
    config.reset();
    FoundationTest::TearDown();
  }
  // Lets the store go (its file is written at once) and opens it again as a
  // new launch would.
  void relaunch() {
    config.reset();
    // The home is relaunched between dropping and reopening the store, so the new store sees only
    // what reached the file.
    home->relaunch();
    config = QZMPersistedConfig::initWithSuiteName(kQZMPersistedConfigSuiteName);
    ASSERT_TRUE(config);
  }
  Dictionary file() {
    // A missing or unreadable file reads as an empty dictionary, so checks can use count and at
    // without a guard.
    auto read = foundation::readPropertyListDictionary(QZMApplicationSupportPlistPath(kQZMPersistedConfigSuiteName));
    return read ? *read : Dictionary{};
  }

  std::shared_ptr<QZMPersistedConfig> config;
};

// Each case gives a key, the Object expected on disk, a setter and a check. The first loop checks
// reads from memory. After the relaunch, the file must hold exactly that Object under
// "/dralix/measurement/" plus the key, and the reopened store must read the value back. The
// boolean setters are expected to store the number 1.
TEST_F(PersistedConfig, NamedSettingsAreStoredUnderTheirKeysAndSurviveARelaunch) {
  using C = QZMPersistedConfig;
  struct Case {
    const char* key;
    Object stored;
    std::function<void(C&)> set;
    std::function<bool(C&)> readsBack;
  } cases[] = {
      {"last_delete_stale", 1.5e9, [](C& c) { c.setLastDeleteStaleBundlesTimestamp(1.5e9); },
       [](C& c) { return c.lastDeleteStaleBundlesTimestamp() == 1.5e9; }},
      {"search_ad_number_of_retries", 3, [](C& c) { c.setSearchAdRetryCount(3); },
       [](C& c) { return c.searchAdRetryCount() == 3; }},
      {"app_instance_id", "4E2A", [](C& c) { c.setAppInstanceID("4E2A"); },
       [](C& c) { return c.appInstanceID() == "4E2A"; }},
      {"dxv_app_id", "1:123:ios:ab", [](C& c) { c.setAppIDFromDXV("1:123:ios:ab"); },
       [](C& c) { return c.appIDFromDXV() == "1:123:ios:ab"; }},
      {"hashed_idfa", "9f", [](C& c) { c.setHashedResettableDeviceID("9f"); },
       [](C& c) { return c.hashedResettableDeviceID() == "9f"; }},
      {"last_backoff", 12.25, [](C& c) { c.setLastBackoffTimestamp(12.25); },
       [](C& c) { return c.lastBackoffTimestamp() == 12.25; }},
      {"os_version", "6.1", [](C& c) { c.setOsVersion("6.1"); }, [](C& c) { return c.osVersion() == "6.1"; }},
      {"first_open_timestamp_ms", 1700000000123LL, [](C& c) { c.setFirstOpenTimestampMilliseconds(1700000000123LL); },
       [](C& c) { return c.firstOpenTimestampMilliseconds() == 1700000000123LL; }},
      {"last_modified_since_key", "Tue, 11 Jun 2024", [](C& c) { c.setConfigServerLastModifiedString("Tue, 11 Jun 2024"); },
       [](C& c) { return c.configServerLastModifiedString() == Object("Tue, 11 Jun 2024"); }},
      {"config_dxv_version", 111400, [](C& c) { c.setConfigDXVVersion(111400); },
       [](C& c) { return c.configDXVVersion() == 111400; }},
      {"load_timestamp", 1.7e9, [](C& c) { c.setLoadTimestampValue(Object(1.7e9)); },
       [](C& c) { return c.loadTimestampValue() == Object(1.7e9); }},
      {"allow_personalized_ads", true, [](C& c) { c.setAllowPersonalizedAds(Object(true)); },
       [](C& c) { return c.allowPersonalizedAds() == Object(true); }},
      {"deep_link_retry_count", 2, [](C& c) { c.setDeferredDeepLinkRetryCount(2); },
       [](C& c) { return c.deferredDeepLinkRetryCount() == 2; }},
      {"set_last_advertising_id_reset", 1, [](C& c) { c.setShouldSetLastAdvertisingIDResetUserProperty(true); },
       [](C& c) { return c.shouldSetLastAdvertisingIDResetUserProperty(); }},
      {"unmatched_first_open", 1, [](C& c) { c.setUnmatchedFirstOpenWithoutIDFA(true); },
       [](C& c) { return c.unmatchedFirstOpenWithoutIDFA(); }},
      {"previous_first_open_count", 4, [](C& c) { c.setPreviousFirstOpenCount(Object(4)); },
       [](C& c) { return c.previousFirstOpenCount() == Object(4); }},
      {"ad_campaign_info_buffer", foundation::Data{1, 2}, [](C& c) { c.setAdCampaignInfoBuffer(Object(foundation::Data{1, 2})); },
       [](C& c) { return c.adCampaignInfoBuffer() == Object(foundation::Data{1, 2}); }},
      {"last_engagement_end", 99.5, [](C& c) { c.setLastSessionActivityClockTime(99.5); },
       [](C& c) { return c.lastSessionActivityClockTime() == 99.5; }},
      {"session_number", 8, [](C& c) { c.setSessionNumber(8); }, [](C& c) { return c.sessionNumber() == 8; }},
      {"session_timeout", 1800, [](C& c) { c.setSessionTimeoutValue(Object(1800)); },
       [](C& c) { return c.sessionTimeoutValue() == Object(1800); }},
      {"default_event_parameters", Dictionary{{"level", 3}},
       [](C& c) { c.setDefaultEventParameters(Dictionary{{"level", 3}}); },
       [](C& c) { return c.defaultEventParameters() == Dictionary{{"level", 3}}; }},
      {"last_monitor_data_sampled_timestamp", 5.0, [](C& c) { c.setLastMonitorDataSampledTimestamp(5.0); },
       [](C& c) { return c.lastMonitorDataSampledTimestamp() == 5.0; }},
      {"skan_evaluation_update_backoff_millis", 250, [](C& c) { c.setSKANEvaluationUpdateBackoffMillis(250); },
       [](C& c) { return c.SKANEvaluationUpdateBackoffMillis() == 250; }},
  };
  for (const auto& c : cases) {
    c.set(*config);
    EXPECT_TRUE(c.readsBack(*config)) << c.key;
  }
  relaunch();
  Dictionary stored = file();
  for (const auto& c : cases) {
    std::string key = std::string("/dralix/measurement/") + c.key;
    // A missing key compares as an empty Object, so it fails against every expected value.
    EXPECT_EQ(stored.count(key) ? stored.at(key) : Object(), c.stored) << key;
    EXPECT_TRUE(c.readsBack(*config)) << c.key;
  }
  // Setting nothing removes the value.
  config->setAppInstanceID(std::nullopt);
  config->setDefaultEventParameters(std::nullopt);
  config->setLoadTimestampValue(std::nullopt);
  EXPECT_EQ(config->appInstanceID(), std::nullopt);
  EXPECT_EQ(config->defaultEventParameters(), std::nullopt);
  EXPECT_EQ(config->loadTimestampValue(), std::nullopt);
}

// The ten writes fall at 0.00 to 0.09 and the clock ends at 0.10. After 0.95 more it stands at
// 1.05, 0.96 after the last write, with no synchronisation yet. After 0.1 more it stands at 1.15,
// 1.06 after the last write, and exactly one has run. Ten more seconds add none.
TEST_F(PersistedConfig, ABurstOfWritesLeadsToOneSynchronisationASecondAfterTheLast) {
  for (int i = 0; i < 10; ++i) {
    config->setSessionNumber(i);
    clock->advance(0.01);
  }
  settle(config->serialQueue());
  EXPECT_EQ(config->synchronizeCount(), 0);
  clock->advance(0.95);
  settle(config->serialQueue());
  EXPECT_EQ(config->synchronizeCount(), 0);
  clock->advance(0.1);
  settle(config->serialQueue());
  EXPECT_EQ(config->synchronizeCount(), 1);
  clock->advance(10);
  settle(config->serialQueue());
  EXPECT_EQ(config->synchronizeCount(), 1);
  // The file itself follows within about a second of the first write.
  settle(config->userDefaults()->serialQueue());
  EXPECT_EQ(file().at("/dralix/measurement/session_number"), Object(9));
}

TEST_F(PersistedConfig, WritingToDiskNowTakesThePlaceOfTheDelayedWritesOnAnyThread) {
  // The clock stands still: no delayed write can run.
  config->setSessionNumber(3);
  // The timestamp is set and then removed, so the immediate write must leave the key out, not
  // write the old value.
  config->setLoadTimestampValue(Object(1'700'000'000.5));
  config->setLoadTimestampValue(std::nullopt);
  // On the main thread, where the delayed form only schedules itself again.
  config->synchronizeToDiskNow();
  Dictionary written = file();
  EXPECT_EQ(written.at("/dralix/measurement/session_number"), Object(3));
  EXPECT_EQ(written.count("/dralix/measurement/load_timestamp"), 0u);
  // The count stays at 1 after five seconds, so the immediate write took the place of the pending
  // delayed one.
  EXPECT_EQ(config->synchronizeCount(), 1);
  clock->advance(5);
  settle(config->serialQueue());
  EXPECT_EQ(config->synchronizeCount(), 1);

  // From another thread; a store with nothing new makes no file.
  config->setSessionNumber(4);
  // This store is never written to, so syncing it must not create its file.
  auto untouched = QZMPersistedConfig::initWithSuiteName("untouched");
  ASSERT_TRUE(untouched);
  // The thread is joined before the checks, so both syncs have ended when the file is read.
  std::thread([&] {
    config->synchronizeToDiskNow();
    untouched->synchronizeToDiskNow();
  }).join();
  EXPECT_EQ(file().at("/dralix/measurement/session_number"), Object(4));
  EXPECT_FALSE(foundation::fileExists(QZMApplicationSupportPlistPath("untouched")));
}

TEST_F(PersistedConfig, MidnightOffsetIsDrawnOnceInWholeMillisecondsAndKept) {
  // The first scripted draw is 86,399,999 milliseconds, so the offset is 86399.999 seconds.
  utilities->scriptUniformRandom({86'399'999, 5});
  double offset = config->midnightOffset();
  EXPECT_DOUBLE_EQ(offset, 86399.999);
  // On disk at once, not a second later: a killed process keeps its days.
  EXPECT_EQ(file().at("/dralix/measurement/midnight_offset"), Object(offset));
  // Later reads, before and after a relaunch, answer the same value, so the draw happens once.
  EXPECT_EQ(config->midnightOffset(), offset);
  relaunch();
  EXPECT_EQ(config->midnightOffset(), offset);

  // Drawn by the generator: within a day, with at most three decimals.
  config->clearValues();
  utilities->seed(7);
  double drawn = config->midnightOffset();
  EXPECT_GE(drawn, 0.0);
  EXPECT_LT(drawn, 86400.0);
  EXPECT_DOUBLE_EQ(std::round(drawn * 1000) / 1000, drawn);
}

TEST_F(PersistedConfig, ConcurrentFirstReadsOfTheMidnightOffsetAgreeWithWhatIsKept) {
  // Each round clears the offset, so every reader's read may be the first. All readers must match
  // the value the store keeps afterwards.
  for (int round = 0; round < 10; ++round) {
    config->clearValues();
    constexpr int kReaders = 8;
    std::vector<double> seen(kReaders);
    std::atomic<int> ready{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&, i] {
        ++ready;
        // Each thread spins until all are ready, so that the first reads overlap. The cap on the
        // spin keeps a stalled thread from hanging the test.
        for (long spin = 0; ready < kReaders && spin < 100'000'000; ++spin) std::this_thread::yield();
        seen[i] = config->midnightOffset();
      });
    }
    for (auto& reader : readers) reader.join();
    const double kept = config->midnightOffset();
    for (double offset : seen) ASSERT_EQ(offset, kept) << "round " << round;
  }
}

// Stores that read one empty file at the same time, as the processes of one
// program starting together on a data home do, take one app instance ID
// between them: one ID is made, every store answers it, and the file holds
// it. A store that holds an ID keeps it and makes none.
TEST_F(PersistedConfig, StoresStartingTogetherOnOneFileShareOneAppInstanceID) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Each round relaunches, clears and syncs, so the file holds no ID. Three more stores are then
    // opened on the same suite.
    relaunch();
    config->clearValues();
    config->synchronizeToDiskNow();
    constexpr int kStores = 4;
    std::vector<std::shared_ptr<QZMPersistedConfig>> stores = {config};
    for (int i = 1; i < kStores; ++i) stores.push_back(QZMPersistedConfig::initWithSuiteName(kQZMPersistedConfigSuiteName));
    std::atomic<int> made{0};
    std::atomic<int> ready{0};
    std::vector<std::optional<std::string>> taken(kStores);
    std::vector<std::thread> starts;
    for (int i = 0; i < kStores; ++i) {
      starts.emplace_back([&, i] {
        ++ready;
        for (long spin = 0; ready < kStores && spin < 100'000'000; ++spin) std::this_thread::yield();
        // Each generator returns an ID that names its thread and counts its call. With made at 1
        // and every store agreeing, all of them took the one ID that was made.
        taken[i] = stores[i]->sharedAppInstanceID([&made, i]() -> std::optional<std::string> {
          ++made;
          return "id-" + std::to_string(i);
        });
      });
    }
    for (auto& start : starts) start.join();
    EXPECT_EQ(made.load(), 1);
    ASSERT_TRUE(taken[0]);
    for (int i = 0; i < kStores; ++i) {
      EXPECT_EQ(taken[i], taken[0]) << i;
      EXPECT_EQ(stores[i]->appInstanceID(), taken[0]) << i;
    }
    EXPECT_EQ(file().at("/dralix/measurement/app_instance_id"), Object(*taken[0]));

    // A store that already holds an ID must not call the generator, so made stays at 1 and the old
    // ID comes back.
    EXPECT_EQ(config->sharedAppInstanceID([&made] {
      ++made;
      return std::optional<std::string>("another");
    }),
              taken[0]);
    EXPECT_EQ(made.load(), 1);
  }
}

// Stores on one file stand for processes of one program: each writes only
// the settings it changed over what the file holds, and the host's
// personalised-ads switch is written at each call, also when the store
// holds that value already, so its last call wins whichever process made it.
TEST_F(PersistedConfig, StoresOnOneFileKeepEachOthersSettings) {
  constexpr const char* kSwitch = "/dralix/measurement/allow_personalized_ads";
  constexpr const char* kSessionNumber = "/dralix/measurement/session_number";
  auto other = QZMPersistedConfig::initWithSuiteName(kQZMPersistedConfigSuiteName);
  ASSERT_TRUE(other);
  // config writes session 1 first, so it is not the only one to have written the file.
  config->setSessionNumber(1);
  config->synchronizeToDiskNow();

  other->setAllowPersonalizedAds(Object(false));
  other->synchronizeToDiskNow();
  config->setSessionNumber(2);
  config->synchronizeToDiskNow();
  // config's second sync keeps other's switch and writes its own session number, so each store
  // writes only what it changed.
  EXPECT_EQ(file(), (Dictionary{{kSwitch, false}, {kSessionNumber, 2}}));

  config->setAllowPersonalizedAds(Object(true));
  config->synchronizeToDiskNow();
  // other writes false although it holds false already, and that replaces the true written by
  // config.
  other->setAllowPersonalizedAds(Object(false));  // what it holds already
  other->synchronizeToDiskNow();
  EXPECT_EQ(file().at(kSwitch), Object(false));
  config->setAllowPersonalizedAds(std::nullopt);
  config->synchronizeToDiskNow();
  // Whatever config's removal did to the file, other's later write leaves false.
  other->setAllowPersonalizedAds(Object(false));
  other->synchronizeToDiskNow();
  EXPECT_EQ(file().at(kSwitch), Object(false));

  // A clearing empties the file but for the switch, which it keeps.
  other->clearValues();
  other->synchronizeToDiskNow();
  EXPECT_EQ(file(), (Dictionary{{kSwitch, false}}));
  other.reset();
  relaunch();
  EXPECT_EQ(config->allowPersonalizedAds(), Object(false));
  EXPECT_EQ(config->sessionNumber(), 0);
}

// Reads are answered from memory while the dictionary has not changed since
// they were made. Whatever writes it, through any setter, cleared, or straight
// into the dictionary, every read in a generated run of writes and reads of
// every kind answers what the dictionary holds at that moment.
TEST_F(PersistedConfig, KeptReadsAnswerWhatTheDictionaryHolds) {
  // Two of the keys belong to named settings, so generic writes and named reads cross. truth reads
  // the user defaults directly. next is a linear congruential step with a fixed seed, so every run
  // is the same; it uses the bits above the eighth.
  const std::vector<std::string> keys = {"/test/a", "/test/b", "/test/c", "/dralix/measurement/session_number",
                                         "/dralix/measurement/app_instance_id"};
  auto truth = [&](const std::string& key) { return config->userDefaults()->objectForKey(key); };
  std::uint32_t seed = 4103;
  auto next = [&](std::uint32_t bound) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % bound;
  };
  for (int step = 0; step < 3000; ++step) {
    const std::string& key = keys[next(keys.size())];
    SCOPED_TRACE("step " + std::to_string(step) + " key " + key);
    // Of the twelve outcomes, 0 to 5 write through a typed setter or straight into the dictionary,
    // 6 clears one time in ten, and 7 to 11 read.
    switch (next(12)) {
      case 0: config->setInt64(next(5), key); break;
      case 1: config->setDouble(next(5) + 0.5, key); break;
      case 2: config->setString(next(2) ? std::optional<std::string>("text" + std::to_string(next(3))) : std::nullopt, key); break;
      case 3: config->setBool(next(2), key); break;
      case 4: config->setDictionary(Dictionary{{"k", Object(std::int64_t{next(3)})}}, key); break;
      case 5: config->userDefaults()->setObject(Object(std::int64_t{next(5)}), key); break;
      case 6:
        if (next(10) == 0) config->clearValues();
        break;
      default: {
        const std::optional<Object> held = truth(key);
        switch (next(6)) {
          // A number read answers 0 when the value is absent or not a number. A string or
          // dictionary read answers nullopt, and a bool read answers false.
          case 0: EXPECT_EQ(config->int64ForKey(key), held && held->isNumber() ? held->int64Value() : 0); break;
          case 1: EXPECT_EQ(config->doubleForKey(key), held && held->isNumber() ? held->doubleValue() : 0.0); break;
          case 2:
            EXPECT_EQ(config->stringForKey(key),
                      held && held->isString() ? std::optional<std::string>(*held->string()) : std::nullopt);
            break;
          case 3: EXPECT_EQ(config->boolForKey(key), held && held->isNumber() && held->boolValue()); break;
          case 4: {
            // The app instance ID is asked after without a copy of it.
            const std::optional<Object> stored = truth("/dralix/measurement/app_instance_id");
            EXPECT_EQ(config->hasAppInstanceID(), stored && stored->isString());
            break;
          }
          default:
            EXPECT_EQ(config->dictionaryForKey(key),
                      held && held->isDictionary() ? std::optional<Dictionary>(*held->dictionary()) : std::nullopt);
        }
      }
    }
  }
  // Written past a kept read, the offset is the one stored.
  const double offset = config->midnightOffset();
  config->setDouble(offset + 1, "/dralix/measurement/midnight_offset");
  EXPECT_EQ(config->midnightOffset(), offset + 1);
}

// Under writers on other threads, through the store and straight into its
// dictionary, a read never answers less than a write that ended before it
// began, nor less than an earlier read on its thread.
TEST_F(PersistedConfig, KeptReadsNeverLagAWriteThatEndedBeforeThem) {
  // The same run happens twice: writes through the store, then straight into its dictionary.
  // written is stored only after each write returns, and each reader loads it before reading. So a
  // read below it, or below the reader's own last read, counts as lag.
  for (bool straight : {false, true}) {
    SCOPED_TRACE(straight ? "straight into the dictionary" : "through the store");
    constexpr std::int64_t kWrites = 3000;
    std::atomic<std::int64_t> written{0};
    std::thread writer([&] {
      for (std::int64_t value = 1; value <= kWrites; ++value) {
        if (straight) {
          config->userDefaults()->setObject(Object(value), "/test/counter");
        } else {
          config->setInt64(value, "/test/counter");
        }
        written.store(value);
      }
    });
    std::vector<std::thread> readers;
    std::atomic<int> lagging{0};
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&] {
        std::int64_t last = 0;
        // A reader stops once it sees that the last write has ended.
        for (std::int64_t ended = 0; ended < kWrites;) {
          ended = written.load();
          const std::int64_t read = config->int64ForKey("/test/counter");
          if (read < ended || read < last) ++lagging;
          last = std::max(last, read);
        }
      });
    }
    writer.join();
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(lagging.load(), 0);
    // Clearing between passes makes the second pass start with the counter absent.
    config->clearValues();
  }
}

TEST_F(PersistedConfig, ValuesOfAnotherTypeReadAsEmpty) {
  // Each key is given a value of the wrong type. The number 7 under a boolean key still reads as
  // true.
  config->setString("12", "/dralix/measurement/session_number");
  config->setInt64(5, "/dralix/measurement/app_instance_id");
  config->setInt64(7, "/dralix/measurement/set_last_advertising_id_reset");
  EXPECT_EQ(config->sessionNumber(), 0);
  EXPECT_EQ(config->int64ForKey("/dralix/measurement/session_number"), 0);
  EXPECT_EQ(config->appInstanceID(), std::nullopt);
  EXPECT_TRUE(config->shouldSetLastAdvertisingIDResetUserProperty());
  // The raw number accessor answers whatever is stored.
  EXPECT_EQ(config->numberForKey("/dralix/measurement/session_number"), Object("12"));

  // An empty key reads as empty without a word; the raw accessor lets the
  // dictionary refuse it.
  EXPECT_EQ(config->int64ForKey(""), 0);
  EXPECT_EQ(config->stringForKey(""), std::nullopt);
  EXPECT_TRUE(utilities->lines().empty());
  EXPECT_EQ(config->numberForKey(""), std::nullopt);
  ASSERT_EQ(utilities->lines().size(), 1u);
  EXPECT_EQ(utilities->lines()[0].messageCode, "I-ACS043001");
}

TEST_F(PersistedConfig, SearchAdCampaignValueKeepsNumbersOnly) {
  // true is kept as a number. The string that follows and the removal both leave it in place.
  config->setSearchAdCampaignValue(Object(true));
  config->setSearchAdCampaignValue(Object("yes"));
  config->setSearchAdCampaignValue(std::nullopt);
  EXPECT_EQ(config->searchAdCampaignValue(), Object(true));
}

TEST_F(PersistedConfig, RefusedValuesChangeNothing) {
  // The array holding an empty Object is refused as a whole. The earlier parameters stay, and
  // exactly one line with code 27002 is logged.
  config->setDefaultEventParameters(Dictionary{{"a", 1}});
  config->setDefaultEventParameters(Dictionary{{"a", foundation::Array{Object()}}});
  EXPECT_EQ(config->defaultEventParameters(), (Dictionary{{"a", 1}}));
  auto lines = linesWithCode(27002);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[0].message, "Unsupported value passed in dictionary");

  config->setSessionTimeoutValue(Object(1800));
  // The string is refused, and the number stays.
  config->setSessionTimeoutValue(Object("1800"));
  EXPECT_EQ(config->sessionTimeoutValue(), Object(1800));
}

TEST_F(PersistedConfig, TheHostsSwitchesOutliveClearing) {
  // The enabled state is also read from the shared user defaults. Together with the ads switch it
  // survives clearValues and a relaunch, while the app instance ID leaves both memory and the
  // file.
  config->setMeasurementEnabledState(2);
  config->setAllowPersonalizedAds(Object(false));
  config->setAppInstanceID("A");
  EXPECT_EQ(config->measurementEnabledState(), 2);
  EXPECT_EQ(QZMUserDefaults::sharedUserDefaults()->integerForKey("/dralix/measurement/measurement_enabled_state"), 2);
  config->clearValues();
  EXPECT_EQ(config->appInstanceID(), std::nullopt);
  EXPECT_EQ(config->measurementEnabledState(), 2);
  EXPECT_EQ(config->allowPersonalizedAds(), Object(false));
  relaunch();
  EXPECT_EQ(file().count("/dralix/measurement/app_instance_id"), 0u);
  EXPECT_EQ(config->measurementEnabledState(), 2);
  EXPECT_EQ(config->allowPersonalizedAds(), Object(false));
}

TEST_F(PersistedConfig, AnOldPreferencesFileBecomesTheStore) {
  // The fixture's store is released before the test opens its own suite.
  config.reset();
  const std::string suite = "com.example.old.settings";
  const std::string oldPath = QZMPreferencesPlistPath(suite);
  ASSERT_TRUE(foundation::writePropertyListFile(
      oldPath, Object(Dictionary{{"/dralix/measurement/app_instance_id", "FROM-PREFERENCES"}})));
  // Opening the suite takes the ID from the preferences file at QZMPreferencesPlistPath, and the
  // old file is removed.
  auto moved = QZMPersistedConfig::initWithSuiteName(suite);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->appInstanceID(), "FROM-PREFERENCES");
  EXPECT_FALSE(foundation::fileExists(oldPath));
  // An empty suite name opens no store.
  EXPECT_EQ(QZMPersistedConfig::initWithSuiteName(""), nullptr);
}

TEST_F(PersistedConfig, WithoutItsFolderTheStoreKeepsWorkingInMemory) {
  config.reset();
  // A plain file takes the place of the folder, so the store can't make its directory. It still
  // opens, and answers from memory.
  ASSERT_TRUE(foundation::removeItem(foundation::Paths::applicationSupportDirectory() + "/Dralix"));
  ASSERT_TRUE(foundation::writeFileAtomically(foundation::Paths::applicationSupportDirectory() + "/Dralix",
                                              std::string_view("x")));
  auto unfiled = QZMPersistedConfig::initWithSuiteName("unfiled");
  ASSERT_TRUE(unfiled);
  unfiled->setAppInstanceID("KEPT");
  EXPECT_EQ(unfiled->appInstanceID(), "KEPT");
}

TEST_F(PersistedConfig, SharedInstanceIsTheMeasurementSuite) {
  // sharedInstance answers the same pointer on each call, for the suite and file path checked
  // below.
  auto shared = QZMPersistedConfig::sharedInstance();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared, QZMPersistedConfig::sharedInstance());
  EXPECT_EQ(shared->name(), "com.dralix.dxv.measurement");
  EXPECT_EQ(shared->userDefaults()->filePath(),
            foundation::Paths::applicationSupportDirectory() + "/Dralix/Measurement/com.dralix.dxv.measurement.plist");
}

}  // namespace

}  // namespace persisted_config_test
