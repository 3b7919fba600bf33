#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "conversion/QZMIdentifierNormalization.h"
#include "measurement/engine/QZMEventAccount.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/engine/reporters/QZMSessionReporter.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMSqliteStore.h"
#include "measurement/foundation/testkit/FoundationTestKit.h"
#include "measurement/model/QZMConditionalUserPropertyController.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/ui/Application.h"
#include "testing/ChildProcess.h"
#include "testing/ExitRace.h"
#include "testing/MeasurementHost.h"

namespace process_exit_test {

namespace {

// What the worker reaches while a host program ends outlives its static
// objects: shared instances, the application object and constants.
TEST(ProcessExit, AWorkerBlockStillRunningFindsTheEnginesConstantsInPlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testkit::ExitRace race;
        // A home where nothing can be created: nothing is written.
        foundation::Paths::setHome("/dev/null/tolv");
        foundation::setLogSink([kept = std::make_shared<std::string>()](std::string_view line) { kept->assign(line); });
        race.exitWhileRunning([] {
          (void)QZMMeasurement::convertCoarseConversionValueFromProtoValue(3);
          (void)ui::Application::shared().backgroundTaskNames();
          (void)QZMConditionalUserPropertyController::sharedInstance();
          (void)QZMIsValidEmailAddress("someone@example.com");
          (void)QZMCurrentConsumerMailDomains();
          // An event's account, as the entry and the write of its row hold it.
          QZMEventAccount::Handling handling(QZMEventAccount::accept());
          const QZMEventAccount::Write write;
        });
      },
      ::testing::ExitedWithCode(0), "");
}

// A write is counted as stored once its commit is on disk, and no sooner: a
// close that comes while the commit is being written waits for it to end.
// One that comes while the write still waits for another connection's lock
// ends that wait: the row is not written and stays counted.
class AccountedCommit : public testkit::FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    path = home->dataHome() + "/accounted.sql";
    auto opened = QZMSqliteStore::initWithDatabasePath(path);
    ASSERT_TRUE(opened.ok());
    store = *opened;
    ASSERT_TRUE(store->executeSQL("CREATE TABLE t (v INTEGER)").ok());
  }
  void TearDown() override {
    QZMEventAccount::setInsideCommitForTests(nullptr);
    QZMSqliteStore::setBeforeBusyWaitForTests(nullptr);
    QZMEventAccount::reopenForTests();
    store.reset();
    FoundationTest::TearDown();
  }

  // The rows as a connection of its own finds them.
  std::int64_t rowsOnDisk() const {
    sqlite3* other = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(other, "SELECT count(*) FROM t", -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        count = sqlite3_column_int64(statement, 0);
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(other);
    return count;
  }

  std::string path;
  std::shared_ptr<QZMSqliteStore> store;
};

std::atomic<bool> gCommitEntered{false};
std::atomic<bool> gWriteWaiting{false};

// Bounded: a sound run sets the flag at once.
void waitUntil(const std::atomic<bool>& flag) {
  for (int i = 0; i < 60000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(flag.load());
}

TEST_F(AccountedCommit, TheCloseWaitsForACommitBeingWrittenAndItsRowIsThenStored) {
  gCommitEntered = false;
  // Held inside the commit until the close has begun, and a while longer.
  QZMEventAccount::setInsideCommitForTests([] {
    gCommitEntered = true;
    for (int i = 0; i < 5000 && !QZMEventAccount::isClosed(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  const QZMEventAccount::Tally before = QZMEventAccount::unwritten();
  std::thread writing([&] {
    QZMEventAccount::Handling handling(QZMEventAccount::accept(QZMEventAccount::kAppEvent));
    const QZMEventAccount::Write write;
    EXPECT_TRUE(store->performTransactionWithError([&] { return store->upsertRecord({{"v", 1}}, "t").ok(); }).ok());
  });
  waitUntil(gCommitEntered);
  const QZMEventAccount::Tally closed = QZMEventAccount::close();
  // Over once the close answers: on disk, and out of the count.
  EXPECT_EQ(rowsOnDisk(), 1);
  EXPECT_EQ(closed, before);
  writing.join();
  EXPECT_EQ(QZMEventAccount::unwritten(), before);
}

TEST_F(AccountedCommit, AWriteWaitingForAnotherConnectionAtTheCloseIsNotStoredAndStaysCounted) {
  // Another connection reads: the write's commit waits for it to finish.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
  gWriteWaiting = false;
  QZMSqliteStore::setBeforeBusyWaitForTests([] { gWriteWaiting = true; });
  const QZMEventAccount::Tally before = QZMEventAccount::unwritten();
  std::atomic<bool> written{false}, reopened{false};
  std::thread writing([&] {
    QZMEventAccount::Handling handling(QZMEventAccount::accept(QZMEventAccount::kAppEvent));
    const QZMEventAccount::Write write;
    // A write of its own: its commit is at its end.
    EXPECT_FALSE(store->upsertRecord({{"v", 1}}, "t").ok());
    written = true;
    // Its entry ends in the reopened account, which then lets it go.
    waitUntil(reopened);
  });
  waitUntil(gWriteWaiting);
  const QZMEventAccount::Tally closed = QZMEventAccount::close();
  waitUntil(written);
  QZMEventAccount::Tally expected = before;
  ++expected[QZMEventAccount::kAppEvent];
  EXPECT_EQ(closed, expected);
  EXPECT_EQ(QZMEventAccount::unwritten(), expected);
  QZMEventAccount::reopenForTests();
  reopened = true;
  writing.join();
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  EXPECT_EQ(rowsOnDisk(), 0);
}

// An acceptance under way when the account closes is waited for, however
// long its thread is held there, and is then among the unwritten; the close
// does not wait for one that the closing thread itself interrupted (a signal
// handler ending the process).
TEST(EventAccount, TheCloseWaitsForAnAcceptanceUnderWayHoweverLongItsThreadIsHeld) {
  static std::atomic<bool> entered{false}, release{false};
  static QZMEventAccount::Tally closedFromInside{};
  // Static for the hooks, which capture nothing: a repeated run starts anew.
  entered = false;
  release = false;
  QZMEventAccount::setInsideChangeForTests([] {
    entered = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  QZMEventAccount::Entry held;
  std::thread accepting([&] { held = QZMEventAccount::accept(QZMEventAccount::kAppEvent); });
  while (!entered.load()) std::this_thread::yield();
  std::atomic<bool> closed{false};
  QZMEventAccount::Tally tally{};
  std::thread closing([&] {
    tally = QZMEventAccount::close();
    closed = true;
  });
  // Longer than any few instructions take on a quiet machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(closed.load());
  release = true;
  accepting.join();
  closing.join();
  EXPECT_TRUE(held);
  // Closed, the counts move no more: what the close answered holds the
  // entry it waited for.
  EXPECT_EQ(tally, QZMEventAccount::unwritten());

  QZMEventAccount::reopenForTests();
  QZMEventAccount::setInsideChangeForTests([] {
    QZMEventAccount::setInsideChangeForTests(nullptr);
    closedFromInside = QZMEventAccount::close();
  });
  QZMEventAccount::Entry interrupted = QZMEventAccount::accept(QZMEventAccount::kAppEvent);
  EXPECT_TRUE(interrupted);
  // The one change the closing thread interrupted finishes after the close
  // answered.
  EXPECT_EQ(closedFromInside[QZMEventAccount::kAppEvent] + 1,
            QZMEventAccount::unwritten()[QZMEventAccount::kAppEvent]);
  QZMEventAccount::setInsideChangeForTests(nullptr);
  QZMEventAccount::reopenForTests();
}

// A thread that calls exit() loses its own copies of the shared slots (the
// engine's components, the monitor, the engine) before the exit handlers run
// on it, and the SDK's handler reads those slots there. The session reporter
// and the monitor are read on that thread alone and then replaced, so the
// thread's copy holds the last reference to what it read, and its end frees
// what a later read through it would write over.
class ThreadExit : public testkit::MeasurementHost {};

TEST_F(ThreadExit, AThreadEndingTheProcessReadsEverySlotAgainInItsExitHandlers) {
  if (!std::getenv("TOLV_THREAD_EXIT_CHILD")) {
    const testkit::ChildRun child = testkit::runTestAlone(
        "ThreadExit.AThreadEndingTheProcessReadsEverySlotAgainInItsExitHandlers", "TOLV_THREAD_EXIT_CHILD");
    EXPECT_TRUE(child.exitedWith(0)) << child.output;
    EXPECT_NE(child.output.find("replaced, ending"), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("every slot read at exit"), std::string::npos) << child.output;
    EXPECT_EQ(child.output.find("Sanitizer"), std::string::npos) << child.output;
    return;
  }
  ASSERT_TRUE(configure().ok());
  settleEngine();
  static std::shared_ptr<QZMMeasurement> engineAtExit;
  engineAtExit = engine();
  std::atexit([] {
    const bool read = QZMMeasurementBase::monitor() && QZMMeasurementBase::sharedInstance() &&
                      engineAtExit->sessionReporter() && engineAtExit->remoteConfigInstance() &&
                      engineAtExit->identity() && engineAtExit->database();
    std::fputs(read ? "every slot read at exit\n" : "a slot was empty at exit\n", stderr);
  });
  auto newReporter = [&] { return QZMSessionReporter::initWithPersistedConfig(engineAtExit->persistedConfig()); };
  // What only the ending thread will have read.
  engineAtExit->setSessionReporter(newReporter());
  QZMMeasurementBase::setMonitor(QZMMonitor::initWithLogLevel(6, logger, 111400));
  monitor.reset();
  std::atomic<int> step{0};
  std::thread ending([&] {
    (void)engineAtExit->sessionReporter();
    (void)engineAtExit->remoteConfigInstance();
    (void)engineAtExit->identity();
    (void)engineAtExit->database();
    (void)QZMMeasurementBase::monitor();
    (void)QZMMeasurementBase::sharedInstance();
    step = 1;
    for (int wait = 0; step.load() != 2 && wait < 60000; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::fputs("replaced, ending\n", stderr);
    std::exit(0);
  });
  for (int wait = 0; step.load() != 1 && wait < 60000; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  engineAtExit->setSessionReporter(newReporter());
  QZMMeasurementBase::setMonitor(QZMMonitor::initWithLogLevel(6, logger, 111400));
  step = 2;
  ending.join();
  ADD_FAILURE() << "the thread did not end the process";
}

}  // namespace

}  // namespace process_exit_test
