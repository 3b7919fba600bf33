/*
 * Tests for the ODCAsyncTask chain: a failing step is retried on doubling delays driven by the
 * test clock, each step keeps its own retry count, a pending retry of a released task runs
 * nothing, and the shared query, HTTP status and JSON helpers give the expected results. Task
 * state is read through onQueue on the test queue, while chain outcomes are pushed under a mutex
 * that the test thread polls.
 */
#include <gtest/gtest.h>

#include "conversion/ODCAsyncTask.h"
#include "conversion/ODCConversionStore.h"
#include "conversion/ODCError.h"
#include "conversion/odc_test_kit.h"

namespace odc_task_chain_test {

namespace {

using foundation::Error;
using odctest::eventually;
using odctest::onQueue;

// A step whose attempts succeed or fail as scripted (the last entry repeats).
class ScriptedTask : public ODCAsyncTask {
 public:
  // failures must not be empty: entry i decides attempt i, and past the end the last entry
  // repeats, so {true} fails every time.
  ScriptedTask(std::shared_ptr<ODCContext> context, std::vector<bool> failures)
      : ODCAsyncTask(std::move(context)), failures_(std::move(failures)) {}
  void executeTask() override {
    std::size_t attempt = executions.size();
    // Each run records the uptime and the task's retry count at that moment, for the delay and
    // counter checks.
    executions.push_back({foundation::uptimeNanos(), retryCount()});
    bool fail = failures_[std::min(attempt, failures_.size() - 1)];
    // The error code is the 1-based attempt number, so the chain's final error shows which attempt
    // produced it.
    finishTaskWithError(fail ? std::optional<Error>(Error("test", static_cast<std::int64_t>(attempt + 1), "failed"))
                             : std::nullopt);
  }
  struct Execution {
    std::int64_t uptimeNanos;
    std::int64_t retryCount;
  };
  std::vector<Execution> executions;

 private:
  std::vector<bool> failures_;
};

class ODCTaskChainTest : public odctest::ODCTest {
 protected:
  std::shared_ptr<ODCContext> makeContext(std::shared_ptr<ODCConversionStore> store = nullptr) {
    return std::make_shared<ODCContext>(nullptr, queue, std::move(store));
  }
  // Starts the chain and records its outcomes.
  void start(const std::shared_ptr<ODCAsyncTask>& first) {
    onQueue(queue, [&] {
      // The completion may run on the queue while the test thread reads outcomes, hence the lock
      // here and in outcomeCount.
      first->startTaskWithCompletion([this](const std::optional<Error>& error) {
        std::lock_guard lock(mutex);
        outcomes.push_back(error);
      });
    });
  }
  std::size_t outcomeCount() {
    std::lock_guard lock(mutex);
    return outcomes.size();
  }
  std::size_t executionCount(const std::shared_ptr<ScriptedTask>& task) {
    std::size_t count = 0;
    // Execution records are read on the queue, where the task appends them.
    onQueue(queue, [&] { count = task->executions.size(); });
    return count;
  }
  std::optional<foundation::Deadline> pendingRetry(const std::shared_ptr<ODCAsyncTask>& task) {
    std::optional<foundation::Deadline> deadline;
    onQueue(queue, [&] { deadline = task->pendingRetryDeadline(); });
    return deadline;
  }

  std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::create("com.tolv.test.odc");
  std::mutex mutex;
  std::vector<std::optional<Error>> outcomes;
};

TEST_F(ODCTaskChainTest, AFailingStepRunsSixTimesWithDoublingDelaysThenEndsWithTheLastError) {
  auto task = std::make_shared<ScriptedTask>(makeContext(), std::vector<bool>{true});
  start(task);
  // Five delays, 60 doubling up to 960 seconds, give five retries after the first run: six runs in
  // all.
  for (double delay : {60.0, 120.0, 240.0, 480.0, 960.0}) {
    SCOPED_TRACE(delay);
    auto deadline = pendingRetry(task);
    ASSERT_TRUE(deadline);
    // The test clock moves only through advance, so the deadline is exactly now plus the delay.
    EXPECT_EQ(deadline->nanos, foundation::uptimeNanos() + static_cast<std::int64_t>(delay * 1e9));
    std::size_t before = executionCount(task);
    clock->advance(delay);
    ASSERT_TRUE(eventually([&] { return executionCount(task) == before + 1; }));
  }
  ASSERT_TRUE(eventually([&] { return outcomeCount() == 1; }));
  EXPECT_FALSE(pendingRetry(task));
  ASSERT_TRUE(outcomes[0]);
  // Attempt index 5 fails with code 5 + 1 = 6.
  EXPECT_EQ(outcomes[0]->code, 6) << "the sixth attempt's error";
  onQueue(queue, [&] {
    ASSERT_EQ(task->executions.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(task->executions[i].retryCount, static_cast<std::int64_t>(i));
  });
}

TEST_F(ODCTaskChainTest, AFailureInALaterStepRetriesOnlyThatStep) {
  auto context = makeContext();
  auto first = std::make_shared<ScriptedTask>(context, std::vector<bool>{false});
  auto second = std::make_shared<ScriptedTask>(context, std::vector<bool>{true, true, false});
  auto third = std::make_shared<ScriptedTask>(context, std::vector<bool>{false});
  first->setNextTask(second);
  second->setNextTask(third);
  start(first);
  // After 60 seconds the second step has run twice; the next 120 seconds bring its third,
  // successful run and then the third step.
  clock->advance(60);
  ASSERT_TRUE(eventually([&] { return executionCount(second) == 2; }));
  clock->advance(120);
  ASSERT_TRUE(eventually([&] { return outcomeCount() == 1; }));
  EXPECT_FALSE(outcomes[0]) << "the chain succeeded";
  EXPECT_EQ(executionCount(first), 1u);
  EXPECT_EQ(executionCount(second), 3u);
  onQueue(queue, [&] {
    ASSERT_EQ(third->executions.size(), 1u);
    EXPECT_EQ(third->executions[0].retryCount, 0) << "each step counts its own retries";
  });
}

TEST_F(ODCTaskChainTest, ARetryOfATaskThatIsGoneDoesNothing) {
  auto task = std::make_shared<ScriptedTask>(makeContext(), std::vector<bool>{true});
  start(task);
  ASSERT_TRUE(pendingRetry(task));
  // Once the last reference is gone, the scheduled retry finds no task and no outcome is reported.
  onQueue(queue, [&] { task.reset(); });
  clock->advance(60);
  // An empty block run on the queue waits for the work queued before it.
  onQueue(queue, [] {});
  EXPECT_EQ(outcomeCount(), 0u);
}

TEST_F(ODCTaskChainTest, CommonQueryCarriesTheAppTheRetryAndTheStoredCountPercentEncoded) {
  home.setInfoPlist({{"CFBundleIdentifier", "com.example.app&x=1"}});
  auto store = ODCConversionStore::create();
  ASSERT_TRUE(store);
  auto task = std::make_shared<ScriptedTask>(makeContext(store), std::vector<bool>{true});
  // "&" and "=" in the bundle id become %26 and %3D, a missing version gives an empty app_version,
  // and retry_count and odm2_count are 0 before any run or stored count.
  EXPECT_EQ(task->commonQueryParameters(),
            "version=1.1&bundle_id=com.example.app%26x%3D1&app_version=&sdk_version=odm-sdk-i-v2.0.0"
            "&retry_count=0&odm2_count=0&source=qvz4f");

  home.setInfoPlist({{"CFBundleIdentifier", "com.example.app"}, {"CFBundleShortVersionString", "1.2 beta"}});
  task = std::make_shared<ScriptedTask>(makeContext(store), std::vector<bool>{true});
  store->setOdm2RetryCount(7);
  task->context()->setIsSourceQVZ4F(false);
  start(task);
  std::string query;
  onQueue(queue, [&] { query = task->commonQueryParameters(); });
  // After one failed run retry_count is 1, odm2_count comes from the store, the source changes
  // with the context flag, and the space in the version becomes %20.
  EXPECT_EQ(query,
            "version=1.1&bundle_id=com.example.app&app_version=1.2%20beta&sdk_version=odm-sdk-i-v2.0.0"
            "&retry_count=1&odm2_count=7&source=aaps");
}

TEST_F(ODCTaskChainTest, OnlyStatus200And204CountAsSuccess) {
  struct Case {
    std::int64_t status;
    bool ok;
  } cases[] = {{200, true}, {204, true}, {201, false}, {304, false}, {404, false}, {503, false}};
  for (auto& c : cases) {
    DRKHTTPURLResponse response;
    response.statusCode = c.status;
    auto error = ODCAsyncTask::checkHTTPResponse(response);
    EXPECT_EQ(!error, c.ok) << c.status;
    if (error) {
      EXPECT_EQ(error->domain, kODCErrorDomain);
      EXPECT_EQ(error->code, 4000);
      EXPECT_EQ(error->description, "HTTP status code is not OK or NO_CONTENT.");
    }
  }
  EXPECT_TRUE(logged(4000, "HTTP status code is not OK or NO_CONTENT."));
}

TEST_F(ODCTaskChainTest, JSONBodiesMustBeObjects) {
  auto read = [](const std::string& text) {
    foundation::Data data(text.begin(), text.end());
    return ODCDictionaryFromJSONData(&data);
  };
  // A null buffer gives 2000, while JSON that is not an object, such as an array or a bare string,
  // gives 2001.
  EXPECT_EQ(ODCDictionaryFromJSONData(nullptr).error().code, 2000);
  EXPECT_EQ(read("[1,2]").error().code, 2001);
  EXPECT_EQ(read("\"fragment\"").error().code, 2001);
  // Unparsable text passes on the JSON reader's own error instead of one of these codes.
  EXPECT_EQ(read("").error().domain, foundation::kJSONErrorDomain) << "the reader's own error";
  EXPECT_EQ(read("{\"a\":\"b\"}").value(), (foundation::Dictionary{{"a", "b"}}));

  auto written = ODCJSONDataFromDictionary({{"psm_request", "AAEC"}, {"odmed", ""}});
  ASSERT_TRUE(written);
  // Keys are written in sorted order, "odmed" before "psm_request".
  EXPECT_EQ(std::string(written->begin(), written->end()), "{\"odmed\":\"\",\"psm_request\":\"AAEC\"}");
  EXPECT_FALSE(ODCJSONDataFromDictionary({{"bad", std::string("\xff")}})) << "invalid UTF-8";
}

}  // namespace

}  // namespace odc_task_chain_test
