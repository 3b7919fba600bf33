// Events that wait for the worker together share one commit, each in a
// savepoint of its own. The rows are byte for byte those of one commit per
// event, whatever comes between the events; a failure inside a batch undoes
// its own event alone and says so, and every other event is stored once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <atomic>
#include <functional>
#include <future>
#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/engine/EventTestKit.h"
#include "measurement/engine/QZMEventAccount.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMFileLocations.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/foundation/QZMSqliteStore.h"
#include "measurement/foundation/testkit/SqliteWriteFailure.h"
#include "measurement/model/QZMConditionalUserPropertyController.h"
#include "measurement/model/QZMUserAttribute.h"
#include "platform/foundation/Clock.h"

namespace event_batches_test {

namespace {

// Every row of every table of the file, as SQLite gives them back, each
// value with its storage class, by table and column name.
struct Dump {
  std::map<std::string, std::vector<std::string>> columns;
  std::map<std::string, std::vector<std::vector<std::string>>> rows;
};

Dump dumpOf(const std::string& path) {
  Dump dump;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << path;
    sqlite3_close(db);
    return dump;
  }
  auto read = [&](const std::string& sql, std::vector<std::string>* columns) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db) << ": " << sql;
      return out;
    }
    for (int i = 0; columns && i < sqlite3_column_count(statement); ++i) {
      columns->push_back(sqlite3_column_name(statement, i));
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        auto bytes = static_cast<const char*>(sqlite3_column_blob(statement, i));
        row.push_back(std::to_string(sqlite3_column_type(statement, i)) + ":" +
                      std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, i))));
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return out;
  };
  for (const auto& table : read("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", nullptr)) {
    const std::string name = table[0].substr(table[0].find(':') + 1);
    dump.rows[name] = read("SELECT * FROM \"" + name + "\" ORDER BY rowid", &dump.columns[name]);
  }
  sqlite3_close(db);
  return dump;
}

// The session stitching token is drawn at random, so the metadata that
// carries it, and its fingerprint, differ between any two runs: each token
// and fingerprint is named by the order the events first meet it, the
// metadata rows put in that order, so that two dumps of runs that differ in
// nothing else compare equal.
void nameWhatIsDrawnAtRandom(Dump& dump) {
  auto column = [&](const std::string& table, const std::string& name) {
    const auto& names = dump.columns[table];
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
  };
  std::map<std::string, std::string> fingerprints;
  const std::size_t eventFingerprint = column("raw_events", "metadata_fingerprint");
  for (auto& row : dump.rows["raw_events"]) {
    if (eventFingerprint >= row.size()) break;
    auto [it, added] = fingerprints.try_emplace(row[eventFingerprint], "fp" + std::to_string(fingerprints.size()));
    row[eventFingerprint] = it->second;
  }
  auto& metadata = dump.rows["raw_events_metadata"];
  const std::size_t metadataFingerprint = column("raw_events_metadata", "metadata_fingerprint");
  for (auto& row : metadata) {
    if (metadataFingerprint >= row.size()) break;
    auto found = fingerprints.find(row[metadataFingerprint]);
    row[metadataFingerprint] = found == fingerprints.end() ? "unreferenced" : found->second;
  }
  // Rows no event refers to any more (their events trimmed or wiped) have no
  // order of their own: their tokens all go by one name.
  std::sort(metadata.begin(), metadata.end());
  std::map<std::string, std::string> tokens;
  const std::regex token("[0-9A-F]{32}");
  for (auto& row : metadata) {
    const bool referenced = row[metadataFingerprint] != "unreferenced";
    for (std::string& value : row) {
      std::string named;
      std::size_t last = 0;
      for (std::sregex_iterator it(value.begin(), value.end(), token), end; it != end; ++it) {
        std::string name = "token";
        if (referenced) name = tokens.try_emplace(it->str(), "token" + std::to_string(tokens.size())).first->second;
        named += value.substr(last, static_cast<std::size_t>(it->position()) - last) + name;
        last = static_cast<std::size_t>(it->position() + it->length());
      }
      value = named + value.substr(last);
    }
  }
  std::sort(metadata.begin(), metadata.end());
}

// Watches the statements the stores step: the watch, when set, is called
// before each with its text and the statement; and the largest number of
// events one commit carried is kept.
using Watch = std::function<void(const char*, sqlite3_stmt*)>;
std::atomic<Watch*> gWatch{nullptr};
std::atomic<int> gEventsInBatch{0};
std::atomic<int> gLargestBatch{0};
// Allocations a watch made fail.
std::atomic<int> gFailedAllocations{0};
void watchStep(const std::string&, sqlite3_stmt* statement) {
  const char* sql = sqlite3_sql(statement);
  const std::string text = sql ? sql : "";
  if (text == "SAVEPOINT joined") {
    ++gEventsInBatch;
  } else if (text == "END TRANSACTION") {
    gLargestBatch = std::max(gLargestBatch.load(), gEventsInBatch.exchange(0));
  }
  if (auto* watch = gWatch.load()) (*watch)(sql, statement);
}

class EventBatches : public eventkit::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    start();
  }
  void TearDown() override {
    QZMMeasurement::setBatchesEventWritesForTests(true);
    QZMSqliteStore::setBeforeStepForTests(nullptr);
    gWatch = nullptr;
    EngineTest::TearDown();
  }

  // A fresh home, clock and engine: every run of a road starts alike.
  void start() {
    QZMSqliteStore::setBeforeStepForTests(&watchStep);
    QZMPersistedConfig::sharedInstance()->setAppInstanceID(std::string("instance-1"));
    // Drawn before the engine's threads draw too: midnight, and the times
    // the clock crosses it at, are the same on every road.
    (void)QZMPersistedConfig::sharedInstance()->midnightOffset();
    startEngine();
  }
  void restart() {
    TearDown();
    EngineTest::SetUp();
    start();
  }

  // Queues the steps on the worker behind a block that holds it until the
  // last is queued: the events among them then wait together, and run in
  // one batch unless another kind of step comes between them.
  void runTogether(const std::vector<std::function<void()>>& steps) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    engine->scheduler()->scheduleOnWorkerQueueBlockID("EventBatches:hold", [released] { released.wait(); });
    for (const auto& step : steps) step();
    release.set_value();
    drain();
  }
  std::function<void()> event(const std::string& name, QZMDictionary parameters = {}) {
    return [this, name, parameters] {
      engine->logEventWithOrigin(name.starts_with('_') ? "auto" : "app", !name.starts_with('_'), name, parameters,
                                 clock->now(), true, false, false, nullptr, {});
    };
  }
  // A step of another kind, run on the worker in its place among the events.
  std::function<void()> onWorker(std::function<void()> block) {
    return [this, block] { engine->scheduler()->scheduleOnWorkerQueueBlockID("EventBatches:step", block); };
  }
  // A change run on the worker between two events as events run, leaving
  // their batch open: as a change a host makes on its own thread at the
  // moment the worker is between two events. Each one that finds a batch
  // open is counted.
  std::function<void()> betweenEvents(std::function<void()> block) {
    return [this, block] {
      engine->scheduler()->scheduleJoiningOnWorkerQueueBlockID("EventBatches:between", [this, block] {
        if (engine->database()->isBatchOpen()) ++changesInsideABatch;
        block();
      });
    };
  }
  int changesInsideABatch = 0;

  // The lines that say a limit dropped or trimmed events.
  static constexpr std::int64_t kAllEventsLimit = 23055;
  static constexpr std::int64_t kErrorEventsLimit = 23056;
  static constexpr std::int64_t kPublicEventsLimit = 23057;
  static constexpr std::int64_t kStoredEventsLimit = 23070;
  static constexpr std::int64_t kEventStored = 23072;
  static constexpr std::int64_t kNoDataToUpload = 23024;
  static constexpr std::int64_t kUploadScheduled = 23028;

  // The changes the runs below make, on the worker.
  void setUserProperty(const std::string& name, std::int64_t value) {
    auto attribute = QZMUserAttribute::initWithOrigin("app", name, QZMValue::initWithInt64(value), clock->now());
    (void)engine->setUserPropertyInDatabaseOnWorkerQueue(*attribute);
  }
  void putSettings(const std::vector<std::pair<std::string, std::string>>& settings) {
    engine->remoteConfigInstance()->resetSettings();
    setSettings(settings);
  }
  // Stored as the public call stores it, made now; its events are named
  // for what befalls it.
  void setConditionalUserProperty(const std::string& name, const std::string& trigger, double timeout,
                                  double timeToLive, std::int64_t value) {
    auto made = [](const char* event) {
      return std::shared_ptr<const QZMEvent>(QZMEvent::initWithOrigin("app", false, event, 1, 0, QZMParameters{}));
    };
    QZMConditionalUserProperty property;
    property.setName(name);
    property.setOrigin("app");
    property.setValue(QZMValue::initWithInt64(value));
    property.setTriggerEventName(trigger);
    property.setTriggerTimeout(timeout);
    property.setTimeToLive(timeToLive);
    property.setCreationTimestamp(clock->now());
    property.setTriggeredEvent(made("cup_triggered"));
    property.setTimedOutEvent(made("cup_timed_out"));
    property.setExpiredEvent(made("cup_expired"));
    QZMConditionalUserPropertyController::sharedInstance()->setConditionalUserPropertyOnWorkerQueue(property);
  }
  // How many of the stored events have each name.
  static std::map<std::string, int> eventsByName(const std::map<std::string, std::vector<std::vector<std::string>>>& rows,
                                                 const std::map<std::string, std::vector<std::string>>& columns) {
    std::map<std::string, int> counts;
    const auto& names = columns.at("raw_events");
    const auto column = static_cast<std::size_t>(std::find(names.begin(), names.end(), "name") - names.begin());
    for (const auto& row : rows.at("raw_events")) {
      if (column < row.size()) ++counts[row[column].substr(row[column].find(':') + 1)];
    }
    return counts;
  }
  // To a quarter of a second past the next midnight of the installation's
  // day.
  void crossMidnight() {
    const double offset = engine->persistedConfig()->midnightOffset();
    const double now = clock->now();
    clock->advance((std::floor((now - offset) / 86400) + 1) * 86400 + offset - now + 0.25);
  }

  // The installation's midnight moved to a quarter of a second ago, the
  // clock left where it was: the day the counts belong to moves on.
  void moveMidnight() {
    const double offset = engine->persistedConfig()->midnightOffset();
    const double now = clock->now();
    const double nextDay = std::floor((now - offset) / 86400) + 1;
    engine->persistedConfig()->setDouble(now - nextDay * 86400 - 0.25, "/dralix/measurement/midnight_offset");
  }

  // What the upload schedule read and decided, taken as it says what it
  // decided: the same reads, made at that moment on the worker, in the
  // transaction it read in.
  struct Schedule {
    // The events stored before it.
    std::size_t eventsStored = 0;
    // What it read of the tables, and the decision.
    std::string seen;
    // The next upload's time, by the clock's time it was read at.
    double at = 0;
    std::string nextUpload;
  };
  Schedule whatTheScheduleSees(std::size_t eventsStored, std::int64_t decision) {
    Schedule read{eventsStored, "no database", clock->now(), {}};
    auto db = engine->database();
    if (!db) return read;
    auto queueEmpty = db->isQueuedBundleTableEmpty();
    auto rawEmpty = db->isRawEventsTableEmpty();
    auto latestRaw = db->queryLatestRawEventTime();
    auto latestBundle = db->queryLatestBundleTime();
    auto realtimeRaw = db->containsRealtimeRawEventsWithError();
    auto realtimeBundles = db->containsRealtimeBundlesWithError();
    // The next time's own reads say a failure to the monitor, whose
    // observer runs this: it is asked only once they have succeeded.
    read.seen = "read failed";
    if (!queueEmpty || !rawEmpty || !latestRaw || !latestBundle || !realtimeRaw || !realtimeBundles) return read;
    auto time = [](const std::optional<double>& t) {
      std::ostringstream out;
      out << std::setprecision(17);
      if (t) {
        out << *t;
      } else {
        out << "none";
      }
      return out.str();
    };
    std::ostringstream out;
    out << std::setprecision(17) << "decision " << decision << ", bundles queued " << !*queueEmpty
        << ", events stored " << !*rawEmpty << ", latest event " << time(*latestRaw) << ", latest bundle "
        << time(*latestBundle) << ", real-time events " << *realtimeRaw << ", real-time bundles "
        << *realtimeBundles;
    read.seen = out.str();
    std::ostringstream next;
    next << std::setprecision(17) << engine->nextUploadingTime();
    read.nextUpload = next.str();
    return read;
  }

  // The file's rows after the steps, the limit lines they said and what
  // the schedule saw each time: alone, then batched, each from a fresh start.
  struct Road {
    std::map<std::string, std::vector<std::vector<std::string>>> rows;
    std::map<std::string, std::vector<std::string>> columns;
    // By message code.
    std::map<std::int64_t, std::size_t> limitLines;
    std::vector<Schedule> schedules;
  };
  Road runRoad(bool batches, const std::function<std::vector<std::function<void()>>()>& makeSteps) {
    restart();
    QZMMeasurement::setBatchesEventWritesForTests(batches);
    changesInsideABatch = 0;
    gLargestBatch = 0;
    // Just uploaded: the next upload waits out an interval that stored
    // real-time events shorten.
    engine->persistedConfig()->setLastSuccessfulUploadTimestamp(clock->now() - 5);
    std::mutex mutex;
    std::map<std::int64_t, std::size_t> lines;
    std::vector<Schedule> schedules;
    monitor->setObserver([&](std::int64_t, std::int64_t code, std::string_view, const std::vector<QZMLogContext>&) {
      std::lock_guard lock(mutex);
      ++lines[code];
      // The lines by which the schedule stops or arms the upload.
      if (code >= kNoDataToUpload && code <= kUploadScheduled && engine->scheduler()->isOnWorkerQueue()) {
        schedules.push_back(whatTheScheduleSees(lines[kEventStored], code));
      }
    });
    runTogether(makeSteps());
    monitor->setObserver(nullptr);
    // Several events shared a commit, or none did.
    EXPECT_EQ(gLargestBatch.load() > 1, batches) << gLargestBatch.load();
    Dump dump = dumpOf(databasePath());
    nameWhatIsDrawnAtRandom(dump);
    Road road{dump.rows, dump.columns, {}, std::move(schedules)};
    for (std::int64_t code : {kAllEventsLimit, kErrorEventsLimit, kPublicEventsLimit, kStoredEventsLimit}) {
      road.limitLines[code] = lines[code];
    }
    return road;
  }
  // The batched road reads the schedule once per commit; one commit per
  // event after each event. Each batched read sees what the other road's
  // last read after the same stored events saw, and both end alike. A
  // batch's commit may come after the clock moved on, and the next upload's
  // time with it.
  static void expectSameSchedules(const std::vector<Schedule>& alone, const std::vector<Schedule>& batched) {
    ASSERT_FALSE(alone.empty());
    ASSERT_FALSE(batched.empty()) << "the batched road never read the schedule";
    for (const Schedule& read : batched) {
      auto last = std::find_if(alone.rbegin(), alone.rend(),
                               [&](const Schedule& other) { return other.eventsStored == read.eventsStored; });
      if (last == alone.rend()) {
        ADD_FAILURE() << "no schedule after " << read.eventsStored << " stored events on the road of one commit each";
        continue;
      }
      EXPECT_EQ(read.seen, last->seen) << "after " << read.eventsStored << " stored events";
      if (read.at == last->at) EXPECT_EQ(read.nextUpload, last->nextUpload) << "after " << read.eventsStored;
    }
    EXPECT_EQ(batched.back().eventsStored, alone.back().eventsStored);
    EXPECT_EQ(batched.back().seen, alone.back().seen);
    EXPECT_EQ(batched.back().at, alone.back().at);
    EXPECT_EQ(batched.back().nextUpload, alone.back().nextUpload);
  }
  // Table by table, the first row that differs with the columns that do.
  static void expectSameRows(const std::map<std::string, std::vector<std::vector<std::string>>>& alone,
                             const std::map<std::string, std::vector<std::vector<std::string>>>& batched) {
    for (const auto& [table, rows] : alone) {
      EXPECT_EQ(batched.count(table), 1u) << table;
      if (!batched.count(table)) continue;
      const auto& other = batched.at(table);
      EXPECT_EQ(other.size(), rows.size()) << table;
      for (std::size_t i = 0; i < std::min(other.size(), rows.size()); ++i) {
        if (other[i] == rows[i]) continue;
        ADD_FAILURE() << table << " row " << i << " differs";
        for (std::size_t c = 0; c < std::min(other[i].size(), rows[i].size()); ++c) {
          if (other[i][c] != rows[i][c]) {
            auto printable = [](const std::string& text) {
              std::string out;
              for (unsigned char ch : text) out += std::isprint(ch) ? std::string(1, static_cast<char>(ch)) : ".";
              return out;
            };
            ADD_FAILURE() << "  column " << c << ": " << printable(rows[i][c]) << "\n  / " << printable(other[i][c]);
          }
        }
        break;
      }
    }
  }

  std::string databasePath() { return QZMApplicationSupportFilePath(kQZMDatabaseFileName); }
};

// A generated run: events of several names, kinds of parameters and sizes,
// between user properties, conditional user properties (each waiting for an
// event or active at once, then triggered, timed out or expired by the
// events after them), consent changes, settings (daily limits, the
// stored-event limit, a block list, the session stitching token), a moving
// clock (across midnight too) and resets; each change either between two
// batches or between two events of one batch. In the later runs, some
// batches are lost at their commit and written again, conditional user
// properties' steps among them. The batched road and the road of one commit
// per event leave the same bytes in every table, the commit a change's
// write makes inside a batch lost too.
TEST_F(EventBatches, TheBatchedRoadStoresTheRowsOfOneCommitPerEvent) {
  testkit::SqliteWriteFailure failure;
  // Set by a step, it fails the next commit of a batch (one whose
  // transaction a savepoint joined), and that commit alone. The road of one
  // commit per event has none, and loses nothing.
  std::atomic<bool> loseNextBatch{false};
  std::atomic<int> lostBatches{0};
  // Batches lost at the commit a change's write made.
  int lostByAChange = 0;
  Watch watch = [&](const char* sql, sqlite3_stmt*) {
    static thread_local bool joined = false;
    const std::string text = sql ? sql : "";
    failure.disarm();
    if (text.starts_with("BEGIN")) {
      joined = false;
    } else if (text == "SAVEPOINT joined") {
      joined = true;
    } else if (text == "END TRANSACTION" && joined && loseNextBatch.exchange(false)) {
      ++lostBatches;
      failure.arm(SQLITE_FULL, databasePath());
    }
  };
  std::map<std::string, int> befell;
  for (unsigned seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const bool loses = seed > 6;
    auto makeSteps = [&] {
      std::mt19937 random(seed);
      auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
      std::vector<std::function<void()>> steps;
      // With losses, a change that writes may come between two events and
      // fail the commit of the batch it ends: the batch must be written
      // again before the change, as its events were made before it. Other
      // changes come at a batch's boundary only there: a lost batch is
      // written again under the clock and settings of its redo.
      auto change = [&](std::function<void()> block, bool writes) {
        if (pick(2) == 0 || (loses && !writes)) {
          steps.push_back(onWorker(std::move(block)));
        } else if (loses && pick(2) == 0) {
          steps.push_back(betweenEvents([&loseNextBatch, &lostBatches, &lostByAChange, block = std::move(block)] {
            loseNextBatch = true;
            const int before = lostBatches;
            block();
            if (lostBatches > before) ++lostByAChange;
          }));
        } else {
          steps.push_back(betweenEvents(std::move(block)));
        }
      };
      // Each road starts afresh, and without a watch.
      loseNextBatch = false;
      gWatch = &watch;
      for (int i = 0; i < 160; ++i) {
        const int kind = pick(100);
        if (kind < 64) {
          static const char* const kNames[] = {"tap", "swipe", "level_up", "purchase", "_internal", "_err"};
          const std::string name = kNames[pick(6)];
          QZMDictionary parameters{{"index", i}};
          if (pick(3) == 0) parameters["text"] = std::string(static_cast<std::size_t>(pick(90)), 'x');
          if (pick(5) == 0) parameters["value"] = 0.5 * pick(40);
          if (name == "purchase") parameters["currency"] = "EUR";
          if (name == "_err") parameters["_err"] = pick(4);
          if (loses && pick(6) == 0) {
            steps.push_back(betweenEvents([&loseNextBatch] { loseNextBatch = true; }));
          }
          steps.push_back(event(name, parameters));
        } else if (kind < 71) {
          const int value = pick(5);
          change([this, value] { setUserProperty("plan", value); }, true);
        } else if (kind < 76) {
          const bool granted = pick(2) == 0;
          change([granted] {
            QZMConsentSettingsUtil::setConsentSettings(
                foundation::Dictionary{{"ad_storage", granted ? "granted" : "denied"}});
          }, false);
        } else if (kind < 83) {
          static const std::vector<std::vector<std::pair<std::string, std::string>>> kSettings = {
              {{"measurement.upload.max_events_per_day", "40"}},
              {{"measurement.upload.max_public_events_per_day", "25"}},
              {{"measurement.store.max_stored_events_per_app", "30"}},
              {{"measurement.upload.blacklist_internal", "1"}},
              {{"measurement.session_stitching_token_enabled", "1"}},
              {},
          };
          const auto settings = kSettings[static_cast<std::size_t>(pick(static_cast<int>(kSettings.size())))];
          change([this, settings] { putSettings(settings); }, false);
        } else if (kind < 90) {
          static const char* const kProperties[] = {"tier", "badge", "rank"};
          static const char* const kTriggers[] = {"level_up", "swipe", ""};
          const std::string name = kProperties[pick(3)];
          const std::string trigger = kTriggers[pick(3)];
          const double timeout = pick(2) == 0 ? 1 : 3600;
          const double timeToLive = pick(2) == 0 ? 1 : 172800;
          const int value = pick(9);
          change([this, name, trigger, timeout, timeToLive, value] {
            setConditionalUserProperty(name, trigger, timeout, timeToLive, value);
          }, true);
        } else if (kind < 98) {
          const int how = pick(4);
          change([this, how] {
            if (how == 2) {
              crossMidnight();
            } else {
              clock->advance(how == 0 ? 86400.0 : 1.5);
            }
          }, false);
        } else if (!loses) {
          // A reset draws midnight anew from the random numbers, which the
          // lines a lost batch says have drawn from too.
          const std::string id = "instance-" + std::to_string(i);
          steps.push_back([this, id] { engine->resetAnalyticsDataWithAppInstanceID(id, [](bool) {}); });
        }
      }
      return steps;
    };
    lostBatches = 0;
    const Road alone = runRoad(false, makeSteps);
    EXPECT_EQ(lostBatches.load(), 0);
    const Road batched = runRoad(true, makeSteps);
    gWatch = nullptr;
    failure.disarm();
    EXPECT_GT(changesInsideABatch, 0) << "no change came between two events of one batch";
    EXPECT_EQ(lostBatches.load() > 0, loses);
    ASSERT_FALSE(alone.rows.empty());
    expectSameRows(alone.rows, batched.rows);
    // A batch written again says its limit lines again.
    if (!loses) EXPECT_EQ(batched.limitLines, alone.limitLines);
    EXPECT_GT(alone.rows.at("raw_events").size(), 0u);
    for (const auto& [name, count] : eventsByName(alone.rows, alone.columns)) befell[name] += count;
  }
  EXPECT_GT(lostByAChange, 0) << "no change's write lost the batch it ended";
  // The properties met each fate somewhere in the runs.
  for (const char* fate : {"cup_triggered", "cup_timed_out", "cup_expired"}) EXPECT_GT(befell[fate], 0) << fate;
}

// Each crossing and change that can come between two events of one batch,
// in a run of its own: the batched road stores what one commit per event
// stores, says the same limit lines, and its upload schedule reads the
// tables as that road's does after the same events, trims at the stored
// events' limit taken.
TEST_F(EventBatches, ChangesBetweenTheEventsOfOneBatchShowInTheirRowsAsInOneCommitPerEvent) {
  struct Case {
    const char* title;
    // Made before the events, at a batch's boundary.
    std::vector<std::pair<std::string, std::string>> settings;
    // Between the fourth and the fifth event of the batch.
    std::function<void()> change;
    // The limit line the run must say, 0 for none.
    std::int64_t limit;
    // Stored before the events, at a batch's boundary.
    struct Waiting {
      std::string trigger;
      double timeout;
      double timeToLive;
      // The events its fate writes.
      std::vector<std::string> fate;
    };
    std::optional<Waiting> waiting = std::nullopt;
    // The events' batch ends after this many of them, 0 for never.
    int batchEndsAfter = 0;
    // The public events stored, when the case knows how many.
    std::optional<int> stored = std::nullopt;
  };
  const Case cases[] = {
      {"the day's limit of public events is met",
       {{"measurement.upload.max_public_events_per_day", "3"}}, nullptr, kPublicEventsLimit},
      {"the day's limit of all events is met", {{"measurement.upload.max_events_per_day", "5"}}, nullptr, kAllEventsLimit},
      {"the day's limit of error events is met",
       {{"measurement.upload.max_error_events_per_day", "2"}}, nullptr, kErrorEventsLimit},
      {"the stored events reach their limit",
       {{"measurement.store.max_stored_events_per_app", "6"}}, nullptr, kStoredEventsLimit},
      // Each commit reads the schedule.
      {"the stored events reach their limit in two batches",
       {{"measurement.store.max_stored_events_per_app", "3"}}, nullptr, kStoredEventsLimit, std::nullopt, 6},
      // The rows a batch trims go at its end: whatever the limit was at
      // each event, the same rows go.
      {"the stored events' limit is lowered",
       {}, [this] { putSettings({{"measurement.store.max_stored_events_per_app", "3"}}); }, kStoredEventsLimit},
      {"the stored events' limit is lowered to one at the limit",
       {{"measurement.store.max_stored_events_per_app", "3"}},
       [this] { putSettings({{"measurement.store.max_stored_events_per_app", "1"}}); }, kStoredEventsLimit},
      {"the stored events' limit is raised at the limit",
       {{"measurement.store.max_stored_events_per_app", "3"}},
       [this] { putSettings({{"measurement.store.max_stored_events_per_app", "7"}}); }, kStoredEventsLimit},
      // An event undone after its trim leaves the rows it would have taken.
      {"events whose rows are refused at the stored events' limit",
       {{"measurement.store.max_stored_events_per_app", "3"}},
       [this] {
         ASSERT_TRUE(engine->database()->sqliteStore()->executeSQL(
             "CREATE TRIGGER refuse_internal BEFORE INSERT ON raw_events WHEN NEW.name = '_internal' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
       },
       kStoredEventsLimit},
      {"the limits are lowered",
       {}, [this] { putSettings({{"measurement.upload.max_events_per_day", "5"}}); }, kAllEventsLimit},
      // Two of the six public events before midnight, three after it.
      {"the clock crosses midnight at the limit",
       {{"measurement.upload.max_public_events_per_day", "3"}}, [this] { crossMidnight(); }, kPublicEventsLimit,
       std::nullopt, 0, 5},
      {"the installation's midnight moves at the limit",
       {{"measurement.upload.max_public_events_per_day", "3"}}, [this] { moveMidnight(); }, kPublicEventsLimit,
       std::nullopt, 0, 5},
      {"consent is refused",
       {}, [] { QZMConsentSettingsUtil::setConsentSettings(foundation::Dictionary{{"ad_storage", "denied"}}); }, 0},
      {"analytics storage is refused",
       {},
       [] { QZMConsentSettingsUtil::setConsentSettings(foundation::Dictionary{{"analytics_storage", "denied"}}); },
       0},
      {"a user property is set", {}, [this] { setUserProperty("plan", 2); }, 0},
      {"the session number moves", {}, [this] { engine->persistedConfig()->setSessionNumber(7); }, 0},
      {"the session stitching token ends with its day",
       {{"measurement.session_stitching_token_enabled", "1"}}, [this] { clock->advance(86400.0); }, 0},
      // Its step joins the batch: the events still share commits.
      {"a stored conditional user property waits", {}, nullptr, 0, Case::Waiting{"never", 3600, 3600, {}}},
      {"a conditional user property times out", {}, [this] { clock->advance(1.5); }, 0,
       Case::Waiting{"never", 1, 3600, {"cup_timed_out"}}},
      {"a conditional user property is triggered and expires", {}, [this] { clock->advance(1.5); }, 0,
       Case::Waiting{"tap", 3600, 1, {"cup_triggered", "cup_expired"}}},
  };
  // Runs at the stored events' limit whose trims took every real-time row
  // the schedule had seen.
  int realtimeRowsTrimmed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto makeSteps = [&] {
      std::vector<std::function<void()>> steps;
      if (!c.settings.empty()) steps.push_back(onWorker([this, settings = c.settings] { putSettings(settings); }));
      if (c.waiting) {
        steps.push_back(onWorker([this, waiting = *c.waiting] {
          setConditionalUserProperty("tier", waiting.trigger, waiting.timeout, waiting.timeToLive, 1);
        }));
      }
      for (int i = 0; i < 12; ++i) {
        if (i == 4 && c.change) steps.push_back(betweenEvents(c.change));
        if (i == c.batchEndsAfter && i > 0) steps.push_back(onWorker([] {}));
        // Two public events, an internal one and an error event, in turn.
        const std::string name = i % 4 == 3 ? "_err" : i % 4 == 2 ? "_internal" : "tap";
        QZMDictionary parameters{{"index", i}};
        if (name == "_err") parameters["_err"] = 1;
        // The first internal events are real-time: at the stored events'
        // limit the rows that go take the schedule's real-time answer with
        // them.
        if (name == "_internal" && i < 8) parameters["_r"] = 1;
        steps.push_back(event(name, parameters));
      }
      return steps;
    };
    const Road alone = runRoad(false, makeSteps);
    const Road batched = runRoad(true, makeSteps);
    expectSameSchedules(alone.schedules, batched.schedules);
    auto sawRealtime = [](const Schedule& read) { return read.seen.find("real-time events 1") != std::string::npos; };
    if (c.limit == kStoredEventsLimit && !alone.schedules.empty() && !sawRealtime(alone.schedules.back()) &&
        std::any_of(alone.schedules.begin(), alone.schedules.end(), sawRealtime)) {
      ++realtimeRowsTrimmed;
    }
    if (c.change) EXPECT_EQ(changesInsideABatch, 1) << "the change came between two batches";
    if (c.limit) EXPECT_GT(alone.limitLines.at(c.limit), 0u) << "the limit was not met";
    if (c.stored) EXPECT_EQ(eventsByName(alone.rows, alone.columns)["tap"], *c.stored);
    if (c.waiting) {
      std::vector<std::string> fate;
      for (const auto& [name, count] : eventsByName(alone.rows, alone.columns)) {
        if (name.starts_with("cup_")) fate.push_back(name);
      }
      std::sort(fate.begin(), fate.end());
      auto expected = c.waiting->fate;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(fate, expected);
    }
    expectSameRows(alone.rows, batched.rows);
    EXPECT_EQ(batched.limitLines, alone.limitLines);
  }
  EXPECT_GT(realtimeRowsTrimmed, 0) << "no trim took a real-time row the schedule had seen";
}

// A failure inside a batch of events: each failing event alone is rolled
// back and said, every other event is stored once, and nothing waits
// counted for ever.
TEST_F(EventBatches, AFailureInsideABatchUndoesItsOwnEventAloneAndEveryOtherIsStoredOnce) {
  struct Case {
    const char* title;
    // Made ready before the batch runs; gives the watch over its statements.
    std::function<Watch(testkit::SqliteWriteFailure&)> prepare;
    std::vector<std::string> stored;
    int said;
  };
  const std::vector<std::string> all = {"e0", "e1", "e2", "bad", "e4", "e5"};
  const std::vector<std::string> allButBad = {"e0", "e1", "e2", "e4", "e5"};
  // Fails the commit of the batch holding "bad", and then, once, the commit
  // of `alsoFor`'s own transaction when it is written again. Both are known
  // by their statements: which events share a batch depends on the
  // machine's speed.
  auto failCommits = [this](int code, std::string alsoFor) {
    return [this, code, alsoFor](testkit::SqliteWriteFailure& failure) -> Watch {
      struct Seen {
        bool joined = false;
        bool badInBatch = false;
        bool batchFailed = false;
        bool redoFailed = false;
      };
      auto seen = std::make_shared<Seen>();
      return [this, &failure, code, alsoFor, seen](const char* sql, sqlite3_stmt* statement) {
        const std::string text = sql ? sql : "";
        auto writesEvent = [&](const std::string& name) {
          if (text.find("INTO raw_events") == std::string::npos) return false;
          char* expanded = sqlite3_expanded_sql(statement);
          const bool found = expanded && std::string(expanded).find("'" + name + "'") != std::string::npos;
          sqlite3_free(expanded);
          return found;
        };
        if (text.starts_with("BEGIN")) {
          failure.disarm();
          seen->joined = false;
        } else if (text == "SAVEPOINT joined") {
          seen->joined = true;
        } else if (text == "END TRANSACTION" && seen->badInBatch && !seen->batchFailed) {
          seen->batchFailed = true;
          failure.arm(code, databasePath());
        } else if (!seen->batchFailed && seen->joined && writesEvent("bad")) {
          seen->badInBatch = true;
        } else if (seen->batchFailed && !seen->joined && !alsoFor.empty() && !seen->redoFailed &&
                   writesEvent(alsoFor)) {
          seen->redoFailed = true;
          failure.arm(code, databasePath());
        }
      };
    };
  };
  // No memory for the day's counts that go in with the batch's commit, once.
  auto failDailyCounts = [](testkit::SqliteWriteFailure&) -> Watch {
    auto joined = std::make_shared<bool>(false);
    auto failed = std::make_shared<bool>(false);
    return [joined, failed](const char* sql, sqlite3_stmt*) {
      const std::string text = sql ? sql : "";
      if (text == "SAVEPOINT joined") *joined = true;
      if (text == "RELEASE joined") *joined = false;
      if (text.starts_with("BEGIN")) *joined = false;
      if (!*failed && !*joined && gEventsInBatch.load() > 1 && text.starts_with("UPDATE app_metadata SET day=")) {
        *failed = true;
        ++gFailedAllocations;
        throw std::bad_alloc();
      }
    };
  };
  const Case cases[] = {
      {"no memory for the batch's day counts at its commit", failDailyCounts, all, 0},
      {"a constraint refuses one event's row",
       [this](testkit::SqliteWriteFailure&) -> Watch {
         onWorkerQueue([&] {
           ASSERT_TRUE(engine->database()->sqliteStore()->executeSQL(
               "CREATE TRIGGER refuse_bad BEFORE INSERT ON raw_events WHEN NEW.name = 'bad' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
         });
         return nullptr;
       },
       allButBad, 1},
      {"the disk is full at the batch's commit", failCommits(SQLITE_FULL, ""), all, 0},
      {"an I/O error at the batch's commit", failCommits(SQLITE_IOERR_WRITE, ""), all, 0},
      {"the disk is full at the batch's commit and at one event's own", failCommits(SQLITE_FULL, "bad"), allButBad,
       1},
      {"an I/O error at the batch's commit and at one event's own", failCommits(SQLITE_IOERR_WRITE, "bad"),
       allButBad, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    restart();
    testkit::SqliteWriteFailure failure;
    // The engine's connection is opened anew under the wrapping file system.
    restart();
    Watch watch = c.prepare(failure);
    clearMonitorLines();
    if (watch) gWatch = &watch;
    gLargestBatch = 0;
    std::vector<std::function<void()>> steps;
    for (const auto& name : all) steps.push_back(event(name));
    runTogether(steps);
    gWatch = nullptr;
    failure.disarm();
    EXPECT_EQ(gLargestBatch.load() > 1 || watch, true) << "the events went in one batch";
    if (watch) {
      EXPECT_GT(failure.failedWrites() + gFailedAllocations.exchange(0), 0) << "the failure came";
    }
    EXPECT_EQ(rawEventNames(), c.stored);
    // Whichever step of the event's write failed says so.
    int said = 0;
    for (const auto& line : monitorLines()) said += line.message.starts_with("Data loss.") ? 1 : 0;
    EXPECT_EQ(said, c.said);
    EXPECT_TRUE(linesWithCode(34011).empty()) << "no rollback of what SQLite rolled back itself";
    EXPECT_EQ(QZMEventAccount::waitingEntries(), 0);
  }
}

// The process's exit closes the account while a batch is open: its commit
// is refused, its events stay counted as unwritten, and the events committed
// before it stay.
TEST_F(EventBatches, TheExitInsideABatchCountsItsEventsAsUnwritten) {
  const std::int64_t openBefore = QZMEventAccount::unwritten()[QZMEventAccount::kSDKEvent];
  runTogether({event("before")});
  Watch watch = [](const char* sql, sqlite3_stmt*) {
    if (sql && std::string(sql) == "END TRANSACTION") (void)QZMEventAccount::close();
  };
  gWatch = &watch;
  runTogether({event("e0"), event("e1"), event("e2")});
  gWatch = nullptr;
  const std::int64_t counted = QZMEventAccount::unwritten()[QZMEventAccount::kSDKEvent] - openBefore;
  QZMEventAccount::reopenForTests();
  EXPECT_EQ(rawEventNames(), std::vector<std::string>{"before"});
  EXPECT_EQ(counted, 3);
  EXPECT_TRUE(linesWithCode(23071).empty());
  EXPECT_TRUE(linesWithCode(12056).empty()) << "the gate's refusal is no failure";
}

// A clock whose uptime moves a millisecond at each read, as if each read
// took that long: a batch ages with the work that looks at its age, however
// fast the machine runs it.
class TickingClock final : public foundation::Clock {
 public:
  explicit TickingClock(double now) : now_(now) {}
  double now() const override { return now_; }
  std::int64_t uptimeNanos() const override { return uptime_.fetch_add(1'000'000); }

 private:
  const double now_;
  mutable std::atomic<std::int64_t> uptime_{1'000'000'000'000};
};

// Events that write nothing keep coming after the batch's first: dropped
// over the day's limit, taken by an interceptor, refused by a block list.
// The batch ages all the same and ends by its age at a block boundary,
// while the stream still waits, rather than once the stream is over; the
// stream's last event is stored in a batch of its own. Another connection
// waiting for the file meanwhile gets it.
TEST_F(EventBatches, ABatchEndsByItsAgeWhileEventsThatWriteNothingKeepComing) {
  constexpr int kStream = 1000;
  const QZMLogEventInterceptor dropping = [](const std::string&, const std::string&, const QZMDictionary&, double) {};
  const struct {
    const char* title;
    std::function<void()> prepare;
    // Logs one event of the stream.
    std::function<void(QZMMeasurement&, double)> log;
  } cases[] = {
      {"dropped over the day's limit",
       [this] { setSettings({{"measurement.upload.max_public_events_per_day", "0"}}); },
       [](QZMMeasurement& m, double now) {
         m.logEventWithOrigin("app", true, "over", {}, now, true, false, false, nullptr, {});
       }},
      {"intercepted", {},
       [dropping](QZMMeasurement& m, double now) {
         m.logEventWithOrigin("app", true, "taken", {}, now, true, false, false, dropping, {});
       }},
      {"refused by a block list", [this] { setSettings({{"measurement.upload.blacklist_public", "1"}}); },
       [](QZMMeasurement& m, double now) {
         m.logEventWithOrigin("app", true, "blocked", {}, now, true, false, false, nullptr, {});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    restart();
    if (c.prepare) c.prepare();
    drain();
    // Another connection waits for the file once the batch has begun, until
    // it gets it.
    std::promise<void> batchBegan;
    std::thread other([path = databasePath(), began = batchBegan.get_future()]() mutable {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      sqlite3_busy_timeout(db, 600000);
      began.wait();
      EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE; COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    });
    // Whether blocks still waited at each commit of the worker.
    std::vector<bool> waitingAtCommits;
    bool joined = false;
    Watch watch = [&](const char* sql, sqlite3_stmt*) {
      if (!sql || !engine->scheduler()->isOnWorkerQueue()) return;
      if (std::string(sql) == "SAVEPOINT joined" && !std::exchange(joined, true)) batchBegan.set_value();
      if (std::string(sql) == "END TRANSACTION") {
        waitingAtCommits.push_back(engine->scheduler()->workerQueue()->hasWaitingBlocks());
      }
    };
    // The first and last events are internal: no limit or list of the
    // stream's takes them.
    std::vector<std::function<void()>> steps = {
        event("_first"), [&] { foundation::setClock(std::make_shared<TickingClock>(clock->now())); }};
    for (int i = 0; i < kStream; ++i) steps.push_back([&] { c.log(*engine, clock->now()); });
    steps.push_back(event("_last"));
    gWatch = &watch;
    runTogether(steps);
    gWatch = nullptr;
    foundation::setClock(clock);
    if (!joined) batchBegan.set_value();
    other.join();
    ASSERT_FALSE(waitingAtCommits.empty());
    EXPECT_TRUE(waitingAtCommits.front()) << "the first batch lasted as long as the stream";
    // Beside the error events a limit may log.
    std::vector<std::string> stored = rawEventNames();
    std::erase(stored, "_err");
    EXPECT_EQ(stored, (std::vector<std::string>{"_first", "_last"}));
  }
}

// The batch commits before any other kind of work on the worker, so a wait
// for the worker finds its events on disk; and its listeners hear of its
// events only once they are.
TEST_F(EventBatches, WorkOfAnotherKindFindsTheEventsBeforeItOnDisk) {
  std::vector<std::size_t> seenByOtherConnection;
  runTogether({event("e0"), event("e1"), onWorker([&] {
                 // Another connection reads the file, as a backup tool would.
                 seenByOtherConnection.push_back(dumpOf(databasePath()).rows["raw_events"].size());
               }),
               event("e2")});
  EXPECT_EQ(seenByOtherConnection, std::vector<std::size_t>{2});
  EXPECT_EQ(dumpOf(databasePath()).rows["raw_events"].size(), 3u);
}

}  // namespace

}  // namespace event_batches_test
