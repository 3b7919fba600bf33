/*
 * Runs the experiments fetch end to end against a local TLS server that the fixture installs, with
 * its CA bundle, as the experiments endpoint. One test checks the request itself: a gzip body, the
 * platform, and a diversion key built from the provider's key and the SDK name. Others check the
 * activation of the answer and its survival across a restart. A table of answers checks how each
 * status is recorded in the suite's timestamps and which alarm comes next. The last tests cover a
 * fetch that cannot start its network thread and one against a server that accepts connections but
 * never replies.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "measurement/experiments/ExperimentsTestKit.h"
#include "platform/dispatch/Thread.h"
#include "platform/utilities/Gzip.h"
#include "testing/TlsServer.h"

namespace fetch_test {

namespace {

using experimentskit::eventually;
using experimentskit::ExperimentsTest;
using experimentskit::RecordingObserver;
using experimentskit::responseBytes;
using experimentskit::snapshot;
using foundation::Object;

// Compresses the bytes and copies them into a string, the form the server's answer body takes; a
// failed compression is recorded as a test failure.
std::string gzipped(const foundation::Data& bytes) {
  auto packed = drk_dataByGzippingData(bytes);
  EXPECT_TRUE(packed);
  return std::string(packed->begin(), packed->end());
}

class ExperimentsFetch : public ExperimentsTest {
 protected:
  // Overrides run after the base set-up, so every fetch in these tests reaches the local server
  // and trusts its certificate.
  void SetUp() override {
    ExperimentsTest::SetUp();
    utilities::Endpoints::setOverride(utilities::kEndpointExperiments, server.baseURL());
    utilities::Endpoints::setCABundleOverride(server.caBundlePath());
  }

  std::size_t linesCount(std::int64_t code) const { return linesWithCode(code).size(); }

  testkit::TlsServer server;
};

TEST_F(ExperimentsFetch, AFetchBringsSnapshotsThatTheClientActivates) {
  // The key provider returns a fixed key, so the request's diversion key is predictable: "qrstu" +
  // "-" + "kestro_meter".
  QZMESDKProperty::setIdentityDiversionKeyProvider([] { return std::string("qrstu"); });
  startManager();
  auto observer = std::make_shared<RecordingObserver>();
  auto client = manager->registerSDKProperty(property("kestro_meter", std::nullopt), {{"customer_type_enabled", 1}});
  ASSERT_TRUE(client);
  client->setDelegate(observer);
  flush();
  server.answer("POST", kQZMEFetchPath,
                {200,
                 {},
                 gzipped(responseBytes(
                     {snapshot("kestro_meter", {{0, {{"launched", "yes"}}}, {7, {{"customer_type_enabled", 0}}}})}))});

  // Moving the clock by the first-fetch delay is what fires the fetch; no call starts it directly.
  clock->advance(kQZMEFirstFetchDelay);
  ASSERT_TRUE(eventually([&] { return !observer->received().empty(); }));
  flush();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The server inflates a body sent as gzip before it records it.
  EXPECT_EQ(requests[0].header("Content-Encoding"), "gzip");
  auto request =
      QZMPBExperimentRequest::initWithBuffer(foundation::Data(requests[0].body.begin(), requests[0].body.end()));
  ASSERT_TRUE(request);
  auto app = NANOGetMessage<QZMPBAppProperty>(request.get(), QZMPBExperimentRequest::kAppProperty);
  EXPECT_EQ(NANOGetString(app.get(), QZMPBAppProperty::kPlatform), "ios");
  auto clients = NANOGetArray<QZMPBClientProperty>(request.get(), QZMPBExperimentRequest::kClientProperties);
  ASSERT_TRUE(clients);
  ASSERT_EQ(clients->size(), 1u);
  EXPECT_EQ(NANOGetString((*clients)[0].get(), QZMPBClientProperty::kDiversionKey), "qrstu-kestro_meter");

  // A success stamps the success key with the current time and sets the next alarm one fetch
  // interval later.
  EXPECT_EQ(suite->doubleForKey(kQZMEFetchSuccessTimestampKey), clock->now());
  EXPECT_EQ(alarmTime(), clock->now() + kQZMEFetchInterval);
  // A fetched snapshot changes nothing until it is activated, so the registered default of 1 still
  // shows.
  EXPECT_EQ(client->valueForFlag("customer_type_enabled"), Object(1)) << "not in force before activation";
  ASSERT_TRUE(*client->activateLatestSnapshot());
  EXPECT_EQ(client->valueForFlag("customer_type_enabled"), Object(0));
  EXPECT_EQ(client->valueForFlag("launched"), Object("yes"));

  // After a restart the activation is still in force.
  flush();
  // Destroying the manager and rebuilding the task manager stands for a restart; the flag reads 0
  // again only because the activation was stored.
  manager.reset();
  makeTaskManager();
  startManager();
  client = manager->registerSDKProperty(property("kestro_meter", std::nullopt), {{"customer_type_enabled", 1}});
  EXPECT_EQ(client->valueForFlag("customer_type_enabled"), Object(0));
}

TEST_F(ExperimentsFetch, EveryAnswerIsRecordedAndTheNextFetchScheduled) {
  enum Outcome { success, failure, backoff };
  struct Case {
    const char* name;
    testkit::Answer answer;
    Outcome outcome;
  } cases[] = {
      {"not modified", {304, {}, ""}, failure},      {"not found", {404, {}, "missing"}, failure},
      {"server error", {500, {}, "oops"}, failure},  {"unavailable", {503, {}, ""}, backoff},
      {"too many requests", {429, {}, ""}, backoff}, {"dropped connection", {200, {}, "never sent", true}, failure},
      {"no content", {204, {}, ""}, success},        {"body not gzip", {200, {}, "plain"}, success},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeTaskManager();
    suite->clearAllData();
    server.answer("POST", kQZMEFetchPath, c.answer);
    // The baseline count lets the wait below notice this case's own outcome line, since lines pile
    // up across cases.
    std::size_t handled = linesCount(820002) + linesCount(820003);
    const double now = clock->now();
    onWorker([&] {
      (void)taskManager->fetchTimeFromLastSuccessfulTimestamp(0, 0);
      taskManager->fetchExperiments();
    });
    ASSERT_TRUE(eventually([&] { return linesCount(820002) + linesCount(820003) > handled; }));
    testkit::settle(taskManager->workerQueue());

    // Success sets only the success key; failure and back-off both set the failure key, and
    // back-off also sets its own.
    EXPECT_EQ(suite->objectForKey(kQZMEFetchSuccessTimestampKey).has_value(), c.outcome == success);
    EXPECT_EQ(suite->objectForKey(kQZMEFetchFailureTimestampKey).has_value(), c.outcome != success);
    EXPECT_EQ(suite->objectForKey(kQZMEFetchBackoffTimestampKey).has_value(), c.outcome == backoff);
    // Worked case: a 503 answer is back-off, so the alarm is expected at now +
    // kQZMEBackoffInterval; a 404 is a failure, giving now + kQZMEFirstRetryInterval.
    double expected = c.outcome == success   ? now + kQZMEFetchInterval
                      : c.outcome == backoff ? now + kQZMEBackoffInterval
                                             : now + kQZMEFirstRetryInterval;
    EXPECT_EQ(alarmTime(), expected);
    // Advancing one second gives each case a distinct now.
    clock->advance(1);
  }
  // The three are "missing" (404), "oops" (500) and "plain" (200). Empty bodies and the dropped
  // connection's unsent body are not counted.
  EXPECT_EQ(linesCount(820023), 3u) << "every body that is not gzip, whatever its status";
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

// The fetch its alarm starts finds no thread for its transfer: it fails as a
// transfer failure, with its line, and the retry on the failure schedule
// goes through.
TEST_F(ExperimentsFetch, AFetchWithNoThreadForItsTransferFailsAndItsRetryGoesThrough) {
  startManager();
  ASSERT_TRUE(manager->registerSDKProperty(property("kestro_meter", std::nullopt), {{"customer_type_enabled", 1}}));
  flush();
  server.answer("POST", kQZMEFetchPath, {204, {}, ""});
  // The gate refuses only the network thread's site, so every other thread still starts.
  dispatch::setThreadStartGate([](std::string_view site) { return site != kDRKNetworkThreadSite; });
  const double due = clock->now() + kQZMEFirstFetchDelay;
  clock->advance(kQZMEFirstFetchDelay);
  const bool failed = eventually([&] { return linesCount(820002) == 1; });
  // The gate is lifted before the ASSERT, so a failed wait does not leave it in place for later
  // tests.
  dispatch::setThreadStartGate(nullptr);
  ASSERT_TRUE(failed);
  testkit::settle(taskManager->workerQueue());
  auto line = linesWithCode(820002)[0];
  ASSERT_EQ(line.contexts.size(), 2u);
  EXPECT_EQ(line.contexts[0], "0");
  EXPECT_NE(line.contexts[1].find("cannot start a transfer: no thread could be started"), std::string::npos)
      << line.contexts[1];
  // The failure is stamped at the alarm's due time, and the server never saw a request.
  EXPECT_EQ(suite->doubleForKey(kQZMEFetchFailureTimestampKey), due);
  EXPECT_TRUE(server.requests().empty());
  // No success yet: the retries count from the manager's start.
  EXPECT_EQ(alarmTime(), taskManager->initializationTimestamp() + kQZMEFirstRetryInterval);

  // Advancing to the alarm fires the retry, which now gets its thread and the 204 answer; that
  // success clears the failure key.
  clock->advance(alarmTime() - clock->now());
  ASSERT_TRUE(eventually([&] { return linesCount(820003) == 1; }));
  testkit::settle(taskManager->workerQueue());
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(linesCount(820002), 1u);
  EXPECT_FALSE(suite->objectForKey(kQZMEFetchFailureTimestampKey).has_value());
}

// A server that takes connections and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves port 0, so bind picks a free loopback port, which getsockname then
    // reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { close(fd_); }
  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(ExperimentsFetch, AFetchThatNeverAnswersEndsAtTheTimeOutAndIsRetried) {
  SilentServer silent;
  utilities::Endpoints::setOverride(utilities::kEndpointExperiments, silent.baseURL());
  const double start = clock->now();
  onWorker([&] {
    (void)taskManager->fetchTimeFromLastSuccessfulTimestamp(0, 0);
    taskManager->fetchExperiments();
  });
  // While the request is outstanding, no alarm is set, so alarmTime reads 0.
  EXPECT_EQ(alarmTime(), 0) << "waiting for the answer";

  clock->advance(kQZMEFetchTimeout);
  testkit::settle(taskManager->workerQueue());
  EXPECT_EQ(suite->doubleForKey(kQZMEFetchFailureTimestampKey), start + kQZMEFetchTimeout);
  ASSERT_EQ(linesWithCode(820002).size(), 1u);
  // The retry counts from the fetch's start, not from the time-out.
  EXPECT_EQ(alarmTime(), start + kQZMEFirstRetryInterval);

  // The retry fetches again and gives up again.
  clock->advance(alarmTime() - clock->now());
  testkit::settle(taskManager->workerQueue());
  clock->advance(kQZMEFetchTimeout);
  testkit::settle(taskManager->workerQueue());
  EXPECT_EQ(linesWithCode(820002).size(), 2u);
  // The second failure pushes the alarm a further 3600 past the first retry time.
  EXPECT_EQ(alarmTime(), start + kQZMEFirstRetryInterval + 3600);
}

}  // namespace

}  // namespace fetch_test
