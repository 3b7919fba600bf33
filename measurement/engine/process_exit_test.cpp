#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "conversion/QZMIdentifierNormalization.h"
#include "measurement/engine/QZMEventAccount.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/model/QZMConditionalUserPropertyController.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/ui/Application.h"
#include "testing/ExitRace.h"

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

// Once no later summary can come, every refusal is reported as it is made,
// after those made before; the counts it takes are those not yet reported.
TEST(EventAccount, AfterTheLastSummaryEachRefusalIsReportedAsItIsMade) {
  static std::atomic<int> reports{0};
  static QZMEventAccount::Tally reported{};
  auto report = [] {
    ++reports;
    QZMEventAccount::Tally refused = QZMEventAccount::takeRefused();
    for (int kind = 0; kind < QZMEventAccount::kKinds; ++kind) reported[kind] += refused[kind];
  };
  (void)QZMEventAccount::takeRefused();
  (void)QZMEventAccount::close();
  EXPECT_FALSE(QZMEventAccount::accept(QZMEventAccount::kAppEvent));
  EXPECT_FALSE(QZMEventAccount::admitCall());
  EXPECT_EQ(reports, 0);

  QZMEventAccount::reportEachRefusal(report);
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(reported, (QZMEventAccount::Tally{1, 0, 0, 1}));
  EXPECT_FALSE(QZMEventAccount::accept(QZMEventAccount::kUserProperty));
  EXPECT_EQ(reports, 2);
  EXPECT_EQ(reported, (QZMEventAccount::Tally{1, 1, 0, 1}));
  QZMEventAccount::reopenForTests();
  EXPECT_TRUE(QZMEventAccount::admitCall());
  EXPECT_EQ(reports, 2);
}

// An acceptance under way when the account closes is waited for, however
// long its thread is held there, and is then among the unwritten; the close
// does not wait for one that the closing thread itself interrupted (a signal
// handler ending the process).
TEST(EventAccount, TheCloseWaitsForAnAcceptanceUnderWayHoweverLongItsThreadIsHeld) {
  static std::atomic<bool> entered{false}, release{false};
  static QZMEventAccount::Tally closedFromInside{};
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

}  // namespace
