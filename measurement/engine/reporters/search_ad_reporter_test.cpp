/*
 * Tests the search-ad reporter by pointing its endpoint and CA bundle at a local TLS server and
 * installing a fixed attribution service that hands out a token or an error. The SearchAdReporting
 * fixture builds a reporter on its own worker queue and runs every reporter call there through
 * onWorker. Each test scripts the server's answers, waits with waitForAttempt until the request
 * was made and its answer handled, then checks the "_cmp" campaign events, the persisted settings
 * and the delay of the pending alarm on the test clock. The SearchAdEngine fixture checks the
 * reporter the engine makes itself and its link to the collection switch.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "measurement/api/AnalyticsTestKit.h"
#include "measurement/engine/reporters/QZMSearchAdReporter.h"
#include "measurement/foundation/QZMAlarm.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "platform/store/AdServices.h"
#include "platform/utilities/Endpoints.h"
#include "testing/TlsServer.h"

namespace search_ad_reporter_test {

namespace {

// Polls every 2 ms for up to 10 seconds of wall time and returns false on timeout, so callers wrap
// it in ASSERT_TRUE rather than hanging.
bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Builds a scripted server answer with a JSON content type; the status defaults to 200, and tests
// pass 404, 500 or 503 to make an answer unusable.
testkit::Answer json(std::string body, int status = 200) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// The attributed answer; only campaignId and keywordId reach the event, as the "campaign" and
// "term" strings.
const char* kAttributed = R"({"attribution": true, "orgId": 40669820, "campaignId": 542370539, "adId": 1234,
                              "keywordId": "87675432", "conversionType": "Download"})";
// Logged as 32016 and retried a day later like any other unusable answer.
const char* kTestAnswer =
    R"({"attribution": true, "campaignId": 1234567890, "adId": 1234567890, "keywordId": 12323222})";

class SearchAdReporting : public testkit::FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    // The engine's own reporter finds no attribution service and stays idle.
    configureWithRecordingEngine();
    settleEngine();
    clearMonitorLines();
    utilities::Endpoints::setOverride(utilities::kEndpointSearchAds, server.baseURL());
    utilities::Endpoints::setCABundleOverride(server.caBundlePath());
    service = std::make_shared<store::AAFixedAttribution>(std::string("token-of-the-install"));
    store::AAAttribution::install(service);
    settings = QZMPersistedConfig::sharedInstance();
    worker = dispatch::Queue::create("search-ad test worker");
  }
  void TearDown() override {
    // Releasing the reporter inside a worker block means its destructor runs on the worker and not
    // while a block there still uses it.
    if (reporter) onWorker([&] { reporter.reset(); });
    // Uninstalling the service and resetting the overrides keeps the next test from reaching this
    // server.
    store::AAAttribution::install(nullptr);
    utilities::Endpoints::reset();
    FacadeTest::TearDown();
  }

  // An ASSERT in a void helper only returns from the helper, so a failed sync does not stop the
  // calling test by itself.
  void onWorker(const std::function<void()>& block) { ASSERT_TRUE(worker->sync(block).ok()); }

  // A reporter as the engine makes it at start: switched on, then started.
  void startReporter() {
    // This returns null when the parts are missing, the answer is already stored or the retries
    // are spent, so the test stops here if no reporter was made.
    reporter = QZMSearchAdReporter::initWithWorkerQueue(worker, settings);
    ASSERT_TRUE(reporter);
    onWorker([&] {
      reporter->setSearchAdReporterEnabled(true);
      reporter->start();
    });
  }

  std::size_t requestCount() const { return server.requests().size(); }
  // Waits until n requests were made and the last answer was handled: it
  // either ended the reporter's scheduling or found the next attempt
  // already scheduled (logged for the rescheduledLines-th time).
  void waitForAttempt(std::size_t n, std::size_t rescheduledLines = SIZE_MAX) {
    ASSERT_TRUE(eventually([&] { return requestCount() >= n; }));
    ASSERT_TRUE(eventually([&] {
      bool ended = false;
      onWorker([&] { ended = !reporter->searchAdReporterAlarm(); });
      return ended || linesWithCode(32005).size() >= rescheduledLines;
    }));
    // Lets events the answer logged reach the recorder before campaigns() reads them.
    settleEngine();
  }

  std::vector<testkit::HandedEvent> campaigns() const {
    std::vector<testkit::HandedEvent> found;
    for (auto& event : recorder->events()) {
      if (event.name == "_cmp") found.push_back(event);
    }
    return found;
  }

  // Returns -1 when there is no alarm or it has no scheduled time; otherwise it gives the seconds
  // from the test clock to the alarm, for example 82800 when the last lookup was an hour ago.
  double pendingDelay() {
    double delay = -1;
    onWorker([&] {
      auto alarm = reporter->searchAdReporterAlarm();
      if (alarm && alarm->scheduledTimestamp()) delay = alarm->scheduledTimestamp()->secondsSince1970 - clock->now();
    });
    return delay;
  }

  testkit::TlsServer server;
  std::shared_ptr<store::AAFixedAttribution> service;
  std::shared_ptr<QZMPersistedConfig> settings;
  std::shared_ptr<dispatch::Queue> worker;
  std::shared_ptr<QZMSearchAdReporter> reporter;
};

TEST_F(SearchAdReporting, AnAttributedInstallLogsOneCampaignEvent) {
  // The expected click_timestamp below is this first-open time minus 1 ms.
  settings->setFirstOpenTimestampMilliseconds(1'700'000'000'123);
  server.answer("POST", "/api/v1/", json(kAttributed));
  // Never asked before: the first attempt goes out at once.
  startReporter();
  waitForAttempt(1);

  auto request = server.requests().at(0);
  EXPECT_EQ(request.body, "token-of-the-install");
  EXPECT_EQ(request.header("Content-Type"), "text/plain");
  EXPECT_EQ(request.header("cache-control"), "no-cache");

  auto events = campaigns();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].origin, "auto");
  EXPECT_EQ(events[0].parameters, (QZMDictionary{{"source", "Apple"},
                                                 {"medium", "search"},
                                                 {"campaign", "542370539"},
                                                 {"term", "87675432"},
                                                 {"click_timestamp", std::int64_t{1'700'000'000'122}}}));
  // With the campaign value stored, later launches skip the lookup.
  EXPECT_EQ(settings->searchAdCampaignValue(), foundation::Object(true));
  EXPECT_EQ(settings->searchAdRetryCount(), 1);
  // The test clock has not moved, so the lookup time equals now.
  EXPECT_EQ(settings->lastSearchAdLookUpTimestamp(), clock->now());
  EXPECT_FALSE(reporter->searchAdReporterAlarm());

  // A late second answer is not a second campaign.
  onWorker([&] { reporter->logCampaignEventWithSearchAdCampaign(true, "1", "2"); });
  EXPECT_EQ(linesWithCode(32008).size(), 1u);
  // The next launch asks nothing.
  EXPECT_FALSE(QZMSearchAdReporter::initWithWorkerQueue(worker, settings));
  EXPECT_EQ(linesWithCode(32002).size(), 1u);
  settleEngine();
  EXPECT_EQ(campaigns().size(), 1u);
}

TEST_F(SearchAdReporting, AnInstallNotFromAnAdIsRememberedWithoutAnEvent) {
  server.answer("POST", "/api/v1/", json(R"({"attribution": false})"));
  startReporter();
  waitForAttempt(1);
  EXPECT_EQ(settings->searchAdCampaignValue(), foundation::Object(false));
  EXPECT_TRUE(campaigns().empty());
  EXPECT_FALSE(reporter->searchAdReporterAlarm());
  EXPECT_FALSE(QZMSearchAdReporter::initWithWorkerQueue(worker, settings));
}

// Every answer that is not a usable one is asked again a day later, and the
// attempt counts.
TEST_F(SearchAdReporting, UnusableAnswersAreRetriedADayLater) {
  struct Case {
    const char* what;
    testkit::Answer answer;
    // Zero marks a case whose log code is not checked.
    std::int64_t loggedCode;  // 0: none
  };
  const Case cases[] = {
      {"not found", json(kAttributed, 404), 32015},
      {"server error", json(kAttributed, 500), 32015},
      {"connection dropped", {.status = 200, .headers = {}, .body = kAttributed, .dropConnection = true}, 32015},
      {"not JSON", json("<html>"), 32017},
      {"JSON but no object", json("[1]"), 32017},
      {"empty object", json("{}"), 0},
      {"the service's test answer", json(kTestAnswer), 32016},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the retry count and lookup time makes each case's first attempt go out at once.
    settings->setSearchAdRetryCount(0);
    settings->setLastSearchAdLookUpTimestamp(0);
    clearMonitorLines();
    std::size_t before = requestCount();
    // The unusable answer comes first, then the attributed one, so the retry a day later succeeds.
    server.answerInTurn("POST", "/api/v1/", {c.answer, json(kAttributed)});
    startReporter();
    // Passing 1 lets the wait end on the first 32005 line logged after clearMonitorLines.
    waitForAttempt(before + 1, 1);

    EXPECT_FALSE(settings->searchAdCampaignValue());
    EXPECT_TRUE(campaigns().empty());
    EXPECT_EQ(settings->searchAdRetryCount(), 1);
    if (c.loggedCode) {
      EXPECT_EQ(linesWithCode(c.loggedCode).size(), 1u);
    }
    // The retry is scheduled a full day, 86400 seconds, after the failed attempt.
    EXPECT_DOUBLE_EQ(pendingDelay(), 86400);

    // A day later the second attempt gets an answer.
    clock->advance(86400);
    waitForAttempt(before + 2);
    EXPECT_EQ(settings->searchAdRetryCount(), 2);
    EXPECT_EQ(campaigns().size(), 1u);

    // Resetting the reporter, settings and recorded events lets the next case count requests,
    // events and log lines from a clean start.
    onWorker([&] { reporter.reset(); });
    settings->clearValues();
    settleEngine();
    recorder->clearEvents();
  }
}

TEST_F(SearchAdReporting, ATokenThatCannotBeHadCountsAsAnAttempt) {
  // A token the service cannot give still counts as an attempt: 32018 is logged, the retry waits a
  // day, and no request is sent.
  service = std::make_shared<store::AAFixedAttribution>(
      foundation::Error(store::kAdServicesErrorDomain, 1, "no token today"));
  store::AAAttribution::install(service);
  startReporter();
  ASSERT_TRUE(eventually([&] { return !linesWithCode(32018).empty(); }));
  EXPECT_EQ(settings->searchAdRetryCount(), 1);
  EXPECT_DOUBLE_EQ(pendingDelay(), 86400);
  EXPECT_EQ(requestCount(), 0u);
}

TEST_F(SearchAdReporting, TenAttemptsAreTheMost) {
  // With nine attempts stored, this one brings the count to 10, the limit, which logs 32007.
  settings->setSearchAdRetryCount(9);
  server.answer("POST", "/api/v1/", json("{}"));
  startReporter();
  waitForAttempt(1);
  // The tenth attempt was the last: nothing is scheduled after it.
  EXPECT_EQ(settings->searchAdRetryCount(), 10);
  EXPECT_EQ(linesWithCode(32007).size(), 1u);
  EXPECT_FALSE(reporter->searchAdReporterAlarm());
  // Nor at the next launch.
  EXPECT_FALSE(QZMSearchAdReporter::initWithWorkerQueue(worker, settings));
}

TEST_F(SearchAdReporting, TheNextAttemptWaitsForTheRestOfTheDay) {
  // An hour since the last lookup leaves 86400 - 3600 = 82800 seconds until the next attempt.
  settings->setLastSearchAdLookUpTimestamp(clock->now() - 3600);
  server.answer("POST", "/api/v1/", json(kAttributed));
  startReporter();
  EXPECT_DOUBLE_EQ(pendingDelay(), 86400 - 3600);
  // Scheduling again keeps the pending attempt.
  onWorker([&] { reporter->scheduleSearchAdReport(); });
  EXPECT_EQ(linesWithCode(32005).size(), 1u);
  EXPECT_EQ(requestCount(), 0u);
  clock->advance(86400 - 3600);
  waitForAttempt(1);
  EXPECT_EQ(campaigns().size(), 1u);
}

TEST_F(SearchAdReporting, SwitchedOffNothingLeavesTheDevice) {
  settings->setLastSearchAdLookUpTimestamp(clock->now() - 3600);
  startReporter();
  ASSERT_GT(pendingDelay(), 0);
  // Switching off after scheduling lets the alarm fire on the clock advance without sending a
  // request.
  onWorker([&] { reporter->setSearchAdReporterEnabled(false); });
  clock->advance(86400);
  // The alarm fired into a switched-off reporter: no attempt, nothing pending.
  ASSERT_TRUE(eventually([&] { return pendingDelay() < 0; }));
  EXPECT_EQ(requestCount(), 0u);
  EXPECT_EQ(settings->searchAdRetryCount(), 0);
  // The alarm object stays but has no scheduled time, which is why pendingDelay is negative here.
  EXPECT_TRUE(reporter->searchAdReporterAlarm());
}

TEST_F(SearchAdReporting, WithoutTheServiceNothingIsScheduled) {
  store::AAAttribution::install(nullptr);
  startReporter();
  // Without an attribution service, starting logs 32014 and schedules nothing.
  EXPECT_EQ(linesWithCode(32014).size(), 1u);
  EXPECT_LT(pendingDelay(), 0);
  // Nor without its parts.
  EXPECT_FALSE(QZMSearchAdReporter::initWithWorkerQueue(nullptr, settings));
  EXPECT_FALSE(QZMSearchAdReporter::initWithWorkerQueue(worker, nullptr));
  EXPECT_EQ(linesWithCode(32000).size(), 1u);
  EXPECT_EQ(linesWithCode(32001).size(), 1u);
}

TEST_F(SearchAdReporting, OnlyOneCampaignEventFromRacingAnswers) {
  // The engine's start reported a first open; forget it.
  settings->setFirstOpenTimestampMilliseconds(0);
  reporter = QZMSearchAdReporter::initWithWorkerQueue(worker, settings);
  ASSERT_TRUE(reporter);
  std::vector<std::thread> threads;
  // Eight threads call the reporter directly, off the worker queue, so the single-event rule must
  // hold under concurrency: one 32009, and 8 - 1 = 7 refusals logged as 32008.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { reporter->logCampaignEventWithSearchAdCampaign(true, "c", "t"); });
  }
  for (auto& thread : threads) thread.join();
  settleEngine();
  auto events = campaigns();
  ASSERT_EQ(events.size(), 1u);
  // No first open known: no click time.
  EXPECT_FALSE(events[0].parameters.contains("click_timestamp"));
  EXPECT_EQ(linesWithCode(32009).size(), 1u);
  EXPECT_EQ(linesWithCode(32008).size(), 7u);
}

}  // namespace

namespace {

class SearchAdEngine : public testkit::MeasurementHost {
 protected:
  void TearDown() override {
    store::AAAttribution::install(nullptr);
    utilities::Endpoints::reset();
    MeasurementHost::TearDown();
  }
  testkit::TlsServer server;
};

TEST_F(SearchAdEngine, TheEngineAsksAtItsFirstStartAndFollowsCollection) {
  utilities::Endpoints::setOverride(utilities::kEndpointSearchAds, server.baseURL());
  utilities::Endpoints::setCABundleOverride(server.caBundlePath());
  // A 503 makes the engine's first attempt unusable, so the reporter schedules a retry and logs
  // the 32005 line the test waits for.
  server.answer("POST", "/api/v1/", json("{}", 503));
  store::AAAttribution::install(std::make_shared<store::AAFixedAttribution>(std::string("t")));
  ASSERT_TRUE(configure().ok());
  ASSERT_TRUE(eventually([&] { return !linesWithCode(32005).empty(); }));
  auto reporter = engine()->searchAdReporter();
  ASSERT_TRUE(reporter);
  EXPECT_TRUE(reporter->isSearchAdReporterEnabled());
  EXPECT_EQ(server.requests().size(), 1u);

  // The reporter's enabled state follows the engine's collection switch once the engine has
  // settled.
  engine()->setEnabled(false);
  settleEngine();
  EXPECT_FALSE(reporter->isSearchAdReporterEnabled());
  engine()->setEnabled(true);
  settleEngine();
  EXPECT_TRUE(reporter->isSearchAdReporterEnabled());
}

}  // namespace

}  // namespace search_ad_reporter_test
